#include "service/TrackFiles.h"

#include "platform/Endpoints.h"
#include "platform/FileName.h"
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
    // Each header line as a name is shown: a line break in the title or the
    // tags would end its line and begin a header line of its own.
    return QStringLiteral("Title: ") + FileName::withoutControls(clip.title) + QStringLiteral("\nTags: ")
        + FileName::withoutControls(clip.tags) + QStringLiteral("\n\n") + lyrics;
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

// A file of the track: its stem and `suffix`, in `folder`, when that is one
// plain name there (FileName's gate); else the words for why it is not.
struct FilePath {
    QString path;
    QString refused;
};

FilePath fileOf(const QString& folder, const QString& stem, const QString& suffix)
{
    const QString name = stem + suffix;
    if (const auto path = FileName::inFolder(folder, name))
        return { *path, {} };
    return { {}, QStringLiteral("\"%1\" is not a file name here: it %2").arg(name, FileName::describe(FileName::fault(name))) };
}

// The lyrics text and the timed lyrics, each when wanted.
void writeTexts(const Clip& clip, const QString& stem, const QString& folder, const QSet<Asset>& assets, const Fail& fail)
{
    auto write = [&](const QString& suffix, const QString& text, Key failure) {
        const FilePath file = fileOf(folder, stem, suffix);
        if (!file.refused.isEmpty())
            fail(failure, file.refused);
        else if (const auto error = Engine::writeIfAbsent(file.path, text))
            fail(failure, *error);
    };
    if (assets.contains(Asset::lyrics) && !clip.lyrics.isEmpty())
        write(QStringLiteral(" lyrics.txt"), lyricsText(clip), Key::trackLyricsFailed);
    if (assets.contains(Asset::lrc))
        write(QStringLiteral(".lrc"), Engine::lrc(clip.title, artist, clip.lyrics, clip.durationSeconds), Key::trackTimedLyricsFailed);
}

bool wantsArtwork(const Clip& clip, const QSet<Asset>& assets)
{
    return assets.contains(Asset::artwork) && clip.imageURL && !clip.imageURL->isEmpty();
}

FilePath artworkFile(const Clip& clip, const QString& stem, const QString& folder)
{
    return fileOf(folder, stem, QStringLiteral(".") + artworkExtension(*clip.imageURL));
}

FilePath audioFile(const QString& stem, const QString& folder) { return fileOf(folder, stem, QStringLiteral(".mp3")); }

} // namespace

Outcome fetch(Engine& engine, const Clip& clip, const QString& name, const QString& stem, const QString& folder,
              const QSet<Asset>& assets, const QString& token, const LogSink& log, const StopToken& cancel)
{
    Outcome outcome;
    const Fail fail = failer(outcome, name, log);
    if (assets.contains(Asset::audio)) {
        const FilePath file = audioFile(stem, folder);
        const DownloadOutcome got = file.refused.isEmpty()
            ? engine.downloadFile(audioSource(clip), file.path, token, cancel, 3, Engine::Expect::audio)
            : DownloadOutcome::fail(file.refused);
        outcome.audio = got.kind;
        if (got.kind == DownloadOutcome::stopped) {
            outcome.stopped = true;
            return outcome;
        }
        if (got.kind == DownloadOutcome::failed)
            fail(Key::trackMp3Failed, got.reason);
    }
    writeTexts(clip, stem, folder, assets, fail);
    if (wantsArtwork(clip, assets)) {
        const FilePath file = artworkFile(clip, stem, folder);
        const DownloadOutcome got = file.refused.isEmpty()
            ? engine.downloadFile(*clip.imageURL, file.path, token, cancel, 3, Engine::Expect::image)
            : DownloadOutcome::fail(file.refused);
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
    // A file whose name the gate refuses fails as its download would.
    const auto download = [&](const QString& source, const FilePath& file, Key failure, std::function<void()> then,
                              Engine::Expect expect) {
        auto report = reporter(failure, std::move(then));
        if (!file.refused.isEmpty()) {
            report(DownloadOutcome::fail(file.refused));
            return true;
        }
        return batch.download(source, file.path, token, std::move(report), 3, expect);
    };
    if (assets.contains(Asset::audio)) {
        // The texts follow the audio: a track is never words without sound.
        auto texts = [track, clip, stem, folder, assets, name, log] {
            writeTexts(clip, stem, folder, assets, failer(track->outcome, name, log));
        };
        going = download(audioSource(clip), audioFile(stem, folder), Key::trackMp3Failed, texts, Engine::Expect::audio);
    } else {
        writeTexts(clip, stem, folder, assets, failer(track->outcome, name, log));
    }
    if (going && wantsArtwork(clip, assets))
        going = download(*clip.imageURL, artworkFile(clip, stem, folder), Key::trackArtworkFailed, {}, Engine::Expect::image);
    if (!going)
        track->outcome.stopped = true;
    release(track);
    return going;
}

} // namespace TrackFiles
