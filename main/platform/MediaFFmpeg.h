#pragma once
// What the FFmpeg adapters share: FFmpeg's own wording of an error code, and
// the one set of owners that free what FFmpeg allocates (containers, codec
// contexts, packets, frames, converters, buffer pools, sample queues).
// Internal to the Media*, VideoPicture and VideoWriter files.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <QString>

#include <functional>
#include <memory>

namespace Media::FFmpeg {

inline QString errorText(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return QString::fromUtf8(buf);
}

struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
// A container opened for reading through our own input over a descriptor
// (openInput(), MediaInput.cpp): closing it closes that input too.
struct InputCloser {
    void operator()(AVFormatContext* c) const;
};
// A container made for writing, with our own I/O behind it (MediaOutput.cpp).
struct OutputCloser {
    void operator()(AVFormatContext* c) const;
};
struct ResamplerCloser {
    void operator()(SwrContext* c) const { swr_free(&c); }
};
struct ScalerCloser {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
struct PoolCloser {
    void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }
};
struct FifoCloser {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

using CodecContext = std::unique_ptr<AVCodecContext, CodecCloser>;
using Packet = std::unique_ptr<AVPacket, PacketCloser>;
using Frame = std::unique_ptr<AVFrame, FrameCloser>;
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;
using Resampler = std::unique_ptr<SwrContext, ResamplerCloser>;
using Scaler = std::unique_ptr<SwsContext, ScalerCloser>;
using BufferPool = std::unique_ptr<AVBufferPool, PoolCloser>;
using SampleFifo = std::unique_ptr<AVAudioFifo, FifoCloser>;

} // namespace Media::FFmpeg

namespace Media {
struct DecodeOutcome;
}
namespace ReadFile {
class Opened;
}
class StopToken;

namespace Media::FFmpeg {

// Whether an FFmpeg error carries a plain errno (file system trouble, not
// data), put in *errnoOut when it does (MediaInput.cpp).
bool isSystemError(int err, int* errnoOut);

// The one way a media file is opened for reading (MediaInput.cpp): the file
// at `path` opened by ReadFile::open (without waiting, a regular file only, a
// link at its name followed to a regular file), then read by libavformat
// through that descriptor alone, never by a name: nothing reopens the file,
// and a container that names another file or address (a reference) is
// refused it. Only the audio and video formats the app reads are opened: a
// file whose content makes it another kind (a playlist such as a concat
// script or an HLS list, whatever its name) is never read as one. Null with
// `result` saying why: cannotOpen (errno; EISDIR for a folder), notRegular,
// empty (a zero-byte file, or a format known by its content that breaks off
// before its first frame), or notAudio (no format FFmpeg knows, or one that
// is not read: detail then says "not a format that is read (<its name>)").
Input openInput(const QString& path, DecodeOutcome& result);
// The same for the regular file open as `fd`, which the caller keeps: a
// duplicate of it is read, at a position of its own (its offset is left
// alone). `name`, the file's name, only helps recognise its format.
Input openInput(int fd, const QString& name, DecodeOutcome& result);
// Whether `file` is open; if not, `result` says why as openInput() would.
[[nodiscard]] bool isOpen(const ReadFile::Opened& file, DecodeOutcome& result);

// The one way an audio file is opened for decoding (MediaDecoder.cpp):
// openInput(), then the best audio stream's decoder (every other stream
// discarded). Answers the stream's index, or -1 with `result` saying why.
[[nodiscard]] int openAudio(const QString& path, Input& format, CodecContext& decoder, DecodeOutcome& result);
[[nodiscard]] int openAudio(int fd, const QString& name, Input& format, CodecContext& decoder, DecodeOutcome& result);

// The next packet of stream `index` into `packet` (MediaDecoder.cpp): 1 when
// one was read, 0 at the end of the stream (garbage at the tail of a damaged
// file ends it too), -1 when reading failed, `result` saying why.
[[nodiscard]] int readPacket(AVFormatContext* format, int index, AVPacket* packet, DecodeOutcome& result);

// Whether `decoder`'s stream may be decoded in runs side by side
// (MediaSplitDecode.cpp): each packet gives its frame at once, and a decoder
// started some packets early gives a packet's samples bit for bit.
bool decodesFromAnyPacket(const AVCodecContext* decoder);
// Decodes every packet of stream `index` on two threads of its own and hands
// each frame to `add` on this thread, in order: the very samples `decoder`
// would give decoding it alone (`decoder` decodes a run again here where its
// seam does not match). `add` answers an AVERROR below 0
// on failure and sets *halted when it wants no more. Counts damaged packets
// in *badPackets. False when reading failed or `stop` was set (`result`
// says which).
[[nodiscard]] bool decodeOnTwoThreads(AVFormatContext* format, AVCodecContext* decoder, int index,
                        const std::function<int(const AVFrame*)>& add, bool* halted, int* badPackets,
                        DecodeOutcome& result, const StopToken* stop);

} // namespace Media::FFmpeg
