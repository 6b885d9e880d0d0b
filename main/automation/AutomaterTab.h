#pragma once
// The "Automater" pane: where a run takes its tracks from, which stages run,
// the output folder, what is still missing before a run can start, the
// Run/Stop button with six step lights and a log, and the voice tag mixed
// into the run's masters.
//
// The pane owns the run's service client and the state the run reports into
// (its run state, the outcome of each stage, the stems the rename stage
// gave); the run itself (PipelineRun) goes on a worker of the pane's run
// host, under the host's stop token, and its reports reach the pane queued,
// in the order they were made. Stop raises that token; the pane going away
// shuts the host down, which raises it too. The settings of the single
// stages belong to the panes that own them and are asked through the
// providers the main window sets.
#include "automation/PipelineConfig.h"
#include "automation/PipelineRun.h"
#include "automation/Prerequisite.h"
#include "automation/VideoStage.h"
#include "mastering/MasteringTab.h"
#include "platform/Log.h"
#include "ui/PrimaryAction.h"
#include "ui/StageState.h"
#include "video/VisualizerStyle.h"
#include "ui/RunHost.h"

#include <QHash>
#include <QList>
#include <QPlainTextEdit>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class AccentButton;
class CardView;
class ElidedLabel;
class Engine;
class ParagraphLabel;
class PopUpButton;
class PrereqRow;
class QCheckBox;
class QLabel;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class SegmentBar;
class StepsView;
class ThemedCheckBox;
class VideoEngine;
class VisualizerBridge;
class Watcher;
class WatermarkPanel;

// The run log: plain text lines in a fixed-pitch font, each in its level's
// colour, wrapped at their spaces (a file name stays whole where it fits on
// a line), with the app's slim scroll bar. Appending stays cheap however long
// the log grows.
class RunLogView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit RunLogView(QWidget* parent = nullptr);
    // Appends one line and scrolls to the end.
    void appendLine(const QString& line, LogLevel level);
    // The colour a level's lines are drawn in.
    static QColor colour(LogLevel level);
    // The lines as appended, one a line. The document holds them with the
    // invisible joiners that keep them from breaking elsewhere than at
    // spaces; this text, like a copied selection, is without them.
    QString toPlainText() const;

protected:
    QMimeData* createMimeDataFromSelection() const override;
};

class AutomaterTab : public QWidget, public PrimaryAction {
    Q_OBJECT
public:
    using Source = PipelineRun::Source;

    explicit AutomaterTab(QWidget* parent = nullptr);
    ~AutomaterTab() override;

    // ---- Set once by the main window ----------------------------------------
    std::function<PipelineConfig()> configProvider;
    std::function<void(int)> goToTab;
    std::function<std::optional<QString>()> namingProvider;
    std::function<std::optional<MasteringTab::Choice>()> masteringProvider;
    std::function<void(std::function<void(std::optional<VisualizerStyle>)>)> styleProvider; // kept for the video stage
    const QList<Prerequisite>& prerequisites() const { return m_prerequisites; }
    // Stores the list and rebuilds the checklist.
    void setPrerequisites(const QList<Prerequisite>& list);

    // ---- Records -----------------------------------------------------------
    // The note under the source picker for each source.
    static QString sourceNoteText(Source source);
    // The summary of a finished run for a table of outcomes.
    static PipelineRun::Tally tally(const QHash<QString, StageState>& outcomes);

    Source source() const;
    // The checklist items that count for the chosen source.
    QList<Prerequisite> livePrerequisites() const;

    // ---- Actions --------------------------------------------------------------
    void refresh();
    void performPrimaryAction() override { toggleRun(); }
    void toggleRun();
    void updateRunButton();
    void chooseOutput();

    // Records a stage's state and shows it on the step lights.
    void stage(const QString& name, const StageState& state);
    // How far the stage `name` is within itself (0 ... 1), while running.
    void stageFraction(const QString& name, double fraction);
    // Appends a line to the log, queued to the main thread; any thread.
    void log(const QString& text, LogLevel level);

    // ---- State, for the run and for inspection --------------------------------
    // No run; a run going; a run that Stop was pressed for, still ending.
    enum class RunState { idle, running, stopping };
    RunState runState() const { return m_state; }
    bool isRunning() const { return m_state != RunState::idle; }
    // Stop was pressed and the run has not ended yet.
    bool isStopping() const { return m_state == RunState::stopping; }
    // Whether the run button can start a run now: not while a stopped run is
    // ending, nor for a moment after it ended (a double click's second half
    // must not start a new run).
    bool canStartRun() const;
    const QHash<QString, StageState>& outcomes() const { return m_outcomes; }
    const QHash<QString, QString>& renamedStems() const { return m_renamedStems; }
    Engine& engine() { return *m_engine; }
    VideoEngine& video() { return *m_video; }
    Watcher& watcher() { return *m_watcher; }
    // The website look's renderer; made when that look is first chosen.
    VisualizerBridge* visualizer() const { return m_visualizer; }

    SegmentBar* sourcePicker() const { return m_sourcePicker; }
    QLabel* sourceNote() const { return m_sourceNote; }
    ThemedCheckBox* renameToggle() const { return m_renameToggle; }
    ThemedCheckBox* tagToggle() const { return m_tagToggle; }
    ThemedCheckBox* masterToggle() const { return m_masterToggle; }
    ThemedCheckBox* videoToggle() const { return m_videoToggle; }
    ThemedCheckBox* openWhenDone() const { return m_openWhenDone; }
    SegmentBar* rendererPicker() const { return m_rendererPicker; }
    CardView* videoCard() const { return m_videoCard; }
    CardView* checklistCard() const { return m_checklistCard; }
    const QList<PrereqRow*>& checklistRows() const { return m_rows; }
    AccentButton* runButton() const { return m_runButton; }
    QLabel* progressLabel() const { return m_progressLabel; }
    StepsView* stepsView() const { return m_stepsView; }
    QWidget* runCard() const { return m_runCard; }
    QScrollArea* scrollArea() const { return m_scroll; }
    RunLogView* logView() const { return m_logView; }
    ElidedLabel* outputLabel() const { return m_outputLabel; }
    ThemedCheckBox* watchToggle() const { return m_watchToggle; }
    PopUpButton* watchInterval() const { return m_watchInterval; }
    QLabel* watchStatus() const { return m_watchStatus; }
    // "Not watching." or "Watching — " and the watcher's state.
    void updateWatchStatus();

    // The setting behind "Open the folder when it finishes".
    static inline const QString opensFolderKey = QStringLiteral("automaterOpensFolder");

Q_SIGNALS:
    // After finish(): a run has ended and its summary is shown.
    void finished();

private:
    void build();
    QWidget* buildSourceCard();
    QWidget* buildAutomationCard();
    QWidget* buildVideoCard();
    QWidget* buildOutputCard();
    QWidget* buildChecklistCard();
    QWidget* buildRunCard();
    QWidget* buildTagCard();
    QWidget* buildWatchCard();
    VisualizerBridge* ensureVisualizer();
    // The website renderer of a run; a render still waiting to begin gives
    // up once `stop` is raised.
    VideoStage::Website websiteRenderer(const StopToken& stop);
    void configureWatcher();
    void watchToggled();
    void intervalChanged();
    // Starts a run of the watcher's new tracks, or declines with no identifiers.
    void handOver(const QList<Clip>& clips, std::function<void(const QStringList&)> answer);
    // Who started a run: the user (the button, the menu command) or the
    // library watcher's hand-over.
    enum class Starter { user, watcher };
    // A run: the pane enters its running state, the run's settings and
    // providers are taken from the pane, and the run goes to the host; its
    // end comes back to finish(), which then answers `done` (the watcher's
    // hand-over) with the tracks it saved.
    void startRun(const PipelineConfig& config, const std::optional<QList<Clip>>& clips, Starter starter,
                  std::function<void(const QStringList&)> done);
    void enterRunning(Starter starter);
    PipelineRun::Settings runSettings(const PipelineConfig& config, const std::optional<QList<Clip>>& clips) const;
    PipelineRun::Providers runProviders();
    void launch(const PipelineRun::Settings& settings, const PipelineRun::Providers& providers);
    // A run whose job threw: it ends as failed, with what it threw as the reason.
    void runBroke(std::exception_ptr failure);
    void rebuildChecklist();
    // After a refused start: the unmet rows of the checklist in the failure
    // colour, the first of them scrolled into view.
    void showUnmet();
    void sourceChanged();
    void settingsChanged();
    void rendererChanged();
    void finish(const PipelineRun::Result& result);
    // How many tracks failed so far: the step line says it.
    void tracksFailed(int count);
    // The step line: `text`, then the failed tracks so far when any.
    void sayStep(const QString& text);
    // Back to idle: the flags, the session's, the button.
    void leaveRunning();

    std::unique_ptr<Engine> m_engine;
    std::unique_ptr<VideoEngine> m_video;
    Watcher* m_watcher = nullptr;
    VisualizerBridge* m_visualizer = nullptr;
    bool m_videoStageShowing = false;
    std::function<void(const QStringList&)> m_handOverAnswer;
    QList<Prerequisite> m_prerequisites;
    QList<PrereqRow*> m_rows;
    RunState m_state = RunState::idle;
    Starter m_starter = Starter::user; // of the run going, or the last one
    QTimer* m_restartGuard = nullptr;
    QHash<QString, StageState> m_outcomes;
    QHash<QString, QString> m_renamedStems;
    // The tracks failed so far in the run going (or the last one).
    int m_tracksFailed = 0;
    // The step line's text before the count of failed tracks is added.
    QString m_stepLine;
    // The last run's summary: the progress line keeps it, in place of the
    // readiness text, until the next run starts.
    QString m_lastSummary;

    SegmentBar* m_sourcePicker = nullptr;
    QLabel* m_sourceNote = nullptr;
    ThemedCheckBox* m_renameToggle = nullptr;
    ThemedCheckBox* m_tagToggle = nullptr;
    ThemedCheckBox* m_masterToggle = nullptr;
    ThemedCheckBox* m_videoToggle = nullptr;
    ThemedCheckBox* m_openWhenDone = nullptr;
    SegmentBar* m_rendererPicker = nullptr;
    QLabel* m_videoNote = nullptr;
    CardView* m_videoCard = nullptr;
    ElidedLabel* m_outputLabel = nullptr;
    QVBoxLayout* m_checklist = nullptr;
    CardView* m_checklistCard = nullptr;
    AccentButton* m_runButton = nullptr;
    QLabel* m_progressLabel = nullptr;
    StepsView* m_stepsView = nullptr;
    QWidget* m_runCard = nullptr;
    QScrollArea* m_scroll = nullptr;
    RunLogView* m_logView = nullptr;
    WatermarkPanel* m_watermarkPanel = nullptr;
    QVBoxLayout* m_videoRows = nullptr;
    ThemedCheckBox* m_watchToggle = nullptr;
    PopUpButton* m_watchInterval = nullptr;
    QLabel* m_watchStatus = nullptr;

    // Last, so it goes first: the run's job uses the pane's engines. Its
    // token is the run's one stop.
    RunHost m_runs;
};
