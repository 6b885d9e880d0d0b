#pragma once
// Streams a stereo mix into one audio file in any of the five output formats,
// block by block, through the platform's streaming encoder (the settings of
// Sound::encodingFor; MP3 at the user's chosen rate, LAME quality 2).
//
// Always two channels: a one-channel block is written to both sides, of more
// than two only the first two count. Samples are clamped to ±1 (NaN as 0).
// Blocks of any length are encoded in bounded chunks. Writes never throw:
// a write answers false at the first failure (its owner stops there and
// fails the render with error()), the failure is kept, and later writes do
// nothing. One writer per thread.
#include "audio/AudioFile.h"
#include "audio/Samples.h"
#include "platform/MediaEncoder.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace DJ {

class Writer {
public:
    // Prepares the encoder for `format` at `rate` Hz, writing into a
    // temporary through its descriptor (errors name its target). Throws
    // Sound::Error: the file system's error (its errno and text) when the
    // file cannot be written, code 3 when the encoder cannot be prepared for
    // that rate or format. On failure the temporary stays its owner's to
    // discard.
    Writer(const SafeWrite::Temporary& file, double rate, Sound::Format format);
    // Finishes the file when that has not happened yet (nobody is left to be
    // told how that went: an owner that wants the file finishes it itself).
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Appends one block; false when a write failed (now or before: see
    // error()) or the file is finished. Nothing happens then, nor when the
    // block has no channels or an empty first channel.
    [[nodiscard]] bool write(const Sound::Channels& block);
    // Appends frames [offset, offset + frames) of the block (clipped to its
    // length); answers as above, stopping at the first failed chunk.
    [[nodiscard]] bool write(const Sound::Channels& block, std::size_t offset, std::size_t frames);
    // Flushes and closes the file; later calls do nothing. False when a
    // write or the finish failed (see error()).
    [[nodiscard]] bool finish();
    // Gives the file up without flushing, finishing or syncing it (the
    // render was stopped or failed and the file is thrown away): it is
    // removed at once, and later calls do nothing.
    void abandon();

    bool isFinished() const { return m_closed; }
    // True while nothing has failed.
    bool ok() const;
    // The first failure as the user reads it ("Could not write mix.wav: No
    // space left on device."); none while all is well.
    std::optional<Sound::Error> error() const;
    // Frames handed to the encoder so far.
    std::int64_t frames() const { return m_frames; }

private:
    // Checks the rate; the encoding for `format`.
    Media::AudioEncoding prepare(double rate, Sound::Format format) const;
    QString m_path; // as errors name it
    Media::Encoder m_encoder;
    bool m_closed = false;
    std::int64_t m_frames = 0;
    std::vector<double> m_left, m_right; // a chunk's samples, clamped, on their way to the encoder
};

} // namespace DJ
