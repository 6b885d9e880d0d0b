// A real exFAT drive, as a USB stick or SD card is formatted, mounted
// through FUSE from an image: no swap of two names, no hard links, no rename
// that never replaces, and names that ignore letter case (each spelling of a
// name with an inode of its own). Every write still works there: files
// replace and are made without replacing, files and folders move, a change
// of letter case only renames, a folder is dropped in (one holding two names
// the drive takes for one is refused, saying so). A crash between the claim
// of a name and the rename onto it leaves nothing the next start does not
// clear, and no output takes the place of an input spelt in other letters.
// Needs root (a loop device and a FUSE mount); skipped without.
#include "support/CrashChild.h"
#include "support/FolderFiles.h"
#include "support/TestMain.h"
#include "support/UnwritableSettings.h"

#include "audio/AudioFile.h"
#include "dj/Render.h"
#include "files/FileOperations.h"
#include "files/TrackNamer.h"
#include "mastering/MasteringRun.h"
#include "platform/DesktopHook.h"
#include "platform/FileIdentity.h"
#include "platform/NoReplace.h"
#include "platform/PendingMoves.h"
#include "platform/RunInputs.h"
#include "platform/SafeWrite.h"
#include "platform/Settings.h"
#include "platform/SystemError.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace FolderFiles;

namespace {

QString tool(const QString& name)
{
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty() ? QStandardPaths::findExecutable(name, { "/usr/sbin", "/sbin" }) : found;
}

// Runs a tool; its standard output, or nothing when it failed.
std::optional<QString> run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

// The Namer's rename of a track ("001 - take" to "Take Two") and the drop
// of a folder into another, each killed the moment a name is claimed.
const CrashChild::Steps crashSteps(
    { { "namer",
        [](const QStringList& args) {
            const QString d = args.value(0);
            NoReplace::setClaimedHook([](const QString&) { CrashChild::killHere(); });
            TrackNamer::perform({ TrackNamer::Rename { "001 - take", "Take Two",
                                                       { QUrl::fromLocalFile(d + "/001 - take.mp3"),
                                                         QUrl::fromLocalFile(d + "/001 - take lyrics.txt") } } });
        } },
      // A change of letter case only, which this drive (as the kernel's
      // exFAT does) keeps in two renames by way of a hidden name: killed in
      // the second, the moment the new name is claimed.
      { "case", [](const QStringList& args) {
           NoReplace::setCaseKept(true);
           NoReplace::setClaimedHook([](const QString& path) {
               if (!SafeWrite::isTemporaryName(QFileInfo(path).fileName()))
                   CrashChild::killHere();
           });
           std::_Exit(NoReplace::rename(args.value(0), args.value(1)) == 0 ? 0 : 2);
       } },
      { "drop", [](const QStringList& args) {
           NoReplace::setClaimedHook([](const QString&) { CrashChild::killHere(); });
           std::_Exit(FileOperations::copyInto({ QUrl::fromLocalFile(args.value(0)) }, args.value(1)).isEmpty() ? 0 : 2);
       } } });

} // namespace

class TestExfatDrive : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_loop;
    QString m_mount;
    bool m_mounted = false;
    int m_case = 0;

    // A fresh folder on the drive for one case.
    QString fresh()
    {
        const QString folder = m_mount + QString("/case %1").arg(++m_case);
        QDir().mkpath(folder);
        return folder;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("mounting a drive image needs root");
        const QString mkfs = tool("mkfs.exfat"), mount = tool("mount.exfat-fuse"), losetup = tool("losetup");
        if (mkfs.isEmpty() || mount.isEmpty() || losetup.isEmpty())
            QSKIP("exfatprogs, exfat-fuse or losetup is not installed");
        QVERIFY(m_dir.isValid());
        const QString image = m_dir.filePath("stick.img");
        {
            QFile f(image);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(64 << 20));
        }
        QVERIFY(run(mkfs, { image }));
        const auto loop = run(losetup, { "-f", "--show", image });
        if (!loop)
            QSKIP("no loop device may be set up here");
        m_loop = *loop;
        m_mount = m_dir.filePath("stick");
        QVERIFY(QDir().mkpath(m_mount));
        if (!run(mount, { m_loop, m_mount })) {
            run(losetup, { "-d", m_loop });
            m_loop.clear();
            QSKIP("FUSE mounts are refused here");
        }
        m_mounted = true;
    }

    void cleanupTestCase()
    {
        if (m_mounted && !run("umount", { m_mount }))
            run("umount", { "-l", m_mount });
        if (!m_loop.isEmpty())
            run(tool("losetup"), { "-d", m_loop });
    }

    // What this drive is: the steps it lacks, which the cases below go without.
    void theDriveLacksTheStrongSteps()
    {
        const QString d = fresh();
        QVERIFY(writeAll(d + "/a", "a") && writeAll(d + "/b", "b"));
        const QByteArray a = QFile::encodeName(d + "/a"), b = QFile::encodeName(d + "/b"),
                         c = QFile::encodeName(d + "/c");
        QCOMPARE(::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE), -1);
        QVERIFY(NoReplace::flagRefusedBy(errno));
        QCOMPARE(::link(a.constData(), c.constData()), -1);
        QVERIFY(NoReplace::linksRefusedBy(errno));
        QCOMPARE(::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, c.constData(), RENAME_NOREPLACE), -1);
        QVERIFY(NoReplace::flagRefusedBy(errno));
        QVERIFY(QFileInfo::exists(d + "/A")); // names ignore letter case
    }

    void writesAndMoves_data()
    {
        QTest::addColumn<QString>("how");
        for (const char* how : { "replace a file", "make a file beside", "keep a taken name", "move a file",
                                 "move onto a taken name", "move a folder", "move a folder onto a taken name",
                                 "case only, file", "case only, folder", "case only, through the Namer",
                                 "case only, where the drive keeps the case",
                                 "drop a folder", "drop a folder holding a link",
                                 "drop a folder whose names clash", "drop a folder whose names clash deeper in",
                                 "trash a track",
                                 "find a renamed track" })
            QTest::newRow(how) << QString(how);
    }
    void writesAndMoves()
    {
        QFETCH(QString, how);
        const QString d = fresh();
        if (how == "replace a file") {
            QVERIFY(writeAll(d + "/Song.wav", "old master"));
            const SafeWrite::Outcome o = SafeWrite::write(d + "/Song.wav", "new master");
            QVERIFY2(o.ok(), qPrintable(o.error));
            QCOMPARE(readAll(d + "/Song.wav"), QByteArray("new master"));
            QCOMPARE(listing(d), QStringList { "Song.wav" });
        } else if (how == "make a file beside") {
            const SafeWrite::Outcome o = SafeWrite::write(d + "/Song.mp3", "downloaded", SafeWrite::Place::keepExisting);
            QVERIFY2(o.ok(), qPrintable(o.error));
            QCOMPARE(readAll(d + "/Song.mp3"), QByteArray("downloaded"));
            QCOMPARE(listing(d), QStringList { "Song.mp3" });
        } else if (how == "keep a taken name") {
            QVERIFY(writeAll(d + "/song.mp3", "the user's"));
            const SafeWrite::Outcome o = SafeWrite::write(d + "/Song.mp3", "downloaded", SafeWrite::Place::keepExisting);
            QCOMPARE(o.code, EEXIST);
            QCOMPARE(readAll(d + "/song.mp3"), QByteArray("the user's"));
            QCOMPARE(listing(d), QStringList { "song.mp3" });
        } else if (how == "move a file") {
            QVERIFY(writeAll(d + "/001 - take.mp3", "sound"));
            QCOMPARE(NoReplace::rename(d + "/001 - take.mp3", d + "/Night Drive.mp3"), 0);
            QCOMPARE(listing(d), QStringList { "Night Drive.mp3" });
            QCOMPARE(readAll(d + "/Night Drive.mp3"), QByteArray("sound"));
        } else if (how == "move onto a taken name") {
            QVERIFY(writeAll(d + "/a.mp3", "a") && writeAll(d + "/B.mp3", "b"));
            QCOMPARE(NoReplace::rename(d + "/a.mp3", d + "/b.mp3"), EEXIST); // "B.mp3" in other letters
            QCOMPARE(listing(d), QStringList({ "B.mp3", "a.mp3" }));
            QCOMPARE(readAll(d + "/B.mp3"), QByteArray("b"));
        } else if (how == "move a folder") {
            QVERIFY(writeAll(d + "/Album/01.mp3", "one") && writeAll(d + "/Album/Disc 2/02.mp3", "two"));
            QCOMPARE(NoReplace::rename(d + "/Album", d + "/Moved"), 0);
            QCOMPARE(listing(d), QStringList { "Moved" });
            QCOMPARE(readAll(d + "/Moved/Disc 2/02.mp3"), QByteArray("two"));
        } else if (how == "move a folder onto a taken name") {
            QVERIFY(writeAll(d + "/Album/01.mp3", "one"));
            QVERIFY(QDir().mkpath(d + "/Moved"));
            QCOMPARE(NoReplace::rename(d + "/Album", d + "/moved"), EEXIST); // even an empty one
            QCOMPARE(listing(d), QStringList({ "Album", "Moved" }));
        } else if (how == "find a renamed track") {
            // As the player follows its track when the Namer renames it. The
            // drive's listing gives no inode numbers of its own.
            QVERIFY(writeAll(d + "/001 - take.mp3", "sound") && writeAll(d + "/002 - other.mp3", "other"));
            const std::optional<FileIdentity> playing = FileIdentity::of(d + "/001 - take.mp3");
            QVERIFY(playing);
            QCOMPARE(NoReplace::rename(d + "/001 - take.mp3", d + "/Night Drive.mp3"), 0);
            QCOMPARE(playing->find(d + "/001 - take.mp3"), std::optional(d + "/Night Drive.mp3"));
            // Removed while it is open (as the player holds it): gone, though
            // FUSE keeps it under a hidden name until it is closed.
            QFile held(d + "/Night Drive.mp3");
            QVERIFY(held.open(QIODevice::ReadOnly) && QFile::remove(d + "/Night Drive.mp3"));
            QCOMPARE(playing->find(d + "/Night Drive.mp3"), std::nullopt);
        } else if (how == "case only, file") {
            QVERIFY(writeAll(d + "/night drive.mp3", "sound"));
            QCOMPARE(NoReplace::rename(d + "/night drive.mp3", d + "/Night Drive.mp3"), 0);
            QCOMPARE(listing(d), QStringList { "Night Drive.mp3" });
            QCOMPARE(readAll(d + "/Night Drive.mp3"), QByteArray("sound"));
        } else if (how == "case only, folder") {
            QVERIFY(writeAll(d + "/live/01.mp3", "one"));
            QCOMPARE(NoReplace::rename(d + "/live", d + "/Live"), 0);
            QCOMPARE(listing(d), QStringList { "Live" });
            QCOMPARE(readAll(d + "/Live/01.mp3"), QByteArray("one"));
        } else if (how == "case only, through the Namer") {
            QVERIFY(writeAll(d + "/night drive.mp3", "sound") && writeAll(d + "/night drive lyrics.txt", "words"));
            const TrackNamer::Rename rename { "night drive", "Night Drive",
                                              { QUrl::fromLocalFile(d + "/night drive.mp3"),
                                                QUrl::fromLocalFile(d + "/night drive lyrics.txt") } };
            const TrackNamer::Outcome outcome = TrackNamer::perform({ rename });
            QCOMPARE(outcome.lines(), QStringList());
            QCOMPARE(outcome.renamed, 2);
            QCOMPARE(listing(d), QStringList({ "Night Drive lyrics.txt", "Night Drive.mp3" }));
        } else if (how == "case only, where the drive keeps the case") {
            // As the kernel's exFAT and FAT drivers do: by way of a hidden name,
            // noted until both steps are done.
            QVERIFY(writeAll(d + "/night drive.mp3", "sound"));
            NoReplace::setCaseKept(true);
            const int error = NoReplace::rename(d + "/night drive.mp3", d + "/Night Drive.mp3");
            NoReplace::setCaseKept(false);
            QCOMPARE(error, 0);
            QCOMPARE(listing(d), QStringList { "Night Drive.mp3" });
            QCOMPARE(readAll(d + "/Night Drive.mp3"), QByteArray("sound"));
            QVERIFY(!Settings::contains("pendingMoves"));
        } else if (how == "trash a track") {
            // Into the drive's own trash: the home folder lies on another disk.
            QVERIFY(writeAll(d + "/001 - Old.mp3", "to the trash"));
            DesktopHook::install(std::make_unique<DesktopHook>());
            std::optional<QString> unusable;
            const QStringList problems = FileOperations::moveToTrash({ QUrl::fromLocalFile(d + "/001 - Old.mp3") }, &unusable);
            QCOMPARE(problems, QStringList());
            QCOMPARE(unusable, std::nullopt);
            QCOMPARE(listing(d), QStringList());
            QCOMPARE(readAll(m_mount + "/.Trash-" + QString::number(::getuid()) + "/files/001 - Old.mp3"),
                     QByteArray("to the trash"));
        } else if (how == "drop a folder") {
            QTemporaryDir source;
            QVERIFY(writeAll(source.filePath("Album/01 - One.mp3"), "one"));
            QVERIFY(writeAll(source.filePath("Album/Disc 2/02 - Two.mp3"), "two"));
            QCOMPARE(FileOperations::copyInto({ QUrl::fromLocalFile(source.filePath("Album")) }, d), QStringList());
            QCOMPARE(listing(d), QStringList { "Album" });
            QCOMPARE(readAll(d + "/Album/Disc 2/02 - Two.mp3"), QByteArray("two"));
        } else if (how == "drop a folder whose names clash" || how == "drop a folder whose names clash deeper in") {
            // Two names the drive takes for one: the drop says so, not that
            // the folder is already there, and leaves nothing behind.
            QTemporaryDir source;
            const QString inside = how.endsWith("deeper in") ? "Disc 2/" : "";
            QVERIFY(writeAll(source.filePath("Clash/" + inside + "a.txt"), "small"));
            QVERIFY(writeAll(source.filePath("Clash/" + inside + "A.txt"), "capital"));
            const QStringList lines = FileOperations::copyInto({ QUrl::fromLocalFile(source.filePath("Clash")) }, d);
            QCOMPARE(lines, QStringList { "Clash: two names in it are one name on that drive: " + inside + "A.txt and "
                                          + inside + "a.txt" });
            QCOMPARE(listing(d), QStringList());
        } else if (how == "drop a folder holding a link") {
            // The drive holds no links: the drop is refused whole, and says why.
            QTemporaryDir source;
            QVERIFY(writeAll(source.filePath("Album/01 - One.mp3"), "one"));
            QVERIFY(QFile::link("01 - One.mp3", source.filePath("Album/Single.mp3")));
            const QStringList lines = FileOperations::copyInto({ QUrl::fromLocalFile(source.filePath("Album")) }, d);
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines.first().contains(SystemError::describe(ENOSYS)), qPrintable(lines.first()));
            QCOMPARE(listing(d), QStringList());
        }
    }

    // The drive keeps the old case for a rename that changes only it, so
    // the rename goes by way of a hidden name, noted first: where that note
    // cannot be stored (the settings folder cannot be written), nothing
    // moves, and the answer says why.
    void caseRenameWaitsForItsNote()
    {
        const QString d = fresh();
        QVERIFY(writeAll(d + "/night drive.mp3", "sound"));
        int error = 0;
        {
            UnwritableSettings unwritable;
            NoReplace::setCaseKept(true);
            error = NoReplace::rename(d + "/night drive.mp3", d + "/Night Drive.mp3");
            NoReplace::setCaseKept(false);
        }
        QCOMPARE(error, ENOTDIR);
        QCOMPARE(listing(d), QStringList { "night drive.mp3" });
        QCOMPARE(readAll(d + "/night drive.mp3"), QByteArray("sound"));
        QVERIFY(!Settings::contains("pendingMoves"));
    }

    // A change of letter case cut off between its two renames (the track
    // under its hidden name, the new name claimed): one start puts the
    // track under its new name, with nothing told, whether the save folder
    // is reached as it is or through a link (~/Music leading to the stick).
    void caseRenameCutShortComesBack_data()
    {
        QTest::addColumn<bool>("throughALink");
        QTest::newRow("the save folder as it is") << false;
        QTest::newRow("the save folder through a link") << true;
    }
    void caseRenameCutShortComesBack()
    {
        QFETCH(bool, throughALink);
        const QString d = fresh();
        QVERIFY(writeAll(d + "/night drive.mp3", "the user's song"));
        QString save = d;
        if (throughALink) {
            save = m_dir.filePath(QString("Music %1").arg(m_case));
            QVERIFY(QFile::link(d, save));
        }
        QCOMPARE(SafeWrite::storeMarkKey(), 0); // the child's marks are this process's

        QVERIFY(CrashChild::killedRunning("case", { save + "/night drive.mp3", save + "/Night Drive.mp3" }));
        const QStringList left = listing(d);
        QCOMPARE(left.size(), 2);
        QVERIFY(SafeWrite::isTemporaryName(left.first()));
        QCOMPARE(left.last(), QString("Night Drive.mp3"));
        QCOMPARE(QFileInfo(d + "/Night Drive.mp3").size(), 0);

        QCOMPARE(PendingMoves::recover(), QStringList());
        QCOMPARE(listing(d), QStringList { "Night Drive.mp3" });
        QCOMPARE(readAll(d + "/Night Drive.mp3"), QByteArray("the user's song"));
        QVERIFY(!Settings::contains("pendingMoves"));
    }

    // The same through the Namer: the song stays as it was, and its line
    // names the settings folder that refused, as the installer's does, not
    // the song as if the drive had refused it.
    void theNamerNamesTheSettingsFolderThatRefused()
    {
        const QString d = fresh();
        QVERIFY(writeAll(d + "/night drive.mp3", "sound"));
        QVERIFY(writeAll(d + "/night drive lyrics.txt", "Title: Night Drive\n"));
        TrackNamer::Outcome outcome;
        QString blocker;
        {
            UnwritableSettings unwritable;
            blocker = unwritable.blocker;
            NoReplace::setCaseKept(true);
            outcome = TrackNamer::perform({ TrackNamer::Rename { "night drive", "Night Drive",
                                                                 { QUrl::fromLocalFile(d + "/night drive lyrics.txt"),
                                                                   QUrl::fromLocalFile(d + "/night drive.mp3") } } });
            NoReplace::setCaseKept(false);
        }
        QCOMPARE(outcome.renamed, 0);
        QCOMPARE(outcome.lines(), QStringList { "night drive lyrics.txt: " + blocker + "/Veloran: " + SystemError::describe(ENOTDIR) });
        QCOMPARE(listing(d), QStringList({ "night drive lyrics.txt", "night drive.mp3" }));
        QVERIFY(!Settings::contains("pendingMoves"));
    }

    // Killed between the exclusive claim of a name and the rename onto it:
    // the Namer leaves an empty file at the track's new name, a dropped
    // folder an empty folder at its name beside its whole hidden copy. The
    // next start clears them (the copy is swept), and the same step then
    // works.
    void crashBetweenTheClaimAndTheRename_data()
    {
        QTest::addColumn<QString>("step");
        QTest::newRow("the Namer") << "namer";
        QTest::newRow("a folder dropped in") << "drop";
    }
    void crashBetweenTheClaimAndTheRename()
    {
        QFETCH(QString, step);
        const QString d = fresh();
        QTemporaryDir source;
        const QString album = source.filePath("Album");
        QStringList args;
        QStringList before;
        if (step == "namer") {
            QVERIFY(writeAll(d + "/001 - take.mp3", "sound") && writeAll(d + "/001 - take lyrics.txt", "words"));
            args = QStringList { d };
            before = listing(d);
        } else {
            QVERIFY(writeAll(album + "/01 - One.mp3", "one") && writeAll(album + "/Disc 2/02 - Two.mp3", "two"));
            args = QStringList { album, d };
        }
        QCOMPARE(SafeWrite::storeMarkKey(), 0); // the child's marks are this process's

        QVERIFY(CrashChild::killedRunning(step, args));
        if (step == "namer") {
            QCOMPARE(listing(d), QStringList({ "001 - take lyrics.txt", "001 - take.mp3", "Take Two.mp3" }));
            QCOMPARE(QFileInfo(d + "/Take Two.mp3").size(), 0);
        } else {
            const QStringList left = listing(d);
            QCOMPARE(left.size(), 2);
            QCOMPARE(left.last(), QString("Album"));
            QVERIFY(SafeWrite::isTemporaryName(left.first()));
            QVERIFY(QDir(d + "/Album").isEmpty());
        }

        QCOMPARE(PendingMoves::recover(), QStringList());
        QCOMPARE(listing(d), before);
        QVERIFY(!Settings::contains("pendingMoves"));
        if (step == "namer") {
            QCOMPARE(readAll(d + "/001 - take.mp3"), QByteArray("sound"));
            const TrackNamer::Outcome outcome = TrackNamer::perform({ TrackNamer::Rename {
                "001 - take", "Take Two",
                { QUrl::fromLocalFile(d + "/001 - take.mp3"), QUrl::fromLocalFile(d + "/001 - take lyrics.txt") } } });
            QCOMPARE(outcome.lines(), QStringList());
            QCOMPARE(listing(d), QStringList({ "Take Two lyrics.txt", "Take Two.mp3" }));
            QCOMPARE(readAll(d + "/Take Two.mp3"), QByteArray("sound"));
        } else {
            QCOMPARE(FileOperations::copyInto({ QUrl::fromLocalFile(album) }, d), QStringList());
            QCOMPARE(readAll(d + "/Album/Disc 2/02 - Two.mp3"), QByteArray("two"));
        }
    }

    // One rule for every output: on this drive "A (Spotify).wav" is
    // "a (spotify).wav", though each spelling has an inode of its own. No
    // master, mix or other output takes the place of an input spelt in other
    // letters, nor a master one of the same batch wrote.
    void outputsNeverReplaceInputsInOtherLetters_data()
    {
        QTest::addColumn<QString>("how");
        for (const char* how : { "a master onto a source", "two masters of one batch", "a mix onto its track",
                                 "an input in a folder spelt otherwise" })
            QTest::newRow(how) << QString(how);
    }
    void outputsNeverReplaceInputsInOtherLetters()
    {
        QFETCH(QString, how);
        const QString d = fresh();
        if (how == "a master onto a source" || how == "two masters of one batch") {
            const QStringList files = how == "a master onto a source" ? QStringList { d + "/A.wav", d + "/a (spotify).wav" }
                                                                       : QStringList { d + "/Song.mp3", d + "/song.wav" };
            for (const QString& file : files)
                QVERIFY(writeAll(file, "the user's " + QFileInfo(file).fileName().toUtf8()));
            Master::Platform spotify;
            spotify.name = "Spotify";
            Master::MasteringRun run({ files, spotify, Sound::Format::wav, d, {} }, StopToken(),
                                     [](const QString&, const QString& output, const Master::Platform&, Sound::Format,
                                        const Master::Watermark&, const StopToken&) {
                                         const SafeWrite::Outcome o = SafeWrite::write(output, "a master");
                                         if (!o.ok())
                                             throw Sound::Error::system(o.code, QStringLiteral("Could not write"), output);
                                         return Sound::Result();
                                     });
            const Master::MasteringRun::Summary summary = run.exec();
            QCOMPARE(summary.summaryLine(), QString("1 of 2 mastered · 1 failed"));
            if (how == "a master onto a source") {
                QCOMPARE(summary.failures, QStringList { "A: it would replace A (Spotify).wav" });
                QCOMPARE(readAll(d + "/a (spotify).wav"), QByteArray("the user's a (spotify).wav"));
                QCOMPARE(listing(d), QStringList({ "A.wav", "a (spotify) (Spotify).wav", "a (spotify).wav" }));
            } else {
                QCOMPARE(summary.failures,
                         QStringList { "song: an earlier file of this batch was already mastered to song (Spotify).wav" });
                QCOMPARE(listing(d), QStringList({ "Song (Spotify).wav", "Song.mp3", "song.wav" }));
            }
        } else if (how == "a mix onto its track") {
            Sound::write(Sound::Channels(2, Sound::Channel(6 * 44100)), 44100, Sound::Format::wav, d + "/Stereo.wav");
            const QByteArray track = readAll(d + "/Stereo.wav");
            const DJ::Analysis a(QUrl::fromLocalFile(d + "/Stereo.wav"), "Stereo", 120, DJ::Key { 0, true }, 0.5, 6.0,
                                 DJ::Grid { 120, 0.0, 0, 0.0 });
            try {
                DJ::render({ a }, DJ::MixSettings(), d, "stereo");
                QFAIL("the mix took the place of its track");
            } catch (const Sound::Error& e) {
                QCOMPARE(e.code(), EEXIST);
                QCOMPARE(e.description(), QString("stereo: it would replace stereo.wav"));
            }
            QCOMPARE(readAll(d + "/Stereo.wav"), track);
            QCOMPARE(listing(d), QStringList { "Stereo.wav" });
        } else {
            QVERIFY(writeAll(d + "/Album/a.wav", "the user's"));
            const RunInputs inputs({ d + "/Album/a.wav" });
            QCOMPARE(inputs.refusal(d + "/ALBUM/A.WAV"), std::optional<QString>("it would replace A.WAV"));
            QCOMPARE(inputs.refusal(d + "/album/b.wav"), std::nullopt);
        }
    }
};

VELORAN_TEST_MAIN(TestExfatDrive)
#include "tst_exfatdrive.moc"
