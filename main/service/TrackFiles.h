#pragma once
// The files one downloaded track is made of, for the whole program: the
// downloader pane's run and the automation pipeline's download stage write
// the same names and contents.
//
// For the track at 1-based position n, named name(clip, n) and given a stem
// (ExistingFiles::base), the files are written in this order, each only when
// its kind is wanted and never over a file already there:
//   stem + ".mp3"          the clip's audio (audioSource)
//   stem + " lyrics.txt"   lyricsText, when the clip has lyrics
//   stem + ".lrc"          Engine::lrc of title, artist, lyrics and duration (also without lyrics)
//   stem + "." + artworkExtension   the clip's image, when it has one
#include "platform/Log.h"
#include "platform/StopToken.h"
#include "service/Engine.h"
#include "service/Records.h"

#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace TrackFiles {

// The artist named in the timed-lyrics file.
inline const QString artist = QStringLiteral("Suno AI");

// The safe title of the track at 1-based `position`; "track_<position>" when nothing is left.
QString name(const Clip& clip, int position);
// Where the audio comes from: the clip's address, else the media host + identifier + ".mp3".
QString audioSource(const Clip& clip);
// "png" when the address names ".png", else "webp" for ".webp", else "jpg".
QString artworkExtension(const QString& imageURL);
// "Title: …\nTags: …\n\n" + the lyrics, line ends as line feeds ("\r\n" → "\n");
// the title and the tags without the characters that are not shown (FileName::withoutControls).
QString lyricsText(const Clip& clip);

struct Outcome {
    bool stopped = false; // a download ended by the client's stop; later files were not tried
    int problems = 0;     // files that failed (each logged)
    // How the audio download ended; none when audio was not asked for.
    std::optional<DownloadOutcome::Kind> audio;
};

// Fetches and writes the wanted files of one track into `folder`. A failed
// file is logged as an error and counted, and the track goes on; a stopped
// download ends the track at once. Audio must begin as audio, artwork as an
// image. Blocks: call it on a worker thread.
Outcome fetch(Engine& engine, const Clip& clip, const QString& name, const QString& stem, const QString& folder,
              const QSet<Asset>& assets, const QString& token, const LogSink& log, const StopToken& cancel);
// Called once when every file of a track is in, with how the track ended.
using Done = std::function<void(const Outcome&)>;

// As fetch(), but the audio and the artwork go through `batch`, so the
// transfers of several tracks overlap. A track still lands as fetch() lands
// it: its texts are written once its audio is in place (or has failed), its
// artwork is placed after its audio, and a track whose audio was stopped gets
// neither. Failures are logged when the batch reports them. `done` is called
// once, on this thread, when the track is over: from this call, a later call
// into the batch or its finish(); its `audio` stays empty. The batch's stop
// is the track's. Answers false when a stop reached the batch, so no further
// track should begin.
bool fetch(Engine::Batch& batch, const Clip& clip, const QString& name, const QString& stem, const QString& folder,
           const QSet<Asset>& assets, const QString& token, const LogSink& log, Done done);

} // namespace TrackFiles
