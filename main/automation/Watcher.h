#pragma once
// The library watcher: keeps the save folder current without the user
// starting runs. On a repeating timer it reads the whole service library with
// its own client, picks out the tracks it has not handled before and hands
// them to the pipeline (onNewTracks), which downloads them and runs the
// ticked stages. What it handled is remembered across launches
// ("watcherSeenClipIDs"); a check that processed new tracks posts a notice.
//
// Threads: the watcher lives on the main thread, with its timer. Checks and
// adoptions are runs of the watcher's run host (checkNow(), adoptNow()), one
// after the other in the order asked for, or blocking on the caller's thread
// (check(), adoptCurrentLibrary()). Either way the work has one stop: the
// token of its run, which the listing watches and the wait for a hand-over
// too. One check or adoption at a time: the busy flag is tested and set in
// one atomic step, so a second one that starts meanwhile does nothing. The
// hand-over to the pipeline runs on the main thread and the check waits for
// its answer. The destructor abandons the run going (its token cuts the
// listing off and ends a waiting hand-over with no answer) and joins it.
//
// Settings (read on every use, through Settings, so from any thread):
// "watcherEnabled", "watcherIntervalMinutes" (at least 5, 15 when absent or
// not a whole number), "watcherSeenClipIDs".
#include "platform/Log.h"
#include "platform/StopToken.h"
#include "service/Engine.h"
#include "service/Records.h"
#include "ui/RunHost.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Watcher : public QObject {
    Q_OBJECT
public:
    static inline const QString enabledKey = QStringLiteral("watcherEnabled");
    static inline const QString intervalKey = QStringLiteral("watcherIntervalMinutes");
    static inline const QString seenKey = QStringLiteral("watcherSeenClipIDs");
    static constexpr int defaultInterval = 15;
    static constexpr int minimumInterval = 5;

    explicit Watcher(QObject* parent = nullptr);
    ~Watcher() override;

    // ---- Settings ----
    static bool isEnabled();
    static void setEnabled(bool on);
    // The stored interval: under 5 reads as 5, anything but a whole number as 15.
    static int intervalMinutes();
    // Stores at least 5.
    static void setIntervalMinutes(int minutes);
    // The identifiers already handled.
    static QSet<QString> seen();
    static void setSeen(const QSet<QString>& ids);
    // Adds `ids` to the handled ones (any thread; one read-and-write at a time).
    static void markHandled(const QStringList& ids);

    // ---- Callbacks, set by the owner before start() ----
    LogSink onLog; // any thread
    // Processes new tracks: called on the watcher's thread; `answer` takes
    // the identifiers processed, exactly once, from any thread. An owner that
    // is busy calls handOverDeclined() before it answers with none: the check
    // then says the tracks wait, rather than that they failed.
    std::function<void(const QList<Clip>& clips, std::function<void(const QStringList&)> answer)> onNewTracks;
    std::function<void()> onStateChange; // any thread
    std::function<QString()> workspaceProvider; // called on the watcher's thread; "" for the whole library
    // Shows a notice (title, text); called on the watcher's thread.
    std::function<void(const QString& title, const QString& body)> onNotice;

    // Test knobs: the length of one interval "minute" (60 s), and the clock.
    std::chrono::milliseconds minute { 60000 };
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };

    Engine& engine() { return m_engine; }

    // ---- Watching (main thread) ----
    // Stores "watcherEnabled" = true, schedules the timer and checks at once.
    void start();
    // Drops the timer and stores "watcherEnabled" = false; a check under way
    // runs to its end.
    void stop();
    // Brings a running timer to the stored interval; nothing else happens.
    void reschedule();
    bool isWatching() const { return m_timer.isActive(); }
    // A session was captured or changed: a watcher whose last check waited
    // for one checks at once instead of at the next tick.
    void sessionChanged();
    // The timer's period in milliseconds (0 while not watching).
    int period() const { return m_timer.isActive() ? m_timer.interval() : 0; }

    // Starts a check / an adoption as a run of the watcher's host, once the
    // run before it has ended (main thread). The future ends when it is
    // over; a check asked for while the watcher is busy ends at once.
    QFuture<void> checkNow();
    QFuture<void> adoptNow();

    // ---- The work itself: blocking, any thread but the watcher's ----
    // `stop` is the run's token: the listing and the wait for a hand-over
    // end when it is raised.
    // One check of the library. False when it did not run (busy, or the
    // downloader exporting).
    bool check(const QString& workspace, const StopToken& stop);
    // Marks every track now in the library as handled. False when it did
    // not run (busy, or no session).
    bool adoptCurrentLibrary(const QString& workspace, const StopToken& stop);

    // ---- State ----
    bool isChecking() const { return m_checking.load(); }
    std::optional<QDateTime> lastCheck() const;
    QString lastResult() const;
    // The one-line state: "checking now…", the last result with its age, or
    // "starting…" ("waiting for a Suno session" when that is why no check
    // has been made yet) / "off".
    QString summary() const;
    // " · checked " ages: "just now" under a minute, else whole minutes + "m ago".
    static QString age(qint64 seconds);

    // Waits, with the event loop going, until every check and adoption asked
    // for has ended (tests).
    void waitForWorker();

    // The owner could not take the tracks of the hand-over under way.
    void handOverDeclined() { m_declined.store(true); }

private:
    // A check or an adoption asked for and not begun yet.
    struct Asked;
    // Begins the first run asked for, unless a run is going (main thread).
    void startNext();
    QFuture<void> ask(bool adopt);
    bool tryBegin();
    void end(bool touchLastCheck);
    void setResult(const QString& result);
    void log(const QString& message, LogLevel level) const;
    void stateChanged() const;
    QStringList handOver(const QList<Clip>& clips, const StopToken& stop);
    void notice(const QString& body);
    QString workspace() const;

    Engine m_engine;
    QTimer m_timer;
    std::deque<std::shared_ptr<Asked>> m_asked; // main thread
    std::atomic<bool> m_checking { false };
    std::atomic<bool> m_declined { false };
    mutable std::mutex m_lock;
    std::optional<QDateTime> m_lastCheck;
    QString m_lastResult = QStringLiteral("not started");
    // Last, so it goes first: its runs use everything above.
    RunHost m_runs;
};
