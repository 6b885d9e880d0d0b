#include "platform/MediaEncoder.h"
#include "platform/MediaFFmpeg.h"
#include "platform/MediaOutput.h"
#include "platform/SafeWrite.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace Media {

namespace {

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
// rounded, clamped to the range (no wrap-around), NaN as silence. The
// rounding is std::lrint's (to nearest, halves to even), done by adding and
// taking away 1.5 x 2^52, which leaves every value of at most 2^51 a whole
// number the same way, with no call and no branch, so the loop vectorises.
inline int32_t toInteger(double x, double scale, double lo, double hi, int shift)
{
    constexpr double wholes = 6755399441055744.0; // 1.5 x 2^52
    double v = x * scale;
    v = v >= lo ? v : (v != v ? 0.0 : lo);
    v = v > hi ? hi : v;
    const double whole = (v + wholes) - wholes;
    return int32_t(uint32_t(int32_t(whole)) << shift);
}

// Copies `count` samples of every channel, from `src[c] + 0`, into the frame
// at `offset`.
template <typename Sample>
void fill(AVFrame* frame, const Sample* const* src, int nch, int offset, int count, int bits)
{
    const auto fmt = AVSampleFormat(frame->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    const bool integer = fmt == AV_SAMPLE_FMT_S32 || fmt == AV_SAMPLE_FMT_S32P;
    const int b = bits > 0 && bits <= 32 ? bits : 32;
    const double scale = std::ldexp(1.0, b - 1);
    const double lo = -scale, hi = scale - 1.0;
    const int shift = 32 - b;
    const int step = planar ? 1 : nch;

    for (int c = 0; c < nch; ++c) {
        const Sample* in = src[c];
        if (integer) {
            auto* dst = reinterpret_cast<int32_t*>(planar ? frame->extended_data[c] : frame->extended_data[0]);
            int32_t* d = (planar ? dst : dst + c) + std::ptrdiff_t(offset) * step;
            for (int i = 0; i < count; ++i)
                d[i * step] = toInteger(double(in[i]), scale, lo, hi, shift);
        } else {
            auto* dst = reinterpret_cast<float*>(planar ? frame->extended_data[c] : frame->extended_data[0]);
            float* d = (planar ? dst : dst + c) + std::ptrdiff_t(offset) * step;
            for (int i = 0; i < count; ++i)
                d[i * step] = float(in[i]);
        }
    }
}

// The muxer heads an MP3 with an Info frame (length, encoder delay and
// padding) whose header always says plain stereo; LAME codes the stream as
// joint stereo, and readers take the mode from that first frame, so its mode
// bits are set to match. The frame follows the ID3v2 tag, when there is one.
void markJointStereo(int fd)
{
    unsigned char head[10] = {};
    off_t at = 0;
    if (::pread(fd, head, sizeof head, 0) != ssize_t(sizeof head))
        return;
    if (std::memcmp(head, "ID3", 3) == 0)
        at = 10 + ((off_t(head[6] & 0x7f) << 21) | (off_t(head[7] & 0x7f) << 14) | (off_t(head[8] & 0x7f) << 7)
                   | off_t(head[9] & 0x7f));
    unsigned char frame[4] = {};
    if (::pread(fd, frame, sizeof frame, at) != ssize_t(sizeof frame))
        return;
    if (frame[0] != 0xff || (frame[1] & 0xe0) != 0xe0 || (frame[3] >> 6) != 0)
        return; // not a frame header, or not one in plain stereo
    frame[3] = (frame[3] & 0x0f) | 0x40; // joint stereo, no mode extension
    (void)::pwrite(fd, frame + 3, 1, at + 3);
}

// The tag's length, header included, of the ID3v2 tag at the file's start;
// 0 when there is none.
off_t id3Length(int fd)
{
    unsigned char head[10] = {};
    if (::pread(fd, head, sizeof head, 0) != ssize_t(sizeof head) || std::memcmp(head, "ID3", 3) != 0)
        return 0;
    return 10 + ((off_t(head[6] & 0x7f) << 21) | (off_t(head[7] & 0x7f) << 14) | (off_t(head[8] & 0x7f) << 7)
                 | off_t(head[9] & 0x7f));
}

// An ID3v2.3 USLT frame (unsynchronised lyrics, language "eng", no
// description): Latin-1 where the text allows, else UTF-16 with its byte
// order mark, as the muxer writes its own text frames.
QByteArray lyricsFrame(const QString& lyrics)
{
    bool latin1 = true;
    for (const QChar c : lyrics)
        latin1 &= c.unicode() < 0x100;
    QByteArray body;
    if (latin1) {
        body.append('\0');
        body.append("eng", 3);
        body.append('\0'); // an empty description
        body.append(lyrics.toLatin1());
    } else {
        body.append('\1');
        body.append("eng", 3);
        body.append("\xff\xfe\0\0", 4); // an empty description
        body.append("\xff\xfe", 2);
        for (const QChar c : lyrics) {
            body.append(char(c.unicode() & 0xff));
            body.append(char(c.unicode() >> 8));
        }
    }
    QByteArray frame("USLT", 4);
    const auto size = quint32(body.size());
    for (int shift : {24, 16, 8, 0})
        frame.append(char((size >> shift) & 0xff));
    frame.append("\0\0", 2); // flags
    return frame + body;
}

// The muxer's ID3v2 writer has no lyrics frame: the tag is written with
// room for one at its end (padding of exactly its size), which it takes
// once the file is complete. The room must still be empty.
int placeLyrics(int fd, const QByteArray& frame)
{
    const off_t end = id3Length(fd);
    const off_t at = end - off_t(frame.size());
    if (end <= 10 || at < 10)
        return EIO;
    QByteArray room(frame.size(), '\0');
    if (::pread(fd, room.data(), std::size_t(room.size()), at) != ssize_t(room.size()))
        return errno ? errno : EIO;
    if (room.count('\0') != room.size())
        return EIO;
    const ssize_t put = ::pwrite(fd, frame.constData(), std::size_t(frame.size()), at);
    if (put < 0)
        return errno;
    return put == ssize_t(frame.size()) ? 0 : EIO;
}

// Containers that hold a cover picture beside the audio.
bool holdsPicture(const QByteArray& container)
{
    return container == "ipod" || container == "mp4" || container == "mov" || container == "flac"
        || container == "mp3";
}

} // namespace

struct Encoder::State {
    EncodeOutcome result;
    bool opened = false;
    bool done = false;
    int channels = 0;
    int bits = 0;
    int rate = 0;
    int chunk = 4096;      // samples per frame handed to the encoder
    bool smallLast = true; // the encoder takes a shorter last frame
    int filled = 0;        // samples already in `frame`
    bool jointStereoInfo = false; // an MP3 whose Info frame should say joint stereo
    QByteArray lyrics;            // an MP3's USLT frame, placed at the tag's end once the file is whole
    std::int64_t pts = 0;

    FFmpeg::CodecContext ctx;
    FFmpeg::Output out;
    AVStream* stream = nullptr;
    FFmpeg::Packet packet;
    FFmpeg::Frame frame;
    FFmpeg::FdOutput sink;

    ~State()
    {
        if (sink.fd >= 0)
            ::close(sink.fd);
    }

    bool failed() const { return result.status != EncodeStatus::ok; }

    bool prepareFailed(const QString& why)
    {
        result.status = EncodeStatus::cannotPrepare;
        result.detail = why;
        return false;
    }

    // Settles the outcome after a failure once the file is attached: the
    // file system's errno wins over FFmpeg's wording of it.
    bool fail(int err, EncodeStatus otherwise)
    {
        FFmpeg::settleFailure(sink, err, otherwise, FFmpeg::errorText(err), result);
        opened = false;
        return false;
    }

    bool openCodec(const AVCodec* codec, const AVOutputFormat* muxer, const AudioEncoding& encoding)
    {
        ctx.reset(avcodec_alloc_context3(codec));
        if (!ctx)
            return prepareFailed("out of memory");
        const bool integer = encoding.bitsPerSample > 0;
        ctx->sample_fmt = pickFormat(codec, integer);
        ctx->sample_rate = rate;
        av_channel_layout_default(&ctx->ch_layout, channels);
        ctx->time_base = AVRational{1, rate};
        if (integer)
            ctx->bits_per_raw_sample = encoding.bitsPerSample;
        if (encoding.bitRate > 0)
            ctx->bit_rate = encoding.bitRate;
        if (encoding.quality >= 0)
            ctx->compression_level = encoding.quality;
        if (muxer->flags & AVFMT_GLOBALHEADER)
            ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        for (const auto& [key, value] : encoding.options)
            av_dict_set(&options, key.constData(), value.constData(), 0);
        const int err = avcodec_open2(ctx.get(), codec, &options);
        const bool unused = av_dict_count(options) > 0;
        av_dict_free(&options);
        if (err < 0)
            return prepareFailed(FFmpeg::errorText(err));
        if (unused)
            return prepareFailed("the encoder does not know every option it was given");
        const bool variable = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || ctx->frame_size <= 0;
        chunk = variable ? 4096 : ctx->frame_size;
        smallLast = variable || (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
        return true;
    }

    bool addPicture(const AudioTags& tags, AVStream** picture)
    {
        *picture = nullptr;
        if (tags.cover.isEmpty())
            return true;
        const AVCodec* decoder = avcodec_find_decoder_by_name(tags.coverCodec.constData());
        if (!decoder || decoder->type != AVMEDIA_TYPE_VIDEO || tags.coverWidth <= 0 || tags.coverHeight <= 0)
            return true; // a picture of no known kind or size is left out
        AVStream* st = avformat_new_stream(out.get(), nullptr);
        if (!st)
            return prepareFailed("out of memory");
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = decoder->id;
        st->codecpar->width = tags.coverWidth;
        st->codecpar->height = tags.coverHeight;
        st->disposition |= AV_DISPOSITION_ATTACHED_PIC;
        st->time_base = AVRational{1, 90000};
        // The picture's type, as the ID3 and FLAC muxers read it; a cover
        // that does not say is the front cover.
        av_dict_set(&st->metadata, "comment",
                    tags.coverType.isEmpty() ? "Cover (front)" : tags.coverType.constData(), 0);
        *picture = st;
        return true;
    }

    int writePicture(AVStream* picture, const QByteArray& bytes)
    {
        FFmpeg::Packet pkt(av_packet_alloc());
        if (!pkt || av_new_packet(pkt.get(), int(bytes.size())) < 0)
            return AVERROR(ENOMEM);
        std::memcpy(pkt->data, bytes.constData(), std::size_t(bytes.size()));
        pkt->stream_index = picture->index;
        pkt->flags |= AV_PKT_FLAG_KEY;
        pkt->pts = pkt->dts = 0;
        return av_write_frame(out.get(), pkt.get());
    }

    int drain()
    {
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
    }

    int newFrame()
    {
        av_frame_unref(frame.get());
        frame->format = ctx->sample_fmt;
        frame->sample_rate = rate;
        frame->nb_samples = chunk;
        int err = av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        if (err >= 0)
            err = av_frame_get_buffer(frame.get(), 0);
        filled = 0;
        return err;
    }

    // Hands the frame (its first `filled` samples) to the encoder.
    bool sendFrame()
    {
        if (filled < chunk) {
            if (smallLast)
                frame->nb_samples = filled;
            else
                av_samples_set_silence(frame->extended_data, filled, chunk - filled, channels, ctx->sample_fmt);
        }
        frame->pts = pts;
        pts += frame->nb_samples;
        int err = avcodec_send_frame(ctx.get(), frame.get());
        if (err < 0)
            return fail(err, EncodeStatus::encodeFailed);
        if ((err = drain()) < 0)
            return fail(err, EncodeStatus::encodeFailed);
        if ((err = newFrame()) < 0)
            return fail(err, EncodeStatus::encodeFailed);
        return true;
    }
};

Encoder::Encoder() : d(std::make_unique<State>()) {}
Encoder::~Encoder() = default;

const EncodeOutcome& Encoder::outcome() const { return d->result; }

bool Encoder::open(const SafeWrite::Temporary& file, const AudioEncoding& encoding, int rate, int channels,
                   const AudioTags& tags)
{
    if (d->failed())
        return false;
    if (d->opened || d->done)
        return d->prepareFailed("already open");
    if (channels <= 0 || rate <= 0)
        return d->prepareFailed("no audio");
    d->rate = rate;
    d->channels = channels;
    d->bits = encoding.bitsPerSample;

    const AVCodec* codec = avcodec_find_encoder_by_name(encoding.codec.constData());
    if (!codec)
        return d->prepareFailed("no encoder " + QString::fromLatin1(encoding.codec));
    const AVOutputFormat* muxer = av_guess_format(encoding.container.constData(), nullptr, nullptr);
    if (!muxer)
        return d->prepareFailed("no container " + QString::fromLatin1(encoding.container));
    if (!d->openCodec(codec, muxer, encoding))
        return false;
    d->jointStereoInfo = encoding.container == "mp3" && encoding.codec == "libmp3lame" && channels == 2;

    AVFormatContext* rawOut = nullptr;
    if (int err = avformat_alloc_output_context2(&rawOut, muxer, nullptr, nullptr); err < 0 || !rawOut)
        return d->prepareFailed(FFmpeg::errorText(err));
    d->out.reset(rawOut);
    if (!encoding.extension.isEmpty()) {
        // Only read by the muxer's checks: the output goes through our own handle.
        av_freep(&d->out->url);
        d->out->url = av_strdup(("audio." + encoding.extension).constData());
    }
    d->stream = avformat_new_stream(d->out.get(), nullptr);
    if (!d->stream)
        return d->prepareFailed("out of memory");
    if (int err = avcodec_parameters_from_context(d->stream->codecpar, d->ctx.get()); err < 0)
        return d->prepareFailed(FFmpeg::errorText(err));
    d->stream->time_base = d->ctx->time_base;
    for (const auto& [key, value] : tags.entries) {
        if (value.isEmpty())
            continue;
        if (key == "lyrics" && encoding.container == "mp3") {
            // Its own frame, not a user text frame (see placeLyrics).
            d->lyrics = lyricsFrame(value);
            d->out->metadata_header_padding = int(d->lyrics.size());
            continue;
        }
        av_dict_set(&d->out->metadata, key.constData(), value.toUtf8().constData(), 0);
    }
    AVStream* picture = nullptr;
    if (holdsPicture(encoding.container) && !d->addPicture(tags, &picture))
        return false;

    if (!FFmpeg::attachInto(file.fd(), d->out.get(), d->sink, d->result))
        return false;
    d->opened = true;

    AVDictionary* options = nullptr;
    if (encoding.container == "wav")
        av_dict_set(&options, "rf64", "auto", 0); // past 4 GB the header grows, not wraps
    if (encoding.container == "mp3")
        av_dict_set(&options, "id3v2_version", "3", 0); // the version most players read
    int err = avformat_write_header(d->out.get(), &options);
    av_dict_free(&options);
    if (err < 0)
        return d->fail(err, EncodeStatus::cannotPrepare);
    if (picture && (err = d->writePicture(picture, tags.cover)) < 0)
        return d->fail(err, EncodeStatus::cannotPrepare);

    d->packet.reset(av_packet_alloc());
    d->frame.reset(av_frame_alloc());
    if (!d->packet || !d->frame)
        return d->fail(AVERROR(ENOMEM), EncodeStatus::cannotPrepare);
    if ((err = d->newFrame()) < 0)
        return d->fail(err, EncodeStatus::cannotPrepare);
    return true;
}

bool Encoder::write(const double* const* channels, std::size_t frames)
{
    return writeSamples(channels, frames);
}

bool Encoder::write(const float* const* channels, std::size_t frames)
{
    return writeSamples(channels, frames);
}

template <typename Sample>
bool Encoder::writeSamples(const Sample* const* channels, std::size_t frames)
{
    if (d->failed())
        return false;
    if (!d->opened || d->done)
        return d->prepareFailed("not open");
    std::vector<const Sample*> at(channels, channels + d->channels);
    while (frames > 0) {
        const int count = int(std::min<std::size_t>(std::size_t(d->chunk - d->filled), frames));
        fill(d->frame.get(), at.data(), d->channels, d->filled, count, d->bits);
        d->filled += count;
        for (auto& p : at)
            p += count;
        frames -= std::size_t(count);
        if (d->filled == d->chunk && !d->sendFrame())
            return false;
    }
    return true;
}

bool Encoder::finish()
{
    if (d->failed())
        return false;
    if (!d->opened || d->done)
        return d->prepareFailed("not open");
    if (d->filled > 0 && !d->sendFrame())
        return false;
    int err = avcodec_send_frame(d->ctx.get(), nullptr);
    if (err < 0 || (err = d->drain()) < 0)
        return d->fail(err, EncodeStatus::encodeFailed);
    if ((err = av_write_trailer(d->out.get())) < 0)
        return d->fail(err, EncodeStatus::encodeFailed);
    avio_flush(d->out->pb);
    if (d->sink.error || d->out->pb->error)
        return d->fail(d->sink.error ? AVERROR(d->sink.error) : d->out->pb->error, EncodeStatus::encodeFailed);
    if (d->jointStereoInfo)
        markJointStereo(d->sink.fd);
    if (!d->lyrics.isEmpty())
        if (const int lyricsErr = placeLyrics(d->sink.fd, d->lyrics)) {
            d->result.status = EncodeStatus::writeFailed;
            d->result.systemError = lyricsErr;
            return false;
        }
    const int closeErr = FFmpeg::syncAndClose(d->sink.fd);
    d->sink.fd = -1;
    if (closeErr) {
        d->opened = false;
        d->result.status = EncodeStatus::writeFailed;
        d->result.systemError = closeErr;
        return false;
    }
    d->done = true;
    return true;
}

void Encoder::abandon()
{
    if (d->done)
        return;
    if (d->sink.fd >= 0) {
        ::close(d->sink.fd); // unsynced: its owner discards the file next
        d->sink.fd = -1;
    }
    d->opened = false;
    if (!d->failed()) {
        d->result.status = EncodeStatus::stopped;
        d->result.detail = QStringLiteral("stopped");
    }
}

namespace {

// Frames handed to the encoder between two looks at the stop token.
constexpr std::size_t stopBlock = 16384;

template <typename Sample>
EncodeOutcome encodeWhole(const std::vector<std::vector<Sample>>& channels, int rate,
                          const AudioEncoding& encoding, const SafeWrite::Temporary& file,
                          const AudioTags& tags, const StopToken* stop)
{
    if (channels.empty() || channels[0].empty() || rate <= 0)
        return {EncodeStatus::cannotPrepare, 0, QStringLiteral("no audio")};
    const std::size_t frames = channels[0].size();
    for (const auto& c : channels)
        if (c.size() < frames)
            return {EncodeStatus::cannotPrepare, 0, QStringLiteral("channels of unequal length")};
    std::vector<const Sample*> planes;
    for (const auto& c : channels)
        planes.push_back(c.data());
    if (stop && stop->isStopped())
        return {EncodeStatus::stopped, 0, QStringLiteral("stopped")};
    {
        Encoder encoder;
        if (!encoder.open(file, encoding, rate, int(channels.size()), tags))
            return encoder.outcome();
        for (std::size_t done = 0; done < frames;) {
            if (stop && stop->isStopped())
                break;
            const std::size_t n = std::min(stopBlock, frames - done);
            if (!encoder.write(planes.data(), n))
                return encoder.outcome();
            for (auto& plane : planes)
                plane += n;
            done += n;
            if (done == frames) {
                // What it answers, outcome() tells in full.
                [[maybe_unused]] const bool finished = encoder.finish();
                return encoder.outcome();
            }
        }
    }
    return {EncodeStatus::stopped, 0, QStringLiteral("stopped")};
}

} // namespace

EncodeOutcome encodeAudio(const std::vector<std::vector<double>>& channels, int rate,
                          const AudioEncoding& encoding, const SafeWrite::Temporary& file, const AudioTags& tags,
                          const StopToken* stop)
{
    return encodeWhole(channels, rate, encoding, file, tags, stop);
}

EncodeOutcome encodeAudio(const std::vector<std::vector<float>>& channels, int rate,
                          const AudioEncoding& encoding, const SafeWrite::Temporary& file, const AudioTags& tags,
                          const StopToken* stop)
{
    return encodeWhole(channels, rate, encoding, file, tags, stop);
}

std::vector<int> supportedRates(const QByteArray& codec)
{
    std::vector<int> rates;
    const AVCodec* c = avcodec_find_encoder_by_name(codec.constData());
    if (c && c->supported_samplerates)
        for (const int* r = c->supported_samplerates; *r; ++r)
            rates.push_back(*r);
    return rates;
}

} // namespace Media
