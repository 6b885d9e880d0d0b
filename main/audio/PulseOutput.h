#pragma once
// A playback stream on the PulseAudio sound server (or PipeWire's PulseAudio
// service) for the track player: interleaved float frames at the file's own
// rate and channel count, with a buffer the player controls.
//
// Each output holds a connection of its own, made when it is opened, so an
// output opened after the server has restarted reaches the new server. When
// the server goes away the output reports failed() and takes no more.
//
// Stopping and jumping: fadeOut() rewrites what the server holds from just
// ahead of what is being heard with a short fade to silence, and moves the
// write point to the end of the fade, so the old sound ends there; what is
// written next follows the fade. The server rewinds what it had already
// mixed ahead, so this is as quick as dropping the buffer.
//
// Built without libpulse, open() always answers nothing.
//
// One thread at a time (the player's).
#include <cstdint>
#include <memory>
#include <vector>

class PulseOutput {
public:
    // Connects and opens a stream that holds about `bufferSeconds` ahead of
    // the speaker. Nothing when there is no server, or it does not answer
    // within a few seconds.
    static std::unique_ptr<PulseOutput> open(int rate, int channels, double bufferSeconds);
    ~PulseOutput();
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    // The server went away, or the stream broke.
    bool failed() const;
    int rate() const { return m_rate; }
    int channels() const { return m_channels; }

    // How many frames the stream takes now.
    std::int64_t writableFrames();
    // Appends `count` frames; false when the stream is gone.
    bool write(const float* frames, std::int64_t count);
    // The server plays the stream: it has started it (or started it again
    // after it ran dry) and it has not run dry since. What is written to a
    // stream that does not run may lose its first milliseconds when it
    // starts, so a start writes silence first and the sound once it runs.
    bool running() const;
    // Frames written and not yet heard, as of the server's last report.
    std::int64_t queuedFrames();
    // Ends the sound with a fade of `fadeFrames` from just ahead of what is
    // heard now (see above). Answers how many of the frames written since
    // the last restart() are heard, the fade included: the position the
    // sound stops at.
    std::int64_t fadeOut(std::int64_t fadeFrames);
    // Forgets the frames remembered for fadeOut(): a new stretch of sound
    // begins. With `atReadPoint` (a start after silence) it is written where
    // the server reads next, whatever it played meanwhile; otherwise (after a
    // fade) it follows what was written.
    void restart(bool atReadPoint);

    struct Connection;

private:
    PulseOutput() = default;
    bool refreshTiming();

    std::unique_ptr<Connection> m_c;
    int m_rate = 0;
    int m_channels = 0;
    // The last frames written, for the fade: a ring of `m_history.size() /
    // channels` frames, ending at `m_total`.
    std::vector<float> m_history;
    std::int64_t m_total = 0; // frames written since restart()
    bool m_atReadPoint = true; // the next write goes where the server reads
};
