#pragma once
// The stop of one operation: a flag that any thread may set, and a wake-up for
// everything waiting on it. Copies share one state, so the owner keeps a copy
// and hands another to the operation; stop() on either stops both.
//
//   StopToken stop;                         // owner
//   worker: engine.fetchAllClips(id, token, stop);
//   UI:     stop.stop();                    // any thread; waits end at once
//
// A run has one, from the pane's run host down to its innermost loop.
// Every wait of the service client and every request in flight watch it, and
// every long step of an engine (decode, analysis, measuring, limiting,
// encoding, rendering) asks isStopped() at least every half second of work.
// isStopped() takes no lock, so a loop may ask it between blocks.
//
// Two strengths of stop, for runs that work through a list of items:
//   stop()             gives up the work in hand: every long step ends at
//                      its next look, and the run ends with Stopped;
//   stopAfterCurrent() lets the item in hand finish and begins no other
//                      (a record box's "Stop": the file being analysed is
//                      kept). Only a loop over items asks for it, through
//                      endsAfterCurrent(); the steps inside an item never see it.
// Runs without items treat both alike where they ask endsAfterCurrent().
#include <QString>
#include <QtGlobal>

#include <exception>
#include <functional>
#include <memory>

class StopToken {
public:
    StopToken();

    // Sets the flag and wakes every wait on this token. Any thread.
    void stop() const;
    // Asks the run to end once the item in hand is done, and wakes every
    // waitFor() so that a `done` asking endsAfterCurrent() sees it. Any thread.
    void stopAfterCurrent() const;
    // Clears both (before the next operation). Any thread.
    void reset() const;
    // stop() was called: give up the work in hand.
    bool isStopped() const;
    // Either stop was asked: begin no further item.
    bool endsAfterCurrent() const;
    // Throws Stopped once stop() was called.
    void throwIfStopped() const;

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

// What every long step throws when its stop token is set part way: the work
// is given up, nothing it was writing is left behind, and a caller tells it
// apart from a failure by this type alone (a failure is never a Stopped, and
// a Stopped is never reported as a failure). The one text for it everywhere
// is text(): "Stopped.".
class Stopped : public std::exception {
public:
    const char* what() const noexcept override;
    static QString text();
};
