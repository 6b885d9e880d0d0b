#pragma once
// The DJ pane of the tools column. The user points it at a folder of audio
// files (the record box), reads the box (each file analysed off the main
// thread, one after another, the readable ones put in order as the set),
// shapes the set with a few chips and bars, mixes it into one continuous file
// with a cue sheet, and plays the finished mix in a player bar whose previous
// and next buttons jump between the mix's transitions.
//
// The pane owns every control and the state its two runs share: only one of
// the analysis (DJ::readBox) and the render goes at a time, and either "Stop"
// button stops whichever is going. Both run through the pane's run host, which
// brings their reports to the main thread in order; the destructor stops the
// run and waits for its worker.
#include "dj/BoxRead.h"
#include "dj/Render.h"
#include "dj/Records.h"
#include "ui/PrimaryAction.h"
#include "ui/RunHost.h"

#include "platform/StopToken.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <exception>
#include <optional>
#include <vector>

class AccentButton;
class ElidedLabel;
class FlowStack;
class MenuChip;
class PlayerBar;
class QLabel;
class QHBoxLayout;
class QProgressBar;
class QScrollArea;
class QTableView;
class QTimer;
class QVBoxLayout;
class SegmentBar;
class SetCurveView;
class DJSetModel;
class ToggleChip;
class TrackPlayer;
class TurntableView;
class WatermarkPanel;

class DJTab : public QWidget, public PrimaryAction {
    Q_OBJECT
public:
    explicit DJTab(QWidget* parent = nullptr);
    ~DJTab() override;

    // ---- What the main window uses -----------------------------------------
    // Each time the pane is shown: lists the box afresh when idle without a
    // set; the format chip follows the stored output format until the user
    // picks a format in it.
    void refresh();
    // Reads the box while there is no set, else mixes it (or stops a run).
    void performPrimaryAction() override;

    // ---- The pane's operations ----------------------------------------------
    // Lists the audio files directly inside the record-box folder (hidden ones
    // skipped) in the file manager's order; clears the set and the finished mix,
    // and, when idle, the status line's word on the set it clears or on
    // another folder's box.
    void scan();
    // Labels, button titles and which controls can be used.
    void updateChrome();
    // The two lines beside the deck.
    void updateReadout();
    // The render options as the controls show them now.
    DJ::MixSettings mixSettings() const;
    // Puts the analysed tracks in order again for the current choices (only
    // when idle with a set).
    void reorder();
    // Where mixes go: the "djOutputFolder" setting when it names a folder that
    // exists or can be made, else the save folder's "DJ" (not made here).
    static QString outputFolder();

    void chooseFolder();
    void chooseOutput();
    // What confirming a choice in those two panels does.
    void takeFolder(const QString& folder);
    void takeOutputFolder(const QString& folder);

    // The actions of the chips: a toggle chip is flipped here (chips never
    // flip themselves); keep-key reorders at once.
    void chipToggled(ToggleChip* chip);
    void formatChanged();

    // The button "Read the box": starts an analysis when idle, else stops the run.
    void analyseOrStop();
    // The button "Mix the set" and the deck: starts a render when idle with a
    // set, else stops the run.
    void renderOrStop();

    // Previous (step < 1) or next (step ≥ 1) transition of the finished mix.
    void jump(int step);
    // The marks of a mix `duration` seconds long: 0, four seconds before each
    // move (not below 0), and one second before the end, in that order.
    static QList<double> jumpMarks(const DJ::Mix& mix, double duration);
    // The mark to go to from `now`: forward, the first mark beyond now + 1
    // (else the last mark); back, the last mark before now − 1 (else 0).
    static double jumpTarget(const QList<double>& marks, double now, int step);

    // Takes analyses as the end of a read does: keeps them as read, matches
    // and orders them into the set for the current choices, and shows them.
    // `partialOf` is the box's size when the read stopped early.
    void adopt(const std::vector<DJ::Analysis>& analyses, std::optional<int> partialOf = std::nullopt);

    // ---- State --------------------------------------------------------------
    QString folder() const { return folder_; }
    const QStringList& box() const { return box_; }
    const std::vector<DJ::Analysis>& set() const { return set_; }
    // The analyses as read, before matching and ordering, in box order.
    const std::vector<DJ::Analysis>& analysed() const { return raw_; }
    bool isRunning() const { return running_; }
    bool isRendering() const { return running_ && rendering_; }
    std::optional<int> partialOf() const { return partialOf_; }
    const std::optional<DJ::Mix>& finished() const { return finished_; }
    // The mix the player bar plays: the finished one; while a new render
    // runs, and after one that stopped or failed, the one from before (its
    // file and cue sheet stay as they were until a new pair replaces them),
    // which the card no longer shows.
    const std::optional<DJ::Mix>& mixInPlayer() const { return playerMix_; }

    // ---- Parts, for the main window's layout checks and the pane's tests ----
    ElidedLabel* folderLabel() const { return folderLabel_; }
    QLabel* countLabel() const { return countLabel_; }
    AccentButton* analyseButton() const { return analyseButton_; }
    QProgressBar* progress() const { return progress_; }
    ElidedLabel* statusLabel() const { return statusLabel_; }
    // The render's progress and the track in hand, under the render button.
    QProgressBar* mixProgress() const { return mixProgress_; }
    ElidedLabel* mixStatusLabel() const { return mixStatus_; }
    QTableView* table() const { return table_; }
    SetCurveView* curve() const { return curve_; }
    SegmentBar* blendBar() const { return blendBar_; }
    MenuChip* formatChip() const { return formatChip_; }
    MenuChip* orderChip() const { return orderChip_; }
    MenuChip* lengthChip() const { return lengthChip_; }
    SegmentBar* tempoBar() const { return tempoBar_; }
    ToggleChip* levelChip() const { return levelChip_; }
    ToggleChip* fadeChip() const { return fadeChip_; }
    ToggleChip* pitchChip() const { return pitchChip_; }
    ToggleChip* keyChip() const { return keyChip_; }
    ToggleChip* sweepChip() const { return sweepChip_; }
    PlayerBar* playerBar() const { return playerBar_; }
    TrackPlayer* player() const { return player_; }
    AccentButton* renderButton() const { return renderButton_; }
    TurntableView* deck() const { return deck_; }
    ElidedLabel* specLabel() const { return specLabel_; }
    ElidedLabel* subLabel() const { return subLabel_; }
    ElidedLabel* outputLabel() const { return outputLabel_; }
    QScrollArea* scrollArea() const { return scroll_; }

    // ---- Seams --------------------------------------------------------------
    // What reads one file (DJ::analyse) and what renders the set (DJ::render
    // with the default name), each called on a worker thread. Tests wrap the
    // real ones to hold a run at a known point. Both are handed the run's
    // stop token: "Stop" stops a render outright and lets an analysis finish
    // the file in hand (stopAfterCurrent); the pane going away or the
    // application quitting stops either outright.
    using Analyser = DJ::FileAnalyser;
    using Renderer = std::function<DJ::Mix(const std::vector<DJ::Analysis>& set, const DJ::MixSettings& settings,
                                           const QString& folder, const DJ::Progress& progress,
                                           const StopToken& stop)>;
    void setAnalyser(Analyser analyser);
    void setRenderer(Renderer renderer);
    static Analyser defaultAnalyser();
    static Renderer defaultRenderer();

Q_SIGNALS:
    // An analysis has ended (also after a stop) and its set is shown.
    void analysisFinished();
    // A render has ended (also after a stop or a failure) and its result is shown.
    void renderFinished();

protected:
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:

    void build();
    QWidget* buildBoxCard();
    QWidget* buildSetCard();
    QWidget* buildMixCard();
    QHBoxLayout* buildDeckRow();
    FlowStack* buildMixChips();
    void addBlendAndTempoRows(QVBoxLayout* rows);
    FlowStack* buildToggles();
    void addRenderRows(QVBoxLayout* rows);
    QWidget* buildOutputCard();
    void wirePlayer();
    void placePlayerBar();
    // The mix leaves the card, the player and its bar.
    void dropMix();
    // A run has begun (running_ and rendering_ set): the bar and the deck from zero.
    void showRunStarted();
    void reloadTable();
    void stopRun();
    void analysisProgress(int index, int count, const QUrl& file);
    void analysisEnds(const DJ::BoxRead& read);
    void renderProgress(double fraction, const QString& title);
    // The render's end: its mix, else what it threw (a Stopped when the stop ended it).
    void renderEnds(const std::optional<DJ::Mix>& mix, const std::exception_ptr& failure);
    void togglePlay();
    // Starts the bar's following of a mix that plays.
    void followPlayback();
    // The bar's note on the sound: lost, none at all, or none.
    void showSound();
    int lengthMinutes() const;
    DJ::Ordering ordering() const;
    std::vector<DJ::Analysis> trimmed() const;
    QString mixName() const;

    // Controls, in the order the pane is described.
    ElidedLabel* folderLabel_ = nullptr;
    QLabel* countLabel_ = nullptr;
    AccentButton* analyseButton_ = nullptr;
    QWidget* chooseButton_ = nullptr;
    QProgressBar* progress_ = nullptr;
    ElidedLabel* statusLabel_ = nullptr;
    QProgressBar* mixProgress_ = nullptr;
    ElidedLabel* mixStatus_ = nullptr;
    QTableView* table_ = nullptr;
    SetCurveView* curve_ = nullptr;
    SegmentBar* blendBar_ = nullptr;
    MenuChip* formatChip_ = nullptr;
    MenuChip* orderChip_ = nullptr;
    MenuChip* lengthChip_ = nullptr;
    SegmentBar* tempoBar_ = nullptr;
    ToggleChip* levelChip_ = nullptr;
    ToggleChip* fadeChip_ = nullptr;
    ToggleChip* pitchChip_ = nullptr;
    ToggleChip* keyChip_ = nullptr;
    ToggleChip* sweepChip_ = nullptr;
    WatermarkPanel* watermarkPanel_ = nullptr;
    PlayerBar* playerBar_ = nullptr;
    TrackPlayer* player_ = nullptr;
    QTimer* playerTimer_ = nullptr;
    AccentButton* renderButton_ = nullptr;
    TurntableView* deck_ = nullptr;
    ElidedLabel* specLabel_ = nullptr;
    ElidedLabel* subLabel_ = nullptr;
    ElidedLabel* outputLabel_ = nullptr;

    // State.
    QString folder_;
    QString listedFolder_; // the folder box_ is a listing of
    QStringList box_;
    QString boxNote_; // what the status line says of the names the box left out, while it says it
    std::vector<DJ::Analysis> raw_; // as read: every reorder starts from these
    std::vector<DJ::Analysis> set_;
    bool running_ = false;
    bool rendering_ = false;
    std::optional<int> partialOf_;
    std::optional<DJ::Mix> finished_;
    std::optional<DJ::Mix> playerMix_;
    bool formatPicked_ = false;

    Analyser analyser_;
    Renderer renderer_;

    DJSetModel* model_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* stack_ = nullptr;

    // Last, so it goes first: its runs end before anything they use.
    RunHost runs_;
};
