#include "mastering/Master.h"

#include "audio/Loudness.h"
#include "platform/L10n.h"
#include "platform/MediaDecoder.h"
#include "service/PlatformNames.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <cmath>

namespace Master {

namespace {

// dB a lossy master is limited below its ceiling before it is encoded.
constexpr double lossyHeadroom = 0.3;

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

Result master(const QString& source, const QString& target, double targetLUFS, double ceiling,
              Format format, const Watermark& watermark, const StopToken* stop)
{
    const MP3Rate mp3Rate = MP3Rate::chosen();
    // A lossy encode can land above the ceiling: the written file is decoded
    // and checked, and when it is over, the master is made again that much
    // lower and encoded again (at most four encodes). The samples go before
    // the check, so a master never holds two copies of the track.
    constexpr int encodes = 4;
    double lowered = 0; // dB taken off after checks
    for (int round = 0;; ++round) {
        // Held in single precision: half the memory, the same arithmetic.
        FloatAudio audio = readFloat(source, stop);
        // Measured and gained as it will be written: mixed down for a format
        // of two channels at most, at a rate the format carries.
        if (format == Format::mp3 && audio.channels.size() > 2)
            audio.channels = downmixToStereo(std::move(audio.channels), audio.channelNames);
        if (const double carried = carriedRate(format, audio.rate); carried != audio.rate) {
            if (Media::convertRate(audio.channels, int(audio.rate), int(carried), stop))
                audio.rate = carried;
            checkStop(stop);
        }
        checkStop(stop);
        applyWatermark(watermark, audio.channels, audio.rate, watermarkSeed(source));
        checkStop(stop);
        // A lossy coder lifts peaks a little; limiting a lossy master that much
        // lower usually lets one encode hold the ceiling (the slow part runs once).
        const double limitAt = format.isLossless() ? ceiling : ceiling - lossyHeadroom;
        // A lossy master's reading is that of the written file, so the
        // output is not read here.
        Result result = format.isLossless() ? apply(targetLUFS, limitAt, audio.channels, audio.rate, stop)
                                            : level(targetLUFS, limitAt, audio.channels, audio.rate, stop);
        if (format.isLossless()) {
            write(audio.channels, audio.rate, format, target, audio.tags, mp3Rate, stop);
            return result;
        }
        if (lowered > 0) {
            const double gain = std::pow(10.0, -lowered / 20.0);
            for (FloatChannel& channel : audio.channels)
                for (float& sample : channel)
                    sample = float(sample * gain);
        }
        Pending pending = writePending(audio.channels, audio.rate, format, target, audio.tags, mp3Rate, stop);
        audio = FloatAudio();
        const Reading written = checkPending(pending, stop); // a failure drops the pending file
        checkStop(stop); // the last look before the target is replaced
        const double over = written.truePeak - ceiling;
        if (!(over > 0.0) || round == encodes - 1) {
            commitPending(pending);
            result.after = written;
            return result;
        }
        discardPending(pending);
        // The overshoot and a little more: the coder's own error scales with the level.
        lowered += over + 0.02;
    }
}

QString masteredPath(const QString& source, const QString& folder, const QString& platformName,
                     Format format)
{
    const QString stem = QFileInfo(source).completeBaseName();
    return QDir(folder).filePath(PlatformNames::masteredFileName(stem, platformName, format.ext()));
}

} // namespace Master
