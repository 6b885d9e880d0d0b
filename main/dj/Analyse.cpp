#include "dj/Analyse.h"

#include "audio/AudioFile.h"
#include "audio/Simd.h"
#include "platform/Fft.h"
#include "platform/MediaDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <numeric>

namespace DJ {

namespace {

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

// Krumhansl–Kessler key profiles, index 0 = the tonic.
constexpr std::array<double, 12> majorProfile { 6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                2.52, 5.19, 2.39, 3.66, 2.29, 2.88 };
constexpr std::array<double, 12> minorProfile { 6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                2.54, 4.75, 3.98, 2.69, 3.34, 3.17 };

bool isUsableRate(double rate) { return std::isfinite(rate) && rate > 0 && rate < 1e7; }

void checkStop(const StopToken* stop)
{
    if (stop && stop->isStopped())
        throw Stopped();
}

// The file name without its last extension ("a.b.mp3" gives "a.b"; a name
// that only starts with a dot keeps it).
QString stem(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.left(dot) : fileName;
}

QString lastPathComponent(const QUrl& file)
{
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.path();
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? path.mid(slash + 1) : path;
}

double energyOfMeanSquare(double ms)
{
    const double e = (10.0 * std::log10(std::max(ms, 1e-12)) + 30.0) / 24.0;
    if (std::isnan(e))
        return 0;
    return std::clamp(e, 0.0, 1.0);
}

// ---- The analysis signal ---------------------------------------------------------

// Outputs from ... to - 1 of the reducing filter (taps h, tap i of output k
// at phases[k + offsets[i]]). Every output adds its products in four running
// sums (so the additions do not wait on one another; taps is 16 × factor + 1:
// four times some count, plus one), four outputs at a time in the lanes of a
// vector, each lane as the scalar loop would.
VELORAN_SIMD_CLONES
void filter(const double* phases, const std::size_t* offsets, const double* h, std::size_t taps, std::size_t from,
            std::size_t to, double* out)
{
    using namespace Master::Simd;
    std::size_t k = from;
    for (; k + 4 <= to; k += 4, out += 4) {
        const double* x = phases + k;
        V4 s0 = splat(0), s1 = splat(0), s2 = splat(0), s3 = splat(0);
        std::size_t i = 0;
        for (; i + 4 <= taps; i += 4) {
            s0 += load(x + offsets[i]) * splat(h[i]);
            s1 += load(x + offsets[i + 1]) * splat(h[i + 1]);
            s2 += load(x + offsets[i + 2]) * splat(h[i + 2]);
            s3 += load(x + offsets[i + 3]) * splat(h[i + 3]);
        }
        for (; i < taps; ++i)
            s0 += load(x + offsets[i]) * splat(h[i]);
        store(out, (s0 + s1) + (s2 + s3));
    }
    for (; k < to; ++k, ++out) {
        const double* x = phases + k;
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        std::size_t i = 0;
        for (; i + 4 <= taps; i += 4) {
            s0 += x[offsets[i]] * h[i];
            s1 += x[offsets[i + 1]] * h[i + 1];
            s2 += x[offsets[i + 2]] * h[i + 2];
            s3 += x[offsets[i + 3]] * h[i + 3];
        }
        for (; i < taps; ++i)
            s0 += x[offsets[i]] * h[i];
        *out = (s0 + s1) + (s2 + s3);
    }
}

// The mono mix of a run: the left channel, or the mean of left and right.
// Compiled into each of the two clones below, for their vector width.
template <typename Sample>
inline void mixRun(const Sample* left, const Sample* right, std::size_t count, double* out)
{
    using namespace Master::Simd;
    std::size_t i = 0;
    if (right) {
        for (; i + 4 <= count; i += 4)
            store(out + i, (load(left + i) + load(right + i)) * splat(0.5));
        for (; i < count; ++i)
            out[i] = (double(left[i]) + double(right[i])) * 0.5;
    } else {
        std::copy(left, left + count, out);
    }
}

VELORAN_SIMD_CLONES
void mix(const float* left, const float* right, std::size_t count, double* out) { mixRun(left, right, count, out); }

VELORAN_SIMD_CLONES
void mix(const double* left, const double* right, std::size_t count, double* out) { mixRun(left, right, count, out); }

// Adds the squares of x[0 ... count - 1] to four sums, sample i of the track
// (x[0] being sample `first`) to sums[i % 4].
VELORAN_SIMD_CLONES
void addSquares(const double* x, std::size_t count, std::size_t first, double* sums)
{
    using namespace Master::Simd;
    std::size_t i = 0;
    for (; i < count && (first + i) % 4 != 0; ++i)
        sums[(first + i) % 4] += x[i] * x[i];
    V4 s = load(sums);
    for (; i + 4 <= count; i += 4) {
        const V4 v = load(x + i);
        s += v * v;
    }
    store(sums, s);
    for (; i < count; ++i)
        sums[(first + i) % 4] += x[i] * x[i];
}

// Takes mono audio as it comes, keeps its mean power and length, and hands on
// a low-passed copy at rate / factor, the factor a whole number that leaves at
// least analysisRate. The audio waits split into `factor` phases (sample t in
// phase t % factor), so that four neighbouring outputs read their taps from
// neighbouring places and are computed together.
class Reducer {
public:
    explicit Reducer(double rate)
    {
        if (!isUsableRate(rate))
            return;
        const double whole = std::round(rate);
        m_factor = 1;
        if (whole == rate) {
            for (int f = int(std::floor(rate / analysisRate)); f > 1; --f) {
                if (std::fmod(whole, double(f)) == 0) {
                    m_factor = f;
                    break;
                }
            }
        }
        m_reducedRate = rate / m_factor;
        // A windowed sinc (Blackman) cut at 0.45 of the reduced rate, 16 taps
        // per step, its middle on the sample it makes.
        const int taps = 16 * m_factor + 1;
        m_taps.resize(std::size_t(taps));
        const double cut = 0.45 / m_factor;
        const int middle = taps / 2;
        double sum = 0;
        for (int i = 0; i < taps; ++i) {
            const double x = i - middle;
            const double sinc = x == 0 ? 2 * cut : std::sin(2 * pi * cut * x) / (pi * x);
            const double w = 0.42 - 0.5 * std::cos(2 * pi * i / (taps - 1)) + 0.08 * std::cos(4 * pi * i / (taps - 1));
            m_taps[std::size_t(i)] = sinc * w;
            sum += m_taps[std::size_t(i)];
        }
        for (double& t : m_taps)
            t /= sum;
        // Room for a few runs of input per phase: the filter's few samples
        // of overlap move to the front when it fills (see room()).
        m_stride = 1 << 11;
        m_phases.assign(m_stride * std::size_t(m_factor), 0.0);
        m_offsets.resize(std::size_t(taps));
        for (int i = 0; i < taps; ++i)
            m_offsets[std::size_t(i)] = std::size_t(i % m_factor) * m_stride + std::size_t(i / m_factor);
        // The filter's first half hangs over silence before the start.
        m_count = std::size_t(middle);
    }

    bool isUsable() const { return !m_taps.empty(); }
    double reducedRate() const { return m_reducedRate; }

    // One run of samples: `right` may be null (mono). What can be filtered is
    // appended to `out`.
    template <typename Sample>
    void push(const Sample* left, const Sample* right, std::size_t frames, std::vector<double>& out)
    {
        constexpr std::size_t run = 1 << 12;
        m_mono.resize(run);
        double* mono = m_mono.data();
        for (std::size_t at = 0; at < frames; at += run) {
            const std::size_t take = std::min(run, frames - at);
            room(take);
            mix(left + at, right ? right + at : nullptr, take, mono);
            // Four running sums over the whole track, sample t in sum t % 4,
            // so the runs the audio comes in do not change them.
            addSquares(mono, take, m_frames, m_power.data());
            // Sample t to place t / factor of phase t % factor: each phase
            // takes every factor-th sample of the run.
            const auto f = std::size_t(m_factor);
            for (std::size_t r = 0; r < f && r < take; ++r) {
                const std::size_t t = m_count + r;
                double* to = m_phases.data() + (t % f) * m_stride + t / f;
                for (std::size_t i = r; i < take; i += f)
                    *to++ = mono[i];
            }
            m_count += take;
            m_frames += take;
            drain(out);
        }
    }

    std::size_t frames() const { return m_frames; }
    double meanSquare() const
    {
        return m_frames ? ((m_power[0] + m_power[1]) + (m_power[2] + m_power[3])) / double(m_frames) : 0.0;
    }
    // How many filtered samples the whole input gives.
    std::size_t length() const { return (m_frames + std::size_t(m_factor) - 1) / std::size_t(m_factor); }

    // The tail filtered out: the last samples, with silence after the end.
    void finish(std::vector<double>& out)
    {
        if (!isUsable())
            return;
        const std::size_t tail = m_taps.size() / 2;
        room(tail);
        for (std::size_t i = 0; i < tail; ++i, ++m_count)
            m_phases[(m_count % std::size_t(m_factor)) * m_stride + m_count / std::size_t(m_factor)] = 0.0;
        drain(out);
    }

private:
    // Places for `more` samples; what the filter is done with moves out.
    void room(std::size_t more)
    {
        const auto f = std::size_t(m_factor);
        if ((m_count + more) / f + 1 <= m_stride)
            return;
        const std::size_t used = (m_count + f - 1) / f;
        const std::size_t keep = used - m_next;
        const std::size_t stride = std::max(m_stride, keep + more / f + 2);
        if (stride == m_stride) {
            for (std::size_t r = 0; r < f; ++r) {
                double* p = m_phases.data() + r * m_stride;
                std::copy(p + m_next, p + used, p);
            }
        } else {
            std::vector<double> grown(stride * f, 0.0);
            for (std::size_t r = 0; r < f; ++r)
                std::copy(m_phases.begin() + std::ptrdiff_t(r * m_stride + m_next),
                          m_phases.begin() + std::ptrdiff_t(r * m_stride + used),
                          grown.begin() + std::ptrdiff_t(r * stride));
            m_phases.swap(grown);
            m_stride = stride;
            for (std::size_t i = 0; i < m_taps.size(); ++i)
                m_offsets[i] = (i % f) * m_stride + i / f;
        }
        m_count -= m_next * f;
        m_next = 0;
    }

    void drain(std::vector<double>& out)
    {
        const auto f = std::size_t(m_factor);
        const std::size_t taps = m_taps.size();
        // Output k reads samples k × factor ... k × factor + taps - 1.
        if (m_count < taps)
            return;
        const std::size_t end = (m_count - taps) / f + 1;
        if (end <= m_next)
            return;
        const std::size_t made = out.size();
        out.resize(made + (end - m_next));
        filter(m_phases.data(), m_offsets.data(), m_taps.data(), taps, m_next, end, out.data() + made);
        m_next = end;
    }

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

// Onset strength, harmony and key from the analysis signal as it is made:
// frames of each kind are transformed as soon as their samples are there, so
// only the last few thousand samples are ever held.
struct PeakBins;
void addPeaks(const double* magnitude, const PeakBins& bins, std::array<double, 12>& bass,
              std::array<double, 12>& harmony);

// out[i] = x[i] × w[i].
VELORAN_SIMD_CLONES
void multiply(const double* x, const double* w, std::size_t count, double* out)
{
    using namespace Master::Simd;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4)
        store(out + i, load(x + i) * load(w + i));
    for (; i < count; ++i)
        out[i] = x[i] * w[i];
}

// The rise of each value over the last frame's, a fall or no change (or a
// value that is not a number) counting 0: rise[k] = max(x[k] - previous[k], 0)
// for k in [from, to), and previous[k] = x[k] for the next frame.
VELORAN_SIMD_CLONES
void rises(const double* x, double* previous, double* rise, std::size_t from, std::size_t to)
{
    using namespace Master::Simd;
    std::size_t k = from;
    for (; k + 4 <= to; k += 4) {
        const V4 v = load(x + k);
        const V4 d = v - load(previous + k);
        store(previous + k, v);
        store(rise + k, d > 0.0 ? d : splat(0));
    }
    for (; k < to; ++k) {
        const double d = x[k] - previous[k];
        previous[k] = x[k];
        rise[k] = d > 0 ? d : 0.0;
    }
}

// The sums of two frames' rises over the three bands of the onset frame,
// each added in bin order from 0, as one running sum per band would; the six
// sums are carried side by side so that none waits on another.
void bandSums(const double* a, const double* b, std::array<double, 3>& sumA, std::array<double, 3>& sumB)
{
    constexpr std::size_t lowFrom = 1, midFrom = lowTop + 1, highFrom = midTop + 1, end = fluxFrame / 2;
    constexpr std::size_t lowCount = midFrom - lowFrom, midCount = highFrom - midFrom, highCount = end - highFrom;
    static_assert(lowCount <= midCount && midCount <= highCount);
    double la = 0, ma = 0, ha = 0, lb = 0, mb = 0, hb = 0;
    std::size_t i = 0;
    for (; i < lowCount; ++i) {
        la += a[lowFrom + i];
        ma += a[midFrom + i];
        ha += a[highFrom + i];
        lb += b[lowFrom + i];
        mb += b[midFrom + i];
        hb += b[highFrom + i];
    }
    for (; i < midCount; ++i) {
        ma += a[midFrom + i];
        ha += a[highFrom + i];
        mb += b[midFrom + i];
        hb += b[highFrom + i];
    }
    for (; i < highCount; ++i) {
        ha += a[highFrom + i];
        hb += b[highFrom + i];
    }
    sumA = { la, ma, ha };
    sumB = { lb, mb, hb };
}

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

PeakBins::PeakBins(int size)
    : binHz(double(analysisRate) / size), lo(std::max(2, int(std::floor(52 / binHz)))),
      hi(std::min(size / 2 - 2, int(std::ceil(2000 / binHz))))
{
    for (int k = lo; k <= hi; ++k) {
        // A peak at k is placed at (k + offset) × binHz with offset within
        // ±0.5: between these two, both included.
        const double below = (k - 0.5) * binHz, above = (k + 0.5) * binHz;
        Bin bin { placed, 0 };
        if (above <= 52 || below >= 2000) {
            bin.kind = leftOut;
        } else if (below > 52 && above < 2000 && (above < 180 || below >= 180)) {
            // One note between them, by a margin far beyond the rounding of
            // the logarithm, so that no place between can round otherwise.
            const double x0 = 12.0 * std::log2(below / 440.0) + 69.0, x1 = 12.0 * std::log2(above / 440.0) + 69.0;
            const double note = std::round(x0);
            constexpr double margin = 1e-6;
            if (std::round(x1) == note && x0 - (note - 0.5) > margin && (note + 0.5) - x1 > margin
                && midi(below) == midi(above)) {
                bin.kind = above < 180 ? bass : harmony;
                bin.pitchClass = std::int8_t(pitchClass(midi(below)));
            }
        }
        bins.push_back(bin);
    }
}

// The largest of m[lo ... hi] and 0 (a value that is not a number is passed
// over), as one running std::max from 0 would give it.
VELORAN_SIMD_CLONES
double topOf(const double* m, int lo, int hi)
{
    using namespace Master::Simd;
    V4 top = splat(0);
    int k = lo;
    for (; k + 3 <= hi; k += 4) {
        const V4 v = load(m + k);
        top = top < v ? v : top;
    }
    double t = 0;
    for (int l = 0; l < 4; ++l)
        t = std::max(t, top[l]);
    for (; k <= hi; ++k)
        t = std::max(t, m[k]);
    return t;
}

// The bins k of lo ... hi that hold a peak above `floor`: m[k] > floor,
// m[k] > m[k - 1] and m[k] >= m[k + 1]. Into `found`, in order; their count.
VELORAN_SIMD_CLONES
std::size_t peaksOf(const double* m, int lo, int hi, double floor, int* found)
{
    using namespace Master::Simd;
    std::size_t count = 0;
    int k = lo;
    for (; k + 3 <= hi; k += 4) {
        const V4 v = load(m + k);
        const auto is = (v > floor) & (v > load(m + k - 1)) & (v >= load(m + k + 1));
        if (!(is[0] | is[1] | is[2] | is[3]))
            continue;
        for (int l = 0; l < 4; ++l)
            if (is[l])
                found[count++] = k + l;
    }
    for (; k <= hi; ++k)
        if (m[k] > floor && m[k] > m[k - 1] && m[k] >= m[k + 1])
            found[count++] = k;
    return count;
}

class Listener {
public:
    enum Part { onsetPart = 1, changePart = 2, keyPart = 4, signalPart = 8 };

    // The audio arrives at `rate` (push) or at analysisRate already (pushSignal).
    Listener(double rate, int parts, const StopToken* stop)
        : m_parts(parts), m_stop(stop), m_reducer(rate)
    {
        if (!m_reducer.isUsable())
            return;
        if (m_reducer.reducedRate() != analysisRate)
            m_rate.emplace(int(std::lround(m_reducer.reducedRate())), analysisRate);
        if (parts & onsetPart)
            m_cursors.push_back(Cursor(Cursor::onset, fluxFrame, fluxHop, 0));
        if (parts & changePart)
            m_cursors.push_back(Cursor(Cursor::change, changeFrame, changeHop, 0));
        if (parts & keyPart)
            m_cursors.push_back(Cursor(Cursor::key, keyFrame, keyHop, keyFrame / 2));
        // The signal held: the longest frame and the samples let go at once.
        m_window.reserve(std::size_t(keyFrame + (1 << 15) + (1 << 13)));
    }

    // The length the audio says it has (frames at `rate`), when it says one:
    // room for what is kept per frame, made once (up to two hours' worth;
    // a longer track grows it as it comes).
    void expect(std::uint64_t frames, double rate)
    {
        if (!isUsable() || frames == 0 || !(rate > 0))
            return;
        const double seconds = std::min(double(frames) / rate, 2 * 3600.0);
        const auto onsetFrames = std::size_t(seconds * envelopeRate()) + 2;
        if (m_parts & onsetPart)
            for (Master::Channel* band : { &m_onsets.low, &m_onsets.mid, &m_onsets.high, &m_onsets.lowLinear,
                                           &m_onsets.midLinear, &m_onsets.highLinear })
                band->reserve(onsetFrames);
        if (m_parts & changePart)
            m_chroma.reserve(std::size_t(seconds * analysisRate / changeHop) + 2);
    }

    // False for a rate the filter cannot take. (A converter that fails
    // leaves the signal empty: the fallbacks of a signal without rhythm.)
    bool isUsable() const { return m_reducer.isUsable(); }

    template <typename Sample>
    void push(const Sample* left, const Sample* right, std::size_t frames)
    {
        m_reduced.clear();
        m_reducer.push(left, right, frames, m_reduced);
        reduced(false);
    }
    // push() is called from inside the decoder, which asks the stop token
    // itself; so only pushSignal() and finish() throw when it is set.

    // Samples at analysisRate, taken as they are (no filter).
    void pushSignal(const double* x, std::size_t count)
    {
        m_window.insert(m_window.end(), x, x + count);
        m_direct += count;
        take(false, true);
    }

    // The end of the audio: the last frames, with silence after it.
    void finish()
    {
        if (m_direct > 0) {
            m_length = m_direct;
        } else if (isUsable()) {
            m_reduced.clear();
            m_reducer.finish(m_reduced);
            reduced(true);
        }
        take(true, true);
        if (m_length <= std::size_t(2 * fluxHop))
            m_onsets = Onsets();
        if (m_length < std::size_t(keyFrame))
            m_bass = m_harmony = {};
        if (m_parts & signalPart)
            m_signal.resize(m_length, 0.0);
    }

    std::size_t frames() const { return m_direct > 0 ? m_direct : m_reducer.frames(); }
    double meanSquare() const { return m_reducer.meanSquare(); }
    // After finish(): the samples of the analysis signal, and what was heard.
    std::size_t length() const { return m_length; }
    Onsets& onsets() { return m_onsets; }
    const std::vector<std::array<double, 12>>& chroma() const { return m_chroma; }
    const std::array<double, 12>& bass() const { return m_bass; }
    const std::array<double, 12>& harmony() const { return m_harmony; }
    Master::Channel& signal() { return m_signal; }

private:
    struct Cursor {
        enum Kind { onset, change, key };
        Cursor(Kind k, int frameSize, int hopSize, std::int64_t firstCentre)
            : kind(k), size(frameSize), hop(hopSize), centre(firstCentre), fullOnly(firstCentre >= frameSize / 2),
              fft(std::make_shared<Fft::RealFft>(frameSize)),
              buffers(std::make_shared<Fft::RealFft::Buffers>(frameSize)), window(Fft::hann(frameSize)),
              magnitude(std::size_t(frameSize / 2), 0.0)
        {
            if (kind == onset) {
                from = 1;
                to = frameSize / 2;
            } else {
                peaks = std::make_shared<PeakBins>(frameSize);
                // A peak's neighbours are read too.
                from = peaks->lo - 1;
                to = peaks->hi + 2;
            }
        }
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
    void reduced(bool last)
    {
        if (m_rate) {
            m_converted.clear();
            if (!m_rate->isValid())
                return;
            if (!m_reduced.empty() && !m_rate->push(m_reduced.data(), m_reduced.size(), m_converted))
                return;
            if (last) {
                std::size_t wanted = 0;
                if (!m_rate->finish(m_converted, &wanted))
                    return;
                m_length = wanted;
            }
            append(m_converted);
        } else {
            append(m_reduced);
            if (last)
                m_length = m_reducer.length();
        }
        if (!last)
            take(false, false);
    }

    void append(const std::vector<double>& x)
    {
        m_window.insert(m_window.end(), x.begin(), x.end());
        m_made += x.size();
        if (m_parts & signalPart)
            m_signal.insert(m_signal.end(), x.begin(), x.end());
    }

    std::size_t available() const { return m_direct > 0 ? m_direct : m_made; }

    // Every frame whose samples are all there (at the end: every frame the
    // signal's length calls for), then the samples no frame needs any more
    // let go.
    void take(bool last, bool mayStop)
    {
        const auto there = std::int64_t(available());
        // A converter may give a sample or two more than the signal's
        // length before its end is known: frames wait for a margin.
        const std::int64_t margin = m_rate ? 64 : 0;
        const auto n = std::int64_t(m_length);
        for (Cursor& c : m_cursors) {
            for (;; c.centre += c.hop, ++c.index) {
                if (last) {
                    if (c.fullOnly ? c.start() + c.size > n : c.start() >= n)
                        break;
                    if (c.kind == Cursor::onset && c.index >= std::size_t((n + fluxHop - 1) / fluxHop))
                        break;
                } else if (c.start() + c.size + margin > there) {
                    break;
                }
                if (mayStop && c.index % 1024 == 0)
                    checkStop(m_stop);
                transform(c, last ? n : there);
            }
        }
        std::int64_t needed = there;
        for (const Cursor& c : m_cursors)
            needed = std::min(needed, c.start());
        const std::int64_t drop = needed - m_base;
        if (drop > (1 << 15) || (drop > 0 && std::size_t(drop) == m_window.size())) {
            m_window.erase(m_window.begin(), m_window.begin() + std::ptrdiff_t(drop));
            m_base += drop;
        }
    }

    void transform(Cursor& c, std::int64_t end)
    {
        if (!c.fft->isValid() || !c.buffers->isValid())
            return;
        double* in = c.buffers->input();
        const std::int64_t start = c.start();
        end = std::min(end, m_base + std::int64_t(m_window.size()));
        if (start >= m_base && start + c.size <= end) {
            multiply(m_window.data() + (start - m_base), c.window.data(), std::size_t(c.size), in);
        } else {
            // The frames that hang over either end see silence there.
            for (int i = 0; i < c.size; ++i) {
                const std::int64_t at = start + i;
                in[i] = at >= m_base && at < end ? m_window[std::size_t(at - m_base)] * c.window[std::size_t(i)] : 0.0;
            }
        }
        c.fft->forward(*c.buffers);
        c.fft->magnitudes(*c.buffers, c.from, c.to, c.magnitude.data());
        const double* m = c.magnitude.data();
        switch (c.kind) {
        case Cursor::onset:
            addOnset(c.index, m);
            break;
        case Cursor::change: {
            std::array<double, 12> bass {}, harmony {};
            addPeaks(m, *c.peaks, bass, harmony);
            std::array<double, 12> both;
            for (std::size_t i = 0; i < 12; ++i)
                both[i] = bass[i] + harmony[i];
            m_chroma.push_back(both);
            break;
        }
        case Cursor::key:
            addPeaks(m, *c.peaks, m_bass, m_harmony);
            break;
        }
    }

    void addOnset(std::size_t index, const double* m)
    {
        constexpr int bins = fluxFrame / 2;
        // Magnitudes in the window's scale (a full-scale sine near 0.5), then
        // compressed, so that a quiet hat still moves the flux.
        const double scale = 1000.0 / (fluxFrame / 2);
        alignas(32) std::array<double, bins> compressed;
        compressed[0] = 0;
        // Single precision is plenty for a compressed level, and quicker.
        for (int k = 1; k < bins; ++k)
            compressed[std::size_t(k)] = std::log(1.0f + float(scale * m[k]));
        // The rises of each bin (a fall counts 0), then summed per band in
        // bin order.
        alignas(32) std::array<double, bins> up, linearUp;
        rises(compressed.data(), m_previous.data(), up.data(), 1, bins);
        rises(m, m_previousLinear.data(), linearUp.data(), 1, bins);
        std::array<double, 3> log {}, linear {};
        bandSums(up.data(), linearUp.data(), log, linear);
        if (index == 0)
            log = linear = {};
        m_onsets.low.push_back(log[0]);
        m_onsets.mid.push_back(log[1]);
        m_onsets.high.push_back(log[2]);
        m_onsets.lowLinear.push_back(linear[0]);
        m_onsets.midLinear.push_back(linear[1]);
        m_onsets.highLinear.push_back(linear[2]);
    }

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
    Master::Channel m_signal;
};

// ---- Onsets ------------------------------------------------------------------------

// The mean of a band, or 1 when it holds nothing, so that scaling by it is safe.
double meanOr1(const Master::Channel& band)
{
    if (band.empty())
        return 1;
    const double mean = std::accumulate(band.begin(), band.end(), 0.0) / double(band.size());
    return mean > 0 && std::isfinite(mean) ? mean : 1.0;
}

// The bands scaled to a mean of 1 and added with the given weights.
Master::Channel combined(const Onsets& bands, double lowWeight, double midWeight, double highWeight)
{
    const double l = lowWeight / meanOr1(bands.low);
    const double m = midWeight / meanOr1(bands.mid);
    const double h = highWeight / meanOr1(bands.high);
    Master::Channel out(bands.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = l * bands.low[i] + m * bands.mid[i] + h * bands.high[i];
    return out;
}

// The envelope read at a fractional frame index 0 <= t < last.
inline double interpolated(const double* env, double t)
{
    const auto i = std::size_t(t);
    const double f = t - double(i);
    return (1.0 - f) * env[i] + f * env[i + 1];
}

// The comb scores of one period p at four phases: for each, p × the sum of
// the envelope at phase, phase + p, phase + 2p, ... below last, added in that
// order. The four are carried in the lanes of a vector, each lane as the one
// sum of a single phase would be.
VELORAN_SIMD_CLONES
void combs(const double* env, double last, const double* phase, double p, double* score)
{
    using namespace Master::Simd;
    typedef int I4 __attribute__((vector_size(16)));
    const V4 start = load(phase);
    const V4 end = splat(last);
    V4 sum = splat(0);
    for (std::int64_t k = 0;; ++k) {
        const V4 t = start + splat(double(k) * p);
        const auto inside = t < end;
        if (!(inside[0] | inside[1] | inside[2] | inside[3]))
            break;
        // A lane past the end reads frame 0 and adds nothing.
        const V4 at = inside ? t : splat(0);
        const I4 i = __builtin_convertvector(at, I4);
        const V4 f = at - __builtin_convertvector(i, V4);
        const V4 a { env[i[0]], env[i[1]], env[i[2]], env[i[3]] };
        const V4 b { env[i[0] + 1], env[i[1] + 1], env[i[2] + 1], env[i[3] + 1] };
        sum += inside ? (splat(1.0) - f) * a + f * b : splat(0);
    }
    store(score, splat(p) * sum);
}

// ---- Tempo ---------------------------------------------------------------------------

// The sum of a[i] × b[i] over i < count in four running sums (sum j takes
// the i with i % 4 == j, the last few go to the first), added as
// (s0 + s1) + (s2 + s3); the four are the lanes of one vector.
VELORAN_SIMD_CLONES
double lagProduct(const double* a, const double* b, std::size_t count)
{
    using namespace Master::Simd;
    V4 s = splat(0);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4)
        s += load(a + i) * load(b + i);
    double s0 = s[0];
    for (; i < count; ++i)
        s0 += a[i] * b[i];
    return (s0 + s[1]) + (s[2] + s[3]);
}

// The normalised autocorrelation of the onsets above their running mean, at
// lags 0 ... maxLag; empty when the band holds no rhythm.
std::vector<double> autocorrelation(const Master::Channel& band, std::size_t maxLag, const StopToken* stop)
{
    const std::size_t n = band.size();
    // Above a running mean of half a second, so that a quiet intro or a break
    // counts as much as the loud parts.
    const std::size_t half = std::size_t(0.25 * envelopeRate());
    std::vector<double> prefix(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        prefix[i + 1] = prefix[i] + band[i];
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = i > half ? i - half : 0;
        const std::size_t b = std::min(n, i + half + 1);
        const double local = (prefix[b] - prefix[a]) / double(b - a);
        x[i] = std::max(0.0, band[i] - local);
    }
    const double mean = std::accumulate(x.begin(), x.end(), 0.0) / double(n);
    for (double& v : x)
        v -= mean;

    std::vector<double> acf(maxLag + 1, 0.0);
    for (std::size_t lag = 0; lag <= maxLag; ++lag) {
        if (lag % 32 == 0)
            checkStop(stop);
        const std::size_t count = n - lag;
        acf[lag] = lagProduct(x.data(), x.data() + lag, count) / double(count);
    }
    if (!(acf[0] > 0) || !std::isfinite(acf[0]))
        return {};
    const double zero = acf[0];
    for (double& v : acf)
        v /= zero;
    return acf;
}

double tempoOf(const std::vector<const Master::Channel*>& bands, const std::vector<double>& weights,
               const StopToken* stop)
{
    constexpr double fallback = 120;
    const std::size_t n = bands.front()->size();
    if (n < 65)
        return fallback;
    const double fr = envelopeRate();
    // Lags to four beats of the slowest candidate, or half the envelope.
    const std::size_t maxLag = std::min<std::size_t>(n / 2, std::size_t(std::ceil(4 * 60 / slowestCandidate * fr)));
    std::vector<double> acf(maxLag + 1, 0.0);
    bool any = false;
    for (std::size_t b = 0; b < bands.size(); ++b) {
        const std::vector<double> one = autocorrelation(*bands[b], maxLag, stop);
        if (one.empty())
            continue;
        any = true;
        for (std::size_t l = 0; l <= maxLag; ++l)
            acf[l] += weights[b] * one[l];
    }
    if (!any)
        return fallback;

    // Every candidate period scored by the mean of the autocorrelation at its
    // first four multiples (as many as the lags reach), weighed by a broad
    // prior around the tempos of dance music. A period of two thirds or three quarters of the
    // beat meets the bar's pattern at only some of its multiples, the beat at
    // all of them; half or twice the beat fold to the same tempo below.
    const double step = 0.05;
    const int count = int(std::lround((fastestCandidate - slowestCandidate) / step)) + 1;
    std::vector<double> score(std::size_t(count), minusInfinity);
    for (int c = 0; c < count; ++c) {
        const double bpm = slowestCandidate + step * c;
        const double period = 60.0 * fr / bpm;
        double sum = 0;
        int used = 0;
        for (int k = 1; k <= 4; ++k) {
            const double lag = k * period;
            if (!(lag < double(maxLag)))
                break;
            sum += interpolated(acf.data(), lag);
            ++used;
        }
        if (used == 0)
            continue;
        const double octaves = std::log2(bpm / usualTempo);
        const double prior = std::exp(-0.5 * octaves * octaves);
        const double mean = sum / used;
        score[std::size_t(c)] = mean > 0 ? mean * prior : mean / prior;
    }
    int best = -1;
    for (int c = 0; c < count; ++c)
        if (score[std::size_t(c)] > (best < 0 ? minusInfinity : score[std::size_t(best)]))
            best = c;
    if (best < 0 || !(score[std::size_t(best)] > 0))
        return fallback;
    double bpm = slowestCandidate + step * best;
    if (best > 0 && best + 1 < count) {
        const double a = score[std::size_t(best - 1)], b = score[std::size_t(best)], c = score[std::size_t(best + 1)];
        const double curve = a - 2 * b + c;
        if (curve < 0)
            bpm += step * std::clamp(0.5 * (a - c) / curve, -0.5, 0.5);
    }
    while (bpm < slowest)
        bpm *= 2;
    while (bpm > fastest)
        bpm /= 2;
    return std::isfinite(bpm) ? bpm : fallback;
}

// ---- Grid ------------------------------------------------------------------------------

// Where an envelope frame stands in the track, seconds: the frame's own
// time, plus the lag of the flux peak behind the onset it answers (the
// log-compressed flux jumps as a hit enters the frame's leading edge).
double secondsOfFrame(double frame) { return frame / envelopeRate() + 0.006; }

struct Comb {
    double period = 0;
    double phase = 0;
};

Comb bestComb(const Master::Channel& envelope, double bpm, const StopToken* stop)
{
    const double fr = envelopeRate();
    const double p0 = 60.0 / bpm * fr;
    const double last = double(envelope.size() - 1);
    const double* env = envelope.data();
    double best = minusInfinity;
    Comb found;
    for (int s = -40; s <= 40; ++s) {
        checkStop(stop);
        const double p = p0 * (1.0 + 0.0005 * s);
        if (p < 2)
            continue;
        const std::int64_t phases = std::max<std::int64_t>(std::int64_t(std::trunc(4.0 * p)), 16);
        bool past = false;
        for (std::int64_t j = 0; j < phases && !past; j += 4) {
            // Four phases at a time, then taken in order (a lane beyond the
            // last phase repeats it and is not looked at).
            const std::int64_t lanes = std::min<std::int64_t>(4, phases - j);
            std::array<double, 4> phase, score;
            for (std::int64_t l = 0; l < 4; ++l)
                phase[std::size_t(l)] = p * double(j + std::min(l, lanes - 1)) / double(phases);
            combs(env, last, phase.data(), p, score.data());
            for (std::size_t l = 0; l < std::size_t(lanes); ++l) {
                if (score[l] > best) {
                    best = score[l];
                    found = { p, phase[l] };
                }
                if (!(phase[l] < last)) {
                    past = true;
                    break;
                }
            }
        }
    }
    return found;
}

// The strongest value of a band within two frames of t.
double near(const Master::Channel& band, double t)
{
    const auto centre = std::int64_t(std::llround(t));
    double v = 0;
    for (std::int64_t i = centre - 2; i <= centre + 2; ++i)
        if (i >= 0 && i < std::int64_t(band.size()))
            v = std::max(v, band[std::size_t(i)]);
    return v;
}

// Four position means relative to their mean (-1 for an empty position, +1
// for twice the mean), all 0 when the mean is not above 0.
std::array<double, 4> relative(const std::array<double, 4>& v)
{
    const double mean = (v[0] + v[1] + v[2] + v[3]) / 4;
    std::array<double, 4> out {};
    if (mean > 0 && std::isfinite(mean))
        for (std::size_t i = 0; i < 4; ++i)
            out[i] = v[i] / mean - 1;
    return out;
}

// Beat one among the four beat positions of the grid. Per position, over the
// whole track: the kick (low band) against the snare (mid band), the
// harmony's change, the accent of all bands and, as a tie-breaker, where the
// first full beat falls. Kick on one and three with the snare on two and four
// tells the bar's halves apart; one is then the beat with the stronger kick,
// the chord change or the crash, or the one the track starts on.
int downbeatOf(const Onsets& bands, const Master::Channel& change, const Comb& c)
{
    const double last = double(bands.size() - 1);
    std::array<double, 4> low {}, mid {}, high {}, harmony {};
    std::array<int, 4> counts {};
    std::vector<double> full;
    std::int64_t first = -1;
    double fullSum = 0;
    for (std::int64_t k = 0;; ++k) {
        const double t = c.phase + double(k) * c.period;
        if (!(t < last))
            break;
        const auto q = std::size_t(k % 4);
        const double l = near(bands.lowLinear, t), m = near(bands.midLinear, t);
        low[q] += l;
        mid[q] += m;
        high[q] += near(bands.highLinear, t);
        if (!change.empty())
            harmony[q] += change[std::min(change.size() - 1, std::size_t(std::llround(t)))];
        ++counts[q];
        full.push_back(l + m);
        fullSum += l + m;
    }
    if (full.empty())
        return 0;
    const double fullMean = fullSum / double(full.size());
    for (std::size_t k = 0; k < full.size(); ++k) {
        if (full[k] > 0.5 * fullMean) {
            first = std::int64_t(k);
            break;
        }
    }
    for (std::size_t q = 0; q < 4; ++q) {
        const double n = std::max(1, counts[q]);
        low[q] /= n;
        mid[q] /= n;
        high[q] /= n;
        harmony[q] /= n;
    }
    const std::array<double, 4> zl = relative(low), zm = relative(mid), zh = relative(high), zc = relative(harmony);
    std::array<double, 4> accent {};
    for (std::size_t q = 0; q < 4; ++q)
        accent[q] = low[q] + mid[q] + high[q];
    const std::array<double, 4> za = relative(accent);
    // Kick against snare: 0 where both bands rise and fall together (an
    // accent alone), ±2 for a kick on one beat and a snare on the next.
    std::array<double, 4> kick;
    for (std::size_t q = 0; q < 4; ++q)
        kick[q] = zl[q] - zm[q];

    int chosen = 0;
    double best = minusInfinity;
    for (int d = 0; d < 4; ++d) {
        auto at = [d](int r) { return std::size_t((d + r) % 4); };
        double score = kick[at(0)] - kick[at(1)] + 0.5 * kick[at(2)] - kick[at(3)];
        score += 1.0 * zc[at(0)] + 0.5 * za[at(0)] + 0.25 * zh[at(0)];
        if (first >= 0 && first % 4 == d)
            score += 0.2;
        if (score > best) {
            best = score;
            chosen = d;
        }
    }
    return chosen;
}

Grid gridOf(const Onsets& bands, const Master::Channel& phaseEnvelope, const Master::Channel& change, double bpm,
            const StopToken* stop)
{
    const std::size_t n = phaseEnvelope.size();
    const Grid fallback { bpm, 0, 0, 0 };
    if (n < 17 || !(bpm > 0) || !std::isfinite(bpm))
        return fallback;
    const double fr = envelopeRate();
    const double p0 = 60.0 / bpm * fr;
    if (!std::isfinite(p0) || p0 > 0x1p50)
        return fallback;
    // Silence has no beat to place.
    if (!(*std::max_element(phaseEnvelope.begin(), phaseEnvelope.end()) > 0))
        return fallback;
    const Comb c = bestComb(phaseEnvelope, bpm, stop);
    if (!(c.period > 0))
        return fallback;

    Grid g;
    g.bpm = fr * 60.0 / c.period;
    g.downbeat = downbeatOf(bands, change, c);
    g.phase = secondsOfFrame(c.phase);
    if (g.phase >= g.beatSeconds()) {
        // The flux's lag put the first beat a whole beat in: the beat before
        // it is the first, and beat one moves on by one with it.
        g.phase -= g.beatSeconds();
        g.downbeat = (g.downbeat + 1) % 4;
    }
    const Master::Channel all = combined(bands, 1, 1, 1);
    const double peak = *std::max_element(all.begin(), all.end());
    g.cueIn = 0;
    if (peak > 0) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i] > 0.1 * peak) {
                // The frame's own time: the rise begins there, a little
                // before the hit it answers is placed on the grid.
                g.cueIn = double(i) / fr;
                break;
            }
        }
    }
    return g;
}

// ---- Key -------------------------------------------------------------------------------

// Pitch classes of the spectral peaks of one frame between 52 Hz and 2 kHz,
// each peak's frequency refined between its bins and its magnitude added to
// the bass profile (below 180 Hz) or the harmony profile. Peaks more than
// 34 dB below the frame's strongest are noise and left out.
void addPeaks(const double* magnitude, const PeakBins& bins, std::array<double, 12>& bass,
              std::array<double, 12>& harmony)
{
    const int lo = bins.lo, hi = bins.hi;
    if (hi < lo)
        return;
    const double top = topOf(magnitude, lo, hi);
    if (!(top > 0))
        return;
    const double floor = top * 0.02;
    thread_local std::vector<int> found;
    found.resize(std::size_t(hi - lo + 1));
    const std::size_t count = peaksOf(magnitude, lo, hi, floor, found.data());
    for (std::size_t p = 0; p < count; ++p) {
        const int k = found[p];
        const double m = magnitude[k];
        const PeakBins::Bin bin = bins.bins[std::size_t(k - lo)];
        if (bin.kind == PeakBins::leftOut)
            continue;
        if (bin.kind != PeakBins::placed) {
            (bin.kind == PeakBins::bass ? bass : harmony)[std::size_t(bin.pitchClass)] += m;
            continue;
        }
        const double a = std::log(magnitude[k - 1] + 1e-300), b = std::log(m), c = std::log(magnitude[k + 1] + 1e-300);
        const double curve = a - 2 * b + c;
        const double offset = curve < 0 ? std::clamp(0.5 * (a - c) / curve, -0.5, 0.5) : 0.0;
        const double f = (k + offset) * bins.binHz;
        if (f <= 52 || f >= 2000)
            continue;
        (f < 180 ? bass : harmony)[PeakBins::pitchClass(PeakBins::midi(f))] += m;
    }
}

// The key of a pitch-class profile in two parts: each part normalised, the
// bass counting half as much as the harmony (the bass line leans on the tonic
// and the fifth, the chords fill in the mode).
Key keyOfProfile(const std::array<double, 12>& bass, const std::array<double, 12>& harmony)
{
    const double b = std::accumulate(bass.begin(), bass.end(), 0.0);
    const double h = std::accumulate(harmony.begin(), harmony.end(), 0.0);
    std::array<double, 12> chroma {};
    for (std::size_t i = 0; i < 12; ++i)
        chroma[i] = (h > 0 ? harmony[i] / h : 0.0) + (b > 0 ? 0.5 * bass[i] / b : 0.0);
    const double total = std::accumulate(chroma.begin(), chroma.end(), 0.0);
    if (!(total > 0))
        return Key { 0, false };
    std::array<double, 12> normalised;
    for (std::size_t i = 0; i < 12; ++i)
        normalised[i] = chroma[i] / total;
    return bestKey(keyScores(normalised));
}

// How much the harmony changes at each envelope frame: 1 - the cosine
// between the pitch classes of the 0.37 s before and after it.
Master::Channel harmonyChange(const std::vector<std::array<double, 12>>& chroma, std::size_t envelopeFrames)
{
    const std::size_t count = chroma.size();
    std::vector<double> change(count, 0.0);
    // The two frames before a moment end at it, the two after start there.
    for (std::size_t j = 2; j + 2 < count; ++j) {
        std::array<double, 12> before {}, after {};
        for (std::size_t i = 0; i < 12; ++i) {
            before[i] = chroma[j - 2][i] + chroma[j - 1][i];
            after[i] = chroma[j + 1][i] + chroma[j + 2][i];
        }
        double ab = 0, aa = 0, bb = 0;
        for (std::size_t i = 0; i < 12; ++i) {
            ab += before[i] * after[i];
            aa += before[i] * before[i];
            bb += after[i] * after[i];
        }
        change[j] = aa > 0 && bb > 0 ? 1 - ab / std::sqrt(aa * bb) : 0.0;
    }
    Master::Channel out(envelopeFrames, 0.0);
    if (count == 0)
        return out;
    const std::size_t ratio = changeHop / fluxHop;
    for (std::size_t f = 0; f < envelopeFrames; ++f)
        out[f] = change[std::min(count - 1, (f + ratio / 2) / ratio)];
    return out;
}

Analysis analyseHeard(Listener& heard, const QUrl& file, const std::optional<QString>& title, double rate,
                      const StopToken* stop)
{
    if (heard.frames() == 0)
        throw Failure::unreadable(lastPathComponent(file));
    heard.finish();
    checkStop(stop);

    const Onsets& bands = heard.onsets();
    const double bpm0 = tempo(bands, stop);
    const Master::Channel change = harmonyChange(heard.chroma(), bands.size());
    Grid found = grid(bands, bpm0, change, stop);
    // A tempo at the edge of the range may refine past it: the grid is then
    // placed at the octave inside.
    if (found.bpm < slowest && bpm0 * 2 <= fastest)
        found = grid(bands, bpm0 * 2, change, stop);
    else if (found.bpm > fastest && bpm0 / 2 >= slowest)
        found = grid(bands, bpm0 / 2, change, stop);

    Analysis a;
    a.url = file;
    a.title = title ? *title : stem(lastPathComponent(file));
    a.bpm = found.bpm;
    a.key = keyOfProfile(heard.bass(), heard.harmony());
    a.energy = energyOfMeanSquare(heard.meanSquare());
    a.duration = double(heard.frames()) / rate;
    a.grid = found;
    a.playedBPM = 0;
    return a;
}

constexpr int everyPart = Listener::onsetPart | Listener::changePart | Listener::keyPart;

// A mono signal at `rate` heard for the given parts: at analysisRate as it
// is, at any other rate through the filter.
void hearMono(Listener& heard, const Master::Channel& mono, double rate)
{
    if (rate == analysisRate && !mono.empty())
        heard.pushSignal(mono.data(), mono.size());
    else
        heard.push(mono.data(), static_cast<const double*>(nullptr), mono.size());
    heard.finish();
}

} // namespace

double envelopeRate() { return double(analysisRate) / fluxHop; }

// ---- The whole analysis ---------------------------------------------------------

Analysis analyse(const QUrl& file, const std::optional<QString>& title, const StopToken* stop)
{
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    std::optional<Listener> heard;
    double rate = 0;
    // Single precision, as most decoders give it: the mono mix is made in
    // double from the very same values.
    const Media::DecodeOutcome outcome = Media::decodeAudioBlocks(
        path,
        Media::FloatAudioBlockTaker(
            [&](int blockRate, int channels, std::uint64_t declared, const float* const* planes, std::size_t frames) {
                if (!heard) {
                    rate = blockRate;
                    heard.emplace(rate, everyPart, stop);
                    heard->expect(declared, rate);
                }
                heard->push(planes[0], channels > 1 ? planes[1] : static_cast<const float*>(nullptr), frames);
                return true;
            }),
        nullptr, stop);
    if (outcome.status == Media::DecodeStatus::stopped)
        throw Stopped();
    if (outcome.status != Media::DecodeStatus::ok || !heard || !heard->isUsable()) {
        // The reader words every failure of a file (and throws it); a file it
        // takes after all holds no samples.
        Master::Audio audio = Master::read(path);
        return analyse(std::move(audio.channels), audio.rate, file, title, stop);
    }
    return analyseHeard(*heard, file, title, rate, stop);
}

Analysis analyse(Master::Channels channels, double rate, const QUrl& file, const std::optional<QString>& title,
                 const StopToken* stop)
{
    if (channels.empty() || channels[0].empty())
        throw Failure::unreadable(lastPathComponent(file));
    Listener heard(rate, everyPart, stop);
    heard.expect(channels[0].size(), rate);
    if (!heard.isUsable()) {
        // No rate to hear it at: the fallbacks of a signal without rhythm or key.
        Analysis a;
        a.url = file;
        a.title = title ? *title : stem(lastPathComponent(file));
        a.bpm = 120;
        a.key = Key { 0, false };
        a.energy = energyOfMeanSquare(0);
        a.duration = 0;
        return a;
    }
    const Master::Channel& left = channels[0];
    const Master::Channel* right = channels.size() > 1 ? &channels[1] : nullptr;
    const std::size_t n = right ? std::min(left.size(), right->size()) : left.size();
    constexpr std::size_t block = 1 << 16;
    for (std::size_t at = 0; at < n; at += block) {
        checkStop(stop);
        const std::size_t take = std::min(block, n - at);
        heard.push(left.data() + at, right ? right->data() + at : nullptr, take);
    }
    Master::Channels().swap(channels);
    return analyseHeard(heard, file, title, rate, stop);
}

Master::Channel analysisSignal(const Master::Channel& mono, double rate)
{
    Listener heard(rate, Listener::signalPart, nullptr);
    if (!heard.isUsable())
        return {};
    heard.push(mono.data(), static_cast<const double*>(nullptr), mono.size());
    heard.finish();
    return std::move(heard.signal());
}

// ---- Onsets -------------------------------------------------------------------------

Onsets onsets(const Master::Channel& signal, const StopToken* stop)
{
    Listener heard(analysisRate, Listener::onsetPart, stop);
    hearMono(heard, signal, analysisRate);
    return std::move(heard.onsets());
}

Master::Channel onsetEnvelope(const Master::Channel& mono, double rate)
{
    if (!isUsableRate(rate))
        return {};
    Listener heard(rate, Listener::onsetPart, nullptr);
    if (!heard.isUsable())
        return {};
    hearMono(heard, mono, rate);
    const Onsets& bands = heard.onsets();
    if (bands.size() == 0)
        return {};
    return combined(bands, 1, 1, 1);
}

// ---- Tempo ----------------------------------------------------------------------

double tempo(const Master::Channel& envelope, double rate)
{
    if (!isUsableRate(rate) || envelope.size() < 65)
        return 120;
    return tempoOf({ &envelope }, { 1.0 }, nullptr);
}

double tempo(const Onsets& bands, const StopToken* stop)
{
    if (bands.size() < 65)
        return 120;
    return tempoOf({ &bands.low, &bands.mid, &bands.high }, { 1.0, 1.0, 1.0 }, stop);
}

// ---- Grid -----------------------------------------------------------------------

Grid grid(const Master::Channel& envelope, double bpm, double rate)
{
    if (!isUsableRate(rate))
        return Grid { bpm, 0, 0, 0 };
    Onsets one;
    one.low = one.mid = one.high = envelope;
    one.lowLinear = one.midLinear = one.highLinear = envelope;
    return gridOf(one, envelope, {}, bpm, nullptr);
}

Grid grid(const Onsets& bands, double bpm, const Master::Channel& harmonyChange, const StopToken* stop)
{
    // The beats are placed by the kick and the snare; hats and cymbals, often
    // on the off-beats, count a quarter.
    const Master::Channel phaseEnvelope = combined(bands, 1, 1, 0.25);
    return gridOf(bands, phaseEnvelope, harmonyChange, bpm, stop);
}

// ---- Key ------------------------------------------------------------------------

std::array<double, 24> keyScores(const std::array<double, 12>& chroma)
{
    std::array<double, 24> scores;
    scores.fill(minusInfinity);

    const double chromaMean = std::accumulate(chroma.begin(), chroma.end(), 0.0) / 12.0;
    std::array<double, 12> x;
    double xx = 0;
    for (std::size_t i = 0; i < 12; ++i) {
        x[i] = chroma[i] - chromaMean;
        xx += x[i] * x[i];
    }
    if (!(xx > 0) || !std::isfinite(xx))
        return scores;

    for (int mode = 0; mode < 2; ++mode) {
        const std::array<double, 12>& profile = mode == 0 ? majorProfile : minorProfile;
        const double profileMean = std::accumulate(profile.begin(), profile.end(), 0.0) / 12.0;
        std::array<double, 12> y;
        double yy = 0;
        for (std::size_t i = 0; i < 12; ++i) {
            y[i] = profile[i] - profileMean;
            yy += y[i] * y[i];
        }
        const double scale = std::sqrt(xx * yy);
        for (std::size_t t = 0; t < 12; ++t) {
            double xy = 0;
            for (std::size_t i = 0; i < 12; ++i)
                xy += x[(t + i) % 12] * y[i];
            scores[2 * t + std::size_t(mode)] = xy / scale;
        }
    }
    return scores;
}

Key bestKey(const std::array<double, 24>& scores)
{
    Key chosen { 0, false };
    double best = minusInfinity;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (scores[i] > best) {
            best = scores[i];
            chosen = Key { std::int64_t(i / 2), i % 2 == 1 };
        }
    }
    return chosen;
}

Key key(const Master::Channel& mono, double rate)
{
    if (!isUsableRate(rate))
        return Key { 0, false };
    Listener heard(rate, Listener::keyPart, nullptr);
    if (!heard.isUsable())
        return Key { 0, false };
    hearMono(heard, mono, rate);
    return keyOfProfile(heard.bass(), heard.harmony());
}

// ---- Energy ---------------------------------------------------------------------

double energy(const Master::Channel& mono)
{
    if (mono.empty())
        return 0;
    // Four running sums, so the loop is not held up by one chain of additions.
    std::array<double, 4> sums {};
    const std::size_t n = mono.size();
    const std::size_t whole = n - n % 4;
    for (std::size_t i = 0; i < whole; i += 4)
        for (std::size_t j = 0; j < 4; ++j)
            sums[j] += mono[i + j] * mono[i + j];
    for (std::size_t i = whole; i < n; ++i)
        sums[0] += mono[i] * mono[i];
    return energyOfMeanSquare(((sums[0] + sums[1]) + (sums[2] + sums[3])) / double(n));
}

} // namespace DJ
