// Decoding one audio stream on two threads.
//
// The packets are read in order and cut into runs of a few seconds; two
// helper threads decode every other run each, with a decoder of their own,
// and the runs' frames are handed on in order on the calling thread, which
// is left free for whatever is done with them. A decoder that
// starts at a run's first packet lacks what the packets before it left
// behind (MP3's bit reservoir reaches up to 511 bytes back, and every frame
// overlaps the one before), so each run's decoder first decodes a lead: the
// last packets of the run before, their samples thrown away. After a long
// enough lead the decoder's state is the one a decoder that started at the
// beginning would have, so the run's samples are the same to the last bit.
// That is checked at every seam rather than assumed: the lead's last packet
// is the previous run's last, and the two decoders must agree on it exactly;
// where they do not (a damaged packet, a stream the lead was too short for),
// the run is decoded again with the whole previous run as its lead.
#include "platform/MediaDecoder.h"
#include "platform/MediaFFmpeg.h"
#include "platform/StopToken.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Media::FFmpeg {

namespace {

// A run's packets come to about 1.7 s of MP3 (590 kB of stereo samples, so
// they are still in cache when handed on), with a lead of a few percent.
constexpr std::size_t runPackets = 64;
// The lead reaches back at least this many bytes and packets (three reservoirs).
constexpr std::size_t leadBytes = 1536;
constexpr std::size_t leadPacketsLeast = 3;
constexpr std::size_t leadPacketsMost = 64;
// Runs read ahead of the one handed on next.
constexpr std::size_t runsAhead = 4;

struct Run {
    std::vector<Packet> lead;    // copies of the packets before, side data dropped
    std::vector<Packet> packets; // the run's own
    std::vector<Frame> frames;   // the run's samples, in order
    Frame seam;                  // what the lead's last packet decoded to
    int last = -1;               // the frame the run's last packet decoded to
    int badPackets = 0;
    std::size_t helper = 0; // the helper that decodes it
    bool decoded = false;   // guarded by the helper's lock
    bool failed = false;  // no decoder could be opened (out of memory)
};

Packet leadCopy(const AVPacket* packet)
{
    Packet copy(av_packet_clone(packet));
    if (copy)
        av_packet_free_side_data(copy.get());
    return copy;
}

bool sameSamples(const AVFrame* a, const AVFrame* b)
{
    if (!a || !b || a->nb_samples != b->nb_samples || a->format != b->format
        || a->ch_layout.nb_channels != b->ch_layout.nb_channels)
        return false;
    const bool planar = av_sample_fmt_is_planar(AVSampleFormat(a->format)) != 0;
    const int planes = planar ? a->ch_layout.nb_channels : 1;
    const int bytes = av_get_bytes_per_sample(AVSampleFormat(a->format)) * a->nb_samples
                      * (planar ? 1 : a->ch_layout.nb_channels);
    for (int p = 0; p < planes; ++p)
        if (std::memcmp(a->extended_data[p], b->extended_data[p], std::size_t(bytes)) != 0)
            return false;
    return true;
}

// A decoder like `like`, for the stream `stream`, fresh.
CodecContext twinOf(const AVCodecContext* like, const AVStream* stream)
{
    CodecContext twin(avcodec_alloc_context3(like->codec));
    if (!twin || avcodec_parameters_to_context(twin.get(), stream->codecpar) < 0)
        return nullptr;
    twin->pkt_timebase = stream->time_base;
    if (avcodec_open2(twin.get(), like->codec, nullptr) < 0)
        return nullptr;
    return twin;
}

// Decodes `run` (its lead first) with `decoder`, which forgets what it
// decoded before. The decoder is kept from run to run, so the frames of a
// run handed on come back to its pool for the next.
void decodeRun(AVCodecContext* decoder, Run& run)
{
    Frame frame(av_frame_alloc());
    if (!decoder || !frame) {
        run.failed = true;
        return;
    }
    avcodec_flush_buffers(decoder);
    // Every frame that comes out after `packet` was sent, to `keep`.
    auto decode = [&](const AVPacket* packet, auto&& keep) {
        const int sent = avcodec_send_packet(decoder, packet);
        bool bad = sent < 0 && sent != AVERROR(EAGAIN);
        for (;;) {
            const int r = avcodec_receive_frame(decoder, frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                break;
            if (r < 0) {
                bad = true;
                break;
            }
            keep(std::exchange(frame, Frame(av_frame_alloc())));
            if (!frame) {
                run.failed = true;
                return false;
            }
        }
        return !bad;
    };
    for (const Packet& p : run.lead) {
        run.seam.reset();
        if (!decode(p.get(), [&](Frame f) { run.seam = std::move(f); }) && run.failed)
            return;
    }
    for (const Packet& p : run.packets) {
        run.last = -1;
        const bool good = decode(p.get(), [&](Frame f) {
            run.frames.push_back(std::move(f));
            run.last = int(run.frames.size()) - 1;
        });
        if (run.failed)
            return;
        if (!good)
            ++run.badPackets;
    }
}

// A helper thread: decodes the runs given to it, in order, with a decoder of
// its own.
class Helper {
public:
    Helper(const AVCodecContext* like, const AVStream* stream) : m_decoder(twinOf(like, stream))
    {
        try {
            m_thread = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to spare: the runs are decoded as they are given.
        }
    }
    ~Helper()
    {
        if (!m_thread.joinable())
            return;
        {
            const std::lock_guard lock(m_lock);
            m_quit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    void give(std::shared_ptr<Run> run)
    {
        if (!m_thread.joinable()) {
            decodeRun(m_decoder.get(), *run);
            run->decoded = true;
            return;
        }
        {
            const std::lock_guard lock(m_lock);
            m_waiting.push_back(std::move(run));
        }
        m_changed.notify_all();
    }

    void waitFor(const Run& run)
    {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [&] { return run.decoded; });
    }

private:
    void work()
    {
        for (;;) {
            std::shared_ptr<Run> run;
            {
                std::unique_lock lock(m_lock);
                m_changed.wait(lock, [this] { return m_quit || !m_waiting.empty(); });
                if (m_quit)
                    return;
                run = std::move(m_waiting.front());
                m_waiting.pop_front();
            }
            decodeRun(m_decoder.get(), *run);
            {
                const std::lock_guard lock(m_lock);
                run->decoded = true;
            }
            m_changed.notify_all();
        }
    }

    CodecContext m_decoder;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::shared_ptr<Run>> m_waiting;
    bool m_quit = false;
    std::thread m_thread;
};

} // namespace

bool decodesFromAnyPacket(const AVCodecContext* decoder)
{
    // MP3: a frame depends on a few before it and on nothing else, and a
    // packet gives its frame at once (no delay to drain at the end). (AAC's
    // decoder keeps something past a flush: a run after its first differs.)
    if (!decoder || !decoder->codec || (decoder->codec->capabilities & AV_CODEC_CAP_DELAY))
        return false;
    return decoder->codec_id == AV_CODEC_ID_MP3;
}

bool decodeOnTwoThreads(AVFormatContext* format, AVCodecContext* decoder, int index,
                        const std::function<int(const AVFrame*)>& add, bool* halted, int* badPackets,
                        DecodeOutcome& result, const StopToken* stop)
{
    const AVStream* stream = format->streams[index];
    Packet packet(av_packet_alloc());
    if (!packet) {
        result.status = DecodeStatus::readFailed;
        result.systemError = ENOMEM;
        return false;
    }
    // The packets read last, for the next run's lead.
    std::deque<Packet> recent;
    std::size_t recentBytes = 0;
    bool ended = false;
    // Reads the next run; null at the end (or when reading failed: `ended`
    // and `result` say so).
    auto readRun = [&]() -> std::shared_ptr<Run> {
        if (ended)
            return nullptr;
        auto run = std::make_shared<Run>();
        for (const Packet& p : recent)
            run->lead.push_back(Packet(av_packet_clone(p.get())));
        while (run->packets.size() < runPackets) {
            const int got = readPacket(format, index, packet.get(), result);
            if (got <= 0) {
                ended = true;
                if (got < 0)
                    return nullptr;
                break;
            }
            Packet copy = leadCopy(packet.get());
            if (!copy || !(run->packets.emplace_back(av_packet_alloc()))) {
                result.status = DecodeStatus::readFailed;
                result.systemError = ENOMEM;
                ended = true;
                return nullptr;
            }
            av_packet_move_ref(run->packets.back().get(), packet.get());
            recentBytes += std::size_t(copy->size);
            recent.push_back(std::move(copy));
            while (recent.size() > leadPacketsMost
                   || (recent.size() > leadPacketsLeast
                       && recentBytes - std::size_t(recent.front()->size) >= leadBytes)) {
                recentBytes -= std::size_t(recent.front()->size);
                recent.pop_front();
            }
        }
        return run->packets.empty() ? nullptr : run;
    };

    // Two helpers take the runs in turn; this thread reads the packets and
    // hands the frames on, so whatever the taker does runs beside them.
    Helper helpers[2] { Helper(decoder, stream), Helper(decoder, stream) };
    std::deque<std::shared_ptr<Run>> ahead;
    std::size_t runsRead = 0;
    std::vector<Packet> previous; // the packets of the run handed on last
    Frame previousLast;           // and what its last packet decoded to
    bool first = true;
    for (;;) {
        if (stop && stop->isStopped()) {
            result.status = DecodeStatus::stopped;
            return false;
        }
        while (ahead.size() < runsAhead) {
            std::shared_ptr<Run> run = readRun();
            if (!run)
                break;
            run->helper = runsRead++ % 2;
            helpers[run->helper].give(run);
            ahead.push_back(std::move(run));
        }
        if (result.status != DecodeStatus::ok)
            return false; // reading failed
        if (ahead.empty())
            break;
        std::shared_ptr<Run> run = ahead.front();
        helpers[run->helper].waitFor(*run);
        ahead.pop_front();
        if (!first && !run->failed && !sameSamples(run->seam.get(), previousLast.get())) {
            // The lead did not bring the decoder to where the previous run's
            // left off: again, with that whole run as the lead.
            auto again = std::make_shared<Run>();
            for (const Packet& p : previous)
                again->lead.push_back(leadCopy(p.get()));
            again->packets = std::move(run->packets);
            decodeRun(decoder, *again);
            run = std::move(again);
        }
        if (run->failed) {
            result.status = DecodeStatus::readFailed;
            result.systemError = ENOMEM;
            return false;
        }
        first = false;
        *badPackets += run->badPackets;
        for (const Frame& f : run->frames) {
            if (const int a = add(f.get()); a < 0) {
                result.status = DecodeStatus::readFailed;
                result.systemError = ENOMEM;
                result.detail = errorText(a);
                return false;
            }
            if (*halted)
                return true;
        }
        previous = std::move(run->packets);
        previousLast.reset(run->last >= 0 ? av_frame_clone(run->frames[std::size_t(run->last)].get()) : nullptr);
    }
    return true;
}

} // namespace Media::FFmpeg
