// The prompt history as a list model: newest first, a prompt kept again moves
// to the top rather than showing twice, the oldest fall off past the limit,
// and each row's style, whole prompt and idea under their roles.
#include "support/TestMain.h"

#include "prompt/PromptHistoryModel.h"

#include <QAbstractItemModelTester>
#include <QtTest>

using Prompt::Result;

namespace {

// Builds a Result with only the style and idea set and the last two fields left default, so rows
// in these tests differ by style alone.
Result prompt(const QString& style, const QString& idea = {})
{
    return Result { style, idea, {}, {} };
}

// Reads column 0 of every row under the display role, top row first, so a test can compare the
// whole visible order against one list.
QStringList styles(const PromptHistoryModel& model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.data(model.index(row, 0)).toString();
    return out;
}

} // namespace

class TestHistoryModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row gives the styles kept, in order, and the order the model must then show. With a
    // limit of 3, keeping a, b, c, d, e leaves e, d, c because a and b fall off the bottom.
    void keeping_data()
    {
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("newest first") << QStringList { "a", "b", "c" } << QStringList { "c", "b", "a" };
        QTest::newRow("kept again moves up") << QStringList { "a", "b", "a" } << QStringList { "a", "b" };
        QTest::newRow("past the limit of 3") << QStringList { "a", "b", "c", "d", "e" } << QStringList { "e", "d", "c" };
        // a, b, c fill all three rows; keeping a again moves it up instead of adding a fourth row,
        // so nothing drops and the order becomes a, c, b.
        QTest::newRow("again at the limit") << QStringList { "a", "b", "c", "a" } << QStringList { "a", "c", "b" };
    }
    void keeping()
    {
        QFETCH(QStringList, kept);
        QFETCH(QStringList, shown);
        PromptHistoryModel model(3);
        // The tester checks the model's signals and indexes against the item-model rules on every
        // change and fails the test through QtTest.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        for (const QString& style : kept)
            model.keep(prompt(style));
        QCOMPARE(styles(model), shown);
        // rows() must hold exactly what the view shows, with no hidden extra entries.
        QCOMPARE(model.rows().size(), shown.size());
    }

    void rolesAndReplacing()
    {
        PromptHistoryModel model(200);
        model.setRows({ prompt("dream pop, 90 bpm", "a lighthouse"), prompt("drill") });
        QCOMPARE(model.rowCount(), 2);
        const QModelIndex first = model.index(0, 0);
        QCOMPARE(first.data().toString(), QString("dream pop, 90 bpm"));
        // The tooltip joins the style and the idea with a blank line between them.
        QCOMPARE(first.data(Qt::ToolTipRole).toString(), QString("dream pop, 90 bpm\n\na lighthouse"));
        QCOMPARE(first.data(Qt::UserRole).toString(), QString("a lighthouse"));
        QCOMPARE(model.index(1, 0).data(Qt::ToolTipRole).toString(), QString("drill")); // no idea: the style alone
        // A row past the end gives an invalid QVariant instead of failing.
        QVERIFY(!model.data(model.index(2, 0)).isValid());
        // "drill" is already row 1, so keeping it moves it to the top and the count stays 2.
        model.keep(prompt("drill"));
        QCOMPARE(styles(model), (QStringList { "drill", "dream pop, 90 bpm" }));
        model.clear();
        QCOMPARE(model.rowCount(), 0);
    }
};

VELORAN_TEST_MAIN(TestHistoryModel)
#include "tst_historymodel.moc"
