#pragma once
// Static gain to a target loudness and a look-ahead limiter that holds the
// true peak under a ceiling. Both change the channels in place.
#include "audio/Loudness.h"
#include "audio/Samples.h"

#include <functional>
#include <memory>
#include <vector>

namespace Sound {

struct Result {
    Reading before;           // the input as handed in
    Reading after;            // the output
    double gainApplied = 0.0; // dB: target - integrated (0 when nothing was done)
    bool limited = false;     // the gained true peak exceeded the ceiling

    bool operator==(const Result&) const = default;
};

// Brings the set to `target` LUFS with one gain, then limits (up to four
// passes, each with a lower threshold) until the true peak is at most
// `ceiling` dBTP. A set without a finite loudness (silence, shorter than one
// 400 ms block) is left untouched. Never fails without a `stop` token; with
// one, each step (measuring, gain, every limiting pass) asks it at least every
// few hundred thousand samples and a set token ends the call with
// Stopped (platform/StopToken.h), the channels then holding no usable audio.
Result apply(double target, double ceiling, Channels& channels, double sampleRate,
             const StopToken* stop = nullptr);

// apply() for a caller that does not read the output: the same samples, the
// same `before`, `gainApplied` and `limited`, and `after` left empty (the
// reading of the output is skipped).
Result level(double target, double ceiling, Channels& channels, double sampleRate,
             const StopToken* stop = nullptr);

// The same two for a track held in single precision (see FloatChannels).
Result apply(double target, double ceiling, FloatChannels& channels, double sampleRate,
             const StopToken* stop = nullptr);
Result level(double target, double ceiling, FloatChannels& channels, double sampleRate,
             const StopToken* stop = nullptr);

// level() for a caller that reads nothing of the result: the same samples.
// Of the input only its loudness and sample peak are measured; its true peak,
// which level() reads only to skip the scan of a gained set bound to be over
// the ceiling, is not (the sample peak skips that scan where it can, and where
// it cannot, the scan finds what the prediction would have: the limiting runs
// or not just the same).
void levelSamples(double target, double ceiling, FloatChannels& channels, double sampleRate,
                  const StopToken* stop = nullptr);

// apply() and level() for a set held elsewhere (a master streams its track
// from disk): the same decisions, with each step over the set taken by
// `steps`. Throws what the steps throw.
class LevelSteps {
public:
    virtual ~LevelSteps() = default;
    // measure() of the set as it stands.
    virtual Reading measure() = 0;
    // Every sample times `factor`, rounded to the set's precision.
    virtual void gain(double factor) = 0;
    // peakDB() of the set as it stands.
    virtual double peakDB() = 0;
    // One limit() pass at `threshold` dB, then peakDB() of its result.
    virtual double limit(double threshold) = 0;
    // measure() of the set as it stands, whose true peak is known.
    virtual Reading measure(double knownTruePeakDB) = 0;
};
Result level(double target, double ceiling, LevelSteps& steps, bool readAfter);

// The pass rule of apply(): after limiting pass `pass` (0 to 3) at
// `threshold` left a true peak of `peak` dBTP, the limiting is done when the
// peak is within 0.01 dB of the ceiling or four passes have run; otherwise the
// next pass runs at a threshold lower by the overshoot, at least 0.02 dB.
struct LimiterStep {
    bool done = true;
    double nextThreshold = 0.0;
};
LimiterStep limiterStep(double threshold, double peak, double ceiling, int pass);

// One pass of the look-ahead limiter (5 ms look-ahead, 50 ms per doubling of
// the gain on release, then a hard clamp) at the threshold `ceiling` dB. One
// forward pass that holds only the look-ahead window besides the samples.
void limit(Channels& channels, double ceiling, double sampleRate);
// The same for a track held in single precision.
void limit(FloatChannels& channels, double ceiling, double sampleRate);

// The gain limit() applies to each sample position before its hard clamp:
// the look-ahead target gain, falling at once and released at the release
// rate. Empty for a set without audio.
std::vector<double> limiterGain(const Channels& channels, double ceiling, double sampleRate);

// limit() over a single-precision set that arrives in runs: fed every
// sample once, in order, it hands on the very samples limit() leaves in a
// FloatChannels set, in order, each run once the 5 ms after it have come in.
// Holds a few hundred kilobytes per channel whatever the length.
class LimiterStream {
public:
    // `planes[c]` points at `frames` limited samples of channel c, valid for
    // the call only.
    using Emit = std::function<void(const float* const* planes, std::size_t frames)>;

    LimiterStream(int channels, double ceiling, double sampleRate);
    ~LimiterStream();
    LimiterStream(const LimiterStream&) = delete;
    LimiterStream& operator=(const LimiterStream&) = delete;

    // The next `frames` samples of each channel.
    void add(const float* const* planes, std::size_t frames, const Emit& handOn);
    // After the last run: hands on what is still held.
    void finish(const Emit& handOn);

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace Sound

