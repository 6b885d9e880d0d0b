/*
 * Implements the blend filters, the edge ramps and the set trim. Each call changes only the Pole
 * or channels passed in, so a blend keeps one Pole per channel per side across its samples and
 * resets it between blends.
 */
#include "dj/Filters.h"

#include "audio/Resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace DJ {

double Pole::lowPass(double sample, double corner, double rate)
{
    // At 44100 Hz a 30 Hz corner gives a ≈ 0.9957, so each sample moves the state about 0.43 % of
    // the way toward the input.
    const double a = std::exp(-2.0 * std::numbers::pi * corner / rate);
    state += (1.0 - a) * (sample - state);
    return state;
}

double highPassed(double sample, double amount, Pole& pole, double rate)
{
    if (amount <= 0.02)
        return sample;
    // At amount 0.5 the corner is 165 Hz and half the content below it is taken away. The corner
    // follows the amount sample by sample.
    return sample - amount * pole.lowPass(sample, 30.0 + 270.0 * amount, rate);
}

double lowShelfIn(double sample, double amount, Pole& pole, double rate)
{
    if (amount >= 0.98)
        return sample;
    // At amount 0 the corner is 300 Hz and all the content below it is removed; at 0.5 it is 165
    // Hz and half of it is removed.
    return sample - (1.0 - amount) * pole.lowPass(sample, 300.0 - 270.0 * amount, rate);
}

void fadeIn(Sound::Channels& channels, double seconds, double rate)
{
    if (channels.empty())
        return;
    const double wanted = seconds * rate;
    const std::size_t length = channels[0].size();
    // The test !(wanted > 0) also catches NaN. Clamping before the cast keeps a huge wanted in
    // range: 2 s at 44100 Hz asks 88200 frames, and a 50000-frame block gives k = 50000.
    const std::size_t k = !(wanted > 0) ? 0 : wanted >= double(length) ? length : std::size_t(wanted);
    if (k < 2)
        return;
    for (auto& channel : channels)
        for (std::size_t i = 0; i < std::min(k, channel.size()); ++i)
            channel[i] *= double(i) / double(k);
}

void fadeOut(Sound::Channels& channels, double)
{
    if (channels.empty())
        return;
    const std::size_t n = channels[0].size();
    if (n < 2)
        return;
    for (auto& channel : channels)
        for (std::size_t i = 0; i < std::min(n, channel.size()); ++i)
            channel[i] *= 1.0 - double(i) / double(n);
}

std::vector<Analysis> trim(const std::vector<Analysis>& set, std::optional<int> minutes)
{
    if (!minutes || *minutes < 1)
        return set;
    const double limit = double(*minutes) * 60.0;
    std::vector<Analysis> kept;
    double sum = 0;
    for (const Analysis& track : set) {
        kept.push_back(track);
        // With 10 minutes the limit is 600 s, and tracks of 250 s each give sums of 250, 500 and
        // then 750, so three tracks are kept.
        sum += track.duration;
        if (sum >= limit)
            break;
    }
    return kept;
}

Sound::Channel resample(const Sound::Channel& samples, double ratio) { return Sound::resample(samples, ratio); }
Sound::Channel resample(Sound::Channel&& samples, double ratio)
{
    return Sound::resample(std::move(samples), ratio);
}

} // namespace DJ
