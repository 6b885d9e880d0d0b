// The library index: kinds, track keys, one folder read into rows, the
// platform names a mastered copy carries, and breadcrumbs.
#include "support/TestMain.h"

#include "service/Library.h"
#include "service/PlatformNames.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Library::Asset;

// Lets addColumn and QFETCH carry std::optional<Asset>, which the classify rows use to express "no
// kind".
Q_DECLARE_METATYPE(std::optional<Library::Asset>)

namespace {

// Makes a file of `size` bytes whose modification time is `secs` after 2024-01-01.
bool makeFile(const QString& path, int size = 10, int secs = 0)
{
    // Makes the parent folders first, so callers can write straight into "Mastered/" or
    // "x/videos/".
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(size, 'x')) != size)
        return false;
    // Closing flushes the buffered bytes before the time is set, so the write cannot move the time
    // afterwards.
    f.close();
    // Fixed UTC times keep the date checks independent of the clock and the time zone; for
    // example, secs 500 gives 00:08:20.
    const QDateTime when = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).addSecs(secs);
    // Reopened with ReadWrite, because WriteOnly would truncate the bytes just written.
    if (!f.open(QIODevice::ReadWrite))
        return false;
    return f.setFileTime(when, QFileDevice::FileModificationTime);
}

// Keeps the order that read returned, so callers can check the order of rows.
QStringList names(const QList<Library::Entry>& entries)
{
    QStringList out;
    for (const auto& e : entries)
        out << e.name;
    return out;
}

// Sorts the names, so these checks ignore order within a kind; eachKindsFilesInNameOrder uses its
// own unsorted lambda for that.
QStringList fileNames(const QList<QUrl>& urls)
{
    QStringList out;
    for (const QUrl& u : urls)
        out << u.fileName();
    out.sort();
    return out;
}

} // namespace

// Covers Library::read grouping files into track rows by trackKey, classify by extension and
// folder name, name order, breadcrumbs, byte-level names and PlatformNames.
class TestLibrary : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void platformNames();
    void everyMasteredCopyJoinsItsTrack_data();
    void everyMasteredCopyJoinsItsTrack();
    void classify_data();
    void classify();
    void trackKey_data();
    void trackKey();
    void assetTable();
    void fourFilesMakeOneTrack();
    void trackListIsNoTrack();
    void eachKindsFilesInNameOrder();
    void masteredAndVideosFolders();
    void foldersFirstInNaturalOrder();
    void compareNames_data();
    void compareNames();
    void missingKinds();
    void unreadableAndMissingFolders();
    void crumbs_data();
    void crumbs();
    void rawNames_data();
    void rawNames();
    void unusableNamesAreLeftOut();

private:
    QString freshDir();
    // One temporary root; freshDir makes the numbered subfolders d1, d2 and so on under it.
    QTemporaryDir m_dir;
    int m_counter = 0;
};

// Returns the path of a new, already created, empty folder.
QString TestLibrary::freshDir()
{
    const QString path = m_dir.filePath(QString("d%1").arg(++m_counter));
    QDir().mkpath(path);
    return path;
}

// There are sixteen names in a fixed order, and contains matches letter case exactly. fileNameForm
// leaves names without '/' unchanged, and all sixteen forms stay distinct.
void TestLibrary::platformNames()
{
    const QStringList& all = PlatformNames::all();
    QCOMPARE(all.size(), 16);
    QCOMPARE(all.first(), QString("Spotify"));
    QCOMPARE(all.at(3), QString("YouTube / YouTube Music"));
    QCOMPARE(all.at(9), QString("Instagram / Reels"));
    QCOMPARE(all.at(11), QString("X"));
    QCOMPARE(all.last(), QString("Broadcast (ATSC A/85)"));
    QVERIFY(PlatformNames::contains("Apple Music"));
    QVERIFY(!PlatformNames::contains("apple music"));

    QSet<QString> forms;
    for (const QString& name : all) {
        const QString form = PlatformNames::fileNameForm(name);
        // Each form must work as one path component, so it may hold no separator and no NUL.
        QVERIFY2(!form.contains('/') && !form.contains(QChar(0)), qPrintable(form));
        if (!name.contains('/'))
            QCOMPARE(form, name);
        forms.insert(form);
    }
    QCOMPARE(forms.size(), 16); // no two targets share a file name
    // Only the slash becomes '_'; the parentheses inside the name stay.
    QCOMPARE(PlatformNames::fileNameForm("Broadcast (ATSC A/85)"), QString("Broadcast (ATSC A_85)"));
    // The stem, a space, the file-name form in parentheses, a dot and the extension.
    QCOMPARE(PlatformNames::masteredFileName("001 - Song", "Instagram / Reels", "flac"),
             QString("001 - Song (Instagram _ Reels).flac"));
}

// One row per platform, so each target is checked on its own.
void TestLibrary::everyMasteredCopyJoinsItsTrack_data()
{
    QTest::addColumn<QString>("platform");
    for (const QString& name : PlatformNames::all())
        QTest::newRow(qPrintable(name)) << name;
}

void TestLibrary::everyMasteredCopyJoinsItsTrack()
{
    // The mastering tools write this name into the Mastered folder; read back,
    // it must be a real file there and join the track of its source.
    QFETCH(QString, platform);
    const QString folder = freshDir() + "/Mastered";
    const QString name = PlatformNames::masteredFileName("007 - Song (Live)", platform, "wav");
    QVERIFY(makeFile(folder + "/" + name));
    QVERIFY(makeFile(folder + "/007 - Song (Live).flac"));
    // Only the trailing platform name is removed; "(Live)" is not one and stays.
    QCOMPARE(Library::trackKey(name), QString("007 - Song (Live)"));

    // The folder is named "Mastered", so both the wav and the flac read as mastered copies of one
    // track.
    const Library::Contents c = Library::read(folder);
    QCOMPARE(names(c.entries), QStringList{"007 - Song (Live)"});
    QStringList expected{"007 - Song (Live).flac", name};
    expected.sort();
    QCOMPARE(fileNames(c.entries.at(0).files.value(Asset::mastered)), expected);
}

// The kind comes from the extension without letter case. A folder named exactly "Mastered" or
// "Videos" narrows what counts, while lower-case names of those folders get the ordinary rules.
void TestLibrary::classify_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("folder"); // null: no folder name
    QTest::addColumn<std::optional<Asset>>("kind");
    // A default QString is null, and classify below turns it into std::nullopt; an empty non-null
    // string would be passed as a folder name.
    const QString none;
    const std::optional<Asset> nothing;

    QTest::newRow("mp3") << "Song.mp3" << none << std::optional(Asset::audio);
    QTest::newRow("upper-case extension") << "Song.MP3" << none << std::optional(Asset::audio);
    QTest::newRow("aac") << "a.aac" << none << std::optional(Asset::audio);
    QTest::newRow("wav outside Mastered") << "Song (Spotify).wav" << none << std::optional(Asset::audio);
    QTest::newRow("jpeg") << "cover.JPeG" << none << std::optional(Asset::artwork);
    QTest::newRow("webp") << "cover.webp" << none << std::optional(Asset::artwork);
    QTest::newRow("txt") << "Song lyrics.txt" << none << std::optional(Asset::lyrics);
    QTest::newRow("lrc") << "Song.lrc" << none << std::optional(Asset::timed);
    QTest::newRow("mp4") << "Song.mp4" << none << std::optional(Asset::video);
    QTest::newRow("pdf") << "notes.pdf" << none << nothing;
    QTest::newRow("no extension") << "README" << none << nothing;
    // ".part" is the last extension, so a download in progress has no kind.
    QTest::newRow("download in progress") << "001 - Song.mp3.part" << none << nothing;
    QTest::newRow("Mastered wav") << "Song (Spotify).wav" << "Mastered" << std::optional(Asset::mastered);
    QTest::newRow("Mastered m4a") << "Song.m4a" << "Mastered" << std::optional(Asset::mastered);
    // Inside "Mastered", an mp3 and a jpg get no kind, although elsewhere they are audio and
    // artwork.
    QTest::newRow("Mastered mp3") << "Song.mp3" << "Mastered" << nothing;
    QTest::newRow("Mastered jpg") << "Song.jpg" << "Mastered" << nothing;
    QTest::newRow("Videos mov") << "Song.MOV" << "Videos" << std::optional(Asset::video);
    QTest::newRow("Videos jpg") << "cover.jpg" << "Videos" << nothing;
    QTest::newRow("lower-case videos") << "cover.jpg" << "videos" << std::optional(Asset::artwork);
    QTest::newRow("lower-case mastered") << "Song.wav" << "mastered" << std::optional(Asset::audio);
}

void TestLibrary::classify()
{
    QFETCH(QString, file);
    QFETCH(QString, folder);
    QFETCH(std::optional<Asset>, kind);
    // A null folder column means no folder name; any other value, even an empty one, is passed on.
    const std::optional<QString> folderName = folder.isNull() ? std::nullopt : std::optional(folder);
    QCOMPARE(Library::classify(QUrl::fromLocalFile("/music/" + file), folderName), kind);
}

// The key is the name without its last extension and without a trailing " lyrics" on a .txt file.
// It also loses one trailing platform name in parentheses, matched with exact case, with or
// without a space before it and in either slash form. White space around the key is trimmed.
void TestLibrary::trackKey_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("key");
    QTest::newRow("plain") << "001 - Song.mp3" << "001 - Song";
    QTest::newRow("lyrics") << "001 - Song lyrics.txt" << "001 - Song";
    QTest::newRow("Lyrics capitalised") << "Song Lyrics.txt" << "Song Lyrics";
    QTest::newRow("not a platform") << "Song (Live).mp3" << "Song (Live)";
    // Only one platform name is removed, so "(Live)" stays.
    QTest::newRow("platform after another") << "Song (Live) (Spotify).wav" << "Song (Live)";
    QTest::newRow("platform then lyrics") << "Song (Spotify) lyrics.txt" << "Song";
    QTest::newRow("one letter platform") << "Song (X).flac" << "Song";
    // The platform match is case-sensitive, as PlatformNames::contains is.
    QTest::newRow("letter case of platform") << "Song (spotify).wav" << "Song (spotify)";
    QTest::newRow("no space") << "Song(Tidal).wav" << "Song";
    QTest::newRow("spaces trimmed") << "  Song \t (Deezer).wav" << "Song";
    QTest::newRow("name with a slash as is") << "Song (YouTube / YouTube Music).wav" << "Song";
    QTest::newRow("slash in file-name form") << "Song (YouTube _ YouTube Music).wav" << "Song";
    QTest::newRow("EBU") << "Song (Broadcast (EBU R128)).wav" << "Song";
    QTest::newRow("ATSC") << "Song (Broadcast (ATSC A_85)).wav" << "Song";
    // The platform name must end the name; with text after it, the whole name is the key.
    QTest::newRow("platform not last") << "Song (Spotify) mix.wav" << "Song (Spotify) mix";
    // Only the last dot starts the extension.
    QTest::newRow("only dots kept") << "Mr. Blue.mp3" << "Mr. Blue";
    QTest::newRow("no extension") << "Song" << "Song";
    // " lyrics" is removed only from .txt names and only once, so all four of these files share
    // the key "Sad lyrics".
    QTest::newRow("title ending in lyrics: audio") << "Sad lyrics.mp3" << "Sad lyrics";
    QTest::newRow("title ending in lyrics: art") << "Sad lyrics.jpg" << "Sad lyrics";
    QTest::newRow("title ending in lyrics: sidecar") << "Sad lyrics lyrics.txt" << "Sad lyrics";
    QTest::newRow("title ending in lyrics: master") << "Sad lyrics (Spotify).wav" << "Sad lyrics";
}

void TestLibrary::trackKey()
{
    QFETCH(QString, file);
    QFETCH(QString, key);
    QCOMPARE(Library::trackKey(file), key);
}

// There are six kinds in a fixed order. fromRawValue maps each raw value back to its kind and
// matches case exactly.
void TestLibrary::assetTable()
{
    const QList<Asset>& all = Library::AssetInfo::allCases();
    QCOMPARE(all.size(), 6);
    QStringList raw, labels, symbols;
    for (Asset a : all) {
        raw << Library::AssetInfo::rawValue(a);
        labels << Library::AssetInfo::label(a);
        symbols << Library::AssetInfo::symbol(a);
        QCOMPARE(Library::AssetInfo::fromRawValue(raw.last()), std::optional(a));
        // classify must recognise every listed extension; mastered ones count only under
        // "Mastered", hence the folder argument for that kind.
        for (const QString& ext : Library::AssetInfo::extensions(a))
            QCOMPARE(Library::classify(QUrl::fromLocalFile("/x/a." + ext),
                                       a == Asset::mastered ? std::optional<QString>("Mastered") : std::nullopt)
                         .has_value(), true);
    }
    QCOMPARE(raw, QStringList({"audio", "artwork", "lyrics", "timed", "mastered", "video"}));
    QCOMPARE(labels, QStringList({"Audio", "Art", "Lyrics", "Timed lyrics", "Mastered", "Video"}));
    QCOMPARE(symbols.join(""), QString::fromUtf8("♪▦¶◷◎▶"));
    QCOMPARE(Library::AssetInfo::fromRawValue("Audio"), std::nullopt);
}

// Only media files form the row: the pdf, the name without an extension and the dot-files are left
// out. The dangling link still adds artwork.
void TestLibrary::fourFilesMakeOneTrack()
{
    const QString dir = freshDir();
    QVERIFY(makeFile(dir + "/001 - Song.mp3", 4000, 30));
    QVERIFY(makeFile(dir + "/001 - Song.jpg", 300, 500));
    QVERIFY(makeFile(dir + "/001 - Song lyrics.txt", 20, 10));
    QVERIFY(makeFile(dir + "/001 - Song.lrc", 7, 20));
    QVERIFY(makeFile(dir + "/notes.pdf"));
    QVERIFY(makeFile(dir + "/README"));
    QVERIFY(makeFile(dir + "/.DS_Store"));
    QVERIFY(makeFile(dir + "/.hidden.mp3"));
    // A link to nothing: its kind counts, its size and date are unknown.
    QVERIFY(QFile::link(dir + "/gone.png", dir + "/001 - Song.png"));

    const Library::Contents c = Library::read(QUrl::fromLocalFile(dir));
    QVERIFY(!c.unreadable);
    QCOMPARE(c.entries.size(), 1);
    const Library::Entry& t = c.entries.at(0);
    QCOMPARE(t.kind, Library::Entry::Kind::track);
    QCOMPARE(t.name, QString("001 - Song"));
    QCOMPARE(t.has(), QSet<Asset>({Asset::audio, Asset::artwork, Asset::lyrics, Asset::timed}));
    QCOMPARE(fileNames(t.files.value(Asset::lyrics)), QStringList{"001 - Song lyrics.txt"});
    QCOMPARE(fileNames(t.files.value(Asset::artwork)), QStringList({"001 - Song.jpg", "001 - Song.png"}));
    // 4000 + 300 + 20 + 7 = 4327; the link and the skipped files add no bytes.
    QCOMPARE(t.bytes, 4327);
    QCOMPARE(c.bytes(), 4327);
    // The newest counted file is the jpg at 500 s, which is 00:08:20 UTC; the link has no known
    // date.
    QCOMPARE(t.modified, QDateTime(QDate(2024, 1, 1), QTime(0, 8, 20), Qt::UTC));
    QCOMPARE(t.childCount, 0);
    QVERIFY(!t.duration);
    // url is one of the track's own files, and allFiles lists the files of every kind.
    QVERIFY(t.allFiles().contains(t.url));
    QCOMPARE(fileNames(t.allFiles()), QStringList({"001 - Song lyrics.txt", "001 - Song.jpg", "001 - Song.lrc",
                                                   "001 - Song.mp3", "001 - Song.png"}));
    // Empty because the folder holds both audio and artwork.
    QVERIFY(c.missing.isEmpty());
}

void TestLibrary::trackListIsNoTrack()
{
    // The pipeline's Tracklist.txt lies beside the tracks; a track titled
    // "Tracklist" keeps its own sidecar, and a title ending in " lyrics"
    // keeps its files together.
    const QString dir = freshDir();
    QVERIFY(makeFile(dir + "/Tracklist.txt", 40));
    QVERIFY(makeFile(dir + "/Song.mp3", 100));
    QVERIFY(makeFile(dir + "/Tracklist.mp3", 100));
    QVERIFY(makeFile(dir + "/Tracklist lyrics.txt", 10));
    QVERIFY(makeFile(dir + "/Sad lyrics.mp3", 100));
    QVERIFY(makeFile(dir + "/Sad lyrics.jpg", 100));
    QVERIFY(makeFile(dir + "/Sad lyrics lyrics.txt", 10));
    const Library::Contents c = Library::read(dir);
    // Rows are in compareNames order, and the 40-byte Tracklist.txt forms no row of its own.
    QCOMPARE(names(c.entries), QStringList({"Sad lyrics", "Song", "Tracklist"}));
    QCOMPARE(fileNames(c.entries.at(0).allFiles()), QStringList({"Sad lyrics lyrics.txt", "Sad lyrics.jpg", "Sad lyrics.mp3"}));
    QCOMPARE(fileNames(c.entries.at(2).allFiles()), QStringList({"Tracklist lyrics.txt", "Tracklist.mp3"}));
    // 210 for "Sad lyrics", 100 for "Song" and 110 for "Tracklist" make 420; the Tracklist.txt
    // bytes belong to no row.
    QCOMPARE(c.bytes(), 420);
}

// Each kind's URL list is sorted by name, so the first file of a kind is fixed whatever order the
// directory lists.
void TestLibrary::eachKindsFilesInNameOrder()
{
    const QString dir = freshDir();
    // Made out of order, so the directory's own order is no help.
    for (const char* name : {"Song.webp", "Song.wav", "Song.jpg", "Song.ogg", "Song.png", "Song.aac", "Song.gif",
                             "Song.mp3", "Song.jpeg", "Song.flac", "Song.m4a"})
        QVERIFY(makeFile(dir + "/" + name));
    const Library::Contents c = Library::read(QUrl::fromLocalFile(dir));
    QCOMPARE(c.entries.size(), 1);
    const Library::Entry& t = c.entries.at(0);
    auto inOrder = [](const QList<QUrl>& urls) {
        QStringList out;
        for (const QUrl& u : urls)
            out << u.fileName();
        return out;
    };
    // The sort is within a kind: audio and artwork each get their own ascending list.
    QCOMPARE(inOrder(t.files.value(Asset::audio)),
             QStringList({"Song.aac", "Song.flac", "Song.m4a", "Song.mp3", "Song.ogg", "Song.wav"}));
    QCOMPARE(inOrder(t.files.value(Asset::artwork)),
             QStringList({"Song.gif", "Song.jpeg", "Song.jpg", "Song.png", "Song.webp"}));
}

// The same names are read in an ordinary folder, in "Mastered", in "Videos" and in a lower-case
// "videos", then the parent is read to check the folder rows.
void TestLibrary::masteredAndVideosFolders()
{
    const QString root = freshDir();
    // Beside each other in an ordinary folder: both are audio of one track.
    QVERIFY(makeFile(root + "/Song (Spotify).wav"));
    QVERIFY(makeFile(root + "/Song.mp3"));
    QVERIFY(makeFile(root + "/Song.MP4"));
    Library::Contents c = Library::read(root);
    QCOMPARE(names(c.tracks()), QStringList{"Song"});
    // Outside "Mastered", trackKey drops the platform suffix, so the wav joins "Song" as plain
    // audio.
    QCOMPARE(fileNames(c.tracks().at(0).files.value(Asset::audio)), QStringList({"Song (Spotify).wav", "Song.mp3"}));
    QCOMPARE(fileNames(c.tracks().at(0).files.value(Asset::video)), QStringList({"Song.MP4"}));

    // In "Mastered": the wav and the ATSC copy are mastered copies, the mp3 is skipped.
    const QString mastered = root + "/Mastered";
    QVERIFY(makeFile(mastered + "/Song (Spotify).wav", 100));
    QVERIFY(makeFile(mastered + "/Song (Broadcast (ATSC A_85)).wav", 50));
    QVERIFY(makeFile(mastered + "/Song.mp3", 9999));
    QVERIFY(makeFile(mastered + "/Other.flac", 1));
    // A trailing slash still names the "Mastered" folder.
    c = Library::read(QUrl::fromLocalFile(mastered + "/"));
    QCOMPARE(names(c.entries), QStringList({"Other", "Song"}));
    QCOMPARE(c.entries.at(1).has(), QSet<Asset>({Asset::mastered}));
    QCOMPARE(fileNames(c.entries.at(1).files.value(Asset::mastered)),
             QStringList({"Song (Broadcast (ATSC A_85)).wav", "Song (Spotify).wav"}));
    // 100 + 50 = 150; the 9999-byte mp3 is skipped and adds nothing.
    QCOMPARE(c.entries.at(1).bytes, 150);
    // Kinds are listed in table order; the mastered copies count as neither audio nor artwork.
    QCOMPARE(c.missing, QList<Asset>({Asset::audio, Asset::artwork}));

    // In "Videos": only videos count; in "videos" the ordinary rules apply.
    QVERIFY(makeFile(root + "/Videos/Song.mp4"));
    QVERIFY(makeFile(root + "/Videos/cover.jpg"));
    c = Library::read(root + "/Videos");
    QCOMPARE(names(c.entries), QStringList{"Song"});
    QCOMPARE(c.entries.at(0).has(), QSet<Asset>({Asset::video}));
    QVERIFY(makeFile(root + "/x/videos/Song.mp4"));
    QVERIFY(makeFile(root + "/x/videos/cover.jpg"));
    c = Library::read(root + "/x/videos");
    // Here the jpg forms its own row, "cover", which comes before "Song" once case is folded.
    QCOMPARE(names(c.entries), QStringList({"cover", "Song"}));
    QCOMPARE(c.entries.at(0).has(), QSet<Asset>({Asset::artwork}));

    // The folders are rows of the parent, with their visible item counts.
    QVERIFY(makeFile(mastered + "/.hidden.wav"));
    c = Library::read(root);
    QCOMPARE(names(c.folders()), QStringList({"Mastered", "Videos", "x"}));
    // These are the four visible files, including the mp3 that is no asset there. The count is of
    // items, not of the two tracks.
    QCOMPARE(c.folders().at(0).childCount, 4);
    // A folder row's only file is its own URL, with no bytes and the distantPast date.
    QCOMPARE(c.folders().at(0).allFiles(), QList<QUrl>{c.folders().at(0).url});
    QCOMPARE(c.folders().at(0).bytes, 0);
    QCOMPARE(c.folders().at(0).modified, Library::distantPast());
}

// "Album.mp3" is a directory, so it is a folder row and not audio.
void TestLibrary::foldersFirstInNaturalOrder()
{
    const QString dir = freshDir();
    for (const char* f : {"B", "a10", "a2", "Album.mp3"})
        QVERIFY(QDir(dir).mkdir(f));
    for (const char* f : {"Track 10.mp3", "Track 2.mp3", "track 1.mp3", "Track 2.jpg", "Zed.mp3", "Song.mp3", "song.jpg",
                          "Éclair.mp3"})
        QVERIFY(makeFile(dir + "/" + f));
    QVERIFY(makeFile(dir + "/a2/one.mp3"));
    QVERIFY(makeFile(dir + "/a2/.two.mp3"));
    QVERIFY(QDir(dir + "/a2").mkdir("sub"));

    const Library::Contents c = Library::read(dir);
    QCOMPARE(names(c.folders()), QStringList({"a2", "a10", "Album.mp3", "B"}));
    // One visible file and one subfolder; the dot-file is not counted.
    QCOMPARE(c.folders().at(0).childCount, 2);
    QCOMPARE(c.folders().at(2).kind, Library::Entry::Kind::folder);
    const QStringList tracks = names(c.tracks());
    // Eight files make seven tracks, because "Track 2.mp3" and "Track 2.jpg" share a key.
    QCOMPARE(tracks.size(), 7);
    // É sorts right after plain E, so "Éclair" comes before the S and T names.
    QCOMPARE(tracks.mid(0, 1), QStringList({QString::fromUtf8("Éclair")}));
    // "Song" and "song" are two tracks (keys are case-sensitive); letter case
    // alone puts them in one fixed order, whatever order the folder lists.
    QCOMPARE(tracks.mid(1, 2), QStringList({"Song", "song"}));
    // Case is folded and numbers compare by value, so "track 1" comes before "Track 2", and "Track
    // 2" before "Track 10".
    QCOMPARE(tracks.mid(3), QStringList({"track 1", "Track 2", "Track 10", "Zed"}));
    // Four folders and seven tracks make 11 rows, with every folder before any track: index 3 is
    // "B" and index 4 the first track.
    QCOMPARE(c.entries.size(), 11);
    QCOMPARE(c.entries.at(3).name, QString("B"));
    QCOMPARE(c.entries.at(4).kind, Library::Entry::Kind::track);
    // This is "Track 2", holding both the mp3 and the jpg.
    QCOMPARE(c.tracks().at(4).has(), QSet<Asset>({Asset::audio, Asset::artwork}));
}

// One fixed order of names: letter case folded, an accent after its plain
// letter, digits by value (any script's decimal digits), ties by code point.
// The same answer under any default language.
void TestLibrary::compareNames_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b"); // a comes first
    QTest::newRow("numbers by value") << "Take 9" << "Take 10";
    // Twenty digits exceed a 64-bit integer, yet they must still compare by value.
    QTest::newRow("long numbers by value") << "Take 99999999999999999998" << "Take 99999999999999999999";
    QTest::newRow("letter case folded") << "apple" << "Banana";
    QTest::newRow("letter case alone: code points") << "Blue" << "blue";
    // Both have the value 7, so code points break the tie: '0' comes before '7'.
    QTest::newRow("leading zeros alone: code points") << "007" << "7";
    // The value 7 is less than 8, so leading zeros do not make "007" large.
    QTest::newRow("leading zeros are no value") << "007" << "8";
    QTest::newRow("an accent after its letter") << "Apple" << "\u00c4pple";
    QTest::newRow("an accented letter before the next letter") << "\u00c4pple" << "Banan";
    // The decomposed form starts with 'e', U+0065, which is below U+00E9.
    QTest::newRow("composed or not: code points") << "e\u0301" << "\u00e9";
    QTest::newRow("digits before letters") << "2 Pac" << "A Tribe";
    // U+0669 is a nine, and 9 is less than 10.
    QTest::newRow("Arabic-Indic digits by value") << "Take \u0669" << "Take 10";
    QTest::newRow("a prefix first") << "Song" << "Song 2";
    // Compared by UTF-16 units, the character's leading surrogate would sort below U+FFEF; the row
    // needs code-point order.
    QTest::newRow("beyond the basic plane") << "\uffef" << "\U0001F3B5";
}

// Each pair is checked both ways and against itself under five default locales; the default is set
// back to the system locale at the end.
void TestLibrary::compareNames()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    for (const char* locale : { "sv_SE", "en_US", "tr_TR", "ja_JP", "C" }) {
        QLocale::setDefault(QLocale(locale));
        QVERIFY2(Library::compareNames(a, b) < 0, locale);
        QVERIFY2(Library::compareNames(b, a) > 0, locale);
        QCOMPARE(Library::compareNames(a, a), 0);
    }
    QLocale::setDefault(QLocale::system());
}

// missing names audio or artwork when a folder of files lacks one of them. A folder with only
// subfolders reports nothing, and a .txt file does not stand in for artwork.
void TestLibrary::missingKinds()
{
    const QString onlyFolders = freshDir();
    QVERIFY(QDir(onlyFolders).mkdir("sub"));
    // With no files there is nothing to be missing.
    QVERIFY(Library::read(onlyFolders).missing.isEmpty());

    const QString noArt = freshDir();
    QVERIFY(makeFile(noArt + "/a.mp3"));
    QVERIFY(makeFile(noArt + "/b.txt"));
    QCOMPARE(Library::read(noArt).missing, QList<Asset>{Asset::artwork});

    const QString artOnly = freshDir();
    QVERIFY(makeFile(artOnly + "/a.png"));
    QCOMPARE(Library::read(artOnly).missing, QList<Asset>{Asset::audio});

    const QString both = freshDir();
    QVERIFY(makeFile(both + "/a.mp3"));
    QVERIFY(makeFile(both + "/b.gif"));
    QVERIFY(Library::read(both).missing.isEmpty());
}

// A path that does not exist reads as empty and not unreadable; a path to a file is unreadable
// with nothing else set.
void TestLibrary::unreadableAndMissingFolders()
{
    const Library::Contents gone = Library::read(m_dir.filePath("does-not-exist"));
    QVERIFY(!gone.unreadable);
    QVERIFY(gone.entries.isEmpty());

    const QString file = freshDir() + "/plain.mp3";
    QVERIFY(makeFile(file));
    const Library::Contents onFile = Library::read(file);
    QVERIFY(onFile.unreadable);
    QVERIFY(onFile.entries.isEmpty());
    QVERIFY(onFile.missing.isEmpty());

    // A folder that cannot be listed (only meaningful when permissions apply to us).
    const QString locked = freshDir();
    QVERIFY(makeFile(locked + "/a.mp3"));
    QVERIFY(QDir(locked).mkdir("inner"));
    QVERIFY(makeFile(locked + "/inner/b.mp3"));
    // With empty permissions the folder cannot be listed; when this has no effect for the running
    // user, the checks below are skipped.
    QFile::setPermissions(locked + "/inner", QFileDevice::Permissions());
    const bool permissionsApply = !QFileInfo(locked + "/inner").isReadable();
    if (permissionsApply) {
        QVERIFY(Library::read(locked + "/inner").unreadable);
        const Library::Contents outer = Library::read(locked);
        // The locked folder is still a row of its parent, with a child count of 0.
        QCOMPARE(outer.folders().at(0).childCount, 0);
    }
    // Owner rights come back, so the folder can be listed again (count 1) and removed with the
    // temporary root.
    QFile::setPermissions(locked + "/inner", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(Library::read(locked).folders().at(0).childCount, 1);
}

// The last `limit` path components, joined by "  ›  ". A trailing slash adds no empty component,
// and a limit of 0 or the root path gives empty text.
void TestLibrary::crumbs_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("text");
    const QString sep = QString::fromUtf8("  ›  ");
    QTest::newRow("default") << "/Users/me/Music/Set" << 3 << "me" + sep + "Music" + sep + "Set";
    QTest::newRow("short") << "/Music/Set" << 3 << "Music" + sep + "Set";
    QTest::newRow("trailing slash") << "/Users/me/Music/Set/" << 2 << "Music" + sep + "Set";
    QTest::newRow("zero") << "/Users/me/Music/Set" << 0 << "";
    QTest::newRow("root") << "/" << 3 << "";
}

void TestLibrary::crumbs()
{
    QFETCH(QString, path);
    QFETCH(int, limit);
    QFETCH(QString, text);
    QCOMPARE(Library::crumbs(QUrl::fromLocalFile(path), limit), text);
    // The one-argument form must give the same text, so 3 is its limit.
    if (limit == 3)
        QCOMPARE(Library::crumbs(QUrl::fromLocalFile(path)), text);
}

VELORAN_TEST_MAIN(TestLibrary)
void TestLibrary::rawNames_data()
{
    // Only well-formed UTF-8 is usable: overlong forms, surrogates, cut-off sequences and values
    // beyond U+10FFFF are all refused. shownName keeps valid text and writes each refused byte as
    // "\x" with two upper-case hex digits.
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ASCII") << QByteArray("Take 9.mp3") << true << "Take 9.mp3";
    QTest::newRow("UTF-8") << QByteArray("Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xB5.mp3") << true
                           << QString::fromUtf8("Café — 🎵.mp3");
    QTest::newRow("Latin-1 byte") << QByteArray("Caf\xE9.mp3") << false << "Caf\\xE9.mp3";
    QTest::newRow("stray continuation") << QByteArray("a\x80" "b") << false << "a\\x80b";
    QTest::newRow("overlong slash") << QByteArray("a\xC0\xAF" "b") << false << "a\\xC0\\xAFb";
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false << "\\xED\\xA0\\x80";
    QTest::newRow("cut short") << QByteArray("end\xE2\x80") << false << "end\\xE2\\x80";
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false << "\\xF4\\x90\\x80\\x80";
}

void TestLibrary::rawNames()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, usable);
    QFETCH(QString, shown);
    QCOMPARE(Library::isUsableName(raw), usable);
    QCOMPARE(Library::shownName(raw), shown);
    // What a usable name means: Qt gives back the very bytes.
    QCOMPARE(QFile::encodeName(QFile::decodeName(raw)) == raw, usable);
}

// ::open and ::mkdir take the raw byte strings, so these exact bytes reach the disk.
void TestLibrary::unusableNamesAreLeftOut()
{
    const QString dir = freshDir();
    const QByteArray base = QFile::encodeName(dir) + "/";
    for (const QByteArray& name : {QByteArray("Take \xE9.mp3"), QByteArray("Take \xE9.jpg"), QByteArray("notes \xE9.bin"),
                                   QByteArray("Good.mp3")}) {
        // O_EXCL makes the call fail if the name already exists, so each name is a new file.
        const int fd = ::open((base + name).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    }
    // A folder with an unusable name is reported too.
    QVERIFY(::mkdir((base + "Live \xFF").constData(), 0755) == 0);
    const Library::Contents c = Library::read(dir);
    QCOMPARE(names(c.entries), QStringList({"Good"}));
    // Shown forms sorted by name; "notes \xE9.bin", a file of no kind, is not listed.
    QCOMPARE(c.unusable, QStringList({"Live \\xFF", "Take \\xE9.jpg", "Take \\xE9.mp3"}));
    // The unusable media files form no row, so only "Good" counts, and it has no artwork.
    QCOMPARE(c.missing, QList<Asset>({Asset::artwork}));
}

#include "tst_library.moc"
