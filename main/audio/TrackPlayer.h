#pragma once
// Plays one audio file at a time: play, pause, resume, seek by fraction, the
// position and length in seconds, and a callback when a file has played to
// its end. Our own FFmpeg streaming decode feeds the sound output; the position
// comes from what the output has played. Where there is no sound device at
// all (no sound server, and Qt finds no device), or on the silent output, the
// file plays silently on a monotonic clock, so time, seeking and the end of a
// file behave the same everywhere. Where there is sound to be had but none
// comes (the server is there and does not answer, the output went away, or
// it is still opening) the position holds, playing, until the sound comes:
// nothing plays on unheard, and no file ends and hands over to the next one
// while nobody hears it. Each start of the
// output (play, resume, seek) begins afresh at the position with a short
// fade-in. Pause, seek, stop and a switch to another file fade the sound out
// as well (a paused output runs on silence for a while, so a resume fades in
// cleanly, and is then let go, so a later resume starts a fresh one). Where a
// PulseAudio server answers (PipeWire's included) the player writes to a
// stream of its own on it, and an output made after the server restarted
// reaches the new server; elsewhere it plays on Qt's sound output.
//
// Nothing here waits for a sound server: outputs are opened, fed and closed
// on threads of their own (see SoundOutput.h), and the file plays on the
// clock until its output is open. While it plays without sound (the output
// went away, or none could be opened) a new output is tried every half
// second, and the sound comes back by itself once one opens, where the
// position held. A server that is there and does not answer is waited for by
// one output of our own, which opens once it answers; Qt's output is not
// tried on it (its thread would wait as well, and could not be let go).
//
// Main thread only. Callbacks run on the main thread, never from inside
// play(), pause(), seekToFraction() or stop().
#include "platform/FileIdentity.h"

#include <QObject>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class SoundOutput;
class QTimer;

class TrackPlayer : public QObject {
    Q_OBJECT
public:
    // `automatic` plays on the default sound device when there is one (our
    // own stream on the sound server, else Qt's sound output); `qt` plays
    // on Qt's sound output alone; `silent` always runs on the clock.
    enum class Output { automatic, qt, silent };
    // Monotonic nanoseconds; the silent clock reads it.
    using Clock = std::function<std::int64_t()>;

    explicit TrackPlayer(QObject* parent = nullptr);
    // `clock` empty: the steady system clock.
    TrackPlayer(Output output, Clock clock, QObject* parent = nullptr);
    ~TrackPlayer() override;

    // Continues the loaded player when `url` is the current file; otherwise
    // stops, opens `url` and plays it from the start. A file that cannot be
    // read leaves the player empty (current() empty, nothing playing), and
    // failed() and failure() say which and why. The open never waits: a
    // pipe, a socket or a device is refused at once ("not a regular file").
    void play(const QUrl& url);
    // Keeps the position. No effect without a loaded file.
    void pause();
    // Plays the loaded file on from its position; false (and nothing done)
    // when nothing is loaded.
    bool resume();
    // Drops the loaded file.
    void stop();
    // After files moved or were removed: a loaded file that a rename moved
    // within its folder is followed to its new name (current() changes,
    // playback goes on); one that is gone is dropped, as stop() does, and
    // the answer is false. True when nothing is loaded.
    bool follow();
    // Moves to `fraction` × duration(), clamped to 0…duration() (not a number
    // gives 0); neither starts nor stops playback. No effect when empty.
    void seekToFraction(double fraction);

    bool isPlaying() const;
    double time() const;     // seconds; 0 when empty
    double duration() const; // seconds, from the container; 0 when empty
    // The loaded file; empty when nothing is loaded.
    QUrl current() const { return m_current; }
    // The file the last play() could not read, and the reader's words for
    // why ("not a regular file", "Invalid data found when processing
    // input", …); both empty once a file is loaded or stop() is called.
    QUrl failed() const { return m_failed; }
    QString failure() const { return m_failure; }
    // Whether the loaded file has no sound device to play on (so also while
    // its output is still being opened).
    bool isSilent() const;
    // Playing, but silent because the sound output failed or went away (a
    // sound server that stopped, a device removed): the position holds where
    // the sound stopped. New outputs are tried meanwhile, so the sound comes
    // back, from there, once the output does.
    bool isSoundLost() const;
    // Playing, but silent because no sound output could be opened (no sound
    // server, no device): the file plays on the silent clock. Tried again as
    // for a lost one.
    bool hasNoSound() const;
    // Playing, but silent because the sound server is there and does not
    // answer (it took the connection and says nothing, or the stream stalled
    // on it), known about a second after asking it: the position holds. Our
    // own stream goes on waiting for it, and the sound starts by itself, from
    // there, once it answers. At most one of isSoundLost(), hasNoSound() and
    // this is true.
    bool isServerNotAnswering() const;
    // The output's SoundOutput::starvedDropouts(): dropouts the machine caused
    // by leaving the sound unfed, not the player. 0 without an output.
    int starvedDropouts() const;

    // How long a paused player keeps its sound-server output running on
    // silence (10 s unless set).
    void setPausedOutputSeconds(double seconds) { m_pausedOutputSeconds = seconds; }

    // Called once for every file that plays to its end. The file stays
    // loaded, back at its start, not playing.
    std::function<void()> onFinish;
    // Called when isSoundLost(), hasNoSound() or isServerNotAnswering()
    // changes by itself (an output went away, none could be opened, the
    // server does not answer, one opened again, the file ended), so the
    // owner can say so at once.
    std::function<void()> onSoundChanged;

private:
    struct Loaded;
    // The timer's round: pump(), then onSoundChanged when due.
    void tick();
    void pump();
    // Adopts an output that opened, or tries the next kind when it failed.
    void checkPending();
    // Starts opening an output for the loaded file; false (and the attempt
    // counted as failed) when none can be tried now.
    bool requestOutput(bool qt);
    // No output could be opened this time; `unanswered`: because the server
    // does not answer.
    void attemptFailed(bool unanswered);
    // Writes what the output takes; false when it went away (now silent).
    bool feed();
    void finish();
    // Paused: keeps the output running on silence for a while.
    void idle();
    void goSilent();
    // Whether the position moves while no output plays the file: on the
    // silent output, and where there is no sound device at all.
    bool clockRuns() const;
    // The position goes on from where it stands now (before what moves it
    // changes); an output being opened is no longer waited for.
    void releaseClock();
    // Fades out the loaded file's sound, if it makes any, before it is dropped.
    void fadeAway();
    // Silence for what the output takes.
    void writeSilence();
    // `frames` of silence; false when the output failed.
    bool writeSilence(std::int64_t frames);
    // Playing: starts the sound once the stream runs.
    void startWhenRunning();
    // `afterFade`: the sound follows a fade-out still in the output.
    bool startSink(bool afterFade = false);
    void stopSink();
    void fadeIn(float* frames, std::int64_t count) const;
    std::int64_t fadeFrames() const;
    std::int64_t leadFrames() const;
    std::int64_t now() const;

    Output m_output = Output::automatic;
    Clock m_clock;
    std::unique_ptr<Loaded> m_player;
    QUrl m_current;
    QUrl m_failed;
    QString m_failure;
    std::optional<FileIdentity> m_identity; // the loaded file's, to follow a rename
    QTimer* m_timer = nullptr;
    bool m_soundLost = false; // the last output failed; cleared when one opens
    bool m_noSound = false;   // the last output could not be opened; the same
    bool m_notAnswering = false; // the server does not answer; the same
    std::int64_t m_lastAttemptNs = 0; // steady clock: when an output last failed to open
    int m_reportedSound = 0; // what onSoundChanged last told
    double m_pausedOutputSeconds = 10;
};
