// Every writer of a whole file goes through one temporary beside its target:
// a link planted at the final name or at an old-style temporary name never
// has its target written, a full disk leaves the old file as it was with no
// temporary behind and the system's words reported, and the sweep takes only
// our own leftovers that no live writer holds.
#include "support/AsNobody.h"
#include "support/BindMount.h"
#include "support/Immutable.h"
#include "support/Leftovers.h"
#include "support/TestMain.h"
#include "support/UnwritableSettings.h"

#include "fakes/FakeService.h"
#include "service/EngineCheck.h"

#include "app/CrashLog.h"
#include "automation/PipelineRun.h"
#include "dj/Render.h"
#include "files/FileOperations.h"
#include "files/TrackNamer.h"
#include "audio/AudioFile.h"
#include "platform/DesktopHook.h"
#include "platform/DiskSync.h"
#include "platform/NoReplace.h"
#include "platform/PendingMoves.h"
#include "platform/SafeWrite.h"
#include "platform/Settings.h"
#include "platform/SystemError.h"
#include "prompt/PromptTab.h"
#include "service/Engine.h"
#include "service/Session.h"
#include "service/StemRecord.h"
#include "service/Tags.h"
#include "ui/Alerts.h"
#include "video/VideoEngine.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
}


bool isLink(const QString& path)
{
    struct stat st{};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Our temporaries and the names the older schemes used, left in `folder`.
QStringList temporariesIn(const QString& folder)
{
    QStringList out;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (SafeWrite::isTemporaryName(name) || name.endsWith(".new") || name.endsWith(".part")
            || name.endsWith(".tagging") || name.endsWith(".writing"))
            out << name;
    return out;
}

// Temporaries of our one pattern in `folder`.
QStringList oursIn(const QString& folder)
{
    QStringList out;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (SafeWrite::isTemporaryName(name))
            out << name;
    return out;
}

// An MPEG audio frame header and a body: what the tag writer accepts as MP3.
QByteArray mp3Bytes()
{
    QByteArray bytes("\xFF\xFB\x90\x64", 4);
    bytes += QByteArray(4000, '\x55');
    return bytes;
}

Sound::Channels tone(double seconds, double rate = 44100)
{
    Sound::Channels c(2, Sound::Channel(std::size_t(seconds * rate)));
    for (std::size_t i = 0; i < c[0].size(); ++i)
        c[0][i] = c[1][i] = 0.3 * std::sin(2 * M_PI * 220 * double(i) / rate);
    return c;
}

// One writer driven through its public entry point. `run` writes into
// `folder` and answers the failure text (empty on success); `target` is the
// name it writes, relative to the folder.
struct Writer {
    QString target;
    QByteArray old;    // what a file already at the target holds
    bool replaces;     // whether a finished write replaces what is at the target
    std::function<QString(const QString& folder, const QString& inputs)> run;
};

QString crashName(const QDateTime& when)
{
    return "crash-" + when.toString(Qt::ISODate).replace(':', '-') + ".txt";
}

Writer writerFor(const QString& name)
{
    if (name == "tracklist")
        return { "Tracklist.txt", "01. old\n02. list", true, [](const QString& folder, const QString&) {
                    QStringList names;
                    for (int k = 0; k < 400; ++k)
                        names << QString("%1 - Song number %1").arg(k + 1, 3, 10, QChar('0'));
                    return PipelineRun::writeTracklist(names, folder).value_or(QString());
                } };
    if (name == "tags")
        return { "001 - Song.mp3", mp3Bytes(), true, [](const QString& folder, const QString&) {
                    Tags::Metadata m;
                    m.title = "Song";
                    m.artist = "Artist";
                    m.lyrics = QString(3000, 'l');
                    const auto failure = Tags::write(m, folder + "/001 - Song.mp3");
                    return failure ? failure->message() : QString();
                } };
    if (name == "lyrics")
        return { "001 - Song lyrics.txt", {}, false, [](const QString& folder, const QString&) {
                    return Engine::writeIfAbsent(folder + "/001 - Song lyrics.txt", QString(5000, 'w')).value_or(QString());
                } };
    if (name == "timed lyrics")
        return { "001 - Song.lrc", {}, false, [](const QString& folder, const QString&) {
                    const QString text = Engine::lrc("Song", "Artist", QString("a line\n").repeated(500), 180);
                    return Engine::writeIfAbsent(folder + "/001 - Song.lrc", text).value_or(QString());
                } };
    if (name == "stem record")
        return { StemRecord::fileName, R"({"version":1,"stems":{"old":"001 - Old"}})", true,
                 [](const QString& folder, const QString&) {
                     StemRecord record(folder);
                     for (int k = 0; k < 200; ++k)
                         record.set(QString("clip-%1").arg(k), QString("%1 - Song").arg(k + 1, 3, 10, QChar('0')));
                     return record.save().value_or(QString());
                 } };
    if (name == "master")
        return { "001 - Song (Spotify).wav", "RIFF old master", true, [](const QString& folder, const QString&) {
                    try {
                        Sound::write(tone(1.0), 44100, Sound::Format::wav, folder + "/001 - Song (Spotify).wav");
                    } catch (const Sound::Error& e) {
                        return e.description();
                    }
                    return QString();
                } };
    if (name == "long master") // long enough that write-back is started and waited for as it grows
        return { "001 - Song (Spotify).wav", "RIFF old master", true, [](const QString& folder, const QString&) {
                    try {
                        Sound::write(tone(100.0), 44100, Sound::Format::wav, folder + "/001 - Song (Spotify).wav");
                    } catch (const Sound::Error& e) {
                        return e.description();
                    }
                    return QString();
                } };
    if (name == "mix" || name == "cue sheet")
        return { name == "mix" ? "Set.wav" : "Set.txt", "the old set", true, [](const QString& folder, const QString& inputs) {
                    const QString track = inputs + "/track.wav";
                    if (!QFileInfo::exists(track))
                        Sound::write(tone(6.0), 44100, Sound::Format::wav, track);
                    const DJ::Grid grid{ 120, 0.0, 0, 0.0 };
                    const DJ::Analysis a(QUrl::fromLocalFile(track), "Track", 120, DJ::Key{ 0, true }, 0.5, 6.0, grid);
                    DJ::MixSettings s;
                    s.crossfade = 2;
                    s.matchTempo = false;
                    s.filterSweep = false;
                    s.levelMatch = false;
                    s.fadeEdges = false;
                    s.beatMatch = false;
                    try {
                        DJ::render({ a }, s, folder, "Set");
                    } catch (const Sound::Error& e) {
                        return e.description();
                    }
                    return QString();
                } };
    if (name == "video")
        return { "Videos/001 - Song.mp4", "old video", true, [](const QString& folder, const QString& inputs) {
                    const QString audio = inputs + "/video.wav";
                    if (!QFileInfo::exists(audio))
                        Sound::write(tone(1.0), 44100, Sound::Format::wav, audio);
                    QDir().mkpath(folder + "/Videos");
                    VideoEngine engine;
                    VideoEngine::Look look;
                    look.fps = 5;
                    look.aspect = VideoEngine::Look::Aspect::square;
                    try {
                        engine.render(audio, {}, "Song", "Artist", look, folder + "/Videos/001 - Song.mp4", StopToken());
                    } catch (const VideoEngine::Failure& f) {
                        return f.description();
                    }
                    return QString();
                } };
    if (name == "prompt list")
        return { "Prompts.txt", "old prompts", true, [](const QString& folder, const QString&) {
                    QString shown;
                    Alerts::setHook([&](const Alert& a) {
                        shown = a.informative;
                        return 0;
                    });
                    PromptTab tab;
                    for (int k = 0; k < 20; ++k)
                        tab.roll(); // each keeps the prompt on show
                    const bool saved = tab.saveTo(folder + "/Prompts.txt");
                    Alerts::setHook({});
                    return saved ? QString() : (shown.isEmpty() ? QString("failed without a word") : shown);
                } };
    if (name == "crash log")
        return { "Veloran logs/" + crashName(QDateTime::currentDateTimeUtc()), {}, true,
                 [](const QString& folder, const QString&) {
                     Session::shared().setDestination(QUrl::fromLocalFile(folder));
                     QString failure;
                     CrashLog::write("std::runtime_error", "r", QStringList(300, "frame"), &failure);
                     return failure;
                 } };
    if (name == "drop copy")
        return { "dropped.bin", {}, false, [](const QString& folder, const QString& inputs) {
                    const QString source = inputs + "/dropped.bin";
                    if (!QFileInfo::exists(source))
                        writeAll(source, QByteArray(20000, 'd'));
                    return FileOperations::copyInto({ QUrl::fromLocalFile(source) }, folder).join('\n');
                } };
    return {};
}

const QStringList allWriters { "tracklist", "tags", "lyrics", "timed lyrics", "stem record", "master", "mix",
                               "cue sheet", "video", "prompt list", "crash log", "drop copy" };

// The steps a file system may lack, refused together for a row: the swap
// of two names, hard links, the rename that never replaces.
struct Refused {
    bool swap = false, links = false, flag = false;
    QString name() const
    {
        QStringList parts;
        if (swap)
            parts << "swap";
        if (links)
            parts << "links";
        if (flag)
            parts << "no-replace";
        return "no " + parts.join(" or ");
    }
};

// What is refused while it lives.
struct Refusing {
    explicit Refusing(const Refused& r)
    {
        NoReplace::setSwapRefused(r.swap);
        NoReplace::setLinksRefused(r.links);
        NoReplace::setFlagRefused(r.flag);
    }
    ~Refusing()
    {
        NoReplace::setSwapRefused(false);
        NoReplace::setLinksRefused(false);
        NoReplace::setFlagRefused(false);
    }
};

// Each refusal alone, the kernel's exFAT and FAT drivers (no swap, no links)
// and exFAT through FUSE (none of the three).
const QList<Refused> refusals { { true, false, false }, { false, true, false }, { false, false, true },
                                { true, true, false }, { true, true, true } };

// Writers that take new names or move files, beyond the ones writerFor()
// knows: what each leaves in `folder` on success, by name and bytes.
QHash<QString, QByteArray> movedFiles(const QString& writer)
{
    if (writer == "download")
        return { { "001 - Song.mp3", mp3Bytes().repeated(50) } };
    if (writer == "drop folder")
        return { { "Album/01 - One.mp3", "one" }, { "Album/Disc 2/02 - Two.mp3", "two" } };
    if (writer == "namer")
        return { { "Night Drive.mp3", "the sound" }, { "Night Drive lyrics.txt", "the words" } };
    if (writer == "namer case")
        return { { "Night Drive.mp3", "the sound" }, { "Night Drive lyrics.txt", "the words" } };
    return {};
}

// Runs one of movedFiles()' writers in `folder`: the failure text, empty on success.
QString runMover(const QString& writer, const QString& folder, const QString& inputs)
{
    if (writer == "download") {
        FakeService fake;
        const std::unique_ptr<Engine> engine = EngineCheck::engineOn(fake);
        fake.addFile("/media/a.mp3", movedFiles(writer).value("001 - Song.mp3"));
        DownloadOutcome outcome = DownloadOutcome::fail("not reported");
        Engine::Batch batch(*engine, StopToken());
        batch.download(fake.url("/media/a.mp3"), folder + "/001 - Song.mp3", "tok",
                       [&](const DownloadOutcome& o) { outcome = o; });
        batch.finish();
        return outcome.kind == DownloadOutcome::downloaded ? QString() : outcome.reason;
    }
    if (writer == "drop folder") {
        const QString album = inputs + "/Album";
        const QHash<QString, QByteArray> files = movedFiles(writer);
        for (auto it = files.begin(); it != files.end(); ++it) {
            QDir().mkpath(QFileInfo(inputs + "/" + it.key()).absolutePath());
            if (!writeAll(inputs + "/" + it.key(), it.value()))
                return "could not make the album";
        }
        return FileOperations::copyInto({ QUrl::fromLocalFile(album) }, folder).join('\n');
    }
    if (writer == "namer" || writer == "namer case") {
        // A case-only change ("night drive" to "Night Drive") or a new title.
        const QString stem = writer == "namer" ? "001 - take" : "night drive";
        if (!writeAll(folder + "/" + stem + ".mp3", "the sound") || !writeAll(folder + "/" + stem + " lyrics.txt", "the words"))
            return "could not make the track";
        const TrackNamer::Rename rename { stem, "Night Drive",
                                          { QUrl::fromLocalFile(folder + "/" + stem + ".mp3"),
                                            QUrl::fromLocalFile(folder + "/" + stem + " lyrics.txt") } };
        const TrackNamer::Outcome outcome = TrackNamer::perform({ rename });
        return outcome.lines().join('\n');
    }
    if (writer == "trash") {
        if (!writeAll(folder + "/001 - Old.mp3", "to the trash"))
            return "could not make the file";
        // The real trash, not the recording hook.
        DesktopHook::install(std::make_unique<DesktopHook>());
        std::optional<QString> unusable;
        const QStringList problems = FileOperations::moveToTrash({ QUrl::fromLocalFile(folder + "/001 - Old.mp3") }, &unusable);
        DesktopHook::install(std::make_unique<RecordingDesktopHook>());
        return (problems + QStringList(unusable.value_or(QString()))).join('\n').trimmed();
    }
    return "no such writer";
}

// Inputs some writers read (the mix's track, the video's audio, the copy's
// source), made before a fault is planted so that only the output meets it.
void makeInputs(const QString& writer, const QString& inputs)
{
    if (writer == "mix" || writer == "cue sheet" || writer == "video" || writer == "drop copy") {
        QTemporaryDir warm;
        writerFor(writer).run(warm.path(), inputs);
    }
}

// The device and inode of what `path` names (not followed); {0, 0} when nothing.
std::pair<dev_t, ino_t> identity(const QString& path)
{
    struct stat st{};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return { 0, 0 };
    return { st.st_dev, st.st_ino };
}

// A folder that is full: a small tmpfs filled to the last page where mounting
// is allowed, else the process's file-size limit at one byte (writes fail
// with EFBIG). The limit only holds while `limit()` is in force.
struct FullDisk {
    QString dir;
    bool mounted = false;
    rlimit saved{};

    explicit FullDisk(const QString& at)
        : dir(at)
    {
        QDir().mkpath(dir);
        if (qEnvironmentVariableIsEmpty("VELORAN_TEST_NO_MOUNT"))
            mounted = ::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=512k") == 0;
    }
    ~FullDisk()
    {
        if (mounted)
            ::umount2(QFile::encodeName(dir).constData(), MNT_DETACH);
    }
    int expected() const { return mounted ? ENOSPC : EFBIG; }
    // Takes the last free byte.
    bool fill()
    {
        if (!mounted)
            return true;
        const int fd = ::open(QFile::encodeName(dir + "/.filler").constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const QByteArray chunk(4096, 'f');
        int err = 0;
        while (err == 0) {
            if (::write(fd, chunk.constData(), size_t(chunk.size())) < 0)
                err = errno;
        }
        for (char c = 0; ::write(fd, &c, 1) == 1;) { }
        ::close(fd);
        return err == ENOSPC;
    }
    void limit()
    {
        if (mounted)
            return;
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit tight = saved;
        tight.rlim_cur = 1;
        ::setrlimit(RLIMIT_FSIZE, &tight);
    }
    void unlimit()
    {
        if (!mounted)
            ::setrlimit(RLIMIT_FSIZE, &saved);
    }
};

// One row a writer, its name the row's and the `writer` column's.
void writerRows(const QStringList& writers)
{
    QTest::addColumn<QString>("writer");
    for (const QString& w : writers)
        QTest::newRow(qPrintable(w)) << w;
}

} // namespace

class TestSafeWrite : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_inputs;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_inputs = m_dir.filePath("inputs");
        QVERIFY(QDir().mkpath(m_inputs));
        DesktopHook::install(std::make_unique<RecordingDesktopHook>());
    }

    // ---- the helper itself ------------------------------------------------

    void finalNameIsALink_data()
    {
        QTest::addColumn<bool>("replace");
        QTest::newRow("replace") << true;
        QTest::newRow("keep existing") << false;
    }
    void finalNameIsALink()
    {
        QFETCH(bool, replace);
        QTemporaryDir dir;
        const QString victim = dir.filePath("victim.txt");
        QVERIFY(writeAll(victim, "precious"));
        QVERIFY(QDir().mkpath(dir.filePath("save")));
        const QString target = dir.filePath("save/out.txt");
        QVERIFY(QFile::link(victim, target));
        const SafeWrite::Outcome o
            = SafeWrite::write(target, "new text", replace ? SafeWrite::Place::replace : SafeWrite::Place::keepExisting);
        QCOMPARE(readAll(victim), QByteArray("precious"));
        if (replace) {
            QVERIFY2(o.ok(), qPrintable(o.error));
            QVERIFY(!isLink(target));
            QCOMPARE(readAll(target), QByteArray("new text"));
        } else {
            QCOMPARE(o.code, EEXIST);
            QCOMPARE(o.error, SystemError::describe(EEXIST));
            QVERIFY(isLink(target));
        }
        QCOMPARE(temporariesIn(dir.filePath("save")), QStringList());
    }

    // The placing stage: a file takes its name only after its own sync, the
    // names appear in the order the files came (a later file synced early
    // waits for the earlier one), and a failed sync is that file's failure:
    // its target stays as it was and nothing of it is left behind.
    void placerNamesOnlySyncedFilesInOrder_data()
    {
        QTest::addColumn<int>("failing"); // the file whose sync fails; -1 none
        QTest::addColumn<bool>("replace");
        QTest::newRow("all synced, replace") << -1 << true;
        QTest::newRow("all synced, keep existing") << -1 << false;
        QTest::newRow("the held file fails") << 0 << true;
        QTest::newRow("a later file fails") << 2 << false;
    }
    void placerNamesOnlySyncedFilesInOrder()
    {
        QFETCH(int, failing);
        QFETCH(bool, replace);
        const SafeWrite::Place place = replace ? SafeWrite::Place::replace : SafeWrite::Place::replaceEmpty;
        constexpr int count = 5;
        QTemporaryDir dir;
        QStringList targets;
        for (int i = 0; i < count; ++i)
            targets << dir.filePath(QString("%1.mp3").arg(i));
        // The first target holds an old file (an empty one for replaceEmpty).
        const QByteArray old = replace ? QByteArray("old") : QByteArray();
        QVERIFY(writeAll(targets[0], old));

        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
        QStringList syncing; // targets whose sync has begun
        auto beforeSync = [&](const QString& target) {
            std::unique_lock l(lock);
            syncing << target;
            changed.notify_all();
            if (target == targets[0])
                changed.wait(l, [&] { return released; });
            return failing >= 0 && target == targets[failing] ? EIO : 0;
        };
        std::vector<std::optional<SafeWrite::Outcome>> outcomes;
        {
            SafeWrite::Placer placer(8, 4, beforeSync);
            for (int i = 0; i < count; ++i) {
                auto temp = std::make_unique<SafeWrite::Temporary>(targets[i], QStringLiteral("download"));
                QVERIFY(temp->write(QByteArray::number(i).repeated(1000)));
                placer.add(std::move(temp), place, SafeWrite::FolderSync::byCaller);
            }
            {
                std::unique_lock l(lock);
                QVERIFY(changed.wait_for(l, std::chrono::minutes(2), [&] { return syncing.size() == count; }));
            }
            // Every later file is synced; the first is still being synced, so
            // no name has been given yet.
            QCOMPARE(readAll(targets[0]), old);
            for (int i = 1; i < count; ++i)
                QVERIFY2(!QFileInfo::exists(targets[i]), qPrintable(targets[i]));
            QVERIFY(!placer.next());
            QCOMPARE(placer.size(), count);
            {
                std::lock_guard l(lock);
                released = true;
            }
            changed.notify_all();
            for (int i = 0; i < count; ++i)
                outcomes.push_back(placer.next(true));
            QVERIFY(!placer.next(true));
        }
        for (int i = 0; i < count; ++i) {
            QVERIFY(outcomes[size_t(i)].has_value());
            const SafeWrite::Outcome& o = *outcomes[size_t(i)];
            if (i == failing) {
                QCOMPARE(o.code, EIO);
                QCOMPARE(o.error, SystemError::describe(EIO));
                if (i == 0)
                    QCOMPARE(readAll(targets[i]), old);
                else
                    QVERIFY(!QFileInfo::exists(targets[i]));
            } else {
                QVERIFY2(o.ok(), qPrintable(o.error));
                QCOMPARE(readAll(targets[i]), QByteArray::number(i).repeated(1000));
            }
        }
        QCOMPARE(temporariesIn(dir.path()), QStringList());
    }

    // replaceEmpty: an empty regular file gives way; anything else at the
    // name (a file with bytes, a folder, a link) stays and the rename fails.
    void replaceEmptyTakesOnlyAnEmptyFile_data()
    {
        QTest::addColumn<QString>("there"); // what is at the target
        QTest::addColumn<int>("code");
        QTest::newRow("nothing") << "" << 0;
        QTest::newRow("empty file") << "empty" << 0;
        QTest::newRow("file with bytes") << "bytes" << EEXIST;
        QTest::newRow("folder") << "folder" << EEXIST;
        QTest::newRow("link to an empty file") << "link" << EEXIST;
    }
    void replaceEmptyTakesOnlyAnEmptyFile()
    {
        QFETCH(QString, there);
        QFETCH(int, code);
        QTemporaryDir dir;
        const QString target = dir.filePath("a.mp3");
        const QString victim = dir.filePath("victim");
        QVERIFY(writeAll(victim, ""));
        if (there == "empty")
            QVERIFY(writeAll(target, ""));
        else if (there == "bytes")
            QVERIFY(writeAll(target, "kept"));
        else if (there == "folder")
            QVERIFY(QDir().mkpath(target));
        else if (there == "link")
            QVERIFY(QFile::link(victim, target));
        const SafeWrite::Outcome o = SafeWrite::write(target, "new", SafeWrite::Place::replaceEmpty);
        QCOMPARE(o.code, code);
        if (code == 0)
            QCOMPARE(readAll(target), QByteArray("new"));
        else if (there == "bytes")
            QCOMPARE(readAll(target), QByteArray("kept"));
        QCOMPARE(readAll(victim), QByteArray());
        QCOMPARE(temporariesIn(dir.path()), QStringList());
    }

    void replaceKeepsPermissions()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath("f.txt");
        QVERIFY(writeAll(target, "old"));
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0640), 0);
        QVERIFY(SafeWrite::write(target, "new").ok());
        struct stat st{};
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0640));
        QCOMPARE(readAll(target), QByteArray("new"));
    }

    void failedOuterWriterDiscards()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath("f.bin");
        QVERIFY(writeAll(target, "old"));
        {
            SafeWrite::Temporary temp(target, "master");
            QVERIFY(temp.isOpen());
            QVERIFY(SafeWrite::isTemporaryName(QFileInfo(temp.path()).fileName()));
            QVERIFY(temp.write("half"));
            temp.fail(EIO);
            const SafeWrite::Outcome o = temp.commit();
            QCOMPARE(o.code, EIO);
            QCOMPARE(o.error, SystemError::describe(EIO));
        }
        QCOMPARE(readAll(target), QByteArray("old"));
        QCOMPARE(temporariesIn(dir.path()), QStringList());
        {
            SafeWrite::Temporary dropped(target, "video");
            QVERIFY(dropped.write("never committed"));
        }
        QCOMPARE(readAll(target), QByteArray("old"));
        QCOMPARE(temporariesIn(dir.path()), QStringList());
    }

    // Only what carries our mark goes: a user's file of our pattern's shape
    // without it ("….keep", "….backup") stays, as do a rename's hidden step
    // (the only name of a user's file), links and live writers' files.
    void sweepTakesOnlyDeadLeftoversOfOurs()
    {
        QTemporaryDir dir;
        const QString d = dir.path();
        const QStringList others { ".veloran-notours.download", ".veloran-0123456789abcdef.Download",
                                   ".veloran-0123456789abcdef", "song.mp3.part", ".Song.wav.new",
                                   ".veloran-0123456789abcdef.master.keep", ".veloran-stems.json",
                                   ".veloran-rename-0123456789abcdef", ".veloran-fedcba9876543210.keep",
                                   ".veloran-0123456789abcdef.master", Leftovers::name(d, "rename") };
        for (const QString& name : others)
            QVERIFY(writeAll(d + "/" + name, "x"));
        const QString master = Leftovers::name(d, "master"), download = Leftovers::name(d, "download");
        QVERIFY(writeAll(d + "/" + master, "dead"));
        QVERIFY(writeAll(d + "/" + download, "dead"));
        const QString linked = d + "/" + Leftovers::name(d, "writing");
        QVERIFY(QFile::link(d + "/song.mp3.part", linked));
        // Held by another process's writer: its lock.
        const QString locked = d + "/" + Leftovers::name(d, "video");
        QVERIFY(writeAll(locked, "live"));
        QProcess holder;
        holder.start("flock", { locked, "-c", "echo locked; read line" });
        QVERIFY(holder.waitForReadyRead(60000));
        QCOMPARE(holder.readAllStandardOutput().trimmed(), QByteArray("locked"));
        // Held by a writer of this process.
        SafeWrite::Temporary live(d + "/Tracklist.txt");
        QVERIFY(live.isOpen());

        QCOMPARE(SafeWrite::sweep(d), 2);
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(60000));

        for (const QString& name : others)
            QCOMPARE(readAll(d + "/" + name), QByteArray("x"));
        QVERIFY(!QFileInfo::exists(d + "/" + master));
        QVERIFY(!QFileInfo::exists(d + "/" + download));
        QVERIFY(isLink(linked));
        QVERIFY(QFileInfo::exists(locked));
        QVERIFY(QFileInfo::exists(live.path()));
        QVERIFY(live.write("still mine"));
        QVERIFY(live.commit().ok());
        QCOMPARE(readAll(d + "/Tracklist.txt"), QByteArray("still mine"));
    }

    // A folder a copy cut short left under our pattern goes with all it
    // holds, read-only subfolders too, when no writer holds it; a link of
    // that name, a folder of another name, one a writer of this process
    // fills and one another process holds locked all stay, and nothing a
    // link inside points at is touched. Run by a user whom permissions bind
    // (as nobody under root).
    void sweepTakesLeftoverFoldersOfOurs()
    {
        QTemporaryDir dir;
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
        const QString d = dir.filePath("save");
        const QString outside = dir.filePath("outside");
        const QString stale = d + "/" + Leftovers::name(d, "copying");
        const QString locked = d + "/" + Leftovers::name(d, "copying");
        const QString linkedName = d + "/" + Leftovers::name(d, "copying");
        const QStringList others { ".veloran-notours.copying", ".veloran-0123456789abcdef", "Album",
                                   ".veloran-0123456789abcdef.backup", ".veloran-0123456789abcdef.copying" };
        QProcess holder;
        {
            AsNobody nobody;
            QVERIFY(QDir().mkpath(d));
            QVERIFY(QDir().mkpath(outside));
            QVERIFY(writeAll(outside + "/precious.txt", "precious"));
            QVERIFY(QDir().mkpath(stale + "/Disc 2/Art"));
            QVERIFY(writeAll(stale + "/01 - One.mp3", mp3Bytes()));
            QVERIFY(writeAll(stale + "/Disc 2/Art/cover.jpg", "jpeg"));
            QVERIFY(QFile::link(outside, stale + "/Disc 2/elsewhere"));
            QVERIFY(QFile::link(outside + "/precious.txt", stale + "/precious link"));
            for (const char* sub : { "/Disc 2/Art", "/Disc 2" })
                QCOMPARE(::chmod(QFile::encodeName(stale + sub).constData(), 0555), 0);
            for (const QString& name : others) {
                QVERIFY(QDir().mkpath(d + "/" + name + "/inside"));
                QVERIFY(writeAll(d + "/" + name + "/inside/kept.txt", "kept"));
            }
            QVERIFY(QFile::link(outside, linkedName));
            QVERIFY(QDir().mkpath(locked + "/inside"));
        }
        // Held by another process's copy: its lock on the folder.
        holder.start("flock", { locked, "-c", "echo locked; read line" });
        QVERIFY(holder.waitForReadyRead(60000));
        QCOMPARE(holder.readAllStandardOutput().trimmed(), QByteArray("locked"));

        int removed = -1;
        QString liveCopy;
        {
            AsNobody nobody;
            SafeWrite::TemporaryFolder live(d + "/Album", QStringLiteral("copying"));
            QVERIFY(live.isOpen());
            liveCopy = live.path();
            QVERIFY(SafeWrite::isTemporaryName(QFileInfo(liveCopy).fileName()));
            QVERIFY(QDir().mkpath(liveCopy + "/being copied"));
            removed = SafeWrite::sweep(d);
            QVERIFY(QFileInfo(liveCopy + "/being copied").isDir());
        }
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(60000));

        QCOMPARE(removed, 1);
        QVERIFY(!QFileInfo::exists(stale) && !isLink(stale));
        QVERIFY(isLink(linkedName));
        QVERIFY(QFileInfo(locked + "/inside").isDir());
        for (const QString& name : others)
            QCOMPARE(readAll(d + "/" + name + "/inside/kept.txt"), QByteArray("kept"));
        QCOMPARE(readAll(outside + "/precious.txt"), QByteArray("precious"));
        QVERIFY(!QFileInfo::exists(liveCopy)); // its writer gave up: gone with it
    }

    // The sweep never crosses a mount point: a folder of the same disk
    // mounted inside a leftover folder of ours, or onto its name, keeps
    // every file, whatever the leftover looks like.
    void sweepStaysOnItsOwnMount_data()
    {
        QTest::addColumn<bool>("inside");
        QTest::newRow("a folder mounted inside a leftover") << true;
        QTest::newRow("a folder mounted on a leftover's name") << false;
    }
    void sweepStaysOnItsOwnMount()
    {
        QFETCH(bool, inside);
        QTemporaryDir dir;
        const QString d = dir.filePath("save"), outside = dir.filePath("outside");
        QVERIFY(QDir().mkpath(outside + "/Album"));
        QVERIFY(writeAll(outside + "/precious.txt", "precious"));
        QVERIFY(writeAll(outside + "/Album/01 - One.mp3", "one"));
        const QString leftover = d + "/" + Leftovers::name(d, "copying");
        QVERIFY(QDir().mkpath(leftover + "/mounted"));
        QVERIFY(writeAll(leftover + "/half copied.mp3", "ours"));
        BindMount bound(outside, inside ? leftover + "/mounted" : leftover);
        if (!bound.usable())
            QSKIP(qPrintable(bound.why()));

        SafeWrite::sweep(d);

        QCOMPARE(readAll(outside + "/precious.txt"), QByteArray("precious"));
        QCOMPARE(readAll(outside + "/Album/01 - One.mp3"), QByteArray("one"));
        QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList({ "Album", "precious.txt" }));
        if (inside)
            QVERIFY(!QFileInfo::exists(leftover + "/half copied.mp3")); // its own files went
    }

    // Two files that take their names together: the second cannot, and the
    // first's old file cannot go back to its name either (the folder
    // refuses every change from that moment). The old file stays under the
    // name it was kept by, its only name now: the words say so, the sweep
    // leaves it (in this run, and in a later one that no longer claims it),
    // and the next start tells where it is.
    // The same with the settings that could not be written from the moment
    // the put-back failed (a full or read-only settings folder): the old file
    // is kept all the same, by the note stored before the first rename.
    void failedPutBackKeepsTheOldFile_data()
    {
        QTest::addColumn<bool>("swap");
        QTest::addColumn<bool>("settingsWritable");
        QTest::newRow("swapped aside") << true << true;
        QTest::newRow("kept under a second name") << false << true;
        QTest::newRow("swapped aside, settings unwritable") << true << false;
        QTest::newRow("kept under a second name, settings unwritable") << false << false;
    }
    void failedPutBackKeepsTheOldFile()
    {
        QFETCH(bool, swap);
        QFETCH(bool, settingsWritable);
        QTemporaryDir dir;
        const QString save = dir.filePath("save");
        QVERIFY(QDir().mkpath(save));
        const QString target = save + "/Set.wav", sheet = save + "/Set.txt";
        QVERIFY(writeAll(target, "the old mix"));
        QVERIFY(writeAll(sheet, "the old sheet"));
        if (!setImmutable(save, true))
            QSKIP("the immutable flag needs root and a file system that has it");
        QVERIFY(setImmutable(save, false));

        NoReplace::setSwapRefused(!swap);
        bool frozen = false;
        std::optional<UnwritableSettings> unwritable;
        SafeWrite::setRenamingHook([&](const QString& path) {
            if (path.endsWith(".cue")) {
                frozen = setImmutable(save, true);
                if (!settingsWritable)
                    unwritable.emplace();
            }
        });
        SafeWrite::Outcome o;
        {
            SafeWrite::Temporary mix(target, QStringLiteral("mix"));
            SafeWrite::Temporary cue(sheet, QStringLiteral("cue"));
            QVERIFY(mix.write("the new mix"));
            QVERIFY(cue.write("the new sheet"));
            o = SafeWrite::commitTogether(mix, cue);
        }
        SafeWrite::setRenamingHook({});
        QCOMPARE(unwritable.has_value(), !settingsWritable);
        unwritable.reset();
        QVERIFY(setImmutable(save, false));
        NoReplace::setSwapRefused(false);
        QVERIFY(frozen);

        // The old mix, under one of the hidden names left.
        QString kept;
        for (const QString& name : QDir(save).entryList(QDir::Files | QDir::Hidden))
            if (SafeWrite::isTemporaryName(name) && readAll(save + "/" + name) == "the old mix")
                kept = name;
        QVERIFY(!kept.isEmpty());
        struct stat st{};
        QCOMPARE(::stat(QFile::encodeName(save + "/" + kept).constData(), &st), 0);
        QCOMPARE(st.st_nlink, nlink_t(1));
        QCOMPARE(readAll(target), QByteArray("the new mix"));
        QCOMPARE(readAll(sheet), QByteArray("the old sheet"));
        QCOMPARE(o.code, EPERM);
        QCOMPARE(o.error, SystemError::describe(EPERM)
                     + " (the new Set.wav is in place: the old one could not be put back and is kept as " + kept + ")");

        SafeWrite::sweep(save);
        QCOMPARE(readAll(save + "/" + kept), QByteArray("the old mix"));
        SafeWrite::endClaim(save + "/" + kept); // as a later run finds it
        SafeWrite::sweep(save);
        QCOMPARE(readAll(save + "/" + kept), QByteArray("the old mix"));
        QCOMPARE(QDir(save).entryList(QDir::Files | QDir::Hidden), QStringList({ kept, "Set.txt", "Set.wav" }));
        QCOMPARE(PendingMoves::recover(), QStringList { save + "/" + kept + " could not be put back as " + target + ": "
                                                        + SystemError::describe(EEXIST) });
        Settings::remove("pendingMoves");
    }

    // A file another writer makes (a web engine's download) under a claimed name.
    void claimedFileIsKeptThenPlaced_data()
    {
        QTest::addColumn<int>("planted"); // 0: the writer's own file; 1: a symbolic link; 2: a hard link
        QTest::addColumn<int>("code");
        QTest::newRow("file") << 0 << 0;
        QTest::newRow("link planted at the claimed name") << 1 << ELOOP;
        QTest::newRow("hard link planted at the claimed name") << 2 << ESTALE;
    }
    void claimedFileIsKeptThenPlaced()
    {
        QFETCH(int, planted);
        QFETCH(int, code);
        const bool linkAtClaim = planted != 0;
        QTemporaryDir dir;
        const QString target = dir.filePath("Song.mp4");
        const QString victim = dir.filePath("victim");
        QVERIFY(writeAll(target, "old video"));
        QVERIFY(writeAll(victim, "precious"));
        const QString claimed = SafeWrite::claim(target, "download");
        QCOMPARE(QFileInfo(claimed).absolutePath(), QFileInfo(target).absolutePath());
        QVERIFY(SafeWrite::isTemporaryName(QFileInfo(claimed).fileName()));
        if (planted == 1)
            QVERIFY(QFile::link(victim, claimed));
        else if (planted == 2)
            QCOMPARE(::link(QFile::encodeName(victim).constData(), QFile::encodeName(claimed).constData()), 0);
        else
            QVERIFY(writeAll(claimed, "new video"));
        QCOMPARE(SafeWrite::sweep(dir.path()), 0); // still claimed
        const SafeWrite::Outcome o = SafeWrite::place(claimed, target);
        QVERIFY(!QFileInfo::exists(claimed) && !isLink(claimed));
        QCOMPARE(readAll(victim), QByteArray("precious"));
        if (linkAtClaim) {
            QCOMPARE(o.code, code);
            QCOMPARE(readAll(target), QByteArray("old video"));
        } else {
            QVERIFY2(o.ok(), qPrintable(o.error));
            QCOMPARE(readAll(target), QByteArray("new video"));
        }
        // Released: a file at the name is now a leftover like any other.
        const QString dropped = SafeWrite::claim(target, "download");
        QVERIFY(writeAll(dropped, "half"));
        QCOMPARE(SafeWrite::sweep(dir.path()), 0);
        SafeWrite::release(dropped);
        QVERIFY(!QFileInfo::exists(dropped));
        QVERIFY(writeAll(dropped, "left by a crash"));
        QCOMPARE(SafeWrite::sweep(dir.path()), 1);
    }

    // On a file system that cannot swap two names, another process swaps a
    // hard link to a file of the user's in at the temporary's name in the
    // moment before the rename. The write fails with ESTALE, and the target
    // is as it was: the very file it held back at its name (the same inode,
    // the same bytes), or nothing where there was none; the outside file is
    // untouched and no name of it, nor any temporary, is left behind.
    void raceWithoutSwapKeepsTheOldFile_data()
    {
        QTest::addColumn<QString>("how"); // write, commit, claimed or together
        QTest::addColumn<bool>("replaceEmpty");
        QTest::addColumn<bool>("old");
        for (const QString how : { "write", "commit", "claimed", "together" })
            for (const bool empty : { false, true })
                for (const bool old : { true, false })
                    if (!empty || how != "together") // two together always replace
                        QTest::newRow(qPrintable(QString("%1, %2, %3").arg(how, empty ? "replace empty" : "replace",
                                                                           old ? "old file" : "no old file")))
                            << how << empty << old;
    }
    void raceWithoutSwapKeepsTheOldFile()
    {
        QFETCH(QString, how);
        QFETCH(bool, replaceEmpty);
        QFETCH(bool, old);
        const SafeWrite::Place place = replaceEmpty ? SafeWrite::Place::replaceEmpty : SafeWrite::Place::replace;
        QTemporaryDir dir;
        const QString save = dir.filePath("save");
        QVERIFY(QDir().mkpath(save));
        const QString target = save + "/Song.mp3";
        const QString sheet = save + "/Song.txt"; // the second of two together
        const QByteArray oldBytes = replaceEmpty ? QByteArray() : QByteArray("the old tags and sound");
        if (old)
            QVERIFY(writeAll(target, oldBytes));
        if (old && how == "together")
            QVERIFY(writeAll(sheet, "the old sheet"));
        const auto oldId = identity(target);
        const auto oldSheetId = identity(sheet);
        const QByteArray precious("precious, outside the save folder");
        const QString victim = dir.filePath("victim");
        QVERIFY(writeAll(victim, precious));
        const auto victimId = identity(victim);

        std::atomic<int> swaps { 0 };
        NoReplace::setSwapRefused(true);
        SafeWrite::setRenamingHook([&](const QString& path) {
            if (!path.startsWith(save + "/") || swaps.fetch_add(1) > 0)
                return;
            ::unlink(QFile::encodeName(path).constData());
            if (::link(QFile::encodeName(victim).constData(), QFile::encodeName(path).constData()) != 0)
                qWarning("could not link the victim at %s", qPrintable(path));
        });
        SafeWrite::Outcome o;
        if (how == "write") {
            o = SafeWrite::write(target, "new bytes", place);
        } else if (how == "commit") {
            SafeWrite::Temporary temp(target, QStringLiteral("tagging"));
            QVERIFY(temp.write("new bytes"));
            o = temp.commit(place);
        } else if (how == "claimed") {
            const QString claimed = SafeWrite::claim(target, QStringLiteral("download"));
            QVERIFY(writeAll(claimed, "new bytes"));
            o = SafeWrite::place(claimed, target, place);
        } else {
            SafeWrite::Temporary first(target, QStringLiteral("mix"));
            SafeWrite::Temporary second(sheet, QStringLiteral("cue"));
            QVERIFY(first.write("new bytes"));
            QVERIFY(second.write("new sheet"));
            o = SafeWrite::commitTogether(first, second);
        }
        SafeWrite::setRenamingHook({});
        NoReplace::setSwapRefused(false);

        QCOMPARE(swaps.load(), 1);
        QCOMPARE(o.code, ESTALE);
        QCOMPARE(o.error, SystemError::describe(ESTALE));
        if (old) {
            QVERIFY(identity(target) == oldId);
            QCOMPARE(readAll(target), oldBytes);
        } else {
            QVERIFY(identity(target) == std::make_pair(dev_t(0), ino_t(0)));
        }
        QVERIFY(identity(sheet) == oldSheetId);
        QVERIFY(identity(victim) == victimId);
        QCOMPARE(readAll(victim), precious);
        struct stat victimStat{};
        QCOMPARE(::stat(QFile::encodeName(victim).constData(), &victimStat), 0);
        QCOMPARE(victimStat.st_nlink, nlink_t(1));
        QStringList left = QDir(save).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        left.removeAll("Song.txt");
        QCOMPARE(left, old ? QStringList { "Song.mp3" } : QStringList());

        // Without a racer the same write replaces, and the old file's second
        // name is gone with it.
        NoReplace::setSwapRefused(true);
        o = SafeWrite::write(target, "new bytes", place);
        NoReplace::setSwapRefused(false);
        QVERIFY2(o.ok(), qPrintable(o.error));
        QCOMPARE(readAll(target), QByteArray("new bytes"));
        struct stat written{};
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &written), 0);
        QCOMPARE(written.st_nlink, nlink_t(1));
        left = QDir(save).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        left.removeAll("Song.txt");
        QCOMPARE(left, QStringList { "Song.mp3" });
    }

    // The folder's sync after the rename fails: the write is not told as
    // done, and its words say what is true, that the new file is in place
    // (the old one is gone for good, not put back).
    void folderSyncFailureAfterTheRename_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("old");
        for (const QString how : { "write", "commit", "sync then place", "claimed", "together" })
            for (const bool old : { true, false })
                QTest::newRow(qPrintable(how + (old ? ", old file" : ", no old file"))) << how << old;
    }
    void folderSyncFailureAfterTheRename()
    {
        QFETCH(QString, how);
        QFETCH(bool, old);
        QTemporaryDir dir;
        const QStringList targets { dir.filePath("Set.wav"), dir.filePath("Set.txt") };
        QList<std::pair<dev_t, ino_t>> oldIds;
        if (old)
            for (const QString& t : targets) {
                QVERIFY(writeAll(t, "old " + t.toUtf8()));
                oldIds << identity(t);
            }
        std::atomic<int> folderSyncs { 0 };
        const QString folder = QFileInfo(dir.path()).canonicalFilePath();
        DiskSync::setFault([&](DiskSync::Call call, int fd, unsigned) {
            // (The settings' own folder, where a pair is noted first, syncs.)
            if (call != DiskSync::Call::folder || QFile::symLinkTarget(QString("/proc/self/fd/%1").arg(fd)) != folder)
                return 0;
            ++folderSyncs;
            return EIO;
        });
        SafeWrite::Outcome o;
        if (how == "write") {
            o = SafeWrite::write(targets[0], "new " + targets[0].toUtf8());
        } else if (how == "commit" || how == "sync then place") {
            SafeWrite::Temporary temp(targets[0], QStringLiteral("master"));
            QVERIFY(temp.write("new " + targets[0].toUtf8()));
            if (how == "commit") {
                o = temp.commit();
            } else {
                QVERIFY(temp.sync().ok());
                QCOMPARE(folderSyncs.load(), 0);
                o = temp.place();
            }
        } else if (how == "claimed") {
            const QString claimed = SafeWrite::claim(targets[0], QStringLiteral("download"));
            QVERIFY(writeAll(claimed, "new " + targets[0].toUtf8()));
            o = SafeWrite::place(claimed, targets[0]);
        } else {
            SafeWrite::Temporary mix(targets[0], QStringLiteral("mix"));
            SafeWrite::Temporary sheet(targets[1], QStringLiteral("cue"));
            QVERIFY(mix.write("new " + targets[0].toUtf8()));
            QVERIFY(sheet.write("new " + targets[1].toUtf8()));
            o = SafeWrite::commitTogether(mix, sheet);
        }
        DiskSync::setFault({});

        const bool both = how == "together";
        QVERIFY(folderSyncs.load() > 0);
        QCOMPARE(o.code, EIO);
        QVERIFY(o.placed); // a caller can tell it from a write that did not happen
        QCOMPARE(o.error, SystemError::describe(EIO)
                     + (both ? " (the files are in place, but their folder could not be synced)"
                             : " (the file is in place, but its folder could not be synced)"));
        for (int i = 0; i < (both ? 2 : 1); ++i) {
            QCOMPARE(readAll(targets[i]), "new " + targets[i].toUtf8());
            if (old)
                QVERIFY(identity(targets[i]) != oldIds[i]);
        }
        QCOMPARE(oursIn(dir.path()), QStringList());
    }

    // A temporary has its final permission bits from the moment it exists:
    // a private file's replacement is never readable by others meanwhile,
    // and a new file gets the bits the umask leaves.
    void temporaryHasItsFinalBitsFromTheStart_data()
    {
        QTest::addColumn<int>("old"); // the target's bits; -1: no file there yet
        QTest::addColumn<int>("bits");
        QTest::newRow("private file") << 0600 << 0600;
        QTest::newRow("group-readable file") << 0640 << 0640;
        QTest::newRow("shared with the group") << 0664 << 0664; // more than the umask leaves
        QTest::newRow("new file") << -1 << 0640;                 // 0666 under umask 027
    }
    void temporaryHasItsFinalBitsFromTheStart()
    {
        QFETCH(int, old);
        QFETCH(int, bits);
        QTemporaryDir dir;
        const QString target = dir.filePath("private.txt");
        if (old >= 0) {
            QVERIFY(writeAll(target, "old"));
            QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(old)), 0);
        }
        const mode_t mask = ::umask(027);
        int atCreation = -1;
        SafeWrite::setCreatedHook([&](const QString& path) {
            struct stat st{};
            if (::lstat(QFile::encodeName(path).constData(), &st) == 0)
                atCreation = int(st.st_mode & 07777);
        });
        const SafeWrite::Outcome o = SafeWrite::write(target, "new");
        SafeWrite::setCreatedHook({});
        ::umask(mask);
        QVERIFY2(o.ok(), qPrintable(o.error));
        QCOMPARE(atCreation, bits);
        struct stat st{};
        QCOMPARE(::lstat(QFile::encodeName(target).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), bits);
        QCOMPARE(readAll(target), QByteArray("new"));
    }

    // ---- every writer ---------------------------------------------------------

    // Another process swaps a hard link to a file of the user's in at a
    // writer's temporary name in the moment between the writer's look at
    // that name and its rename. The rename moves that link, but the writer
    // then finds that the target is not the file it wrote: it fails and says
    // so, never reports the write as done, the outside file is untouched,
    // and a file the write was to replace is back at its name.
    void renameRaceIsCaughtAfterTheRename_data()
    {
        writerRows(allWriters);
    }
    void renameRaceIsCaughtAfterTheRename()
    {
        QFETCH(QString, writer);
        const Writer w = writerFor(writer);
        QTemporaryDir dir;
        const QString save = dir.filePath("save");
        const QString target = save + "/" + w.target;
        const QString folder = QFileInfo(target).absolutePath();
        QVERIFY(QDir().mkpath(folder));
        if (!w.old.isEmpty())
            QVERIFY(writeAll(target, w.old));
        makeInputs(writer, m_inputs);
        const QByteArray precious("precious, outside the save folder");
        const QString victim = dir.filePath("victim");
        QVERIFY(writeAll(victim, precious));
        const auto victimId = identity(victim);

        std::atomic<int> swaps { 0 };
        SafeWrite::setRenamingHook([&](const QString& path) {
            if (!path.startsWith(save + "/") || swaps.fetch_add(1) > 0)
                return;
            ::unlink(QFile::encodeName(path).constData());
            if (::link(QFile::encodeName(victim).constData(), QFile::encodeName(path).constData()) != 0)
                qWarning("could not link the victim at %s", qPrintable(path));
        });
        const QString failure = w.run(save, m_inputs);
        SafeWrite::setRenamingHook({});

        QCOMPARE(swaps.load(), 1);
        QVERIFY2(failure.contains(SystemError::describe(ESTALE)), qPrintable(writer + ": " + failure));
        QCOMPARE(readAll(victim), precious);
        QCOMPARE(oursIn(folder), QStringList());
        if (!w.old.isEmpty()) {
            // The file it was to replace is back at its name.
            QCOMPARE(readAll(target), w.old);
        } else if (writer != "crash log") {
            // What the rename put at a free name is not ours, and it does
            // not stay there under the writer's name (only that name of it
            // goes: the outside file is whole above).
            QVERIFY(identity(target) == std::make_pair(dev_t(0), ino_t(0)));
        }
        QCOMPARE(identity(victim), victimId);
        struct stat victimStat{};
        QCOMPARE(::stat(QFile::encodeName(victim).constData(), &victimStat), 0);
        QCOMPARE(victimStat.st_nlink, nlink_t(1)); // no name of it is left in the save folder
    }

    // A write-back error (EIO from the device) is reported by the kernel
    // once per open file, to whichever sync asks first; a later fsync then
    // answers 0. Here the device fails the first sync of a given kind and
    // none after: the write must fail with it, and the old file stays.
    void writeBackErrorFailsTheWrite_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<int>("call");     // DiskSync::Call that fails
        QTest::addColumn<unsigned>("flags"); // for a range: the flag that call carries
        const int range = int(DiskSync::Call::range), file = int(DiskSync::Call::file);
        QTest::newRow("long master, waiting for write-back") << "long master" << range << unsigned(SYNC_FILE_RANGE_WAIT_AFTER);
        QTest::newRow("long master, starting write-back") << "long master" << range << unsigned(SYNC_FILE_RANGE_WRITE);
        QTest::newRow("long master, the final sync") << "long master" << file << 0u;
        for (const QString& w : QStringList { "tracklist", "tags", "stem record", "mix", "cue sheet", "video", "prompt list", "drop copy" })
            QTest::newRow(qPrintable(w + ", the final sync")) << w << file << 0u;
    }
    void writeBackErrorFailsTheWrite()
    {
        QFETCH(QString, writer);
        QFETCH(int, call);
        QFETCH(unsigned, flags);
        const Writer w = writerFor(writer);
        QTemporaryDir dir;
        const QString save = dir.filePath("save");
        const QString target = save + "/" + w.target;
        const QString folder = QFileInfo(target).absolutePath();
        QVERIFY(QDir().mkpath(folder));
        if (!w.old.isEmpty())
            QVERIFY(writeAll(target, w.old));
        makeInputs(writer, m_inputs);
        const QStringList before = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);

        std::atomic<bool> failed { false };
        DiskSync::setFault([&](DiskSync::Call c, int, unsigned f) {
            // A range call that starts write-back carries only the write
            // flag; one that waits for it carries the wait flags too.
            const bool chosen = int(c) == call
                && (c != DiskSync::Call::range || (flags == SYNC_FILE_RANGE_WRITE ? f == flags : (f & flags) != 0));
            return chosen && !failed.exchange(true) ? EIO : 0;
        });
        const QString failure = w.run(save, m_inputs);
        DiskSync::setFault({});

        QVERIFY(failed.load());
        QVERIFY2(failure.contains(SystemError::describe(EIO)), qPrintable(writer + ": " + failure));
        if (!w.old.isEmpty())
            QCOMPARE(readAll(target), w.old);
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), before);
    }

    // A dropped folder is copied under a hidden name and takes its own only
    // once every file and folder in it is on disk: each copied file and
    // each folder is synced while the final name is still free. A failed
    // sync fails the copy, and nothing is left at either name.
    void droppedFolderIsSyncedBeforeItTakesItsName_data()
    {
        QTest::addColumn<int>("fail"); // -1: nothing fails; else the DiskSync::Call that fails
        QTest::newRow("all synced") << -1;
        QTest::newRow("a file's sync fails") << int(DiskSync::Call::file);
        QTest::newRow("a folder's sync fails") << int(DiskSync::Call::folder);
    }
    void droppedFolderIsSyncedBeforeItTakesItsName()
    {
        QFETCH(int, fail);
        QTemporaryDir dir;
        const QString source = dir.filePath("Album");
        QVERIFY(QDir().mkpath(source + "/Disc 2/Art"));
        QVERIFY(writeAll(source + "/01 - One.mp3", mp3Bytes()));
        QVERIFY(writeAll(source + "/Disc 2/01 - Two.mp3", mp3Bytes().repeated(3)));
        QVERIFY(writeAll(source + "/Disc 2/Art/cover.jpg", QByteArray(7000, 'j')));
        QVERIFY(QFile::link("01 - One.mp3", source + "/first.mp3"));
        const QString shown = dir.filePath("shown");
        QVERIFY(QDir().mkpath(shown));
        const QString destination = shown + "/Album";

        std::mutex lock;
        std::set<std::pair<dev_t, ino_t>> syncedFiles, syncedFolders;
        bool lateSync = false; // a sync after the folder had its name
        const auto shownId = identity(shown);
        DiskSync::setFault([&](DiskSync::Call c, int fd, unsigned) {
            struct stat st{};
            std::lock_guard hold(lock);
            if (c == DiskSync::Call::range || ::fstat(fd, &st) != 0)
                return 0;
            if (fail >= 0 && int(c) == fail)
                return EIO;
            // Only the shown folder itself is synced once the copy has its name.
            if (QFileInfo::exists(destination) && std::make_pair(st.st_dev, st.st_ino) != shownId)
                lateSync = true;
            (c == DiskSync::Call::file ? syncedFiles : syncedFolders).insert({ st.st_dev, st.st_ino });
            return 0;
        });
        const QStringList problems = FileOperations::copyInto({ QUrl::fromLocalFile(source) }, shown);
        DiskSync::setFault({});

        if (fail >= 0) {
            QCOMPARE(problems, QStringList { "Album: " + SystemError::describe(EIO) });
            QCOMPARE(QDir(shown).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), QStringList());
            return;
        }
        QCOMPARE(problems, QStringList());
        QVERIFY(!lateSync);
        int files = 0, folders = 0;
        QDirIterator it(destination, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        QStringList seen { destination };
        while (it.hasNext())
            seen << it.next();
        for (const QString& path : seen) {
            const QFileInfo info(path);
            if (info.isSymLink())
                continue;
            if (info.isDir()) {
                QVERIFY2(syncedFolders.count(identity(path)), qPrintable(path));
                ++folders;
            } else {
                QVERIFY2(syncedFiles.count(identity(path)), qPrintable(path));
                ++files;
            }
        }
        QCOMPARE(files, 3);
        QCOMPARE(folders, 3);
        QCOMPARE(readAll(destination + "/Disc 2/01 - Two.mp3"), mp3Bytes().repeated(3));
        QVERIFY(isLink(destination + "/first.mp3"));
    }

    // Another process that can write in the folder swaps a hard link to a
    // file of the user's in at a writer's temporary name right after the
    // temporary is made. The writer goes on writing its own file, never the
    // victim, and then either places its own bytes (a download tries again)
    // or says it could not: the victim is never written, never moved onto
    // the target, and never reported as the output.
    void swappedTemporaryLeavesTheVictim_data()
    {
        writerRows(allWriters + QStringList { "download", "download batch" });
    }
    void swappedTemporaryLeavesTheVictim()
    {
        QFETCH(QString, writer);
        const bool download = writer.startsWith("download");
        const Writer w = download ? Writer { "001 - Song.mp3", {}, false, {} } : writerFor(writer);
        QTemporaryDir dir;
        const QString save = dir.filePath("save");
        const QString target = save + "/" + w.target;
        const QString folder = QFileInfo(target).absolutePath();
        QVERIFY(QDir().mkpath(folder));
        if (!w.old.isEmpty())
            QVERIFY(writeAll(target, w.old));
        const QByteArray precious("precious, outside the save folder");
        const QString victim = dir.filePath("victim");
        QVERIFY(writeAll(victim, precious));

        // The first temporary made in the save folder has its name taken
        // over (inputs made elsewhere are left alone).
        std::atomic<int> swaps { 0 };
        SafeWrite::setCreatedHook([&](const QString& path) {
            if (!path.startsWith(save + "/") || swaps.fetch_add(1) > 0)
                return;
            ::unlink(QFile::encodeName(path).constData());
            if (::link(QFile::encodeName(victim).constData(), QFile::encodeName(path).constData()) != 0)
                qWarning("could not link the victim at %s", qPrintable(path));
        });
        QString failure;
        QByteArray served;
        if (download) {
            FakeService fake;
            const std::unique_ptr<Engine> engine = EngineCheck::engineOn(fake);
            served = mp3Bytes().repeated(50);
            fake.addFile("/media/a.mp3", served);
            DownloadOutcome outcome = DownloadOutcome::fail("not reported");
            if (writer == "download") {
                outcome = engine->downloadFile(fake.url("/media/a.mp3"), target, "tok", StopToken());
            } else {
                Engine::Batch batch(*engine, StopToken());
                batch.download(fake.url("/media/a.mp3"), target, "tok",
                               [&](const DownloadOutcome& o) { outcome = o; });
                batch.finish();
            }
            if (outcome.kind != DownloadOutcome::downloaded)
                failure = "download: " + outcome.reason;
        } else {
            failure = w.run(save, m_inputs);
        }
        SafeWrite::setCreatedHook({});

        QVERIFY(swaps.load() > 0);
        QCOMPARE(readAll(victim), precious);
        struct stat victimId{};
        QCOMPARE(::stat(QFile::encodeName(victim).constData(), &victimId), 0);
        QCOMPARE(victimId.st_nlink, nlink_t(1)); // no name of it is left in the save folder
        QCOMPARE(oursIn(folder), QStringList());
        if (failure.isEmpty()) {
            const QString written = writer == "crash log" ? Settings::string("lastCrashLog") : target;
            struct stat writtenId{};
            QCOMPARE(::lstat(QFile::encodeName(written).constData(), &writtenId), 0);
            QVERIFY(S_ISREG(writtenId.st_mode));
            QVERIFY(writtenId.st_ino != victimId.st_ino);
            const QByteArray bytes = readAll(written);
            QVERIFY(!bytes.isEmpty() && bytes != precious && bytes != w.old);
            if (download)
                QCOMPARE(bytes, served);
        } else {
            QVERIFY2(!download, qPrintable(failure)); // a download tries again with a fresh temporary
            QVERIFY2(failure.contains(SystemError::describe(ESTALE)), qPrintable(writer + ": " + failure));
            if (!w.old.isEmpty())
                QCOMPARE(readAll(target), w.old);
            else
                QVERIFY(!QFileInfo::exists(target));
        }
    }

    // On a file system without the swap, hard links or the rename that never
    // replaces (exFAT, FAT, SMB, FUSE), each alone or together, every writer
    // still does its job: a file that replaces replaces what was there, a
    // new name is taken, files move, and nothing of ours is left behind.
    void everyWriterWorksWithoutTheStrongSteps_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<bool>("swap");
        QTest::addColumn<bool>("links");
        QTest::addColumn<bool>("flag");
        const QStringList writers = QStringList { "tracklist", "tags", "stem record", "master", "mix", "cue sheet", "video",
                                                  "prompt list", "lyrics", "timed lyrics", "crash log", "drop copy",
                                                  "download", "drop folder", "namer", "namer case", "trash" };
        for (const QString& w : writers)
            for (const Refused& r : refusals)
                QTest::newRow(qPrintable(w + ", " + r.name())) << w << r.swap << r.links << r.flag;
    }
    void everyWriterWorksWithoutTheStrongSteps()
    {
        QFETCH(QString, writer);
        QFETCH(bool, swap);
        QFETCH(bool, links);
        QFETCH(bool, flag);
        QTemporaryDir dir;
        const QString save = dir.filePath("save");
        const QString inputs = dir.filePath("inputs");
        QVERIFY(QDir().mkpath(inputs));
        const bool mover = !movedFiles(writer).isEmpty() || writer == "trash";
        const Writer w = mover ? Writer {} : writerFor(writer);
        const QString target = save + "/" + w.target;
        QVERIFY(QDir().mkpath(mover ? save : QFileInfo(target).absolutePath()));
        if (!mover) {
            makeInputs(writer, inputs);
            if (!w.old.isEmpty())
                QVERIFY(writeAll(target, w.old));
        }
        const auto oldId = identity(target);

        QString failure;
        {
            Refusing refusing({ swap, links, flag });
            failure = mover ? runMover(writer, save, inputs) : w.run(save, inputs);
        }
        QVERIFY2(failure.isEmpty(), qPrintable(writer + ": " + failure));

        if (writer == "trash") {
            QVERIFY(!QFileInfo::exists(save + "/001 - Old.mp3"));
            const QString trashed = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                + "/Trash/files/001 - Old.mp3";
            QCOMPARE(readAll(trashed), QByteArray("to the trash"));
        } else if (mover) {
            const QHash<QString, QByteArray> files = movedFiles(writer);
            for (auto it = files.begin(); it != files.end(); ++it)
                QCOMPARE(readAll(save + "/" + it.key()), it.value());
            if (writer.startsWith("namer"))
                QCOMPARE(QDir(save).entryList(QDir::Files | QDir::Hidden), QStringList({ "Night Drive lyrics.txt", "Night Drive.mp3" }));
        } else {
            const QString written = writer == "crash log" ? Settings::string("lastCrashLog") : target;
            struct stat st{};
            QCOMPARE(::lstat(QFile::encodeName(written).constData(), &st), 0);
            QVERIFY(S_ISREG(st.st_mode));
            QCOMPARE(st.st_nlink, nlink_t(1));
            QVERIFY(st.st_size > 0);
            QVERIFY(readAll(written) != w.old);
            if (!w.old.isEmpty())
                QVERIFY(identity(written) != oldId);
        }
        // Nothing hidden of ours is left, files or folders, at any depth.
        QDirIterator it(save, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString name = QFileInfo(it.next()).fileName();
            QVERIFY2(!name.startsWith(".veloran-") || name == StemRecord::fileName, qPrintable(name));
        }
    }

    void plantedLinksLeaveTheirTargets_data()
    {
        writerRows(allWriters);
    }
    void plantedLinksLeaveTheirTargets()
    {
        QFETCH(QString, writer);
        const Writer w = writerFor(writer);
        QTemporaryDir dir;
        const QString save = dir.filePath("save");
        const QString target = save + "/" + w.target;
        const QString folder = QFileInfo(target).absolutePath();
        QVERIFY(QDir().mkpath(folder));
        const QByteArray precious = w.old.isEmpty() ? QByteArray("precious, outside the save folder") : w.old;
        const QString victim = dir.filePath("victim");
        QVERIFY(writeAll(victim, precious));
        // The final name, and every name a temporary of the target used to have.
        const QString name = QFileInfo(target).fileName();
        QStringList planted { target, folder + "/." + name + ".new", folder + "/." + name + ".tagging",
                              target + ".part" };
        if (writer == "crash log") {
            // Its name carries the second it is written in.
            const QDateTime now = QDateTime::currentDateTimeUtc();
            for (int s = -2; s < 600; ++s)
                planted << folder + "/" + crashName(now.addSecs(s));
        }
        for (const QString& at : planted)
            if (!isLink(at))
                QVERIFY2(QFile::link(victim, at), qPrintable(at));

        const QString failure = w.run(save, m_inputs);
        QCOMPARE(readAll(victim), precious);
        QCOMPARE(oursIn(folder), QStringList());
        if (w.replaces) {
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            // The link itself was replaced by the new file.
            const QString written = writer == "crash log" ? Settings::string("lastCrashLog") : target;
            QVERIFY(!isLink(written));
            QVERIFY(QFileInfo(written).size() > 0);
            QVERIFY(readAll(written) != precious);
        } else {
            // Nothing replaces what is at the name: the link stays.
            QVERIFY(isLink(target));
            if (writer == "drop copy")
                QVERIFY2(failure.contains("is already here"), qPrintable(failure));
        }
    }

    void fullDiskKeepsTheOldFile_data() { plantedLinksLeaveTheirTargets_data(); }
    void fullDiskKeepsTheOldFile()
    {
        QFETCH(QString, writer);
        const Writer w = writerFor(writer);
        QTemporaryDir dir;
        FullDisk disk(dir.filePath("save"));
        const QString target = disk.dir + "/" + w.target;
        const QString folder = QFileInfo(target).absolutePath();
        QVERIFY(QDir().mkpath(folder));
        if (!w.old.isEmpty())
            QVERIFY(writeAll(target, w.old));
        // Inputs made before the disk is full (the mix's track, the copy's source).
        if (writer == "mix" || writer == "cue sheet" || writer == "video" || writer == "drop copy") {
            QTemporaryDir warm;
            w.run(warm.path(), m_inputs);
        }
        QVERIFY(disk.fill());
        const QStringList before = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);

        disk.limit();
        const QString failure = w.run(disk.dir, m_inputs);
        disk.unlimit();

        QVERIFY2(failure.contains(SystemError::describe(disk.expected())), qPrintable(writer + ": " + failure));
        if (!w.old.isEmpty())
            QCOMPARE(readAll(target), w.old);
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), before);
    }
};

VELORAN_TEST_MAIN(TestSafeWrite)
#include "tst_safewrite.moc"
