// Tagging 1,000 MP3s.
//
// Each file is a 10-second MP3 made by ffmpeg with an old ID3v2.3 tag. Ours:
// a Tags::Batch of title, artist, album, genre, track "n/1000", lyrics and a
// 60 kB cover, as the tag stage writes them: each file written beside
// itself, flushed to disk (a few flushes at once) and renamed into place,
// then the folder flushed once before the batch is done (the flushes are
// most of the time on a loaded disk; a reference line shows what they cost
// one after another). Peer: mutagen
// (python3) writing the same seven frames as ID3v2.4 to a second copy of the
// same files, each file then flushed to disk (fdatasync), and the folder
// once at the end, so both sides leave the same on disk when they finish;
// timed inside Python so the interpreter's start is not counted. Both start
// from identical copies. For reference, mutagen is also run on a third copy
// without the flushes (its own way), and each side's peak memory is printed.
//
// Last line: our time ÷ mutagen's time, both synced; above 1.2 it says
// "goal missed" and exits with 3.
#include "service/Tags.h"

#include "BenchMachine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int fileCount = 1000;
constexpr double goal = 1.2;

const char* peerScript = R"PY(
import os, sys, time
from mutagen.id3 import ID3, TIT2, TPE1, TALB, TCON, TRCK, USLT, APIC
folder, count = sys.argv[1], int(sys.argv[2])
cover = open(sys.argv[3], "rb").read()
lyrics = open(sys.argv[4], encoding="utf-8").read()
synced = sys.argv[5] == "sync"
start = time.perf_counter()
for i in range(count):
    path = "%s/%04d.mp3" % (folder, i)
    tag = ID3()
    tag.add(TIT2(encoding=3, text="Song number %d" % (i + 1)))
    tag.add(TPE1(encoding=3, text="Suno AI"))
    tag.add(TALB(encoding=3, text="Benchmark Album"))
    tag.add(TCON(encoding=3, text="Synthwave"))
    tag.add(TRCK(encoding=3, text="%d/%d" % (i + 1, count)))
    tag.add(USLT(encoding=3, lang="eng", desc="", text=lyrics))
    tag.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="", data=cover))
    tag.save(path, v2_version=4, padding=lambda info: 512)
    if synced:
        fd = os.open(path, os.O_RDONLY)
        os.fdatasync(fd)
        os.close(fd)
if synced:
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    os.close(fd)
elapsed = time.perf_counter() - start
# The peak of this process alone (the resource module's figure starts from its parent's).
peak = [l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM:")]
print("%.6f %s" % (elapsed, peak[0] if peak else "0"))
)PY";

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QString pythonWithMutagen()
{
    for (const QString& candidate : {QStringLiteral("/usr/bin/python3"), QStandardPaths::findExecutable("python3")}) {
        if (candidate.isEmpty())
            continue;
        QProcess p;
        p.start(candidate, {"-c", "import mutagen"});
        if (p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
            return candidate;
    }
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Bench::printMachine("bench_tags");
    const QString python = pythonWithMutagen();
    if (python.isEmpty()) {
        std::fprintf(stderr, "python3 with mutagen is needed\n");
        return 1;
    }
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString source = dir.filePath("source.mp3");
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=10", "-c:a",
                            "libmp3lame", "-b:a", "128k", "-id3v2_version", "3", "-metadata", "title=Old title",
                            "-metadata", "artist=Old artist", source});
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray mp3 = in.readAll();

    QByteArray cover(60 * 1024, 0);
    QRandomGenerator generator(7);
    for (char& c : cover)
        c = char(generator.bounded(256));
    cover[0] = char(0xFF);
    cover[1] = char(0xD8);
    QString lyrics;
    for (int i = 0; i < 40; ++i)
        lyrics += QStringLiteral("Line %1 of the song, sung with feeling\n").arg(i + 1);
    const QString coverPath = dir.filePath("cover.jpg");
    const QString lyricsPath = dir.filePath("lyrics.txt");
    if (!writeFile(coverPath, cover) || !writeFile(lyricsPath, lyrics.toUtf8()))
        return 1;

    const QString oursDir = dir.filePath("ours");
    const QString peerDir = dir.filePath("peer");
    const QString unsyncedDir = dir.filePath("unsynced");
    for (const QString& d : {oursDir, peerDir, unsyncedDir})
        QDir().mkpath(d);
    for (int i = 0; i < fileCount; ++i) {
        const QString name = QString::asprintf("/%04d.mp3", i);
        if (!writeFile(oursDir + name, mp3) || !writeFile(peerDir + name, mp3) || !writeFile(unsyncedDir + name, mp3))
            return 1;
    }
    std::printf("%d files of %lld bytes each\n", fileCount, (long long)mp3.size());

    QElapsedTimer t;
    t.start();
    Tags::Batch batch;
    for (int i = 0; i < fileCount; ++i) {
        Tags::Metadata meta;
        meta.title = QStringLiteral("Song number %1").arg(i + 1);
        meta.album = QStringLiteral("Benchmark Album");
        meta.genre = QStringLiteral("Synthwave");
        meta.trackNumber = i + 1;
        meta.trackTotal = fileCount;
        meta.lyrics = lyrics;
        meta.artwork = cover;
        if (const auto failure = batch.write(meta, oursDir + QString::asprintf("/%04d.mp3", i))) {
            std::fprintf(stderr, "%s\n", qPrintable(failure->message()));
            return 1;
        }
    }
    if (const Tags::Batch::Finished finished = batch.finish(); !finished.files.isEmpty() || finished.folder) {
        std::fprintf(stderr, "%s\n", qPrintable(finished.folder ? finished.folder->message()
                                                                : finished.files.front().failure.message()));
        return 1;
    }
    const double ours = t.nsecsElapsed() / 1e9;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long oursPeakKB = usage.ru_maxrss;

    // mutagen's time and peak memory (kB), or nothing when it failed.
    const auto mutagen = [&](const QString& folder, const char* mode) -> std::pair<double, long> {
        QProcess peer;
        peer.start(python, {"-c", peerScript, folder, QString::number(fileCount), coverPath, lyricsPath, mode});
        if (!peer.waitForFinished(900000) || peer.exitCode() != 0) {
            std::fprintf(stderr, "mutagen failed: %s\n", peer.readAllStandardError().constData());
            return {0, 0};
        }
        const QList<QByteArray> words = peer.readAllStandardOutput().simplified().split(' ');
        return {words.value(0).toDouble(), words.value(1).toLong()};
    };
    const auto [theirs, theirPeakKB] = mutagen(peerDir, "sync");
    const auto [unsynced, unsyncedPeakKB] = mutagen(unsyncedDir, "nosync");
    if (theirs <= 0 || unsynced <= 0)
        return 1;

    // For reference: what the flushes to disk alone cost for files of that
    // size (write, fdatasync, rename; the folder once at the end), which
    // mutagen's in-place rewrite skips.
    const QString syncDir = dir.filePath("sync");
    QDir().mkpath(syncDir);
    const QByteArray tagged = [&] {
        QFile f(oursDir + "/0000.mp3");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    t.restart();
    for (int i = 0; i < fileCount; ++i) {
        const QString path = syncDir + QString::asprintf("/%04d.mp3", i);
        QFile f(path + ".tmp");
        if (!f.open(QIODevice::WriteOnly) || f.write(tagged) != tagged.size() || !f.flush()
            || ::fdatasync(f.handle()) != 0)
            return 1;
        f.close();
        if (std::rename(QFile::encodeName(path + ".tmp").constData(), QFile::encodeName(path).constData()) != 0)
            return 1;
    }
    {
        const int folder = ::open(QFile::encodeName(syncDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || ::fsync(folder) != 0)
            return 1;
        ::close(folder);
    }
    const double flushOnly = t.nsecsElapsed() / 1e9;

    std::printf("Tags::Batch (each file flushed to disk before its rename, a few at once, the folder once at the end): %.3f s, peak memory %.1f MB (the whole "
                "bench process)\n", ours, oursPeakKB / 1024.0);
    std::printf("mutagen, each file flushed to disk (fdatasync) after its save, the folder once at the end: %.3f s, peak memory %.1f MB (the "
                "Python process)\n", theirs, theirPeakKB / 1024.0);
    std::printf("(reference: mutagen without the flush, its own way: %.3f s, peak memory %.1f MB)\n", unsynced,
                unsyncedPeakKB / 1024.0);
    std::printf("(reference: write + fdatasync + rename of the same bytes, the folder once, no tagging: %.3f s)\n",
                flushOnly);
    const double ratio = ours / theirs;
    if (ratio > goal)
        std::printf("goal missed (%.1f)\n", goal);
    std::printf("synced writes on both sides, time ratio (ours ÷ mutagen), goal <= %.1f:\n", goal);
    std::printf("%.2f\n", ratio);
    return ratio > goal ? 3 : 0;
}
