// What the animated background costs while the app sits idle.
//
// Starts the real application window (application delegate, main window, the
// service pane's web view on a loopback fake of the service, the tools column)
// on an X server and leaves it alone on each pane of the tools column in turn.
// On each pane the CPU time of the whole process, every thread included (the
// GUI thread, the raster thread pool, the web engine's and the GL rasteriser's
// threads), is measured over 20 s with the background running and over 20 s
// with the background switched off (hidden, so it neither ticks nor paints),
// in alternating 5-s slices so that load from elsewhere on the machine falls
// on both alike. (The motes wander where they will: over 10 s the share of one
// pane moved by a tenth between runs, and the worst of eight such figures
// came out high.)
//
// Goal: on every pane, the whole process, background running, at most 0.03 of
// a core. One line per pane; the last line is the worst pane's: the CPU share
// with the background (the figure the goal is checked on), the share without
// it, and their ratio (shown for comparison only: the idle process without
// the background is so cheap that the ratio says little). When the goal is
// missed on a pane, a "goal missed" line says so, still before the figures,
// and the program exits with 3 (1 stays for a run that could not be made), so
// a run of all benchmarks stops on it.
//
// Without a display it runs itself under xvfb-run.
//
// For work on one pane: `--pane P` (a pane's index from 0 or its title)
// measures that pane alone; `--hold S` (with --pane) measures nothing but
// leaves the window on that pane, background running, for S seconds, having
// printed the process id, so that a profiler can be attached.
#include "BenchDisplay.h"
#include "BenchMachine.h"

#include "app/AppDelegate.h"
#include "app/MainController.h"
#include "fakes/FakeService.h"
#include "fakes/FakeSignIn.h"
#include "platform/FileHandover.h"
#include "platform/Settings.h"
#include "ui/PlasmaView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int sliceSeconds = 5;
constexpr int slicesEach = 4; // 20 s per configuration and pane
constexpr int settleMs = 1500;
constexpr double shareGoal = 0.03; // of a core, with the background

using Bench::spin;

struct Tally : Bench::CpuShare {
    int frames = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (const int failed = Bench::runOnDisplay(argc, argv); failed >= 0)
        return failed;
    QString onlyPane;
    int holdSeconds = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--pane") == 0)
            onlyPane = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--hold") == 0)
            holdSeconds = std::atoi(argv[++i]);
    }
    if (holdSeconds > 0 && onlyPane.isEmpty()) {
        std::fprintf(stderr, "--hold needs --pane\n");
        return 1;
    }
    Bench::printMachine("bench_plasma");
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking", 1);

    // A home of its own: no stored settings, the first-run sheet already seen.
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    setenv("HOME", qPrintable(home.path()), 1);
    setenv("XDG_CONFIG_HOME", qPrintable(home.path() + "/.config"), 1);

    // As the app does: its own scheme is known before the web engine starts.
    FileHandover::registerScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication::setOrganizationName(QStringLiteral("Veloran"));
    QApplication::setApplicationName(QStringLiteral("Veloran"));
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    Settings::setValue(QStringLiteral("welcomeShown"), true);

    // The service: a sign-in page that hands out a session, and an empty library.
    FakeService fake;
    FakeSignIn signIn(fake);
    signIn.setToken(QStringLiteral("bench-session"));
    qputenv("VELORAN_SERVICE_HOME", signIn.pageURL().toUtf8());
    qputenv("VELORAN_SERVICE_DOMAIN", "127.0.0.1");
    qputenv("VELORAN_MEDIA_DOMAIN", "127.0.0.1");
    qputenv("VELORAN_API_BASE", fake.origin().toUtf8());
    qputenv("VELORAN_MEDIA_BASE", (fake.origin() + "/media/").toUtf8());
    qputenv("VELORAN_SITE_ORIGIN", fake.origin().toUtf8());

    auto delegate = std::make_unique<AppDelegate>();
    delegate->applicationDidFinishLaunching();

    // Wait for the window to be on screen and the service page to settle.
    QElapsedTimer waiting;
    waiting.start();
    while (!(delegate->window() && delegate->window()->windowHandle() && delegate->window()->windowHandle()->isExposed())
        && waiting.elapsed() < 60000)
        spin(100);
    MainController* controller = delegate->controller();
    PlasmaView* plasma = controller ? controller->findChild<PlasmaView*>() : nullptr;
    if (!plasma || !delegate->window()->isVisible()) {
        std::fprintf(stderr, "the main window did not come up\n");
        return 1;
    }
    spin(8000);
    if (!plasma->isRunning()) {
        std::fprintf(stderr, "the background is not running in the shown window\n");
        return 1;
    }

    struct PaneTally {
        QString title;
        Tally with, without;
    };
    std::vector<PaneTally> tallies;
    const QList<MainController::Pane> panes = controller->panes();
    for (int index = 0; index < panes.size(); ++index) {
        if (!onlyPane.isEmpty() && onlyPane != QString::number(index)
            && onlyPane.compare(panes[index].title, Qt::CaseInsensitive) != 0)
            continue;
        if (controller->selectTab)
            controller->selectTab(index);
        else
            controller->apply(index);
        spin(settleMs);
        PaneTally pane { panes[index].title, {}, {} };
        if (holdSeconds > 0) {
            std::printf("holding on %s for %d s, process %d\n", qPrintable(pane.title), holdSeconds, int(getpid()));
            std::fflush(stdout);
            spin(holdSeconds * 1000);
            delegate.reset();
            return 0;
        }
        for (int slice = 0; slice < 2 * slicesEach; ++slice) {
            const bool on = slice % 2 == 0;
            plasma->setVisible(on);
            spin(settleMs);
            Tally& t = on ? pane.with : pane.without;
            const int frames0 = plasma->framesDrawn();
            t.measure(sliceSeconds * 1000);
            t.frames += plasma->framesDrawn() - frames0;
        }
        plasma->show();
        tallies.push_back(pane);
    }
    if (tallies.empty()) {
        std::fprintf(stderr, "the window has no panes\n");
        return 1;
    }

    const QSize size = delegate->window()->size();
    std::printf("real window %dx%d idle on each pane, %d s each way per pane, whole-process CPU (all threads)\n",
        size.width(), size.height(), sliceSeconds * slicesEach);
    const PaneTally* worst = &tallies.front();
    for (const PaneTally& pane : tallies) {
        std::printf("%-12s with the background %.3f of a core (%.1f frames per second), switched off %.3f\n",
            qPrintable(pane.title), pane.with.share(), pane.with.frames / std::max(pane.with.wall, 1e-9),
            pane.without.share());
        if (pane.with.share() > worst->with.share())
            worst = &pane;
    }
    std::printf("%d backdrop builds in all\n", plasma->backdropsBuilt());
    std::printf("goal: at most %.2f of a core with the background, on every pane\n", shareGoal);
    bool missed = false;
    for (const PaneTally& pane : tallies)
        if (pane.with.share() > shareGoal) {
            missed = true;
            std::printf("goal missed on %s: %.3f of a core with the background, over %.2f\n",
                qPrintable(pane.title), pane.with.share(), shareGoal);
        }
    const double ratio = worst->without.share() > 0 ? worst->with.share() / worst->without.share() : 0.0;
    std::printf("the worst pane, %s: share with (goal <= %.2f), share without, ratio with/without:\n",
        qPrintable(worst->title), shareGoal);
    std::printf("%.3f %.3f %.2f\n", worst->with.share(), worst->without.share(), ratio);
    std::fflush(stdout);

    delegate.reset();
    return missed ? 3 : 0;
}
