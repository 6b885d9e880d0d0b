// The files pane's commands on disk: "Work here" and "Work in this folder"
// (a run in progress, the warned folders of a temporary home), new folder,
// grouping the selected tracks into a new folder, trash and reveal through
// the recording desktop hook, dragging tiles out and dropping files in (taken
// names, a tile dropped on its own pane, a folder that holds the shown one,
// links inside copied folders, a full disk leaving nothing half-written, a
// failed folder copy leaving nothing hidden), and folders moved where the
// file system has no RENAME_NOREPLACE.
#include "FileTree.h"
#include "support/FolderSyncFault.h"
#include "support/AsNobody.h"
#include "support/BindMount.h"
#include "support/Modals.h"
#include "support/TestMain.h"
#include "support/PlainText.h"

#include "files/BrowserTab.h"
#include "files/FileOperations.h"
#include "files/KeyedCollectionView.h"
#include "ui/PlayerBar.h"
#include "platform/DesktopHook.h"
#include "platform/DiskSync.h"
#include "platform/L10n.h"
#include "platform/NoReplace.h"
#include "platform/SafeWrite.h"
#include "platform/SystemError.h"
#include "service/Session.h"
#include "ui/Alerts.h"
#include "ui/ElidedLabel.h"
#include "ui/SymbolButton.h"
#include "ui/TextButton.h"

#include <QDir>
#include <QContextMenuEvent>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QMimeData>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FileTree::names;
using FileTree::url;
using FileTree::writeWav;

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// "x/" a folder, "*.wav" a playable file, anything else a few bytes.
bool makeTree(const QString& root, const QStringList& paths)
{
    QDir().mkpath(root);
    for (const QString& p : paths) {
        const QString full = root + "/" + p;
        const bool ok = p.endsWith('/') ? QDir().mkpath(full)
            : p.endsWith(".wav")        ? writeWav(full, 30)
                                        : writeBytes(full, "bytes of " + p.toUtf8());
        if (!ok)
            return false;
    }
    return true;
}

QStringList listing(const QString& folder) // every name, hidden ones too, sorted
{
    QStringList out = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    out.sort();
    return out;
}

// Every entry of the tree `root` (links not followed), one line each, sorted:
// its path inside the tree, kind and permission bits, then its modification
// time and bytes (a file), its modification time (a folder) or where it
// points (a link).
QStringList snapshot(const QString& root)
{
    QStringList paths{root};
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    QStringList out;
    for (const QString& path : paths) {
        struct stat st{};
        QString line = QDir(root).relativeFilePath(path);
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            out << line + " cannot be looked at";
            continue;
        }
        line += QString(" %1").arg(st.st_mode, 0, 8);
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            line += " -> " + QString::fromLocal8Bit(target, n < 0 ? 0 : int(n));
        } else {
            line += QString(" %1.%2").arg(st.st_mtim.tv_sec).arg(st.st_mtim.tv_nsec, 9, 10, QChar('0'));
        }
        if (S_ISREG(st.st_mode)) {
            QFile f(path);
            line += " " + (f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll().toHex()) : QString("unreadable"));
        }
        out << line;
    }
    out.sort();
    return out;
}

// A folder anyone may write in, for a test that acts as nobody.
struct OpenFolder {
    QTemporaryDir dir;
    OpenFolder() { ::chmod(QFile::encodeName(dir.path()).constData(), 0777); }
    QString path(const QString& name) const { return dir.filePath(name); }
};

// An album with what a moved or copied folder must keep: nested and empty
// folders, read-only ones, a hidden file, a private file, links inside and
// out. Made by whoever runs it.
bool makeAlbum(const QString& album, const QString& outside)
{
    if (!makeTree(album, {"01 - One.mp3", ".hidden", "Empty/", "Disc 2/02 - Two.mp3", "Disc 2/Art/cover.jpg",
                          "Disc 2/Art/private.txt"}))
        return false;
    if (!QFile::link("01 - One.mp3", album + "/first.mp3") || !QFile::link("..", album + "/Disc 2/up")
        || !QFile::link(outside, album + "/Disc 2/outside"))
        return false;
    for (const auto& [sub, mode] : {std::pair<const char*, mode_t>{"/Disc 2/Art/private.txt", 0600},
                                    {"/Disc 2/Art", 0555}, {"/Disc 2", 0555}, {"", 0750}})
        if (::chmod(QFile::encodeName(album + sub).constData(), mode) != 0)
            return false;
    return true;
}

// The hidden entries of our temporary pattern in `folder`.
QStringList hiddenIn(const QString& folder)
{
    QStringList out;
    for (const QString& name : listing(folder))
        if (SafeWrite::isTemporaryName(name))
            out << name;
    return out;
}

// Answers alerts in place of a person: records each one (and what its text
// field held when it opened), and answers from a queue of (button index, text
// typed into the field).
struct AlertDesk {
    QList<Alert> shown;
    QStringList fields; // null for an alert without a field
    QList<QPair<int, QString>> answers;
    AlertDesk()
    {
        Alerts::setHook([this](const Alert& a) {
            shown << a;
            shown.last().field = nullptr;
            fields << (a.field ? *a.field : QString());
            const QPair<int, QString> answer = answers.isEmpty() ? qMakePair(-1, QString()) : answers.takeFirst();
            if (a.field && !answer.second.isNull())
                *a.field = answer.second;
            return answer.first;
        });
    }
    ~AlertDesk() { Alerts::setHook({}); }
    void answer(int button, const QString& typed = QString()) { answers << qMakePair(button, typed); }
};

// A desktop whose trash operation does what Qt 6.4 does when it cannot make
// the home trash: the file lands in a "files" folder of `stray` (with a note
// in "info") and that place is reported as where it went.
class StrayTrashHook : public RecordingDesktopHook {
public:
    explicit StrayTrashHook(QString stray) : m_stray(std::move(stray)) {}
    bool moveToTrash(const QString& path, QString* trashedAs) override
    {
        trashed.append(path);
        const QString name = QFileInfo(path).fileName();
        QDir().mkpath(m_stray + "/files");
        QDir().mkpath(m_stray + "/info");
        const QString where = m_stray + "/files/" + name;
        if (!QFile::rename(path, where) || !writeBytes(m_stray + "/info/" + name + ".trashinfo", "[Trash Info]\n"))
            return false;
        if (trashedAs)
            *trashedAs = where;
        return true;
    }

private:
    QString m_stray;
};

} // namespace

class TestFileOps : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_counter = 0;
    RecordingDesktopHook* m_hook = nullptr;

    QString fresh(const QStringList& paths = {})
    {
        const QString path = m_dir.filePath(QString("d%1").arg(++m_counter));
        makeTree(path, paths);
        return path;
    }
    void selectRows(BrowserTab& pane, const QStringList& wanted)
    {
        pane.setMode(BrowserTab::Mode::list);
        QItemSelectionModel* s = pane.table()->selectionModel();
        s->clearSelection();
        for (const QString& name : wanted) {
            const int row = int(names(pane.shown()).indexOf(name));
            QVERIFY2(row >= 0, qPrintable(name));
            s->select(pane.table()->model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        auto hook = std::make_unique<RecordingDesktopHook>();
        m_hook = hook.get();
        DesktopHook::install(std::move(hook));
    }
    void init()
    {
        m_hook->opened.clear();
        m_hook->revealed.clear();
        m_hook->trashed.clear();
        Session::shared().setDownloadInProgress(false);
        Session::shared().setAutomationInProgress(false);
    }

    void contextMenus()
    {
        Session::shared().setDestination(url(fresh()));
        BrowserTab pane;
        const QStringList want{L10n::t(L10n::Key::play),
                               L10n::t(L10n::Key::open),
                               L10n::t(L10n::Key::revealInFinder),
                               L10n::t(L10n::Key::newFolderWithSelection),
                               L10n::t(L10n::Key::workInFolder),
                               QString(),
                               L10n::t(L10n::Key::moveToTrash)};
        for (QMenu* menu : {pane.gridMenu(), pane.listMenu()}) {
            QStringList got;
            for (QAction* a : menu->actions()) {
                got << (a->isSeparator() ? QString() : a->text());
                QVERIFY(a->isEnabled());
                QVERIFY(a->shortcut().isEmpty());
            }
            QCOMPARE(got, want);
        }
        QVERIFY(pane.gridMenu() != pane.listMenu());
        QCOMPARE(pane.newFolderButton()->toolTip(), L10n::t(L10n::Key::newFolder));
        QCOMPARE(pane.newFolderButton()->symbol(), Symbols::Name::folderBadgePlus);
    }

    void warnedFolders()
    {
        const QString home = QDir::cleanPath(TestEnv::home());
        const QStringList warned = FileOperations::warnedFolders();
        QCOMPARE(warned.value(0), home);
        QCOMPARE(warned.size(), 6);
        const QString music = QStandardPaths::standardLocations(QStandardPaths::MusicLocation).value(0);
        QVERIFY(music.startsWith(home + "/"));
        QCOMPARE(warned.last(), QDir::cleanPath(music));
        QVERIFY(warned.contains(QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation))));
        QVERIFY(FileOperations::isWarned(url(music)));
        QVERIFY(FileOperations::isWarned(url(music + "/")));
        QVERIFY(!FileOperations::isWarned(url(music + "/Mixes")));
        QVERIFY(!FileOperations::isWarned(url(home + "/Musicals")));
    }

    void workHere_data()
    {
        QTest::addColumn<QString>("folder"); // under the home; "=" the working folder itself
        QTest::addColumn<bool>("download");
        QTest::addColumn<bool>("automation");
        QTest::addColumn<int>("answer");     // the button chosen when asked
        QTest::addColumn<QString>("message"); // the alert shown, empty for none
        QTest::addColumn<bool>("taken");
        const QString runs = L10n::t(L10n::Key::alertRunInProgress);
        QTest::newRow("the working folder, even while downloading") << "=" << true << false << 0 << "" << false;
        QTest::newRow("download running") << "Work/Here" << true << false << 0 << runs << false;
        QTest::newRow("automation only") << "Work/Here" << false << true << 0 << "" << true;
        QTest::newRow("plain folder") << "Work/Here" << false << false << 0 << "" << true;
        QTest::newRow("Music, used anyway") << "Music" << false << false << 0 << "Download into “Music”?" << true;
        QTest::newRow("Music, cancelled") << "Music" << false << false << 1 << "Download into “Music”?" << false;
        QTest::newRow("Music, closed") << "Music" << false << false << -1 << "Download into “Music”?" << false;
        QTest::newRow("inside Music") << "Music/Mixes" << false << false << 0 << "" << true;
        QTest::newRow("home") << "" << false << false << 0 << QString("Download into “%1”?").arg(QFileInfo(TestEnv::home()).fileName()) << true;
    }
    void workHere()
    {
        QFETCH(QString, folder);
        QFETCH(bool, download);
        QFETCH(bool, automation);
        QFETCH(int, answer);
        QFETCH(QString, message);
        QFETCH(bool, taken);
        const QString working = fresh();
        Session::shared().setDestination(url(working));
        const QString target = folder == "=" ? working : QDir::cleanPath(TestEnv::home() + "/" + folder);
        QVERIFY(QDir().mkpath(target));
        BrowserTab pane;
        pane.goTo(url(target), true);
        Session::shared().setDownloadInProgress(download);
        Session::shared().setAutomationInProgress(automation);
        AlertDesk desk;
        desk.answer(answer);
        QSignalSpy changed(&Session::shared(), &Session::destinationChanged);

        pane.workHere();
        QCOMPARE(desk.shown.size(), message.isEmpty() ? 0 : 1);
        if (!message.isEmpty()) {
            QCOMPARE(plain(desk.shown.first().message), message);
            if (message == L10n::t(L10n::Key::alertRunInProgress)) {
                QCOMPARE(desk.shown.first().informative, L10n::t(L10n::Key::alertRunInProgressBody));
                QCOMPARE(desk.shown.first().buttons, QStringList{L10n::t(L10n::Key::ok)});
            } else {
                QCOMPARE(desk.shown.first().informative, L10n::t(L10n::Key::alertBusyFolderBody));
                QCOMPARE(desk.shown.first().buttons,
                         QStringList({L10n::t(L10n::Key::useItAnyway), L10n::t(L10n::Key::cancel)}));
            }
        }
        QCOMPARE(changed.size(), taken ? 1 : 0);
        QCOMPARE(Session::shared().destination(), url(taken ? target : working));
        QCOMPARE(pane.here(), url(target));
        QCOMPARE(pane.useHere()->isHidden(), taken || folder == "=");
    }

    void workInSelectedFolder()
    {
        const QString dir = fresh({"Live/", "Song.wav"});
        Session::shared().setDestination(url(fresh()));
        BrowserTab pane;
        pane.goTo(url(dir), false);
        AlertDesk desk;
        selectRows(pane, {"Song"}); // a track: nothing
        pane.workInSelected();
        QCOMPARE(pane.here(), url(dir));
        QVERIFY(Session::shared().destination() != url(dir + "/Live"));
        selectRows(pane, {"Live"});
        pane.workInSelected();
        QCOMPARE(Session::shared().destination(), url(dir + "/Live"));
        QCOMPARE(pane.here(), url(dir + "/Live")); // shown, without a back entry
        QVERIFY(pane.backList().isEmpty());
        QVERIFY(desk.shown.isEmpty());
    }

    void newFolder_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("made");   // the folder made, empty for none
        QTest::addColumn<QString>("report"); // the report's detail, empty for none
        QTest::newRow("suggested") << 0 << QString() << "New Folder" << "";
        QTest::newRow("a slash") << 0 << "a/b" << "a_b" << "";
        QTest::newRow("only dots") << 0 << "..." << "" << "";
        QTest::newRow("only spaces") << 0 << "   " << "" << "";
        QTest::newRow("a space and a dot first") << 0 << " .hidden" << "hidden" << "";
        QTest::newRow("dots between spaces") << 0 << ". .x" << "x" << "";
        QTest::newRow("cancelled") << 1 << "Keep" << "" << "";
        QTest::newRow("name taken") << 0 << "Taken" << "" << "File exists";
        QTest::newRow("taken by a file") << 0 << "Song.txt" << "" << "File exists";
    }
    void newFolder()
    {
        QFETCH(int, answer);
        QFETCH(QString, typed);
        QFETCH(QString, made);
        QFETCH(QString, report);
        const QString dir = fresh({"Taken/", "Song.wav", "Song.txt"});
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        selectRows(pane, {"Song"});
        QTRY_VERIFY(pane.player()->isPlaying());
        const QStringList before = listing(dir);
        AlertDesk desk;
        desk.answer(answer, typed);
        QSignalSpy files(&Session::shared(), &Session::filesChanged);
        QSignalSpy selected(&Session::shared(), &Session::selectionChanged);

        pane.newFolderButton()->click();
        QVERIFY(desk.shown.size() >= 1);
        QCOMPARE(plain(desk.shown.first().message), QString("New folder"));
        QVERIFY(desk.shown.first().informative.isEmpty());
        QCOMPARE(desk.fields.first(), QString("New Folder"));
        QCOMPARE(desk.shown.first().buttons, QStringList({L10n::t(L10n::Key::create), L10n::t(L10n::Key::cancel)}));
        QCOMPARE(desk.shown.size(), report.isEmpty() ? 1 : 2);
        if (!report.isEmpty()) {
            QCOMPARE(desk.shown[1].message, QString("Could not create that folder."));
            QCOMPARE(desk.shown[1].informative, report);
            QCOMPARE(desk.shown[1].buttons, QStringList{L10n::t(L10n::Key::ok)});
        }
        QStringList after = before;
        if (!made.isEmpty()) {
            after << made;
            after.sort();
            QVERIFY(QFileInfo(dir + "/" + made).isDir());
            QVERIFY(names(pane.shown()).contains(made));
        }
        QCOMPARE(listing(dir), after);
        QCOMPARE(files.size(), 0);
        QCOMPARE(selected.size(), 0);
        QVERIFY(pane.player()->isPlaying());
    }

    // Whatever name reaches it, a new folder is one plain folder of the
    // shown one: never a path above or below it, never a hidden one.
    void makeFolderTakesOnePlainName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("refused"); // the report's text, empty when made
        QTest::newRow("plain") << "Demos" << "";
        QTest::newRow("above") << "../up" << "\"../up\" has a \"/\" in it.";
        QTest::newRow("below") << "a/b" << "\"a/b\" has a \"/\" in it.";
        QTest::newRow("dot dot") << ".." << "\"..\" is not a name.";
        QTest::newRow("hidden") << ".hidden" << "\".hidden\" starts with a dot.";
        QTest::newRow("empty") << "" << "\"\" is empty.";
        QTest::newRow("too long") << QString(256, 'x') << "\"" + QString(256, 'x') + "\" is too long.";
    }
    void makeFolderTakesOnePlainName()
    {
        QFETCH(QString, name);
        QFETCH(QString, refused);
        QTemporaryDir tmp;
        const QString parent = tmp.path() + "/here";
        QVERIFY(QDir().mkpath(parent + "/a"));
        const std::optional<QString> failure = FileOperations::makeFolder(parent, name);
        QCOMPARE(failure.value_or(QString()), refused);
        QCOMPARE(listing(tmp.path()), QStringList({ "here" }));
        QCOMPARE(listing(parent + "/a"), QStringList());
        QCOMPARE(listing(parent), refused.isEmpty() ? QStringList({ "Demos", "a" }) : QStringList({ "a" }));
    }

    // The real prompt: a focused one-line field holding the suggestion, under
    // the message and above "Create" and "Cancel".
    void namePromptBox()
    {
        const QString dir = fresh();
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QString seen;
        QSize fieldSize;
        bool focused = false;
        QStringList buttons;
        Modals::answerNext<QMessageBox>([&](QMessageBox* box) {
            seen = box->text();
            auto* field = box->findChild<QLineEdit*>("alertField");
            QVERIFY(field);
            QTRY_VERIFY(field->hasFocus());
            focused = true;
            fieldSize = field->size();
            for (QAbstractButton* b : box->buttons())
                buttons << b->text();
            QCOMPARE(field->text(), QString("New Folder"));
            field->setText("Demos: 2026");
            box->defaultButton()->click();
        });
        pane.makeFolder();
        QCOMPARE(seen, QString("New folder"));
        QVERIFY(focused);
        QCOMPARE(fieldSize, QSize(240, 22));
        QCOMPARE(QSet<QString>(buttons.begin(), buttons.end()),
                 QSet<QString>({L10n::t(L10n::Key::create), L10n::t(L10n::Key::cancel)}));
        QCOMPARE(listing(dir), QStringList{"Demos_ 2026"});
    }

    void groupSelection()
    {
        const QString dir = fresh({"Live/", "A.wav", "A.jpg", "A lyrics.txt", "B.wav", "B.lrc", "C.wav"});
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        selectRows(pane, {"A"});
        QTRY_VERIFY(pane.player()->isPlaying());
        QVERIFY(Session::shared().selection());
        selectRows(pane, {"A", "Live", "B"});
        AlertDesk desk;
        desk.answer(0, "Best of");
        QSignalSpy files(&Session::shared(), &Session::filesChanged);
        QSignalSpy selected(&Session::shared(), &Session::selectionChanged);

        pane.groupSelection();
        QCOMPARE(desk.shown.size(), 1);
        QCOMPARE(plain(desk.shown.first().message), L10n::tf(L10n::Key::newFolderWithCount, {2}));
        QCOMPARE(desk.fields.first(), QString("New Folder"));
        QCOMPARE(listing(dir + "/Best of"), QStringList({"A lyrics.txt", "A.jpg", "A.wav", "B.lrc", "B.wav"}));
        QCOMPARE(listing(dir), QStringList({"Best of", "C.wav", "Live"}));
        QVERIFY(pane.player()->current().isEmpty());
        // The bar shows the stopped player: nothing playing, clocks at rest.
        QCOMPARE(pane.playerBar()->title()->text(), L10n::t(L10n::Key::nothingPlaying));
        QCOMPARE(pane.playerBar()->detail()->text(), L10n::t(L10n::Key::pickATrack));
        QCOMPARE(pane.playerBar()->elapsed()->text(), QString("0:00"));
        QCOMPARE(pane.playerBar()->total()->text(), QString("0:00"));
        QVERIFY(!pane.playerBar()->playPause()->isEnabled());
        QVERIFY(!Session::shared().selection());
        QCOMPARE(selected.size(), 1);
        QCOMPARE(files.size(), 1);
        QCOMPARE(names(pane.shown()), QStringList({"Best of", "Live", "C"}));
    }

    // In the grid a track's end selects the next tile. A context menu (or the
    // name prompt) open at that moment keeps to the tiles it was opened on.
    void commandsKeepTheirSelection_data()
    {
        QTest::addColumn<QString>("command"); // the menu entry; empty: grouping from the pane itself
        QTest::newRow("reveal from the menu") << L10n::t(L10n::Key::revealInFinder);
        QTest::newRow("trash from the menu") << L10n::t(L10n::Key::moveToTrash);
        QTest::newRow("group from the menu") << L10n::t(L10n::Key::newFolderWithSelection);
        QTest::newRow("group, the prompt open") << QString();
    }
    void commandsKeepTheirSelection()
    {
        QFETCH(QString, command);
        const QString dir = fresh();
        QVERIFY(writeWav(dir + "/A.wav", 0.3));
        QVERIFY(writeWav(dir + "/B.wav", 60));
        QVERIFY(writeBytes(dir + "/A.jpg", "art"));
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        pane.resize(900, 700);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QCOMPARE(pane.mode(), BrowserTab::Mode::grid);
        QCOMPARE(names(pane.shown()), QStringList({"A", "B"}));
        pane.selectRow(0);
        pane.togglePlay();
        QCOMPARE(pane.player()->current(), url(dir + "/A.wav"));
        const auto endOfA = [&] {
            return QTest::qWaitFor([&] { return pane.player()->current() == url(dir + "/B.wav"); }, 60000);
        };
        const auto gridRows = [&] {
            QList<int> rows;
            for (const QModelIndex& i : pane.grid()->selectionModel()->selectedIndexes())
                rows << i.row();
            return rows;
        };

        AlertDesk desk;
        if (command.isEmpty()) {
            // A's end comes while the prompt is open.
            bool ended = false;
            QList<int> rowsAtTheAnswer;
            Alerts::setHook([&](const Alert& a) {
                desk.shown << a;
                ended = endOfA();
                rowsAtTheAnswer = gridRows();
                *a.field = "Chosen";
                return 0;
            });
            pane.groupSelection();
            QVERIFY(ended);
            QCOMPARE(rowsAtTheAnswer, QList<int>{1}); // the grid had moved on to B
        } else {
            const QPoint at = pane.grid()->visualRect(pane.grid()->model()->index(0, 0)).center();
            Q_EMIT pane.grid()->customContextMenuRequested(at);
            QTRY_VERIFY(pane.gridMenu()->isVisible());
            QVERIFY(endOfA());
            QCOMPARE(gridRows(), QList<int>{1}); // the grid has moved on to B
            QAction* chosen = nullptr;
            for (QAction* action : pane.gridMenu()->actions())
                if (action->text() == command)
                    chosen = action;
            QVERIFY(chosen);
            desk.answer(0, "Chosen");
            pane.gridMenu()->hide();
            chosen->trigger();
        }
        if (command == L10n::t(L10n::Key::revealInFinder)) {
            QCOMPARE(m_hook->revealed, QList<QUrl>({url(dir + "/A.wav"), url(dir + "/A.jpg")}));
            // Once the command has run, the commands follow the grid again.
            QTRY_COMPARE(names(pane.selection()), QStringList{"B"});
        } else if (command == L10n::t(L10n::Key::moveToTrash)) {
            QCOMPARE(desk.shown.size(), 1);
            QCOMPARE(plain(desk.shown.first().message), L10n::tf(L10n::Key::trashOne, {"A"}));
            QCOMPARE(m_hook->trashed, QStringList({dir + "/A.wav", dir + "/A.jpg"}));
        } else {
            QCOMPARE(desk.shown.size(), 1);
            QCOMPARE(plain(desk.shown.first().message), L10n::tf(L10n::Key::newFolderWithCount, {1}));
            QCOMPARE(listing(dir + "/Chosen"), QStringList({"A.jpg", "A.wav"}));
            QCOMPARE(listing(dir), QStringList({"B.wav", "Chosen"}));
        }
    }

    void groupOneTrackSuggestsItsName()
    {
        const QString dir = fresh({"Night Drive.wav", "Night Drive.jpg"});
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        selectRows(pane, {"Night Drive"});
        AlertDesk desk;
        desk.answer(1); // cancel
        pane.groupSelection();
        QCOMPARE(desk.shown.size(), 1);
        QCOMPARE(plain(desk.shown.first().message), L10n::tf(L10n::Key::newFolderWithCount, {1}));
        QCOMPARE(desk.fields.first(), QString("Night Drive"));
        QCOMPARE(listing(dir), QStringList({"Night Drive.jpg", "Night Drive.wav"}));
    }

    void groupIntoATakenName()
    {
        const QString dir = fresh({"Taken/x.txt", "A.wav", "A.jpg"});
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        selectRows(pane, {"A"});
        QTRY_VERIFY(pane.player()->isPlaying());
        AlertDesk desk;
        desk.answer(0, "Taken");
        QSignalSpy files(&Session::shared(), &Session::filesChanged);
        pane.groupSelection();
        QCOMPARE(desk.shown.size(), 2);
        QCOMPARE(desk.shown[1].message, QString("Could not create that folder."));
        QCOMPARE(desk.shown[1].informative, QString("File exists"));
        QCOMPARE(listing(dir + "/Taken"), QStringList{"x.txt"});
        QCOMPARE(listing(dir), QStringList({"A.jpg", "A.wav", "Taken"}));
        QCOMPARE(files.size(), 0);
        QVERIFY(pane.player()->isPlaying()); // nothing moved, nothing stopped
    }

    // A file gone since the listing stays a line of the report; the others
    // move, and the player still stops and the selection still clears.
    void groupWithFilesThatStay()
    {
        const QString dir = fresh({"A.wav", "A.jpg", "B.wav"});
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        selectRows(pane, {"A", "B"});
        QTRY_VERIFY(pane.player()->isPlaying());
        QVERIFY(QFile::remove(dir + "/A.jpg"));
        AlertDesk desk;
        desk.answer(0, "Set");
        QSignalSpy files(&Session::shared(), &Session::filesChanged);
        pane.groupSelection();
        QCOMPARE(desk.shown.size(), 2);
        QCOMPARE(desk.shown[1].message, QString("Some files stayed where they were."));
        QCOMPARE(desk.shown[1].informative, QString("A.jpg: No such file or directory"));
        QCOMPARE(listing(dir + "/Set"), QStringList({"A.wav", "B.wav"}));
        QVERIFY(pane.player()->current().isEmpty());
        QVERIFY(!Session::shared().selection());
        QCOMPARE(files.size(), 1);
    }

    // A plain rename() replaces a file, and an empty folder, at the new name;
    // this one never does, and leaves both sides as they were.
    void renameNeverReplaces_data()
    {
        QTest::addColumn<bool>("folders");
        QTest::newRow("files") << false;
        QTest::newRow("onto an empty folder") << true;
    }
    void renameNeverReplaces()
    {
        QFETCH(bool, folders);
        const QString dir = fresh(folders ? QStringList{"a/inside.txt", "b/"} : QStringList{"a", "b"});
        QCOMPARE(NoReplace::rename(dir + "/a", dir + "/b"), EEXIST);
        QCOMPARE(listing(dir), QStringList({"a", "b"}));
        if (folders) {
            QCOMPARE(listing(dir + "/a"), QStringList{"inside.txt"});
            QVERIFY(listing(dir + "/b").isEmpty());
        } else {
            QFile b(dir + "/b");
            QVERIFY(b.open(QIODevice::ReadOnly));
            QCOMPARE(b.readAll(), QByteArray("bytes of b"));
        }
        QCOMPARE(NoReplace::rename(dir + "/a", dir + "/c"), 0);
        QCOMPARE(listing(dir), QStringList({"b", "c"}));
        QCOMPARE(NoReplace::rename(dir + "/gone", dir + "/d"), ENOENT);
    }

    // Where the file system refuses RENAME_NOREPLACE (some network and FUSE
    // file systems), a folder is moved entry by entry into a folder made for
    // it: a dropped folder (copied, then moved from its hidden name) and a
    // folder moved into another both arrive whole, with every file's bytes,
    // bits and dates, every folder's bits and dates, and the links as they
    // were, and nothing is left where it came from. A move that fails part
    // way puts back all it moved and leaves nothing at the new name. Done as
    // a user whom permissions bind (nobody under root): read-only folders
    // of one's own are emptied all the same.
    void foldersMoveWithoutTheFlag_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("folder dropped in") << "drop";
        QTest::newRow("folder moved into another") << "move";
        QTest::newRow("folder its mover may not move") << "fail";
    }
    void foldersMoveWithoutTheFlag()
    {
        QFETCH(QString, how);
        if (how == "fail" && ::geteuid() != 0)
            QSKIP("a folder of another owner needs root to make");
        OpenFolder base;
        const QString from = base.path("from"), into = base.path("into"), outside = base.path("outside");
        const QString album = from + "/Album";
        QStringList problems;
        QStringList before;
        {
            AsNobody nobody;
            QVERIFY(QDir().mkpath(into));
            QVERIFY(writeBytes(outside + "/note.txt", "outside"));
            QVERIFY(makeAlbum(album, outside));
        }
        if (how == "fail") {
            // Of another owner (root) and open to others for reading only:
            // the one who moves it may not take it to another folder. The
            // name claimed for it goes again.
            QVERIFY(::chown(QFile::encodeName(album).constData(), 0, 0) == 0);
            QVERIFY(::chmod(QFile::encodeName(album).constData(), 0755) == 0);
        }
        before = snapshot(album);
        const QStringList outsideBefore = snapshot(outside);
        {
            AsNobody nobody;
            NoReplace::setFlagRefused(true);
            problems = how == "drop" ? FileOperations::copyInto({url(album)}, into)
                                     : FileOperations::moveInto({url(album)}, into);
            NoReplace::setFlagRefused(false);
        }
        QCOMPARE(snapshot(outside), outsideBefore); // what a link points at is never entered
        if (how == "fail") {
            QCOMPARE(problems.size(), 1);
            QVERIFY2(problems[0].startsWith("Album: "), qPrintable(problems[0]));
            QCOMPARE(snapshot(album), before);
            QCOMPARE(listing(into), QStringList());
            return;
        }
        QCOMPARE(problems, QStringList());
        QCOMPARE(listing(into), QStringList{"Album"});
        QCOMPARE(snapshot(into + "/Album"), before);
        if (how == "drop")
            QCOMPARE(snapshot(album), before);
        else
            QCOMPARE(listing(from), QStringList());
    }

    // Without the flag a move still never replaces: a taken name (a folder,
    // even an empty one, or a file) refuses the folder and the file alike
    // and leaves both sides as they were; a file keeps its identity through
    // the hard link, or the claimed name where links are refused too, that
    // moves it; a folder is never moved into itself. A change of letter case
    // only is a move like any other, and a second hard link of the file at
    // the new name is a name of its own, never replaced.
    void noFlagNeverReplaces_data()
    {
        QTest::addColumn<QString>("moved"); // "folder" or "file"
        QTest::addColumn<QString>("there"); // what has the new name: "empty folder", "folder", "file", "link" or ""
        QTest::addColumn<bool>("noLinks");  // links refused as well
        for (const bool noLinks : {false, true}) {
            const QString suffix = noLinks ? ", no links" : "";
            for (const QString moved : {"folder", "file"})
                for (const QString there : {"empty folder", "folder", "file", ""})
                    QTest::newRow(qPrintable(moved + " onto " + (there.isEmpty() ? QString("a free name") : there) + suffix))
                        << moved << there << noLinks;
            QTest::newRow(qPrintable("folder into itself" + suffix)) << "folder" << "inside" << noLinks;
            QTest::newRow(qPrintable("file to its own name in capitals" + suffix)) << "file" << "capitals" << noLinks;
            QTest::newRow(qPrintable("file onto its second link" + suffix)) << "file" << "link" << noLinks;
        }
    }
    void noFlagNeverReplaces()
    {
        QFETCH(QString, moved);
        QFETCH(QString, there);
        QFETCH(bool, noLinks);
        const QString dir = fresh();
        const QString a = dir + "/a";
        QVERIFY(moved == "folder" ? makeTree(a, {"one.txt", "sub/two.txt", "sub/deeper/"}) : writeBytes(a, "bytes of a"));
        QString b = dir + "/b";
        if (there == "empty folder")
            QVERIFY(QDir().mkpath(b));
        else if (there == "folder")
            QVERIFY(makeTree(b, {"kept.txt"}));
        else if (there == "file")
            QVERIFY(writeBytes(b, "bytes of b"));
        else if (there == "inside")
            b = a + "/sub/deeper/a";
        else if (there == "capitals")
            b = dir + "/A";
        else if (there == "link")
            QCOMPARE(::link(QFile::encodeName(a).constData(), QFile::encodeName(b).constData()), 0);
        const bool free = there.isEmpty() || there == "capitals";
        const QStringList aBefore = snapshot(a), bBefore = free || there == "inside" ? QStringList() : snapshot(b);
        struct stat st{};
        QCOMPARE(::lstat(QFile::encodeName(a).constData(), &st), 0);
        const ino_t inode = st.st_ino;

        NoReplace::setFlagRefused(true);
        NoReplace::setLinksRefused(noLinks);
        const int error = NoReplace::rename(a, b);
        NoReplace::setLinksRefused(false);
        NoReplace::setFlagRefused(false);

        if (there == "inside") {
            QCOMPARE(error, EINVAL);
            QCOMPARE(snapshot(a), aBefore);
            return;
        }
        if (!free) {
            QCOMPARE(error, EEXIST);
            QCOMPARE(snapshot(a), aBefore);
            QCOMPARE(snapshot(b), bBefore);
            if (there == "link") {
                QCOMPARE(::lstat(QFile::encodeName(a).constData(), &st), 0);
                QCOMPARE(st.st_nlink, nlink_t(2));
            }
            return;
        }
        QCOMPARE(error, 0);
        QCOMPARE(listing(dir), QStringList{QFileInfo(b).fileName()});
        QCOMPARE(snapshot(b), aBefore);
        if (moved == "file") {
            QCOMPARE(::lstat(QFile::encodeName(b).constData(), &st), 0);
            QCOMPARE(st.st_ino, inode);
            QCOMPARE(st.st_nlink, nlink_t(1));
        }
    }

    // A folder drop that fails once the copy is whole (its read-only folders
    // have their bits already) removes the whole copy: nothing is left under
    // a hidden name nor under the item's. Done as a user whom permissions
    // bind (nobody under root).
    void failedFolderDropLeavesNothingHidden_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("line");
        QTest::newRow("the copy's folder cannot be synced") << "sync" << "Album: " + SystemError::describe(EIO);
        QTest::newRow("the name is taken meanwhile") << "taken" << "Album is already here";
        QTest::newRow("a file cannot be read") << "unreadable" << "Album: " + SystemError::describe(EACCES);
        // The copy has its name; the shown folder's own sync fails: the drop
        // is not told as done, and its words say the copy is there.
        QTest::newRow("the shown folder cannot be synced after")
            << "parent" << "Album: " + SystemError::describe(EIO) + " (the file is in place, but its folder could not be synced)";
    }
    void failedFolderDropLeavesNothingHidden()
    {
        QFETCH(QString, fault);
        QFETCH(QString, line);
        OpenFolder base;
        const QString album = base.path("from/Album"), shown = base.path("shown"), outside = base.path("outside");
        {
            AsNobody nobody;
            QVERIFY(QDir().mkpath(shown));
            QVERIFY(writeBytes(outside + "/note.txt", "outside"));
            QVERIFY(makeAlbum(album, outside));
        }
        if (fault == "unreadable") {
            if (::geteuid() != 0)
                QSKIP("needs root to make a file the dropping user cannot read");
            QVERIFY(writeBytes(album + "/Empty/root's.txt", "only root reads this"));
            QVERIFY(::chmod(QFile::encodeName(album + "/Empty/root's.txt").constData(), 0600) == 0);
        }
        const QStringList before = snapshot(album);
        // At the sync of the copy's own folder (the last), everything in it
        // has its final bits.
        DiskSync::setFault([&](DiskSync::Call call, int fd, unsigned) {
            struct stat st{};
            if (call != DiskSync::Call::folder || ::fstat(fd, &st) != 0)
                return 0;
            struct stat here{};
            if (fault == "parent" && ::stat(QFile::encodeName(shown).constData(), &here) == 0 && here.st_ino == st.st_ino
                && here.st_dev == st.st_dev && QFileInfo::exists(shown + "/Album"))
                return EIO;
            for (const QString& name : hiddenIn(shown)) {
                struct stat copy{};
                if (::lstat(QFile::encodeName(shown + "/" + name).constData(), &copy) != 0 || copy.st_ino != st.st_ino
                    || copy.st_dev != st.st_dev)
                    continue;
                if (fault == "sync")
                    return EIO;
                if (fault == "taken")
                    QDir().mkdir(shown + "/Album");
            }
            return 0;
        });
        QStringList problems;
        {
            AsNobody nobody;
            problems = FileOperations::copyInto({url(album)}, shown);
        }
        DiskSync::setFault({});
        QCOMPARE(problems, QStringList{line});
        QCOMPARE(listing(shown), fault == "taken" || fault == "parent" ? QStringList{"Album"} : QStringList());
        if (fault == "taken")
            QCOMPARE(listing(shown + "/Album"), QStringList());
        if (fault == "parent")
            QCOMPARE(snapshot(shown + "/Album"), snapshot(album));
        QCOMPARE(snapshot(album), before);
    }

    // Another process swaps the drop's hidden copy folder for a link to a
    // folder of its own (keeping ours under another name), while the copy
    // is filled or in the moment before it takes its name: nothing is made
    // in that folder nor changed of it, and the drop fails as stale (no
    // "Album" appears), with or without the rename that never replaces.
    void folderDropGoesOnlyIntoItsOwnCopy_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::addColumn<bool>("noFlag");
        for (const bool noFlag : {false, true})
            for (const QString moment : {"filling", "renaming"})
                QTest::newRow(qPrintable(moment + (noFlag ? ", no flag" : ""))) << moment << noFlag;
    }
    void folderDropGoesOnlyIntoItsOwnCopy()
    {
        QFETCH(QString, moment);
        QFETCH(bool, noFlag);
        OpenFolder base;
        const QString album = base.path("from/Album"), shown = base.path("shown"), outside = base.path("outside");
        const QString victim = base.path("victim"), keptAside = shown + "/kept aside";
        QVERIFY(QDir().mkpath(shown));
        QVERIFY(writeBytes(outside + "/note.txt", "outside"));
        QVERIFY(makeAlbum(album, outside));
        QVERIFY(writeBytes(victim + "/mine.txt", "the other folder's own"));
        QCOMPARE(::chmod(QFile::encodeName(victim).constData(), 0700), 0);
        const QStringList victimBefore = snapshot(victim), albumBefore = snapshot(album);
        int swaps = 0;
        auto swap = [&](const QString& path) {
            if (!path.startsWith(shown + "/") || swaps++ > 0)
                return;
            QVERIFY(::rename(QFile::encodeName(path).constData(), QFile::encodeName(keptAside).constData()) == 0);
            QVERIFY(QFile::link(victim, path));
        };
        if (moment == "filling")
            SafeWrite::setCreatedHook(swap);
        else
            SafeWrite::setRenamingHook(swap);
        NoReplace::setFlagRefused(noFlag);
        const QStringList problems = FileOperations::copyInto({url(album)}, shown);
        NoReplace::setFlagRefused(false);
        SafeWrite::setCreatedHook({});
        SafeWrite::setRenamingHook({});

        QCOMPARE(swaps, 1);
        QCOMPARE(problems, QStringList{"Album: " + SystemError::describe(ESTALE)});
        QCOMPARE(snapshot(victim), victimBefore);
        QVERIFY(!listing(shown).contains("Album"));
        QCOMPARE(snapshot(album), albumBefore);
    }

    void moveIntoNeverReplaces()
    {
        const QString from = fresh({"a.txt", "b.txt", "c.txt"});
        const QString into = fresh({"b.txt"});
        QVERIFY(QFile::link(from + "/elsewhere", into + "/c.txt")); // a dangling link takes the name too
        const QStringList problems = FileOperations::moveInto(
            {url(from + "/a.txt"), url(from + "/b.txt"), url(from + "/c.txt"), url(from + "/gone.txt")}, into);
        QCOMPARE(problems, QStringList({"b.txt is already in there", "c.txt is already in there",
                                        "gone.txt: No such file or directory"}));
        QCOMPARE(listing(from), QStringList({"b.txt", "c.txt"}));
        QFile kept(into + "/b.txt");
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("bytes of b.txt")); // the one that was there
    }

    void trash_data()
    {
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("informative");
        QTest::addColumn<QStringList>("trashed");
        QTest::newRow("one track") << QStringList{"A"} << 0 << L10n::tf(L10n::Key::trashOne, {"A"})
                                   << L10n::tf(L10n::Key::trashBody, {3})
                                   << QStringList({"A.wav", "A.jpg", "A lyrics.txt"}); // audio, artwork, lyrics
        QTest::newRow("a folder and a track") << QStringList{"Live", "B"} << 0 << L10n::tf(L10n::Key::trashMany, {2})
                                              << L10n::tf(L10n::Key::trashBody, {2}) << QStringList({"Live", "B.wav"});
        QTest::newRow("cancelled") << QStringList{"A"} << 1 << L10n::tf(L10n::Key::trashOne, {"A"})
                                   << L10n::tf(L10n::Key::trashBody, {3}) << QStringList();
        QTest::newRow("nothing selected") << QStringList() << 0 << QString() << QString() << QStringList();
    }
    void trash()
    {
        QFETCH(QStringList, selected);
        QFETCH(int, answer);
        QFETCH(QString, message);
        QFETCH(QString, informative);
        QFETCH(QStringList, trashed);
        const QString dir = fresh({"Live/", "A.wav", "A.jpg", "A lyrics.txt", "B.wav"});
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        selectRows(pane, {"B"});
        QTRY_VERIFY(pane.player()->isPlaying());
        selectRows(pane, selected);
        AlertDesk desk;
        desk.answer(answer);
        QSignalSpy files(&Session::shared(), &Session::filesChanged);
        pane.trashSelection();
        QCOMPARE(desk.shown.size(), message.isEmpty() ? 0 : 1);
        if (!message.isEmpty()) {
            QCOMPARE(plain(desk.shown.first().message), message);
            QCOMPARE(desk.shown.first().informative, informative);
            QCOMPARE(desk.shown.first().buttons,
                     QStringList({L10n::t(L10n::Key::moveToTrash), L10n::t(L10n::Key::cancel)}));
        }
        QStringList expected;
        for (const QString& name : trashed)
            expected << dir + "/" + name;
        QCOMPARE(m_hook->trashed, expected);
        QCOMPARE(files.size(), 0);
        QVERIFY(pane.player()->isPlaying());
        if (selected.isEmpty())
            QVERIFY(!Session::shared().selection());
        else if (selected.first() == "A")
            QVERIFY(Session::shared().selection() && Session::shared().selection()->name == "A");
    }

    void trashedForRealLeavesTheList()
    {
        const QString dir = fresh({"A.wav", "B.wav"});
        Session::shared().setDestination(url(dir));
        // The desktop's own trash, under the temporary home.
        DesktopHook::install(nullptr);
        BrowserTab pane;
        selectRows(pane, {"A"});
        QTRY_VERIFY(pane.player()->isPlaying());
        AlertDesk desk;
        desk.answer(0);
        pane.trashSelection();
        auto hook = std::make_unique<RecordingDesktopHook>();
        m_hook = hook.get();
        DesktopHook::install(std::move(hook));
        QCOMPARE(names(pane.shown()), QStringList{"B"});
        QVERIFY(!QFile::exists(dir + "/A.wav"));
        QVERIFY(pane.player()->isPlaying()); // it plays on
    }

    // The home trash cannot be made (a plain file where one of its folders
    // goes): nothing is moved, not even to a folder of Qt's own choosing in
    // the working folder, and the user is told what is in the way.
    void unusableTrashRefuses_data()
    {
        QTest::addColumn<bool>("xdgDataHome"); // set, else the default ~/.local/share
        QTest::addColumn<QString>("planted");  // a plain file, under the data folder
        QTest::newRow("the trash, XDG_DATA_HOME") << true << "Trash";
        QTest::newRow("the trash, ~/.local/share") << false << "Trash";
        QTest::newRow("its files folder") << true << "Trash/files";
        QTest::newRow("its info folder") << false << "Trash/info";
    }
    void unusableTrashRefuses()
    {
        QFETCH(bool, xdgDataHome);
        QFETCH(QString, planted);
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        const QString data = xdgDataHome ? m_dir.filePath(QString("data%1").arg(++m_counter))
                                         : QDir::homePath() + "/.local/share";
        const QString working = QDir::currentPath();
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_DATA_HOME", dataHome);
            QDir::setCurrent(working);
            QFile::remove(data + "/" + planted);
            QDir(data + "/Trash").removeRecursively();
            auto hook = std::make_unique<RecordingDesktopHook>();
            m_hook = hook.get();
            DesktopHook::install(std::move(hook));
        });
        if (xdgDataHome)
            qputenv("XDG_DATA_HOME", data.toUtf8());
        else
            qunsetenv("XDG_DATA_HOME");
        QVERIFY(writeBytes(data + "/" + planted, "in the way"));
        QCOMPARE(FileOperations::homeTrash(), data + "/Trash");

        const QString dir = fresh({"A.wav", "A.jpg", "B.wav"});
        QVERIFY(QDir::setCurrent(dir)); // where a fallback would put its "files" folder
        Session::shared().setDestination(url(dir));
        DesktopHook::install(nullptr); // the desktop's own trash
        BrowserTab pane;
        selectRows(pane, {"A"});
        AlertDesk desk;
        desk.answer(0);
        desk.answer(0);
        pane.trashSelection();
        QCOMPARE(desk.shown.size(), 2);
        QCOMPARE(desk.shown.at(1).message, L10n::t(L10n::Key::trashUnusable));
        QVERIFY2(desk.shown.at(1).informative.startsWith(data + "/" + planted + ": "),
                 qPrintable(desk.shown.at(1).informative));
        QCOMPARE(desk.shown.at(1).buttons, QStringList{L10n::t(L10n::Key::ok)});
        QCOMPARE(listing(dir), QStringList({"A.jpg", "A.wav", "B.wav"}));
        QFile kept(data + "/" + planted);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("in the way"));
        QCOMPARE(names(pane.shown()), QStringList({"A", "B"}));
    }

    // A trash operation that puts a file anywhere but the home trash is
    // undone: the file is back where it was, the stray place holds nothing.
    void strayTrashIsUndone()
    {
        const QString dir = fresh({"A.wav", "B.wav"});
        const QString stray = fresh();
        auto hook = std::make_unique<StrayTrashHook>(stray);
        StrayTrashHook* strayHook = hook.get();
        DesktopHook::install(std::move(hook));
        const auto restore = qScopeGuard([&] {
            auto recording = std::make_unique<RecordingDesktopHook>();
            m_hook = recording.get();
            DesktopHook::install(std::move(recording));
        });
        QCOMPARE(FileOperations::moveToTrash({url(dir + "/A.wav")}), QStringList{"A.wav could not be moved to the Trash"});
        QCOMPARE(strayHook->trashed, QStringList{dir + "/A.wav"});
        QCOMPARE(listing(dir), QStringList({"A.wav", "B.wav"}));
        QCOMPARE(listing(stray + "/files"), QStringList());
        QCOMPARE(listing(stray + "/info"), QStringList());
        // The home trash itself is where it is meant to be, made when missing.
        QVERIFY(QFileInfo(FileOperations::homeTrash() + "/files").isDir());
        QVERIFY(QFileInfo(FileOperations::homeTrash() + "/info").isDir());
    }

    // A folder bound at another place of the same disk (mount --bind) is a
    // top of its own, as the desktop's trash takes it: a file trashed there
    // lands in "<bound>/.Trash-uid" and stays there.
    void trashInABoundFolder()
    {
        const QString real = fresh({"Album/A.wav", "Album/B.wav"});
        const QString at = m_dir.filePath(QString("bound%1").arg(++m_counter));
        BindMount bound(real, at);
        if (!bound.usable())
            QSKIP(qPrintable(bound.why()));
        struct stat inside, outside;
        QVERIFY(::stat(QFile::encodeName(at).constData(), &inside) == 0);
        QVERIFY(::stat(QFile::encodeName(m_dir.path()).constData(), &outside) == 0);
        QCOMPARE(inside.st_dev, outside.st_dev); // the same disk: only the mount tells
        DesktopHook::install(nullptr); // the desktop's own trash
        const auto restore = qScopeGuard([&] {
            auto recording = std::make_unique<RecordingDesktopHook>();
            m_hook = recording.get();
            DesktopHook::install(std::move(recording));
        });
        const QString trash = at + "/.Trash-" + QString::number(::getuid());
        QCOMPARE(FileOperations::moveToTrash({url(at + "/Album/A.wav")}), QStringList());
        QCOMPARE(listing(at + "/Album"), QStringList{"B.wav"});
        QCOMPARE(listing(trash + "/files"), QStringList{"A.wav"});
        QCOMPARE(listing(trash + "/info"), QStringList{"A.wav.trashinfo"});
    }

    // A trash operation that makes a trash where its file system has none
    // (a ".Trash-uid" in a folder that is not the top of its mount) is
    // undone whole: the file is back, and the trash it made is gone.
    void aTrashMadeInTheWrongPlaceIsRemoved()
    {
        const QString dir = fresh({"Album/A.wav", "Album/B.wav"});
        const QString made = dir + "/.Trash-" + QString::number(::getuid());
        const QString kept = fresh({".Trash-" + QString::number(::getuid()) + "/files/Old.wav"});
        DesktopHook::install(std::make_unique<StrayTrashHook>(made));
        const auto restore = qScopeGuard([&] {
            auto recording = std::make_unique<RecordingDesktopHook>();
            m_hook = recording.get();
            DesktopHook::install(std::move(recording));
        });
        QCOMPARE(FileOperations::moveToTrash({url(dir + "/Album/A.wav")}),
                 QStringList{"A.wav could not be moved to the Trash"});
        QCOMPARE(listing(dir + "/Album"), QStringList({"A.wav", "B.wav"}));
        QVERIFY(!QFileInfo::exists(made));
        // One that was there before stays, whatever it holds.
        DesktopHook::install(std::make_unique<StrayTrashHook>(kept + "/.Trash-" + QString::number(::getuid())));
        QVERIFY(makeTree(kept + "/Album", {"C.wav"}));
        QCOMPARE(FileOperations::moveToTrash({url(kept + "/Album/C.wav")}),
                 QStringList{"C.wav could not be moved to the Trash"});
        QCOMPARE(listing(kept + "/.Trash-" + QString::number(::getuid()) + "/files"), QStringList{"Old.wav"});
        QVERIFY(QFileInfo(kept + "/.Trash-" + QString::number(::getuid()) + "/info").isDir());
    }

    // A file on another file system goes to that file system's own trash
    // and stays there; one that cannot be trashed is listed.
    void trashOnAnotherFileSystem_data()
    {
        QTest::addColumn<QString>("topTrash"); // what "<top>/.Trash" is before: "", "sticky", "plain"
        QTest::addColumn<bool>("readOnly");    // the file system is read-only
        QTest::addColumn<QString>("trash");    // where the file lands, under the top; empty: it stays
        const QString uid = QString::number(::getuid());
        QTest::newRow("no shared trash: .Trash-uid") << "" << false << ".Trash-" + uid;
        QTest::newRow("shared sticky .Trash: .Trash/uid") << "sticky" << false << ".Trash/" + uid;
        QTest::newRow("shared .Trash without the sticky bit: .Trash-uid") << "plain" << false << ".Trash-" + uid;
        QTest::newRow("read-only: stays, listed") << "" << true << "";
    }
    void trashOnAnotherFileSystem()
    {
        QFETCH(QString, topTrash);
        QFETCH(bool, readOnly);
        QFETCH(QString, trash);
        if (::geteuid() != 0)
            QSKIP("mounting a second file system needs root; not running as root");
        QTemporaryDir top;
        QVERIFY(top.isValid());
        const QString mount = top.path();
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=8m,mode=0755", "tmpfs", mount}) != 0)
            QSKIP("a tmpfs cannot be mounted here");
        const auto unmount = qScopeGuard([&] {
            if (QProcess::execute("umount", {mount}) != 0)
                QProcess::execute("umount", {"-l", mount});
            auto recording = std::make_unique<RecordingDesktopHook>();
            m_hook = recording.get();
            DesktopHook::install(std::move(recording));
        });
        struct stat onTop, onHome;
        QVERIFY(::stat(QFile::encodeName(mount).constData(), &onTop) == 0);
        QVERIFY(::stat(QFile::encodeName(QDir::homePath()).constData(), &onHome) == 0);
        QVERIFY(onTop.st_dev != onHome.st_dev); // really another file system
        const QString dir = mount + "/Album";
        QVERIFY(makeTree(dir, {"A.wav", "A lyrics.txt", "B.wav"}));
        if (!topTrash.isEmpty()) {
            QVERIFY(QDir().mkdir(mount + "/.Trash"));
            QVERIFY(::chmod(QFile::encodeName(mount + "/.Trash").constData(), topTrash == "sticky" ? 01777 : 0777) == 0);
        }
        if (readOnly)
            QCOMPARE(QProcess::execute("mount", {"-o", "remount,ro", mount}), 0);

        Session::shared().setDestination(url(dir));
        DesktopHook::install(nullptr); // the desktop's own trash
        QVERIFY(FileOperations::trashProblem() == std::nullopt);
        const QStringList homeTrashBefore = listing(FileOperations::homeTrash() + "/files");
        BrowserTab pane;
        selectRows(pane, {"A"});
        AlertDesk desk;
        desk.answer(0);
        desk.answer(0);
        pane.trashSelection();
        QCOMPARE(listing(FileOperations::homeTrash() + "/files"), homeTrashBefore);

        if (trash.isEmpty()) {
            QCOMPARE(listing(dir), QStringList({"A lyrics.txt", "A.wav", "B.wav"}));
            QCOMPARE(desk.shown.size(), 2);
            QCOMPARE(desk.shown.at(1).message, QString("Some files were not moved to the Trash."));
            QCOMPARE(desk.shown.at(1).informative,
                     QString("A.wav could not be moved to the Trash\nA lyrics.txt could not be moved to the Trash"));
            QCOMPARE(names(pane.shown()), QStringList({"A", "B"}));
            return;
        }
        QCOMPARE(desk.shown.size(), 1); // the question only
        QCOMPARE(listing(dir), QStringList({"B.wav"}));
        QCOMPARE(listing(mount + "/" + trash + "/files"), QStringList({"A lyrics.txt", "A.wav"}));
        QCOMPARE(listing(mount + "/" + trash + "/info"), QStringList({"A lyrics.txt.trashinfo", "A.wav.trashinfo"}));
        QCOMPARE(names(pane.shown()), QStringList({"B"}));
    }

    void reveal_data()
    {
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<QStringList>("revealed"); // "." the shown folder
        QTest::newRow("nothing: the folder") << QStringList() << QStringList{"."};
        QTest::newRow("a track: its files") << QStringList{"A"} << QStringList({"A.wav", "A.jpg"});
        QTest::newRow("a folder and a track") << QStringList{"Live", "A"} << QStringList({"Live", "A.wav", "A.jpg"});
    }
    void reveal()
    {
        QFETCH(QStringList, selected);
        QFETCH(QStringList, revealed);
        const QString dir = fresh({"Live/", "A.wav", "A.jpg"});
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        selectRows(pane, selected);
        pane.revealSelection();
        QList<QUrl> expected;
        for (const QString& name : revealed)
            expected << url(name == "." ? dir : dir + "/" + name);
        QCOMPARE(m_hook->revealed, expected);
    }

    // A right click on a list row with nothing selected: the commands act on
    // that row.
    void clickedRowWithoutSelection()
    {
        const QString dir = fresh({"A.wav", "B.wav"});
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        pane.setMode(BrowserTab::Mode::list);
        pane.resize(800, 600);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QTableView* table = pane.table();
        QVERIFY(table->selectionModel()->selectedRows().isEmpty());
        const QRect row = table->visualRect(table->model()->index(1, 0));
        // The right button selects nothing (and so plays nothing).
        QTest::mouseClick(table->viewport(), Qt::RightButton, {}, row.center());
        QVERIFY(table->selectionModel()->selectedRows().isEmpty());
        QVERIFY(pane.player()->current().isEmpty());
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, row.center(), table->viewport()->mapToGlobal(row.center()));
        QApplication::sendEvent(table->viewport(), &menuEvent);
        QTRY_VERIFY(pane.listMenu()->isVisible());
        QAction* reveal = pane.listMenu()->actions().at(2);
        pane.listMenu()->hide();
        reveal->trigger();
        QCOMPARE(m_hook->revealed, QList<QUrl>{url(dir + "/B.wav")});
        // Once the menu has gone, the clicked row is forgotten.
        QTRY_VERIFY(pane.selection().isEmpty());
        // With a row selected, the commands act on it, not on the clicked one.
        table->selectRow(0);
        Q_EMIT table->customContextMenuRequested(row.center());
        QTRY_VERIFY(pane.listMenu()->isVisible());
        pane.listMenu()->hide();
        reveal->trigger();
        QCOMPARE(m_hook->revealed, QList<QUrl>({url(dir + "/B.wav"), url(dir + "/A.wav")}));
    }

    void dragOut()
    {
        const QString dir = fresh({"Live/", "A.wav", "A.jpg"});
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        QAbstractItemModel* model = pane.grid()->model();
        QVERIFY(pane.grid()->dragEnabled());
        QVERIFY(!pane.table()->dragEnabled());
        QCOMPARE(model->supportedDragActions(), Qt::CopyAction);
        std::unique_ptr<QMimeData> data(model->mimeData({model->index(0, 0), model->index(1, 0)}));
        QVERIFY(data);
        QCOMPARE(data->urls(), QList<QUrl>({url(dir + "/Live"), pane.shown()[1].allFiles().first()}));
        QVERIFY(data->hasFormat("text/uri-list"));
    }

    void dropCopiesIn()
    {
        const QString dir = fresh({"Here.wav"});
        const QString from = fresh({"notes.txt", "Song.mp3", "Album/One.mp3", "Album/Deep/Two.flac", "Album/.hidden",
                                    "outside.txt"});
        QVERIFY(QFile::link(from + "/outside.txt", from + "/Album/link to outside"));
        QVERIFY(QFile::link("../nowhere", from + "/Album/dangling"));
        QVERIFY(QFile::link(from + "/Album", from + "/Album/Deep/loop")); // a loop, never followed
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        AlertDesk desk;
        QSignalSpy files(&Session::shared(), &Session::filesChanged);

        auto* data = new QMimeData;
        data->setUrls({url(from + "/notes.txt"), url(from + "/Song.mp3"), url(from + "/Album"),
                       url(from + "/odd.xyz")});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(&pane, &enter);
        QVERIFY(enter.isAccepted());
        QCOMPARE(enter.dropAction(), Qt::CopyAction);
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, {});
        QApplication::sendEvent(&pane, &drop);
        QVERIFY(drop.isAccepted());
        delete data;

        QVERIFY(desk.shown.isEmpty());
        QCOMPARE(files.size(), 1);
        QCOMPARE(listing(dir), QStringList({"Album", "Here.wav", "Song.mp3", "notes.txt"}));
        QCOMPARE(listing(dir + "/Album"), QStringList({".hidden", "Deep", "One.mp3", "dangling", "link to outside"}));
        QCOMPARE(QFileInfo(dir + "/Album/link to outside").symLinkTarget(), from + "/outside.txt");
        QCOMPARE(QFile::symLinkTarget(dir + "/Album/dangling"), QFileInfo(dir + "/nowhere").absoluteFilePath());
        QVERIFY(QFileInfo(dir + "/Album/Deep/loop").isSymLink());
        QCOMPARE(listing(dir + "/Album/Deep"), QStringList({"Two.flac", "loop"}));
        QFile copied(dir + "/Album/Deep/Two.flac");
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QCOMPARE(copied.readAll(), QByteArray("bytes of Album/Deep/Two.flac"));
        QCOMPARE(QFileInfo(dir + "/Song.mp3").lastModified(), QFileInfo(from + "/Song.mp3").lastModified());
        QVERIFY(names(pane.shown()).contains("Song"));
    }

    void unknownExtensionRefusedAtEntry()
    {
        const QString dir = fresh();
        const QString from = fresh({"odd.xyz"});
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        QSignalSpy files(&Session::shared(), &Session::filesChanged);
        QMimeData data;
        data.setUrls({url(from + "/odd.xyz")});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
        enter.setAccepted(true);
        QApplication::sendEvent(&pane, &enter);
        QVERIFY(!enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(&pane, &drop);
        QVERIFY(!drop.isAccepted());
        QVERIFY(listing(dir).isEmpty());
        QCOMPARE(files.size(), 0);
        QVERIFY(!pane.dropUrls({QUrl("https://example.com/a.mp3")}));
    }

    void dropProblems_data()
    {
        QTest::addColumn<QStringList>("here");     // what the shown folder holds
        QTest::addColumn<QStringList>("dropped");  // "@x": here/x itself; "^": the parent of the shown folder; "=": the shown folder
        QTest::addColumn<QStringList>("lines");    // the report's lines; none: no report
        QStringList seven, sevenLines;
        for (int i = 1; i <= 7; ++i) {
            seven << QString("t%1.mp3").arg(i);
            if (i <= 6)
                sevenLines << QString("t%1.mp3 is already here").arg(i);
        }
        QTest::newRow("seven taken: six lines") << seven << seven << sevenLines;
        QTest::newRow("own tile") << QStringList{"Song.mp3"} << QStringList{"@Song.mp3"} << QStringList();
        QTest::newRow("own folder tile") << QStringList{"Sub/"} << QStringList{"@Sub"} << QStringList();
        QTest::newRow("the shown folder") << QStringList() << QStringList{"="}
                                          << QStringList{"Shown: a folder cannot be copied into itself"};
        QTest::newRow("a folder holding it") << QStringList() << QStringList{"^"}
                                             << QStringList{"Outer: a folder cannot be copied into itself"};
        QTest::newRow("taken and new") << QStringList{"a.mp3"} << QStringList({"a.mp3", "b.mp3"})
                                       << QStringList{"a.mp3 is already here"};
    }
    void dropProblems()
    {
        QFETCH(QStringList, here);
        QFETCH(QStringList, dropped);
        QFETCH(QStringList, lines);
        const QString outer = fresh() + "/Outer";
        const QString dir = outer + "/Shown";
        QVERIFY(makeTree(dir, here));
        const QString from = fresh();
        for (const QString& d : dropped) // other bytes than what the shown folder holds
            QVERIFY(writeBytes(from + "/" + d, "dropped " + d.toUtf8()));
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        const QStringList before = listing(dir);
        QList<QByteArray> contents;
        for (const QString& name : before)
            if (QFileInfo(dir + "/" + name).isFile()) {
                QFile f(dir + "/" + name);
                f.open(QIODevice::ReadOnly);
                contents << f.readAll();
            }
        QList<QUrl> urls;
        for (const QString& d : dropped)
            urls << (d == "=" ? url(dir) : d == "^" ? url(outer) : d.startsWith('@') ? url(dir + "/" + d.mid(1)) : url(from + "/" + d));
        AlertDesk desk;
        QSignalSpy files(&Session::shared(), &Session::filesChanged);
        QVERIFY(pane.dropUrls(urls));
        QCOMPARE(files.size(), 1);
        QCOMPARE(desk.shown.size(), lines.isEmpty() ? 0 : 1);
        if (!lines.isEmpty()) {
            QCOMPARE(plain(desk.shown.first().message), QString("Some files were not copied in."));
            QCOMPARE(desk.shown.first().informative, lines.join('\n'));
        }
        // What was there is untouched; the new names are the only change.
        QList<QByteArray> after;
        for (const QString& name : before)
            if (QFileInfo(dir + "/" + name).isFile()) {
                QFile f(dir + "/" + name);
                f.open(QIODevice::ReadOnly);
                after << f.readAll();
            }
        QCOMPARE(after, contents);
        QStringList expected = before;
        for (const QString& d : dropped)
            if (!d.startsWith('@') && d != "=" && d != "^" && !before.contains(d))
                expected << d;
        expected.sort();
        QCOMPARE(listing(dir), expected);
        QCOMPARE(listing(outer), QStringList{"Shown"});
    }

    // Copies that take their names in a folder whose sync then fails are
    // there: the drop says so, not that they were not copied in. One item
    // that was refused as well brings the usual words back.
    void aDropWhoseFolderCannotBeSyncedSaysItIsInPlace_data()
    {
        QTest::addColumn<QStringList>("dropped");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("lines");
        const QString inPlace = ": " + SystemError::describe(EIO) + " (the file is in place, but its folder could not be synced)";
        QTest::newRow("files") << QStringList{"a.mp3", "b.flac"}
                               << "The files are in place, but their folder could not be synced."
                               << QStringList{"a.mp3" + inPlace, "b.flac" + inPlace};
        QTest::newRow("a folder") << QStringList{"Album/"}
                                  << "The files are in place, but their folder could not be synced."
                                  << QStringList{"Album" + inPlace};
        QTest::newRow("and one taken") << QStringList{"a.mp3", "taken.mp3"} << "Some files were not copied in."
                                       << QStringList{"a.mp3" + inPlace, "taken.mp3 is already here"};
    }
    void aDropWhoseFolderCannotBeSyncedSaysItIsInPlace()
    {
        QFETCH(QStringList, dropped);
        QFETCH(QString, message);
        QFETCH(QStringList, lines);
        const QString from = fresh();
        QList<QUrl> urls;
        for (const QString& d : dropped) {
            const QString name = d.endsWith('/') ? d.chopped(1) : d;
            QVERIFY(writeBytes(from + "/" + name + (d.endsWith('/') ? "/one.mp3" : ""), "bytes of " + name.toUtf8()));
            urls << url(from + "/" + name);
        }
        const QString dir = fresh();
        QVERIFY(writeBytes(dir + "/taken.mp3", "already here"));
        auto fault = FolderSyncFault::failing(dir, EIO);
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        AlertDesk desk;
        QVERIFY(pane.dropUrls(urls));
        DiskSync::setFault({});
        QCOMPARE(desk.shown.size(), 1);
        QCOMPARE(plain(desk.shown.first().message), message);
        QCOMPARE(desk.shown.first().informative, lines.join('\n'));
        for (const QString& d : dropped) {
            if (d == "taken.mp3")
                continue;
            const QString name = d.endsWith('/') ? d.chopped(1) : d;
            QFile copy(dir + "/" + name + (d.endsWith('/') ? "/one.mp3" : ""));
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), "bytes of " + name.toUtf8());
        }
    }

    // A copy that runs out of room leaves nothing under the item's name and
    // no temporary behind; what was copied before it stays.
    void fullDiskLeavesNoPartial()
    {
        const QString from = fresh({"small.mp3"});
        QVERIFY(writeBytes(from + "/big.mp3", QByteArray(3 << 20, 'b')));
        QVERIFY(writeBytes(from + "/Album/one.mp3", QByteArray(1 << 10, 'o')));
        QVERIFY(writeBytes(from + "/Album/two.mp3", QByteArray(3 << 20, 't')));

        const QString dir = fresh();
        QString fault;
        bool mounted = false;
        struct rlimit oldLimit {};
        QProcess mount;
        mount.start("mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", dir});
        if (mount.waitForFinished(30000) && mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0) {
            mounted = true;
            fault = "No space left on device";
        } else {
            // No mounting here: a file-size limit stands in for the full disk.
            QVERIFY(::getrlimit(RLIMIT_FSIZE, &oldLimit) == 0);
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit small = oldLimit;
            small.rlim_cur = 1 << 20;
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
            fault = "File too large";
        }
        Session::shared().setDestination(url(dir));
        QStringList got;
        QStringList left;
        bool taken = false;
        {
            BrowserTab pane;
            AlertDesk desk;
            taken = pane.dropUrls({url(from + "/small.mp3"), url(from + "/big.mp3"), url(from + "/Album")});
            left = listing(dir);
            if (desk.shown.size() == 1)
                got = desk.shown.first().informative.split('\n');
        }
        if (mounted) {
            QProcess umount;
            umount.start("umount", {dir});
            umount.waitForFinished(30000);
        } else {
            ::setrlimit(RLIMIT_FSIZE, &oldLimit);
            std::signal(SIGXFSZ, SIG_DFL);
        }
        QVERIFY(taken);
        QCOMPARE(got, QStringList({"big.mp3: " + fault, "Album: " + fault}));
        QCOMPARE(left, QStringList{"small.mp3"});
    }
};

VELORAN_TEST_MAIN(TestFileOps)
#include "tst_fileops.moc"
