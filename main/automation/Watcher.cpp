/*
 * Runs library checks for the watcher. A timer tick or an explicit call queues an Asked request,
 * and startNext hands the oldest one to m_runs, where check or adoptCurrentLibrary does the work.
 * Both list the whole library through m_engine and compare it with the handled identifiers kept in
 * settings. An adoption marks them all as handled; a check passes the fresh clips to onNewTracks
 * on the watcher's thread and waits on the run's token for the answer. tryBegin and end guard the
 * busy flag, and m_lock guards the last result and check time that summary reads.
 */
#include "automation/Watcher.h"

#include "platform/DescribedFailure.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "service/Session.h"

#include <QDebug>
#include <QEventLoop>
#include <QMetaObject>
#include <QPromise>
#include <QThread>

#include <memory>
#include <mutex>

namespace {
QString number(qint64 n) { return QString::number(n); }
// sessionChanged and summary compare lastResult against this exact value, so the waiting state
// must be set with this constant.
const QString waitingForSession = QStringLiteral("waiting for a Suno session");
} // namespace

struct Watcher::Asked {
    bool adopt = false;
    QString workspace;
    // If an Asked is dropped before it runs, as the destructor's clear does, QPromise's destructor
    // cancels and finishes this future.
    QPromise<void> over; // finished when the run's work is done, or dropped
};

Watcher::Watcher(QObject* parent)
    : QObject(parent)
{
    m_engine.pagePauseMs = 250;
    // Every tick goes through checkNow, so a tick that lands during a check returns at once.
    connect(&m_timer, &QTimer::timeout, this, [this] { checkNow(); });
}

Watcher::~Watcher()
{
    m_timer.stop();
    m_asked.clear(); // their futures end, cancelled
    // The run going is abandoned: its token cuts the listing off and lets a
    // waiting hand-over go; then it is joined.
    m_runs.shutDown();
}

// ---- Settings ------------------------------------------------------------------

bool Watcher::isEnabled() { return Settings::boolean(enabledKey, false); }

void Watcher::setEnabled(bool on) { Settings::setValue(enabledKey, on); }

int Watcher::intervalMinutes()
{
    const int stored = Settings::integer(intervalKey, defaultInterval);
    // A stored 3 reads as 5, and a stored 20 reads as 20.
    return std::max(stored, minimumInterval);
}

void Watcher::setIntervalMinutes(int minutes) { Settings::setValue(intervalKey, std::max(minutes, minimumInterval)); }

QSet<QString> Watcher::seen()
{
    QSet<QString> ids;
    // Empty entries are dropped, so an empty identifier never counts as handled.
    for (const QString& id : Settings::value(seenKey).toStringList())
        if (!id.isEmpty())
            ids.insert(id);
    return ids;
}

void Watcher::setSeen(const QSet<QString>& ids)
{
    QStringList list(ids.cbegin(), ids.cend());
    list.sort(); // a stable file for the same set
    Settings::setValue(seenKey, list);
}

void Watcher::markHandled(const QStringList& ids)
{
    // The watcher's check and the pane's runs both add to the set.
    static std::mutex lock;
    // The mutex is static, so it is shared by every Watcher, and it makes the read, add and write
    // one step. Without it, two callers could each write back a set missing the other's additions.
    std::lock_guard hold(lock);
    QSet<QString> known = seen();
    const qsizetype before = known.size();
    for (const QString& id : ids)
        if (!id.isEmpty())
            known.insert(id);
    // Settings are written only on growth: {a,b} plus [b,""] stays at size 2 and nothing is
    // written.
    if (known.size() != before)
        setSeen(known);
}

// ---- Watching --------------------------------------------------------------------

void Watcher::start()
{
    // stop also stores false and signals; setEnabled(true) right after overrides that.
    stop();
    setEnabled(true);
    // The period is minutes times the length of one minute, worked in 64 bits and clamped to int
    // because QTimer takes an int. For example, 15 × 60000 gives 900000 ms.
    m_timer.start(int(std::min<qint64>(qint64(intervalMinutes()) * minute.count(), std::numeric_limits<int>::max())));
    stateChanged();
    // The first check runs at once rather than after the first full interval.
    checkNow();
}

void Watcher::stop()
{
    // Neither the queued requests nor a running check are cancelled.
    m_timer.stop();
    setEnabled(false);
    stateChanged();
}

void Watcher::reschedule()
{
    if (m_timer.isActive())
        m_timer.start(int(std::min<qint64>(qint64(intervalMinutes()) * minute.count(), std::numeric_limits<int>::max())));
}

void Watcher::sessionChanged()
{
    // This retries only a watcher whose last check stopped for want of a token and now has one;
    // other results wait for the next tick.
    if (m_timer.isActive() && !Session::shared().token().isEmpty() && lastResult() == waitingForSession)
        checkNow();
}

QString Watcher::workspace() const { return workspaceProvider ? workspaceProvider() : QString(); }

QFuture<void> Watcher::checkNow()
{
    // Busy: nothing is started (the check itself tests again, atomically).
    if (m_checking.load())
        return QtFuture::makeReadyFuture();
    // adoptNow skips this test and is always queued.
    return ask(false);
}

QFuture<void> Watcher::adoptNow() { return ask(true); }

QFuture<void> Watcher::ask(bool adopt)
{
    auto asked = std::make_shared<Asked>();
    asked->adopt = adopt;
    // The workspace is read now, on the watcher's thread, rather than when the run begins.
    asked->workspace = workspace();
    asked->over.start();
    QFuture<void> future = asked->over.future();
    m_asked.push_back(std::move(asked));
    startNext();
    return future;
}

void Watcher::startNext()
{
    // One run at a time: when a run ends, its completion or failure callback calls this again to
    // begin the next request.
    if (m_runs.isRunning() || m_asked.empty())
        return;
    std::shared_ptr<Asked> next = std::move(m_asked.front());
    m_asked.pop_front();
    m_runs.start(
        [this, next](const RunHost::Run& run) {
            // The future ends with the work, failed or not.
            struct Over {
                QPromise<void>& promise;
                // Finishes the future when check or adoption returns or throws.
                ~Over() { promise.finish(); }
            } over { next->over };
            if (next->adopt)
                adoptCurrentLibrary(next->workspace, run.stop());
            else
                check(next->workspace, run.stop());
        },
        [this] { startNext(); },
        [this](std::exception_ptr failure) {
            qWarning().noquote() << "A library check failed:" << describe(failure);
            // A failed run is only logged, and the queue goes on.
            startNext();
        });
}

void Watcher::waitForWorker()
{
    // The end of a run is delivered through the event loop, and the next one
    // asked for begins there.
    while (m_runs.isRunning() || !m_asked.empty()) {
        QEventLoop loop;
        connect(&m_runs, &RunHost::idle, &loop, &QEventLoop::quit);
        startNext();
        // When nothing was started, the loop is skipped so it does not wait for an idle that never
        // comes.
        if (m_runs.isRunning())
            loop.exec();
    }
}

// ---- State -------------------------------------------------------------------------

bool Watcher::tryBegin()
{
    bool expected = false;
    // Only the caller that flips false to true goes on; every other caller sees true and gets
    // false.
    return m_checking.compare_exchange_strong(expected, true);
}

void Watcher::end(bool touchLastCheck)
{
    // Adoption passes false, so the "checked" age in summary reflects real checks only.
    if (touchLastCheck) {
        std::lock_guard hold(m_lock);
        m_lastCheck = now();
    }
    // The flag is cleared before stateChanged so that listeners see the watcher as idle.
    m_checking.store(false);
    stateChanged();
}

void Watcher::setResult(const QString& result)
{
    std::lock_guard hold(m_lock);
    m_lastResult = result;
}

std::optional<QDateTime> Watcher::lastCheck() const
{
    std::lock_guard hold(m_lock);
    return m_lastCheck;
}

QString Watcher::lastResult() const
{
    std::lock_guard hold(m_lock);
    return m_lastResult;
}

QString Watcher::age(qint64 seconds)
{
    const qint64 minutes = seconds / 60;
    // For example, 59 s gives "just now" and 150 s gives "2m ago".
    return minutes < 1 ? QStringLiteral("just now") : number(minutes) + QStringLiteral("m ago");
}

QString Watcher::summary() const
{
    if (m_checking.load())
        return QStringLiteral("checking now…");
    if (const auto last = lastCheck())
        return lastResult() + QStringLiteral(" · checked ") + age(std::max<qint64>(0, last->secsTo(now())));
    if (!isEnabled())
        return QStringLiteral("off");
    // Never checked yet for want of a session: say so rather than "starting…".
    const QString result = lastResult();
    return result == waitingForSession ? result : QStringLiteral("starting…");
}

void Watcher::log(const QString& message, LogLevel level) const
{
    if (onLog)
        onLog(message, level);
}

void Watcher::stateChanged() const
{
    if (onStateChange)
        onStateChange();
}

// ---- The work -----------------------------------------------------------------------

bool Watcher::check(const QString& workspace, const StopToken& stop)
{
    if (!tryBegin())
        return false;
    // The downloader pane exporting: nothing changes, not even the status.
    if (Session::shared().downloadInProgress()) {
        // The flag is cleared without end, so lastCheck, the result and the state signal stay as
        // they were.
        m_checking.store(false);
        return false;
    }
    const QString token = Session::shared().token();
    if (token.isEmpty()) {
        setResult(waitingForSession);
        m_checking.store(false);
        stateChanged();
        // This counts as having run, but lastCheck is left untouched.
        return true;
    }
    stateChanged();
    const Engine::Listing listing = m_engine.fetchAllClips(workspace, token, stop);
    if (!listing.ok()) {
        setResult(QStringLiteral("check failed: ") + listing.error->description);
        log(lastResult(), LogLevel::error);
    } else if (!listing.complete) {
        setResult(QStringLiteral("Suno returned only part of the library; skipping this check"));
        log(lastResult(), LogLevel::error);
    } else {
        const QSet<QString> known = seen();
        QList<Clip> fresh;
        for (const Clip& clip : listing.clips)
            if (!known.contains(clip.id))
                fresh << clip;
        if (fresh.isEmpty()) {
            setResult(QStringLiteral("no new tracks"));
        } else {
            const qint64 n = fresh.size();
            log(number(n) + QStringLiteral(" new track(s) found."), LogLevel::success);
            // The flag is reset before the hand-over so that only a decline during this one
            // counts; exchange clears it again.
            m_declined.store(false);
            const QStringList processed = handOver(fresh, stop);
            // Only the identifiers the owner reported are marked, so unprocessed clips stay fresh
            // and come back at the next check.
            markHandled(processed);
            if (m_declined.exchange(false) && processed.isEmpty()) {
                // A run was going: nothing was tried, nothing failed.
                setResult(L10n::t(L10n::Key::watchBusy));
                log(lastResult(), LogLevel::info);
            } else {
                const qint64 k = processed.size();
                // With n = 5 and k = 3 this gives "3 of 5 processed — the rest will be retried".
                setResult(k == n ? number(k) + QStringLiteral(" new track(s) processed")
                                 : number(k) + QStringLiteral(" of ") + number(n) + QStringLiteral(" processed — the rest will be retried"));
                notice(lastResult());
            }
        }
    }
    end(true);
    return true;
}

bool Watcher::adoptCurrentLibrary(const QString& workspace, const StopToken& stop)
{
    const QString token = Session::shared().token();
    // With no session, this returns before taking the busy flag, so nothing changes.
    if (token.isEmpty())
        return false;
    if (!tryBegin())
        return false;
    stateChanged();
    const Engine::Listing listing = m_engine.fetchAllClips(workspace, token, stop);
    // The seen set is touched only for a whole listing.
    if (!listing.ok() || !listing.complete) {
        log(QStringLiteral("Could not read the whole library, so nothing was marked as seen. Try again in a moment."), LogLevel::error);
    } else {
        QSet<QString> known = seen();
        for (const Clip& clip : listing.clips)
            known.insert(clip.id);
        setSeen(known);
        // The count covers every listed clip, including those that were already seen.
        setResult(number(listing.clips.size()) + QStringLiteral(" existing track(s) marked as already handled"));
        log(lastResult() + QStringLiteral(". From now on only new ones are picked up."), LogLevel::success);
    }
    end(false);
    return true;
}

// Runs the hand-over on the watcher's thread and waits for its answer; a
// stop of the run ends the wait with no answer (nothing processed).
QStringList Watcher::handOver(const QList<Clip>& clips, const StopToken& stop)
{
    // Without a handler nothing is processed, so every fresh clip stays unseen.
    if (!onNewTracks)
        return {};
    // The watcher's thread answers through its event loop, which this wait
    // would hold up.
    Q_ASSERT(QThread::currentThread() != thread());
    struct Box {
        std::mutex lock;
        bool done = false;
        QStringList ids;
    };
    // The box is shared so that an answer arriving after this function returned still writes into
    // live memory.
    auto box = std::make_shared<Box>();
    // The answer wakes the wait through the run's token.
    auto answer = [box, stop](const QStringList& ids) {
        stop.notify([&] {
            std::lock_guard hold(box->lock);
            // The first answer wins; later ones are ignored.
            if (!box->done) {
                box->ids = ids;
                box->done = true;
            }
        });
    };
    auto isDone = [box] {
        std::lock_guard hold(box->lock);
        return box->done;
    };
    // The handler is copied so the queued call uses the one set now, even if onNewTracks changes
    // before the call runs.
    const auto handler = onNewTracks;
    QMetaObject::invokeMethod(this, [handler, clips, answer] { handler(clips, answer); }, Qt::QueuedConnection);
    // Returns once answered or once the run's token is raised.
    stop.waitFor(isDone);
    std::lock_guard hold(box->lock);
    // Marking the box done here makes an answer after a stop a no-op, leaving ids empty.
    box->done = true;
    return box->ids;
}

void Watcher::notice(const QString& body)
{
    if (!onNotice)
        return;
    const auto show = onNotice;
    // The notice is queued onto the watcher's thread under a fixed title.
    QMetaObject::invokeMethod(this, [show, body] { show(QStringLiteral("Veloran"), body); }, Qt::QueuedConnection);
}
