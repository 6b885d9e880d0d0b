#include "platform/CloseSoon.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace CloseSoon {

namespace {

// Files from this size on are closed on the closer's thread.
constexpr std::int64_t largeBytes = std::int64_t(64) << 20;

class Closer {
public:
    static Closer& shared()
    {
        static Closer closer;
        return closer;
    }

    void add(int fd)
    {
        std::lock_guard lock(m_lock);
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        m_pending.push_back(fd);
        ++m_asked;
        m_work.notify_one();
    }

    void wait()
    {
        std::unique_lock lock(m_lock);
        const std::uint64_t asked = m_asked;
        m_finished.wait(lock, [&] { return m_done >= asked; });
    }

    ~Closer()
    {
        {
            std::lock_guard lock(m_lock);
            m_stopping = true;
        }
        m_work.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    Closer() = default;

    void run()
    {
        std::unique_lock lock(m_lock);
        for (;;) {
            m_work.wait(lock, [&] { return m_stopping || !m_pending.empty(); });
            if (m_pending.empty())
                return; // stopping, nothing left
            const int fd = m_pending.front();
            m_pending.pop_front();
            lock.unlock();
            ::close(fd);
            lock.lock();
            ++m_done;
            m_finished.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_work;
    std::condition_variable m_finished;
    std::deque<int> m_pending;
    std::uint64_t m_asked = 0;
    std::uint64_t m_done = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace

void close(int fd)
{
    if (fd < 0)
        return;
    // A small file closes at once, as if no thread were involved.
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::int64_t(st.st_blocks) * 512 < largeBytes) {
        ::close(fd);
        return;
    }
    Closer::shared().add(fd);
}

void wait() { Closer::shared().wait(); }

} // namespace CloseSoon
