// The whole analysis of a track (dj/Analyse.h): the decoded runs stream into
// a Listener; the tempo, the grid, the key and the energy come from what it
// heard.
#include "dj/Analyse.h"

#include "dj/AnalyseListener.h"
#include "audio/AudioFile.h"
#include "platform/MediaDecoder.h"
#include "platform/UsableCores.h"


#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace DJ {

using namespace Hearing;

namespace {

// The file name without its last extension ("a.b.mp3" gives "a.b"; a name
// that only starts with a dot keeps it).
QString stem(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.left(dot) : fileName;
}

QString lastPathComponent(const QUrl& file)
{
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.path();
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? path.mid(slash + 1) : path;
}

Analysis analyseHeard(Listener& heard, const QUrl& file, const std::optional<QString>& title, double rate,
                      const StopToken* stop)
{
    if (heard.frames() == 0)
        throw Failure::unreadable(lastPathComponent(file));
    heard.finish();
    checkStop(stop);

    const Onsets& bands = heard.onsets();
    const double bpm0 = tempo(bands, stop);
    const Sound::Channel change = harmonyChange(heard.chroma(), bands.size());
    Grid found = grid(bands, bpm0, change, stop);
    // A tempo at the edge of the range may refine past it: the grid is then
    // placed at the octave inside.
    if (found.bpm < slowest && bpm0 * 2 <= fastest)
        found = grid(bands, bpm0 * 2, change, stop);
    else if (found.bpm > fastest && bpm0 / 2 >= slowest)
        found = grid(bands, bpm0 / 2, change, stop);

    Analysis a;
    a.url = file;
    a.title = title ? *title : stem(lastPathComponent(file));
    a.bpm = found.bpm;
    a.key = keyOfProfile(heard.bass(), heard.harmony());
    a.energy = energyOfMeanSquare(heard.meanSquare());
    a.duration = double(heard.frames()) / rate;
    a.grid = found;
    a.playedBPM = 0;
    return a;
}

constexpr int everyPart = Listener::onsetPart | Listener::changePart | Listener::keyPart;

// Decoding and hearing side by side, as a decoder piped into an analyser
// would run: the decoder's runs are copied into blocks that a thread of its
// own hands to the listener, in order, while the decoder goes on. The
// listener hears the same samples in the same order as it would on the
// decoding thread (its results do not depend on the runs they come in), so
// the analysis is the same to the last bit. At most a few blocks wait, and
// their memory is used again. Where the process has one processor, or the
// decoding runs on threads of its own (an MP3 is decoded in runs side by
// side), the listener hears each run on this thread instead.
class Relay {
public:
    // `ownThread` false: the listener hears each run on the decoding thread.
    Relay(Listener& heard, bool ownThread) : m_heard(heard)
    {
        if (ownThread)
            m_thread = std::thread([this] { hear(); });
    }
    ~Relay()
    {
        try {
            end();
        } catch (...) {
            // Already leaving by another exception.
        }
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // A run from the decoder: `right` may be null (mono).
    void push(const float* left, const float* right, std::size_t frames)
    {
        if (!m_thread.joinable()) {
            m_heard.push(left, right, frames);
            return;
        }
        while (frames > 0) {
            if (!m_filling) {
                std::unique_lock lock(m_lock);
                // The listener keeps up with all but a burst: wait for a block
                // it is done with rather than let the queue grow.
                m_changed.wait(lock, [this] { return m_full.size() < maxWaiting; });
                if (!m_free.empty()) {
                    m_filling = std::move(m_free.back());
                    m_free.pop_back();
                }
                lock.unlock();
                if (!m_filling)
                    m_filling = std::make_unique<Block>();
                m_filling->frames = 0;
                m_filling->stereo = right != nullptr;
            }
            Block& b = *m_filling;
            if (b.stereo != (right != nullptr) && b.frames > 0) {
                hand();
                continue;
            }
            b.stereo = right != nullptr;
            const std::size_t take = std::min(frames, blockFrames - b.frames);
            std::copy(left, left + take, b.left.begin() + std::ptrdiff_t(b.frames));
            if (right)
                std::copy(right, right + take, b.right.begin() + std::ptrdiff_t(b.frames));
            b.frames += take;
            left += take;
            if (right)
                right += take;
            frames -= take;
            if (b.frames == blockFrames)
                hand();
        }
    }

    // Hands on what is left and waits until the listener has heard it all;
    // what the listener threw (running out of memory) is thrown here.
    void end()
    {
        if (!m_thread.joinable())
            return;
        if (m_filling && m_filling->frames > 0)
            hand();
        {
            const std::lock_guard lock(m_lock);
            m_ended = true;
        }
        m_changed.notify_all();
        m_thread.join();
        if (m_failure)
            std::rethrow_exception(std::exchange(m_failure, nullptr));
    }

private:
    static constexpr std::size_t blockFrames = 1 << 14;
    static constexpr std::size_t maxWaiting = 4;

    struct Block {
        std::vector<float> left = std::vector<float>(blockFrames), right = std::vector<float>(blockFrames);
        std::size_t frames = 0;
        bool stereo = false;
    };

    void hand()
    {
        {
            const std::lock_guard lock(m_lock);
            m_full.push_back(std::move(m_filling));
        }
        m_changed.notify_all();
    }

    void hear()
    {
        for (;;) {
            std::unique_ptr<Block> b;
            {
                std::unique_lock lock(m_lock);
                m_changed.wait(lock, [this] { return !m_full.empty() || m_ended; });
                if (m_full.empty())
                    return;
                b = std::move(m_full.front());
                m_full.pop_front();
            }
            m_changed.notify_all();
            try {
                if (!m_failure)
                    m_heard.push(b->left.data(), b->stereo ? b->right.data() : nullptr, b->frames);
            } catch (...) {
                // Given to the decoding side when it ends; the rest is passed over.
                m_failure = std::current_exception();
            }
            {
                const std::lock_guard lock(m_lock);
                m_free.push_back(std::move(b));
            }
            m_changed.notify_all();
        }
    }

    Listener& m_heard;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::unique_ptr<Block>> m_full;  // waiting to be heard, in order
    std::vector<std::unique_ptr<Block>> m_free; // heard, for use again
    std::unique_ptr<Block> m_filling;           // the decoding side's own
    bool m_ended = false;
    std::exception_ptr m_failure; // the listener's thread's alone until it is joined
    std::thread m_thread;
};

} // namespace

double envelopeRate() { return double(analysisRate) / fluxHop; }

// ---- The whole analysis ---------------------------------------------------------

Analysis analyse(const QUrl& file, const std::optional<QString>& title, const StopToken* stop)
{
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    std::optional<Listener> heard;
    std::optional<Relay> relay;
    double rate = 0;
    // Two processors: decoding and hearing side by side. Three or more: an
    // MP3 decoded on two threads, and heard on this one.
    const int processors = usableCores();
    bool decodedAside = false;
    // Single precision, as most decoders give it: the mono mix is made in
    // double from the very same values.
    const Media::DecodeOutcome outcome = Media::decodeAudioBlocks(
        path,
        Media::FloatAudioBlockTaker(
            [&](int blockRate, int channels, std::uint64_t declared, const float* const* planes, std::size_t frames) {
                if (!heard) {
                    rate = blockRate;
                    heard.emplace(rate, everyPart, stop);
                    heard->expect(declared, rate);
                    relay.emplace(*heard, processors > 1 && !decodedAside);
                }
                relay->push(planes[0], channels > 1 ? planes[1] : static_cast<const float*>(nullptr), frames);
                return true;
            }),
        nullptr, stop, processors > 2 ? Media::DecodeThreads::aside : Media::DecodeThreads::one, &decodedAside);
    // Everything decoded has been heard once the relay has ended.
    if (relay) {
        relay->end();
        relay.reset();
    }
    if (outcome.status == Media::DecodeStatus::stopped)
        throw Stopped();
    if (outcome.status != Media::DecodeStatus::ok || !heard || !heard->isUsable()) {
        // The reader words every failure of a file (and throws it); a file it
        // takes after all holds no samples.
        Sound::Audio audio = Sound::read(path);
        return analyse(std::move(audio.channels), audio.rate, file, title, stop);
    }
    return analyseHeard(*heard, file, title, rate, stop);
}

Analysis analyse(Sound::Channels channels, double rate, const QUrl& file, const std::optional<QString>& title,
                 const StopToken* stop)
{
    if (channels.empty() || channels[0].empty())
        throw Failure::unreadable(lastPathComponent(file));
    Listener heard(rate, everyPart, stop);
    heard.expect(channels[0].size(), rate);
    if (!heard.isUsable()) {
        // No rate to hear it at: the fallbacks of a signal without rhythm or key.
        Analysis a;
        a.url = file;
        a.title = title ? *title : stem(lastPathComponent(file));
        a.bpm = 120;
        a.key = Key { 0, false };
        a.energy = energyOfMeanSquare(0);
        a.duration = 0;
        return a;
    }
    const Sound::Channel& left = channels[0];
    const Sound::Channel* right = channels.size() > 1 ? &channels[1] : nullptr;
    const std::size_t n = right ? std::min(left.size(), right->size()) : left.size();
    constexpr std::size_t block = 1 << 16;
    for (std::size_t at = 0; at < n; at += block) {
        checkStop(stop);
        const std::size_t take = std::min(block, n - at);
        heard.push(left.data() + at, right ? right->data() + at : nullptr, take);
    }
    Sound::Channels().swap(channels);
    return analyseHeard(heard, file, title, rate, stop);
}

Sound::Channel analysisSignal(const Sound::Channel& mono, double rate)
{
    Listener heard(rate, Listener::signalPart, nullptr);
    if (!heard.isUsable())
        return {};
    heard.push(mono.data(), static_cast<const double*>(nullptr), mono.size());
    heard.finish();
    return std::move(heard.signal());
}

} // namespace DJ
