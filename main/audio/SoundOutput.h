#pragma once
// A playback stream for the track player: interleaved float frames at a fixed
// rate and channel count, with a buffer the player controls. Two kinds: our
// own stream on the PulseAudio server (PulseOutput) and Qt's sound output
// (QtSoundOutput), for builds without libpulse or when ours cannot open.
//
// Stopping and jumping: fadeOut() ends the sound with a short fade from just
// ahead of what is being heard and moves the write point to the end of the
// fade, so the old sound ends there and what is written next follows it.
//
// One thread at a time (the player's).
#include <cstdint>

class SoundOutput {
public:
    virtual ~SoundOutput() = default;

    // The server or device went away, or the stream broke.
    virtual bool failed() const = 0;
    virtual int rate() const = 0;
    virtual int channels() const = 0;

    // How many frames the stream takes now.
    virtual std::int64_t writableFrames() = 0;
    // Appends `count` frames; false when the stream is gone.
    virtual bool write(const float* frames, std::int64_t count) = 0;
    // The stream plays: it has started (or started again after it ran dry)
    // and it has not run dry since. What is written to a stream that does
    // not run may lose its first milliseconds when it starts, so a start
    // writes silence first and the sound once it runs.
    virtual bool running() const = 0;
    // Frames written and not yet heard.
    virtual std::int64_t queuedFrames() = 0;
    // Ends the sound with a fade of `fadeFrames` from just ahead of what is
    // heard now. Answers how many of the frames written since the last
    // restart() are heard, the fade included: the position the sound stops
    // at.
    virtual std::int64_t fadeOut(std::int64_t fadeFrames) = 0;
    // A new stretch of sound begins. With `atReadPoint` (a start after
    // silence) it is written where the stream reads next, whatever it played
    // meanwhile; otherwise (after a fade) it follows what was written.
    virtual void restart(bool atReadPoint) = 0;
};
