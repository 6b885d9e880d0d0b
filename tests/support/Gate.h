#pragma once
// Holds a worker thread at a known point until the test lets it go. Standard
// locks, so the sanitizer sees the hand-over (it cannot see Qt's).
#include <atomic>
#include <condition_variable>
#include <mutex>

struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> arrivals{0}; // how many times a worker came to the gate

    // On the worker: counts the arrival and waits until the gate opens.
    void pass()
    {
        ++arrivals;
        std::unique_lock hold(lock);
        opened.wait(hold, [this] { return open; });
    }
    // On the test: opens the gate for every worker, now and later.
    void release()
    {
        std::lock_guard hold(lock);
        open = true;
        opened.notify_all();
    }
};
