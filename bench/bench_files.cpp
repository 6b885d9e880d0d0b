// The files pane on a save folder of 2,000 tracks, each with a 600 × 600
// JPEG cover: time to the first painted grid and list, time until every
// thumbnail of the first pass is in, and the longest stall of the main thread
// while thumbnails are made.
//
// Peers, measured in the same run on the same folder (warm cache, rounds
// alternating, medians compared):
// - first paint: a QDir listing of the folder into a QListWidget, shown until
//   its first paint;
// - thumbnails: the covers the pane's first pass asked for (the tiles in view
//   and 40 rows below them, from the first) decoded one after another on one
//   thread with QImageReader at the box the pane asked for.
//
// Last line: grid first paint ÷ peer, list first paint ÷ peer, thumbnails ÷
// peer.
#include "BenchMachine.h"
#include "BenchFiles.h"
#include "files/BrowserTab.h"
#include "files/KeyedCollectionView.h"
#include "files/Thumbnailer.h"
#include "service/Session.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QListWidget>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using Bench::median;

// A cover with some texture, so the JPEG is as busy as a real one.
QByteArray cover(int seed)
{
    QImage image(600, 600, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 600, 600);
    g.setColorAt(0, QColor::fromHsv(seed * 45 % 360, 200, 230));
    g.setColorAt(1, QColor::fromHsv((seed * 45 + 120) % 360, 220, 90));
    p.fillRect(image.rect(), g);
    QRandomGenerator rng(quint32(seed + 1));
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 60; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromHsv(rng.bounded(360), 150, 255, 90));
        p.drawEllipse(QPointF(rng.bounded(600), rng.bounded(600)), rng.bounded(10, 120), rng.bounded(10, 120));
    }
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 88);
    return bytes;
}

using Bench::write;

// Flags the first paint of a widget.
struct PaintWatch : QObject {
    bool painted = false;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

// Runs the event loop until `done`, and answers the longest gap between two
// ticks of a 2 ms timer meanwhile: how long the main thread was held.
template <typename Done>
double spinMeasuringStalls(Done done)
{
    QElapsedTimer gap;
    gap.start();
    double longest = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(2);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest = std::max(longest, gap.nsecsElapsed() / 1e6);
        gap.restart();
    });
    tick.start();
    while (!done())
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    longest = std::max(longest, gap.nsecsElapsed() / 1e6);
    return longest;
}

} // namespace

int main(int argc, char** argv)
{
    Bench::printMachine("bench_files");
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QDir().mkpath(home.path() + "/runtime");
    QFile::setPermissions(home.path() + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (home.path() + "/runtime").toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication::setOrganizationName("Veloran");
    QApplication::setApplicationName("Veloran");
    QApplication app(argc, argv);

    const QString root = home.path() + "/Library";
    QDir().mkpath(root);
    std::vector<QByteArray> covers;
    for (int i = 0; i < 8; ++i)
        covers.push_back(cover(i));
    qint64 coverBytes = 0;
    for (int i = 1; i <= 2000; ++i) {
        const QString stem = root + QString::asprintf("/Track %04d", i);
        const QByteArray& art = covers[size_t(i % 8)];
        coverBytes += art.size();
        if (!write(stem + ".jpg", art) || !write(stem + ".mp3", QByteArray(256, 'x')))
            return 1;
    }
    std::printf("folder: 2000 tracks, 4000 files, covers 600x600 JPEG of %.0f kB on average\n",
                coverBytes / 2000.0 / 1024.0);
    Session::shared().setDestination(QUrl::fromLocalFile(root));
    const QSize windowSize(1100, 820);

    const int rounds = 7;
    std::vector<double> grid, list, peerPaint, thumbs, peerThumbs;
    double stall = 0, scrollStall = 0;
    int asked = 0, decoded = 0;
    QSize box;
    for (int r = 0; r < rounds; ++r) {
        // Ours, grid: built, shown, first paint; then the pass's pictures.
        {
            QElapsedTimer t;
            t.start();
            auto* pane = new BrowserTab;
            PaintWatch watch;
            pane->grid()->viewport()->installEventFilter(&watch);
            pane->resize(windowSize);
            pane->show();
            while (!watch.painted)
                QApplication::processEvents(QEventLoop::AllEvents, 5);
            grid.push_back(t.nsecsElapsed() / 1e6);
            Thumbnailer* maker = pane->thumbnailer();
            stall = std::max(stall, spinMeasuringStalls([maker] { return maker->outstanding() == 0; }));
            thumbs.push_back(t.nsecsElapsed() / 1e6);
            asked = maker->asked();
            box = maker->lastBox();

            // A scroll to the middle: one pass once it settles; the main
            // thread is watched until its pictures are in.
            const int before = pane->thumbnailPasses();
            pane->grid()->verticalScrollBar()->setValue(pane->grid()->verticalScrollBar()->maximum() / 2);
            scrollStall = std::max(scrollStall, spinMeasuringStalls([&] {
                return pane->thumbnailPasses() > before && maker->outstanding() == 0;
            }));
            delete pane;
        }
        // Ours, list.
        {
            QElapsedTimer t;
            t.start();
            auto* pane = new BrowserTab;
            pane->setMode(BrowserTab::Mode::list);
            PaintWatch watch;
            pane->table()->viewport()->installEventFilter(&watch);
            pane->resize(windowSize);
            pane->show();
            while (!watch.painted)
                QApplication::processEvents(QEventLoop::AllEvents, 5);
            list.push_back(t.nsecsElapsed() / 1e6);
            delete pane;
        }
        // Peer, first paint: the names into a plain list widget.
        {
            QElapsedTimer t;
            t.start();
            auto* view = new QListWidget;
            view->addItems(QDir(root).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name));
            PaintWatch watch;
            view->viewport()->installEventFilter(&watch);
            view->resize(windowSize);
            view->show();
            while (!watch.painted)
                QApplication::processEvents(QEventLoop::AllEvents, 5);
            peerPaint.push_back(t.nsecsElapsed() / 1e6);
            delete view;
        }
        // Peer, thumbnails: the same covers one after another.
        {
            QElapsedTimer t;
            t.start();
            decoded = 0;
            for (int i = 1; i <= asked; ++i) {
                QImageReader reader(root + QString::asprintf("/Track %04d.jpg", i));
                QSize size = reader.size();
                size.scale(box, Qt::KeepAspectRatio);
                reader.setScaledSize(size);
                if (!reader.read().isNull())
                    ++decoded;
            }
            peerThumbs.push_back(t.nsecsElapsed() / 1e6);
        }
    }
    if (asked < 1 || decoded != asked) {
        std::fprintf(stderr, "the pane's first pass asked for %d pictures and the peer decoded %d of them\n", asked,
                     decoded);
        return 1;
    }
    const double g = median(grid), l = median(list), p = median(peerPaint), th = median(thumbs),
                 pt = median(peerThumbs);
    std::printf("first paint: grid %.1f ms, list %.1f ms; QDir into QListWidget %.1f ms\n", g, l, p);
    std::printf("first pass of %d thumbnails in %d x %d (from building the pane): %.1f ms; one thread of scaled decodes "
                "%.1f ms (%d worker threads)\n",
                asked, box.width(), box.height(), th, pt, std::max(2, QThread::idealThreadCount() - 1));
    std::printf("longest main-thread stall while thumbnails were made: %.1f ms (first pass), %.1f ms (after a "
                "scroll)\n",
                stall, scrollStall);
    std::printf("%.2f %.2f %.2f\n", g / p, l / p, th / pt);
    return 0;
}
