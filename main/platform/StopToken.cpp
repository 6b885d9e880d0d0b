/*
 * Keeps the token's shared state behind a shared pointer, so that every copy reads and writes the
 * same flags. Each flag is written with the mutex held and only then is the condition variable
 * notified. A waiter that has just tested its predicate under the lock therefore cannot miss the
 * wake-up.
 */
#include "platform/StopToken.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

struct StopToken::State {
    std::mutex lock;
    std::condition_variable wake;
    // Atomic so that isStopped() may read it without the lock, yet written under the lock for the
    // waiters' sake.
    std::atomic<bool> stopped { false };
    std::atomic<bool> afterCurrent { false };
};

StopToken::StopToken()
    : d(std::make_shared<State>())
{
}

void StopToken::stop() const
{
    {
        std::lock_guard lock(d->lock);
        d->stopped = true;
    }
    d->wake.notify_all();
}

void StopToken::stopAfterCurrent() const
{
    {
        std::lock_guard lock(d->lock);
        d->afterCurrent.store(true, std::memory_order_release);
    }
    // A run waiting between items (for a go, say) sees it at once.
    d->wake.notify_all();
}

void StopToken::reset() const
{
    std::lock_guard lock(d->lock);
    d->stopped = false;
    // Nothing is woken: no wait ends on a cleared flag.
    d->afterCurrent = false;
}

bool StopToken::isStopped() const
{
    // Lock-free: long loops ask this between blocks of work.
    return d->stopped.load(std::memory_order_acquire);
}

bool StopToken::endsAfterCurrent() const
{
    return isStopped() || d->afterCurrent.load(std::memory_order_acquire);
}

void StopToken::throwIfStopped() const
{
    if (isStopped())
        throw Stopped();
}

bool StopToken::wait(qint64 ms) const
{
    std::unique_lock lock(d->lock);
    qint64 remaining = ms;
    while (!d->stopped && remaining > 0) {
        // A 400 ms wait runs as slices of 150, 150 and 100 ms. wait_until with a predicate returns
        // before its deadline only once the token is stopped, so each pass spends its full slice.
        const qint64 slice = std::min<qint64>(remaining, 150);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(slice);
        d->wake.wait_until(lock, until, [this] { return d->stopped.load(); });
        remaining -= slice;
    }
    return d->stopped;
}

bool StopToken::waitFor(const std::function<bool()>& done, bool untilStopped) const
{
    std::unique_lock lock(d->lock);
    // The 150 ms timeout makes `done` be asked again even when its state changed without notify().
    // With untilStopped false, a stop still wakes this loop but does not end it.
    while (!(untilStopped && d->stopped) && !done())
        d->wake.wait_for(lock, std::chrono::milliseconds(150));
    return d->stopped;
}

void StopToken::notify(const std::function<void()>& change) const
{
    {
        std::lock_guard lock(d->lock);
        // A null change is allowed; notify() then only wakes the waiters.
        if (change)
            change();
    }
    d->wake.notify_all();
}

const char* Stopped::what() const noexcept { return "Stopped."; }

QString Stopped::text() { return QStringLiteral("Stopped."); }
