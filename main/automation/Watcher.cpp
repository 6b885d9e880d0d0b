#include "automation/Watcher.h"

#include "platform/L10n.h"
#include "platform/Settings.h"
#include "service/Session.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>
#include <mutex>

namespace {
QString number(qint64 n) { return QString::number(n); }
const QString waitingForSession = QStringLiteral("waiting for a Suno session");
} // namespace

Watcher::Watcher(QObject* parent)
    : QObject(parent)
{
    m_pool.setMaxThreadCount(1);
    m_engine.pagePauseMs = 250;
    connect(&m_timer, &QTimer::timeout, this, [this] { checkNow(); });
}

Watcher::~Watcher()
{
    m_timer.stop();
    m_quit.stop();
    m_engine.stop();
    m_pool.waitForDone();
}

// ---- Settings ------------------------------------------------------------------

bool Watcher::isEnabled() { return Settings::boolean(enabledKey, false); }

void Watcher::setEnabled(bool on) { Settings::setValue(enabledKey, on); }

int Watcher::intervalMinutes()
{
    const int stored = Settings::integer(intervalKey, defaultInterval);
    return std::max(stored, minimumInterval);
}

void Watcher::setIntervalMinutes(int minutes) { Settings::setValue(intervalKey, std::max(minutes, minimumInterval)); }

QSet<QString> Watcher::seen()
{
    QSet<QString> ids;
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
    std::lock_guard hold(lock);
    QSet<QString> known = seen();
    const qsizetype before = known.size();
    for (const QString& id : ids)
        if (!id.isEmpty())
            known.insert(id);
    if (known.size() != before)
        setSeen(known);
}

// ---- Watching --------------------------------------------------------------------

void Watcher::start()
{
    stop();
    setEnabled(true);
    m_timer.start(int(std::min<qint64>(qint64(intervalMinutes()) * minute.count(), std::numeric_limits<int>::max())));
    stateChanged();
    checkNow();
}

void Watcher::stop()
{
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
    if (m_timer.isActive() && !Session::shared().token().isEmpty() && lastResult() == waitingForSession)
        checkNow();
}

QString Watcher::workspace() const { return workspaceProvider ? workspaceProvider() : QString(); }

QFuture<void> Watcher::checkNow()
{
    // Busy: nothing is started (the check itself tests again, atomically).
    if (m_checking.load())
        return QtFuture::makeReadyFuture();
    const QString ws = workspace();
    return QtConcurrent::run(&m_pool, [this, ws] { check(ws); });
}

QFuture<void> Watcher::adoptNow()
{
    const QString ws = workspace();
    return QtConcurrent::run(&m_pool, [this, ws] { adoptCurrentLibrary(ws); });
}

void Watcher::waitForWorker() { m_pool.waitForDone(); }

// ---- State -------------------------------------------------------------------------

bool Watcher::tryBegin()
{
    bool expected = false;
    return m_checking.compare_exchange_strong(expected, true);
}

void Watcher::end(bool touchLastCheck)
{
    if (touchLastCheck) {
        std::lock_guard hold(m_lock);
        m_lastCheck = now();
    }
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

bool Watcher::check(const QString& workspace)
{
    if (!tryBegin())
        return false;
    // The downloader pane exporting: nothing changes, not even the status.
    if (Session::shared().downloadInProgress()) {
        m_checking.store(false);
        return false;
    }
    const QString token = Session::shared().token();
    if (token.isEmpty()) {
        setResult(waitingForSession);
        m_checking.store(false);
        stateChanged();
        return true;
    }
    stateChanged();
    m_engine.reset();
    if (m_quit.isStopped())
        m_engine.stop();
    const Engine::Listing listing = m_engine.fetchAllClips(workspace, token, Engine::apiBase(), m_engine.cancelToken());
    if (!listing.ok()) {
        setResult(QStringLiteral("check failed: ") + listing.error->description);
        log(lastResult(), LogLevel::error);
    } else if (!m_engine.lastFetchComplete()) {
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
            m_declined.store(false);
            const QStringList processed = handOver(fresh);
            markHandled(processed);
            if (m_declined.exchange(false) && processed.isEmpty()) {
                // A run was going: nothing was tried, nothing failed.
                setResult(L10n::t(L10n::Key::watchBusy));
                log(lastResult(), LogLevel::info);
            } else {
                const qint64 k = processed.size();
                setResult(k == n ? number(k) + QStringLiteral(" new track(s) processed")
                                 : number(k) + QStringLiteral(" of ") + number(n) + QStringLiteral(" processed — the rest will be retried"));
                notice(lastResult());
            }
        }
    }
    end(true);
    return true;
}

bool Watcher::adoptCurrentLibrary(const QString& workspace)
{
    const QString token = Session::shared().token();
    if (token.isEmpty())
        return false;
    if (!tryBegin())
        return false;
    stateChanged();
    m_engine.reset();
    if (m_quit.isStopped())
        m_engine.stop();
    const Engine::Listing listing = m_engine.fetchAllClips(workspace, token, Engine::apiBase(), m_engine.cancelToken());
    if (!listing.ok() || !m_engine.lastFetchComplete()) {
        log(QStringLiteral("Could not read the whole library, so nothing was marked as seen. Try again in a moment."), LogLevel::error);
    } else {
        QSet<QString> known = seen();
        for (const Clip& clip : listing.clips)
            known.insert(clip.id);
        setSeen(known);
        setResult(number(listing.clips.size()) + QStringLiteral(" existing track(s) marked as already handled"));
        log(lastResult() + QStringLiteral(". From now on only new ones are picked up."), LogLevel::success);
    }
    end(false);
    return true;
}

// Runs the hand-over on the watcher's thread and waits for its answer; the
// destructor's stop ends the wait with no answer (nothing processed).
QStringList Watcher::handOver(const QList<Clip>& clips)
{
    if (!onNewTracks)
        return {};
    struct Box {
        std::mutex lock;
        bool done = false;
        QStringList ids;
    };
    auto box = std::make_shared<Box>();
    const StopToken gate = m_quit;
    auto answer = [box, gate](const QStringList& ids) {
        gate.notify([&] {
            std::lock_guard hold(box->lock);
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
    if (QThread::currentThread() == thread()) {
        // On the watcher's own thread the answer may come from its event loop.
        onNewTracks(clips, answer);
        if (!isDone() && !gate.isStopped()) {
            QEventLoop loop;
            QTimer tick;
            connect(&tick, &QTimer::timeout, &loop, [&] {
                if (isDone() || gate.isStopped())
                    loop.quit();
            });
            tick.start(20);
            loop.exec();
        }
    } else {
        const auto handler = onNewTracks;
        QMetaObject::invokeMethod(this, [handler, clips, answer] { handler(clips, answer); }, Qt::QueuedConnection);
        gate.waitFor(isDone);
    }
    std::lock_guard hold(box->lock);
    box->done = true;
    return box->ids;
}

void Watcher::notice(const QString& body)
{
    if (!onNotice)
        return;
    const auto show = onNotice;
    QMetaObject::invokeMethod(this, [show, body] { show(QStringLiteral("Veloran"), body); }, Qt::QueuedConnection);
}
