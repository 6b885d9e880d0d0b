// The files pane's selection and playback: what is selected, publishing the
// selected track, the pane's player following its file, stepping through the
// playable tracks, opening entries.
#include "files/BrowserTab.h"

#include "files/BrowserModel.h"
#include "files/KeyedCollectionView.h"
#include "platform/DesktopHook.h"
#include "platform/TrackRef.h"
#include "service/Session.h"
#include "ui/PlayerBar.h"

#include <QFileInfo>
#include <QMenu>
#include <QTableView>

#include <algorithm>

using Library::Asset;
using Library::Entry;

QList<Entry> BrowserTab::selection() const
{
    // While a context-menu snapshot is held, commands act on what was selected when the menu
    // opened, not on whatever the live selection has become since.
    return m_menuSelection ? *m_menuSelection : liveSelection();
}

void BrowserTab::popUpMenu(QMenu* menu, QWidget* viewport, const QPoint& at)
{
    // The snapshot is taken before popup(), which returns at once while the menu stays open.
    m_menuSelection = liveSelection();
    menu->popup(viewport->mapToGlobal(at));
}

QList<Entry> BrowserTab::liveSelection() const
{
    QList<int> rows;
    if (m_mode == Mode::grid) {
        // Grid mode reads selectedIndexes in the order the selection model gives them. List mode
        // sorts its rows below.
        for (const QModelIndex& i : m_grid->selectionModel()->selectedIndexes())
            rows << i.row();
    } else {
        for (const QModelIndex& i : m_table->selectionModel()->selectedRows())
            rows << i.row();
        // Right clicks never change the list's selection, so the row that was clicked stands in
        // when nothing is selected.
        if (rows.isEmpty() && m_clickedRow >= 0)
            rows << m_clickedRow;
        std::sort(rows.begin(), rows.end());
    }
    QList<Entry> out;
    for (int r : rows)
        if (const std::optional<Entry> e = safeAt(m_shown, r))
            out << *e;
    return out;
}

QUrl BrowserTab::playableFile(const Entry& entry)
{
    // Audio is preferred over a mastered file. An empty URL means the entry has nothing to play.
    if (const auto audio = firstOf(entry, Asset::audio))
        return *audio;
    if (const auto mastered = firstOf(entry, Asset::mastered))
        return *mastered;
    return {};
}

void BrowserTab::publishSelection()
{
    const QList<Entry> chosen = selection();
    // Only the first selected entry is published. The shared selection is cleared only when one is
    // set, so listeners are not told twice.
    if (chosen.isEmpty() || chosen.first().kind != Entry::Kind::track) {
        if (Session::shared().selection())
            Session::shared().setSelection(std::nullopt);
        return;
    }
    const Entry& e = chosen.first();
    const TrackRef ref{e.name, firstOf(e, Asset::audio), firstOf(e, Asset::artwork), firstOf(e, Asset::lyrics)};
    if (Session::shared().selection() != ref)
        Session::shared().setSelection(ref);
    // Playback restarts only when this track's file differs from the player's current file, so
    // republishing the same track keeps it playing.
    if (playableFile(e) != m_player->current())
        playIfAudio(e);
}

void BrowserTab::playIfAudio(const std::optional<Entry>& entry)
{
    // A missing entry or a folder stops playback and shows nothing. A track with no playable file
    // stops and shows its name as silent.
    if (!entry || entry->kind == Entry::Kind::folder) {
        m_player->stop();
        m_playerBar->showNothing(true);
        return;
    }
    const QUrl file = playableFile(*entry);
    if (file.isEmpty()) {
        m_player->stop();
        m_playerBar->showSilent(entry->name);
        return;
    }
    m_player->play(file);
    updateTransport();
}

void BrowserTab::filesChanged()
{
    // The player follows its file first, so the listing that lands next knows
    // where it went and keeps that track selected under its new name.
    const QUrl before = m_player->current();
    // An empty player counts as kept. follow() returning false means the file could not be found
    // again.
    const bool kept = before.isEmpty() || m_player->follow();
    const bool moved = kept && m_player->current() != before;
    if (moved)
        m_moved.insert(before, m_player->current());
    refresh();
    if (!kept)
        m_playerBar->showGone(QFileInfo(before.toLocalFile()).completeBaseName());
    else if (moved)
        updateTransport();
}

QUrl BrowserTab::movedTo(QUrl file) const
{
    // A file may have moved more than once before a listing landed.
    for (int hops = 0; hops < 64; ++hops) {
        const auto next = m_moved.constFind(file);
        // Walks the chain of moves: a→b then b→c gives c. A self-mapping stops the walk, and the
        // 64-hop cap ends a cycle such as a→b→a.
        if (next == m_moved.cend() || *next == file)
            break;
        file = *next;
    }
    return file;
}

void BrowserTab::togglePlay()
{
    // With a file loaded, this only pauses or resumes. Otherwise the first selected entry starts
    // playing.
    if (!m_player->current().isEmpty()) {
        if (m_player->isPlaying())
            m_player->pause();
        else
            m_player->resume();
        updateTransport();
        return;
    }
    const QList<Entry> chosen = selection();
    playIfAudio(chosen.isEmpty() ? std::nullopt : std::optional<Entry>(chosen.first()));
    updateTransport();
}

void BrowserTab::step(int delta)
{
    QList<int> rows; // rows of shown that have an audio file
    for (int r = 0; r < m_shown.size(); ++r)
        if (m_shown[r].kind == Entry::Kind::track && firstOf(m_shown[r], Asset::audio))
            rows << r;
    const int n = int(rows.size());
    if (n == 0)
        return;
    int at = -1;
    for (int i = 0; i < n; ++i)
        if (firstOf(m_shown[rows[i]], Asset::audio) == m_player->current()
            && !m_player->current().isEmpty()) {
            at = i;
            break;
        }
    // Wraps at both ends. With 3 playable rows, at 0 and delta -1, the result is ((0-1)%3+3)%3 =
    // 2. When nothing that is shown is playing, the first playable row is used, whatever the
    // delta.
    const int j = at >= 0 ? ((at + delta) % n + n) % n : 0;
    const Entry entry = m_shown[rows[j]]; // selecting may rebuild nothing, but keep a copy
    selectRow(rows[j]);
    playIfAudio(entry);
}

void BrowserTab::selectRow(int row)
{
    const QModelIndex index = m_model->index(row, 0);
    if (m_mode == Mode::grid) {
        m_grid->clearSelection(); // reported: clears the published track
        // m_selecting is true only around the select and setCurrentIndex calls.
        m_selecting = true;
        m_grid->selectionModel()->select(index, QItemSelectionModel::Select);
        m_grid->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        m_selecting = false;
        m_grid->scrollTo(index, QAbstractItemView::EnsureVisible);
    } else {
        // The row becomes the current one too: the keyboard's outline stays
        // on the selected row when playing on moves the selection.
        m_table->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        m_table->scrollTo(index);
    }
}

void BrowserTab::updateTransport()
{
    const QUrl current = m_player->current();
    if (current.isEmpty()) {
        // An empty player either shows rest or, when the last load failed, the unreadable file's
        // name and the reason.
        if (m_player->failed().isEmpty())
            m_playerBar->showNothing(true);
        else // the file the player could not read, and why
            m_playerBar->showUnplayable(QFileInfo(m_player->failed().toLocalFile()).completeBaseName(),
                                        m_player->failure());
        return;
    }
    const QString fileName = QFileInfo(current.toLocalFile()).fileName();
    const QString name = QFileInfo(fileName).completeBaseName();
    QImage artwork;
    // Artwork is found by matching the file's track key against entry names. When no entry
    // matches, the cover stays a null image.
    const QString key = Library::trackKey(fileName);
    for (const Entry& e : m_shown)
        if (e.name == key) {
            if (const auto art = firstOf(e, Asset::artwork))
                artwork = m_playerBar->cover(art->toLocalFile());
            break;
        }
    m_playerBar->show(name, artwork, m_player->duration(), m_player->isPlaying());
    m_playerBar->tick(m_player->time(), m_player->duration());
    // The sound indicators are refreshed only while playing.
    if (m_player->isPlaying())
        showSound();
}

void BrowserTab::showSound()
{
    m_playerBar->showSoundLost(m_player->isSoundLost());
    m_playerBar->showNoSound(m_player->hasNoSound());
    m_playerBar->showNotAnswering(m_player->isServerNotAnswering());
}

void BrowserTab::open(const Entry& entry)
{
    // Folders open inside the pane. For a track, a video is preferred, then audio, then its first
    // file of any kind. An entry with no files does nothing.
    if (entry.kind == Entry::Kind::folder) {
        goTo(entry.url, true);
        return;
    }
    std::optional<QUrl> file = firstOf(entry, Asset::video);
    if (!file)
        file = firstOf(entry, Asset::audio);
    if (!file) {
        const QList<QUrl> all = entry.allFiles();
        if (all.isEmpty())
            return;
        file = all.first();
    }
    DesktopHook::open(*file);
}

void BrowserTab::openSelection()
{
    for (const Entry& e : selection())
        open(e);
}
