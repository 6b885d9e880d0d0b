/*
 * Provides a cancellation flag that copies of a CancelToken share through one State behind a
 * shared_ptr. The mutex guards the flag, and the condition variable wakes waiters. cancel sets the
 * flag and wakes everyone, and reset clears it for reuse. wait sleeps up to a time limit, while
 * waitFor sleeps until a predicate holds. notify lets other code change shared data under the same
 * lock and then wake waitFor.
 */
#include "service/CancelToken.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

struct CancelToken::State {
    std::mutex lock;
    std::condition_variable wake;
    bool cancelled = false;
};

CancelToken::CancelToken()
    : d(std::make_shared<State>())
{
}

void CancelToken::cancel() const
{
    {
        std::lock_guard lock(d->lock);
        d->cancelled = true;
    }
    // Notifying after the lock is released lets woken waiters take it at once.
    d->wake.notify_all();
}

void CancelToken::reset() const
{
    std::lock_guard lock(d->lock);
    d->cancelled = false;
}

bool CancelToken::isCancelled() const
{
    std::lock_guard lock(d->lock);
    return d->cancelled;
}

bool CancelToken::wait(qint64 ms) const
{
    std::unique_lock lock(d->lock);
    qint64 remaining = ms;
    while (!d->cancelled && remaining > 0) {
        // Sleeps in slices of at most 150 ms: ms = 400 gives 150, 150, 100. A cancel ends the
        // current slice early through the predicate. With ms <= 0, wait returns the flag without
        // sleeping.
        const qint64 slice = std::min<qint64>(remaining, 150);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(slice);
        d->wake.wait_until(lock, until, [this] { return d->cancelled; });
        remaining -= slice;
    }
    return d->cancelled;
}

bool CancelToken::waitFor(const std::function<bool()>& done, bool untilCancelled) const
{
    std::unique_lock lock(d->lock);
    // done() is called with the lock held, so it must not call this token's methods, because the
    // mutex is not recursive. The condition is rechecked every 150 ms even without a notify. The
    // return value is the cancel flag, not done().
    while (!(untilCancelled && d->cancelled) && !done())
        d->wake.wait_for(lock, std::chrono::milliseconds(150));
    return d->cancelled;
}

void CancelToken::notify(const std::function<void()>& change) const
{
    {
        std::lock_guard lock(d->lock);
        // Running change under the lock means a waiter's done() sees it complete before being
        // woken.
        if (change)
            change();
    }
    d->wake.notify_all();
}
