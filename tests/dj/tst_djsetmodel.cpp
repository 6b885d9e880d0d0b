// The DJ set's table model: the cells of each row, the key's colour against
// the track before it, titles that keep their order right to left, and rows
// that follow a new set (a reorder) without holding on to the old one.
#include "support/CamelotKey.h"
#include "support/RtlLine.h"
#include "support/TestMain.h"

#include "dj/DJSetModel.h"
#include "platform/L10n.h"
#include "ui/Theme.h"

#include <QAbstractItemModelTester>
#include <QColor>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QtTest>

using L10n::Key;

namespace {

DJ::Analysis record(const QString& name, double bpm, const QString& key, double energy = 0.5)
{
    return DJ::Analysis(QUrl::fromLocalFile("/box/" + name + ".wav"), name, bpm, camelot(key), energy, 180);
}

QString cell(const DJSetModel& model, int row, int column, int role = Qt::DisplayRole)
{
    const QVariant v = model.data(model.index(row, column), role);
    return role == Qt::ForegroundRole ? v.value<QColor>().name() : v.toString();
}

} // namespace

class TestDJSetModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cellsAndKeyColours()
    {
        DJSetModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setTracks({record("a", 127.6, "9A", 0.734), record("b", 120, "8A"), record("c", 120, "10A"),
                         record("d", 120, "8A"), record("e", 120, "8B")});
        QCOMPARE(model.rowCount(), 5);
        QCOMPARE(model.columnCount(), 5);
        QCOMPARE(cell(model, 0, 0), QString("1"));
        QCOMPARE(cell(model, 0, 1), L10n::isolated("a"));
        QCOMPARE(cell(model, 0, 2), QString("128"));
        QCOMPARE(cell(model, 0, 3), QString("9A"));
        QCOMPARE(cell(model, 0, 4), QString("73%"));
        QCOMPARE(cell(model, 4, 0), QString("5"));
        const QString second = Theme::textSecond().name();
        const QString ok = Theme::ok().name();
        const QString accent = Theme::accent().name();
        QCOMPARE(cell(model, 0, 3, Qt::ForegroundRole), second); // the first row: no neighbour
        QCOMPARE(cell(model, 1, 3, Qt::ForegroundRole), ok);     // 8A after 9A
        QCOMPARE(cell(model, 2, 3, Qt::ForegroundRole), accent); // 10A after 8A
        QCOMPARE(cell(model, 3, 3, Qt::ForegroundRole), accent); // 8A after 10A
        QCOMPARE(cell(model, 4, 3, Qt::ForegroundRole), ok);     // 8B after 8A
        QCOMPARE(cell(model, 1, 1, Qt::ToolTipRole), L10n::isolated("b"));
        QCOMPARE(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), L10n::t(Key::djTrack));
        QCOMPARE(model.headerData(3, Qt::Horizontal, Qt::UserRole).toString(), QString("key"));
        QVERIFY(!model.data(model.index(5, 0)).isValid());
    }

    // A new order of the same tracks: the colours follow the new neighbours,
    // and the model keeps its copy when the caller's set changes.
    void reorderedSet()
    {
        DJSetModel model;
        std::vector<DJ::Analysis> set{record("a", 120, "8A"), record("b", 120, "3B")};
        model.setTracks(set);
        QCOMPARE(cell(model, 1, 3, Qt::ForegroundRole), Theme::accent().name());
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        std::swap(set[0], set[1]);
        set.push_back(record("c", 120, "4B"));
        QCOMPARE(cell(model, 0, 1), L10n::isolated("a")); // its own rows until told
        model.setTracks(set);
        QCOMPARE(reset.count(), 1);
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(cell(model, 0, 1), L10n::isolated("b"));
        QCOMPARE(cell(model, 2, 3, Qt::ForegroundRole), Theme::accent().name()); // 4B after 8A
        model.setTracks({});
        QCOMPARE(model.rowCount(), 0);
    }

    // Right to left, a track's name still reads left to right:
    // "001 - Song 1", not "Song 1 - 001".
    void trackNamesKeepTheirOrderRightToLeft_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("number first") << "001 - Song 1" << "001" << "Song";
        QTest::newRow("number last") << "Song 2 - 002" << "Song" << "002";
        QTest::newRow("brackets") << "(Live) 3" << "(Live)" << "3";
    }
    void trackNamesKeepTheirOrderRightToLeft()
    {
        QFETCH(QString, name);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
        DJSetModel model;
        model.setTracks({record(name, 120, "8A")});
        const QString shown = cell(model, 0, 1);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        const RtlLine line(shown);
        const int a = int(shown.indexOf(first)), b = int(shown.indexOf(second, a + 1));
        QVERIFY(a >= 0 && b > a);
        QVERIFY2(line.x(a) < line.x(b), qPrintable(first + " is drawn right of " + second));
    }
};

VELORAN_TEST_MAIN(TestDJSetModel)
#include "tst_djsetmodel.moc"
