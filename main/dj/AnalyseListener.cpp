// Frames of the analysis signal transformed as soon as their samples are
// there (Listener); each kind of frame hands its magnitudes to its part.
#include "dj/AnalyseListener.h"

#include "dj/AnalyseWide.h"

#include <algorithm>

namespace DJ::Hearing {

namespace {

// out[i] = x[i] × w[i].
VELORAN_WIDE_CLONES
void multiply(const double* x, const double* w, std::size_t count, double* out)
{
    using namespace Wide;
    std::size_t i = 0;
    // Eight products per vector step and the rest one by one: count 13 gives one vector step for
    // 0…7 and five scalar products for 8…12.
    for (; i + 8 <= count; i += 8)
        store(out + i, load(x + i) * load(w + i));
    for (; i < count; ++i)
        out[i] = x[i] * w[i];
}

} // namespace

Listener::Cursor::Cursor(Kind k, int frameSize, int hopSize, std::int64_t firstCentre)
    : kind(k), size(frameSize), hop(hopSize), centre(firstCentre), fullOnly(firstCentre >= frameSize / 2),
      fft(std::make_shared<Fft::RealFft>(frameSize)),
      buffers(std::make_shared<Fft::RealFft::Buffers>(frameSize)), window(Fft::hann(frameSize)),
      magnitude(std::size_t(frameSize / 2), 0.0)
{
    // Onset frames read every bin from 1 to frameSize / 2 - 1, e.g. bins 1…255 for 512 points,
    // into a magnitude array of frameSize / 2 entries.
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

Listener::Listener(double rate, int parts, const StopToken* stop)
    : m_parts(parts), m_stop(stop), m_reducer(rate)
{
    // A rate the reducer cannot take leaves no cursors, so nothing is ever transformed.
    if (!m_reducer.isUsable())
        return;
    // A converter is needed only when the whole-number factor cannot land exactly on analysisRate.
    // It takes the reduced rate rounded to a whole number.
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

void Listener::expect(std::uint64_t frames, double rate)
{
    if (!isUsable() || frames == 0 || !(rate > 0))
        return;
    const double seconds = std::min(double(frames) / rate, 2 * 3600.0);
    const auto onsetFrames = std::size_t(seconds * envelopeRate()) + 2;
    if (m_parts & onsetPart)
        for (Sound::Channel* band : { &m_onsets.low, &m_onsets.mid, &m_onsets.high, &m_onsets.lowLinear,
                                       &m_onsets.midLinear, &m_onsets.highLinear })
            band->reserve(onsetFrames);
    if (m_parts & changePart)
        m_chroma.reserve(std::size_t(seconds * analysisRate / changeHop) + 2);
}

template <typename Sample>
void Listener::push(const Sample* left, const Sample* right, std::size_t frames)
{
    // push() passes mayStop false through reduced(), because the decoder asks the stop token
    // itself.
    m_reduced.clear();
    m_reducer.push(left, right, frames, m_reduced);
    reduced(false);
}

template void Listener::push(const float*, const float*, std::size_t);
template void Listener::push(const double*, const double*, std::size_t);

void Listener::pushSignal(const double* x, std::size_t count)
{
    m_window.insert(m_window.end(), x, x + count);
    m_direct += count;
    take(false, true);
}

void Listener::finish()
{
    // Samples taken directly define the length themselves. Otherwise the reducer's tail is
    // flushed, and reduced(true) sets m_length.
    if (m_direct > 0) {
        m_length = m_direct;
    } else if (isUsable()) {
        m_reduced.clear();
        m_reducer.finish(m_reduced);
        reduced(true);
    }
    take(true, true);
    // A signal of at most two onset hops yields no onsets. One shorter than a key frame yields no
    // key profile.
    if (m_length <= std::size_t(2 * fluxHop))
        m_onsets = Onsets();
    if (m_length < std::size_t(keyFrame))
        m_bass = m_harmony = {};
    if (m_parts & signalPart)
        m_signal.resize(m_length, 0.0);
}

void Listener::reduced(bool last)
{
    if (m_rate) {
        m_converted.clear();
        // When the converter is invalid or fails, nothing is appended. If this happens on the last
        // call, m_length stays 0, so finish() hears an empty signal.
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
        // Without a converter the length is ceil(frames / factor), from Reducer::length().
        if (last)
            m_length = m_reducer.length();
    }
    // The last frames are taken by finish(), which calls take(true, true) itself.
    if (!last)
        take(false, false);
}

void Listener::append(const std::vector<double>& x)
{
    m_window.insert(m_window.end(), x.begin(), x.end());
    m_made += x.size();
    if (m_parts & signalPart)
        m_signal.insert(m_signal.end(), x.begin(), x.end());
}

void Listener::take(bool last, bool mayStop)
{
    const auto there = std::int64_t(available());
    // A converter may give a sample or two more than the signal's
    // length before its end is known: frames wait for a margin.
    const std::int64_t margin = m_rate ? 64 : 0;
    const auto n = std::int64_t(m_length);
    for (Cursor& c : m_cursors) {
        for (;; c.centre += c.hop, ++c.index) {
            if (last) {
                // The onset count is capped at ceil(n / fluxHop). For example, with n = 1000 there
                // are 8 frames. Frame 8 is centred on 1024 and starts at 768 < 1000, but it is
                // stopped by this cap.
                if (c.fullOnly ? c.start() + c.size > n : c.start() >= n)
                    break;
                if (c.kind == Cursor::onset && c.index >= std::size_t((n + fluxHop - 1) / fluxHop))
                    break;
            } else if (c.start() + c.size + margin > there) {
                break;
            }
            if (mayStop && c.index % 1024 == 0)
                checkStop(m_stop);
            // At the end, frames read silence past n. Before the end, they read only up to what
            // has arrived.
            transform(c, last ? n : there);
        }
    }
    std::int64_t needed = there;
    // needed is the earliest sample any cursor will still read. It is negative while a frame hangs
    // over the start, so nothing is dropped then.
    for (const Cursor& c : m_cursors)
        needed = std::min(needed, c.start());
    const std::int64_t drop = needed - m_base;
    // Samples are erased only in blocks of more than 2^15, or when the whole window can go. This
    // keeps erasing rare, and the reserve made in the constructor covers the rest.
    if (drop > (1 << 15) || (drop > 0 && std::size_t(drop) == m_window.size())) {
        m_window.erase(m_window.begin(), m_window.begin() + std::ptrdiff_t(drop));
        m_base += drop;
    }
}

void Listener::transform(Cursor& c, std::int64_t end)
{
    // An FFT or buffer that is not valid adds nothing for this frame, though the cursor still
    // moves on.
    if (!c.fft->isValid() || !c.buffers->isValid())
        return;
    double* in = c.buffers->input();
    const std::int64_t start = c.start();
    // end is clamped to what the window holds.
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
    // Magnitudes are written at their bin numbers, since addOnset and compress read m[k] for bins
    // k from 1 on.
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
        // Each change frame adds one 12-class vector, bass and harmony together.
        m_chroma.push_back(both);
        break;
    }
    case Cursor::key:
        // Key frames add into running totals over the whole track.
        addPeaks(m, *c.peaks, m_bass, m_harmony);
        break;
    }
}

// A mono signal at `rate` heard for the given parts: at analysisRate as it
// is, at any other rate through the filter.
void hearMono(Listener& heard, const Sound::Channel& mono, double rate)
{
    // An empty signal goes through push() with zero frames. The right pointer is null, which marks
    // mono.
    if (rate == analysisRate && !mono.empty())
        heard.pushSignal(mono.data(), mono.size());
    else
        heard.push(mono.data(), static_cast<const double*>(nullptr), mono.size());
    heard.finish();
}

} // namespace DJ::Hearing
