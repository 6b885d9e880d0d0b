#pragma once
// The loudness meter: integrated loudness after ITU-R BS.1770 (K-weighting,
// gated 400 ms blocks), true peak by 4x oversampling, sample peak, and the
// loudness range from gated 3 s short-term values (10th to 95th percentile).
// Pure functions on arrays; they run on the caller's thread.
#include "audio/Samples.h"

class StopToken;

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace Sound {

// One measurement of a sample set.
struct Reading {
    // LUFS; minus infinity when the set is shorter than one block or no block
    // passes the gates.
    double integrated = -std::numeric_limits<double>::infinity();
    // dBTP; never below the sample peak; minus infinity for silence or no audio.
    double truePeak = -std::numeric_limits<double>::infinity();
    // LU; 0 when it cannot be measured.
    double range = 0.0;
    // dBFS; minus infinity for silence.
    double samplePeak = -std::numeric_limits<double>::infinity();

    bool operator==(const Reading&) const = default;
};

// A second-order filter in direct form I; a0 is normalised to 1. The state
// (last two inputs and outputs) carries over from one process() call to the
// next.
struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

    // Filters `input` and returns the output, of the same length.
    Channel process(const Channel& input);
    // Filters `count` samples in place.
    void process(double* samples, std::size_t count);
    // Zeroes the state.
    void reset();

    // The two K-weighting filters (high shelf, then high pass) with zero state:
    // the published coefficients within 1 Hz of 48 kHz, designed by the
    // bilinear transform at any other rate.
    static Biquad kWeightingStage1(double sampleRate);
    static Biquad kWeightingStage2(double sampleRate);
    // The bilinear designs themselves, at any rate (48 kHz included).
    static Biquad designedKWeightingStage1(double sampleRate);
    static Biquad designedKWeightingStage2(double sampleRate);
};

// Integrated loudness, true peak, loudness range and sample peak.
//
// With a `stop` token, every scan asks it at least every few hundred
// thousand samples; once it is set the measurement is abandoned and
// Stopped (platform/StopToken.h) is thrown. Without one it never fails.
Reading measure(const Channels& channels, double sampleRate, const StopToken* stop = nullptr);
// The same, for a caller that has just taken peakDB() of these very channels:
// that value becomes the reading's true peak instead of a second scan.
Reading measure(const Channels& channels, double sampleRate, double knownTruePeakDB,
                const StopToken* stop = nullptr);
// Both for a track held in single precision: the same values as for a
// Channels set holding the same samples.
Reading measure(const FloatChannels& channels, double sampleRate, const StopToken* stop = nullptr);
Reading measure(const FloatChannels& channels, double sampleRate, double knownTruePeakDB,
                const StopToken* stop = nullptr);

// Integrated loudness alone, in LUFS: measure(...).integrated without the
// peak scans, for callers that only level one signal against another. A set
// `stop` abandons it with Stopped, as for measure().
double integratedLoudness(const Channels& channels, double sampleRate, const StopToken* stop = nullptr);
double integratedLoudness(const FloatChannels& channels, double sampleRate, const StopToken* stop = nullptr);

// True peak in dBTP of the unweighted set (never below its sample peak; minus
// infinity for silence or an empty set). The rate is accepted and not used.
// A set `stop` abandons the scan with Stopped, as for measure().
double peakDB(const Channels& channels, double sampleRate = 0.0, const StopToken* stop = nullptr);
double peakDB(const FloatChannels& channels, double sampleRate = 0.0, const StopToken* stop = nullptr);

// Largest absolute sample over all channels in dBFS; minus infinity for silence.
double samplePeakDB(const Channels& channels);

// Each channel run through both K-weighting stages, each from zero state.
Channels kWeight(const Channels& channels, double sampleRate);

// Short-term loudness (3 s windows every 100 ms) of K-weighted channels, LUFS.
std::vector<double> shortTerm(const Channels& weighted, double sampleRate);

// Loudness range in LU of short-term values (gated at -70 and 20 LU below
// their mean; 95th minus 10th percentile).
double loudnessRange(std::vector<double> shortTermValues);

// The channel at four times the rate (4 x as many samples): zero-stuffed and
// filtered with a 129-tap Blackman-windowed sinc; the last 129 outputs are 0.
Channel oversample4x(const Channel& channel);

// Largest absolute value of the channel's oversampled form, linear (0 for an
// empty channel): exactly what oversampling it in chunks of 65 536 samples
// with 64-sample margins finds, in one pass that holds no oversampled buffer.
// A channel too short for the oversampler (under 33 samples) is scanned
// between runs of silence.
double scanTruePeak(const Channel& channel);

// Loudness weight of channel `channel` in a set of `count` channels:
// 1.0, 1.41 for the surrounds, 0 for the LFE (channel 3 of six or more).
double weight(int channel, int count);

// measure() of a single-precision set that arrives in runs, holding well
// under a megabyte per channel whatever its length. Fed every sample once, in
// order, in runs of any size, it gives for the whole set the very values
// measure() gives for it held in FloatChannels.
class LoudnessMeter {
public:
    enum Part { loudness = 1, truePeak = 2, everything = loudness | truePeak };
    // `parts`: what is worked out; the sample peak always is. Without
    // loudness the reading's integrated loudness and range stay empty;
    // without truePeak the caller hands the true peak in (reading(double)).
    LoudnessMeter(int channels, double sampleRate, int parts = everything);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // The next `frames` samples of each channel. A set `stop` abandons the
    // measurement with Stopped.
    void add(const float* const* planes, std::size_t frames, const StopToken* stop = nullptr);
    // Frames added so far.
    std::int64_t frames() const;

    // After the last run: measure() of everything added.
    Reading reading(const StopToken* stop = nullptr);
    // measure(channels, rate, knownTruePeakDB) of everything added.
    Reading reading(double knownTruePeakDB);
    // integratedLoudness() of everything added.
    double integrated();
    // peakDB() of everything added.
    double peakDB(const StopToken* stop = nullptr);

private:
    struct State;
    std::unique_ptr<State> d;
};

// peakDB() of a single-precision set, asked again and again while parts of
// it change (a track limited pass after pass): the float screen of the
// oversampled values (see peakDB) keeps its block maxima, and the exact
// values it worked out, from one scan to the next, and a scan screens again
// only the blocks whose inputs were changed() since. Each scan answers
// peakDB() of the set as it then stands, the very value. It holds the set by
// reference; the set keeps its channels and their lengths while it is held.
// A set it cannot screen (samples not finite or past 2^100, a processor
// without AVX2, channels under 33 samples) is scanned whole each time.
class TruePeakWatch {
public:
    explicit TruePeakWatch(const FloatChannels& channels);
    ~TruePeakWatch();
    TruePeakWatch(const TruePeakWatch&) = delete;
    TruePeakWatch& operator=(const TruePeakWatch&) = delete;

    // Samples [from, to) of every channel may have changed.
    void changed(std::int64_t from, std::int64_t to);
    // Every sample may have changed.
    void changedAll();
    // peakDB(channels): a set `stop` abandons the scan with Stopped.
    double peakDB(const StopToken* stop = nullptr);

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace Sound

