#include "app/MainController.h"

#include "app/DownloaderTab.h"
#include "app/SaveFolder.h"
#include "dj/DJTab.h"
#include "automation/AutomaterTab.h"
#include "files/BrowserTab.h"
#include "files/NamerTab.h"
#include "ui/PrimaryAction.h"
#include "app/SunoTab.h"
#include "app/ToolTab.h"
#include "prompt/PromptTab.h"
#include "platform/L10n.h"
#include "ui/Compositing.h"
#include "ui/CursorOverlay.h"
#include "ui/DragBar.h"
#include "ui/PartnerBar.h"
#include "ui/PlasmaView.h"
#include "ui/TabBar.h"
#include "ui/TabButton.h"
#include "ui/Theme.h"

#include "service/Session.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QStackedLayout>
#include <QTimer>
#include <QWindow>
#include <QVBoxLayout>

#include <algorithm>

namespace {

class Divider : public QWidget {
public:
    Divider() { setFixedWidth(1); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::cardBorder()); }
};

// Calls `f` on `view` when it is a T.
template <typename T, typename F>
std::function<void(QWidget*)> whenA(F f)
{
    return [f](QWidget* view) {
        if (auto* pane = qobject_cast<T*>(view))
            f(pane);
    };
}

} // namespace

MainController::MainController(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("MainController"));
    // What the first frame shows: the service pane and the Downloader pane.
    // Where the web views are composed in software, the service pane's web view
    // (and with it the web engine) comes after that frame, under the launch
    // splash. The other panes are made once the window is on screen (or at
    // once, when anything asks for them before that).
    m_suno = new SunoTab(nullptr, Compositing::softwareSceneGraph() ? SunoTab::Web::later : SunoTab::Web::now);
    m_downloader = new DownloaderTab;
    m_rightStack = new QWidget;
    m_rightStack->setObjectName(QStringLiteral("toolsColumn"));
    m_plasma = new PlasmaView;
    m_cursor = new CursorOverlay;
    loadView();
}

MainController::~MainController() = default;

void MainController::listPanes()
{
    // The titles are read once, in the language chosen at launch; the views
    // come as each pane is made.
    m_panes = {
        { L10n::t(L10n::Key::tabDownloader), m_downloader, [](QWidget*) {} },
        { L10n::t(L10n::Key::tabFiles), nullptr, whenA<BrowserTab>([](BrowserTab* p) { p->reload(); }) },
        { L10n::t(L10n::Key::tabNamer), nullptr, whenA<NamerTab>([](NamerTab* p) { p->reload(); }) },
        { L10n::t(L10n::Key::tabMastering), nullptr, whenA<MasteringTab>([](MasteringTab* p) { p->refresh(); }) },
        // The page loads on the first showing; every showing hands over the selected track.
        { L10n::t(L10n::Key::tabVisualizer), nullptr, whenA<ToolTab>([](ToolTab* p) {
              p->activate();
              p->loadSelection();
          }) },
        { L10n::t(L10n::Key::tabAutomater), nullptr, whenA<AutomaterTab>([](AutomaterTab* p) { p->refresh(); }) },
        { L10n::t(L10n::Key::tabDJ), nullptr, whenA<DJTab>([](DJTab* p) { p->refresh(); }) },
        { L10n::t(L10n::Key::tabPrompt), nullptr, whenA<PromptTab>([](PromptTab* p) { p->refresh(); }) },
    };
}

bool MainController::makeNextPane()
{
    // In the order the panes were always made: files, automation, DJ,
    // prompts, mastering, then the namer and the Visualizer.
    auto place = [this](int index, QWidget* view) {
        m_panes[index].view = view;
        view->hide();
        m_stack->addWidget(view);
    };
    if (!m_files) {
        place(1, m_files = new BrowserTab);
    } else if (!m_automater) {
        place(5, m_automater = new AutomaterTab);
        m_automater->configProvider = m_automation.configProvider;
        m_automater->goToTab = m_automation.goToTab;
        m_automater->namingProvider = m_automation.namingProvider;
        m_automater->masteringProvider = m_automation.masteringProvider;
        m_automater->styleProvider = m_automation.styleProvider;
        m_automater->setPrerequisites(m_automation.prerequisites);
    } else if (!m_dj) {
        place(6, m_dj = new DJTab);
    } else if (!m_prompts) {
        place(7, m_prompts = new PromptTab);
    } else if (!m_mastering) {
        place(3, m_mastering = new MasteringTab);
    } else if (!m_namer) {
        place(2, m_namer = new NamerTab);
    } else if (!m_visualizer) {
        place(4, m_visualizer = new ToolTab(ToolTab::visualizerRoute()));
    }
    return !panesMade();
}

void MainController::makeRest()
{
    if (m_restStarted)
        return;
    m_restStarted = true;
    if (m_firstFrameWatch)
        m_firstFrameWatch->removeEventFilter(this);
    // First the service page (the web engine starts with it), then the panes:
    // once the page has loaded, or after a few seconds when it takes longer
    // (the web engine does its work for the page on this thread too).
    m_suno->makeWeb();
    if (m_suno->reportedFirstLoad()) {
        makePanesLater();
        return;
    }
    connect(m_suno, &SunoTab::firstLoadReported, this, &MainController::makePanesLater);
    QTimer::singleShot(panesAfterPageMs, this, &MainController::makePanesLater);
}

void MainController::makePanesLater()
{
    if (m_panesStarted)
        return;
    m_panesStarted = true;
    makeNextPaneLater();
}

void MainController::makeNextPaneLater()
{
    // One pane per turn of the event loop, so input and painting go on between.
    QPointer<MainController> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self && self->makeNextPane())
            self->makeNextPaneLater();
    });
}

const QList<MainController::Pane>& MainController::panes()
{
    while (!panesMade())
        makeNextPane();
    return m_panes;
}

MasteringTab* MainController::mastering()
{
    panes();
    return m_mastering;
}

ToolTab* MainController::visualizer()
{
    panes();
    return m_visualizer;
}

QStringList MainController::paneTitles()
{
    QStringList titles;
    for (const Pane& pane : m_panes)
        titles << pane.title;
    return titles;
}

TabBar* MainController::tabs()
{
    if (!m_tabs)
        m_tabs = new TabBar(paneTitles());
    return m_tabs;
}

int MainController::currentTab() const { return m_tabs ? m_tabs->selected() : 0; }

void MainController::loadView()
{
    listPanes();
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::bg());
    setPalette(pal);
    resize(1320, 860);

    // The tools column: background behind, tab bar on top, one pane at a time below it.
    m_rightStack->setFixedWidth(panelWidth);
    m_rightStack->setAutoFillBackground(true);
    m_rightStack->setPalette(pal);
    m_plasma->setParent(m_rightStack);
    m_rightStack->installEventFilter(this);

    auto* column = new QVBoxLayout(m_rightStack);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(tabs());
    auto* paneHost = new QWidget;
    m_stack = new QStackedLayout(paneHost);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_downloader->hide();
    m_stack->addWidget(m_downloader);
    column->addWidget(paneHost, 1);
    m_plasma->lower();
    // The automation pane's hand-overs exist before the pane itself.
    wireAutomation();
    apply(0);

    QPointer<MainController> self(this);
    selectTab = [self](int index) {
        if (!self)
            return;
        self->tabs()->select(index);
        self->apply(index);
    };
    tabs()->onSelect = [self](int index) {
        if (self)
            self->apply(index);
    };

    // The service pane takes every change of the window's width; the column
    // stays exactly panelWidth and the divider between them does not move.
    m_suno->setMinimumWidth(panelWidth);
    auto* split = new QHBoxLayout;
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);
    split->addWidget(m_suno, 1);
    split->addWidget(new Divider);
    split->addWidget(m_rightStack, 0);

    auto* dragBar = new DragBar;
    auto* partnerBar = new PartnerBar;
    m_partnerBar = partnerBar;
    partnerBar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    partnerBar->setFixedHeight(PartnerBar::fixedHeight);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(dragBar);
    root->addLayout(split, 1);
    root->addWidget(partnerBar);

    // The drawn cursor lies over everything.
    m_cursor->setParent(this);
    m_cursor->setGeometry(rect());
}

void MainController::wireAutomation()
{
    QPointer<MainController> self(this);
    AutomationWiring& w = m_automation;

    w.configProvider = [self]() -> PipelineConfig {
        if (!self || !self->m_downloader)
            return PipelineConfig { {}, {}, Session::shared().destination(), {} };
        return self->m_downloader->pipelineConfig();
    };
    w.goToTab = [self](int index) {
        if (self && self->selectTab)
            self->selectTab(index);
    };
    w.namingProvider = [self]() -> std::optional<QString> {
        if (!self)
            return std::nullopt;
        self->panes();
        return self->m_namer ? std::optional<QString>(self->m_namer->chosenPattern()) : std::nullopt;
    };
    w.masteringProvider = masteringProvider();
    w.styleProvider = [self](std::function<void(std::optional<VisualizerStyle>)> done) {
        ToolTab* visualizer = self ? self->visualizer() : nullptr;
        if (!visualizer || !visualizer->isLoaded())
            return done(std::nullopt);
        visualizer->readVisualizerStyle(std::move(done));
    };

    // The checklist's fix and detail texts are fixed English texts.
    w.prerequisites = {
        Prerequisite { L10n::t(L10n::Key::readySignedIn), "Sign in on the left", std::nullopt,
            [] { return !Session::shared().token().isEmpty(); },
            [] { return Session::shared().token().isEmpty() ? QString("no session yet") : QString("session captured"); },
            true },
        Prerequisite { L10n::t(L10n::Key::readySomewhere), "Choose a folder", 0,
            // Asked on every refresh, so it only looks: the run makes the folder.
            [] { return SaveFolder::canSaveIn(Session::shared().destination().toLocalFile()); },
            [] { return QFileInfo(Session::shared().destination().toLocalFile()).fileName(); },
            false },
        Prerequisite { L10n::t(L10n::Key::readySomething), "Pick assets", 0,
            [self] { return self && self->m_downloader && self->m_downloader->hasAssetSelection(); },
            [self] {
                if (!self || !self->m_downloader)
                    return QString("nothing ticked");
                QStringList names;
                for (Asset a : self->m_downloader->pipelineConfig().assets)
                    names << AssetInfo::rawValue(a);
                names.sort();
                return names.isEmpty() ? QString("nothing ticked") : names.join(", ");
            },
            true },
    };
}

std::function<std::optional<MasteringTab::Choice>()> MainController::masteringProvider()
{
    QPointer<MainController> self(this);
    return [self]() -> std::optional<MasteringTab::Choice> {
        if (!self || !self->mastering())
            return std::nullopt;
        return self->m_mastering->currentChoice();
    };
}

void MainController::apply(int index)
{
    if (index < 0 || index >= m_panes.size())
        return;
    // The pane that opens the window is made with it; any other needs them all.
    const QList<Pane>& list = index == 0 ? m_panes : panes();
    // A menu open over a pane going away (its context menu, a chip's menu)
    // closes with it: the keys would go on moving through it over the pane
    // coming.
    for (QWidget* popup = QApplication::activePopupWidget(); popup;) {
        const QWidget* owner = popup;
        while (owner && !std::any_of(list.cbegin(), list.cend(), [owner](const Pane& p) { return p.view == owner; }))
            owner = owner->parentWidget();
        if (!owner || owner == list[index].view)
            break;
        popup->close();
        QWidget* next = QApplication::activePopupWidget();
        popup = next != popup ? next : nullptr;
    }
    // The keyboard focus in the pane going away moves into the pane coming,
    // before the old one hides (hiding it would hand the focus on along the
    // window's chain, to a partner chip).
    QWidget* focus = QApplication::focusWidget();
    const bool focusInPanes = focus && m_stack->parentWidget() && m_stack->parentWidget()->isAncestorOf(focus)
        && !list[index].view->isAncestorOf(focus);
    list[index].view->show();
    if (focusInPanes)
        focusIn(list[index].view, m_switchReason);
    for (int i = 0; i < list.size(); ++i) {
        if (i != index && list[i].view)
            list[i].view->hide();
    }
    m_stack->setCurrentWidget(list[index].view);
    if (list[index].onShow)
        list[index].onShow(list[index].view);
    Q_EMIT paneShown(index);
}

void MainController::step(int delta)
{
    const int count = panes().size();
    if (count == 0 || !selectTab)
        return;
    showPane(((currentTab() + delta) % count + count) % count);
}

void MainController::showPane(int index)
{
    if (index < 0 || index >= panes().size() || !selectTab)
        return;
    // A pane shown from the keyboard takes the focus along into it, showing
    // where it is, unless it is in the service pane.
    QWidget* focus = QApplication::focusWidget();
    const bool follow = !focus || !m_suno->isAncestorOf(focus);
    m_switchReason = Qt::ShortcutFocusReason;
    selectTab(index);
    m_switchReason = Qt::MouseFocusReason;
    if (follow && !(QApplication::focusWidget() && panes().at(index).view->isAncestorOf(QApplication::focusWidget())))
        focusPane(Qt::ShortcutFocusReason);
}

namespace {

// Whether Tab may stop at `w` now (as Qt's own focus chain decides it).
bool takesTab(const QWidget* w)
{
    return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isEnabled() && w->isVisibleTo(w->window())
        && !w->focusProxy() && w->isVisible();
}

// The descendants of `root` that take Tab focus, in the window's focus chain order.
QList<QWidget*> stopsIn(QWidget* root)
{
    QList<QWidget*> out;
    if (!root || !root->isVisible())
        return out;
    QWidget* w = root;
    // The chain is a ring over the whole window; one turn at most.
    for (int guard = 0; guard < 100000; ++guard) {
        w = w->nextInFocusChain();
        if (!w || w == root)
            break;
        if (root->isAncestorOf(w) && takesTab(w))
            out << w;
    }
    // A container that holds stops of its own (the pane's scroll area) is
    // walked through, not stopped at.
    const QList<QWidget*> all = out;
    out.removeIf([&all](QWidget* stop) {
        return std::any_of(all.cbegin(), all.cend(),
                           [stop](QWidget* other) { return other != stop && stop->isAncestorOf(other); });
    });
    return out;
}

} // namespace

QList<QWidget*> MainController::tabStops() const
{
    QList<QWidget*> stops;
    if (m_tabs) {
        const int active = m_tabs->selected();
        if (active >= 0 && active < m_tabs->buttons().size())
            stops << m_tabs->buttons().at(active);
    }
    const int index = currentTab();
    if (index >= 0 && index < m_panes.size())
        stops << stopsIn(m_panes.at(index).view);
    stops << stopsIn(m_partnerBar);
    stops << stopsIn(m_suno);
    return stops;
}

void MainController::focusPane(Qt::FocusReason reason)
{
    const int index = currentTab();
    if (index >= 0 && index < m_panes.size())
        focusIn(m_panes.at(index).view, reason);
}

void MainController::focusIn(QWidget* pane, Qt::FocusReason reason)
{
    const QList<QWidget*> stops = stopsIn(pane);
    if (!stops.isEmpty())
        stops.first()->setFocus(reason);
    else if (m_tabs && m_tabs->selected() >= 0 && m_tabs->selected() < m_tabs->buttons().size())
        m_tabs->buttons().at(m_tabs->selected())->setFocus(reason);
}

bool MainController::focusNextPrevChild(bool next)
{
    const QList<QWidget*> stops = tabStops();
    QWidget* focus = QApplication::focusWidget();
    qsizetype at = -1;
    for (qsizetype i = 0; focus && i < stops.size(); ++i) {
        if (stops.at(i) == focus || stops.at(i)->isAncestorOf(focus)) {
            at = i;
            break;
        }
    }
    // A tab that is not the active one (reached with the arrow keys) counts as the tab strip.
    if (at < 0 && focus && m_tabs && m_tabs->isAncestorOf(focus) && !stops.isEmpty())
        at = 0;
    // A control of the pane that Tab does not stop at (its scroll area, after
    // a click): as if on the tab strip, so Tab goes to the pane's first stop.
    const int index = currentTab();
    if (at < 0 && focus && !stops.isEmpty() && index >= 0 && index < m_panes.size()
        && (focus == m_panes.at(index).view || m_panes.at(index).view->isAncestorOf(focus)))
        at = 0;
    if (at < 0 || stops.isEmpty())
        return QWidget::focusNextPrevChild(next);
    const qsizetype n = stops.size();
    QWidget* to = stops.at(((at + (next ? 1 : -1)) % n + n) % n);
    to->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void MainController::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // The keyboard starts in the pane shown, not on the first partner chip.
    if (!m_focusedOnce) {
        m_focusedOnce = true;
        QMetaObject::invokeMethod(this, [this] { focusPane(); }, Qt::QueuedConnection);
    }
    // The service page and the other panes are made once the window has shown
    // its first frame; a window that is not exposed (minimised at start) makes
    // them a second after it was shown.
    if (!m_restStarted && !m_firstFrameWatch && window()->windowHandle()) {
        m_firstFrameWatch = window()->windowHandle();
        m_firstFrameWatch->installEventFilter(this);
        QTimer::singleShot(1000, this, [this] { makeRest(); });
    }
}

void MainController::doPrimaryAction()
{
    const QList<Pane>& list = panes();
    const int index = currentTab();
    if (index < 0 || index >= list.size())
        return;
    if (auto* action = dynamic_cast<PrimaryAction*>(list[index].view))
        action->performPrimaryAction();
}

void MainController::reloadCurrent()
{
    // The web tool pane reloads its own page; any other pane takes the service
    // pane back home.
    const QList<Pane>& list = panes();
    const int index = currentTab();
    if (index >= 0 && index < list.size()) {
        if (auto* tool = qobject_cast<ToolTab*>(list[index].view)) {
            tool->reload();
            return;
        }
    }
    reloadSuno();
}

void MainController::reloadSuno() { m_suno->goHome(); }

void MainController::zoomSuno(int delta) { m_suno->nudgeZoom(delta); }

void MainController::resetSunoZoom() { m_suno->setZoom(1.0); }

void MainController::setOnSunoLoaded(std::function<void()> callback) { m_suno->onFirstLoad = std::move(callback); }

void MainController::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    m_cursor->setGeometry(rect());
}

bool MainController::eventFilter(QObject* watched, QEvent* e)
{
    // The first expose of the window: its first frame is painted as this
    // event is handled. Handled here first, so the web engine starts right
    // after that frame and before whatever else has queued up meanwhile.
    if (watched == m_firstFrameWatch && e->type() == QEvent::Expose && m_firstFrameWatch->isExposed()
        && !m_restStarted) {
        m_firstFrameWatch->removeEventFilter(this);
        QCoreApplication::sendEvent(watched, e);
        makeRest();
        return true;
    }
    if (watched == m_rightStack && e->type() == QEvent::Resize)
        m_plasma->setGeometry(m_rightStack->rect());
    return QWidget::eventFilter(watched, e);
}
