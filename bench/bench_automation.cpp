// A pipeline run over "This folder" with the rename and tag stages on.
//
// The folder holds 2,000 tracks: a short MP3 (made once by the ffmpeg
// command line, half a second of tone) and a lyrics sidecar each, under
// numbered stems. Ours: PipelineRun::exec (the folder read into tracks with
// their sidecars, the names, the whole-track renames with the clip record,
// "Tracklist.txt", then a tag per MP3 found through one listing of the
// folder). Peer: the least any such run does, a loop over the same folder
// read by Library::read, each sidecar parsed, TrackNamer::name, a plain
// rename(2) of both files and Tags::write with the same record. Each round
// works on a fresh copy of the folder (the copy is not timed); the rounds
// alternate and the medians are compared.
//
// Last line: median time of the run ÷ median time of the plain loop.
#include "BenchMachine.h"
#include "BenchFiles.h"
#include "automation/PipelineRun.h"
#include "files/TrackNamer.h"
#include "service/Engine.h"
#include "service/Library.h"
#include "service/Tags.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int trackCount = 2000;

using Bench::median;

using Bench::write;

bool fill(const QString& folder, const QByteArray& mp3)
{
    if (!QDir().mkpath(folder))
        return false;
    for (int i = 1; i <= trackCount; ++i) {
        const QString stem = folder + QString::asprintf("/%04d - take %d", i, i);
        const QByteArray sidecar = "Title: Night Drive " + QByteArray::number(i) + "\nTags: synthwave, retro\n\nheadlights on the water\nwe drive all night\n";
        if (!write(stem + ".mp3", mp3) || !write(stem + " lyrics.txt", sidecar))
            return false;
    }
    return true;
}

// The plain loop: the same names, moves and tags, nothing else.
int plainLoop(const QString& folder)
{
    const QList<Library::Entry> tracks = Library::read(folder).tracks();
    const QString album = QFileInfo(folder).fileName();
    int tagged = 0;
    for (int i = 0; i < tracks.size(); ++i) {
        const Library::Entry& entry = tracks[i];
        QFile f(entry.files.value(Library::Asset::lyrics).value(0).toLocalFile());
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        const TrackNamer::Source source = TrackNamer::source(QString::fromUtf8(f.readAll()), entry.name);
        const QString name = TrackNamer::name(TrackNamer::Source(source.title, source.lyrics, source.tags, QString()), i, "clean");
        const QString stem = Engine::safeName(name, QStringLiteral("Track ") + QString::number(i + 1));
        const QString mp3 = folder + "/" + stem + ".mp3";
        if (std::rename(QFile::encodeName(folder + "/" + entry.name + ".mp3").constData(), QFile::encodeName(mp3).constData()) != 0
            || std::rename(QFile::encodeName(folder + "/" + entry.name + " lyrics.txt").constData(),
                           QFile::encodeName(folder + "/" + stem + " lyrics.txt").constData()) != 0)
            return -1;
        Tags::Metadata meta;
        meta.title = stem;
        meta.album = album;
        meta.genre = source.tags;
        meta.trackNumber = i + 1;
        meta.trackTotal = int(tracks.size());
        meta.lyrics = source.lyrics;
        if (!Tags::write(meta, mp3))
            ++tagged;
    }
    return tagged;
}

} // namespace

int main(int argc, char** argv)
{
    Bench::printMachine("bench_automation");
    QCoreApplication app(argc, argv);
    // In memory where there is a RAM disk, so the disk's flushes (the same on
    // both sides) do not drown the difference.
    const bool ram = QFileInfo(QStringLiteral("/dev/shm")).isWritable();
    QTemporaryDir dir(ram ? QStringLiteral("/dev/shm/veloran-bench-XXXXXX") : QDir::tempPath() + QStringLiteral("/veloran-bench-XXXXXX"));
    if (!dir.isValid())
        return 1;
    const QString tone = dir.path() + "/tone.mp3";
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", { "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "0.5", "-c:a", "libmp3lame", "-b:a", "96k", tone });
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
        return 1;
    QFile toneFile(tone);
    if (!toneFile.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray mp3 = toneFile.readAll();
    std::printf("folder: %d tracks, an MP3 of %lld bytes and a lyrics sidecar each, in %s\n", trackCount, (long long)mp3.size(),
                qPrintable(QFileInfo(dir.path()).absolutePath()));

    Engine engine;
    const int rounds = 7;
    std::vector<double> ours, peer;
    for (int r = 0; r < rounds; ++r) {
        const QString a = dir.path() + QString("/run%1/Album").arg(r);
        const QString b = dir.path() + QString("/loop%1/Album").arg(r);
        if (!fill(a, mp3) || !fill(b, mp3))
            return 1;

        PipelineRun::Settings settings;
        settings.source = PipelineRun::Source::folder;
        settings.config.destination = QUrl::fromLocalFile(a);
        settings.master = false;
        settings.video = false;
        PipelineRun run(engine, settings);
        QString tagNote;
        QElapsedTimer t;
        QStringList marks; // when each stage reported, for the breakdown line
        run.onStage = [&tagNote, &t, &marks](const QString& name, PipelineRun::State state, const QString& note) {
            if (name == PipelineRun::tagStage && state == PipelineRun::State::done)
                tagNote = note;
            if (state != PipelineRun::State::running)
                marks << QString::asprintf("%s %.0f", qPrintable(name), t.nsecsElapsed() / 1e6);
        };
        t.start();
        run.exec();
        ours.push_back(t.nsecsElapsed() / 1e6);
        if (tagNote != QString::number(trackCount) + " file(s)")
            return 1;
        if (r == rounds - 1)
            std::printf("last run, ms after its start when each stage ended: %s\n", qPrintable(marks.join(", ")));

        t.restart();
        const int tagged = plainLoop(b);
        peer.push_back(t.nsecsElapsed() / 1e6);
        if (tagged != trackCount)
            return 1;
        QDir(a).removeRecursively();
        QDir(b).removeRecursively();
    }
    const double o = median(ours), p = median(peer);
    std::printf("pipeline run (This folder, rename and tags): median %.1f ms\n", o);
    std::printf("plain loop (names, rename(2), Tags::write): median %.1f ms\n", p);
    std::printf("%.2f\n", o / p);
    return 0;
}
