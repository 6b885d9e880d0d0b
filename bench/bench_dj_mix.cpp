// Rendering a DJ mix of generated 4-minute stereo MP3s at 120 to 128 BPM with
// DJ::render at its defaults (±6 % keeping the key, level matching, the bass
// swap, 8 s blends), to WAV 24-bit and to MP3 320 kbit/s, beside one ffmpeg
// graph per format on the same files in the same run: atempo per track toward
// the median tempo, a volume, chained acrossfade=d=8:c1=qsin:c2=qsin, alimiter,
// encoded with pcm_s24le or libmp3lame at 320k, LAME quality 2. Each side runs
// as its own process, best of three, interleaved, so wall time and peak
// resident memory (ru_maxrss) are measured alike; sets of 5 and of 10 tracks.
// The last line is the wall time ratio over the 5-track jobs (the mean of WAV
// and MP3), then their peak memory ratio (the larger of the two), ours ÷ peer.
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
Master::Channels track(double bpm, unsigned seed)
{
    const double rate = 44100, pi = 3.14159265358979323846;
    const auto n = std::size_t(seconds * rate);
    Master::Channels ch(2, Master::Channel(n));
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

std::vector<DJ::Analysis> setOf(const QStringList& files)
{
    std::vector<DJ::Analysis> set;
    for (int k = 0; k < files.size(); ++k)
        set.push_back(DJ::Analysis(QUrl::fromLocalFile(files[k]), QString("Track %1").arg(k + 1), tempoOf(k),
                                   DJ::Key{k % 12, true}, 0.5, seconds, DJ::Grid{tempoOf(k), 0, 0, 0}));
    return set;
}

QStringList peerArgs(const QStringList& files, const QString& format, const QString& out)
{
    double target = DJ::medianBPM(setOf(files));
    QStringList args{"ffmpeg", "-v", "error", "-y"};
    for (const QString& f : files)
        args << "-i" << f;
    QStringList graph;
    for (int k = 0; k < files.size(); ++k)
        graph << QString("[%1:a]atempo=%2,volume=0.9[t%1]").arg(k).arg(target / tempoOf(k), 0, 'f', 6);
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
    settings.format = Master::Format::wav;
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
        Master::write(track(std::atof(argv[2]), unsigned(std::atof(argv[2]) * 7)), 44100, Master::Format::mp3,
                      QString::fromLocal8Bit(argv[3]), {}, Master::MP3Rate::v320);
        return 0;
    }
    if (argc >= 5 && QByteArray(argv[1]) == "--render") {
        QStringList files;
        for (int k = 4; k < argc; ++k)
            files << QString::fromLocal8Bit(argv[k]);
        DJ::MixSettings settings;
        settings.format = QByteArray(argv[2]) == "mp3" ? Master::Format::mp3 : Master::Format::wav;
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
    double ratioSum = 0, memoryRatio = 0;
    int ratioCount = 0;
    std::vector<double> oursSeconds, peerSeconds;
    for (int count : {5, 10}) {
        const QStringList set = files.mid(0, count);
        const double mixSeconds = count * seconds - 8.0 * (count - 1);
        for (const QString& format : {QString("wav"), QString("mp3")}) {
            Cost ours{1e300, 0, true}, peer{1e300, 0, true};
            const int runs = count == 5 ? rounds : 1;
            for (int r = 0; r < runs; ++r) {
                const Cost o = spawn(QStringList{program, "--render", format, dir.filePath("ours")} + set);
                const Cost p = spawn(peerArgs(set, format, dir.filePath("peer." + format)));
                if (!o.ok || !p.ok) {
                    std::fprintf(stderr, "a run failed (ours %d, peer %d)\n", o.ok, p.ok);
                    return 1;
                }
                ours = {std::min(ours.seconds, o.seconds), std::max(ours.maxRssKB, o.maxRssKB), true};
                peer = {std::min(peer.seconds, p.seconds), std::max(peer.maxRssKB, p.maxRssKB), true};
            }
            std::printf("%d tracks to %s: ours %.2f s (%.1fx real time, %.0f MB), peer %.2f s (%.1fx real time, %.0f MB)\n",
                        count, qPrintable(format), ours.seconds, mixSeconds / ours.seconds, ours.maxRssKB / 1024.0,
                        peer.seconds, mixSeconds / peer.seconds, peer.maxRssKB / 1024.0);
            const double memory = double(ours.maxRssKB) / double(std::max(peer.maxRssKB, 1L));
            std::printf("  wall time ratio (ours ÷ peer): %.3f  peak memory ratio (ours ÷ peer): %.3f\n",
                        ours.seconds / peer.seconds, memory);
            if (count == 5) {
                ratioSum += ours.seconds / peer.seconds;
                memoryRatio = std::max(memoryRatio, memory);
                ++ratioCount;
            }
            static long fiveRss[2] = {0, 0};
            const int slot = format == "wav" ? 0 : 1;
            if (count == 5)
                fiveRss[slot] = ours.maxRssKB;
            else
                std::printf("  our peak memory, 10 tracks ÷ 5 tracks: %.3f\n", double(ours.maxRssKB) / double(fiveRss[slot]));
        }
    }
    {
        QTemporaryDir stopDir;
        stopFigures(stopDir.path());
    }
    std::printf("5 tracks, ours ÷ peer: wall time (mean of WAV and MP3), then peak memory (the larger):\n");
    std::printf("%.3f %.3f\n", ratioSum / ratioCount, memoryRatio);
    return 0;
}
