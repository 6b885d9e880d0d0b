#include "platform/MediaEncoder.h"
#include "platform/MediaFFmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

namespace Media {

namespace {

// Our own file handle behind libavformat's I/O, so the errno of a failed
// write is kept and the file can be synced before it is renamed.
struct Sink {
    int fd = -1;
    int error = 0; // first errno seen

    static int write(void* opaque, uint8_t* data, int size)
    {
        auto* self = static_cast<Sink*>(opaque);
        if (self->error)
            return AVERROR(self->error);
        int left = size;
        while (left > 0) {
            const ssize_t n = ::write(self->fd, data, std::size_t(left));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                self->error = errno;
                return AVERROR(self->error);
            }
            if (n == 0) {
                self->error = ENOSPC;
                return AVERROR(ENOSPC);
            }
            data += n;
            left -= int(n);
        }
        return size;
    }

    static int64_t seek(void* opaque, int64_t offset, int whence)
    {
        auto* self = static_cast<Sink*>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat st{};
            return ::fstat(self->fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
        }
        const off_t at = ::lseek(self->fd, off_t(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : int64_t(at);
    }
};

int openNew(const QString& path, int* err)
{
    const QByteArray local = QFile::encodeName(path);
    const int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        *err = errno;
    return fd;
}

// Syncs and closes; answers 0 or the errno of the first failure.
int syncAndClose(int fd)
{
    int err = 0;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        err = errno;
    if (::close(fd) != 0 && !err && errno != EINTR)
        err = errno;
    return err;
}

void removeFile(const QString& path)
{
    ::unlink(QFile::encodeName(path).constData());
}

struct OutputCloser {
    void operator()(AVFormatContext* c) const
    {
        if (!c)
            return;
        if (c->pb) {
            av_freep(&c->pb->buffer);
            avio_context_free(&c->pb);
        }
        avformat_free_context(c);
    }
};

AVSampleFormat pickFormat(const AVCodec* codec, bool integer)
{
    const AVSampleFormat* list = codec->sample_fmts;
    if (!list)
        return integer ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_FLT;
    const AVSampleFormat integerPrefs[] = {AV_SAMPLE_FMT_S32P, AV_SAMPLE_FMT_S32};
    const AVSampleFormat floatPrefs[] = {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT,
                                         AV_SAMPLE_FMT_S32P, AV_SAMPLE_FMT_S32};
    auto find = [&](AVSampleFormat f) {
        for (const AVSampleFormat* p = list; *p != AV_SAMPLE_FMT_NONE; ++p)
            if (*p == f)
                return true;
        return false;
    };
    if (integer) {
        for (AVSampleFormat f : integerPrefs)
            if (find(f))
                return f;
    } else {
        for (AVSampleFormat f : floatPrefs)
            if (find(f))
                return f;
    }
    return list[0];
}

// One sample to a 32-bit word holding `bits` significant bits at the top:
// rounded, clamped to the range (no wrap-around), NaN as silence.
inline int32_t toInteger(double x, double scale, double lo, double hi, int shift)
{
    double v = x * scale;
    if (!(v >= lo))
        v = std::isnan(v) ? 0.0 : lo;
    else if (v > hi)
        v = hi;
    return int32_t(uint32_t(int32_t(std::lrint(v))) << shift);
}

void fill(AVFrame* frame, const std::vector<std::vector<double>>& channels, std::size_t start,
          int count, int bits)
{
    const auto fmt = AVSampleFormat(frame->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    const int nch = int(channels.size());
    const bool integer = fmt == AV_SAMPLE_FMT_S32 || fmt == AV_SAMPLE_FMT_S32P;
    const int b = bits > 0 && bits <= 32 ? bits : 32;
    const double scale = std::ldexp(1.0, b - 1);
    const double lo = -scale, hi = scale - 1.0;
    const int shift = 32 - b;

    for (int c = 0; c < nch; ++c) {
        const double* src = channels[std::size_t(c)].data() + start;
        if (integer) {
            auto* dst = reinterpret_cast<int32_t*>(planar ? frame->extended_data[c] : frame->extended_data[0]);
            const int step = planar ? 1 : nch;
            int32_t* d = planar ? dst : dst + c;
            for (int i = 0; i < count; ++i)
                d[i * step] = toInteger(src[i], scale, lo, hi, shift);
        } else {
            auto* dst = reinterpret_cast<float*>(planar ? frame->extended_data[c] : frame->extended_data[0]);
            const int step = planar ? 1 : nch;
            float* d = planar ? dst : dst + c;
            for (int i = 0; i < count; ++i)
                d[i * step] = float(src[i]);
        }
    }
}

} // namespace

EncodeOutcome encodeAudio(const std::vector<std::vector<double>>& channels, int rate,
                          const AudioEncoding& encoding, const QString& path)
{
    EncodeOutcome result;
    auto prepareFailed = [&](const QString& why) {
        result.status = EncodeStatus::cannotPrepare;
        result.detail = why;
        return result;
    };
    if (channels.empty() || channels[0].empty() || rate <= 0)
        return prepareFailed("no audio");
    const std::size_t frames = channels[0].size();
    for (const auto& c : channels)
        if (c.size() < frames)
            return prepareFailed("channels of unequal length");

    const AVCodec* codec = avcodec_find_encoder_by_name(encoding.codec.constData());
    if (!codec)
        return prepareFailed("no encoder " + QString::fromLatin1(encoding.codec));
    const AVOutputFormat* muxer = av_guess_format(encoding.container.constData(), nullptr, nullptr);
    if (!muxer)
        return prepareFailed("no container " + QString::fromLatin1(encoding.container));

    FFmpeg::CodecContext ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        return prepareFailed("out of memory");
    const bool integer = encoding.bitsPerSample > 0;
    ctx->sample_fmt = pickFormat(codec, integer);
    ctx->sample_rate = rate;
    av_channel_layout_default(&ctx->ch_layout, int(channels.size()));
    ctx->time_base = AVRational{1, rate};
    if (integer)
        ctx->bits_per_raw_sample = encoding.bitsPerSample;
    if (encoding.bitRate > 0)
        ctx->bit_rate = encoding.bitRate;
    if (muxer->flags & AVFMT_GLOBALHEADER)
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int err = avcodec_open2(ctx.get(), codec, nullptr); err < 0)
        return prepareFailed(FFmpeg::errorText(err));

    AVFormatContext* rawOut = nullptr;
    if (int err = avformat_alloc_output_context2(&rawOut, muxer, nullptr, nullptr); err < 0 || !rawOut)
        return prepareFailed(FFmpeg::errorText(err));
    std::unique_ptr<AVFormatContext, OutputCloser> out(rawOut);
    if (!encoding.extension.isEmpty()) {
        // Only read by the muxer's checks: the output goes through our own handle.
        av_freep(&out->url);
        out->url = av_strdup(("audio." + encoding.extension).constData());
    }
    AVStream* stream = avformat_new_stream(out.get(), nullptr);
    if (!stream)
        return prepareFailed("out of memory");
    if (int err = avcodec_parameters_from_context(stream->codecpar, ctx.get()); err < 0)
        return prepareFailed(FFmpeg::errorText(err));
    stream->time_base = ctx->time_base;

    Sink sink;
    int openErr = 0;
    sink.fd = openNew(path, &openErr);
    if (sink.fd < 0) {
        result.status = EncodeStatus::writeFailed;
        result.systemError = openErr;
        return result;
    }
    constexpr int ioSize = 1 << 16;
    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(ioSize));
    out->pb = ioBuffer ? avio_alloc_context(ioBuffer, ioSize, 1, &sink, nullptr, &Sink::write, &Sink::seek)
                       : nullptr;
    if (!out->pb) {
        av_free(ioBuffer);
        ::close(sink.fd);
        removeFile(path);
        return prepareFailed("out of memory");
    }
    out->pb->seekable = AVIO_SEEKABLE_NORMAL;
    out->flags |= AVFMT_FLAG_CUSTOM_IO;

    // Settles the result after a failure: the file system's errno wins over
    // FFmpeg's wording of it.
    auto fail = [&](int err) {
        if (sink.fd >= 0) {
            ::close(sink.fd);
            sink.fd = -1;
        }
        removeFile(path);
        if (sink.error) {
            result.status = EncodeStatus::writeFailed;
            result.systemError = sink.error;
        } else if (err == AVERROR(ENOSPC) || err == AVERROR(EIO) || err == AVERROR(EDQUOT)
                   || err == AVERROR(EFBIG)) {
            result.status = EncodeStatus::writeFailed;
            result.systemError = AVUNERROR(err);
        } else {
            result.status = EncodeStatus::cannotPrepare;
        }
        result.detail = FFmpeg::errorText(err);
        return result;
    };

    AVDictionary* options = nullptr;
    if (encoding.container == "wav")
        av_dict_set(&options, "rf64", "auto", 0); // past 4 GB the header grows, not wraps
    int err = avformat_write_header(out.get(), &options);
    av_dict_free(&options);
    if (err < 0)
        return fail(err);

    FFmpeg::Packet packet(av_packet_alloc());
    FFmpeg::Frame frame(av_frame_alloc());
    if (!packet || !frame)
        return fail(AVERROR(ENOMEM));

    auto drain = [&]() -> int {
        for (;;) {
            int r = avcodec_receive_packet(ctx.get(), packet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return 0;
            if (r < 0)
                return r;
            av_packet_rescale_ts(packet.get(), ctx->time_base, stream->time_base);
            packet->stream_index = stream->index;
            r = av_write_frame(out.get(), packet.get());
            av_packet_unref(packet.get());
            if (r < 0)
                return r;
            if (sink.error)
                return AVERROR(sink.error);
        }
    };

    const bool variable = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || ctx->frame_size <= 0;
    const int chunk = variable ? 4096 : ctx->frame_size;
    const bool smallLast = variable || (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
    for (std::size_t start = 0; start < frames; start += std::size_t(chunk)) {
        const int count = int(std::min<std::size_t>(std::size_t(chunk), frames - start));
        av_frame_unref(frame.get());
        frame->format = ctx->sample_fmt;
        frame->sample_rate = rate;
        frame->nb_samples = smallLast ? count : chunk;
        if ((err = av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout)) < 0
            || (err = av_frame_get_buffer(frame.get(), 0)) < 0)
            return fail(err);
        if (count < frame->nb_samples)
            av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, int(channels.size()),
                                   ctx->sample_fmt);
        fill(frame.get(), channels, start, count, encoding.bitsPerSample);
        frame->pts = int64_t(start);
        if ((err = avcodec_send_frame(ctx.get(), frame.get())) < 0)
            return fail(err);
        if ((err = drain()) < 0)
            return fail(err);
    }
    if ((err = avcodec_send_frame(ctx.get(), nullptr)) < 0 || (err = drain()) < 0)
        return fail(err);
    if ((err = av_write_trailer(out.get())) < 0)
        return fail(err);
    avio_flush(out->pb);
    if (sink.error || out->pb->error)
        return fail(sink.error ? AVERROR(sink.error) : out->pb->error);

    const int closeErr = syncAndClose(sink.fd);
    sink.fd = -1;
    if (closeErr) {
        removeFile(path);
        result.status = EncodeStatus::writeFailed;
        result.systemError = closeErr;
        return result;
    }
    return result;
}

EncodeOutcome writeFile(const QString& path, const QByteArray& bytes)
{
    EncodeOutcome result;
    int err = 0;
    const int fd = openNew(path, &err);
    if (fd < 0) {
        result.status = EncodeStatus::writeFailed;
        result.systemError = err;
        return result;
    }
    Sink sink;
    sink.fd = fd;
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0 && !sink.error) {
        const int part = int(std::min<qsizetype>(left, 1 << 24));
        if (Sink::write(&sink, reinterpret_cast<uint8_t*>(const_cast<char*>(data)), part) < 0)
            break;
        data += part;
        left -= part;
    }
    if (sink.error) {
        ::close(fd);
        removeFile(path);
        result.status = EncodeStatus::writeFailed;
        result.systemError = sink.error;
        return result;
    }
    if (const int closeErr = syncAndClose(fd)) {
        removeFile(path);
        result.status = EncodeStatus::writeFailed;
        result.systemError = closeErr;
    }
    return result;
}

} // namespace Media
