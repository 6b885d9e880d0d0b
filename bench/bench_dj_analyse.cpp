// Track analysis of ten generated 4-minute stereo MP3s (a kick and click
// on every beat over pink noise and changing chords, ten tempos) with
// DJ::analyse, beside `aubio tempo` (aubio-tools) and `sox … | bpm`
// (bpm-tools) on the same files in the same run. Each file is timed best of
// three, the three tools interleaved, since the machine is shared. Our whole
// analysis reads the file itself; beside it, for information, decoding alone
// (Sound::read) and the analysis of decoded audio (DSP). Every
// tool's tempo is printed beside the truth, for information.
//
// Then the peak memory of one analysis of a 4-minute and of a 16-minute
// track, each in a process of its own (this program with --analyse), beside
// aubio's on the same files: the analysis holds only the last few thousand
// samples, so its memory should not grow with the track's length.
//
// Our analysis is timed twice: inside this process, and as a process of its
// own (this program with --analyse, linking the DJ engine alone, as a tool
// made of it would), the way the peers are timed: each started the same way
// (posix_spawn, sox and bpm joined by a pipe), wall time from the start to
// the exit of the last process, and the CPU time of all of them. The peer
// `sox | bpm` is two processes that run side by side (sox decodes while bpm
// analyses), so its wall time may use two cores. Ours decodes on one thread
// and hears on another the same way where the process may use two cores,
// and where it may use three or more decodes an MP3 on two threads in runs
// side by side and hears on a third. So ours and `sox | bpm` are timed once
// more with every process held to one core, and once more held to two (as
// many as the peer can use), and those ratios are printed too; aubio, one
// process, is timed held to two cores as well. The ratios to each peer are
// printed, wall and CPU time, with every core free too; the last line is the
// equal-core figure: our analysis as a process ÷ the faster peer as a
// process, every process held to the same two cores, wall time (goal at most
// 0.5: "goal missed" and exit status 3 above it). On a machine with one core
// to give, it is the all-core figure.
//
//   bench_dj_analyse                     the whole bench
//   bench_dj_analyse --analyse FILE [N]  analyses FILE N times (1), prints the result
//   bench_dj_analyse --make BPM SEED SECONDS RATE FILE   writes one such track as MP3
#include "BenchMachine.h"
#include "BenchProcess.h"
#include "dj/Analyse.h"
#include "audio/AudioFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <complex>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

namespace {

constexpr double rate = 44100;
constexpr double seconds = 240;
constexpr double pi = std::numbers::pi;

// `seconds` of stereo (four minutes unless given): the beat (the first of each bar loudest), pink
// noise at about -30 dB and a triad that changes every two bars.
Sound::Channels track(double bpm, unsigned seed, double length = seconds, double sampleRate = rate)
{
    const std::size_t n = std::size_t(sampleRate * length);
    Sound::Channels out(2, Sound::Channel(n, 0.0));
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0, 1);
    // Pink noise (Paul Kellet's filter), a little different on each side.
    for (auto& channel : out) {
        double b0 = 0, b1 = 0, b2 = 0;
        for (double& v : channel) {
            const double w = normal(random);
            b0 = 0.99765 * b0 + w * 0.0990460;
            b1 = 0.96300 * b1 + w * 0.2965164;
            b2 = 0.57000 * b2 + w * 1.0526913;
            v = 0.01 * (b0 + b1 + b2 + w * 0.1848);
        }
    }
    const double beat = 60 / bpm;
    const int roots[] = { 0, 5, 7, 9 };
    const int tonic = int(seed % 12);
    // Each partial as a rotating phasor, its step set when the chord changes.
    std::array<std::complex<double>, 9> phasor;
    std::array<std::complex<double>, 9> step;
    phasor.fill(1.0);
    int chordIndex = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / sampleRate;
        const int now = (int(t / (4 * beat)) / 2) % 4;
        if (now != chordIndex) {
            chordIndex = now;
            const int root = tonic + roots[now];
            std::size_t p = 0;
            for (int interval : { 0, 4, 7 })
                for (int h = 1; h <= 3; ++h, ++p)
                    step[p] = std::polar(1.0, 2 * pi * h * 220 * std::pow(2.0, (root + interval) / 12.0) / sampleRate);
        }
        double chord = 0;
        for (std::size_t p = 0; p < 9; ++p) {
            phasor[p] *= step[p];
            chord += 0.03 / double(p % 3 + 1) * phasor[p].imag();
        }
        out[0][i] += chord;
        out[1][i] += chord;
    }
    std::uniform_real_distribution<double> uniform(-1, 1);
    for (int k = 0;; ++k) {
        const auto start = std::size_t((0.3 + k * beat) * sampleRate);
        if (start >= n)
            break;
        const double gain = k % 4 == 0 ? 0.8 : 0.35;
        double phase = 0;
        for (std::size_t i = 0; i < std::size_t(0.15 * sampleRate) && start + i < n; ++i) {
            const double s = double(i) / sampleRate;
            phase += 2 * pi * (50 + 100 * std::exp(-s / 0.03)) / sampleRate;
            const double v = gain * (0.6 * std::sin(phase) * std::exp(-s / 0.05) + 0.4 * uniform(random) * std::exp(-s / 0.004));
            out[0][start + i] += v;
            out[1][start + i] += v;
        }
    }
    return out;
}

// This process's own peak resident memory (VmHWM), kB.
long peakKB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Timed {
    double seconds = 1e300;
    double cpu = 1e300;
    double bpm = 0;
};

// The text a tool wrote to `file`.
QString textOf(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// `aubio tempo -i file`: its last line holds the tempo ("128.00 bpm").
Timed aubio(const QString& file, const QString& out)
{
    const Bench::Cost c = Bench::spawn({ "aubio", "tempo", "-i", file }, QString(), out);
    Timed r;
    if (!c.ok)
        return r;
    r.seconds = c.seconds;
    r.cpu = c.cpuSeconds;
    const QStringList lines = textOf(out).split('\n', Qt::SkipEmptyParts);
    if (!lines.isEmpty())
        r.bpm = lines.last().split(' ').first().toDouble();
    return r;
}

// `first | second`: both started as Bench::spawn starts one (no shell,
// standard error to /dev/null), `first` reading /dev/null and `second`
// writing `out`, joined by a pipe; wall time from the first start to the
// last exit, CPU time of both.
Bench::Cost spawnPipeline(const QStringList& first, const QStringList& second, const QString& out)
{
    Bench::Cost cost;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return cost;
    const Bench::ArgV argv1(first), argv2(second);
    const QByteArray outFile = out.toLocal8Bit();
    posix_spawn_file_actions_t a1, a2;
    posix_spawn_file_actions_init(&a1);
    posix_spawn_file_actions_addopen(&a1, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&a1, pipeEnds[1], 1);
    posix_spawn_file_actions_addopen(&a1, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_init(&a2);
    posix_spawn_file_actions_adddup2(&a2, pipeEnds[0], 0);
    posix_spawn_file_actions_addopen(&a2, 1, outFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&a2, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t p1 = 0, p2 = 0;
    const bool started1 = posix_spawnp(&p1, argv1.program(), &a1, nullptr, argv1.data(), environ) == 0;
    const bool started2 = started1 && posix_spawnp(&p2, argv2.program(), &a2, nullptr, argv2.data(), environ) == 0;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    posix_spawn_file_actions_destroy(&a1);
    posix_spawn_file_actions_destroy(&a2);
    bool ok = started1 && started2;
    for (pid_t pid : { p1, p2 }) {
        if (pid <= 0)
            continue;
        int status = 0;
        rusage usage {};
        wait4(pid, &status, 0, &usage);
        cost.cpuSeconds += Bench::cpuSecondsOf(usage);
        cost.maxRssKB = std::max(cost.maxRssKB, long(usage.ru_maxrss));
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.ok = ok;
    return cost;
}

// `sox file -t raw -r 44100 -e float -c 1 - | bpm -m 70 -x 180`.
Timed bpmTools(const QString& file, const QString& out)
{
    const Bench::Cost c = spawnPipeline({ "sox", file, "-t", "raw", "-r", "44100", "-e", "float", "-c", "1", "-" },
                                        { "bpm", "-m", "70", "-x", "180" }, out);
    Timed r;
    if (!c.ok)
        return r;
    r.seconds = c.seconds;
    r.cpu = c.cpuSeconds;
    r.bpm = textOf(out).trimmed().toDouble();
    return r;
}

struct Ours {
    double decode = 1e300;
    double dsp = 1e300;
    double whole = 1e300;
    double bpm = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 3 && QByteArray(argv[1]) == "--analyse") {
        const int times = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 1;
        DJ::Analysis a;
        for (int i = 0; i < times; ++i)
            a = DJ::analyse(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[2])));
        std::printf("bpm %.17g phase %.17g downbeat %d cue-in %.17g key %d%s energy %.17g duration %.17g\n", a.bpm,
                    a.grid.phase, a.grid.downbeat, a.grid.cueIn, int(a.key.tonic), a.key.isMinor ? "m" : "", a.energy,
                    a.duration);
        return 0;
    }
    if (argc == 7 && QByteArray(argv[1]) == "--make") {
        // The track in a process of its own: bpm, seed, seconds, rate, file.
        const double r = std::atof(argv[5]);
        Sound::writeMP3(track(std::atof(argv[2]), unsigned(std::atoi(argv[3])), std::atof(argv[4]), r), r,
                         QString::fromLocal8Bit(argv[6]));
        return 0;
    }
    Bench::printMachine("bench_dj_analyse");
    QTemporaryDir dir;

    // Memory first, while this process is small: a child's peak counts the
    // pages of the process that started it, so it must not have grown yet.
    // The same music at 4 and at 16 minutes, each made in a child.
    const QString program = QCoreApplication::applicationFilePath();
    const QStringList lengths { "240", "960" };
    QStringList memoryFiles;
    for (const QString& length : lengths) {
        memoryFiles << dir.filePath("memory" + length + ".mp3");
        if (!Bench::spawn({ program, "--make", "124", "7", length, "44100", memoryFiles.last() }).ok) {
            std::printf("could not make %s\n", qPrintable(memoryFiles.last()));
            return 1;
        }
    }

    // Peak memory of one analysis in a process of its own (the most of two
    // runs), beside aubio's on the same file.
    std::vector<long> oursKB, aubioKB;
    for (const QString& file : memoryFiles) {
        long o = 0, p = 0;
        for (int run = 0; run < 2; ++run) {
            const Bench::Cost c = Bench::spawn({ program, "--analyse", file });
            const Bench::Cost d = Bench::spawn({ "aubio", "tempo", "-i", file });
            if (!c.ok || !d.ok) {
                std::printf("could not analyse %s\n", qPrintable(file));
                return 1;
            }
            o = std::max(o, c.maxRssKB);
            p = std::max(p, d.maxRssKB);
        }
        oursKB.push_back(o);
        aubioKB.push_back(p);
    }
    std::printf("peak memory of this process before them (a floor under both): %.1f MB\n", double(peakKB()) / 1024);
    std::fflush(stdout);

    const std::vector<double> tempos { 84, 90, 100, 110, 120, 124, 128, 135, 140, 160 };
    QStringList files;
    for (std::size_t i = 0; i < tempos.size(); ++i)
        files << dir.filePath(QString("track%1.mp3").arg(i));
    std::printf("Making %d four-minute MP3s...\n", int(files.size()));
    std::fflush(stdout);
    QList<int> indices;
    for (int i = 0; i < int(tempos.size()); ++i)
        indices << i;
    QtConcurrent::blockingMap(indices, [&](int i) {
        Sound::writeMP3(track(tempos[std::size_t(i)], unsigned(i + 1)), rate, files[i]);
    });

    std::vector<Ours> ours(tempos.size());
    std::vector<double> oursProcess(tempos.size(), 1e300), oursProcessCpu(tempos.size(), 1e300);
    const QString peerOut = dir.filePath("peer.txt");
    std::vector<Timed> peerA(tempos.size()), peerB(tempos.size());
    std::vector<double> oursOneCore(tempos.size(), 1e300), peerOneCore(tempos.size(), 1e300);
    std::vector<double> oursTwoCores(tempos.size(), 1e300), peerTwoCores(tempos.size(), 1e300);
    std::vector<double> aubioTwoCores(tempos.size(), 1e300);
    cpu_set_t allCores;
    CPU_ZERO(&allCores);
    // The first one and the first two cores this process may use.
    std::optional<cpu_set_t> oneCore, twoCores;
    if (sched_getaffinity(0, sizeof allCores, &allCores) == 0) {
        cpu_set_t taken;
        CPU_ZERO(&taken);
        for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&taken) < 2; ++c) {
            if (!CPU_ISSET(c, &allCores))
                continue;
            CPU_SET(c, &taken);
            if (CPU_COUNT(&taken) == 1)
                oneCore = taken;
            else
                twoCores = taken;
        }
    }
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < tempos.size(); ++i) {
            const QString& file = files[qsizetype(i)];
            // The whole analysis from the file (decoding streams into it);
            // then the decoding alone and the analysis of decoded audio.
            const double t0 = now();
            const DJ::Analysis a = DJ::analyse(QUrl::fromLocalFile(file));
            const double t1 = now();
            Sound::Audio audio = Sound::read(file);
            const double t2 = now();
            DJ::analyse(std::move(audio.channels), audio.rate, QUrl::fromLocalFile(file));
            const double t3 = now();
            Ours& o = ours[i];
            o.whole = std::min(o.whole, t1 - t0);
            o.decode = std::min(o.decode, t2 - t1);
            o.dsp = std::min(o.dsp, t3 - t2);
            o.bpm = a.bpm;
            const Bench::Cost process = Bench::spawn({ program, "--analyse", file });
            if (!process.ok) {
                std::printf("could not analyse %s\n", qPrintable(file));
                return 1;
            }
            oursProcess[i] = std::min(oursProcess[i], process.seconds);
            oursProcessCpu[i] = std::min(oursProcessCpu[i], process.cpuSeconds);

            const Timed x = aubio(file, peerOut);
            const Timed y = bpmTools(file, peerOut);
            if (!(x.seconds < 1e300) || !(y.seconds < 1e300)) {
                std::printf("a peer could not analyse %s\n", qPrintable(file));
                return 1;
            }
            for (auto [peer, measured] : { std::pair { &peerA[i], &x }, std::pair { &peerB[i], &y } }) {
                peer->seconds = std::min(peer->seconds, measured->seconds);
                peer->cpu = std::min(peer->cpu, measured->cpu);
                peer->bpm = measured->bpm;
            }

            // Ours and sox | bpm again with every process held to one core
            // (children take this process's affinity): our analysis then
            // decodes and hears on one thread, and sox and bpm take turns.
            // And held to two cores, as many as the peer's two processes
            // can use: ours then decodes on one thread and hears on another.
            for (auto [cores, oursHeldBest, peerHeldBest] :
                 { std::tuple { &oneCore, &oursOneCore, &peerOneCore },
                   std::tuple { &twoCores, &oursTwoCores, &peerTwoCores } }) {
                if (!*cores)
                    continue;
                sched_setaffinity(0, sizeof **cores, &**cores);
                const Bench::Cost oursHeld = Bench::spawn({ program, "--analyse", file });
                const Timed peerHeld = bpmTools(file, peerOut);
                const bool two = cores == &twoCores;
                const Timed aubioHeld = two ? aubio(file, peerOut) : Timed {};
                sched_setaffinity(0, sizeof allCores, &allCores);
                if (!oursHeld.ok || !(peerHeld.seconds < 1e300) || (two && !(aubioHeld.seconds < 1e300))) {
                    std::printf("could not analyse %s on %d core(s)\n", qPrintable(file), CPU_COUNT(&**cores));
                    return 1;
                }
                if (two)
                    aubioTwoCores[i] = std::min(aubioTwoCores[i], aubioHeld.seconds);
                (*oursHeldBest)[i] = std::min((*oursHeldBest)[i], oursHeld.seconds);
                (*peerHeldBest)[i] = std::min((*peerHeldBest)[i], peerHeld.seconds);
            }
        }
    }

    std::printf("%-8s %7s | %8s %8s %8s | %8s %8s %8s | %8s %8s\n", "file", "truth", "ours", "aubio", "bpm",
                "decode s", "DSP s", "whole s", "aubio s", "bpm s");
    double decode = 0, dsp = 0, whole = 0, wholeProcess = 0, wholeProcessCpu = 0, a = 0, b = 0, aCpu = 0, bCpu = 0;
    for (std::size_t i = 0; i < tempos.size(); ++i) {
        std::printf("track%-3d %7.2f | %8.2f %8.2f %8.2f | %8.3f %8.3f %8.3f | %8.3f %8.3f\n", int(i), tempos[i],
                    ours[i].bpm, peerA[i].bpm, peerB[i].bpm, ours[i].decode, ours[i].dsp, ours[i].whole,
                    peerA[i].seconds, peerB[i].seconds);
        decode += ours[i].decode;
        dsp += ours[i].dsp;
        whole += ours[i].whole;
        wholeProcess += oursProcess[i];
        wholeProcessCpu += oursProcessCpu[i];
        a += peerA[i].seconds;
        b += peerB[i].seconds;
        aCpu += peerA[i].cpu;
        bCpu += peerB[i].cpu;
    }
    const double minutes = double(tempos.size()) * seconds / 60;
    std::printf("seconds per audio minute: decode %.4f, DSP %.4f, whole analysis %.4f; aubio tempo %.4f; sox | bpm %.4f\n",
                decode / minutes, dsp / minutes, whole / minutes, a / minutes, b / minutes);

    std::printf("peak memory, 4 min: ours %.1f MB, aubio %.1f MB; 16 min: ours %.1f MB, aubio %.1f MB\n",
                double(oursKB[0]) / 1024, double(aubioKB[0]) / 1024, double(oursKB[1]) / 1024,
                double(aubioKB[1]) / 1024);
    std::printf("peak memory 16 min / 4 min: ours %.3f, aubio %.3f\n", double(oursKB[1]) / double(oursKB[0]),
                double(aubioKB[1]) / double(aubioKB[0]));
    std::printf("seconds per audio minute, as processes: ours %.4f (CPU %.4f), aubio tempo %.4f (CPU %.4f), "
                "sox | bpm %.4f (CPU %.4f)\n",
                wholeProcess / minutes, wholeProcessCpu / minutes, a / minutes, aCpu / minutes, b / minutes,
                bCpu / minutes);
    std::printf("whole analysis inside this process / aubio tempo: %.3f, / sox | bpm: %.3f\n", whole / a, whole / b);
    std::printf("CPU time as processes, ours / aubio tempo: %.3f, ours / sox | bpm: %.3f\n", wholeProcessCpu / aCpu,
                wholeProcessCpu / bCpu);
    std::printf("wall time as processes, ours / aubio tempo: %.3f, ours / sox | bpm: %.3f\n", wholeProcess / a,
                wholeProcess / b);
    for (auto [cores, oursHeldBest, peerHeldBest, words] :
         { std::tuple { &oneCore, &oursOneCore, &peerOneCore, "one core" },
           std::tuple { &twoCores, &oursTwoCores, &peerTwoCores, "two cores" } }) {
        if (!*cores)
            continue;
        double oursHeld = 0, peerHeld = 0;
        for (std::size_t i = 0; i < tempos.size(); ++i) {
            oursHeld += (*oursHeldBest)[i];
            peerHeld += (*peerHeldBest)[i];
        }
        std::printf("wall time as processes held to %s, ours / sox | bpm: %.3f (ours %.4f, sox | bpm %.4f "
                    "seconds per audio minute)\n",
                    words, oursHeld / peerHeld, oursHeld / minutes, peerHeld / minutes);
    }
    const Bench::Load load = Bench::loadAverages();
    std::printf("load averages at the end: %.2f %.2f %.2f\n", load.one, load.five, load.fifteen);
    // Every core free: ours may use them all, sox | bpm two, aubio one.
    std::printf("whole analysis as a process / the faster peer (%s) as a process, wall time, every core free: %.3f\n",
                a < b ? "aubio tempo" : "sox | bpm", wholeProcess / std::min(a, b));
    // The figure judged: both sides held to the same two cores, as many as
    // the peer's two processes can use.
    double oursHeld = wholeProcess, aubioHeld = a, bpmHeld = b;
    if (twoCores) {
        oursHeld = aubioHeld = bpmHeld = 0;
        for (std::size_t i = 0; i < tempos.size(); ++i) {
            oursHeld += oursTwoCores[i];
            aubioHeld += aubioTwoCores[i];
            bpmHeld += peerTwoCores[i];
        }
    }
    const bool aubioFaster = aubioHeld < bpmHeld;
    const double ratio = oursHeld / std::min(aubioHeld, bpmHeld);
    constexpr double goal = 0.5;
    if (ratio > goal)
        std::printf("goal missed (%.1f)\n", goal);
    std::printf("whole analysis as a process / the faster peer (%s) as a process, wall time, %s (goal <= %.1f):\n",
                aubioFaster ? "aubio tempo" : "sox | bpm",
                twoCores ? "every process held to the same two cores" : "one core to give", goal);
    std::printf("%.3f\n", ratio);
    return ratio > goal ? 3 : 0;
}
