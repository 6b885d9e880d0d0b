#pragma once
// Inside the track analysis (dj/Analyse.h) only: how a track is heard as it
// is decoded, and what the parts of the analysis share.
//  - Reducer (AnalyseSignal.cpp) takes the decoded runs and makes the
//    analysis signal: the mono mix, low-passed and reduced, and its power.
//  - Listener (AnalyseListener.cpp) transforms frames of that signal as soon
//    as their samples are there, so that only the last few thousand samples
//    are ever held, and keeps what each kind of frame adds: the onset flux
//    (AnalyseOnsets.cpp), the chords and the key's peaks (AnalyseKey.cpp).
// The tempo (AnalyseTempo.cpp), the grid (AnalyseGrid.cpp) and the energy
// (AnalyseEnergy.cpp) are worked out from what was heard; Analyse.cpp runs
// the whole analysis.
#include "dj/Analyse.h"

#include "platform/MediaDecoder.h"
#include "platform/Fft.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

namespace DJ::Hearing {

constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
constexpr double pi = std::numbers::pi;

// Onset frames: 512 points (46 ms) every 128 samples (11.6 ms) of the
// analysis signal, each centred on its own time.
constexpr int fluxFrame = 512;
constexpr int fluxHop = 128;
static_assert(fluxHop * 44100 == hop * analysisRate, "one envelope frame per DJ::hop samples of 44.1 kHz audio");
// Band edges in bins of the onset frame (21.5 Hz apart).
constexpr int lowTop = 7;   // up to 150 Hz
constexpr int midTop = 92;  // up to 2 kHz

// Harmony frames for the change of chords (0.37 s every 0.19 s) and key
// frames for the profile (0.74 s every 0.37 s).
constexpr int changeFrame = 4096;
constexpr int changeHop = 2048;
constexpr int keyFrame = 8192;
constexpr int keyHop = 4096;

// Tempos the comb looks at before folding, and the range it folds into.
constexpr double slowestCandidate = 60;
constexpr double fastestCandidate = 240;
constexpr double slowest = 70;
constexpr double fastest = 180;
// The middle of the tempo prior: most dance music runs at 120 to 140 BPM.
constexpr double usualTempo = 130;

inline bool isUsableRate(double rate) { return std::isfinite(rate) && rate > 0 && rate < 1e7; }

inline void checkStop(const StopToken* stop)
{
    if (stop && stop->isStopped())
        throw Stopped();
}

// ---- The analysis signal (AnalyseSignal.cpp) ------------------------------------

// Takes mono audio as it comes, keeps its mean power and length, and hands on
// a low-passed copy at rate / factor, the factor a whole number that leaves at
// least analysisRate. The audio waits split into `factor` phases (sample t in
// phase t % factor), so that four neighbouring outputs read their taps from
// neighbouring places and are computed together.
class Reducer {
public:
    explicit Reducer(double rate);

    bool isUsable() const { return !m_taps.empty(); }
    double reducedRate() const { return m_reducedRate; }

    // One run of samples: `right` may be null (mono). What can be filtered is
    // appended to `out`. Made for float and double samples.
    template <typename Sample>
    void push(const Sample* left, const Sample* right, std::size_t frames, std::vector<double>& out);

    std::size_t frames() const { return m_frames; }
    double meanSquare() const
    {
        return m_frames ? ((m_power[0] + m_power[1]) + (m_power[2] + m_power[3])) / double(m_frames) : 0.0;
    }
    // How many filtered samples the whole input gives.
    std::size_t length() const { return (m_frames + std::size_t(m_factor) - 1) / std::size_t(m_factor); }

    // The tail filtered out: the last samples, with silence after the end.
    void finish(std::vector<double>& out);

private:
    // Places for `more` samples; what the filter is done with moves out.
    void room(std::size_t more);
    void drain(std::vector<double>& out);

    int m_factor = 1;
    double m_reducedRate = 0;
    std::vector<double> m_taps;
    std::vector<std::size_t> m_offsets; // where tap i reads, from output 0
    std::vector<double> m_phases;       // factor phases of m_stride places each
    std::size_t m_stride = 0;
    std::size_t m_count = 0;            // samples placed (with the silence before)
    std::size_t m_next = 0;             // the next output to make
    std::array<double, 4> m_power {};
    std::vector<double> m_mono;         // one run's mono mix
    std::size_t m_frames = 0;
};

// ---- Peaks of the key and change frames (AnalyseKey.cpp) ----------------------

// The bins of a key or change frame of `size` points whose peaks count,
// lo ... hi (52 Hz to 2 kHz with a bin to spare), and for each of them where
// a peak in it goes wherever between its neighbours it is placed: left out,
// one pitch class of the bass or of the harmony, or (near a semitone's edge,
// or 52, 180 or 2000 Hz) worked out from the peak's own place.
struct PeakBins {
    enum Kind : std::int8_t { leftOut, bass, harmony, placed };
    struct Bin {
        Kind kind;
        std::int8_t pitchClass;
    };

    explicit PeakBins(int size);

    double binHz;
    int lo, hi;
    std::vector<Bin> bins; // index k - lo

    // The pitch class of frequency f, as a peak at f counts it.
    static std::int64_t midi(double f) { return std::int64_t(std::llround(12.0 * std::log2(f / 440.0) + 69.0)); }
    static std::size_t pitchClass(std::int64_t midi) { return std::size_t(((midi % 12) + 12) % 12); }
};

// Pitch classes of the spectral peaks of one frame between 52 Hz and 2 kHz,
// each peak's frequency refined between its bins and its magnitude added to
// the bass profile (below 180 Hz) or the harmony profile. Peaks more than
// 34 dB below the frame's strongest are noise and left out.
void addPeaks(const double* magnitude, const PeakBins& bins, std::array<double, 12>& bass,
              std::array<double, 12>& harmony);

// The key of a pitch-class profile in two parts: each part normalised, the
// bass counting half as much as the harmony (the bass line leans on the tonic
// and the fifth, the chords fill in the mode).
Key keyOfProfile(const std::array<double, 12>& bass, const std::array<double, 12>& harmony);

// ---- Hearing frames as the signal is made (AnalyseListener.cpp) ---------------

// Onset strength, harmony and key from the analysis signal as it is made:
// frames of each kind are transformed as soon as their samples are there, so
// only the last few thousand samples are ever held.
class Listener {
public:
    enum Part { onsetPart = 1, changePart = 2, keyPart = 4, signalPart = 8 };

    // The audio arrives at `rate` (push) or at analysisRate already (pushSignal).
    Listener(double rate, int parts, const StopToken* stop);

    // The length the audio says it has (frames at `rate`), when it says one:
    // room for what is kept per frame, made once (up to two hours' worth;
    // a longer track grows it as it comes).
    void expect(std::uint64_t frames, double rate);

    // False for a rate the filter cannot take. (A converter that fails
    // leaves the signal empty: the fallbacks of a signal without rhythm.)
    bool isUsable() const { return m_reducer.isUsable(); }

    // Made for float and double samples.
    template <typename Sample>
    void push(const Sample* left, const Sample* right, std::size_t frames);
    // push() is called from inside the decoder, which asks the stop token
    // itself; so only pushSignal() and finish() throw when it is set.

    // Samples at analysisRate, taken as they are (no filter).
    void pushSignal(const double* x, std::size_t count);

    // The end of the audio: the last frames, with silence after it.
    void finish();

    std::size_t frames() const { return m_direct > 0 ? m_direct : m_reducer.frames(); }
    double meanSquare() const { return m_reducer.meanSquare(); }
    // After finish(): the samples of the analysis signal, and what was heard.
    std::size_t length() const { return m_length; }
    Onsets& onsets() { return m_onsets; }
    const std::vector<std::array<double, 12>>& chroma() const { return m_chroma; }
    const std::array<double, 12>& bass() const { return m_bass; }
    const std::array<double, 12>& harmony() const { return m_harmony; }
    Sound::Channel& signal() { return m_signal; }

private:
    struct Cursor {
        enum Kind { onset, change, key };
        Cursor(Kind k, int frameSize, int hopSize, std::int64_t firstCentre);
        std::int64_t start() const { return centre - size / 2; }
        Kind kind;
        int size, hop;
        std::int64_t centre;
        bool fullOnly;
        std::size_t index = 0;
        std::shared_ptr<Fft::RealFft> fft;
        std::shared_ptr<Fft::RealFft::Buffers> buffers;
        std::vector<double> window;
        std::vector<double> magnitude;
        // The bins whose magnitudes are read: from ... to - 1.
        int from = 1, to = 1;
        std::shared_ptr<const PeakBins> peaks;
    };

    // New samples of the reduced signal: to analysisRate, then heard.
    void reduced(bool last);
    void append(const std::vector<double>& x);
    std::size_t available() const { return m_direct > 0 ? m_direct : m_made; }
    // Every frame whose samples are all there (at the end: every frame the
    // signal's length calls for), then the samples no frame needs any more
    // let go.
    void take(bool last, bool mayStop);
    void transform(Cursor& c, std::int64_t end);
    // The flux of one onset frame from its magnitudes (AnalyseOnsets.cpp).
    void addOnset(std::size_t index, const double* m);

    int m_parts = 0;
    const StopToken* m_stop = nullptr;
    Reducer m_reducer;
    std::optional<Media::RateStream> m_rate;
    std::vector<double> m_reduced, m_converted;
    std::vector<double> m_window;  // the signal from m_base on
    std::int64_t m_base = 0;
    std::size_t m_made = 0;        // samples the filter (and converter) gave
    std::size_t m_direct = 0;      // samples taken as they are
    std::size_t m_length = 0;
    std::vector<Cursor> m_cursors;
    Onsets m_onsets;
    std::array<double, fluxFrame / 2> m_previous {}, m_previousLinear {};
    std::vector<std::array<double, 12>> m_chroma;
    std::array<double, 12> m_bass {}, m_harmony {};
    Sound::Channel m_signal;
};

// ---- Shared by the parts ----------------------------------------------------------

// The bands scaled to a mean of 1 and added with the given weights
// (AnalyseOnsets.cpp).
Sound::Channel combined(const Onsets& bands, double lowWeight, double midWeight, double highWeight);

// The envelope read at a fractional frame index 0 <= t < last.
inline double interpolated(const double* env, double t)
{
    const auto i = std::size_t(t);
    const double f = t - double(i);
    return (1.0 - f) * env[i] + f * env[i + 1];
}

// How much the harmony changes at each envelope frame: 1 - the cosine
// between the pitch classes of the 0.37 s before and after it
// (AnalyseGrid.cpp).
Sound::Channel harmonyChange(const std::vector<std::array<double, 12>>& chroma, std::size_t envelopeFrames);

// Energy 0 ... 1 of a mean square (AnalyseEnergy.cpp).
double energyOfMeanSquare(double ms);

// A mono signal at `rate` heard for the given parts: at analysisRate as it
// is, at any other rate through the filter.
void hearMono(Listener& heard, const Sound::Channel& mono, double rate);

} // namespace DJ::Hearing
