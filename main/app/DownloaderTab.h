#pragma once
// The downloader pane, first of the tools column: whether a session was
// captured from the service pane, what to download (the whole library, a
// listed workspace, the workspace open in the service pane, or an identifier
// typed by hand), which files per track, where to save them, and the run
// itself with its progress bar and running log.
//
// The run goes on a worker thread of the pane's run host (DownloadRun);
// everything the pane shows is updated on the main thread. "Do It" does nothing here: a whole-library
// download starts only from the pane's own button.
//
// The workspace listing and the download are runs of the pane's two run
// hosts, each stopped through its host alone: Stop stops the download, and
// quitting (or closing the pane) stops both and starts no run after, so no
// request goes out after the quit. A run that fails says why in the log.
#include "ui/PrimaryAction.h"
#include "automation/PipelineConfig.h"
#include "platform/Log.h"
#include "service/Records.h"
#include "ui/RunHost.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <memory>
#include <optional>
#include <variant>

class AccentButton;
class DarkField;
class Engine;
class QCheckBox;
class PopUpButton;
class QLabel;
class QProgressBar;
class QTextEdit;
class ElidedLabel;

class DownloaderTab : public QWidget, public PrimaryAction {
    Q_OBJECT
public:
    explicit DownloaderTab(QWidget* parent = nullptr);
    ~DownloaderTab() override;

    // "Do It" has no effect on this pane.
    void performPrimaryAction() override {}

    // Updates the session line from the token and lists the workspaces when signed in.
    void refreshToken();
    // Appends "[time] message" in the level's colour. Safe from any thread;
    // lines appear in the order of the calls.
    void log(const QString& message, LogLevel level);
    void rebuildWorkspaceMenu();
    void workspaceChanged();
    void loadWorkspaces();
    void chooseFolder();
    // Starts a run, or asks the running one to stop.
    void toggleRun();

    // The workspace the menu's choice stands for; nothing means the whole library.
    std::optional<QString> selectedWorkspaceID() const;
    PipelineConfig pipelineConfig() const;
    bool hasAssetSelection() const;
    bool isRunning() const { return m_running; }
    bool isLoadingWorkspaces() const { return m_loadingWorkspaces; }
    QList<Workspace> workspaces() const { return m_workspaces; }

    // The pane's parts, for the main window and tests.
    Engine& engine() const { return *m_engine; }
    PopUpButton* workspacePicker() const { return m_workspacePicker; }
    DarkField* manualField() const { return m_manualField; }
    QCheckBox* toggle(Asset asset) const { return m_toggles.value(asset); }
    AccentButton* startButton() const { return m_startButton; }
    QProgressBar* progressBar() const { return m_progress; }
    QLabel* progressLabel() const { return m_progressLabel; }
    QLabel* statusLine() const { return m_statusPill; }
    QLabel* stateBadge() const { return m_stateBadge; }
    ElidedLabel* destinationLabel() const { return m_destLabel; }
    QTextEdit* logView() const { return m_logView; }
    // The log's lines as shown, without their time stamps.
    QStringList logMessages() const { return m_messages; }

    // The colours of the log's levels.
    static QColor levelColour(LogLevel level);
    // A log message as the log shows it: time stamps, numbers and paths as
    // left-to-right runs, so they read right inside right-to-left text.
    static QString isolated(const QString& message);

Q_SIGNALS:
    // After a line was appended to the log.
    void logged(const QString& message, LogLevel level);
    // After a workspace listing ended.
    void workspacesLoaded();
    // After a run ended and the pane is idle again.
    void runFinished();

private:
    struct WholeLibrary {};
    struct UseOpenTab {};
    struct Manual {};
    using WorkspaceChoice = std::variant<Workspace, WholeLibrary, UseOpenTab, Manual>;

    void build();
    QWidget* buildSessionCard();
    QWidget* buildAssetsCard();
    QWidget* buildSaveCard();
    QWidget* buildStartButton();
    QWidget* buildProgressCard();
    void appendLine(const QString& message, LogLevel level);
    void showDestination();
    void workspacesListed(const QList<Workspace>& listed);
    void finish();
    // Stops every run of the pane and starts none after (a quit, the pane
    // going away).
    void cancelAll();

    std::unique_ptr<Engine> m_engine;
    bool m_quitting = false;
    PopUpButton* m_workspacePicker = nullptr;
    DarkField* m_manualField = nullptr;
    QList<Workspace> m_workspaces;
    bool m_loadingWorkspaces = false;
    ElidedLabel* m_destLabel = nullptr;
    AccentButton* m_startButton = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_progressLabel = nullptr;
    QTextEdit* m_logView = nullptr;
    QHash<Asset, QCheckBox*> m_toggles;
    bool m_running = false;
    std::atomic<bool> m_engineLogs { false }; // the client's lines go to the log
    QLabel* m_statusPill = nullptr;
    QLabel* m_stateBadge = nullptr;
    QList<WorkspaceChoice> m_choices;
    QStringList m_messages;

    // Last, so they go first: their jobs use the engine and the log.
    RunHost m_listings;
    RunHost m_downloads;
};
