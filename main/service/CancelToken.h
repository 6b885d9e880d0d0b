#pragma once
// The stop of one operation: a flag that any thread may set, and a wake-up for
// everything waiting on it. Copies share one state, so the owner keeps a copy
// and hands another to the operation; cancel() on either stops both.
//
//   CancelToken cancel;                       // owner
//   worker: engine.fetchAllClips(id, token, Engine::apiBase(), cancel);
//   UI:     cancel.cancel();                  // any thread; waits end at once
//
// A pipeline keeps one per stage, so stopping a stage leaves the others going.
// Every wait of the service client and every request in flight watch it.
#include <QtGlobal>

#include <functional>
#include <memory>

class CancelToken {
public:
    CancelToken();

    // Sets the flag and wakes every wait on this token. Any thread.
    void cancel() const;
    // Clears the flag (before the next operation). Any thread.
    void reset() const;
    bool isCancelled() const;

    // Waits up to `ms` milliseconds, in slices of at most 150 ms; returns at
    // once when the token is cancelled. Answers whether it was.
    bool wait(qint64 ms) const;

    // Blocks until `done` answers true (asked under the token's lock) or, with
    // `untilCancelled`, the token is cancelled; wakes on every notify() and
    // every cancel(). Answers whether the token was cancelled (done may be
    // true too).
    bool waitFor(const std::function<bool()>& done, bool untilCancelled = true) const;
    // Runs `change` under the token's lock, then wakes every waiter, so a
    // waitFor() sees the change at once.
    void notify(const std::function<void()>& change) const;

    // Whether two handles share one state.
    bool sameAs(const CancelToken& other) const { return d == other.d; }

private:
    struct State;
    std::shared_ptr<State> d;
};
