#pragma once
// Writing a video over FFmpeg: an MPEG-4 file with one H.264 picture stream
// (libx264, High profile, yuv420p tagged BT.709) and one AAC sound stream,
// written through our own file handle like the audio encoders, so a full disk
// is reported with its errno. Streaming: open, hand over frames and sound in
// any order (the muxer interleaves them, holding the packets of a stream that
// runs ahead, so all the sound may come first), finish. The file is a
// SafeWrite temporary written through its descriptor, never by its name; on
// failure its owner discards it. Every call after the
// first failure does nothing and answers false; outcome() keeps that first
// failure. Blocking. writeAudio() and writePicture() may run on
// two threads at once, one each; open() and finish() run alone.
#include "platform/MediaEncoder.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Media {

// The planes of one picture as the encoder takes it: 8-bit Y, Cb and Cr, the
// two chroma planes at half the width and height (4:2:0), BT.709 in video
// range. Row r of the picture is data[0] + r * stride[0] in Y and row r / 2 of
// the chroma planes.
struct PicturePlanes {
    std::uint8_t* data[3] = {};
    int stride[3] = {};

    // The same picture from row `row` (even) on.
    PicturePlanes from(int row) const;
};

// Converts rows [from, until) of an image of `rows` rows of `width` 32-bit
// pixels whose bytes run B, G, R, A (RGB32 and the ARGB32 formats of QImage;
// alpha is ignored), `bytesPerLine` apart, into the first rows of `to`: RGB at
// full range to BT.709 in video range. Each chroma sample is the mean of its
// two columns, filtered 1, 3, 3, 1 over the rows around its two (the image's
// edge rows repeated), as FFmpeg's converter does. Even width, from and
// until; until -1 for the last row. A band converted with a row of the
// image above and below it comes out as the same rows of the whole.
void convertToPicture(const std::uint8_t* pixels, std::ptrdiff_t bytesPerLine, int width, int rows,
                      const PicturePlanes& to, int from = 0, int until = -1);

// A picture of its own (the planes in one block).
class Picture {
public:
    Picture() = default;
    // Even width and height.
    Picture(int width, int height);
    int width() const { return m_width; }
    int height() const { return m_height; }
    PicturePlanes planes() const;
    bool isNull() const { return m_bytes.empty(); }
    // Copies rows [from, until) (even bounds) into the same rows of `to`.
    void copyRows(int from, int until, const PicturePlanes& to) const;

private:
    int m_width = 0, m_height = 0;
    std::vector<std::uint8_t> m_bytes;
};

struct VideoEncoding {
    int width = 0;
    int height = 0;
    int fps = 30;
    std::int64_t videoBitRate = 0; // average, bits per second
    int keyFrameInterval = 60;     // at most this many frames from one key frame to the next
    QByteArray preset = "veryfast"; // x264's speed preset
    int encoderThreads = 0;         // x264's threads; 0: its own choice (1.5 per core)
    // x264's B-frames in a row and the frames it looks ahead to share out
    // the bit rate; -1 leaves the preset's. With neither, x264 holds few
    // pictures (a frame thread takes ~20 MB at 1080 × 1920).
    int bFrames = -1;
    int lookahead = -1;
    int audioRate = 44100;
    int audioChannels = 2;
    std::int64_t audioBitRate = 192000;
};

class VideoWriter {
public:
    VideoWriter();
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // Empties `file` and writes the container's header into it. The
    // sound handed to writeAudio() comes at `sourceRate` Hz with
    // `sourceChannels` channels and is converted to the encoding's rate and
    // channels (mono goes to both sides at -3 dB, so its loudness is kept).
    [[nodiscard]] bool open(const SafeWrite::Temporary& file, const VideoEncoding& encoding, int sourceRate, int sourceChannels);

    // Appends the next picture, shown from framesWritten() / fps for one frame
    // period, written by `fill` straight into the encoder's buffer: planes of
    // the encoding's size, every byte to be set.
    [[nodiscard]] bool writePicture(const std::function<void(const PicturePlanes&)>& fill);
    // The same, `fill` told whether the planes still hold the last picture
    // written (then it need set only what differs from it); when not, every
    // byte is to be set.
    [[nodiscard]] bool writePictureOver(const std::function<void(const PicturePlanes&, bool kept)>& fill);

    // Appends `frames` samples of each source channel, 32-bit floats at full
    // scale ±1.0: channels[c][0 .. frames).
    [[nodiscard]] bool writeAudio(const float* const* channels, std::size_t frames);

    // Flushes both encoders, writes the trailer, syncs and closes the file.
    [[nodiscard]] bool finish();

    std::int64_t framesWritten() const;
    const EncodeOutcome& outcome() const;
    bool ok() const { return outcome().status == EncodeStatus::ok; }
    // The failure in words: the file system's own for writeFailed, else FFmpeg's.
    QString failureText() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

// Whether `path` opens as a container, and if so whether it holds an audio
// stream; none when FFmpeg cannot open it at all.
std::optional<bool> hasAudioStream(const QString& path);

} // namespace Media
