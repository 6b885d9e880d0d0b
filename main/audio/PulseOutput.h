#pragma once
// A playback stream on the PulseAudio sound server (or PipeWire's PulseAudio
// service) for the track player: interleaved float frames at the file's own
// rate and channel count, with a buffer the player controls.
//
// Each output holds a connection of its own, made when it is opened, so an
// output opened after the server has restarted reaches the new server. When
// the server goes away the output reports failed() and takes no more.
//
// fadeOut() rewrites what the server holds from just ahead of what is being
// heard with a short fade to silence; the server rewinds what it had already
// mixed ahead, so this is as quick as dropping the buffer.
//
// Built without libpulse, open() always answers nothing.
//
// One thread at a time (the player's).
#include "audio/SoundOutput.h"

#include <cstdint>
#include <memory>
#include <vector>

class PulseOutput final : public SoundOutput {
public:
    // Connects and opens a stream that holds about `bufferSeconds` ahead of
    // the speaker. Nothing when there is no server, or it does not answer
    // within a few seconds.
    static std::unique_ptr<PulseOutput> open(int rate, int channels, double bufferSeconds);
    ~PulseOutput() override;
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    bool failed() const override;
    int rate() const override { return m_rate; }
    int channels() const override { return m_channels; }
    std::int64_t writableFrames() override;
    bool write(const float* frames, std::int64_t count) override;
    // As of the server's last report.
    std::int64_t queuedFrames() override;
    bool running() const override;
    std::int64_t fadeOut(std::int64_t fadeFrames) override;
    void restart(bool atReadPoint) override;

    struct Connection;

private:
    PulseOutput() = default;

    std::unique_ptr<Connection> m_c;
    int m_rate = 0;
    int m_channels = 0;
    // The last frames written, for the fade: a ring of `m_history.size() /
    // channels` frames, ending at `m_total`.
    std::vector<float> m_history;
    std::int64_t m_total = 0; // frames written since restart()
    bool m_atReadPoint = true; // the next write goes where the server reads
};
