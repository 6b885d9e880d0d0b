// The platform table and the gain a platform applies to a measured track.
#include "mastering/Platforms.h"
#include "service/PlatformNames.h"
#include "support/TestMain.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace Master;

namespace {

const double inf = std::numeric_limits<double>::infinity();

const Platform& named(const QString& name)
{
    for (const Platform& p : platforms())
        if (p.name == name)
            return p;
    qFatal("no platform %s", qPrintable(name));
}

Reading reading(double integrated, double truePeak)
{
    Reading r;
    r.integrated = integrated;
    r.truePeak = truePeak;
    return r;
}

} // namespace

class TestPlatforms : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void table();
    void penalty_data();
    void penalty();
    void rawValues();
    void texts();
};

void TestPlatforms::table()
{
    const std::vector<Platform>& table = platforms();
    QCOMPARE(int(table.size()), 16);
    QCOMPARE(&platforms(), &table); // built once
    const QStringList& names = PlatformNames::all();
    const double targets[] = {-14, -14, -16, -14, -14, -14, -15, -13, -14, -14, -14, -14, -14, -14, -23, -24};
    const char* normalisations[] = {"upAndDown", "upAndDown", "downOnly", "downOnly", "downOnly", "downOnly",
                                    "downOnly",  "unknown",   "unknown",  "unknown",  "unknown",  "unknown",
                                    "none",      "none",      "upAndDown", "upAndDown"};
    const char* confidences[] = {"official", "official", "measured", "measured", "measured", "measured",
                                 "community", "measured", "measured", "measured", "measured", "measured",
                                 "official", "measured", "standard", "standard"};
    for (int i = 0; i < 16; ++i) {
        QCOMPARE(table[std::size_t(i)].name, names[i]);
        QCOMPARE(table[std::size_t(i)].target, targets[i]);
        QCOMPARE(table[std::size_t(i)].ceiling, i == 15 ? -2.0 : -1.0);
        QCOMPARE(rawValue(table[std::size_t(i)].normalisation), QString(normalisations[i]));
        QCOMPARE(rawValue(table[std::size_t(i)].confidence), QString(confidences[i]));
        QVERIFY(!table[std::size_t(i)].note.isEmpty());
    }
    QCOMPARE(table.front().name, QString("Spotify"));
    QCOMPARE(table.back().name, QString("Broadcast (ATSC A/85)"));
    QCOMPARE(named("Apple Music").note,
             QString::fromUtf8("Apple publishes no LUFS figure at all — its own spec only asks for 1 dB of "
                               "headroom. -16 is a third-party measurement."));
    QCOMPARE(named("Bandcamp").note,
             QString::fromUtf8("Does not normalise at all — your master is played exactly as sent."));
}

void TestPlatforms::penalty_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<double>("integrated");
    QTest::addColumn<double>("truePeak");
    QTest::addColumn<double>("gain");

    // A loud track is turned down wherever the platform normalises.
    QTest::newRow("-9 Spotify") << "Spotify" << -9.0 << -0.5 << -5.0;
    QTest::newRow("-9 Apple") << "Apple Music" << -9.0 << -0.5 << -7.0;
    QTest::newRow("-9 Deezer") << "Deezer" << -9.0 << -0.5 << -6.0;
    QTest::newRow("-9 Bandcamp") << "Bandcamp" << -9.0 << -0.5 << 0.0;
    QTest::newRow("-9 TikTok") << "TikTok" << -9.0 << -0.5 << 0.0;
    QTest::newRow("-9 EBU") << "Broadcast (EBU R128)" << -9.0 << -0.5 << -14.0;
    QTest::newRow("-9 ATSC") << "Broadcast (ATSC A/85)" << -9.0 << -0.5 << -15.0;
    // A quiet one is turned up only as far as its peaks allow.
    QTest::newRow("-20/-3 Spotify") << "Spotify" << -20.0 << -3.0 << 2.0;
    QTest::newRow("-20/-3 Apple") << "Apple Music" << -20.0 << -3.0 << 0.0;
    QTest::newRow("-20/-3 EBU") << "Broadcast (EBU R128)" << -20.0 << -3.0 << -3.0;
    QTest::newRow("-30/-10 ATSC") << "Broadcast (ATSC A/85)" << -30.0 << -10.0 << 6.0;
    QTest::newRow("peak over ceiling, quiet") << "SoundCloud" << -20.0 << 0.5 << 0.0;
    QTest::newRow("no peak: full boost") << "Spotify" << -20.0 << -inf << 6.0;
    // Silence or a too-short track: nothing anywhere.
    QTest::newRow("silent Spotify") << "Spotify" << -inf << -inf << 0.0;
    QTest::newRow("silent Apple") << "Apple Music" << -inf << -inf << 0.0;
    QTest::newRow("silent EBU") << "Broadcast (EBU R128)" << -inf << -inf << 0.0;
}

void TestPlatforms::penalty()
{
    QFETCH(QString, platform);
    QFETCH(double, integrated);
    QFETCH(double, truePeak);
    QFETCH(double, gain);
    QCOMPARE(Master::penalty(named(platform), reading(integrated, truePeak)), gain);
}

void TestPlatforms::rawValues()
{
    QCOMPARE(normalisationFromRawValue("none"), std::optional<Normalisation>(Normalisation::none));
    QCOMPARE(normalisationFromRawValue("upAndDown"), std::optional<Normalisation>(Normalisation::upAndDown));
    QVERIFY(!normalisationFromRawValue("None").has_value());
    QVERIFY(!normalisationFromRawValue("").has_value());
    QCOMPARE(confidenceFromRawValue("community"), std::optional<Confidence>(Confidence::community));
    QVERIFY(!confidenceFromRawValue("Official").has_value());
    for (Normalisation n : {Normalisation::upAndDown, Normalisation::downOnly, Normalisation::none,
                            Normalisation::unknown})
        QCOMPARE(normalisationFromRawValue(rawValue(n)), std::optional<Normalisation>(n));
    for (Confidence c : {Confidence::official, Confidence::measured, Confidence::community, Confidence::standard})
        QCOMPARE(confidenceFromRawValue(rawValue(c)), std::optional<Confidence>(c));
}

void TestPlatforms::texts()
{
    QCOMPARE(text(Normalisation::upAndDown), QString("turns quiet tracks up and loud tracks down"));
    QCOMPARE(text(Normalisation::downOnly), QString::fromUtf8("only turns loud tracks down — quiet masters stay quiet"));
    QCOMPARE(text(Normalisation::none), QString("plays your file as-is"));
    QCOMPARE(text(Normalisation::unknown), QString("not documented"));
    QCOMPARE(text(Confidence::official), QString("published by the platform"));
    QCOMPARE(text(Confidence::measured), QString("measured by third parties, not published"));
    QCOMPARE(text(Confidence::community), QString("community report only"));
    QCOMPARE(text(Confidence::standard), QString("published standard"));
}

VELORAN_TEST_MAIN(TestPlatforms)
#include "tst_platforms.moc"
