#pragma once
// The application's delegate: opens the main window around the main window
// controller once the event loop runs, installs the menu, covers the window
// with the launch splash until the service page has loaded, answers every
// application command of the menu, guards quitting while a download or an
// automation run is going, and relaunches after quitting when asked to.
#include "app/MainMenu.h"

#include <QObject>
#include <QPointer>

#include <QMainWindow>
#include <QMessageBox>
#include <QMenuBar>

#include "app/MainController.h"
class QAction;
class QWidget;

class AppDelegate : public MainMenu::Receiver {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // Set by the settings window (language change) and the update installer
    // before they ask the application to quit.
    static bool relaunchAfterQuit;
    // The first-run output sheet opens this long after launch.
    static constexpr int firstRunSheetDelayMs = 1600;

    // The launch sequence; main() queues it so it runs inside the event loop.
    void applicationDidFinishLaunching();
    // The quit guard: true to quit now, false when the user keeps running.
    bool applicationShouldTerminate();
    // Starts the relaunch when asked for (connected to aboutToQuit).
    void applicationWillTerminate();
    // The relaunched copy is started with this option and the earlier
    // process's id; main() waits for that process to end first.
    static constexpr const char* waitForPidOption = "--after-pid=";
    static void waitForEarlierInstance(int argc, char** argv);

    // Recomputes the enabled and checked states of every application command.
    void updateMenuStates();

    QMainWindow* window() const { return m_window; }
    MainController* controller() const { return m_controller; }
    QMenuBar* menuBar() const { return m_menuBar; }

    // Applies the application's dark look (style and palette).
    static void applyDarkLook();
    // The About box over `parent` (the caller owns it): wide enough that a
    // title bar shows its whole title in every language.
    static QMessageBox* makeAboutBox(QWidget* parent);
    // Room a title bar takes beside its title: the window's buttons, its icon
    // and the margins.
    static constexpr int titleBarRoom = 160;

    // Carries out a menu command through the function of the same name.
    void perform(MainMenu::Command command, QAction* sender) override;

    // Menu commands; each takes the sending action.
    void showAbout(QObject* sender);
    void showSettings(QObject* sender);
    void checkForUpdates(QObject* sender);
    void openSite(QObject* sender);
    void openTutorials(QObject* sender);
    void showWelcome(QObject* sender);
    void chooseDestination(QObject* sender);
    void revealDestination(QObject* sender);
    void showTab(QObject* sender);
    void nextTab(QObject* sender);
    void previousTab(QObject* sender);
    void primaryAction(QObject* sender);
    void reloadCurrent(QObject* sender);
    void reloadSuno(QObject* sender);
    void zoomIn(QObject* sender);
    void zoomOut(QObject* sender);
    void zoomReset(QObject* sender);
    void toggleCursor(QObject* sender);
    void quit(QObject* sender);

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:

    QPointer<QMainWindow> m_window;
    QPointer<MainController> m_controller;
    QPointer<QMenuBar> m_menuBar;
    QPointer<QWidget> m_welcome;
    bool m_quitting = false;
    bool m_framed = false;   // the window was fitted again once its frame was known
    QRect m_remembered;      // the content rectangle of the last run, if any
};
