// What the DJ pane itself costs beside the engine it drives.
//
// 1. The deck and the set curve while a mix renders. The pane is shown at the
//    tools column's size over a plain background (no animated backdrop), with
//    a set of twenty tracks and a render running: the render is held inside
//    the pane's renderer, which begins a track every four seconds (about
//    the renderer's pace with four-minute tracks) and waits for the stop, so all that works is the pane's own main-thread
//    side (spinning deck, gliding arm, progress line). The CPU time of the
//    whole process is measured in alternating 3-s slices with the deck and
//    curve shown and with both hidden (hidden, they neither tick nor paint),
//    so load from elsewhere falls on both alike. Goal: under 0.05 of a core added.
// 2. Reading a box of 20 four-minute tracks through the pane (one worker job
//    per file, reports queued back, the set ordered at the end) beside
//    DJ::analyse called in a loop on the same files. Best of three each, run
//    in turn. Goal: at most 1.05.
//
// Last line: the deck and curve's added share of a core, then the read ratio
// (pane ÷ loop).
//
// Without a display it runs itself under xvfb-run.
#include "BenchMachine.h"
#include "BenchDisplay.h"
#include "BenchSignal.h"

#include "platform/StopToken.h"
#include "dj/Analyse.h"
#include "dj/DJTab.h"
#include "dj/SetCurveView.h"
#include "dj/TurntableView.h"
#include "audio/AudioFile.h"
#include "platform/Settings.h"
#include "service/Session.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QEventLoop>
#include <QPainter>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int sliceSeconds = 3;
constexpr int slicesEach = 4;
constexpr int settleMs = 1000;
constexpr int tracks = 20;

using Bench::spin;

class Column : public QWidget {
public:
    explicit Column(QWidget* child)
    {
        child->setParent(this);
        setFixedSize(400, 860);
        child->setGeometry(rect());
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::bg()); }
};

double seconds(const std::chrono::steady_clock::time_point& from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (const int failed = Bench::runOnDisplay(argc, argv); failed >= 0)
        return failed;
    Bench::printMachine("bench_dj_pane");

    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    setenv("HOME", qPrintable(home.path()), 1);
    setenv("XDG_CONFIG_HOME", qPrintable(home.path() + "/.config"), 1);
    QApplication::setOrganizationName(QStringLiteral("Veloran"));
    QApplication::setApplicationName(QStringLiteral("Veloran"));
    QApplication app(argc, argv);

    // The box: one four-minute programme under twenty names (hard links), so
    // both sides read the same bytes.
    const QString box = home.filePath("box");
    QDir().mkpath(box);
    const QString first = box + "/track 01.wav";
    Sound::write(Bench::programme(), 44100.0, Sound::Format::wav, first);
    for (int i = 2; i <= tracks; ++i) {
        const QString name = box + QString::asprintf("/track %02d.wav", i);
        if (::link(qPrintable(first), qPrintable(name)) != 0) {
            std::perror("link");
            return 1;
        }
    }
    Session::shared().setDestination(QUrl::fromLocalFile(home.filePath("save")));
    Settings::setValue(QStringLiteral("djOutputFolder"), home.filePath("mixes"));

    auto* pane = new DJTab;
    Column column(pane);
    column.show();
    spin(500);
    pane->takeFolder(box);
    if (pane->box().size() != tracks) {
        std::fprintf(stderr, "the box lists %d files\n", int(pane->box().size()));
        return 1;
    }

    // ---- 2. Reading the box (left out with --deck-only) --------------------
    const bool deckOnly = app.arguments().contains(QStringLiteral("--deck-only"));
    std::vector<QUrl> files;
    for (const QString& f : pane->box())
        files.push_back(QUrl::fromLocalFile(f));
    double loopBest = 1e300;
    double paneBest = 1e300;
    for (int round = 0; round < (deckOnly ? 0 : 3); ++round) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<DJ::Analysis> found;
        for (const QUrl& f : files)
            found.push_back(DJ::analyse(f));
        loopBest = std::min(loopBest, seconds(t0));

        QEventLoop wait;
        const auto done = QObject::connect(pane, &DJTab::analysisFinished, &wait, &QEventLoop::quit);
        t0 = std::chrono::steady_clock::now();
        pane->analyseOrStop();
        wait.exec();
        paneBest = std::min(paneBest, seconds(t0));
        QObject::disconnect(done);
        if (pane->set().size() != std::size_t(tracks)) {
            std::fprintf(stderr, "the pane read %d tracks\n", int(pane->set().size()));
            return 1;
        }
    }
    if (deckOnly) {
        std::vector<DJ::Analysis> set;
        for (const QUrl& f : files)
            set.emplace_back(f, f.fileName(), 120, DJ::Key{9, true}, 0.5, 240);
        pane->adopt(set);
    }
    std::printf("reading %d four-minute WAV tracks: DJ::analyse in a loop %.2f s, through the pane %.2f s\n", tracks,
                loopBest, paneBest);

    // ---- 1. The deck and curve during a render ----------------------------
    pane->setRenderer([](const std::vector<DJ::Analysis>& set, const DJ::MixSettings&, const QString&,
                         const DJ::Progress& progress, const StopToken& stop) -> DJ::Mix {
        // A track begun every four seconds, about what the renderer manages
        // with four-minute tracks; the stop is looked at every 50 ms.
        for (int tick = 0; !stop.wait(50); ++tick) {
            const int n = int(set.size());
            if (tick % 80 == 0)
                progress(double(tick / 80 % n) / n, set[std::size_t(tick / 80 % n)].title);
        }
        throw Stopped();
    });
    pane->renderOrStop();
    if (!pane->isRendering()) {
        std::fprintf(stderr, "no render started\n");
        return 1;
    }
    Bench::CpuShare with, without;
    for (int slice = 0; slice < 2 * slicesEach; ++slice) {
        const bool on = slice % 2 == 0;
        pane->deck()->setVisible(on);
        pane->curve()->setVisible(on);
        spin(settleMs);
        (on ? with : without).measure(sliceSeconds * 1000);
    }
    pane->deck()->show();
    pane->curve()->show();
    QEventLoop wait;
    QObject::connect(pane, &DJTab::renderFinished, &wait, &QEventLoop::quit);
    pane->renderOrStop();
    wait.exec();

    const double added = with.share() - without.share();
    std::printf("render running, %d s each way, whole-process CPU: deck and curve shown %.4f of a core, hidden %.4f\n",
                sliceSeconds * slicesEach, with.share(), without.share());
    std::printf("goals: deck and curve add under 0.05 of a core; the pane reads at most 1.05 x the loop\n");
    std::printf("added by deck+curve (share of a core), read ratio pane/loop:\n");
    std::printf("%.4f %.3f\n", added, loopBest > 0 ? paneBest / loopBest : 0.0);
    std::fflush(stdout);
    return 0;
}
