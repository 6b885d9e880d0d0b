// Planning the renames of a save folder, as the namer pane does at every
// reload and edit.
//
// The folder holds 2,000 tracks of four files each (audio, artwork, lyrics
// sidecar, timed lyrics), the sidecars of about 1.5 kB with a title, tags
// and verses; a quarter of the titles are placeholders, so their names come
// from the stem or the lyrics' hook. Ours: TrackNamer::plan with a numbered
// pattern (listing, every sidecar read and parsed, titles, safe names, clash
// numbering, files sorted). Peer: what any plan must do at least, the same
// folder read by Library::read plus a plain QFile read of each sidecar. Both
// run alternately on a warm cache; the median of each is compared.
//
// Last line: median time of the plan ÷ median time of the listing and reads.
#include "BenchMachine.h"
#include "NamingFolder.h"
#include "files/TrackNamer.h"
#include "service/Library.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>


int main(int argc, char** argv)
{
    Bench::printMachine("bench_naming");
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString root = dir.path();

    qint64 sidecarBytes = 0;
    const int files = Bench::writeNamingFolder(root, &sidecarBytes);
    if (files < 0)
        return 1;
    std::printf("folder: %d files, sidecars %.1f kB on average\n", files, sidecarBytes / 2000.0 / 1024.0);

    const int rounds = 15;
    std::vector<double> ours, peer;
    qsizetype planned = 0, read = 0;
    TrackNamer::plan(root, "numbered"); // warm the caches for both
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        const QList<TrackNamer::Rename> plan = TrackNamer::plan(root, "numbered");
        ours.push_back(t.nsecsElapsed() / 1e6);
        planned = plan.size();

        t.restart();
        const Library::Contents contents = Library::read(root);
        qint64 bytes = 0;
        for (const Library::Entry& entry : contents.tracks()) {
            const QList<QUrl> lyrics = entry.files.value(Library::Asset::lyrics);
            if (lyrics.isEmpty())
                continue;
            QFile f(lyrics.first().toLocalFile());
            if (f.open(QIODevice::ReadOnly))
                bytes += f.readAll().size();
        }
        peer.push_back(t.nsecsElapsed() / 1e6);
        read = contents.tracks().size();
        if (bytes != sidecarBytes)
            return 1;
    }
    if (planned != 2000 || read != 2000)
        return 1;
    const double o = Bench::median(ours), p = Bench::median(peer);
    std::printf("TrackNamer::plan: %lld renames, median %.2f ms (one reload)\n", (long long)planned, o);
    std::printf("Library::read + QFile read of each sidecar: %lld tracks, median %.2f ms\n", (long long)read, p);
    std::printf("%.2f\n", o / p);
    return 0;
}
