#include "platform/VideoWriter.h"
#include "platform/MediaDecoder.h"
#include "platform/MediaFFmpeg.h"
#include "platform/MediaOutput.h"
#include "platform/SafeWrite.h"
#include "platform/SystemError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace Media {

constexpr int pictureAlign = 64;

struct VideoWriter::State {
    EncodeOutcome result;
    bool opened = false;
    bool done = false;
    VideoEncoding enc;
    int sourceChannels = 0;
    std::int64_t frameIndex = 0;
    std::int64_t audioPts = 0;

    FFmpeg::Output out;
    FFmpeg::CodecContext video;
    FFmpeg::CodecContext audio;
    AVStream* videoStream = nullptr;
    AVStream* audioStream = nullptr;
    FFmpeg::Resampler swr;
    FFmpeg::SampleFifo fifo;
    // Pictures go to the encoder by reference, so each frame takes a buffer
    // of its own from a pool; the encoder hands them back as it is done.
    FFmpeg::BufferPool picturePool;
    // The last picture handed to the encoder; x264 copies what it is given,
    // so once the encoder lets go of it, its planes can take the next one.
    FFmpeg::Frame lastPicture;
    int pictureBytes = 0;
    FFmpeg::Frame sound;
    FFmpeg::Packet packet;      // the pictures'
    FFmpeg::Packet soundPacket; // the sound's
    // Sound and pictures may come from two threads: the muxer, the file and
    // the outcome are shared.
    mutable std::mutex muxing;
    std::vector<float> convertBuffer; // swr output, planar, per channel
    FFmpeg::FdOutput sink;

    ~State()
    {
        if (sink.fd >= 0)
            ::close(sink.fd);
    }

    bool failed() const
    {
        const std::lock_guard locker(muxing);
        return result.status != EncodeStatus::ok;
    }

    bool isOpen() const
    {
        const std::lock_guard locker(muxing);
        return opened && !done;
    }

    bool prepareFailed(const QString& why)
    {
        return fail(0, EncodeStatus::cannotPrepare, why);
    }

    // Settles the first failure: the file system's errno wins over FFmpeg's
    // wording of it; the file goes.
    bool fail(int err, EncodeStatus otherwise, const QString& why = {})
    {
        const std::lock_guard locker(muxing);
        if (result.status != EncodeStatus::ok)
            return false; // the first failure stands
        FFmpeg::settleFailure(sink, err, otherwise,
                              why.isEmpty() ? FFmpeg::errorText(err) : why, result);
        opened = false;
        return false;
    }

    bool openVideo()
    {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            return prepareFailed("no H.264 encoder");
        video.reset(avcodec_alloc_context3(codec));
        if (!video)
            return prepareFailed("out of memory");
        AVCodecContext* c = video.get();
        c->width = enc.width;
        c->height = enc.height;
        c->time_base = AVRational{1, enc.fps};
        c->framerate = AVRational{enc.fps, 1};
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->bit_rate = enc.videoBitRate;
        c->gop_size = enc.keyFrameInterval;
        c->thread_count = std::max(enc.encoderThreads, 0);
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        c->colorspace = AVCOL_SPC_BT709;
        c->color_range = AVCOL_RANGE_MPEG;
        c->sample_aspect_ratio = AVRational{1, 1};
        if (out->oformat->flags & AVFMT_GLOBALHEADER)
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "profile", "high", 0);
        av_dict_set(&options, "preset", enc.preset.constData(), 0);
        if (enc.bFrames >= 0)
            c->max_b_frames = enc.bFrames;
        if (enc.lookahead >= 0)
            av_dict_set_int(&options, "rc-lookahead", enc.lookahead, 0);
        const int err = avcodec_open2(c, codec, &options);
        av_dict_free(&options);
        if (err < 0)
            return prepareFailed("H.264 encoder: " + FFmpeg::errorText(err));
        videoStream = avformat_new_stream(out.get(), nullptr);
        if (!videoStream || avcodec_parameters_from_context(videoStream->codecpar, c) < 0)
            return prepareFailed("out of memory");
        videoStream->time_base = c->time_base;
        videoStream->avg_frame_rate = c->framerate;

        pictureBytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, enc.width, enc.height, pictureAlign);
        picturePool.reset(pictureBytes > 0 ? av_buffer_pool_init(std::size_t(pictureBytes), nullptr) : nullptr);
        if (!picturePool)
            return prepareFailed("out of memory");
        return true;
    }

    bool openAudio(int sourceRate)
    {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec)
            return prepareFailed("no AAC encoder");
        audio.reset(avcodec_alloc_context3(codec));
        if (!audio)
            return prepareFailed("out of memory");
        AVCodecContext* c = audio.get();
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->sample_rate = enc.audioRate;
        av_channel_layout_default(&c->ch_layout, enc.audioChannels);
        c->bit_rate = enc.audioBitRate;
        c->time_base = AVRational{1, enc.audioRate};
        // The whole band: the encoder's own cutoff for this rate drops enough
        // of the top octave to lower the loudness of bright material.
        c->cutoff = enc.audioRate / 2;
        if (out->oformat->flags & AVFMT_GLOBALHEADER)
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (const int err = avcodec_open2(c, codec, nullptr); err < 0)
            return prepareFailed("AAC encoder: " + FFmpeg::errorText(err));
        audioStream = avformat_new_stream(out.get(), nullptr);
        if (!audioStream || avcodec_parameters_from_context(audioStream->codecpar, c) < 0)
            return prepareFailed("out of memory");
        audioStream->time_base = c->time_base;

        AVChannelLayout inLayout{};
        av_channel_layout_default(&inLayout, sourceChannels);
        SwrContext* raw = nullptr;
        int err = swr_alloc_set_opts2(&raw, &c->ch_layout, AV_SAMPLE_FMT_FLTP, enc.audioRate, &inLayout,
                                      AV_SAMPLE_FMT_FLTP, sourceRate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        swr.reset(raw);
        if (err < 0 || !swr || (err = swr_init(swr.get())) < 0)
            return prepareFailed("sound converter: " + FFmpeg::errorText(err));
        fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, enc.audioChannels, c->frame_size > 0 ? c->frame_size * 4 : 4096));
        sound.reset(av_frame_alloc());
        if (!fifo || !sound)
            return prepareFailed("out of memory");
        return true;
    }

    int drain(AVCodecContext* c, AVStream* st, AVPacket* into)
    {
        for (;;) {
            int r = avcodec_receive_packet(c, into);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return 0;
            if (r < 0)
                return r;
            av_packet_rescale_ts(into, c->time_base, st->time_base);
            into->stream_index = st->index;
            const std::lock_guard locker(muxing);
            if (result.status != EncodeStatus::ok) {
                av_packet_unref(into);
                return AVERROR_EXIT; // the other stream failed: its outcome stands
            }
            r = av_interleaved_write_frame(out.get(), into); // takes the packet's data
            if (r < 0)
                return r;
            if (sink.error)
                return AVERROR(sink.error);
        }
    }

    // Encodes whole AAC frames from the FIFO; with `all`, the short rest too.
    int encodeSound(bool all)
    {
        const int size = audio->frame_size > 0 ? audio->frame_size : 1024;
        while (av_audio_fifo_size(fifo.get()) >= size || (all && av_audio_fifo_size(fifo.get()) > 0)) {
            const int count = std::min(size, av_audio_fifo_size(fifo.get()));
            av_frame_unref(sound.get());
            sound->format = AV_SAMPLE_FMT_FLTP;
            sound->sample_rate = enc.audioRate;
            sound->nb_samples = count;
            int err = av_channel_layout_copy(&sound->ch_layout, &audio->ch_layout);
            if (err >= 0)
                err = av_frame_get_buffer(sound.get(), 0);
            if (err < 0)
                return err;
            if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(sound->data), count) != count)
                return AVERROR(EIO);
            sound->pts = audioPts;
            audioPts += count;
            if ((err = avcodec_send_frame(audio.get(), sound.get())) < 0)
                return err;
            if ((err = drain(audio.get(), audioStream, soundPacket.get())) < 0)
                return err;
        }
        return 0;
    }

    // Runs `frames` source samples (null: the resampler's tail) through the
    // resampler into the FIFO.
    int convert(const float* const* channels, std::size_t frames)
    {
        const int outMax = swr_get_out_samples(swr.get(), int(frames));
        if (outMax < 0)
            return outMax;
        const int room = std::max(outMax, 1);
        convertBuffer.resize(std::size_t(room) * std::size_t(enc.audioChannels));
        std::vector<uint8_t*> planes(std::size_t(enc.audioChannels));
        for (int c = 0; c < enc.audioChannels; ++c)
            planes[std::size_t(c)] = reinterpret_cast<uint8_t*>(convertBuffer.data() + std::size_t(c) * std::size_t(room));
        const int got = swr_convert(swr.get(), planes.data(), room,
                                    reinterpret_cast<const uint8_t**>(const_cast<const float**>(channels)),
                                    int(frames));
        if (got < 0)
            return got;
        if (got > 0 && av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(planes.data()), got) != got)
            return AVERROR(ENOMEM);
        return 0;
    }
};

// ---- Pictures -----------------------------------------------------------------

namespace {

// BT.709 from full-range RGB to video range, in 16-bit fixed point: Y from one
// pixel, Cb and Cr from a weighted sum of 16 (hence four more bits).
constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
constexpr double lumaScale = 219.0 / 255.0 * 65536.0;
constexpr double chromaScale = 224.0 / 255.0 * 65536.0;
constexpr int fixed(double v) { return v < 0 ? int(v - 0.5) : int(v + 0.5); }
constexpr int yr = fixed(kr * lumaScale), yg = fixed(kg * lumaScale), yb = fixed(kb * lumaScale);
constexpr int ur = fixed(-kr / (2 * (1 - kb)) * chromaScale), ug = fixed(-kg / (2 * (1 - kb)) * chromaScale),
              ub = fixed(0.5 * chromaScale);
constexpr int vr = fixed(0.5 * chromaScale), vg = fixed(-kg / (2 * (1 - kr)) * chromaScale),
              vb = fixed(-kb / (2 * (1 - kr)) * chromaScale);
constexpr int lumaOffset = (16 << 16) + (1 << 15);
constexpr int chromaOffset = (128 << 20) + (1 << 19);

// The row loops below are written for the compiler to vectorise: pixels read
// as whole 32-bit words, one plain loop per output, no calls. They are built
// for AVX-512 (x86-64-v4: its byte and word forms too; a third faster than
// AVX2 on a band of bars) and AVX2 as well as the baseline, the best the
// processor has picked at load time; all give the same bytes.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VELORAN_PIXEL_LOOPS __attribute__((optimize("O3"), target_clones("default", "avx2", "arch=x86-64-v4")))
#else
#define VELORAN_PIXEL_LOOPS
#endif

// The channels of a 32-bit pixel whose bytes run B, G, R, A.
inline int red(std::uint32_t p) { return int((p >> 16) & 0xff); }
inline int green(std::uint32_t p) { return int((p >> 8) & 0xff); }
inline int blue(std::uint32_t p) { return int(p & 0xff); }

inline std::uint32_t pixelAt(const std::uint8_t* row, int x)
{
    std::uint32_t p;
    std::memcpy(&p, row + 4 * std::ptrdiff_t(x), sizeof p);
    if constexpr (std::endian::native == std::endian::big)
        p = __builtin_bswap32(p);
    return p;
}

VELORAN_PIXEL_LOOPS void lumaRow(const std::uint8_t* from, std::uint8_t* to, int width)
{
    for (int x = 0; x < width; ++x) {
        const std::uint32_t p = pixelAt(from, x);
        to[x] = std::uint8_t((yr * red(p) + yg * green(p) + yb * blue(p) + lumaOffset) >> 16);
    }
}

// Up to `chunk` columns at a time: per column, each channel's rows weighted
// 1, 3, 3, 1; then per chroma sample, its two columns summed.
constexpr int chunk = 256;

VELORAN_PIXEL_LOOPS void chromaRow(const std::uint8_t* above, const std::uint8_t* top, const std::uint8_t* bottom,
                                   const std::uint8_t* below, std::uint8_t* cb, std::uint8_t* cr, int width)
{
    alignas(64) std::int32_t r[chunk], g[chunk], b[chunk];
    for (int start = 0; start + 1 < width; start += chunk) {
        const int n = std::min(chunk, width - start) & ~1;
        for (int x = 0; x < n; ++x) {
            const std::uint32_t a = pixelAt(above, start + x), t = pixelAt(top, start + x),
                                u = pixelAt(bottom, start + x), l = pixelAt(below, start + x);
            r[x] = red(a) + 3 * (red(t) + red(u)) + red(l);
            g[x] = green(a) + 3 * (green(t) + green(u)) + green(l);
            b[x] = blue(a) + 3 * (blue(t) + blue(u)) + blue(l);
        }
        std::uint8_t* u = cb + start / 2;
        std::uint8_t* v = cr + start / 2;
        for (int i = 0; i < n / 2; ++i) {
            const int sr = r[2 * i] + r[2 * i + 1], sg = g[2 * i] + g[2 * i + 1], sb = b[2 * i] + b[2 * i + 1];
            u[i] = std::uint8_t((ur * sr + ug * sg + ub * sb + chromaOffset) >> 20);
            v[i] = std::uint8_t((vr * sr + vg * sg + vb * sb + chromaOffset) >> 20);
        }
    }
}

} // namespace

PicturePlanes PicturePlanes::from(int row) const
{
    PicturePlanes p = *this;
    p.data[0] += std::ptrdiff_t(row) * stride[0];
    p.data[1] += std::ptrdiff_t(row / 2) * stride[1];
    p.data[2] += std::ptrdiff_t(row / 2) * stride[2];
    return p;
}

void convertToPicture(const std::uint8_t* pixels, std::ptrdiff_t bytesPerLine, int width, int rows,
                      const PicturePlanes& to, int from, int until)
{
    if (until < 0 || until > rows)
        until = rows;
    width &= ~1;
    auto row = [&](int y) { return pixels + std::ptrdiff_t(std::clamp(y, 0, rows - 1)) * bytesPerLine; };
    for (int y = from; y + 1 < until; y += 2) {
        std::uint8_t* lumaTop = to.data[0] + std::ptrdiff_t(y - from) * to.stride[0];
        lumaRow(row(y), lumaTop, width);
        lumaRow(row(y + 1), lumaTop + to.stride[0], width);
        chromaRow(row(y - 1), row(y), row(y + 1), row(y + 2),
                  to.data[1] + std::ptrdiff_t((y - from) / 2) * to.stride[1],
                  to.data[2] + std::ptrdiff_t((y - from) / 2) * to.stride[2], width);
    }
}

Picture::Picture(int width, int height) : m_width(width), m_height(height)
{
    if (width <= 0 || height <= 0)
        return;
    const std::size_t luma = std::size_t(width) * std::size_t(height);
    m_bytes.resize(luma + luma / 2);
}

PicturePlanes Picture::planes() const
{
    PicturePlanes p;
    if (m_bytes.empty())
        return p;
    const std::size_t luma = std::size_t(m_width) * std::size_t(m_height);
    auto* bytes = const_cast<std::uint8_t*>(m_bytes.data());
    p.data[0] = bytes;
    p.data[1] = bytes + luma;
    p.data[2] = bytes + luma + luma / 4;
    p.stride[0] = m_width;
    p.stride[1] = p.stride[2] = m_width / 2;
    return p;
}

void Picture::copyRows(int from, int until, const PicturePlanes& to) const
{
    from = std::clamp(from, 0, m_height);
    until = std::clamp(until, from, m_height);
    const PicturePlanes mine = planes();
    for (int y = from; y < until; ++y)
        std::memcpy(to.data[0] + std::ptrdiff_t(y) * to.stride[0],
                    mine.data[0] + std::ptrdiff_t(y) * mine.stride[0], std::size_t(m_width));
    for (int p = 1; p < 3; ++p)
        for (int y = from / 2; y < until / 2; ++y)
            std::memcpy(to.data[p] + std::ptrdiff_t(y) * to.stride[p],
                        mine.data[p] + std::ptrdiff_t(y) * mine.stride[p], std::size_t(m_width / 2));
}

VideoWriter::VideoWriter() : d(std::make_unique<State>()) {}
VideoWriter::~VideoWriter() = default;

const EncodeOutcome& VideoWriter::outcome() const { return d->result; }
std::int64_t VideoWriter::framesWritten() const { return d->frameIndex; }

QString VideoWriter::failureText() const
{
    if (d->result.status == EncodeStatus::writeFailed && d->result.systemError)
        return SystemError::describe(d->result.systemError);
    return d->result.detail;
}

bool VideoWriter::open(const SafeWrite::Temporary& file, const VideoEncoding& encoding, int sourceRate,
                       int sourceChannels)
{
    if (d->failed())
        return false;
    if (d->opened || d->done)
        return d->prepareFailed("already open");
    if (encoding.width <= 0 || encoding.height <= 0 || encoding.width % 2 || encoding.height % 2)
        return d->prepareFailed("the frame size must be even and not empty");
    if (encoding.fps < 1 || encoding.keyFrameInterval < 1)
        return d->prepareFailed("the frame rate must be at least 1");
    if (sourceRate <= 0 || sourceChannels <= 0)
        return d->prepareFailed("no audio");
    d->enc = encoding;
    d->sourceChannels = sourceChannels;

    AVFormatContext* rawOut = nullptr;
    if (int err = avformat_alloc_output_context2(&rawOut, nullptr, "mp4", nullptr); err < 0 || !rawOut)
        return d->prepareFailed(FFmpeg::errorText(err));
    d->out.reset(rawOut);
    // Packets wait in the muxer until every stream has one to go, however
    // far ahead one stream runs: a caller may hand over all the sound first.
    rawOut->max_interleave_delta = 0;
    d->packet.reset(av_packet_alloc());
    d->soundPacket.reset(av_packet_alloc());
    if (!d->packet || !d->soundPacket)
        return d->prepareFailed("out of memory");
    if (!d->openVideo() || !d->openAudio(sourceRate))
        return false;

    if (!FFmpeg::attachInto(file.fd(), d->out.get(), d->sink, d->result))
        return false;
    d->opened = true;
    if (int err = avformat_write_header(d->out.get(), nullptr); err < 0)
        return d->fail(err, EncodeStatus::cannotPrepare);
    return true;
}

bool VideoWriter::writePicture(const std::function<void(const PicturePlanes&)>& fill)
{
    return writePictureOver([&](const PicturePlanes& planes, bool) { fill(planes); });
}

bool VideoWriter::writePictureOver(const std::function<void(const PicturePlanes&, bool kept)>& fill)
{
    if (d->failed())
        return false;
    if (!d->isOpen())
        return d->prepareFailed("not open");
    FFmpeg::Frame& picture = d->lastPicture;
    const bool kept = picture && picture->buf[0] && av_frame_is_writable(picture.get());
    if (!kept) {
        picture.reset(av_frame_alloc());
        if (picture)
            picture->buf[0] = av_buffer_pool_get(d->picturePool.get());
        if (!picture || !picture->buf[0]) {
            picture.reset();
            return d->fail(AVERROR(ENOMEM), EncodeStatus::encodeFailed);
        }
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = d->enc.width;
        picture->height = d->enc.height;
        if (const int err = av_image_fill_arrays(picture->data, picture->linesize, picture->buf[0]->data,
                                                 AV_PIX_FMT_YUV420P, d->enc.width, d->enc.height, pictureAlign);
            err < 0) {
            picture.reset();
            return d->fail(err, EncodeStatus::encodeFailed);
        }
    }
    PicturePlanes planes;
    for (int i = 0; i < 3; ++i) {
        planes.data[i] = picture->data[i];
        planes.stride[i] = picture->linesize[i];
    }
    fill(planes, kept);
    picture->pts = d->frameIndex;
    int err = avcodec_send_frame(d->video.get(), picture.get());
    if (err < 0) {
        picture.reset();
        return d->fail(err, EncodeStatus::encodeFailed);
    }
    if ((err = d->drain(d->video.get(), d->videoStream, d->packet.get())) < 0)
        return d->fail(err, EncodeStatus::encodeFailed);
    ++d->frameIndex;
    return true;
}

bool VideoWriter::writeAudio(const float* const* channels, std::size_t frames)
{
    if (d->failed())
        return false;
    if (!d->isOpen())
        return d->prepareFailed("not open");
    constexpr std::size_t slice = 1 << 15;
    std::vector<const float*> at(channels, channels + d->sourceChannels);
    while (frames > 0) {
        const std::size_t count = std::min(slice, frames);
        int err = d->convert(at.data(), count);
        if (err >= 0)
            err = d->encodeSound(false);
        if (err < 0)
            return d->fail(err, EncodeStatus::encodeFailed);
        for (auto& p : at)
            p += count;
        frames -= count;
    }
    return true;
}

bool VideoWriter::finish()
{
    if (d->failed())
        return false;
    if (!d->isOpen())
        return d->prepareFailed("not open");
    int err = d->convert(nullptr, 0);
    if (err >= 0)
        err = d->encodeSound(true);
    if (err >= 0)
        err = avcodec_send_frame(d->audio.get(), nullptr);
    if (err >= 0)
        err = d->drain(d->audio.get(), d->audioStream, d->soundPacket.get());
    if (err >= 0)
        err = avcodec_send_frame(d->video.get(), nullptr);
    if (err >= 0)
        err = d->drain(d->video.get(), d->videoStream, d->packet.get());
    if (err >= 0)
        err = av_write_trailer(d->out.get());
    if (err < 0)
        return d->fail(err, EncodeStatus::encodeFailed);
    avio_flush(d->out->pb);
    if (d->sink.error || d->out->pb->error)
        return d->fail(d->sink.error ? AVERROR(d->sink.error) : d->out->pb->error, EncodeStatus::encodeFailed);
    const int closeErr = FFmpeg::syncAndClose(d->sink.fd);
    d->sink.fd = -1;
    if (closeErr) {
        d->sink.error = closeErr;
        return d->fail(AVERROR(closeErr), EncodeStatus::writeFailed);
    }
    d->done = true;
    return true;
}

std::optional<bool> hasAudioStream(const QString& path)
{
    DecodeOutcome opened;
    const FFmpeg::Input format = FFmpeg::openInput(path, opened);
    if (!format)
        return std::nullopt;
    if (!opened.detail.isEmpty()) // the streams could not be looked into
        return false;
    return av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
}

} // namespace Media
