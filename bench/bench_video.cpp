// Rendering a 3-minute MP3 into a 1080 × 1920 spectrum video with
// VideoEngine::render, beside ffmpeg drawing its showfreqs spectrum into
// libx264 with the same bit rate, key-frame interval, profile and preset, plus
// AAC at 192 kbit/s, on the same file in the same run. Each side runs as its
// own process, so wall time and peak resident memory (ru_maxrss) are measured
// the same way. Prints, per x264 preset, the real-time factor of both, the
// wall-time ratio and both peak RSS; the last line is the wall-time ratio at
// the preset the renderer uses.
//
//   bench_video                 the comparison
//   bench_video --presets a,b   the comparison at other presets too
//   bench_video --threads a,b   ours with that many x264 threads (0: x264's
//                               choice), each beside the same peer run
#include "video/VideoEngine.h"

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

#include <chrono>
#include <cstdio>
#include <vector>

extern char** environ;

namespace {

constexpr double trackSeconds = 180;
const char* const usedPreset = "veryfast";

using Bench::Cost;
using Bench::spawn;

// The machine's load over the last minute, to read the figures by.
double loadAverage()
{
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = 0;
        std::fclose(f);
    }
    return load;
}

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
    QStringList presets{usedPreset};
    QStringList threads{"-1"}; // the renderer's own choice
    for (int i = 1; i + 1 < argc; i += 2) {
        if (QByteArray(argv[i]) == "--presets")
            presets = QString::fromLocal8Bit(argv[i + 1]).split(',', Qt::SkipEmptyParts);
        else if (QByteArray(argv[i]) == "--threads")
            threads = QString::fromLocal8Bit(argv[i + 1]).split(',', Qt::SkipEmptyParts);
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
    double usedRatio = 0;
    for (const QString& preset : presets) {
        const QString graph = "[0:a]showfreqs=s=1080x1920:mode=bar:ascale=log:fscale=log:win_size=2048:r=30,"
                              "format=yuv420p[v]";
        const Cost peer = spawn({"ffmpeg", "-v", "error", "-y", "-i", song, "-filter_complex", graph, "-map", "[v]",
                                 "-map", "0:a", "-c:v", "libx264", "-profile:v", "high", "-preset", preset, "-b:v",
                                 "228096", "-g", "60", "-c:a", "aac", "-b:a", "192k", "-ar", "44100", "-ac", "2",
                                 dir.filePath("peer.mp4")},
                                dir.filePath("peer.log"));
        for (const QString& threadCount : threads) {
            const Cost ours = spawn({self, "--render", song, art, dir.filePath("ours.mp4"), preset, threadCount},
                                    dir.filePath("ours.log"));
            if (!ours.ok || !peer.ok) {
                std::printf("%s: a side failed (ours %d, peer %d)\n", qPrintable(preset), ours.ok, peer.ok);
                return 1;
            }
            const double ratio = ours.seconds / peer.seconds;
            const QString label = threadCount == "-1" ? preset : preset + "/" + threadCount;
            std::printf("%-12s ours %.1f s (%.2fx real time, %ld MB peak)  peer %.1f s (%.2fx real time, %ld MB peak)  "
                        "time ratio %.3f  RSS ratio %.3f  load %.1f\n",
                        qPrintable(label), ours.seconds, trackSeconds / ours.seconds, ours.maxRssKB / 1024,
                        peer.seconds, trackSeconds / peer.seconds, peer.maxRssKB / 1024, ratio,
                        double(ours.maxRssKB) / double(peer.maxRssKB), loadAverage());
            std::fflush(stdout);
            if ((preset == usedPreset && threadCount == "-1") || usedRatio == 0)
                usedRatio = ratio;
        }
    }
    std::printf("%.3f\n", usedRatio);
    return 0;
}
