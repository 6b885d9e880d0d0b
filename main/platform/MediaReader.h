#pragma once
// Streaming audio over FFmpeg: opens the best audio stream of a file and hands
// it out block by block as interleaved 32-bit floats at full scale ±1.0, with
// sample-accurate seeking. For players, which must not hold a whole track in
// memory. One reader belongs to one thread at a time; separate readers may run
// on separate threads.
#include "platform/ReadFile.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace Media {

class AudioReader {
public:
    AudioReader();
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    // Opens `path` and decodes its first block, so a file that opens but holds
    // no playable audio is refused here. The output runs at `rate` Hz (0: the
    // stream's own) with `channels` channels (0: the stream's own, folded to
    // stereo when it has more than two). False, with error() set and the
    // reader closed, when the file cannot be read. The file is opened as
    // FFmpeg::openInput() opens it: a regular file only, never waited on
    // (a pipe, a socket or a device: error() says "not a regular file").
    [[nodiscard]] bool open(const QString& path, int rate = 0, int channels = 0);
    // Opens the file it has open again, from its start, for another output
    // rate and channel count: through the descriptor it holds, never the
    // file's name, which may lead elsewhere by now. As open() otherwise.
    [[nodiscard]] bool reopen(int rate, int channels);
    void close();
    bool isOpen() const;

    int rate() const;          // output rate in Hz; 0 when closed
    int channels() const;      // output channels; 0 when closed
    int sourceRate() const;    // the stream's own rate; 0 when closed
    int sourceChannels() const;
    // Length in seconds as the container states it (or, when it states none,
    // as its packets add up); 0 when closed.
    double duration() const;
    // Seconds of the next frame read() hands out.
    double position() const;
    QString error() const;

    // Fills `out` with up to `frames` frames (channels() floats each) and
    // answers how many it wrote: fewer only at the end of the stream, 0 once
    // the stream is over, -1 on a read error (error() says which).
    [[nodiscard]] std::int64_t read(float* out, std::int64_t frames);

    // Moves to `seconds` (clamped to 0…duration; not a number gives 0). The
    // next read() starts at that frame. False on a seek the file refuses.
    bool seek(double seconds);

private:
    struct State;
    [[nodiscard]] bool openFile(ReadFile::Opened file, const QString& name, int rate, int channels);
    std::unique_ptr<State> d;
    QString m_error; // why the last open() failed
};

} // namespace Media
