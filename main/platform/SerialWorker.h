#pragma once
// One background thread that runs the jobs handed to it in order. It starts
// on the first job and, when the worker goes (at the end of the process for a
// static one), runs every job still waiting before it joins. For slow system
// calls a caller should not wait on: closing a large unnamed file, syncing a
// folder.
//
//   static SerialWorker closer;
//   closer.post([fd] { ::close(fd); });   // any thread; returns at once
//   closer.wait();                        // every job posted before it has run
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class SerialWorker {
public:
    SerialWorker() = default;
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    ~SerialWorker()
    {
        {
            std::lock_guard lock(m_lock);
            m_stopping = true;
        }
        m_work.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Any thread.
    void post(std::function<void()> job)
    {
        std::lock_guard lock(m_lock);
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        m_pending.push_back(std::move(job));
        ++m_posted;
        m_work.notify_one();
    }

    // Blocks until every job posted before the call has run. Any thread but
    // the worker's own.
    void wait()
    {
        std::unique_lock lock(m_lock);
        const std::uint64_t posted = m_posted;
        m_finished.wait(lock, [&] { return m_done >= posted; });
    }

private:
    void run()
    {
        std::unique_lock lock(m_lock);
        for (;;) {
            m_work.wait(lock, [&] { return m_stopping || !m_pending.empty(); });
            if (m_pending.empty())
                return; // stopping, nothing left
            std::function<void()> job = std::move(m_pending.front());
            m_pending.pop_front();
            lock.unlock();
            job();
            lock.lock();
            ++m_done;
            m_finished.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_work;
    std::condition_variable m_finished;
    std::deque<std::function<void()>> m_pending;
    std::uint64_t m_posted = 0;
    std::uint64_t m_done = 0;
    bool m_stopping = false;
    std::thread m_thread; // last: it runs on everything above
};
