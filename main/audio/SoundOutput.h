#pragma once
// A playback stream for the track player: interleaved float frames at a fixed
// rate and channel count. Two kinds open one: our own stream on the
// PulseAudio server (PulseOutput) and Qt's sound output (QtSoundOutput), for
// builds without libpulse or when ours cannot open.
//
// Nothing here waits for a sound server. The device is opened, fed and
// closed on a thread of the output's own; the player's side writes into a
// buffer of ours that this thread hands to the device as the device takes
// it, so a busy player thread does not starve the sound. The device itself
// holds only a short stretch ahead of the speaker; the rest can still be
// faded and dropped, which is how fadeOut() ends the sound.
//
// An output starts out opening(); it is then either open (not opening, not
// failed) or failed(). Frames written while it opens wait in the buffer.
// Dropping an output never waits: its thread plays what is left in the
// buffer (a fade's tail), closes the device and ends, however long the
// server takes to answer.
//
// Stopping and jumping: fadeOut() ends the sound with a short fade from the
// first frame the device has not taken yet, drops what follows and leaves the
// write point at the end of the fade, so what is written next follows it.
//
// The player's side: one thread at a time.
#include <cstdint>
#include <memory>

class OutputBuffer;

class SoundOutput {
public:
    explicit SoundOutput(std::shared_ptr<OutputBuffer> buffer);
    ~SoundOutput();
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;

    // The device is still being opened.
    bool opening() const;
    // The device could not be opened, or the server or device went away, or
    // the stream broke (a device that takes nothing for seconds while sound
    // waits has lost its server, whatever it reports).
    bool failed() const;
    // The sound server is there (it took the connection) but does not
    // answer: while opening, it has not for a second (the output goes on
    // waiting for it, and opens once it answers); once failed, the stream
    // stalled on it. Not so when there is no server at all, or it refused.
    bool unanswered() const;
    // The device's rate and channel count; known once it is open (a device
    // may take another format than the one asked for).
    int rate() const;
    int channels() const;

    // How many frames the stream takes now.
    std::int64_t writableFrames();
    // Appends `count` frames; false when the stream is gone.
    [[nodiscard]] bool write(const float* frames, std::int64_t count);
    // The stream plays: it has started (or started again after it ran dry)
    // and it has not run dry since. What is written to a stream that does
    // not run may lose its first milliseconds when it starts, so a start
    // writes silence first and the sound once it runs.
    bool running() const;
    // Frames written and not yet heard.
    std::int64_t queuedFrames();
    // Times the device ran dry while sound waited in the buffer for it: the
    // machine left the feeding thread or the sound server without the
    // processor for longer than the device holds. A count for diagnosis; 0
    // where the device cannot tell (Qt's output).
    int starvedDropouts() const;
    // Ends the sound with a fade of `fadeFrames` from the first frame the
    // device has not taken. Answers how many of the frames written since the
    // last restart() are heard, the fade included: the position the sound
    // stops at.
    std::int64_t fadeOut(std::int64_t fadeFrames);
    // A new stretch of sound begins. With `atReadPoint` (a start after
    // silence) what is still buffered gives way to it; otherwise (after a
    // fade) it follows what was written.
    void restart(bool atReadPoint);

private:
    std::shared_ptr<OutputBuffer> m_buffer;
};
