#pragma once
// The stop of one operation: a flag that any thread may set, and a wake-up for
// everything waiting on it. Copies share one state, so the owner keeps a copy
// and hands another to the operation; stop() on either stops both.
//
//   StopToken stop;                         // owner
//   worker: engine.fetchAllClips(id, token, Engine::apiBase(), stop);
//   UI:     stop.stop();                    // any thread; waits end at once
//
// A pipeline keeps one per stage, so stopping a stage leaves the others going.
// Every wait of the service client and every request in flight watch it, and
// every long step of an engine (decode, analysis, measuring, limiting,
// encoding, rendering) asks isStopped() at least every half second of work.
// isStopped() takes no lock, so a loop may ask it between blocks.
#include <QtGlobal>

#include <functional>
#include <memory>

class StopToken {
public:
    StopToken();

    // Sets the flag and wakes every wait on this token. Any thread.
    void stop() const;
    // Clears the flag (before the next operation). Any thread.
    void reset() const;
    bool isStopped() const;

    // Waits up to `ms` milliseconds, in slices of at most 150 ms; returns at
    // once when the token is stopped. Answers whether it was.
    bool wait(qint64 ms) const;

    // Blocks until `done` answers true (asked under the token's lock) or, with
    // `untilStopped`, the token is stopped; wakes on every notify() and
    // every stop(). Answers whether the token was stopped (done may be
    // true too).
    bool waitFor(const std::function<bool()>& done, bool untilStopped = true) const;
    // Runs `change` under the token's lock, then wakes every waiter, so a
    // waitFor() sees the change at once.
    void notify(const std::function<void()>& change) const;

private:
    struct State;
    std::shared_ptr<State> d;
};
