#include "audio/TrackPlayer.h"

#include "audio/PulseOutput.h"
#include "audio/QtSoundOutput.h"
#include "platform/MediaReader.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QMediaDevices>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {
// How often the sink is fed and the end of a file looked for.
constexpr int pumpMs = 20;
// What the sink holds ahead of the speaker: enough to ride out a busy main
// thread. Pause and seek drop it, so they stay immediate.
constexpr double bufferSeconds = 0.5;
// Every start (play, resume, seek, replay) fades the sound in over this long,
// and every pause and seek fades it out, so a jump in the waveform does not
// click.
constexpr double fadeSeconds = 0.005;
// Each stretch of sound starts with this much silence: what the server skips
// when it comes back to a stream that ran dry (or to the end of a fade it has
// already passed) is then silence, never the fade-in.
constexpr double leadSeconds = 0.012;
// A stopped file's output is closed this long after its fade should have been
// heard: the server's report of what is heard can lag a little.
constexpr double fadeMarginSeconds = 0.05;
// Never longer than this after the stop, whatever the server reports.
constexpr double fadeLongestSeconds = 1;
// The player's destructor waits at most this long for a fade to be heard.
constexpr double fadeWaitOnDestroySeconds = 0.25;
// A stream that the server does not report running this long after it was
// given silence gets the sound anyway.
constexpr double startWaitSeconds = 0.25;

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

struct TrackPlayer::Loaded {
    Media::AudioReader reader;
    double duration = 0;
    bool playing = false;

    // Position at the last start, seek or pause, in seconds.
    double base = 0;
    // Silent clock: when playback last started.
    std::int64_t startedNs = 0;

    // Sound device: our own stream on the sound server, or else Qt's; what
    // was written to it since `base`, and whether the decoder has run out.
    std::unique_ptr<SoundOutput> out;
    bool sinkStarted = false; // false: the next play starts the output afresh
    std::int64_t framesWritten = 0; // since the output last started
    bool drained = false;
    bool leadWritten = false; // the silence before this stretch
    bool idling = false;      // paused, the output kept running on silence
    // Playing: the sound starts once the stream runs (see
    // SoundOutput::running()); meanwhile it runs on silence.
    bool waiting = false;
    // The output's write point is at the end of a fade (the file before this
    // one was faded out), so the sound can follow at once.
    bool fadedOut = false;
    // The output was let go after a long pause: a resume makes a new one,
    // and when none can be made the sound is lost.
    bool released = false;
    std::int64_t idleSinceNs = 0;
    // When the last of the file will have been heard, on the steady clock
    // (the server's count stays at its own latency once the stream runs dry).
    std::int64_t drainedEndNs = 0;
    std::vector<float> block;

    bool hasOutput() const { return out != nullptr; }
    int outputRate() const { return out->rate(); }
    std::int64_t framesQueued() const { return sinkStarted && out ? out->queuedFrames() : 0; }
};

TrackPlayer::TrackPlayer(QObject* parent) : TrackPlayer(Output::automatic, {}, parent) {}

TrackPlayer::TrackPlayer(Output output, Clock clock, QObject* parent)
    : QObject(parent), m_output(output), m_clock(std::move(clock)), m_timer(new QTimer(this)),
      m_fadeTimer(new QTimer(this))
{
    m_timer->setInterval(pumpMs);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &TrackPlayer::pump);
    m_fadeTimer->setSingleShot(true);
    m_fadeTimer->setTimerType(Qt::PreciseTimer);
    connect(m_fadeTimer, &QTimer::timeout, this, &TrackPlayer::dropFaded);
}

TrackPlayer::~TrackPlayer()
{
    stop();
    // The fades still playing end before their streams do, so the sound does
    // not stop with a click as the owner goes; a short wait at most.
    std::int64_t until = 0;
    for (const Fading& f : m_fading)
        until = std::max(until, f.heardNs);
    until = std::min(until, steadyNs() + std::int64_t(fadeWaitOnDestroySeconds * 1e9));
    if (until > steadyNs())
        std::this_thread::sleep_for(std::chrono::nanoseconds(until - steadyNs()));
    m_fading.clear();
}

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
        if (p.playing) {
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

bool TrackPlayer::startDevice(Loaded& p, const QString& path)
{
    // Our own stream when a sound server answers: it connects afresh each
    // time, so it finds a server that restarted, which Qt's output does not.
    if (m_output == Output::automatic)
        p.out = PulseOutput::open(p.reader.rate(), p.reader.channels(), bufferSeconds);
    if (p.out)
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
        if (!p.reader.open(path, format.sampleRate(), format.channelCount()))
            return false;
        p.reader.seek(at);
    }
    p.out = QtSoundOutput::open(device, format, bufferSeconds);
    return p.out != nullptr;
}

bool TrackPlayer::startSink(bool afterFade)
{
    Loaded& p = *m_player;
    p.framesWritten = 0;
    p.drained = false;
    p.sinkStarted = true;
    p.leadWritten = false;
    p.out->restart(!afterFade);
    if (p.out->failed()) {
        goSilent();
        return false;
    }
    m_soundLost = false;
    return true;
}

void TrackPlayer::stopSink()
{
    Loaded& p = *m_player;
    if (p.out && p.sinkStarted)
        p.out->restart(true);
    p.sinkStarted = false;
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
    }
    p.out.reset();
    p.idling = false;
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
    auto p = std::make_unique<Loaded>();
    if (!url.isLocalFile() || !p->reader.open(url.toLocalFile())) {
        stop();
        return;
    }
    p->duration = p->reader.duration();
    if (m_output != Output::silent) {
        if (m_player && m_player->out && m_player->out->rate() == p->reader.rate()
            && m_player->out->channels() == p->reader.channels() && !m_player->out->failed()) {
            // The stream of the file before takes this one as it is: its sound
            // fades out and the new one follows, as after a seek.
            Loaded& old = *m_player;
            if (old.playing && old.sinkStarted && !old.waiting) {
                old.out->fadeOut(fadeFrames());
                old.out->restart(false);
                p->fadedOut = true;
            } else if (old.idling) {
                p->idling = true;
                p->idleSinceNs = old.idleSinceNs;
            } else {
                old.out->restart(true);
            }
            p->out = std::move(old.out);
        } else if (!startDevice(*p, url.toLocalFile())) {
            // (Made before the old sound fades, so that fade is written right
            // after the server reported where it plays.)
            p->out.reset();
        }
    }
    stop();
    m_player = std::move(p);
    m_current = url;
    m_identity = FileIdentity::of(url.toLocalFile());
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
    if (!p.hasOutput() && m_output != Output::silent) {
        // Silent since the output went away (or there was none): try a new
        // output, so the sound comes back once the server does.
        p.reader.seek(p.base);
        if (!startDevice(p, m_current.toLocalFile())) {
            p.out.reset();
            // An output let go while paused that cannot be made again: the
            // sound server went away meanwhile.
            if (p.released)
                m_soundLost = true;
        }
        p.released = false;
    }
    if (p.out) {
        if (p.out->failed()) {
            p.idling = false;
            p.fadedOut = false;
            goSilent();
        } else {
            if (!p.idling && !p.fadedOut) {
                // A new stream, or one that ran dry: silence first.
                p.out->restart(true);
                p.idling = true;
                p.idleSinceNs = now();
            }
            p.waiting = true; // pump() starts the sound
        }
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
    if (p.waiting) {
        // The sound had not started: the stream runs on silence as it did.
        p.waiting = false;
        p.playing = false;
        return;
    }
    if (p.out && p.sinkStarted && !p.out->failed()) {
        // The sound fades out just ahead of the speaker, and goes on from
        // there on resume.
        const std::int64_t heard = p.out->fadeOut(fadeFrames()) - leadFrames();
        p.base = std::clamp(p.base + double(std::max<std::int64_t>(0, heard)) / p.out->rate(), 0.0, p.duration);
        // The silence follows the fade.
        p.out->restart(false);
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
    if (!p.out || p.out->failed()) {
        // The output went away: the next resume finds out.
        p.idling = false;
        m_timer->stop();
        return;
    }
    if (now() - p.idleSinceNs > std::int64_t(m_pausedOutputSeconds * 1e9)) {
        // Long enough: let the output go while it plays silence. A stream
        // left to run dry would be started afresh on resume, and the server
        // may then skip the first milliseconds of what comes (the fade-in,
        // so the start would click); a new stream starts whole.
        p.out.reset();
        p.released = true;
        p.idling = false;
        m_timer->stop();
        return;
    }
    writeSilence();
}

void TrackPlayer::writeSilence()
{
    Loaded& p = *m_player;
    const std::int64_t room = std::min<std::int64_t>(p.out->writableFrames(),
                                                     std::llround(bufferSeconds * p.out->rate()));
    if (room > 0) {
        p.block.assign(std::size_t(room) * std::size_t(p.reader.channels()), 0.0f);
        p.out->write(p.block.data(), room);
    }
}

void TrackPlayer::startWhenRunning()
{
    Loaded& p = *m_player;
    if (p.out->failed()) {
        p.waiting = false;
        p.idling = false;
        p.fadedOut = false;
        goSilent();
        return;
    }
    if (!p.fadedOut) {
        writeSilence();
        if (!p.out->running() && now() - p.idleSinceNs < std::int64_t(startWaitSeconds * 1e9))
            return;
        // Cut into the silence just ahead of the speaker, as a seek does.
        p.out->fadeOut(fadeFrames());
    }
    p.waiting = false;
    p.idling = false;
    p.fadedOut = false;
    p.reader.seek(p.base);
    if (startSink(true))
        feed();
    p.startedNs = now();
}

void TrackPlayer::fadeAway()
{
    Loaded& p = *m_player;
    if (!p.out || !(p.idling || (p.playing && p.sinkStarted)) || p.out->failed())
        return;
    p.out->fadeOut(fadeFrames());
    // Kept until the end of the fade has been heard.
    const std::int64_t unheardNs = p.out->queuedFrames() * 1'000'000'000 / p.out->rate();
    const std::int64_t heardNs = steadyNs()
        + std::min(unheardNs + std::int64_t(fadeMarginSeconds * 1e9), std::int64_t(fadeLongestSeconds * 1e9));
    m_fading.push_back({std::move(p.out), heardNs});
    dropFaded();
}

void TrackPlayer::dropFaded()
{
    const std::int64_t t = steadyNs();
    m_fading.erase(std::remove_if(m_fading.begin(), m_fading.end(), [t](const Fading& f) { return f.heardNs <= t; }),
                   m_fading.end());
    if (m_fading.empty())
        return;
    std::int64_t next = m_fading.front().heardNs;
    for (const Fading& f : m_fading)
        next = std::min(next, f.heardNs);
    m_fadeTimer->start(int((next - t + 999'999) / 1'000'000));
}

void TrackPlayer::stop()
{
    m_timer->stop();
    if (m_player)
        fadeAway();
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
    // A file rewritten in place keeps its path but not its identity.
    m_identity = FileIdentity::of(*now);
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
    if (p.waiting)
        return; // the sound starts from the new place
    if (p.out) {
        // The old sound fades out and the new one follows it at once.
        const bool fading = p.playing && p.sinkStarted;
        if (fading)
            p.out->fadeOut(fadeFrames());
        stopSink();
        p.reader.seek(at);
        if (p.playing && startSink(fading))
            feed();
        p.startedNs = now(); // the new sound starts after the round trips above
    }
}

void TrackPlayer::pump()
{
    if (m_player && m_player->waiting) {
        startWhenRunning();
        return;
    }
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
    if (p.drained && now() >= p.drainedEndNs)
        finish();
}

bool TrackPlayer::feed()
{
    Loaded& p = *m_player;
    if (p.out->failed()) {
        goSilent(); // the output went away: carry on on the clock
        return false;
    }
    if (!p.leadWritten) {
        const std::vector<float> silence(std::size_t(leadFrames()) * std::size_t(p.reader.channels()), 0.0f);
        if (!p.out->write(silence.data(), leadFrames())) {
            goSilent();
            return false;
        }
        p.leadWritten = true;
    }
    std::int64_t room = p.out->writableFrames();
    // A fresh start fills the whole buffer at once, before the server has
    // asked for it, so the sound follows a fade without a gap.
    if (p.framesWritten == 0)
        room = std::max<std::int64_t>(room, std::llround(bufferSeconds * p.out->rate()));
    while (!p.drained && room > 0) {
        p.block.resize(std::size_t(room) * std::size_t(p.reader.channels()));
        const std::int64_t got = p.reader.read(p.block.data(), room);
        if (got <= 0) {
            p.drained = true; // the end, or a read error: what was decoded still plays
            p.drainedEndNs = now() + p.out->queuedFrames() * 1'000'000'000 / p.out->rate();
            break;
        }
        fadeIn(p.block.data(), got);
        if (!p.out->write(p.block.data(), got)) {
            goSilent();
            return false;
        }
        p.framesWritten += got;
        room -= got;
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
