// Mastering 4- and 16-minute stereo MP3s with Master::master, beside ffmpeg's loudnorm
// filter run the usual two-pass way (a measuring pass, then a pass fed the
// measured values) on the same file in the same run: a track that reaches the
// target with gain alone (to WAV 24-bit), and a peaky one that needs the
// limiter (to WAV 24-bit and to MP3 320 kbit/s, both sides with LAME at
// quality 2, as a master is encoded). Every job runs as its own
// process, several rounds, so wall time (the median) and peak resident memory
// (ru_maxrss, the largest) are measured the same way for both sides. Prints
// ours ÷ peer for time and memory per job, per length and over all jobs, and
// our own peak memory at 4 and 16 minutes for a master and for the mastering
// pane's reading of a file (Sound::measureFile), with the 16 ÷ 4 growth, and
// the time a stop takes inside a one-hour master (from StopToken::stop() to
// Master::master returning), measured in a child process at several points of
// the master. A second, lean peer does the same two passes with less work (an
// ebur128 measuring pass, then volume and alimiter); the last two lines are
// the wall time ratio over all jobs, then the peak memory ratio, against
// loudnorm and then against the lean peer. The goals: at most 1 for each of
// those four ratios, and a master's peak memory at 16 minutes within 1.2
// times that at 4 ("goal missed" and exit 3 otherwise, the figures still
// last).
//
//   bench_master               the comparison, median of 3 rounds
//   bench_master --rounds n    the same with n rounds (a quicker look: 1)
//   bench_master --stop-latency   the stop figures alone
#include "audio/AudioFile.h"
#include "mastering/Master.h"

#include "BenchMachine.h"
#include "BenchProcess.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

extern char** environ;

namespace {

constexpr double target = -14.0;
constexpr double ceiling = -1.0;

using Bench::Cost;
using Bench::spawn;

// A stereo track at 44.1 kHz, 4 minutes unless told: a swelling noise bed, two tones and a
// kick every half second, around -17 LUFS with 12 dB from loudness to peak, so
// both sides reach -14 LUFS under -1 dBTP with gain alone (loudnorm stays
// linear). The peaky form has a kick five times as strong: brought to -14 LUFS
// its peaks go over the ceiling and the limiter (loudnorm: its dynamic mode) works.
Sound::Channels song(bool peaky, double seconds = 240)
{
    const double kickLevel = peaky ? 0.9 : 0.18;
    const double rate = 44100;
    const std::size_t n = std::size_t(seconds * rate);
    Sound::Channels set(2, std::vector<double>(n));
    std::mt19937 gen(5);
    std::normal_distribution<double> dist(0, 0.06);
    double lowL = 0, lowR = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double swell = 0.7 + 0.3 * std::sin(2 * M_PI * t / 16);
        lowL = 0.9 * lowL + 0.1 * dist(gen);
        lowR = 0.9 * lowR + 0.1 * dist(gen);
        const double beat = std::fmod(t, 0.5);
        const double kick = beat < 0.12 ? kickLevel * std::exp(-beat * 30) * std::sin(2 * M_PI * 55 * beat) : 0;
        set[0][i] = swell * (dist(gen) * 0.5 + lowL * 3) + 0.08 * std::sin(2 * M_PI * 220 * t) + kick;
        set[1][i] = swell * (dist(gen) * 0.5 + lowR * 3) + 0.08 * std::sin(2 * M_PI * 330 * t) + kick;
    }
    return set;
}

// The measuring pass of loudnorm: its JSON block at the end of stderr.
QJsonObject loudnormMeasure(const QString& input, const QString& log, Cost* cost)
{
    *cost = spawn({"ffmpeg", "-hide_banner", "-nostats", "-i", input, "-af",
                   QString("loudnorm=I=%1:TP=%2:LRA=20:print_format=json").arg(target).arg(ceiling), "-f",
                   "null", "-"},
                  log);
    QFile f(log);
    f.open(QIODevice::ReadOnly);
    const QByteArray text = f.readAll();
    const qsizetype open = text.lastIndexOf('{'), close = text.lastIndexOf('}');
    if (open < 0 || close < open)
        return {};
    return QJsonDocument::fromJson(text.mid(open, close - open + 1)).object();
}

QStringList loudnormApply(const QString& input, const QJsonObject& m)
{
    const QString filter = QString("loudnorm=I=%1:TP=%2:LRA=20:measured_I=%3:measured_TP=%4:measured_LRA=%5:"
                                   "measured_thresh=%6:offset=%7:linear=true:print_format=summary")
                               .arg(target).arg(ceiling)
                               .arg(m.value("input_i").toString(), m.value("input_tp").toString(),
                                    m.value("input_lra").toString(), m.value("input_thresh").toString(),
                                    m.value("target_offset").toString());
    return {"ffmpeg", "-hide_banner", "-nostats", "-y", "-i", input, "-af", filter, "-ar", "44100"};
}

// The lean two-pass peer: an ebur128 pass for the integrated loudness, then
// the gain to the target and a limiter at the ceiling (linear) in one pass.
std::optional<double> ebur128Measure(const QString& input, const QString& log, Cost* cost)
{
    *cost = spawn({"ffmpeg", "-hide_banner", "-nostats", "-i", input, "-af", "ebur128", "-f", "null", "-"}, log);
    QFile f(log);
    f.open(QIODevice::ReadOnly);
    const QByteArray text = f.readAll();
    const qsizetype summary = text.lastIndexOf("Integrated loudness:");
    const qsizetype at = summary < 0 ? -1 : text.indexOf("I:", summary);
    if (at < 0)
        return std::nullopt;
    bool ok = false;
    const double integrated = text.mid(at + 2, text.indexOf("LUFS", at) - at - 2).trimmed().toDouble(&ok);
    return ok ? std::optional<double>(integrated) : std::nullopt;
}

QStringList leanApply(const QString& input, double integrated)
{
    const QString filter = QString("volume=%1dB,alimiter=limit=%2:level=false")
                               .arg(target - integrated, 0, 'f', 2)
                               .arg(std::pow(10.0, ceiling / 20), 0, 'f', 4);
    return {"ffmpeg", "-hide_banner", "-nostats", "-y", "-i", input, "-af", filter, "-ar", "44100"};
}

// The encoder arguments both peers end with: the same output format as ours.
QStringList encodeTo(bool isWav, const QString& output)
{
    if (isWav)
        return {"-c:a", "pcm_s24le", output};
    return {"-c:a", "libmp3lame", "-b:a", "320k", "-compression_level", "2", output};
}

// A peer of two processes, one after the other: their times add up, the
// larger peak counts.
Cost twoPasses(const Cost& first, const Cost& second, bool ok)
{
    Cost both;
    both.seconds = first.seconds + second.seconds;
    both.maxRssKB = std::max(first.maxRssKB, second.maxRssKB);
    both.ok = first.ok && second.ok && ok;
    return both;
}

QString normalisationType(const QString& log)
{
    QFile f(log);
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.contains("Normalization Type"))
            return QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
    return "?";
}

struct Job {
    QString name;
    int length = 0;
    Cost ours;
    Cost peer;
    Cost lean;
};

// The median wall time and the largest peak memory of several runs.
Cost combine(std::vector<Cost> runs)
{
    Cost c;
    c.ok = !runs.empty();
    std::vector<double> times;
    for (const Cost& r : runs) {
        c.ok = c.ok && r.ok;
        c.maxRssKB = std::max(c.maxRssKB, r.maxRssKB);
        times.push_back(r.seconds);
    }
    std::sort(times.begin(), times.end());
    c.seconds = times.empty() ? 0 : times[times.size() / 2];
    return c;
}

// The stop of a one-hour master to WAV 24-bit, at points spread over it:
// the master runs on a thread, the stop is raised after a share of the
// time a whole master takes, and the time until master() returns is
// printed. Lines for the report; answers the largest in seconds (-1: failed).
double stopLatencies(const QString& program, const QString& folder)
{
    const QString four = QDir(folder).filePath("four.wav"), hour = QDir(folder).filePath("hour.wav");
    if (!spawn({program, "--make", "plain", "240", four}).ok
        || !spawn({"ffmpeg", "-v", "error", "-y", "-stream_loop", "14", "-i", four, "-c", "copy", hour}).ok) {
        std::printf("stop inside a one-hour master: could not make the input\n");
        return -1;
    }
    QFile::remove(four);
    const QString out = QDir(folder).filePath("hour (master).wav");
    using Clock = std::chrono::steady_clock;
    const auto whole0 = Clock::now();
    try {
        Master::master(hour, out, target, ceiling, Sound::Format::wav);
    } catch (const std::exception& e) {
        std::printf("stop inside a one-hour master: the master failed: %s\n", e.what());
        return -1;
    }
    const double whole = std::chrono::duration<double>(Clock::now() - whole0).count();
    std::printf("one-hour master to WAV 24-bit, whole: %.2f s\n", whole);
    // The encode, the last step, writes the master's temporary beside it:
    // stops late in the master are placed by its size (share above 1: that
    // share of the WAV's size, less 1, written), the earlier ones by time.
    const double wavBytes = 3600.0 * 44100 * 6;
    const auto encoded = [&] {
        qint64 size = 0;
        for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
            if (f.fileName().startsWith(".veloran-") && f.fileName().endsWith(".master"))
                size = std::max(size, f.size());
        return double(size);
    };
    double worst = 0;
    for (const double share : {0.05, 0.25, 0.5, 1.01, 1.5, 1.9, 1.99}) {
        StopToken stop;
        std::atomic<bool> ended{false};
        QString how;
        Clock::time_point returned;
        std::thread worker([&] {
            try {
                Master::master(hour, out, target, ceiling, Sound::Format::wav, Master::Watermark(), &stop);
                how = "finished before the stop";
            } catch (const Stopped&) {
                how = "stopped";
            } catch (const std::exception& e) {
                how = QString("failed: ") + e.what();
            }
            returned = Clock::now();
            ended = true;
        });
        if (share < 1)
            std::this_thread::sleep_for(std::chrono::duration<double>(share * whole));
        else
            while (!ended && encoded() < (share - 1) * wavBytes)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto stopped = Clock::now();
        const bool early = !ended;
        stop.stop();
        worker.join();
        const double latency = std::chrono::duration<double>(returned - stopped).count();
        if (early && how == "stopped")
            worst = std::max(worst, latency);
        if (share < 1)
            std::printf("  stop at %.1f %% of the master's time: %s, %.3f s from stop() to return\n", 100 * share,
                        qPrintable(how), early ? latency : 0.0);
        else
            std::printf("  stop with %.0f %% of the master encoded: %s, %.3f s from stop() to return\n",
                        100 * (share - 1), qPrintable(how), early ? latency : 0.0);
    }
    std::printf("stop inside a one-hour master, longest from stop() to return: %.3f s\n", worst);
    return worst;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && QByteArray(argv[1]) == "--stop-latency-child") {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        return stopLatencies(QString::fromLocal8Bit(argv[0]), QString::fromLocal8Bit(argv[2])) < 0 ? 1 : 0;
    }
    // Child sides. The parent never holds audio itself: a spawned process's
    // peak memory counts its parent's at the moment it starts.
    if (argc == 5 && QByteArray(argv[1]) == "--make") {
        Sound::write(song(QByteArray(argv[2]) == "peaky", std::atof(argv[3])), 44100, Sound::Format::wav,
                      QString::fromLocal8Bit(argv[4]));
        return 0;
    }
    if (argc == 3 && QByteArray(argv[1]) == "--measure") {
        try {
            const Sound::Audio a = Sound::read(QString::fromLocal8Bit(argv[2]));
            const Sound::Reading r = Sound::measure(a.channels, a.rate);
            std::printf("%.3f %.2f %.2f\n", double(a.channels[0].size()) / a.rate, r.integrated, r.truePeak);
            return 0;
        } catch (const Sound::Error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    if (argc == 3 && QByteArray(argv[1]) == "--measure-file") {
        // What the mastering pane does when a file is chosen.
        try {
            const Sound::Reading r = Sound::measureFile(QString::fromLocal8Bit(argv[2]));
            std::printf("%.2f %.2f\n", r.integrated, r.truePeak);
            return 0;
        } catch (const Sound::Error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    if (argc == 5 && QByteArray(argv[1]) == "--master") {
        try {
            const auto format = Sound::Format::fromRawValue(QString::fromUtf8(argv[2]));
            if (!format)
                return 2;
            if (*format == Sound::Format::mp3)
                Sound::MP3Rate::setChosen(Sound::MP3Rate::v320);
            Master::master(QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]), target, ceiling,
                           *format);
            return 0;
        } catch (const Sound::Error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto stopFigures = [](const QString& program, const QString& folder) {
        Bench::printStopFigures(program, folder, "stop inside a one-hour master");
    };
    if (argc == 2 && QByteArray(argv[1]) == "--stop-latency") {
        QTemporaryDir dir(QDir::tempPath() + "/veloran-bench-master-XXXXXX");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath("config")));
        stopFigures(QString::fromLocal8Bit(argv[0]), dir.path());
        return 0;
    }
    int rounds = 3;
    if (argc == 3 && QByteArray(argv[1]) == "--rounds")
        rounds = std::max(1, std::atoi(argv[2]));
    Bench::printMachine("bench_master");
    QTemporaryDir dir(QDir::tempPath() + "/veloran-bench-master-XXXXXX");
    // Settings of the child processes stay inside this run.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath("config")));
    const QString self = QFile::decodeName(QByteArray("/proc/self/exe"));
    char exe[4096] = {};
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const QString program = len > 0 ? QString::fromLocal8Bit(exe, int(len)) : self;

    auto measured = [&](const QString& path) {
        const QString out = dir.filePath("measure.txt");
        if (!spawn({program, "--measure", path}, QString(), out).ok)
            return QString("(could not measure)");
        QFile f(out);
        f.open(QIODevice::ReadOnly);
        const QStringList v = QString::fromUtf8(f.readAll()).split(' ', Qt::SkipEmptyParts);
        return v.size() == 3 ? QString("%1 s, %2 LUFS, %3 dBTP").arg(v[0], v[1], v[2].trimmed()) : QString("?");
    };

    std::printf("making 4- and 16-minute stereo MP3s, plain and peaky…\n");
    const int minutes[2] = {4, 16};
    QString sources[2][2]; // [length][plain, peaky]
    for (int length = 0; length < 2; ++length)
        for (int peaky = 0; peaky < 2; ++peaky) {
            const QString wav = dir.filePath("source.wav");
            QString& source = sources[length][peaky];
            source = dir.filePath(QString("%1-%2.mp3").arg(peaky ? "peaky" : "plain").arg(minutes[length]));
            if (!spawn({program, "--make", peaky ? "peaky" : "plain", QString::number(60 * minutes[length]), wav}).ok
                || !spawn({"ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "libmp3lame", "-b:a", "320k", source})
                        .ok) {
                std::printf("could not make the input\n");
                return 1;
            }
            QFile::remove(wav);
            std::printf("input %s, %d min: %s\n", peaky ? "peaky" : "plain", minutes[length],
                        qPrintable(measured(source)));
        }

    // The mastering pane's reading of a file, each length in a process of its own.
    long measuringKB[2] = {};
    for (int length = 0; length < 2; ++length) {
        const Cost c = spawn({program, "--measure-file", sources[length][0]});
        if (!c.ok) {
            std::printf("could not measure the input\n");
            return 1;
        }
        measuringKB[length] = c.maxRssKB;
    }

    struct Plan {
        QString name;
        int length; // 0: 4 minutes, 1: 16 minutes
        int source; // 0 plain, 1 peaky
        const char* kind;
    };
    std::vector<Plan> plans;
    for (int length = 0; length < 2; ++length) {
        const QString m = QString(", %1 min").arg(minutes[length]);
        plans.push_back({"gain only: MP3 → WAV 24-bit" + m, length, 0, "wav"});
        plans.push_back({"limited: MP3 → WAV 24-bit" + m, length, 1, "wav"});
        plans.push_back({"limited: MP3 → MP3 320" + m, length, 1, "mp3"});
    }
    std::vector<Job> jobs;
    for (const Plan& plan : plans) {
        const bool isWav = QByteArray(plan.kind) == "wav";
        const QString input = sources[plan.length][plan.source];
        Job job;
        job.name = plan.name;
        const QString ours = dir.filePath(QString("ours.") + plan.kind);
        const QString theirs = dir.filePath(QString("peer.") + plan.kind);
        const Sound::Format format = isWav ? Sound::Format::wav : Sound::Format::mp3;

        const QString leanOut = dir.filePath(QString("lean.") + plan.kind);
        std::vector<Cost> oursRuns, peerRuns, leanRuns;
        job.length = plan.length;
        double measuring = 0;
        QJsonObject m;
        for (int round = 0; round < rounds; ++round) {
            // Warm the page cache for both sides alike.
            spawn({"ffmpeg", "-v", "error", "-i", input, "-f", "null", "-"});
            oursRuns.push_back(spawn({program, "--master", format.rawValue(), input, ours}));

            Cost measure;
            m = loudnormMeasure(input, dir.filePath("pass1.log"), &measure);
            const Cost second = spawn(loudnormApply(input, m) + encodeTo(isWav, theirs), dir.filePath("pass2.log"));
            peerRuns.push_back(twoPasses(measure, second, !m.isEmpty()));
            measuring += measure.seconds / rounds;

            Cost leanMeasure;
            const std::optional<double> integrated = ebur128Measure(input, dir.filePath("lean1.log"), &leanMeasure);
            const Cost leanSecond = spawn(leanApply(input, integrated.value_or(target)) + encodeTo(isWav, leanOut),
                                          dir.filePath("lean2.log"));
            leanRuns.push_back(twoPasses(leanMeasure, leanSecond, integrated.has_value()));
        }
        job.ours = combine(oursRuns);
        job.peer = combine(peerRuns);
        job.lean = combine(leanRuns);
        if (!job.ours.ok || !job.peer.ok || !job.lean.ok) {
            std::printf("%s: a run failed (ours %d, peer %d, lean peer %d)\n", qPrintable(job.name), job.ours.ok,
                        job.peer.ok, job.lean.ok);
            return 1;
        }
        std::printf("%s (median of %d rounds)\n", qPrintable(job.name), rounds);
        if (!isWav)
            std::printf("  (both sides encode with LAME at quality 2, the quality a master is made at, so both do "
                        "the same encoding work; most of both sides' time is LAME)\n");
        std::printf("  ours: %.3f s, peak memory %.1f MB; result %s\n", job.ours.seconds,
                    job.ours.maxRssKB / 1024.0, qPrintable(measured(ours)));
        std::printf("  peer (ffmpeg loudnorm, two passes, %s): %.3f s (measuring %.3f s), peak memory %.1f MB; "
                    "result %s\n",
                    qPrintable(normalisationType(dir.filePath("pass2.log"))), job.peer.seconds, measuring,
                    job.peer.maxRssKB / 1024.0, qPrintable(measured(theirs)));
        std::printf("  lean peer (ffmpeg ebur128, then volume and alimiter): %.3f s, peak memory %.1f MB; result %s\n",
                    job.lean.seconds, job.lean.maxRssKB / 1024.0, qPrintable(measured(leanOut)));
        std::printf("  wall time ratio (ours ÷ peer): %.3f, against the lean peer %.3f\n",
                    job.ours.seconds / job.peer.seconds, job.ours.seconds / job.lean.seconds);
        std::printf("  peak memory ratio (ours ÷ peer): %.3f\n",
                    double(job.ours.maxRssKB) / double(std::max(job.peer.maxRssKB, 1L)));
        jobs.push_back(job);
    }

    // Per length and over all jobs: the sum of the wall times, the largest peak memory.
    struct Total {
        double oursTime = 0, peerTime = 0, leanTime = 0;
        long oursMemory = 0, peerMemory = 0, leanMemory = 0;
        void add(const Job& j)
        {
            oursTime += j.ours.seconds;
            peerTime += j.peer.seconds;
            leanTime += j.lean.seconds;
            leanMemory = std::max(leanMemory, j.lean.maxRssKB);
            oursMemory = std::max(oursMemory, j.ours.maxRssKB);
            peerMemory = std::max(peerMemory, j.peer.maxRssKB);
        }
        double time() const { return oursTime / peerTime; }
        double memory() const { return double(oursMemory) / double(std::max(peerMemory, 1L)); }
        double leanTimeRatio() const { return oursTime / leanTime; }
        double leanMemoryRatio() const { return double(oursMemory) / double(std::max(leanMemory, 1L)); }
    };
    Total all, byLength[2];
    for (const Job& j : jobs) {
        all.add(j);
        byLength[j.length].add(j);
    }
    for (int length = 0; length < 2; ++length)
        std::printf("%d-minute jobs: wall time ratio %.3f, peak memory ours %.1f MB, peer %.1f MB, ratio %.3f\n",
                    minutes[length], byLength[length].time(), byLength[length].oursMemory / 1024.0,
                    byLength[length].peerMemory / 1024.0, byLength[length].memory());
    // Memory that grows with the track's length shows here (goal: 16 minutes
    // within 1.2 times 4 minutes).
    const double growth = double(byLength[1].oursMemory) / double(std::max(byLength[0].oursMemory, 1L));
    constexpr double growthGoal = 1.2;
    std::printf("peak memory, 16-minute jobs ÷ 4-minute jobs: ours %.3f, peer %.3f\n", growth,
                double(byLength[1].peerMemory) / double(std::max(byLength[0].peerMemory, 1L)));
    std::printf("peak memory over all jobs: ours %.1f MB, peer %.1f MB\n", all.oursMemory / 1024.0,
                all.peerMemory / 1024.0);
    // Ours alone, against our own length: a master and the pane's reading of a file.
    long masterKB[2] = {};
    for (const Job& j : jobs)
        masterKB[j.length] = std::max(masterKB[j.length], j.ours.maxRssKB);
    std::printf("our peak memory, 4 min → 16 min: master %.1f → %.1f MB (×%.3f), measuring a file %.1f → %.1f MB "
                "(×%.3f)\n",
                masterKB[0] / 1024.0, masterKB[1] / 1024.0, double(masterKB[1]) / double(std::max(masterKB[0], 1L)),
                measuringKB[0] / 1024.0, measuringKB[1] / 1024.0,
                double(measuringKB[1]) / double(std::max(measuringKB[0], 1L)));
    {
        QTemporaryDir stopDir(QDir::tempPath() + "/veloran-bench-master-XXXXXX");
        stopFigures(program, stopDir.path());
    }
    const double ratios[] = {all.time(), all.memory(), all.leanTimeRatio(), all.leanMemoryRatio()};
    const bool ratiosMissed = std::any_of(std::begin(ratios), std::end(ratios), [](double r) { return !(r <= 1.0); });
    const bool growthMissed = !(growth <= growthGoal);
    if (ratiosMissed)
        std::printf("goal missed (at most 1 for every ratio of the last two lines)\n");
    if (growthMissed)
        std::printf("goal missed (our peak memory at 16 minutes within %.1f times that at 4)\n", growthGoal);
    std::printf("over all jobs, wall time ratio then peak memory ratio (ours ÷ loudnorm, two passes):\n");
    std::printf("%.3f %.3f\n", all.time(), all.memory());
    std::printf("over all jobs, wall time ratio then peak memory ratio (ours ÷ lean peer: ebur128, then volume "
                "and alimiter):\n");
    std::printf("%.3f %.3f\n", all.leanTimeRatio(), all.leanMemoryRatio());
    return ratiosMissed || growthMissed ? 3 : 0;
}
