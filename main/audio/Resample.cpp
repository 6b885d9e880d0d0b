#include "audio/Resample.h"

#include "audio/AudioFile.h"
#include "audio/Simd.h"

#include "platform/HugePages.h"
#include "platform/MediaDecoder.h"
#include "platform/StopToken.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

namespace Sound {

namespace {

// The whole part of a non-negative length; lengths past any possible memory
// saturate, so the allocation fails cleanly instead of the conversion
// overflowing.
std::int64_t wholeLength(double length)
{
    return length < 9.0e18 ? std::int64_t(length) : std::numeric_limits<std::int64_t>::max();
}

// The fraction from / to nearest a ratio, both terms at most 2^20 (so the
// resampler's position arithmetic, from x 1 024 phases, stays in range): the
// last convergent of its continued fraction inside that bound, or the
// semiconvergent beyond it where that is nearer. A ratio of two sample
// rates (48000 / 44100) comes back as that very fraction (160 / 147).
struct Fraction {
    std::int64_t from = 1, to = 1;
};

constexpr std::int64_t fractionLimit = std::int64_t(1) << 20;

Fraction nearestFraction(double ratio)
{
    std::int64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0; // convergents h / k
    double x = ratio;
    for (int step = 0; step < 64; ++step) {
        const double whole = std::floor(x);
        if (whole > double(fractionLimit))
            break;
        const auto a = std::int64_t(whole);
        const std::int64_t h2 = a * h1 + h0, k2 = a * k1 + k0;
        if (h2 > fractionLimit || k2 > fractionLimit) {
            // The largest t that keeps h0 + t h1 and k0 + t k1 in bound.
            std::int64_t t = a;
            if (h1 > 0)
                t = std::min(t, (fractionLimit - h0) / h1);
            if (k1 > 0)
                t = std::min(t, (fractionLimit - k0) / k1);
            const std::int64_t hs = h0 + t * h1, ks = k0 + t * k1;
            if (t > 0 && k1 > 0
                && std::abs(double(hs) / double(ks) - ratio) < std::abs(double(h1) / double(k1) - ratio)) {
                h1 = hs;
                k1 = ks;
            }
            break;
        }
        h0 = h1;
        h1 = h2;
        k0 = k1;
        k1 = k2;
        const double rest = x - whole;
        if (rest < 1e-12)
            break;
        x = 1.0 / rest;
    }
    if (h1 < 1 || k1 < 1)
        return {};
    return {h1, k1};
}

// The resampler takes ratios between these; past them (no two audio rates
// are that far apart) each output is interpolated between its two nearest
// inputs.
constexpr double filteredRange = 1024.0;

bool filtered(double ratio)
{
    return ratio <= filteredRange && ratio >= 1.0 / filteredRange;
}

// The whole part of count / ratio, taken from the fraction the resampler
// runs at where it filters (count x to / from in integers: 192 000 samples at
// 48 000 / 44 100 give 176 400, where the quotient of doubles falls a hair
// short and truncates to 176 399), from the quotient itself past that range.
std::int64_t lengthFor(std::int64_t count, double ratio)
{
    if (!filtered(ratio))
        return wholeLength(double(count) / ratio);
    const Fraction f = nearestFraction(ratio);
    return std::int64_t(__int128(count) * f.to / f.from);
}

bool resampleIsNoOp(std::size_t count, double ratio)
{
    if (!(ratio > 0.0) || std::abs(ratio - 1.0) <= 0.0001 || count < 2)
        return true;
    return lengthFor(std::int64_t(std::min<std::size_t>(count, std::size_t(1) << 62)), ratio) < 2;
}

constexpr std::int64_t kFrame = 2048;
constexpr std::int64_t kSynthesisHop = 1024;
constexpr std::int64_t kSearch = 220;

// Analysis hop: ratio x 1 024 rounded, halves away from zero. Past any input
// length every hop behaves alike (the second frame never fits), so huge
// ratios are capped before rounding.
std::int64_t analysisHopFor(double ratio)
{
    const double hop = ratio * double(kSynthesisHop);
    return hop < 1e15 ? std::int64_t(std::llround(hop)) : std::int64_t(1e15);
}

// Frame k's nominal place in the input: ratio x 1 024 x k, rounded for each
// frame (halves away from zero), so the stretch keeps the exact ratio over
// any length. Capped like the hop.
std::int64_t nominalStart(double ratio, std::int64_t k)
{
    const double at = ratio * double(kSynthesisHop) * double(k);
    return at < 1e15 ? std::int64_t(std::llround(at)) : std::int64_t(1e15);
}

bool stretchIsNoOp(std::size_t count, double ratio)
{
    if (!(ratio > 0.0) || std::abs(ratio - 1.0) <= 0.0001 || count <= 8192)
        return true;
    return analysisHopFor(ratio) < 1;
}

// Periodic Hann window, 1 - cos(2 pi n / N), at the usual normalised scale
// (RMS 1: factor sqrt(2/3)).
const std::vector<double>& hann()
{
    static const std::vector<double> window = [] {
        std::vector<double> w(static_cast<std::size_t>(kFrame));
        const double pi = 3.14159265358979323846;
        const double scale = std::sqrt(2.0 / 3.0);
        for (std::int64_t n = 0; n < kFrame; ++n)
            w[std::size_t(n)] = scale * (1.0 - std::cos(2.0 * pi * double(n) / double(kFrame)));
        return w;
    }();
    return window;
}

// Where the input frame near its nominal start `a` best continues the output
// at `s`: every 8th candidate within the search range is scored against the
// output's first half (every 4th sample: 256 products), eight candidates at a
// time so their sums run side by side; each sum keeps its order. `count` is
// the input's length; with no room to search, `a` itself.
//
// Several channels are searched as one signal, their sum: x[c] and o[c] are
// channel c's input and output (indexed by absolute position), and both sides
// of every product are the sums over the channels, in channel order. Only the
// samples the products read are summed, each once, as they are gathered: one
// search a frame whatever the number of channels, and for one channel the
// very products of a search on that channel.
//
// Candidate q0 + 8l at product j = 4i reads x[q0 + 4 (i + 2l)]: the inputs of
// a search are x[lo + 4t], and the eight candidates of one product read every
// other one of them. So those inputs are gathered once, the even t and the
// odd t apart, and the eight inputs of each product lie side by side.
VELORAN_SIMD_CLONES
std::int64_t alignedFrame(const double* const* x, const double* const* o, std::size_t channels, std::int64_t s,
                          std::int64_t a, std::int64_t count)
{
    using namespace Simd;
    std::int64_t p = a;
    const std::int64_t lo = std::max<std::int64_t>(a - kSearch, 0);
    const std::int64_t hi = std::min(a + kSearch, count - kFrame);
    if (lo >= hi)
        return p;
    constexpr std::int64_t groupSpan = 8 * 8;            // candidates' span per group of eight
    constexpr std::int64_t steps = kSynthesisHop / 4;    // products per candidate
    constexpr std::int64_t maxGroups = (2 * kSearch + groupSpan - 1) / groupSpan;
    constexpr std::int64_t maxGathered = 8 * (maxGroups - 1) + steps / 2 + 8;
    const std::int64_t groups = (hi - lo + groupSpan - 1) / groupSpan;
    // Group g, product 2u reads even[8g + u + l], product 2u + 1 odd[8g + u + l].
    const std::int64_t gathered = 8 * (groups - 1) + steps / 2 + 7;
    double even[maxGathered], odd[maxGathered];
    // The output's samples the products read: out[i] = o[s + 4i].
    double out[steps];
    for (std::int64_t t = 0; t < gathered; ++t) {
        double e = x[0][lo + 8 * t], d = x[0][lo + 8 * t + 4];
        for (std::size_t c = 1; c < channels; ++c) {
            e += x[c][lo + 8 * t];
            d += x[c][lo + 8 * t + 4];
        }
        even[t] = e;
        odd[t] = d;
    }
    for (std::int64_t i = 0; i < steps; ++i) {
        double v = o[0][s + 4 * i];
        for (std::size_t c = 1; c < channels; ++c)
            v += o[c][s + 4 * i];
        out[i] = v;
    }
    double best = -std::numeric_limits<double>::infinity();
    for (std::int64_t g = 0; g < groups; ++g) {
        const std::int64_t q0 = lo + groupSpan * g;
        V4 low = splat(0.0), high = splat(0.0); // the sums of candidates 0-3 and 4-7
        const double* e = even + 8 * g;
        const double* d = odd + 8 * g;
        for (std::int64_t u = 0; u < steps / 2; ++u) {
            const V4 oe = splat(out[2 * u]);
            low += oe * load(e + u);
            high += oe * load(e + u + 4);
            const V4 od = splat(out[2 * u + 1]);
            low += od * load(d + u);
            high += od * load(d + u + 4);
        }
        const double score[8] = {low[0], low[1], low[2], low[3], high[0], high[1], high[2], high[3]};
        const int lanes = int(std::min<std::int64_t>(8, (hi - q0 + 7) / 8));
        for (int l = 0; l < lanes; ++l)
            if (score[l] > best) {
                best = score[l];
                p = q0 + 8 * l;
            }
    }
    return p;
}

} // namespace

// Where the beats of a grid land in a stretch's output: each beat's place in
// every frame that carries it (s + b - p in a frame laid at output s from
// input p), weighed by the window there, against its exact place b / ratio.
// The splice search may hold the whole output steadily off the exact ratio
// (on periodic material at one edge of its range, up to 5 ms), and the
// median of the beats' errors says by how much.
BeatLag::BeatLag(const BeatGrid& beats, double ratio)
    : m_beats(beats), m_ratio(ratio),
      m_on(std::isfinite(beats.period) && beats.period >= double(kSynthesisHop) && std::isfinite(beats.first)
           && std::abs(beats.first) < 1e15 && ratio > 0)
{
}

void BeatLag::frame(std::int64_t s, std::int64_t p)
{
    if (!m_on)
        return;
    const double* w = hann().data();
    const double from = std::max(0.0, std::ceil((double(p) - m_beats.first) / m_beats.period));
    for (double m = from;; m += 1) {
        const double b = m_beats.first + m * m_beats.period;
        if (!(b < double(p + kFrame)) || m > 1e8)
            break;
        const auto j = std::int64_t(b - double(p));
        if (j < 0 || j >= kFrame)
            continue;
        const auto index = std::size_t(m);
        if (index >= m_weight.size()) {
            m_weight.resize(index + 1, 0.0);
            m_error.resize(index + 1, 0.0);
        }
        const double weight = w[j];
        m_weight[index] += weight;
        m_error[index] += weight * (double(s) + (b - double(p)) - b / m_ratio);
    }
}

double BeatLag::samples() const
{
    std::vector<double> errors;
    for (std::size_t i = 0; i < m_weight.size(); ++i)
        if (m_weight[i] > 0)
            errors.push_back(m_error[i] / m_weight[i]);
    if (errors.empty())
        return 0;
    const auto middle = errors.begin() + std::ptrdiff_t(errors.size() / 2);
    std::nth_element(errors.begin(), middle, errors.end());
    return *middle;
}

namespace {

// Adds one frame of input from `xp` into the output at `accS`, through the
// window.
void addFrame(double* accS, const double* xp, const double* w, std::int64_t span)
{
    for (std::int64_t j = 0; j < span; ++j)
        accS[j] += xp[j] * w[j];
}

// Output capacity: the whole part of count / ratio, and a frame.
std::int64_t outputRoom(std::int64_t count, double ratio)
{
    const std::int64_t whole = wholeLength(double(count) / ratio);
    return whole < std::numeric_limits<std::int64_t>::max() - kFrame ? whole + kFrame : whole;
}

// Waveform-similarity overlap-add of `channels` channels of `count` samples
// (x[c]) as one signal: each output frame of 2 048 samples, every 1 024
// samples, takes the input frame near its nominal position that best matches
// what the output already holds there, the same frame of every channel.
// No channels back when `stop` ends it.
//
// The frames are summed straight into the output, and each block of 1 024
// samples is divided by the window sum at its positions once no later frame
// reaches it. Every frame is whole (the loop ends before one would not fit),
// so that sum is known without keeping it: the first block has frame 0's
// first half, the last block its frame's second half, every other block both
// halves (Hann frames at half overlap sum to a constant, up to rounding).
Channels stretched(const double* const* x, std::size_t channels, std::int64_t count, double ratio,
                   const StopToken* stop, BeatLag* lag = nullptr)
{
    const std::int64_t M = outputRoom(count, ratio);
    const double* w = hann().data();
    Channels out(channels);
    std::vector<double*> acc(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        out[c] = HugePages::reserved<double>(static_cast<std::size_t>(M));
        out[c].resize(static_cast<std::size_t>(M), 0.0);
        acc[c] = out[c].data();
    }

    // Divides the block at `s` by its window sum: w(j) + w(j + 1 024) where
    // two frames met, one half where only one did. A sum of (nearly) 0 leaves
    // the value as it is.
    const auto normalise = [&](std::int64_t s, bool first, bool second) {
        for (std::size_t c = 0; c < channels; ++c) {
            double* block = acc[c] + s;
            for (std::int64_t j = 0; j < kSynthesisHop; ++j) {
                double ws = 0.0;
                if (second)
                    ws += w[j + kSynthesisHop];
                if (first)
                    ws += w[j];
                if (ws > 0.0001)
                    block[j] /= ws;
            }
        }
    };

    std::int64_t k = 0;
    for (;; ++k) {
        const std::int64_t s = kSynthesisHop * k;
        const std::int64_t a = nominalStart(ratio, k);
        if (a + kFrame + kSearch >= count || s + kFrame >= M)
            break;
        if (k % 256 == 0 && stop && stop->isStopped())
            return {}; // abandoned

        const std::int64_t p = k > 0 ? alignedFrame(x, acc.data(), channels, s, a, count) : a;
        if (lag)
            lag->frame(s, p);

        // The loop's end test keeps the whole frame inside both signals.
        for (std::size_t c = 0; c < channels; ++c)
            addFrame(acc[c] + s, x[c] + p, w, kFrame);
        // No frame after this one reaches the block at s.
        normalise(s, true, k > 0);
    }

    const std::int64_t n = std::min(M, kSynthesisHop * k + kSynthesisHop);
    if (k > 0)
        normalise(kSynthesisHop * k, false, true);
    for (Channel& c : out)
        c.resize(static_cast<std::size_t>(n));
    return out;
}

Channel stretched(const Channel& in, double ratio, const StopToken* stop)
{
    const double* x = in.data();
    Channels out = stretched(&x, 1, std::int64_t(in.size()), ratio, stop);
    return out.empty() ? Channel() : std::move(out[0]);
}

// The length every channel is taken at: the shortest one's.
std::size_t commonLength(const Channels& channels)
{
    if (channels.empty())
        return 0;
    std::size_t n = channels[0].size();
    for (const Channel& c : channels)
        n = std::min(n, c.size());
    return n;
}

Channels stretched(const Channels& in, double ratio, const StopToken* stop, const BeatGrid& beats = {},
                   double* beatLag = nullptr)
{
    std::vector<const double*> x(in.size());
    for (std::size_t c = 0; c < in.size(); ++c)
        x[c] = in[c].data();
    BeatLag lag(beats, ratio);
    Channels out = stretched(x.data(), in.size(), std::int64_t(commonLength(in)), ratio, stop, &lag);
    if (beatLag)
        *beatLag = lag.samples();
    return out;
}

bool pitchShiftIsNoOp(std::size_t count, double semitones)
{
    return !(std::abs(semitones) > 0.01) || count < 8193;
}

Channel shifted(const Channel& in, double semitones, const StopToken* stop)
{
    const double f = std::pow(2.0, semitones / 12.0);
    return stretch(resample(in, f), 1.0 / f, stop);
}

// Each channel resampled on its own (a sample reads its own channel only),
// then all stretched back together.
Channels shifted(const Channels& in, double semitones, const StopToken* stop)
{
    const double f = std::pow(2.0, semitones / 12.0);
    const std::size_t n = commonLength(in);
    Channels between(in.size());
    for (std::size_t c = 0; c < in.size(); ++c) {
        if (in[c].size() == n)
            between[c] = resample(in[c], f);
        else
            between[c] = resample(Channel(in[c].begin(), in[c].begin() + std::ptrdiff_t(n)), f);
    }
    return stretch(std::move(between), 1.0 / f, stop);
}

} // namespace

std::int64_t resampledLength(std::int64_t count, double ratio)
{
    if (count < 0 || resampleIsNoOp(std::size_t(count), ratio))
        return count;
    return lengthFor(count, ratio);
}

std::int64_t stretchedLength(std::int64_t count, double ratio)
{
    if (count < 0 || stretchIsNoOp(std::size_t(count), ratio))
        return count;
    // The frames stretched() lays down, by the same end test.
    const std::int64_t M = outputRoom(count, ratio);
    std::int64_t k = 0;
    while (!(nominalStart(ratio, k) + kFrame + kSearch >= count || kSynthesisHop * k + kFrame >= M))
        ++k;
    const std::int64_t n = std::min(M, kSynthesisHop * k + kSynthesisHop);
    return n < 1 ? count : n;
}

std::int64_t pitchShiftedLength(std::int64_t count, double semitones)
{
    if (count < 0 || pitchShiftIsNoOp(std::size_t(count), semitones))
        return count;
    const double f = std::pow(2.0, semitones / 12.0);
    return stretchedLength(resampledLength(count, f), 1.0 / f);
}

Channel resample(const Channel& samples, double ratio)
{
    if (resampleIsNoOp(samples.size(), ratio))
        return samples;
    Channel out = HugePages::reserved<double>(std::size_t(resampledLength(std::int64_t(samples.size()), ratio)));
    StreamResampler stream(ratio);
    stream.push(samples.data(), samples.size(), out);
    stream.finish(out);
    return out;
}

Channel resample(Channel&& samples, double ratio)
{
    if (resampleIsNoOp(samples.size(), ratio))
        return std::move(samples);
    return resample(static_cast<const Channel&>(samples), ratio);
}

Channel stretch(const Channel& samples, double ratio, const StopToken* stop)
{
    if (stretchIsNoOp(samples.size(), ratio))
        return samples;
    return stretched(samples, ratio, stop);
}

Channel stretch(Channel&& samples, double ratio, const StopToken* stop)
{
    if (stretchIsNoOp(samples.size(), ratio))
        return std::move(samples);
    return stretched(samples, ratio, stop);
}

Channel pitchShift(const Channel& samples, double semitones, const StopToken* stop)
{
    if (pitchShiftIsNoOp(samples.size(), semitones))
        return samples;
    return shifted(samples, semitones, stop);
}

Channel pitchShift(Channel&& samples, double semitones, const StopToken* stop)
{
    if (pitchShiftIsNoOp(samples.size(), semitones))
        return std::move(samples);
    return shifted(samples, semitones, stop);
}

Channels stretch(const Channels& channels, double ratio, const StopToken* stop, const BeatGrid& beats,
                 double* beatLag)
{
    if (beatLag)
        *beatLag = 0;
    if (stretchIsNoOp(commonLength(channels), ratio))
        return channels;
    return stretched(channels, ratio, stop, beats, beatLag);
}

Channels stretch(Channels&& channels, double ratio, const StopToken* stop, const BeatGrid& beats,
                 double* beatLag)
{
    if (beatLag)
        *beatLag = 0;
    if (stretchIsNoOp(commonLength(channels), ratio))
        return std::move(channels);
    return stretched(channels, ratio, stop, beats, beatLag);
}

Channels pitchShift(const Channels& channels, double semitones, const StopToken* stop)
{
    if (pitchShiftIsNoOp(commonLength(channels), semitones))
        return channels;
    return shifted(channels, semitones, stop);
}

Channels pitchShift(Channels&& channels, double semitones, const StopToken* stop)
{
    if (pitchShiftIsNoOp(commonLength(channels), semitones))
        return std::move(channels);
    return shifted(channels, semitones, stop);
}

// ---- In runs ------------------------------------------------------------------

namespace {

// Input older than what the next output needs is dropped in steps of at
// least this many samples, so the buffer is moved seldom.
constexpr std::int64_t dropStep = 1 << 16;

void dropBefore(Channel& in, std::int64_t& base, std::int64_t needed)
{
    const std::int64_t drop = std::min<std::int64_t>(needed - base, std::int64_t(in.size()));
    if (drop < dropStep)
        return;
    in.erase(in.begin(), in.begin() + drop);
    base += drop;
}

} // namespace

// A converter that fails part way (out of memory inside it) would leave the
// rest of the channel silent: the work ends here instead, with words a job
// can show.
void StreamResampler::converterFailed()
{
    m_stream.reset();
    throw Error::veloran(3, QStringLiteral("Could not change the audio's sample rate: the rate converter failed."));
}

StreamResampler::StreamResampler(double ratio)
    : m_ratio(ratio), m_passThrough(!(ratio > 0.0) || std::abs(ratio - 1.0) <= 0.0001)
{
}

StreamResampler::~StreamResampler() = default;
StreamResampler::StreamResampler(StreamResampler&&) noexcept = default;
StreamResampler& StreamResampler::operator=(StreamResampler&&) noexcept = default;

void StreamResampler::push(const double* samples, std::size_t count, Channel& out)
{
    if (m_passThrough) {
        out.insert(out.end(), samples, samples + count);
        return;
    }
    m_count += std::int64_t(count);
    if (m_started) {
        convert(samples, count, out);
        return;
    }
    m_held.insert(m_held.end(), samples, samples + count);
    // Once two samples would come out of what has arrived, more input only
    // adds to them: the whole channel is no no-op.
    if (!resampleIsNoOp(std::size_t(m_count), m_ratio)) {
        m_started = true;
        if (filtered(m_ratio)) {
            const Fraction f = nearestFraction(m_ratio);
            m_stream = std::make_unique<Media::RateStream>(int(f.from), int(f.to), true);
            if (!m_stream->isValid())
                converterFailed();
        }
        Channel held;
        held.swap(m_held);
        convert(held.data(), held.size(), out);
    }
}

// Frames handed to the resampler at a time: always whole runs of this many
// (the last one excepted), however the input arrives, so the resampler is
// called alike and gives the very same samples whether a channel comes
// whole or in runs.
constexpr std::size_t resampleRun = 1 << 12;

// Through the resampler in single precision: its filter lies some 100 dB
// down, far above float's own rounding, and its vector code for floats runs
// twice as fast as for doubles. What it makes is held back past the length
// the input so far allows, so nothing is handed on that the whole channel's
// length would cut.
void StreamResampler::convert(const double* samples, std::size_t count, Channel& out)
{
    if (!m_stream) {
        // Interpolated: output i lies between inputs i0 and i0 + 1, kept
        // whole until the finish (a ratio far past any two audio rates).
        m_held.insert(m_held.end(), samples, samples + count);
        return;
    }
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(resampleRun - m_in.size(), count - done);
        m_in.insert(m_in.end(), samples + done, samples + done + n);
        done += n;
        if (m_in.size() == resampleRun) {
            if (!m_stream->push(m_in.data(), m_in.size(), m_made))
                converterFailed();
            m_in.clear();
            handOn(out, lengthFor(m_count, m_ratio));
        }
    }
}

// Hands on what the resampler has made, up to output index `upTo`.
void StreamResampler::handOn(Channel& out, std::int64_t upTo)
{
    const auto n = std::size_t(std::clamp<std::int64_t>(upTo - m_emitted, 0, std::int64_t(m_made.size())));
    out.insert(out.end(), m_made.begin(), m_made.begin() + std::ptrdiff_t(n));
    m_made.erase(m_made.begin(), m_made.begin() + std::ptrdiff_t(n));
    m_emitted += std::int64_t(n);
}

void StreamResampler::finish(Channel& out)
{
    if (m_passThrough)
        return;
    if (!m_started) { // a no-op after all: the input as it came
        out.insert(out.end(), m_held.begin(), m_held.end());
        Channel().swap(m_held);
        return;
    }
    const std::int64_t length = lengthFor(m_count, m_ratio);
    if (m_stream) {
        std::size_t unused = 0;
        if (!m_in.empty() && !m_stream->push(m_in.data(), m_in.size(), m_made))
            converterFailed();
        if (!m_stream->finish(m_made, &unused))
            converterFailed();
        handOn(out, length);
    } else {
        const double* x = m_held.data();
        const auto count = std::int64_t(m_held.size());
        for (std::int64_t i = m_emitted; i < length; ++i) {
            const double p = double(i) * m_ratio;
            const auto i0 = std::int64_t(p);
            if (i0 + 1 >= count)
                break;
            const double f = p - double(i0);
            out.push_back((1.0 - f) * x[i0] + f * x[i0 + 1]);
            ++m_emitted;
        }
    }
    // The filter's last few outputs (or, interpolated, those past the last
    // input) are silence; the length is the whole part of count / ratio.
    if (m_emitted < length)
        out.resize(out.size() + std::size_t(length - m_emitted), 0.0);
    m_emitted = length;
    Channel().swap(m_held);
    m_stream.reset();
    std::vector<float>().swap(m_made);
    std::vector<float>().swap(m_in);
}

StreamStretcher::StreamStretcher(double ratio, const StopToken* stop, std::size_t channels, const BeatGrid& beats)
    : m_ratio(ratio), m_stop(stop), m_lag(beats, ratio),
      m_passThrough(!(ratio > 0.0) || std::abs(ratio - 1.0) <= 0.0001 || analysisHopFor(ratio) < 1), m_in(channels),
      m_acc(channels), m_x(channels), m_at(channels), m_out(channels)
{
}

bool StreamStretcher::frameFits(std::int64_t count) const
{
    const std::int64_t s = kSynthesisHop * m_frame;
    const std::int64_t a = nominalStart(m_ratio, m_frame);
    const std::int64_t M = outputRoom(count, m_ratio);
    return !(a + kFrame + kSearch >= count || s + kFrame >= M);
}

void StreamStretcher::push(const double* samples, std::size_t count, Channel& out)
{
    Channel* o = &out;
    take(&samples, count, &o);
}

void StreamStretcher::finish(Channel& out)
{
    Channel* o = &out;
    end(&o);
}

void StreamStretcher::push(const double* const* planes, std::size_t count, Channels& out)
{
    take(planes, count, outputs(out));
}

void StreamStretcher::finish(Channels& out)
{
    end(outputs(out));
}

Channel* const* StreamStretcher::outputs(Channels& out)
{
    out.resize(m_in.size());
    for (std::size_t c = 0; c < m_out.size(); ++c)
        m_out[c] = &out[c];
    return m_out.data();
}

void StreamStretcher::take(const double* const* planes, std::size_t count, Channel* const* out)
{
    const std::size_t channels = m_in.size();
    if (m_passThrough) {
        for (std::size_t c = 0; c < channels; ++c)
            out[c]->insert(out[c]->end(), planes[c], planes[c] + count);
        return;
    }
    if (m_abandoned)
        return;
    for (std::size_t c = 0; c < channels; ++c)
        m_in[c].insert(m_in[c].end(), planes[c], planes[c] + count);
    m_count += std::int64_t(count);
    // Past 8 192 samples the whole channel is no no-op.
    if (!m_started && m_count > 8192) {
        m_started = true;
        for (Channel& acc : m_acc)
            acc.assign(std::size_t(3 * kSynthesisHop), 0.0);
        m_weight.assign(std::size_t(3 * kSynthesisHop), 0.0);
    }
    if (m_started)
        run(out);
}

// Frames are laid while the input that has arrived already shows the frame
// lies inside the whole channel's loop; every frame reads its input within
// kSearch + kFrame samples of its nominal place, so a frame laid here is the
// frame the whole-channel stretch lays, with the same candidates and sums.
void StreamStretcher::run(Channel* const* out)
{
    const std::size_t channels = m_in.size();
    const double* w = hann().data();
    const double** x = m_x.data();
    double** acc = m_at.data();
    while (frameFits(m_count)) {
        const std::int64_t k = m_frame;
        if (k % 256 == 0 && m_stop && m_stop->isStopped()) {
            m_abandoned = true;
            return;
        }
        const std::int64_t s = kSynthesisHop * k;
        const std::int64_t a = nominalStart(m_ratio, k);
        for (std::size_t c = 0; c < channels; ++c) {
            x[c] = m_in[c].data() - m_inBase;
            acc[c] = m_acc[c].data() - m_outBase;
        }

        const std::int64_t p = k > 0 ? alignedFrame(x, acc, channels, s, a, m_count) : a;
        m_lag.frame(s, p);

        const std::int64_t span = std::min(kFrame, m_count - p);
        for (std::size_t c = 0; c < channels; ++c)
            addFrame(acc[c] + s, x[c] + p, w, span);
        double* wsumS = m_weight.data() + (s - m_outBase);
        for (std::int64_t j = 0; j < span; ++j)
            wsumS[j] += w[j];
        m_frame = k + 1;
        // No later frame reaches below its own start.
        settle(kSynthesisHop * m_frame, out);
        // Every channel holds the same span of input, so each drops alike
        // and the base moves once.
        const std::int64_t needed = std::max<std::int64_t>(nominalStart(m_ratio, m_frame) - kSearch, 0);
        const std::int64_t base = m_inBase;
        for (Channel& in : m_in) {
            m_inBase = base;
            dropBefore(in, m_inBase, needed);
        }
    }
}

void StreamStretcher::settle(std::int64_t upTo, Channel* const* out)
{
    const std::int64_t count = upTo - m_outBase;
    if (count <= 0)
        return;
    const auto keep = std::ptrdiff_t(m_weight.size()) - std::ptrdiff_t(count);
    for (std::size_t c = 0; c < m_acc.size(); ++c) {
        Channel& acc = m_acc[c];
        Channel& o = *out[c];
        const std::size_t at = o.size();
        o.resize(at + std::size_t(count));
        for (std::int64_t i = 0; i < count; ++i) {
            const double ws = m_weight[std::size_t(i)];
            const double v = acc[std::size_t(i)];
            o[at + std::size_t(i)] = ws > 0.0001 ? v / ws : v;
        }
        std::copy(acc.begin() + count, acc.end(), acc.begin());
        std::fill(acc.begin() + keep, acc.end(), 0.0);
    }
    std::copy(m_weight.begin() + count, m_weight.end(), m_weight.begin());
    std::fill(m_weight.begin() + keep, m_weight.end(), 0.0);
    m_outBase = upTo;
}

void StreamStretcher::end(Channel* const* out)
{
    if (m_passThrough || m_abandoned)
        return;
    if (!m_started) { // 8 192 samples or fewer: the input as it came
        for (std::size_t c = 0; c < m_in.size(); ++c) {
            out[c]->insert(out[c]->end(), m_in[c].begin(), m_in[c].end());
            m_in[c].clear();
        }
        return;
    }
    run(out);
    if (m_abandoned)
        return;
    settle(std::min(outputRoom(m_count, m_ratio), kSynthesisHop * m_frame + kSynthesisHop), out);
    for (Channel& in : m_in)
        Channel().swap(in);
}

StreamPitchShifter::StreamPitchShifter(double semitones, std::size_t total, const StopToken* stop,
                                       std::size_t channels)
    : m_passThrough(pitchShiftIsNoOp(total, semitones)),
      m_stretcher(1.0 / std::pow(2.0, semitones / 12.0), stop, channels), m_between(channels), m_planes(channels)
{
    for (std::size_t c = 0; c < channels; ++c)
        m_resamplers.emplace_back(std::pow(2.0, semitones / 12.0));
}

void StreamPitchShifter::push(const double* samples, std::size_t count, Channel& out)
{
    if (m_passThrough) {
        out.insert(out.end(), samples, samples + count);
        return;
    }
    m_between[0].clear();
    m_resamplers[0].push(samples, count, m_between[0]);
    m_stretcher.push(m_between[0].data(), m_between[0].size(), out);
}

void StreamPitchShifter::finish(Channel& out)
{
    if (m_passThrough)
        return;
    m_between[0].clear();
    m_resamplers[0].finish(m_between[0]);
    m_stretcher.push(m_between[0].data(), m_between[0].size(), out);
    m_stretcher.finish(out);
}

void StreamPitchShifter::push(const double* const* planes, std::size_t count, Channels& out)
{
    if (m_passThrough) {
        out.resize(m_between.size());
        for (std::size_t c = 0; c < out.size(); ++c)
            out[c].insert(out[c].end(), planes[c], planes[c] + count);
        return;
    }
    for (std::size_t c = 0; c < m_between.size(); ++c) {
        m_between[c].clear();
        m_resamplers[c].push(planes[c], count, m_between[c]);
    }
    stretchBetween(out, false);
}

void StreamPitchShifter::finish(Channels& out)
{
    if (m_passThrough) {
        out.resize(m_between.size());
        return;
    }
    for (std::size_t c = 0; c < m_between.size(); ++c) {
        m_between[c].clear();
        m_resamplers[c].finish(m_between[c]);
    }
    stretchBetween(out, true);
}

// The channels' resampled runs, all of one length (the resamplers have taken
// the same counts), on to the stretcher.
void StreamPitchShifter::stretchBetween(Channels& out, bool last)
{
    for (std::size_t c = 0; c < m_between.size(); ++c)
        m_planes[c] = m_between[c].data();
    m_stretcher.push(m_planes.data(), m_between.empty() ? 0 : m_between[0].size(), out);
    if (last)
        m_stretcher.finish(out);
}

} // namespace Sound
