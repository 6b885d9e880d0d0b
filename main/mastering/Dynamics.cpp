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

void limit(Channels& channels, double ceiling, double sampleRate)
{
    if (channels.empty() || channels[0].empty())
        return;
    const double c = std::pow(10.0, ceiling / 20.0);
    // Whole samples in a duration, at least one (also for a rate that is no
    // usable number).
    const auto samplesIn = [sampleRate](double seconds) {
        const double f = seconds * sampleRate;
        return f >= 1.0 && f < 1e15 ? std::int64_t(f) : std::int64_t(1);
    };
    const std::int64_t lookAhead = samplesIn(0.005);
    const std::int64_t release = samplesIn(0.05);
    const std::int64_t n = std::int64_t(channels[0].size());

    // Envelope: the largest magnitude across channels at each position.
    // (A channel shorter than channel 0 breaks the sample-set rule; it is
    // read and changed over its own length only.)
    const auto extent = [n](const Channel& channel) { return std::min(n, std::int64_t(channel.size())); };
    std::vector<double> envelope(static_cast<std::size_t>(n), 0.0);
    for (const Channel& channel : channels) {
        const double* x = channel.data();
        double* e = envelope.data();
        const std::int64_t length = extent(channel);
        for (std::int64_t i = 0; i < length; ++i)
            e[i] = std::max(e[i], std::abs(x[i]));
    }

    // Target gain from the maximum over the look-ahead window i .. i + L - 1,
    // tracked backwards with a queue of positions whose envelope falls from
    // front to back (a ring of L + 1 slots is enough: it never holds more
    // than L positions).
    std::vector<double> gain(static_cast<std::size_t>(n));
    {
        const std::int64_t slots = lookAhead + 1;
        std::vector<std::int64_t> queue(static_cast<std::size_t>(slots));
        std::int64_t front = 0, size = 0; // front slot, entries
        const double* e = envelope.data();
        for (std::int64_t i = n - 1; i >= 0; --i) {
            while (size > 0 && e[queue[std::size_t((front + size - 1) % slots)]] <= e[i])
                --size;
            queue[std::size_t((front + size) % slots)] = i;
            ++size;
            while (queue[std::size_t(front)] >= i + lookAhead) {
                front = (front + 1) % slots;
                --size;
            }
            const double m = e[queue[std::size_t(front)]];
            gain[std::size_t(i)] = m > c ? c / m : 1.0;
        }
    }

    // Attack at once, release by a factor of 2 every `release` samples.
    const double step = std::pow(2.0, -1.0 / double(release));
    double previous = 1.0;
    for (double& g : gain) {
        const double s = g < previous ? g : std::min(previous / step, 1.0);
        g = s;
        previous = s;
    }

    for (Channel& channel : channels) {
        double* x = channel.data();
        const double* g = gain.data();
        const std::int64_t length = extent(channel);
        for (std::int64_t i = 0; i < length; ++i)
            x[i] *= g[i];
        for (std::int64_t i = 0; i < length; ++i)
            x[i] = std::clamp(x[i], -c, c);
    }
}

} // namespace Master
