/*
 * Decodes one audio stream of a file into interleaved 32-bit floats at a chosen rate and channel
 * count. open() gets a descriptor through ReadFile and hands it to openFile. openFile opens the
 * container and decoder with FFmpeg::openAudio, fixes the output format, works out the duration
 * and decodes up to the first samples, so a file with no playable audio fails at open. read()
 * copies out of `pending`, which State::decodeMore refills by reading packets, receiving frames
 * and converting them with a resampler rebuilt whenever the input format changes. seek() rewinds
 * the demuxer to before the target and leaves decodeMore to drop the frames ahead of it.
 */
#include "platform/MediaReader.h"
#include "platform/MediaDecoder.h"
#include "platform/MediaFFmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace Media {

struct AudioReader::State {
    ReadFile::Opened file; // what reopen() reads again
    QString name;          // the file's name, a hint for recognising its format
    FFmpeg::Input format;
    FFmpeg::CodecContext decoder;
    FFmpeg::Packet packet;
    FFmpeg::Frame frame;
    FFmpeg::Resampler swr;
    // The input that the current resampler was set up for; a frame that differs in layout, format
    // or rate makes convert() rebuild it.
    AVChannelLayout inLayout{};
    int inFormat = -1, inRate = 0;
    // A default layout for outChannels, set once in openFile.
    AVChannelLayout outLayout{};
    int stream = -1;
    int outRate = 0, outChannels = 0;
    // In seconds; 0 when it is unknown or not finite.
    double duration = 0;

    std::vector<float> pending; // converted samples not yet handed out
    std::size_t pendingAt = 0;  // first unread float in `pending`
    std::int64_t nextFrame = 0; // output frame index of the next frame read() returns
    std::int64_t dropUntil = -1; // after a seek: output frames before this one are skipped
    bool flushing = false;      // the demuxer is done; draining the decoder
    bool ended = false;
    // The decoding error while a file is open, which error() answers.
    QString error;

    ~State()
    {
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
    }

    // Counts whole interleaved frames left unread: 10 floats in stereo are 5 frames. openFile
    // makes outChannels positive before any decoding.
    std::size_t pendingFrames() const { return (pending.size() - pendingAt) / std::size_t(outChannels); }

    // Points the resampler from the frame's layout, format and rate to packed float at outRate in
    // outLayout. Answers false when the layout cannot be copied or the resampler cannot be set up.
    bool configure(const AVFrame* f)
    {
        swr.reset();
        av_channel_layout_uninit(&inLayout);
        if (av_channel_layout_copy(&inLayout, &f->ch_layout) < 0)
            return false;
        inFormat = f->format;
        inRate = f->sample_rate;
        SwrContext* raw = nullptr;
        if (swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_FLT, outRate, &inLayout, AVSampleFormat(inFormat),
                                inRate, 0, nullptr) < 0)
            return false;
        swr.reset(raw);
        return swr_init(raw) >= 0;
    }

    // Converts `f` (or, with null, what the converter still holds) onto `pending`.
    bool convert(const AVFrame* f)
    {
        // The old resampler is drained with convert(nullptr) before it is replaced, so samples it
        // still holds come out at the old settings.
        if (f && (!swr || f->format != inFormat || f->sample_rate != inRate
                  || av_channel_layout_compare(&f->ch_layout, &inLayout) != 0)) {
            if (swr)
                convert(nullptr);
            if (!configure(f)) {
                error = "cannot convert the audio";
                return false;
            }
        }
        // Draining with null before any frame was converted: there is nothing to flush.
        if (!swr)
            return true;
        const int inCount = f ? f->nb_samples : 0;
        // An upper bound on the output frames, counting samples the resampler holds back;
        // `pending` is grown by that much and then cut back to what came out.
        const int room = swr_get_out_samples(swr.get(), inCount);
        if (room <= 0)
            return true;
        // Floats already read are dropped from the front before growing, so `pending` holds only
        // unread samples.
        if (pendingAt > 0) {
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(pendingAt));
            pendingAt = 0;
        }
        const std::size_t old = pending.size();
        pending.resize(old + std::size_t(room) * std::size_t(outChannels));
        // Packed float output is a single plane, so one pointer covers every channel.
        uint8_t* outPlane = reinterpret_cast<uint8_t*>(pending.data() + old);
        const int got = swr_convert(swr.get(), &outPlane, room,
                                    f ? const_cast<const uint8_t**>(f->extended_data) : nullptr, inCount);
        if (got < 0) {
            pending.resize(old);
            error = FFmpeg::errorText(got);
            return false;
        }
        pending.resize(old + std::size_t(got) * std::size_t(outChannels));
        return true;
    }

    // After a seek, the first frame tells where decoding resumed; the frames
    // before the target are dropped so the next read starts exactly there.
    void placeFrame(const AVFrame* f)
    {
        // Turns the frame's timestamp into an output frame index. Example: pts 90000 in a 1/90000
        // time base with start 0 at 48000 Hz gives frame 48000. With no timestamp the frame is
        // taken to start at the target, so nothing is dropped.
        if (dropUntil < 0)
            return;
        const AVStream* s = format->streams[stream];
        const std::int64_t pts = f->best_effort_timestamp;
        std::int64_t at = dropUntil;
        if (pts != AV_NOPTS_VALUE) {
            const std::int64_t start = s->start_time != AV_NOPTS_VALUE ? s->start_time : 0;
            at = std::int64_t(std::llround(double(pts - start) * av_q2d(s->time_base) * outRate));
        }
        // A timestamp before the stream's start clamps to 0.
        nextFrame = std::max<std::int64_t>(0, at);
    }

    void dropBeforeTarget()
    {
        if (dropUntil < 0)
            return;
        // Only what is pending can be skipped, and the rest comes off later frames. Example:
        // dropUntil 48000, nextFrame 47000, 1500 pending: 1000 are skipped, 500 remain, and
        // dropping ends.
        const std::int64_t skip = std::min<std::int64_t>(dropUntil - nextFrame, std::int64_t(pendingFrames()));
        if (skip > 0) {
            pendingAt += std::size_t(skip) * std::size_t(outChannels);
            nextFrame += skip;
        }
        if (nextFrame >= dropUntil)
            dropUntil = -1;
    }

    // Decodes until something is pending or the stream is over. 1 with
    // samples pending, 0 at the end, -1 on an error.
    int decodeMore()
    {
        // Frames are asked for before any packet is read, so a packet is read only when the
        // decoder answers EAGAIN.
        while (!ended) {
            int err = avcodec_receive_frame(decoder.get(), frame.get());
            if (err >= 0) {
                // While dropping, each frame that arrives with nothing pending re-anchors
                // nextFrame to its own timestamp.
                if (dropUntil >= 0 && pendingFrames() == 0)
                    placeFrame(frame.get());
                const bool ok = convert(frame.get());
                av_frame_unref(frame.get());
                if (!ok)
                    return -1;
                dropBeforeTarget();
                if (pendingFrames() > 0)
                    return 1;
                continue;
            }
            if (err == AVERROR_EOF) {
                // At the decoder's end, what the resampler still holds is drained onto `pending`.
                if (swr && !convert(nullptr))
                    return -1;
                ended = true;
                dropBeforeTarget();
                break;
            }
            if (err != AVERROR(EAGAIN)) {
                error = FFmpeg::errorText(err);
                return -1;
            }
            if (flushing) { // the decoder wants input but there is none left
                ended = true;
                break;
            }
            err = av_read_frame(format.get(), packet.get());
            // At the demuxer's end, a null packet puts the decoder into draining, so its last
            // frames come out before AVERROR_EOF.
            if (err == AVERROR_EOF) {
                flushing = true;
                avcodec_send_packet(decoder.get(), nullptr);
                continue;
            }
            if (err < 0) {
                error = FFmpeg::errorText(err);
                return -1;
            }
            // Packets of other streams are discarded.
            if (packet->stream_index == stream) {
                err = avcodec_send_packet(decoder.get(), packet.get());
                // A damaged packet is skipped, as players do.
                if (err < 0 && err != AVERROR(EAGAIN) && err != AVERROR_INVALIDDATA) {
                    av_packet_unref(packet.get());
                    error = FFmpeg::errorText(err);
                    return -1;
                }
            }
            av_packet_unref(packet.get());
        }
        return pendingFrames() > 0 ? 1 : 0;
    }
};

// Defined where State is complete, as the unique_ptr `d` needs.
AudioReader::AudioReader() = default;
AudioReader::~AudioReader() = default;

namespace {

// The words for a file the decoder could not open: FFmpeg's own, or the
// system's for what the file system refused.
QString openFailure(const DecodeOutcome& outcome)
{
    // FFmpeg's own words first, then out of memory, then the system's errno, and otherwise no
    // audio.
    if (!outcome.detail.isEmpty())
        return outcome.detail;
    if (outcome.systemError == ENOMEM)
        return QStringLiteral("out of memory");
    if (outcome.systemError != 0)
        return FFmpeg::errorText(AVERROR(outcome.systemError));
    return QStringLiteral("no audio in the file");
}

} // namespace

bool AudioReader::open(const QString& path, int rate, int channels)
{
    // Closed first, so after a failure nothing is open and error() answers m_error.
    close();
    ReadFile::Opened file = ReadFile::open(path, ReadFile::Links::follow);
    DecodeOutcome opened;
    if (!FFmpeg::isOpen(file, opened)) {
        m_error = openFailure(opened);
        return false;
    }
    return openFile(std::move(file), QFileInfo(path).fileName(), rate, channels);
}

// Decodes the same opened file again, with no second lookup by name, at a new rate or channel
// count. On failure the file is let go with the rest of the state, and the reader stays closed.
bool AudioReader::reopen(int rate, int channels)
{
    if (!d) {
        m_error = QStringLiteral("no file open");
        return false;
    }
    // Taken out before close() destroys the State that holds it.
    ReadFile::Opened file = std::move(d->file);
    const QString name = d->name;
    close();
    return openFile(std::move(file), name, rate, channels);
}

bool AudioReader::openFile(ReadFile::Opened file, const QString& name, int rate, int channels)
{
    auto s = std::make_unique<State>();
    DecodeOutcome opened;
    s->stream = FFmpeg::openAudio(file.fd(), name, s->format, s->decoder, opened);
    s->file = std::move(file);
    s->name = name;
    // On every failure below, `s` and the file are discarded and `d` stays null.
    if (s->stream < 0) {
        m_error = openFailure(opened);
        return false;
    }
    AVFormatContext* raw = s->format.get();
    s->packet.reset(av_packet_alloc());
    s->frame.reset(av_frame_alloc());
    if (!s->packet || !s->frame) {
        m_error = "out of memory";
        return false;
    }
    const int srcRate = s->decoder->sample_rate;
    const int srcChannels = s->decoder->ch_layout.nb_channels;
    if (srcRate <= 0 || srcChannels <= 0) {
        m_error = "no channels or no sample rate";
        return false;
    }
    // A rate or channel count of 0 or less keeps the source's rate and at most two channels: a
    // 6-channel source gives stereo.
    s->outRate = rate > 0 ? rate : srcRate;
    s->outChannels = channels > 0 ? channels : std::min(srcChannels, 2);
    av_channel_layout_default(&s->outLayout, s->outChannels);

    const AVStream* st = raw->streams[s->stream];
    // Preference: the container's length in AV_TIME_BASE units, then the stream's in its time
    // base, then a scan of the packets.
    if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0)
        s->duration = double(raw->duration) / AV_TIME_BASE;
    else if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        s->duration = double(st->duration) * av_q2d(st->time_base);
    else {
        // The container states no length: add up its packets, then rewind.
        std::int64_t end = 0;
        // The end is the latest pts plus duration among the stream's packets.
        while (av_read_frame(raw, s->packet.get()) >= 0) {
            if (s->packet->stream_index == s->stream && s->packet->pts != AV_NOPTS_VALUE)
                end = std::max(end, s->packet->pts + std::max<std::int64_t>(s->packet->duration, 0));
            av_packet_unref(s->packet.get());
        }
        s->duration = double(end) * av_q2d(st->time_base);
        // Rewound so that decoding starts at the beginning; the result is not checked.
        av_seek_frame(raw, s->stream, st->start_time != AV_NOPTS_VALUE ? st->start_time : 0, AVSEEK_FLAG_BACKWARD);
    }
    if (!std::isfinite(s->duration) || s->duration < 0)
        s->duration = 0;

    // The first samples decoded here stay pending for the first read().
    if (s->decodeMore() <= 0) {
        m_error = s->error.isEmpty() ? QString("no audio in the file") : s->error;
        return false;
    }
    m_error.clear();
    d = std::move(s);
    return true;
}

void AudioReader::close() { d.reset(); }
bool AudioReader::isOpen() const { return d != nullptr; }
int AudioReader::rate() const { return d ? d->outRate : 0; }
int AudioReader::channels() const { return d ? d->outChannels : 0; }
int AudioReader::sourceRate() const { return d ? d->decoder->sample_rate : 0; }
int AudioReader::sourceChannels() const { return d ? d->decoder->ch_layout.nb_channels : 0; }
double AudioReader::duration() const { return d ? d->duration : 0; }
double AudioReader::position() const { return d && d->outRate > 0 ? double(d->nextFrame) / d->outRate : 0; }
// While a file is open, the decoding error; otherwise the last failure to open.
QString AudioReader::error() const { return d ? d->error : m_error; }

// `out` must hold frames × outChannels floats. Answers the frames copied, fewer only at the end or
// on an error after some were copied, and -1 for an error before any were.
std::int64_t AudioReader::read(float* out, std::int64_t frames)
{
    if (!d || frames <= 0)
        return 0;
    std::int64_t done = 0;
    while (done < frames) {
        if (d->pendingFrames() == 0) {
            const int more = d->decodeMore();
            if (more < 0)
                return done > 0 ? done : -1;
            if (more == 0)
                break;
        }
        const std::int64_t take = std::min<std::int64_t>(frames - done, std::int64_t(d->pendingFrames()));
        const std::size_t floats = std::size_t(take) * std::size_t(d->outChannels);
        std::memcpy(out + std::size_t(done) * std::size_t(d->outChannels), d->pending.data() + d->pendingAt,
                    floats * sizeof(float));
        d->pendingAt += floats;
        d->nextFrame += take;
        done += take;
    }
    return done;
}

// Clamps to [0, duration] and seeks back to a keyframe at or before the target, falling back to
// the stream's start. Example: 2.5 s in a 1/44100 time base with start 0 is ts 110250, and at
// 48000 Hz dropUntil becomes 120000.
bool AudioReader::seek(double seconds)
{
    if (!d)
        return false;
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    if (d->duration > 0)
        seconds = std::min(seconds, d->duration);
    const AVStream* st = d->format->streams[d->stream];
    const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    const std::int64_t ts = start + std::int64_t(seconds / av_q2d(st->time_base));
    int err = av_seek_frame(d->format.get(), d->stream, ts, AVSEEK_FLAG_BACKWARD);
    if (err < 0)
        err = av_seek_frame(d->format.get(), d->stream, start, AVSEEK_FLAG_BACKWARD);
    if (err < 0) {
        d->error = FFmpeg::errorText(err);
        return false;
    }
    // Samples still held by the decoder or resampler from before the seek would otherwise be mixed
    // into the new position.
    avcodec_flush_buffers(d->decoder.get());
    d->swr.reset();
    d->pending.clear();
    d->pendingAt = 0;
    d->flushing = false;
    d->ended = false;
    d->dropUntil = std::int64_t(std::llround(seconds * d->outRate));
    // Stays 0 until placeFrame sets it from the first frame decoded after the seek.
    d->nextFrame = 0;
    return true;
}

} // namespace Media
