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

namespace {

// The files of one track; audio and artwork through `batch` when there is
// one (their failures counted into `later`), else fetched here.
Outcome fetchFiles(Engine& engine, Engine::Batch* batch, int* later, const Clip& clip, const QString& name,
                   const QString& stem, const QString& folder, const QSet<Asset>& assets, const QString& token,
                   const LogSink& log, const StopToken& cancel)
{
    Outcome outcome;
    const QDir dir(folder);
    auto fail = [&](Key key, const QString& reason) {
        ++outcome.problems;
        if (log)
            log(L10n::tf(key, { L10n::isolated(name), reason }), LogLevel::error);
    };
    // Answers false when the download was stopped.
    auto download = [&](const QString& source, const QString& target, Engine::Expect expect, Key failure) {
        if (batch) {
            auto report = [log, name, failure, later](const DownloadOutcome& got) {
                if (got.kind != DownloadOutcome::failed)
                    return;
                ++*later;
                if (log)
                    log(L10n::tf(failure, { L10n::isolated(name), got.reason }), LogLevel::error);
            };
            return batch->download(source, target, token, report, 3, expect, cancel);
        }
        const DownloadOutcome got = engine.downloadFile(source, target, token, 3, expect, cancel);
        if (expect == Engine::Expect::audio)
            outcome.audio = got.kind;
        if (got.kind == DownloadOutcome::failed)
            fail(failure, got.reason);
        return got.kind != DownloadOutcome::stopped;
    };

    if (assets.contains(Asset::audio)
        && !download(audioSource(clip), dir.filePath(stem + ".mp3"), Engine::Expect::audio, Key::log43)) {
        outcome.stopped = true;
        return outcome;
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
        if (!download(*clip.imageURL, target, Engine::Expect::image, Key::log46))
            outcome.stopped = true;
    }
    return outcome;
}

} // namespace

Outcome fetch(Engine& engine, const Clip& clip, const QString& name, const QString& stem, const QString& folder,
              const QSet<Asset>& assets, const QString& token, const LogSink& log, const StopToken& cancel)
{
    return fetchFiles(engine, nullptr, nullptr, clip, name, stem, folder, assets, token, log, cancel);
}

Outcome fetch(Engine::Batch& batch, int& problems, const Clip& clip, const QString& name, const QString& stem,
              const QString& folder, const QSet<Asset>& assets, const QString& token, const LogSink& log,
              const StopToken& cancel)
{
    return fetchFiles(batch.engine(), &batch, &problems, clip, name, stem, folder, assets, token, log, cancel);
}

} // namespace TrackFiles
