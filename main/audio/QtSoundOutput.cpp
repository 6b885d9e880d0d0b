#include "audio/QtSoundOutput.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {
// What the sink itself holds ahead of the speaker: all that plays before a
// fade once the sound is asked to stop.
constexpr double sinkSeconds = 0.06;
// How often the feeding thread tops the sink up.
constexpr int feedMs = 5;
// A sink that takes nothing this long while sound waits for it has lost its
// server, whatever it reports (Qt's does not always say so).
constexpr std::chrono::seconds stallTime{2};
} // namespace

class QtSoundOutput::Feeder : public QObject {
public:
    explicit Feeder(QtSoundOutput& output) : m_output(output) {}

    bool start(const QAudioDevice& device, const QAudioFormat& format)
    {
        m_sink = new QAudioSink(device, format, this);
        m_sink->setBufferSize(int(sinkSeconds * format.sampleRate()) * format.bytesPerFrame());
        m_io = m_sink->start();
        if (!m_io || m_sink->error() != QAudio::NoError)
            return false;
        auto* timer = new QTimer(this);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(feedMs);
        connect(timer, &QTimer::timeout, this, [this, timer] {
            m_output.feed(*m_sink, *m_io);
            if (m_output.failed())
                timer->stop();
        });
        timer->start();
        return true;
    }

    void stop()
    {
        if (m_sink)
            m_sink->stop();
    }

private:
    QtSoundOutput& m_output;
    QAudioSink* m_sink = nullptr;
    QIODevice* m_io = nullptr;
};

std::unique_ptr<QtSoundOutput> QtSoundOutput::open(const QAudioDevice& device, const QAudioFormat& format,
                                                   double bufferSeconds)
{
    if (device.isNull() || format.sampleFormat() != QAudioFormat::Float || format.sampleRate() <= 0
        || format.channelCount() <= 0)
        return nullptr;
    std::unique_ptr<QtSoundOutput> out(new QtSoundOutput);
    out->m_rate = format.sampleRate();
    out->m_channels = format.channelCount();
    out->m_capacity = std::llround(bufferSeconds * out->m_rate);
    out->m_taken = std::chrono::steady_clock::now();
    out->m_thread = std::make_unique<QThread>();
    out->m_thread->setObjectName(QStringLiteral("sound output"));
    out->m_thread->start(QThread::TimeCriticalPriority);
    out->m_feeder = new Feeder(*out);
    out->m_feeder->moveToThread(out->m_thread.get());
    bool started = false;
    QMetaObject::invokeMethod(
        out->m_feeder, [&] { started = out->m_feeder->start(device, format); }, Qt::BlockingQueuedConnection);
    if (!started)
        return nullptr; // the destructor stops the thread
    return out;
}

QtSoundOutput::~QtSoundOutput()
{
    Feeder* feeder = m_feeder;
    QMetaObject::invokeMethod(
        feeder,
        [feeder] {
            feeder->stop();
            delete feeder;
        },
        Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
}

std::int64_t QtSoundOutput::bufferedFrames() const
{
    return std::int64_t(m_buffer.size() - m_head) / m_channels;
}

void QtSoundOutput::feed(QAudioSink& sink, QIODevice& io)
{
    auto fail = [this] {
        m_failed = true;
        m_running = false;
    };
    const QAudio::Error error = sink.error();
    if (error == QAudio::OpenError || error == QAudio::IOError || error == QAudio::FatalError
        || sink.state() == QAudio::StoppedState)
        return fail();
    const int frameBytes = int(sizeof(float)) * m_channels;
    std::lock_guard lock(m_mutex);
    const std::int64_t n = std::min<std::int64_t>(sink.bytesFree() / frameBytes, bufferedFrames());
    const auto t = std::chrono::steady_clock::now();
    if (n > 0 || bufferedFrames() == 0)
        m_taken = t;
    else if (t - m_taken > stallTime)
        return fail();
    if (n > 0) {
        const qint64 wrote = io.write(reinterpret_cast<const char*>(m_buffer.data() + m_head), n * frameBytes);
        if (wrote < 0)
            return fail();
        m_head += std::size_t(wrote / frameBytes) * std::size_t(m_channels);
        if (m_head == m_buffer.size()) {
            m_buffer.clear();
            m_head = 0;
        }
    }
    m_inSink = std::max<std::int64_t>(0, sink.bufferSize() - sink.bytesFree()) / frameBytes;
    m_running = sink.state() == QAudio::ActiveState;
}

std::int64_t QtSoundOutput::writableFrames()
{
    std::lock_guard lock(m_mutex);
    return std::max<std::int64_t>(0, m_capacity - bufferedFrames() - m_inSink);
}

bool QtSoundOutput::write(const float* frames, std::int64_t count)
{
    if (m_failed)
        return false;
    if (count <= 0)
        return true;
    std::lock_guard lock(m_mutex);
    if (m_atReadPoint) {
        // What was left unheard (a fade's tail, silence) gives way.
        m_buffer.clear();
        m_head = 0;
        m_atReadPoint = false;
    }
    if (m_head > 0 && m_head >= m_buffer.size() / 2) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + std::ptrdiff_t(m_head));
        m_head = 0;
    }
    m_buffer.insert(m_buffer.end(), frames, frames + count * m_channels);
    m_total += count;
    return true;
}

std::int64_t QtSoundOutput::queuedFrames()
{
    std::lock_guard lock(m_mutex);
    return bufferedFrames() + m_inSink;
}

std::int64_t QtSoundOutput::fadeOut(std::int64_t fadeFrames)
{
    std::lock_guard lock(m_mutex);
    // What the sink holds plays as it is; the fade begins with the first
    // frame still here, and what follows it is dropped.
    const std::int64_t held = bufferedFrames();
    const std::int64_t fade = std::min(fadeFrames, held);
    float* at = m_buffer.data() + m_head;
    for (std::int64_t i = 0; i < fade; ++i) {
        const float gain = float(fade - 1 - i) / float(fade);
        for (int ch = 0; ch < m_channels; ++ch)
            at[i * m_channels + ch] *= gain;
    }
    m_buffer.resize(m_head + std::size_t(fade) * std::size_t(m_channels));
    // (What is held may begin before the last restart: none of what followed
    // it is heard then.)
    m_total = std::max<std::int64_t>(0, m_total - (held - fade));
    return m_total;
}

void QtSoundOutput::restart(bool atReadPoint)
{
    std::lock_guard lock(m_mutex);
    m_total = 0;
    m_atReadPoint = atReadPoint;
}
