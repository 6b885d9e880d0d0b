// The scene crate as written: the tabled rows, the three rows given in full,
// and every whole-crate fact the generator's texts promise (counts, lengths,
// named entries, voice kinds as authored).
#include "prompt/CrateRows.h"
#include "prompt/Prompt.h"
#include "support/TestMain.h"

#include <QHash>
#include <QRegularExpression>
#include <QtTest>

using namespace Prompt;

namespace {

// Joins one list field across every scene in crate order, with the field chosen by a pointer to
// member. Entries that repeat across rows are kept, so the result's size is the sum of that
// field's sizes over all rows. The distinct counts in columns rely on those repeats still being
// present.
QStringList column(QStringList Scene::*field)
{
    QStringList out;
    for (const Scene& s : crate())
        out += s.*field;
    return out;
}

// Collects one place per scene in crate order. For the 106-row crate this gives 106 texts, which
// the "places" row of columns expects.
QStringList places()
{
    QStringList out;
    for (const Scene& s : crate())
        out.append(s.place);
    return out;
}

// Every text of the crate: places and every list entry.
QStringList allTexts()
{
    // Starts from the places and then appends all seven list columns. Order does not matter to the
    // one caller, which checks each text on its own and only counts dashes.
    QStringList out = places();
    for (auto field : { &Scene::genres, &Scene::keys, &Scene::moods, &Scene::voices, &Scene::details,
                        &Scene::motions, &Scene::subjects })
        out += column(field);
    return out;
}

// Row numbers are one-based, as in tabledRows_data, so row(1) reads crate().at(0). A number
// outside one to the crate's size is out of range for at().
const Scene& row(int number) { return crate().at(number - 1); }

// Measures in code points rather than UTF-16 units, so a character outside the Basic Multilingual
// Plane counts once. For example, three ASCII letters plus one such character measure 4, not 5.
qsizetype characters(const QString& text) { return text.toUcs4().size(); }

} // namespace

// Each slot checks one fact of crate(), its derived vocabularies, or the raw rows behind it. No
// slot keeps state for another, so a failure in one leaves the others meaningful.
class TestCrate : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Gives one data row per scene: its one-based position, id, family, year as text, and lowest
    // and highest bpm. Each data row is named by the number, so a failure points straight at the
    // scene.
    void tabledRows_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("year");
        QTest::addColumn<qint64>("low");
        QTest::addColumn<qint64>("high");
    QTest::newRow("1") << 1 << "chicago-jack-track-86" << "house" << "1986" << qint64(118) << qint64(125);
    QTest::newRow("2") << 2 << "detroit-upstairs-room-90" << "techno" << "1990" << qint64(122) << qint64(132);
    QTest::newRow("3") << 3 << "newark-basement-choir-94" << "house" << "1994" << qint64(120) << qint64(126);
    QTest::newRow("4") << 4 << "rotterdam-dock-warehouse-95" << "techno" << "1995" << qint64(180) << qint64(200);
    QTest::newRow("5") << 5 << "ibiza-terrace-sunrise-01" << "house" << "2001" << qint64(132) << qint64(140);
    QTest::newRow("6") << 6 << "berlin-power-station-08" << "techno" << "2008" << qint64(124) << qint64(132);
    QTest::newRow("7") << 7 << "pretoria-log-drum-19" << "house" << "2019" << qint64(108) << qint64(116);
    // Low may equal high, as here at 120. The year is compared as a string, so it is matched
    // exactly as written.
    QTest::newRow("8") << 8 << "paris-nowhere" << "house" << "1900" << qint64(120) << qint64(120);
    QTest::newRow("9") << 9 << "vegas-suite-bigroom-13" << "house" << "2013" << qint64(126) << qint64(132);
    QTest::newRow("10") << 10 << "bronx-park-jam-79" << "hiphop" << "1979" << qint64(102) << qint64(116);
    QTest::newRow("11") << 11 << "long-beach-g-funk-93" << "hiphop" << "1993" << qint64(88) << qint64(98);
    QTest::newRow("12") << 12 << "queens-basement-boom-bap-95" << "hiphop" << "1995" << qint64(84) << qint64(96);
    QTest::newRow("13") << 13 << "hackney-pirate-jungle-94" << "techno" << "1994" << qint64(158) << qint64(174);
    QTest::newRow("14") << 14 << "croydon-dubstep-06" << "techno" << "2006" << qint64(136) << qint64(142);
    QTest::newRow("15") << 15 << "goa-beach-psytrance-97" << "techno" << "1997" << qint64(138) << qint64(148);
    QTest::newRow("16") << 16 << "echo-park-brostep-11" << "techno" << "2011" << qint64(138) << qint64(142);
    QTest::newRow("17") << 17 << "atlanta-trap-13" << "hiphop" << "2013" << qint64(130) << qint64(148);
    QTest::newRow("18") << 18 << "novosibirsk-drift-phonk-21" << "hiphop" << "2021" << qint64(138) << qint64(160);
    QTest::newRow("19") << 19 << "cairo-mahraganat-13" << "hiphop" << "2013" << qint64(104) << qint64(126);
    QTest::newRow("20") << 20 << "mile-end-lofi-beats-17" << "hiphop" << "2017" << qint64(68) << qint64(88);
    QTest::newRow("21") << 21 << "st-pauls-trip-hop-94" << "hiphop" << "1994" << qint64(78) << qint64(96);
    QTest::newRow("22") << 22 << "bow-pirate-grime-03" << "hiphop" << "2003" << qint64(138) << qint64(142);
    QTest::newRow("23") << 23 << "south-london-drill-18" << "hiphop" << "2018" << qint64(138) << qint64(146);
    QTest::newRow("24") << 24 << "broward-emo-rap-17" << "hiphop" << "2017" << qint64(132) << qint64(160);
    QTest::newRow("25") << 25 << "detroit-ballroom-69" << "rock" << "1969" << qint64(124) << qint64(170);
    QTest::newRow("26") << 26 << "duesseldorf-motorik-73" << "experimental" << "1973" << qint64(116) << qint64(152);
    QTest::newRow("27") << 27 << "lusaka-zamrock-75" << "global" << "1975" << qint64(96) << qint64(132);
    QTest::newRow("28") << 28 << "manchester-rehearsal-80" << "rock" << "1980" << qint64(108) << qint64(148);
    QTest::newRow("29") << 29 << "seattle-1991-grunge" << "rock" << "1991" << qint64(84) << qint64(138);
    QTest::newRow("30") << 30 << "thames-valley-shoegaze-90" << "rock" << "1990" << qint64(92) << qint64(148);
    QTest::newRow("31") << 31 << "harrow-road-punk-77" << "rock" << "1977" << qint64(160) << qint64(200);
    QTest::newRow("32") << 32 << "san-diego-pop-punk-94" << "rock" << "1994" << qint64(165) << qint64(205);
    QTest::newRow("33") << 33 << "champaign-emo-97" << "rock" << "1997" << qint64(88) << qint64(150);
    QTest::newRow("34") << 34 << "hertfordshire-prog-72" << "rock" << "1972" << qint64(60) << qint64(160);
    QTest::newRow("35") << 35 << "macon-southern-rock-73" << "rock" << "1973" << qint64(84) << qint64(146);
    QTest::newRow("36") << 36 << "south-michigan-ave-blues-58" << "rock" << "1958" << qint64(76) << qint64(140);
    QTest::newRow("37") << 37 << "worcester-vfw-2003" << "metal" << "2003" << qint64(140) << qint64(200);
    QTest::newRow("38") << 38 << "birmingham-doom-71" << "metal" << "1971" << qint64(60) << qint64(120);
    QTest::newRow("39") << 39 << "east-bay-thrash-86" << "metal" << "1986" << qint64(180) << qint64(240);
    QTest::newRow("40") << 40 << "tampa-death-metal-91" << "metal" << "1991" << qint64(150) << qint64(260);
    QTest::newRow("41") << 41 << "oslo-farmhouse-black-metal-93" << "metal" << "1993" << qint64(160) << qint64(230);
    QTest::newRow("42") << 42 << "san-fernando-nu-metal-99" << "metal" << "1999" << qint64(84) << qint64(112);
    QTest::newRow("43") << 43 << "south-memphis-1967-deep-soul" << "soul" << "1967" << qint64(58) << qint64(74);
    QTest::newRow("44") << 44 << "new-orleans-1971-second-line-funk" << "soul" << "1971" << qint64(90) << qint64(112);
    QTest::newRow("45") << 45 << "philadelphia-strings-73" << "soul" << "1973" << qint64(96) << qint64(118);
    QTest::newRow("46") << 46 << "munich-1978-machine-disco" << "soul" << "1978" << qint64(118) << qint64(128);
    QTest::newRow("47") << 47 << "northeast-dc-1984-go-go" << "soul" << "1984" << qint64(96) << qint64(112);
    QTest::newRow("48") << 48 << "crenshaw-1982-boogie" << "soul" << "1982" << qint64(102) << qint64(118);
    QTest::newRow("49") << 49 << "harlem-stairwell-doowop-58" << "soul" << "1958" << qint64(58) << qint64(92);
    QTest::newRow("50") << 50 << "detroit-church-gospel-62" << "soul" << "1962" << qint64(60) << qint64(132);
    QTest::newRow("51") << 51 << "midtown-new-jack-90" << "soul" << "1990" << qint64(104) << qint64(116);
    QTest::newRow("52") << 52 << "fort-greene-1999-neo-soul" << "soul" << "1999" << qint64(72) << qint64(94);
    QTest::newRow("53") << 53 << "toronto-condo-rnb-15" << "soul" << "2015" << qint64(64) << qint64(92);
    QTest::newRow("54") << 54 << "nashville-arena-2016" << "country" << "2016" << qint64(76) << qint64(132);
    QTest::newRow("55") << 55 << "hill-country-dance-hall-74" << "country" << "1974" << qint64(76) << qint64(152);
    QTest::newRow("56") << 56 << "union-avenue-rockabilly-56" << "country" << "1956" << qint64(140) << qint64(180);
    QTest::newRow("57") << 57 << "sixteenth-avenue-countrypolitan-68" << "country" << "1968" << qint64(62) << qint64(96);
    QTest::newRow("58") << 58 << "fort-worth-line-dance-93" << "country" << "1993" << qint64(108) << qint64(140);
    QTest::newRow("59") << 59 << "laurel-canyon-71" << "folk" << "1971" << qint64(60) << qint64(104);
    QTest::newRow("60") << 60 << "renfro-valley-51" << "folk" << "1951" << qint64(92) << qint64(180);
    QTest::newRow("61") << 61 << "sand-mountain-59" << "folk" << "1959" << qint64(80) << qint64(138);
    QTest::newRow("62") << 62 << "san-antonio-hotel-blues-37" << "folk" << "1937" << qint64(68) << qint64(100);
    QTest::newRow("63") << 63 << "catskills-barn-indie-folk-11" << "folk" << "2011" << qint64(76) << qint64(140);
    QTest::newRow("64") << 64 << "gotland-stone-barn-14" << "folk" << "2014" << qint64(60) << qint64(116);
    QTest::newRow("65") << 65 << "clare-pub-session-75" << "global" << "1975" << qint64(56) << qint64(126);
    QTest::newRow("66") << 66 << "kidal-cassette-2004" << "global" << "2004" << qint64(84) << qint64(124);
    QTest::newRow("67") << 67 << "lagos-afrobeat-73" << "global" << "1973" << qint64(98) << qint64(118);
    QTest::newRow("68") << 68 << "lekki-afrobeats-19" << "global" << "2019" << qint64(100) << qint64(114);
    QTest::newRow("69") << 69 << "kingston-dub-76" << "global" << "1976" << qint64(66) << qint64(80);
    QTest::newRow("70") << 70 << "waterhouse-dancehall-88" << "global" << "1988" << qint64(92) << qint64(108);
    QTest::newRow("71") << 71 << "rio-tropicalia-68" << "rock" << "1968" << qint64(76) << qint64(124);
    QTest::newRow("72") << 72 << "ipanema-bossa-63" << "latin" << "1963" << qint64(118) << qint64(140);
    QTest::newRow("73") << 73 << "west-side-salsa-74" << "latin" << "1974" << qint64(176) << qint64(208);
    QTest::newRow("74") << 74 << "garibaldi-ranchera-58" << "latin" << "1958" << qint64(70) << qint64(160);
    QTest::newRow("75") << 75 << "rio-piedras-underground-96" << "latin" << "1996" << qint64(90) << qint64(102);
    QTest::newRow("76") << 76 << "medellin-hillside-reggaeton-19" << "latin" << "2019" << qint64(88) << qint64(100);
    QTest::newRow("77") << 77 << "culiacan-corridos-22" << "latin" << "2022" << qint64(76) << qint64(108);
    QTest::newRow("78") << 78 << "monterrey-sonidero-06" << "latin" << "2006" << qint64(82) << qint64(98);
    QTest::newRow("79") << 79 << "bombay-filmi-disco-81" << "pop" << "1981" << qint64(108) << qint64(128);
    QTest::newRow("80") << 80 << "sheffield-synth-pop-82" << "pop" << "1982" << qint64(108) << qint64(126);
    QTest::newRow("81") << 81 << "modena-italo-85" << "pop" << "1985" << qint64(118) << qint64(130);
    QTest::newRow("82") << 82 << "tokyo-city-pop-88" << "pop" << "1988" << qint64(96) << qint64(116);
    QTest::newRow("83") << 83 << "stockholm-teen-pop-99" << "pop" << "1999" << qint64(92) << qint64(118);
    QTest::newRow("84") << 84 << "gangnam-kpop-19" << "pop" << "2019" << qint64(100) << qint64(132);
    QTest::newRow("85") << 85 << "tokyo-anime-opening-98" << "pop" << "1998" << qint64(150) << qint64(180);
    QTest::newRow("86") << 86 << "hollywood-august-christmas-63" << "pop" << "1963" << qint64(116) << qint64(148);
    QTest::newRow("87") << 87 << "warehouse-worship-14" << "pop" << "2014" << qint64(66) << qint64(92);
    QTest::newRow("88") << 88 << "dallas-synthwave-13" << "pop" << "2013" << qint64(96) << qint64(118);
    QTest::newRow("89") << 89 << "auckland-bedroom-pop-16" << "pop" << "2016" << qint64(72) << qint64(96);
    QTest::newRow("90") << 90 << "glendale-hyperpop-20" << "pop" << "2020" << qint64(140) << qint64(170);
    QTest::newRow("91") << 91 << "maida-vale-tape-room-65" << "experimental" << "1965" << qint64(48) << qint64(84);
    QTest::newRow("92") << 92 << "kreuzberg-chiptune-06" << "experimental" << "2006" << qint64(150) << qint64(180);
    QTest::newRow("93") << 93 << "florida-bedroom-vapor-12" << "experimental" << "2012" << qint64(58) << qint64(92);
    QTest::newRow("94") << 94 << "near-west-side-industrial-89" << "experimental" << "1989" << qint64(118) << qint64(140);
    QTest::newRow("95") << 95 << "mile-end-post-rock-99" << "experimental" << "1999" << qint64(60) << qint64(140);
    QTest::newRow("96") << 96 << "burbank-scoring-stage-97" << "ambient" << "1997" << qint64(68) << qint64(112);
    QTest::newRow("97") << 97 << "soho-trailer-house-11" << "ambient" << "2011" << qint64(70) << qint64(140);
    QTest::newRow("98") << 98 << "west-berlin-sequencer-76" << "ambient" << "1976" << qint64(96) << qint64(124);
    QTest::newRow("99") << 99 << "shibuya-showroom-kankyo-84" << "ambient" << "1984" << qint64(56) << qint64(88);
    QTest::newRow("100") << 100 << "reykjavik-church-hall-15" << "ambient" << "2015" << qint64(52) << qint64(76);
    QTest::newRow("101") << 101 << "amsterdam-canal-noir-jazz-02" << "jazz" << "2002" << qint64(44) << qint64(72);
    QTest::newRow("102") << 102 << "south-side-church-basement-72" << "jazz" << "1972" << qint64(76) << qint64(148);
    QTest::newRow("103") << 103 << "fifty-second-street-bebop-47" << "jazz" << "1947" << qint64(168) << qint64(288);
    QTest::newRow("104") << 104 << "kansas-city-ballroom-38" << "jazz" << "1938" << qint64(120) << qint64(210);
    QTest::newRow("105") << 105 << "manhattan-supper-club-57" << "jazz" << "1957" << qint64(52) << qint64(92);
    QTest::newRow("106") << 106 << "addis-ababa-ethio-jazz-74" << "jazz" << "1974" << qint64(76) << qint64(116);
    }
    // Pins identity and tempo range for the scene at the given position.
    void tabledRows()
    {
        QFETCH(int, number);
        QFETCH(QString, id);
        QFETCH(QString, family);
        QFETCH(QString, year);
        QFETCH(qint64, low);
        QFETCH(qint64, high);
        // The size is checked first in every data row, so a shorter crate fails here before row()
        // indexes past its end.
        QCOMPARE(crate().size(), 106);
        const Scene& s = row(number);
        QCOMPARE(s.id, id);
        QCOMPARE(s.family, family);
        QCOMPARE(s.year, year);
        QCOMPARE(s.bpmLow, low);
        QCOMPARE(s.bpmHigh, high);
    }

    void idsAreUniqueAndWellFormed()
    {
        QSet<QString> ids;
        // Allows runs of lowercase letters and digits joined by single hyphens, with no leading,
        // trailing or doubled hyphen. For example, "seattle-1991-grunge" matches, while
        // "Seattle--91" would not.
        static const QRegularExpression shape(QStringLiteral("^[a-z0-9]+(-[a-z0-9]+)*$"));
        for (const Scene& s : crate()) {
            QVERIFY2(shape.match(s.id).hasMatch(), qPrintable(s.id));
            ids.insert(s.id);
        }
        // 106 distinct ids across the 106 rows means no id is used twice.
        QCOMPARE(ids.size(), 106);
    }

    void familiesInOrderOfFirstAppearance()
    {
        // order records each family once, at its first sighting; counts totals every scene per
        // family.
        QStringList order;
        QHash<QString, int> counts;
        for (const Scene& s : crate()) {
            if (!order.contains(s.family))
                order.append(s.family);
            ++counts[s.family];
        }
        const QStringList expected { "house", "techno", "hiphop", "rock", "experimental", "global", "metal",
                                     "soul", "country", "folk", "latin", "pop", "ambient", "jazz" };
        // These sizes line up with expected by index and sum to 106:
        // 6+7+11+11+6+7+6+11+5+6+7+12+5+6. So no scene can belong to a family outside the list.
        const QList<int> sizes { 6, 7, 11, 11, 6, 7, 6, 11, 5, 6, 7, 12, 5, 6 };
        QCOMPARE(order, expected);
        // counts.value gives 0 for a family that never appears. The order comparison above already
        // catches a missing or extra family, though.
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(counts.value(expected[i]), sizes[i]);
    }

    void rowOneInFull()
    {
        // Row one is compared text for text, so any change to its wording fails here as well as in
        // the whole-crate counts.
        const Scene& s = row(1);
        QCOMPARE(s.place, QStringLiteral("a South Side Chicago apartment, the track cut to a cassette for one DJ to break that Friday"));
        QCOMPARE(s.genres, (QStringList { "house", "chicago house", "acid house", "jackin house" }));
        QCOMPARE(s.keys, (QStringList { "A minor", "F minor" }));
        QCOMPARE(s.moods, (QStringList { "hypnotic", "raw", "insistent", "sweaty" }));
        // This first voice is built from UTF-8 with an escaped em dash. It is one of the seven
        // texts textsAreNormalisedWithSevenEmDashes counts.
        QCOMPARE(s.voices, (QStringList {
            QString::fromUtf8("a shouted command repeated over the whole record \u2014 one line, no verse"),
            "a deep male voice too close to the mic, muttering more than singing",
            "the vocal quits after the first eight bars and never comes back" }));
        // Six details here, against the usual five, is one of the exceptions listed in
        // listSizesPerRow.
        QCOMPARE(s.details, (QStringList {
            "an 808 kick with the decay wound all the way up, ringing into the next bar",
            "a 303 with the resonance climbing for sixteen bars and no chord underneath it",
            "handclaps stacked three deep and landing a hair early",
            "an open hat that swallows the back half of every bar",
            "a Juno pad with the onboard chorus on II and one key that sticks",
            "a Rhodes chord punched in by hand, a semitone against the bass and kept anyway" }));
        QCOMPARE(s.motions, (QStringList {
            "the filter opening a half-turn every sixteen bars and nothing else changing at all",
            "the kick gone for thirty-two bars and back with nothing added",
            "the track stopping mid-phrase, like the tape ran out" }));
        QCOMPARE(s.subjects, (QStringList {
            "an order shouted at a floor that is already obeying", "the hour between the last bus and the first one",
            "the room getting hotter than the record", "a name chanted until it stops being a name" }));
    }

    void rowEightInFull()
    {
        // Row eight holds the smallest lists in the crate. Each size here matches its exception in
        // listSizesPerRow: one genre, one key, two moods, two voices, two motions, three subjects,
        // and the usual five details.
        const Scene& s = row(8);
        QCOMPARE(s.place, QStringLiteral("placeholder"));
        QCOMPARE(s.genres, QStringList { "house" });
        QCOMPARE(s.keys, QStringList { "A minor" });
        QCOMPARE(s.moods, (QStringList { "hypnotic", "raw" }));
        QCOMPARE(s.voices, (QStringList { "no vocal at all", "a shouted line" }));
        QCOMPARE(s.details, (QStringList { "a kick", "a hat", "a clap", "a bass", "a pad" }));
        QCOMPARE(s.motions, (QStringList { "a loop", "a filter" }));
        QCOMPARE(s.subjects, (QStringList { "a night", "a room", "a floor" }));
    }

    void rowTwentyInFull()
    {
        // Row twenty has five genres and three moods, both listed as exceptions in
        // listSizesPerRow. Its place begins with an article but ends in a non-town clause, which
        // is why articlePlacesEndInTheTown skips it.
        const Scene& s = row(20);
        QCOMPARE(s.place, QStringLiteral("a bedroom in Mile End, Montreal, exported to a livestream that runs all day"));
        QCOMPARE(s.genres, (QStringList { "lo-fi hip hop", "lofi hip hop", "lo-fi", "chillhop", "study beats" }));
        QCOMPARE(s.keys, (QStringList { "F major", "D minor" }));
        QCOMPARE(s.moods, (QStringList { "drowsy", "wistful", "comforting" }));
        QCOMPARE(s.voices, (QStringList { "no rapping and no singing anywhere on it",
                                          "a two-second film line about the weather, used once at the top",
                                          "a hummed melody so far back it reads as another keyboard" }));
        QCOMPARE(s.details, (QStringList {
            "a jazz piano chord sampled off a record and re-triggered so the attack lands differently every time",
            "a drum loop with the swing pushed to sixty percent so it limps",
            "a low-pass closed to about 6kHz across the whole master", "rain under everything at minus thirty",
            "a wow-and-flutter setting deep enough to bend the piano out of tune once a bar" }));
        QCOMPARE(s.motions, (QStringList {
            "eight bars, then the same eight bars with a shaker, then those eight bars again",
            "no drop and no chorus, nothing arriving at all after the first thirty seconds",
            "an ending that simply stops after the loop finishes its fourth pass" }));
        QCOMPARE(s.subjects, (QStringList { "the hour after everyone has gone to bed and before you do",
                                            "an assignment due at nine that you will start at seven",
                                            "the window seat of a bus in the rain", "a coffee gone cold beside the keyboard" }));
    }

    void listSizesPerRow()
    {
        // Returns the count paired with this row number in others, otherwise usual. The first
        // matching pair wins. For example, sizeOf(20, 4, {{2,3},{8,1},{20,5}}) gives 5, and
        // sizeOf(9, 4, same) gives 4.
        const auto sizeOf = [](int number, int usual, std::initializer_list<std::pair<int, int>> others) {
            for (const auto& [r, n] : others)
                if (r == number)
                    return n;
            return usual;
        };
        // Walks all 106 rows by number, so each row's size is checked against its own exception or
        // the usual count.
        for (int n = 1; n <= 106; ++n) {
            const Scene& s = row(n);
            QCOMPARE(s.genres.size(), sizeOf(n, 4, { { 2, 3 }, { 8, 1 }, { 20, 5 } }));
            QCOMPARE(s.keys.size(), sizeOf(n, 2, { { 8, 1 } }));
            // Eight rows have three moods instead of four, and row eight has two. Each row appears
            // at most once, so the order of pairs does not matter.
            QCOMPARE(s.moods.size(), sizeOf(n, 4, { { 20, 3 }, { 24, 3 }, { 31, 3 }, { 49, 3 }, { 53, 3 }, { 56, 3 },
                                                    { 58, 3 }, { 88, 3 }, { 8, 2 } }));
            QCOMPARE(s.voices.size(), sizeOf(n, 3, { { 8, 2 } }));
            QCOMPARE(s.details.size(), sizeOf(n, 5, { { 1, 6 }, { 54, 6 }, { 67, 6 }, { 79, 6 }, { 96, 6 } }));
            QCOMPARE(s.motions.size(), sizeOf(n, 3, { { 8, 2 } }));
            QCOMPARE(s.subjects.size(), sizeOf(n, 4, { { 7, 3 }, { 8, 3 } }));
            // Within one row no list repeats an entry: the set built from a list must be as large
            // as the list. Repeats across rows are allowed.
            for (auto field : { &Scene::genres, &Scene::keys, &Scene::moods, &Scene::voices, &Scene::details,
                                &Scene::motions, &Scene::subjects })
                QCOMPARE(QSet<QString>((s.*field).begin(), (s.*field).end()).size(), (s.*field).size());
        }
    }

    // Entries follow from the counts in listSizesPerRow. For example, genres are 106×4 − 1 (row 2)
    // − 3 (row 8) + 1 (row 20) = 421, and moods are 424 − 8 − 2 = 414. Distinct below entries
    // means some texts are shared between scenes. The genre and mood distinct counts, 372 and 192,
    // are the sizes sortedVocabularies expects of genres() and moods().
    void columns_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("entries");
        QTest::addColumn<int>("distinct");
        QTest::addColumn<int>("shortest");
        QTest::addColumn<int>("longest");
        QTest::newRow("genres") << "genres" << 421 << 372 << qint64(3) << qint64(23);
        // Keys pass −1 so that columns skips the length bounds for them and checks only counts.
        QTest::newRow("keys") << "keys" << 211 << 38 << -1 << -1;
        QTest::newRow("moods") << "moods" << 414 << 192 << qint64(3) << qint64(15);
        // Equal entries and distinct counts, as for voices, details, motions, subjects and places,
        // mean no text of that kind is used by two scenes.
        QTest::newRow("voices") << "voices" << 317 << 317 << qint64(14) << qint64(111);
        QTest::newRow("details") << "details" << 535 << 535 << qint64(5) << qint64(112);
        QTest::newRow("motions") << "motions" << 317 << 317 << qint64(6) << qint64(108);
        QTest::newRow("subjects") << "subjects" << 422 << 422 << qint64(6) << qint64(78);
        QTest::newRow("places") << "places" << 106 << 106 << qint64(11) << qint64(116);
    }
    void columns()
    {
        QFETCH(QString, name);
        QFETCH(int, entries);
        QFETCH(int, distinct);
        QFETCH(int, shortest);
        QFETCH(int, longest);
        // Places is not a list field, so it has no member pointer here and is routed to places()
        // instead.
        const QHash<QString, QStringList Scene::*> fields {
            { "genres", &Scene::genres }, { "keys", &Scene::keys }, { "moods", &Scene::moods },
            { "voices", &Scene::voices }, { "details", &Scene::details }, { "motions", &Scene::motions },
            { "subjects", &Scene::subjects },
        };
        const QStringList texts = name == "places" ? places() : column(fields.value(name));
        QCOMPARE(texts.size(), entries);
        QCOMPARE(QSet<QString>(texts.begin(), texts.end()).size(), distinct);
        // A negative shortest stops after the two count checks.
        if (shortest < 0)
            return;
        // lo starts at the largest qsizetype so the first text sets it, and hi starts at 0. Both
        // are measured in code points through characters.
        qsizetype lo = std::numeric_limits<qsizetype>::max(), hi = 0;
        for (const QString& t : texts) {
            lo = std::min(lo, characters(t));
            hi = std::max(hi, characters(t));
        }
        QCOMPARE(lo, qsizetype(shortest));
        QCOMPARE(hi, qsizetype(longest));
    }

    void sortedVocabularies()
    {
        // Only the size and the two ends of each vocabulary are pinned. The sizes equal the
        // distinct counts columns expects for genres and moods, and the voices size equals the 317
        // distinct voices.
        QCOMPARE(genres().size(), 372);
        QCOMPARE(genres().first(), QStringLiteral("50s r&b"));
        QCOMPARE(genres().last(), QStringLiteral("zamrock"));
        QCOMPARE(moods().size(), 192);
        QCOMPARE(moods().first(), QStringLiteral("abrasive"));
        QCOMPARE(moods().last(), QStringLiteral("yearning"));
        QCOMPARE(voices().size(), 317);
    }

    void moodsAreSingleLowerCaseWords()
    {
        QSet<QString> hyphenated;
        // Accepts lowercase ASCII letters with at most one inner hyphen. For example,
        // "self-pitying" passes, while a mood with a space, a capital or an accented letter fails.
        static const QRegularExpression word(QStringLiteral("^[a-z]+(-[a-z]+)?$"));
        for (const QString& m : column(&Scene::moods)) {
            QVERIFY2(word.match(m).hasMatch(), qPrintable(m));
            if (m.contains(u'-'))
                hyphenated.insert(m);
        }
        // Exactly these two hyphenated moods exist across all scenes. A set is compared, so a mood
        // repeated in several rows counts once.
        QCOMPARE(hyphenated, (QSet<QString> { "self-pitying", "self-conscious" }));
        // Genres only need to equal their own lowercase form, so digits, spaces and signs such as
        // "&" or "-" still pass.
        for (const QString& g : column(&Scene::genres))
            QCOMPARE(g, g.toLower());
    }

    void genresAcrossScenesAndFamilies()
    {
        // Scene numbers are recorded in row order, so the lists below compare in ascending order.
        QList<int> chicagoHouse, funk;
        QHash<QString, QSet<QString>> families;
        for (int n = 1; n <= 106; ++n) {
            const Scene& s = row(n);
            if (s.genres.contains("chicago house"))
                chicagoHouse.append(n);
            if (s.genres.contains("funk"))
                funk.append(n);
            for (const QString& g : s.genres)
                families[g].insert(s.family);
        }
        QCOMPARE(chicagoHouse, QList<int> { 1 });
        // Row 10 is hiphop while rows 44, 47 and 48 are soul, so funk is one of the crossing
        // genres checked below.
        QCOMPARE(funk, (QList<int> { 10, 44, 47, 48 }));
        QSet<QString> crossing;
        for (auto it = families.cbegin(); it != families.cend(); ++it)
            if (it.value().size() > 1)
                crossing.insert(it.key());
        // Exactly thirteen genres reach more than one family, and the five named here must be
        // among them.
        QCOMPARE(crossing.size(), 13);
        for (const char* g : { "funk", "disco", "blues", "gospel", "new wave" })
            QVERIFY2(crossing.contains(QString::fromUtf8(g)), g);
    }

    void hypnoticStandsInElevenScenes()
    {
        int n = 0;
        // contains gives a bool that adds as 0 or 1, so a scene counts once at most, and eleven
        // scenes list the mood.
        for (const Scene& s : crate())
            n += s.moods.contains("hypnotic");
        QCOMPARE(n, 11);
    }

    void namedEntries()
    {
        const QStringList g = genres();
        // Accented names are built through fromUtf8 to match the crate's text exactly. A missing
        // name fails here before the order checks, where indexOf would return −1.
        for (const char* name : { "reggae", "reggae en español", "reggaeton", "tropicalia", "tropicália", "norteño",
                                  "lo-fi hip hop", "lofi hip hop" })
            QVERIFY2(g.contains(QString::fromUtf8(name)), name);
        // Fixes the relative positions in genres(): "reggae", then "reggae en español", then
        // "reggaeton", and the unaccented "tropicalia" before the accented one.
        QVERIFY(g.indexOf("reggae") < g.indexOf(QString::fromUtf8("reggae en español")));
        QVERIFY(g.indexOf(QString::fromUtf8("reggae en español")) < g.indexOf("reggaeton"));
        QVERIFY(g.indexOf("tropicalia") < g.indexOf(QString::fromUtf8("tropicália")));
        // Keys are looked up in the joined column rather than a vocabulary, so each needs only to
        // appear in some scene.
        const QStringList keys = column(&Scene::keys);
        for (const char* key : { "B-flat major", "C# minor", "E phrygian", "D dorian", "A lydian", "E mixolydian",
                                 "A harmonic minor", "D hijaz", "G nahawand", "tizita mode", "ambassel mode", "open G",
                                 "whole tone, no root", "chromatic, drifting", "chromatic, no key centre" })
            QVERIFY2(keys.contains(QString::fromUtf8(key)), key);
        QVERIFY(row(26).place.contains(QString::fromUtf8("Düsseldorf")));
        QVERIFY(row(100).place.contains(QString::fromUtf8("Reykjavík")));
        // Rows 4 and 80 start with a town rather than an article, so articlePlacesEndInTheTown
        // passes them over. Rows 25 and 37 are checked there, ending in "Detroit" and
        // "Massachusetts".
        QCOMPARE(row(4).place, QStringLiteral("Rotterdam, a freight shed by the docks with the doors chained open"));
        QCOMPARE(row(25).place, QStringLiteral("a ballroom off Grand River Avenue, Detroit"));
        QCOMPARE(row(37).place, QStringLiteral("a VFW hall in Worcester, Massachusetts"));
        QCOMPARE(row(80).place, QStringLiteral("Sheffield, England"));
    }

    void textsAreNormalisedWithSevenEmDashes()
    {
        // Counts texts that contain an em dash, not the dashes themselves, so a text holding two
        // counts once.
        int dashes = 0;
        for (const QString& t : allTexts()) {
            // Every text must already be in composed form, so an accented letter stored as a base
            // letter plus a combining mark fails. It must also have no leading or trailing
            // whitespace.
            QCOMPARE(t, t.normalized(QString::NormalizationForm_C));
            QCOMPARE(t, t.trimmed());
            dashes += t.contains(QChar(0x2014));
        }
        QCOMPARE(dashes, 7);
    }

    // A place that starts with an article ends, after its last comma, in a
    // town of one to three capitalised words ("a 1994 Newark record").
    void articlePlacesEndInTheTown()
    {
        // Matches one to three space-separated words, each beginning with an uppercase letter of
        // any script and followed by any non-space characters.
        static const QRegularExpression town(QStringLiteral("^\\p{Lu}\\S*( \\p{Lu}\\S*){0,2}$"));
        int checked = 0;
        for (int n = 1; n <= 106; ++n) {
            // Rows 1 and 20 begin with an article, but their text after the last comma describes
            // what happened rather than a town.
            if (n == 1 || n == 20)
                continue;
            const QString place = row(n).place;
            // Only the text before the first comma is tested for an article. It is lowercased, so
            // "A", "An" and "The" also count. A place without a comma is tested whole.
            const QString head = place.section(u',', 0, 0).toLower();
            if (!head.startsWith("a ") && !head.startsWith("an ") && !head.startsWith("the "))
                continue;
            // SkipEmptyParts keeps a trailing comma from yielding an empty last part, and trimming
            // removes the space after the comma. For example, "a VFW hall in Worcester,
            // Massachusetts" yields "Massachusetts".
            const QString last = place.split(u',', Qt::SkipEmptyParts).last().trimmed();
            QVERIFY2(town.match(last).hasMatch(), qPrintable(QStringLiteral("row %1: %2").arg(n).arg(last)));
            ++checked;
        }
        // At least 41 rows must actually reach the check, so the rule cannot pass by skipping
        // nearly every place.
        QVERIFY(checked > 40);
    }

    // Each voice carries the kind its author meant; the keyword rule must agree.
    void authoredVoiceKindsAgree()
    {
        // Reads the raw table in detail directly, indexed from zero, so crateRows[i] sits beside
        // crate()[i], which is row i+1.
        QCOMPARE(detail::crateRowCount, 106);
        for (int i = 0; i < detail::crateRowCount; ++i) {
            const detail::CrateRow& r = detail::crateRows[i];
            // Voice counts must agree so that voiceKinds[v] pairs with items[v] and with the built
            // scene's voice of the same index.
            QCOMPARE(r.voices.count, int(crate()[i].voices.size()));
            for (int v = 0; v < r.voices.count; ++v) {
                const QString voice = QString::fromUtf8(r.voices.items[v]);
                const QString meant = QString::fromUtf8(r.voiceKinds[v]);
                // The authored kind must be one of voiceKinds(). Then kindOfVoice applied to the
                // voice text must return that same kind, and the message names the row, the text
                // and both kinds.
                QVERIFY(voiceKinds().contains(meant));
                QVERIFY2(kindOfVoice(voice) == meant,
                         qPrintable(QStringLiteral("row %1: \"%2\" meant %3, sorted %4").arg(i + 1).arg(voice, meant, kindOfVoice(voice))));
            }
        }
    }

    void everyVoiceKindCanBeLockedFromSeveralScenes_data()
    {
        QTest::addColumn<QString>("kind");
        // Adds one data row per kind, named after the kind itself.
        for (const QString& k : voiceKinds())
            QTest::newRow(qPrintable(k)) << k;
    }
    void everyVoiceKindCanBeLockedFromSeveralScenes()
    {
        QFETCH(QString, kind);
        // Only the voice is locked, to one kind at a time. The answer must need no bends and must
        // leave at least five candidate scenes, with the count printed if it falls short.
        Locks locks;
        locks.voice = kind;
        const Candidates found = candidatesAndBends(locks);
        QVERIFY(found.bent.isEmpty());
        QVERIFY2(found.scenes.size() >= 5, qPrintable(QString::number(found.scenes.size())));
    }
};

VELORAN_TEST_MAIN(TestCrate)
#include "tst_crate.moc"
