/*
 * Chooses where copies of a voice tag start in a track, mixes those copies into audio buffers, and
 * levels a decoded tag against the track. tagHits needs only frame counts. stamp takes each buffer
 * with the track frame it starts at, so a track handled block by block still gets every copy,
 * including one that straddles two blocks. prepareTag gives the tag the track's rate, channel
 * count and loudness; stamp adds the tag as it is given.
 */
#include "mastering/Watermark.h"

#include "audio/Loudness.h"
#include "audio/Resample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace Master {

using namespace Sound;

namespace {

// Whole frames in `seconds` at `rate` (0 for a rate that is not a positive
// number).
std::int64_t framesIn(double seconds, double rate)
{
    const double frames = seconds * rate;
    // The negated tests also send a NaN rate or duration to 0. The cap just below the int64
    // maximum keeps the cast defined for huge products.
    if (!(rate > 0.0) || !(frames > 0.0))
        return 0;
    return frames < 9e18 ? std::int64_t(frames) : std::numeric_limits<std::int64_t>::max();
}

} // namespace

TagHits tagHits(const Placement& placement, std::int64_t trackFrames, std::int64_t tagFrames, double rate,
                std::uint64_t seed)
{
    TagHits hits;
    if (trackFrames <= tagFrames || tagFrames < 1)
        return hits;
    const std::int64_t span = trackFrames - tagFrames; // last frame where a whole tag still fits

    switch (placement.kind) {
    case Placement::Kind::everySeconds: {
        // The first copy one interval in; copies never overlap.
        const std::int64_t interval = std::max(framesIn(double(placement.count), rate), tagFrames);
        for (std::int64_t pos = interval; pos <= span; pos += interval)
            hits.push_back(pos);
        break;
    }
    case Placement::Kind::scattered: {
        const std::int64_t interval = std::max(framesIn(double(placement.count), rate), tagFrames);
        if (span < interval)
            break;
        // Knuth's MMIX linear congruential generator, modulo 2^64.
        constexpr std::uint64_t multiplier = 0x5851f42d4c957f2dULL;
        constexpr std::uint64_t increment = 0x14057b7ef767814fULL;
        // The seed is mixed in once before the loop, so seed 0 still starts from a nonzero state;
        // each step then draws from the state's top 31 bits.
        std::uint64_t state = seed * multiplier + increment;
        for (std::int64_t pos = interval; pos <= span; pos += interval) {
            state = state * multiplier + increment;
            const double u = double(state >> 33) / 2147483648.0; // [0, 1)
            // With u in [0, 1), each shift stays within ±30 % of the interval. The clamp keeps a
            // shifted copy inside 0..span, and the sort keeps the hits ascending.
            const auto jitter = std::int64_t((u - 0.5) * double(interval) * 0.6);
            hits.push_back(std::clamp(pos + jitter, std::int64_t(0), span));
        }
        std::sort(hits.begin(), hits.end());
        break;
    }
    case Placement::Kind::timesAcross: {
        const std::int64_t n = placement.count;
        if (n < 1)
            break;
        // Three copies over a span of 1000 give step 250 and hits at 250, 500 and 750. A span
        // under n + 1 frames gives step 0, so a single copy goes in the middle.
        const std::int64_t step = span / (n + 1);
        if (step < 1) {
            hits.push_back(span / 2);
            break;
        }
        for (std::int64_t k = 1; k <= n; ++k)
            hits.push_back(k * step);
        break;
    }
    case Placement::Kind::startAndEnd: {
        // One second in from either end, or half the free span on a short track.
        const std::int64_t e = std::min(span / 2, framesIn(1.0, rate));
        hits.push_back(e);
        if (span - e != e)
            hits.push_back(span - e);
        break;
    }
    }
    return hits;
}

namespace {

template <typename Set>
void stampInto(Set& buffer, const Channels& tag, const TagHits& hits, std::int64_t bufferStart)
{
    using Sample = typename Set::value_type::value_type;
    if (tag.empty() || tag[0].empty() || buffer.empty() || hits.empty())
        return;
    const std::int64_t bufferFrames = std::int64_t(buffer[0].size());
    const std::int64_t tagFrames = std::int64_t(tag[0].size());
    const std::size_t tagChannels = tag.size();

    for (const std::int64_t h : hits) {
        // The part of this copy inside the buffer.
        const std::int64_t from = std::max(h, bufferStart);
        const std::int64_t to = std::min(h + tagFrames, bufferStart + bufferFrames);
        if (from >= to)
            continue;
        for (std::size_t c = 0; c < buffer.size(); ++c) {
            const Channel& source = tag[c % tagChannels];
            auto& target = buffer[c];
            const std::int64_t length = std::int64_t(source.size());
            const std::int64_t targetLength = std::int64_t(target.size());
            for (std::int64_t i = from; i < to; ++i) {
                const std::int64_t j = i - h;           // in the tag
                const std::int64_t k = i - bufferStart; // in the buffer
                if (j >= length || k >= targetLength)
                    continue;
                // Linear fade over the first and last 220 frames of the copy.
                const double ramp = std::min(double(std::min(length - 1 - j, j)) / 220.0, 1.0);
                // The sum is converted back to the buffer's sample type, so a float buffer rounds
                // each result to single precision.
                target[std::size_t(k)] = Sample(target[std::size_t(k)] + ramp * source[std::size_t(j)]);
            }
        }
    }
}

} // namespace

void stamp(Channels& buffer, const Channels& tag, const TagHits& hits, std::int64_t bufferStart)
{
    stampInto(buffer, tag, hits, bufferStart);
}

void stamp(FloatChannels& buffer, const Channels& tag, const TagHits& hits, std::int64_t bufferStart)
{
    stampInto(buffer, tag, hits, bufferStart);
}

Channels prepareTag(Channels tag, double tagRate, double rate, int channels, double level, double reference)
{
    if (tag.empty() || tag[0].empty())
        return tag;
    const std::size_t want = std::size_t(std::max(channels, 1));

    // resample consumes tagRate / rate samples per output sample. A 44 100 Hz tag for a 48 000 Hz
    // track uses ratio 0.91875 and comes out about 9 % longer.
    if (std::abs(tagRate - rate) > 0.5)
        for (Channel& c : tag)
            c = resample(std::move(c), tagRate / rate);

    if (tag.size() < want) {
        const std::size_t have = tag.size();
        Channels matched(want);
        for (std::size_t i = 0; i < want; ++i)
            matched[i] = tag[i % have];
        tag = std::move(matched);
    } else if (tag.size() > want) {
        tag.resize(want);
    }

    // Measured after resampling and channel matching, at the track's rate, so the scale fits the
    // tag as it will be mixed.
    const double loudness = integratedLoudness(tag, rate);
    if (!std::isfinite(reference) || !std::isfinite(loudness))
        return tag; // a silent or too-short tag or track: mixed as it is
    // Level -18 with reference -14 asks for -32 LUFS, so a tag measured at -20 is scaled by
    // 10^(-12/20), about 0.251.
    const double scale = std::pow(10.0, (level + reference - loudness) / 20.0);
    for (Channel& c : tag)
        for (double& s : c)
            s *= scale;
    return tag;
}

} // namespace Master
