#pragma once
// The namer pane: renames every track of the save folder in one go. A table
// shows each track's current stem and the one it would get; titles come from
// the tracks themselves or are invented by the site's namer page in a chosen
// style; a naming pattern adds a number or a suffix; any new name can be typed
// over. Planning and moving are TrackNamer's, invented titles NamerBridge's.
//
// The pane follows the save folder (Session::destination) and re-plans when
// files there change. Main thread only.
#include "files/NamerBridge.h"
#include "files/TrackNamer.h"
#include "ui/RunHost.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>
#include <vector>

class AccentButton;
class CardView;
class NamerModel;
class ParagraphLabel;
class PopUpButton;
class QBoxLayout;
class QHBoxLayout;
class QSpacerItem;
class QTableView;
class QVBoxLayout;
class SegmentBar;
class TextButton;

class NamerTab : public QWidget {
    Q_OBJECT
public:
    // The segments of the source switch.
    enum Source { ownTitles = 0, inventedTitles = 1 };
    // The least height of the list's card: its header and a few rows.
    static constexpr int listMinimum = 170;
    // The least height of the pane at which its full layout (the
    // explanation shown, each picker under its label, the air between) shows
    // the list's header and listRows rows at first sight, for the pane's
    // width and source. Shorter, the pane is compact: the explanation is the
    // source switch's tool tip, each picker stands beside its label, and
    // there is less air. A compact pane turns full again only once it is a
    // little taller than that (compactSlack), so no size flips it back and
    // forth.
    int fullHeight() const;
    bool isCompact() const { return m_compact; }
    static constexpr int listRows = 4;
    static constexpr int compactSlack = 8;

    // Where invented titles come from: asks for `count` titles of `genre` in
    // `pattern` and calls `done` once on the main thread, possibly before it
    // returns. NamerBridge::names has this form.
    using NameSource = std::function<void(int count, const QString& genre, const QString& pattern,
                                          NamerBridge::Done done)>;

    explicit NamerTab(QWidget* parent = nullptr);
    ~NamerTab() override;

    // Re-plans the save folder and refreshes the table, the count line and
    // the buttons. The main window calls it on each showing.
    void reload();

    // The id of the chosen naming pattern ("clean" when none is chosen).
    // Read by the automation pipeline; no side effect.
    QString chosenPattern() const;
    // The id of the chosen genre ("fusion" when none is chosen).
    QString chosenGenre() const;

    // Replaces where invented titles come from (tests answer late or out of
    // order through it); an empty source restores the pane's own bridge.
    void setNameSource(NameSource source);

    // ---- Actions of the controls ----
    // The source switch changed: typed names go; invented titles are asked
    // for when switching to them without any received.
    void sourceChanged();
    // The genre changed: typed names go and new titles are asked for.
    void genreChanged();
    // Asks for invented titles, one per track. Only the answer to the latest
    // request is taken.
    void makeNewNames();
    // Puts "from<TAB>to" lines of every row on the clipboard.
    void copyPlan();
    // Moves the files of every changed row, on a worker; the report follows
    // when they have moved. Refused while a download or the automation
    // pipeline runs.
    void rename();
    // A new name typed into row `row`'s "to" cell: empty, or the name already
    // planned, drops the track's typed name; anything else becomes it.
    void nameEdited(int row, const QString& text);

    // ---- State ----
    bool isInventing() const;
    bool isGenerating() const { return m_generating; }
    const QList<TrackNamer::Rename>& plan() const { return m_plan; }
    const std::optional<QStringList>& invented() const { return m_invented; }
    const QHash<QString, QString>& overrides() const { return m_overrides; }
    // How many rows change their name.
    int changing() const;
    // The count line's text, as set (without the isolation marks of a
    // right-to-left window).
    QString countText() const { return m_countText; }
    bool countIsError() const { return m_countIsError; }

    // ---- Controls, for the window and tests ----
    SegmentBar* sourceSwitch() const { return m_sourceSwitch; }
    PopUpButton* genrePicker() const { return m_genrePicker; }
    PopUpButton* patternPicker() const { return m_patternPicker; }
    QTableView* table() const { return m_table; }
    ParagraphLabel* countLabel() const { return m_countLabel; }
    TextButton* regenerateButton() const { return m_regenerate; }
    TextButton* copyListButton() const { return m_copyList; }
    AccentButton* renameButton() const { return m_renameButton; }
    ParagraphLabel* explain() const { return m_explain; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The end of rename(): the report, and the pane back on the track's own titles.
    void renamed(const TrackNamer::Outcome& outcome);
    // A rename that broke off with an exception: said so, and the pane usable again.
    void renameFailed(std::exception_ptr failure);
    void build();
    QVBoxLayout* buildPickers();
    QHBoxLayout* buildButtons();
    CardView* buildTableCard();
    void showControlsForSource();
    void keepExplainHeight();
    // Chooses the full or the compact layout for the pane's height.
    void fitHeight();
    void setCompact(bool compact);
    void setCount(const QString& text, bool error);
    void applyEdit(const QString& from, const QString& text);
    void answer(quint64 generation, const NamerBridge::Outcome& outcome);
    void dropPendingRequest();
    QString folder() const;

    // Controls
    SegmentBar* m_sourceSwitch = nullptr;
    QWidget* m_genreLabel = nullptr;
    PopUpButton* m_genrePicker = nullptr;
    PopUpButton* m_patternPicker = nullptr;
    QTableView* m_table = nullptr;
    NamerModel* m_model = nullptr;
    ParagraphLabel* m_countLabel = nullptr;
    TextButton* m_regenerate = nullptr;
    TextButton* m_copyList = nullptr;
    AccentButton* m_renameButton = nullptr;
    ParagraphLabel* m_explain = nullptr;
    QWidget* m_heading = nullptr;
    QWidget* m_patternLabel = nullptr;
    CardView* m_card = nullptr;

    // Layout: the scrolling column, the air between its parts in either
    // layout, the two label-and-picker rows, the buttons' row and the rename
    // button's row.
    struct Gap {
        QSpacerItem* spacer;
        int full, compact;
    };
    static constexpr int labelGap = 4; // a label over its picker
    // Between the two pickers, in the full and the compact layout.
    static constexpr int pickersGap = 10, compactPickersGap = 6;
    QVBoxLayout* m_column = nullptr;
    QVBoxLayout* m_pickers = nullptr;
    std::vector<Gap> m_gaps;
    std::vector<QBoxLayout*> m_pickerRows;
    QHBoxLayout* m_buttonsRow = nullptr;
    QHBoxLayout* m_foot = nullptr;
    bool m_compact = false;

    // Where titles are invented; the bridge is made on first need.
    NamerBridge* m_bridge = nullptr;
    NameSource m_nameSource;

    // State
    QList<TrackNamer::Rename> m_plan;
    std::optional<QStringList> m_invented;
    QHash<QString, QString> m_overrides; // old stem -> typed name
    bool m_generating = false;
    bool m_renaming = false; // a plan is being performed
    quint64 m_generation = 0; // of the latest request; an answer of another is dropped
    bool m_stale = false;     // files changed while hidden
    QString m_countText;
    bool m_countIsError = false;


    // Last, so it goes first: a rename in hand finishes before the pane goes.
    RunHost m_runs;
};
