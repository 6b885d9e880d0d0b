#pragma once
// Independent checks of audio files for the mastering tests: ffprobe for the
// container and codec, the ffmpeg command line to make inputs and to decode
// outputs without our own decoder, libebur128 as the reference loudness meter,
// and the small fixtures the file tests share (temporary folders, catching an
// Error; support/AsNobody.h for running as "nobody"). Header-only; included by
// the tests of this folder.
#include "audio/AudioFile.h"
#include "audio/Loudness.h"
#include "support/AsNobody.h"

#include <ebur128.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace AudioCheck {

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
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        r.err = "timed out";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// ffprobe's view of a file: {"stream": first audio stream, "format": format}.
inline QJsonObject probe(const QString& path)
{
    const Run r = run("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "json", path});
    const QJsonObject all = QJsonDocument::fromJson(r.out).object();
    QJsonObject stream;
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
    QStringList args{"-v", "error", "-y", "-f", "lavfi", "-i", source, "-t", QString::number(seconds)};
    args << codecArgs << path;
    return run("ffmpeg", args).exitCode == 0;
}

struct Decoded {
    std::vector<std::vector<double>> channels;
    bool ok = false;
};

// Decodes with the ffmpeg command line (not our decoder) to planar doubles,
// through the filter graph `filter` where one is given.
inline Decoded decodeWithFFmpeg(const QString& path, int channels, const QString& filter = {})
{
    Decoded d;
    QStringList args{"-v", "error", "-i", path, "-map", "0:a:0"};
    if (!filter.isEmpty())
        args << "-af" << filter;
    const Run r = run("ffmpeg", args + QStringList{"-f", "f64le", "-acodec", "pcm_f64le", "-"});
    if (r.exitCode != 0 || channels < 1)
        return d;
    const std::size_t frames = std::size_t(r.out.size()) / sizeof(double) / std::size_t(channels);
    d.channels.assign(std::size_t(channels), std::vector<double>(frames));
    const auto* raw = reinterpret_cast<const double*>(r.out.constData());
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
    const Run r = run("ffmpeg", {"-v", "error", "-i", path, "-f", "s32le", "-acodec", "pcm_s32le", "-"});
    std::vector<int32_t> words(std::size_t(r.out.size()) / 4);
    std::memcpy(words.data(), r.out.constData(), words.size() * 4);
    return words;
}

// ---- libebur128, the reference meter -----------------------------------------

// libebur128's reading of a sample set. Every channel carries the weight our
// meter gives it (1, 1.41 for the surrounds, nothing for the LFE), so both
// meters hear the same mix; for mono and stereo that is libebur128's own map.
struct Meter {
    double integrated = NAN; // LUFS
    double range = NAN;      // LU
    double truePeak = NAN;   // dBTP; minus infinity for silence
    bool ok = false;         // false for a set without audio
};

inline Meter referenceMeter(const std::vector<std::vector<double>>& channels, double rate)
{
    Meter m;
    if (channels.empty() || channels[0].empty())
        return m;
    const unsigned count = unsigned(channels.size());
    ebur128_state* st = ebur128_init(count, (unsigned long)std::lround(rate),
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    if (!st)
        return m;
    for (unsigned c = 0; c < count; ++c) {
        const double w = Sound::weight(int(c), int(count));
        ebur128_set_channel(st, c, w == 0.0 ? EBUR128_UNUSED : w == 1.0 ? EBUR128_LEFT : EBUR128_LEFT_SURROUND);
    }
    const std::size_t frames = channels[0].size();
    std::vector<double> interleaved;
    constexpr std::size_t block = 65536;
    for (std::size_t start = 0; start < frames; start += block) {
        const std::size_t n = std::min(block, frames - start);
        interleaved.resize(n * count);
        for (std::size_t i = 0; i < n; ++i)
            for (unsigned c = 0; c < count; ++c)
                interleaved[i * count + c] = channels[c][start + i];
        ebur128_add_frames_double(st, interleaved.data(), n);
    }
    ebur128_loudness_global(st, &m.integrated);
    ebur128_loudness_range(st, &m.range);
    double peak = 0.0;
    for (unsigned c = 0; c < count; ++c) {
        double p = 0.0;
        ebur128_true_peak(st, c, &p);
        peak = std::max(peak, p);
    }
    ebur128_destroy(&st);
    m.truePeak = peak > 0.0 ? 20.0 * std::log10(peak) : -INFINITY;
    m.ok = true;
    return m;
}

// ffmpeg's own loudness meter (its ebur128 filter) on a file: the true peak
// in dBTP over every channel, from the per-channel peaks the filter posts
// with each frame (linear, three decimals: 0.005 dB near full scale); NAN
// when ffmpeg cannot measure it.
inline double ffmpegTruePeak(const QString& path)
{
    QTemporaryDir dir;
    const QString log = dir.filePath("peaks.txt");
    const Run r = run("ffmpeg", {"-nostdin", "-v", "error", "-i", path, "-af",
                                 "ebur128=peak=true:metadata=1,ametadata=mode=print:file=" + log, "-f", "null", "-"});
    QFile file(log);
    if (r.exitCode != 0 || !file.open(QIODevice::ReadOnly))
        return NAN;
    std::map<QByteArray, double> last; // each channel's running peak, as last posted
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith("lavfi.r128.true_peaks_ch")) {
            const qsizetype eq = line.indexOf('=');
            last[line.left(eq)] = line.mid(eq + 1).toDouble();
        }
    if (last.empty())
        return NAN;
    double peak = 0;
    for (const auto& [channel, value] : last)
        peak = std::max(peak, value);
    return peak > 0 ? 20.0 * std::log10(peak) : -INFINITY;
}

// ---- Signals ----------------------------------------------------------------

inline std::vector<std::vector<double>> sine(int channels, double rate, double seconds, double amplitude,
                                             double hz = 997)
{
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
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Names in a folder, hidden ones included.
inline QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// ---- Fixtures ---------------------------------------------------------------

// The toolkit error a call throws, or nothing when it returns.
inline std::optional<Sound::Error> errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Sound::Error& e) {
        return e;
    }
    return std::nullopt;
}

// A temporary folder that other users may pass through (the rights tests
// drop to "nobody" when they run as root).
struct Folder {
    QTemporaryDir dir{QDir::tempPath() + "/veloran-mastering-XXXXXX"};
    Folder() { ::chmod(QFile::encodeName(dir.path()).constData(), 0755); }
    QString path(const QString& name) const { return dir.filePath(name); }
};

} // namespace AudioCheck
