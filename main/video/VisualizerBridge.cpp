/*
 * Drives a web visualizer page to turn one audio file into a video file in a chosen folder. render
 * waits for the hidden page to load. startExport then hands the audio and optional artwork to the
 * page, reads back the decoded duration and wraps the page's export function so its progress can
 * be polled, and exportStarted launches the export. While it runs, a one-second timer (watch)
 * polls that progress, checks the window stays on screen and enforces a deadline, and onDownload
 * catches the page's video download into a temporary file that is then moved onto the target.
 * Every path ends in finish, which calls the stored callback once, bumps the render counter so
 * late callbacks of that render return, and reloads the page after a failed export.
 */
#include "video/VisualizerBridge.h"

#include "platform/Endpoints.h"
#include "platform/FileHandover.h"
#include "platform/HiddenPage.h"
#include "platform/PageFunction.h"
#include "platform/SafeWrite.h"
#include "platform/SiteRules.h"
#include "platform/WebProfile.h"
#include "service/Engine.h"
#include "service/Library.h"
#include "ui/Theme.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// The push waits up to 15 s for the page to decode the audio, after the
// page has read the file.
constexpr std::chrono::milliseconds pushTimeout { 120000 };
// Limit given to PageFunction::call for the style script and the wrap script.
constexpr std::chrono::milliseconds scriptTimeout { 15000 };
// Limit for one state poll; while a poll is outstanding no other is sent (m_stateAsked).
constexpr std::chrono::milliseconds stateTimeout { 5000 };
// Polling period of watch, so the hidden-window and deadline checks run at most once a second.
constexpr int watchIntervalMs = 1000;
// After the page reports settled, how long a download has to begin before the render is judged to
// have produced nothing.
constexpr int settleGraceMs = 3000;

} // namespace

// The bridge's page: the site only in the main frame, no windows, media
// without a gesture, alerts recorded instead of shown.
class VisualizerPage : public QWebEnginePage {
public:
    // The page uses the shared profile, so downloads of other pages on that profile also reach
    // onDownload, which filters them by page.
    VisualizerPage(VisualizerBridge* bridge)
        : QWebEnginePage(WebProfile::shared(), bridge)
        , m_bridge(bridge)
    {
        // Without this, media started by script rather than by a click would not play, and the
        // page is driven only by script here.
        settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
    {
        // The page receives the user's audio: its main frame stays on the site.
        if (!isMainFrame)
            return true;
        // about: URLs such as about:blank are allowed too; any other main-frame URL off the site
        // is refused.
        return SiteRules::isSitePage(url) || url.scheme() == QLatin1String("about");
    }

    // The alert text is kept instead of shown; watch and the settle timer use the last one as the
    // failure reason when the page gives none, and exportStarted clears it.
    void javaScriptAlert(const QUrl&, const QString& message) override { m_bridge->m_lastAlert = message; }
    // Every confirm dialog is answered with cancel, without being shown.
    bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
    // Returning null refuses any popup or new window the page tries to open.
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    // Not owned: the bridge is passed as the page's Qt parent, so it outlives the page.
    VisualizerBridge* m_bridge;
};

// Kinds that carry their own text return detail; timedOut rounds seconds down, e.g. 183.7 reads
// "183s"; the rest use fixed wording.
QString VisualizerBridge::Failure::text() const
{
    switch (kind) {
    case Kind::renderFailed:
    case Kind::unreadableAudio:
    case Kind::pageError:
        return detail;
    case Kind::timedOut:
        return QStringLiteral("The render did not finish within %1s and was abandoned.")
            .arg(qint64(std::floor(seconds)));
    case Kind::notLoaded:
        return QStringLiteral("Could not load the visualizer from ") + Endpoints::siteHost() + QStringLiteral(".");
    case Kind::hidden:
        return QStringLiteral("The window was hidden or covered, which freezes the video frames. Bring the "
                              "Automater back on screen to carry on.");
    case Kind::noOutput:
        return QStringLiteral("The render finished but produced no file.");
    case Kind::settledWithoutOutput:
        return QStringLiteral("The visualizer stopped without producing a video.");
    }
    // Reached only for a kind value outside the listed cases.
    return {};
}

VisualizerBridge::VisualizerBridge(QWidget* parent)
    : QWidget(parent)
{
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::bg());
    setPalette(pal);

    m_web = new QWebEngineView(this);
    m_page = new VisualizerPage(this);
    m_page->setBackgroundColor(Theme::bg());
    // The hidden-page helper gets the page before the view does and runs its loading; its settled
    // signal feeds onLoaded below.
    m_hidden = new HiddenPage(path(), m_page, this);
    m_web->setPage(m_page);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_web);

    // Started only by exportStarted; stopped by finish or by watch itself.
    m_watch = new QTimer(this);
    m_watch->setInterval(watchIntervalMs);
    connect(m_watch, &QTimer::timeout, this, &VisualizerBridge::watch);
    // Every finished load, good or not, reaches onLoaded, which reapplies the stored style on
    // success.
    connect(m_hidden, &HiddenPage::settled, this, &VisualizerBridge::onLoaded);
    // Every download of the shared profile arrives here, including other pages' downloads;
    // onDownload filters them.
    connect(WebProfile::shared(), &QWebEngineProfile::downloadRequested, this, &VisualizerBridge::onDownload);
}

VisualizerBridge::~VisualizerBridge()
{
    // Cut first so no download request reaches the bridge while it is being torn down.
    disconnect(WebProfile::shared(), nullptr, this, nullptr);
    // A download still running is cancelled and its claimed temporary released, as finish does.
    if (m_download)
        m_download->cancel();
    if (!m_temporary.isEmpty())
        SafeWrite::release(m_temporary);
}

void VisualizerBridge::warmUp() { m_hidden->warmUp(); }

bool VisualizerBridge::canRender() const
{
    // Shown, with every ancestor up to the window.
    if (!isVisible())
        return false;
    // window() is the top-level widget containing this one; minimising it hides the bridge too.
    const QWidget* top = window();
    if (top->isMinimized())
        return false;
    // The window system shows some of it. (X11 does not report a window
    // covered by another one as unexposed.)
    const QWindow* handle = top->windowHandle();
    // A window with no native handle yet counts as not on screen, so rendering is refused.
    return handle && handle->isExposed();
}

// ---- Scripts ---------------------------------------------------------------

const QString& VisualizerBridge::applyScript()
{
    // Runs with aspect, theme, wave, background and branding as named arguments (see applyNow).
    // Each setter runs only if the page defines it, and its errors are swallowed; the two fields
    // get a bubbling change event so the page's own listeners react as if the user picked the
    // value. Missing elements are skipped.
    static const QString script = QStringLiteral(R"JS(
try { if (typeof setVizAspect === 'function') setVizAspect(aspect); } catch (e) {}
try { if (typeof setVizTheme === 'function') setVizTheme(theme); } catch (e) {}
try { if (typeof setVizWave === 'function') setVizWave(wave); } catch (e) {}
const set = (id, value) => {
  const el = document.getElementById(id);
  if (!el) return;
  el.value = value;
  el.dispatchEvent(new Event('change', { bubbles: true }));
};
set('vizBgStyle', background);
set('vizBranding', branding);
return true;
)JS");
    return script;
}

const QString& VisualizerBridge::pushScript()
{
    // Runs through FileHandover::push with audioUrl and artUrl bound to the offers. It then polls
    // the player every 100 ms for a finite duration; after 15 s it resolves 0, which startExport
    // treats as a decode failure. The length mode is forced to full when the page defines it.
    static const QString script = QStringLiteral(R"JS(
await push('vizImageInput', artUrl, 'cover.jpg', 'image/jpeg');
await push('vizAudioInput', audioUrl, filename, 'audio/mpeg');
const player = document.getElementById('vizAudioPlayer');
const began = Date.now();
const duration = await new Promise((resolve) => {
  const check = () => {
    if (player && player.readyState >= 1 && isFinite(player.duration)) return resolve(player.duration);
    if (Date.now() - began > 15000) return resolve(0);
    setTimeout(check, 100);
  };
  check();
});
document.getElementById('vizTitle').value = title;
document.getElementById('vizArtist').value = artist;
if (typeof vizLengthModeVal !== 'undefined') vizLengthModeVal = 'full';
return duration;
)JS");
    return script;
}

const QString& VisualizerBridge::wrapScript()
{
    // Replaces exportVisualizerVideo with a wrapper that records running, settled or error in
    // window.__vlRender; the __vlWrapped flag keeps a later call from wrapping the wrapper again.
    // The state is reset to idle on every call, so a state left by an earlier render on the same
    // page is not read as this one's.
    static const QString script = QStringLiteral(R"JS(
if (!window.__vlWrapped) {
  window.__vlWrapped = true;
  const kept = window.exportVisualizerVideo;
  window.exportVisualizerVideo = async function (...args) {
    window.__vlRender = { state: 'running', message: '' };
    try {
      await kept.apply(this, args);
      window.__vlRender = { state: 'settled', message: '' };
    } catch (e) {
      window.__vlRender = { state: 'error', message: String(e && e.message || e) };
    }
  };
}
window.__vlRender = { state: 'idle', message: '' };
return true;
)JS");
    return script;
}

const QString& VisualizerBridge::stateScript()
{
    // Answers "state|message", e.g. "error|no codec" splits in watch into state error and message
    // no codec; "unknown|" when the wrapper never ran.
    static const QString script = QStringLiteral(
        "return window.__vlRender ? window.__vlRender.state + '|' + window.__vlRender.message : 'unknown|';");
    return script;
}

// ---- The look --------------------------------------------------------------

void VisualizerBridge::apply(const VisualizerStyle& style)
{
    // Stored even when not applied, so the last style wins when the page loads.
    m_style = style;
    // Applied once the page is there; a load under way or to come applies
    // the last style when it ends (onLoaded).
    if (m_hidden->state() == HiddenPage::State::loaded)
        applyNow();
}

void VisualizerBridge::applyNow()
{
    // No style has been given yet, so there is nothing to push.
    if (!m_style)
        return;
    const QJsonObject args { { QStringLiteral("aspect"), m_style->aspect },
                             { QStringLiteral("theme"), m_style->theme },
                             { QStringLiteral("wave"), m_style->wave },
                             { QStringLiteral("background"), m_style->background },
                             { QStringLiteral("branding"), m_style->branding } };
    // The answer is ignored; a failed style call does not affect renders.
    PageFunction::call(m_page, applyScript(), args, this, [](const PageResult&) {}, scriptTimeout);
}

void VisualizerBridge::onLoaded(bool ok)
{
    // After a failed load the style stays stored for the next load.
    if (ok)
        applyNow();
}

// ---- Rendering -------------------------------------------------------------

void VisualizerBridge::render(const QString& audio, const QString& title, const QString& artist,
                              const std::optional<QString>& artwork, const QString& into, Done done, RunInputs inputs)
{
    // One render at a time; a second caller is answered at once with a failure and the running
    // render is untouched.
    if (m_done) {
        done({ std::nullopt, Failure { Failure::Kind::renderFailed, QStringLiteral("A render is already under way."), 0 } });
        return;
    }
    m_done = std::move(done);
    m_inputs = std::move(inputs);
    // Callbacks capture this id and return once m_render has moved on, which finish does by
    // incrementing it.
    const quint64 id = ++m_render;
    QPointer<VisualizerBridge> self(this);
    m_hidden->whenLoaded(this, [self, id, audio, title, artist, artwork, into](bool loaded) {
        // The QPointer makes the callback return if the bridge was destroyed before the page
        // finished loading.
        if (!self || self->m_render != id || !self->m_done)
            return;
        if (!loaded)
            return self->finish({ std::nullopt, Failure { Failure::Kind::notLoaded, {}, 0 } });
        if (!self->canRender())
            return self->finish({ std::nullopt, Failure { Failure::Kind::hidden, {}, 0 } });
        self->startExport(audio, title, artist, artwork, into);
    });
}

void VisualizerBridge::startExport(const QString& audio, const QString& title, const QString& artist,
                                   const std::optional<QString>& artwork, const QString& into)
{
    // Only the name part, e.g. "/music/a.mp3" gives "a.mp3"; it names the file inside the page and
    // prefixes error messages.
    const QString fileName = QFileInfo(audio).fileName();
    // The user's audio goes to a page of the site only.
    if (!SiteRules::isSitePage(m_page->url()))
        return finish({ std::nullopt,
                        Failure { Failure::Kind::renderFailed, QStringLiteral("The visualizer page is not on the site."), 0 } });
    // The files are opened now and handed over as the page reads them.
    const FileHandover::Offer audioOffer = FileHandover::offer(audio, m_page->url(), pushTimeout);
    if (!audioOffer.ok())
        return finish({ std::nullopt, Failure { Failure::Kind::unreadableAudio, fileName + QStringLiteral(": ") + audioOffer.error, 0 } });
    // Artwork that cannot be read, or is no picture the app reads (an SVG
    // under a picture's name): the video is made without.
    const FileHandover::Offer artOffer = artwork ? FileHandover::offerPicture(*artwork, m_page->url(), pushTimeout)
                                                 : FileHandover::Offer {};
    // The audio and artwork URLs are not in args; FileHandover::push binds them from the offers
    // under audioUrl and artUrl.
    const QJsonObject args { { QStringLiteral("filename"), fileName },
                             { QStringLiteral("title"), title },
                             { QStringLiteral("artist"), artist } };
    const quint64 id = m_render;
    // Built from a name Engine::safeName derives from the title, with ".mp4" appended in the into
    // folder; onDownload may swap the suffix.
    const QString target = QDir(into).filePath(Engine::safeName(title, QStringLiteral("video")) + QStringLiteral(".mp4"));
    FileHandover::push(
        m_page, pushScript(), args,
        { { QStringLiteral("audioUrl"), audioOffer }, { QStringLiteral("artUrl"), artOffer } }, this,
        [this, id, fileName, target, into](const PageResult& r) {
            // The push answers asynchronously, so a render that finished or was replaced meanwhile
            // drops the answer.
            if (m_render != id || !m_done)
                return;
            if (!r.ok())
                return finish({ std::nullopt, Failure { Failure::Kind::pageError, r.error, 0 } });
            // A non-number answer counts as 0.
            const double duration = r.value.isDouble() ? r.value.toDouble() : 0;
            // The negated test also rejects NaN, since NaN > 0 is false; 0 is what the page
            // returns when the player never reported a duration.
            if (!(duration > 0) || !std::isfinite(duration))
                return finish({ std::nullopt,
                                Failure { Failure::Kind::renderFailed,
                                          fileName + QStringLiteral(" did not decode in the visualizer"), 0 } });
            // Kept on the bridge because exportStarted, watch and onDownload read them later.
            m_target = target;
            m_folder = into;
            m_duration = duration;
            // The wrap answer is not inspected; the export begins once the call answers.
            PageFunction::call(
                m_page, wrapScript(), {}, this,
                [this, id](const PageResult&) {
                    // Checked again, since finish may have ended the render while the wrap ran.
                    if (m_render == id && m_done)
                        exportStarted(m_duration);
                },
                scriptTimeout);
        },
        pushTimeout);
}

void VisualizerBridge::exportStarted(double duration)
{
    // The folder must exist before the download claims its temporary beside the target.
    QDir().mkpath(m_folder);
    // Alerts from before this export are forgotten so they are not taken as its failure reason.
    m_lastAlert.reset();
    m_clock.start();
    // Audio length plus grace, e.g. 180.5 s of audio with a 60 s grace gives 240500 ms on m_clock.
    m_deadlineMs = qint64(duration * 1000.0) + qint64(m_grace.count());
    m_exporting = true;
    m_settling = false;
    m_stateAsked = false;
    m_watch->start();
    const quint64 id = m_render;
    QPointer<VisualizerBridge> self(this);
    // The export runs on; only an error in starting it is reported here.
    m_page->runJavaScript(QStringLiteral("(function () { try { exportVisualizerVideo(); return ''; } "
                                         "catch (e) { return String(e && e.message || e) || 'error'; } })()"),
                          QWebEngineScript::MainWorld, [self, id](const QVariant& v) {
                              // Also guarded on m_exporting, since finish may have run before this
                              // answer.
                              if (!self || self->m_render != id || !self->m_exporting)
                                  return;
                              const QString error = v.toString();
                              if (!error.isEmpty())
                                  self->finish({ std::nullopt, Failure { Failure::Kind::renderFailed, error, 0 } });
                          });
}

void VisualizerBridge::watch()
{
    // A tick queued before finish stops the timer here.
    if (!m_exporting || !m_done) {
        m_watch->stop();
        return;
    }
    // Once the page said it settled, a download under way decides (see
    // below), within the deadline.
    if (m_settling) {
        // Once settled, hiding the window no longer fails the render; only a download running past
        // the deadline does, and without a download the settle timer decides.
        if (m_download && m_clock.elapsed() > m_deadlineMs)
            finish({ std::nullopt,
                     Failure { Failure::Kind::timedOut, {}, m_duration + double(m_grace.count()) / 1000.0 } });
        return;
    }
    if (!canRender())
        return finish({ std::nullopt, Failure { Failure::Kind::hidden, {}, 0 } });
    // The deadline applies even when the page stops answering polls.
    if (m_clock.elapsed() > m_deadlineMs)
        return finish({ std::nullopt,
                        Failure { Failure::Kind::timedOut, {}, m_duration + double(m_grace.count()) / 1000.0 } });
    // One state query in flight at a time; a slow answer, up to stateTimeout, skips ticks instead
    // of stacking calls.
    if (m_stateAsked)
        return;
    m_stateAsked = true;
    const quint64 id = m_render;
    PageFunction::call(
        m_page, stateScript(), {}, this,
        [this, id](const PageResult& r) {
            if (m_render != id || !m_exporting)
                return;
            // Cleared before parsing, so a failed or malformed answer still lets the next tick ask
            // again.
            m_stateAsked = false;
            if (!r.ok() || !r.value.isString())
                return;
            const QString text = r.value.toString();
            // Splits at the first bar, so a message containing bars keeps them.
            const qsizetype bar = text.indexOf(QLatin1Char('|'));
            const QString state = bar < 0 ? text : text.left(bar);
            const QString message = bar < 0 ? QString() : text.mid(bar + 1);
            if (state == QLatin1String("error")) {
                QString reason = message;
                if (reason.isEmpty())
                    reason = m_lastAlert.value_or(QStringLiteral("the visualizer reported an error"));
                return finish({ std::nullopt, Failure { Failure::Kind::renderFailed, reason, 0 } });
            }
            if (state == QLatin1String("settled")) {
                // From now on ticks return early at the settling branch, so no more state queries
                // are sent.
                m_settling = true;
                QTimer::singleShot(settleGraceMs, this, [this, id] {
                    // A download under way decides for itself (the deadline still holds).
                    if (m_render != id || !m_exporting || m_download)
                        return;
                    // An alert raised during the export is taken as the reason no video came.
                    if (m_lastAlert)
                        return finish({ std::nullopt, Failure { Failure::Kind::renderFailed, *m_lastAlert, 0 } });
                    finish({ std::nullopt, Failure { Failure::Kind::settledWithoutOutput, {}, 0 } });
                });
            }
        },
        stateTimeout);
}

void VisualizerBridge::onDownload(QWebEngineDownloadRequest* download)
{
    // The profile is shared: only this page's downloads are ours.
    if (!download || download->page() != m_page || download->state() != QWebEngineDownloadRequest::DownloadRequested)
        return;
    // A download counts only while its render waits for it, and one per render.
    if (!m_exporting || !m_done || m_download || m_target.isEmpty()) {
        // Stray downloads from this page are cancelled, e.g. one arriving after finish or a second
        // one in the same render.
        download->cancel();
        return;
    }
    // The page's extension when it names a video, else ".mp4".
    const QString suffix = QFileInfo(download->suggestedFileName()).suffix();
    // E.g. target "/out/Song.mp4" and suggested name "clip.webm", with webm among the video
    // extensions, gives "/out/Song.webm"; an unknown suffix keeps .mp4.
    if (!suffix.isEmpty() && Library::AssetInfo::extensions(Library::Asset::video).contains(suffix.toLower())
        && suffix.toLower() != QFileInfo(m_target).suffix().toLower()) {
        const QFileInfo t(m_target);
        m_target = t.dir().filePath(t.completeBaseName() + QLatin1Char('.') + suffix);
    }
    // A hidden temporary beside the target, kept from sweeps while it lives.
    m_temporary = SafeWrite::claim(m_target, QStringLiteral("download"));
    m_download = download;
    // Directory and name are redirected before accept, so the download starts at the temporary
    // path.
    download->setDownloadDirectory(QFileInfo(m_temporary).absolutePath());
    download->setDownloadFileName(QFileInfo(m_temporary).fileName());
    const quint64 id = m_render;
    const QString temporary = m_temporary;
    connect(download, &QWebEngineDownloadRequest::stateChanged, this,
            [this, id, temporary, download](QWebEngineDownloadRequest::DownloadState state) {
                // False once the render ended or another took over; then the file is only
                // released.
                const bool current = m_render == id && m_exporting && m_download == download;
                switch (state) {
                case QWebEngineDownloadRequest::DownloadCompleted: {
                    if (!current) {
                        SafeWrite::release(temporary);
                        return;
                    }
                    // Cleared first so finish neither cancels the completed download nor releases
                    // the temporary that place is about to move.
                    m_download = nullptr;
                    m_temporary.clear();
                    // Asked at placing time, so a clash that arose during the render is still
                    // caught; its text becomes the failure reason.
                    if (const std::optional<QString> clash = m_inputs.refusal(m_target)) {
                        SafeWrite::release(temporary);
                        return finish({ std::nullopt, Failure { Failure::Kind::renderFailed, *clash, 0 } });
                    }
                    // Whole now: synced, it takes the target's place in one step.
                    if (const SafeWrite::Outcome placed = SafeWrite::place(temporary, m_target); !placed.ok())
                        return finish({ std::nullopt, Failure { Failure::Kind::renderFailed, placed.error, 0 } });
                    // Success carries the final path, which differs from startExport's when the
                    // suffix was swapped.
                    return finish({ m_target, std::nullopt });
                }
                case QWebEngineDownloadRequest::DownloadInterrupted:
                    SafeWrite::release(temporary);
                    if (current) {
                        m_download = nullptr;
                        m_temporary.clear();
                        finish({ std::nullopt,
                                 Failure { Failure::Kind::renderFailed, download->interruptReasonString(), 0 } });
                    }
                    return;
                // Reached after finish or the destructor cancelled the download; no failure is
                // reported, only the file released.
                case QWebEngineDownloadRequest::DownloadCancelled:
                    SafeWrite::release(temporary);
                    return;
                default:
                    return;
                }
            });
    // Accepting after the redirect makes the download begin at the temporary path.
    download->accept();
}

void VisualizerBridge::finish(const Outcome& outcome)
{
    if (!m_done)
        return;
    // m_done is emptied first, so finish reached again, from inside done or a late callback,
    // returns at the top.
    Done done = std::exchange(m_done, {});
    const bool wasExporting = m_exporting;
    m_exporting = false;
    m_settling = false;
    m_stateAsked = false;
    m_watch->stop();
    ++m_render; // late answers of this render are dropped
    if (m_download) {
        // The pointer is cleared before cancel, so the download's state handler sees it as not
        // current.
        QWebEngineDownloadRequest* d = m_download;
        m_download = nullptr;
        d->cancel();
    }
    if (!m_temporary.isEmpty()) {
        // Covers a temporary claimed for a download that was cleared without placing.
        SafeWrite::release(m_temporary);
        m_temporary.clear();
    }
    // One export per render: a page whose export failed, froze or ran late
    // is loaded afresh (and given the style again) before the next render.
    if (outcome.failure && wasExporting)
        m_hidden->reload();
    // Called last, after all state is reset, so the callback may start the next render at once.
    done(outcome);
}
