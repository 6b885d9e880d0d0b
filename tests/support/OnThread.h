#pragma once
// A call run on a thread of its own, asked about as a QFuture is (isRunning,
// isFinished, waitForFinished, result). The thread is a std::thread, joined
// before its result is read and at the latest when this goes, so the sanitizer
// sees everything the call did ordered before what the test does next: with
// Qt's thread pool and futures that ordering happens inside Qt, where it
// cannot see it.
//
//   auto run = OnThread([&] { return engine.fetch(); });
//   QTRY_VERIFY(run.isFinished());
//   QCOMPARE(run.result(), expected);
#include <atomic>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

template <typename T>
class OnThread {
public:
    template <typename F>
    explicit OnThread(F call)
        : m_thread([this, call = std::move(call)]() mutable {
            m_started.store(true, std::memory_order_release);
            m_value.emplace(call());
            m_finished.store(true, std::memory_order_release);
        })
    {
    }
    ~OnThread() { waitForFinished(); }
    OnThread(const OnThread&) = delete;
    OnThread& operator=(const OnThread&) = delete;

    bool isRunning() const { return m_started.load(std::memory_order_acquire) && !isFinished(); }
    bool isFinished() const { return m_finished.load(std::memory_order_acquire); }
    void waitForFinished()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    const T& result()
    {
        waitForFinished();
        return *m_value;
    }

private:
    std::atomic<bool> m_started { false };
    std::atomic<bool> m_finished { false };
    std::optional<T> m_value;
    std::thread m_thread; // last: it starts once everything above is made
};

template <typename F>
OnThread(F) -> OnThread<std::invoke_result_t<F&>>;
