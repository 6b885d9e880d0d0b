#include "automation/PipelineRun.h"
#include "automation/PipelineRunShared.h"

#include "platform/L10n.h"
#include "platform/SafeWrite.h"
#include "service/Library.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

#include <cerrno>

using L10n::Key;
using PipelineRunShared::number;

namespace {

QString withoutExtension(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.left(dot) : fileName;
}

} // namespace

// ---- Records -----------------------------------------------------------

std::optional<PipelineRun::Source> PipelineRun::sourceFromRawValue(int raw)
{
    switch (raw) {
    case 0: return Source::download;
    case 1: return Source::folder;
    case 2: return Source::selection;
    default: return std::nullopt;
    }
}

const QStringList& PipelineRun::stageOrder()
{
    static const QStringList order { readStage, downloadStage, renameStage, tagStage, masterStage, videoStage };
    return order;
}

PipelineRun::Tally PipelineRun::tally(const QHash<QString, State>& outcomes)
{
    Tally t;
    for (const QString& name : stageOrder()) {
        const auto it = outcomes.constFind(name);
        if (it == outcomes.cend())
            continue;
        switch (*it) {
        case State::done: ++t.done; break;
        case State::skipped: ++t.switchedOff; break;
        case State::failed: ++t.failed; break;
        case State::waiting:
        case State::running: break;
        }
    }
    t.notReached = int(stageOrder().size()) - (t.done + t.switchedOff + t.failed);
    return t;
}

QString PipelineRun::Tally::summary() const
{
    QStringList parts { number(done) + QStringLiteral(" done") };
    if (switchedOff > 0)
        parts << number(switchedOff) + QStringLiteral(" switched off");
    if (failed > 0)
        parts << number(failed) + QStringLiteral(" failed");
    if (notReached > 0)
        parts << number(notReached) + QStringLiteral(" not reached");
    return parts.join(QStringLiteral(", "));
}

PipelineRun::Tally PipelineRun::tally(const Result& result)
{
    Tally t = tally(result.outcomes);
    t.tracksFailed = int(result.failedTracks.size());
    t.stopped = result.stopped;
    t.why = result.why;
    return t;
}

QString PipelineRun::tracksFailedText(int count)
{
    return count == 1 ? L10n::t(Key::tracksFailedOne) : L10n::tf(Key::tracksFailedMany, { number(count) });
}

QString PipelineRun::Tally::summaryWithTracks() const
{
    if (tracksFailed <= 0)
        return summary();
    return summary() + QStringLiteral("; ") + tracksFailedText(tracksFailed);
}

QString PipelineRun::Tally::line() const
{
    if (finished())
        return QStringLiteral("Finished — ") + summaryWithTracks() + QStringLiteral(".");
    if (stopped || why.isEmpty())
        return QStringLiteral("Stopped — ") + summaryWithTracks() + QStringLiteral(".");
    return QStringLiteral("Failed — ") + summaryWithTracks() + QStringLiteral(". ") + why;
}

bool PipelineRun::diskOrFolderError(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EACCES:
    case EPERM:
    case EIO:
        return true;
    default:
        return false;
    }
}

QString PipelineRun::humanTime(double seconds)
{
    if (!std::isfinite(seconds))
        return QStringLiteral("0s");
    // Clamped to what a 64-bit count of seconds holds.
    const double limit = 9.0e18;
    const qint64 s = qint64(std::round(std::clamp(seconds, -limit, limit)));
    if (s >= 3600)
        return number(s / 3600) + QStringLiteral("h ") + number((s % 3600) / 60) + QStringLiteral("m");
    if (s >= 60)
        return number(s / 60) + QStringLiteral("m");
    return number(s) + QStringLiteral("s");
}

QString PipelineRun::subtitle(const QString& tags)
{
    const QString trimmed = tags.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("Veloran");
    QStringList pieces;
    for (const QString& raw : trimmed.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        qsizetype from = 0;
        qsizetype to = raw.size();
        auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
        while (from < to && blank(raw[from]))
            ++from;
        while (to > from && blank(raw[to - 1]))
            --to;
        pieces << raw.sliced(from, to - from);
        if (pieces.size() == 3)
            break;
    }
    return pieces.join(QStringLiteral(" · "));
}

// ---- The run ---------------------------------------------------------------

PipelineRun::PipelineRun(Engine& engine, Settings settings, Providers providers, QObject* context, StopToken stop)
    : m_engine(engine)
    , m_settings(std::move(settings))
    , m_providers(std::move(providers))
    , m_context(context)
    , m_stop(std::move(stop))
{
}

void PipelineRun::stage(const QString& name, State state, const QString& note)
{
    m_result.outcomes.insert(name, state);
    if (onStage)
        onStage(name, state, note);
    switch (state) {
    case State::running:
        m_stageReason.clear();
        break;
    case State::failed:
        // A stage that a stop cut short did not fail of itself.
        if (m_result.why.isEmpty() && !isStopping())
            m_result.why = name + QStringLiteral(": ") + (m_stageReason.isEmpty() ? note : m_stageReason);
        [[fallthrough]];
    case State::done:
    case State::skipped:
        // Every stage's end stays readable in the log, not only the last one's.
        log(name + QStringLiteral(" — ") + note, state == State::failed ? LogLevel::error : LogLevel::info);
        break;
    case State::waiting:
        break;
    }
}

void PipelineRun::trackFailed(const Clip& clip, const QString& reason)
{
    if (m_stageReason.isEmpty())
        m_stageReason = reason;
    countFailed(clip);
}

void PipelineRun::countFailed(const Clip& clip)
{
    if (m_failedIDs.contains(clip.id))
        return;
    m_failedIDs.insert(clip.id);
    m_result.failedTracks << clip.id;
    if (onTracksFailed)
        onTracksFailed(int(m_result.failedTracks.size()));
}

void PipelineRun::diskFailed(const QString& line)
{
    m_diskFailed = true;
    m_stageReason = line;
}

void PipelineRun::log(const QString& message, LogLevel level) const
{
    if (onLog)
        onLog(message, level);
}

void PipelineRun::progress(const QString& line) const
{
    if (onProgress)
        onProgress(line);
}

void PipelineRun::filesChanged() const
{
    if (onFilesChanged)
        onFilesChanged();
}

PipelineRun::Result PipelineRun::exec()
{
    m_result = Result();
    m_failedIDs.clear();
    m_whole = true;
    m_diskFailed = false;
    m_root = m_settings.config.destination.toLocalFile();
    // The save folder is made as the run starts (the checklist before it only
    // looked); a folder that cannot be made fails the stage that writes there.
    QDir().mkpath(m_root);
    run();
    m_result.stopped = isStopping();
    return m_result;
}

void PipelineRun::run()
{
    if (m_settings.clips) {
        stage(readStage, State::done, number(m_settings.clips->size()) + QStringLiteral(" new"));
        download(*m_settings.clips);
        return;
    }
    if (m_settings.source == Source::download) {
        read();
        return;
    }

    // The tracks already here are rewritten in this folder (tags, list,
    // renames): what interrupted writes left in it goes first.
    SafeWrite::sweep(m_root);
    const std::optional<TrackRef> selection = m_settings.source == Source::selection
        ? ask<TrackRef>(m_providers.selection) : std::nullopt;
    QStringList unusable;
    const QList<SavedTrack> tracks = tracksOnDisk(m_root, m_settings.source, selection, &unusable);
    stage(readStage, State::skipped, QStringLiteral("using files already here"));
    // What no path can name stays out of the run, and the log says so, as
    // the files pane does. A selected track is one the pane could show.
    if (m_settings.source == Source::folder) {
        const Library::LeftOut left = Library::leftOut(unusable);
        if (!left.summary.isEmpty())
            log(left.summary, LogLevel::warning);
        for (const QString& line : left.lines)
            log(line, LogLevel::warning);
    }
    if (tracks.isEmpty()) {
        stage(downloadStage, State::failed, m_settings.source == Source::selection
                  ? QStringLiteral("no track is selected in Files")
                  : QStringLiteral("no tracks in ") + QFileInfo(m_root).fileName());
        return;
    }
    stage(downloadStage, State::skipped, number(tracks.size()) + QStringLiteral(" already here"));
    // The folder's tracks keep the places its list gives them, a "This
    // folder" run's as much as a selected track's; new ones are appended.
    m_whole = false;
    runRemaining(tracks);
}

void PipelineRun::runRemaining(const QList<SavedTrack>& saved)
{
    // After a stop, or a stage that the disk or the folder refused, no
    // further stage starts: they count as not reached.
    auto over = [this] { return isStopping() || m_diskFailed; };
    if (over())
        return;
    m_placement.reset();
    if (!m_whole && !saved.isEmpty()) {
        QString unreadable;
        m_placement = placeInFolder(saved, &unreadable);
        if (!unreadable.isEmpty()) {
            // The folder's list is there but cannot be read: the tracks'
            // places in it are not known, so none is renamed, numbered or
            // written as if they were, and the list is left as it is.
            // The stage's line in the log gives the reason; only a run that
            // downloaded has downloads to speak of.
            const QString line = QString::fromLatin1(Library::trackListName) + QStringLiteral(": ") + unreadable;
            diskFailed(line);
            stage(renameStage, State::failed, line);
            if (m_settings.source == Source::download)
                log(L10n::tf(Key::namingKeptOriginal, { L10n::isolated(QFileInfo(m_root).fileName()) }), LogLevel::info);
            return;
        }
    }
    const QStringList stems = renameTracks(saved);
    if (over())
        return;
    tagTracks(saved, stems);
    if (over())
        return;
    masterTracks(saved);
    if (over())
        return;
    renderVideos(saved);
}

QString PipelineRun::stemOf(const SavedTrack& track) const
{
    return m_result.renamedStems.value(track.base, track.base);
}

QStringList PipelineRun::stemsOf(const QList<SavedTrack>& saved) const
{
    QStringList stems;
    stems.reserve(saved.size());
    for (const SavedTrack& track : saved)
        stems << stemOf(track);
    return stems;
}

QString PipelineRun::displayName(const SavedTrack& track, const Listing& listing) const
{
    if (const auto audio = listing.findAudio(stemOf(track)))
        return withoutExtension(QFileInfo(*audio).fileName());
    return Engine::safeName(track.clip.title, track.base);
}

bool PipelineRun::opens(const QString& name, bool on, const QList<SavedTrack>& saved, const QString& verb)
{
    if (!on) {
        stage(name, State::skipped, QStringLiteral("turned off"));
        return false;
    }
    if (saved.isEmpty()) {
        stage(name, State::skipped, QStringLiteral("nothing downloaded to ") + verb);
        return false;
    }
    stage(name, State::running);
    return true;
}
