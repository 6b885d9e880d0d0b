#pragma once
// The files pane: one folder of the disk (the save folder first) as a grid of
// tiles or a sortable list, with back and up, a search filter, a status line
// and a warning for kinds of file missing here. A click on a track plays it in
// the pane's own player and publishes it as the selected track. Tiles show
// thumbnails of the tracks' artwork (or video), made on worker threads for
// the tiles in and around the visible part of the grid. The file commands
// (work here, new folder, grouping, trash, reveal, dragging in and out) act
// on the shown folder and the selection.
#include "audio/TrackPlayer.h"
#include "service/Library.h"
#include "ui/RunHost.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QKeySequence>
#include <QUrl>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class CardView;
class ElidedLabel;
class KeyedCollectionView;
class PlayerBar;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QTableView;
class QTimer;
class QVBoxLayout;
class SegmentBar;
class SymbolButton;
class TextButton;
class BrowserModel;
class QMenu;
class QMimeData;
class Thumbnailer;
class TileView;

class BrowserTab : public QWidget {
    Q_OBJECT
public:
    enum class Mode { grid = 0, list = 1 };

    explicit BrowserTab(QWidget* parent = nullptr);
    ~BrowserTab() override;

    // Re-reads the shown folder; the main window calls it on each showing.
    // A folder of more than `listingSlice` entries is read off the main
    // thread: a new folder fills in batch by batch as it is read, the one
    // already shown stays until its new listing lands whole. Only the latest
    // listing ever lands; the selection is kept across it.
    void reload();
    static constexpr int listingSlice = 1000;
    // A listing is being read off the main thread.
    bool isListing() const { return m_listingRuns; }
    // Shows `folder`; with `remember`, the folder left goes on the back list
    // (unless it is the same one).
    void goTo(const QUrl& folder, bool remember);
    void goBack();
    void goUp();
    // The keys that go back (Alt+Left) and up (Alt+Up, Backspace) anywhere
    // in the pane; Ctrl+Up goes up too in the grid.
    static QList<QKeySequence> backKeys();
    static QList<QKeySequence> upKeys();
    // Sets the search text (trimmed of spaces and tabs, lower-cased).
    void setSearch(const QString& text);
    void setMode(Mode mode);
    // Sorts the list's rows by a column key ("name", "have", "size",
    // "added"); folders stay on top. Lasts until the rows are next rebuilt.
    void sortBy(const QString& key, bool ascending);

    // The selected entries: tiles in grid mode, rows in list mode. While a
    // context menu is open (and until its command has run), the entries it
    // was opened on, whatever the grid's selection has become since (a
    // track's end moves it to the next tile).
    QList<Library::Entry> selection() const;
    // Selects one row of shown() (in the visible view), which becomes the
    // view's current row: the keyboard goes on from there.
    void selectRow(int row);
    void togglePlay();
    // Previous (-1) or next (+1) playable track, wrapping around.
    void step(int delta);
    // Enters a folder; hands a track's file to the desktop.
    void open(const Library::Entry& entry);
    void openSelection();

    QUrl here() const { return m_here; }
    const QList<QUrl>& backList() const { return m_back; }
    const Library::Contents& contents() const { return m_contents; }
    const QList<Library::Entry>& shown() const { return m_shown; }
    QString needle() const { return m_needle; }
    Mode mode() const { return m_mode; }

    TrackPlayer* player() const { return m_player; }
    PlayerBar* playerBar() const { return m_playerBar; }
    KeyedCollectionView* grid() const { return m_grid; }
    QTableView* table() const { return m_table; }
    QLineEdit* search() const { return m_search; }
    QLabel* status() const { return m_status; }
    QLabel* warning() const { return m_warning; }
    ElidedLabel* crumbs() const { return m_crumbs; }
    SymbolButton* backButton() const { return m_backButton; }
    SymbolButton* upButton() const { return m_upButton; }
    SymbolButton* workingHere() const { return m_workingHere; }
    TextButton* useHere() const { return m_useHere; }
    SegmentBar* modeSwitch() const { return m_modeSwitch; }

    // Which kind of file a row would play: the first audio file, else the
    // first mastered copy; empty for none.
    static QUrl playableFile(const Library::Entry& entry);
    // The list's order of two entries of a sort by `key`: negative, 0 or
    // positive as for the ascending order.
    static int compareBy(const QString& key, const Library::Entry& a, const Library::Entry& b);

    // ---- tiles and thumbnails ----

    // Three tiles to a row across a grid `width` points wide, with 18 at
    // each side and 14 between: 600 gives 178 × 197.
    static QSize tileSize(int width);
    // The least widths of the list's columns (Name, Have, Size, Added):
    // `least` while the list has room for all of them, and `floor`, what
    // each one gives way to when it has not (its marks or its texts whole).
    struct ColumnLeast {
        std::array<int, 4> least{nameLeast, 90, 64, 80};
        std::array<int, 4> floor{nameLeast, 90, 64, 80};
    };
    static constexpr int nameLeast = 140;
    // How far the list reaches past the contents card's inset on either side.
    static constexpr int listOverhang = 8;
    // The list's column widths for `available` pixels: shared in proportion
    // to 300 : 120 : 88 : 110, none below its least. Narrower than the sum of
    // those (the tools column can be), the name keeps its 140 and the others
    // give way first, down to their floors: Size, then Added, then Have. They
    // fill the width exactly unless even their floors are too wide; then the
    // list scrolls sideways.
    static std::array<int, 4> columnWidths(int available, const ColumnLeast& least);
    // The least height of the grid or the list: a row of tiles with their
    // names, or six rows of the list under its header.
    static constexpr int contentsMinimum = 200;
    // The least widths of the columns for the rows shown: Size and Added
    // what their widest texts need, never less than 64 and 80 while there is
    // room; Have its six marks, closed up when the list is narrow; each at
    // least its head's title.
    ColumnLeast columnLeast() const;
    // The width of the Have column's six marks side by side, without the
    // space each has after it while there is room.
    static int haveMarksWidth();
    // The least height of the pane at which its full layout (the cards'
    // headings, the air around them) shows a whole row of tiles with their
    // names at first sight, for the pane's width. Shorter, the pane is
    // compact: no card headings, less air around the cards and the player
    // bar. A compact pane turns full again only once it is a little taller
    // than that (compactSlack), so no size makes it flip back and forth.
    int fullHeight() const;
    bool isCompact() const { return m_compact; }
    static constexpr int compactSlack = 8;
    // The least width of the search field before it moves to its own row.
    static constexpr int searchMinimum = 90;
    // The grid's width as tileSize() takes it.
    int gridWidth() const;
    // Where a track's tile picture comes from: its first artwork file, else
    // its first video file (`video` then set); empty for none and for folders.
    static QUrl pictureSource(const Library::Entry& entry, bool* video = nullptr);
    // The rows a thumbnail pass looks at: the visible tiles with 40 rows
    // before them and 39 after; the first 120 when no tile is visible.
    QList<int> visibleEntries() const;
    // One pass: asks for the pictures of those rows not cached yet.
    void loadThumbnails();
    // Test hooks: the rows the last pass asked for, in order, and how many
    // passes ran.
    const QList<int>& lastThumbnailPass() const { return m_lastPass; }
    int thumbnailPasses() const { return m_passes; }
    std::function<void()> onThumbnailPass; // called at the end of each pass
    Thumbnailer* thumbnailer() const { return m_thumbnailer; }
    // The cached picture of a source; null when none is cached.
    QImage cachedThumbnail(const QUrl& source) const;

    // ---- file commands ----

    // "Work here": the shown folder becomes the working folder.
    void workHere();
    // "Work in this folder": the first selected entry, when it is a folder.
    void workInSelected();
    // Asks for a name and makes that folder in the shown folder.
    void makeFolder();
    // Asks for a name, makes that folder and moves the selected tracks'
    // files into it.
    void groupSelection();
    // Asks, then moves every file of the selection to the trash.
    void trashSelection();
    // Shows the selection's files (or the shown folder) in the file manager.
    void revealSelection();
    // Copies dropped items into the shown folder; false when none was taken.
    bool dropUrls(const QList<QUrl>& urls);
    // The file URLs of a drag the pane takes (FileOperations::accepted).
    static QList<QUrl> dropped(const QMimeData* data);

    QMenu* gridMenu() const { return m_gridMenu; }
    QMenu* listMenu() const { return m_listMenu; }
    SymbolButton* newFolderButton() const { return m_newFolder; }

Q_SIGNALS:
    // A listing of the shown folder has landed whole.
    void listed();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The first file of `kind` a track has, in name order.
    static std::optional<QUrl> firstOf(const Library::Entry& entry, Library::Asset kind);

    void build();
    QWidget* buildHeader();
    QHBoxLayout* buildToolbar(QWidget* header);
    QHBoxLayout* buildInfoRow(QWidget* header);
    QWidget* buildContents();
    void buildGrid(QWidget* box);
    void buildList(QWidget* box);
    void connectControls();
    void connectPlayerAndGrid();
    void buildThumbnails();
    void buildMenus();
    void startClock();
    void refresh();
    // Shows `folder` in place of the one shown (navigation and a new save
    // folder). Leaving a folder clears the search, and the folder left
    // becomes the current tile of the next listing (placeCurrent()).
    void enter(const QUrl& folder);
    // After the pane went to another folder, the keyboard's current tile (and
    // row) is the folder it came from where it is listed (up, back), else the
    // first; nothing is selected. `landed`: the listing is whole, so a folder
    // not found is not looked for again.
    void placeCurrent(bool landed);
    // Rows of a listing still being read, for the listing `generation`.
    void appendListed(quint64 generation, QList<Library::Entry> rows);
    // A whole listing (ignored when a newer one has started since).
    void landListing(quint64 generation, Library::Contents contents);
    void applyFilter();
    void updateStatus();
    void updateChrome();
    void publishSelection();
    // What is selected in the visible view right now (the list's clicked row
    // when no row is selected).
    QList<Library::Entry> liveSelection() const;
    // Holds the selection a context menu opens on until its command has run.
    void popUpMenu(QMenu* menu, QWidget* viewport, const QPoint& at);
    void playIfAudio(const std::optional<Library::Entry>& entry);
    // After files changed: the player follows its file to the name a rename
    // gave it (or stops and says so when the file is gone), and the folder
    // is read again.
    void filesChanged();
    // Where a file moved since the last listing landed, as far as the pane
    // knows (the player's file); the file itself otherwise.
    QUrl movedTo(QUrl file) const;
    void updateTransport();
    // The bar's note on the sound: lost, none at all, or none.
    void showSound();
    void placeSearch();
    // Chooses the full or the compact layout for the pane's height.
    void fitHeight();
    void setCompact(bool compact);
    // Shares the list's width among its columns (columnWidths()).
    void fitColumns();
    void thumbnailArrived(const QUrl& source, const QImage& image);
    QMenu* contextMenu();
    void adopt(const QUrl& folder);
    std::optional<QString> askForName(const QString& title, const QString& suggestion);
    void report(const QString& title, const QString& detail);

    QUrl m_here;
    QList<QUrl> m_back;
    Library::Contents m_contents;
    QList<Library::Entry> m_shown;
    QString m_needle;
    Mode m_mode = Mode::grid;

    BrowserModel* m_model = nullptr;
    // The scrolling column the cards stand in.
    QWidget* m_document = nullptr;
    QVBoxLayout* m_cards = nullptr;
    QWidget* m_header = nullptr; // the folder card's contents
    CardView* m_folderCard = nullptr;
    CardView* m_contentsCard = nullptr;
    QHBoxLayout* m_transport = nullptr; // the player bar's row
    bool m_compact = false;
    KeyedCollectionView* m_grid = nullptr;
    QTableView* m_table = nullptr;
    ElidedLabel* m_crumbs = nullptr;
    SymbolButton* m_backButton = nullptr;
    SymbolButton* m_upButton = nullptr;
    SegmentBar* m_modeSwitch = nullptr;
    QHBoxLayout* m_toolbar = nullptr;
    QHBoxLayout* m_searchRow = nullptr;
    TextButton* m_useHere = nullptr;
    SymbolButton* m_workingHere = nullptr;
    TrackPlayer* m_player = nullptr;
    PlayerBar* m_playerBar = nullptr;
    QLineEdit* m_search = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_warning = nullptr;
    QTimer* m_clock = nullptr;
    bool m_selecting = false; // a programmatic grid selection, not reported
    bool m_searchCleared = false; // the search field is cleared on leaving a folder
    std::optional<QUrl> m_currentFrom; // the folder left, until the new listing has a current tile

    TileView* m_tiles = nullptr;
    SymbolButton* m_newFolder = nullptr;
    QMenu* m_gridMenu = nullptr;
    QMenu* m_listMenu = nullptr;
    int m_clickedRow = -1; // the list row under a context menu's click
    std::optional<QList<Library::Entry>> m_menuSelection; // what an open context menu acts on
    QCache<QUrl, QImage> m_thumbs{400};
    Thumbnailer* m_thumbnailer = nullptr;
    QTimer* m_settle = nullptr; // the pass 0.12 s after the last scroll
    QList<int> m_lastPass;
    int m_passes = 0;

    quint64 m_generation = 0; // of the latest listing started
    bool m_listingRuns = false;
    QUrl m_listedFolder; // the folder m_contents is (or is becoming) a listing of
    QHash<QUrl, QUrl> m_moved; // files moved since the last listing landed: old → new
    // Reads big folders, one listing at a time: a new one abandons the one
    // before. Its batches arrive one per turn of the event loop.
    RunHost m_listing;
};
