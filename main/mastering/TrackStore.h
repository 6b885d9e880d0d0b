#pragma once
// A track held on disk in single precision while it is mastered, so a master
// takes the same memory whatever the track's length: blocks of `blockFrames`
// frames, each one run per channel, in a file without a name in the system's
// temporary folder (QDir::tempPath(); it goes with its descriptor, also in a
// crash), or where the file system has no such files, in a private file there
// whose name is removed as soon as it is made. The output folder holds none
// of it. Failures of the file system are thrown as Sound::Error naming that
// temporary folder ("Could not write the working copy in /tmp: No space left
// on device."), not as the output's (Error::onOutput() is false): the output
// folder did not refuse anything.
#include "audio/Samples.h"

#include <QString>

#include <cstddef>
#include <cstdint>

namespace Master {

class TrackStore {
public:
    static constexpr std::int64_t blockFrames = std::int64_t(1) << 16;

    TrackStore(const QString& target, int channels);
    ~TrackStore();
    TrackStore(const TrackStore&) = delete;
    TrackStore& operator=(const TrackStore&) = delete;

    int channels() const { return m_channels; }
    std::int64_t frames() const { return m_frames; }
    std::int64_t blocks() const { return (m_frames + blockFrames - 1) / blockFrames; }

    // Appends `frames` samples of each channel; seal() after the last.
    void append(const float* const* planes, std::size_t frames);
    void seal();

    // Block `k` into `into`: one channel of the block's length per channel.
    void read(std::int64_t k, Sound::FloatChannels& into) const;
    // Replaces block `k` with `from`, shaped as read() gives it.
    void write(std::int64_t k, const Sound::FloatChannels& from);

private:
    void put(std::int64_t k, const Sound::FloatChannels& from, std::int64_t count);
    void transfer(bool out, std::int64_t k, int c, float* data, std::int64_t count) const;

    QString m_target;
    QString m_folder; // where the working copy lives
    int m_channels = 0;
    int m_fd = -1;
    Sound::FloatChannels m_filling; // the block being appended
    std::int64_t m_frames = 0;
};

} // namespace Master
