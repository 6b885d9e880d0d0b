#include "audio/PulseOutput.h"

#ifdef VELORAN_HAVE_PULSE

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>

namespace {
// How long the server may take to answer a connection or a stream.
constexpr pa_usec_t answerUsec = 5 * PA_USEC_PER_SEC;
// When the server has mixed no more than this ahead of the speaker, a fade
// starts just after what it has mixed, so nothing it already mixed is taken
// back; beyond it the fade starts a little after the speaker and the server
// takes back what it mixed.
constexpr double mixedAheadSeconds = 0.05;
// How far ahead of the speaker a fade starts when the server takes back what
// it mixed: room for the request to reach it.
constexpr double rewindMarginSeconds = 0.03;
// How far ahead of what the server has mixed a fade starts otherwise: room
// for a busy machine to get the fade there in time.
constexpr double readMarginSeconds = 0.05;
} // namespace

struct PulseOutput::Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_mainloop_api* api = nullptr;
    bool timedOut = false;
    pa_time_event* timer = nullptr;
    bool running = false; // set and read under the main loop's lock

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

    // Waits (lock held) for an operation to end; false when it did not
    // complete (the connection went away).
    bool finish(pa_operation* op)
    {
        if (!op)
            return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !broken())
            pa_threaded_mainloop_wait(loop);
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }
};

namespace {
void signalLoop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
void contextChanged(pa_context*, void* loop) { signalLoop(loop); }
void streamChanged(pa_stream*, void* loop) { signalLoop(loop); }
void operationDone(pa_stream*, int, void* loop) { signalLoop(loop); }
void streamStarted(pa_stream*, void* connection) { static_cast<PulseOutput::Connection*>(connection)->running = true; }
void streamRanDry(pa_stream*, void* connection) { static_cast<PulseOutput::Connection*>(connection)->running = false; }
void timeUp(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* connection)
{
    auto* c = static_cast<PulseOutput::Connection*>(connection);
    c->timedOut = true;
    pa_threaded_mainloop_signal(c->loop, 0);
}
} // namespace

std::unique_ptr<PulseOutput> PulseOutput::open(int rate, int channels, double bufferSeconds)
{
    if (rate <= 0 || channels <= 0 || channels > int(PA_CHANNELS_MAX))
        return nullptr;
    std::unique_ptr<PulseOutput> out(new PulseOutput);
    out->m_rate = rate;
    out->m_channels = channels;
    out->m_c = std::make_unique<Connection>();
    Connection& c = *out->m_c;
    c.loop = pa_threaded_mainloop_new();
    if (!c.loop)
        return nullptr;
    pa_mainloop_api* api = c.api = pa_threaded_mainloop_get_api(c.loop);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Veloran");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
    c.context = pa_context_new_with_proplist(api, "Veloran", props);
    pa_proplist_free(props);
    if (!c.context)
        return nullptr;
    pa_context_set_state_callback(c.context, contextChanged, c.loop);
    // Never start a server of our own: no server means no sound.
    if (pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return nullptr;
    if (pa_threaded_mainloop_start(c.loop) < 0)
        return nullptr;

    Connection::Lock lock(c.loop);
    c.timer = pa_context_rttime_new(c.context, pa_rtclock_now() + answerUsec, timeUp, &c);
    while (!c.timedOut && pa_context_get_state(c.context) != PA_CONTEXT_READY
           && PA_CONTEXT_IS_GOOD(pa_context_get_state(c.context)))
        pa_threaded_mainloop_wait(c.loop);
    if (pa_context_get_state(c.context) != PA_CONTEXT_READY)
        return nullptr;

    pa_sample_spec sampleFormat{};
    sampleFormat.format = PA_SAMPLE_FLOAT32NE;
    sampleFormat.rate = std::uint32_t(rate);
    sampleFormat.channels = std::uint8_t(channels);
    pa_channel_map map;
    if (!pa_channel_map_init_auto(&map, unsigned(channels), PA_CHANNEL_MAP_DEFAULT))
        return nullptr;
    c.stream = pa_stream_new(c.context, "Track", &sampleFormat, &map);
    if (!c.stream)
        return nullptr;
    pa_stream_set_state_callback(c.stream, streamChanged, c.loop);
    pa_stream_set_started_callback(c.stream, streamStarted, &c);
    pa_stream_set_underflow_callback(c.stream, streamRanDry, &c);
    const std::uint32_t frameBytes = std::uint32_t(sizeof(float)) * std::uint32_t(channels);
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = std::uint32_t(std::lround(bufferSeconds * rate)) * frameBytes;
    // Play as soon as anything is there: the player writes the whole buffer
    // at once, and a short tail (the end of a file) must not wait for more.
    attr.prebuf = frameBytes;
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(-1);
    const auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY
                                         | PA_STREAM_NOT_MONOTONIC);
    if (pa_stream_connect_playback(c.stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
        return nullptr;
    while (!c.timedOut && pa_stream_get_state(c.stream) == PA_STREAM_CREATING
           && PA_CONTEXT_IS_GOOD(pa_context_get_state(c.context)))
        pa_threaded_mainloop_wait(c.loop);
    if (pa_stream_get_state(c.stream) != PA_STREAM_READY)
        return nullptr;
    api->time_free(c.timer);
    c.timer = nullptr;

    // A second of history: more than the server ever holds.
    out->m_history.assign(std::size_t(rate) * std::size_t(channels), 0.0f);
    return out;
}

PulseOutput::~PulseOutput() = default;

bool PulseOutput::failed() const
{
    Connection::Lock lock(m_c->loop);
    return m_c->broken();
}

std::int64_t PulseOutput::writableFrames()
{
    Connection::Lock lock(m_c->loop);
    if (m_c->broken())
        return 0;
    const std::size_t bytes = pa_stream_writable_size(m_c->stream);
    if (bytes == std::size_t(-1))
        return 0;
    return std::int64_t(bytes / (sizeof(float) * std::size_t(m_channels)));
}

bool PulseOutput::write(const float* frames, std::int64_t count)
{
    if (count <= 0)
        return true;
    {
        Connection::Lock lock(m_c->loop);
        if (m_c->broken())
            return false;
        const std::size_t bytes = std::size_t(count) * sizeof(float) * std::size_t(m_channels);
        if (pa_stream_write(m_c->stream, frames, bytes, nullptr, 0,
                            m_atReadPoint ? PA_SEEK_RELATIVE_ON_READ : PA_SEEK_RELATIVE)
            < 0)
            return false;
        if (m_atReadPoint) {
            m_atReadPoint = false;
            // Start at once, whatever the server's pre-buffering asks for.
            if (pa_operation* op = pa_stream_trigger(m_c->stream, nullptr, nullptr))
                pa_operation_unref(op);
        }
    }
    // Remember what was written, for a fade.
    const std::size_t ring = m_history.size();
    const std::size_t n = std::size_t(count) * std::size_t(m_channels);
    const std::size_t from = n > ring ? n - ring : 0;
    std::size_t at = std::size_t((m_total + std::int64_t(from / std::size_t(m_channels))) % std::int64_t(ring / std::size_t(m_channels)))
        * std::size_t(m_channels);
    for (std::size_t i = from; i < n; ++i) {
        m_history[at] = frames[i];
        if (++at == ring)
            at = 0;
    }
    m_total += count;
    return true;
}

bool PulseOutput::running() const
{
    Connection::Lock lock(m_c->loop);
    return !m_c->broken() && m_c->running;
}

std::int64_t PulseOutput::queuedFrames()
{
    Connection::Lock lock(m_c->loop);
    if (m_c->broken())
        return 0;
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(m_c->stream, &usec, &negative) < 0 || negative)
        return 0;
    return std::int64_t(std::llround(double(usec) * m_rate / 1e6));
}

std::int64_t PulseOutput::fadeOut(std::int64_t fadeFrames)
{
    Connection::Lock lock(m_c->loop);
    if (m_c->broken())
        return m_total;
    Connection& c = *m_c;
    // Where the server is now: what it has mixed and what is being heard.
    if (!c.finish(pa_stream_update_timing_info(c.stream, operationDone, c.loop)))
        return m_total;
    const pa_timing_info* ti = pa_stream_get_timing_info(c.stream);
    pa_usec_t usec = 0;
    int negative = 0;
    if (!ti || ti->write_index_corrupt || ti->read_index_corrupt
        || pa_stream_get_latency(c.stream, &usec, &negative) < 0)
        return m_total;
    const std::int64_t frameBytes = std::int64_t(sizeof(float)) * m_channels;
    const std::int64_t unmixed = std::max<std::int64_t>(0, (ti->write_index - ti->read_index) / frameBytes);
    const std::int64_t unheard = negative ? 0 : std::int64_t(std::llround(double(usec) * m_rate / 1e6));
    std::int64_t start;
    if (unheard - unmixed <= std::llround(mixedAheadSeconds * m_rate))
        start = m_total - unmixed + std::llround(readMarginSeconds * m_rate);
    else
        start = m_total - unheard + std::llround(rewindMarginSeconds * m_rate);
    const std::int64_t ringFrames = std::int64_t(m_history.size()) / m_channels;
    start = std::clamp<std::int64_t>(start, std::max<std::int64_t>(0, m_total - ringFrames), m_total);
    const std::int64_t fade = std::min(fadeFrames, m_total - start);
    if (fade <= 0)
        return m_total;

    std::vector<float> tail(std::size_t(fade) * std::size_t(m_channels));
    for (std::int64_t i = 0; i < fade; ++i) {
        const float gain = float(fade - 1 - i) / float(fade);
        const std::size_t from = std::size_t((start + i) % ringFrames) * std::size_t(m_channels);
        for (int ch = 0; ch < m_channels; ++ch)
            tail[std::size_t(i) * std::size_t(m_channels) + std::size_t(ch)] = m_history[from + std::size_t(ch)] * gain;
    }
    // Written over what the server holds from `start` on; the write point
    // ends at the fade, so nothing after it plays.
    if (pa_stream_write(c.stream, tail.data(), tail.size() * sizeof(float), nullptr, -(m_total - start) * frameBytes,
                        PA_SEEK_RELATIVE)
        < 0)
        return m_total;
    m_total = start + fade;
    return m_total;
}

void PulseOutput::restart(bool atReadPoint)
{
    m_total = 0;
    m_atReadPoint = atReadPoint;
}

#else

struct PulseOutput::Connection {};

std::unique_ptr<PulseOutput> PulseOutput::open(int, int, double) { return nullptr; }
PulseOutput::~PulseOutput() = default;
bool PulseOutput::failed() const { return true; }
bool PulseOutput::running() const { return false; }
std::int64_t PulseOutput::writableFrames() { return 0; }
bool PulseOutput::write(const float*, std::int64_t) { return false; }
std::int64_t PulseOutput::queuedFrames() { return 0; }
std::int64_t PulseOutput::fadeOut(std::int64_t) { return m_total; }
void PulseOutput::restart(bool atReadPoint)
{
    m_total = 0;
    m_atReadPoint = atReadPoint;
}

#endif
