#pragma once
// One-channel signal operations: linear-interpolation resampling,
// time-stretch by waveform-similarity overlap-add, and pitch shift built from
// the two. Multichannel callers run them channel by channel. Each returns the
// input unchanged when it has nothing to do; pass an rvalue to get it back
// without a copy.
#include "mastering/Samples.h"

namespace Master {

// `ratio` input samples are consumed per output sample: about size / ratio
// samples come out. Unchanged when ratio <= 0, |ratio - 1| <= 0.0001, fewer
// than 2 samples, or fewer than 2 would come out. No anti-alias filter.
Channel resample(const Channel& samples, double ratio);
Channel resample(Channel&& samples, double ratio);

// About size / ratio samples at the same pitch (ratio above 1: shorter).
// Unchanged when ratio <= 0, |ratio - 1| <= 0.0001 or 8 192 samples or fewer.
Channel stretch(const Channel& samples, double ratio);
Channel stretch(Channel&& samples, double ratio);

// About the same length, pitch moved by `semitones` (positive: up).
// Unchanged when |semitones| <= 0.01 or 8 192 samples or fewer.
Channel pitchShift(const Channel& samples, double semitones);
Channel pitchShift(Channel&& samples, double semitones);

} // namespace Master
