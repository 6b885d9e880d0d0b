// The namer pane's table model: a row per planned rename with its stems and
// colours, only the new stem editable, and a typed name handed on after the
// edit has ended, for the track that was edited even when the rows were
// replaced meanwhile.
#include "support/TestMain.h"

#include "files/NamerModel.h"
#include "platform/L10n.h"
#include "ui/Theme.h"

#include <QAbstractItemModelTester>
#include <QColor>
#include <QtTest>

using Rename = TrackNamer::Rename;

namespace {

QColor colour(const NamerModel& model, int row, int column)
{
    return model.data(model.index(row, column), Qt::ForegroundRole).value<QColor>();
}

} // namespace

class TestNamerModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rowsAndColours_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("changes");
        QTest::newRow("renamed") << "1 - Alpha" << "Alpha" << true;
        QTest::newRow("kept") << "Beta" << "Beta" << false;
        QTest::newRow("composed alike") << QString::fromUtf8("Cafe\u0301") << QString::fromUtf8("Caf\u00e9") << false;
    }
    void rowsAndColours()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, changes);
        NamerModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setPlan({ Rename { "Zero", "00 - Zero", {} }, Rename { from, to, {} } });
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.columnCount(), 2);
        QCOMPARE(model.data(model.index(1, 0)).toString(), L10n::isolated(from));
        QCOMPARE(model.data(model.index(1, 1)).toString(), L10n::isolated(to));
        QCOMPARE(model.data(model.index(1, 1), Qt::EditRole).toString(), to);
        QCOMPARE(colour(model, 1, 0), changes ? Theme::textSecond() : Theme::textMuted());
        QCOMPARE(colour(model, 1, 1), changes ? Theme::ok() : Theme::textMuted());
        QVERIFY(!(model.flags(model.index(1, 0)) & Qt::ItemIsEditable));
        QVERIFY(model.flags(model.index(1, 1)) & Qt::ItemIsEditable);
        QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QString("Now"));
        QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QString("After renaming"));
        QVERIFY(!model.data(model.index(2, 0)).isValid());
    }

    void editHandedOnAfterTheEditor()
    {
        NamerModel model;
        QList<QPair<QString, QString>> edits;
        model.onEdited = [&](const QString& from, const QString& text) { edits.append({ from, text }); };
        model.setPlan({ Rename { "a", "A", {} }, Rename { "b", "B", {} } });
        QVERIFY(!model.setData(model.index(1, 0), "x", Qt::EditRole)); // the old stem cannot be typed over
        QVERIFY(!model.setData(model.index(1, 1), "x", Qt::DisplayRole));
        QVERIFY(model.setData(model.index(1, 1), "My Name", Qt::EditRole));
        QVERIFY(edits.isEmpty()); // not under the editor
        model.setPlan({ Rename { "b", "B", {} } }); // the rows move meanwhile
        QTRY_COMPARE(edits.size(), 1);
        QCOMPARE(edits[0].first, QString("b"));
        QCOMPARE(edits[0].second, QString("My Name"));
        QCOMPARE(model.data(model.index(0, 1)).toString(), L10n::isolated("B")); // the plan is the caller's to change
    }
};

VELORAN_TEST_MAIN(TestNamerModel)
#include "tst_namermodel.moc"
