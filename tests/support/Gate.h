#pragma once
// Holds a worker thread at a known point until the test lets it go.
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include <atomic>

struct Gate {
    QMutex lock;
    QWaitCondition opened;
    bool open = false;
    std::atomic<int> arrivals{0}; // how many times a worker came to the gate

    // On the worker: counts the arrival and waits until the gate opens.
    void pass()
    {
        ++arrivals;
        QMutexLocker hold(&lock);
        while (!open)
            opened.wait(&lock);
    }
    // On the test: opens the gate for every worker, now and later.
    void release()
    {
        QMutexLocker hold(&lock);
        open = true;
        opened.wakeAll();
    }
};
