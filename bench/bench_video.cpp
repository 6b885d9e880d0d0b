// Rendering a 3-minute MP3 into a 1080 × 1920 spectrum video with
// VideoEngine::render, beside ffmpeg drawing its showspectrum picture (scrolling,
// a new column every frame) into libx264 with the encoder set as ours sets it:
// the same bit rate, key-frame interval, profile, preset, x264 thread count, no
// B-frames and no look-ahead, plus AAC at 192 kbit/s over the whole band as
// the renderer codes it (its cutoff at half the sample rate; the encoder's
// own, lower at this rate, codes fewer bands: about a second less work on
// this track), on the same file in the same run. (showfreqs, which draws its
// bars slowly, would hold the peer back; x264's defaults of B-frames and
// look-ahead would make it do other work.)
// Each side runs as its own process, alternately, so wall time, CPU time
// (user + system, all threads) and peak resident memory (ru_maxrss) are
// measured the same way. Prints, per x264 preset, the real-time factor of
// both, the wall-time ratio and both peak RSS, then the line of CPU times.
//
// Most of either side's CPU goes to x264, and x264's share depends on the
// pictures (the peer's scroll, ours mostly stand still), so each side's x264
// is measured on its own frames: its video is decoded in one process and
// piped as raw YUV into another that encodes it with libx264 at the same
// settings and throws the stream away; that second process's CPU time, less
// that of one that only reads the pipe, is x264's. A side's work outside
// x264 is its CPU time less that: a small difference of two large figures,
// printed for finding where the time goes, but too unsteady from one round
// to the next to judge by. At the preset and thread count the renderer uses,
// the lines before the last hold the wall-time ratio, then the peak memory
// ratio, and the ratio of the work outside x264; the last line is the ratio
// of the whole processes' CPU time (user + system, all threads), with a goal
// of 0.85 ("goal missed" and exit status 3 above it). Each is the median of
// the rounds (three, or `--rounds n`).
//
//   bench_video                 the comparison
//   bench_video --presets a,b   the comparison at other presets too
//   bench_video --threads a,b   ours with that many x264 threads (0: x264's
//                               choice), each beside the peer with as many
//   bench_video --rounds n      n rounds (at least three) instead of three
//   bench_video --lengths a,b   first, ours alone on tracks of a, b ... seconds
//                               (the same sound, looped): peak memory per
//                               length, which stays flat however long the track
#include "video/VideoEngine.h"

#include "BenchFiles.h"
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

constexpr double cpuGoal = 0.85;
// Rounds of the comparison, at least; each figure printed last is their median.
constexpr int leastRounds = 3;
const char* const frameSize = "1080x1920";

// x264's settings as the renderer sets them, for ffmpeg's command line.
QStringList x264Settings(const QString& preset, const QString& threads)
{
    return {"-c:v", "libx264", "-profile:v", "high", "-preset", preset, "-b:v", "228096", "-g", "60", "-bf", "0",
            "-rc-lookahead", "0", "-threads:v", threads};
}

pid_t spawnWith(const QStringList& args, int in, int out, const QString& errFile)
{
    const Bench::ArgV argv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const QByteArray err = errFile.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, 2, err.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv.program(), &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The pictures of `video` piped as raw YUV into a second process that
// encodes them with x264 (or, `encode` false, only reads them): that second
// process's cost.
Cost pipedInto(const QString& video, const QString& preset, const QString& threads, bool encode, const QString& logs)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    const pid_t decoder = spawnWith({"ffmpeg", "-v", "error", "-i", video, "-map", "0:v", "-f", "rawvideo",
                                     "-pix_fmt", "yuv420p", "pipe:1"},
                                    -1, fds[1], logs + ".decode.log");
    const pid_t encoder = spawnWith(QStringList{"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                                "-video_size", frameSize, "-framerate", "30", "-i", "pipe:0"}
                                        + (encode ? x264Settings(preset, threads) : QStringList())
                                        + QStringList{"-f", "null", "-"},
                                    fds[0], -1, logs + ".encode.log");
    close(fds[0]);
    close(fds[1]);
    Cost cost;
    int status = 0, decoded = 0;
    rusage usage{};
    if (encoder > 0 && wait4(encoder, &status, 0, &usage) == encoder) {
        cost.cpuSeconds = Bench::cpuSecondsOf(usage);
        cost.maxRssKB = usage.ru_maxrss;
        cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (decoder > 0)
        waitpid(decoder, &decoded, 0);
    cost.ok = cost.ok && decoder > 0 && WIFEXITED(decoded) && WEXITSTATUS(decoded) == 0;
    return cost;
}

// x264 alone on the pictures of `video`: the encoding process's CPU time
// less that of one that only reads the same pictures from the pipe.
Cost x264Alone(const QString& video, const QString& preset, const QString& threads, const QString& logs)
{
    Cost encoded = pipedInto(video, preset, threads, true, logs);
    const Cost read = pipedInto(video, preset, threads, false, logs + "-read");
    encoded.ok = encoded.ok && read.ok;
    encoded.cpuSeconds -= read.cpuSeconds;
    return encoded;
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
                      VideoEngine::Look(), QString::fromLocal8Bit(argv[4]), StopToken());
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
    int rounds = leastRounds;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (QByteArray(argv[i]) == "--presets")
            presets = QString::fromLocal8Bit(argv[i + 1]).split(',', Qt::SkipEmptyParts);
        else if (QByteArray(argv[i]) == "--threads")
            threads = QString::fromLocal8Bit(argv[i + 1]).split(',', Qt::SkipEmptyParts);
        else if (QByteArray(argv[i]) == "--lengths")
            lengths = QString::fromLocal8Bit(argv[i + 1]).split(',', Qt::SkipEmptyParts);
        else if (QByteArray(argv[i]) == "--rounds")
            rounds = std::max(leastRounds, QByteArray(argv[i + 1]).toInt());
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
    double usedRatio = 0, usedMemory = 0, usedOutside = 0, usedCpu = 0;
    for (const QString& preset : presets) {
        const QString graph = "[0:a]showspectrum=s=1080x1920:slide=scroll:mode=combined:color=intensity:scale=log:"
                              "fscale=log:fps=30,format=yuv420p[v]";
        for (const QString& threadCount : threads) {
            const QString peerThreads = threadCount == "-1" ? QString(usedThreads) : threadCount;
            // Rounds, each side's x264 alone right after it, so the two share
            // the machine's load of the moment; each figure is the median of
            // the rounds (x264's CPU time alone moves by several seconds from
            // one run to the next, and the work outside it is a difference).
            const QString label = threadCount == "-1" ? preset : preset + "/" + threadCount;
            std::vector<double> ratios, memories, outsides, cpus;
            for (int round = 0; round < rounds; ++round) {
                const Cost ours = spawn({self, "--render", song, art, dir.filePath("ours.mp4"), preset, threadCount},
                                        dir.filePath("ours.log"));
                const Cost ourX264 = ours.ok ? x264Alone(dir.filePath("ours.mp4"), preset, peerThreads,
                                                         dir.filePath("ours-x264"))
                                             : Cost{};
                const Cost peer = spawn(QStringList{"ffmpeg", "-v", "error", "-y", "-i", song, "-filter_complex", graph,
                                                     "-map", "[v]", "-map", "0:a"}
                                            + x264Settings(preset, peerThreads)
                                            + QStringList{"-c:a", "aac", "-b:a", "192k", "-cutoff", "22050", "-ar",
                                                          "44100", "-ac", "2", dir.filePath("peer.mp4")},
                                        dir.filePath("peer.log"));
                if (!ours.ok || !peer.ok) {
                    std::printf("%s: a side failed (ours %d, peer %d)\n", qPrintable(preset), ours.ok, peer.ok);
                    return 1;
                }
                const Cost peerX264 = x264Alone(dir.filePath("peer.mp4"), preset, peerThreads, dir.filePath("peer-x264"));
                if (!ourX264.ok || !peerX264.ok) {
                    std::printf("%s: x264 alone failed (ours %d, peer %d)\n", qPrintable(preset), ourX264.ok,
                                peerX264.ok);
                    return 1;
                }
                const double ratio = ours.seconds / peer.seconds;
                const double memory = double(ours.maxRssKB) / double(std::max(peer.maxRssKB, 1L));
                ratios.push_back(ratio);
                memories.push_back(memory);
                std::printf("%-12s ours %.1f s (%.2fx real time, %ld MB peak)  peer %.1f s (%.2fx real time, %ld MB peak, "
                            "%s x264 threads)  time ratio %.3f  RSS ratio %.3f  load %.1f\n",
                            qPrintable(label), ours.seconds, trackSeconds / ours.seconds, ours.maxRssKB / 1024,
                            peer.seconds, trackSeconds / peer.seconds, peer.maxRssKB / 1024, qPrintable(peerThreads),
                            ratio, memory, loadAverage());
                const double ourOutside = ours.cpuSeconds - ourX264.cpuSeconds;
                const double peerOutside = peer.cpuSeconds - peerX264.cpuSeconds;
                const double outside = ourOutside / std::max(peerOutside, 1e-3);
                outsides.push_back(outside);
                const double cpu = ours.cpuSeconds / std::max(peer.cpuSeconds, 1e-3);
                cpus.push_back(cpu);
                std::printf("%-12s CPU ours %.1f s (x264 alone %.1f s, the rest %.1f s)  peer %.1f s (x264 alone %.1f s, "
                            "the rest %.1f s)  CPU ratio %.3f  work outside x264 ratio %.3f  load %.1f\n",
                            qPrintable(label), ours.cpuSeconds, ourX264.cpuSeconds, ourOutside, peer.cpuSeconds,
                            peerX264.cpuSeconds, peerOutside, cpu, outside, loadAverage());
                std::fflush(stdout);
            }
            const double ratio = Bench::median(ratios);
            const double memory = Bench::median(memories);
            const double outside = Bench::median(outsides);
            const double cpu = Bench::median(cpus);
            std::printf("%-12s medians of %d rounds: time ratio %.3f  RSS ratio %.3f  CPU ratio %.3f  work outside x264 "
                        "ratio %.3f\n",
                        qPrintable(label), rounds, ratio, memory, cpu, outside);
            if ((preset == usedPreset && threadCount == "-1") || usedRatio == 0) {
                usedRatio = ratio;
                usedMemory = memory;
                usedOutside = outside;
                usedCpu = cpu;
            }
        }
    }
    std::printf("time ratio, then peak memory ratio (ours ÷ peer):\n");
    std::printf("%.3f %.3f\n", usedRatio, usedMemory);
    std::printf("work outside x264 (CPU time less x264's on the same frames), ours ÷ peer:\n");
    std::printf("%.3f\n", usedOutside);
    const bool missed = usedCpu > cpuGoal;
    if (missed)
        std::printf("goal missed: CPU time over %.2f of the peer's\n", cpuGoal);
    std::printf("CPU time of the whole process (user + system, all threads), ours ÷ peer, median of %d rounds:\n", rounds);
    std::printf("%.3f\n", usedCpu);
    return missed ? 3 : 0;
}
