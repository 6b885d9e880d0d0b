#include "audio/Dynamics.h"

#include "audio/AudioFile.h"
#include "audio/Simd.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

namespace Sound {

namespace {

// dB by which a true peak predicted from the reading before the gain must
// clear the ceiling before the scan of the gained set is skipped: far above
// the rounding of one multiplication per sample (about 1e-14 dB).
constexpr double predictionMargin = 1e-6;

// What a limiting pass tells of the samples it may have changed: each span
// [from, to) once, in order.
using Changed = std::function<void(std::int64_t from, std::int64_t to)>;

template <typename Set>
void limitSet(Set& channels, double ceiling, double sampleRate, const StopToken* stop = nullptr,
              const Changed& changed = {});

// What of the readings gainAndLimit() makes: the input's full reading and
// the output's (apply()), the input's alone (level()), or of the input only
// the loudness and the sample peak (levelSamples()).
enum class Readings { inputAndOutput, input, none };

// The largest |sample| over the set in dB (minus infinity for silence).
template <typename Set>
double samplePeakOf(const Set& channels)
{
    using Sample = typename Set::value_type::value_type;
    double peak = 0.0;
    for (const auto& channel : channels) {
        Sample m = 0;
        for (const Sample sample : channel)
            m = std::max(m, std::abs(sample));
        peak = std::max(peak, double(m));
    }
    return peak > 0.0 ? 20.0 * std::log10(peak) : -std::numeric_limits<double>::infinity();
}

// The steps of apply() on a set in memory. A set in single precision keeps
// its true-peak scan between the steps, so the scan after each limiting
// pass screens again only what the pass changed.
template <typename Set>
class SetSteps final : public LevelSteps {
public:
    SetSteps(Set& channels, double rate, const StopToken* stop, bool samplePeakOnly)
        : m_channels(channels), m_rate(rate), m_stop(stop), m_samplePeakOnly(samplePeakOnly)
    {
    }

    Reading measure() override
    {
        if (!m_samplePeakOnly)
            return Sound::measure(m_channels, m_rate, m_stop);
        Reading reading;
        reading.integrated = integratedLoudness(m_channels, m_rate, m_stop);
        // A bound from below on the true peak is all the prediction needs.
        if (std::isfinite(reading.integrated))
            reading.truePeak = samplePeakOf(m_channels);
        return reading;
    }
    void gain(double factor) override
    {
        using Sample = typename Set::value_type::value_type;
        for (auto& channel : m_channels) {
            checkStop(m_stop);
            for (Sample& sample : channel)
                sample = Sample(sample * factor);
        }
        if constexpr (watched)
            if (m_watch)
                m_watch->changedAll();
    }
    double peakDB() override
    {
        if constexpr (watched)
            return watch().peakDB(m_stop);
        else
            return Sound::peakDB(m_channels, m_rate, m_stop);
    }
    double limit(double threshold) override
    {
        if constexpr (watched) {
            TruePeakWatch& peaks = watch();
            limitSet(m_channels, threshold, m_rate, m_stop,
                     [&](std::int64_t from, std::int64_t to) { peaks.changed(from, to); });
        } else {
            limitSet(m_channels, threshold, m_rate, m_stop);
        }
        checkStop(m_stop);
        return peakDB();
    }
    Reading measure(double knownTruePeakDB) override
    {
        return Sound::measure(m_channels, m_rate, knownTruePeakDB, m_stop);
    }

private:
    static constexpr bool watched = std::is_same_v<Set, FloatChannels>;

    TruePeakWatch& watch()
    {
        if (!m_watch)
            m_watch = std::make_unique<TruePeakWatch>(m_channels);
        return *m_watch;
    }

    Set& m_channels;
    double m_rate;
    const StopToken* m_stop;
    bool m_samplePeakOnly;
    std::unique_ptr<TruePeakWatch> m_watch; // made at the first true-peak scan
};

// The body of apply(), level() and levelSamples().
template <typename Set>
Result gainAndLimit(double target, double ceiling, Set& channels, double sampleRate, Readings readings,
                    const StopToken* stop)
{
    SetSteps<Set> steps(channels, sampleRate, stop, readings == Readings::none);
    return level(target, ceiling, steps, readings == Readings::inputAndOutput);
}

} // namespace

Result apply(double target, double ceiling, Channels& channels, double sampleRate, const StopToken* stop)
{
    return gainAndLimit(target, ceiling, channels, sampleRate, Readings::inputAndOutput, stop);
}

Result level(double target, double ceiling, Channels& channels, double sampleRate, const StopToken* stop)
{
    return gainAndLimit(target, ceiling, channels, sampleRate, Readings::input, stop);
}

Result apply(double target, double ceiling, FloatChannels& channels, double sampleRate, const StopToken* stop)
{
    return gainAndLimit(target, ceiling, channels, sampleRate, Readings::inputAndOutput, stop);
}

Result level(double target, double ceiling, FloatChannels& channels, double sampleRate, const StopToken* stop)
{
    return gainAndLimit(target, ceiling, channels, sampleRate, Readings::input, stop);
}

void levelSamples(double target, double ceiling, FloatChannels& channels, double sampleRate, const StopToken* stop)
{
    gainAndLimit(target, ceiling, channels, sampleRate, Readings::none, stop);
}

Result level(double target, double ceiling, LevelSteps& steps, bool readAfter)
{
    Result result;
    result.before = steps.measure();
    if (!std::isfinite(result.before.integrated)) {
        result.after = result.before;
        return result;
    }

    const double gain = std::pow(10.0, (target - result.before.integrated) / 20.0);
    steps.gain(gain);
    result.gainApplied = 20.0 * std::log10(gain);

    // A gained set whose peak is bound to be over the ceiling goes straight
    // to the limiter; otherwise its peak is scanned (and, when it is under,
    // is the output's).
    const double predicted = result.before.truePeak + result.gainApplied;
    const bool surelyOver = predicted > ceiling + predictionMargin;
    double peak = surelyOver ? std::numeric_limits<double>::infinity() : steps.peakDB();
    if (peak > ceiling) {
        result.limited = true;
        double threshold = ceiling;
        for (int pass = 0;; ++pass) {
            peak = steps.limit(threshold);
            const LimiterStep step = limiterStep(threshold, peak, ceiling, pass);
            if (step.done)
                break;
            threshold = step.nextThreshold;
        }
    }
    // `peak` is the true peak of the channels as they now stand.
    if (readAfter)
        result.after = steps.measure(peak);
    return result;
}

LimiterStep limiterStep(double threshold, double peak, double ceiling, int pass)
{
    if (peak <= ceiling + 0.01 || pass >= 3)
        return {true, threshold};
    return {false, threshold - std::max(peak - ceiling, 0.02)};
}

namespace {

// Whole samples in a duration, at least one (also for a rate that is no
// usable number).
std::int64_t samplesIn(double seconds, double sampleRate)
{
    const double f = seconds * sampleRate;
    return f >= 1.0 && f < 1e15 ? std::int64_t(f) : std::int64_t(1);
}

// Frames whose gains runGain() works out at a time.
constexpr std::int64_t gainBlock = 1 << 14;

// e[j] = the larger of e[j] and |x[j]|, keeping e[j] where x[j] is NaN (as
// std::max(e, |x|) does).
template <typename Sample>
VELORAN_SIMD_INLINE void raiseEnvelopeBody(double* e, const Sample* x, std::int64_t count)
{
    using namespace Simd;
    std::int64_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const V4 a = load(e + j), b = vabs(load(x + j));
        store(e + j, a < b ? b : a);
    }
    for (; j < count; ++j)
        e[j] = std::max(e[j], std::abs(double(x[j])));
}

VELORAN_SIMD_CLONES
void raiseEnvelope(double* e, const double* x, std::int64_t count)
{
    raiseEnvelopeBody(e, x, count);
}

VELORAN_SIMD_CLONES
void raiseEnvelope(double* e, const float* x, std::int64_t count)
{
    raiseEnvelopeBody(e, x, count);
}

// m[i] = the largest of m[i .. i + span - 1] for i < count, in place (m holds
// count + span - 1 values, none NaN). Doubling: maxima of runs of 1, 2, 4, …
// up to the largest power of two P <= span, then two overlapping runs of P
// cover each window.
VELORAN_SIMD_CLONES
void windowMaxima(double* m, std::int64_t count, std::int64_t span)
{
    using namespace Simd;
    std::int64_t have = count + span - 1; // values that are maxima of runs of `run`
    std::int64_t run = 1;
    for (; run * 2 <= span; run *= 2) {
        have -= run;
        std::int64_t i = 0;
        for (; i + 4 <= have; i += 4)
            store(m + i, vmax(load(m + i), load(m + i + run)));
        for (; i < have; ++i)
            m[i] = std::max(m[i], m[i + run]);
    }
    const std::int64_t shift = span - run;
    if (shift == 0)
        return;
    std::int64_t i = 0;
    for (; i + 4 <= count; i += 4)
        store(m + i, vmax(load(m + i), load(m + i + shift)));
    for (; i < count; ++i)
        m[i] = std::max(m[i], m[i + shift]);
}

// The largest of x[0 .. count) (none NaN), 0 for none.
VELORAN_SIMD_CLONES
double largest(const double* x, std::int64_t count)
{
    using namespace Simd;
    V4 a = splat(0.0), b = splat(0.0);
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        a = vmax(a, load(x + i));
        b = vmax(b, load(x + i + 4));
    }
    double best = hmax(vmax(a, b));
    for (; i < count; ++i)
        best = std::max(best, x[i]);
    return best;
}

// g[i] = c / m[i] where m[i] > c, else 1.
VELORAN_SIMD_CLONES
void targetGains(double* g, const double* m, std::int64_t count, double c)
{
    using namespace Simd;
    const V4 cv = splat(c), one = splat(1.0);
    std::int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const V4 v = load(m + i);
        store(g + i, v > cv ? cv / v : one);
    }
    for (; i < count; ++i)
        g[i] = m[i] > c ? c / m[i] : 1.0;
}

// x[i] = std::clamp(x[i] * g[i], -c, c) (NaN stays NaN), calculated in
// double and stored in the sample's own precision.
template <typename Sample>
VELORAN_SIMD_INLINE void gainAndClampBody(Sample* x, const double* g, std::int64_t count, double c)
{
    using namespace Simd;
    const V4 hi = splat(c), lo = splat(-c);
    std::int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const V4 t = load(x + i) * load(g + i);
        const V4 r = hi < t ? hi : t;
        store(x + i, t < lo ? lo : r);
    }
    for (; i < count; ++i)
        x[i] = Sample(std::clamp(double(x[i]) * g[i], -c, c));
}

VELORAN_SIMD_CLONES
void gainAndClamp(double* x, const double* g, std::int64_t count, double c)
{
    gainAndClampBody(x, g, count, c);
}

VELORAN_SIMD_CLONES
void gainAndClamp(float* x, const double* g, std::int64_t count, double c)
{
    gainAndClampBody(x, g, count, c);
}

// The index of the first of gains[from .. count) below 1, or count.
std::int64_t firstBelowOne(const double* gains, std::int64_t from, std::int64_t count)
{
    std::int64_t k = from;
    for (; k + 8 <= count; k += 8) {
        const double* g = gains + k;
        if (!((g[0] == 1.0) & (g[1] == 1.0) & (g[2] == 1.0) & (g[3] == 1.0) & (g[4] == 1.0) & (g[5] == 1.0)
              & (g[6] == 1.0) & (g[7] == 1.0)))
            break;
    }
    while (k < count && gains[k] == 1.0)
        ++k;
    return k;
}

// The positions of a block where the limiter may change samples: [first,
// end). Outside it every gain is 1 and so is every target gain (the window
// of each position, and so the sample itself, is within the ceiling): a
// sample there stays as it is. first == end: none.
struct Span {
    std::int64_t first = 0, end = 0;
};

// The smoothed gains of `count` positions from the envelope of those
// positions and the L - 1 after them (overwritten): the look-ahead target
// gain, falling at once and released by `step` per sample; `previous` is the
// gain of the position before and becomes that of the last. Answers where
// the samples may change.
Span smoothedGains(double* envelope, double* gains, std::int64_t count, std::int64_t L, double c, double step,
                   double& previous)
{
    windowMaxima(envelope, count, L);
    targetGains(gains, envelope, count, c);
    // The gain before, in a register: through the reference it would be
    // stored and loaded again for every position (`gains` might alias it).
    double p = previous;
    Span changed{count, 0};
    for (std::int64_t k = 0; k < count; ++k) {
        if (p == 1.0) {
            // At full gain the release has nowhere to go (previous / step
            // would be above 1 and the minimum 1): each gain is its target,
            // which is 1 or below it, and a run of targets of 1 is passed
            // over as it stands.
            k = firstBelowOne(gains, k, count);
            if (k == count)
                break;
            p = gains[k];
        } else {
            const double g = gains[k];
            p = g < p ? g : std::min(p / step, 1.0);
            gains[k] = p;
        }
        changed.first = std::min(changed.first, k);
        changed.end = k + 1;
    }
    previous = p;
    if (changed.end == 0)
        changed.first = 0;
    return changed;
}

// Runs the limiter's gain over the set in one forward pass and hands the
// smoothed gains of each block of positions to `use(first, gains, count,
// changed)` (gains[k] for position first + k, those outside `changed` 1), in
// order, once the look-ahead windows of those positions (i .. i + L - 1, cut
// at the end) have been read; so `use` may change samples of the block and
// before. A block whose windows all hold nothing above the ceiling, reached at
// full gain, keeps full gain throughout: its gains are not worked out (each
// is 1, and `gains` is left as it was) and `changed` is empty. Holds a
// fixed-size block besides the samples, whatever the length. The window
// maxima are exact, so the gains do not depend on how they are found.
template <typename Set, typename Use>
void runGain(const Set& channels, double c, double sampleRate, Use&& use, const StopToken* stop = nullptr)
{
    const std::int64_t lookAhead = samplesIn(0.005, sampleRate);
    const std::int64_t release = samplesIn(0.05, sampleRate);
    const std::int64_t n = std::int64_t(channels[0].size());
    // (A channel shorter than channel 0 breaks the sample-set rule; it is
    // read over its own length only.)
    using Sample = typename Set::value_type::value_type;
    std::vector<const Sample*> data;
    std::vector<std::int64_t> lengths;
    for (const auto& channel : channels) {
        data.push_back(channel.data());
        lengths.push_back(std::min(n, std::int64_t(channel.size())));
    }

    const std::int64_t L = lookAhead;
    const std::int64_t block = std::min(gainBlock, n);
    // The largest |sample| over the channels, 0 past the end (which never
    // raises a maximum: the envelope is never negative or NaN), then the
    // window maxima in place.
    std::vector<double> envelope(static_cast<std::size_t>(block + L - 1));
    std::vector<double> gains(static_cast<std::size_t>(block));
    // Attack at once, release by a factor of 2 every `release` samples.
    const double step = std::pow(2.0, -1.0 / double(release));
    double previous = 1.0;
    for (std::int64_t first = 0; first < n; first += block) {
        if (stop && stop->isStopped())
            return; // abandoned: the caller throws
        const std::int64_t count = std::min(block, n - first);
        const std::int64_t width = count + L - 1; // envelope values the block's windows read
        std::fill(envelope.begin(), envelope.begin() + width, 0.0);
        for (std::size_t k = 0; k < data.size(); ++k) {
            const std::int64_t have = std::min(lengths[k], first + width) - first;
            if (have > 0)
                raiseEnvelope(envelope.data(), data[k] + first, have);
        }
        // Every window's maximum is at most the envelope's: none over the
        // ceiling means every target gain is 1, and from full gain the
        // smoothed gains stay there.
        if (previous == 1.0 && !(largest(envelope.data(), width) > c)) {
            use(first, gains.data(), count, Span{});
            continue;
        }
        const Span changed = smoothedGains(envelope.data(), gains.data(), count, L, c, step, previous);
        use(first, gains.data(), count, changed);
    }
}

} // namespace

std::vector<double> limiterGain(const Channels& channels, double ceiling, double sampleRate)
{
    std::vector<double> gain;
    if (channels.empty() || channels[0].empty())
        return gain;
    gain.resize(channels[0].size());
    runGain(channels, std::pow(10.0, ceiling / 20.0), sampleRate,
            [&](std::int64_t first, const double* g, std::int64_t count, Span changed) {
                std::fill(gain.begin() + first, gain.begin() + first + count, 1.0);
                std::copy(g + changed.first, g + changed.end, gain.begin() + first + changed.first);
            });
    return gain;
}

namespace {

template <typename Set>
void limitSet(Set& channels, double ceiling, double sampleRate, const StopToken* stop, const Changed& changed)
{
    if (channels.empty() || channels[0].empty())
        return;
    using Sample = typename Set::value_type::value_type;
    const double c = std::pow(10.0, ceiling / 20.0);
    const std::int64_t n = std::int64_t(channels[0].size());
    std::vector<Sample*> data;
    std::vector<std::int64_t> lengths;
    for (auto& channel : channels) {
        data.push_back(channel.data());
        lengths.push_back(std::min(n, std::int64_t(channel.size())));
    }
    // Each position is changed only after its whole look-ahead window has been read.
    // Outside the span that may change, the gain and clamp would leave each
    // sample as it is.
    runGain(channels, c, sampleRate, [&](std::int64_t first, const double* g, std::int64_t, Span span) {
        for (std::size_t k = 0; k < data.size(); ++k) {
            const std::int64_t end = std::min(span.end, lengths[k] - first);
            if (end <= span.first)
                continue;
            gainAndClamp(data[k] + first + span.first, g + span.first, end - span.first, c);
        }
        if (changed && span.end > span.first)
            changed(first + span.first, first + span.end);
    }, stop);
}

} // namespace

void limit(Channels& channels, double ceiling, double sampleRate)
{
    limitSet(channels, ceiling, sampleRate);
}

void limit(FloatChannels& channels, double ceiling, double sampleRate)
{
    limitSet(channels, ceiling, sampleRate);
}

// ---------------------------------------------------------------------------
// The limiter over a set that arrives in runs

struct LimiterStream::State {
    State(int count, double ceiling, double sampleRate)
        : c(std::pow(10.0, ceiling / 20.0)), L(samplesIn(0.005, sampleRate)),
          step(std::pow(2.0, -1.0 / double(samplesIn(0.05, sampleRate)))),
          held(std::size_t(std::max(count, 0))), planes(held.size())
    {
        for (auto& h : held)
            h.resize(std::size_t(capacity()));
        envelope.resize(std::size_t(gainBlock + L - 1));
        gains.resize(std::size_t(gainBlock));
    }

    std::int64_t capacity() const { return 4 * gainBlock + L; }

    // Limits the `count` positions from `start`, whose look-ahead windows are
    // held up to `end` (silence after it), and hands them on.
    void run(std::int64_t count, const Emit& handOn)
    {
        const std::int64_t width = count + L - 1;
        std::fill(envelope.begin(), envelope.begin() + width, 0.0);
        const std::int64_t have = std::min(end, start + width) - start;
        for (const auto& h : held)
            raiseEnvelope(envelope.data(), h.data() + start, have);
        // As in runGain(): a block within the ceiling at full gain, and the
        // positions outside the span that may change, stay as they are.
        Span changed;
        if (!(previous == 1.0 && !(largest(envelope.data(), width) > c)))
            changed = smoothedGains(envelope.data(), gains.data(), count, L, c, step, previous);
        for (std::size_t k = 0; k < held.size(); ++k) {
            if (changed.end > changed.first)
                gainAndClamp(held[k].data() + start + changed.first, gains.data() + changed.first,
                             changed.end - changed.first, c);
            planes[k] = held[k].data() + start;
        }
        handOn(planes.data(), std::size_t(count));
        start += count;
    }

    const double c;
    const std::int64_t L;
    const double step;
    double previous = 1.0;
    std::vector<std::vector<float>> held;
    std::vector<const float*> planes;
    std::vector<double> envelope, gains;
    std::int64_t start = 0, end = 0; // the positions held, not yet handed on
};

LimiterStream::LimiterStream(int channels, double ceiling, double sampleRate)
    : d(std::make_unique<State>(channels, ceiling, sampleRate))
{
}

LimiterStream::~LimiterStream() = default;

void LimiterStream::add(const float* const* planes, std::size_t frames, const Emit& handOn)
{
    State& s = *d;
    if (s.held.empty())
        return;
    auto left = std::int64_t(frames);
    std::int64_t from = 0;
    while (left > 0) {
        if (s.end == s.capacity()) {
            // Keep what is not handed on yet at the front.
            for (auto& h : s.held)
                std::copy(h.begin() + s.start, h.begin() + s.end, h.begin());
            s.end -= s.start;
            s.start = 0;
        }
        const std::int64_t take = std::min(left, s.capacity() - s.end);
        for (std::size_t k = 0; k < s.held.size(); ++k)
            std::copy(planes[k] + from, planes[k] + from + take, s.held[k].begin() + s.end);
        s.end += take;
        from += take;
        left -= take;
        while (s.end - s.start >= gainBlock + s.L - 1)
            s.run(gainBlock, handOn);
    }
}

void LimiterStream::finish(const Emit& handOn)
{
    State& s = *d;
    while (s.start < s.end)
        s.run(std::min(gainBlock, s.end - s.start), handOn);
}

} // namespace Sound

