#include "automation/PipelineRun.h"
#include "automation/PipelineRunShared.h"

#include "platform/L10n.h"
#include "platform/SafeWrite.h"
#include "platform/WritableFolder.h"
#include "service/StemRecord.h"
#include "service/TrackFiles.h"

using L10n::Key;
using PipelineRunShared::number;

void PipelineRun::read()
{
    stage(readStage, State::running);
    const PipelineConfig& config = m_settings.config;
    const Engine::Listing listing = m_engine.fetchAllClips(config.workspace, config.token, m_stop);
    const QList<Clip>& clips = listing.clips;
    if (isStopping()) {
        // Stop ended the listing: that is no fault of the service.
        stage(readStage, State::failed, L10n::tf(Key::readStopped, { number(clips.size()) }));
        return;
    }
    if (!listing.ok()) {
        stage(readStage, State::failed, listing.error->description);
        log(listing.error->description, LogLevel::error);
        return;
    }
    if (!listing.complete) {
        // A refused session is no silence: the note says what the log says.
        stage(readStage, State::failed, listing.sessionRejected.value_or(
            QStringLiteral("only ") + number(clips.size()) + QStringLiteral(" tracks read before Suno stopped responding")));
        log(L10n::t(Key::runPartialLibrary), LogLevel::error);
        return;
    }
    if (clips.isEmpty()) {
        stage(readStage, State::failed, QStringLiteral("that workspace has no tracks"));
        return;
    }
    stage(readStage, State::done, number(clips.size()) + QStringLiteral(" tracks"));
    download(clips);
}

void PipelineRun::download(const QList<Clip>& clips)
{
    stage(downloadStage, State::running);
    const PipelineConfig& config = m_settings.config;
    if (const auto failure = WritableFolder::prepare(m_root)) {
        stage(downloadStage, State::failed, *failure);
        return;
    }
    SafeWrite::sweep(m_root);

    // The folder's clip record gives every clip its stem, so a track renamed
    // by an earlier run is known by its clip, not by its title.
    TrackStems stems(m_root, onLog);
    if (const std::optional<QString> refusal = stems.refusal()) {
        // Tracks already here would be fetched again under new numbers.
        stage(downloadStage, State::failed, QStringLiteral("the folder's track record cannot be read"));
        log(*refusal, LogLevel::error);
        return;
    }
    QList<SavedTrack> saved;
    int problems = 0;
    const int count = int(clips.size());
    for (int i = 0; i < count; ++i) {
        if (isStopping())
            break;
        const Clip& clip = clips[i];
        const QString name = TrackFiles::name(clip, i + 1);
        const QString base = stems.stemFor(clip.id, name, i);
        progress(number(i + 1) + QStringLiteral(" of ") + number(count) + QStringLiteral(" — ") + name);
        const TrackFiles::Outcome outcome = TrackFiles::fetch(m_engine, clip, name, base, m_root, config.assets, config.token,
                                                              onLog, m_stop);
        problems += outcome.problems;
        if (outcome.problems > 0)
            countFailed(clip);
        stems.keep(clip.id, base);
        // Saved when its audio is on disk (or audio was not asked for). A
        // download cut off by Stop saved nothing.
        const bool saves = !config.assets.contains(Asset::audio)
            || (outcome.audio && (*outcome.audio == DownloadOutcome::downloaded || *outcome.audio == DownloadOutcome::alreadyExists));
        if (saves) {
            saved << SavedTrack { clip, base };
            m_result.savedIDs << clip.id;
        }
    }
    stems.flush();
    filesChanged();

    if (isStopping()) {
        stage(downloadStage, State::failed, QStringLiteral("stopped after ") + number(saved.size()) + QStringLiteral(" of ") + number(count));
        return;
    }
    stage(downloadStage, State::done, problems == 0
              ? number(saved.size()) + QStringLiteral(" tracks")
              : number(saved.size()) + QStringLiteral(" of ") + number(count) + QStringLiteral(", ") + number(problems) + QStringLiteral(" problem(s)"));
    // The watcher's new tracks, or a library of which some tracks were not
    // saved, are part of the folder's list, not all of it.
    m_whole = !m_settings.clips && saved.size() == count;
    runRemaining(saved);
}
