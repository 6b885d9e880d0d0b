#pragma once
// Audio in memory for the mastering toolkit.
//
// A sample set is a list of channels, each a std::vector<double> of samples at
// full scale ±1.0, all of one length, together with a sample rate in Hz that
// travels beside it as a plain double. Every toolkit call (reading, writing,
// measuring, gain and limiting, the voice tag, resampling, stretching) takes
// and returns this shape; calls that change audio take Channels& and work in
// place. Measurements read every channel over the length of channel 0, so no
// channel may be shorter than channel 0.
#include <vector>

namespace Master {

using Channel = std::vector<double>;
using Channels = std::vector<Channel>;

} // namespace Master
