// The beat grid: the comb search over period and phase around the tempo,
// beat one from kick against snare, the harmony's change and the accent, and
// the cue-in point.
#include "dj/AnalyseListener.h"

#include "dj/AnalyseWide.h"

#include <algorithm>
#include <cmath>

namespace DJ {

namespace Hearing {

Sound::Channel harmonyChange(const std::vector<std::array<double, 12>>& chroma, std::size_t envelopeFrames)
{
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
    Sound::Channel out(envelopeFrames, 0.0);
    if (count == 0)
        return out;
    const std::size_t ratio = changeHop / fluxHop;
    for (std::size_t f = 0; f < envelopeFrames; ++f)
        out[f] = change[std::min(count - 1, (f + ratio / 2) / ratio)];
    return out;
}

} // namespace Hearing

using namespace Hearing;

namespace {

// The comb scores of one period p at eight phases: for each, p × the sum of
// the envelope at phase, phase + p, phase + 2p, ... below last, added in that
// order. The eight are carried in the lanes of a vector, each lane as the one
// sum of a single phase would be.
VELORAN_WIDE_CLONES
void combs(const double* env, double last, const double* phase, double p, double* score)
{
    using namespace Wide;
    typedef int I8 __attribute__((vector_size(32)));
    const V8 start = load(phase);
    const V8 end = splat(last);
    V8 sum = splat(0);
    for (std::int64_t k = 0;; ++k) {
        const V8 t = start + splat(double(k) * p);
        const L8 inside = t < end;
        if (!((inside[0] | inside[1]) | (inside[2] | inside[3]) | (inside[4] | inside[5]) | (inside[6] | inside[7])))
            break;
        // A lane past the end reads frame 0 and adds nothing.
        const V8 at = inside ? t : splat(0);
        const I8 i = __builtin_convertvector(at, I8);
        const V8 f = at - __builtin_convertvector(i, V8);
        const V8 a { env[i[0]], env[i[1]], env[i[2]], env[i[3]], env[i[4]], env[i[5]], env[i[6]], env[i[7]] };
        const V8 b { env[i[0] + 1], env[i[1] + 1], env[i[2] + 1], env[i[3] + 1],
                     env[i[4] + 1], env[i[5] + 1], env[i[6] + 1], env[i[7] + 1] };
        sum += inside ? (splat(1.0) - f) * a + f * b : splat(0);
    }
    store(score, splat(p) * sum);
}

// Where an envelope frame stands in the track, seconds: the frame's own
// time, plus the lag of the flux peak behind the onset it answers (the
// log-compressed flux jumps as a hit enters the frame's leading edge).
double secondsOfFrame(double frame) { return frame / envelopeRate() + 0.006; }

struct Comb {
    double period = 0;
    double phase = 0;
};

Comb bestComb(const Sound::Channel& envelope, double bpm, const StopToken* stop)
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
        bool past = false;
        for (std::int64_t j = 0; j < phases && !past; j += 8) {
            // Eight phases at a time, then taken in order (a lane beyond the
            // last phase repeats it and is not looked at).
            const std::int64_t lanes = std::min<std::int64_t>(8, phases - j);
            std::array<double, 8> phase, score;
            for (std::int64_t l = 0; l < 8; ++l)
                phase[std::size_t(l)] = p * double(j + std::min(l, lanes - 1)) / double(phases);
            combs(env, last, phase.data(), p, score.data());
            for (std::size_t l = 0; l < std::size_t(lanes); ++l) {
                if (score[l] > best) {
                    best = score[l];
                    found = { p, phase[l] };
                }
                if (!(phase[l] < last)) {
                    past = true;
                    break;
                }
            }
        }
    }
    return found;
}

// The comb's grid fitted to the onsets along the whole track. The comb's
// periods lie 0.05 % apart, and a tempo that far off is a beat's tenth off
// after five minutes, where a blend may sit. So each beat's onset is found
// near where the grid puts it (the highest frame within `reach` frames, a
// local peak, placed between frames by the parabola through it and its
// neighbours) and the straight line through the onsets found, beat number
// against place, weighed by the height of each peak, gives the period and
// the phase by least squares. Three rounds, each from the line before, each
// nearer (3, 2, then 1.5 frames) and the later ones without the onsets more
// than a frame off the line before (a fill, a break's chord). The comb as it
// was when fewer than eight beats are found or the fit leaves the comb's
// own period by more than a fifth of a percent.
Comb fitted(const Sound::Channel& envelope, const Comb& comb)
{
    const std::int64_t n = std::int64_t(envelope.size());
    const double last = double(n - 1);
    Comb line = comb;
    for (const double reach : { 3.0, 2.0, 1.5 }) {
        double w = 0, wk = 0, wkk = 0, wt = 0, wkt = 0;
        int found = 0;
        for (std::int64_t k = 0;; ++k) {
            const double t = line.phase + double(k) * line.period;
            if (t > last)
                break;
            const auto from = std::max<std::int64_t>(1, std::int64_t(std::ceil(t - reach)));
            const auto to = std::min<std::int64_t>(n - 2, std::int64_t(std::floor(t + reach)));
            std::int64_t m = -1;
            for (std::int64_t i = from; i <= to; ++i)
                if (m < 0 || envelope[std::size_t(i)] > envelope[std::size_t(m)])
                    m = i;
            if (m < 0)
                continue;
            const double y0 = envelope[std::size_t(m - 1)], y1 = envelope[std::size_t(m)],
                         y2 = envelope[std::size_t(m + 1)];
            if (!(y1 > 0) || y1 < y0 || y1 < y2)
                continue;
            const double curve = y0 - 2 * y1 + y2;
            const double at = double(m) + (curve < 0 ? std::clamp(0.5 * (y0 - y2) / curve, -0.5, 0.5) : 0.0);
            if (reach < 3 && std::abs(at - t) > 1)
                continue;
            const double kk = double(k);
            w += y1;
            wk += y1 * kk;
            wkk += y1 * kk * kk;
            wt += y1 * at;
            wkt += y1 * kk * at;
            ++found;
        }
        const double det = w * wkk - wk * wk;
        if (found < 8 || !(det > 0))
            return comb;
        const double period = (w * wkt - wk * wt) / det;
        const double phase = (wt - period * wk) / w;
        if (!std::isfinite(period) || !std::isfinite(phase) || std::abs(period / comb.period - 1) > 0.002)
            return comb;
        line = { period, phase };
    }
    return line;
}

// The strongest value of a band within two frames of t.
double near(const Sound::Channel& band, double t)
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
int downbeatOf(const Onsets& bands, const Sound::Channel& change, const Comb& c)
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

Grid gridOf(const Onsets& bands, const Sound::Channel& phaseEnvelope, const Sound::Channel& change, double bpm,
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
    const Comb comb = bestComb(phaseEnvelope, bpm, stop);
    if (!(comb.period > 0))
        return fallback;
    const Comb c = fitted(phaseEnvelope, comb);

    Grid g;
    g.bpm = fr * 60.0 / c.period;
    g.downbeat = downbeatOf(bands, change, c);
    g.phase = secondsOfFrame(c.phase);
    if (g.phase >= g.beatSeconds()) {
        // The flux's lag put the first beat a whole beat in: the beat before
        // it is the first, and beat one moves on by one with it.
        g.phase -= g.beatSeconds();
        g.downbeat = (g.downbeat + 1) % 4;
    } else if (g.phase < 0) {
        // The fitted line starts before the track: its second beat is the first.
        g.phase += g.beatSeconds();
        g.downbeat = (g.downbeat + 3) % 4;
    }
    const Sound::Channel all = combined(bands, 1, 1, 1);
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

} // namespace

Grid grid(const Sound::Channel& envelope, double bpm, double rate)
{
    if (!isUsableRate(rate))
        return Grid { bpm, 0, 0, 0 };
    Onsets one;
    one.low = one.mid = one.high = envelope;
    one.lowLinear = one.midLinear = one.highLinear = envelope;
    return gridOf(one, envelope, {}, bpm, nullptr);
}

Grid grid(const Onsets& bands, double bpm, const Sound::Channel& harmonyChange, const StopToken* stop)
{
    // The beats are placed by the kick and the snare; hats and cymbals, often
    // on the off-beats, count a quarter.
    const Sound::Channel phaseEnvelope = combined(bands, 1, 1, 0.25);
    return gridOf(bands, phaseEnvelope, harmonyChange, bpm, stop);
}

} // namespace DJ
