#pragma once
// The content of the main window: the drag bar along the top, the service web
// pane on the left, the tools column (animated background, tab bar and the
// eight tool panes) fixed at 400 wide on the right, the partner bar along the
// bottom and the drawn cursor over everything. It owns the panes, shows one at
// a time, refreshes a pane each time it is shown and carries out the pane,
// reload, primary-action and zoom commands of the main menu.
#include "automation/PipelineConfig.h"
#include "automation/Prerequisite.h"
#include "mastering/MasteringTab.h"
#include "video/VisualizerStyle.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>

class AutomaterTab;
class CursorOverlay;
class DownloaderTab;
class SunoTab;
class TabBar;
class ToolTab;
class BrowserTab;
class NamerTab;
class DJTab;
class PromptTab;
class QStackedLayout;
class QWindow;

class MainController : public QWidget {
    Q_OBJECT
public:
    // The width of the tools column; panes size their content by it.
    static constexpr int panelWidth = 400;

    struct Pane {
        QString title;                          // the tab's text
        QWidget* view = nullptr;                // the pane
        std::function<void(QWidget*)> onShow;   // called with `view` each time the pane is shown
    };

    explicit MainController(QWidget* parent = nullptr);
    ~MainController() override;

    // The pane list, every pane made (those not made yet are made now).
    const QList<Pane>& panes();
    QStringList paneTitles();

    // The tab bar's selected index.
    int currentTab() const;
    // Shows pane `index` (hides the others, then calls its onShow). Does not
    // touch the tab bar; an index outside the list does nothing.
    void apply(int index);
    // Selects tab i in the tab bar, then apply(i). Set once the view is built.
    std::function<void(int)> selectTab;
    // Shows the neighbouring pane, wrapping around.
    void step(int delta);
    // Shows pane i as a command of the menu or the keyboard does: the focus
    // goes along into it, with its mark, unless it is in the service pane.
    void showPane(int index);
    // performPrimaryAction() on the pane shown, when it has one.
    void doPrimaryAction();
    // Reloads the web tool pane shown; on any other pane the service pane goes home.
    void reloadCurrent();
    void reloadSuno();
    void zoomSuno(int delta);
    void resetSunoZoom();

    // Sets the service pane's first-load callback.
    void setOnSunoLoaded(std::function<void()> callback);

    SunoTab* suno() const { return m_suno; }
    MasteringTab* mastering();
    // The automation pane's mastering setting: the mastering pane's current
    // choice; none once the controller is gone.
    std::function<std::optional<MasteringTab::Choice>()> masteringProvider();
    DownloaderTab* downloader() const { return m_downloader; }
    // The Visualizer pane (made with the pane list).
    ToolTab* visualizer();

    // What the automation pane is handed: its providers (each holds the
    // controller weakly and answers the fallback once it is gone) and its
    // checklist, evaluated afresh each time it is read.
    struct AutomationWiring {
        std::function<PipelineConfig()> configProvider;
        std::function<void(int)> goToTab;
        std::function<std::optional<QString>()> namingProvider; // the namer pane's pattern; none without one
        std::function<std::optional<MasteringTab::Choice>()> masteringProvider;
        // The look chosen on the Visualizer pane's page; none before that pane
        // was first shown.
        std::function<void(std::function<void(std::optional<VisualizerStyle>)>)> styleProvider;
        QList<Prerequisite> prerequisites;
    };
    const AutomationWiring& automation() const { return m_automation; }
    TabBar* tabs();
    QWidget* rightStack() const { return m_rightStack; }
    CursorOverlay* cursor() const { return m_cursor; }

    // The keyboard's Tab order, as the controller walks it: the active tab,
    // then the controls of the pane shown, then the partner chips, then the
    // service pane. Only widgets that take Tab focus now are listed.
    QList<QWidget*> tabStops() const;
    // Gives the keyboard focus to the first control of the pane shown (the
    // active tab when the pane has none); `reason` decides whether the
    // control shows its focus ring.
    void focusPane(Qt::FocusReason reason = Qt::ActiveWindowFocusReason);

Q_SIGNALS:
    // After a pane was shown by any path.
    void paneShown(int index);

protected:
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void loadView();
    // The pane list's titles and actions; the Downloader pane's view.
    void listPanes();
    // Makes the next pane not made yet; false once every pane is made.
    bool makeNextPane();
    // Every pane is made: the Visualizer comes last.
    bool panesMade() const { return m_visualizer != nullptr; }
    // Makes the remaining panes one by one from the event loop (once).
    void makePanesLater();
    void makeNextPaneLater();
    // The longest the panes wait for the service page's first load.
    static constexpr int panesAfterPageMs = 3000;
    // After the first frame: the service pane's web view, then the remaining
    // panes (once).
    void makeRest();
    // The first control of `pane` takes the focus (the active tab when it has none).
    void focusIn(QWidget* pane, Qt::FocusReason reason);
    void wireAutomation();

    // Long-lived panes: the service and Downloader panes are made at
    // construction, the others after the window's first frame.
    SunoTab* m_suno = nullptr;
    DownloaderTab* m_downloader = nullptr;
    BrowserTab* m_files = nullptr;
    AutomaterTab* m_automater = nullptr;
    DJTab* m_dj = nullptr;
    PromptTab* m_prompts = nullptr;
    MasteringTab* m_mastering = nullptr;
    ToolTab* m_visualizer = nullptr;
    NamerTab* m_namer = nullptr;

    QList<Pane> m_panes;
    TabBar* m_tabs = nullptr;
    QWidget* m_rightStack = nullptr;
    QWidget* m_plasma = nullptr;
    CursorOverlay* m_cursor = nullptr;
    QStackedLayout* m_stack = nullptr;
    QWidget* m_partnerBar = nullptr;
    bool m_focusedOnce = false;
    QPointer<QWindow> m_firstFrameWatch; // the window whose first expose starts the rest
    bool m_restStarted = false;
    bool m_panesStarted = false;
    // Why the focus moves with a pane switch: keyboard steps show the ring,
    // a click on a tab (or the program) does not.
    Qt::FocusReason m_switchReason = Qt::MouseFocusReason;
    AutomationWiring m_automation;
};
