#pragma once
// The true peak a master is held to: the peak between its samples, as high
// as either of two independent readings finds it.
//
// On steady tones every true-peak meter finds the crest. They part on
// transients with content near the limit of the rate, where each meter's
// filter rings differently: on a decoded AAC brought to -9 LUFS the loudness
// meter's four-times oversampler (Loudness.h) read -0.99 dBTP where ffmpeg's
// meter read -0.92. Two readings are taken here, and the higher counts:
// - the band-limited signal between the samples, found closely: eight
//   points a sample from a Kaiser-windowed sinc 48 samples wide, each peak
//   of them taken between its neighbours (a parabola through the three), so
//   one falling between the points is not missed (a tone's crest within
//   0.02 dB, however its samples straddle it);
// - what ffmpeg's loudness meter (its ebur128 filter) reads: the signal
//   brought to 192 kHz by FFmpeg's resampler with its default filter.
// On the transients above the first reads a few tenths of a dB above both
// ffmpeg's meter and libebur128, so a master that holds its ceiling by this
// check holds it by theirs.
//
// Fed a set in runs, in order, it holds a few thousand samples per channel
// besides a run. Pure; any thread, one check per thread.
#include "audio/Samples.h"

#include <cstddef>
#include <memory>

class StopToken;

namespace Sound {

class PeakCheck {
public:
    // Throws Sound::Error (code 3) when FFmpeg's resampler cannot be set up
    // for the rate, or fails part way in add() or peakDB().
    PeakCheck(int channels, double rate);
    ~PeakCheck();
    PeakCheck(const PeakCheck&) = delete;
    PeakCheck& operator=(const PeakCheck&) = delete;

    // The next `frames` samples of each channel. A set `stop` abandons the
    // check with Stopped (asked every 65 536 frames).
    void add(const float* const* planes, std::size_t frames, const StopToken* stop = nullptr);
    // Once, after the last run: the peak in dBTP over every channel, never
    // below the sample peak; minus infinity for silence or nothing added.
    double peakDB();

private:
    struct State;
    std::unique_ptr<State> d;
};

// PeakCheck of a whole set.
double checkedPeakDB(const FloatChannels& channels, double rate);
double checkedPeakDB(const Channels& channels, double rate);

} // namespace Sound
