// The files pane's file commands: the context menu, the working folder, new
// folders and grouping, the trash, revealing, and dragging files in.
#include "files/BrowserTab.h"

#include "files/FileOperations.h"
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "service/Session.h"
#include "ui/Alerts.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>

using Library::Entry;

// Builds a fresh menu on each call, parented to the tab so Qt deletes it along with the tab. Every
// action calls a BrowserTab slot that works on selection(), which is the snapshot taken when
// popUpMenu opened the menu.
QMenu* BrowserTab::contextMenu()
{
    auto* menu = new QMenu(this);
    menu->addAction(L10n::t(L10n::Key::play), this, &BrowserTab::togglePlay);
    menu->addAction(L10n::t(L10n::Key::open), this, &BrowserTab::openSelection);
    menu->addAction(L10n::t(L10n::Key::revealInFinder), this, &BrowserTab::revealSelection);
    menu->addAction(L10n::t(L10n::Key::newFolderWithSelection), this, &BrowserTab::groupSelection);
    menu->addAction(L10n::t(L10n::Key::workInFolder), this, &BrowserTab::workInSelected);
    menu->addSeparator();
    menu->addAction(L10n::t(L10n::Key::moveToTrash), this, &BrowserTab::trashSelection);
    return menu;
}

// Makes the folder the pane is showing the destination, through the same checks as adopting a
// selected folder.
void BrowserTab::workHere() { adopt(m_here); }

void BrowserTab::workInSelected()
{
    // Only the first selected entry is used, and only when it is a folder. A track, or an empty
    // selection, leaves the destination as it was.
    const QList<Entry> chosen = selection();
    if (!chosen.isEmpty() && chosen.first().kind == Entry::Kind::folder)
        adopt(chosen.first().url);
}

// The checks run in this order. The current destination returns quietly, with no alert. A download
// in progress refuses with an information alert. A warned folder needs confirmation: button 0 is
// "use it anyway", and any other result keeps the old destination.
void BrowserTab::adopt(const QUrl& folder)
{
    if (folder == Session::shared().destination())
        return;
    if (Session::shared().downloadInProgress()) {
        Alerts::run({L10n::t(L10n::Key::alertRunInProgress), L10n::t(L10n::Key::alertRunInProgressBody),
                     {L10n::t(L10n::Key::ok)}});
        return;
    }
    if (FileOperations::isWarned(folder)) {
        // cleanPath drops a trailing separator so that fileName gives the folder's own name:
        // "/a/b/" becomes "/a/b", which gives "b" rather than an empty name.
        const QString name = QFileInfo(QDir::cleanPath(folder.toLocalFile())).fileName();
        const int choice = Alerts::run({L10n::tf(L10n::Key::alertBusyFolder, {L10n::isolated(name)}),
                                        L10n::t(L10n::Key::alertBusyFolderBody),
                                        {L10n::t(L10n::Key::useItAnyway), L10n::t(L10n::Key::cancel)},
                                        Alert::Style::warning});
        if (choice != 0)
            return;
    }
    Session::shared().setDestination(folder);
}

std::optional<QString> BrowserTab::askForName(const QString& title, const QString& suggestion)
{
    QString text = suggestion;
    // The alert edits text in place through the field pointer. The pointer stays valid because
    // text outlives the blocking Alerts::run call.
    Alert alert{title, {}, {L10n::t(L10n::Key::create), L10n::t(L10n::Key::cancel)}};
    alert.field = &text;
    if (Alerts::run(alert) != 0)
        return std::nullopt;
    // The typed name is passed through safeFolderName. A name that leaves nothing behind counts as
    // a cancel, so callers only see a usable name or nullopt.
    const QString safe = FileOperations::safeFolderName(text);
    if (safe.isEmpty())
        return std::nullopt;
    return safe;
}

void BrowserTab::report(const QString& title, const QString& detail)
{
    // Used for failures after an action has already run: one OK button, shown as a sheet on this
    // tab.
    Alerts::sheet({title, detail, {L10n::t(L10n::Key::ok)}}, this, nullptr);
}

void BrowserTab::makeFolder()
{
    const std::optional<QString> name = askForName(QStringLiteral("New folder"), QStringLiteral("New Folder"));
    if (!name)
        return;
    // makeFolder returns a message only on failure. The listing is refreshed only when the folder
    // was made.
    if (const std::optional<QString> failure = FileOperations::makeFolder(m_here.toLocalFile(), *name)) {
        report(QStringLiteral("Could not create that folder."), *failure);
        return;
    }
    refresh();
}

void BrowserTab::groupSelection()
{
    // Only tracks are grouped. Folders in the selection are skipped, and a selection without
    // tracks does nothing.
    QList<Entry> tracks;
    for (const Entry& e : selection())
        if (e.kind == Entry::Kind::track)
            tracks << e;
    if (tracks.isEmpty())
        return;
    const int n = int(tracks.size());
    const std::optional<QString> name = askForName(L10n::tf(L10n::Key::newFolderWithCount, {n}),
                                                   n == 1 ? tracks.first().name : QStringLiteral("New Folder"));
    if (!name)
        return;
    // The folder must exist before anything moves. If creating it fails, every file stays where it
    // is.
    if (const std::optional<QString> failure = FileOperations::makeFolder(m_here.toLocalFile(), *name)) {
        report(QStringLiteral("Could not create that folder."), *failure);
        return;
    }
    QList<QUrl> files;
    // Every file each track lists moves with it, so a track keeps its companion files together.
    for (const Entry& e : tracks)
        files << e.allFiles();
    // A partial failure still goes on to the reset below, since some files may already have moved.
    const QStringList problems = FileOperations::moveInto(files, QDir(m_here.toLocalFile()).filePath(*name));
    if (!problems.isEmpty())
        report(QStringLiteral("Some files stayed where they were."), FileOperations::shownLines(problems));
    m_player->stop(); // the loaded file may have moved
    updateTransport(); // the bar says so: nothing playing, clocks at rest
    // The published track's files may now be elsewhere, so the shared selection is cleared.
    Session::shared().setSelection(std::nullopt);
    refresh();
    Session::shared().postFilesChanged();
}

void BrowserTab::trashSelection()
{
    const QList<Entry> chosen = selection();
    QList<QUrl> files;
    for (const Entry& e : chosen)
        files << e.allFiles();
    if (files.isEmpty())
        return;
    // The title counts entries but the body counts files. One track with three files gets the
    // single-entry title naming the track, and a body for 3 files.
    const QString message = chosen.size() == 1 ? L10n::tf(L10n::Key::trashOne, {L10n::isolated(chosen.first().name)})
                                               : L10n::tf(L10n::Key::trashMany, {int(chosen.size())});
    const int choice = Alerts::run({message, L10n::tf(L10n::Key::trashBody, {int(files.size())}),
                                    {L10n::t(L10n::Key::moveToTrash), L10n::t(L10n::Key::cancel)}});
    // Button 0 is "move to trash". Anything else cancels without touching a file.
    if (choice != 0)
        return;
    // When the trash itself cannot be used nothing moves, and the user is
    // told why; files that could not be trashed stay, and are listed.
    std::optional<QString> unusable;
    const QStringList problems = FileOperations::moveToTrash(files, &unusable);
    if (unusable) {
        Alerts::run({L10n::t(L10n::Key::trashUnusable), *unusable, {L10n::t(L10n::Key::ok)}, Alert::Style::warning});
        return;
    }
    if (!problems.isEmpty())
        report(QStringLiteral("Some files were not moved to the Trash."), FileOperations::shownLines(problems));
    // Refreshes after a partial failure too, since some files may have been trashed.
    refresh();
}

void BrowserTab::revealSelection()
{
    QList<QUrl> files;
    for (const Entry& e : selection())
        files << e.allFiles();
    // With nothing selected, the folder being shown is revealed instead.
    DesktopHook::current().reveal(files.isEmpty() ? QList<QUrl>{m_here} : files);
}

QList<QUrl> BrowserTab::dropped(const QMimeData* data)
{
    // Null data or data without URLs gives an empty list, which the drag handlers treat as
    // "refuse".
    if (!data || !data->hasUrls())
        return {};
    QList<QUrl> local;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            local << url;
    // Remote URLs are dropped first. FileOperations::accepted then decides which local files the
    // pane takes.
    return FileOperations::accepted(local);
}

bool BrowserTab::dropUrls(const QList<QUrl>& urls)
{
    // Filters again, since this may be called with URLs that did not come through dropped().
    const QList<QUrl> taken = FileOperations::accepted(urls);
    if (taken.isEmpty())
        return false;
    int inPlace = 0;
    const QStringList problems = FileOperations::copyInto(taken, m_here.toLocalFile(), &inPlace);
    // Copies whose folder could not be synced are there: only when some item
    // is not does the drop say so.
    if (!problems.isEmpty())
        report(inPlace == problems.size() ? QStringLiteral("The files are in place, but their folder could not be synced.")
                                          : QStringLiteral("Some files were not copied in."),
               FileOperations::shownLines(problems));
    refresh();
    Session::shared().postFilesChanged();
    return true;
}

void BrowserTab::dragEnterEvent(QDragEnterEvent* event)
{
    // Ignoring on enter means Qt sends this widget no move or drop events for that drag.
    if (dropped(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    // A copy action tells the drag source that its files stay where they are.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void BrowserTab::dragMoveEvent(QDragMoveEvent* event)
{
    // Checked again on each move, since the drop must stay accepted while the pointer is over the
    // pane.
    if (dropped(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void BrowserTab::dropEvent(QDropEvent* event)
{
    // A drop that copied nothing is ignored, so the source does not see it as completed.
    if (!dropUrls(dropped(event->mimeData()))) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}
