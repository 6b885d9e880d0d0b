#pragma once
// One-channel signal operations: linear-interpolation resampling,
// time-stretch by waveform-similarity overlap-add, and pitch shift built from
// the two. Multichannel callers run them channel by channel. Each returns the
// input unchanged when it has nothing to do; pass an rvalue to get it back
// without a copy.
#include "audio/Samples.h"

#include <cstddef>
#include <cstdint>

class StopToken;

namespace Sound {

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

// How many samples resample(), stretch() and pitchShift() give for `count`
// samples, no-op rules included, without doing the work (what a length
// forecast needs). Pure; any thread.
std::int64_t resampledLength(std::int64_t count, double ratio);
std::int64_t stretchedLength(std::int64_t count, double ratio);
std::int64_t pitchShiftedLength(std::int64_t count, double semitones);

// The same operations on a channel that arrives in runs, for a caller that
// never holds it whole: push() takes the next run and appends to `out` the
// samples that are settled, finish() appends the rest once the input has
// ended. The concatenated output is exactly what the whole-channel call
// gives for the concatenated input (the same samples in the same order, the
// no-op rules included), however the input is cut into runs. Each holds only
// a few thousand samples of state besides what a no-op must keep until it
// knows it is one.
class StreamResampler {
public:
    explicit StreamResampler(double ratio);
    void push(const double* samples, std::size_t count, Channel& out);
    void finish(Channel& out);

private:
    void run(bool ended, Channel& out);

    double m_ratio;
    bool m_passThrough;
    bool m_started = false;      // known not to be a no-op: samples flow
    Channel m_in;                // input from absolute index m_inBase on
    std::int64_t m_inBase = 0;
    std::int64_t m_count = 0;    // input taken so far
    std::int64_t m_next = 0;     // the next output index
};

class StreamStretcher {
public:
    // `stop` as for stretch(): once it is set the output stops growing and is
    // unusable; the caller asks the token.
    explicit StreamStretcher(double ratio, const StopToken* stop = nullptr);
    void push(const double* samples, std::size_t count, Channel& out);
    void finish(Channel& out);

private:
    bool frameFits(std::int64_t count) const;
    void run(Channel& out);
    void settle(std::int64_t upTo, Channel& out);

    double m_ratio;
    std::int64_t m_hop;
    const StopToken* m_stop;
    bool m_passThrough;
    bool m_started = false;
    bool m_abandoned = false;
    Channel m_in;                // input from absolute index m_inBase on
    std::int64_t m_inBase = 0;
    std::int64_t m_count = 0;
    std::int64_t m_frame = 0;    // the next frame
    Channel m_acc, m_weight;     // output from absolute index m_outBase on
    std::int64_t m_outBase = 0;
};

// A pitch shift (a resample, then a stretch back) in runs, as above.
class StreamPitchShifter {
public:
    // `total`: the whole input's length, which decides the no-op rule.
    StreamPitchShifter(double semitones, std::size_t total, const StopToken* stop = nullptr);
    void push(const double* samples, std::size_t count, Channel& out);
    void finish(Channel& out);

private:
    bool m_passThrough;
    StreamResampler m_resampler;
    StreamStretcher m_stretcher;
    Channel m_between;
};

} // namespace Sound
