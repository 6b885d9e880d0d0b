// The prompt engine: records, vocabularies, the lock filter, the count, the
// batch and the composition of one prompt, driven by replayable sources.
#include "prompt/Prompt.h"
#include "support/TestMain.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>

// Registers Locks with the meta-type system so it can serve as a QTest data column and be read
// back with QFETCH.
Q_DECLARE_METATYPE(Prompt::Locks)

using namespace Prompt;

namespace {

const QString kEnDash = QString(QChar(0x2013));

// Replaces every ASCII hyphen, not just the first, so it suits only texts whose hyphens are range
// dashes. For example, "90-120 BPM" comes out with kEnDash between the numbers.
QString band(const char* text) { return QString::fromUtf8(text).replace(QStringLiteral("-"), kEnDash); }

// A source that replays `draws` in order (0 once they run out) and counts the calls.
struct Replay {
    explicit Replay(QList<double> values)
        : draws(std::move(values))
    {
    }
    QList<double> draws;
    // Counts every call, including those past the end of draws. A Replay over an empty list
    // therefore measures how many draws compose or make took.
    int used = 0;
    Source source()
    {
        // The lambda captures this, so the Replay must outlive the returned Source. Once the draws
        // run out, the comma expression still bumps used and yields 0.0.
        return [this] { return used < draws.size() ? draws[used++] : (++used, 0.0); };
    }
};

Source constant(double value)
{
    // Every draw returns the same value. Per the pickIndex table, 0.0 picks first entries and
    // 0.999999 picks last ones.
    return [value] { return value; };
}

TempoSource fixedTempo(qint64 bpm)
{
    // Ignores the scene's range and returns bpm as given. tempoLocks uses this to feed raw tempos
    // outside the range, such as 400.
    return [bpm](qint64, qint64) { return bpm; };
}

TempoSource lowestTempo()
{
    // Always answers the low end of the range, so tempo never depends on the system source.
    return [](qint64 low, qint64) { return low; };
}

// A scene of one entry per list unless changed.
Scene plainScene()
{
    // bpmLow equals bpmHigh, so the tempo is 100 whatever tempo source is passed, including none.
    // Two details let compose choose a pair.
    Scene s;
    s.id = "test-scene";
    s.family = "house";
    s.place = "a ballroom off Grand River Avenue, Detroit";
    s.year = "1969";
    s.genres = QStringList { "garage rock" };
    s.bpmLow = 100;
    s.bpmHigh = 100;
    s.keys = QStringList { "E major" };
    s.moods = QStringList { "raw" };
    s.voices = QStringList { "a singer" };
    s.details = QStringList { "a fuzz guitar", "a bass" };
    s.motions = QStringList { "a fast ending" };
    s.subjects = QStringList { "a night out" };
    return s;
}

// The style with the number before " BPM" replaced, so prompts that differ
// only in their raw tempo compare equal.
QString withoutTempo(const QString& style)
{
    // For example, "… 123 BPM, …" becomes "… N BPM, …".
    QString out = style;
    // Static, so the pattern is compiled once for all calls.
    static const QRegularExpression bpm(QStringLiteral("\\d+ BPM"));
    return out.replace(bpm, QStringLiteral("N BPM"));
}

QList<double> seededDraws(quint32 seed, int count)
{
    // A fixed seed yields the same list on every call, so two Replays built from it feed identical
    // draws.
    QRandomGenerator generator(seed);
    QList<double> out;
    for (int i = 0; i < count; ++i)
        out.append(generator.generateDouble());
    return out;
}

QStringList ids(const QList<Scene>& scenes)
{
    QStringList out;
    for (const Scene& s : scenes)
        out.append(s.id);
    return out;
}

} // namespace

class TestEngine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // ---- Records ----------------------------------------------------------

    void locksCountAndEquality()
    {
        // From the aggregate initialisers in this file, Locks fields run genre, mood, era, voice,
        // tempo. count() tallies the fields that hold a value.
        Locks none;
        QVERIFY(none.isEmpty());
        QCOMPARE(none.count(), 0);
        Locks mood;
        mood.mood = "raw";
        QVERIFY(!mood.isEmpty());
        QCOMPARE(mood.count(), 1);
        const Locks all { "house", "raw", "1980s", "male voice", band("90-120 BPM") };
        QCOMPARE(all.count(), 5);
        Locks a = all, b = all;
        QVERIFY(a == b);
        // reset() leaves the field absent; the other side holds a value, so the two differ even
        // though both were equal before.
        a.tempo.reset();
        b.tempo = "over 140 BPM";
        QVERIFY(!(a == b));
        Locks emptyText;
        emptyText.genre = QString();
        QVERIFY(!(emptyText == none)); // present-but-empty is not absent
    }

    void resultFullAndEquality()
    {
        // Result is built as style, idea, then two more fields. full() adds a blank line and the
        // idea only when the idea is not empty.
        const Result styleOnly { "Style line", "", {}, {} };
        QCOMPARE(styleOnly.full(), QStringLiteral("Style line"));
        const Result both { "Style line", "About it.", {}, {} };
        QCOMPARE(both.full(), QStringLiteral("Style line\n\nAbout it."));
        Result bent = both;
        // bent takes part in equality, so two prompts with the same text but different bends
        // differ.
        bent.bent = { "era" };
        QVERIFY(!(bent == both));
        Result same = both;
        QVERIFY(same == both);
    }

    void fixedVocabularies()
    {
        QCOMPARE(voiceKinds(), (QStringList { "female voice", "male voice", "several voices", "spoken or rapped",
                                              "a single voice", "no voice" }));
        // The four bands run from slowest to fastest; the tempo tests rely on this order.
        QCOMPARE(tempos().size(), 4);
        QCOMPARE(tempos()[0], QStringLiteral("under 90 BPM"));
        QCOMPARE(tempos()[1], QString::fromUtf8("90\xE2\x80\x93" "120 BPM"));
        QCOMPARE(tempos()[2], QString::fromUtf8("120\xE2\x80\x93" "140 BPM"));
        QCOMPARE(tempos()[3], QStringLiteral("over 140 BPM"));
    }

    void kindOfVoice_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("kind");
        QTest::newRow("instrumental, any case") << "Instrumental, no topline" << "no voice";
        QTest::newRow("together") << "a woman and a man singing together" << "several voices";
        QTest::newRow("female never male") << "a female lead" << "female voice";
        QTest::newRow("rap before she") << "she raps the verse" << "spoken or rapped";
        QTest::newRow("harmon in harmonica") << "a harmonica answering every sung line" << "several voices";
        QTest::newRow("three notes") << "a male lead who runs the last word of every line up three notes"
                                     << "several voices";
        QTest::newRow("he at the start") << "he sings" << "male voice";
        QTest::newRow("she at the end") << "sung by she" << "female voice";
        QTest::newRow("women before men") << "women and men" << "female voice";
        QTest::newRow("upper case") << "A CHOIR OF MONKS" << "several voices";
        QTest::newRow("no vocal beats the choir") << "no vocal, the choir hums" << "no voice";
        QTest::newRow("shout before boy") << "a boy shouting" << "spoken or rapped";
        QTest::newRow("mc at the end") << "an MC" << "spoken or rapped";
        QTest::newRow("his inside a word") << "this one sings" << "a single voice";
        // Empty text, like text with no recognised cue, falls to the default "a single voice".
        QTest::newRow("empty") << "" << "a single voice";
        // Full lower-casing: the capital dotted I becomes "i" plus a combining dot.
        QTest::newRow("full lower-case mapping") << QString::fromUtf8("\xC4\xB0NSTRUMENTAL") << "a single voice";
        // The two voices of the scene named by the row label, as engine tests elsewhere expect
        // them.
        QTest::newRow("row 8 first voice") << "no vocal at all" << "no voice";
        QTest::newRow("row 8 second voice") << "a shouted line" << "spoken or rapped";
    }
    void kindOfVoice()
    {
        QFETCH(QString, description);
        QFETCH(QString, kind);
        QCOMPARE(Prompt::kindOfVoice(description), kind);
    }

    void decadeOf_data()
    {
        QTest::addColumn<QString>("year");
        QTest::addColumn<QString>("label");
        QTest::newRow("1986") << "1986" << "1980s";
        QTest::newRow("first four only") << "1986-87" << "1980s";
        QTest::newRow("not a number") << "c.1950" << "c.1950";
        QTest::newRow("three digits") << "199" << "190s";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("1900") << "1900" << "1900s";
        QTest::newRow("2022") << "2022" << "2020s";
        QTest::newRow("negative truncates toward zero") << "-199" << "-190s";
        QTest::newRow("plus sign") << "+1986" << "190s";
        QTest::newRow("lone sign") << "-" << "-";
        QTest::newRow("space inside") << "19 6" << "19 6";
    }
    void decadeOf()
    {
        QFETCH(QString, year);
        QFETCH(QString, label);
        QCOMPARE(Prompt::decadeOf(year), label);
    }

    void tempoBand_data()
    {
        QTest::addColumn<qint64>("bpm");
        QTest::addColumn<QString>("band");
        QTest::newRow("89") << qint64(89) << "under 90 BPM";
        QTest::newRow("90") << qint64(90) << band("90-120 BPM");
        QTest::newRow("119") << qint64(119) << band("90-120 BPM");
        QTest::newRow("120") << qint64(120) << band("120-140 BPM");
        QTest::newRow("139") << qint64(139) << band("120-140 BPM");
        QTest::newRow("140") << qint64(140) << "over 140 BPM";
        QTest::newRow("lowest") << std::numeric_limits<qint64>::min() << "under 90 BPM";
        QTest::newRow("highest") << std::numeric_limits<qint64>::max() << "over 140 BPM";
    }
    void tempoBand()
    {
        QFETCH(qint64, bpm);
        QFETCH(QString, band);
        QCOMPARE(Prompt::tempoBand(bpm), band);
    }

    void pickIndex_data()
    {
        QTest::addColumn<double>("draw");
        QTest::addColumn<qsizetype>("count");
        QTest::addColumn<qsizetype>("index");
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("0") << 0.0 << qsizetype(4) << qsizetype(0);
        QTest::newRow("0.25") << 0.25 << qsizetype(4) << qsizetype(1);
        QTest::newRow("0.5") << 0.5 << qsizetype(4) << qsizetype(2);
        QTest::newRow("0.999999") << 0.999999 << qsizetype(4) << qsizetype(3);
        QTest::newRow("1") << 1.0 << qsizetype(4) << qsizetype(3);
        QTest::newRow("-1") << -1.0 << qsizetype(4) << qsizetype(0);
        QTest::newRow("NaN") << std::nan("") << qsizetype(4) << qsizetype(0);
        QTest::newRow("+inf") << inf << qsizetype(4) << qsizetype(3);
        QTest::newRow("-inf") << -inf << qsizetype(4) << qsizetype(0);
        QTest::newRow("beyond 64 bits") << 1e300 << qsizetype(4) << qsizetype(3);
        QTest::newRow("below 64 bits") << -1e300 << qsizetype(4) << qsizetype(0);
        QTest::newRow("one element") << 0.7 << qsizetype(1) << qsizetype(0);
    }
    void pickIndex()
    {
        QFETCH(double, draw);
        QFETCH(qsizetype, count);
        QFETCH(qsizetype, index);
        QCOMPARE(Prompt::pickIndex(draw, count), index);
    }

    // ---- Crate lists --------------------------------------------------------

    void erasInTimeOrder()
    {
        // The listed eras skip the 1910s and 1920s.
        const QStringList expected { "1900s", "1930s", "1940s", "1950s", "1960s", "1970s",
                                     "1980s", "1990s", "2000s", "2010s", "2020s" };
        QCOMPARE(eras(), expected);
        // Scene counts per era, in list order. They sum to 106, the whole crate, as the "nothing
        // locked" row confirms: each scene sits in exactly one era.
        const QList<int> scenes { 1, 2, 1, 7, 8, 19, 12, 23, 9, 21, 3 };
        for (int i = 0; i < expected.size(); ++i) {
            Locks locks;
            locks.era = expected[i];
            const Candidates found = Prompt::candidatesAndBends(locks);
            // An era lock that matches at least one scene is never bent.
            QVERIFY(found.bent.isEmpty());
            QCOMPARE(found.scenes.size(), scenes[i]);
        }
    }

    void genresInCodePointOrder()
    {
        const QStringList list = genres();
        QCOMPARE(QSet<QString>(list.begin(), list.end()).size(), list.size());
        for (int i = 1; i < list.size(); ++i) {
            // Compares by UCS-4 code point, not locale collation. Strict less-than also proves no
            // two neighbours are equal.
            const QList<uint> a = list[i - 1].toUcs4(), b = list[i].toUcs4();
            QVERIFY2(std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()),
                     qPrintable(list[i - 1] + " / " + list[i]));
        }
        // Accented letters after "z", a space before any letter.
        QVERIFY(list.indexOf("tropicalia") < list.indexOf(QString::fromUtf8("tropicália")));
        QVERIFY(list.indexOf("reggae") < list.indexOf(QString::fromUtf8("reggae en español")));
        QVERIFY(list.indexOf(QString::fromUtf8("reggae en español")) < list.indexOf("reggaeton"));
        QVERIFY(list.contains("lo-fi hip hop") && list.contains("lofi hip hop"));
        // Sorted and distinct moods and voices too.
        const QStringList m = moods();
        QVERIFY(std::is_sorted(m.begin(), m.end(), [](const QString& a, const QString& b) {
            const QList<uint> x = a.toUcs4(), y = b.toUcs4();
            return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
        }));
        // 192 distinct moods. voices().size() counts entries without a set check.
        QCOMPARE(QSet<QString>(m.begin(), m.end()).size(), 192);
        QCOMPARE(voices().size(), 317);
    }

    void familyOfGenre_data()
    {
        QTest::addColumn<QString>("genre");
        QTest::addColumn<QString>("family"); // empty: absent
        QTest::newRow("funk, first in row 10") << "funk" << "hiphop";
        QTest::newRow("capital F") << "Funk" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("disco, soul before pop") << "disco" << "soul";
        QTest::newRow("blues, rock before folk") << "blues" << "rock";
        QTest::newRow("gospel, house before soul") << "gospel" << "house";
        QTest::newRow("new wave") << "new wave" << "rock";
        QTest::newRow("chicago house") << "chicago house" << "house";
        QTest::newRow("accent counts") << QString::fromUtf8("tropicália") << "rock";
        QTest::newRow("decomposed accent") << QString::fromUtf8("tropica\xCC\x81lia") << "rock";
        QTest::newRow("spaces count") << " funk" << "";
        QTest::newRow("polka") << "polka" << "";
    }
    void familyOfGenre()
    {
        QFETCH(QString, genre);
        QFETCH(QString, family);
        const std::optional<QString> found = Prompt::familyOfGenre(genre);
        // An empty family column means the genre must not be found at all.
        if (family.isEmpty())
            QVERIFY(!found.has_value());
        else
            QCOMPARE(found.value_or("(absent)"), family);
    }

    // ---- Lock filter --------------------------------------------------------

    void candidatesAndBends_data()
    {
        QTest::addColumn<Locks>("locks");
        QTest::addColumn<QStringList>("firstIds"); // the leading ids of the result
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("bent");
        QTest::newRow("nothing locked") << Locks {} << QStringList { "chicago-jack-track-86", "detroit-upstairs-room-90" } << 106 << QStringList {};
        QTest::newRow("1900s") << Locks { {}, {}, "1900s", {}, {} } << QStringList { "paris-nowhere" } << 1 << QStringList {};
        QTest::newRow("1986 is no label") << Locks { {}, {}, "1986", {}, {} } << QStringList { "chicago-jack-track-86" } << 106 << QStringList { "era" };
        QTest::newRow("chicago house in the 1990s") << Locks { "chicago house", {}, "1990s", {}, {} } << QStringList { "chicago-jack-track-86" } << 1 << QStringList { "era" };
        QTest::newRow("chicago house, 90-120") << Locks { "chicago house", {}, {}, {}, band("90-120 BPM") } << QStringList { "chicago-jack-track-86" } << 1 << QStringList {};
        QTest::newRow("chicago house, 120-140") << Locks { "chicago house", {}, {}, {}, band("120-140 BPM") } << QStringList { "chicago-jack-track-86" } << 1 << QStringList {};
        QTest::newRow("chicago house, over 140") << Locks { "chicago house", {}, {}, {}, "over 140 BPM" } << QStringList { "chicago-jack-track-86" } << 1 << QStringList { "tempo" };
        QTest::newRow("over 140 keeps row 5") << Locks { {}, {}, {}, {}, "over 140 BPM" } << QStringList { "rotterdam-dock-warehouse-95", "ibiza-terrace-sunrise-01" } << 43 << QStringList {};
        QTest::newRow("under 90") << Locks { {}, {}, {}, {}, "under 90 BPM" } << QStringList {} << 45 << QStringList {};
        QTest::newRow("90-120") << Locks { {}, {}, {}, {}, band("90-120 BPM") } << QStringList {} << 69 << QStringList {};
        QTest::newRow("120-140") << Locks { {}, {}, {}, {}, band("120-140 BPM") } << QStringList {} << 51 << QStringList {};
        QTest::newRow("hyphen is not the en dash") << Locks { {}, {}, {}, {}, "90-120 BPM" } << QStringList {} << 106 << QStringList { "tempo" };
        // The 1900s leave one scene; sweaty and female voice would each empty it, so both are
        // bent.
        QTest::newRow("row 8 bends voice then mood") << Locks { {}, "sweaty", "1900s", "female voice", {} } << QStringList { "paris-nowhere" } << 1 << QStringList { "voice", "mood" };
        QTest::newRow("polka") << Locks { "polka", {}, {}, {}, {} } << QStringList {} << 106 << QStringList { "genre" };
        // Polka matches nothing and is bent, leaving exactly the 19 scenes of the 1970s era.
        QTest::newRow("polka in the 1970s") << Locks { "polka", {}, "1970s", {}, {} } << QStringList {} << 19 << QStringList { "genre" };
        QTest::newRow("two locks dropped, in filter order") << Locks { "chicago house", "longing", {}, {}, "over 140 BPM" } << QStringList { "chicago-jack-track-86" } << 1 << QStringList { "mood", "tempo" };
        QTest::newRow("decomposed genre") << Locks { QString::fromUtf8("norten\xCC\x83o"), {}, {}, {}, {} } << QStringList { "culiacan-corridos-22" } << 1 << QStringList {};
    }
    void candidatesAndBends()
    {
        QFETCH(Locks, locks);
        QFETCH(QStringList, firstIds);
        QFETCH(int, count);
        QFETCH(QStringList, bent);
        const Candidates found = Prompt::candidatesAndBends(locks);
        QCOMPARE(found.scenes.size(), count);
        QCOMPARE(ids(found.scenes).mid(0, firstIds.size()), firstIds);
        QCOMPARE(found.bent, bent);
        // The plain candidates() must return the same scenes as the bending version.
        QCOMPARE(ids(candidates(locks)), ids(found.scenes));
        // Crate order is kept.
        const QStringList all = ids(crate());
        // Each scene's crate index must rise strictly, so filtering keeps crate order.
        int last = -1;
        for (const Scene& s : found.scenes) {
            const int at = int(all.indexOf(s.id));
            QVERIFY(at > last);
            last = at;
        }
    }

    void overOneFortyCountsTheBoundary()
    {
        Locks locks;
        locks.tempo = "over 140 BPM";
        // The range's upper end, 140, counts as over 140, even though the rest of 132 to 140 sits
        // in the 120 to 140 band. Its low end, 132, keeps it out of under 90.
        QVERIFY(ids(candidates(locks)).contains("ibiza-terrace-sunrise-01")); // 132...140
        locks.tempo = "under 90 BPM";
        QVERIFY(!ids(candidates(locks)).contains("ibiza-terrace-sunrise-01"));
    }

    // ---- Count --------------------------------------------------------------

    void combinationsOfTheCrate()
    {
        // The total for the whole crate. The first scene's share multiplies each list size, then
        // ordered pairs of distinct details, n × (n − 1), then the inclusive tempo count (for 118
        // to 125, that is 8).
        QCOMPARE(combinations(), qint64(2448848640));
        const Scene& first = crate().first();
        QCOMPARE(first.genres.size() * first.voices.size() * first.motions.size() * first.keys.size()
                     * first.subjects.size() * first.moods.size() * (first.details.size() * (first.details.size() - 1))
                     * (first.bpmHigh - first.bpmLow + 1),
                 qint64(276480));
    }

    // ---- Composition --------------------------------------------------------

    void zeroSourcePicksFirstEverything()
    {
        // All-zero draws and the lowest tempo pick the first scene and the first entry everywhere.
        // The tempo is 118, its bpmLow, which falls in 90 to 120. locks reports the values
        // actually chosen, including era 1980s derived from 1986.
        const Result r = make({}, constant(0.0), {}, lowestTempo());
        QCOMPARE(r.style, QString::fromUtf8(
            "House from a South Side Chicago apartment, 1986: a shouted command repeated over the whole record "
            "\xE2\x80\x94 one line, no verse, an 808 kick with the decay wound all the way up, ringing into the next bar, "
            "a 303 with the resonance climbing for sixteen bars and no chord underneath it. 118 BPM, the filter "
            "opening a half-turn every sixteen bars and nothing else changing at all."));
        QCOMPARE(r.idea, QStringLiteral("A song about an order shouted at a floor that is already obeying."));
        QVERIFY(r.bent.isEmpty());
        QCOMPARE(r.locks, (Locks { "house", "hypnotic", "1980s", "spoken or rapped", band("90-120 BPM") }));
    }

    void lastDrawPicksLastEverything()
    {
        const Scene& s = crate().last();
        // With 0.999999 everywhere, every pick is the last entry. The second detail comes from the
        // entries left after the first, so it is the second-to-last detail.
        const Result r = make({}, constant(0.999999), {}, [](qint64, qint64 high) { return high; });
        const QString voice = s.voices.last(), d1 = s.details.last(), d2 = s.details[s.details.size() - 2];
        QVERIFY(voice.size() + d1.size() + d2.size() >= 119); // template 7 left out: the 6th is the last
        const QString mood = s.moods.last();
        // The sixth template opens with the mood, capital first letter. The first detail is also
        // capitalised after "year. ".
        QCOMPARE(r.style, mood.left(1).toUpper() + mood.mid(1) + " " + s.genres.last() + " from " + s.place + ", "
                     + s.year + ". " + d1.left(1).toUpper() + d1.mid(1) + ", " + d2 + ", " + voice + ". "
                     + QString::number(s.bpmHigh) + " BPM, " + s.keys.last() + ".");
        QCOMPARE(r.idea, "The song is about " + s.subjects.last() + ".");
    }

    void equivalentDraws_data()
    {
        QTest::addColumn<double>("draw");
        QTest::addColumn<double>("same");
        QTest::newRow("NaN picks the first") << std::nan("") << 0.0;
        QTest::newRow("negative picks the first") << -1.0 << 0.0;
        QTest::newRow("-inf picks the first") << -std::numeric_limits<double>::infinity() << 0.0;
        QTest::newRow("1 picks the last") << 1.0 << 0.999999;
        QTest::newRow("+inf picks the last") << std::numeric_limits<double>::infinity() << 0.999999;
        QTest::newRow("huge picks the last") << 1e308 << 0.999999;
    }
    void equivalentDraws()
    {
        QFETCH(double, draw);
        QFETCH(double, same);
        const Locks locks { {}, {}, {}, {}, band("120-140 BPM") }; // tempo drawn from the source too
        QCOMPARE(make(locks, constant(draw), {}, lowestTempo()), make(locks, constant(same), {}, lowestTempo()));
    }

    void templateSevenNeedsRoom_data()
    {
        QTest::addColumn<int>("total");
        QTest::addColumn<QString>("start");
        QTest::newRow("119 leaves out template 7") << 119 << "Raw garage rock from ";
        QTest::newRow("118 keeps template 7") << 118 << "Garage rock, 1969, a ballroom off Grand River Avenue. ";
    }
    void templateSevenNeedsRoom()
    {
        QFETCH(int, total);
        QFETCH(QString, start);
        Scene s = plainScene();
        s.voices = QStringList { QString(40, u'v') };
        // For example, total 119 gives 40 + 40 + 39 characters.
        s.details = QStringList { QString(40, u'a'), QString(total - 80, u'b') };
        const Result r = compose(s, {}, {}, constant(0.999999), {});
        QVERIFY2(r.style.startsWith(start), qPrintable(r.style));
    }

    void repeatedDetails_data()
    {
        QTest::addColumn<QStringList>("details");
        QTest::addColumn<QString>("pair");
        QTest::newRow("the other one remains") << QStringList { "x", "x", "y" } << ", x, y. ";
        QTest::newRow("nothing remains") << QStringList { "x", "x" } << ", x, . ";
        QTest::newRow("no details at all") << QStringList {} << ", , . ";
    }
    void repeatedDetails()
    {
        QFETCH(QStringList, details);
        QFETCH(QString, pair);
        Scene s = plainScene();
        s.details = details;
        const Result r = compose(s, {}, {}, constant(0.0), {});
        QCOMPARE(r.style, "Garage rock from a ballroom off Grand River Avenue, 1969: a singer" + pair
                     + "100 BPM, a fast ending.");
    }

    void placeHeadAndTown_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("head");
        QTest::addColumn<QString>("town");
        QTest::newRow("article: the last part") << "a ballroom off Grand River Avenue, Detroit" << "a ballroom off Grand River Avenue" << "Detroit";
        QTest::newRow("town first") << "Rotterdam, a freight shed by the docks with the doors chained open" << "Rotterdam" << "Rotterdam";
        QTest::newRow("several commas") << "an upstairs room, the back, Newark " << "an upstairs room" << "Newark";
        QTest::newRow("capital article") << "The Hacienda, Manchester" << "The Hacienda" << "Manchester";
        QTest::newRow("no comma, article") << "a barn in Kent " << "a barn in Kent " << "a barn in Kent";
        QTest::newRow("leading space is no article") << " a barn" << " a barn" << " a barn";
        QTest::newRow("no comma") << "Sheffield" << "Sheffield" << "Sheffield";
        QTest::newRow("empty parts dropped") << ",,Leeds, a cellar" << "Leeds" << "Leeds";
        QTest::newRow("only commas") << ",," << ",," << ",,";
        QTest::newRow("article word, not article") << "another room, Hull" << "another room" << "another room";
    }
    void placeHeadAndTown()
    {
        QFETCH(QString, place);
        QFETCH(QString, head);
        QFETCH(QString, town);
        Scene s = plainScene();
        s.place = place;
        s.details = QStringList { "d1", "d2" };
        // Each list holds one entry, so only the template draw matters: 2 then 5.
        const Result second = compose(s, {}, {}, constant(1.5 / 7), {});
        QCOMPARE(second.style, "Cut in " + head + ", 1969 \u2014 d1, d2, a singer. A fast ending, 100 BPM.");
        Replay toFifth({ 0, 0, 0, 0, 0, 0, 0, 0, 4.5 / 7 }); // genre … detail 2, then the template
        const Result fifth = compose(s, {}, {}, toFifth.source(), {});
        QCOMPARE(fifth.style, "Play it like a 1969 " + town + " record nobody reissued: d1, d2, a singer. A fast ending, 100 BPM.");
    }

    void tempoLocks_data()
    {
        QTest::addColumn<QString>("lock");
        QTest::addColumn<double>("draw");
        QTest::addColumn<qint64>("raw");
        QTest::addColumn<qint64>("bpm");
        QTest::addColumn<QString>("band");
        QTest::newRow("no lock: the raw tempo") << QString() << 0.0 << qint64(123) << qint64(123) << band("120-140 BPM");
        QTest::newRow("unmet lock: raw 121") << "over 140 BPM" << 0.0 << qint64(121) << qint64(121) << band("120-140 BPM");
        QTest::newRow("unmet lock: raw 118") << "over 140 BPM" << 0.0 << qint64(118) << qint64(118) << band("90-120 BPM");
        QTest::newRow("met lock, first") << band("120-140 BPM") << 0.0 << qint64(118) << qint64(120) << band("120-140 BPM");
        QTest::newRow("met lock, last") << band("120-140 BPM") << 0.999999 << qint64(118) << qint64(125) << band("120-140 BPM");
        QTest::newRow("met lock, middle") << band("120-140 BPM") << 0.5 << qint64(118) << qint64(123) << band("120-140 BPM");
        QTest::newRow("lower band") << band("90-120 BPM") << 0.999999 << qint64(125) << qint64(119) << band("90-120 BPM");
        QTest::newRow("raw outside the range is held in") << QString() << 0.0 << qint64(400) << qint64(125) << band("120-140 BPM");
    }
    void tempoLocks()
    {
        QFETCH(QString, lock);
        QFETCH(double, draw);
        QFETCH(qint64, raw);
        QFETCH(qint64, bpm);
        QFETCH(QString, band);
        Locks locks;
        if (!lock.isEmpty())
            locks.tempo = lock;
        const Result r = compose(crate().first(), locks, {}, constant(draw), fixedTempo(raw)); // 118...125
        QCOMPARE(r.locks.tempo.value_or(QString()), band);
        QVERIFY2(r.style.contains(QString::number(bpm) + " BPM"), qPrintable(r.style));
    }

    void voiceLock_data()
    {
        QTest::addColumn<QString>("lock");
        QTest::addColumn<QString>("kind");
        QTest::newRow("a kind the scene has") << "male voice" << "male voice";
        QTest::newRow("a kind the scene lacks: all voices") << "female voice" << "spoken or rapped";
        QTest::newRow("no voice") << "no voice" << "no voice";
    }
    void voiceLock()
    {
        QFETCH(QString, lock);
        QFETCH(QString, kind);
        Locks locks;
        locks.voice = lock;
        const Result r = compose(crate().first(), locks, {}, constant(0.0), lowestTempo());
        QCOMPARE(r.locks.voice.value_or(QString()), kind);
    }

    void genreAndMoodLocks()
    {
        Locks locks;
        locks.genre = "acid house";
        locks.mood = "sweaty";
        // An empty Replay both counts draws and answers 0.0 to each.
        Replay replay({});
        const Result kept = compose(crate().first(), locks, {}, replay.source(), lowestTempo());
        QCOMPARE(kept.locks.genre.value_or(QString()), QStringLiteral("acid house"));
        QCOMPARE(kept.locks.mood.value_or(QString()), QStringLiteral("sweaty"));
        QVERIFY(kept.style.startsWith("Acid house from "));
        // Ten draws in all, minus the genre and mood draws that the locks replace.
        QCOMPARE(replay.used, 8); // no genre or mood draw
        // A lock the scene does not list: drawn from the scene, not bent here.
        locks.genre = "funk";
        const Result drawn = compose(crate().first(), locks, {}, constant(0.0), lowestTempo());
        QCOMPARE(drawn.locks.genre.value_or(QString()), QStringLiteral("house"));
        QVERIFY(drawn.bent.isEmpty());
    }

    void drawsAreCountedAndSkipped()
    {
        Replay all({});
        compose(plainScene(), {}, {}, all.source(), {});
        QCOMPARE(all.used, 10); // genre mood voice motion key subject d1 d2 template opening
        Scene s = plainScene();
        // With no subjects, both the subject draw and the opening draw are skipped, leaving 8, and
        // the idea is empty.
        s.subjects.clear();
        Replay noSubject({});
        const Result r = compose(s, {}, {}, noSubject.source(), {});
        QCOMPARE(noSubject.used, 8);
        QVERIFY(r.idea.isEmpty());
        QCOMPARE(r.full(), r.style);
        // Without voices the voice lock stays absent and its slot in the style is empty.
        s.voices.clear();
        const Result voiceless = compose(s, {}, {}, constant(0.0), {});
        QVERIFY(!voiceless.locks.voice.has_value());
        QVERIFY(voiceless.style.contains("1969: , a fuzz guitar"));
    }

    void avoidingFamilies()
    {
        // Avoiding house with all-zero draws moves to the first non-house scene in crate order.
        const Result notHouse = make({}, constant(0.0), { "house" }, lowestTempo());
        QVERIFY2(notHouse.style.startsWith("Techno from an upstairs room on East Grand Boulevard, 1990: "), qPrintable(notHouse.style));
        QSet<QString> every;
        for (const Scene& s : crate())
            every.insert(s.family);
        QCOMPARE(every.size(), 14);
        // Avoiding all 14 families is ignored, so the result equals avoiding none.
        const Result all = make({}, constant(0.0), every, lowestTempo());
        QCOMPARE(all, make({}, constant(0.0), {}, lowestTempo()));
        // Avoiding does not undo a lock: the genre keeps row 1 even though it is "house".
        const Result locked = make(Locks { "chicago house", {}, {}, {}, {} }, constant(0.0), { "house" }, lowestTempo());
        QCOMPARE(locked.locks.genre.value_or(QString()), QStringLiteral("chicago house"));
    }

    void bentLocksAreReported()
    {
        // The genre narrows to the single 1986 scene. Era and tempo would empty it, so both are
        // bent, and the reported era is the scene's real 1980s.
        const Result r = make(Locks { "chicago house", {}, "1990s", {}, "over 140 BPM" }, constant(0.3), {}, lowestTempo());
        QCOMPARE(r.bent, (QSet<QString> { "era", "tempo" }));
        QCOMPARE(r.locks.era.value_or(QString()), QStringLiteral("1980s"));
        QCOMPARE(r.locks.genre.value_or(QString()), QStringLiteral("chicago house"));
    }

    void replayedSourceGivesEqualPrompts_data()
    {
        QTest::addColumn<quint32>("seed");
        for (quint32 seed : { 1u, 7u, 42u, 2026u, 99991u })
            QTest::newRow(qPrintable(QString::number(seed))) << seed;
    }
    void replayedSourceGivesEqualPrompts()
    {
        QFETCH(quint32, seed);
        const QList<double> draws = seededDraws(seed, 16);
        Replay a(draws), b(draws);
        const Result first = make({}, a.source());
        const Result second = make({}, b.source());
        // make without a tempo source may pick different raw tempos, so the styles are compared
        // with the BPM number masked.
        QCOMPARE(withoutTempo(first.style), withoutTempo(second.style));
        QCOMPARE(first.idea, second.idea);
        QCOMPARE(first.locks.genre, second.locks.genre);
        QCOMPARE(first.locks.voice, second.locks.voice);
        QCOMPARE(first.locks.era, second.locks.era);
        Replay c(draws), d(draws);
        // fixedTempo(1) is held into the scene's range, which makes the two prompts fully equal.
        QCOMPARE(make({}, c.source(), {}, fixedTempo(1)), make({}, d.source(), {}, fixedTempo(1)));
    }

    void systemTempoStaysInRange()
    {
        // systemTempo's bounds are inclusive: 200 tries stay within 118 to 125, and equal bounds
        // give that value. systemDraw stays in [0, 1).
        for (int i = 0; i < 200; ++i) {
            const qint64 t = systemTempo(118, 125);
            QVERIFY(t >= 118 && t <= 125);
        }
        QCOMPARE(systemTempo(120, 120), qint64(120));
        for (int i = 0; i < 200; ++i) {
            const double r = systemDraw();
            QVERIFY(r >= 0.0 && r < 1.0);
        }
    }

    // ---- Batch --------------------------------------------------------------

    void batchOfNothing_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::newRow("0") << qint64(0);
        QTest::newRow("-1") << qint64(-1);
        QTest::newRow("lowest") << std::numeric_limits<qint64>::min();
    }
    void batchOfNothing()
    {
        QFETCH(qint64, count);
        QVERIFY(batch(count, {}).isEmpty());
    }

    void batchNeverRepeats_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<Locks>("locks");
        QTest::newRow("12, no locks") << qint64(12) << Locks {};
        QTest::newRow("6 from row 8 alone") << qint64(6) << Locks { {}, {}, "1900s", {}, {} };
        QTest::newRow("5 of chicago house") << qint64(5) << Locks { "chicago house", {}, {}, {}, {} };
    }
    void batchNeverRepeats()
    {
        QFETCH(qint64, count);
        QFETCH(Locks, locks);
        const QList<Result> results = batch(count, locks);
        QCOMPARE(results.size(), count);
        QSet<QString> texts;
        for (const Result& r : results) {
            QVERIFY(!r.style.isEmpty());
            texts.insert(r.full());
        }
        // A repeated prompt would collapse in the set and make its size smaller than the batch.
        QCOMPARE(texts.size(), results.size());
    }
};

VELORAN_TEST_MAIN(TestEngine)
#include "tst_engine.moc"
