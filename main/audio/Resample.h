#pragma once
// Signal operations: band-limited resampling, time-stretch by
// waveform-similarity overlap-add, and pitch shift built from the two. The
// one-channel forms are for mono material. A stretch or pitch shift of several
// channels changes them as one signal: one similarity search on the channels'
// sum picks the splice points, and every channel is spliced at those same
// points, so the channels stay in step and the stereo image survives (each
// channel stretched on its own would pick its own splices and drift from the
// others). Resampling reads each sample's own channel only, so a
// multichannel caller resamples channel by channel. Each returns the input
// unchanged when it has nothing to do; pass an rvalue to get it back without
// a copy.
#include "audio/Samples.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class StopToken;

namespace Media {
class RateStream;
}

namespace Sound {

// `ratio` input samples are consumed per output sample: the whole part of
// size / ratio samples come out, output i standing for the input's place
// i x ratio (no delay). Unchanged when ratio <= 0, |ratio - 1| <= 0.0001,
// fewer than 2 samples, or fewer than 2 would come out. Band-limited
// (FFmpeg's resampler as Media::RateStream sets it up; measured from 48 or
// 96 kHz to 44.1 kHz: flat within 0.01 dB to 20.5 kHz, 0.9 dB down at
// 21 kHz, its stop band from the lower rate's limit on): what lies above
// the limit is filtered away rather than folded back into the audible band,
// so a 30 kHz component of a 96 kHz file leaves no tone at 14.1 kHz of the
// 44.1 kHz result. A filter's last few outputs are silence. Ratios are taken
// as a fraction of terms up to 2^20 (an error below 10^-12 for tempo and
// pitch ratios; exact for ratios of two sample rates), so a position never
// drifts from i x ratio, and the length is the whole part of size x to /
// from of that fraction, worked out in integers (48 to 44.1 kHz of 192 000
// samples: 176 400). A converter that fails part way (out of memory) throws
// Sound::Error (code 3, AudioFile.h): the rest of the channel is never made
// silence.
Channel resample(const Channel& samples, double ratio);
Channel resample(Channel&& samples, double ratio);

// The beats of a steady grid in a stretch's input: the first at `first`,
// then one every `period` samples (a period not above 0: no grid).
struct BeatGrid {
    double first = 0;
    double period = 0;
};

// About size / ratio samples at the same pitch (ratio above 1: shorter).
// Unchanged when ratio <= 0, |ratio - 1| <= 0.0001 or 8 192 samples or fewer.
// Frame k (of 1 024 output samples each) is laid on the input from
// ratio x 1 024 x k, rounded for each frame on its own: a rounded hop
// multiplied up would run the whole track at a slightly other tempo.
// A set `stop` (asked every 256 output frames) ends it early: what comes back
// is then unusable, and the caller, which asks the token, drops it.
Channel stretch(const Channel& samples, double ratio, const StopToken* stop = nullptr);
Channel stretch(Channel&& samples, double ratio, const StopToken* stop = nullptr);
// Every channel alike, at the splice points the channels' sum chooses; for
// one channel the same as the one-channel form. The channels are of one
// length (a shorter one shortens the work to its length); the no-op rules
// go by that length, and a no-op gives the channels back as they are. A stop
// gives back no channels.
//
// Given a beat grid of the input, `beatLag` (when not null) gets how far the
// stretch holds the grid's beats off their exact places (place / ratio) in
// output samples, the median over the beats (positive: late; 0 for a no-op
// or no grid). The splice search, on periodic material, may hold a whole
// stretch steadily at one edge of its range, up to 5 ms off the beat; a
// caller that places the result on a grid moves it back by as much.
Channels stretch(const Channels& channels, double ratio, const StopToken* stop = nullptr,
                 const BeatGrid& beats = {}, double* beatLag = nullptr);
Channels stretch(Channels&& channels, double ratio, const StopToken* stop = nullptr, const BeatGrid& beats = {},
                 double* beatLag = nullptr);

// About the same length, pitch moved by `semitones` (positive: up).
// Unchanged when |semitones| <= 0.01 or 8 192 samples or fewer. `stop` as
// for stretch(); a failed converter throws as for resample().
Channel pitchShift(const Channel& samples, double semitones, const StopToken* stop = nullptr);
Channel pitchShift(Channel&& samples, double semitones, const StopToken* stop = nullptr);
// Every channel resampled, then all stretched back together as above.
Channels pitchShift(const Channels& channels, double semitones, const StopToken* stop = nullptr);
Channels pitchShift(Channels&& channels, double semitones, const StopToken* stop = nullptr);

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
//
// A converter that fails throws from push() or finish() as resample() does,
// in the resampler and the pitch shifter alike; the output is then unusable.
//
// The stretcher and the pitch shifter also take several channels together,
// as the multichannel whole calls do: made for `channels` channels, their
// multichannel push() takes a run of the same length of every channel
// (`planes[c]`, `count` samples each) and appends to out[c] (`out` is given
// one channel per channel). The one-channel push() and finish() are for one
// made for one channel.
class StreamResampler {
public:
    explicit StreamResampler(double ratio);
    ~StreamResampler();
    StreamResampler(StreamResampler&&) noexcept;
    StreamResampler& operator=(StreamResampler&&) noexcept;
    void push(const double* samples, std::size_t count, Channel& out);
    void finish(Channel& out);

private:
    void convert(const double* samples, std::size_t count, Channel& out);
    void handOn(Channel& out, std::int64_t upTo);
    [[noreturn]] void converterFailed();

    double m_ratio;
    bool m_passThrough;
    bool m_started = false;      // known not to be a no-op: samples flow
    Channel m_held;              // input held while it may still be a no-op
    std::int64_t m_count = 0;    // input taken so far
    std::int64_t m_emitted = 0;  // output handed on so far
    std::unique_ptr<Media::RateStream> m_stream;
    std::vector<float> m_in, m_made; // a run on its way in, output not yet handed on
};

// The beats' places in a stretch's output as its frames are laid (what
// stretch() reports as `beatLag`); a grid whose period is under 1 024
// samples is not followed.
class BeatLag {
public:
    BeatLag(const BeatGrid& beats, double ratio);
    // A frame laid at output `s` from input `p`.
    void frame(std::int64_t s, std::int64_t p);
    // The median over the beats of their output place less place / ratio.
    double samples() const;

private:
    BeatGrid m_beats;
    double m_ratio;
    bool m_on;
    std::vector<double> m_weight, m_error; // per beat of the grid: window weights, weighted errors
};

class StreamStretcher {
public:
    // `stop` as for stretch(): once it is set the output stops growing and is
    // unusable; the caller asks the token.
    // `beats` as for stretch(); beatLag() tells, once finished, what
    // stretch() tells through `beatLag`.
    explicit StreamStretcher(double ratio, const StopToken* stop = nullptr, std::size_t channels = 1,
                             const BeatGrid& beats = {});
    double beatLag() const { return m_lag.samples(); }
    void push(const double* samples, std::size_t count, Channel& out);
    void finish(Channel& out);
    void push(const double* const* planes, std::size_t count, Channels& out);
    void finish(Channels& out);

private:
    Channel* const* outputs(Channels& out);
    void take(const double* const* planes, std::size_t count, Channel* const* out);
    void end(Channel* const* out);
    bool frameFits(std::int64_t count) const;
    void run(Channel* const* out);
    void settle(std::int64_t upTo, Channel* const* out);

    double m_ratio;
    const StopToken* m_stop;
    BeatLag m_lag;
    bool m_passThrough;
    bool m_started = false;
    bool m_abandoned = false;
    Channels m_in;               // input from absolute index m_inBase on
    std::int64_t m_inBase = 0;
    std::int64_t m_count = 0;
    std::int64_t m_frame = 0;    // the next frame
    Channels m_acc;              // output from absolute index m_outBase on
    Channel m_weight;            // the window sum there, the same for every channel
    std::int64_t m_outBase = 0;
    std::vector<const double*> m_x; // each channel's input and output at absolute
    std::vector<double*> m_at;      // indices, while frames are laid
    std::vector<Channel*> m_out;    // the caller's output channels
};

// A pitch shift (a resample, then a stretch back) in runs, as above.
class StreamPitchShifter {
public:
    // `total`: the whole input's length, which decides the no-op rule.
    StreamPitchShifter(double semitones, std::size_t total, const StopToken* stop = nullptr,
                       std::size_t channels = 1);
    void push(const double* samples, std::size_t count, Channel& out);
    void finish(Channel& out);
    void push(const double* const* planes, std::size_t count, Channels& out);
    void finish(Channels& out);

private:
    void stretchBetween(Channels& out, bool last);

    bool m_passThrough;
    std::vector<StreamResampler> m_resamplers; // one a channel
    StreamStretcher m_stretcher;
    Channels m_between;
    std::vector<const double*> m_planes;
};

} // namespace Sound
