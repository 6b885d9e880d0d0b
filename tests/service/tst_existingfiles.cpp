// Reusing the stems of tracks already on disk.
#include "support/TestMain.h"

#include "service/ExistingFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

namespace {
// Makes the parent folders first, so names like "Sub/x.mp3" work, then returns true only when the
// file opened and exactly one byte was written.
bool touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write("x", 1) == 1;
}
} // namespace

// Exercises ExistingFiles: removing a leading track number, grouping a folder's files under a
// lower-cased title key, and choosing in base between a stem already on disk and a fresh
// zero-padded number.
class TestExistingFiles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stripIndexPrefix_data();
    void stripIndexPrefix();
    void byTitle_data();
    void byTitle();
    void smallestStemWinsInAnyOrder();
    void reusesExistingStem();
    void freshNumbers();
    void sameTitledVariants_data();
    void sameTitledVariants();
    void askingTwiceKeepsTheAnswer();
    void safeAcrossThreads();

private:
    QString folderWith(const QStringList& files);
    // One temporary root for the whole test object; each folderWith call makes a new subfolder
    // under it, so rows never see each other's files.
    QTemporaryDir m_dir;
    // Only grows, naming the subfolders f1, f2, and so on.
    int m_counter = 0;
};

// Names ending in '/' become directories and all others become one-byte files. For example,
// "Album.mp3/" makes a folder that byTitle must ignore. Returns a path, not a URL.
QString TestExistingFiles::folderWith(const QStringList& files)
{
    const QString dir = m_dir.filePath(QString("f%1").arg(++m_counter));
    QDir().mkpath(dir);
    for (const QString& f : files) {
        if (f.endsWith('/'))
            QDir().mkpath(dir + "/" + f);
        else
            touch(dir + "/" + f);
    }
    return dir;
}

// Digits followed by ". ", ") " or " - " form a prefix, with white space allowed around it. A
// number of five or more digits counts only in the " - " form, so "12345 - X" gives "X" while
// "12345. X" stays whole.
void TestExistingFiles::stripIndexPrefix_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stripped");
    QTest::newRow("dot") << "12. Intro" << "Intro";
    QTest::newRow("parenthesis") << "3) Outro" << "Outro";
    QTest::newRow("dash") << "001 - My Song" << "My Song";
    QTest::newRow("year-like") << "2024 - Summer" << "Summer";
    // The separator needs white space after it, so "01-Song" is kept whole; in byTitle it becomes
    // key "01-song" with stem "01-Song".
    QTest::newRow("no space after dash") << "01-Song" << "01-Song";
    QTest::newRow("five digits as the program writes them") << "12345 - X" << "X";
    QTest::newRow("six digits as the program writes them") << "123456 - X" << "X";
    QTest::newRow("five digits in another form") << "12345. X" << "12345. X";
    QTest::newRow("five digits without the space") << "12345 -X" << "12345 -X";
    // White space before the number is dropped, and a tab counts as the space after the dash.
    QTest::newRow("leading white space") << "  7 -\tX" << "X";
    QTest::newRow("only the first prefix") << "1. 2. Two" << "2. Two";
    QTest::newRow("nothing after") << "7 - " << "";
    QTest::newRow("no number") << "Song - 1" << "Song - 1";
    // A no-break space after "3." still counts as the white space that ends the prefix.
    QTest::newRow("no-break space") << QString::fromUtf8("3.\u00A0Song") << "Song";
    QTest::newRow("trailing spaces kept") << "4. Song  " << "Song  ";
}

void TestExistingFiles::stripIndexPrefix()
{
    QFETCH(QString, name);
    QFETCH(QString, stripped);
    // The input is a name without its extension, so the dot in "12. Intro" belongs to the prefix.
    QCOMPARE(ExistingFiles::stripIndexPrefix(name), stripped);
}

void TestExistingFiles::byTitle_data()
{
    QTest::addColumn<QStringList>("files");
    // The pairs are turned into a hash below, so row order does not matter; an odd item left at
    // the end would be dropped by the loop bound.
    QTest::addColumn<QStringList>("pairs"); // title, first stem, title, first stem, …

    // The " lyrics" suffix and the different extensions do not split the four files, so they give
    // one key with one first stem.
    QTest::newRow("one track of four files")
        << QStringList{"001 - My Song.mp3", "001 - My Song.jpg", "001 - My Song lyrics.txt", "001 - My Song.lrc"}
        << QStringList{"my song", "001 - My Song"};
    // The trailing platform name in parentheses is dropped from both key and stem, and no number
    // is added.
    QTest::newRow("platform copy without number") << QStringList{"Song (Spotify).wav"} << QStringList{"song", "Song"};
    // "12346. Y" keeps its number in both key and stem, because a five-digit number is stripped
    // only in the " - " form.
    QTest::newRow("prefix forms")
        << QStringList{"12. Intro.mp3", "3) Outro.m4a", "2024 - Summer.flac", "01-Song.mp3", "12345 - X.mp3", "12346. Y.mp3"}
        << QStringList{"intro", "12. Intro", "outro", "3) Outro", "summer", "2024 - Summer", "01-song", "01-Song",
                       "x", "12345 - X", "12346. y", "12346. Y"};
    // None of these counts: an empty title after the prefix, a non-media extension, a hidden file,
    // a partial download, and directories even when they are named like audio.
    QTest::newRow("ignored")
        << QStringList{"7 - .mp3", "notes.pdf", ".hidden.mp3", "002 - Part.mp3.part", "Subfolder/", "Album.mp3/"}
        << QStringList{};
    // The key is lower-cased for matching, but the stem keeps the letter case found on disk.
    QTest::newRow("letter case on disk kept") << QStringList{"001 - MY SONG.mp3"} << QStringList{"my song", "001 - MY SONG"};
}

void TestExistingFiles::byTitle()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, pairs);
    QHash<QString, QString> expected;
    for (int i = 0; i + 1 < pairs.size(); i += 2)
        expected.insert(pairs.at(i), pairs.at(i + 1));
    // byTitle is given a URL here and a path string in the other tests.
    const ExistingFiles::Titles titles = ExistingFiles::byTitle(QUrl::fromLocalFile(folderWith(files)));
    QCOMPARE(titles.firstStems(), expected);
    // isEmpty must agree with firstStems, so ignored files leave no empty entry behind.
    QCOMPARE(titles.isEmpty(), expected.isEmpty());
}

// The same three names are created in two orders. firstStems must pick "001 - Song", and stems
// must list all three in ascending order, including "003 - Song", which has only artwork.
void TestExistingFiles::smallestStemWinsInAnyOrder()
{
    // Creation order changes the listing order on most file systems; the answer must not change.
    const QString a = folderWith({"005 - Song.mp3", "001 - Song.mp3", "003 - Song.jpg"});
    const QString b = folderWith({"001 - Song.mp3", "003 - Song.jpg", "005 - Song.mp3"});
    for (const QString& dir : {a, b}) {
        const ExistingFiles::Titles titles = ExistingFiles::byTitle(dir);
        QCOMPARE(titles.firstStems().value("song"), QString("001 - Song"));
        QCOMPARE(titles.stems("song"), QStringList({"001 - Song", "003 - Song", "005 - Song"}));
    }
}

// A title already on disk reuses its first stem whatever the index; index 41 would otherwise give
// "042 - My Song".
void TestExistingFiles::reusesExistingStem()
{
    ExistingFiles::Titles titles = ExistingFiles::byTitle(
        folderWith({"001 - My Song.mp3", "001 - My Song.jpg", "001 - My Song lyrics.txt", "001 - My Song.lrc"}));
    QCOMPARE(ExistingFiles::base("My Song", 41, titles), QString("001 - My Song"));

    ExistingFiles::Titles upper = ExistingFiles::byTitle(folderWith({"001 - MY SONG.mp3"}));
    // Titles match without letter case, and the case found on disk wins.
    QCOMPARE(ExistingFiles::base("My Song", 5, upper), QString("001 - MY SONG"));

    ExistingFiles::Titles plain = ExistingFiles::byTitle(folderWith({"Song (Spotify).wav"}));
    // A stem without a number is reused as it is, so index 0 does not add "001 - ".
    QCOMPARE(ExistingFiles::base("Song", 0, plain), QString("Song"));
}

// With nothing on disk, base gives index + 1 padded to three digits: 41 gives "042".
void TestExistingFiles::freshNumbers()
{
    // A folder that does not exist gives empty titles rather than a failure.
    ExistingFiles::Titles none = ExistingFiles::byTitle(m_dir.filePath("missing"));
    QVERIFY(none.isEmpty());
    QCOMPARE(ExistingFiles::base("My Song", 41, none), QString("042 - My Song"));
    // Padding is a minimum, not a cut: index 999 gives "1000".
    QCOMPARE(ExistingFiles::base("Title", 999, none), QString("1000 - Title"));
    // A title new on disk gets a number for each track, and nothing is added for later runs.
    QCOMPARE(ExistingFiles::base("Twin", 3, none), QString("004 - Twin"));
    QCOMPARE(ExistingFiles::base("Twin", 4, none), QString("005 - Twin"));
    QVERIFY(none.isEmpty());
}

// Clips that share a title each take the next unused stem on disk. Once those run out, a fresh
// index + 1 is used, moving past taken numbers. In "fresh number taken", index 0 gives 001, index
// 1 gives 003, and index 2 would give 003, which is taken, so it gives 004.
void TestExistingFiles::sameTitledVariants_data()
{
    QTest::addColumn<QStringList>("files");
    // The track index passed to base, one call per item in this order.
    QTest::addColumn<QList<int>>("indexes");
    QTest::addColumn<QStringList>("stems");

    // Both variants downloaded before: each clip gets its own files back.
    QTest::newRow("both on disk") << QStringList{"002 - Song.mp3", "001 - Song.mp3", "001 - Song.jpg"}
                                  << QList<int>{0, 1} << QStringList{"001 - Song", "002 - Song"};
    // A run stopped after the first variant: the second is downloaded, not skipped.
    QTest::newRow("resumed run") << QStringList{"001 - Song.mp3", "001 - Song lyrics.txt"}
                                 << QList<int>{0, 1} << QStringList{"001 - Song", "002 - Song"};
    // A fresh number that is already taken on disk moves on to a free one.
    QTest::newRow("fresh number taken") << QStringList{"001 - Song.mp3", "003 - Song.mp3"}
                                        << QList<int>{0, 1, 2} << QStringList{"001 - Song", "003 - Song", "004 - Song"};
    // Other titles are not disturbed.
    QTest::newRow("mixed") << QStringList{"001 - Song.mp3", "002 - Other.mp3"}
                           << QList<int>{0, 1, 2} << QStringList{"001 - Song", "002 - Other", "003 - Song"};
}

void TestExistingFiles::sameTitledVariants()
{
    QFETCH(QStringList, files);
    QFETCH(QList<int>, indexes);
    QFETCH(QStringList, stems);
    ExistingFiles::Titles titles = ExistingFiles::byTitle(folderWith(files));
    QStringList got;
    for (int i = 0; i < indexes.size(); ++i) {
        // Only the "mixed" row uses a second title, and only at its second call; every other call
        // asks for "Song".
        const QString title = QTest::currentDataTag() == QByteArray("mixed") && i == 1 ? "Other" : "Song";
        got << ExistingFiles::base(title, indexes.at(i), titles);
    }
    QCOMPARE(got, stems);
}

// A repeated index gets back the stem it had before instead of taking the next one. Index 2 then
// finds both stems on disk in use and gets the fresh "003 - Song".
void TestExistingFiles::askingTwiceKeepsTheAnswer()
{
    ExistingFiles::Titles titles = ExistingFiles::byTitle(folderWith({"001 - Song.mp3", "002 - Song.mp3"}));
    QCOMPARE(ExistingFiles::base("Song", 0, titles), QString("001 - Song"));
    QCOMPARE(ExistingFiles::base("Song", 0, titles), QString("001 - Song"));
    QCOMPARE(ExistingFiles::base("Song", 1, titles), QString("002 - Song"));
    QCOMPARE(ExistingFiles::base("Song", 1, titles), QString("002 - Song"));
    QCOMPARE(ExistingFiles::base("Song", 2, titles), QString("003 - Song"));
}

// The check needs only 200 distinct stems that include all 50 on disk, so it holds whichever
// thread claims a stem first.
void TestExistingFiles::safeAcrossThreads()
{
    QStringList files;
    // "%03d" gives 001 to 050, the same padding base writes, so chopped(4) below yields exactly
    // the stems on disk.
    for (int i = 1; i <= 50; ++i)
        files << QString::asprintf("%03d - Take.mp3", i);
    ExistingFiles::Titles titles = ExistingFiles::byTitle(folderWith(files));
    // Eight threads of our own, let go at once, each naming every eighth
    // track into a slot of its own: the only shared thing is the title set.
    constexpr int tracks = 200;
    constexpr int threadCount = 8;
    std::vector<QString> named(tracks);
    // Counts the threads that have started; each one spins until all eight are in, so the calls to
    // base overlap.
    std::atomic<int> ready { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // t is captured by value because the loop variable changes; everything else, titles
        // included, is captured by reference.
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < threadCount)
                std::this_thread::yield();
            // Thread t handles t, t + 8, t + 16 and so on, so each slot of named is written by
            // exactly one thread.
            for (int i = t; i < tracks; i += threadCount)
                named[std::size_t(i)] = ExistingFiles::base("Take", i, titles);
        });
    }
    // Joining before reading named makes every thread's writes visible here.
    for (std::thread& thread : threads)
        thread.join();
    const QStringList stems(named.begin(), named.end());
    // Every track got its own stem: the 50 on disk once each, then fresh ones.
    QCOMPARE(QSet<QString>(stems.begin(), stems.end()).size(), 200);
    // chopped(4) removes ".mp3", leaving the stem that must have been handed out.
    for (const QString& f : files)
        QVERIFY(stems.contains(f.chopped(4)));
}

VELORAN_TEST_MAIN(TestExistingFiles)
#include "tst_existingfiles.moc"
