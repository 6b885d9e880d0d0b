// Reading a save folder of 10,000 files into tracks.
//
// The folder holds 2,480 tracks of four files each (audio, artwork, lyrics,
// timed lyrics), 60 loose files of no known kind and 20 subfolders. Ours:
// Library::read (listing, sizes and dates, kinds, track keys, grouping, the
// file manager's order). Peer: the listing `ls -l` reads, through QDir: every
// entry with its size, its date and whether it is a folder (unsorted, the
// same attributes we read). For reference, the bare listing `ls -f` gives
// (names alone). All run alternately on a warm cache; the medians are
// compared.
//
// Last line: median time of Library::read ÷ median time of the QDir listing
// with sizes and dates.
#include "BenchFiles.h"
#include "BenchMachine.h"
#include "service/Library.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using Bench::median;

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Bench::printMachine("bench_library");
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString root = dir.path();

    int files = 0;
    for (int i = 1; i <= 2480; ++i) {
        const QString stem = root + QString::asprintf("/%03d - Song number %d", i, i);
        for (const QString& suffix : {QStringLiteral(".mp3"), QStringLiteral(".jpg"), QStringLiteral(" lyrics.txt"),
                                      QStringLiteral(".lrc")}) {
            QFile f(stem + suffix);
            if (!f.open(QIODevice::WriteOnly))
                return 1;
            f.write(QByteArray(16 + (i % 7), 'x'));
            ++files;
        }
    }
    for (int i = 0; i < 60; ++i) {
        QFile f(root + QString::asprintf("/notes %d.pdf", i));
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        ++files;
    }
    for (int i = 0; i < 20; ++i) {
        QDir(root).mkpath(QString::asprintf("Album %d/inner", i));
        ++files;
    }
    std::printf("folder: %d entries\n", files);

    const int rounds = 15;
    std::vector<double> ours, peer, bare;
    qsizetype tracks = 0, names = 0;
    Library::read(root); // warm the caches for both
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        const Library::Contents c = Library::read(root);
        ours.push_back(t.nsecsElapsed() / 1e6);
        tracks = c.tracks().size();

        // The peer: the listing with the same attributes we read.
        t.restart();
        qint64 sum = 0;
        const QFileInfoList infos = QDir(root).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted);
        for (const QFileInfo& info : infos)
            sum += info.size() + info.lastModified().toMSecsSinceEpoch() % 2 + info.isDir();
        peer.push_back(t.nsecsElapsed() / 1e6);
        names = infos.size();
        if (sum < 0)
            return 1;

        // For reference only: the bare names.
        t.restart();
        const QStringList listed = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted);
        bare.push_back(t.nsecsElapsed() / 1e6);
        if (listed.size() != names)
            return 1;
    }
    const double o = median(ours), p = median(peer);
    std::printf("Library::read: %lld tracks + folders, median %.2f ms\n", (long long)tracks, o);
    std::printf("QDir listing with sizes, dates and folder test (ls -l style): %lld entries, median %.2f ms\n",
                (long long)names, p);
    std::printf("(reference: the bare QDir listing of names, ls -f style, median %.2f ms)\n", median(bare));
    std::printf("time ratio (ours ÷ the listing with sizes and dates):\n");
    std::printf("%.2f\n", o / p);
    return 0;
}
