#pragma once
// "Render videos", the last stage of a pipeline run: one video per saved
// track in the run folder's "Videos" folder, rendered either by the app's own
// engine ("Fast", VideoEngine) or by the product site's visualizer page
// ("Website look"), which the pane owns and which lives on the main thread.
//
// exec() blocks, like the rest of the run, so it runs on the run's worker
// thread. "Fast" renders right there. The website renderer and the style
// provider belong to the main thread: the stage asks them through queued
// calls on `context`'s thread and waits for their answers in stop-aware
// slices, so a stop (the run's token) ends every wait at once and nothing
// waits on a pane that is being torn down.
//
// Tracks whose video is already in the folder are skipped (one listing of
// Videos/, taken before the first render); the others are rendered one at a
// time under the run's token, the stop tested before each. A render that the
// stop gives up part way leaves nothing behind and counts as no failure. A website render refused because the
// view is out of sight pauses the stage until it can render again (polled
// every two seconds) and puts the track at the end of the list. A "Fast"
// video whose write the disk or the folder refuses (the errno of
// VideoEngine::Failure, PipelineRun::diskOrFolderError) ends the stage there,
// failed: the next tracks would fail the same way. The website renderer
// answers no errno, so its failures count track by track. A video never
// takes the place of one of the tracks' own files (RunInputs, taken when
// the stage starts), however Videos/ leads back to them: that track fails
// with "it would replace …".
#include "automation/PipelineRun.h"
#include "platform/RunInputs.h"
#include "platform/StopToken.h"
#include "video/VideoEngine.h"
#include "video/VisualizerStyle.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QObject;

class VideoStage {
public:
    enum class Renderer { fast, website };

    // One track handed to the website renderer.
    struct WebJob {
        QString audio;
        QString title;
        QString artist;
        std::optional<QString> artwork;
        QString into; // the videos folder
        RunInputs inputs; // what the video must not replace
    };
    // What the website renderer answers: the written file, or why not.
    struct WebOutcome {
        std::optional<QString> file;
        bool hidden = false; // refused: the view is out of sight
        QString error;       // the failure's description
    };

    // The website renderer. Every function is called on the context's
    // thread (the main thread); `render` answers exactly once through its
    // callback, later or at once.
    struct Website {
        std::function<void(const VisualizerStyle&)> begin; // show the view, load the page, apply the style
        std::function<void(const WebJob&, std::function<void(const WebOutcome&)>)> render;
        std::function<bool()> canRender;
        std::function<void()> end; // hide the view (also when begin was never called)
    };

    // The look of the run: the provider's answer (callback style, on the
    // context's thread); none, or no provider: VisualizerStyle::remembered().
    using StyleProvider = std::function<void(std::function<void(std::optional<VisualizerStyle>)>)>;

    // `video` renders "Fast"; `stop` is the run's token, which every render
    // and every wait of the stage watches; `context` is the object whose
    // thread owns the website renderer and the style provider.
    VideoStage(VideoEngine& video, StopToken stop, QObject* context);

    Renderer renderer = Renderer::fast;
    StyleProvider styleProvider;
    Website website;
    // A saved track's stem after the rename stage (defaults to its base).
    std::function<QString(const SavedTrack&)> stemOf;

    // Reports, on the run's thread, in order.
    std::function<void(const QString& stage, PipelineRun::State state, const QString& note)> onStage;
    LogSink onLog;
    std::function<void(const QString& line)> onProgress;
    // How far the stage is, 0 ... 1: each video's share as it renders.
    std::function<void(double fraction)> onFraction;
    std::function<void()> onFilesChanged;
    // A track whose video did not come out (a stop is no failure).
    std::function<void(const SavedTrack&)> onTrackFailed;
    // The disk or the folder refused a video (no space, a quota, a read-only
    // file system, no permission, an I/O error): the line logged for it,
    // after that track's onTrackFailed. The stage renders nothing more and
    // fails with "k of N rendered — " and the system's words.
    std::function<void(const QString& line)> onRefused;

    // How often a paused website render asks whether it can go on.
    std::chrono::milliseconds pausePoll { 2000 };
    // How long the style provider may take before the remembered style is used.
    std::chrono::milliseconds styleWait { 30000 };

    // Renders the saved tracks' videos into root/Videos. Answers 1 when the
    // stage ended done, 0 when it failed or was stopped.
    qint64 exec(const QList<SavedTrack>& saved, const QString& root);

    // ---- Rules, public so they can be tested alone ----
    // The seconds a render of tracks lasting `total` seconds takes: a sixth
    // and a half of it for "Fast", all of it for the website. A run counts
    // each track by its audio file's length (by its clip's when the file
    // cannot be read).
    static double estimate(double total, Renderer renderer);
    // The look of "Fast" for a style: portrait unless the style names one of
    // the three shapes exactly.
    static VideoEngine::Look look(const VisualizerStyle& style);
    // The names (without extension) of every entry of a videos folder but
    // the run's inputs (a videos folder that leads back to the tracks holds
    // their audio, which is no video of theirs).
    static QSet<QString> existingNames(const QString& videosFolder, const RunInputs& inputs = {});

    // Waits until the website renderer can render: true, or false when the
    // run is stopped first. Polls every pausePoll.
    bool waitUntilVisible();

private:
    struct Plan;
    // What came of the tracks of a run.
    struct Tally {
        int rendered = 0;
        int failed = 0;
        int count = 0; // tracks to render
        std::optional<QString> refused; // the system's words for a disk or folder that refused a video
    };
    // One track to render.
    struct Job {
        QString name;  // the video's name, without extension
        QString line;  // "video k of n — name"
        std::size_t index = 0;
        int count = 0;
        QString audio;
        std::optional<QString> artwork;
        QString artist;
    };
    enum class Result { rendered, failed, refused, retry, stopped };
    // What renderFast() answered refused with: the logged line and the errno.
    struct Refusal {
        QString line;
        int code = 0;
    };

    VisualizerStyle chooseStyle();
    void beginRenderer(const VisualizerStyle& style);
    QString stemFor(const SavedTrack& track) const;
    QString videoNameFor(const SavedTrack& track, const PipelineRun::Listing& listing) const;
    void planRenders(const QList<SavedTrack>& saved, const QString& videos, Plan& plan);
    Tally renderAll(Plan& plan, const VideoEngine::Look& fastLook, const QString& videos);
    // Whether a write to `output` would replace one of the tracks' own
    // files: then the track's failure is logged with the reason.
    bool replacesAnInput(const Job& job, const QString& output) const;
    Result renderFast(const Job& job, const VideoEngine::Look& fastLook, const QString& videos);
    Result renderOnWebsite(const Job& job, const QString& videos);
    qint64 conclude(const Tally& tally);

    template <typename T>
    std::optional<T> await(const std::function<void(std::function<void(T)>)>& start,
                           std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
    void stage(PipelineRun::State state, const QString& note = {});
    void log(const QString& message, LogLevel level) const;
    void progress(const QString& line) const;
    bool stopping() const;
    void endWebsite();

    VideoEngine& m_video;
    StopToken m_stop;
    Refusal m_refusal; // of the last render that answered refused
    RunInputs m_inputs; // the tracks' own files, taken when the stage starts
    QPointer<QObject> m_context;
};
