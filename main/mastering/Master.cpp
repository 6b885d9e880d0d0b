#include "mastering/Master.h"

#include "mastering/Loudness.h"
#include "platform/L10n.h"
#include "service/PlatformNames.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <cmath>

namespace Master {

Channels prepareTag(const QString& file, double rate, int channels, double level, double reference)
{
    Audio tag = read(file);
    if (tag.channels.empty() || tag.channels[0].empty())
        throw Error::veloran(3, L10n::tf(L10n::Key::wmEmptyTag, {QFileInfo(file).fileName()}));
    return prepareTag(std::move(tag.channels), tag.rate, rate, channels, level, reference);
}

Channels prepareTag(const QString& file, const Channels& track, double rate, double level)
{
    const double reference = integratedLoudness(track, rate);
    const int channels = track.empty() ? 1 : int(track.size());
    return prepareTag(file, rate, channels, level, reference);
}

int applyWatermark(const Watermark& watermark, Channels& track, double rate, std::uint64_t seed)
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

std::uint64_t watermarkSeed(const QString& source)
{
    // Seeded with 0, so the same name gives the same positions on every run.
    return std::uint64_t(qHash(QFileInfo(source).fileName(), 0));
}

Result master(const QString& source, const QString& target, double targetLUFS, double ceiling,
              Format format, const Watermark& watermark)
{
    Audio audio = read(source);
    applyWatermark(watermark, audio.channels, audio.rate, watermarkSeed(source));
    const Result result = apply(targetLUFS, ceiling, audio.channels, audio.rate);
    write(audio.channels, audio.rate, format, target);
    return result;
}

QString masteredPath(const QString& source, const QString& folder, const QString& platformName,
                     Format format)
{
    const QString stem = QFileInfo(source).completeBaseName();
    return QDir(folder).filePath(PlatformNames::masteredFileName(stem, platformName, format.ext()));
}

} // namespace Master
