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
#include "files/TrackNamer.h"
#include "service/Library.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray sidecar(int i)
{
    const QByteArray title = (i % 4 == 0) ? QByteArray("Untitled") : "Night Drive number " + QByteArray::number(i);
    QByteArray text = "Title: " + title + "\nTags: synthwave, dreamy, female vocals\n\n";
    for (int verse = 0; verse < 3; ++verse) {
        text += "[Verse " + QByteArray::number(verse + 1) + "]\n";
        for (int line = 0; line < 6; ++line)
            text += "Under the neon lights we are running line " + QByteArray::number(line) + "\n";
        text += "\n[Chorus]\nhold me closer tonight\nhold me closer tonight\n\n";
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString root = dir.path();

    int files = 0;
    qint64 sidecarBytes = 0;
    for (int i = 1; i <= 2000; ++i) {
        const QString stem = root + QString::asprintf("/%03d - %s", i, i % 4 == 0 ? "Untitled" : "Night Drive");
        const QByteArray text = sidecar(i);
        sidecarBytes += text.size();
        if (!write(stem + QString::asprintf(" %d lyrics.txt", i), text)
            || !write(stem + QString::asprintf(" %d.mp3", i), QByteArray(64, 'x'))
            || !write(stem + QString::asprintf(" %d.jpg", i), QByteArray(64, 'x'))
            || !write(stem + QString::asprintf(" %d.lrc", i), QByteArray(64, 'x')))
            return 1;
        files += 4;
    }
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
    const double o = median(ours), p = median(peer);
    std::printf("TrackNamer::plan: %lld renames, median %.2f ms (one reload)\n", (long long)planned, o);
    std::printf("Library::read + QFile read of each sidecar: %lld tracks, median %.2f ms\n", (long long)read, p);
    std::printf("%.2f\n", o / p);
    return 0;
}
