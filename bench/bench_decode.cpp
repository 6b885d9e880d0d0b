// Decoding whole files into memory with Sound::read (doubles: what the DJ
// analysis and the mix read) and Sound::readFloat (floats: what mastering
// reads), beside the ffmpeg command line decoding the same file to a null
// output (`ffmpeg -v error -i file -f null -`), in the same run. Inputs are
// 4-minute stereo files: WAV 16-bit and MP3 320 kbit/s at 44.1 kHz, WAV 24-bit
// and FLAC 24-bit at 96 kHz. Every side runs as a process of its own, the
// sides interleaved over several rounds (the machine is shared), so wall time
// (the best round) and peak resident memory are measured alike; our process
// also reports the time spent inside the read call alone (what a running
// application pays; both processes' start-up is in their wall time). The last
// line is the largest wall-time ratio of whole processes (ours ÷ ffmpeg) of
// the reads into doubles.
//
//   bench_decode                  the comparison
//   bench_decode --rounds N       N rounds instead of 5
//   bench_decode --digest FILE    a digest of what both reads give for FILE
//                                 (to check that a change of the decoder
//                                 keeps every sample bit for bit)
#include "audio/AudioFile.h"

#include "BenchProcess.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Bench::Cost;
using Bench::spawn;

constexpr double trackSeconds = 240;

// FNV-1a over the bytes of every sample, channel after channel.
template <typename Set>
std::uint64_t digest(const Set& channels)
{
    std::uint64_t h = 1469598103934665603ull;
    for (const auto& channel : channels) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(channel.data());
        const std::size_t n = channel.size() * sizeof(channel[0]);
        for (std::size_t i = 0; i < n; ++i)
            h = (h ^ bytes[i]) * 1099511628211ull;
    }
    return h;
}

// Our side, in a process of its own: reads the file and prints the seconds
// inside the call, the frames and the channels.
int readJob(const QString& path, bool floats)
{
    try {
        const auto t0 = std::chrono::steady_clock::now();
        std::size_t frames = 0, channels = 0;
        if (floats) {
            const Sound::FloatAudio audio = Sound::readFloat(path);
            frames = audio.channels[0].size();
            channels = audio.channels.size();
        } else {
            const Sound::Audio audio = Sound::read(path);
            frames = audio.channels[0].size();
            channels = audio.channels.size();
        }
        const double inside = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%.6f %zu %zu\n", inside, frames, channels);
        return 0;
    } catch (const Sound::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

int digestJob(const QString& path)
{
    try {
        const Sound::Audio audio = Sound::read(path);
        const Sound::FloatAudio floats = Sound::readFloat(path);
        std::printf("%s: %zu channels × %zu frames at %.0f Hz; doubles %016llx, floats %016llx\n",
                    qPrintable(path), audio.channels.size(), audio.channels[0].size(), audio.rate,
                    static_cast<unsigned long long>(digest(audio.channels)),
                    static_cast<unsigned long long>(digest(floats.channels)));
        return 0;
    } catch (const Sound::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// The machine as the figures were taken: its load and processor.
void printMachine()
{
    std::printf("load average (1, 5, 15 min, runnable/all, last pid): %s\n",
                qPrintable(readText("/proc/loadavg")));
    QString model;
    int cpus = 0;
    const QStringList lines = readText("/proc/cpuinfo").split('\n');
    for (const QString& line : lines) {
        if (line.startsWith("model name") && model.isEmpty())
            model = line.section(':', 1).trimmed();
        if (line.startsWith("processor"))
            ++cpus;
    }
    std::printf("processor: %s, %d logical CPUs\n", qPrintable(model), cpus);
}

struct Input {
    const char* name;
    const char* file;
    int rate;
    QStringList codec;
};

struct Side {
    double best = 1e300;       // wall seconds of the whole process, best round
    double inside = 1e300;     // seconds inside the read call, best round
    long maxRssKB = 0;         // largest over the rounds
    bool ok = true;

    void add(const Cost& c, double insideSeconds = -1)
    {
        ok = ok && c.ok;
        best = std::min(best, c.seconds);
        maxRssKB = std::max(maxRssKB, c.maxRssKB);
        if (insideSeconds >= 0)
            inside = std::min(inside, insideSeconds);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && QByteArray(argv[1]) == "--read")
        return readJob(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]) == "float");
    if (argc == 3 && QByteArray(argv[1]) == "--digest")
        return digestJob(QString::fromLocal8Bit(argv[2]));
    int rounds = 5;
    if (argc == 3 && QByteArray(argv[1]) == "--rounds")
        rounds = std::max(1, QByteArray(argv[2]).toInt());

    char exe[4096] = {};
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0)
        return 1;
    const QString program = QString::fromLocal8Bit(exe, int(len));
    QTemporaryDir dir(QDir::tempPath() + "/veloran-bench-decode-XXXXXX");

    printMachine();
    const Input inputs[] = {
        {"WAV 16-bit 44.1 kHz", "a.wav", 44100, {"-c:a", "pcm_s16le"}},
        {"MP3 320k 44.1 kHz", "b.mp3", 44100, {"-c:a", "libmp3lame", "-b:a", "320k"}},
        {"WAV 24-bit 96 kHz", "c.wav", 96000, {"-c:a", "pcm_s24le"}},
        {"FLAC 24-bit 96 kHz", "d.flac", 96000, {"-c:a", "flac", "-sample_fmt", "s32"}},
    };
    std::printf("making four 4-minute stereo files…\n");
    std::fflush(stdout);
    for (const Input& in : inputs) {
        // A pink-noise bed and two tones under a tremolo: every sample differs.
        QStringList args{"ffmpeg", "-v", "error", "-y", "-filter_complex",
                         QString("anoisesrc=c=pink:r=%2:a=0.2:d=%1[n];sine=f=220:r=%2:d=%1[a];"
                                 "sine=f=1375:r=%2:d=%1[b];[n][a][b]amix=inputs=3,volume=2,"
                                 "tremolo=f=2:d=0.7,aformat=channel_layouts=stereo")
                             .arg(trackSeconds)
                             .arg(in.rate)};
        args << in.codec << dir.filePath(in.file);
        if (!spawn(args, dir.filePath("make.log")).ok) {
            std::printf("could not make %s with ffmpeg\n", in.name);
            return 1;
        }
    }

    const int count = int(std::size(inputs));
    const std::size_t n = std::size(inputs);
    std::vector<Side> peer(n), doubles(n), floats(n);
    std::vector<QString> shape(n);
    const QString out = dir.filePath("read.txt");
    auto ours = [&](const QString& path, const char* kind, Side& side, QString* said) {
        const Cost c = spawn({program, "--read", path, kind}, dir.filePath("read.log"), out);
        const QStringList v = readText(out).split(' ', Qt::SkipEmptyParts);
        side.add(c, v.size() == 3 ? v[0].toDouble() : -1);
        if (v.size() == 3 && said)
            *said = QString("%1 frames × %2 channels").arg(v[1], v[2]);
    };
    for (int round = -1; round < rounds; ++round) {
        for (int i = 0; i < count; ++i) {
            const QString path = dir.filePath(inputs[i].file);
            const Cost p = spawn({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"});
            if (round < 0)
                continue; // the first round only warms the page cache
            peer[std::size_t(i)].add(p);
            ours(path, "double", doubles[std::size_t(i)], &shape[std::size_t(i)]);
            ours(path, "float", floats[std::size_t(i)], nullptr);
        }
    }

    std::printf("best of %d rounds, each side a process of its own (wall s; inside the call s; peak MB)\n", rounds);
    std::printf("%-20s | %7s %7s | %7s %7s %7s | %7s %7s %7s | %7s %7s %8s\n", "file", "ffmpeg", "MB", "doubles",
                "call", "MB", "floats", "call", "MB", "dbl/ff", "flt/ff", "call/ff");
    double worst = 0, worstCall = 0;
    for (int i = 0; i < count; ++i) {
        const Side& p = peer[std::size_t(i)];
        const Side& d = doubles[std::size_t(i)];
        const Side& f = floats[std::size_t(i)];
        if (!p.ok || !d.ok || !f.ok) {
            std::printf("%s: a run failed (ffmpeg %d, doubles %d, floats %d)\n", inputs[i].name, p.ok, d.ok, f.ok);
            return 1;
        }
        const double rd = d.best / p.best, rf = f.best / p.best;
        const double rc = d.inside / p.best;
        worst = std::max(worst, rd);
        worstCall = std::max(worstCall, rc);
        std::printf("%-20s | %7.3f %7.1f | %7.3f %7.3f %7.1f | %7.3f %7.3f %7.1f | %7.3f %7.3f %8.3f\n",
                    inputs[i].name, p.best, p.maxRssKB / 1024.0, d.best, d.inside, d.maxRssKB / 1024.0, f.best,
                    f.inside, f.maxRssKB / 1024.0, rd, rf, rc);
        std::printf("%-20s   (%s)\n", "", qPrintable(shape[std::size_t(i)]));
    }
    std::printf("(call/ff: the read call alone, as a running application pays it, beside ffmpeg's whole process)\n");
    std::printf("largest ratio of the read call alone into doubles ÷ ffmpeg's process: %.3f\n", worstCall);
    std::printf("largest wall-time ratio, whole processes, reads into doubles (ours ÷ ffmpeg):\n");
    std::printf("%.3f\n", worst);
    return 0;
}
