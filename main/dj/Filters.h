#pragma once
// The small sample tools of the mix renderer: the one-pole state and the two
// bass-swap filters of a blend, the linear edge fades of a mix, trimming a set
// to a length in minutes, and resampling one channel.
//
// Pure functions of their arguments (the pole and the channels passed in
// are the only state they touch); any thread may call them.
#include "dj/Records.h"
#include "audio/Samples.h"

#include <optional>
#include <vector>

namespace DJ {

// The memory of a one-pole low-pass filter. Each channel on each side of a
// blend has one of its own.
struct Pole {
    double state = 0;

    // a = e^(-2π·corner/rate); state += (1 - a)(sample - state); answers the new state.
    double lowPass(double sample, double corner, double rate);
    void reset() { state = 0; }
};

// The outgoing side of a blend: the sample less `amount` times its content
// below a corner rising from 30 Hz (amount 0) to 300 Hz (amount 1). At an
// amount of 0.02 or less the sample comes back unchanged and the pole is left alone.
double highPassed(double sample, double amount, Pole& pole, double rate);
// The incoming side: the sample less (1 - amount) times its content below a
// corner falling from 300 Hz to 30 Hz. At 0.98 or more the sample comes back
// unchanged and the pole is left alone.
double lowShelfIn(double sample, double amount, Pole& pole, double rate);

// Ramps the first min(length, seconds × rate) frames of every channel up
// from 0 (frame i scaled by i / k); nothing when that is below 2 frames.
void fadeIn(Sound::Channels& channels, double seconds, double rate);
// Ramps the whole block down: frame i of n scaled by 1 - i / n (the last
// frame keeps 1/n); nothing below 2 frames. The rate is not needed.
void fadeOut(Sound::Channels& channels, double rate = 44100);

// The leading part of the set that fills `minutes`: tracks are taken while
// their durations add up, the one that reaches or passes the limit still
// taken. The whole set when minutes are absent or below 1.
std::vector<Analysis> trim(const std::vector<Analysis>& set, std::optional<int> minutes);

// Band-limited resampling of one channel (Sound::resample).
Sound::Channel resample(const Sound::Channel& samples, double ratio);
Sound::Channel resample(Sound::Channel&& samples, double ratio);

} // namespace DJ
