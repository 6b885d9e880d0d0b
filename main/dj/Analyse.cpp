#include "dj/Analyse.h"

#include "mastering/AudioFile.h"
#include "platform/Fft.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace DJ {

namespace {

constexpr int fluxFrame = 1024;
constexpr int keyFrame = 4096;
constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

// Krumhansl–Kessler key profiles, index 0 = the tonic.
constexpr std::array<double, 12> majorProfile { 6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                2.52, 5.19, 2.39, 3.66, 2.29, 2.88 };
constexpr std::array<double, 12> minorProfile { 6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                2.54, 4.75, 3.98, 2.69, 3.34, 3.17 };

bool isUsableRate(double rate) { return std::isfinite(rate) && rate > 0; }

// The file name without its last extension ("a.b.mp3" gives "a.b"; a name
// that only starts with a dot keeps it).
QString stem(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.left(dot) : fileName;
}

QString lastPathComponent(const QUrl& file)
{
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.path();
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? path.mid(slash + 1) : path;
}

// The envelope read at a fractional frame index 0 <= t < last.
inline double interpolated(const double* env, double t)
{
    // t is never negative, so truncation is the floor (and needs no call).
    const auto i = std::size_t(t);
    const double f = t - double(i);
    return (1.0 - f) * env[i] + f * env[i + 1];
}

// The comb score of one period and phase: p × the sum of the envelope at
// phase, phase + p, phase + 2p, ... below last.
inline double comb(const double* env, double last, double phase, double p)
{
    double sum = 0;
    for (std::int64_t k = 0;; ++k) {
        const double t = phase + double(k) * p;
        if (!(t < last))
            break;
        sum += interpolated(env, t);
    }
    return p * sum;
}

// The first channel becomes the mono mix in place (no second copy of the
// track in memory); every other channel is released with the list.
Master::Channel monoOf(Master::Channels& channels)
{
    Master::Channel mono = std::move(channels[0]);
    if (channels.size() > 1) {
        const Master::Channel& right = channels[1];
        const std::size_t n = std::min(mono.size(), right.size());
        mono.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            mono[i] = (mono[i] + right[i]) * 0.5;
    }
    Master::Channels().swap(channels);
    return mono;
}

} // namespace

// ---- The whole analysis ---------------------------------------------------------

Analysis analyse(const QUrl& file, const std::optional<QString>& title)
{
    Master::Audio audio = Master::read(file.isLocalFile() ? file.toLocalFile() : file.toString());
    return analyse(std::move(audio.channels), audio.rate, file, title);
}

Analysis analyse(Master::Channels channels, double rate, const QUrl& file, const std::optional<QString>& title)
{
    if (channels.empty() || channels[0].empty())
        throw Failure::unreadable(lastPathComponent(file));
    const Master::Channel mono = monoOf(channels);

    const Master::Channel envelope = onsetEnvelope(mono, rate);
    const double bpm0 = tempo(envelope, rate);
    const Grid found = grid(envelope, bpm0, rate);

    Analysis a;
    a.url = file;
    a.title = title ? *title : stem(lastPathComponent(file));
    a.bpm = found.bpm;
    a.key = key(mono, rate);
    a.energy = energy(mono);
    a.duration = double(mono.size()) / rate;
    a.grid = found;
    a.playedBPM = 0;
    return a;
}

// ---- Onset envelope -------------------------------------------------------------

Master::Channel onsetEnvelope(const Master::Channel& mono, double /*rate*/)
{
    Master::Channel envelope;
    if (mono.size() <= std::size_t(fluxFrame))
        return envelope;
    const Fft::RealFft fft(fluxFrame);
    if (!fft.isValid())
        return envelope;
    Fft::RealFft::Buffers buffers(fluxFrame);
    if (!buffers.isValid())
        return envelope;

    constexpr int bins = fluxFrame / 2;
    const std::vector<double> window = Fft::hann(fluxFrame);
    std::array<double, bins> weight;
    for (int k = 0; k < bins; ++k)
        weight[std::size_t(k)] = 0.25 + 0.75 * k / double(bins);

    // The magnitudes of this frame and the one before, swapped each frame.
    std::array<double, bins> first;
    std::array<double, bins> second {};
    double* magnitude = first.data();
    double* previous = second.data();
    const std::size_t frames = (mono.size() - fluxFrame) / hop + 1;
    envelope.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const double* frame = mono.data() + f * hop;
        double* in = buffers.input();
        for (int n = 0; n < fluxFrame; ++n)
            in[n] = frame[n] * window[std::size_t(n)];
        fft.forward(buffers);
        fft.packedMagnitudes(buffers, magnitude);
        // Four running sums over interleaved bins, so the additions do not
        // wait on one another. Falls (and anything not a number) add nothing:
        // a select, not a branch, since rises and falls come in no pattern.
        std::array<double, 4> sums {};
        for (int k = 0; k < bins; k += 4) {
            for (int j = 0; j < 4; ++j) {
                const double rise = magnitude[k + j] - previous[k + j];
                sums[std::size_t(j)] += weight[std::size_t(k + j)] * (rise > 0 ? rise : 0.0);
            }
        }
        const double flux = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        std::swap(magnitude, previous);
        envelope.push_back(f == 0 ? 0.0 : flux);
    }
    return envelope;
}

// ---- Tempo ----------------------------------------------------------------------

double tempo(const Master::Channel& envelope, double rate)
{
    constexpr double fallback = 120;
    const std::size_t n = envelope.size();
    if (n < 65 || !isUsableRate(rate))
        return fallback;
    const double fpm = rate / hop * 60.0;
    // Worked in doubles and compared before any conversion, so that no rate
    // can make an index out of range.
    const double minLagD = std::max(2.0, std::ceil(fpm / 180.0));
    const double maxLagD = std::min(double(n / 2), std::trunc(fpm / 70.0));
    if (!(minLagD < maxLagD))
        return fallback;
    const auto minLag = std::size_t(minLagD);
    const auto maxLag = std::size_t(maxLagD);

    const double mean = std::accumulate(envelope.begin(), envelope.end(), 0.0) / double(n);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = envelope[i] - mean;

    double best = minusInfinity;
    std::size_t bestLag = minLag;
    for (std::size_t lag = minLag; lag <= maxLag; ++lag) {
        double sum = 0;
        const std::size_t count = n - lag;
        for (std::size_t i = 0; i < count; ++i)
            sum += x[i] * x[i + lag];
        const double score = sum / double(count);
        if (score > best) {
            best = score;
            bestLag = lag;
        }
    }
    const double bpm = fpm / double(bestLag);
    if (std::isnan(bpm) || bpm < 70 || bpm > 180)
        return fallback;
    return bpm;
}

// ---- Grid -----------------------------------------------------------------------

Grid grid(const Master::Channel& envelope, double bpm, double rate)
{
    const std::size_t n = envelope.size();
    const Grid fallback { bpm, 0, 0, 0 };
    if (n < 17 || !(bpm > 0) || !std::isfinite(bpm) || !isUsableRate(rate))
        return fallback;
    const double fr = rate / hop;
    const double p0 = 60.0 / bpm * fr;
    // A beat longer than 2^50 frames cannot be counted in 64-bit phase steps.
    if (!std::isfinite(p0) || p0 > 0x1p50)
        return fallback;
    const double last = double(n - 1);
    const double* env = envelope.data();

    double best = minusInfinity;
    double bestPeriod = 0;
    double bestPhase = 0;
    for (int s = -40; s <= 40; ++s) {
        const double p = p0 * (1.0 + 0.0005 * s);
        if (p < 2)
            continue;
        const std::int64_t phases = std::max<std::int64_t>(std::int64_t(std::trunc(4.0 * p)), 16);
        for (std::int64_t j = 0; j < phases; ++j) {
            const double phase = p * double(j) / double(phases);
            const double score = comb(env, last, phase, p);
            if (score > best) {
                best = score;
                bestPeriod = p;
                bestPhase = phase;
            }
            // Every later phase of this period lies past the end too and
            // scores the same 0, which never replaces an equal best.
            if (!(phase < last))
                break;
        }
    }
    if (!(bestPeriod > 0))
        return fallback;

    std::array<double, 4> bars {};
    for (std::int64_t k = 0;; ++k) {
        const double t = bestPhase + double(k) * bestPeriod;
        if (!(t < last))
            break;
        bars[std::size_t(k % 4)] += interpolated(env, t);
    }
    const double strongest = *std::max_element(bars.begin(), bars.end());
    int downbeat = 0;
    while (downbeat < 3 && !(bars[std::size_t(downbeat)] == strongest))
        ++downbeat;

    Grid g;
    g.bpm = fr * 60.0 / bestPeriod;
    g.phase = bestPhase / fr + double(hop) / rate;
    g.downbeat = downbeat;
    const double peak = *std::max_element(envelope.begin(), envelope.end());
    g.cueIn = 0;
    if (peak > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            if (envelope[i] > 0.1 * peak) {
                g.cueIn = double(i) / fr;
                break;
            }
        }
    }
    return g;
}

// ---- Key ------------------------------------------------------------------------

std::array<double, 24> keyScores(const std::array<double, 12>& chroma)
{
    std::array<double, 24> scores;
    scores.fill(minusInfinity);

    const double chromaMean = std::accumulate(chroma.begin(), chroma.end(), 0.0) / 12.0;
    std::array<double, 12> x;
    double xx = 0;
    for (std::size_t i = 0; i < 12; ++i) {
        x[i] = chroma[i] - chromaMean;
        xx += x[i] * x[i];
    }
    if (!(xx > 0) || !std::isfinite(xx))
        return scores;

    for (int mode = 0; mode < 2; ++mode) {
        const std::array<double, 12>& profile = mode == 0 ? majorProfile : minorProfile;
        const double profileMean = std::accumulate(profile.begin(), profile.end(), 0.0) / 12.0;
        std::array<double, 12> y;
        double yy = 0;
        for (std::size_t i = 0; i < 12; ++i) {
            y[i] = profile[i] - profileMean;
            yy += y[i] * y[i];
        }
        const double scale = std::sqrt(xx * yy);
        for (std::size_t t = 0; t < 12; ++t) {
            double xy = 0;
            for (std::size_t i = 0; i < 12; ++i)
                xy += x[(t + i) % 12] * y[i];
            scores[2 * t + std::size_t(mode)] = xy / scale;
        }
    }
    return scores;
}

Key bestKey(const std::array<double, 24>& scores)
{
    Key chosen { 0, false };
    double best = minusInfinity;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (scores[i] > best) {
            best = scores[i];
            chosen = Key { std::int64_t(i / 2), i % 2 == 1 };
        }
    }
    return chosen;
}

Key key(const Master::Channel& mono, double rate)
{
    const Key fallback { 0, false };
    std::array<double, 12> chroma {};
    if (!isUsableRate(rate))
        return fallback;
    const Fft::RealFft fft(keyFrame);
    if (!fft.isValid())
        return fallback;
    if (mono.size() < std::size_t(keyFrame))
        return fallback;
    Fft::RealFft::Buffers buffers(keyFrame);
    if (!buffers.isValid())
        return fallback;
    const std::vector<double> window = Fft::hann(keyFrame);

    // One frame every half second (no closer than a whole frame). The count
    // caps the step before it becomes an integer.
    const double hopD = std::max(std::trunc(rate * 0.5), double(keyFrame));
    const std::size_t step = hopD >= double(mono.size()) ? mono.size() : std::size_t(hopD);

    // The pitch class of every bin, -1 outside 55...2000 Hz (both excluded).
    std::array<int, keyFrame / 2> pitchClassOfBin;
    for (int k = 1; k < keyFrame / 2; ++k) {
        const double f = k * rate / keyFrame;
        int pc = -1;
        if (f > 55 && f < 2000) {
            const auto midi = std::int64_t(std::round(12.0 * std::log2(f / 440.0) + 69.0));
            pc = int(((midi % 12) + 12) % 12);
        }
        pitchClassOfBin[std::size_t(k)] = pc;
    }

    for (std::size_t start = 0; start + keyFrame <= mono.size(); start += step) {
        double* in = buffers.input();
        for (int n = 0; n < keyFrame; ++n)
            in[n] = mono[start + std::size_t(n)] * window[std::size_t(n)];
        fft.forward(buffers);
        const double* bins = buffers.output();
        for (int k = 1; k < keyFrame / 2; ++k) {
            const int pc = pitchClassOfBin[std::size_t(k)];
            if (pc < 0)
                continue;
            const double re = bins[2 * k];
            const double im = bins[2 * k + 1];
            const double m = std::sqrt(re * re + im * im);
            if (m > 0)
                chroma[std::size_t(pc)] += m;
        }
    }

    const double total = std::accumulate(chroma.begin(), chroma.end(), 0.0);
    if (!(total > 0))
        return fallback;
    for (double& c : chroma)
        c /= total;
    return bestKey(keyScores(chroma));
}

// ---- Energy ---------------------------------------------------------------------

double energy(const Master::Channel& mono)
{
    if (mono.empty())
        return 0;
    // Four running sums, so the loop is not held up by one chain of additions.
    std::array<double, 4> sums {};
    const std::size_t n = mono.size();
    const std::size_t whole = n - n % 4;
    for (std::size_t i = 0; i < whole; i += 4)
        for (std::size_t j = 0; j < 4; ++j)
            sums[j] += mono[i + j] * mono[i + j];
    for (std::size_t i = whole; i < n; ++i)
        sums[0] += mono[i] * mono[i];
    const double ms = ((sums[0] + sums[1]) + (sums[2] + sums[3])) / double(n);
    const double e = (10.0 * std::log10(std::max(ms, 1e-12)) + 30.0) / 24.0;
    if (std::isnan(e))
        return 0;
    return std::clamp(e, 0.0, 1.0);
}

} // namespace DJ
