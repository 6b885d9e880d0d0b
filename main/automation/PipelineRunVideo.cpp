#include "automation/PipelineRun.h"
#include "automation/PipelineRunShared.h"

#include "automation/VideoStage.h"

void PipelineRun::renderVideos(const QList<SavedTrack>& saved)
{
    if (!m_settings.video || !videoEngine) {
        stage(videoStage, State::skipped, QStringLiteral("turned off"));
        return;
    }
    // An empty list goes to the stage all the same ("all 0 already rendered").
    VideoStage videos(*videoEngine, m_stop, m_context);
    videos.stemOf = [this](const SavedTrack& track) { return stemOf(track); };
    videos.onStage = [this](const QString& name, State state, const QString& note) { stage(name, state, note); };
    videos.onLog = onLog;
    videos.onProgress = onProgress;
    videos.onFraction = [this](double fraction) {
        if (onStageFraction)
            onStageFraction(videoStage, fraction);
    };
    videos.onFilesChanged = onFilesChanged;
    videos.onTrackFailed = [this](const SavedTrack& track) { countFailed(track.clip); };
    // A refused video is the stage's reason, as a refused master or tag is.
    videos.onRefused = [this](const QString& line) { diskFailed(line); };
    if (setUpVideo)
        setUpVideo(videos);
    videos.exec(saved, m_root);
}
