#include "mastering/Dynamics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Master {

namespace {

// dB by which a true peak predicted from the reading before the gain must
// clear the ceiling before the scan of the gained set is skipped: far above
// the rounding of one multiplication per sample (about 1e-14 dB).
constexpr double predictionMargin = 1e-6;

// The body of apply() and level(): the reading of the output only when
// `readAfter`.
Result gainAndLimit(double target, double ceiling, Channels& channels, double sampleRate, bool readAfter)
{
    Result result;
    result.before = measure(channels, sampleRate);
    if (!std::isfinite(result.before.integrated)) {
        result.after = result.before;
        return result;
    }

    const double gain = std::pow(10.0, (target - result.before.integrated) / 20.0);
    for (Channel& channel : channels)
        for (double& sample : channel)
            sample *= gain;
    result.gainApplied = 20.0 * std::log10(gain);

    // A gained set whose peak is bound to be over the ceiling goes straight
    // to the limiter; otherwise its peak is scanned (and, when it is under,
    // is the output's).
    const double predicted = result.before.truePeak + result.gainApplied;
    const bool surelyOver = predicted > ceiling + predictionMargin;
    double peak = surelyOver ? std::numeric_limits<double>::infinity() : peakDB(channels, sampleRate);
    if (peak > ceiling) {
        result.limited = true;
        double threshold = ceiling;
        for (int pass = 0;; ++pass) {
            limit(channels, threshold, sampleRate);
            peak = peakDB(channels, sampleRate);
            const LimiterStep step = limiterStep(threshold, peak, ceiling, pass);
            if (step.done)
                break;
            threshold = step.nextThreshold;
        }
    }
    // `peak` is the true peak of the channels as they now stand.
    if (readAfter)
        result.after = measure(channels, sampleRate, peak);
    return result;
}

} // namespace

Result apply(double target, double ceiling, Channels& channels, double sampleRate)
{
    return gainAndLimit(target, ceiling, channels, sampleRate, true);
}

Result level(double target, double ceiling, Channels& channels, double sampleRate)
{
    return gainAndLimit(target, ceiling, channels, sampleRate, false);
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

// Runs the limiter's gain over the set in one forward pass and hands each
// position's smoothed gain to `use(i, gain)`, in order, once the look-ahead
// window of position i (i .. i + L - 1, cut at the end) has been read; so
// `use` may change samples at i and before. Holds only the window: a queue
// of (position, envelope) whose values fall from front to back, the front
// being the window's maximum.
template <typename Use>
void runGain(const Channels& channels, double c, double sampleRate, Use&& use)
{
    const std::int64_t lookAhead = samplesIn(0.005, sampleRate);
    const std::int64_t release = samplesIn(0.05, sampleRate);
    const std::int64_t n = std::int64_t(channels[0].size());
    // (A channel shorter than channel 0 breaks the sample-set rule; it is
    // read over its own length only.)
    std::vector<const double*> data;
    std::vector<std::int64_t> lengths;
    for (const Channel& channel : channels) {
        data.push_back(channel.data());
        lengths.push_back(std::min(n, std::int64_t(channel.size())));
    }
    const std::size_t count = data.size();

    // A ring of a power-of-two size of at least lookAhead + 2 slots, indexed by mask.
    std::size_t slots = 1;
    while (slots < std::size_t(lookAhead) + 2)
        slots <<= 1;
    const std::size_t mask = slots - 1;
    std::vector<std::int64_t> at(slots);
    std::vector<double> value(slots);
    std::size_t front = 0, size = 0;
    // Attack at once, release by a factor of 2 every `release` samples.
    const double step = std::pow(2.0, -1.0 / double(release));
    double previous = 1.0;
    for (std::int64_t j = 0; j < n + lookAhead - 1; ++j) {
        if (j < n) {
            double v = 0.0;
            for (std::size_t k = 0; k < count; ++k)
                if (j < lengths[k])
                    v = std::max(v, std::abs(data[k][j]));
            while (size > 0 && value[(front + size - 1) & mask] <= v)
                --size;
            const std::size_t back = (front + size) & mask;
            at[back] = j;
            value[back] = v;
            ++size;
        }
        const std::int64_t i = j - lookAhead + 1;
        if (i < 0)
            continue;
        while (at[front] < i) {
            front = (front + 1) & mask;
            --size;
        }
        const double m = value[front];
        const double g = m > c ? c / m : 1.0;
        const double s = g < previous ? g : std::min(previous / step, 1.0);
        previous = s;
        use(i, s);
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
            [&](std::int64_t i, double g) { gain[std::size_t(i)] = g; });
    return gain;
}

void limit(Channels& channels, double ceiling, double sampleRate)
{
    if (channels.empty() || channels[0].empty())
        return;
    const double c = std::pow(10.0, ceiling / 20.0);
    const std::int64_t n = std::int64_t(channels[0].size());
    std::vector<double*> data;
    std::vector<std::int64_t> lengths;
    for (Channel& channel : channels) {
        data.push_back(channel.data());
        lengths.push_back(std::min(n, std::int64_t(channel.size())));
    }
    // Each position is changed only after its whole look-ahead window has been read.
    runGain(channels, c, sampleRate, [&](std::int64_t i, double g) {
        for (std::size_t k = 0; k < data.size(); ++k)
            if (i < lengths[k])
                data[k][i] = std::clamp(data[k][i] * g, -c, c);
    });
}

} // namespace Master
