#pragma once
// The sound outputs' shared part (see SoundOutput.h): the buffer between the
// player's thread and the thread that feeds the device, and the feeding
// itself. Internal to the audio library.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class OutputBuffer {
public:
    // `capacity` in seconds at `rate`.
    OutputBuffer(int rate, int channels, double capacitySeconds);

    // ---- the player's side ----
    std::int64_t writable();
    [[nodiscard]] bool write(const float* frames, std::int64_t count);
    std::int64_t queued();
    std::int64_t fadeOut(std::int64_t fadeFrames);
    void restart(bool atReadPoint);
    // The output was dropped: play what is left, close, end.
    void close();

    // ---- the feeding thread's side ----
    // The device is open at this format (it may differ from the one asked
    // for; nothing is buffered yet then, as the player writes only once the
    // output is open).
    void opened(int rate, int channels);
    void fail();
    // Moves up to `max` frames into `to`; answers how many.
    std::int64_t take(std::vector<float>& to, std::int64_t max);
    std::int64_t buffered();
    bool closing();
    // Waits up to `most` for a write or a close.
    void waitForWork(std::chrono::milliseconds most);
    void setInDevice(std::int64_t frames) { m_inDevice = frames; }
    void setRunning(bool running) { m_running = running; }

    std::atomic<bool> m_opening{true};
    std::atomic<bool> m_failed{false};
    // The server is there but has not answered for a while: it is still
    // being waited for (opening), or the stream stalled on it (failed).
    std::atomic<bool> m_unanswered{false};
    // Steady-clock nanoseconds since the feeding side has been inside a call
    // that waits on the server while opening (0: none); past a second the
    // server counts as not answering.
    std::atomic<std::int64_t> m_askingSinceNs{0};
    // Whether the server does not answer (see SoundOutput::unanswered).
    bool unanswered() const;
    static std::int64_t steadyNs();
    std::atomic<bool> m_running{false};
    std::atomic<int> m_rate{0};
    std::atomic<int> m_channels{0};
    // The device ran dry while sound waited here (see SoundOutput::starvedDropouts).
    std::atomic<int> m_starved{0};

private:
    std::int64_t bufferedFrames() const; // lock held

    std::mutex m_mutex;
    std::condition_variable m_work;
    double m_capacitySeconds = 0;
    std::int64_t m_capacity = 0; // frames the stream holds, device and buffer
    // Frames not yet taken by the device: m_buffer from m_head on.
    std::vector<float> m_buffer;
    std::size_t m_head = 0;
    std::int64_t m_total = 0;   // frames written since restart()
    bool m_atReadPoint = false; // the next write drops what is buffered
    bool m_closing = false;
    std::atomic<std::int64_t> m_inDevice{0};
};

// What a feeding thread drives: an open device, on that thread.
class SoundDevice {
public:
    virtual ~SoundDevice() = default;
    // Frames the device takes now.
    virtual std::int64_t room() = 0;
    // Hands over `count` frames; answers how many it took, below 0 when it
    // broke.
    virtual std::int64_t put(const float* frames, std::int64_t count) = 0;
    // Frames the device holds that have not been heard.
    virtual std::int64_t held() = 0;
    virtual bool running() = 0;
    virtual bool broken() = 0;
    // How many times the device has run out of sound; 0 where it cannot tell.
    virtual int dryRuns() { return 0; }
    // Everything handed over has been heard (asked once nothing more comes).
    virtual bool playedOut() = 0;
};

// One feeding thread's rounds: hands the device what it takes, watches it
// for a stall and, once the output is closed, lets the device play out.
class Feeding {
public:
    // One round; false once the output is done with (failed, or closed and
    // played out), when the device is to be closed.
    [[nodiscard]] bool step(OutputBuffer& buffer, SoundDevice& device);

private:
    std::vector<float> m_left; // taken from the buffer, not yet by the device
    std::vector<float> m_block;
    std::chrono::steady_clock::time_point m_taken = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_closedAt;
    bool m_closed = false;
    int m_dryRuns = 0; // the device's count when last looked at
};
