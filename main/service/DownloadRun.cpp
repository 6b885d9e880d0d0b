#include "service/DownloadRun.h"

#include "platform/L10n.h"
#include "platform/SafeWrite.h"
#include "platform/WritableFolder.h"
#include "service/StemRecord.h"
#include "service/TrackFiles.h"

#include <vector>

using L10n::Key;

namespace {

QString number(qsizetype n) { return QString::number(n); }

} // namespace

DownloadRun::DownloadRun(Engine& engine, Config config, StopToken stop)
    : m_engine(engine)
    , m_config(std::move(config))
    , m_stop(std::move(stop))
{
}

QString DownloadRun::counterLine(int position, int count, const QString& name)
{
    return QString::number(position) + QStringLiteral(" of ") + QString::number(count) + QStringLiteral(" tracks — ") + name;
}

void DownloadRun::log(const QString& message, LogLevel level) const
{
    if (onLog)
        onLog(message, level);
}

void DownloadRun::progress(double fraction, const QString& counter) const
{
    if (onProgress)
        onProgress(fraction, counter);
}

DownloadRun::Result DownloadRun::stopped(Result result) const
{
    result.end = End::stopped;
    log(L10n::t(Key::downloadStopped), LogLevel::error);
    return result;
}

DownloadRun::Result DownloadRun::exec()
{
    Result result;
    const QString folder = m_config.destination.toLocalFile();
    const QSet<Asset>& assets = m_config.assets;

    if (const auto failure = WritableFolder::prepare(folder)) {
        log(*failure, LogLevel::error);
        return result;
    }
    SafeWrite::sweep(folder);
    // The folder's track record numbers the tracks: while it cannot be read,
    // nothing is fetched (the tracks on disk would come again, renumbered).
    TrackStems stems(folder, onLog);
    if (const std::optional<QString> refusal = stems.refusal()) {
        log(*refusal, LogLevel::error);
        return result;
    }

    const Engine::Listing listing = m_engine.fetchAllClips(m_config.workspace, m_config.token, m_stop);
    // A stop while the feed was read is a stop, whatever the listing made of it.
    if (m_stop.isStopped())
        return stopped(result);
    if (!listing.ok()) {
        log(listing.error->description, LogLevel::error);
        result.end = End::readFailed;
        return result;
    }
    const bool complete = listing.complete;
    const QList<Clip>& tracks = listing.clips;
    result.tracks = int(tracks.size());
    log(L10n::tf(Key::tracksFound, { number(tracks.size()) }), complete ? LogLevel::success : LogLevel::error);

    if (assets.isEmpty()) {
        log(L10n::t(Key::nothingTicked), LogLevel::error);
        result.end = End::nothingTicked;
        return result;
    }
    if (tracks.isEmpty()) {
        log(complete ? QStringLiteral("That workspace has no tracks.") : L10n::t(Key::noTracksRead), LogLevel::error);
        result.end = End::noTracks;
        return result;
    }

    const int count = int(tracks.size());
    bool stop = false;
    // Transfers of several tracks overlap, but what the user sees follows
    // the tracks in order: the counter names the first track not yet over
    // (so "n of count" says n - 1 tracks are whole on disk), and a track's
    // failure lines come before the counter moves past it.
    std::vector<char> over(std::size_t(count) + 1, 0);
    int counted = 0; // tracks over, in order
    const auto trackOver = [&](int n, const TrackFiles::Outcome& outcome) {
        result.problems += outcome.problems;
        if (outcome.stopped)
            stop = true;
        over[std::size_t(n)] = 1;
        while (!stop && counted < count && over[std::size_t(counted) + 1]) {
            ++counted;
            if (counted < count)
                progress(double(counted) / double(count),
                         counterLine(counted + 1, count, TrackFiles::name(tracks[counted], counted + 1)));
        }
    };
    progress(0.0, counterLine(1, count, TrackFiles::name(tracks[0], 1)));

    Engine::Batch batch(m_engine, m_stop);
    for (int n = 1; n <= count; ++n) {
        if (stop || m_stop.isStopped()) {
            stop = true;
            break;
        }
        const Clip& clip = tracks[n - 1];
        const QString name = TrackFiles::name(clip, n);
        const QString stem = stems.stemFor(clip.id, name, n - 1);
        const bool going = TrackFiles::fetch(batch, clip, name, stem, folder, assets, m_config.token, onLog,
                                             [&trackOver, n](const TrackFiles::Outcome& o) { trackOver(n, o); });
        stems.keep(clip.id, stem);
        if (!going) {
            stop = true;
            break;
        }
    }
    // A stop too waits for the transfers under way and the files handed over.
    if (!batch.finish())
        stop = true;
    // Files in place whose folder could not be synced count as the other
    // writes count such a file: a problem, told.
    for (const QString& line : batch.unsynced()) {
        ++result.problems;
        log(line, LogLevel::error);
    }
    stems.flush();

    progress(stop ? 0.0 : 1.0, QString());
    if (stop)
        return stopped(result);
    if (!complete) {
        result.end = End::incomplete;
        log(L10n::t(Key::downloadIncomplete), LogLevel::error);
    } else if (result.problems > 0) {
        result.end = End::problems;
        log(L10n::tf(Key::downloadProblems, { number(result.problems) }), LogLevel::error);
    } else {
        result.end = End::done;
        log(L10n::tf(Key::downloadDone, { number(count) }), LogLevel::success);
    }
    return result;
}
