// One reload of the namer pane, as the main window does at each showing and
// the pane at every typed name, pattern change and file change.
//
// The save folder holds 2,000 tracks of four files each (audio, artwork,
// lyrics sidecar, timed lyrics) with sidecars of about 1.5 kB. Ours:
// NamerTab::reload on a shown pane 400 × 800 with the numbered pattern (the
// plan, the count line, the buttons, the table's rows) followed by a repaint
// of the table. Peer: TrackNamer::plan of the same folder on its own, the
// part no pane can skip. Alternately on a warm cache; medians compared.
//
// Last line: median reload and repaint ÷ median plan.
#include "BenchMachine.h"
#include "NamingFolder.h"
#include "files/NamerTab.h"
#include "service/Session.h"
#include "ui/PopUpButton.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTableView>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>


int main(int argc, char** argv)
{
    Bench::printMachine("bench_namerpane");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Nothing of the user's settings is read or written.
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toLocal8Bit());
    QApplication app(argc, argv);

    const QString root = home.path() + "/music";
    if (!QDir().mkpath(root))
        return 1;
    if (Bench::writeNamingFolder(root) < 0)
        return 1;
    Session::shared().setDestination(QUrl::fromLocalFile(root));

    NamerTab pane;
    pane.resize(400, 800);
    pane.show();
    pane.patternPicker()->setCurrentIndex(1); // "01 - Title"
    pane.reload();                            // warms the caches for both
    QCoreApplication::processEvents();

    const int rounds = 15;
    std::vector<double> ours, peer;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        pane.reload();
        pane.table()->viewport()->repaint();
        ours.push_back(t.nsecsElapsed() / 1e6);

        t.restart();
        const QList<TrackNamer::Rename> plan = TrackNamer::plan(root, "numbered");
        peer.push_back(t.nsecsElapsed() / 1e6);
        if (plan.size() != 2000 || pane.plan() != plan)
            return 1;
    }
    const double o = Bench::median(ours), p = Bench::median(peer);
    std::printf("NamerTab::reload + table repaint: %lld rows, median %.2f ms\n", (long long)pane.plan().size(), o);
    std::printf("TrackNamer::plan alone: median %.2f ms\n", p);
    std::printf("%.2f\n", o / p);
    return 0;
}
