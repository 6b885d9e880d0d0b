// Rendering a 3-minute MP3 into a 1080 × 1920 spectrum video with
// VideoEngine::render, beside ffmpeg drawing its showspectrum picture (scrolling,
// a new column every frame) into libx264 with the encoder set as ours sets it:
// the same bit rate, key-frame interval, profile, preset, x264 thread count, no
// B-frames and no look-ahead, plus AAC at 192 kbit/s, on the same file in the
// same run. (showfreqs, which draws its bars slowly, would hold the peer back;
// x264's defaults of B-frames and look-ahead would make it do other work.)
// Each side runs as its own process, alternately, so wall time and peak
// resident memory (ru_maxrss) are measured the same way. Prints, per x264
// preset, the real-time factor of both, the wall-time ratio and both peak RSS;
// the last line is the wall-time ratio, then the peak memory ratio, at the
// preset and thread count the renderer uses.
//
//   bench_video                 the comparison
//   bench_video --presets a,b   the comparison at other presets too
//   bench_video --threads a,b   ours with that many x264 threads (0: x264's
//                               choice), each beside the peer with as many
//   bench_video --lengths a,b   first, ours alone on tracks of a, b ... seconds
//                               (the same sound, looped): peak memory per
//                               length, which stays flat however long the track
#include "video/VideoEngine.h"

#include "BenchMachine.h"
#include "BenchProcess.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

extern char** environ;

namespace {

constexpr double trackSeconds = 180;
const char* const usedPreset = "veryfast";
// The x264 threads the renderer starts when left to its own choice.
const char* const usedThreads = "3";

using Bench::Cost;
using Bench::spawn;

using Bench::loadAverage;

// Our side, in a process of its own.
int renderJob(int argc, char** argv)
{
    if (argc < 7)
        return 2;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv); // fonts for the frames
    VideoEngine engine;
    engine.setEncoderPreset(argv[5]);
    if (const int threads = QByteArray(argv[6]).toInt(); threads >= 0)
        engine.setEncoderThreads(threads);
    try {
        engine.render(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                      QStringLiteral("Midnight Over the Harbour"), QStringLiteral("The Lanterns"),
                      VideoEngine::Look(), QString::fromLocal8Bit(argv[4]));
    } catch (const VideoEngine::Failure& f) {
        std::fprintf(stderr, "%s\n", f.what());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && QByteArray(argv[1]) == "--render")
        return renderJob(argc, argv);
    QCoreApplication app(argc, argv);
    Bench::printMachine("bench_video");
    QStringList presets{usedPreset};
    QStringList threads{"-1"}; // the renderer's own choice
    QStringList lengths;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (QByteArray(argv[i]) == "--presets")
            presets = QString::fromLocal8Bit(argv[i + 1]).split(',', Qt::SkipEmptyParts);
        else if (QByteArray(argv[i]) == "--threads")
            threads = QString::fromLocal8Bit(argv[i + 1]).split(',', Qt::SkipEmptyParts);
        else if (QByteArray(argv[i]) == "--lengths")
            lengths = QString::fromLocal8Bit(argv[i + 1]).split(',', Qt::SkipEmptyParts);
    }

    QTemporaryDir dir;
    const QString song = dir.filePath("song.mp3");
    const QString art = dir.filePath("art.png");
    // A 3-minute stereo track: a pink-noise bed and two tones under a tremolo,
    // so the spectrum moves on every frame.
    Cost made = spawn({"ffmpeg", "-v", "error", "-y", "-filter_complex",
                       QString("anoisesrc=c=pink:r=44100:a=0.2:d=%1[n];sine=f=220:r=44100:d=%1[a];"
                               "sine=f=1375:r=44100:d=%1[b];[n][a][b]amix=inputs=3,volume=2,"
                               "tremolo=f=2:d=0.7,aformat=channel_layouts=stereo")
                           .arg(trackSeconds),
                       "-c:a", "libmp3lame", "-b:a", "320k", song},
                      dir.filePath("make.log"));
    made.ok = made.ok
        && spawn({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1000x1000", "-frames:v", "1", art},
                 dir.filePath("art.log"))
               .ok;
    if (!made.ok) {
        std::printf("could not make the input with ffmpeg\n");
        return 1;
    }
    const QString self = QCoreApplication::applicationFilePath();
    for (const QString& length : lengths) {
        const QString looped = dir.filePath("looped.mp3");
        const QStringList loop{"ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", song,
                               "-t", length, "-c:a", "libmp3lame", "-b:a", "320k", looped};
        const bool loopMade = spawn(loop, dir.filePath("looped.log")).ok;
        const QStringList render{self, "--render", looped, art, dir.filePath("long.mp4"), usedPreset, "-1"};
        const Cost ours = loopMade ? spawn(render, dir.filePath("long.log")) : Cost{};
        if (!ours.ok) {
            std::printf("%s s: could not render\n", qPrintable(length));
            return 1;
        }
        std::printf("%-8s s  ours %.1f s (%.2fx real time), %ld MB peak  load %.1f\n", qPrintable(length), ours.seconds,
                    length.toDouble() / ours.seconds, ours.maxRssKB / 1024, loadAverage());
        std::fflush(stdout);
    }
    double usedRatio = 0, usedMemory = 0;
    for (const QString& preset : presets) {
        const QString graph = "[0:a]showspectrum=s=1080x1920:slide=scroll:mode=combined:color=intensity:scale=log:"
                              "fscale=log:fps=30,format=yuv420p[v]";
        for (const QString& threadCount : threads) {
            const QString peerThreads = threadCount == "-1" ? QString(usedThreads) : threadCount;
            const Cost ours = spawn({self, "--render", song, art, dir.filePath("ours.mp4"), preset, threadCount},
                                    dir.filePath("ours.log"));
            const Cost peer = spawn({"ffmpeg", "-v", "error", "-y", "-i", song, "-filter_complex", graph, "-map",
                                     "[v]", "-map", "0:a", "-c:v", "libx264", "-profile:v", "high", "-preset", preset,
                                     "-b:v", "228096", "-g", "60", "-bf", "0", "-rc-lookahead", "0", "-threads:v",
                                     peerThreads, "-c:a", "aac", "-b:a", "192k", "-ar", "44100", "-ac", "2",
                                     dir.filePath("peer.mp4")},
                                    dir.filePath("peer.log"));
            if (!ours.ok || !peer.ok) {
                std::printf("%s: a side failed (ours %d, peer %d)\n", qPrintable(preset), ours.ok, peer.ok);
                return 1;
            }
            const double ratio = ours.seconds / peer.seconds;
            const double memory = double(ours.maxRssKB) / double(std::max(peer.maxRssKB, 1L));
            const QString label = threadCount == "-1" ? preset : preset + "/" + threadCount;
            std::printf("%-12s ours %.1f s (%.2fx real time, %ld MB peak)  peer %.1f s (%.2fx real time, %ld MB peak, "
                        "%s x264 threads)  time ratio %.3f  RSS ratio %.3f  load %.1f\n",
                        qPrintable(label), ours.seconds, trackSeconds / ours.seconds, ours.maxRssKB / 1024,
                        peer.seconds, trackSeconds / peer.seconds, peer.maxRssKB / 1024, qPrintable(peerThreads),
                        ratio, memory, loadAverage());
            std::fflush(stdout);
            if ((preset == usedPreset && threadCount == "-1") || usedRatio == 0) {
                usedRatio = ratio;
                usedMemory = memory;
            }
        }
    }
    std::printf("time ratio, then peak memory ratio (ours ÷ peer):\n");
    std::printf("%.3f %.3f\n", usedRatio, usedMemory);
    return 0;
}
