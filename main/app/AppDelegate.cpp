#include "app/AppDelegate.h"

#include "ui/Alerts.h"
#include "app/CrashLog.h"
#include "app/Installer.h"
#include "app/MainController.h"
#include "app/MainMenu.h"
#include "app/SaveFolder.h"
#include "app/SettingsWindow.h"
#include "app/SunoTab.h"
#include "app/Updates.h"
#include "app/WelcomeSheet.h"
#include "app/WindowPlacement.h"
#include "platform/PendingMoves.h"
#include "platform/Settings.h"
#include "platform/DesktopHook.h"
#include "platform/Endpoints.h"
#include "platform/L10n.h"
#include "service/Session.h"
#include "ui/AppInfo.h"
#include "ui/ButtonKeys.h"
#include "ui/Compositing.h"
#include "ui/FocusFollow.h"
#include "ui/FocusReturn.h"
#include "ui/CursorOverlay.h"
#include "ui/LaunchSplash.h"
#include "ui/TabBar.h"
#include "ui/Theme.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>

#include <memory>

#include <signal.h>

bool AppDelegate::relaunchAfterQuit = false;

AppDelegate::AppDelegate(QObject* parent)
    : MainMenu::Receiver(parent)
{
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
    // Before any web view or profile: where OpenGL is drawn by the CPU, the
    // windows are composed in software so that a small repaint stays small.
    Compositing::chooseSceneGraph();
}

AppDelegate::~AppDelegate() { delete m_window; }

void AppDelegate::applyDarkLook()
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    const QColor bg = Theme::bg(), card = Theme::card(), text = Theme::textPrimary();
    p.setColor(QPalette::Window, bg);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, card);
    p.setColor(QPalette::AlternateBase, bg);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, card);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, Theme::accent());
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, card);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, Theme::textMuted());
    p.setColor(QPalette::Link, Theme::accent());
    p.setColor(QPalette::LinkVisited, Theme::accentTop());
    p.setColor(QPalette::Light, Theme::cardBorder().lighter(130));
    p.setColor(QPalette::Midlight, Theme::cardBorder());
    p.setColor(QPalette::Mid, Theme::cardBorder());
    p.setColor(QPalette::Dark, bg.darker(120));
    p.setColor(QPalette::Shadow, Qt::black);
    for (auto role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
        p.setColor(QPalette::Disabled, role, Theme::textMuted());
    p.setColor(QPalette::Disabled, QPalette::Highlight, Theme::cardBorder());
    QApplication::setPalette(p);
}

void AppDelegate::applicationDidFinishLaunching()
{
    // 1. The dark look, Return and Enter pressing the focused button, the
    // panes scrolling to what the keyboard moves to, and the keyboard coming
    // back to the main window when a window of ours closes.
    applyDarkLook();
    ButtonKeys::install();
    FocusFollow::install();
    FocusReturn::install();

    // 2. The main window's content.
    m_controller = new MainController;

    // 3. The menu, from the pane titles.
    m_menuBar = MainMenu::build(this, QStringLiteral("Veloran"), m_controller->paneTitles());
    for (QMenu* menu : m_menuBar->findChildren<QMenu*>())
        connect(menu, &QMenu::aboutToShow, this, &AppDelegate::updateMenuStates);
    connect(m_controller, &MainController::paneShown, this, &AppDelegate::updateMenuStates);

    // 4. The window.
    // The window icon in the sizes desktops show it at: every picture of it
    // goes to the X server as the window is made.
    if (!AppInfo::iconImages().isEmpty()) {
        QIcon icon;
        for (const QImage& image : AppInfo::iconImages())
            icon.addPixmap(QPixmap::fromImage(image));
        QApplication::setWindowIcon(icon);
    }
    m_window = new QMainWindow;
    m_window->setObjectName(QStringLiteral("mainWindow"));
    m_window->setWindowTitle(QStringLiteral("Veloran"));
    m_window->setMenuBar(m_menuBar);
    m_window->setCentralWidget(m_controller);
    // 802 × 520 of content at least, but never more than the screen's
    // available area holds with the menu and the frame (a small screen, a
    // large scale): a window larger than its screen could not be seen whole.
    QSize room(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        room = screen->availableGeometry().marginsRemoved(WindowPlacement::assumedFrame()).size();
    m_controller->setMinimumSize(
        QSize(802, 520).boundedTo(QSize(room.width(), room.height() - m_menuBar->sizeHint().height())));
    QPalette pal = m_window->palette();
    pal.setColor(QPalette::Window, Theme::bg());
    m_window->setPalette(pal);
    m_window->setAutoFillBackground(true);
    // 1320 × 860 of content centred on the screen, or where the window was
    // last closed; either way inside the screen's available area, shrunk to
    // fit a small screen.
    m_window->setMinimumSize(m_window->minimumSizeHint().boundedTo(room));
    m_remembered = Settings::value(QLatin1String(WindowPlacement::geometryKey)).toRect();
    WindowPlacement::place(m_window, m_remembered, QSize(1320, 860 + m_menuBar->sizeHint().height()));
    m_window->installEventFilter(this);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    updateMenuStates();

    // 5.–6. The launch splash covers the content until the service page's
    // first finished or failed load (or its own time-out).
    QPointer<LaunchSplash> splash = LaunchSplash::present(m_controller, AppInfo::logo(), 1.0);
    m_controller->setOnSunoLoaded([splash] {
        if (splash)
            splash->dismiss();
    });

    // 7. Crash reports, with the offer of the last one.
    CrashLog::install();

    // A move in two steps that a crash cut short (a change of letter case on
    // a drive that ignores case, an update's trees) is finished now; what
    // could not be is told, with where it is. An update whose new tree had
    // taken its name is finished: the old tree goes.
    if (const QStringList left = PendingMoves::recover(&Installer::removeReplaced); !left.isEmpty())
        QTimer::singleShot(0, this, [left] {
            Alerts::run({ QStringLiteral("Some files could not be put back where they belong."), left.join('\n'),
                          { L10n::t(L10n::Key::ok) }, Alert::Style::warning });
        });

    // 8. Later runs: the automatic update check, which only ever shows a newer
    // release. The first run makes no update request; the output sheet opens
    // 1.6 s after launch instead.
    Updates::setRestartHook([this] {
        relaunchAfterQuit = true;
        quit(nullptr);
    });
    QPointer<AppDelegate> self(this);
    if (WelcomeSheet::hasBeenSeen()) {
        Updates::check(false, [self](const Updates::Answer& answer) {
            if (self && answer.kind == Updates::Answer::newer)
                Updates::present(answer.release, self->m_window);
        });
    } else {
        QTimer::singleShot(firstRunSheetDelayMs, this, [self] {
            if (self)
                self->showWelcome(nullptr);
        });
    }
}

bool AppDelegate::applicationShouldTerminate()
{
    Session& session = Session::shared();
    QString message, keep;
    if (session.downloadInProgress()) {
        message = L10n::t(L10n::Key::quitDownloading);
        keep = L10n::t(L10n::Key::keepDownloading);
    } else if (session.automationInProgress()) {
        message = L10n::t(L10n::Key::quitAutomating);
        keep = L10n::t(L10n::Key::keepAutomating);
    } else {
        return true;
    }
    const int choice = Alerts::run(
        { message, L10n::t(L10n::Key::quitKeepsFiles), { L10n::t(L10n::Key::quitAnyway), keep }, Alert::Style::warning });
    if (choice == 0)
        return true;
    relaunchAfterQuit = false;
    return false;
}

void AppDelegate::applicationWillTerminate()
{
    if (!relaunchAfterQuit)
        return;
    // Start a fresh copy of this program with the same arguments; it waits for
    // this process to end before it opens the shared web profile. A failure is
    // ignored.
    QStringList args = QCoreApplication::arguments();
    if (!args.isEmpty())
        args.removeFirst();
    args.removeIf([](const QString& a) { return a.startsWith(QLatin1String(waitForPidOption)); });
    args.prepend(QLatin1String(waitForPidOption) + QString::number(QCoreApplication::applicationPid()));
    QProcess::startDetached(QCoreApplication::applicationFilePath(), args);
}

void AppDelegate::waitForEarlierInstance(int argc, char** argv)
{
    const QByteArray option(waitForPidOption);
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (!arg.startsWith(option))
            continue;
        bool ok = false;
        const qint64 pid = arg.mid(option.size()).toLongLong(&ok);
        if (!ok || pid <= 1)
            return;
        // At most 15 s: the earlier instance is closing down.
        for (int step = 0; step < 150 && ::kill(pid_t(pid), 0) == 0; ++step)
            QThread::msleep(100);
        return;
    }
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* e)
{
    // Every way of quitting closes the main window, and closing it quits: the
    // guard runs once, here.
    if (watched == m_window && e->type() == QEvent::Close) {
        if (m_quitting)
            return false;
        if (!applicationShouldTerminate()) {
            e->ignore();
            return true;
        }
        m_quitting = true;
        Settings::setValue(QLatin1String(WindowPlacement::geometryKey), m_window->normalGeometry());
        e->accept();
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return false;
    }
    // Once the window manager has framed the window its real title bar
    // height is known: fit the window again, once, so none of it lies off
    // the screen.
    if (watched == m_window && !m_framed && (e->type() == QEvent::Move || e->type() == QEvent::Resize)
        && m_window->isVisible() && m_window->frameGeometry() != m_window->geometry()) {
        m_framed = true;
        const QRect now = m_window->geometry();
        QMetaObject::invokeMethod(
            this, [this, now] { if (m_window && !m_window->isMaximized()) WindowPlacement::place(m_window, now, now.size()); },
            Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, e);
}

void AppDelegate::updateMenuStates()
{
    if (!m_menuBar)
        return;
    const int selected = m_controller ? m_controller->currentTab() : -1;
    for (QAction* a : MainMenu::commands(m_menuBar)) {
        const auto command = MainMenu::commandOf(a);
        if (command == MainMenu::Command::quit || command == MainMenu::Command::showAbout) {
            a->setEnabled(true);
            continue;
        }
        a->setEnabled(bool(m_controller));
        if (command == MainMenu::Command::showTab)
            a->setChecked(m_controller && a->data().toInt() == selected);
        else if (command == MainMenu::Command::toggleCursor)
            a->setChecked(CursorOverlay::enabledSetting());
    }
}

// ---- Commands ------------------------------------------------------------

void AppDelegate::perform(MainMenu::Command command, QAction* sender)
{
    using MainMenu::Command;
    switch (command) {
    case Command::showAbout: return showAbout(sender);
    case Command::checkForUpdates: return checkForUpdates(sender);
    case Command::showSettings: return showSettings(sender);
    case Command::openSite: return openSite(sender);
    case Command::quit: return quit(sender);
    case Command::showWelcome: return showWelcome(sender);
    case Command::chooseDestination: return chooseDestination(sender);
    case Command::revealDestination: return revealDestination(sender);
    case Command::showTab: return showTab(sender);
    case Command::nextTab: return nextTab(sender);
    case Command::previousTab: return previousTab(sender);
    case Command::primaryAction: return primaryAction(sender);
    case Command::reloadCurrent: return reloadCurrent(sender);
    case Command::reloadSuno: return reloadSuno(sender);
    case Command::zoomIn: return zoomIn(sender);
    case Command::zoomOut: return zoomOut(sender);
    case Command::zoomReset: return zoomReset(sender);
    case Command::toggleCursor: return toggleCursor(sender);
    case Command::openTutorials: return openTutorials(sender);
    }
}

QMessageBox* AppDelegate::makeAboutBox(QWidget* parent)
{
    auto* box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("aboutBox"));
    const QString title = L10n::tf(L10n::Key::menuAbout, { QStringLiteral("Veloran") });
    box->setWindowTitle(title);
    box->setText(QStringLiteral("Veloran"));
    box->setInformativeText(AppInfo::version());
    box->setTextFormat(Qt::PlainText);
    const QImage logo = AppInfo::logo();
    if (!logo.isNull())
        box->setIconPixmap(QPixmap::fromImage(logo.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    // A message box sizes itself to its texts; the title bar's text is not
    // one of them. A spacer as wide as the title, in the title bar's (bold)
    // font, keeps "About Veloran" whole in every language.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        QFont titleFont = box->font();
        titleFont.setBold(true);
        const int width = QFontMetrics(titleFont).horizontalAdvance(title) + titleBarRoom;
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    return box;
}

void AppDelegate::showAbout(QObject*)
{
    std::unique_ptr<QMessageBox> box(makeAboutBox(m_window));
    box->exec();
}

void AppDelegate::showSettings(QObject*) { SettingsWindow::show(this); }

void AppDelegate::checkForUpdates(QObject*)
{
    QPointer<AppDelegate> self(this);
    Updates::check(true, [self](const Updates::Answer& answer) {
        if (self)
            Updates::showAnswer(answer, true, self->m_window);
    });
}

void AppDelegate::showWelcome(QObject*)
{
    // Each opening builds a fresh sheet from the stored choices.
    if (m_welcome)
        m_welcome->deleteLater();
    auto* sheet = new WelcomeSheet(true, m_window);
    m_welcome = sheet;
    sheet->show();
    sheet->raise();
    sheet->activateWindow();
}

void AppDelegate::openSite(QObject*) { DesktopHook::open(QUrl(Endpoints::siteOrigin())); }

void AppDelegate::openTutorials(QObject*)
{
    DesktopHook::open(QUrl(Endpoints::siteOrigin() + QStringLiteral("/tutorials/")));
}

void AppDelegate::chooseDestination(QObject*)
{
    if (!m_controller)
        return;
    SaveFolder::choose(m_window, L10n::t(L10n::Key::menuChooseFolder), QStringLiteral("chooseDestination"));
}

void AppDelegate::revealDestination(QObject*)
{
    if (!m_controller)
        return;
    const QUrl folder = Session::shared().destination();
    // The file manager can only show a folder that exists.
    QDir().mkpath(folder.toLocalFile());
    DesktopHook::show(folder);
}

void AppDelegate::showTab(QObject* sender)
{
    auto* action = qobject_cast<QAction*>(sender);
    if (!m_controller || !action)
        return;
    m_controller->showPane(action->data().toInt());
}

void AppDelegate::nextTab(QObject*)
{
    if (m_controller)
        m_controller->step(+1);
}

void AppDelegate::previousTab(QObject*)
{
    if (m_controller)
        m_controller->step(-1);
}

void AppDelegate::primaryAction(QObject*)
{
    if (m_controller)
        m_controller->doPrimaryAction();
}

void AppDelegate::reloadCurrent(QObject*)
{
    if (m_controller)
        m_controller->reloadCurrent();
}

void AppDelegate::reloadSuno(QObject*)
{
    if (m_controller)
        m_controller->reloadSuno();
}

void AppDelegate::zoomIn(QObject*)
{
    if (m_controller)
        m_controller->zoomSuno(+1);
}

void AppDelegate::zoomOut(QObject*)
{
    if (m_controller)
        m_controller->zoomSuno(-1);
}

void AppDelegate::zoomReset(QObject*)
{
    if (m_controller)
        m_controller->resetSunoZoom();
}

void AppDelegate::toggleCursor(QObject*)
{
    if (!m_controller)
        return;
    m_controller->cursor()->setCursorEnabled(!CursorOverlay::enabledSetting());
    updateMenuStates();
}

void AppDelegate::quit(QObject*)
{
    if (m_window && m_window->isVisible())
        m_window->close();
    else
        QCoreApplication::quit();
}
