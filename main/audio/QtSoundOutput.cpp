#include "audio/QtSoundOutput.h"

#include "audio/OutputBuffer.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QMediaDevices>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {
// What the sink itself holds ahead of the speaker: all that plays before a
// fade once the sound is asked to stop.
constexpr double sinkSeconds = 0.2;
// Qt does not tell when what it handed the server has been heard: a closed
// output's sink is stopped this long after the last frames went in (the
// server holds about as much again as the sink).
constexpr double playOutSeconds = 2 * sinkSeconds + 0.05;
// How often the sink is topped up.
constexpr int feedMs = 5;
// At the application's end the sound thread is given this long to finish;
// one that does not is inside a call that waits on the sound server.
constexpr int finishMs = 300;

// Openings asked for and not yet come back from Qt's sound system.
std::atomic<int> openingsOut{0};

// Registered with on_exit() while the sound thread is held up in Qt's sound
// system: ends the process at once, before the static objects are torn down.
// Qt Multimedia's own teardown there takes a lock that the held-up thread
// keeps, and would wait for the server as long as that thread does. Nothing of
// the program's is lost: the application object and everything it owned are
// gone by then (settings are written as they are set), and only the C
// library's and Qt's statics are left.
void endAtOnce(int status, void*)
{
    std::fflush(nullptr);
    std::_Exit(status);
}

// The thread every call into Qt's sound system runs on, and an object living
// there to queue work to. Made on first use. At the application's end it is
// stopped when it is free; one held up in Qt's sound system (a server that
// does not answer) is left running, and the process ends without the static
// teardown that would wait for it (endAtOnce).
QObject* soundThreadObject()
{
    static QObject* object = [] {
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("Qt sound output"));
        thread->start(QThread::TimeCriticalPriority);
        auto* o = new QObject;
        o->moveToThread(thread);
        qAddPostRoutine([] {
            QThread* t = soundThreadObject()->thread();
            t->quit();
            if (t->wait(QDeadlineTimer(finishMs))) {
                delete t;
                return;
            }
            qInfo("The Qt sound output thread waits on the sound server: the process ends without waiting for it.");
            ::on_exit(endAtOnce, nullptr);
        });
        return o;
    }();
    return object;
}

class QtDevice final : public SoundDevice {
public:
    QtDevice(QAudioSink& sink, QIODevice& io, int frameBytes) : m_sink(sink), m_io(io), m_frameBytes(frameBytes) {}
    std::int64_t room() override { return m_sink.bytesFree() / m_frameBytes; }
    std::int64_t put(const float* frames, std::int64_t count) override
    {
        const qint64 wrote = m_io.write(reinterpret_cast<const char*>(frames), count * m_frameBytes);
        if (wrote > 0)
            m_lastPut = std::chrono::steady_clock::now();
        return wrote < 0 ? -1 : wrote / m_frameBytes;
    }
    std::int64_t held() override
    {
        return std::max<std::int64_t>(0, m_sink.bufferSize() - m_sink.bytesFree()) / m_frameBytes;
    }
    bool running() override { return m_sink.state() == QAudio::ActiveState; }
    bool playedOut() override
    {
        return std::chrono::steady_clock::now() - m_lastPut
            > std::chrono::duration<double>(playOutSeconds);
    }
    bool broken() override
    {
        const QAudio::Error error = m_sink.error();
        return error == QAudio::OpenError || error == QAudio::IOError || error == QAudio::FatalError
            || m_sink.state() == QAudio::StoppedState;
    }

private:
    QAudioSink& m_sink;
    QIODevice& m_io;
    int m_frameBytes;
    std::chrono::steady_clock::time_point m_lastPut;
};

// One output's sink and its feeding, on the sound thread; deletes itself
// once the output is done with.
class Feeder : public QObject {
public:
    explicit Feeder(std::shared_ptr<OutputBuffer> buffer) : m_buffer(std::move(buffer)) {}

    void start(int rate, int channels)
    {
        if (m_buffer->closing())
            return end();
        // Finding the device and starting the sink wait on the server.
        m_buffer->m_askingSinceNs = OutputBuffer::steadyNs();
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull())
            return end();
        QAudioFormat format;
        format.setSampleRate(rate);
        format.setChannelCount(channels);
        format.setSampleFormat(QAudioFormat::Float);
        if (!device.isFormatSupported(format)) {
            // The player converts to what the device takes.
            const QAudioFormat preferred = device.preferredFormat();
            format.setSampleRate(preferred.sampleRate());
            format.setChannelCount(std::clamp(preferred.channelCount(), 1, 2));
            if (format.sampleRate() <= 0 || !device.isFormatSupported(format))
                return end();
        }
        m_sink = new QAudioSink(device, format, this);
        m_sink->setBufferSize(int(sinkSeconds * format.sampleRate()) * format.bytesPerFrame());
        QIODevice* io = m_sink->start();
        if (!io || m_sink->error() != QAudio::NoError)
            return end();
        m_device = std::make_unique<QtDevice>(*m_sink, *io, format.bytesPerFrame());
        m_buffer->opened(format.sampleRate(), format.channelCount());
        auto* timer = new QTimer(this);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(feedMs);
        connect(timer, &QTimer::timeout, this, [this] {
            if (!m_feeding.step(*m_buffer, *m_device))
                end();
        });
        timer->start();
    }

private:
    void end()
    {
        if (m_buffer->m_opening)
            m_buffer->fail();
        if (m_sink)
            m_sink->stop();
        m_device.reset();
        deleteLater();
    }

    std::shared_ptr<OutputBuffer> m_buffer;
    QAudioSink* m_sink = nullptr;
    std::unique_ptr<QtDevice> m_device;
    Feeding m_feeding;
};
} // namespace

bool QtSoundOutput::waiting() { return openingsOut != 0; }

std::unique_ptr<SoundOutput> QtSoundOutput::open(int rate, int channels, double bufferSeconds)
{
    if (rate <= 0 || channels <= 0)
        return nullptr;
    // One opening at a time: one that has not come back waits on a server
    // that does not answer, and another would wait behind it.
    int none = 0;
    if (!openingsOut.compare_exchange_strong(none, 1))
        return nullptr;
    auto buffer = std::make_shared<OutputBuffer>(rate, channels, bufferSeconds);
    QObject* home = soundThreadObject();
    QMetaObject::invokeMethod(
        home,
        [buffer, rate, channels] {
            (new Feeder(buffer))->start(rate, channels);
            openingsOut = 0;
        },
        Qt::QueuedConnection);
    return std::make_unique<SoundOutput>(std::move(buffer));
}
