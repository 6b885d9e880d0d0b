#pragma once
// One download of the user's library (or of one workspace) into the save
// folder: a write test (WritableFolder), the removal of transfers a crash left behind, the
// folder's track record (a run into a folder whose record cannot be read
// ends there), the feed read, then for each track in the order read its audio, lyrics text,
// timed lyrics and artwork under the track's stem (TrackStems: a clip keeps
// its stem across runs), skipping whatever is already on disk, and a
// one-line summary. The transfers of a few tracks overlap (Engine::Batch),
// yet each track lands whole and in order: its texts and artwork only with or
// after its audio, the counter line naming the first track not yet over, and
// a track's failure lines before the counter moves past it.
//
// exec() blocks until the run is over, so the owner calls it on a worker
// thread (a run host's). It reports through onLog and onProgress, called on
// that thread. The run stops when the stop token it was made with (the run
// host's, for the run) is raised, from any thread: the feed read and a
// transfer in flight are cut off at once (a partial file never takes the
// target's name), and no further track is begun.
//
// The files of each track are those of TrackFiles, which the automation
// pipeline's download stage writes too.
#include "platform/Log.h"
#include "platform/StopToken.h"
#include "service/Engine.h"
#include "service/Records.h"

#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class DownloadRun {
public:
    struct Config {
        QString workspace;    // empty: the whole library
        QSet<Asset> assets;   // the kinds of file to fetch
        QString token;        // the session token at the start of the run
        QUrl destination;     // the save folder
    };

    // How a run ended. Only the last four write a summary line.
    enum class End { setupFailed, readFailed, nothingTicked, noTracks, stopped, incomplete, problems, done };

    struct Result {
        End end = End::setupFailed;
        int tracks = 0;   // tracks read
        int problems = 0; // files that failed
        // Whether the run got as far as its summary (and so may have changed the folder).
        bool hasSummary() const { return end == End::stopped || end == End::incomplete || end == End::problems || end == End::done; }
    };

    // fraction 0…1 and the counter line ("3 of 40 tracks — Name"; empty leaves it).
    using ProgressCallback = std::function<void(double fraction, const QString& counter)>;

    // The engine is used, not owned; its onLog and tokenProvider are the
    // owner's. The run watches `stop`, and nothing else stops it.
    DownloadRun(Engine& engine, Config config, StopToken stop);

    LogSink onLog;
    ProgressCallback onProgress;

    Result exec();

    // The counter line of the progress card ("3 of 40 tracks — Name").
    static QString counterLine(int position, int count, const QString& name);

private:
    void log(const QString& message, LogLevel level) const;
    void progress(double fraction, const QString& counter) const;
    Result stopped(Result result) const;

    Engine& m_engine;
    Config m_config;
    StopToken m_stop;
};
