#pragma once
// One run of the automation pipeline: read the library (or take the tracks
// already in the save folder), download, rename to a naming pattern, write
// tags, master a copy, render videos — one stage after the other, one track
// at a time, in the order of stageOrder().
//
// exec() blocks until the run is over, so the owner calls it on a worker
// thread, as a download run is called. It reports through onStage, onLog,
// onProgress and onFilesChanged, called on that thread in the order things
// happen; a pane queues them to the main thread (same receiver, so in order).
//
// What lives on the main thread (the naming pattern, the mastering choice,
// the selected track, the session's save folder) is asked through Providers:
// each answer is fetched by a queued call on `context`'s thread and awaited;
// the wait ends at once when the run is stopped, and the stage then takes its
// fallback. Without a context (or when exec() runs on the context's thread)
// the providers are called directly. What a provider throws, exec() throws.
//
// Stopping: the run has one StopToken, handed in by its owner (a run host's
// token) and handed on to everything it calls: the library read and the
// downloads, each track's master, each video. A stop gives up the track in
// hand (its old files stay as they were). The download loop, the tag loop,
// the master loop and the video loop test the token before each track; the
// rename stage does not. A stage that a stop cuts short, before a track or
// inside one, fails with "stopped after k of N", and no later stage starts.
//
// A stage whose writes the disk or the folder refuses (no space, a quota, a
// read-only file system, no permission, an I/O error) ends there: the next
// tracks would fail the same way. It fails with that reason, no later stage
// starts, and the run reads "Failed — …". A track whose own content fails (a
// broken source) counts as failed and the next track follows.
//
// Files: a downloaded track keeps its stem through the folder's clip record
// (TrackStems), so a second run over the same folder fetches nothing, even
// after the rename stage gave the tracks new names: the rename moves a
// track's files whole or not at all (TrackNamer::perform, no-replace renames,
// the record following every track it moves, its master copies and videos
// with it). Tracklist.txt and the tag's track numbers describe the folder's
// whole list: a run over tracks already on disk (the selected track, the
// whole folder) or over some new ones (the watcher's) keeps the order the
// list records, updates the tracks' lines and appends new ones; a run over
// the whole folder also drops the lines of tracks that are no longer there.
#include "automation/PipelineConfig.h"
#include "audio/AudioFile.h"
#include "mastering/Platforms.h"
#include "platform/Log.h"
#include "platform/RunInputs.h"
#include "platform/StopToken.h"
#include "platform/TrackRef.h"
#include "service/Engine.h"
#include "service/Records.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QObject;
class VideoEngine;
class VideoStage;

// A track the later stages work on: the clip and the stem of its files in
// the run's folder. A track read from disk has the clip "local:" + stem.
struct SavedTrack {
    Clip clip;
    QString base;
    friend bool operator==(const SavedTrack&, const SavedTrack&) = default;
};

class PipelineRun {
public:
    // Where the tracks come from; the raw values are the source picker's segments.
    enum class Source { download = 0, folder = 1, selection = 2 };
    static std::optional<Source> sourceFromRawValue(int raw);

    // A stage's state as the run reports it (the pane shows it as a StageState).
    enum class State { waiting, running, done, failed, skipped };

    // The six stage names, in run order; fixed English texts that identify the stages.
    static const QStringList& stageOrder();
    static inline const QString readStage = QStringLiteral("Read the library");
    static inline const QString downloadStage = QStringLiteral("Download assets");
    static inline const QString renameStage = QStringLiteral("Rename to your scheme");
    static inline const QString tagStage = QStringLiteral("Write tags");
    static inline const QString masterStage = QStringLiteral("Master audio");
    static inline const QString videoStage = QStringLiteral("Render videos");

    struct Settings {
        Source source = Source::download;
        PipelineConfig config;
        bool rename = true;
        bool tags = true;
        bool master = true;
        bool video = true;
        // The library watcher's new tracks: the library is not read, these
        // are downloaded and run through the ticked stages.
        std::optional<QList<Clip>> clips;
    };

    using MasteringChoice = std::pair<Master::Platform, Sound::Format>;
    struct Providers {
        std::function<std::optional<QString>()> naming;             // pattern id; none: "clean"
        std::function<std::optional<MasteringChoice>()> mastering;  // none: first platform, WAV 24-bit
        std::function<std::optional<TrackRef>()> selection;         // the track selected in Files
        std::function<QUrl()> saveFolder;                           // the session's save folder (tag album)
    };

    // The counts of a finished run and its summary line.
    struct Tally {
        int done = 0;
        int switchedOff = 0;
        int failed = 0;
        int notReached = 0;
        int tracksFailed = 0; // distinct tracks that failed in any stage
        bool stopped = false; // Stop cut the run short
        QString why;          // what made it fail: "<stage>: <reason>"
        // "4 done, 1 switched off, 1 failed"; "0 done" always leads.
        QString summary() const;
        // summary(), then "; " and how many tracks failed when any did:
        // "4 done, 2 switched off; 2 tracks failed".
        QString summaryWithTracks() const;
        // "Finished — …." when no stage failed and everything was reached;
        // else "Stopped — …." when Stop cut it short; else "Failed — …." and
        // why. The dots stand for summaryWithTracks().
        QString line() const;
        bool finished() const { return failed == 0 && notReached == 0; }
        // finished(), and no track failed either: the one end told as a success.
        bool clean() const { return finished() && tracksFailed == 0; }
    };
    static Tally tally(const QHash<QString, State>& outcomes);
    // "1 track failed", "2 tracks failed" (in the interface's language).
    static QString tracksFailedText(int count);

    struct Result {
        QHash<QString, State> outcomes;
        QStringList savedIDs;                 // the download stage's saved tracks, in order
        QHash<QString, QString> renamedStems; // base → the stem its files have after the rename stage
        bool stopped = false;                 // Stop was pressed before the run ended
        QString why;                          // the first failure: "<stage>: <reason>"
        // The clips (by id) of the tracks that failed in any stage — a file
        // that did not download, a rename, tag, master or video that did
        // not come out — each once, in the order they first failed.
        QStringList failedTracks;
    };
    // tally() of the outcomes, with the run's stop and the reason it failed.
    static Tally tally(const Result& result);

    // The engine is used, not owned; its onLog and tokenProvider are the
    // owner's. `stop` is the run's token (a run host's); without one the run
    // has a token of its own, which stop() raises.
    PipelineRun(Engine& engine, Settings settings, Providers providers = {}, QObject* context = nullptr,
                StopToken stop = {});

    std::function<void(const QString& stage, State state, const QString& note)> onStage;
    LogSink onLog;
    std::function<void(const QString& line)> onProgress;
    // How far a long stage (the videos) is within itself, 0 ... 1.
    std::function<void(const QString& stage, double fraction)> onStageFraction;
    std::function<void()> onFilesChanged;
    // The number of distinct tracks failed so far, each time it grows.
    std::function<void(int count)> onTracksFailed;

    // The video stage's renderer ("Fast"), which renders under the run's
    // token. Without one the stage is reported "turned off". setUpVideo gives
    // the stage its renderer choice, style provider and website renderer
    // before it runs.
    VideoEngine* videoEngine = nullptr;
    std::function<void(VideoStage&)> setUpVideo;

    Result exec();
    // Raises the run's token. Any thread.
    void stop() const { m_stop.stop(); }
    bool isStopping() const { return m_stop.isStopped(); }
    const StopToken& stopToken() const { return m_stop; }

    // Whether a write that failed with the system error `err` failed for the
    // disk or the folder (ENOSPC, EDQUOT, EROFS, EACCES, EPERM, EIO) rather
    // than for the one file.
    static bool diskOrFolderError(int err);

    // ---- The pieces, public so that their rules can be tested alone ----

    // The tracks with audio in `folder` (Library::read order); for the
    // selection source only the one whose name is the selection's (none: none).
    // Titles from the lyrics sidecar's "Title:" line, else the stem without
    // its track number; lyrics and tags from the sidecar. `unusable`, when
    // given, receives the track files of the folder that no path can name
    // (Library::Contents::unusableFiles).
    static QList<SavedTrack> tracksOnDisk(const QString& folder, Source source, const std::optional<TrackRef>& selection,
                                          QStringList* unusable = nullptr);

    // A folder's file names, listed once and searched by stem and extension.
    class Listing {
    public:
        explicit Listing(const QString& folder);
        // The first file, in listing order, whose stem is `stem` exactly and
        // whose extension (lower case) is one of `extensions`.
        std::optional<QString> find(const QString& stem, const QStringList& extensions) const;
        // The track's audio: of the files whose stem is `stem` exactly and
        // whose extension is one of audioExtensions(), the first in listing
        // order of the kinds a download gives (mp3, wav, m4a); only when
        // there is none, the first of the others (flac, ogg, aac). A track
        // kept as "Song.mp3" beside a "Song.flac" is its MP3, whatever
        // order the folder lists them in.
        std::optional<QString> findAudio(const QString& stem) const;
        // findAudio() and find() with artworkExtensions(), from one look-up of `stem`.
        struct Found {
            std::optional<QString> audio;
            std::optional<QString> artwork;
        };
        Found findTrack(const QString& stem) const;
        const QStringList& names() const { return m_names; }
        // The files that belong to the track `base` (belongsTo), in listing order.
        QStringList belonging(const QString& base) const;
        // belonging() of each of `bases`, from one pass over the names.
        QList<QStringList> belonging(const QStringList& bases) const;
        // What a stage reads of the tracks `stems`, which none of its
        // outputs may replace: every file that belongs to one of them (its
        // audio of any kind, artwork, lyrics) but a video, which the run
        // makes of a track and does not read. Taken by identity now.
        RunInputs inputs(const QStringList& stems) const;

    private:
        // The first name with the stem, as a position in m_names plus one;
        // the next ones follow through m_nextWithStem (-1 ends).
        const int* firstWithStem(QStringView stem) const;

        QString m_folder;
        QStringList m_names;
        // Built on first use: name without extension (a view into m_names,
        // which never changes) → first position; each position → the next
        // one with the same stem, in listing order.
        mutable std::optional<QHash<QStringView, int>> m_byStem;
        mutable std::vector<int> m_nextWithStem;
    };
    // The audio kinds of a track: those the folder listing takes as tracks
    // (Library's audio extensions: mp3, wav, m4a, flac, ogg, aac), so that
    // every track the listing finds has its audio found.
    static const QStringList& audioExtensions();
    static const QStringList& artworkExtensions(); // jpg, jpeg, png, webp

    // Whether `fileName` is one of the files of the track `base`: the stem
    // alone, the stem and one extension, or its lyrics sidecar.
    static bool belongsTo(const QString& fileName, const QString& base);
    // The new stems of the saved list for `names`: made file-safe ("Track n"
    // when nothing is left) and numbered " (2)", " (3)"… against earlier ones
    // in any letter case.
    static QStringList newStems(const QStringList& names);
    // "Tracklist.txt": "%02d. name" per line, line feeds between (none after
    // the last), atomically replaced.
    static std::optional<QString> writeTracklist(const QStringList& names, const QString& folder);
    // The bytes of that file for `names`.
    static QByteArray tracklistText(const QStringList& names);
    // The names "Tracklist.txt" lists, in order, without their numbers;
    // nothing when the folder has no such file or it cannot be read. Lines
    // end at a line feed or a CR LF; a line break at the end of the file
    // ends the last line, and a blank line names no track. Only a regular
    // file is read: a list that is there but is not one (a link, a pipe),
    // or cannot be read, gives nothing and `unreadable` receives why.
    static std::optional<QStringList> readTracklist(const QString& folder, QString* unreadable = nullptr);

    // A run over some of a folder's tracks keeps the folder's whole track
    // list: its tracks take their own lines, new ones are added at the end.
    struct Placement {
        QStringList names;    // the whole list
        QList<int> positions; // each track's line in it (from 0)
    };
    // `names`: the folder's list as it stands; `stems`: the run's tracks'
    // stems. A track's line is the one whose name gave its stem (newStems
    // of the list, exactly, else in any letter case); a track without one
    // is appended under its stem.
    static Placement place(QStringList names, const QStringList& stems);

    // "1h 2m", "2m", "45s" for a number of seconds, rounded half away from zero.
    static QString humanTime(double seconds);
    // The first three style tags joined by " · "; "Veloran" without any.
    static QString subtitle(const QString& tags);

private:
    void stage(const QString& name, State state, const QString& note = {});
    void log(const QString& message, LogLevel level) const;
    void progress(const QString& line) const;
    void filesChanged() const;

    void run();
    void read();
    void download(const QList<Clip>& clips);
    void runRemaining(const QList<SavedTrack>& saved);
    // The folder's track list with a partial run's tracks placed in it
    // (`unreadable` as for readTracklist).
    Placement placeInFolder(const QList<SavedTrack>& saved, QString* unreadable) const;
    // Starts stage `name` over the downloaded tracks, or marks it skipped
    // when it is turned off or nothing was downloaded to `verb`; answers
    // whether it runs.
    bool opens(const QString& name, bool on, const QList<SavedTrack>& saved, const QString& verb);
    // Returns each track's stem once the stage is over (stemsOf), in order.
    QStringList renameTracks(const QList<SavedTrack>& saved);
    void tagTracks(const QList<SavedTrack>& saved, const QStringList& stems);
    void masterTracks(const QList<SavedTrack>& saved);
    void renderVideos(const QList<SavedTrack>& saved);
    QString stemOf(const SavedTrack& track) const;
    QStringList stemsOf(const QList<SavedTrack>& saved) const; // stemOf of each, in order
    QString displayName(const SavedTrack& track, const Listing& listing) const;

    template <typename T>
    std::optional<T> ask(const std::function<std::optional<T>()>& provider) const;

    // The failure of `clip`'s track in the stage under way: the first one
    // is the stage's reason should it fail; the track counts once among the
    // run's failed tracks, whichever stages it fails in.
    void trackFailed(const Clip& clip, const QString& reason);
    // Counts `clip`'s track among the failed ones (once).
    void countFailed(const Clip& clip);
    // The disk or the folder refused the stage's writes: `line` (the logged
    // line) is the stage's reason, and the run ends after the stage.
    void diskFailed(const QString& line);

    Engine& m_engine;
    Settings m_settings;
    QString m_stageReason;
    Providers m_providers;
    QPointer<QObject> m_context;
    StopToken m_stop;
    bool m_diskFailed = false; // a stage ended on a disk or folder failure
    QString m_root;
    Result m_result;
    QSet<QString> m_failedIDs; // m_result.failedTracks, for looking up
    // Whether the run's tracks are the whole library (else its track list
    // and numbers come from the folder's list, m_placement).
    bool m_whole = true;
    std::optional<Placement> m_placement;
};
