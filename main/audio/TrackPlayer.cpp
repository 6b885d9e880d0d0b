#include "audio/TrackPlayer.h"

#include "audio/PulseOutput.h"
#include "platform/MediaReader.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace {
// How often the sink is fed and the end of a file looked for.
constexpr int pumpMs = 20;
// What the sink holds ahead of the speaker: enough to ride out a busy main
// thread. Pause and seek drop it, so they stay immediate.
constexpr double bufferSeconds = 0.5;
// Every start (play, resume, seek, replay) fades the sound in over this long,
// and on our own sound-server output every pause and seek fades it out, so a
// jump in the waveform does not click.
constexpr double fadeSeconds = 0.005;
// Our own output starts each stretch of sound with this much silence: what
// the server skips when it comes back to a stream that ran dry (or to the end
// of a fade it has already passed) is then silence, never the fade-in.
constexpr double leadSeconds = 0.012;
// While paused, our own output is kept running on silence for this long, so
// a resume takes over a running stream just ahead of the speaker as a seek
// does. A stream that ran dry is started afresh, and the server may then skip
// the first milliseconds of what comes (the fade-in, so the start clicks).
constexpr double idleSeconds = 10;
} // namespace

struct TrackPlayer::Loaded {
    Media::AudioReader reader;
    double duration = 0;
    bool playing = false;

    // Position at the last start, seek or pause, in seconds.
    double base = 0;
    // Silent clock: when playback last started.
    std::int64_t startedNs = 0;

    // Sound device: our own stream on the sound server, or else Qt's sink;
    // what was written to it since `base`, and whether the decoder has run
    // out.
    std::unique_ptr<PulseOutput> pulse;
    std::unique_ptr<QAudioSink> sink;
    QIODevice* io = nullptr;
    bool sinkStarted = false; // false: the next play starts the sink afresh
    std::int64_t framesWritten = 0; // since the sink last started
    bool drained = false;
    bool leadWritten = false; // own output: the silence before this stretch
    bool idling = false;      // own output, paused: kept running on silence
    std::int64_t idleSinceNs = 0;
    // Own output: when the last of the file will have been heard, on the
    // steady clock (the server's count stays at its own latency once the
    // stream runs dry).
    std::int64_t drainedEndNs = 0;
    std::vector<float> block;

    int bytesPerFrame() const { return int(sizeof(float)) * reader.channels(); }
    bool hasOutput() const { return pulse || sink; }
    int outputRate() const { return pulse ? pulse->rate() : sink->format().sampleRate(); }
    std::int64_t framesQueued() const
    {
        if (!sinkStarted)
            return 0;
        if (pulse)
            return pulse->queuedFrames();
        if (!sink)
            return 0;
        return std::max<std::int64_t>(0, sink->bufferSize() - sink->bytesFree()) / bytesPerFrame();
    }
};

TrackPlayer::TrackPlayer(QObject* parent) : TrackPlayer(Output::automatic, {}, parent) {}

TrackPlayer::TrackPlayer(Output output, Clock clock, QObject* parent)
    : QObject(parent), m_output(output), m_clock(std::move(clock)), m_timer(new QTimer(this))
{
    m_timer->setInterval(pumpMs);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &TrackPlayer::pump);
}

TrackPlayer::~TrackPlayer() { stop(); }

std::int64_t TrackPlayer::now() const
{
    if (m_clock)
        return m_clock();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool TrackPlayer::isSilent() const { return m_player && !m_player->hasOutput(); }

bool TrackPlayer::isSoundLost() const { return isPlaying() && isSilent() && m_soundLost; }

bool TrackPlayer::isPlaying() const { return m_player && m_player->playing; }

double TrackPlayer::duration() const { return m_player ? m_player->duration : 0; }

double TrackPlayer::time() const
{
    if (!m_player)
        return 0;
    const Loaded& p = *m_player;
    double t = p.base;
    if (p.hasOutput()) {
        std::int64_t played = p.framesWritten - p.framesQueued();
        if (p.pulse && p.playing) {
            // The server's estimate runs ahead while a stream starts: never
            // more than the time since this stretch began.
            played = std::min<std::int64_t>(played, (now() - p.startedNs) * p.reader.rate() / 1'000'000'000);
        }
        t += double(std::max<std::int64_t>(0, played)) / p.reader.rate();
    } else if (p.playing) {
        t += double(now() - p.startedNs) / 1e9;
    }
    return std::clamp(t, 0.0, p.duration);
}

bool TrackPlayer::startDevice()
{
    Loaded& p = *m_player;
    // Our own stream when a sound server answers: it connects afresh each
    // time, so it finds a server that restarted, which Qt's output does not.
    p.pulse = PulseOutput::open(p.reader.rate(), p.reader.channels(), bufferSeconds);
    if (p.pulse)
        return true;
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull())
        return false;
    QAudioFormat format;
    format.setSampleRate(p.reader.rate());
    format.setChannelCount(p.reader.channels());
    format.setSampleFormat(QAudioFormat::Float);
    if (!device.isFormatSupported(format)) {
        // Let FFmpeg convert to what the device takes.
        const QAudioFormat preferred = device.preferredFormat();
        format.setSampleRate(preferred.sampleRate());
        format.setChannelCount(std::clamp(preferred.channelCount(), 1, 2));
        if (!device.isFormatSupported(format))
            return false;
        const double at = p.reader.position();
        if (!p.reader.open(m_current.toLocalFile(), format.sampleRate(), format.channelCount()))
            return false;
        p.reader.seek(at);
    }
    p.sink = std::make_unique<QAudioSink>(device, format);
    return true;
}

bool TrackPlayer::startSink(bool afterFade)
{
    Loaded& p = *m_player;
    if (p.pulse) {
        p.framesWritten = 0;
        p.drained = false;
        p.sinkStarted = true;
        p.leadWritten = false;
        p.pulse->restart(!afterFade);
        if (p.pulse->failed()) {
            goSilent();
            return false;
        }
        m_soundLost = false;
        return true;
    }
    // The sink remembers what the server granted last time and asks only for
    // that on the next start, so the buffer would shrink with every restart:
    // ask for the full size each time.
    p.sink->setBufferSize(int(bufferSeconds * p.sink->format().sampleRate()) * p.bytesPerFrame());
    p.framesWritten = 0;
    p.drained = false;
    p.io = p.sink->start();
    p.sinkStarted = true;
    if (!p.io || p.sink->error() != QAudio::NoError) {
        goSilent();
        return false;
    }
    m_soundLost = false;
    return true;
}

void TrackPlayer::stopSink()
{
    Loaded& p = *m_player;
    if (p.pulse && p.sinkStarted)
        p.pulse->restart(true);
    if (p.sink && p.sinkStarted)
        p.sink->stop();
    p.sinkStarted = false;
    p.io = nullptr;
    p.framesWritten = 0;
    p.drained = false;
}

void TrackPlayer::goSilent()
{
    Loaded& p = *m_player;
    const double t = time();
    if (p.hasOutput()) {
        // An output that was made but fails: the sound output went away.
        m_soundLost = true;
        if (p.sink)
            p.sink->stop();
    }
    p.pulse.reset();
    p.sink.reset();
    p.idling = false;
    p.io = nullptr;
    p.sinkStarted = false;
    p.framesWritten = 0;
    p.drained = false;
    p.base = t;
    p.startedNs = now();
}

void TrackPlayer::play(const QUrl& url)
{
    if (m_player && m_current == url) {
        resume();
        return;
    }
    stop();
    auto p = std::make_unique<Loaded>();
    if (!url.isLocalFile() || !p->reader.open(url.toLocalFile()))
        return;
    p->duration = p->reader.duration();
    m_player = std::move(p);
    m_current = url;
    m_identity = FileIdentity::of(url.toLocalFile());
    if (m_output == Output::automatic && !startDevice()) {
        m_player->pulse.reset();
        m_player->sink.reset();
    }
    resume();
}

bool TrackPlayer::resume()
{
    if (!m_player)
        return false;
    Loaded& p = *m_player;
    if (p.playing)
        return true;
    p.playing = true;
    p.startedNs = now();
    if (!p.hasOutput() && m_output == Output::automatic) {
        // Silent since the output went away (or there was none): try a new
        // output, so the sound comes back once the server does.
        p.reader.seek(p.base);
        if (!startDevice()) {
            p.pulse.reset();
            p.sink.reset();
        }
    }
    bool afterFade = false;
    if (p.pulse && p.idling && !p.pulse->failed()) {
        // Cut into the silence just ahead of the speaker, as a seek does.
        p.pulse->fadeOut(fadeFrames());
        afterFade = true;
    }
    p.idling = false;
    if (p.hasOutput()) {
        p.reader.seek(p.base);
        startSink(afterFade);
        p.startedNs = now();
    }
    m_timer->start();
    pump();
    return true;
}

void TrackPlayer::pause()
{
    if (!m_player || !m_player->playing)
        return;
    Loaded& p = *m_player;
    // What the output holds is dropped; resuming starts it afresh from here.
    if (p.pulse && p.sinkStarted && !p.pulse->failed()) {
        // The sound fades out just ahead of the speaker, and goes on from
        // there on resume.
        const std::int64_t heard = p.pulse->fadeOut(fadeFrames()) - leadFrames();
        p.base = std::clamp(p.base + double(std::max<std::int64_t>(0, heard)) / p.pulse->rate(), 0.0, p.duration);
        // The silence follows the fade.
        p.pulse->restart(false);
        p.sinkStarted = false;
        p.framesWritten = 0;
        p.drained = false;
        p.playing = false;
        p.idling = true;
        p.idleSinceNs = now();
        idle();
        return;
    }
    p.base = time();
    stopSink();
    p.playing = false;
    m_timer->stop();
}

void TrackPlayer::idle()
{
    Loaded& p = *m_player;
    if (!p.pulse || p.pulse->failed() || now() - p.idleSinceNs > std::int64_t(idleSeconds * 1e9)) {
        // Long enough, or the output went away: let it run dry.
        p.idling = false;
        m_timer->stop();
        return;
    }
    const std::int64_t room = std::min<std::int64_t>(p.pulse->writableFrames(),
                                                     std::llround(bufferSeconds * p.pulse->rate()));
    if (room > 0) {
        p.block.assign(std::size_t(room) * std::size_t(p.reader.channels()), 0.0f);
        p.pulse->write(p.block.data(), room);
    }
}

void TrackPlayer::stop()
{
    m_timer->stop();
    if (m_player && m_player->sink)
        m_player->sink->stop();
    m_player.reset();
    m_current = QUrl();
    m_identity.reset();
}

bool TrackPlayer::follow()
{
    if (!m_player)
        return true;
    const QString path = m_current.toLocalFile();
    const std::optional<QString> now = m_identity ? m_identity->find(path) : std::nullopt;
    if (!now) {
        stop();
        return false;
    }
    if (*now != path)
        m_current = QUrl::fromLocalFile(*now);
    return true;
}

void TrackPlayer::seekToFraction(double fraction)
{
    if (!m_player)
        return;
    Loaded& p = *m_player;
    double at = std::isfinite(fraction) ? fraction * p.duration : 0;
    at = std::clamp(at, 0.0, p.duration);
    p.base = at;
    p.startedNs = now();
    if (p.pulse) {
        // The old sound fades out and the new one follows it at once.
        const bool fading = p.playing && p.sinkStarted;
        if (fading)
            p.pulse->fadeOut(fadeFrames());
        stopSink();
        p.reader.seek(at);
        if (p.playing && startSink(fading))
            feed();
        p.startedNs = now(); // the new sound starts after the round trips above
    } else if (p.sink) {
        stopSink();
        p.reader.seek(at);
        if (p.playing)
            startSink();
    }
}

void TrackPlayer::pump()
{
    if (m_player && !m_player->playing && m_player->idling) {
        idle();
        return;
    }
    if (!m_player || !m_player->playing) {
        m_timer->stop();
        return;
    }
    Loaded& p = *m_player;
    if (!p.hasOutput()) {
        if (time() >= p.duration)
            finish();
        return;
    }
    if (!feed())
        return;
    if (p.drained && (p.pulse ? now() >= p.drainedEndNs : p.framesQueued() == 0))
        finish();
}

bool TrackPlayer::feed()
{
    Loaded& p = *m_player;
    if (p.pulse ? p.pulse->failed()
                : p.sink->error() != QAudio::NoError && p.sink->error() != QAudio::UnderrunError) {
        goSilent(); // the output went away: carry on on the clock
        return false;
    }
    const int bpf = p.bytesPerFrame();
    std::int64_t room;
    if (p.pulse) {
        if (!p.leadWritten) {
            const std::vector<float> silence(std::size_t(leadFrames()) * std::size_t(p.reader.channels()), 0.0f);
            if (!p.pulse->write(silence.data(), leadFrames())) {
                goSilent();
                return false;
            }
            p.leadWritten = true;
        }
        room = p.pulse->writableFrames();
        // A fresh start fills the whole buffer at once, before the server
        // has asked for it, so the sound follows a fade without a gap.
        if (p.framesWritten == 0)
            room = std::max<std::int64_t>(room, std::llround(bufferSeconds * p.pulse->rate()));
    } else {
        room = p.sink->bytesFree() / bpf;
    }
    while (!p.drained && room > 0) {
        p.block.resize(std::size_t(room) * std::size_t(p.reader.channels()));
        const std::int64_t got = p.reader.read(p.block.data(), room);
        if (got <= 0) {
            p.drained = true; // the end, or a read error: what was decoded still plays
            if (p.pulse)
                p.drainedEndNs = now() + p.pulse->queuedFrames() * 1'000'000'000 / p.pulse->rate();
            break;
        }
        fadeIn(p.block.data(), got);
        if (p.pulse) {
            if (!p.pulse->write(p.block.data(), got)) {
                goSilent();
                return false;
            }
            p.framesWritten += got;
            room -= got;
            continue;
        }
        const qint64 bytes = got * bpf;
        const qint64 wrote = p.io ? p.io->write(reinterpret_cast<const char*>(p.block.data()), bytes) : -1;
        if (wrote < 0)
            break;
        p.framesWritten += wrote / bpf;
        room -= wrote / bpf;
        if (wrote < bytes) {
            // The sink took less than it offered: go back to where it stopped.
            p.reader.seek(p.base + double(p.framesWritten) / p.reader.rate());
            break;
        }
    }
    return true;
}

void TrackPlayer::finish()
{
    Loaded& p = *m_player;
    m_timer->stop();
    p.playing = false;
    // Back to the start, as a finished player is.
    p.base = 0;
    if (p.hasOutput()) {
        stopSink();
        p.reader.seek(0);
    }
    if (onFinish) {
        const auto callback = onFinish; // the callback may replace itself or play another file
        callback();
    }
}

std::int64_t TrackPlayer::leadFrames() const
{
    return std::llround(leadSeconds * m_player->outputRate());
}

std::int64_t TrackPlayer::fadeFrames() const
{
    return std::max<std::int64_t>(1, std::llround(fadeSeconds * m_player->outputRate()));
}

void TrackPlayer::fadeIn(float* frames, std::int64_t count) const
{
    const Loaded& p = *m_player;
    const std::int64_t fade = fadeFrames();
    const int channels = p.reader.channels();
    for (std::int64_t i = 0; i < count && p.framesWritten + i < fade; ++i) {
        const float gain = float(p.framesWritten + i + 1) / float(fade);
        for (int c = 0; c < channels; ++c)
            frames[i * channels + c] *= gain;
    }
}
