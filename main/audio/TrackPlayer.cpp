#include "audio/TrackPlayer.h"

#include "audio/PulseOutput.h"
#include "audio/QtSoundOutput.h"
#include "platform/MediaReader.h"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace {
// How often the sink is fed and the end of a file looked for.
constexpr int pumpMs = 20;
// What the output holds ahead of the speaker: its own thread hands it to the
// device, so a main thread held up for this long drops nothing. Pause and
// seek fade and drop it, so they stay immediate.
constexpr double bufferSeconds = 3;
// Every start (play, resume, seek, replay) fades the sound in over this long,
// and every pause and seek fades it out, so a jump in the waveform does not
// click.
constexpr double fadeSeconds = 0.005;
// Each stretch of sound starts with this much silence: what the server skips
// when it comes back to a stream that ran dry (or to the end of a fade it has
// already passed) is then silence, never the fade-in.
constexpr double leadSeconds = 0.012;
// While a file plays without sound, a new output is tried this often.
constexpr double retrySeconds = 0.5;
// Qt's output still opening after this long is given up (its thread ends by
// itself once the server answers). Our own stream waits for the server as long
// as it is wanted, and says when it has not answered (SoundOutput::unanswered).
constexpr double openWaitSeconds = 6;
// A stream that the server does not report running this long after it was
// given silence gets the sound anyway.
constexpr double startWaitSeconds = 0.25;
// Where there is no sound device, a play or resume waits this long at most
// for an output to open before the clock runs on without it: the sound then
// starts where it was asked to, not as far into the file as the opening took.
constexpr double openHoldSeconds = 1;
// Silence after the end of a file: a server that converts the rate keeps the
// last few frames of a stream back until more comes, and drops them or plays
// them at the next sound (a click) when nothing follows.
constexpr double tailSeconds = 0.012;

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
    // An output being opened (steady clock: since when), our own stream or
    // Qt's; adopted by pump() once it is open.
    std::unique_ptr<SoundOutput> pending;
    std::int64_t pendingSinceNs = 0;
    bool pendingIsQt = false;
    // The clock holds (see openHoldSeconds) while `pending` opens after a
    // play or resume.
    bool clockHeld = false;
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
    : QObject(parent), m_output(output), m_clock(std::move(clock)), m_timer(new QTimer(this))
{
    m_timer->setInterval(pumpMs);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &TrackPlayer::tick);
}

// (A fade still in an output plays out on the output's own thread.)
TrackPlayer::~TrackPlayer() { stop(); }

std::int64_t TrackPlayer::now() const
{
    if (m_clock)
        return m_clock();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool TrackPlayer::isSilent() const { return m_player && !m_player->hasOutput(); }

bool TrackPlayer::isSoundLost() const { return isPlaying() && isSilent() && m_soundLost && !m_notAnswering; }

bool TrackPlayer::hasNoSound() const
{
    return isPlaying() && isSilent() && m_noSound && !m_soundLost && !m_notAnswering;
}

bool TrackPlayer::isServerNotAnswering() const { return isPlaying() && isSilent() && m_notAnswering; }

bool TrackPlayer::isPlaying() const { return m_player && m_player->playing; }

bool TrackPlayer::clockRuns() const
{
    return m_output == Output::silent || (m_noSound && !m_soundLost && !m_notAnswering);
}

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
    } else if (p.playing && clockRuns()) {
        std::int64_t ran = now() - p.startedNs;
        if (p.clockHeld)
            ran -= std::min(ran, std::int64_t(openHoldSeconds * 1e9));
        t += double(std::max<std::int64_t>(0, ran)) / 1e9;
    }
    return std::clamp(t, 0.0, p.duration);
}

int TrackPlayer::starvedDropouts() const
{
    return m_player && m_player->out ? m_player->out->starvedDropouts() : 0;
}

bool TrackPlayer::requestOutput(bool qt)
{
    Loaded& p = *m_player;
    if (m_output == Output::silent)
        return false;
    // Our own stream when a sound server answers: it connects afresh each
    // time, so it finds a server that restarted, which Qt's output does not.
    qt = qt || m_output == Output::qt || !PulseOutput::available();
    p.pending = qt ? QtSoundOutput::open(p.reader.rate(), p.reader.channels(), bufferSeconds)
                   : PulseOutput::open(p.reader.rate(), p.reader.channels(), bufferSeconds);
    if (!p.pending) {
        // Qt's output answers nothing while an earlier opening still waits
        // on the server.
        attemptFailed(qt && QtSoundOutput::waiting());
        return false;
    }
    p.pendingIsQt = qt;
    p.pendingSinceNs = steadyNs();
    m_timer->start();
    return true;
}

void TrackPlayer::attemptFailed(bool unanswered)
{
    Loaded& p = *m_player;
    releaseClock(); // what moves the position may change below
    m_lastAttemptNs = steadyNs();
    m_notAnswering = unanswered;
    if (p.released) {
        // An output let go while paused that cannot be made again: the
        // sound server went away meanwhile.
        m_soundLost = true;
        p.released = false;
    }
    if (!m_soundLost)
        m_noSound = true;
}

void TrackPlayer::checkPending()
{
    Loaded& p = *m_player;
    if (!p.pending)
        return;
    if (p.pending->opening()) {
        const std::int64_t waited = steadyNs() - p.pendingSinceNs;
        if (p.pending->unanswered()) {
            // The server is there and does not answer: the position holds
            // while the output waits for it.
            releaseClock();
            m_notAnswering = true;
        }
        if (p.pendingIsQt && waited > std::int64_t(openWaitSeconds * 1e9)) {
            releaseClock();
            p.pending.reset();
            attemptFailed(true);
        }
        return;
    }
    if (p.pending->failed()) {
        const bool wasQt = p.pendingIsQt;
        const bool unanswered = p.pending->unanswered();
        p.pending.reset();
        // Qt's output where our own stream cannot be had (a held clock
        // holds on for it); not where the server is there and does not
        // answer: Qt's output would wait on it as well, on a thread that
        // cannot be let go.
        if (!wasQt && !unanswered && m_output == Output::automatic) {
            if (!requestOutput(true))
                releaseClock();
            return;
        }
        releaseClock();
        attemptFailed(unanswered);
        return;
    }
    // Open: the sound takes over from the clock where it is.
    const double t = time();
    if (p.pending->rate() != p.reader.rate() || p.pending->channels() != p.reader.channels()) {
        // Let FFmpeg convert to what the device takes (the file it has open,
        // not whatever has its name now).
        if (!p.reader.reopen(p.pending->rate(), p.pending->channels())) {
            p.pending.reset();
            attemptFailed(false);
            return;
        }
    }
    p.out = std::move(p.pending);
    p.clockHeld = false;
    m_soundLost = false;
    m_noSound = false;
    m_notAnswering = false;
    p.released = false;
    p.base = t;
    p.startedNs = now();
    p.sinkStarted = false;
    p.framesWritten = 0;
    p.drained = false;
    p.fadedOut = false;
    // A new stream: silence first.
    p.out->restart(true);
    p.idling = true;
    p.idleSinceNs = now();
    p.waiting = p.playing; // pump() starts the sound
    if (!p.playing)
        p.reader.seek(p.base);
}

void TrackPlayer::releaseClock()
{
    Loaded& p = *m_player;
    if (p.playing && !p.hasOutput()) {
        p.base = time();
        p.startedNs = now();
    }
    p.clockHeld = false;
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
        // An output that was made but fails: the sound output went away, or
        // the server stopped answering. A new one is tried at once.
        m_soundLost = true;
        m_notAnswering = p.out->unanswered();
        m_lastAttemptNs = 0;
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
        if (url.isLocalFile()) {
            m_failed = url;
            m_failure = p->reader.error();
        }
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
    if (!p.hasOutput() && !p.pending && m_output != Output::silent) {
        // Silent since the output went away (or there was none, or it was
        // let go): try a new one; the clock holds while it opens, for a
        // while, and then the file plays on the clock until it does.
        if (requestOutput(false))
            p.clockHeld = true;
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
    if (!p.pending)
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
    writeSilence(std::min<std::int64_t>(p.out->writableFrames(), std::llround(bufferSeconds * p.out->rate())));
}

bool TrackPlayer::writeSilence(std::int64_t frames)
{
    Loaded& p = *m_player;
    if (frames <= 0)
        return true;
    p.block.assign(std::size_t(frames) * std::size_t(p.reader.channels()), 0.0f);
    return p.out->write(p.block.data(), frames);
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
    // The output plays the fade out on its own thread once it is dropped.
    p.out->fadeOut(fadeFrames());
}

void TrackPlayer::stop()
{
    m_timer->stop();
    if (m_player)
        fadeAway();
    m_player.reset();
    m_current = QUrl();
    m_identity.reset();
    m_failed = QUrl();
    m_failure.clear();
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

void TrackPlayer::tick()
{
    pump();
    const int sound = isSoundLost() ? 1 : hasNoSound() ? 2 : isServerNotAnswering() ? 3 : 0;
    if (sound != m_reportedSound) {
        m_reportedSound = sound;
        if (onSoundChanged) {
            const auto callback = onSoundChanged;
            callback();
        }
    }
}

void TrackPlayer::pump()
{
    if (m_player) {
        Loaded& p = *m_player;
        checkPending();
        if (p.playing && !p.out && !p.pending && m_output != Output::silent
            && steadyNs() - m_lastAttemptNs >= std::int64_t(retrySeconds * 1e9))
            requestOutput(false);
    }
    if (m_player && m_player->waiting) {
        startWhenRunning();
        return;
    }
    if (m_player && !m_player->playing && m_player->idling) {
        idle();
        return;
    }
    if (!m_player || !m_player->playing) {
        if (!m_player || !m_player->pending)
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
        if (!writeSilence(leadFrames())) {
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
            if (!writeSilence(std::llround(tailSeconds * p.out->rate()))) {
                goSilent();
                return false;
            }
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
