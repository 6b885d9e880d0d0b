// The analysis signal (Reducer): the mono mix of the decoded runs, its
// power, and the low-pass filter that takes it down towards analysisRate.
#include "dj/AnalyseListener.h"

#include "dj/AnalyseWide.h"

#include <algorithm>
#include <cmath>

namespace DJ::Hearing {

namespace {

// Outputs from ... to - 1 of the reducing filter (taps h, tap i of output k
// at phases[k + offsets[i]]). Every output adds its products in four running
// sums (so the additions do not wait on one another; taps is 16 × factor + 1:
// four times some count, plus one), eight outputs at a time in the lanes of a
// vector, each lane as the scalar loop would.
VELORAN_WIDE_CLONES
void filter(const double* phases, const std::size_t* offsets, const double* h, std::size_t taps, std::size_t from,
            std::size_t to, double* out)
{
    using namespace Wide;
    std::size_t k = from;
    for (; k + 8 <= to; k += 8, out += 8) {
        const double* x = phases + k;
        V8 s0 = splat(0), s1 = splat(0), s2 = splat(0), s3 = splat(0);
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
    using namespace Sound::Simd;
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
    using namespace Sound::Simd;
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

} // namespace

Reducer::Reducer(double rate)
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

template <typename Sample>
void Reducer::push(const Sample* left, const Sample* right, std::size_t frames, std::vector<double>& out)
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

template void Reducer::push(const float*, const float*, std::size_t, std::vector<double>&);
template void Reducer::push(const double*, const double*, std::size_t, std::vector<double>&);

void Reducer::finish(std::vector<double>& out)
{
    if (!isUsable())
        return;
    const std::size_t tail = m_taps.size() / 2;
    room(tail);
    for (std::size_t i = 0; i < tail; ++i, ++m_count)
        m_phases[(m_count % std::size_t(m_factor)) * m_stride + m_count / std::size_t(m_factor)] = 0.0;
    drain(out);
}

void Reducer::room(std::size_t more)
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

void Reducer::drain(std::vector<double>& out)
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

} // namespace DJ::Hearing
