#pragma once
// Audio in memory for the shared audio toolkit, namespace Sound: reading and
// writing files, measuring, gain and limiting, resampling and stretching. The
// mastering feature, the DJ mix and the analysis all use it alike.
//
// A sample set is a list of channels, each a std::vector<double> of samples at
// full scale ±1.0, all of one length, together with a sample rate in Hz that
// travels beside it as a plain double. Every toolkit call (reading, writing,
// measuring, gain and limiting, the voice tag, resampling, stretching) takes
// and returns this shape; calls that change audio take Channels& and work in
// place. Measurements read every channel over the length of channel 0, so no
// channel may be shorter than channel 0.
#include <vector>

namespace Sound {

using Channel = std::vector<double>;
using Channels = std::vector<Channel>;

// A whole track held in single precision while it is mastered: half the
// memory of Channels. The calls that take this form (reading, measuring, gain
// and limiting, the voice tag, writing) still calculate in double, widening
// each sample as it is read, so a set holding the same values measures and
// limits exactly as Channels would; only a sample that is changed is rounded
// to float when it is stored back.
using FloatChannel = std::vector<float>;
using FloatChannels = std::vector<FloatChannel>;

} // namespace Sound
