#include "dj/Analyse.h"

#include "audio/AudioFile.h"
#include "platform/Fft.h"
#include "platform/MediaDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>

namespace DJ {

namespace {

constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
constexpr double pi = std::numbers::pi;

// Onset frames: 512 points (46 ms) every 128 samples (11.6 ms) of the
// analysis signal, each centred on its own time.
constexpr int fluxFrame = 512;
constexpr int fluxHop = 128;
static_assert(fluxHop * 44100 == hop * analysisRate, "one envelope frame per DJ::hop samples of 44.1 kHz audio");
// Band edges in bins of the onset frame (21.5 Hz apart).
constexpr int lowTop = 7;   // up to 150 Hz
constexpr int midTop = 92;  // up to 2 kHz

// Harmony frames for the change of chords (0.37 s every 0.19 s) and key
// frames for the profile (0.74 s every 0.37 s).
constexpr int changeFrame = 4096;
constexpr int changeHop = 2048;
constexpr int keyFrame = 8192;
constexpr int keyHop = 4096;

// Tempos the comb looks at before folding, and the range it folds into.
constexpr double slowestCandidate = 60;
constexpr double fastestCandidate = 240;
constexpr double slowest = 70;
constexpr double fastest = 180;
// The middle of the tempo prior: most dance music runs at 120 to 140 BPM.
constexpr double usualTempo = 130;

// Krumhansl–Kessler key profiles, index 0 = the tonic.
constexpr std::array<double, 12> majorProfile { 6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                2.52, 5.19, 2.39, 3.66, 2.29, 2.88 };
constexpr std::array<double, 12> minorProfile { 6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                2.54, 4.75, 3.98, 2.69, 3.34, 3.17 };

bool isUsableRate(double rate) { return std::isfinite(rate) && rate > 0 && rate < 1e7; }

void checkStop(const StopToken* stop)
{
    if (stop && stop->isStopped())
        throw Failure::cancelled();
}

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

double energyOfMeanSquare(double ms)
{
    const double e = (10.0 * std::log10(std::max(ms, 1e-12)) + 30.0) / 24.0;
    if (std::isnan(e))
        return 0;
    return std::clamp(e, 0.0, 1.0);
}

// ---- The analysis signal ---------------------------------------------------------

// Takes mono audio as it comes, keeps its mean power and length, and keeps
// only a low-passed copy at rate / factor, the factor a whole number that
// leaves at least analysisRate; finish() brings that copy to analysisRate.
class Reducer {
public:
    explicit Reducer(double rate)
    {
        if (!isUsableRate(rate))
            return;
        const double whole = std::round(rate);
        m_factor = 1;
        if (whole == rate) {
            for (int f = int(std::floor(rate / analysisRate)); f > 1; --f) {
                if (std::fmod(whole, double(f)) == 0) {
                    m_factor = f;
                    break;
                }
            }
        }
        m_reducedRate = rate / m_factor;
        // A windowed sinc (Blackman) cut at 0.45 of the reduced rate, 16 taps
        // per step, its middle on the sample it makes.
        const int taps = 16 * m_factor + 1;
        m_taps.resize(std::size_t(taps));
        const double cut = 0.45 / m_factor;
        const int middle = taps / 2;
        double sum = 0;
        for (int i = 0; i < taps; ++i) {
            const double x = i - middle;
            const double sinc = x == 0 ? 2 * cut : std::sin(2 * pi * cut * x) / (pi * x);
            const double w = 0.42 - 0.5 * std::cos(2 * pi * i / (taps - 1)) + 0.08 * std::cos(4 * pi * i / (taps - 1));
            m_taps[std::size_t(i)] = sinc * w;
            sum += m_taps[std::size_t(i)];
        }
        for (double& t : m_taps)
            t /= sum;
        m_buffer.assign(std::size_t(middle), 0.0);
    }

    bool isUsable() const { return !m_taps.empty(); }

    // One run of samples: `right` may be null (mono).
    template <typename Sample>
    void push(const Sample* left, const Sample* right, std::size_t frames)
    {
        const std::size_t base = m_buffer.size();
        m_buffer.resize(base + frames);
        double* out = m_buffer.data() + base;
        double power = 0;
        if (right) {
            for (std::size_t i = 0; i < frames; ++i) {
                const double v = (double(left[i]) + double(right[i])) * 0.5;
                out[i] = v;
                power += v * v;
            }
        } else {
            for (std::size_t i = 0; i < frames; ++i) {
                const double v = double(left[i]);
                out[i] = v;
                power += v * v;
            }
        }
        m_power += power;
        m_frames += frames;
        drain();
    }

    std::size_t frames() const { return m_frames; }
    double meanSquare() const { return m_frames ? m_power / double(m_frames) : 0.0; }

    // The analysis signal: the tail filtered out, then brought to analysisRate.
    Master::Channel finish()
    {
        if (!isUsable())
            return {};
        m_buffer.resize(m_buffer.size() + m_taps.size() / 2, 0.0);
        drain();
        m_reduced.resize(std::min(m_reduced.size(), (m_frames + std::size_t(m_factor) - 1) / std::size_t(m_factor)));
        if (m_reducedRate != analysisRate) {
            std::vector<Master::Channel> one(1);
            one[0].swap(m_reduced);
            if (!one[0].empty() && !Media::convertRate(one, int(std::lround(m_reducedRate)), analysisRate))
                return {};
            m_reduced.swap(one[0]);
        }
        Master::Channel out;
        out.swap(m_reduced);
        return out;
    }

private:
    void drain()
    {
        const std::size_t taps = m_taps.size();
        const std::size_t step = std::size_t(m_factor);
        const double* h = m_taps.data();
        while (m_next + taps <= m_buffer.size()) {
            const double* x = m_buffer.data() + m_next;
            // Four running sums, so the additions do not wait on one another
            // (taps is 16 × factor + 1: four times some count, plus one).
            double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            std::size_t i = 0;
            for (; i + 4 <= taps; i += 4) {
                s0 += x[i] * h[i];
                s1 += x[i + 1] * h[i + 1];
                s2 += x[i + 2] * h[i + 2];
                s3 += x[i + 3] * h[i + 3];
            }
            for (; i < taps; ++i)
                s0 += x[i] * h[i];
            m_reduced.push_back((s0 + s1) + (s2 + s3));
            m_next += step;
        }
        if (m_next > (1u << 16)) {
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + std::ptrdiff_t(m_next));
            m_next = 0;
        }
    }

    int m_factor = 1;
    double m_reducedRate = 0;
    std::vector<double> m_taps;
    std::vector<double> m_buffer; // mono at the file's rate, not yet filtered
    std::size_t m_next = 0;       // where the next filtered sample's taps start
    Master::Channel m_reduced;
    double m_power = 0;
    std::size_t m_frames = 0;
};

// ---- Onsets ------------------------------------------------------------------------

// The mean of a band, or 1 when it holds nothing, so that scaling by it is safe.
double meanOr1(const Master::Channel& band)
{
    if (band.empty())
        return 1;
    const double mean = std::accumulate(band.begin(), band.end(), 0.0) / double(band.size());
    return mean > 0 && std::isfinite(mean) ? mean : 1.0;
}

// The bands scaled to a mean of 1 and added with the given weights.
Master::Channel combined(const Onsets& bands, double lowWeight, double midWeight, double highWeight)
{
    const double l = lowWeight / meanOr1(bands.low);
    const double m = midWeight / meanOr1(bands.mid);
    const double h = highWeight / meanOr1(bands.high);
    Master::Channel out(bands.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = l * bands.low[i] + m * bands.mid[i] + h * bands.high[i];
    return out;
}

// The envelope read at a fractional frame index 0 <= t < last.
inline double interpolated(const double* env, double t)
{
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

// ---- Tempo ---------------------------------------------------------------------------

// The normalised autocorrelation of the onsets above their running mean, at
// lags 0 ... maxLag; empty when the band holds no rhythm.
std::vector<double> autocorrelation(const Master::Channel& band, std::size_t maxLag, const StopToken* stop)
{
    const std::size_t n = band.size();
    // Above a running mean of half a second, so that a quiet intro or a break
    // counts as much as the loud parts.
    const std::size_t half = std::size_t(0.25 * envelopeRate());
    std::vector<double> prefix(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        prefix[i + 1] = prefix[i] + band[i];
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = i > half ? i - half : 0;
        const std::size_t b = std::min(n, i + half + 1);
        const double local = (prefix[b] - prefix[a]) / double(b - a);
        x[i] = std::max(0.0, band[i] - local);
    }
    const double mean = std::accumulate(x.begin(), x.end(), 0.0) / double(n);
    for (double& v : x)
        v -= mean;

    std::vector<double> acf(maxLag + 1, 0.0);
    for (std::size_t lag = 0; lag <= maxLag; ++lag) {
        if (lag % 32 == 0)
            checkStop(stop);
        const std::size_t count = n - lag;
        const double* a = x.data();
        const double* b = x.data() + lag;
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        std::size_t i = 0;
        for (; i + 4 <= count; i += 4) {
            s0 += a[i] * b[i];
            s1 += a[i + 1] * b[i + 1];
            s2 += a[i + 2] * b[i + 2];
            s3 += a[i + 3] * b[i + 3];
        }
        for (; i < count; ++i)
            s0 += a[i] * b[i];
        acf[lag] = ((s0 + s1) + (s2 + s3)) / double(count);
    }
    if (!(acf[0] > 0) || !std::isfinite(acf[0]))
        return {};
    const double zero = acf[0];
    for (double& v : acf)
        v /= zero;
    return acf;
}

double tempoOf(const std::vector<const Master::Channel*>& bands, const std::vector<double>& weights,
               const StopToken* stop)
{
    constexpr double fallback = 120;
    const std::size_t n = bands.front()->size();
    if (n < 65)
        return fallback;
    const double fr = envelopeRate();
    // Lags to four beats of the slowest candidate, or half the envelope.
    const std::size_t maxLag = std::min<std::size_t>(n / 2, std::size_t(std::ceil(4 * 60 / slowestCandidate * fr)));
    std::vector<double> acf(maxLag + 1, 0.0);
    bool any = false;
    for (std::size_t b = 0; b < bands.size(); ++b) {
        const std::vector<double> one = autocorrelation(*bands[b], maxLag, stop);
        if (one.empty())
            continue;
        any = true;
        for (std::size_t l = 0; l <= maxLag; ++l)
            acf[l] += weights[b] * one[l];
    }
    if (!any)
        return fallback;

    // Every candidate period scored by the mean of the autocorrelation at its
    // first four multiples (as many as the lags reach), weighed by a broad
    // prior around the tempos of dance music. A period of two thirds or three quarters of the
    // beat meets the bar's pattern at only some of its multiples, the beat at
    // all of them; half or twice the beat fold to the same tempo below.
    const double step = 0.05;
    const int count = int(std::lround((fastestCandidate - slowestCandidate) / step)) + 1;
    std::vector<double> score(std::size_t(count), minusInfinity);
    for (int c = 0; c < count; ++c) {
        const double bpm = slowestCandidate + step * c;
        const double period = 60.0 * fr / bpm;
        double sum = 0;
        int used = 0;
        for (int k = 1; k <= 4; ++k) {
            const double lag = k * period;
            if (!(lag < double(maxLag)))
                break;
            sum += interpolated(acf.data(), lag);
            ++used;
        }
        if (used == 0)
            continue;
        const double octaves = std::log2(bpm / usualTempo);
        const double prior = std::exp(-0.5 * octaves * octaves);
        const double mean = sum / used;
        score[std::size_t(c)] = mean > 0 ? mean * prior : mean / prior;
    }
    int best = -1;
    for (int c = 0; c < count; ++c)
        if (score[std::size_t(c)] > (best < 0 ? minusInfinity : score[std::size_t(best)]))
            best = c;
    if (best < 0 || !(score[std::size_t(best)] > 0))
        return fallback;
    double bpm = slowestCandidate + step * best;
    if (best > 0 && best + 1 < count) {
        const double a = score[std::size_t(best - 1)], b = score[std::size_t(best)], c = score[std::size_t(best + 1)];
        const double curve = a - 2 * b + c;
        if (curve < 0)
            bpm += step * std::clamp(0.5 * (a - c) / curve, -0.5, 0.5);
    }
    while (bpm < slowest)
        bpm *= 2;
    while (bpm > fastest)
        bpm /= 2;
    return std::isfinite(bpm) ? bpm : fallback;
}

// ---- Grid ------------------------------------------------------------------------------

// Where an envelope frame stands in the track, seconds: the frame's own
// time, plus the lag of the flux peak behind the onset it answers (the
// log-compressed flux jumps as a hit enters the frame's leading edge).
double secondsOfFrame(double frame) { return frame / envelopeRate() + 0.006; }

struct Comb {
    double period = 0;
    double phase = 0;
};

Comb bestComb(const Master::Channel& envelope, double bpm, const StopToken* stop)
{
    const double fr = envelopeRate();
    const double p0 = 60.0 / bpm * fr;
    const double last = double(envelope.size() - 1);
    const double* env = envelope.data();
    double best = minusInfinity;
    Comb found;
    for (int s = -40; s <= 40; ++s) {
        checkStop(stop);
        const double p = p0 * (1.0 + 0.0005 * s);
        if (p < 2)
            continue;
        const std::int64_t phases = std::max<std::int64_t>(std::int64_t(std::trunc(4.0 * p)), 16);
        for (std::int64_t j = 0; j < phases; ++j) {
            const double phase = p * double(j) / double(phases);
            const double score = comb(env, last, phase, p);
            if (score > best) {
                best = score;
                found = { p, phase };
            }
            if (!(phase < last))
                break;
        }
    }
    return found;
}

// The strongest value of a band within two frames of t.
double near(const Master::Channel& band, double t)
{
    const auto centre = std::int64_t(std::llround(t));
    double v = 0;
    for (std::int64_t i = centre - 2; i <= centre + 2; ++i)
        if (i >= 0 && i < std::int64_t(band.size()))
            v = std::max(v, band[std::size_t(i)]);
    return v;
}

// Four position means relative to their mean (-1 for an empty position, +1
// for twice the mean), all 0 when the mean is not above 0.
std::array<double, 4> relative(const std::array<double, 4>& v)
{
    const double mean = (v[0] + v[1] + v[2] + v[3]) / 4;
    std::array<double, 4> out {};
    if (mean > 0 && std::isfinite(mean))
        for (std::size_t i = 0; i < 4; ++i)
            out[i] = v[i] / mean - 1;
    return out;
}

// Beat one among the four beat positions of the grid. Per position, over the
// whole track: the kick (low band) against the snare (mid band), the
// harmony's change, the accent of all bands and, as a tie-breaker, where the
// first full beat falls. Kick on one and three with the snare on two and four
// tells the bar's halves apart; one is then the beat with the stronger kick,
// the chord change or the crash, or the one the track starts on.
int downbeatOf(const Onsets& bands, const Master::Channel& change, const Comb& c)
{
    const double last = double(bands.size() - 1);
    std::array<double, 4> low {}, mid {}, high {}, harmony {};
    std::array<int, 4> counts {};
    std::vector<double> full;
    std::int64_t first = -1;
    double fullSum = 0;
    for (std::int64_t k = 0;; ++k) {
        const double t = c.phase + double(k) * c.period;
        if (!(t < last))
            break;
        const auto q = std::size_t(k % 4);
        const double l = near(bands.lowLinear, t), m = near(bands.midLinear, t);
        low[q] += l;
        mid[q] += m;
        high[q] += near(bands.highLinear, t);
        if (!change.empty())
            harmony[q] += change[std::min(change.size() - 1, std::size_t(std::llround(t)))];
        ++counts[q];
        full.push_back(l + m);
        fullSum += l + m;
    }
    if (full.empty())
        return 0;
    const double fullMean = fullSum / double(full.size());
    for (std::size_t k = 0; k < full.size(); ++k) {
        if (full[k] > 0.5 * fullMean) {
            first = std::int64_t(k);
            break;
        }
    }
    for (std::size_t q = 0; q < 4; ++q) {
        const double n = std::max(1, counts[q]);
        low[q] /= n;
        mid[q] /= n;
        high[q] /= n;
        harmony[q] /= n;
    }
    const std::array<double, 4> zl = relative(low), zm = relative(mid), zh = relative(high), zc = relative(harmony);
    std::array<double, 4> accent {};
    for (std::size_t q = 0; q < 4; ++q)
        accent[q] = low[q] + mid[q] + high[q];
    const std::array<double, 4> za = relative(accent);
    // Kick against snare: 0 where both bands rise and fall together (an
    // accent alone), ±2 for a kick on one beat and a snare on the next.
    std::array<double, 4> kick;
    for (std::size_t q = 0; q < 4; ++q)
        kick[q] = zl[q] - zm[q];

    int chosen = 0;
    double best = minusInfinity;
    for (int d = 0; d < 4; ++d) {
        auto at = [d](int r) { return std::size_t((d + r) % 4); };
        double score = kick[at(0)] - kick[at(1)] + 0.5 * kick[at(2)] - kick[at(3)];
        score += 1.0 * zc[at(0)] + 0.5 * za[at(0)] + 0.25 * zh[at(0)];
        if (first >= 0 && first % 4 == d)
            score += 0.2;
        if (score > best) {
            best = score;
            chosen = d;
        }
    }
    return chosen;
}

Grid gridOf(const Onsets& bands, const Master::Channel& phaseEnvelope, const Master::Channel& change, double bpm,
            const StopToken* stop)
{
    const std::size_t n = phaseEnvelope.size();
    const Grid fallback { bpm, 0, 0, 0 };
    if (n < 17 || !(bpm > 0) || !std::isfinite(bpm))
        return fallback;
    const double fr = envelopeRate();
    const double p0 = 60.0 / bpm * fr;
    if (!std::isfinite(p0) || p0 > 0x1p50)
        return fallback;
    // Silence has no beat to place.
    if (!(*std::max_element(phaseEnvelope.begin(), phaseEnvelope.end()) > 0))
        return fallback;
    const Comb c = bestComb(phaseEnvelope, bpm, stop);
    if (!(c.period > 0))
        return fallback;

    Grid g;
    g.bpm = fr * 60.0 / c.period;
    g.downbeat = downbeatOf(bands, change, c);
    g.phase = secondsOfFrame(c.phase);
    if (g.phase >= g.beatSeconds()) {
        // The flux's lag put the first beat a whole beat in: the beat before
        // it is the first, and beat one moves on by one with it.
        g.phase -= g.beatSeconds();
        g.downbeat = (g.downbeat + 1) % 4;
    }
    const Master::Channel all = combined(bands, 1, 1, 1);
    const double peak = *std::max_element(all.begin(), all.end());
    g.cueIn = 0;
    if (peak > 0) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i] > 0.1 * peak) {
                // The frame's own time: the rise begins there, a little
                // before the hit it answers is placed on the grid.
                g.cueIn = double(i) / fr;
                break;
            }
        }
    }
    return g;
}

// ---- Key -------------------------------------------------------------------------------

// Pitch classes of the spectral peaks of one frame between 52 Hz and 2 kHz,
// each peak's frequency refined between its bins and its magnitude added to
// the bass profile (below 180 Hz) or the harmony profile. Peaks more than
// 34 dB below the frame's strongest are noise and left out.
void addPeaks(const double* magnitude, int size, std::array<double, 12>& bass, std::array<double, 12>& harmony)
{
    const double binHz = double(analysisRate) / size;
    const int lo = std::max(2, int(std::floor(52 / binHz)));
    const int hi = std::min(size / 2 - 2, int(std::ceil(2000 / binHz)));
    double top = 0;
    for (int k = lo; k <= hi; ++k)
        top = std::max(top, magnitude[k]);
    if (!(top > 0))
        return;
    const double floor = top * 0.02;
    for (int k = lo; k <= hi; ++k) {
        const double m = magnitude[k];
        if (!(m > floor) || !(m > magnitude[k - 1]) || !(m >= magnitude[k + 1]))
            continue;
        const double a = std::log(magnitude[k - 1] + 1e-300), b = std::log(m), c = std::log(magnitude[k + 1] + 1e-300);
        const double curve = a - 2 * b + c;
        const double offset = curve < 0 ? std::clamp(0.5 * (a - c) / curve, -0.5, 0.5) : 0.0;
        const double f = (k + offset) * binHz;
        if (f <= 52 || f >= 2000)
            continue;
        const auto midi = std::int64_t(std::llround(12.0 * std::log2(f / 440.0) + 69.0));
        const auto pc = std::size_t(((midi % 12) + 12) % 12);
        (f < 180 ? bass : harmony)[pc] += m;
    }
}

// Magnitudes of `size`-point Hann frames of the signal, `hopSize` apart, the
// first centred on sample `firstCentre`, handed to `take` one by one.
template <typename Take>
void frames(const Master::Channel& signal, int size, int hopSize, std::int64_t firstCentre, const StopToken* stop,
            Take&& take)
{
    const Fft::RealFft fft(size);
    if (!fft.isValid())
        return;
    Fft::RealFft::Buffers buffers(size);
    if (!buffers.isValid())
        return;
    const std::vector<double> window = Fft::hann(size);
    std::vector<double> magnitude(std::size_t(size / 2));
    const auto n = std::int64_t(signal.size());
    std::size_t index = 0;
    for (std::int64_t centre = firstCentre; centre - size / 2 < n && (firstCentre >= size / 2 ? centre + size / 2 <= n : true);
         centre += hopSize, ++index) {
        if (index % 1024 == 0)
            checkStop(stop);
        double* in = buffers.input();
        const std::int64_t start = centre - size / 2;
        if (start >= 0 && start + size <= n) {
            const double* x = signal.data() + start;
            for (int i = 0; i < size; ++i)
                in[i] = x[i] * window[std::size_t(i)];
        } else {
            // The frames that hang over either end see silence there.
            for (int i = 0; i < size; ++i) {
                const std::int64_t at = start + i;
                in[i] = at >= 0 && at < n ? signal[std::size_t(at)] * window[std::size_t(i)] : 0.0;
            }
        }
        fft.forward(buffers);
        fft.packedMagnitudes(buffers, magnitude.data());
        take(index, magnitude.data());
    }
}

std::array<double, 12> keyProfile(const Master::Channel& signal, const StopToken* stop)
{
    std::array<double, 12> bass {}, harmony {};
    if (signal.size() < std::size_t(keyFrame))
        return {};
    frames(signal, keyFrame, keyHop, keyFrame / 2, stop,
           [&](std::size_t, const double* m) { addPeaks(m, keyFrame, bass, harmony); });
    // Each part normalised, the bass counting half as much as the harmony: the
    // bass line leans on the tonic and the fifth, the chords fill in the mode.
    const double b = std::accumulate(bass.begin(), bass.end(), 0.0);
    const double h = std::accumulate(harmony.begin(), harmony.end(), 0.0);
    std::array<double, 12> chroma {};
    for (std::size_t i = 0; i < 12; ++i)
        chroma[i] = (h > 0 ? harmony[i] / h : 0.0) + (b > 0 ? 0.5 * bass[i] / b : 0.0);
    return chroma;
}

Key keyOfSignal(const Master::Channel& signal, const StopToken* stop)
{
    const std::array<double, 12> chroma = keyProfile(signal, stop);
    const double total = std::accumulate(chroma.begin(), chroma.end(), 0.0);
    if (!(total > 0))
        return Key { 0, false };
    std::array<double, 12> normalised;
    for (std::size_t i = 0; i < 12; ++i)
        normalised[i] = chroma[i] / total;
    return bestKey(keyScores(normalised));
}

// How much the harmony changes at each envelope frame: 1 - the cosine
// between the pitch classes of the 0.37 s before and after it.
Master::Channel harmonyChange(const Master::Channel& signal, std::size_t envelopeFrames, const StopToken* stop)
{
    std::vector<std::array<double, 12>> chroma;
    frames(signal, changeFrame, changeHop, 0, stop, [&](std::size_t, const double* m) {
        std::array<double, 12> bass {}, harmony {};
        addPeaks(m, changeFrame, bass, harmony);
        std::array<double, 12> both;
        for (std::size_t i = 0; i < 12; ++i)
            both[i] = bass[i] + harmony[i];
        chroma.push_back(both);
    });
    const std::size_t count = chroma.size();
    std::vector<double> change(count, 0.0);
    // The two frames before a moment end at it, the two after start there.
    for (std::size_t j = 2; j + 2 < count; ++j) {
        std::array<double, 12> before {}, after {};
        for (std::size_t i = 0; i < 12; ++i) {
            before[i] = chroma[j - 2][i] + chroma[j - 1][i];
            after[i] = chroma[j + 1][i] + chroma[j + 2][i];
        }
        double ab = 0, aa = 0, bb = 0;
        for (std::size_t i = 0; i < 12; ++i) {
            ab += before[i] * after[i];
            aa += before[i] * before[i];
            bb += after[i] * after[i];
        }
        change[j] = aa > 0 && bb > 0 ? 1 - ab / std::sqrt(aa * bb) : 0.0;
    }
    Master::Channel out(envelopeFrames, 0.0);
    if (count == 0)
        return out;
    const std::size_t ratio = changeHop / fluxHop;
    for (std::size_t f = 0; f < envelopeFrames; ++f)
        out[f] = change[std::min(count - 1, (f + ratio / 2) / ratio)];
    return out;
}

Analysis analyseSignal(Reducer& reducer, const QUrl& file, const std::optional<QString>& title, double rate,
                       const StopToken* stop)
{
    if (reducer.frames() == 0)
        throw Failure::unreadable(lastPathComponent(file));
    const std::size_t frames = reducer.frames();
    const double meanSquare = reducer.meanSquare();
    const Master::Channel signal = reducer.finish();
    checkStop(stop);

    const Onsets bands = onsets(signal, stop);
    const double bpm0 = tempo(bands, stop);
    const Master::Channel change = harmonyChange(signal, bands.size(), stop);
    Grid found = grid(bands, bpm0, change, stop);
    // A tempo at the edge of the range may refine past it: the grid is then
    // placed at the octave inside.
    if (found.bpm < slowest && bpm0 * 2 <= fastest)
        found = grid(bands, bpm0 * 2, change, stop);
    else if (found.bpm > fastest && bpm0 / 2 >= slowest)
        found = grid(bands, bpm0 / 2, change, stop);

    Analysis a;
    a.url = file;
    a.title = title ? *title : stem(lastPathComponent(file));
    a.bpm = found.bpm;
    a.key = keyOfSignal(signal, stop);
    a.energy = energyOfMeanSquare(meanSquare);
    a.duration = double(frames) / rate;
    a.grid = found;
    a.playedBPM = 0;
    return a;
}

} // namespace

double envelopeRate() { return double(analysisRate) / fluxHop; }

// ---- The whole analysis ---------------------------------------------------------

Analysis analyse(const QUrl& file, const std::optional<QString>& title, const StopToken* stop)
{
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    std::optional<Reducer> reducer;
    double rate = 0;
    const Media::DecodeOutcome outcome = Media::decodeAudioBlocks(
        path,
        [&](int blockRate, int channels, std::uint64_t, const double* const* planes, std::size_t frames) {
            if (!reducer) {
                rate = blockRate;
                reducer.emplace(rate);
            }
            reducer->push(planes[0], channels > 1 ? planes[1] : static_cast<const double*>(nullptr), frames);
            return true;
        },
        stop);
    if (outcome.status == Media::DecodeStatus::stopped)
        throw Failure::cancelled();
    if (outcome.status != Media::DecodeStatus::ok || !reducer || !reducer->isUsable()) {
        // The reader words every failure of a file (and throws it); a file it
        // takes after all holds no samples.
        Master::Audio audio = Master::read(path);
        return analyse(std::move(audio.channels), audio.rate, file, title, stop);
    }
    return analyseSignal(*reducer, file, title, rate, stop);
}

Analysis analyse(Master::Channels channels, double rate, const QUrl& file, const std::optional<QString>& title,
                 const StopToken* stop)
{
    if (channels.empty() || channels[0].empty())
        throw Failure::unreadable(lastPathComponent(file));
    Reducer reducer(rate);
    const Master::Channel& left = channels[0];
    const Master::Channel* right = channels.size() > 1 ? &channels[1] : nullptr;
    const std::size_t n = right ? std::min(left.size(), right->size()) : left.size();
    constexpr std::size_t block = 1 << 16;
    for (std::size_t at = 0; at < n; at += block) {
        checkStop(stop);
        const std::size_t take = std::min(block, n - at);
        reducer.push(left.data() + at, right ? right->data() + at : nullptr, take);
    }
    Master::Channels().swap(channels);
    if (!reducer.isUsable()) {
        // No rate to hear it at: the fallbacks of a signal without rhythm or key.
        Analysis a;
        a.url = file;
        a.title = title ? *title : stem(lastPathComponent(file));
        a.bpm = 120;
        a.key = Key { 0, false };
        a.energy = energyOfMeanSquare(0);
        a.duration = 0;
        return a;
    }
    return analyseSignal(reducer, file, title, rate, stop);
}

Master::Channel analysisSignal(const Master::Channel& mono, double rate)
{
    Reducer reducer(rate);
    if (!reducer.isUsable())
        return {};
    reducer.push(mono.data(), static_cast<const double*>(nullptr), mono.size());
    return reducer.finish();
}

// ---- Onsets -------------------------------------------------------------------------

Onsets onsets(const Master::Channel& signal, const StopToken* stop)
{
    Onsets out;
    // Two hops or less (23 ms) hold no rise worth the name.
    if (signal.size() <= std::size_t(2 * fluxHop))
        return out;
    const std::size_t count = (signal.size() + fluxHop - 1) / fluxHop;
    out.low.reserve(count);
    out.mid.reserve(count);
    out.high.reserve(count);
    out.lowLinear.reserve(count);
    out.midLinear.reserve(count);
    out.highLinear.reserve(count);
    constexpr int bins = fluxFrame / 2;
    std::vector<double> previous(bins, 0.0);
    std::vector<double> previousLinear(bins, 0.0);
    // Magnitudes in the window's scale (a full-scale sine near 0.5), then
    // compressed, so that a quiet hat still moves the flux.
    const double scale = 1000.0 / (fluxFrame / 2);
    frames(signal, fluxFrame, fluxHop, 0, stop, [&](std::size_t index, const double* m) {
        if (index >= count)
            return;
        std::array<double, 3> log {}, linear {};
        for (int k = 1; k < bins; ++k) {
            const std::size_t band = k <= lowTop ? 0 : k <= midTop ? 1 : 2;
            // Single precision is plenty for a compressed level, and quicker.
            const double c = std::log(1.0f + float(scale * m[k]));
            const double rise = c - previous[std::size_t(k)];
            previous[std::size_t(k)] = c;
            if (rise > 0)
                log[band] += rise;
            const double linearRise = m[k] - previousLinear[std::size_t(k)];
            previousLinear[std::size_t(k)] = m[k];
            if (linearRise > 0)
                linear[band] += linearRise;
        }
        if (index == 0)
            log = linear = {};
        out.low.push_back(log[0]);
        out.mid.push_back(log[1]);
        out.high.push_back(log[2]);
        out.lowLinear.push_back(linear[0]);
        out.midLinear.push_back(linear[1]);
        out.highLinear.push_back(linear[2]);
    });
    return out;
}

Master::Channel onsetEnvelope(const Master::Channel& mono, double rate)
{
    if (!isUsableRate(rate))
        return {};
    const Onsets bands = onsets(rate == analysisRate ? mono : analysisSignal(mono, rate));
    if (bands.size() == 0)
        return {};
    return combined(bands, 1, 1, 1);
}

// ---- Tempo ----------------------------------------------------------------------

double tempo(const Master::Channel& envelope, double rate)
{
    if (!isUsableRate(rate) || envelope.size() < 65)
        return 120;
    return tempoOf({ &envelope }, { 1.0 }, nullptr);
}

double tempo(const Onsets& bands, const StopToken* stop)
{
    if (bands.size() < 65)
        return 120;
    return tempoOf({ &bands.low, &bands.mid, &bands.high }, { 1.0, 1.0, 1.0 }, stop);
}

// ---- Grid -----------------------------------------------------------------------

Grid grid(const Master::Channel& envelope, double bpm, double rate)
{
    if (!isUsableRate(rate))
        return Grid { bpm, 0, 0, 0 };
    Onsets one;
    one.low = one.mid = one.high = envelope;
    one.lowLinear = one.midLinear = one.highLinear = envelope;
    return gridOf(one, envelope, {}, bpm, nullptr);
}

Grid grid(const Onsets& bands, double bpm, const Master::Channel& harmonyChange, const StopToken* stop)
{
    // The beats are placed by the kick and the snare; hats and cymbals, often
    // on the off-beats, count a quarter.
    const Master::Channel phaseEnvelope = combined(bands, 1, 1, 0.25);
    return gridOf(bands, phaseEnvelope, harmonyChange, bpm, stop);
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
    if (!isUsableRate(rate))
        return Key { 0, false };
    return keyOfSignal(rate == analysisRate ? mono : analysisSignal(mono, rate), nullptr);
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
    return energyOfMeanSquare(((sums[0] + sums[1]) + (sums[2] + sums[3])) / double(n));
}

} // namespace DJ
