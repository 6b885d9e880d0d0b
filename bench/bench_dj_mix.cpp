// Rendering a DJ mix of generated 4-minute stereo MP3s at 120 to 128 BPM with
// DJ::render at its defaults (±6 % keeping the key, level matching, the bass
// swap, 8 s blends), to WAV 24-bit and to MP3 320 kbit/s, beside one ffmpeg
// graph per format on the same files in the same run: atempo per track toward
// the median tempo, a volume, chained acrossfade=d=8:c1=qsin:c2=qsin, alimiter,
// encoded with pcm_s24le or libmp3lame at 320k, LAME quality 2. Ours syncs the
// mix and its folder before they take their names; ffmpeg syncs nothing, so
// it is followed by `sync` of its file and its folder (coreutils: one fsync
// each), timed with it: the same durability. The work differs in one way
// that favours the peer: ours measures each track's loudness and brings it
// to the target with a true-peak limiter (passes until the peak holds), where
// the graph sets a fixed volume and limits the mix's sample peak once. Each
// side runs as its own
// process, so wall time and peak resident memory (ru_maxrss) are measured
// alike.
//
// Ours starts threads (tracks made ready ahead, the encoder) and ffmpeg's
// graph runs on one, so the comparison that counts holds both to one core
// (the bench's own affinity, which the children inherit): 5 tracks to each
// format, best of three, interleaved. The same jobs with all cores free come
// first (once each), then a one-hour set (the ten tracks, then the first five
// again: 15 tracks) to WAV with all cores free, whose peak memory is the one
// compared. The last line is the one-core wall time ratio (the mean of WAV and
// MP3), then the one-hour set's peak memory ratio, ours ÷ peer; the goal is
// at most 1 for both ("goal missed" and exit 3 otherwise). Above it, for
// information, the peak memory ratio of the 5 tracks with all cores free
// (where ours makes tracks ready ahead on several threads at once).
// Before it, the time a stop takes (from StopToken::stop() to DJ::render
// returning): late in a mix of two one-hour tracks, and once the mix is
// encoded (in its final flush), measured in a child process.
//
//   bench_dj_mix                  the comparison and the stop figures
//   bench_dj_mix --stop-latency   the stop figures alone
#include "dj/Render.h"
#include "dj/SetOrder.h"
#include "audio/AudioFile.h"

#include "BenchMachine.h"
#include "BenchProcess.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sched.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr double seconds = 240;
constexpr int rounds = 3;

double tempoOf(int k) { return 120.0 + double((k * 3) % 9); } // 120 ... 128

using Bench::Cost;
using Bench::spawn;

// Four minutes of a beat at `bpm`: a kick on every beat, hats between, a
// bass line and a pad over noise.
Sound::Channels track(double bpm, unsigned seed)
{
    const double rate = 44100, pi = 3.14159265358979323846;
    const auto n = std::size_t(seconds * rate);
    Sound::Channels ch(2, Sound::Channel(n));
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0, 0.05);
    const double beat = 60.0 / bpm;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double b = std::fmod(t, beat);
        const double kick = b < 0.15 ? 0.6 * std::exp(-b * 25) * std::sin(2 * pi * (50 + 80 * std::exp(-b * 40)) * b) : 0;
        const double h = std::fmod(t + beat / 2, beat);
        const double hat = h < 0.03 ? noise(gen) * 4 * std::exp(-h * 150) : 0;
        const double bass = 0.15 * std::sin(2 * pi * 55 * (1 + (int(t / (4 * beat)) % 2) * 0.5) * t);
        for (int c = 0; c < 2; ++c)
            ch[std::size_t(c)][i] = kick + hat + bass + 0.05 * std::sin(2 * pi * (330 + 5 * c) * t) + noise(gen) * 0.3;
    }
    return ch;
}

// The tempo a file was made at: the k-th made ("track<k + 1>.mp3", or a
// name ending in k before its dot) at tempoOf(k).
double tempoOfFile(const QString& file)
{
    QString base = QFileInfo(file).completeBaseName();
    int digits = 0;
    while (digits < base.size() && base.at(base.size() - 1 - digits).isDigit())
        ++digits;
    const int number = base.right(digits).toInt();
    return tempoOf(base.startsWith("track") ? number - 1 : number);
}

std::vector<DJ::Analysis> setOf(const QStringList& files)
{
    std::vector<DJ::Analysis> set;
    for (int k = 0; k < files.size(); ++k) {
        const double bpm = tempoOfFile(files[k]);
        set.push_back(DJ::Analysis(QUrl::fromLocalFile(files[k]), QString("Track %1").arg(k + 1), bpm,
                                   DJ::Key{k % 12, true}, 0.5, seconds, DJ::Grid{bpm, 0, 0, 0}));
    }
    return set;
}

// The peer's ffmpeg, then `sync` of what it wrote and of its folder; the
// costs added (the larger peak memory).
Cost peerRun(const QStringList& args)
{
    const Cost graph = spawn(args);
    if (!graph.ok)
        return graph;
    const Cost synced = spawn({"sync", args.back(), QFileInfo(args.back()).absolutePath()});
    return {graph.seconds + synced.seconds, std::max(graph.maxRssKB, synced.maxRssKB),
            graph.cpuSeconds + synced.cpuSeconds, synced.ok};
}

// Holds this process, and so every child it starts, to one core it may use
// while it lives (the first of its set); the set it had is put back after.
class OneCore {
public:
    OneCore()
    {
        CPU_ZERO(&m_was);
        if (sched_getaffinity(0, sizeof m_was, &m_was) != 0)
            return;
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &m_was))
            ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        m_held = first < CPU_SETSIZE && sched_setaffinity(0, sizeof one, &one) == 0;
        m_core = first;
    }
    ~OneCore()
    {
        if (m_held)
            sched_setaffinity(0, sizeof m_was, &m_was);
    }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;
    bool held() const { return m_held; }
    int core() const { return m_core; }

private:
    cpu_set_t m_was;
    bool m_held = false;
    int m_core = -1;
};

QStringList peerArgs(const QStringList& files, const QString& format, const QString& out)
{
    double target = DJ::medianBPM(setOf(files));
    QStringList args{"ffmpeg", "-v", "error", "-y"};
    for (const QString& f : files)
        args << "-i" << f;
    QStringList graph;
    for (int k = 0; k < files.size(); ++k)
        graph << QString("[%1:a]atempo=%2,volume=0.9[t%1]").arg(k).arg(target / tempoOfFile(files[k]), 0, 'f', 6);
    QString last = "t0";
    for (int k = 1; k < files.size(); ++k) {
        const QString next = QString("x%1").arg(k);
        graph << QString("[%1][t%2]acrossfade=d=8:c1=qsin:c2=qsin[%3]").arg(last).arg(k).arg(next);
        last = next;
    }
    graph << QString("[%1]alimiter=limit=0.89[out]").arg(last);
    args << "-filter_complex" << graph.join(';') << "-map" << "[out]" << "-ar" << "44100";
    if (format == "wav")
        args << "-c:a" << "pcm_s24le";
    else
        args << "-c:a" << "libmp3lame" << "-b:a" << "320k" << "-compression_level" << "2";
    return args << out;
}

// Stops of a render to WAV 24-bit on a thread, timed from stop() to the
// render returning: late in a mix of two one-hour tracks (once the mix's
// temporary holds 90 % of the mix), and once all is encoded (from the
// render's own report of 1.0, the encoder's final flush and the sync ahead). Lines for the
// report; answers false when a run did not end as asked.
bool stopLatencies(const QString& program, const QString& folder)
{
    using Clock = std::chrono::steady_clock;
    QStringList four, hours;
    for (int k = 0; k < 2; ++k) {
        four << QDir(folder).filePath(QString("four%1.mp3").arg(k));
        hours << QDir(folder).filePath(QString("hour%1.mp3").arg(k));
        if (!spawn({program, "--make", QString::number(tempoOf(k)), four[k]}).ok
            || !spawn({"ffmpeg", "-v", "error", "-y", "-stream_loop", "14", "-i", four[k], "-c", "copy", hours[k]}).ok) {
            std::printf("DJ mix stop: could not make the input\n");
            return false;
        }
    }
    DJ::MixSettings settings;
    settings.format = Sound::Format::wav;
    const auto timed = [&](const QStringList& files, double length, const QString& out, bool late) {
        std::vector<DJ::Analysis> set = setOf(files);
        for (DJ::Analysis& a : set)
            a.duration = length;
        const double expected = (length * double(files.size()) - 8.0) * 44100 * 6; // bytes of the mix
        StopToken stop;
        std::atomic<bool> ended{false};
        Clock::time_point stopped, returned;
        QString how;
        std::thread worker([&] {
            try {
                DJ::render(set, settings, out, "bench", [&](double fraction, const QString&) {
                    if (!late && fraction >= 1.0) {
                        stopped = Clock::now();
                        stop.stop();
                    }
                }, &stop);
                how = "finished";
            } catch (const Stopped&) {
                how = "stopped";
            } catch (const std::exception& e) {
                how = QString("failed: ") + e.what();
            }
            returned = Clock::now();
            ended = true;
        });
        if (late) {
            // The mix's temporary, hidden beside its name, filling up.
            while (!ended) {
                qint64 size = 0;
                for (const QFileInfo& f : QDir(out).entryInfoList(QDir::Files | QDir::Hidden))
                    if (f.fileName().startsWith(".veloran-") && f.fileName().endsWith(".mix"))
                        size = f.size();
                if (double(size) >= 0.9 * expected)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            stopped = Clock::now();
            stop.stop();
        }
        worker.join();
        return std::make_pair(how, std::chrono::duration<double>(returned - stopped).count());
    };
    const auto [lateHow, lateSeconds] = timed(hours, 3600, QDir(folder).filePath("late"), true);
    std::printf("DJ mix stop, late in two one-hour tracks (90 %% written): %s, %.3f s from stop() to return\n",
                qPrintable(lateHow), lateSeconds);
    const auto [flushHow, flushSeconds] = timed(four, seconds, QDir(folder).filePath("flush"), false);
    std::printf("DJ mix stop, two four-minute tracks, in the final flush: %s, %.3f s from stop() to return\n",
                qPrintable(flushHow), flushSeconds);
    return lateHow == "stopped" && flushHow == "stopped";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && QByteArray(argv[1]) == "--stop-latency-child") {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        return stopLatencies(QString::fromLocal8Bit(argv[0]), QString::fromLocal8Bit(argv[2])) ? 0 : 1;
    }
    const QString program = QString::fromLocal8Bit(argv[0]);
    if (argc == 4 && QByteArray(argv[1]) == "--make") {
        Sound::write(track(std::atof(argv[2]), unsigned(std::atof(argv[2]) * 7)), 44100, Sound::Format::mp3,
                      QString::fromLocal8Bit(argv[3]), {}, Sound::MP3Rate::v320);
        return 0;
    }
    if (argc >= 5 && QByteArray(argv[1]) == "--render") {
        QStringList files;
        for (int k = 4; k < argc; ++k)
            files << QString::fromLocal8Bit(argv[k]);
        DJ::MixSettings settings;
        settings.format = QByteArray(argv[2]) == "mp3" ? Sound::Format::mp3 : Sound::Format::wav;
        try {
            DJ::render(setOf(files), settings, QString::fromLocal8Bit(argv[3]), "bench");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return 0;
    }

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto stopFigures = [&](const QString& folder) {
        Bench::printStopFigures(program, folder, "DJ mix stop");
    };
    if (argc == 2 && QByteArray(argv[1]) == "--stop-latency") {
        QTemporaryDir dir;
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath("config")));
        qputenv("HOME", QFile::encodeName(dir.path()));
        stopFigures(dir.path());
        return 0;
    }
    Bench::printMachine("bench_dj_mix");
    QTemporaryDir dir;
    // Our side reads the MP3 rate setting: keep it at its default, 320.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath("config")));
    qputenv("HOME", QFile::encodeName(dir.path()));
    QStringList files;
    for (int k = 0; k < 10; ++k)
        files << dir.filePath(QString("track%1.mp3").arg(k + 1));
    std::vector<char> made(files.size(), 0);
    {
        std::vector<std::thread> makers;
        for (int k = 0; k < files.size(); ++k)
            makers.emplace_back([&, k] { made[std::size_t(k)] = spawn({program, "--make", QString::number(tempoOf(k)), files[k]}).ok; });
        for (auto& m : makers)
            m.join();
    }
    if (std::count(made.begin(), made.end(), 0) > 0) {
        std::fprintf(stderr, "could not make the tracks\n");
        return 1;
    }
    // Best of `runs` of each side, interleaved; false when a run failed.
    const auto compare = [&](const QStringList& set, const QString& format, int runs, Cost& ours, Cost& peer) {
        ours = {1e300, 0, 1e300, true};
        peer = {1e300, 0, 1e300, true};
        for (int r = 0; r < runs; ++r) {
            const Cost o = spawn(QStringList{program, "--render", format, dir.filePath("ours")} + set);
            const Cost p = peerRun(peerArgs(set, format, dir.filePath("peer." + format)));
            if (!o.ok || !p.ok) {
                std::fprintf(stderr, "a run failed (ours %d, peer %d)\n", o.ok, p.ok);
                return false;
            }
            ours = {std::min(ours.seconds, o.seconds), std::max(ours.maxRssKB, o.maxRssKB),
                    std::min(ours.cpuSeconds, o.cpuSeconds > 0 ? o.cpuSeconds : 1e300), true};
            peer = {std::min(peer.seconds, p.seconds), std::max(peer.maxRssKB, p.maxRssKB),
                    std::min(peer.cpuSeconds, p.cpuSeconds > 0 ? p.cpuSeconds : 1e300), true};
        }
        const int count = int(set.size());
        const double mixSeconds = count * seconds - 8.0 * (count - 1);
        std::printf("%d tracks to %s: ours %.2f s (%.1fx real time, %.1f s CPU, %.0f MB), peer %.2f s (%.1fx real "
                    "time, %.1f s CPU, %.0f MB)\n",
                    count, qPrintable(format), ours.seconds, mixSeconds / ours.seconds, ours.cpuSeconds,
                    ours.maxRssKB / 1024.0, peer.seconds, mixSeconds / peer.seconds, peer.cpuSeconds,
                    peer.maxRssKB / 1024.0);
        std::printf("  wall time ratio (ours ÷ peer): %.3f  peak memory ratio (ours ÷ peer): %.3f\n",
                    ours.seconds / peer.seconds, double(ours.maxRssKB) / double(std::max(peer.maxRssKB, 1L)));
        return true;
    };
    const QStringList five = files.mid(0, 5);
    const QStringList formats{"wav", "mp3"};
    Cost ours, peer;
    std::printf("All cores free, once each:\n");
    QStringList fiveMemory; // per format: the ratio, ours and the peer's
    for (const QString& format : formats) {
        if (!compare(five, format, 1, ours, peer))
            return 1;
        fiveMemory << QString::asprintf("%s %.3f (%.0f MB ÷ %.0f MB)", qPrintable(format.toUpper()),
                                        double(ours.maxRssKB) / double(std::max(peer.maxRssKB, 1L)),
                                        ours.maxRssKB / 1024.0, peer.maxRssKB / 1024.0);
    }

    const QStringList hour = files + files.mid(0, 5);
    std::printf("A one-hour set, all cores free, once each:\n");
    if (!compare(hour, "wav", 1, ours, peer))
        return 1;
    const double hourMemory = double(ours.maxRssKB) / double(std::max(peer.maxRssKB, 1L));

    double timeSum = 0;
    {
        const OneCore oneCore;
        if (!oneCore.held()) {
            std::fprintf(stderr, "could not hold the runs to one core\n");
            return 1;
        }
        std::printf("Held to one core (core %d), best of %d, interleaved:\n", oneCore.core(), rounds);
        for (const QString& format : formats) {
            if (!compare(five, format, rounds, ours, peer))
                return 1;
            timeSum += ours.seconds / peer.seconds;
        }
    }
    {
        QTemporaryDir stopDir;
        stopFigures(stopDir.path());
    }
    const Bench::Load end = Bench::loadAverages();
    std::printf("load average at the end: %.2f %.2f %.2f\n", end.one, end.five, end.fifteen);
    const double timeRatio = timeSum / double(formats.size());
    std::printf("Ours ÷ peer, peak memory of 5 tracks with all cores free: %s\n", qPrintable(fiveMemory.join(", ")));
    std::printf("Ours ÷ peer: wall time held to one core (5 tracks, the mean of WAV and MP3), then peak memory "
                "of a one-hour set:\n");
    const bool missed = !(timeRatio <= 1.0) || !(hourMemory <= 1.0);
    if (missed)
        std::printf("goal missed (at most 1 for both)\n");
    std::printf("%.3f %.3f\n", timeRatio, hourMemory);
    if (missed)
        return 3;
    return 0;
}
