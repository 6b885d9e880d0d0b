#include "service/TrackFiles.h"

#include "platform/Endpoints.h"
#include "platform/L10n.h"

#include <QDir>
#include <QUrl>

#include <functional>
#include <memory>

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

using Fail = std::function<void(Key, const QString&)>;

// Counts a failed file and logs it.
Fail failer(Outcome& outcome, const QString& name, const LogSink& log)
{
    return [&outcome, name, log](Key key, const QString& reason) {
        ++outcome.problems;
        if (log)
            log(L10n::tf(key, { L10n::isolated(name), reason }), LogLevel::error);
    };
}

// The lyrics text and the timed lyrics, each when wanted.
void writeTexts(const Clip& clip, const QString& stem, const QDir& dir, const QSet<Asset>& assets, const Fail& fail)
{
    if (assets.contains(Asset::lyrics) && !clip.lyrics.isEmpty()) {
        if (const auto error = Engine::writeIfAbsent(dir.filePath(stem + " lyrics.txt"), lyricsText(clip)))
            fail(Key::trackLyricsFailed, *error);
    }
    if (assets.contains(Asset::lrc)) {
        const QString text = Engine::lrc(clip.title, artist, clip.lyrics, clip.durationSeconds);
        if (const auto error = Engine::writeIfAbsent(dir.filePath(stem + ".lrc"), text))
            fail(Key::trackTimedLyricsFailed, *error);
    }
}

bool wantsArtwork(const Clip& clip, const QSet<Asset>& assets)
{
    return assets.contains(Asset::artwork) && clip.imageURL && !clip.imageURL->isEmpty();
}

QString artworkPath(const Clip& clip, const QString& stem, const QDir& dir)
{
    return dir.filePath(stem + "." + artworkExtension(*clip.imageURL));
}

} // namespace

Outcome fetch(Engine& engine, const Clip& clip, const QString& name, const QString& stem, const QString& folder,
              const QSet<Asset>& assets, const QString& token, const LogSink& log, const StopToken& cancel)
{
    Outcome outcome;
    const QDir dir(folder);
    const Fail fail = failer(outcome, name, log);
    if (assets.contains(Asset::audio)) {
        const DownloadOutcome got
            = engine.downloadFile(audioSource(clip), dir.filePath(stem + ".mp3"), token, cancel, 3, Engine::Expect::audio);
        outcome.audio = got.kind;
        if (got.kind == DownloadOutcome::stopped) {
            outcome.stopped = true;
            return outcome;
        }
        if (got.kind == DownloadOutcome::failed)
            fail(Key::trackMp3Failed, got.reason);
    }
    writeTexts(clip, stem, dir, assets, fail);
    if (wantsArtwork(clip, assets)) {
        const DownloadOutcome got
            = engine.downloadFile(*clip.imageURL, artworkPath(clip, stem, dir), token, cancel, 3, Engine::Expect::image);
        if (got.kind == DownloadOutcome::stopped)
            outcome.stopped = true;
        else if (got.kind == DownloadOutcome::failed)
            fail(Key::trackArtworkFailed, got.reason);
    }
    return outcome;
}

bool fetch(Engine::Batch& batch, const Clip& clip, const QString& name, const QString& stem, const QString& folder,
           const QSet<Asset>& assets, const QString& token, const LogSink& log, Done done)
{
    // Shared by the reports of the track's files; the track is over when the
    // last of them and this call have let go.
    struct Track {
        Outcome outcome;
        int holds = 1;
        Done done;
    };
    auto track = std::make_shared<Track>();
    track->done = std::move(done);
    const auto release = [](const std::shared_ptr<Track>& t) {
        if (--t->holds == 0 && t->done)
            t->done(t->outcome);
    };
    const QDir dir(folder);
    const auto reporter = [track, name, log, release](Key failure, std::function<void()> then) {
        ++track->holds;
        return [track, name, log, release, failure, then](const DownloadOutcome& got) {
            if (got.kind == DownloadOutcome::stopped)
                track->outcome.stopped = true;
            else if (got.kind == DownloadOutcome::failed)
                failer(track->outcome, name, log)(failure, got.reason);
            if (then && got.kind != DownloadOutcome::stopped)
                then();
            release(track);
        };
    };

    bool going = true;
    if (assets.contains(Asset::audio)) {
        // The texts follow the audio: a track is never words without sound.
        auto texts = [track, clip, stem, dir, assets, name, log] {
            writeTexts(clip, stem, dir, assets, failer(track->outcome, name, log));
        };
        going = batch.download(audioSource(clip), dir.filePath(stem + ".mp3"), token, reporter(Key::trackMp3Failed, texts), 3,
                               Engine::Expect::audio);
    } else {
        writeTexts(clip, stem, dir, assets, failer(track->outcome, name, log));
    }
    if (going && wantsArtwork(clip, assets))
        going = batch.download(*clip.imageURL, artworkPath(clip, stem, dir), token, reporter(Key::trackArtworkFailed, {}), 3,
                               Engine::Expect::image);
    if (!going)
        track->outcome.stopped = true;
    release(track);
    return going;
}

} // namespace TrackFiles
