#include "platform/MediaDecoder.h"

#include "platform/HugePages.h"
#include "platform/MediaFFmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

namespace Media {

namespace {

// ---- Sample conversion ------------------------------------------------------
//
// The formats decoders hand out, turned into planar doubles or floats with
// the very values FFmpeg's own converter gives: integers scaled by a power of
// two (exact), floats widened, doubles rounded to the nearest float. Plain
// loops the compiler can vectorise; anything rarer goes through swresample.

template <typename Out> inline Out toSample(uint8_t v) { return Out(int(v) - 0x80) * (Out(1) / Out(1 << 7)); }
template <typename Out> inline Out toSample(int16_t v) { return Out(v) * (Out(1) / Out(1 << 15)); }
template <typename Out> inline Out toSample(int32_t v) { return Out(v) * (Out(1) / Out(1u << 31)); }
template <typename Out> inline Out toSample(float v) { return Out(v); }
template <typename Out> inline Out toSample(double v) { return Out(v); }

template <typename In, typename Out>
void convertRun(const In* __restrict in, Out* __restrict out, std::size_t frames)
{
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = toSample<Out>(in[i]);
}

// Interleaved frames of `channels` samples into one plane per channel.
template <typename In, typename Out>
void deinterleave(const In* __restrict in, int channels, Out* const* planes, std::size_t frames)
{
    if (channels == 1) {
        convertRun(in, planes[0], frames);
    } else if (channels == 2) {
        Out* __restrict left = planes[0];
        Out* __restrict right = planes[1];
        for (std::size_t i = 0; i < frames; ++i) {
            left[i] = toSample<Out>(in[2 * i]);
            right[i] = toSample<Out>(in[2 * i + 1]);
        }
    } else {
        const std::size_t step = std::size_t(channels);
        for (int c = 0; c < channels; ++c) {
            const In* __restrict from = in + c;
            Out* __restrict to = planes[c];
            for (std::size_t i = 0; i < frames; ++i)
                to[i] = toSample<Out>(from[i * step]);
        }
    }
}

template <typename In, typename Out>
void convertFrame(const uint8_t* const* data, bool planar, int channels, Out* const* planes, std::size_t frames)
{
    if (planar) {
        for (int c = 0; c < channels; ++c)
            convertRun(reinterpret_cast<const In*>(data[c]), planes[c], frames);
    } else {
        deinterleave(reinterpret_cast<const In*>(data[0]), channels, planes, frames);
    }
}

// Whether convertDirect() takes this format.
bool convertsDirectly(int format)
{
    switch (av_get_packed_sample_fmt(AVSampleFormat(format))) {
    case AV_SAMPLE_FMT_U8: case AV_SAMPLE_FMT_S16: case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_FLT: case AV_SAMPLE_FMT_DBL:
        return true;
    default:
        return false;
    }
}

template <typename Out>
void convertDirect(int format, const uint8_t* const* data, int channels, Out* const* planes, std::size_t frames)
{
    const bool planar = av_sample_fmt_is_planar(AVSampleFormat(format)) != 0;
    switch (av_get_packed_sample_fmt(AVSampleFormat(format))) {
    case AV_SAMPLE_FMT_U8: convertFrame<uint8_t>(data, planar, channels, planes, frames); break;
    case AV_SAMPLE_FMT_S16: convertFrame<int16_t>(data, planar, channels, planes, frames); break;
    case AV_SAMPLE_FMT_S32: convertFrame<int32_t>(data, planar, channels, planes, frames); break;
    case AV_SAMPLE_FMT_FLT: convertFrame<float>(data, planar, channels, planes, frames); break;
    case AV_SAMPLE_FMT_DBL: convertFrame<double>(data, planar, channels, planes, frames); break;
    default: break;
    }
}

// ---- Whole-track buffers ----------------------------------------------------
//
// A whole track in doubles is large (170 MB for four minutes of stereo at
// 44.1 kHz), and handing a process that much fresh memory is the kernel's
// work: one fault, and a page cleared, per 4 KiB first written. The buffers
// are backed by huge pages where the kernel allows (one fault per 2 MiB), and
// a helper thread maps them a little ahead of the decoder, so clearing pages
// runs beside the decoding instead of inside it.

constexpr std::uintptr_t hugePage = std::uintptr_t(2) << 20;

// Maps the first bytes of each buffer, in step across them as the decoder
// fills them, on a thread of its own. Mapping a page the decoder has already
// written changes nothing, so the two need no coordination; the buffers must
// stay where they are until finish() has returned.
class Prefaulter {
public:
    ~Prefaulter() { finish(); }

    void start(std::vector<std::pair<void*, std::size_t>> buffers)
    {
        finish();
#ifdef MADV_POPULATE_WRITE
        const auto page = std::uintptr_t(std::max(sysconf(_SC_PAGESIZE), 4096L));
        std::vector<Span> spans;
        std::size_t total = 0;
        for (const auto& [data, bytes] : buffers) {
            const auto begin = reinterpret_cast<std::uintptr_t>(data);
            const std::uintptr_t from = (begin + page - 1) & ~(page - 1);
            const std::uintptr_t to = (begin + bytes) & ~(page - 1);
            if (data && to > from) {
                spans.push_back({from, to});
                total += to - from;
            }
        }
        if (total < 8 * hugePage)
            return; // a short track: faulting it in as it comes costs little
        m_stop.store(false, std::memory_order_relaxed);
        try {
            m_thread = std::thread([this, spans = std::move(spans)] { run(spans); });
        } catch (const std::system_error&) {
            // No thread to spare: the decoder takes the faults itself.
        }
#else
        (void)buffers;
#endif
    }

    // Stops the mapping and waits for the thread (at most one step).
    void finish()
    {
        if (!m_thread.joinable())
            return;
        m_stop.store(true, std::memory_order_relaxed);
        m_thread.join();
    }

private:
    struct Span {
        std::uintptr_t begin, end;
    };

    void run(const std::vector<Span>& spans)
    {
#ifdef MADV_POPULATE_WRITE
        // Two huge pages at a time: small enough to stay just ahead of the
        // decoder and to stop quickly.
        constexpr std::uintptr_t step = 2 * hugePage;
        for (std::uintptr_t offset = 0;; offset += step) {
            bool more = false;
            for (const Span& s : spans) {
                if (m_stop.load(std::memory_order_relaxed))
                    return;
                const std::uintptr_t from = s.begin + offset;
                if (from >= s.end)
                    continue;
                more = true;
                // A kernel without the request (EINVAL) or short of memory
                // (ENOMEM): the decoder takes the faults itself.
                if (madvise(reinterpret_cast<void*>(from), std::min(step, s.end - from), MADV_POPULATE_WRITE) != 0
                    && errno != EINTR)
                    return;
            }
            if (!more)
                return;
        }
#else
        (void)spans;
#endif
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

// Makes room for at least `frames` samples in a channel that is filled by
// appending: a larger buffer, advised as fresh memory before the samples so
// far are copied in.
template <typename Sample>
void growChannel(std::vector<Sample>& channel, std::size_t frames)
{
    std::vector<Sample> bigger;
    bigger.reserve(std::max(frames, channel.capacity() + channel.capacity() / 2));
    HugePages::advise(bigger.data(), bigger.capacity() * sizeof(Sample));
    bigger.insert(bigger.end(), channel.begin(), channel.end());
    channel.swap(bigger);
}

// Appends converted frames to the output channels, planar double (or float)
// at the rate of the first frame. Each frame is converted into a small
// scratch block that stays in cache, then appended to the whole-track
// channels, so their memory is written once and never filled beforehand. A
// change of format, rate or layout part way through (chained streams)
// rebuilds the converter towards the same output.
template <typename Sample>
class Appender {
public:
    Appender(BasicDecodedAudio<Sample>& out, std::uint64_t budget) : m_out(out), m_budget(budget) {}
    // Hands each converted run to `take` instead of keeping it in `out`.
    Appender(BasicDecodedAudio<Sample>& scratch, const BasicAudioBlockTaker<Sample>& take,
             std::uint64_t declaredFrames)
        : m_out(scratch), m_budget(std::numeric_limits<std::uint64_t>::max()), m_take(&take),
          m_declared(declaredFrames)
    {
    }
    ~Appender()
    {
        m_prefault.finish();
        av_channel_layout_uninit(&m_frameLayout);
        av_channel_layout_uninit(&m_inLayout);
        av_channel_layout_uninit(&m_outLayout);
    }

    // 0 on success, an AVERROR otherwise; *overBudget set when the budget ran out.
    int add(const AVFrame* frame, bool* overBudget)
    {
        if (!m_configured || frame->format != m_inFormat || frame->sample_rate != m_inRate
            || av_channel_layout_compare(&frame->ch_layout, &m_frameLayout) != 0) {
            if (int err = flushInto(overBudget); err < 0 || *overBudget)
                return err;
            if (int err = configure(frame); err < 0)
                return err;
        }
        if (frame->nb_samples <= 0)
            return 0;
        if (!m_swr) {
            const auto frames = std::size_t(frame->nb_samples);
            if (m_take && m_inFormat == planarFormat) {
                // Already what the taker wants (most decoders give planar
                // floats): it reads the frame's own planes, no copy made.
                return handOn(reinterpret_cast<const Sample* const*>(frame->extended_data), m_inLayout.nb_channels,
                              frames, overBudget);
            }
            if (!fits(frames, overBudget))
                return 0;
            convertDirect<Sample>(m_inFormat, frame->extended_data, m_inLayout.nb_channels, scratchFor(frames),
                                  frames);
            return deliver(frames, overBudget);
        }
        return convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, overBudget);
    }

    int finish(bool* overBudget)
    {
        const int err = flushInto(overBudget);
        settle();
        return err;
    }

    // Ends the mapping ahead of the decoder: call before the whole-track
    // channels are moved, shrunk or cleared.
    void settle() { m_prefault.finish(); }

    // Sets the whole-track channels up for the length the file declares, with
    // `room` frames of capacity each.
    void reserve(std::uint64_t room, std::uint64_t declared, int channels)
    {
        m_prefault.finish();
        m_out.channels.assign(std::size_t(channels), {});
        std::vector<std::pair<void*, std::size_t>> ahead;
        for (auto& c : m_out.channels) {
            c.reserve(std::size_t(room));
            HugePages::advise(c.data(), c.capacity() * sizeof(Sample));
            ahead.emplace_back(c.data(), std::size_t(std::min(declared, room)) * sizeof(Sample));
        }
        m_prefault.start(std::move(ahead));
    }

    std::uint64_t handed() const { return m_handed; }

private:
    int configure(const AVFrame* frame)
    {
        // The layout as frames state it, to tell a change by (an unspecified
        // one is taken as the usual layout of its channel count below).
        av_channel_layout_uninit(&m_frameLayout);
        if (int err = av_channel_layout_copy(&m_frameLayout, &frame->ch_layout); err < 0)
            return err;
        av_channel_layout_uninit(&m_inLayout);
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0)
            av_channel_layout_default(&m_inLayout, std::max(frame->ch_layout.nb_channels, 1));
        else if (int err = av_channel_layout_copy(&m_inLayout, &frame->ch_layout); err < 0)
            return err;
        if (m_inLayout.order != AV_CHANNEL_ORDER_NATIVE)
            av_channel_layout_default(&m_inLayout, m_inLayout.nb_channels);
        m_inFormat = frame->format;
        m_inRate = frame->sample_rate;

        if (m_outRate == 0) {
            // The first frame fixes the output: its own rate and channels.
            m_outRate = frame->sample_rate;
            av_channel_layout_copy(&m_outLayout, &m_inLayout);
            if (m_out.channels.size() != std::size_t(m_outLayout.nb_channels)) {
                m_prefault.finish();
                m_out.channels.assign(std::size_t(m_outLayout.nb_channels), {});
            }
            m_out.rate = m_outRate;
        }
        m_configured = true;
        m_swr.reset();
        // The same rate and layout as the output: only the sample format
        // changes, which the plain loops do for the common formats.
        if (m_inRate == m_outRate && av_channel_layout_compare(&m_inLayout, &m_outLayout) == 0
            && convertsDirectly(m_inFormat))
            return 0;
        SwrContext* raw = nullptr;
        int err = swr_alloc_set_opts2(&raw, &m_outLayout, planarFormat, m_outRate,
                                      &m_inLayout, AVSampleFormat(m_inFormat), m_inRate, 0, nullptr);
        m_swr.reset(raw);
        if (err < 0)
            return err;
        return swr_init(m_swr.get());
    }

    // Whether `frames` more fit the budget; *overBudget set when not.
    bool fits(std::size_t frames, bool* overBudget)
    {
        const std::size_t have = m_out.channels.empty() ? 0 : m_out.channels[0].size();
        const std::uint64_t bytes = (std::uint64_t(have) + std::uint64_t(frames))
                                    * m_out.channels.size() * sizeof(Sample);
        if (bytes > m_budget) {
            *overBudget = true;
            return false;
        }
        return true;
    }

    // One scratch plane per output channel, each with room for `frames`.
    Sample* const* scratchFor(std::size_t frames)
    {
        const std::size_t channels = m_out.channels.size();
        m_scratch.resize(channels);
        m_planes.resize(channels);
        for (std::size_t c = 0; c < channels; ++c) {
            if (m_scratch[c].size() < frames)
                m_scratch[c].resize(frames);
            m_planes[c] = m_scratch[c].data();
        }
        return m_planes.data();
    }

    // Hands the first `frames` of the scratch planes on, or appends them to
    // the whole-track channels.
    // Hands `frames` of `planes` to the taker; *overBudget set when it wants no more.
    int handOn(const Sample* const* planes, int channels, std::size_t frames, bool* overBudget)
    {
        m_handed += std::uint64_t(frames);
        if (!(*m_take)(m_outRate, channels, m_declared, planes, frames))
            *overBudget = true;
        return 0;
    }

    int deliver(std::size_t frames, bool* overBudget)
    {
        if (frames == 0)
            return 0;
        if (m_take)
            return handOn(m_planes.data(), int(m_planes.size()), frames, overBudget);
        for (std::size_t c = 0; c < m_out.channels.size(); ++c) {
            auto& ch = m_out.channels[c];
            if (ch.capacity() - ch.size() < frames) {
                m_prefault.finish();
                growChannel(ch, ch.size() + frames);
            }
            ch.insert(ch.end(), m_planes[c], m_planes[c] + frames);
        }
        return 0;
    }

    int convert(const uint8_t** in, int inCount, bool* overBudget)
    {
        if (!m_swr)
            return 0;
        const int room = swr_get_out_samples(m_swr.get(), inCount);
        if (room < 0)
            return room;
        if (room == 0)
            return 0;
        if (!fits(std::size_t(room), overBudget))
            return 0;
        Sample* const* planes = scratchFor(std::size_t(room));
        const int got = swr_convert(m_swr.get(), reinterpret_cast<uint8_t**>(const_cast<Sample**>(planes)), room,
                                    in, inCount);
        if (got < 0)
            return got;
        return deliver(std::size_t(got), overBudget);
    }

    int flushInto(bool* overBudget) { return convert(nullptr, 0, overBudget); }

    static constexpr AVSampleFormat planarFormat = std::is_same_v<Sample, float> ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_DBLP;

    BasicDecodedAudio<Sample>& m_out;
    std::uint64_t m_budget;
    const BasicAudioBlockTaker<Sample>* m_take = nullptr;
    std::uint64_t m_declared = 0;
    std::uint64_t m_handed = 0;
    std::vector<std::vector<Sample>> m_scratch;
    std::vector<Sample*> m_planes;
    FFmpeg::Resampler m_swr;
    Prefaulter m_prefault;
    bool m_configured = false;
    AVChannelLayout m_frameLayout{};
    AVChannelLayout m_inLayout{};
    AVChannelLayout m_outLayout{};
    int m_inFormat = -1;
    int m_inRate = 0;
    int m_outRate = 0;
};

std::uint64_t readNumber(const char* path)
{
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text == "max")
        return std::numeric_limits<std::uint64_t>::max();
    try {
        return std::stoull(text);
    } catch (...) {
        return std::numeric_limits<std::uint64_t>::max();
    }
}

} // namespace

std::uint64_t availableMemory()
{
    constexpr auto none = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t best = none;

    // The system: MemAvailable plus free swap.
    {
        std::ifstream info("/proc/meminfo");
        std::string key;
        std::uint64_t kb = 0, avail = 0, swap = 0;
        std::string unit;
        bool seen = false;
        while (info >> key >> kb) {
            std::getline(info, unit);
            if (key == "MemAvailable:") { avail = kb * 1024; seen = true; }
            else if (key == "SwapFree:") swap = kb * 1024;
        }
        if (seen)
            best = avail + swap;
        else if (long pages = sysconf(_SC_AVPHYS_PAGES); pages > 0)
            best = std::uint64_t(pages) * std::uint64_t(sysconf(_SC_PAGESIZE));
    }

    // A container's allowance (cgroup v2, then v1).
    auto cgroup = [&](const char* limitPath, const char* usagePath) {
        const std::uint64_t limit = readNumber(limitPath);
        if (limit == none || limit >= (std::uint64_t(1) << 60))
            return;
        const std::uint64_t used = readNumber(usagePath);
        const std::uint64_t left = used == none || used >= limit ? 0 : limit - used;
        best = std::min(best, left);
    };
    cgroup("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current");
    cgroup("/sys/fs/cgroup/memory/memory.limit_in_bytes", "/sys/fs/cgroup/memory/memory.usage_in_bytes");

    // Per-process limits.
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit lim{};
        if (getrlimit(resource, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
            best = std::min<std::uint64_t>(best, lim.rlim_cur);
    }
    return best;
}

QString AudioTags::value(const QByteArray& key) const
{
    for (const auto& [k, v] : entries)
        if (k == key)
            return v;
    return {};
}

namespace {

// The tags a mastered copy carries over: what a listener sees of a track.
constexpr const char* carriedKeys[] = {"title", "artist", "album", "album_artist", "composer", "genre",
                                       "date", "track", "disc", "comment", "lyrics", "copyright",
                                       "publisher"};

// Lyrics come under more names than one: an ID3 USLT frame as "lyrics-" and
// its language ("lyrics-eng"), a Vorbis comment as LYRICS or UNSYNCEDLYRICS.
const AVDictionaryEntry* lyricsEntry(const AVDictionary* metadata)
{
    if (const AVDictionaryEntry* e = av_dict_get(metadata, "lyrics", nullptr, 0))
        return e;
    if (const AVDictionaryEntry* e = av_dict_get(metadata, "lyrics-", nullptr, AV_DICT_IGNORE_SUFFIX))
        return e;
    return av_dict_get(metadata, "unsyncedlyrics", nullptr, 0);
}

void collectTags(const AVDictionary* metadata, AudioTags& tags)
{
    for (const char* key : carriedKeys) {
        // Keys compare without regard to case ("TITLE" of a Vorbis comment).
        const AVDictionaryEntry* e = std::strcmp(key, "lyrics") == 0 ? lyricsEntry(metadata)
                                                                     : av_dict_get(metadata, key, nullptr, 0);
        if (!e || !e->value || !*e->value || !tags.value(key).isEmpty())
            continue;
        tags.entries.emplace_back(QByteArray(key), QString::fromUtf8(e->value));
    }
}

// The file's text tags (container first, then the audio stream's) and its
// first attached picture.
AudioTags readTags(const AVFormatContext* format, const AVStream* audio)
{
    AudioTags tags;
    collectTags(format->metadata, tags);
    collectTags(audio->metadata, tags);
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* st = format->streams[i];
        if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC) || st->attached_pic.size <= 0)
            continue;
        const AVCodecDescriptor* kind = avcodec_descriptor_get(st->codecpar->codec_id);
        if (!kind)
            continue;
        tags.cover = QByteArray(reinterpret_cast<const char*>(st->attached_pic.data), st->attached_pic.size);
        tags.coverCodec = kind->name;
        tags.coverWidth = st->codecpar->width;
        tags.coverHeight = st->codecpar->height;
        // The ID3 and FLAC demuxers name the picture's type here.
        if (const AVDictionaryEntry* type = av_dict_get(st->metadata, "comment", nullptr, 0))
            tags.coverType = type->value;
        break;
    }
    return tags;
}

using FFmpeg::Input;

// Picks the best audio stream (every other one is discarded) and opens its
// decoder; answers the stream's index, or -1 with the outcome set.
int openDecoder(AVFormatContext* format, FFmpeg::CodecContext& decoder, DecodeOutcome& result)
{
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0 || !codec) {
        result.status = DecodeStatus::notAudio;
        result.detail = index == AVERROR_DECODER_NOT_FOUND ? "no decoder for the audio stream"
                                                            : "no audio stream";
        return -1;
    }
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (int(i) != index)
            format->streams[i]->discard = AVDISCARD_ALL;

    decoder.reset(avcodec_alloc_context3(codec));
    if (!decoder) {
        result.status = DecodeStatus::readFailed;
        result.systemError = ENOMEM;
        return -1;
    }
    int err = avcodec_parameters_to_context(decoder.get(), format->streams[index]->codecpar);
    // The stream's clock, so samples a decoder skips keep their timestamps right.
    decoder->pkt_timebase = format->streams[index]->time_base;
    if (err >= 0)
        err = avcodec_open2(decoder.get(), codec, nullptr);
    if (err < 0) {
        result.status = DecodeStatus::notAudio;
        result.detail = FFmpeg::errorText(err);
        return -1;
    }
    if (decoder->ch_layout.nb_channels <= 0 || decoder->sample_rate <= 0) {
        // An audio stream FFmpeg knows, with not one whole frame behind its
        // header (a file cut short right at the start): nothing to read.
        result.status = DecodeStatus::empty;
        result.detail = "no channels or no sample rate";
        return -1;
    }
    return index;
}

} // namespace

int FFmpeg::openAudio(const QString& path, Input& format, CodecContext& decoder, DecodeOutcome& result)
{
    format = openInput(path, result);
    return format ? openDecoder(format.get(), decoder, result) : -1;
}

int FFmpeg::openAudio(int fd, const QString& name, Input& format, CodecContext& decoder, DecodeOutcome& result)
{
    format = openInput(fd, name, result);
    return format ? openDecoder(format.get(), decoder, result) : -1;
}

namespace {

// The frames the file declares, refused up front when they cannot fit the
// budget: answers false with the outcome set. 0 frames when it declares none.
bool declaredFrames(const AVFormatContext* format, const AVStream* stream, int rate, int channels,
                    std::size_t sampleBytes, std::uint64_t budget, std::uint64_t* frames, DecodeOutcome& result)
{
    *frames = 0;
    double seconds = 0;
    if (stream->duration > 0 && stream->time_base.num > 0)
        seconds = double(stream->duration) * av_q2d(stream->time_base);
    else if (format->duration > 0)
        seconds = double(format->duration) / AV_TIME_BASE;
    if (!(seconds > 0) || !std::isfinite(seconds))
        return true;
    const double whole = std::ceil(seconds * rate);
    const double bytes = whole * channels * double(sampleBytes);
    if (bytes > double(budget)) {
        result.status = DecodeStatus::tooLarge;
        result.neededBytes = bytes >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(bytes);
        return false;
    }
    *frames = std::uint64_t(whole);
    return true;
}

} // namespace

int FFmpeg::readPacket(AVFormatContext* format, int index, AVPacket* packet, DecodeOutcome& result)
{
    for (;;) {
        const int err = av_read_frame(format, packet);
        if (err == AVERROR_EOF)
            return 0;
        if (err < 0) {
            result.detail = FFmpeg::errorText(err);
            if (FFmpeg::isSystemError(err, &result.systemError)) {
                result.status = DecodeStatus::readFailed;
                return -1;
            }
            return 0; // garbage at the tail of a damaged file ends the stream
        }
        if (packet->stream_index == index)
            return 1;
        av_packet_unref(packet);
    }
}

namespace {

// Reads and decodes every packet of the stream into the appender. Damaged
// packets are skipped as players do. False when reading failed (the outcome
// says why); *overBudget when the audio outgrew the budget.
template <typename Sample>
bool decodePackets(AVFormatContext* format, AVCodecContext* decoder, int index, Appender<Sample>& appender,
                   bool* overBudget, int* badPackets, DecodeOutcome& result, const StopToken* stop,
                   DecodeThreads threads = DecodeThreads::one, bool* aside = nullptr)
{
    const bool split = threads == DecodeThreads::aside && FFmpeg::decodesFromAnyPacket(decoder);
    if (aside)
        *aside = split;
    if (split) {
        if (!FFmpeg::decodeOnTwoThreads(
                format, decoder, index, [&](const AVFrame* f) { return appender.add(f, overBudget); },
                overBudget, badPackets, result, stop))
            return false;
        if (!*overBudget)
            appender.finish(overBudget);
        return true;
    }
    FFmpeg::Packet packet(av_packet_alloc());
    FFmpeg::Frame frame(av_frame_alloc());
    if (!packet || !frame) {
        result.status = DecodeStatus::readFailed;
        result.systemError = ENOMEM;
        return false;
    }
    auto drain = [&]() -> int {
        for (;;) {
            const int r = avcodec_receive_frame(decoder, frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return 0;
            if (r < 0) {
                ++*badPackets;
                return 0;
            }
            const int a = appender.add(frame.get(), overBudget);
            av_frame_unref(frame.get());
            if (a < 0)
                return a;
            if (*overBudget)
                return 0;
        }
    };

    for (int packets = 0;; ++packets) {
        // A packet is a few milliseconds of audio: asking every 64 keeps a
        // stop well inside a tenth of a second of decoding.
        if (stop && (packets & 63) == 0 && stop->isStopped()) {
            result.status = DecodeStatus::stopped;
            return false;
        }
        const int got = FFmpeg::readPacket(format, index, packet.get(), result);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        const int s = avcodec_send_packet(decoder, packet.get());
        av_packet_unref(packet.get());
        if (s < 0 && s != AVERROR(EAGAIN))
            ++*badPackets;
        if (const int d = drain(); d < 0) {
            result.status = DecodeStatus::readFailed;
            result.systemError = ENOMEM;
            result.detail = FFmpeg::errorText(d);
            return false;
        }
        if (*overBudget)
            return true;
    }
    avcodec_send_packet(decoder, nullptr);
    drain();
    if (!*overBudget)
        appender.finish(overBudget);
    return true;
}

// Each channel's place, when the decoder knows the layout of `count` channels.
std::vector<QByteArray> channelNames(const AVCodecContext* decoder, std::size_t count)
{
    std::vector<QByteArray> names;
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_NATIVE && decoder->ch_layout.nb_channels == int(count)) {
        for (int c = 0; c < decoder->ch_layout.nb_channels; ++c) {
            char name[32] = {};
            av_channel_name(name, sizeof name, av_channel_layout_channel_from_index(&decoder->ch_layout, unsigned(c)));
            names.emplace_back(name);
        }
    }
    return names;
}

template <typename Sample>
DecodeOutcome decodeInto(const QString& path, BasicDecodedAudio<Sample>& out, std::uint64_t memoryBudget,
                         const StopToken* stop)
{
    out = BasicDecodedAudio<Sample>();
    DecodeOutcome result;
    Input format;
    FFmpeg::CodecContext decoder;
    const int index = FFmpeg::openAudio(path, format, decoder, result);
    if (index < 0)
        return result;
    const AVStream* stream = format->streams[index];
    const int channels = decoder->ch_layout.nb_channels;

    std::uint64_t expectedFrames = 0;
    if (!declaredFrames(format.get(), stream, decoder->sample_rate, channels, sizeof(Sample), memoryBudget,
                        &expectedFrames, result))
        return result;
    Appender<Sample> appender(out, memoryBudget);
    // Reserve a little beyond the declared length so the common case never
    // reallocates (the declared duration is often rounded).
    if (expectedFrames > 0) {
        const std::uint64_t room = expectedFrames + expectedFrames / 64 + 4096;
        if (room * std::uint64_t(channels) * sizeof(Sample) <= memoryBudget)
            appender.reserve(room, expectedFrames, channels);
    }

    bool overBudget = false;
    int badPackets = 0;
    const bool decoded = decodePackets(format.get(), decoder.get(), index, appender, &overBudget, &badPackets,
                                       result, stop);
    appender.settle();
    if (!decoded) {
        out.channels.clear();
        return result;
    }
    if (overBudget) {
        result.status = DecodeStatus::tooLarge;
        const std::size_t have = out.channels.empty() ? 0 : out.channels[0].size();
        result.neededBytes = std::max<std::uint64_t>(memoryBudget + 1,
                                                     std::uint64_t(have) * out.channels.size() * sizeof(Sample));
        out.channels.clear();
        out.channels.shrink_to_fit();
        return result;
    }
    if (badPackets > 0 && result.detail.isEmpty())
        result.detail = QString("%1 damaged packet(s) skipped").arg(badPackets);
    if (out.channels.empty() || out.channels[0].empty()) {
        out.channels.clear();
        result.status = DecodeStatus::empty;
        return result;
    }
    // Drop the reserve a rounded duration left behind.
    for (auto& ch : out.channels)
        if (ch.capacity() - ch.size() > ch.size() / 16 + 65536)
            ch.shrink_to_fit();
    out.channelNames = channelNames(decoder.get(), out.channels.size());
    out.tags = readTags(format.get(), stream);
    return result;
}

} // namespace

DecodeOutcome decodeAudio(const QString& path, DecodedAudio& out, std::uint64_t memoryBudget,
                          const StopToken* stop)
{
    return decodeInto(path, out, memoryBudget, stop);
}

DecodeOutcome decodeAudio(const QString& path, FloatDecodedAudio& out, std::uint64_t memoryBudget,
                          const StopToken* stop)
{
    return decodeInto(path, out, memoryBudget, stop);
}

namespace {

// `fd` < 0: the file at `path`; else the file open as `fd`.
template <typename Sample>
DecodeOutcome decodeBlocks(const QString& path, int fd, const BasicAudioBlockTaker<Sample>& take,
                           BasicDecodedAudio<Sample>* about, const StopToken* stop,
                           DecodeThreads threads = DecodeThreads::one, bool* aside = nullptr)
{
    DecodeOutcome result;
    Input format;
    FFmpeg::CodecContext decoder;
    const int index = fd < 0 ? FFmpeg::openAudio(path, format, decoder, result)
                             : FFmpeg::openAudio(fd, QString(), format, decoder, result);
    if (index < 0)
        return result;
    std::uint64_t declared = 0;
    declaredFrames(format.get(), format->streams[index], decoder->sample_rate, decoder->ch_layout.nb_channels,
                   sizeof(Sample), std::numeric_limits<std::uint64_t>::max(), &declared, result);
    BasicDecodedAudio<Sample> scratch;
    Appender<Sample> appender(scratch, take, declared);
    bool stopped = false;
    int badPackets = 0;
    if (!decodePackets(format.get(), decoder.get(), index, appender, &stopped, &badPackets, result, stop, threads,
                       aside))
        return result;
    if (stopped) {
        result.status = DecodeStatus::tooLarge;
        return result;
    }
    if (badPackets > 0 && result.detail.isEmpty())
        result.detail = QString("%1 damaged packet(s) skipped").arg(badPackets);
    if (appender.handed() == 0)
        result.status = DecodeStatus::empty;
    if (about) {
        *about = BasicDecodedAudio<Sample>();
        about->rate = scratch.rate;
        about->channelNames = channelNames(decoder.get(), scratch.channels.size());
        about->tags = readTags(format.get(), format->streams[index]);
    }
    return result;
}

} // namespace

DecodeOutcome decodeAudioBlocks(const QString& path, const AudioBlockTaker& take, const StopToken* stop)
{
    return decodeBlocks<double>(path, -1, take, nullptr, stop);
}

DecodeOutcome decodeAudioBlocks(const QString& path, const FloatAudioBlockTaker& take, FloatDecodedAudio* about,
                                const StopToken* stop, DecodeThreads threads, bool* aside)
{
    return decodeBlocks<float>(path, -1, take, about, stop, threads, aside);
}

DecodeOutcome decodeAudioBlocks(int fd, const FloatAudioBlockTaker& take, const StopToken* stop)
{
    if (fd < 0)
        return {DecodeStatus::cannotOpen, EBADF, 0, QStringLiteral("no file")};
    return decodeBlocks<float>(QString(), fd, take, nullptr, stop);
}

namespace {

template <typename Sample>
bool convertChannels(std::vector<std::vector<Sample>>& channels, int fromRate, int toRate, const StopToken* stop)
{
    if (channels.empty() || fromRate <= 0 || toRate <= 0)
        return false;
    if (fromRate == toRate)
        return true;
    // One mono stream per channel: the channels are independent, and a
    // layout never has to be guessed.
    std::vector<std::vector<Sample>> result(channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c) {
        RateStream stream(fromRate, toRate, sizeof(Sample) == sizeof(float));
        if (!stream.isValid())
            return false;
        const std::vector<Sample>& in = channels[c];
        std::vector<Sample>& out = result[c];
        // The length the new rate calls for, so every channel ends alike.
        const auto wanted = std::size_t(std::llround(double(in.size()) * toRate / fromRate));
        out.reserve(wanted + 64); // what the stream makes, give or take its last few samples
        constexpr std::size_t block = 1 << 16;
        for (std::size_t done = 0; done < in.size(); done += block) {
            if (stop && stop->isStopped())
                return false; // the channels as they were
            if (!stream.push(in.data() + done, std::min(block, in.size() - done), out))
                return false;
        }
        std::size_t length = 0;
        if (!stream.finish(out, &length))
            return false;
        out.resize(length, Sample(0));
        out.shrink_to_fit();
    }
    channels = std::move(result);
    return true;
}

} // namespace

RateStream::RateStream(int fromRate, int toRate, bool singlePrecision)
    : m_fromRate(fromRate), m_toRate(toRate)
{
    open(singlePrecision, true);
}

RateStream::RateStream(int fromRate, int toRate, bool singlePrecision, DefaultFilter)
    : m_fromRate(fromRate), m_toRate(toRate)
{
    open(singlePrecision, false);
}

void RateStream::open(bool singlePrecision, bool bandLimited)
{
    const int fromRate = m_fromRate, toRate = m_toRate;
    if (fromRate <= 0 || toRate <= 0)
        return;
    AVChannelLayout mono{};
    av_channel_layout_default(&mono, 1);
    SwrContext* raw = nullptr;
    const AVSampleFormat packed = singlePrecision ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_DBL;
    if (swr_alloc_set_opts2(&raw, &mono, packed, toRate, &mono, packed, fromRate, 0, nullptr) < 0)
        return;
    FFmpeg::Resampler swr(raw);
    // Measured from 48 or 96 kHz to 44.1 kHz: flat within 0.01 dB to
    // 20.5 kHz, 0.9 dB down at 21 kHz, and a stop band from the lower rate's
    // limit on: a tone at 22.5 kHz leaves nothing above -115 dB against it.
    // What the new rate cannot carry is taken away, never folded back into
    // the audible band (the resampler's default filter lets content just
    // above the limit fold back at -30 dB). A filter of 192 taps keeps that
    // stop band with the pass band this close to the limit.
    if (bandLimited) {
        av_opt_set_int(swr.get(), "filter_size", 192, 0);
        av_opt_set_double(swr.get(), "cutoff", 0.965, 0);
        av_opt_set_double(swr.get(), "kaiser_beta", 10, 0);
    }
    if (swr_init(swr.get()) < 0)
        return;
    m_context = swr.release();
}

RateStream::~RateStream()
{
    SwrContext* swr = static_cast<SwrContext*>(m_context);
    swr_free(&swr);
}

bool RateStream::push(const double* in, std::size_t count, std::vector<double>& out)
{
    return pushSamples(in, count, out);
}

bool RateStream::push(const float* in, std::size_t count, std::vector<float>& out)
{
    return pushSamples(in, count, out);
}

namespace {

// The test hook's count: calls still allowed, or negative when none fail.
std::atomic<long long> callsBeforeFailure{-1};

// Whether the test hook fails this call.
bool failedForTesting()
{
    long long left = callsBeforeFailure.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (left == 0)
            return true;
        if (callsBeforeFailure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return false;
    }
    return false;
}

} // namespace

void RateStream::failAfterForTesting(int calls)
{
    callsBeforeFailure.store(calls, std::memory_order_relaxed);
}

template <typename Sample>
bool RateStream::pushSamples(const Sample* in, std::size_t count, std::vector<Sample>& out)
{
    auto* swr = static_cast<SwrContext*>(m_context);
    if (swr && failedForTesting()) {
        swr_free(&swr);
        m_context = nullptr;
        return false;
    }
    constexpr std::size_t block = 1 << 16;
    for (std::size_t done = 0; swr && (done < count || in == nullptr);) {
        const int take = in ? int(std::min(block, count - done)) : 0;
        const int room = swr_get_out_samples(swr, take);
        if (room < 0)
            break;
        const std::size_t made = out.size();
        out.resize(made + std::size_t(room));
        auto* dst = reinterpret_cast<uint8_t*>(out.data() + made);
        const auto* src = in ? reinterpret_cast<const uint8_t*>(in + done) : nullptr;
        const int got = swr_convert(swr, &dst, room, src ? &src : nullptr, take);
        if (got < 0) {
            out.resize(made);
            break;
        }
        out.resize(made + std::size_t(got));
        done += std::size_t(take);
        m_taken += std::size_t(take);
        if (!in) {
            if (got == 0)
                return true;
        }
    }
    if (in && swr)
        return true;
    swr_free(&swr);
    m_context = nullptr;
    return false;
}

bool RateStream::finish(std::vector<double>& out, std::size_t* length)
{
    if (!pushSamples<double>(nullptr, 0, out))
        return false;
    *length = std::size_t(std::llround(double(m_taken) * m_toRate / m_fromRate));
    return true;
}

bool RateStream::finish(std::vector<float>& out, std::size_t* length)
{
    if (!pushSamples<float>(nullptr, 0, out))
        return false;
    *length = std::size_t(std::llround(double(m_taken) * m_toRate / m_fromRate));
    return true;
}

bool convertRate(std::vector<std::vector<double>>& channels, int fromRate, int toRate, const StopToken* stop)
{
    return convertChannels(channels, fromRate, toRate, stop);
}

bool convertRate(std::vector<std::vector<float>>& channels, int fromRate, int toRate, const StopToken* stop)
{
    return convertChannels(channels, fromRate, toRate, stop);
}

} // namespace Media
