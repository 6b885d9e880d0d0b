// A move in two renames by way of a hidden name, cut short by a crash
// between them: the next start finds it again from its note and finishes it
// (the new name, else the old one, never replacing), or tells where it is.
// A note waits for a folder that is not there yet, acts only on the names of
// the app's own form in the one folder it names, and is on the disk before
// anything moves. A claim left by a crash is cleared at the next start.
#include "support/CrashChild.h"
#include "support/FolderFiles.h"
#include "support/Leftovers.h"
#include "support/TestMain.h"
#include "support/UnwritableSettings.h"

#include "platform/NoReplace.h"
#include "platform/PendingMoves.h"
#include "platform/SafeWrite.h"
#include "platform/Settings.h"
#include "platform/SystemError.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QUuid>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

using namespace FolderFiles;

namespace {

constexpr QChar separator(0x1f);

// A rename on a drive with neither the no-replace flag nor links (the name
// claimed first), killed the moment the claim is made.
// A mix and its cue sheet written together into the folder args[0], killed
// as the sheet is about to take its name; args[1] "swap" where the drive
// swaps, args[2] "links" where it has hard links.
// A fresh process whose settings cannot be written makes the key its
// temporaries are marked with: the answer of storing it then, and once the
// settings can be written again (the code it ends with: the first answer,
// or 100 + the second when that is not 0).
const CrashChild::Steps crashSteps(
    { { "rename",
        [](const QStringList& args) {
            NoReplace::setFlagRefused(true);
            NoReplace::setLinksRefused(true);
            NoReplace::setClaimedHook([](const QString&) { CrashChild::killHere(); });
            std::_Exit(NoReplace::rename(args.value(0), args.value(1)) == 0 ? 0 : 2);
        } },
      { "pair", [](const QStringList& args) {
           NoReplace::setSwapRefused(args.value(1) != "swap");
           NoReplace::setLinksRefused(args.value(2) != "links");
           SafeWrite::setRenamingHook([](const QString& path) {
               if (path.endsWith(".cue"))
                   CrashChild::killHere();
           });
           SafeWrite::Temporary mix(args.value(0) + "/Set.wav", QStringLiteral("mix"));
           SafeWrite::Temporary cue(args.value(0) + "/Set.cue", QStringLiteral("cue"));
           if (!mix.write("the new mix") || !cue.write("the new sheet"))
               std::_Exit(2);
           std::_Exit(SafeWrite::commitTogether(mix, cue).ok() ? 0 : 3);
       } },
      { "mark key", [](const QStringList& args) {
           // (Nothing read from the test's own settings either: they are where
           // the system-wide ones are looked for too.)
           QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, args.value(0));
           QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, args.value(0));
           SafeWrite::isTemporaryName(".veloran-0123456789abcdef.rename"); // the key is made
           const int unstored = SafeWrite::storeMarkKey();
           QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, args.value(1));
           const int stored = SafeWrite::storeMarkKey();
           std::_Exit(stored != 0 ? 100 + stored : unstored);
       } } });

// A note as it is stored: the parts joined (a note of an earlier build has
// four, without its kind).
QString note(const QStringList& parts) { return QUuid::createUuid().toString(QUuid::WithoutBraces) + separator + parts.join(separator); }

QString setAsideName(const QString& name) { return "." + name + "-old-" + QUuid::createUuid().toString(QUuid::WithoutBraces); }

bool isEmptyFile(const QString& path)
{
    struct stat st{};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

} // namespace

class TestPendingMoves : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { Settings::remove("pendingMoves"); }

    // What the crash left (`left`: names in the folder, the hidden one
    // holding the user's file) and where the file is after the next start.
    void crashBetweenTheSteps_data()
    {
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<QString>("ends");     // the name the file has after, or "" when it stays hidden
        QTest::addColumn<QStringList>("after"); // the folder after
        QTest::addColumn<bool>("told");
        const QString hidden = "<hidden>";
        QTest::newRow("between the steps") << QStringList { hidden } << "Night Drive.mp3"
                                           << QStringList { "Night Drive.mp3" } << false;
        QTest::newRow("the new name taken since") << QStringList { hidden, "Night Drive.mp3" } << "night drive.mp3"
                                                  << QStringList { "Night Drive.mp3", "night drive.mp3" } << false;
        QTest::newRow("both names taken since")
            << QStringList { hidden, "Night Drive.mp3", "night drive.mp3" } << ""
            << QStringList { hidden, "Night Drive.mp3", "night drive.mp3" } << true;
        QTest::newRow("done before the crash") << QStringList { "Night Drive.mp3" } << "Night Drive.mp3"
                                               << QStringList { "Night Drive.mp3" } << false;
    }
    void crashBetweenTheSteps()
    {
        QFETCH(QStringList, left);
        QFETCH(QString, ends);
        QFETCH(QStringList, after);
        QFETCH(bool, told);
        QTemporaryDir dir;
        const QString d = dir.path();
        const QString hiddenName = Leftovers::name(d, "rename");
        const QString hidden = d + "/" + hiddenName;
        left.replaceInStrings("<hidden>", hiddenName);
        after.replaceInStrings("<hidden>", hiddenName);
        after.sort();
        for (const QString& name : left)
            QVERIFY(writeAll(d + "/" + name, name == hiddenName || left.size() == 1 ? "the user's song" : "another file"));
        int error = -1;
        QVERIFY(!PendingMoves::begin(hidden, d + "/Night Drive.mp3", d + "/night drive.mp3", error).isEmpty());
        QCOMPARE(error, 0);

        const QStringList lines = PendingMoves::recover();

        QCOMPARE(listing(d), after);
        if (told) {
            QCOMPARE(lines, QStringList { hidden + " could not be put back as " + d + "/Night Drive.mp3: "
                                          + SystemError::describe(EEXIST) });
            QCOMPARE(readAll(hidden), QByteArray("the user's song"));
            QCOMPARE(PendingMoves::recover(), lines); // still noted: told again at the next start
        } else {
            QCOMPARE(lines, QStringList());
            QCOMPARE(readAll(d + "/" + ends), QByteArray("the user's song"));
            QVERIFY(!Settings::contains("pendingMoves"));
        }
    }

    // An installed tree set aside while the new one was to take its name:
    // with nothing at the name, the old tree is put back whole.
    void treeSetAsideIsPutBack()
    {
        QTemporaryDir dir;
        const QString installed = dir.filePath("veloran"), aside = dir.filePath(setAsideName("veloran"));
        QVERIFY(writeAll(aside + "/bin/veloran", "the old program"));
        QVERIFY(writeAll(dir.filePath(".veloran-new-1234/Veloran-Linux/bin/veloran"), "the new program"));
        int error = -1;
        QVERIFY(!PendingMoves::setAside(aside, installed, error).isEmpty());
        QCOMPARE(PendingMoves::recover(), QStringList());
        QCOMPARE(readAll(installed + "/bin/veloran"), QByteArray("the old program"));
        QVERIFY(!QFileInfo::exists(aside));
    }

    // An update cut off once the new tree had taken its name: both trees in
    // place means it finished. Nothing is told, the old tree is handed over
    // as a finished update's (to be removed), and the note is forgotten,
    // however the note was written (this build, or the one being updated).
    void updateCutOffAfterTheNewTreeTookItsName_data()
    {
        QTest::addColumn<bool>("olderNote");
        QTest::newRow("noted by this build") << false;
        QTest::newRow("noted by the build that was updated") << true;
    }
    void updateCutOffAfterTheNewTreeTookItsName()
    {
        QFETCH(bool, olderNote);
        QTemporaryDir dir;
        const QString installed = dir.filePath("veloran"), aside = dir.filePath(setAsideName("veloran"));
        QVERIFY(writeAll(aside + "/bin/veloran", "the old program"));
        QVERIFY(writeAll(installed + "/bin/veloran", "the new program"));
        if (olderNote) {
            Settings::setValue("pendingMoves", QStringList { note({ aside, installed, installed }) });
        } else {
            int error = -1;
            QVERIFY(!PendingMoves::setAside(aside, installed, error).isEmpty());
        }
        QStringList handed;
        const auto replaced = [&](const QString& old) { handed << old; };
        QCOMPARE(PendingMoves::recover(replaced), QStringList());
        QCOMPARE(handed, QStringList { aside });
        QCOMPARE(readAll(installed + "/bin/veloran"), QByteArray("the new program"));
        QVERIFY(!Settings::contains("pendingMoves"));
        QCOMPARE(PendingMoves::recover(replaced), QStringList());
        QCOMPARE(handed.size(), 1);
    }

    // The note's folder is not there at this start (a stick not plugged in,
    // a share not mounted yet: its mount point empty): the note is kept,
    // without a word, and the start after that finds the folder and puts
    // the file where it belongs.
    void noteWaitsForItsFolder_data()
    {
        QTest::addColumn<QString>("away");
        QTest::newRow("the drive's folder is not there") << "missing";
        QTest::newRow("the share's mount point is empty") << "empty";
    }
    void noteWaitsForItsFolder()
    {
        QFETCH(QString, away);
        QTemporaryDir dir;
        const QString stick = dir.filePath("media/STICK");
        const QString hiddenName = Leftovers::name(stick, "rename");
        QVERIFY(QDir().mkpath(stick));
        int error = -1;
        QVERIFY(!PendingMoves::begin(stick + "/" + hiddenName, stick + "/Night Drive.mp3", stick + "/night drive.mp3", error)
                     .isEmpty());
        // Unplugged: the folder is gone (kept aside here, to come back as
        // the same folder).
        if (away == "missing")
            QVERIFY(QDir().rename(stick, dir.filePath("elsewhere")));

        QCOMPARE(PendingMoves::recover(), QStringList());
        QCOMPARE(Settings::value("pendingMoves").toStringList().size(), 1);

        // Mounted again.
        if (away == "missing")
            QVERIFY(QDir().rename(dir.filePath("elsewhere"), stick));
        QVERIFY(writeAll(stick + "/" + hiddenName, "the user's song"));
        QVERIFY(writeAll(stick + "/other.mp3", "another track"));
        QCOMPARE(PendingMoves::recover(), QStringList());
        QCOMPARE(readAll(stick + "/Night Drive.mp3"), QByteArray("the user's song"));
        QCOMPARE(listing(stick), QStringList({ "Night Drive.mp3", "other.mp3" }));
        QVERIFY(!Settings::contains("pendingMoves"));
    }

    // A note that names what no note of the app's could (a folder of the
    // user's, a path through a link or "..", names in two folders) does
    // nothing at all, and is forgotten.
    void notesActOnlyOnTheirOwnNames_data()
    {
        QTest::addColumn<QString>("what");
        for (const char* what : { "a folder of the user's", "a folder of the user's, as an update's tree",
                                  "a folder of the user's, noted by an earlier build", "through a link", "through ..",
                                  "a new name in another folder", "a tree's hidden name for another name" })
            QTest::newRow(what) << QString(what);
    }
    void notesActOnlyOnTheirOwnNames()
    {
        QFETCH(QString, what);
        QTemporaryDir dir;
        const QString home = dir.filePath("home");
        const QString documents = home + "/Documents";
        QVERIFY(writeAll(documents + "/Album/01 - One.mp3", "the user's album"));
        const QString music = home + "/Music";
        const QString hiddenName = Leftovers::name(music, "rename");
        QVERIFY(writeAll(music + "/" + hiddenName, "the user's song"));
        QVERIFY(QFile::link(music, home + "/Linked"));
        const QString treeName = setAsideName("veloran");
        QVERIFY(writeAll(documents + "/" + treeName + "/bin/veloran", "a tree"));
        const QStringList before = listing(documents) + listing(music);

        QStringList parts;
        QString kind = "move";
        if (what.startsWith("a folder of the user's")) {
            parts = QStringList { documents + "/Album", documents + "/.Album", documents + "/.Album" };
            if (what.endsWith("update's tree"))
                kind = "aside";
            else if (what.endsWith("earlier build"))
                kind.clear();
        } else if (what == "through a link") {
            parts = QStringList { home + "/Linked/" + hiddenName, home + "/Linked/Night Drive.mp3", home + "/Linked/night drive.mp3" };
        } else if (what == "through ..") {
            parts = QStringList { documents + "/../Music/" + hiddenName, documents + "/../Music/Night Drive.mp3",
                                  documents + "/../Music/night drive.mp3" };
        } else if (what == "a new name in another folder") {
            parts = QStringList { music + "/" + hiddenName, documents + "/Night Drive.mp3", documents + "/Night Drive.mp3" };
        } else {
            parts = QStringList { documents + "/" + treeName, documents + "/Album 2", documents + "/Album 2" };
            kind = "aside";
        }
        if (!kind.isEmpty())
            parts << kind;
        Settings::setValue("pendingMoves", QStringList { note(parts) });

        QCOMPARE(PendingMoves::recover(), QStringList());
        QCOMPARE(listing(documents) + listing(music), before);
        QCOMPARE(readAll(documents + "/Album/01 - One.mp3"), QByteArray("the user's album"));
        QCOMPARE(readAll(music + "/" + hiddenName), QByteArray("the user's song"));
        QVERIFY(!Settings::contains("pendingMoves"));
    }

    // The settings cannot be written: no note is told as stored, so that the
    // move it was for never starts.
    void unstoredNoteIsNoNote()
    {
        QTemporaryDir dir;
        const QString hidden = dir.filePath(Leftovers::name(dir.path(), "rename"));
        int error = 0;
        QString id;
        {
            UnwritableSettings unwritable;
            id = PendingMoves::begin(hidden, dir.filePath("Night Drive.mp3"), dir.filePath("night drive.mp3"), error);
        }
        QCOMPARE(id, QString());
        QCOMPARE(error, ENOTDIR);
        QVERIFY(!Settings::contains("pendingMoves"));
        // Once they can be written again, a note is stored as before.
        QVERIFY(!PendingMoves::begin(hidden, dir.filePath("Night Drive.mp3"), dir.filePath("night drive.mp3"), error).isEmpty());
        QCOMPARE(error, 0);
        QCOMPARE(Settings::value("pendingMoves").toStringList().size(), 1);
    }

    // The key that marks the app's temporaries could not be stored when it
    // was made: it is not taken for stored (a note naming a temporary waits
    // for it), and it is stored once the settings can be written.
    void markKeyThatCouldNotBeStored()
    {
        QTemporaryDir dir;
        QVERIFY(writeAll(dir.filePath("not a folder"), "x"));
        QCOMPARE(CrashChild::exitCodeOf("mark key", { dir.filePath("not a folder"), dir.filePath("settings") }), ENOTDIR);
        QSettings stored(dir.filePath("settings/Veloran/Veloran.ini"), QSettings::IniFormat);
        QCOMPARE(QByteArray::fromHex(stored.value("temporaryMarkKey").toString().toLatin1()).size(), 32);
    }

    // A finished move leaves no note behind, and a note of another move stays.
    void doneForgetsOnlyItsOwnNote()
    {
        QTemporaryDir dir;
        int error = -1;
        const QString one = PendingMoves::begin(dir.filePath("a"), dir.filePath("b"), dir.filePath("c"), error);
        const QString two = PendingMoves::begin(dir.filePath("d"), dir.filePath("e"), dir.filePath("f"), error);
        QCOMPARE(Settings::value("pendingMoves").toStringList().size(), 2);
        PendingMoves::done(one);
        const QStringList kept = Settings::value("pendingMoves").toStringList();
        QCOMPARE(kept.size(), 1);
        QVERIFY(kept.first().startsWith(two));
        PendingMoves::done(two);
        QVERIFY(!Settings::contains("pendingMoves"));
    }

    // A mix and its cue sheet taking their names together, the process
    // killed between the mix's rename and the sheet's: the next start
    // finishes the pair (the new sheet takes its name), so the new mix never
    // stands beside the old sheet, and the old mix left under a hidden name
    // is swept, whichever step the drive keeps the old mix by.
    void pairCutShortBetweenItsRenamesIsFinished_data()
    {
        QTest::addColumn<bool>("swap");
        QTest::addColumn<bool>("links");
        QTest::newRow("swapped aside") << true << true;
        QTest::newRow("kept under a second name") << false << true;
        QTest::newRow("replaced (no swap, no links)") << false << false;
    }
    void pairCutShortBetweenItsRenamesIsFinished()
    {
        QFETCH(bool, swap);
        QFETCH(bool, links);
        QTemporaryDir dir;
        const QString save = dir.filePath("save");
        QVERIFY(writeAll(save + "/Set.wav", "the old mix"));
        QVERIFY(writeAll(save + "/Set.cue", "the old sheet"));
        QCOMPARE(SafeWrite::storeMarkKey(), 0); // the child's marks are this process's
        Settings::sync(); // what this process changed is on the disk before the child reads it

        QVERIFY(CrashChild::killedRunning("pair", { save, swap ? "swap" : "", links ? "links" : "" }));
        QCOMPARE(readAll(save + "/Set.wav"), QByteArray("the new mix"));
        QCOMPARE(readAll(save + "/Set.cue"), QByteArray("the old sheet"));

        QCOMPARE(PendingMoves::recover(), QStringList());
        QCOMPARE(readAll(save + "/Set.wav"), QByteArray("the new mix"));
        QCOMPARE(readAll(save + "/Set.cue"), QByteArray("the new sheet"));
        QVERIFY(!Settings::contains("pendingMoves"));
        SafeWrite::sweep(save);
        QCOMPARE(QDir(save).entryList(QDir::Files | QDir::Hidden), QStringList({ "Set.cue", "Set.wav" }));
    }

    // Killed between the exclusive claim of the new name and the rename
    // onto it (a drive without the no-replace flag and without links): the
    // next start removes the empty claim, the file keeps its old name, and
    // the rename can be done again.
    void claimLeftByACrashIsCleared_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("a file") << false;
        QTest::newRow("a folder") << true;
    }
    void claimLeftByACrashIsCleared()
    {
        QFETCH(bool, folder);
        QTemporaryDir dir;
        const QString from = dir.filePath("001 - take"), to = dir.filePath("Take Two");
        QVERIFY(writeAll(folder ? from + "/01.mp3" : from, "the user's sound"));
        QCOMPARE(SafeWrite::storeMarkKey(), 0); // the child's marks are this process's

        QVERIFY(CrashChild::killedRunning("rename", { from, to }));
        QCOMPARE(listing(dir.path()), QStringList({ "001 - take", "Take Two" }));
        QVERIFY(folder ? QDir(to).isEmpty() : isEmptyFile(to));

        QCOMPARE(PendingMoves::recover(), QStringList());
        QCOMPARE(listing(dir.path()), QStringList { "001 - take" });
        QCOMPARE(readAll(folder ? from + "/01.mp3" : from), QByteArray("the user's sound"));
        QVERIFY(!Settings::contains("pendingMoves"));
        QCOMPARE(NoReplace::rename(from, to), 0);
        QCOMPARE(readAll(folder ? to + "/01.mp3" : to), QByteArray("the user's sound"));
    }

    // Only an empty claim proven the app's own (its identity recorded once
    // it was made, in a note with the app's mark) goes: a user's empty file
    // at the name (no note of a claim; or the claim noted and the process
    // killed before its create, which found the name taken), an empty file
    // that did move onto the claim before the crash (its old name is gone),
    // or what a planted note names (an empty file, an empty folder) stays.
    void emptyFilesThatAreNoClaimStay_data()
    {
        QTest::addColumn<QString>("how");
        for (const char* how : { "a user's empty file, no claim noted", "an empty file renamed onto its claim",
                                 "a user's empty file, killed before the create", "a planted note of an earlier form",
                                 "a planted note with a made-up mark", "a planted note naming an empty folder" })
            QTest::newRow(how) << QString(how);
    }
    void emptyFilesThatAreNoClaimStay()
    {
        QFETCH(QString, how);
        QTemporaryDir dir;
        const QString from = dir.filePath("001 - take lyrics.txt"), to = dir.filePath("Take Two lyrics.txt");
        QVERIFY(writeAll(from, ""));
        int error = -1;
        if (how == "an empty file renamed onto its claim") {
            QVERIFY(!PendingMoves::claim(to, from, error).isEmpty());
            QCOMPARE(::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()), 0);
        } else if (how == "a user's empty file, no claim noted") {
            QCOMPARE(::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()), 0);
        } else {
            if (how.endsWith("empty folder"))
                QVERIFY(QDir().mkdir(to));
            else
                QVERIFY(writeAll(to, ""));
            if (how.endsWith("killed before the create")) {
                // What a rename leaves when killed between its note and its
                // exclusive create (which would have found the name taken).
                QVERIFY(!PendingMoves::claim(to, from, error).isEmpty());
            } else {
                QStringList parts { to, to, from, "claim" };
                if (!how.endsWith("earlier form")) {
                    struct stat st{};
                    QCOMPARE(::lstat(QFile::encodeName(to).constData(), &st), 0);
                    parts << QString("%1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino)) // the folder's, near enough
                          << QString("%1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino))
                          << QString(32, QChar('0'));
                }
                Settings::setValue("pendingMoves", QStringList { note(parts) });
            }
        }
        QCOMPARE(PendingMoves::recover(), QStringList());
        QVERIFY(how.endsWith("empty folder") ? QFileInfo(to).isDir() && QDir(to).isEmpty() : isEmptyFile(to));
        QVERIFY(!Settings::contains("pendingMoves"));
    }

    // The save folder is reached through a link (~/Music leading to a
    // stick): the note names the folder the link leads to, so the next
    // start finds the file there and puts it back, however the path the
    // move was given was spelt.
    void noteThroughALinkFindsItsFolder()
    {
        QTemporaryDir dir;
        const QString stick = dir.filePath("media/STICK/Music");
        const QString music = dir.filePath("home/Music");
        QVERIFY(QDir().mkpath(stick) && QDir().mkpath(dir.filePath("home")));
        QVERIFY(QFile::link(stick, music));
        const QString hiddenName = Leftovers::name(stick, "rename");
        QVERIFY(writeAll(stick + "/" + hiddenName, "the user's song"));
        int error = -1;
        QVERIFY(!PendingMoves::begin(music + "/" + hiddenName, music + "/Night Drive.mp3", music + "/night drive.mp3", error)
                     .isEmpty());

        QCOMPARE(PendingMoves::recover(), QStringList());
        QCOMPARE(listing(stick), QStringList { "Night Drive.mp3" });
        QCOMPARE(readAll(stick + "/Night Drive.mp3"), QByteArray("the user's song"));
        QVERIFY(!Settings::contains("pendingMoves"));
    }

    // The note's folder is there, but not to be acted in: another folder
    // has taken its path (holding a file of the hidden name), or the path
    // now leads through a link. Nothing moves, and the note is kept and
    // told at each start, never dropped.
    void noteThatCannotBeActedOnIsKeptAndTold_data()
    {
        QTest::addColumn<bool>("link");
        QTest::newRow("another folder at its path") << false;
        QTest::newRow("a link on the way now") << true;
    }
    void noteThatCannotBeActedOnIsKeptAndTold()
    {
        QFETCH(bool, link);
        QTemporaryDir dir;
        const QString music = dir.filePath("home/Music");
        const QString hiddenName = Leftovers::name(music, "rename");
        QVERIFY(writeAll(music + "/" + hiddenName, "the user's song"));
        const QString hidden = music + "/" + hiddenName, to = music + "/Night Drive.mp3";
        int error = -1;
        QVERIFY(!PendingMoves::begin(hidden, to, music + "/night drive.mp3", error).isEmpty());
        const QString moved = dir.filePath("stick/Music");
        QVERIFY(QDir().mkpath(dir.filePath("stick")) && QDir().rename(music, moved));
        if (link) {
            QVERIFY(QFile::link(moved, music));
        } else {
            QVERIFY(writeAll(music + "/" + hiddenName, "another file"));
        }
        const QString why = link ? SystemError::describe(ENOTDIR) : QString("its folder is not the one it was in");
        const QStringList told { hidden + " could not be put back as " + to + ": " + why };

        QCOMPARE(PendingMoves::recover(), told);
        QCOMPARE(PendingMoves::recover(), told);
        QCOMPARE(listing(moved), QStringList { hiddenName });
        QCOMPARE(readAll(moved + "/" + hiddenName), QByteArray("the user's song"));
        QCOMPARE(Settings::value("pendingMoves").toStringList().size(), 1);
    }
};

VELORAN_TEST_MAIN(TestPendingMoves)
#include "tst_pendingmoves.moc"
