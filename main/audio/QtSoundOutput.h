#pragma once
// Qt's sound output (a QAudioSink) as the track player's stream, where our
// own PulseAudio stream cannot be had.
//
// The sink itself holds only a short stretch ahead of the speaker; the rest
// of what the player writes waits in a buffer of ours, which a thread of its
// own hands to the sink as it takes it. What is in that buffer can still be
// faded and dropped, which is how fadeOut() ends the sound (what the sink
// already holds plays first, a few tens of milliseconds), and a busy main
// thread does not starve the sink.
#include "audio/SoundOutput.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class QAudioDevice;
class QAudioFormat;
class QAudioSink;
class QIODevice;
class QThread;

class QtSoundOutput final : public SoundOutput {
public:
    // Opens `device` with `format` (float samples) for a stream that holds
    // about `bufferSeconds` ahead of the speaker; nothing when the sink does
    // not start.
    static std::unique_ptr<QtSoundOutput> open(const QAudioDevice& device, const QAudioFormat& format,
                                               double bufferSeconds);
    ~QtSoundOutput() override;
    QtSoundOutput(const QtSoundOutput&) = delete;
    QtSoundOutput& operator=(const QtSoundOutput&) = delete;

    bool failed() const override { return m_failed; }
    int rate() const override { return m_rate; }
    int channels() const override { return m_channels; }
    std::int64_t writableFrames() override;
    bool write(const float* frames, std::int64_t count) override;
    bool running() const override { return m_running; }
    std::int64_t queuedFrames() override;
    std::int64_t fadeOut(std::int64_t fadeFrames) override;
    void restart(bool atReadPoint) override;

private:
    class Feeder;
    QtSoundOutput() = default;
    // On the feeding thread: hands the sink what it takes.
    void feed(QAudioSink& sink, QIODevice& io);
    std::int64_t bufferedFrames() const; // lock held

    // Both made by open(), before anything can fail.
    std::unique_ptr<QThread> m_thread;
    Feeder* m_feeder = nullptr; // lives on m_thread
    int m_rate = 0;
    int m_channels = 0;
    std::int64_t m_capacity = 0; // frames the stream holds, sink and buffer

    std::mutex m_mutex;
    // Frames not yet handed to the sink: m_buffer from m_head on.
    std::vector<float> m_buffer;
    std::size_t m_head = 0;
    std::int64_t m_total = 0; // frames written since restart()
    bool m_atReadPoint = false; // the next write drops what is buffered
    std::chrono::steady_clock::time_point m_taken; // feeding thread: when the sink last took sound
    std::atomic<std::int64_t> m_inSink{0};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_running{false};
};
