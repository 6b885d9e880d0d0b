/*
 * Checks audio files with tools independent of the code under test. run starts a process and
 * collects its output; probe, make, decodeWithFFmpeg and decodeS32 build ffprobe or ffmpeg
 * arguments on top of it. ebur128 measures the planar doubles that decodeWithFFmpeg or the signal
 * generators produce. Small helpers read, write and list files in a folder.
 */
#pragma once
// Independent checks of audio files for the mastering tests: ffprobe for the
// container and codec, the ffmpeg command line to make inputs and to decode
// outputs without our own decoder, and libebur128 (loaded at run time) as the
// reference loudness meter. Header-only; included by the tests of this folder.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace AudioCheck {

// exitCode stays -1 when the process cannot start, times out or crashes, so callers can test
// success with exitCode == 0 alone.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline Run run(const QString& program, const QStringList& args, int timeoutMs = 240000)
{
    QProcess p;
    p.start(program, args);
    Run r;
    if (!p.waitForStarted(30000)) {
        r.err = "could not start " + program.toUtf8();
        return r;
    }
    // Closing stdin gives a tool that reads it an immediate end of input, instead of a wait until
    // the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        // After a timeout the process is killed and given 5 s to exit, and its output is
        // discarded.
        p.kill();
        p.waitForFinished(5000);
        r.err = "timed out";
        return r;
    }
    // A crash counts as -1, so it never passes as a zero exit.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// ffprobe's view of a file: {"stream": first audio stream, "format": format}.
inline QJsonObject probe(const QString& path)
{
    // The exit code is not checked here: on failure r.out is not JSON, fromJson yields an empty
    // object, and both "stream" and "format" come back empty.
    const Run r = run("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "json", path});
    const QJsonObject all = QJsonDocument::fromJson(r.out).object();
    QJsonObject stream;
    // Only the first audio stream is kept; if there is none, "stream" is an empty object.
    for (const QJsonValue& s : all.value("streams").toArray())
        if (s.toObject().value("codec_type").toString() == "audio") {
            stream = s.toObject();
            break;
        }
    return QJsonObject{{"stream", stream}, {"format", all.value("format").toObject()}};
}

// Makes an audio file with the ffmpeg command line; `source` is a lavfi graph.
inline bool make(const QString& path, const QString& source, const QStringList& codecArgs,
                 double seconds)
{
    // -y overwrites the output, and -t bounds the lavfi source to `seconds`. codecArgs go before
    // the path, so they apply to the output.
    QStringList args{"-v", "error", "-y", "-f", "lavfi", "-i", source, "-t", QString::number(seconds)};
    args << codecArgs << path;
    return run("ffmpeg", args).exitCode == 0;
}

struct Decoded {
    std::vector<std::vector<double>> channels;
    bool ok = false;
};

// Decodes with the ffmpeg command line (not our decoder) to planar doubles.
inline Decoded decodeWithFFmpeg(const QString& path, int channels)
{
    Decoded d;
    const Run r = run("ffmpeg", {"-v", "error", "-i", path, "-map", "0:a:0", "-f", "f64le",
                                 "-acodec", "pcm_f64le", "-"});
    if (r.exitCode != 0 || channels < 1)
        return d;
    // Frames are bytes / 8 / channels, with a trailing partial frame dropped: 1,600,000 bytes in 2
    // channels gives 100,000 frames. `channels` must match the stream, or samples land in the
    // wrong channel.
    const std::size_t frames = std::size_t(r.out.size()) / sizeof(double) / std::size_t(channels);
    d.channels.assign(std::size_t(channels), std::vector<double>(frames));
    const auto* raw = reinterpret_cast<const double*>(r.out.constData());
    // Deinterleaves: sample c of frame i is at raw[i * channels + c].
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            std::memcpy(&d.channels[std::size_t(c)][i], raw + i * std::size_t(channels) + std::size_t(c),
                        sizeof(double));
    d.ok = true;
    return d;
}

// Raw signed 32-bit words as ffmpeg decodes them (24-bit audio sits in the top bits).
inline std::vector<int32_t> decodeS32(const QString& path)
{
    // There is no exit-code check: a failed decode returns an empty vector. The words of all
    // channels stay interleaved.
    const Run r = run("ffmpeg", {"-v", "error", "-i", path, "-f", "s32le", "-acodec", "pcm_s32le", "-"});
    std::vector<int32_t> words(std::size_t(r.out.size()) / 4);
    std::memcpy(words.data(), r.out.constData(), words.size() * 4);
    return words;
}

// ---- libebur128, loaded at run time ----------------------------------------

struct Meter {
    // Both figures stay NaN unless the measurement completes; ok tells whether they mean anything.
    double integrated = NAN;
    double truePeakDB = NAN;
    bool ok = false;
};

inline Meter ebur128(const std::vector<std::vector<double>>& channels, double rate)
{
    Meter m;
    void* lib = dlopen("libebur128.so.1", RTLD_NOW | RTLD_LOCAL);
    // ok stays false if the library, any of its five symbols, or the state cannot be had, or if no
    // channels are given.
    if (!lib || channels.empty())
        return m;
    using Init = void* (*)(unsigned, unsigned long, int);
    using AddD = int (*)(void*, const double*, size_t);
    using Global = int (*)(void*, double*);
    using TruePeak = int (*)(void*, unsigned, double*);
    using Destroy = void (*)(void**);
    auto init = reinterpret_cast<Init>(dlsym(lib, "ebur128_init"));
    auto add = reinterpret_cast<AddD>(dlsym(lib, "ebur128_add_frames_double"));
    auto global = reinterpret_cast<Global>(dlsym(lib, "ebur128_loudness_global"));
    auto peak = reinterpret_cast<TruePeak>(dlsym(lib, "ebur128_true_peak"));
    auto destroy = reinterpret_cast<Destroy>(dlsym(lib, "ebur128_destroy"));
    if (!init || !add || !global || !peak || !destroy)
        return m;
    constexpr int modeI = (1 << 2) | (1 << 0); // EBUR128_MODE_I
    constexpr int modeTruePeak = (1 << 5) | (1 << 4) | (1 << 0); // EBUR128_MODE_TRUE_PEAK
    const unsigned nch = unsigned(channels.size());
    // The rate is rounded to the nearest integer, so 44100.0 becomes 44100.
    void* st = init(nch, (unsigned long)std::lround(rate), modeI | modeTruePeak);
    if (!st)
        return m;
    // The frame count comes from channel 0, so every other channel must hold at least that many
    // samples.
    const std::size_t frames = channels[0].size();
    std::vector<double> inter;
    constexpr std::size_t block = 65536;
    // Interleaves in blocks of 65536 frames, so scratch stays at 65536 × channels doubles. For
    // example, 200,000 frames give three full blocks and one of 3,392.
    for (std::size_t start = 0; start < frames; start += block) {
        const std::size_t n = std::min(block, frames - start);
        inter.resize(n * nch);
        for (std::size_t i = 0; i < n; ++i)
            for (unsigned c = 0; c < nch; ++c)
                inter[i * nch + c] = channels[c][start + i];
        add(st, inter.data(), n);
    }
    double loud = NAN;
    global(st, &loud);
    double tp = 0;
    // The peak kept is the highest linear true peak over all channels.
    for (unsigned c = 0; c < nch; ++c) {
        double v = 0;
        peak(st, c, &v);
        tp = std::max(tp, v);
    }
    destroy(&st);
    m.integrated = loud;
    // A peak of 0.891 gives about -1.0 dBTP; silence gives -infinity rather than log10(0).
    m.truePeakDB = tp > 0 ? 20 * std::log10(tp) : -INFINITY;
    m.ok = true;
    return m;
}

// ---- Signals ----------------------------------------------------------------

inline std::vector<std::vector<double>> sine(int channels, double rate, double seconds, double amplitude,
                                             double hz = 997)
{
    // The sample count is truncated: 0.5 s at 44100 gives 22,050 samples.
    const std::size_t n = std::size_t(seconds * rate);
    std::vector<std::vector<double>> out(std::size_t(channels), std::vector<double>(n, 0.0));
    for (int c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < n; ++i)
            out[std::size_t(c)][i] = amplitude * std::sin(2 * M_PI * hz * (1 + 0.25 * c) * double(i) / rate);
    return out;
}

inline std::vector<std::vector<double>> noise(int channels, double rate, double seconds, double amplitude,
                                              unsigned seed = 7)
{
    // A fixed seed makes the noise repeat across runs. The channels draw one after another from
    // the same generator, so they differ.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-amplitude, amplitude);
    const std::size_t n = std::size_t(seconds * rate);
    std::vector<std::vector<double>> out(std::size_t(channels), std::vector<double>(n, 0.0));
    for (auto& ch : out)
        for (double& x : ch)
            x = dist(gen);
    return out;
}

inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, the same as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // True only if the file opens, is truncated, and every byte is written.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Names in a folder, hidden ones included.
inline QStringList entries(const QString& folder)
{
    // Sorted by name; only files are listed, never the "." and ".." entries.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace AudioCheck
