#include "service/TrackFiles.h"

#include "platform/Endpoints.h"
#include "platform/L10n.h"

#include <QDir>
#include <QUrl>

using L10n::Key;

namespace TrackFiles {

QString name(const Clip& clip, int position)
{
    return Engine::safeName(clip.title, QStringLiteral("track_") + QString::number(position));
}

QString audioSource(const Clip& clip)
{
    if (clip.audioURL && !clip.audioURL->trimmed().isEmpty())
        return *clip.audioURL;
    // The identifier comes from the feed: encoded, it can only ever name one
    // file under the media base, never another path.
    return Endpoints::mediaBase() + QString::fromLatin1(QUrl::toPercentEncoding(clip.id)) + QStringLiteral(".mp3");
}

QString artworkExtension(const QString& imageURL)
{
    if (imageURL.contains(QStringLiteral(".png")))
        return QStringLiteral("png");
    if (imageURL.contains(QStringLiteral(".webp")))
        return QStringLiteral("webp");
    return QStringLiteral("jpg");
}

QString lyricsText(const Clip& clip)
{
    QString lyrics = clip.lyrics;
    lyrics.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lyrics.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return QStringLiteral("Title: ") + clip.title + QStringLiteral("\nTags: ") + clip.tags + QStringLiteral("\n\n") + lyrics;
}

Outcome fetch(Engine& engine, const Clip& clip, const QString& name, const QString& stem, const QString& folder,
              const QSet<Asset>& assets, const QString& token, const LogSink& log, const StopToken& cancel)
{
    Outcome outcome;
    const QDir dir(folder);
    auto fail = [&](Key key, const QString& reason) {
        ++outcome.problems;
        if (log)
            log(L10n::tf(key, { L10n::isolated(name), reason }), LogLevel::error);
    };

    if (assets.contains(Asset::audio)) {
        const DownloadOutcome got = engine.downloadFile(audioSource(clip), dir.filePath(stem + ".mp3"), token, 3, Engine::Expect::audio, cancel);
        outcome.audio = got.kind;
        if (got.kind == DownloadOutcome::stopped) {
            outcome.stopped = true;
            return outcome;
        }
        if (got.kind == DownloadOutcome::failed)
            fail(Key::log43, got.reason);
    }
    if (assets.contains(Asset::lyrics) && !clip.lyrics.isEmpty()) {
        if (const auto error = Engine::writeIfAbsent(dir.filePath(stem + " lyrics.txt"), lyricsText(clip)))
            fail(Key::log44, *error);
    }
    if (assets.contains(Asset::lrc)) {
        const QString text = Engine::lrc(clip.title, artist, clip.lyrics, clip.durationSeconds);
        if (const auto error = Engine::writeIfAbsent(dir.filePath(stem + ".lrc"), text))
            fail(Key::log45, *error);
    }
    if (assets.contains(Asset::artwork) && clip.imageURL && !clip.imageURL->isEmpty()) {
        const QString target = dir.filePath(stem + "." + artworkExtension(*clip.imageURL));
        const DownloadOutcome got = engine.downloadFile(*clip.imageURL, target, token, 3, Engine::Expect::image, cancel);
        if (got.kind == DownloadOutcome::stopped) {
            outcome.stopped = true;
            return outcome;
        }
        if (got.kind == DownloadOutcome::failed)
            fail(Key::log46, got.reason);
    }
    return outcome;
}

} // namespace TrackFiles
