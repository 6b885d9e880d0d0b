#include "automation/VideoStage.h"

#include "platform/DescribedFailure.h"
#include "platform/L10n.h"
#include "platform/MediaReader.h"
#include "platform/SafeWrite.h"
#include "platform/SystemError.h"
#include "platform/WritableFolder.h"
#include "service/Engine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QMetaObject>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <deque>
#include <memory>
#include <mutex>

using L10n::Key;
using State = PipelineRun::State;

namespace {

QString number(qint64 n) { return QString::number(n); }

// The length of an audio file as its container states it; 0 when it cannot
// be read.
double audioSeconds(const QString& path)
{
    Media::AudioReader reader;
    if (!reader.open(path))
        return 0;
    const double seconds = reader.duration();
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

// Where a track's video goes: its name made file-safe, as MP4.
QString videoPath(const QString& videos, const QString& name)
{
    return QDir(videos).filePath(Engine::safeName(name, QStringLiteral("video")) + QStringLiteral(".mp4"));
}

QString withoutExtension(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.left(dot) : fileName;
}

} // namespace

VideoStage::VideoStage(VideoEngine& video, StopToken stop, QObject* context)
    : m_video(video)
    , m_stop(std::move(stop))
    , m_context(context)
{
}

double VideoStage::estimate(double total, Renderer renderer)
{
    if (!std::isfinite(total) || total <= 0)
        return 0;
    return renderer == Renderer::fast ? total / 6.5 : total;
}

VideoEngine::Look VideoStage::look(const VisualizerStyle& style)
{
    VideoEngine::Look look;
    look.aspect = VideoEngine::Look::Aspect::fromRawValue(style.aspect).value_or(VideoEngine::Look::Aspect::portrait);
    return look;
}

QSet<QString> VideoStage::existingNames(const QString& videosFolder, const RunInputs& inputs)
{
    QSet<QString> names;
    const QStringList entries = QDir(videosFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                             QDir::Unsorted);
    for (const QString& name : entries)
        if (!inputs.holds(QDir(videosFolder).filePath(name)))
            names.insert(withoutExtension(name));
    return names;
}

bool VideoStage::stopping() const { return m_stop.isStopped(); }

void VideoStage::stage(State state, const QString& note)
{
    if (onStage)
        onStage(PipelineRun::videoStage, state, note);
}

void VideoStage::log(const QString& message, LogLevel level) const
{
    if (onLog)
        onLog(message, level);
}

void VideoStage::progress(const QString& line) const
{
    if (onProgress)
        onProgress(line);
}

// Starts `start` on the context's thread and waits for the value it hands to
// its callback. The wait ends at once when the run stops, and after `limit`
// when one is given; either way the answer is none, and a late answer is
// dropped.
template <typename T>
std::optional<T> VideoStage::await(const std::function<void(std::function<void(T)>)>& start,
                                   std::optional<std::chrono::milliseconds> limit) const
{
    if (!start)
        return std::nullopt;
    struct Box {
        std::mutex lock;
        bool done = false;
        std::optional<T> value;
    };
    auto box = std::make_shared<Box>();
    const StopToken gate = m_stop;
    auto answer = [box, gate](T value) {
        gate.notify([&] {
            std::lock_guard hold(box->lock);
            if (!box->done) {
                box->value = std::move(value);
                box->done = true;
            }
        });
    };
    auto isDone = [box] {
        std::lock_guard hold(box->lock);
        return box->done;
    };
    QElapsedTimer clock;
    clock.start();
    auto expired = [&] { return limit && clock.elapsed() >= limit->count(); };

    QObject* context = m_context.data();
    if (!context || QThread::currentThread() == context->thread()) {
        // On the context's own thread: the answer may come from its event loop.
        start(answer);
        if (!isDone() && !gate.isStopped()) {
            QEventLoop loop;
            QTimer tick;
            QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
                if (isDone() || gate.isStopped() || expired())
                    loop.quit();
            });
            tick.start(20);
            loop.exec();
        }
    } else {
        QMetaObject::invokeMethod(context, [start, answer] { start(answer); }, Qt::QueuedConnection);
        if (limit) {
            while (!isDone() && !gate.isStopped() && !expired())
                gate.wait(std::min<qint64>(50, std::max<qint64>(1, limit->count() - clock.elapsed())));
        } else {
            gate.waitFor([&] { return box->done; });
        }
    }
    std::lock_guard hold(box->lock);
    box->done = true; // a late answer changes nothing now
    return box->value;
}

bool VideoStage::waitUntilVisible()
{
    const std::function<bool()> canRender = website.canRender;
    for (;;) {
        const std::optional<bool> can = await<bool>([canRender](std::function<void(bool)> answer) {
            answer(canRender && canRender());
        });
        if (can.value_or(false))
            return true;
        if (stopping())
            return false;
        m_stop.wait(pausePoll.count());
        if (stopping())
            return false;
    }
}

void VideoStage::endWebsite()
{
    const std::function<void()> end = website.end;
    if (!end)
        return;
    // Hidden on the context's thread; nothing to wait for.
    QObject* context = m_context.data();
    if (!context || QThread::currentThread() == context->thread())
        end();
    else
        QMetaObject::invokeMethod(context, end, Qt::QueuedConnection);
}

// The run's work: the tracks still without a video, in order, and their
// audio and artwork found in one listing of the run folder.
struct VideoStage::Plan {
    explicit Plan(const QString& root) : listing(root) {}
    PipelineRun::Listing listing;
    std::deque<SavedTrack> pending;
    double total = 0; // seconds of audio to render
};

qint64 VideoStage::exec(const QList<SavedTrack>& saved, const QString& root)
{
    stage(State::running);
    const QString videos = QDir(root).filePath(QStringLiteral("Videos"));
    if (const auto failure = WritableFolder::prepare(videos)) {
        stage(State::failed, *failure);
        return 0;
    }
    SafeWrite::sweep(videos);

    const VisualizerStyle style = chooseStyle();
    beginRenderer(style);
    Plan plan(root);
    planRenders(saved, videos, plan);
    if (plan.pending.empty()) {
        stage(State::done, QStringLiteral("all ") + number(saved.size()) + QStringLiteral(" already rendered"));
        endWebsite();
        return 1;
    }
    log(L10n::tf(Key::videosToRender, { qlonglong(plan.pending.size()), PipelineRun::humanTime(estimate(plan.total, renderer)) })
            + QStringLiteral(" ") + L10n::t(renderer == Renderer::fast ? Key::videoMayMinimise : Key::videoKeepOnScreen),
        LogLevel::info);

    const Tally tally = renderAll(plan, look(style), videos);
    endWebsite();
    if (onFilesChanged)
        onFilesChanged();
    return conclude(tally);
}

// The look: the provider's answer, else the remembered one; the run's look
// becomes the remembered one.
VisualizerStyle VideoStage::chooseStyle()
{
    VisualizerStyle style = VisualizerStyle::remembered();
    if (styleProvider) {
        const StyleProvider provider = styleProvider;
        const auto answer = await<std::optional<VisualizerStyle>>(
            [provider](std::function<void(std::optional<VisualizerStyle>)> done) { provider(std::move(done)); }, styleWait);
        if (answer && *answer)
            style = **answer;
    }
    VisualizerStyle::setRemembered(style);
    return style;
}

void VideoStage::beginRenderer(const VisualizerStyle& style)
{
    if (renderer == Renderer::fast) {
        log(L10n::tf(Key::videoEngineAt, { style.aspect }), LogLevel::info);
        return;
    }
    const auto begin = website.begin;
    // Waited for, so the view is shown before the first render asks.
    await<bool>([begin, style](std::function<void(bool)> done) {
        if (begin)
            begin(style);
        done(true);
    });
    log(L10n::tf(Key::videoLook, { style.summary() }), LogLevel::info);
}

QString VideoStage::stemFor(const SavedTrack& track) const { return stemOf ? stemOf(track) : track.base; }

QString VideoStage::videoNameFor(const SavedTrack& track, const PipelineRun::Listing& listing) const
{
    if (const auto audio = listing.findAudio(stemFor(track)))
        return withoutExtension(QFileInfo(*audio).fileName());
    return Engine::safeName(track.clip.title, track.base);
}

// The tracks whose video is not in the folder yet (one listing of it). The
// line counts the run's own tracks that have one, not whatever else the
// folder holds.
void VideoStage::planRenders(const QList<SavedTrack>& saved, const QString& videos, Plan& plan)
{
    QStringList stems;
    stems.reserve(saved.size());
    for (const SavedTrack& track : saved)
        stems << stemFor(track);
    m_inputs = plan.listing.inputs(stems);
    const QSet<QString> existing = existingNames(videos, m_inputs);
    qlonglong rendered = 0;
    for (const SavedTrack& track : saved) {
        if (existing.contains(Engine::safeName(videoNameFor(track, plan.listing), track.base))) {
            ++rendered;
            continue;
        }
        plan.pending.push_back(track);
        // The render lasts as long as the audio it is given: the file's own
        // length, else the clip's (a track read from disk carries a stand-in
        // length there, not its own).
        const auto audio = plan.listing.findAudio(stemFor(track));
        double seconds = audio ? audioSeconds(*audio) : 0;
        if (seconds <= 0)
            seconds = track.clip.durationSeconds;
        plan.total += std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    }
    if (rendered > 0)
        log(L10n::tf(Key::videosAlreadyRendered, { rendered }), LogLevel::info);
}

// Renders the pending tracks one at a time, the stop tested before each; a
// website render refused while out of sight puts its track at the end.
VideoStage::Tally VideoStage::renderAll(Plan& plan, const VideoEngine::Look& fastLook, const QString& videos)
{
    Tally tally;
    tally.count = int(plan.pending.size());
    for (std::size_t k = 0; k < plan.pending.size(); ++k) {
        if (stopping())
            break;
        const SavedTrack track = plan.pending[k];
        Job job;
        job.name = videoNameFor(track, plan.listing);
        job.line = QStringLiteral("video ") + number(qint64(k) + 1) + QStringLiteral(" of ")
            + number(qint64(plan.pending.size())) + QStringLiteral(" — ") + job.name;
        job.index = k;
        job.count = tally.count;
        progress(job.line);
        if (onFraction)
            onFraction(double(k) / tally.count);

        const auto audio = plan.listing.findAudio(stemFor(track));
        if (!audio) {
            log(L10n::tf(Key::videoNoAudio, { L10n::isolated(job.name) }), LogLevel::error);
            ++tally.failed;
            if (onTrackFailed)
                onTrackFailed(track);
            continue;
        }
        job.audio = *audio;
        job.artwork = plan.listing.find(stemFor(track), PipelineRun::artworkExtensions());
        job.artist = PipelineRun::subtitle(track.clip.tags);

        const Result result = renderer == Renderer::fast ? renderFast(job, fastLook, videos)
                                                         : renderOnWebsite(job, videos);
        if (result == Result::stopped)
            break;
        if (result == Result::rendered) {
            ++tally.rendered;
        } else if (result == Result::failed || result == Result::refused) {
            ++tally.failed;
            if (onTrackFailed)
                onTrackFailed(track);
            if (result == Result::refused) {
                // The disk or the folder refused: the next videos would fail the same way.
                tally.refused = SystemError::describe(m_refusal.code);
                if (onRefused)
                    onRefused(m_refusal.line);
                break;
            }
        } else {
            plan.pending.push_back(track); // tried again after the others
        }
    }
    return tally;
}

bool VideoStage::replacesAnInput(const Job& job, const QString& output) const
{
    const std::optional<QString> clash = m_inputs.refusal(output);
    if (clash)
        log(L10n::tf(Key::videoFailed, { L10n::isolated(job.name), *clash }), LogLevel::error);
    return clash.has_value();
}

VideoStage::Result VideoStage::renderFast(const Job& job, const VideoEngine::Look& fastLook, const QString& videos)
{
    const QString output = videoPath(videos, job.name);
    if (replacesAnInput(job, output))
        return Result::failed;
    const QString line = job.line;
    const std::size_t k = job.index;
    const int count = job.count;
    m_video.onProgress = [this, line, k, count](double fraction) {
        progress(line + QStringLiteral(" · ") + number(qint64(std::clamp(fraction, 0.0, 1.0) * 100.0)) + QStringLiteral("%"));
        if (onFraction)
            onFraction((double(k) + std::clamp(fraction, 0.0, 1.0)) / count);
    };
    Result result = Result::failed;
    try {
        m_video.render(job.audio, job.artwork.value_or(QString()), job.name, job.artist, fastLook, output, m_stop);
        log(L10n::tf(Key::videoRendered, { L10n::isolated(QFileInfo(output).fileName()) }), LogLevel::success);
        result = Result::rendered;
    } catch (const Stopped&) {
        result = Result::stopped; // given up part way: no video, and no failure
    } catch (const VideoEngine::Failure& e) {
        const QString failed = L10n::tf(Key::videoFailed, { L10n::isolated(job.name), e.description() });
        log(failed, LogLevel::error);
        if (e.kind() == VideoEngine::Failure::writerFailed && PipelineRun::diskOrFolderError(e.code())) {
            m_refusal = Refusal { failed, e.code() };
            result = Result::refused;
        }
    } catch (const std::exception&) {
        log(L10n::tf(Key::videoFailed, { L10n::isolated(job.name), describe(std::current_exception()) }), LogLevel::error);
    }
    m_video.onProgress = nullptr;
    return result;
}

VideoStage::Result VideoStage::renderOnWebsite(const Job& job, const QString& videos)
{
    // The renderer names the file itself (the page may give it another video
    // extension) and asks the inputs again before it places it.
    if (replacesAnInput(job, videoPath(videos, job.name)))
        return Result::failed;
    const WebJob web { job.audio, job.name, job.artist, job.artwork, videos, m_inputs };
    const auto render = website.render;
    const std::optional<WebOutcome> outcome = await<WebOutcome>([render, web](std::function<void(WebOutcome)> done) {
        if (!render)
            return done(WebOutcome { std::nullopt, false, QStringLiteral("the visualizer is not available") });
        render(web, [done](const WebOutcome& o) { done(o); });
    });
    if (!outcome) // stopped while the page rendered
        return Result::stopped;
    if (outcome->file) {
        log(L10n::tf(Key::videoRendered, { L10n::isolated(QFileInfo(*outcome->file).fileName()) }), LogLevel::success);
        return Result::rendered;
    }
    if (outcome->hidden) {
        stage(State::running);
        log(L10n::t(Key::videoPaused), LogLevel::error);
        if (!waitUntilVisible())
            return Result::stopped;
        log(L10n::t(Key::videoResuming), LogLevel::success);
        return Result::retry;
    }
    log(L10n::tf(Key::videoFailed, { L10n::isolated(job.name), outcome->error }), LogLevel::error);
    return Result::failed;
}

// The stage's end from what came of its tracks.
qint64 VideoStage::conclude(const Tally& tally)
{
    const int rendered = tally.rendered, failed = tally.failed, count = tally.count;
    if (stopping()) {
        stage(State::failed, QStringLiteral("stopped after ") + number(rendered) + QStringLiteral(" of ") + number(count));
        return 0;
    }
    if (tally.refused) {
        stage(State::failed, number(rendered) + QStringLiteral(" of ") + number(count) + QStringLiteral(" rendered — ") + *tally.refused);
        return 0;
    }
    if (rendered + failed < count) {
        stage(State::failed, number(rendered) + QStringLiteral(" of ") + number(count) + QStringLiteral(" — the rest were not reached"));
        return 0;
    }
    if (rendered == 0 && failed > 0) {
        // Not one video came out: the stage failed, whatever the count.
        stage(State::failed, number(rendered) + QStringLiteral(" rendered, ") + number(failed) + QStringLiteral(" failed"));
        return 0;
    }
    stage(State::done, failed > 0 ? number(rendered) + QStringLiteral(" rendered, ") + number(failed) + QStringLiteral(" failed")
                                  : number(rendered) + QStringLiteral(" video(s)"));
    return 1;
}
