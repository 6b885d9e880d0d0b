#include "audio/PulseOutput.h"

#include "audio/OutputBuffer.h"

#ifdef VELORAN_HAVE_PULSE

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {
// How often an opening that waits on the server looks whether its output
// is still wanted.
constexpr pa_usec_t lookUsec = 50 * PA_USEC_PER_MSEC;
// What the server holds ahead of the speaker: all that plays before a fade
// once the sound is asked to stop.
constexpr double serverSeconds = 0.2;
// How often the feeding thread looks for room when nothing wakes it.
constexpr std::chrono::milliseconds feedInterval{5};

struct Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_mainloop_api* api = nullptr;
    pa_time_event* timer = nullptr;
    bool running = false; // set and read under the main loop's lock
    int dryRuns = 0;      // likewise

    ~Connection()
    {
        if (!loop)
            return;
        pa_threaded_mainloop_stop(loop);
        if (stream) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_started_callback(stream, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            if (timer)
                api->time_free(timer);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_threaded_mainloop_free(loop);
    }

    // The main loop's lock, held for a scope.
    struct Lock {
        pa_threaded_mainloop* loop;
        explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
    };

    bool broken() const
    {
        return !context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || !stream
            || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
    }
};

void signalLoop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
void contextChanged(pa_context*, void* loop) { signalLoop(loop); }
void streamChanged(pa_stream*, void* loop) { signalLoop(loop); }
void streamStarted(pa_stream*, void* connection) { static_cast<Connection*>(connection)->running = true; }
void streamRanDry(pa_stream*, void* connection)
{
    auto* c = static_cast<Connection*>(connection);
    c->running = false;
    ++c->dryRuns;
}
// Wakes an opening that waits, every lookUsec.
void look(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* connection)
{
    auto* c = static_cast<Connection*>(connection);
    pa_context_rttime_restart(c->context, e, pa_rtclock_now() + lookUsec);
    signalLoop(c->loop);
}

// Whether the local socket `path` ("unix:" or none before it) belongs to a
// server that does not take connections in: one that is stopped takes as
// many as its queue holds (a few), and refuses the rest.
bool queueFull(const QByteArray& server)
{
    QByteArray path = server.startsWith("unix:") ? server.mid(5) : server;
    sockaddr_un address{};
    if (!path.startsWith('/') || std::size_t(path.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool full = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 && errno == EAGAIN;
    ::close(fd);
    return full;
}

// A refused connection that was not refused: the server is there and its
// queue is full of connections it has not taken (earlier outputs that waited
// on it). Looked for at the server tried last and at this user's own.
bool refusedByAFullQueue(pa_context* context)
{
    if (pa_context_errno(context) != PA_ERR_CONNECTIONREFUSED)
        return false;
    if (const char* tried = pa_context_get_server(context); tried && queueFull(tried))
        return true;
    const QByteArray runtime = qgetenv("PULSE_RUNTIME_PATH");
    const QByteArray own = !runtime.isEmpty() ? runtime + "/native" : qgetenv("XDG_RUNTIME_DIR") + "/pulse/native";
    return queueFull(own);
}

// Waits, the loop's lock held, until `settled` answers true; false when the
// output was dropped meanwhile. The wait counts as asking the server (see
// OutputBuffer::m_askingSinceNs) from when the output was asked for, so a
// thread that started late does not put the note off, but the server has a
// quarter of a second of it at least.
template <typename Settled>
bool waitFor(Connection& c, OutputBuffer& buffer, std::int64_t askedNs, Settled settled)
{
    if (settled())
        return true;
    if (buffer.m_askingSinceNs == 0)
        buffer.m_askingSinceNs = std::max<std::int64_t>(askedNs, OutputBuffer::steadyNs() - 750'000'000);
    while (!settled()) {
        if (buffer.closing())
            return false;
        pa_threaded_mainloop_wait(c.loop);
    }
    return true;
}

// Connects and opens the stream; false when there is no server, it refused,
// or the output was dropped before the server answered. A server that does
// not answer is waited for: it may be held up (stopped, swapping) and answer
// later, when the sound then starts by itself.
bool connect(Connection& c, OutputBuffer& buffer, int rate, int channels, std::int64_t askedNs)
{
    c.loop = pa_threaded_mainloop_new();
    if (!c.loop)
        return false;
    pa_mainloop_api* api = c.api = pa_threaded_mainloop_get_api(c.loop);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Veloran");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
    c.context = pa_context_new_with_proplist(api, "Veloran", props);
    pa_proplist_free(props);
    if (!c.context)
        return false;
    pa_context_set_state_callback(c.context, contextChanged, c.loop);
    // Never start a server of our own: no server means no sound. (A refusal
    // found at once fails here.)
    if (pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (refusedByAFullQueue(c.context))
            buffer.m_unanswered = true;
        return false;
    }
    if (pa_threaded_mainloop_start(c.loop) < 0)
        return false;

    Connection::Lock lock(c.loop);
    c.timer = pa_context_rttime_new(c.context, pa_rtclock_now() + lookUsec, look, &c);
    if (!c.timer)
        return false;
    const bool answered = waitFor(c, buffer, askedNs, [&] {
        const pa_context_state_t state = pa_context_get_state(c.context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!answered)
        return false;
    if (pa_context_get_state(c.context) != PA_CONTEXT_READY) {
        if (refusedByAFullQueue(c.context))
            buffer.m_unanswered = true;
        return false;
    }

    pa_sample_spec sampleFormat{};
    sampleFormat.format = PA_SAMPLE_FLOAT32NE;
    sampleFormat.rate = std::uint32_t(rate);
    sampleFormat.channels = std::uint8_t(channels);
    pa_channel_map map;
    if (!pa_channel_map_init_auto(&map, unsigned(channels), PA_CHANNEL_MAP_DEFAULT))
        return false;
    c.stream = pa_stream_new(c.context, "Track", &sampleFormat, &map);
    if (!c.stream)
        return false;
    pa_stream_set_state_callback(c.stream, streamChanged, c.loop);
    pa_stream_set_started_callback(c.stream, streamStarted, &c);
    pa_stream_set_underflow_callback(c.stream, streamRanDry, &c);
    const std::uint32_t frameBytes = std::uint32_t(sizeof(float)) * std::uint32_t(channels);
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = std::uint32_t(std::lround(serverSeconds * rate)) * frameBytes;
    // Play as soon as anything is there: a short tail (the end of a file)
    // must not wait for more.
    attr.prebuf = frameBytes;
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(-1);
    const auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY
                                         | PA_STREAM_NOT_MONOTONIC);
    if (pa_stream_connect_playback(c.stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
        return false;
    if (!waitFor(c, buffer, askedNs, [&] {
            return pa_stream_get_state(c.stream) != PA_STREAM_CREATING
                || !PA_CONTEXT_IS_GOOD(pa_context_get_state(c.context));
        }))
        return false;
    if (pa_stream_get_state(c.stream) != PA_STREAM_READY)
        return false;
    api->time_free(c.timer);
    c.timer = nullptr;
    return true;
}

class PulseDevice final : public SoundDevice {
public:
    PulseDevice(Connection& c, int rate, int channels) : m_c(c), m_rate(rate), m_channels(channels) {}
    ~PulseDevice() override
    {
        if (m_drain) {
            Connection::Lock lock(m_c.loop);
            pa_operation_cancel(m_drain);
            pa_operation_unref(m_drain);
        }
    }
    PulseDevice(const PulseDevice&) = delete;
    PulseDevice& operator=(const PulseDevice&) = delete;

    std::int64_t room() override
    {
        Connection::Lock lock(m_c.loop);
        if (m_c.broken())
            return 0;
        const std::size_t bytes = pa_stream_writable_size(m_c.stream);
        if (bytes == std::size_t(-1))
            return 0;
        return std::int64_t(bytes / (sizeof(float) * std::size_t(m_channels)));
    }

    std::int64_t put(const float* frames, std::int64_t count) override
    {
        Connection::Lock lock(m_c.loop);
        if (m_c.broken())
            return -1;
        const std::size_t bytes = std::size_t(count) * sizeof(float) * std::size_t(m_channels);
        if (pa_stream_write(m_c.stream, frames, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return -1;
        return count;
    }

    std::int64_t held() override
    {
        Connection::Lock lock(m_c.loop);
        if (m_c.broken())
            return 0;
        pa_usec_t usec = 0;
        int negative = 0;
        if (pa_stream_get_latency(m_c.stream, &usec, &negative) < 0 || negative)
            return 0;
        return std::int64_t(std::llround(double(usec) * m_rate / 1e6));
    }

    bool running() override
    {
        Connection::Lock lock(m_c.loop);
        return !m_c.broken() && m_c.running;
    }

    bool broken() override
    {
        Connection::Lock lock(m_c.loop);
        return m_c.broken();
    }

    int dryRuns() override
    {
        Connection::Lock lock(m_c.loop);
        return m_c.dryRuns;
    }

    bool playedOut() override
    {
        Connection::Lock lock(m_c.loop);
        if (m_c.broken())
            return true;
        // The server answers a drain once the stream has played all it holds.
        if (!m_drain && !(m_drain = pa_stream_drain(m_c.stream, nullptr, nullptr)))
            return true;
        return pa_operation_get_state(m_drain) != PA_OPERATION_RUNNING;
    }

private:
    Connection& m_c;
    pa_operation* m_drain = nullptr;
    int m_rate;
    int m_channels;
};

// The output's thread: opens, feeds until the output is done with, closes.
void run(const std::shared_ptr<OutputBuffer>& buffer, int rate, int channels, std::int64_t askedNs)
{
    Connection c;
    if (!connect(c, *buffer, rate, channels, askedNs)) {
        buffer->fail();
        return;
    }
    buffer->opened(rate, channels);
    PulseDevice device(c, rate, channels);
    Feeding feeding;
    while (feeding.step(*buffer, device))
        buffer->waitForWork(feedInterval);
}
} // namespace

std::unique_ptr<SoundOutput> PulseOutput::open(int rate, int channels, double bufferSeconds)
{
    if (rate <= 0 || channels <= 0 || channels > int(PA_CHANNELS_MAX))
        return nullptr;
    auto buffer = std::make_shared<OutputBuffer>(rate, channels, bufferSeconds);
    // Detached: the thread holds its share of the buffer and ends on its own
    // once the output is dropped, however long the server keeps it waiting.
    std::thread thread([buffer, rate, channels, askedNs = OutputBuffer::steadyNs()] {
        pthread_setname_np(pthread_self(), "sound output");
        run(buffer, rate, channels, askedNs);
    });
    thread.detach();
    return std::make_unique<SoundOutput>(std::move(buffer));
}

bool PulseOutput::available() { return true; }

#else

std::unique_ptr<SoundOutput> PulseOutput::open(int, int, double) { return nullptr; }
bool PulseOutput::available() { return false; }

#endif
