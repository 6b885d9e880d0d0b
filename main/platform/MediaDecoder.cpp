#include "platform/MediaDecoder.h"
#include "platform/MediaFFmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <QFile>
#include <QFileInfo>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

namespace Media {

namespace {

// An FFmpeg error that carries a plain errno (file system trouble, not data).
bool isSystemError(int err, int* errnoOut)
{
    switch (err) {
    case AVERROR(ENOENT): case AVERROR(EACCES): case AVERROR(EPERM): case AVERROR(EISDIR):
    case AVERROR(EIO): case AVERROR(ENOTDIR): case AVERROR(ELOOP): case AVERROR(ENAMETOOLONG):
    case AVERROR(EMFILE): case AVERROR(ENFILE): case AVERROR(ENOMEM): case AVERROR(ENXIO):
        *errnoOut = AVUNERROR(err);
        return true;
    default:
        return false;
    }
}

struct FormatCloser { void operator()(AVFormatContext* c) const { avformat_close_input(&c); } };
struct SwrCloser { void operator()(SwrContext* c) const { swr_free(&c); } };

// Appends converted frames to the output channels, planar double at the
// rate of the first frame. A change of format, rate or layout part way
// through (chained streams) rebuilds the converter towards the same output.
class Appender {
public:
    Appender(DecodedAudio& out, std::uint64_t budget) : m_out(out), m_budget(budget) {}
    ~Appender() { av_channel_layout_uninit(&m_inLayout); av_channel_layout_uninit(&m_outLayout); }

    // 0 on success, an AVERROR otherwise; *overBudget set when the budget ran out.
    int add(const AVFrame* frame, bool* overBudget)
    {
        if (!m_swr || frame->format != m_inFormat || frame->sample_rate != m_inRate
            || av_channel_layout_compare(&frame->ch_layout, &m_inLayout) != 0) {
            if (int err = flushInto(overBudget); err < 0 || *overBudget)
                return err;
            if (int err = configure(frame); err < 0)
                return err;
        }
        return convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, overBudget);
    }

    int finish(bool* overBudget) { return flushInto(overBudget); }

    void reserve(std::uint64_t frames, int channels)
    {
        m_out.channels.assign(std::size_t(channels), {});
        for (auto& c : m_out.channels)
            c.reserve(std::size_t(frames));
    }

private:
    int configure(const AVFrame* frame)
    {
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
            if (m_out.channels.size() != std::size_t(m_outLayout.nb_channels))
                m_out.channels.assign(std::size_t(m_outLayout.nb_channels), {});
            m_out.rate = m_outRate;
        }
        SwrContext* raw = nullptr;
        int err = swr_alloc_set_opts2(&raw, &m_outLayout, AV_SAMPLE_FMT_DBLP, m_outRate,
                                      &m_inLayout, AVSampleFormat(m_inFormat), m_inRate, 0, nullptr);
        m_swr.reset(raw);
        if (err < 0)
            return err;
        return swr_init(m_swr.get());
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
        const std::size_t have = m_out.channels.empty() ? 0 : m_out.channels[0].size();
        const std::uint64_t bytes = (std::uint64_t(have) + std::uint64_t(room))
                                    * m_out.channels.size() * sizeof(double);
        if (bytes > m_budget) {
            *overBudget = true;
            return 0;
        }
        std::vector<uint8_t*> planes(m_out.channels.size());
        for (std::size_t c = 0; c < planes.size(); ++c) {
            auto& ch = m_out.channels[c];
            if (ch.capacity() < have + std::size_t(room))
                ch.reserve(std::max(have + std::size_t(room), ch.capacity() + ch.capacity() / 2));
            ch.resize(have + std::size_t(room));
            planes[c] = reinterpret_cast<uint8_t*>(ch.data() + have);
        }
        const int got = swr_convert(m_swr.get(), planes.data(), room, in, inCount);
        const std::size_t keep = have + std::size_t(std::max(got, 0));
        for (auto& ch : m_out.channels)
            ch.resize(keep);
        return got < 0 ? got : 0;
    }

    int flushInto(bool* overBudget) { return convert(nullptr, 0, overBudget); }

    DecodedAudio& m_out;
    std::uint64_t m_budget;
    std::unique_ptr<SwrContext, SwrCloser> m_swr;
    AVChannelLayout m_inLayout{};
    AVChannelLayout m_outLayout{};
    int m_inFormat = -1;
    int m_inRate = 0;
    int m_outRate = 0;
};

// Whether any format recognises the start of the file by its content alone
// (the name's extension left out, so a text file named .mp3 does not count).
bool recognisedByContent(const QByteArray& localPath)
{
    QFile file(QFile::decodeName(localPath));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray head = file.read(1 << 16);
    const int size = int(head.size());
    head.append(QByteArray(AVPROBE_PADDING_SIZE, '\0'));
    AVProbeData probe{};
    probe.filename = "";
    probe.buf = reinterpret_cast<unsigned char*>(head.data());
    probe.buf_size = size;
    int score = 0;
    return size > 0 && av_probe_input_format3(&probe, 1, &score) && score > 0;
}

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

DecodeOutcome decodeAudio(const QString& path, DecodedAudio& out, std::uint64_t memoryBudget)
{
    out.channels.clear();
    out.rate = 0;
    DecodeOutcome result;
    const QByteArray local = QFile::encodeName(path);

    // Ask the file system first so its own reason reaches the user, and so a
    // zero-byte file reads as "nothing to read" rather than as unknown data.
    struct stat st{};
    if (::stat(local.constData(), &st) != 0) {
        result.status = DecodeStatus::cannotOpen;
        result.systemError = errno;
        return result;
    }
    if (S_ISDIR(st.st_mode)) {
        result.status = DecodeStatus::cannotOpen;
        result.systemError = EISDIR;
        return result;
    }
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        result.status = DecodeStatus::empty;
        return result;
    }

    AVFormatContext* rawFormat = nullptr;
    // "file:" keeps a name with a colon from being taken for another protocol.
    const QByteArray url = "file:" + local;
    int err = avformat_open_input(&rawFormat, url.constData(), nullptr, nullptr);
    std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
    if (err < 0) {
        result.detail = FFmpeg::errorText(err);
        if (isSystemError(err, &result.systemError))
            result.status = DecodeStatus::cannotOpen;
        else if (recognisedByContent(local))
            result.status = DecodeStatus::empty; // a known format, broken before its first frame
        else
            result.status = DecodeStatus::notAudio;
        return result;
    }
    if ((err = avformat_find_stream_info(format.get(), nullptr)) < 0) {
        // Not fatal on its own: the stream headers may still say enough.
        result.detail = FFmpeg::errorText(err);
    }

    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0 || !codec) {
        result.status = DecodeStatus::notAudio;
        result.detail = index == AVERROR_DECODER_NOT_FOUND ? "no decoder for the audio stream"
                                                            : "no audio stream";
        return result;
    }
    AVStream* stream = format->streams[index];
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (int(i) != index)
            format->streams[i]->discard = AVDISCARD_ALL;

    FFmpeg::CodecContext decoder(avcodec_alloc_context3(codec));
    if (!decoder) {
        result.status = DecodeStatus::readFailed;
        result.systemError = ENOMEM;
        return result;
    }
    if ((err = avcodec_parameters_to_context(decoder.get(), stream->codecpar)) < 0
        || (err = avcodec_open2(decoder.get(), codec, nullptr)) < 0) {
        result.status = DecodeStatus::notAudio;
        result.detail = FFmpeg::errorText(err);
        return result;
    }
    const int channels = decoder->ch_layout.nb_channels;
    const int rate = decoder->sample_rate;
    if (channels <= 0 || rate <= 0) {
        // An audio stream FFmpeg knows, with not one whole frame behind its
        // header (a file cut short right at the start): nothing to read.
        result.status = DecodeStatus::empty;
        result.detail = "no channels or no sample rate";
        return result;
    }

    // Size check before decoding, from the duration the file declares.
    double seconds = 0;
    if (stream->duration > 0 && stream->time_base.num > 0)
        seconds = double(stream->duration) * av_q2d(stream->time_base);
    else if (format->duration > 0)
        seconds = double(format->duration) / AV_TIME_BASE;
    std::uint64_t expectedFrames = 0;
    if (seconds > 0 && std::isfinite(seconds)) {
        const double frames = std::ceil(seconds * rate);
        const double bytes = frames * channels * double(sizeof(double));
        if (bytes > double(memoryBudget)) {
            result.status = DecodeStatus::tooLarge;
            result.neededBytes = bytes >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                                 : std::uint64_t(bytes);
            return result;
        }
        expectedFrames = std::uint64_t(frames);
    }

    Appender appender(out, memoryBudget);
    // Reserve a little beyond the declared length so the common case never
    // reallocates (the declared duration is often rounded).
    if (expectedFrames > 0) {
        const std::uint64_t room = expectedFrames + expectedFrames / 64 + 4096;
        if (room * std::uint64_t(channels) * sizeof(double) <= memoryBudget)
            appender.reserve(room, channels);
    }

    FFmpeg::Packet packet(av_packet_alloc());
    FFmpeg::Frame frame(av_frame_alloc());
    if (!packet || !frame) {
        result.status = DecodeStatus::readFailed;
        result.systemError = ENOMEM;
        return result;
    }

    bool overBudget = false;
    int badPackets = 0;
    auto drain = [&]() -> int {
        for (;;) {
            const int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return 0;
            if (r < 0) {
                // A damaged frame: skip it as players do.
                ++badPackets;
                return 0;
            }
            const int a = appender.add(frame.get(), &overBudget);
            av_frame_unref(frame.get());
            if (a < 0)
                return a;
            if (overBudget)
                return 0;
        }
    };

    for (;;) {
        err = av_read_frame(format.get(), packet.get());
        if (err == AVERROR_EOF)
            break;
        if (err < 0) {
            int sys = 0;
            if (isSystemError(err, &sys)) {
                result.status = DecodeStatus::readFailed;
                result.systemError = sys;
                result.detail = FFmpeg::errorText(err);
                out.channels.clear();
                return result;
            }
            // Garbage at the tail of a damaged file ends the stream.
            result.detail = FFmpeg::errorText(err);
            break;
        }
        if (packet->stream_index == index) {
            const int s = avcodec_send_packet(decoder.get(), packet.get());
            if (s < 0 && s != AVERROR(EAGAIN))
                ++badPackets;
            if (const int d = drain(); d < 0) {
                av_packet_unref(packet.get());
                result.status = DecodeStatus::readFailed;
                result.systemError = ENOMEM;
                result.detail = FFmpeg::errorText(d);
                out.channels.clear();
                return result;
            }
        }
        av_packet_unref(packet.get());
        if (overBudget)
            break;
    }
    if (!overBudget) {
        avcodec_send_packet(decoder.get(), nullptr);
        drain();
    }
    if (!overBudget)
        appender.finish(&overBudget);

    if (overBudget) {
        result.status = DecodeStatus::tooLarge;
        const std::size_t have = out.channels.empty() ? 0 : out.channels[0].size();
        result.neededBytes = std::max<std::uint64_t>(memoryBudget + 1,
                                                     std::uint64_t(have) * out.channels.size() * sizeof(double));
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
    return result;
}

} // namespace Media
