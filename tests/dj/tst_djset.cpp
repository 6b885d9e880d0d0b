// Ordering and matching a set: the transition cost, the four orderings (with
// the energy arc's and the key journey's tie rules, and a shuffle that is a
// uniform permutation), the median tempo, the octave choice, matching like
// records with the pull the renderer plays, and the key nudge.
#include "support/TestMain.h"

#include "dj/SetOrder.h"

#include <QRandomGenerator>

#include <map>

// Registering DJ::Key and std::optional<int> as metatypes lets QTest::addColumn and QFETCH carry
// them through the data tables of cost_data, nudge_data and the others.
Q_DECLARE_METATYPE(DJ::Key)
Q_DECLARE_METATYPE(std::optional<int>)

namespace {

using Set = std::vector<DJ::Analysis>;

// The second member of DJ::Key is isMinor, as nudgeFitsEverySameLetterPair reads it, so major()
// passes false and minor() passes true.
DJ::Key major(int tonic) { return DJ::Key { tonic, false }; }
DJ::Key minor(int tonic) { return DJ::Key { tonic, true }; }

// The key of a Camelot code, from the wheel itself rather than the engine.
DJ::Key fromCamelot(const QString& code)
{
    // Walks the 24 keys with tonic i / 2 and odd i as minor, so each tonic comes up once major and
    // once minor; for example, i = 5 gives tonic 2, minor.
    for (int i = 0; i < 24; ++i) {
        const DJ::Key k { i / 2, i % 2 == 1 };
        if (k.camelot() == code)
            return k;
    }
    // qFatal ends the run when no key gives the code, so a mistyped code in a data row stops every
    // test instead of silently building a wrong key.
    qFatal("no key has the code %s", qPrintable(code));
}

DJ::Analysis track(const QString& title, double bpm, DJ::Key key, double energy)
{
    // The title also makes the file name, so tracks with different titles get different URLs.
    // Every track has 200 in the last field, so duration never separates two test tracks.
    return DJ::Analysis { QUrl::fromLocalFile("/music/" + title + ".wav"), title, bpm, key, energy, 200 };
}

// Orders are compared as title lists, so a failing QCOMPARE prints readable names instead of whole
// analyses.
QStringList titles(const Set& set)
{
    QStringList out;
    for (const auto& a : set)
        out << a.title;
    return out;
}

// Same analyses, in any order, each unchanged.
bool samePermutation(Set a, Set b)
{
    // Both copies are sorted by title before comparing, so this assumes the titles in a set are
    // unique. With two equal titles, std::sort may leave them in either order and the comparison
    // could fail.
    auto byTitle = [](const DJ::Analysis& x, const DJ::Analysis& y) { return x.title < y.title; };
    std::sort(a.begin(), a.end(), byTitle);
    std::sort(b.begin(), b.end(), byTitle);
    // Compares whole analyses, so an ordering that also changed a track's key or tempo fails here,
    // not just one that drops or repeats a track.
    return a == b;
}

} // namespace

class TestDJSet : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cost_data();
    void cost();
    void emptyAndSingleSetsStayForEveryStyle();
    void energyArc_data();
    void energyArc();
    void keyJourney_data();
    void keyJourney();
    void asListedNeverReorders();
    void shuffleIsAUniformPermutation();
    void shuffleDrawsFromTheSystemSource();
    void medianBPM_data();
    void medianBPM();
    void alignOctave_data();
    void alignOctave();
    void asMixed_data();
    void asMixed();
    void asMixedAgainMovesKeysAgain();
    void asMixedLeavesSetsAloneWhenOff_data();
    void asMixedLeavesSetsAloneWhenOff();
    void nudge_data();
    void nudge();
    void nudgeFitsEverySameLetterPair();
};

void TestDJSet::cost_data()
{
    QTest::addColumn<DJ::Key>("keyA");
    QTest::addColumn<double>("bpmA");
    QTest::addColumn<double>("energyA");
    QTest::addColumn<DJ::Key>("keyB");
    QTest::addColumn<double>("bpmB");
    QTest::addColumn<double>("energyB");
    QTest::addColumn<double>("cost");

    // The first two rows are the same pair in both directions, and the costs differ (5.8 against
    // 5.0). The direction whose energy falls from 0.7 to 0.5 costs the more.
    QTest::newRow("8A 120 0.7 to 9A 124 0.5") << fromCamelot("8A") << 120.0 << 0.7 << fromCamelot("9A") << 124.0 << 0.5 << 5.8;
    QTest::newRow("9A 124 0.5 to 8A 120 0.7") << fromCamelot("9A") << 124.0 << 0.5 << fromCamelot("8A") << 120.0 << 0.7 << 5.0;
    QTest::newRow("same track") << fromCamelot("3B") << 128.0 << 0.4 << fromCamelot("3B") << 128.0 << 0.4 << 0.0;
    QTest::newRow("1A to 7B, tempo only") << fromCamelot("1A") << 100.0 << 0.2 << fromCamelot("7B") << 90.0 << 0.9 << 26.0;
}

void TestDJSet::cost()
{
    QFETCH(DJ::Key, keyA);
    QFETCH(double, bpmA);
    QFETCH(double, energyA);
    QFETCH(DJ::Key, keyB);
    QFETCH(double, bpmB);
    QFETCH(double, energyB);
    QFETCH(double, cost);
    const double c = DJ::cost(track("a", bpmA, keyA, energyA), track("b", bpmB, keyB, energyB));
    // The tolerance is tight, and the message prints the result to 17 digits, so a miss shows the
    // exact value the cost gave.
    QVERIFY2(std::abs(c - cost) < 1e-12, qPrintable(QString::number(c, 'g', 17)));
}

void TestDJSet::emptyAndSingleSetsStayForEveryStyle()
{
    const Set one { track("only", 128, major(0), 0.5) };
    // order is called here without a generator, so shuffle runs on its default source; even so, a
    // set of zero or one track must come back unchanged.
    for (DJ::Ordering style : DJ::allOrderings()) {
        QVERIFY(DJ::order(Set {}, style).empty());
        QCOMPARE(DJ::order(one, style), one);
    }
}

void TestDJSet::energyArc_data()
{
    QTest::addColumn<Set>("set");
    QTest::addColumn<QStringList>("order");

    // Quietest first; then the nearest by cost each time.
    QTest::newRow("greedy path")
        << Set { track("loud", 130, fromCamelot("8A"), 0.9), track("quiet", 120, fromCamelot("8A"), 0.1),
                 track("far key", 121, fromCamelot("2B"), 0.5), track("near", 122, fromCamelot("9A"), 0.5) }
        << QStringList { "quiet", "near", "loud", "far key" };
    // Both quiet tracks have energy 0.2, and the earlier one starts. From it, x is a rise and
    // "second quiet" is level, with key and tempo the same for both. The costs tie, so x keeps its
    // place in the remaining order.
    QTest::newRow("equal lowest energy: the earlier starts")
        << Set { track("x", 120, fromCamelot("5A"), 0.6), track("first quiet", 120, fromCamelot("5A"), 0.2),
                 track("second quiet", 120, fromCamelot("5A"), 0.2) }
        << QStringList { "first quiet", "x", "second quiet" };
    // From 5A, the next codes b (6A), a (4A) and c (5B) all share tempo and energy. The expected
    // order is exactly the listed one.
    QTest::newRow("equal costs keep the remaining order")
        << Set { track("start", 120, fromCamelot("5A"), 0.1), track("b", 120, fromCamelot("6A"), 0.5),
                 track("a", 120, fromCamelot("4A"), 0.5), track("c", 120, fromCamelot("5B"), 0.5) }
        << QStringList { "start", "b", "a", "c" };
    // "down" starts as the quietest. From it, start (same 1A) and up (2A) are both rises, and
    // start, which keeps the key, comes next. The energy 0.5 - 0.25 is an exact value in binary.
    QTest::newRow("a fall in energy costs, a rise does not")
        << Set { track("start", 120, fromCamelot("1A"), 0.5), track("down", 120, fromCamelot("1A"), 0.5 - 0.25),
                 track("up", 120, fromCamelot("2A"), 0.9) }
        << QStringList { "down", "start", "up" };
}

void TestDJSet::energyArc()
{
    QFETCH(Set, set);
    QFETCH(QStringList, order);
    const Set result = DJ::order(set, DJ::Ordering::energyArc);
    QCOMPARE(titles(result), order);
    QVERIFY(samePermutation(result, set));
    // order called without a style must give the energy arc's result, which makes energyArc the
    // default ordering.
    QCOMPARE(titles(DJ::order(set)), order);
}

void TestDJSet::keyJourney_data()
{
    QTest::addColumn<Set>("set");
    QTest::addColumn<QStringList>("order");

    // Codes sort by number, not as text. A text sort would put "10A" before "1B", because '0'
    // sorts before 'B'.
    QTest::newRow("codes by number, A before B")
        << Set { track("12A", 120, fromCamelot("12A"), 0.5), track("1B", 120, fromCamelot("1B"), 0.5),
                 track("10A", 120, fromCamelot("10A"), 0.5), track("1A", 120, fromCamelot("1A"), 0.5) }
        << QStringList { "1A", "1B", "10A", "12A" };
    QTest::newRow("same code by tempo")
        << Set { track("fast", 130, fromCamelot("5A"), 0.5), track("slow", 110, fromCamelot("5A"), 0.5) }
        << QStringList { "slow", "fast" };
    // These tracks share code and tempo but differ in energy, and they keep their input order, so
    // energy is not a tiebreak in the key journey.
    QTest::newRow("same code and tempo keep their order")
        << Set { track("one", 120, fromCamelot("5A"), 0.9), track("two", 120, fromCamelot("5A"), 0.1),
                 track("three", 120, fromCamelot("5A"), 0.5) }
        << QStringList { "one", "two", "three" };
    // Tempo 1 and energy 0 for every track, so only the key codes can decide the order.
    QTest::newRow("the whole wheel")
        << Set { track("9B", 1, fromCamelot("9B"), 0), track("2A", 1, fromCamelot("2A"), 0),
                 track("11B", 1, fromCamelot("11B"), 0), track("2B", 1, fromCamelot("2B"), 0),
                 track("9A", 1, fromCamelot("9A"), 0), track("11A", 1, fromCamelot("11A"), 0) }
        << QStringList { "2A", "2B", "9A", "9B", "11A", "11B" };
}

void TestDJSet::keyJourney()
{
    QFETCH(Set, set);
    QFETCH(QStringList, order);
    const Set result = DJ::order(set, DJ::Ordering::keyJourney);
    QCOMPARE(titles(result), order);
    QVERIFY(samePermutation(result, set));
}

void TestDJSet::asListedNeverReorders()
{
    const Set set { track("c", 90, minor(3), 0.9), track("a", 170, major(7), 0.1), track("b", 120, minor(0), 0.5) };
    // The whole analyses are compared, so as-listed must keep every field as well as the order.
    QCOMPARE(DJ::order(set, DJ::Ordering::asListed), set);
}

void TestDJSet::shuffleIsAUniformPermutation()
{
    const Set set { track("a", 120, major(0), 0.1), track("b", 121, major(1), 0.2), track("c", 122, major(2), 0.3),
                    track("d", 123, major(3), 0.4) };
    // 24 000 shuffles of four tracks from a seeded source: every one of the 24
    // orders turns up about 1000 times (a binomial spread of about 31).
    QRandomGenerator random(20261214);
    std::map<QString, int> counts;
    for (int i = 0; i < 24000; ++i) {
        const Set result = DJ::order(set, DJ::Ordering::shuffle, &random);
        QVERIFY(samePermutation(result, set));
        // The titles are single letters, so joining them gives a distinct four-letter string for
        // each of the 24 orders.
        ++counts[titles(result).join("")];
    }
    // All 4! = 24 orders must appear at least once.
    QCOMPARE(int(counts.size()), 24);
    for (const auto& [order, count] : counts)
        QVERIFY2(count > 850 && count < 1150, qPrintable(order + ": " + QString::number(count)));

    // The same seed gives the same order: the source is the only randomness.
    QRandomGenerator again(7), twin(7);
    // Two generators made with the same seed must give the same order, so a shuffle takes its
    // randomness from the given source only.
    QCOMPARE(DJ::order(set, DJ::Ordering::shuffle, &again), DJ::order(set, DJ::Ordering::shuffle, &twin));
}

void TestDJSet::shuffleDrawsFromTheSystemSource()
{
    Set set;
    // The titles t0 to t19 are distinct, which samePermutation needs. The energies run 0 to 0.95.
    for (int i = 0; i < 20; ++i)
        set.push_back(track(QString("t%1").arg(i), 100 + i, major(i % 12), i / 20.0));
    // Two orders of twenty tracks from the system source agree with a chance of 1 in 20!.
    const Set first = DJ::order(set, DJ::Ordering::shuffle);
    const Set second = DJ::order(set, DJ::Ordering::shuffle);
    QVERIFY(samePermutation(first, set));
    QVERIFY(samePermutation(second, set));
    // This check fails only when two uniform shuffles happen to agree, a chance of 1 in 20!.
    QVERIFY(titles(first) != titles(second));
}

void TestDJSet::medianBPM_data()
{
    QTest::addColumn<QList<double>>("tempos");
    QTest::addColumn<double>("median");

    QTest::newRow("odd count") << QList<double> { 126, 100, 120 } << 120.0;
    // Sorted, the tempos are 100, 110, 120, 130. The upper middle, index 2, gives 120, not the
    // mean of the middle pair, 115.
    QTest::newRow("even count: the upper middle") << QList<double> { 130, 100, 120, 110 } << 120.0;
    // An empty set reports 120 rather than failing or giving 0.
    QTest::newRow("none") << QList<double> {} << 120.0;
    QTest::newRow("one") << QList<double> { 87.5 } << 87.5;
}

void TestDJSet::medianBPM()
{
    QFETCH(QList<double>, tempos);
    QFETCH(double, median);
    Set set;
    for (double bpm : tempos)
        set.push_back(track(QString::number(bpm), bpm, major(0), 0.5));
    QCOMPARE(DJ::medianBPM(set), median);
}

void TestDJSet::alignOctave_data()
{
    QTest::addColumn<double>("bpm");
    QTest::addColumn<double>("target");
    QTest::addColumn<double>("aligned");

    QTest::newRow("174 to 87") << 174.0 << 87.0 << 87.0;
    QTest::newRow("65 to 130") << 65.0 << 130.0 << 130.0;
    QTest::newRow("220 to 110") << 220.0 << 110.0 << 110.0;
    // Doubling 100 gives 200, which is 72 from 128; 100 itself is 28 away, so the tempo stays as
    // it is.
    QTest::newRow("100 to 128: the double is farther") << 100.0 << 128.0 << 100.0;
    QTest::newRow("50 to 50") << 50.0 << 50.0 << 50.0;
    // A zero tempo stays 0, and a zero target leaves the tempo alone, so neither side is divided
    // or doubled towards zero.
    QTest::newRow("0 to 120") << 0.0 << 120.0 << 0.0;
    QTest::newRow("120 to 0") << 120.0 << 0.0 << 120.0;
    // Halving 450 would give 225, nearer to 120, but the row's name puts 225 out of range, so 450
    // stays.
    QTest::newRow("450 to 120: 225 is out of range") << 450.0 << 120.0 << 450.0;
}

void TestDJSet::alignOctave()
{
    QFETCH(double, bpm);
    QFETCH(double, target);
    QFETCH(double, aligned);
    QCOMPARE(DJ::alignOctave(bpm, target), aligned);
}

void TestDJSet::asMixed_data()
{
    QTest::addColumn<double>("maxStretch");
    QTest::addColumn<Set>("set");
    QTest::addColumn<Set>("expected");

    const DJ::Key c = major(0);
    // The median of 100, 120 and 126 is 120, the tempo every track is pulled towards.
    const Set set { track("t120", 120, c, 0.5), track("t126", 126, c, 0.5), track("t100", 100, c, 0.5) };
    // Changes only key and playedBPM, the two fields asMixed may change; asMixed() checks that
    // every other field stays.
    auto played = [](DJ::Analysis a, DJ::Key key, double bpm) {
        a.key = key;
        a.playedBPM = bpm;
        return a;
    };
    // At 6 %, 126 reaches 120 (about -4.8 %) and its key moves down to major(11). The track at 100
    // would need +20 %, is held at 106, and its key moves up to major(1).
    QTest::newRow("6 %") << 0.06 << set
                         << Set { played(set[0], c, 120), played(set[1], major(11), 120),
                                  played(set[2], major(1), 106) };
    // A wider allowance pulls no further than a record-style render plays.
    QTest::newRow("12 %: pulls stop at 8 %") << 0.12 << set
                                             << Set { played(set[0], c, 120), played(set[1], major(11), 120),
                                                      played(set[2], major(1), 108) };
    QTest::newRow("20 %: pulls stop at 8 %") << 0.20 << set
                                             << Set { played(set[0], c, 120), played(set[1], major(11), 120),
                                                      played(set[2], major(1), 108) };
    // With no allowance no tempo moves, so every key stays C major and each track plays at its own
    // tempo.
    QTest::newRow("no allowance") << 0.0 << set
                                  << Set { played(set[0], c, 120), played(set[1], c, 126), played(set[2], c, 100) };
    // Half and double tempos are matched to the octave nearest the median.
    const Set octaves { track("t87", 87, minor(9), 0.5), track("t174", 174, minor(9), 0.5), track("t90", 90, minor(9), 0.5) };
    // The median of 87, 90 and 174 is 90. 174 is halved to 87, and both 87s play at 90 with the
    // key moving from minor(9) to minor(10), so the octave step itself does not move the key.
    QTest::newRow("octaves") << 0.06 << octaves
                             << Set { played(octaves[0], minor(10), 90), played(octaves[1], minor(10), 90),
                                      played(octaves[2], minor(9), 90) };
}

void TestDJSet::asMixed()
{
    QFETCH(double, maxStretch);
    QFETCH(Set, set);
    QFETCH(Set, expected);
    DJ::MixSettings settings;
    // Pitch is not preserved, so a tempo pull moves the key; the rows above depend on it.
    settings.preservePitch = false;
    settings.maxStretch = maxStretch;
    const Set result = DJ::asMixed(set, settings);
    QCOMPARE(result.size(), expected.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
        QCOMPARE(result[i].title, expected[i].title);
        // The analysed tempo stays as read; only playedBPM carries the pull.
        QCOMPARE(result[i].bpm, set[i].bpm);
        QCOMPARE(result[i].key, expected[i].key);
        QVERIFY2(std::abs(result[i].playedBPM - expected[i].playedBPM) < 1e-9,
                 qPrintable(result[i].title + ": " + QString::number(result[i].playedBPM, 'g', 17)));
        // Restoring key and playedBPM from the input, then comparing whole analyses, catches a
        // change to any other field.
        DJ::Analysis rest = result[i];
        rest.key = set[i].key;
        rest.playedBPM = set[i].playedBPM;
        QCOMPARE(rest, set[i]);
    }
}

void TestDJSet::asMixedAgainMovesKeysAgain()
{
    DJ::MixSettings settings;
    settings.preservePitch = false;
    const Set set { track("t120", 120, major(0), 0.5), track("t126", 126, major(0), 0.5), track("t100", 100, major(0), 0.5) };
    // Run twice, the played tempos stay the same, but the keys move a second semitone: major(11)
    // becomes major(10) and major(1) becomes major(2). asMixed therefore has to be given analysed
    // keys, not ones it has already moved.
    const Set once = DJ::asMixed(set, settings);
    const Set twice = DJ::asMixed(once, settings);
    QCOMPARE(twice[0].key, major(0));
    QCOMPARE(twice[1].key, major(10));
    QCOMPARE(twice[2].key, major(2));
    for (std::size_t i = 0; i < set.size(); ++i)
        QCOMPARE(twice[i].playedBPM, once[i].playedBPM);
}

void TestDJSet::asMixedLeavesSetsAloneWhenOff_data()
{
    QTest::addColumn<bool>("matchTempo");
    QTest::addColumn<bool>("preservePitch");

    // Even with tempo matching on, preserving pitch leaves the whole set unchanged, playedBPM
    // included.
    QTest::newRow("pitch kept") << true << true;
    QTest::newRow("tempo not matched") << false << false;
    QTest::newRow("neither") << false << true;
}

void TestDJSet::asMixedLeavesSetsAloneWhenOff()
{
    QFETCH(bool, matchTempo);
    QFETCH(bool, preservePitch);
    DJ::MixSettings settings;
    settings.matchTempo = matchTempo;
    settings.preservePitch = preservePitch;
    const Set set { track("t120", 120, major(0), 0.5), track("t126", 126, major(4), 0.5), track("t100", 100, minor(2), 0.5) };
    QCOMPARE(DJ::asMixed(set, settings), set);
    QVERIFY(DJ::asMixed(Set {}, settings).empty());
    settings.matchTempo = true;
    settings.preservePitch = false;
    // An empty set comes back empty, including under the settings that would otherwise move tempos
    // and keys.
    QVERIFY(DJ::asMixed(Set {}, settings).empty());
}

void TestDJSet::nudge_data()
{
    QTest::addColumn<DJ::Key>("key");
    QTest::addColumn<DJ::Key>("toward");
    QTest::addColumn<int>("limit");
    QTest::addColumn<std::optional<int>>("shift");

    // A♭ minor moved up two semitones is B♭ minor itself.
    QTest::newRow("A♭ minor to B♭ minor") << minor(8) << minor(10) << 2 << std::optional<int>(2);
    // C major already fits A minor, so the shift is 0 rather than no answer.
    QTest::newRow("C major beside A minor") << major(0) << minor(9) << 2 << std::optional<int>(0);
    QTest::newRow("limit 0 is off") << major(0) << minor(9) << 0 << std::optional<int>();
    QTest::newRow("negative limit is off") << major(0) << major(6) << -3 << std::optional<int>();
    QTest::newRow("C major to E minor: none") << major(0) << minor(4) << 2 << std::optional<int>();
    // One semitone up turns C major into C♯ major, which fits F♯ major.
    QTest::newRow("C major to F♯ major") << major(0) << major(6) << 2 << std::optional<int>(1);
    // Two semitones down turns C major into B♭ major, which fits E♭ major.
    QTest::newRow("C major to E♭ major: down two") << major(0) << major(3) << 2 << std::optional<int>(-2);
    // With no practical limit, C major goes down five semitones to G major, the relative major of
    // E minor.
    QTest::newRow("a big limit reaches every tonic") << major(0) << minor(4) << 1000000 << std::optional<int>(-5);
}

void TestDJSet::nudge()
{
    QFETCH(DJ::Key, key);
    QFETCH(DJ::Key, toward);
    QFETCH(int, limit);
    QFETCH(std::optional<int>, shift);
    const std::optional<int> found = DJ::nudge(key, toward, limit);
    QCOMPARE(found, shift);
    if (found)
        QVERIFY(key.shifted(*found).isCompatible(toward));
}

void TestDJSet::nudgeFitsEverySameLetterPair()
{
    // With the pane's limit of 2 a key can always join a key of its own letter;
    // across letters only when the numbers are 0, 2 or 5 steps apart.
    for (int a = 0; a < 24; ++a) {
        // Covers all 24 × 24 pairs of keys, each as key and as target.
        for (int b = 0; b < 24; ++b) {
            const DJ::Key key { a / 2, a % 2 == 1 };
            const DJ::Key toward { b / 2, b % 2 == 1 };
            const std::optional<int> shift = DJ::nudge(key, toward, 2);
            if (key.isMinor == toward.isMinor) {
                QVERIFY2(shift.has_value(), qPrintable(key.camelot() + " to " + toward.camelot()));
            } else {
                // The distance between Camelot numbers is taken around the wheel of 12. For
                // example, 1 and 11 are d = 10 apart, which is 2 steps.
                const int d = std::abs(key.camelotNumber() - toward.camelotNumber());
                const int steps = std::min(d, 12 - d);
                QCOMPARE(shift.has_value(), steps == 0 || steps == 2 || steps == 5);
            }
            if (shift) {
                // No shift may go beyond the limit of 2 semitones either way.
                QVERIFY(std::abs(*shift) <= 2);
                QVERIFY(key.shifted(*shift).isCompatible(toward));
            }
        }
    }
}

VELORAN_TEST_MAIN(TestDJSet)
#include "tst_djset.moc"
