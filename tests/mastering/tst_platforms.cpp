// The platform table and the gain a platform applies to a measured track.
#include "mastering/Platforms.h"
#include "platform/L10n.h"
#include "service/PlatformNames.h"
#include "support/TestMain.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace Master;
using namespace Sound;

namespace {

const double inf = std::numeric_limits<double>::infinity();

const Platform& named(const QString& name)
{
    for (const Platform& p : platforms())
        if (p.name == name)
            return p;
    qFatal("no platform %s", qPrintable(name));
}

// A language file of resources/l10n as written: key<TAB>text, "#" comments
// (the phrases checked here use no escapes).
QHash<QString, QString> languageFile(const QString& code)
{
    QHash<QString, QString> rows;
    QFile f(QStringLiteral(VELORAN_SOURCE_DIR "/resources/l10n/") + code + ".tsv");
    if (!f.open(QIODevice::ReadOnly))
        return rows;
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n')) {
        const qsizetype tab = line.indexOf('\t');
        if (line.startsWith('#') || tab < 0)
            continue;
        rows.insert(line.left(tab), line.mid(tab + 1));
    }
    return rows;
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
    // What holds for every row, rather than the rows again.
    const std::vector<Platform>& table = platforms();
    QCOMPARE(&platforms(), &table); // built once
    // The library index recognises masters by these names, in this order.
    const QStringList& names = PlatformNames::all();
    QCOMPARE(int(table.size()), int(names.size()));
    // The pickers fall back on the first row.
    QCOMPARE(table.front().name, QString("Spotify"));
    QSet<QString> seen;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Platform& p = table[i];
        const QString where = QString("row %1 (%2)").arg(i).arg(p.name);
        QCOMPARE(p.name, names[int(i)]);
        QVERIFY2(!seen.contains(p.name), qPrintable(where));
        seen.insert(p.name);
        // A loudness target a master can reach, and a ceiling below full scale.
        QVERIFY2(std::isfinite(p.target) && p.target >= -31 && p.target <= -5, qPrintable(where));
        QVERIFY2(p.ceiling < 0 && p.ceiling >= -3, qPrintable(where));
        QVERIFY2(p.target < p.ceiling, qPrintable(where));
        QVERIFY2(!p.note.isEmpty() && p.note.endsWith('.'), qPrintable(where));
        // The stored forms read back.
        QCOMPARE(normalisationFromRawValue(rawValue(p.normalisation)), std::optional(p.normalisation));
        QCOMPARE(confidenceFromRawValue(rawValue(p.confidence)), std::optional(p.confidence));
        // A published standard always names a figure that is applied both ways.
        if (p.confidence == Confidence::standard)
            QVERIFY2(p.normalisation == Normalisation::upAndDown, qPrintable(where));
        // A master made for the platform is left alone by it.
        QCOMPARE(Master::penalty(p, reading(p.target, p.ceiling)), 0.0);
        // A platform that plays files as sent changes nothing, however loud.
        if (p.normalisation == Normalisation::none)
            QCOMPARE(Master::penalty(p, reading(-6, 0.5)), 0.0);
    }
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
    // Each phrase is its key's line of the interface language's own file (read
    // here as written, not through the generated tables), in every language,
    // and no two cases of one enumeration read alike.
    const QList<QPair<Normalisation, QString>> normalisations = {
        {Normalisation::upAndDown, "normUpDown"}, {Normalisation::downOnly, "normDownOnly"},
        {Normalisation::none, "normNone"}, {Normalisation::unknown, "normUnknown"}};
    const QList<QPair<Confidence, QString>> confidences = {
        {Confidence::official, "confOfficial"}, {Confidence::measured, "confMeasured"},
        {Confidence::community, "confCommunity"}, {Confidence::standard, "confStandard"}};
    const QString before = L10n::code();
    QCOMPARE(L10n::languages().size(), 15);
    for (const L10n::Language& language : L10n::languages()) {
        const QHash<QString, QString> file = languageFile(language.code);
        QVERIFY2(!file.isEmpty(), qPrintable(language.code));
        L10n::setCode(language.code);
        QCOMPARE(L10n::code(), language.code);
        QSet<QString> seen;
        for (const auto& [value, key] : normalisations) {
            QVERIFY2(file.contains(key), qPrintable(language.code + " " + key));
            QCOMPARE(text(value), file.value(key));
            seen.insert(text(value));
        }
        QCOMPARE(seen.size(), normalisations.size());
        seen.clear();
        for (const auto& [value, key] : confidences) {
            QVERIFY2(file.contains(key), qPrintable(language.code + " " + key));
            QCOMPARE(text(value), file.value(key));
            seen.insert(text(value));
        }
        QCOMPARE(seen.size(), confidences.size());
    }
    L10n::setCode(before);
    // The English file says what the notes promise.
    QVERIFY(languageFile("en").value("normDownOnly").contains("quiet masters stay quiet"));
}

VELORAN_TEST_MAIN(TestPlatforms)
#include "tst_platforms.moc"
