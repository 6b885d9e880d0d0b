// The mastering pane's platform table as a model: one row per platform in
// picker order, the change each applies to a reading in words or signed dB and
// in the colour of its direction, the evidence, and rows that follow a new
// reading or are cleared.
#include "support/RtlLine.h"
#include "support/TestMain.h"

#include "mastering/PlatformModel.h"
#include "mastering/Platforms.h"
#include "platform/L10n.h"
#include "ui/Theme.h"

#include <QAbstractItemModelTester>
#include <QColor>
#include <QFontMetrics>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>

namespace {

// Reads one cell back as a view would: for the foreground role the colour's name (such as
// "#rrggbb"), so colours compare as strings, and for any other role the text.
QString cell(const PlatformModel& model, int row, int column, int role = Qt::DisplayRole)
{
    const QVariant v = model.data(model.index(row, column), role);
    return role == Qt::ForegroundRole ? v.value<QColor>().name() : v.toString();
}

// The model is handed this reading; only the integrated loudness and true peak vary across the
// cases, and the range is held at 6.
Sound::Reading reading(double integrated, double truePeak)
{
    Sound::Reading r;
    r.integrated = integrated;
    r.truePeak = truePeak;
    r.range = 6;
    return r;
}

} // namespace

class TestPlatformModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rowsForAReading_data()
    {
        QTest::addColumn<double>("integrated");
        QTest::addColumn<double>("truePeak");
        QTest::addColumn<int>("ups");   // rows turned up at least
        QTest::addColumn<int>("downs"); // rows turned down at least
        // The counts are lower bounds, not exact: quiet at -30 LUFS must turn at least one
        // platform up, loud at -7 with a peak over full scale at least one down, and at -14 no
        // move is required either way.
        QTest::newRow("quiet") << -30.0 << -12.0 << 1 << 0;
        QTest::newRow("loud") << -7.0 << 0.5 << 0 << 1;
        QTest::newRow("at -14") << -14.0 << -1.5 << 0 << 0;
    }
    void rowsForAReading()
    {
        QFETCH(double, integrated);
        QFETCH(double, truePeak);
        QFETCH(int, ups);
        QFETCH(int, downs);
        PlatformModel model;
        // Checks the model's own consistency (indexes, counts, reset signals) for as long as it
        // lives, failing the test function on any breach.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model.rowCount(), 0); // nothing before a reading
        const Sound::Reading r = reading(integrated, truePeak);
        model.setReading(r);
        const auto& platforms = Master::platforms();
        QCOMPARE(model.rowCount(), int(platforms.size()));
        QCOMPARE(model.columnCount(), 3);
        int up = 0, down = 0;
        for (int i = 0; i < model.rowCount(); ++i) {
            const Master::Platform& p = platforms[std::size_t(i)];
            // The expected change comes from the same penalty function the platform table tests
            // cover, so this checks how the model presents it, not the arithmetic.
            const double d = Master::penalty(p, r);
            QCOMPARE(cell(model, i, 0), L10n::isolated(p.name));
            QCOMPARE(cell(model, i, 0, Qt::ToolTipRole), L10n::isolated(p.name));
            QCOMPARE(model.rows()[std::size_t(i)].change, d);
            // Under 0.05 dB either way the change would print as +0.0 or -0.0, so the cell shows
            // words instead: the plays-as-is phrase for a platform that never normalises,
            // otherwise no change, both in the muted colour.
            if (std::fabs(d) < 0.05) {
                QCOMPARE(cell(model, i, 1), L10n::t(p.normalisation == Master::Normalisation::none
                                                        ? L10n::Key::playsAsIs
                                                        : L10n::Key::noChange));
                QCOMPARE(cell(model, i, 1, Qt::ForegroundRole), Theme::textMuted().name());
            } else {
                // Otherwise the change is signed to one decimal and isolated for right-to-left
                // tables: a change of -5 reads "-5.0 dB" in the bad colour, +2 reads "+2.0 dB" in
                // the ok colour, and the row counts as down or up.
                QCOMPARE(cell(model, i, 1), L10n::isolated(QString::asprintf("%+.1f dB", d)));
                QCOMPARE(cell(model, i, 1, Qt::ForegroundRole), (d < 0 ? Theme::bad() : Theme::ok()).name());
                (d < 0 ? down : up)++;
            }
            QCOMPARE(cell(model, i, 2), Master::text(p.confidence));
        }
        QVERIFY(up >= ups);
        QVERIFY(down >= downs);
        // With no row required to move, the first row, whose platform applies no change at -14
        // LUFS with a -1.5 dB peak, must show its words in the muted colour.
        if (ups == 0 && downs == 0)
            QCOMPARE(cell(model, 0, 1, Qt::ForegroundRole), Theme::textMuted().name());
    }

    // A platform's name cut short in a right-to-left table ends on its own
    // side: "YouTube / YouTube Mu…", never "…YouTube / YouTube Mu".
    void cutNamesEndOnTheirSide()
    {
        PlatformModel model;
        model.setReading(reading(-20, -3));
        // The loop keeps overwriting row, so the last platform whose name begins with YouTube is
        // used; any name long enough to be cut would do.
        int row = -1;
        for (int i = 0; i < model.rowCount(); ++i)
            if (Master::platforms()[std::size_t(i)].name.startsWith(QLatin1String("YouTube")))
                row = i;
        QVERIFY(row >= 0);
        const QString name = cell(model, row, 0);
        const QFontMetrics metrics(Theme::font(11));
        // Eliding to three quarters of the full width at the table's 11-point font makes sure the
        // name loses its tail.
        const QString cut = metrics.elidedText(name, Qt::ElideRight, metrics.horizontalAdvance(name) * 3 / 4);
        // The ellipsis must be found past index 0, meaning the cut kept the start of the name and
        // dropped its end.
        const qsizetype dots = cut.indexOf(QChar(0x2026));
        QVERIFY2(dots > 0, qPrintable(cut));
        const RtlLine line(cut);
        // Laid out right to left, the ellipsis must still lie further right than the name's first
        // letter, so the isolated name runs left to right and ends in the dots.
        QVERIFY2(line.x(int(dots)) > line.x(int(cut.indexOf(QLatin1Char('Y')))), qPrintable(cut));
    }

    void headersAndClearing()
    {
        PlatformModel model;
        // Column 2 is asked for under Qt::UserRole, which gives its key "source"; a column past
        // the third has no header at all.
        QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QString("Platform"));
        QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QString("Does this"));
        QCOMPARE(model.headerData(2, Qt::Horizontal, Qt::UserRole).toString(), QString("source"));
        QVERIFY(!model.headerData(3, Qt::Horizontal).isValid());
        // Each setReading and each clear resets the whole model, so two readings and one clear
        // make the three resets counted at the end.
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setReading(reading(-20, -3));
        const QString quiet = cell(model, 0, 1);
        // Row 0 goes from +2.0 dB for the quiet reading to -6.0 dB for this loud one, which is 6
        // dB over a -14 target.
        model.setReading(reading(-8, -0.5));
        QVERIFY(cell(model, 0, 1) != quiet); // the rows follow the newer reading
        model.clear();
        QCOMPARE(model.rowCount(), 0);
        // An index past the rows is invalid, and data for it is an invalid QVariant.
        QVERIFY(!model.data(model.index(0, 0)).isValid());
        QCOMPARE(reset.count(), 3);
    }
};

VELORAN_TEST_MAIN(TestPlatformModel)
#include "tst_platformmodel.moc"
