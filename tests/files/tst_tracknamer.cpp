// The naming engine: titles from what is known of a track, patterns, lyrics
// sidecars, planning the renames of a folder and carrying them out on disk.
#include "support/TestMain.h"

#include "files/TrackNamer.h"
#include "platform/SystemError.h"
#include "service/ExistingFiles.h"
#include "service/StemRecord.h"
#include "service/TrackFiles.h"

#include "service/Library.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTemporaryDir>

#include <optional>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Lets std::optional<QStringList> travel through QTest data columns: addColumn and QFETCH need a
// registered metatype, and planPrecedence_data stores the invented titles, or their absence, in
// one.
Q_DECLARE_METATYPE(std::optional<QStringList>)

using Rename = TrackNamer::Rename;
using Code = TrackNamer::Problem::Code;

namespace {

// The codes of an outcome's problems, by name, in order.
QStringList codes(const TrackNamer::Outcome& outcome)
{
    QStringList out;
    for (const TrackNamer::Problem& problem : outcome.problems) {
        // The switch lists every code by hand. A code outside these cases would add nothing, and
        // the list would come out shorter than outcome.problems.
        switch (problem.code) {
        case Code::taken: out << "taken"; break;
        case Code::keptForAnother: out << "keptForAnother"; break;
        case Code::notItsName: out << "notItsName"; break;
        case Code::notAFileName: out << "notAFileName"; break;
        case Code::moveFailed: out << "moveFailed"; break;
        case Code::moveBackFailed: out << "moveBackFailed"; break;
        case Code::recordNotSaved: out << "recordNotSaved"; break;
        case Code::recordEntryDropped: out << "recordEntryDropped"; break;
        }
    }
    return out;
}

// Makes the parent folders first, so a relative name such as "Mastered/001 - Foo.wav" can be
// written straight into a fresh folder. Returns true only when the file opened and every byte was
// written; a failed mkpath shows up as a failed open. WriteOnly truncates an existing file, which
// is how tests replace the bytes folder() gave a sidecar.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as "<missing>" rather than as empty bytes. A check on a
// vanished file then fails with a telling value instead of matching an expected empty file.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QStringList listing(const QString& dir)
{
    // Takes folders and hidden and system entries too, so a directory or dangling link left in the
    // way shows up. QDir::Name without IgnoreCase sorts by code point: "Bar lyrics.txt" comes
    // before "Bar.lrc" because a space precedes a dot, and "Track 3.mp3" comes before "_x.mp3",
    // which comes before "a_b.mp3".
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden,
                                            QDir::Name);
    // The stem record is dropped so that tests which save or rewrite it can still compare the
    // folder against the track files alone.
    names.removeAll(StemRecord::fileName);
    return names;
}

// Keeps only the last segment of each URL. Files in "Mastered/" are listed by bare name, and plan
// files are compared without the temporary folder's path.
QStringList fileNames(const QList<QUrl>& urls)
{
    QStringList out;
    for (const QUrl& url : urls)
        out << QFileInfo(url.toLocalFile()).fileName();
    return out;
}

// With to set, gives the new stems in plan order; otherwise gives the old ones. Plan order is
// itself part of what the tests check.
QStringList stems(const QList<Rename>& plan, bool to)
{
    QStringList out;
    for (const Rename& r : plan)
        out << (to ? r.to : r.from);
    return out;
}

// Every file under `dir` (relative path) with the MD5 of its bytes; the
// clip record left out.
QMap<QString, QByteArray> digests(const QString& dir)
{
    QMap<QString, QByteArray> out;
    // Recurses into subfolders, so master copies and videos under "Mastered/" and "Videos/" are
    // covered, hidden and system files included.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The match is on the bare file name, so a record in any subfolder is skipped as well.
        if (it.fileName() == StemRecord::fileName)
            continue;
        QFile f(path);
        // Unreadable files are left out rather than failing the helper; such a file then shows as
        // a missing key.
        if (!f.open(QIODevice::ReadOnly))
            continue;
        QCryptographicHash md5(QCryptographicHash::Md5);
        md5.addData(&f);
        // Keys are relative paths such as "Mastered/Bar.wav". QMap keeps them sorted, so
        // after.keys() can be compared with a literal sorted list.
        out.insert(QDir(dir).relativeFilePath(path), md5.result().toHex());
    }
    return out;
}

QList<QByteArray> sortedValues(const QMap<QString, QByteArray>& map)
{
    // Sorting the digests drops the names. Two folders give equal lists exactly when they hold the
    // same multiset of contents, which shows that a rename moved every file whole: none lost, none
    // doubled, none altered, whatever names they now carry.
    QList<QByteArray> values = map.values();
    std::sort(values.begin(), values.end());
    return values;
}

// Thirty-six hexadecimal digits and hyphens, as a service id is written.
const QString uuid = QStringLiteral("3f2a9c1e-7b4d-4e8a-9f0c-1d2e3f4a5b6c");

} // namespace

// QtTest runs the private slots as test functions in declaration order. Each "_data" slot feeds
// rows to the slot of the same name without the suffix. Every test builds its own folder through
// folder(), so rows never see each other's files.
class TestTrackNamer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs after every test function, once per data row in data-driven ones. Resets the two pieces
    // of process-wide state the tests change: the move hook and the default locale.
    void cleanup();

    void patternsTable();
    void apply_data();
    void apply();
    void isPlaceholder_data();
    void isPlaceholder();
    void trimForTitle_data();
    void trimForTitle();
    void stripIndexPrefix_data();
    void stripIndexPrefix();
    void hook_data();
    void hook();
    void base_data();
    void base();
    void nameAndClipSource();
    void sidecar_data();
    void sidecar();
    void sidecarRoundTrip_data();
    void sidecarRoundTrip();

    // Planning: the stems plan() picks, the order it lists tracks in and the files it gives each
    // track; some of these also carry the plan out.
    void planPrecedence_data();
    void planPrecedence();
    void planOrderIsTheFilesPaneOrder_data();
    void planOrderIsTheFilesPaneOrder();
    void planNumbersTheSameInEveryLanguage_data();
    void planNumbersTheSameInEveryLanguage();
    void namesThatAreNotUtf8AreLeftAlone();
    void planNumbersClashesInAnyCase_data();
    void planNumbersClashesInAnyCase();
    void planFilesByPrefixSorted();
    void planReadsTheSidecar();
    void planWithoutFolder();
    void planStemsNumberedInOtherScripts();
    void hostileNamesStayInTheFolder();
    void planOrdersByLeadingNumber();
    void planTwiceChangesNothing_data();
    void planTwiceChangesNothing();
    void mastersAndVideosMoveWithTheirTrack();

    // Moving: what perform() changes on disk, what its outcome reports, and how the stem record
    // follows the tracks.
    void performKeepsRemainders();
    void performTakenDestinationLeavesTrack_data();
    void performTakenDestinationLeavesTrack();
    void performFailureMidwayMovesBack_data();
    void performFailureMidwayMovesBack();
    void performNothingToChange();
    void performWaitsForNamesFreedByTheSamePlan();
    void performRefusesWhatIsNoPlainName_data();
    void performRefusesWhatIsNoPlainName();
    void performKeepsClipRecord();
    void performReadsTheRecordSafely_data();
    void performReadsTheRecordSafely();
    void performRefusesStemOfAnotherClip();
    void performWaitsForANameTakenAtTheMove();
    void performLooksAtANameTakenInAnotherCase();
    void performManyTracksMoveWholeOrNotAtAll();

private:
    QString folder(const QStringList& files);
    // One temporary directory for the whole test object. Every folder() call makes a subfolder in
    // it, and it is removed with the object.
    QTemporaryDir m_dir;
    // Counts the folders made so far; each call takes the next number, so the names f1, f2 and on
    // never repeat within a run.
    int m_counter = 0;
};

QString TestTrackNamer::folder(const QStringList& files)
{
    // The pre-increment makes the first folder "f1".
    const QString dir = m_dir.filePath(QString("f%1").arg(++m_counter));
    QDir().mkpath(dir);
    // Each file holds its own relative name as bytes. After a rename, a test reads the new file
    // and can tell which original it came from, for example "Bar.mp3" holding "001 - Foo.mp3".
    for (const QString& f : files)
        writeFile(dir + "/" + f, f.toUtf8());
    return dir;
}

void TestTrackNamer::cleanup()
{
    // An empty std::function clears the move hook, so a fault installed by one test cannot affect
    // the moves of the next, even when a failed QCOMPARE ended that test early.
    TrackNamer::setMoveFault({});
    // planNumbersTheSameInEveryLanguage changes the default locale. Putting the system one back
    // keeps later tests from sorting or formatting under it.
    QLocale::setDefault(QLocale::system());
}

// ---- Patterns ---------------------------------------------------------------

void TestTrackNamer::patternsTable()
{
    QStringList ids, labels;
    // Pins the whole table in order: ids and labels are compared as lists, so adding, removing or
    // reordering a pattern fails here. The numbering patterns are labelled by example ("01 -
    // Title"), the others by plain words.
    for (const TrackNamer::Pattern& p : TrackNamer::patterns()) {
        ids << p.id;
        labels << p.label;
    }
    QCOMPARE(ids, QStringList({ "clean", "numbered", "dotnumber", "extended", "club", "radio", "vip", "slowed",
                                "spedup", "instrumental", "acoustic", "live", "orchestral" }));
    QCOMPARE(labels, QStringList({ "Clean", "01 - Title", "01. Title", "Extended mix", "Club mix", "Radio edit",
                                   "VIP mix", "Slowed + reverb", "Sped up", "Instrumental", "Acoustic", "Live",
                                   "Orchestral" }));
}

void TestTrackNamer::apply_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("expected");
    // The index is zero-based and shown one higher, padded to two digits: 0 gives "01", 8 gives
    // "09", and 99 gives "100" with nothing trimmed. "dotnumber" behaves the same, so 999 gives
    // "1000.".
    QTest::newRow("numbered first") << "numbered" << "X" << 0 << "01 - X";
    QTest::newRow("numbered 100") << "numbered" << "X" << 99 << "100 - X";
    QTest::newRow("dotnumber") << "dotnumber" << "X" << 8 << "09. X";
    QTest::newRow("dotnumber 1000") << "dotnumber" << "X" << 999 << "1000. X";
    QTest::newRow("clean") << "clean" << "X" << 3 << "X";
    // Ids are matched exactly. A differently cased id, an empty one or an unknown one each leaves
    // the title as "clean" does.
    QTest::newRow("capital id unknown") << "Numbered" << "X" << 0 << "X";
    QTest::newRow("empty id") << "" << "X" << 0 << "X";
    QTest::newRow("unknown id") << "remix" << "X" << 0 << "X";
    // Suffix patterns append one space and a fixed tag to the title, some in parentheses and some
    // in brackets.
    QTest::newRow("extended") << "extended" << "X" << 0 << "X (Extended Mix)";
    QTest::newRow("club") << "club" << "X" << 0 << "X [Club Edit]";
    QTest::newRow("radio") << "radio" << "X" << 0 << "X (Radio Edit)";
    QTest::newRow("vip") << "vip" << "X" << 0 << "X [VIP Remix]";
    QTest::newRow("slowed") << "slowed" << "X" << 0 << "X [Slowed + Reverb]";
    QTest::newRow("spedup") << "spedup" << "X" << 0 << "X [Sped Up / Nightcore]";
    QTest::newRow("instrumental") << "instrumental" << "X" << 0 << "X [Instrumental Mix]";
    QTest::newRow("acoustic") << "acoustic" << "X" << 0 << "X (Acoustic Version)";
    QTest::newRow("live") << "live" << "X" << 0 << "X (Live at Sunset)";
    QTest::newRow("orchestral") << "orchestral" << "X" << 0 << "X (Orchestral Version)";
    // The title is taken as given: its leading space, its dot and its trailing space all stay. The
    // pattern's own space is added after them, giving two spaces before the bracket.
    QTest::newRow("title untouched") << "club" << " x. " << 0 << " x.  [Club Edit]";
}

void TestTrackNamer::apply()
{
    QFETCH(QString, pattern);
    QFETCH(QString, title);
    QFETCH(int, index);
    QFETCH(QString, expected);
    QCOMPARE(TrackNamer::apply(pattern, title, index), expected);
}

// ---- Titles -----------------------------------------------------------------

void TestTrackNamer::isPlaceholder_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("placeholder");
    // An empty title counts as a placeholder, and so does one of only white space, including the
    // ideographic space U+3000.
    QTest::newRow("empty") << "" << true;
    QTest::newRow("white space") << " \t\n\u3000" << true;
    // Generic words count as placeholders alone or with a number after a space, hyphen or
    // underscore. Surrounding spaces are ignored, as the padded "New Song 3" row shows.
    QTest::newRow("untitled") << "untitled" << true;
    QTest::newRow("Track 12") << "Track 12" << true;
    QTest::newRow("song-3") << "song-3" << true;
    QTest::newRow("New Song") << "New Song" << true;
    QTest::newRow("New Song 3") << "  New Song 3 " << true;
    QTest::newRow("track_07") << "track_07" << true;
    // The number may be written in another script's digits.
    QTest::newRow("Arabic-Indic number") << "Audio \u0663\u0664" << true;
    // A 36-character id counts in either case, and so do 32 hex digits without hyphens. One digit
    // fewer, or a letter past f, makes it a title.
    QTest::newRow("36 hex") << uuid << true;
    QTest::newRow("36 hex upper case") << uuid.toUpper() << true;
    QTest::newRow("32 hex") << "0123456789abcdef0123456789abcdef" << true;
    QTest::newRow("31 hex") << "0123456789abcdef0123456789abcde" << false;
    QTest::newRow("hex with g") << "0123456789abcdef0123456789abcdeg" << false;
    // A generic word must make up the whole title: "Tracker", "Song of Songs" and "track 7 remix"
    // are real titles.
    QTest::newRow("Tracker") << "Tracker" << false;
    QTest::newRow("Song of Songs") << "Song of Songs" << false;
    QTest::newRow("track 7 remix") << "track 7 remix" << false;
    QTest::newRow("a real title") << "My Song" << false;
}

void TestTrackNamer::isPlaceholder()
{
    QFETCH(QString, title);
    QFETCH(bool, placeholder);
    QCOMPARE(TrackNamer::isPlaceholder(title), placeholder);
}

void TestTrackNamer::trimForTitle_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // Outer white space goes, then one trailing run of punctuation. Spacing inside stays as it is,
    // unlike base(), which collapses it.
    QTest::newRow("spaces and bangs") << "  My   Song!!  " << "My   Song";
    QTest::newRow("ellipsis") << "Hello, world..." << "Hello, world";
    QTest::newRow("em dash") << "Wait \u2014" << "Wait";
    QTest::newRow("mixed run") << "Why?!;:" << "Why";
    // Hyphens count as punctuation for the trailing run, and the line end after them is trimmed
    // first.
    QTest::newRow("hyphens after a line end") << "Ends with --\n" << "Ends with";
    // A text of nothing but punctuation trims to the empty string.
    QTest::newRow("only punctuation") << "..." << "";
    QTest::newRow("inner punctuation kept") << "Dots... end" << "Dots... end";
    // No-break and ideographic spaces are trimmed like ordinary ones.
    QTest::newRow("Unicode spaces") << "\u00a0Hi.\u3000" << "Hi";
    QTest::newRow("tab") << "\tTab\t" << "Tab";
    // Only the last run goes. In "Go! ." the dot goes with the space before it, but the "!" beyond
    // that space stays.
    QTest::newRow("one run only") << "Go! ." << "Go!";
    // The ideographic full stop is not among the trimmed marks.
    QTest::newRow("other marks kept") << "Ja\u3002" << "Ja\u3002";
}

void TestTrackNamer::trimForTitle()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(TrackNamer::trimForTitle(text), expected);
}

void TestTrackNamer::stripIndexPrefix_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // A leading track number is removed when a dot, hyphen or closing parenthesis and then white
    // space follow it; that white space goes too.
    QTest::newRow("dot") << "07. Night Drive" << "Night Drive";
    // Up to four digits are taken with any of the separators. Five digits are taken only in the "
    // - " form, as in "12345 - X", which the numbered pattern writes from index 12344; "12345. X"
    // stays whole.
    QTest::newRow("four digits") << "1234 - X Y" << "X Y";
    QTest::newRow("five digits written by us") << "12345 - X" << "X";
    QTest::newRow("five digits with a dot") << "12345. X" << "12345. X";
    QTest::newRow("parenthesis") << "3) Outro" << "Outro";
    // White space may stand before the number, between it and its separator, and after; a tab
    // counts.
    QTest::newRow("white space around") << "  3 .\tX" << "X";
    // Without white space after the separator the name is left alone, so a title such as "01-Song"
    // is not cut.
    QTest::newRow("no space after") << "01-Song" << "01-Song";
    // Digits of other scripts count like ASCII ones.
    QTest::newRow("Arabic-Indic digits") << "\u0660\u0667 - Night" << "Night";
    QTest::newRow("Extended Arabic-Indic digits") << "\u06f1\u06f2) Song" << "Song";
    QTest::newRow("Devanagari digits") << "\u0967. Raag" << "Raag";
    QTest::newRow("no number") << "Night Drive" << "Night Drive";
}

void TestTrackNamer::stripIndexPrefix()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(ExistingFiles::stripIndexPrefix(name), expected);
}

void TestTrackNamer::hook_data()
{
    QTest::addColumn<QString>("lyrics");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("expected");

    // Nine "Word " make 45 characters. "Abc" brings the line to 48 and "Abcd" to 49, the two sides
    // of the length limit the rows below probe.
    const QString line48 = QString("Word ").repeated(9) + "Abc";  // 48 characters
    const QString line49 = QString("Word ").repeated(9) + "Abcd"; // 49 characters
    QCOMPARE(line48.size(), 48);
    QCOMPARE(line49.size(), 49);
    // The 49-character line cut before its last space: nine words without the trailing space, 44
    // characters.
    const QString upTo48 = QString("Word ").repeated(9).trimmed();

    // A line that appears more than once wins over the first usable one. "[Verse]" is skipped, and
    // the chosen line comes back title-cased.
    QTest::newRow("repeated line wins") << "[Verse]\nwalking down the road\nla la la\nsomething else here\nla la la"
                                        << true << "La La La";
    // With no repeat, the first usable line is taken; "Hi" and "ok" are too short to use.
    QTest::newRow("no repeat: first usable line") << "Hi\nok\nFirst Long line\nSecond line" << true
                                                  << "First Long line";
    // Bracketed sections, parenthesised and starred asides, and "Title:"/"Tags:" header lines are
    // never chosen, even when repeated.
    QTest::newRow("markers and headers never")
        << "[Chorus]\n[Chorus]\n(echo echo)\n(echo echo)\n*whisper*\n*whisper*\nTitle: Foo\nTitle: Foo\n"
           "Tags: pop rock\nTags: pop rock\nReal Line here"
        << true << "Real Line here";
    // Lines are compared in lower case to find the repeat, and the first occurrence's spelling is
    // what comes back.
    QTest::newRow("repeat compared in lower case") << "Hold On Tight\nsome other line\nHOLD ON TIGHT" << true
                                                   << "Hold On Tight";
    // Trailing punctuation is trimmed before comparing, so "Run away!" and "Run away." are one
    // line, returned without its mark.
    QTest::newRow("repeat after trimming") << "Go on\nRun away!\nRun away." << true << "Run away";
    // A repeated line of exactly 48 characters is returned whole, its case unchanged.
    QTest::newRow("48 characters stay whole") << "Intro line\n" + line48 + "\n" + line48 << true << line48;
    // A repeated line of 49 characters is not taken as the chorus; the shorter repeated line after
    // it is, title-cased.
    QTest::newRow("49 characters not a chorus") << line49 + "\n" + line49 + "\nshort chorus\nshort chorus" << true
                                                << "Short Chorus";
    // A sole 49-character line is cut before its last space within the limit, giving upTo48.
    QTest::newRow("49 characters cut before the last space") << line49 + "\nother line" << true << upTo48;
    // With no space to cut at, the 49-character line is cut hard to 48 characters.
    QTest::newRow("cut without a space") << "A" + QString(48, 'b') << true << "A" + QString(47, 'b');
    // An all-capital line is title-cased. Words such as "the" and "over" stay lower case unless
    // they come first, while "Is" is capitalised.
    QTest::newRow("all capitals") << "WHEN THE NIGHT IS GONE" << true << "When the Night Is Gone";
    QTest::newRow("small word over") << "LOVE ME OVER AGAIN" << true << "Love Me over Again";
    // An all-lower-case line is title-cased the same way.
    QTest::newRow("all lower case") << "the end of it all" << true << "The End of It All";
    // The first word is capitalised even when it is a small word; the rest follow the small-word
    // rule.
    QTest::newRow("first word always capital") << "over and over" << true << "Over and over";
    // Runs of spaces inside the line survive the capitalising.
    QTest::newRow("double space kept") << "love  me tender" << true << "Love  Me Tender";
    // A line already in mixed case is returned as written.
    QTest::newRow("mixed case unchanged") << "Into the Blue" << true << "Into the Blue";
    // Case conversion covers Cyrillic capitals as well as Latin ones.
    QTest::newRow("Cyrillic capitals") << "\u041f\u0420\u0418\u0412\u0415\u0422 \u041c\u0418\u0420" << true
                                       << "\u041f\u0440\u0438\u0432\u0435\u0442 \u041c\u0438\u0440";
    // A script without letter case comes back unchanged.
    QTest::newRow("no cased letters") << "\u591c\u7a7a\u306b\u5149\u308b\u661f" << true
                                      << "\u591c\u7a7a\u306b\u5149\u308b\u661f";
    // Length is counted in characters as read, not in UTF-16 code units. Five
    // e-plus-combining-accent pairs are ten units but five characters and fall short; "Ab" plus
    // four pairs, six characters, is accepted.
    QTest::newRow("five characters in ten code units") << QString("e\u0301").repeated(5) << false << "";
    QTest::newRow("six composed characters") << "Ab" + QString("e\u0301").repeated(4) << true
                                             << "Ab" + QString("e\u0301").repeated(4);
    // The line is cut to "!!!!!!" before its last space. Trimming that trailing punctuation run
    // leaves nothing, so no hook is found.
    QTest::newRow("cut down to nothing") << "!!!!!! " + QString(50, 'a') << false << "";
    // Markers, short lines and an aside only: nothing qualifies.
    QTest::newRow("nothing long enough") << "[Intro]\nhey\n  yo  \n(ooh ooh ooh)" << false << "";
    QTest::newRow("empty") << "" << false << "";
}

void TestTrackNamer::hook()
{
    QFETCH(QString, lyrics);
    QFETCH(bool, found);
    QFETCH(QString, expected);
    // An empty optional means no hook; the text is compared only when the row expects one.
    const std::optional<QString> line = TrackNamer::hook(lyrics);
    QCOMPARE(line.has_value(), found);
    if (found)
        QCOMPARE(*line, expected);
}

void TestTrackNamer::base_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("stem");
    QTest::addColumn<QString>("lyrics");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("expected");
    // A real title is cleaned: outer white space and the trailing "!!" go, and inner runs of
    // spaces collapse to one, so "My   Song!!" becomes "My Song". The stem is never looked at.
    QTest::newRow("title cleaned") << "  My   Song!!  " << "001 - Other" << "" << 0 << "My Song";
    // Line breaks and tabs inside a title collapse to single spaces too.
    QTest::newRow("title over lines") << "Night\n\tDrive" << "" << "" << 0 << "Night Drive";
    // A placeholder title falls back to the stem, with its track number stripped.
    QTest::newRow("placeholder title: stem") << "untitled" << "07. Night Drive" << "" << 0 << "Night Drive";
    QTest::newRow("stem of four digits") << "" << "1234 - X Y" << "" << 0 << "X Y";
    // An id title is a placeholder, so a stem without a number is used as it stands.
    QTest::newRow("id title, plain stem") << uuid << "My Track" << "" << 0 << "My Track";
    // When the title and the stripped stem ("untitled") are both placeholders, the lyrics' hook
    // names the track.
    QTest::newRow("placeholder stem: hook") << uuid << "003 - untitled" << "la la la\nla la la" << 0 << "La La La";
    // The hook is not checked against the placeholder rules: "Track 7777" is used although a title
    // of that form would be a placeholder.
    QTest::newRow("hook taken as it is") << "" << "" << "Track 7777\nTrack 7777" << 0 << "Track 7777";
    // Every source says nothing here. The title is a placeholder, the stem strips to "Track 3",
    // which is one too, and "[Chorus]" gives no hook. The name is therefore "Track" and the index
    // plus one: 0 + 1.
    QTest::newRow("all placeholders") << "New Song" << "003 - Track 3" << "[Chorus]\n" << 0 << "Track 1";
    // With no source at all, index 2 gives "Track 3".
    QTest::newRow("nothing at all") << "" << "" << "" << 2 << "Track 3";
    // A hook that trims to nothing counts as none, so index 6 gives "Track 7".
    QTest::newRow("a hook cut down to nothing") << "" << "" << "?!?!?! " + QString(50, 'b') << 6 << "Track 7";
}

void TestTrackNamer::base()
{
    QFETCH(QString, title);
    QFETCH(QString, stem);
    QFETCH(QString, lyrics);
    QFETCH(int, index);
    QFETCH(QString, expected);
    // The constructor takes title, lyrics, tags and stem in that order; the tags play no part in
    // any row.
    QCOMPARE(TrackNamer::base(TrackNamer::Source(title, lyrics, "tags", stem), index), expected);
}

void TestTrackNamer::nameAndClipSource()
{
    // A Source built from a Clip copies title, lyrics and tags and leaves the file stem empty. The
    // title is kept raw, padding and all, and is cleaned only when a name is made.
    Clip clip;
    clip.id = "c1";
    clip.title = "  Blue  ";
    clip.lyrics = "la";
    clip.tags = "pop";
    const TrackNamer::Source source(clip);
    QCOMPARE(source, TrackNamer::Source("  Blue  ", "la", "pop", ""));
    // Index 4 is the fifth track, so "numbered" gives "05 - Blue"; "live" does not use the index.
    QCOMPARE(TrackNamer::name(source, 4, "numbered"), QString("05 - Blue"));
    QCOMPARE(TrackNamer::name(source, 4, "live"), QString("Blue (Live at Sunset)"));
}

// ---- Sidecars ---------------------------------------------------------------

void TestTrackNamer::sidecar_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("tags");
    QTest::addColumn<QString>("lyrics");
    // A sidecar is "Title: " and "Tags: " header lines, an empty line, then the lyrics. The lyrics
    // come back with LF line ends whatever the file used: CR LF, a lone CR or the paragraph
    // separator U+2029.
    QTest::newRow("line feeds") << "Title: A\nTags: b\n\nline1\nline2" << "A" << "b" << "line1\nline2";
    QTest::newRow("CR LF") << "Title: A\r\nTags: b\r\n\r\nline1\r\nline2" << "A" << "b" << "line1\nline2";
    QTest::newRow("lone CR") << "Title: A\rTags: b\r\rx" << "A" << "b" << "x";
    QTest::newRow("paragraph separators") << "Title: A\u2029Tags: b\u2029\u2029x" << "A" << "b" << "x";
    // Without a header the whole text is lyrics, its opening empty line included.
    QTest::newRow("no header") << "\nline1" << "" << "" << "\nline1";
    // The empty line after the header is dropped only when a non-empty title was read. With tags
    // alone, or a title of blanks, it stays as the lyrics' first line.
    QTest::newRow("tags only keeps the empty line") << "Tags: x\n\nline" << "" << "x" << "\nline";
    QTest::newRow("empty title keeps the empty line") << "Title:   \n\nx" << "" << "" << "\nx";
    // Values are trimmed of spaces and tabs, and a repeated header's later value replaces the
    // earlier one.
    QTest::newRow("last header wins") << "Title: A\nTitle:  B \nTags: t1\nTags:\tt2\n\nly" << "B" << "t2" << "ly";
    // Once past the empty line, header-like lines belong to the lyrics, so no tags are read from
    // them.
    QTest::newRow("headers inside lyrics") << "Title: A\n\nTitle: B\nTags: c" << "A" << "" << "Title: B\nTags: c";
    // The empty line is optional: the first line that is not a header starts the lyrics.
    QTest::newRow("no empty line") << "Title: A\nfirst" << "A" << "" << "first";
    // A line of blanks, Unicode ones included, serves as the empty line.
    QTest::newRow("blank line of blanks") << "Title: A\n \t\u3000\nx" << "A" << "" << "x";
    // A prefix must match in case and start at the first column; otherwise the whole text is
    // lyrics.
    QTest::newRow("prefix case-sensitive") << "title: A\nx" << "" << "" << "title: A\nx";
    QTest::newRow("prefix at the very start") << " Title: A\n\nx" << "" << "" << " Title: A\n\nx";
    // A line end closing the lyrics is kept.
    QTest::newRow("trailing line end kept") << "Title: A\nTags: b\n\nla\n" << "A" << "b" << "la\n";
    // Ideographic and no-break spaces around a value are trimmed like ASCII ones.
    QTest::newRow("Unicode blanks trimmed") << "Title:\u3000A\u00a0\n\nx" << "A" << "" << "x";
    // A header with nothing after it gives empty lyrics.
    QTest::newRow("header only") << "Title: A\nTags: b" << "A" << "b" << "";
}

void TestTrackNamer::sidecar()
{
    QFETCH(QString, text);
    QFETCH(QString, title);
    QFETCH(QString, tags);
    QFETCH(QString, lyrics);
    // The stem passed in is stored untouched; the text never changes it.
    const TrackNamer::Source source = TrackNamer::source(text, "001 - Stem");
    QCOMPARE(source.title, title);
    QCOMPARE(source.tags, tags);
    QCOMPARE(source.lyrics, lyrics);
    QCOMPARE(source.fileStem, QString("001 - Stem"));
}

void TestTrackNamer::sidecarRoundTrip_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("tags");
    QTest::addColumn<QString>("lyrics");
    QTest::addColumn<QString>("readBack");
    // Writes a clip's sidecar with TrackFiles::lyricsText and reads it back with source(). Title
    // and tags survive as given, and lyrics come back as written except that CR LF becomes LF.
    QTest::newRow("plain") << "Blue Night" << "synth, pop" << "line one\nline two" << "line one\nline two";
    QTest::newRow("CR LF lyrics") << "Blue Night" << "synth" << "line one\r\nline two\n\n[Chorus]\nend\n"
                                  << "line one\nline two\n\n[Chorus]\nend\n";
    // Lyrics that open with an empty line keep it through the round trip, although reading removes
    // the header's own empty line.
    QTest::newRow("lyrics open with an empty line") << "T" << "" << "\nfirst" << "\nfirst";
    // Lyrics that look like headers are read back as lyrics, not as a second title or tags.
    QTest::newRow("header-like lyrics") << "T" << "x" << "Title: inner\nTags: inner" << "Title: inner\nTags: inner";
    QTest::newRow("no lyrics") << "T" << "x" << "" << "";
}

void TestTrackNamer::sidecarRoundTrip()
{
    QFETCH(QString, title);
    QFETCH(QString, tags);
    QFETCH(QString, lyrics);
    QFETCH(QString, readBack);
    Clip clip;
    clip.id = "c";
    clip.title = title;
    clip.tags = tags;
    clip.lyrics = lyrics;
    // The stem "s" is carried into the Source unchanged.
    const TrackNamer::Source source = TrackNamer::source(TrackFiles::lyricsText(clip), "s");
    QCOMPARE(source, TrackNamer::Source(title, readBack, tags, "s"));
}

// ---- Planning ---------------------------------------------------------------

void TestTrackNamer::planPrecedence_data()
{
    using Overrides = QHash<QString, QString>;
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<std::optional<QStringList>>("invented");
    QTest::addColumn<Overrides>("overrides");
    QTest::addColumn<QStringList>("expected");
    // Without overrides or invented titles, each track takes its base name run through the
    // pattern. Those names are the sidecar's "Sun Rise", the stem's "Beta", and "Track 3" for the
    // placeholder stem "003 - untitled" at index 2.
    QTest::newRow("base titles") << "numbered" << std::optional<QStringList>() << Overrides()
                                 << QStringList { "01 - Sun Rise", "02 - Beta", "03 - Track 3" };
    // A typed override, trimmed, is the whole new stem with no pattern applied: "My Name", not "02
    // - My Name", and it beats the invented "Ignored". An empty invented entry falls back to the
    // base name, and "Moon" replaces the placeholder, keeping its number.
    QTest::newRow("typed, invented, base")
        << "numbered" << std::optional<QStringList>(QStringList { "", "Ignored", "Moon" })
        << Overrides { { "002 - Beta", "  My Name  " } }
        << QStringList { "01 - Sun Rise", "My Name", "03 - Moon" };
    // A typed value of only blanks counts as none, so track one takes the invented "Moon" with the
    // pattern's suffix.
    QTest::newRow("typed blank falls back")
        << "live" << std::optional<QStringList>(QStringList { "Moon" }) << Overrides { { "001 - Alpha", " \t " } }
        << QStringList { "Moon (Live at Sunset)", "Beta (Live at Sunset)", "Track 3 (Live at Sunset)" };
    // Invented titles apply by index; tracks past the list's end use their base names.
    QTest::newRow("invented shorter than the list")
        << "clean" << std::optional<QStringList>(QStringList { "Moon" }) << Overrides()
        << QStringList { "Moon", "Beta", "Track 3" };
}

void TestTrackNamer::planPrecedence()
{
    QFETCH(QString, pattern);
    QFETCH(std::optional<QStringList>, invented);
    using Overrides = QHash<QString, QString>;
    QFETCH(Overrides, overrides);
    QFETCH(QStringList, expected);
    // The files are listed out of order; the plan lists tracks by stem in the files pane's order.
    const QString dir = folder({ "003 - untitled.mp3", "002 - Beta.mp3", "001 - Alpha.mp3" });
    // The sidecar "<stem> lyrics.txt" gives track one its title.
    QVERIFY(writeFile(dir + "/001 - Alpha lyrics.txt", "Title: Sun Rise\nTags: x\n\nla"));
    const QList<Rename> plan = TrackNamer::plan(dir, pattern, invented, overrides);
    QCOMPARE(stems(plan, false), QStringList({ "001 - Alpha", "002 - Beta", "003 - untitled" }));
    QCOMPARE(stems(plan, true), expected);
    // The URL overload gives the same plan as the path one.
    QCOMPARE(TrackNamer::plan(QUrl::fromLocalFile(dir), pattern, invented, overrides), plan);
}

void TestTrackNamer::planOrderIsTheFilesPaneOrder_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("order"); // the stems in plan order
    // Numbers inside names compare by value: 1, 9, 10, 100.
    QTest::newRow("numbers by value") << QStringList { "Take 100.mp3", "Take 9.mp3", "Take 10.mp3", "Take 1.mp3" }
                                      << QStringList { "Take 1", "Take 9", "Take 10", "Take 100" };
    // Letter case is set aside when ordering, so the numbers decide.
    QTest::newRow("letter case aside") << QStringList { "Take 3.mp3", "take 2.mp3", "TAKE 1.mp3" }
                                       << QStringList { "TAKE 1", "take 2", "Take 3" };
    // An accented letter sorts with its base letter, so "été" falls between "b" and "z". Names
    // equal apart from case still get a fixed order, "B" before "b".
    QTest::newRow("accents by the letter") << QStringList { "b.mp3", "a.mp3", "\u00e9t\u00e9.mp3", "z.mp3", "B.mp3" }
                                           << QStringList { "a", "B", "b", "\u00e9t\u00e9", "z" };
    QStringList takes;
    QStringList takeOrder;
    // Files are written from 120 down to 1, so the expected order can only come from sorting, not
    // from creation order.
    for (int i = 120; i >= 1; --i)
        takes << QString("Take %1.mp3").arg(i);
    for (int i = 1; i <= 120; ++i)
        takeOrder << QString("Take %1").arg(i);
    QTest::newRow("120 takes") << takes << takeOrder;
}

void TestTrackNamer::planOrderIsTheFilesPaneOrder()
{
    // A track's number is its place in the files pane's listing.
    QFETCH(QStringList, files);
    QFETCH(QStringList, order);
    const QString dir = folder(files);
    QStringList listed;
    // The files pane's rows come from Library::read; the plan has to list the same stems in the
    // same order.
    for (const Library::Entry& entry : Library::read(dir).tracks())
        listed << entry.name;
    QCOMPARE(listed, order);
    const QList<Rename> plan = TrackNamer::plan(dir, "numbered");
    QCOMPARE(stems(plan, false), order);
    QStringList numbered;
    for (int i = 0; i < order.size(); ++i)
        numbered << QString("%1 - ").arg(i + 1, 2, 10, QChar('0')) + order[i];
    QCOMPARE(stems(plan, true), numbered);
}

// The plan numbers a folder's tracks the same whatever the machine's
// language: a Swedish collation would put "Äpple" after "Zebra", an English
// one beside "Apple"; here every language gives the one fixed order, which
// is also the files pane's.
void TestTrackNamer::planNumbersTheSameInEveryLanguage_data()
{
    QTest::addColumn<QString>("locale");
    for (const char* name : { "sv_SE", "en_US", "de_DE", "tr_TR", "C" })
        QTest::newRow(name) << QString(name);
}

void TestTrackNamer::planNumbersTheSameInEveryLanguage()
{
    QFETCH(QString, locale);
    const QStringList files { "Zebra.mp3", "\u00d6l.mp3", "Banan.mp3", "\u00c5ngest.mp3", "apple 10.mp3",
                              "\u00c4pple.mp3", "apple 9.mp3", "Apple.mp3", "\u0130stanbul.mp3", "Idun.mp3" };
    const QStringList order { "Apple", "apple 9", "apple 10", "\u00c4pple", "\u00c5ngest", "Banan",
                              "Idun", "\u0130stanbul", "\u00d6l", "Zebra" };
    const QString dir = folder(files);
    // QLocale::setDefault changes what QLocale() returns for the whole process; cleanup() puts it
    // back.
    QLocale::setDefault(QLocale(locale));
    // Checks that the locale took effect, so a row cannot pass under the system locale by
    // accident; "C" reports its own name as "C".
    QCOMPARE(QLocale().name(), locale == "C" ? QString("C") : locale);
    QStringList numbered;
    for (int i = 0; i < order.size(); ++i)
        numbered << QString("%1 - ").arg(i + 1, 2, 10, QChar('0')) + order[i];
    const QList<Rename> plan = TrackNamer::plan(dir, "numbered");
    QCOMPARE(stems(plan, false), order);
    QCOMPARE(stems(plan, true), numbered);
    QCOMPARE(stems(plan, true)[3], QString("04 - \u00c4pple"));
    QStringList listed; // the files pane's rows
    for (const Library::Entry& entry : Library::read(dir).tracks())
        listed << entry.name;
    QCOMPARE(listed, order);
    // Each neighbouring pair must compare strictly both ways round. compareNames therefore gives
    // no ties among these names and agrees with the list's order.
    for (int i = 1; i < order.size(); ++i) {
        QVERIFY2(Library::compareNames(order[i - 1], order[i]) < 0, qPrintable(order[i - 1] + " / " + order[i]));
        QVERIFY2(Library::compareNames(order[i], order[i - 1]) > 0, qPrintable(order[i] + " / " + order[i - 1]));
    }
}

void TestTrackNamer::namesThatAreNotUtf8AreLeftAlone()
{
    // No path can name "Take \xE9": the plan leaves that track out rather
    // than fail on it, and the file stays as it is.
    const QString dir = folder({ "07 - Good.mp3" });
    // The byte 0xE9 on its own is not UTF-8, so the name is built as bytes and created with POSIX
    // open. O_EXCL makes the call fail rather than reuse an existing file.
    const QByteArray bad = QFile::encodeName(dir) + "/01 - Take \xE9.mp3";
    const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);
    // Only the readable track is planned, and as the first track it is numbered "01".
    const QList<Rename> plan = TrackNamer::plan(dir, "numbered");
    QCOMPARE(stems(plan, false), QStringList({ "07 - Good" }));
    QCOMPARE(stems(plan, true), QStringList({ "01 - Good" }));
    const TrackNamer::Outcome outcome = TrackNamer::perform(plan);
    // The skipped name adds no problem line.
    QCOMPARE(outcome.lines(), QStringList());
    QCOMPARE(outcome.renamed, 1);
    struct stat info;
    // stat on the raw bytes shows the file is still there under its old name.
    QCOMPARE(::stat(bad.constData(), &info), 0);
}

void TestTrackNamer::planNumbersClashesInAnyCase_data()
{
    QTest::addColumn<QStringList>("typed");
    QTest::addColumn<QStringList>("expected");
    // Names that differ only in case clash. The first keeps its name, and the later ones get "
    // (2)" and " (3)" by their place in the plan.
    QTest::newRow("three cases") << QStringList { "Blue", "blue", "BLUE" }
                                 << QStringList { "Blue", "blue (2)", "BLUE (3)" };
    // A typed name already in the " (2)" form holds that number, so the second "Blue" goes on to "
    // (3)".
    QTest::newRow("a numbered name taken") << QStringList { "Blue", "blue (2)", "Blue" }
                                           << QStringList { "Blue", "blue (2)", "Blue (3)" };
    // Composed and decomposed spellings of one letter clash like case variants; each keeps its own
    // spelling before the number.
    QTest::newRow("composed and decomposed") << QStringList { "Caf\u00e9", "Cafe\u0301", "CAF\u00c9" }
                                             << QStringList { "Caf\u00e9", "Cafe\u0301 (2)", "CAF\u00c9 (3)" };
    // Clashes are found after unsafe characters are replaced: ":" and "?" become "_", so all three
    // become "a_b" in some letter case.
    QTest::newRow("after making safe") << QStringList { "a:b", "a_b", "A?B" }
                                       << QStringList { "a_b", "a_b (2)", "A_B (3)" };
}

void TestTrackNamer::planNumbersClashesInAnyCase()
{
    QFETCH(QStringList, typed);
    QFETCH(QStringList, expected);
    const QString dir = folder({ "t1.mp3", "t2.mp3", "t3.mp3" });
    QHash<QString, QString> overrides;
    // Overrides are keyed by old stem, t1 to t3, which is also the tracks' plan order.
    for (int i = 0; i < typed.size(); ++i)
        overrides.insert(QString("t%1").arg(i + 1), typed.at(i));
    QCOMPARE(stems(TrackNamer::plan(dir, "numbered", std::nullopt, overrides), true), expected);
}

void TestTrackNamer::planFilesByPrefixSorted()
{
    // Six files begin with "001 - Foo", but only the stem plus an extension or plus " lyrics.txt"
    // belongs to that track. "001 - Foo Bar.mp3" is a track of its own, "001 - foo.wav" is
    // another, and "notes.pdf" is no track.
    const QString dir = folder({ "001 - Foo.mp3", "001 - Foo.lrc", "001 - Foo lyrics.txt", "001 - Foo.jpg",
                                 "001 - Foo Bar.mp3", "001 - foo.wav", "notes.pdf" });
    const QList<Rename> plan = TrackNamer::plan(dir, "clean");
    // The files pane's order: letter case aside, then by letter case.
    QCOMPARE(stems(plan, false), QStringList({ "001 - Foo", "001 - foo", "001 - Foo Bar" }));
    // A track's files are sorted by code point, so " lyrics.txt" comes before ".jpg".
    QCOMPARE(fileNames(plan.at(0).files),
             QStringList({ "001 - Foo lyrics.txt", "001 - Foo.jpg", "001 - Foo.lrc", "001 - Foo.mp3" }));
    QCOMPARE(fileNames(plan.at(1).files), QStringList({ "001 - foo.wav" }));
    QCOMPARE(fileNames(plan.at(2).files), QStringList({ "001 - Foo Bar.mp3" }));
    // Each URL points into the folder itself, checked by comparing absolute paths.
    for (const QUrl& url : plan.at(0).files)
        QCOMPARE(QFileInfo(url.toLocalFile()).absolutePath(), QFileInfo(dir).absoluteFilePath());
    // The same names in any letter case clash: the later ones are numbered.
    QCOMPARE(stems(plan, true), QStringList({ "Foo", "foo (2)", "Foo Bar" }));
}

void TestTrackNamer::planReadsTheSidecar()
{
    const QString dir = folder({ "001 - A.mp3", "002 - B.mp3", "003 - C.mp3", "004 - D.mp3" });
    // The sidecar comes before other text files of the track.
    QVERIFY(writeFile(dir + "/001 - A lyrics.txt", "Title: Right\n\nla"));
    QVERIFY(writeFile(dir + "/001 - A.txt", "Title: Wrong\n\nla"));
    // Not UTF-8: ignored, the stem names the track.
    QVERIFY(writeFile(dir + "/002 - B lyrics.txt", "Title: Caf\xe9\n\n"));
    // A placeholder title and a stem that says nothing: the lyrics' hook.
    QVERIFY(writeFile(dir + "/003 - C lyrics.txt", "Title: " + uuid.toUtf8() + "\n\nSing it loud\nSing it loud"));
    // A sidecar with CR LF line ends.
    QVERIFY(writeFile(dir + "/004 - D lyrics.txt", "Title: Dawn\r\nTags: x\r\n\r\nla"));
    // A pipe under a sidecar's name is not opened (it would wait for a writer).
    QCOMPARE(::mkfifo(QFile::encodeName(dir + "/005 - E lyrics.txt").constData(), 0600), 0);
    // Track C is named "C" from its stem: the stem says something, so the hook is never reached.
    // The pipe at "005 - E lyrics.txt" has no audio beside it, yet its name alone makes a track,
    // named "E" from its stem.
    QCOMPARE(stems(TrackNamer::plan(dir, "clean"), true), QStringList({ "Right", "B", "C", "Dawn", "E" }));
    QVERIFY(QFile::remove(dir + "/003 - C.mp3"));
    // With the audio gone and the sidecar renamed, the stem "003 - untitled" is a placeholder as
    // well, so the hook "Sing it loud" names the track. A lone sidecar still counts as a track.
    QVERIFY(QFile::rename(dir + "/003 - C lyrics.txt", dir + "/003 - untitled lyrics.txt"));
    QCOMPARE(stems(TrackNamer::plan(dir, "clean"), true), QStringList({ "Right", "B", "Sing it loud", "Dawn", "E" }));
}

void TestTrackNamer::planWithoutFolder()
{
    // A missing folder, an empty path and an empty folder each give an empty plan rather than an
    // error.
    QVERIFY(TrackNamer::plan(m_dir.filePath("no such folder"), "clean").isEmpty());
    QVERIFY(TrackNamer::plan(QString(), "clean").isEmpty());
    QVERIFY(TrackNamer::plan(folder({}), "clean").isEmpty());
}

void TestTrackNamer::planStemsNumberedInOtherScripts()
{
    // Arabic-Indic and Extended Arabic-Indic track numbers, no sidecars.
    const QString dir = folder({ "\u0660\u0667 - Night Drive.mp3", "\u06f1\u06f2) Desert Song.mp3" });
    // Order follows the value of the leading number, 07 before 12, and "dotnumber" writes ASCII
    // digits in place of the old ones.
    const QList<Rename> plan = TrackNamer::plan(dir, "dotnumber");
    QCOMPARE(stems(plan, false), QStringList({ "\u0660\u0667 - Night Drive", "\u06f1\u06f2) Desert Song" }));
    QCOMPARE(stems(plan, true), QStringList({ "01. Night Drive", "02. Desert Song" }));
    const TrackNamer::Outcome outcome = TrackNamer::perform(plan);
    QCOMPARE(outcome.lines(), QStringList());
    // renamed counts files moved, here one per track.
    QCOMPARE(outcome.renamed, 2);
    QCOMPARE(listing(dir), QStringList({ "01. Night Drive.mp3", "02. Desert Song.mp3" }));
}

void TestTrackNamer::hostileNamesStayInTheFolder()
{
    const QString dir = folder({ "t1.mp3", "t2.mp3", "t3.mp3", "t4.mp3", "t5.mp3" });
    // Each typed name tries to leave the folder or carries separators. The plan turns "/", "\" and
    // ":" into "_". "..." leaves nothing, so that track falls back to "Track 3" from its index.
    const QHash<QString, QString> overrides = {
        { "t1", "../x" }, { "t2", "/" }, { "t3", "..." }, { "t4", "a:b" }, { "t5", "..\\..\\y" },
    };
    const QList<Rename> plan = TrackNamer::plan(dir, "clean", std::nullopt, overrides);
    QCOMPARE(stems(plan, true), QStringList({ "_x", "_", "Track 3", "a_b", "_.._y" }));
    const TrackNamer::Outcome outcome = TrackNamer::perform(plan);
    QCOMPARE(outcome.lines(), QStringList());
    QCOMPARE(outcome.renamed, 5);
    QCOMPARE(listing(dir), QStringList({ "Track 3.mp3", "_.._y.mp3", "_.mp3", "_x.mp3", "a_b.mp3" }));
    // No .mp3 landed in the folder's parent.
    QCOMPARE(listing(QFileInfo(dir).absolutePath()).filter(".mp3"), QStringList());
}

void TestTrackNamer::planOrdersByLeadingNumber()
{
    // By the number a name begins with, whatever its digits: "9" before
    // "11" before "100"; names without one after them, by code points.
    const QString dir = folder({ "100 - X.mp3", "11 - Y.mp3", "A.mp3", "9 - Z.mp3", "007 - W.mp3", "11 - B.mp3", "0 - V.mp3" });
    // Leading numbers compare by value: "0", then "007", then "9". Equal numbers are ordered by
    // the rest, so "11 - B" comes before "11 - Y".
    QCOMPARE(stems(TrackNamer::plan(dir, "clean"), false),
             QStringList({ "0 - V", "007 - W", "9 - Z", "11 - B", "11 - Y", "100 - X", "A" }));
}

void TestTrackNamer::planTwiceChangesNothing_data()
{
    // Each row is renamed once and then planned again. The second plan must change nothing, so
    // every name the first run writes has to read back as the same track.
    QTest::addColumn<QStringList>("files");    // made with their own names as their bytes
    QTest::addColumn<QStringList>("titles");   // "stem=Title": a sidecar "<stem> lyrics.txt" with that title
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("expected"); // the folder after the first rename (empty: not compared)
    QTest::addColumn<int>("tracks");           // the tracks the folder holds after it

    // A title ending in a parenthesised word, like the suffix a master copy carries, still names
    // one track after the rename, and the jpg follows it.
    QTest::newRow("title ending in a platform name")
        << QStringList { "a.mp3", "a.jpg" } << QStringList { "a=Generation (X)" } << "clean"
        << QStringList { "Generation (X) lyrics.txt", "Generation (X).jpg", "Generation (X).mp3" } << 1;
    QTest::newRow("platform name, numbered")
        << QStringList { "a.mp3", "b.mp3" } << QStringList { "a=Generation (Spotify)", "b=Blue" } << "numbered"
        << QStringList { "01 - Generation (Spotify) lyrics.txt", "01 - Generation (Spotify).mp3", "02 - Blue lyrics.txt",
                         "02 - Blue.mp3" }
        << 2;
    // A title ending in "lyrics" gives "01 - Sad lyrics lyrics.txt". The second plan must still
    // see the stem "01 - Sad lyrics" and not a track "01 - Sad".
    QTest::newRow("title ending in lyrics")
        << QStringList { "a.mp3", "a.jpg", "b.mp3" } << QStringList { "a=Sad lyrics" } << "numbered"
        << QStringList { "01 - Sad lyrics lyrics.txt", "01 - Sad lyrics.jpg", "01 - Sad lyrics.mp3", "02 - b.mp3" } << 2;
    // The clash numbers the first run wrote must be kept by the second run, not counted again.
    QTest::newRow("one name in three letter cases")
        << QStringList { "a.mp3", "b.mp3", "c.mp3" } << QStringList { "a=Blue", "b=blue", "c=BLUE" } << "clean"
        << QStringList { "BLUE (3) lyrics.txt", "BLUE (3).mp3", "Blue lyrics.txt", "Blue.mp3", "blue (2) lyrics.txt",
                         "blue (2).mp3" }
        << 3;
    // With a suffix pattern, the clash number follows the pattern's tag: "BLUE (Radio Edit) (2)".
    QTest::newRow("three letter cases, a suffix pattern")
        << QStringList { "x.mp3", "y.mp3", "z.mp3" } << QStringList { "x=blue", "y=BLUE", "z=Blue" } << "radio"
        << QStringList { "BLUE (Radio Edit) (2) lyrics.txt", "BLUE (Radio Edit) (2).mp3", "Blue (Radio Edit) (3) lyrics.txt",
                         "Blue (Radio Edit) (3).mp3", "blue (Radio Edit) lyrics.txt", "blue (Radio Edit).mp3" }
        << 3;
    QStringList many;
    for (int i = 1; i <= 120; ++i)
        many << QString("Tune %1.mp3").arg(i);
    // Past 99 the number widens to three digits, and the second plan must read "100 - Tune 100"
    // back as the same track. These rows compare no file list.
    QTest::newRow("120 tracks, 01 - Title") << many << QStringList() << "numbered" << QStringList() << 120;
    QTest::newRow("120 tracks, 01. Title") << many << QStringList() << "dotnumber" << QStringList() << 120;
    // Master copies and videos in the subfolders follow their track's new stem, each keeping its
    // parenthesised suffix. Files in subfolders do not count as tracks.
    QTest::newRow("master copies and videos")
        << QStringList { "001 - Foo.mp3", "Mastered/001 - Foo.wav", "Mastered/001 - Foo (Spotify).flac", "Videos/001 - Foo.mp4" }
        << QStringList() << "clean"
        << QStringList { "Foo.mp3", "Mastered/Foo (Spotify).flac", "Mastered/Foo.wav", "Videos/Foo.mp4" } << 1;
}

void TestTrackNamer::planTwiceChangesNothing()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, titles);
    QFETCH(QString, pattern);
    QFETCH(QStringList, expected);
    QFETCH(int, tracks);
    const QString dir = folder(files);
    for (const QString& entry : titles) {
        const QString stem = entry.section('=', 0, 0);
        // Everything after the first "=" is the title; each sidecar also gets tags and a short
        // lyric.
        QVERIFY(writeFile(dir + "/" + stem + " lyrics.txt", ("Title: " + entry.section('=', 1) + "\nTags: x\n\nla la\n").toUtf8()));
    }
    // Digests taken before any move, to show afterwards that every content survived.
    const QMap<QString, QByteArray> before = digests(dir);

    const TrackNamer::Outcome first = TrackNamer::perform(TrackNamer::plan(dir, pattern));
    QCOMPARE(first.lines(), QStringList());
    const QMap<QString, QByteArray> after = digests(dir);
    if (!expected.isEmpty())
        QCOMPARE(after.keys(), expected);
    QCOMPARE(sortedValues(after), sortedValues(before)); // every file moved whole, none lost
    // The folder must hold as many tracks after the run as the row expects, so no track was split
    // or merged by the new names.
    QCOMPARE(Library::read(dir).tracks().size(), tracks);

    const QList<Rename> again = TrackNamer::plan(dir, pattern);
    QStringList changes;
    // r.changes() is false for a rename that leaves the stem as it is. Any that remain are listed
    // as "from -> to", so a failure names them.
    for (const Rename& r : again)
        if (r.changes())
            changes << r.from + " -> " + r.to;
    QCOMPARE(changes, QStringList());
    // Performing the unchanged plan moves nothing and leaves every byte where it was.
    const TrackNamer::Outcome second = TrackNamer::perform(again);
    QCOMPARE(second.renamed, 0);
    QCOMPARE(second.lines(), QStringList());
    QCOMPARE(digests(dir), after);
}

void TestTrackNamer::mastersAndVideosMoveWithTheirTrack()
{
    // Foo has files in the folder and under "Mastered/" and "Videos/". "001 - Foo Bar.wav" and
    // "001 - Foo.mp4.part" stay out of its plan, and "Mastered/Qux.wav" will block Baz.
    const QString dir = folder({ "001 - Foo.mp3", "001 - Foo lyrics.txt", "Mastered/001 - Foo.wav",
                                 "Mastered/001 - Foo (Spotify).flac", "Mastered/001 - Foo Bar.wav", "Videos/001 - Foo.mp4",
                                 "Videos/001 - Foo.mp4.part", "002 - Baz.mp3", "Mastered/002 - Baz.wav", "Mastered/Qux.wav" });
    {
        // The record maps clip ids to stems in this folder. save() returns an error text, or
        // nothing when the write succeeded.
        StemRecord record(dir);
        QVERIFY(record.set("clip-1", "001 - Foo"));
        QVERIFY(record.set("clip-2", "002 - Baz"));
        QCOMPARE(record.save(), std::nullopt);
    }
    const QMap<QString, QByteArray> before = digests(dir);
    // Foo becomes "Bar" and Baz becomes "Qux"; Baz's master would land on the existing
    // "Mastered/Qux.wav".
    const QList<Rename> plan = TrackNamer::plan(dir, "clean", std::nullopt, { { "001 - Foo", "Bar" }, { "002 - Baz", "Qux" } });
    // Only audio in the folder itself makes tracks; files in the subfolders just follow them.
    QCOMPARE(plan.size(), 2);
    // Files are grouped folder by folder, each group in code point order: the track's own folder
    // first, then "Mastered", then "Videos".
    QCOMPARE(fileNames(plan.at(0).files), QStringList({ "001 - Foo lyrics.txt", "001 - Foo.mp3", "001 - Foo (Spotify).flac",
                                                         "001 - Foo.wav", "001 - Foo.mp4" }));

    const TrackNamer::Outcome outcome = TrackNamer::perform(plan);
    // Baz's master would land on another file: none of Baz's files move.
    QCOMPARE(outcome.lines(), QStringList({ "Qux.wav already exists" }));
    // Foo's five files move and none of Baz's.
    QCOMPARE(outcome.renamed, 5);
    const QMap<QString, QByteArray> after = digests(dir);
    QCOMPARE(after.keys(), QStringList({ "002 - Baz.mp3", "Bar lyrics.txt", "Bar.mp3", "Mastered/001 - Foo Bar.wav",
                                         "Mastered/002 - Baz.wav", "Mastered/Bar (Spotify).flac", "Mastered/Bar.wav",
                                         "Mastered/Qux.wav", "Videos/001 - Foo.mp4.part", "Videos/Bar.mp4" }));
    QCOMPARE(sortedValues(after), sortedValues(before));
    // The master keeps its bytes under its new name, and the blocking file is left as it was.
    QCOMPARE(after.value("Mastered/Bar.wav"), before.value("Mastered/001 - Foo.wav"));
    QCOMPARE(after.value("Mastered/Qux.wav"), before.value("Mastered/Qux.wav"));
    // The record of the track's own folder follows it; its subfolders get none.
    QCOMPARE(StemRecord(dir).stem("clip-1"), std::optional<QString>("Bar"));
    QCOMPARE(StemRecord(dir).stem("clip-2"), std::optional<QString>("002 - Baz"));
    QVERIFY(!QFileInfo::exists(dir + "/Mastered/" + StemRecord::fileName));
}

// ---- Moving -----------------------------------------------------------------

void TestTrackNamer::performKeepsRemainders()
{
    // Foo takes the stem Bar is giving up. No file named "Bar.*" exists yet, so both tracks can
    // move.
    const QString dir = folder({ "001 - Foo.mp3", "001 - Foo lyrics.txt", "001 - Foo.lrc", "002 - Bar.mp3" });
    QList<Rename> plan = TrackNamer::plan(dir, "clean", std::nullopt, { { "001 - Foo", "Bar" }, { "002 - Bar", "Baz" } });
    QCOMPARE(plan.size(), 2);
    const TrackNamer::Outcome outcome = TrackNamer::perform(plan);
    QCOMPARE(outcome.lines(), QStringList());
    // Four files move: three of Foo's and one of Bar's. What follows the stem in each name, "
    // lyrics.txt", ".lrc" or ".mp3", is kept.
    QCOMPARE(outcome.renamed, 4);
    QCOMPARE(listing(dir), QStringList({ "Bar lyrics.txt", "Bar.lrc", "Bar.mp3", "Baz.mp3" }));
    // Each file keeps its own contents.
    QCOMPARE(readFile(dir + "/Bar lyrics.txt"), QByteArray("001 - Foo lyrics.txt"));
    QCOMPARE(readFile(dir + "/Bar.lrc"), QByteArray("001 - Foo.lrc"));
    QCOMPARE(readFile(dir + "/Bar.mp3"), QByteArray("001 - Foo.mp3"));
    QCOMPARE(readFile(dir + "/Baz.mp3"), QByteArray("002 - Bar.mp3"));
}

void TestTrackNamer::performTakenDestinationLeavesTrack_data()
{
    QTest::addColumn<QString>("kind");
    // The name is taken in four ways. Even a link that leads nowhere, or a second link to the very
    // file that would move, counts as taken.
    QTest::newRow("a file") << "file";
    QTest::newRow("a folder") << "folder";
    QTest::newRow("a dangling link") << "link";
    QTest::newRow("a second link of the file") << "hard link";
}

void TestTrackNamer::performTakenDestinationLeavesTrack()
{
    QFETCH(QString, kind);
    const QString dir = folder({ "001 - Foo.mp3", "001 - Foo lyrics.txt", "001 - Foo.lrc", "002 - Baz.mp3" });
    const QList<Rename> plan = TrackNamer::plan(dir, "clean", std::nullopt, { { "001 - Foo", "Bar" }, { "002 - Baz", "Qux" } });
    // The middle file's destination is taken after planning.
    const QString taken = dir + "/Bar.lrc";
    if (kind == "file")
        QVERIFY(writeFile(taken, "someone else's"));
    else if (kind == "folder")
        QVERIFY(QDir().mkdir(taken));
    else if (kind == "link")
        QCOMPARE(::symlink("nowhere", QFile::encodeName(taken).constData()), 0);
    else
        QCOMPARE(::link(QFile::encodeName(dir + "/001 - Foo.lrc").constData(), QFile::encodeName(taken).constData()), 0);

    const TrackNamer::Outcome outcome = TrackNamer::perform(plan);
    QCOMPARE(outcome.lines(), QStringList({ "Bar.lrc already exists" }));
    QCOMPARE(codes(outcome), QStringList({ "taken" }));
    QCOMPARE(outcome.renamed, 1); // the other track still moves
    // Foo stays whole under its old names beside the blocker, while Baz became Qux.
    QCOMPARE(listing(dir), QStringList({ "001 - Foo lyrics.txt", "001 - Foo.lrc", "001 - Foo.mp3", "Bar.lrc", "Qux.mp3" }));
    if (kind == "file")
        QCOMPARE(readFile(taken), QByteArray("someone else's"));
    if (kind == "hard link")
        QVERIFY(QFileInfo::exists(dir + "/001 - Foo.lrc"));
}

void TestTrackNamer::performFailureMidwayMovesBack_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("problems");
    QTest::addColumn<QStringList>("codes");
    QTest::addColumn<QStringList>("after");
    const QStringList untouched = { "001 - Foo lyrics.txt", "001 - Foo.lrc", "001 - Foo.mp3" };
    // The hook fails the .lrc move. The lyrics file, already moved, is put back, so the folder
    // ends as it began.
    QTest::newRow("the second move fails") << "fail second" << QStringList { "001 - Foo.lrc: disk on fire" }
                                           << QStringList { "moveFailed" } << untouched;
    // The .lrc file is deleted before the run. Its move fails with the system's text for ENOENT,
    // and the other two files stay.
    QTest::newRow("the file vanished") << "vanish" << QStringList { "001 - Foo.lrc: " + SystemError::describe(ENOENT) }
                                       << QStringList { "moveFailed" }
                                       << QStringList { "001 - Foo lyrics.txt", "001 - Foo.mp3" };
    // The hook writes the destination and lets the move go on, so the move itself finds the name
    // taken. The lyrics go back, and the new file stays.
    QTest::newRow("a destination appears after the check")
        << "appear" << QStringList { "Bar.lrc already exists" } << QStringList { "taken" }
        << QStringList { "001 - Foo lyrics.txt", "001 - Foo.lrc", "001 - Foo.mp3", "Bar.lrc" };
    // Moving the lyrics back fails as well. Both problems are reported, and the track is left
    // split, its lyrics under the new name.
    QTest::newRow("the move back fails too")
        << "fail back"
        << QStringList { "001 - Foo.lrc: disk on fire",
                         "Bar lyrics.txt: could not be moved back to \"001 - Foo lyrics.txt\": still on fire" }
        << QStringList { "moveFailed", "moveBackFailed" }
        << QStringList { "001 - Foo.lrc", "001 - Foo.mp3", "Bar lyrics.txt" };
}

void TestTrackNamer::performFailureMidwayMovesBack()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, problems);
    QFETCH(QStringList, codes);
    QFETCH(QStringList, after);
    const QString dir = folder({ "001 - Foo.mp3", "001 - Foo lyrics.txt", "001 - Foo.lrc" });
    const QList<Rename> plan = TrackNamer::plan(dir, "clean", std::nullopt, { { "001 - Foo", "Bar" } });
    QCOMPARE(fileNames(plan.at(0).files), QStringList({ "001 - Foo lyrics.txt", "001 - Foo.lrc", "001 - Foo.mp3" }));

    // Counts every call of the hook, forward moves and moves back alike.
    int calls = 0;
    if (fault == "vanish") {
        QVERIFY(QFile::remove(dir + "/001 - Foo.lrc"));
    } else {
        // The hook runs before each move with its source and destination. A returned text makes
        // that move fail with it; std::nullopt lets the move go on. cleanup() clears it after the
        // test.
        TrackNamer::setMoveFault([&](const QString& source, const QString& destination) -> std::optional<QString> {
            ++calls;
            const QString name = QFileInfo(source).fileName();
            if (fault == "appear" && name == "001 - Foo.lrc") {
                writeFile(destination, "appeared");
                return std::nullopt;
            }
            if (name == "001 - Foo.lrc")
                return QString("disk on fire");
            if (fault == "fail back" && name == "Bar lyrics.txt")
                return QString("still on fire");
            return std::nullopt;
        });
    }
    const TrackNamer::Outcome outcome = TrackNamer::perform(plan);
    QCOMPARE(outcome.lines(), problems);
    QCOMPARE(::codes(outcome), codes);
    // Nothing counts as renamed when the track ends under its old names or split.
    QCOMPARE(outcome.renamed, 0);
    QCOMPARE(listing(dir), after);
    // Left split, the track counts where its first file to move is.
    QCOMPARE(outcome.moved, QList<bool>({ fault == "fail back" }));
    if (fault == "appear")
        QCOMPARE(readFile(dir + "/Bar.lrc"), QByteArray("appeared"));
    if (fault != "vanish")
        QCOMPARE(calls, 3); // two moves forward, one back
    if (fault != "fail back")
        QCOMPARE(readFile(dir + "/001 - Foo lyrics.txt"), QByteArray("001 - Foo lyrics.txt"));
}

void TestTrackNamer::performNothingToChange()
{
    // Blue's sidecar gives the title "Blue", Red's stem gives "Red", and the typed "01 - Green"
    // equals its own stem, so no track changes name.
    const QString dir = folder({ "Blue.mp3", "Blue lyrics.txt", "Red.mp3", "01 - Green.mp3" });
    // Replaces the bytes folder() wrote with a sidecar naming the track "Blue".
    QVERIFY(writeFile(dir + "/Blue lyrics.txt", "Title: Blue\n\nla"));
    const QList<Rename> plan = TrackNamer::plan(dir, "clean", std::nullopt, { { "01 - Green", "01 - Green" } });
    QCOMPARE(plan.size(), 3);
    for (const Rename& r : plan)
        QVERIFY(!r.changes());
    const QStringList before = listing(dir);
    const TrackNamer::Outcome outcome = TrackNamer::perform(plan);
    QCOMPARE(outcome.renamed, 0);
    QCOMPARE(outcome.lines(), QStringList());
    // Tracks that need no change count as in place.
    QCOMPARE(outcome.moved, QList<bool>({ true, true, true }));
    QCOMPARE(listing(dir), before);
    // A plan that changes nothing writes no stem record.
    QVERIFY(!QFileInfo::exists(dir + "/" + StemRecord::fileName));
    // Canonically equal stems change nothing either: the files keep the
    // old form of the stem, which is not the new one to the letter.
    QVERIFY(!(Rename { "Cafe\u0301", "Caf\u00e9", {} }).changes());
    // A difference in letter case alone is a change.
    QVERIFY((Rename { "cafe", "Cafe", {} }).changes());
    QVERIFY(writeFile(dir + "/Cafe\u0301.mp3", "cafe"));
    // Two hand-made renames: one to a canonically equal stem, with a file, and one with no files
    // at all.
    const TrackNamer::Outcome canonical = TrackNamer::perform(
        { Rename { "Cafe\u0301", "Caf\u00e9", { QUrl::fromLocalFile(dir + "/Cafe\u0301.mp3") } }, Rename { "Gone", "Went", {} } });
    QCOMPARE(canonical.renamed, 0);
    // The test expects moved to be false for the canonical rename and true for the rename with no
    // files.
    QCOMPARE(canonical.moved, QList<bool>({ false, true }));
    QCOMPARE(readFile(dir + "/Cafe\u0301.mp3"), QByteArray("cafe"));
}

void TestTrackNamer::performWaitsForNamesFreedByTheSamePlan()
{
    // "A" takes the name "B" leaves; "C" and "D" swap, which cannot be done.
    const QString dir = folder({ "A.mp3", "A lyrics.txt", "B.mp3", "C.mp3", "D.mp3" });
    const QList<Rename> plan = TrackNamer::plan(dir, "clean", std::nullopt,
                                                { { "A", "B" }, { "B", "E" }, { "C", "D" }, { "D", "C" } });
    // Typed names are used as given, with no clash numbers, so the swap is left for perform() to
    // meet.
    QCOMPARE(stems(plan, true), QStringList({ "B", "E", "D", "C" }));
    const TrackNamer::Outcome outcome = TrackNamer::perform(plan);
    // Each of the swapped pair finds its target held by the other and stays put. Problems are
    // listed in plan order.
    QCOMPARE(outcome.lines(), QStringList({ "D.mp3 already exists", "C.mp3 already exists" }));
    // Three files move: A's two, once B has left "B.mp3", and B's one.
    QCOMPARE(outcome.renamed, 3);
    QCOMPARE(outcome.moved, QList<bool>({ true, true, false, false }));
    QCOMPARE(listing(dir), QStringList({ "B lyrics.txt", "B.mp3", "C.mp3", "D.mp3", "E.mp3" }));
    QCOMPARE(readFile(dir + "/B.mp3"), QByteArray("A.mp3"));
    QCOMPARE(readFile(dir + "/B lyrics.txt"), QByteArray("A lyrics.txt"));
    QCOMPARE(readFile(dir + "/E.mp3"), QByteArray("B.mp3"));
    QCOMPARE(readFile(dir + "/C.mp3"), QByteArray("C.mp3"));
}

void TestTrackNamer::performRefusesWhatIsNoPlainName_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QStringList>("problems");
    QTest::addColumn<QStringList>("codes");
    // Each file is refused on its own, in the order given, with the full name it would have had.
    QTest::newRow("a parent folder") << "t1" << "../x"
                                     << QStringList { "t1 lyrics.txt: \"../x lyrics.txt\" is not a file name",
                                                      "t1.mp3: \"../x.mp3\" is not a file name" }
                                     << QStringList { "notAFileName", "notAFileName" };
    QTest::newRow("a sub-folder") << "t1" << "a/b"
                                  << QStringList { "t1 lyrics.txt: \"a/b lyrics.txt\" is not a file name",
                                                   "t1.mp3: \"a/b.mp3\" is not a file name" }
                                  << QStringList { "notAFileName", "notAFileName" };
    QTest::newRow("a hidden name") << "t1" << ".x"
                                   << QStringList { "t1 lyrics.txt: \".x lyrics.txt\" is not a file name",
                                                    "t1.mp3: \".x.mp3\" is not a file name" }
                                   << QStringList { "notAFileName", "notAFileName" };
    // 252 letters plus ".mp3" make 256 bytes, and plus " lyrics.txt" they make 263.
    QTest::newRow("over the byte limit") << "t1" << QString(252, 'x')
                                         << QStringList { "t1 lyrics.txt: \"" + QString(252, 'x') + " lyrics.txt\" is not a file name",
                                                          "t1.mp3: \"" + QString(252, 'x') + ".mp3\" is not a file name" }
                                         << QStringList { "notAFileName", "notAFileName" };
    // The rename's old stem is "u1", but its files begin with "t1", so they are not its files.
    QTest::newRow("files of another track") << "u1" << "x"
                                            << QStringList { "t1 lyrics.txt: the name does not begin with \"u1\"",
                                                             "t1.mp3: the name does not begin with \"u1\"" }
                                            << QStringList { "notItsName", "notItsName" };
}

void TestTrackNamer::performRefusesWhatIsNoPlainName()
{
    // Renames made by hand, not by plan().
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QStringList, problems);
    QFETCH(QStringList, codes);
    const QString dir = folder({ "t1.mp3", "t1 lyrics.txt" });
    // A real "a" folder makes "a/b" a place a file could go. The checks below show that nothing
    // went there or into the parent.
    QDir().mkpath(dir + "/a");
    const QList<QUrl> files = { QUrl::fromLocalFile(dir + "/t1 lyrics.txt"), QUrl::fromLocalFile(dir + "/t1.mp3") };
    const Rename rename { from, to, files };
    const TrackNamer::Outcome outcome = TrackNamer::perform({ rename });
    QCOMPARE(outcome.lines(), problems);
    QCOMPARE(::codes(outcome), codes);
    QCOMPARE(outcome.renamed, 0);
    // Nothing moved, so the track does not count as in place.
    QCOMPARE(outcome.moved, QList<bool>({ false }));
    QCOMPARE(listing(dir), QStringList({ "a", "t1 lyrics.txt", "t1.mp3" }));
    QCOMPARE(listing(dir + "/a"), QStringList());
    QCOMPARE(listing(QFileInfo(dir).absolutePath()).filter("x.mp3"), QStringList());
}

void TestTrackNamer::performKeepsClipRecord()
{
    const QString dir = folder({ "001 - Foo.mp3", "001 - Foo lyrics.txt", "002 - Baz.mp3", "003 - Qux.mp3" });
    {
        StemRecord record(dir);
        QVERIFY(record.set("clip-1", "001 - Foo"));
        QVERIFY(record.set("clip-2", "002 - Baz"));
        QVERIFY(record.set("clip-3", "003 - Qux"));
        QCOMPARE(record.save(), std::nullopt);
    }
    QVERIFY(QDir().mkdir(dir + "/Kept.mp3")); // in the way, and no track
    // Baz would take "Kept"; the other two tracks move.
    const QList<Rename> plan = TrackNamer::plan(dir, "clean", std::nullopt,
                                                { { "001 - Foo", "Bar" }, { "002 - Baz", "Kept" }, { "003 - Qux", "qux" } });
    const TrackNamer::Outcome outcome = TrackNamer::perform(plan);
    QCOMPARE(outcome.lines(), QStringList({ "Kept.mp3 already exists" }));
    // Foo's two files and Qux's one.
    QCOMPARE(outcome.renamed, 3);

    // The record is read again from disk. Clips that moved point at their new stems, and the
    // blocked one keeps its old stem.
    const StemRecord record(dir);
    QCOMPARE(record.stem("clip-1"), std::optional<QString>("Bar"));
    QCOMPARE(record.stem("clip-2"), std::optional<QString>("002 - Baz")); // did not move
    QCOMPARE(record.stem("clip-3"), std::optional<QString>("qux"));
    // The next download of the clip finds its files under the new stem.
    TrackStems next(dir);
    // stemFor is asked with the title "Foo" at index 0 and answers with the recorded "Bar".
    QCOMPARE(next.stemFor("clip-1", "Foo", 0), QString("Bar"));
}

// What stands at the record's name is read without waiting and without
// following a link; a stem in it that is no plain name of the folder is left
// out, told, and the record written again without it. The rename goes on.
void TestTrackNamer::performReadsTheRecordSafely_data()
{
    QTest::addColumn<QString>("record"); // "pipe", "link", or a stem recorded for clip-9
    QTest::addColumn<QStringList>("problems");
    // A pipe or a link where the record should be adds no problem line, and the rename still
    // happens.
    QTest::newRow("a pipe at the record's name") << "pipe" << QStringList();
    QTest::newRow("a link at the record's name") << "link" << QStringList();
    // A recorded stem with a "/" or a leading dot is dropped, each reported with its reason.
    QTest::newRow("a stem above the folder") << "../x"
        << QStringList { "Left out of the folder's track record: \"../x\" has a \"/\" in it." };
    QTest::newRow("a hidden stem") << ".x"
        << QStringList { "Left out of the folder's track record: \".x\" starts with a dot." };
}

void TestTrackNamer::performReadsTheRecordSafely()
{
    QFETCH(QString, record);
    QFETCH(QStringList, problems);
    const QString dir = folder({ "001 - Foo.mp3" });
    const QString recordPath = dir + "/" + StemRecord::fileName;
    // A file outside the folder for the link to point at, holding a record that names clip-1.
    const QString elsewhere = QFileInfo(dir).absolutePath() + "/elsewhere.json";
    const QByteArray elsewhereBytes = R"({"version":1,"stems":{"clip-1":"001 - Foo"}})";
    if (record == "pipe") {
        QCOMPARE(::mkfifo(QFile::encodeName(recordPath).constData(), 0600), 0);
    } else if (record == "link") {
        QVERIFY(writeFile(elsewhere, elsewhereBytes));
        // QFile::link makes a symbolic link.
        QVERIFY(QFile::link(elsewhere, recordPath));
    } else {
        // A version-1 record with two stems: clip-1's real one and this row's bad one for clip-9.
        QVERIFY(writeFile(recordPath, QJsonDocument(QJsonObject { { "version", 1 },
            { "stems", QJsonObject { { "clip-1", "001 - Foo" }, { "clip-9", record } } } }).toJson()));
    }
    // A pipe read with a blocking open would hold this call for good.
    const TrackNamer::Outcome outcome = TrackNamer::perform(TrackNamer::plan(dir, "clean", std::nullopt, { { "001 - Foo", "Bar" } }));
    QCOMPARE(outcome.lines(), problems);
    // The rename goes on whatever stands at the record's name.
    QCOMPARE(outcome.renamed, 1);
    QVERIFY(QFile::exists(dir + "/Bar.mp3"));
    if (record == "link") {
        // The link leads nowhere the rename looks: the file it names is untouched.
        QCOMPARE(readFile(elsewhere), elsewhereBytes);
    } else if (record != "pipe") {
        const StemRecord after(dir);
        QCOMPARE(after.stem("clip-1"), std::optional<QString>("Bar"));
        // clip-9 is gone from the record written back, and reading that record again drops nothing
        // more.
        QCOMPARE(after.stem("clip-9"), std::nullopt);
        QCOMPARE(after.dropped(), QStringList());
    }
}

void TestTrackNamer::performRefusesStemOfAnotherClip()
{
    // clip-2's files are gone, but its next download comes back to "Bar".
    const QString dir = folder({ "001 - Foo.mp3" });
    {
        StemRecord record(dir);
        QVERIFY(record.set("clip-1", "001 - Foo"));
        QVERIFY(record.set("clip-2", "Bar"));
        QCOMPARE(record.save(), std::nullopt);
    }
    // "BAR" differs from clip-2's recorded "Bar" only in case, and is still refused.
    const QList<Rename> plan = TrackNamer::plan(dir, "clean", std::nullopt, { { "001 - Foo", "BAR" } });
    const TrackNamer::Outcome outcome = TrackNamer::perform(plan);
    QCOMPARE(outcome.lines(), QStringList({ "BAR: the name is kept for another track of this folder" }));
    QCOMPARE(codes(outcome), QStringList({ "keptForAnother" }));
    QCOMPARE(outcome.renamed, 0);
    QCOMPARE(listing(dir), QStringList({ "001 - Foo.mp3" }));
    // Nothing moved, so the record keeps clip-1 at its old stem.
    QCOMPARE(StemRecord(dir).stem("clip-1"), std::optional<QString>("001 - Foo"));
}

void TestTrackNamer::performWaitsForANameTakenAtTheMove()
{
    // "C.mp3" appears only once the folder has been looked at, just before
    // "A" moves onto it: the rename itself finds it taken. "A" then waits,
    // like a track whose name was taken from the start, and moves once the
    // hand-made second rename has taken that file away.
    const QString dir = folder({ "A.mp3", "A lyrics.txt" });
    // A hand-made plan. The second rename's "C.mp3" does not exist when the plan is made.
    const QList<Rename> plan = {
        Rename { "A", "C", { QUrl::fromLocalFile(dir + "/A lyrics.txt"), QUrl::fromLocalFile(dir + "/A.mp3") } },
        Rename { "C", "E", { QUrl::fromLocalFile(dir + "/C.mp3") } },
    };
    int appeared = 0;
    // On the first call for "A.mp3", the hook creates "C.mp3" at the destination. Later calls
    // write nothing but still count.
    TrackNamer::setMoveFault([&](const QString& source, const QString& destination) -> std::optional<QString> {
        if (QFileInfo(source).fileName() == "A.mp3" && appeared++ == 0)
            writeFile(destination, "appeared");
        return std::nullopt;
    });
    const TrackNamer::Outcome outcome = TrackNamer::perform(plan);
    QCOMPARE(outcome.lines(), QStringList());
    // A's two files plus the file that appeared, now moved to "E.mp3".
    QCOMPARE(outcome.renamed, 3);
    QCOMPARE(outcome.moved, QList<bool>({ true, true }));
    // The hook ran twice for "A.mp3": once when the name was found taken, and once for the move
    // that succeeded.
    QCOMPARE(appeared, 2);
    QCOMPARE(listing(dir), QStringList({ "C lyrics.txt", "C.mp3", "E.mp3" }));
    QCOMPARE(readFile(dir + "/C.mp3"), QByteArray("A.mp3"));
    QCOMPARE(readFile(dir + "/C lyrics.txt"), QByteArray("A lyrics.txt"));
    QCOMPARE(readFile(dir + "/E.mp3"), QByteArray("appeared"));
}

void TestTrackNamer::performLooksAtANameTakenInAnotherCase()
{
    // "bar.mp3" is another file under the new name in other letters: a
    // clash on a file system that ignores case, none on one that does not.
    const QString dir = folder({ "001 - Foo.mp3", "bar.mp3" });
    // Looking the file up under another case tells whether this file system ignores case.
    const bool ignoresCase = QFileInfo::exists(dir + "/BAR.mp3");
    const Rename rename { "001 - Foo", "Bar", { QUrl::fromLocalFile(dir + "/001 - Foo.mp3") } };
    const TrackNamer::Outcome outcome = TrackNamer::perform({ rename });
    if (ignoresCase) {
        QCOMPARE(outcome.lines(), QStringList({ "Bar.mp3 already exists" }));
        QCOMPARE(outcome.renamed, 0);
        QCOMPARE(readFile(dir + "/001 - Foo.mp3"), QByteArray("001 - Foo.mp3"));
    } else {
        QCOMPARE(outcome.lines(), QStringList());
        QCOMPARE(outcome.renamed, 1);
        QCOMPARE(listing(dir), QStringList({ "Bar.mp3", "bar.mp3" }));
        QCOMPARE(readFile(dir + "/Bar.mp3"), QByteArray("001 - Foo.mp3"));
    }
    // The other file is left untouched in either case.
    QCOMPARE(readFile(dir + "/bar.mp3"), QByteArray("bar.mp3"));
}

void TestTrackNamer::performManyTracksMoveWholeOrNotAtAll()
{
    // A folder of 300 tracks, two files each, every one recorded for its
    // clip. One new name is taken before the run, one is taken by a file
    // that appears while the run goes, and a third track's second move fails.
    const int count = 300;
    QStringList files;
    QHash<QString, QString> overrides;
    for (int i = 0; i < count; ++i) {
        // Zero-padded to three digits, so the plan lists tracks 0 to 299 in order, and
        // outcome.moved.at(i) belongs to track i.
        const QString stem = QString::asprintf("%03d - take", i);
        files << stem + ".mp3" << stem + " lyrics.txt";
        // Each track is typed a new name, "Night Drive" and its number, which the plan uses whole.
        overrides.insert(stem, QString("Night Drive %1").arg(i));
    }
    const QString dir = folder(files);
    {
        StemRecord record(dir);
        for (int i = 0; i < count; ++i)
            QVERIFY(record.set(QString("clip-%1").arg(i), QString::asprintf("%03d - take", i)));
        QCOMPARE(record.save(), std::nullopt);
    }
    const QList<Rename> plan = TrackNamer::plan(dir, "clean", std::nullopt, overrides);
    QCOMPARE(plan.size(), count);
    // Written after planning, so the plan does not see it; it blocks track 57 only where the file
    // system ignores case.
    QVERIFY(writeFile(dir + "/NIGHT DRIVE 57 lyrics.txt", "in the way")); // another letter case
    // True when the uppercase file is found under the mixed-case name, that is, when names ignore
    // case.
    const bool ignoresCase = QFileInfo::exists(dir + "/Night Drive 57 lyrics.txt");
    QVERIFY(writeFile(dir + "/Night Drive 58 lyrics.txt", "in the way"));
    TrackNamer::setMoveFault([&](const QString& source, const QString& destination) -> std::optional<QString> {
        const QString name = QFileInfo(source).fileName();
        // Creates the .mp3 destination of track 120 just before its move, so that move finds the
        // name taken.
        if (name == "120 - take.mp3")
            writeFile(destination, "appeared");
        // Track 200's .mp3 move fails; its lyrics file, moved first, has to go back.
        if (name == "200 - take.mp3")
            return QString("disk on fire");
        return std::nullopt;
    });
    const TrackNamer::Outcome outcome = TrackNamer::perform(plan);

    QStringList problems;
    if (ignoresCase)
        problems << "Night Drive 57 lyrics.txt already exists";
    problems << "Night Drive 58 lyrics.txt already exists"
             << "Night Drive 120.mp3 already exists"
             << "200 - take.mp3: disk on fire";
    QStringList stayed = { "120", "200", "58" };
    if (ignoresCase)
        stayed << "57";
    // Problems from different tracks are compared sorted, so their order is left open.
    std::sort(problems.begin(), problems.end());
    QStringList sorted = outcome.lines();
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(sorted, problems);
    // Every track that did not stay moved both its files.
    QCOMPARE(outcome.renamed, 2 * (count - int(stayed.size())));
    QCOMPARE(outcome.moved.size(), count);
    for (int i = 0; i < count; ++i)
        QCOMPARE(outcome.moved.at(i), !stayed.contains(QString::number(i)));

    const StemRecord record(dir);
    // The blocking files stay in the folder beside the tracks, each under the name it was written
    // with.
    QStringList expected = { "NIGHT DRIVE 57 lyrics.txt", "Night Drive 120.mp3", "Night Drive 58 lyrics.txt" };
    for (int i = 0; i < count; ++i) {
        const QString old = QString::asprintf("%03d - take", i);
        const bool stays = stayed.contains(QString::number(i));
        const QString stem = stays ? old : QString("Night Drive %1").arg(i);
        expected << stem + ".mp3" << stem + " lyrics.txt";
        QCOMPARE(record.stem(QString("clip-%1").arg(i)), std::optional<QString>(stem));
        // Whatever name a track ended under, each file still holds its original bytes.
        QCOMPARE(readFile(dir + "/" + stem + ".mp3"), (old + ".mp3").toUtf8());
        QCOMPARE(readFile(dir + "/" + stem + " lyrics.txt"), (old + " lyrics.txt").toUtf8());
    }
    expected.removeDuplicates();
    expected.sort();
    QCOMPARE(listing(dir), expected); // nothing else left behind, no temporary names
    // The file that appeared during the run is left where it appeared, untouched.
    QCOMPARE(readFile(dir + "/Night Drive 120.mp3"), QByteArray("appeared"));
}

VELORAN_TEST_MAIN(TestTrackNamer)
#include "tst_tracknamer.moc"
