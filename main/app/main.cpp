#include "app/AppDelegate.h"
#include "app/LaunchWarmUp.h"
#include "app/SingleInstance.h"
#include "platform/FileHandover.h"
#include "platform/L10n.h"
#include "platform/SessionBus.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QWidget>
#include <QTimer>

#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    // A relaunched copy lets the one it replaces close its web profile first.
    AppDelegate::waitForEarlierInstance(argc, argv);

    // Text direction, before any widget exists.
    L10n::applyLayoutDirection();

    // The scheme files are handed to site pages through, before the web engine starts.
    FileHandover::registerScheme();

    // The application object (web views share GL contexts across windows).
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication::setOrganizationName(QStringLiteral("Veloran"));
    QApplication::setApplicationName(QStringLiteral("Veloran"));
    QApplication::setApplicationVersion(QStringLiteral(VELORAN_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("veloran"));
    QApplication app(argc, argv);

    // One running Veloran per user: a later launch brings the running
    // window forward and ends here.
    SingleInstance instance(SingleInstance::runtimeFolder());
    switch (instance.claim(std::chrono::seconds(30))) {
    case SingleInstance::Claim::first: break;
    case SingleInstance::Claim::handedOver: return 0;
    case SingleInstance::Claim::noAnswer:
        std::fprintf(stderr, "Veloran is already running (%s) but does not answer.\n", qPrintable(instance.lockPath()));
        return 1;
    }
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &instance, &SingleInstance::stopAnswering);
    // The session bus, which the event loop's start asks for: looked up
    // before other threads start, as it may set the environment for a moment.
    SessionBus::connect();
    // What the window needs soon, begun on another thread.
    LaunchWarmUp::start();
    // Qt's own dialogs speak the interface language.
    L10n::installQtTranslations();
    // Tool tips keep a palette of their own: dark like the rest.
    Theme::applyToolTipLook();
    // The delegate decides when closing the main window quits.
    app.setQuitOnLastWindowClosed(false);

    // The delegate; it opens the window once the event loop runs.
    auto delegate = std::make_unique<AppDelegate>();
    QTimer::singleShot(0, delegate.get(), &AppDelegate::applicationDidFinishLaunching);
    instance.onActivate = [d = delegate.get()] {
        QWidget* window = d->window();
        if (!window)
            return; // still launching: the window opens in front anyway
        if (window->isMinimized())
            window->showNormal();
        window->show();
        window->raise();
        window->activateWindow();
    };

    // The event loop.
    const int code = app.exec();
    instance.onActivate = nullptr;
    delegate.reset(); // every web view goes before the application object
    return code;
}
