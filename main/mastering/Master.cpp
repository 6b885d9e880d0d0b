#include "mastering/Master.h"

#include "mastering/TrackStore.h"

#include "audio/Loudness.h"
#include "audio/PeakCheck.h"
#include "platform/L10n.h"
#include "platform/MediaDecoder.h"
#include "service/PlatformNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace Master {

using namespace Sound;

namespace {

// dB a lossy master is limited below its ceiling before it is encoded.
constexpr double lossyHeadroom = 0.3;

// Encodes of a master at most, each checked from its file.
constexpr int encodes = 4;

// dB taken off a track whose checked peak stands `peak` over a `limit`: the
// overshoot and a hair more, so the rounding of the samples written keeps it
// under (nothing when it is not over).
double trimFor(double peak, double limit)
{
    return peak > limit ? peak - limit + 0.005 : 0.0;
}

// The extra dB taken off, beside the overshoot, after encode `round` (0 to
// 2) was over the ceiling: a coder's own error scales with the level, and
// grows with each encode so the last one holds.
double overStep(int round)
{
    return 0.02 * std::pow(4.0, round);
}

Error overCeiling(double ceiling, double peak)
{
    return Error::veloran(3, QString::asprintf("Could not hold the master under its ceiling of %.1f dBTP (it "
                                               "measured %.2f dBTP).",
                                               ceiling, peak));
}

} // namespace

Channels prepareTag(const QString& file, double rate, int channels, double level, double reference)
{
    Audio tag = read(file);
    if (tag.channels.empty() || tag.channels[0].empty())
        throw Error::veloran(3, L10n::tf(L10n::Key::wmEmptyTag, {L10n::isolated(QFileInfo(file).fileName())}));
    return prepareTag(std::move(tag.channels), tag.rate, rate, channels, level, reference);
}

Channels prepareTag(const QString& file, const Channels& track, double rate, double level)
{
    const double reference = integratedLoudness(track, rate);
    const int channels = track.empty() ? 1 : int(track.size());
    return prepareTag(file, rate, channels, level, reference);
}

namespace {

template <typename Set>
int watermarkInto(const Watermark& watermark, Set& track, double rate, std::uint64_t seed)
{
    if (!watermark.isUsable() || track.empty() || track[0].empty())
        return 0;
    const double reference = integratedLoudness(track, rate);
    Channels tag;
    try {
        tag = prepareTag(watermark.file, rate, int(track.size()), watermark.level, reference);
    } catch (const Error&) {
        return 0; // no tag, the master goes on without one
    }
    if (tag.empty() || tag[0].empty())
        return 0;
    const TagHits hits = tagHits(watermark.placement, std::int64_t(track[0].size()),
                                 std::int64_t(tag[0].size()), rate, seed);
    stamp(track, tag, hits, 0);
    return int(hits.size());
}

} // namespace

int applyWatermark(const Watermark& watermark, Channels& track, double rate, std::uint64_t seed)
{
    return watermarkInto(watermark, track, rate, seed);
}

int applyWatermark(const Watermark& watermark, FloatChannels& track, double rate, std::uint64_t seed)
{
    return watermarkInto(watermark, track, rate, seed);
}

std::uint64_t watermarkSeed(const QString& source)
{
    // Seeded with 0, so the same name gives the same positions on every run.
    return std::uint64_t(qHash(QFileInfo(source).fileName(), 0));
}

namespace {

Error cannotPrepare() { return Error::veloran(3, QStringLiteral("Could not prepare the mastered audio.")); }

std::vector<const float*> planesOf(const FloatChannels& set)
{
    std::vector<const float*> planes;
    for (const FloatChannel& c : set)
        planes.push_back(c.data());
    return planes;
}

// A stored track: its samples, rate, tags and reading, and a gain that is
// applied as it is read until a pass stores it.
struct Track {
    std::unique_ptr<TrackStore> store;
    double rate = 0;
    Tags tags;
    Reading reading;
    std::optional<double> gain;

    // Hands each block, in order, to `use(first frame, block)`; `use` may
    // change the block, which is then put back when `putBack`.
    template <typename Use>
    void eachBlock(Use&& use, const StopToken* stop, bool putBack = false)
    {
        FloatChannels block;
        for (std::int64_t k = 0; k < store->blocks(); ++k) {
            checkStop(stop);
            store->read(k, block);
            if (gain)
                for (FloatChannel& channel : block)
                    for (float& sample : channel)
                        sample = float(sample * *gain);
            use(k * TrackStore::blockFrames, block);
            if (putBack)
                store->write(k, block);
        }
        if (putBack)
            gain.reset();
    }
};

// The stored track mixed down to two channels for MP3 and brought to a rate
// the format carries, into a new store, measured: the samples downmixToStereo()
// and Media::convertRate() make of the whole track.
Track convertedTrack(Track from, const std::vector<QByteArray>& names, Format format, const QString& target,
                     const StopToken* stop)
{
    const bool mix = format == Format::mp3 && from.store->channels() > 2;
    const int channels = mix ? 2 : from.store->channels();
    const int fromRate = int(from.rate), toRate = int(carriedRate(format, from.rate));
    Track to;
    to.store = std::make_unique<TrackStore>(target, channels);
    to.rate = fromRate == toRate ? from.rate : double(toRate);
    to.tags = std::move(from.tags);
    std::vector<std::unique_ptr<Media::RateStream>> streams;
    if (fromRate != toRate)
        for (int c = 0; c < channels; ++c)
            if (!streams.emplace_back(std::make_unique<Media::RateStream>(fromRate, toRate, true))->isValid())
                throw cannotPrepare();
    // The length the new rate calls for: what the resampler makes past it is
    // cut, what it falls short is silence.
    const auto wanted = fromRate == toRate ? from.store->frames()
                                           : std::int64_t(std::llround(double(from.store->frames()) * toRate / fromRate));
    LoudnessMeter meter(channels, to.rate);
    FloatChannels ready(static_cast<std::size_t>(channels)); // converted, not stored yet
    const auto storeReady = [&](std::size_t count) {
        count = std::size_t(std::min<std::int64_t>(std::int64_t(count), wanted - to.store->frames()));
        const std::vector<const float*> planes = planesOf(ready);
        to.store->append(planes.data(), count);
        meter.add(planes.data(), count, stop);
        for (FloatChannel& c : ready)
            c.erase(c.begin(), c.begin() + std::ptrdiff_t(std::min(count, c.size())));
    };
    from.eachBlock(
        [&](std::int64_t, FloatChannels& block) {
            FloatChannels set = mix ? downmixToStereo(std::move(block), names) : std::move(block);
            if (streams.empty()) {
                ready = std::move(set);
                storeReady(ready[0].size());
                return;
            }
            for (int c = 0; c < channels; ++c)
                if (!streams[std::size_t(c)]->push(set[std::size_t(c)].data(), set[std::size_t(c)].size(),
                                                   ready[std::size_t(c)]))
                    throw cannotPrepare();
            std::size_t count = ready[0].size();
            for (const FloatChannel& c : ready)
                count = std::min(count, c.size());
            storeReady(count);
        },
        stop);
    for (std::size_t c = 0; c < streams.size(); ++c) {
        std::size_t length = 0;
        if (!streams[c]->finish(ready[c], &length))
            throw cannotPrepare();
    }
    if (!streams.empty()) {
        const auto rest = std::size_t(std::max<std::int64_t>(wanted - to.store->frames(), 0));
        for (FloatChannel& c : ready)
            c.resize(rest, 0.0f);
        storeReady(rest);
    }
    to.store->seal();
    to.reading = meter.reading(stop);
    return to;
}

// The source decoded into a store beside the target and measured: mixed
// down for a format of two channels at most, at a rate the format carries.
Track decodeTrack(const QString& source, const QString& target, Format format, const StopToken* stop)
{
    Track track;
    std::unique_ptr<LoudnessMeter> meter;
    bool asDecoded = false;
    FloatAudio about;
    readFloatInRuns(
        source,
        [&](double rate, int channels, const float* const* planes, std::size_t frames) {
            if (!track.store) {
                track.store = std::make_unique<TrackStore>(target, channels);
                track.rate = rate;
                asDecoded = !(format == Format::mp3 && channels > 2) && carriedRate(format, rate) == rate;
                if (asDecoded)
                    meter = std::make_unique<LoudnessMeter>(channels, rate);
            }
            checkStop(stop);
            track.store->append(planes, frames);
            if (meter)
                meter->add(planes, frames);
        },
        &about, stop);
    track.store->seal();
    track.tags = std::move(about.tags);
    if (!asDecoded)
        return convertedTrack(std::move(track), about.channelNames, format, target, stop);
    track.reading = meter->reading(stop);
    return track;
}

// Mixes the voice tag into the stored track as applyWatermark() mixes it
// into a track in memory, and measures the track again.
void watermarkTrack(Track& track, const Watermark& watermark, std::uint64_t seed, const StopToken* stop)
{
    if (!watermark.isUsable())
        return;
    const int channels = track.store->channels();
    Channels tag;
    try {
        tag = prepareTag(watermark.file, track.rate, channels, watermark.level, track.reading.integrated);
    } catch (const Error&) {
        return; // no tag, the master goes on without one
    }
    if (tag.empty() || tag[0].empty())
        return;
    const TagHits hits = tagHits(watermark.placement, track.store->frames(), std::int64_t(tag[0].size()), track.rate,
                                 seed);
    if (hits.empty())
        return;
    LoudnessMeter meter(channels, track.rate);
    track.eachBlock(
        [&](std::int64_t first, FloatChannels& block) {
            stamp(block, tag, hits, first);
            meter.add(planesOf(block).data(), block[0].size(), stop);
        },
        stop, true);
    track.reading = meter.reading(stop);
}

// The steps of levelling a stored track, each one pass over it. The gain is
// applied as the next pass reads; each limiter pass puts its result back.
class StoreSteps final : public LevelSteps {
public:
    StoreSteps(Track& track, const StopToken* stop) : m_track(track), m_stop(stop) {}

    Reading measure() override { return m_track.reading; }
    void gain(double factor) override { m_track.gain = factor; }
    double peakDB() override
    {
        LoudnessMeter meter(channels(), m_track.rate, LoudnessMeter::truePeak);
        m_track.eachBlock(
            [&](std::int64_t, FloatChannels& block) { meter.add(planesOf(block).data(), block[0].size(), m_stop); },
            m_stop);
        return meter.peakDB(m_stop);
    }
    double limit(double threshold) override
    {
        LimiterStream limiter(channels(), threshold, m_track.rate);
        LoudnessMeter meter(channels(), m_track.rate, LoudnessMeter::truePeak);
        // The limited samples go back block by block, behind the reading.
        FloatChannels out(std::size_t(channels()), FloatChannel(std::size_t(TrackStore::blockFrames)));
        std::int64_t filled = 0, next = 0;
        const auto flush = [&] {
            for (FloatChannel& c : out)
                c.resize(std::size_t(filled));
            m_track.store->write(next++, out);
            filled = 0;
        };
        const LimiterStream::Emit take = [&](const float* const* planes, std::size_t frames) {
            meter.add(planes, frames, m_stop);
            for (std::size_t done = 0; done < frames;) {
                const auto n = std::size_t(std::min<std::int64_t>(TrackStore::blockFrames - filled,
                                                                  std::int64_t(frames - done)));
                for (std::size_t c = 0; c < out.size(); ++c)
                    std::copy(planes[c] + done, planes[c] + done + n, out[c].begin() + filled);
                filled += std::int64_t(n);
                done += n;
                if (filled == TrackStore::blockFrames)
                    flush();
            }
        };
        m_track.eachBlock(
            [&](std::int64_t, FloatChannels& block) { limiter.add(planesOf(block).data(), block[0].size(), take); },
            m_stop);
        limiter.finish(take);
        if (filled > 0)
            flush();
        m_track.gain.reset();
        checkStop(m_stop);
        return meter.peakDB(m_stop);
    }
    Reading measure(double knownTruePeakDB) override
    {
        LoudnessMeter meter(channels(), m_track.rate, LoudnessMeter::loudness);
        m_track.eachBlock(
            [&](std::int64_t, FloatChannels& block) { meter.add(planesOf(block).data(), block[0].size(), m_stop); },
            m_stop);
        return meter.reading(knownTruePeakDB);
    }

private:
    int channels() const { return m_track.store->channels(); }

    Track& m_track;
    const StopToken* m_stop;
};

// The stored track's true peak as PeakCheck finds it (PeakCheck.h).
double checkedPeak(Track& track, const StopToken* stop)
{
    PeakCheck check(track.store->channels(), track.rate);
    track.eachBlock([&](std::int64_t, FloatChannels& block) { check.add(planesOf(block).data(), block[0].size(), stop); },
                    stop);
    return check.peakDB();
}

// Encodes the stored track into a temporary beside the target, each sample
// times `extra` when there is one.
Pending encodeTrack(Track& track, const QString& target, Format format, MP3Rate mp3Rate,
                    std::optional<double> extra, const StopToken* stop)
{
    PendingWriter writer(target, format, track.rate, track.store->channels(), track.tags, mp3Rate);
    track.eachBlock(
        [&](std::int64_t, FloatChannels& block) {
            if (extra)
                for (FloatChannel& channel : block)
                    for (float& sample : channel)
                        sample = float(sample * *extra);
            const std::vector<const float*> planes = planesOf(block);
            writer.write(planes.data(), block[0].size());
        },
        stop);
    return writer.finish();
}

} // namespace

Result master(const QString& source, const QString& target, double targetLUFS, double ceiling,
              Format format, const Watermark& watermark, const StopToken* stop)
{
    const MP3Rate mp3Rate = MP3Rate::chosen();
    // The track is held on disk beside the target, in single precision, and
    // every step is a pass over it (measured as it is decoded, mixed and
    // converted), so memory does not grow with its length.
    Track track = decodeTrack(source, target, format, stop);
    checkStop(stop);
    watermarkTrack(track, watermark, watermarkSeed(source), stop);
    checkStop(stop);
    // A lossy coder lifts peaks a little; limiting a lossy master that much
    // lower usually lets one encode hold the ceiling (the slow part runs once).
    const double limitAt = format.isLossless() ? ceiling : ceiling - lossyHeadroom;
    StoreSteps steps(track, stop);
    Result result = level(targetLUFS, limitAt, steps, false);
    // The limiter's meter reads the inter-sample peaks of high-frequency
    // content low (by half a dB on a decoded AAC): the levelled track is
    // checked more closely, and trimmed under the limit where it stands over.
    double lowered = trimFor(checkedPeak(track, stop), limitAt);
    // Every master is then encoded, read back and checked: when the file is
    // over the ceiling (a lossy coder lifting peaks), it is encoded again
    // that much lower. A master over its ceiling is never written.
    for (int round = 0;; ++round) {
        const std::optional<double> extra
            = lowered > 0 ? std::optional<double>(std::pow(10.0, -lowered / 20.0)) : std::nullopt;
        Pending pending = encodeTrack(track, target, format, mp3Rate, extra, stop);
        const Reading written = checkPending(pending, stop); // a failure drops the pending file
        checkStop(stop); // the last look before the target is replaced
        const double over = written.truePeak - ceiling;
        if (!(over > 0.0)) {
            commitPending(pending);
            result.after = written;
            return result;
        }
        discardPending(pending);
        if (round == encodes - 1)
            throw overCeiling(ceiling, written.truePeak);
        lowered += over + overStep(round);
    }
}

QString masteredPath(const QString& source, const QString& folder, const QString& platformName,
                     Format format)
{
    const QString stem = QFileInfo(source).completeBaseName();
    return QDir(folder).filePath(PlatformNames::masteredFileName(stem, platformName, format.ext()));
}

} // namespace Master
