// The DJ engine's records: key names and Camelot codes of all 24 keys, wheel
// distances, shifts, the semitones of a speed ratio, the first bar of a grid,
// the mix settings' two initialisers, the orderings' raw values and the
// failures' fixed texts.
#include "support/TestMain.h"

#include "dj/Records.h"

#include <QSet>

#include <cmath>
#include <limits>

// Checks the DJ records with Qt Test, mostly as data-driven pairs: a "_data" slot adds named rows,
// and the matching slot fetches each row's columns by name and compares them with what the record
// computes. DJ::Key values travel through those columns, so the type must be registered as a Qt
// meta type before any such column is added. The two helpers build a key from a tonic pitch class
// (0 for C up to 11 for B) and a mode flag. The slots share no state, and each one builds its own
// records.
Q_DECLARE_METATYPE(DJ::Key)

namespace {

// The second member is the mode flag, true for minor, as the tonic and isMinor checks in shifted()
// show.
DJ::Key major(int tonic) { return DJ::Key { tonic, false }; }
DJ::Key minor(int tonic) { return DJ::Key { tonic, true }; }

} // namespace

class TestDJRecords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void namesUseTheMusicSigns();
    void codesOfAllKeys_data();
    void codesOfAllKeys();
    void distance_data();
    void distance();
    void distanceIsSymmetricAndBounded();
    void shifted_data();
    void shifted();
    void semitonesForRatio_data();
    void semitonesForRatio();
    void firstBar_data();
    void firstBar();
    void gridDefaultsAndBeatLengths();
    void mixSettingsInitialisers();
    void orderingRawValues();
    void failureTexts_data();
    void failureTexts();
};

void TestDJRecords::namesUseTheMusicSigns()
{
    // Names are indexed by tonic. The next checks compare raw code units, so an ASCII '#' or 'b'
    // spelling fails.
    const auto& names = DJ::Key::names();
    QCOMPARE(names.size(), std::size_t(12));
    QCOMPARE(names[1], QString::fromUtf8("C\xE2\x99\xAF"));   // U+266F
    QCOMPARE(names[3], QString::fromUtf8("E\xE2\x99\xAD"));   // U+266D
    QCOMPARE(names[1].at(1).unicode(), char16_t(0x266F));
    QCOMPARE(names[10].at(1).unicode(), char16_t(0x266D));
    // Only the five black keys carry a sign: C♯ and F♯ are spelt as sharps and the other three as
    // flats.
    const QStringList expected { "C", "C♯", "D", "E♭", "E", "F", "F♯", "G", "A♭", "A", "B♭", "B" };
    for (int i = 0; i < 12; ++i)
        QCOMPARE(names[std::size_t(i)], expected[i]);
}

void TestDJRecords::codesOfAllKeys_data()
{
    QTest::addColumn<DJ::Key>("key");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("camelot");
    QTest::addColumn<int>("number");

    // Each Camelot number pairs a minor key (the A code) with the major key that shares its notes
    // (the B code). For example, 8 joins A minor (tonic 9) with C major (tonic 0). One step round
    // the wheel moves the tonic by seven semitones: 8A to 9A takes 9 + 7 = 16, which is 4 (E)
    // modulo 12.
    const struct { int number; const char* minorName; int minorTonic; const char* majorName; int majorTonic; } wheel[] = {
        { 1, "A♭ minor", 8, "B major", 11 },   { 2, "E♭ minor", 3, "F♯ major", 6 },
        { 3, "B♭ minor", 10, "C♯ major", 1 },  { 4, "F minor", 5, "A♭ major", 8 },
        { 5, "C minor", 0, "E♭ major", 3 },    { 6, "G minor", 7, "B♭ major", 10 },
        { 7, "D minor", 2, "F major", 5 },     { 8, "A minor", 9, "C major", 0 },
        { 9, "E minor", 4, "G major", 7 },     { 10, "B minor", 11, "D major", 2 },
        { 11, "F♯ minor", 6, "A major", 9 },   { 12, "C♯ minor", 1, "E major", 4 },
    };
    for (const auto& row : wheel) {
        // The codes double as row tags, so a single key can be run alone, e.g. "8A".
        const QString a = QString::number(row.number) + "A";
        const QString b = QString::number(row.number) + "B";
        QTest::newRow(qPrintable(a)) << minor(row.minorTonic) << QString::fromUtf8(row.minorName) << a << row.number;
        QTest::newRow(qPrintable(b)) << major(row.majorTonic) << QString::fromUtf8(row.majorName) << b << row.number;
    }
}

void TestDJRecords::codesOfAllKeys()
{
    QFETCH(DJ::Key, key);
    QFETCH(QString, name);
    QFETCH(QString, camelot);
    QFETCH(int, number);
    QCOMPARE(key.name(), name);
    QCOMPARE(key.camelot(), camelot);
    QCOMPARE(key.camelotNumber(), number);
}

void TestDJRecords::distance_data()
{
    QTest::addColumn<DJ::Key>("a");
    QTest::addColumn<DJ::Key>("b");
    QTest::addColumn<int>("distance");
    QTest::addColumn<bool>("compatible");

    // In these rows the distance is the shorter way round the twelve numbers, plus one when the
    // letters differ. 1A to 7B is 6 steps plus 1, giving 7, and 12B to 1B wraps past 12 for a
    // distance of 1. A pair is compatible here exactly at distance 0 or 1.
    QTest::newRow("12B to 1B") << major(4) << major(11) << 1 << true;
    QTest::newRow("8A to 8B") << minor(9) << major(0) << 1 << true;
    QTest::newRow("8A to 9B") << minor(9) << major(7) << 2 << false;
    QTest::newRow("1A to 7A") << minor(8) << minor(2) << 6 << false;
    QTest::newRow("1A to 7B") << minor(8) << major(5) << 7 << false;
    QTest::newRow("same key") << minor(4) << minor(4) << 0 << true;
    QTest::newRow("8B to 9A") << major(0) << minor(4) << 2 << false;
    QTest::newRow("2B to 3B") << major(6) << major(1) << 1 << true;
}

void TestDJRecords::distance()
{
    QFETCH(DJ::Key, a);
    QFETCH(DJ::Key, b);
    QFETCH(int, distance);
    QFETCH(bool, compatible);
    // Each row is checked in both directions, so an asymmetric formula fails even where the listed
    // order would pass.
    QCOMPARE(a.distance(b), distance);
    QCOMPARE(b.distance(a), distance);
    QCOMPARE(a.isCompatible(b), compatible);
}

void TestDJRecords::distanceIsSymmetricAndBounded()
{
    int largest = 0;
    // i / 2 gives tonics 0 to 11 and i % 2 the mode, so the 24 indices cover every key once and
    // the double loop covers every ordered pair.
    for (int i = 0; i < 24; ++i) {
        const DJ::Key a { i / 2, i % 2 == 1 };
        for (int j = 0; j < 24; ++j) {
            const DJ::Key b { j / 2, j % 2 == 1 };
            const int d = a.distance(b);
            QVERIFY(d >= 0 && d <= 7);
            QCOMPARE(d, b.distance(a));
            // A distance of zero must mean the same tonic and mode, so no two distinct keys share
            // a wheel position.
            QCOMPARE(d == 0, a == b);
            largest = std::max(largest, d);
        }
    }
    // Some pair must reach 7, the opposite number in the other mode, which shows the bound is
    // tight.
    QCOMPARE(largest, 7);
}

void TestDJRecords::shifted_data()
{
    QTest::addColumn<DJ::Key>("key");
    QTest::addColumn<qint64>("semitones");
    QTest::addColumn<DJ::Key>("expected");

    // Shifts wrap the tonic modulo 12 and keep the mode: 0 - 1 gives 11, and 4 - 25 = -21 is 3
    // modulo 12.
    QTest::newRow("C minor down one") << minor(0) << qint64(-1) << minor(11);
    QTest::newRow("C major up fourteen") << major(0) << qint64(14) << major(2);
    QTest::newRow("A minor up three") << minor(9) << qint64(3) << minor(0);
    QTest::newRow("E major down twenty-five") << major(4) << qint64(-25) << major(3);
    QTest::newRow("no shift") << minor(6) << qint64(0) << minor(6);
    // 2^63 - 1 = 7 (mod 12) and -2^63 = 4 (mod 12): no sum may overflow on the way.
    QTest::newRow("largest shift") << major(5) << std::numeric_limits<qint64>::max() << major(0);
    // Adding the remainder 4 to tonic 5 gives 9, and for the largest shift 5 + 7 = 12 wraps to 0.
    QTest::newRow("smallest shift") << major(5) << std::numeric_limits<qint64>::min() << major(9);
}

void TestDJRecords::shifted()
{
    QFETCH(DJ::Key, key);
    QFETCH(qint64, semitones);
    QFETCH(DJ::Key, expected);
    const DJ::Key moved = key.shifted(semitones);
    QCOMPARE(moved.tonic, expected.tonic);
    QCOMPARE(moved.isMinor, expected.isMinor);
}

void TestDJRecords::semitonesForRatio_data()
{
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("semitones");

    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("octave up") << 2.0 << 12;
    // The rows expect 12·log2(ratio) rounded to the nearest integer. 1.06 gives about 1.01, so 1.
    // 0.97 gives about -0.53, so -1, and 0.98 gives about -0.35, so 0, which rules out both
    // truncation and flooring.
    QTest::newRow("6 % faster") << 1.06 << 1;
    QTest::newRow("3 % slower") << 0.97 << -1;
    QTest::newRow("2 % slower") << 0.98 << 0;
    QTest::newRow("octave down") << 0.5 << -12;
    // Zero, negative, not-a-number and infinite ratios have no usable logarithm, and all of them
    // map to 0.
    QTest::newRow("zero") << 0.0 << 0;
    QTest::newRow("negative") << -1.5 << 0;
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 0;
    QTest::newRow("infinite") << inf << 0;
    // log2 of the largest double is just under 1024, and 12 × 1024 = 12288. The smallest denormal
    // is 2^-1074, giving 12 × -1074 = -12888.
    QTest::newRow("largest double") << std::numeric_limits<double>::max() << 12288;
    QTest::newRow("smallest positive double") << std::numeric_limits<double>::denorm_min() << -12888;
}

void TestDJRecords::semitonesForRatio()
{
    QFETCH(double, ratio);
    QFETCH(int, semitones);
    QCOMPARE(DJ::Key::semitones(ratio), semitones);
}

void TestDJRecords::firstBar_data()
{
    QTest::addColumn<double>("phase");
    QTest::addColumn<int>("downbeat");
    QTest::addColumn<double>("bpm");
    QTest::addColumn<double>("cueIn");
    QTest::addColumn<double>("firstBar");

    // A beat lasts 60 / bpm seconds and a bar four beats, and the first downbeat lies at phase +
    // downbeat beats: here 0.1 + 2 × 0.5 = 1.1. With bars every 2 s, the first bar at or after a
    // cue of 3.0 is 3.1, and a cue exactly on a bar keeps that bar.
    QTest::newRow("cue at start") << 0.1 << 2 << 120.0 << 0.0 << 1.1;
    QTest::newRow("cue later") << 0.1 << 2 << 120.0 << 3.0 << 3.1;
    QTest::newRow("cue on a bar") << 0.1 << 2 << 120.0 << 3.1 << 3.1;
    QTest::newRow("downbeat 0") << 0.5 << 0 << 60.0 << 0.2 << 0.5;
    // At 90 bpm a beat is 2/3 s and a bar 8/3 s. The downbeat at 2/3 s lies before the cue at 3.0,
    // so the next bar, 10/3 s, is chosen.
    QTest::newRow("cue past a bar") << 0.0 << 1 << 90.0 << 3.0 << 2.0 / 3.0 + 8.0 / 3.0;
}

void TestDJRecords::firstBar()
{
    QFETCH(double, phase);
    QFETCH(int, downbeat);
    QFETCH(double, bpm);
    QFETCH(double, cueIn);
    QFETCH(double, firstBar);
    const DJ::Grid grid { bpm, phase, downbeat, cueIn };
    // The result comes from floating-point steps, so it is compared within 1e-9, and on failure
    // the actual value is printed with 17 significant digits.
    QVERIFY2(std::abs(grid.firstBar() - firstBar) < 1e-9, qPrintable(QString::number(grid.firstBar(), 'g', 17)));
    // For every row, the first bar must not fall before the cue-in point, allowing for rounding
    // slack.
    QVERIFY(grid.firstBar() >= cueIn - 1e-12);
}

void TestDJRecords::gridDefaultsAndBeatLengths()
{
    const DJ::Grid grid;
    QCOMPARE(grid.bpm, 120.0);
    QCOMPARE(grid.phase, 0.0);
    QCOMPARE(grid.downbeat, 0);
    QCOMPARE(grid.cueIn, 0.0);
    // At the default 120 bpm a beat is 60 / 120 = 0.5 s, and a bar of four beats is 2.0 s.
    QCOMPARE(grid.beatSeconds(), 0.5);
    QCOMPARE(grid.barSeconds(), 2.0);

    // The six given values leave grid and playedBPM at their defaults, which the next two checks
    // require.
    const DJ::Analysis a { QUrl::fromLocalFile("/music/a.wav"), "a", 128, DJ::Key { 9, true }, 0.5, 180 };
    QCOMPARE(a.grid, DJ::Grid());
    QCOMPARE(a.playedBPM, 0.0);
    DJ::Analysis b = a;
    QCOMPARE(b, a);
    // Changing only the downbeat inside the nested grid must break equality, so operator== takes
    // the grid into account.
    b.grid.downbeat = 1;
    QVERIFY(!(b == a));
}

void TestDJRecords::mixSettingsInitialisers()
{
    const DJ::MixSettings defaults;
    QCOMPARE(defaults.crossfade, 8.0);
    QVERIFY(defaults.matchTempo && defaults.filterSweep && defaults.levelMatch && defaults.fadeEdges
            && defaults.beatMatch && defaults.preservePitch);
    QCOMPARE(defaults.levelTarget, -14.0);
    QCOMPARE(defaults.watermark, Master::Watermark());
    QVERIFY(!defaults.watermark.isOn);
    QCOMPARE(defaults.maxStretch, 0.06);
    QCOMPARE(defaults.keyNudge, 0);
    QCOMPARE(Sound::Format::Value(defaults.format), Sound::Format::wav);

    Master::Watermark tag;
    tag.isOn = true;
    tag.file = "/tags/me.wav";
    // The arguments run in this order: crossfade, matchTempo, filterSweep, levelMatch,
    // levelTarget, fadeEdges, beatMatch, watermark, maxStretch, keyNudge, preservePitch, format.
    // The checks below pin each one.
    const DJ::MixSettings all(4.0, false, false, true, -9.0, false, true, tag, 0.12, 2, false, Sound::Format::mp3);
    QCOMPARE(all.crossfade, 4.0);
    QVERIFY(!all.matchTempo && !all.filterSweep && all.levelMatch && !all.fadeEdges && all.beatMatch && !all.preservePitch);
    QCOMPARE(all.levelTarget, -9.0);
    QCOMPARE(all.watermark, tag);
    QCOMPARE(all.maxStretch, 0.12);
    QCOMPARE(all.keyNudge, 2);
    QCOMPARE(Sound::Format::Value(all.format), Sound::Format::mp3);

    // The same list without the watermark selects the other initialiser. Comparing it with a copy
    // whose watermark is reset shows it sets every other field alike and leaves the watermark at
    // its default.
    const DJ::MixSettings untagged(4.0, false, false, true, -9.0, false, true, 0.12, 2, false, Sound::Format::mp3);
    QCOMPARE(untagged.watermark, Master::Watermark());
    DJ::MixSettings same = all;
    same.watermark = Master::Watermark();
    QCOMPARE(untagged, same);
}

void TestDJRecords::orderingRawValues()
{
    const auto& all = DJ::allOrderings();
    QCOMPARE(all.size(), std::size_t(4));
    const DJ::Ordering expected[] = { DJ::Ordering::energyArc, DJ::Ordering::keyJourney, DJ::Ordering::shuffle,
                                      DJ::Ordering::asListed };
    for (int i = 0; i < 4; ++i) {
        // allOrderings() lists the cases in raw-value order 0 to 3, and each raw value maps back
        // to its case.
        QCOMPARE(all[std::size_t(i)], expected[i]);
        QCOMPARE(DJ::rawValue(expected[i]), i);
        QCOMPARE(DJ::orderingFromRawValue(i), std::optional<DJ::Ordering>(expected[i]));
    }
    // Raw values just outside 0 to 3 give no ordering rather than a clamped one.
    QCOMPARE(DJ::orderingFromRawValue(-1), std::nullopt);
    QCOMPARE(DJ::orderingFromRawValue(4), std::nullopt);
    // A set of size 4 confirms the list holds no duplicates.
    QSet<DJ::Ordering> seen(all.begin(), all.end());
    QCOMPARE(seen.size(), 4);
    QVERIFY(seen.contains(DJ::Ordering::keyJourney));
}

void TestDJRecords::failureTexts_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("description");

    QTest::newRow("unreadable") << int(DJ::Failure::Kind::unreadable) << "kick.wav could not be read as audio.";
    QTest::newRow("empty") << int(DJ::Failure::Kind::empty) << "There are no tracks to mix.";
}

void TestDJRecords::failureTexts()
{
    QFETCH(int, kind);
    QFETCH(QString, description);
    // Only unreadable takes a file name, and the name leads the text.
    const DJ::Failure failure = kind == int(DJ::Failure::Kind::unreadable) ? DJ::Failure::unreadable("kick.wav")
                                                                           : DJ::Failure::empty();
    QCOMPARE(int(failure.kind()), kind);
    QCOMPARE(failure.description(), description);
    QCOMPARE(QString::fromUtf8(failure.what()), description);
    // Throwing a copy and catching it as std::exception checks that what() still gives the
    // description through the base class. The catch matches only because Failure derives from
    // std::exception.
    try {
        throw failure;
    } catch (const std::exception& e) {
        QCOMPARE(QString::fromUtf8(e.what()), description);
    }
    // A name with non-ASCII letters and the sharp sign must come through unchanged into the text.
    QCOMPARE(DJ::Failure::unreadable("Ünïcode ♯.flac").description(),
             QString::fromUtf8("Ünïcode ♯.flac could not be read as audio."));
}

VELORAN_TEST_MAIN(TestDJRecords)
#include "tst_djrecords.moc"
