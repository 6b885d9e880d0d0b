#pragma once
// The files pane: one folder of the disk (the save folder first) as a grid of
// tiles or a sortable list, with back and up, a search filter, a status line
// and a warning for kinds of file missing here. A click on a track plays it in
// the pane's own player and publishes it as the selected track.
#include "files/TrackPlayer.h"
#include "service/Library.h"

#include <QUrl>
#include <QWidget>

class ElidedLabel;
class KeyedCollectionView;
class PlayerBar;
class QLabel;
class QLineEdit;
class QTableView;
class QTimer;
class SegmentBar;
class SymbolButton;
class TextButton;
class BrowserModel;

class BrowserTab : public QWidget {
    Q_OBJECT
public:
    enum class Mode { grid = 0, list = 1 };

    explicit BrowserTab(QWidget* parent = nullptr);
    ~BrowserTab() override;

    // Re-reads the shown folder; the main window calls it on each showing.
    void reload();
    // Shows `folder`; with `remember`, the folder left goes on the back list
    // (unless it is the same one).
    void goTo(const QUrl& folder, bool remember);
    void goBack();
    void goUp();
    // Sets the search text (trimmed of spaces and tabs, lower-cased).
    void setSearch(const QString& text);
    void setMode(Mode mode);
    // Sorts the list's rows by a column key ("name", "have", "size",
    // "added"); folders stay on top. Lasts until the rows are next rebuilt.
    void sortBy(const QString& key, bool ascending);

    // The selected entries: tiles in grid mode, rows in list mode.
    QList<Library::Entry> selection() const;
    // Selects one row of shown() (in the visible view).
    void selectRow(int row);
    void togglePlay();
    void toggleFromKeyboard() { togglePlay(); }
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

private:
    void build();
    void refresh();
    void applyFilter();
    void updateStatus();
    void updateChrome();
    void publishSelection();
    void playIfAudio(const std::optional<Library::Entry>& entry);
    void updateTransport();
    void workHere();

    QUrl m_here;
    QList<QUrl> m_back;
    Library::Contents m_contents;
    QList<Library::Entry> m_shown;
    QString m_needle;
    Mode m_mode = Mode::grid;

    BrowserModel* m_model = nullptr;
    KeyedCollectionView* m_grid = nullptr;
    QTableView* m_table = nullptr;
    ElidedLabel* m_crumbs = nullptr;
    SymbolButton* m_backButton = nullptr;
    SymbolButton* m_upButton = nullptr;
    SegmentBar* m_modeSwitch = nullptr;
    TextButton* m_useHere = nullptr;
    SymbolButton* m_workingHere = nullptr;
    TrackPlayer* m_player = nullptr;
    PlayerBar* m_playerBar = nullptr;
    QLineEdit* m_search = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_warning = nullptr;
    QTimer* m_clock = nullptr;
    bool m_selecting = false; // a programmatic grid selection, not reported
};
