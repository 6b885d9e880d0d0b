#include "mastering/Dynamics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Master {

Result apply(double target, double ceiling, Channels& channels, double sampleRate)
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

    double peak = peakDB(channels, sampleRate);
    if (peak > ceiling) {
        result.limited = true;
        double threshold = ceiling;
        std::vector<double> work; // one working array for every pass
        for (int pass = 0;; ++pass) {
            limit(channels, threshold, sampleRate, work);
            peak = peakDB(channels, sampleRate);
            const LimiterStep step = limiterStep(threshold, peak, ceiling, pass);
            if (step.done)
                break;
            threshold = step.nextThreshold;
        }
    }
    // `peak` is the true peak of the channels as they now stand.
    result.after = measure(channels, sampleRate, peak);
    result.gainApplied = 20.0 * std::log10(gain);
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

// Fills `gain` (length n) with the smoothed limiter gain. The one array first
// holds the envelope (the largest magnitude across channels at each
// position), then, position by position from the back, the target gain,
// then the smoothed gain.
void gainInto(const Channels& channels, double c, double sampleRate, std::vector<double>& gain)
{
    const std::int64_t lookAhead = samplesIn(0.005, sampleRate);
    const std::int64_t release = samplesIn(0.05, sampleRate);
    const std::int64_t n = std::int64_t(channels[0].size());
    gain.assign(std::size_t(n), 0.0);
    double* e = gain.data();
    // (A channel shorter than channel 0 breaks the sample-set rule; it is
    // read over its own length only.)
    for (const Channel& channel : channels) {
        const double* x = channel.data();
        const std::int64_t length = std::min(n, std::int64_t(channel.size()));
        for (std::int64_t i = 0; i < length; ++i)
            e[i] = std::max(e[i], std::abs(x[i]));
    }

    // Target gain from the maximum over the look-ahead window i .. i + L - 1,
    // tracked backwards with a queue of (position, envelope) whose values
    // fall from front to back; the queue keeps the values, so position i can
    // take its gain as soon as it has entered (a ring of L + 1 slots is
    // enough: it never holds more than L entries).
    {
        const std::int64_t slots = lookAhead + 1;
        std::vector<std::int64_t> at(static_cast<std::size_t>(slots));
        std::vector<double> value(static_cast<std::size_t>(slots));
        std::int64_t front = 0, size = 0;
        for (std::int64_t i = n - 1; i >= 0; --i) {
            const double v = e[i];
            while (size > 0 && value[std::size_t((front + size - 1) % slots)] <= v)
                --size;
            const std::size_t back = std::size_t((front + size) % slots);
            at[back] = i;
            value[back] = v;
            ++size;
            while (at[std::size_t(front)] >= i + lookAhead) {
                front = (front + 1) % slots;
                --size;
            }
            const double m = value[std::size_t(front)];
            e[i] = m > c ? c / m : 1.0;
        }
    }

    // Attack at once, release by a factor of 2 every `release` samples.
    const double step = std::pow(2.0, -1.0 / double(release));
    double previous = 1.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double g = e[i];
        const double s = g < previous ? g : std::min(previous / step, 1.0);
        e[i] = s;
        previous = s;
    }
}

} // namespace

std::vector<double> limiterGain(const Channels& channels, double ceiling, double sampleRate)
{
    std::vector<double> gain;
    if (channels.empty() || channels[0].empty())
        return gain;
    gainInto(channels, std::pow(10.0, ceiling / 20.0), sampleRate, gain);
    return gain;
}

void limit(Channels& channels, double ceiling, double sampleRate)
{
    std::vector<double> work;
    limit(channels, ceiling, sampleRate, work);
}

void limit(Channels& channels, double ceiling, double sampleRate, std::vector<double>& work)
{
    if (channels.empty() || channels[0].empty())
        return;
    const double c = std::pow(10.0, ceiling / 20.0);
    gainInto(channels, c, sampleRate, work);
    const std::int64_t n = std::int64_t(channels[0].size());
    for (Channel& channel : channels) {
        double* x = channel.data();
        const double* g = work.data();
        const std::int64_t length = std::min(n, std::int64_t(channel.size()));
        for (std::int64_t i = 0; i < length; ++i)
            x[i] = std::clamp(x[i] * g[i], -c, c);
    }
}

} // namespace Master
