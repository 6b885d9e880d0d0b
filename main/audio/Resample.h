#pragma once
// One-channel signal operations: linear-interpolation resampling,
// time-stretch by waveform-similarity overlap-add, and pitch shift built from
// the two. Multichannel callers run them channel by channel. Each returns the
// input unchanged when it has nothing to do; pass an rvalue to get it back
// without a copy.
#include "audio/Samples.h"

class StopToken;

namespace Master {

// `ratio` input samples are consumed per output sample: about size / ratio
// samples come out. Unchanged when ratio <= 0, |ratio - 1| <= 0.0001, fewer
// than 2 samples, or fewer than 2 would come out. No anti-alias filter.
Channel resample(const Channel& samples, double ratio);
Channel resample(Channel&& samples, double ratio);

// About size / ratio samples at the same pitch (ratio above 1: shorter).
// Unchanged when ratio <= 0, |ratio - 1| <= 0.0001 or 8 192 samples or fewer.
// A set `stop` (asked every 256 output frames) ends it early: what comes back
// is then unusable, and the caller, which asks the token, drops it.
Channel stretch(const Channel& samples, double ratio, const StopToken* stop = nullptr);
Channel stretch(Channel&& samples, double ratio, const StopToken* stop = nullptr);

// About the same length, pitch moved by `semitones` (positive: up).
// Unchanged when |semitones| <= 0.01 or 8 192 samples or fewer. `stop` as
// for stretch().
Channel pitchShift(const Channel& samples, double semitones, const StopToken* stop = nullptr);
Channel pitchShift(Channel&& samples, double semitones, const StopToken* stop = nullptr);

} // namespace Master
