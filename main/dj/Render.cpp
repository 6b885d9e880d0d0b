#include "dj/Render.h"

#include "platform/HugePages.h"
#include "platform/UsableCores.h"

#include "dj/Filters.h"
#include "dj/SetOrder.h"
#include "dj/Writer.h"
#include "audio/Dynamics.h"
#include "mastering/Master.h"
#include "audio/Resample.h"
#include "mastering/Watermark.h"
#include "platform/RunInputs.h"
#include "platform/SafeWrite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <numbers>
#include <optional>
#include <system_error>

namespace DJ {

namespace {

constexpr double mixRate = 44100.0;
// Frames stamped and handed to the writer at a time; a stop is looked for
// after each such chunk (1.5 s of the mix).
constexpr std::size_t chunk = 1 << 16;
// Frames the encoding thread hands the writer at a time, looking between
// two of them whether the render is being given up.
constexpr std::size_t encodeSlice = 1 << 14;


QString localPath(const QUrl& url) { return url.isLocalFile() ? url.toLocalFile() : url.toString(); }

// Everything handed to the writer passes here: the voice tag is stamped at
// the frames' place in the mix, and a failed write ends the render. The
// encoding runs on a thread of its own, a few chunks behind, so the encoder
// (LAME above all) works while the next frames are made; the caller's thread
// keeps the stamping, the stop checks and the count of frames written.
//
// The queue between the two threads is guarded by the run's token: each side
// changes it through StopToken::notify and waits for the other through
// StopToken::waitFor, so a stop wakes either wait at once and nothing polls.
class Output {
public:
    // `halt` is the render thread's token; `check` is called between chunks
    // and after every wait, and throws to end the render.
    Output(Writer& writer, const Sound::Channels& tag, const Master::TagHits& hits, const StopToken& halt,
           std::function<void()> check)
        : m_writer(writer), m_tag(tag), m_hits(hits), m_halt(halt), m_check(std::move(check)),
          m_thread([this] { encode(); })
    {
    }
    // Drops what is not encoded yet (the render is being abandoned, or all
    // is drained) and waits for the encoding thread: at once when the run is
    // stopped, else once the chunk in hand is encoded.
    ~Output()
    {
        m_halt.notify([this] {
            m_ended = true;
            m_queue.clear();
        });
        m_thread.join();
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Frames [from, from + n) of what is handed over, made into `part`.
    using Fill = std::function<void(std::size_t from, std::size_t n, Sound::Channels& part)>;

    // Hands over `count` frames a chunk at a time, each made by `fill`
    // straight into the chunk that goes to the encoder.
    void put(std::size_t count, const Fill& fill)
    {
        const bool stamped = !m_tag.empty() && !m_tag[0].empty() && !m_hits.empty();
        for (std::size_t done = 0; done < count;) {
            const std::size_t n = std::min(chunk, count - done);
            Sound::Channels part = spare();
            fill(done, n, part);
            if (stamped)
                Master::stamp(part, m_tag, m_hits, m_written);
            // Waits while the encoder catches up; a stop ends the wait.
            bool queued = false;
            m_halt.waitFor([&] {
                if (m_failure || m_queue.size() >= depth)
                    return bool(m_failure);
                m_queue.push_back(std::move(part));
                queued = true;
                return true;
            });
            if (!queued) {
                // A failed write, else a stop: both throw here.
                throwFailure();
                m_check();
                throw Stopped();
            }
            m_halt.notify({}); // a chunk for the encoder
            m_check();
            m_written += std::int64_t(n);
            done += n;
        }
    }
    void put(const Sound::Channels& block)
    {
        put(block.empty() ? 0 : block[0].size(), [&](std::size_t from, std::size_t n, Sound::Channels& part) {
            part.resize(block.size());
            for (std::size_t c = 0; c < block.size(); ++c)
                part[c].assign(block[c].begin() + std::ptrdiff_t(from), block[c].begin() + std::ptrdiff_t(from + n));
        });
    }

    // Throws the first failed write, as soon as the encoding thread met it:
    // the render asks between all its steps, so a full disk ends it at once
    // rather than when the next frames are handed over.
    void throwFailure() const
    {
        std::optional<Sound::Error> failure;
        m_halt.waitFor(
            [&] {
                failure = m_failure;
                return true;
            },
            false);
        if (failure)
            throw *failure;
    }
    // Whether a write failed; only inside the token's waitFor() (its lock held).
    bool failedLocked() const { return m_failure.has_value(); }

    // Waits until everything handed over is encoded; throws a failed write,
    // and what `check` throws.
    void drain()
    {
        m_halt.waitFor([&] { return (m_queue.empty() && !m_busy) || m_failure; });
        throwFailure();
        m_check();
    }

    std::int64_t written() const { return m_written; }

private:
    // Chunks handed over and not yet encoded, at most (1 MB each): enough
    // that the mixing goes on while the encoder waits for the disk (its
    // write-back is paced), also when both share one core.
    static constexpr std::size_t depth = 12;

    Sound::Channels spare()
    {
        std::lock_guard lock(m_sparesMutex);
        if (m_spares.empty())
            return {};
        Sound::Channels part = std::move(m_spares.back());
        m_spares.pop_back();
        return part;
    }

    void encode()
    {
        for (;;) {
            Sound::Channels part;
            bool taken = false;
            m_halt.waitFor([&] {
                if (m_queue.empty())
                    return m_ended;
                part = std::move(m_queue.front());
                m_queue.pop_front();
                m_busy = true;
                taken = true;
                return true;
            });
            if (!taken)
                return; // the render is over, or stopped
            m_halt.notify({}); // room in the queue
            // In slices, so a render stopped waits for one slice at most;
            // the first failed write ends the encoding of the part.
            const std::size_t frames = part.empty() ? 0 : part[0].size();
            for (std::size_t at = 0; at < frames && !m_halt.isStopped(); at += encodeSlice)
                if (!m_writer.write(part, at, encodeSlice))
                    break;
            const auto failure = m_writer.error();
            m_halt.notify([&] {
                m_busy = false;
                if (failure && !m_failure)
                    m_failure = failure;
            });
            std::lock_guard lock(m_sparesMutex);
            if (m_spares.size() < depth + 1)
                m_spares.push_back(std::move(part));
        }
    }

    Writer& m_writer;
    const Sound::Channels& m_tag;
    const Master::TagHits& m_hits;
    const StopToken& m_halt;
    std::function<void()> m_check;
    std::int64_t m_written = 0;

    // Guarded by m_halt's lock.
    std::deque<Sound::Channels> m_queue;
    std::optional<Sound::Error> m_failure;
    bool m_busy = false;
    bool m_ended = false; // nothing more is handed over

    std::mutex m_sparesMutex;
    std::vector<Sound::Channels> m_spares;
    std::thread m_thread; // last: it starts once the rest is made
};

// The tempo ratio a track plays at (above 1: faster), clamped to 1 ± limit.
double tempoRatio(const Analysis& track, const MixSettings& settings, double target, double limit,
                  double* aligned)
{
    *aligned = track.bpm;
    if (!settings.matchTempo || !(track.bpm > 0))
        return 1.0;
    *aligned = alignOctave(track.bpm, target);
    limit = std::max(limit, 0.0);
    return std::clamp(target / *aligned, 1.0 - limit, 1.0 + limit);
}

// The voice tag and where it lands in the mix; empty when there is none.
void planTag(const std::vector<Analysis>& set, const MixSettings& settings, double target, double barSeconds,
             const QString& name, Sound::Channels& tag, Master::TagHits& hits)
{
    if (!settings.watermark.isUsable())
        return;
    double seconds = 0;
    for (const Analysis& track : set) {
        double aligned = 0;
        const double ratio = tempoRatio(track, settings, target, settings.maxStretch, &aligned);
        seconds += (track.duration - track.grid.firstBar()) / ratio;
    }
    seconds -= settings.crossfade * double(set.size() - 1);
    if (settings.beatMatch)
        seconds -= 2.0 * barSeconds * double(set.size());
    const double product = seconds * mixRate;
    const std::int64_t estimate = std::isfinite(product) && product >= 1 ? std::int64_t(product) : 1;
    try {
        tag = Master::prepareTag(settings.watermark.file, mixRate, 2, settings.watermark.level,
                                 settings.levelMatch ? settings.levelTarget : -14.0);
    } catch (const std::exception&) {
        tag.clear();
        return;
    }
    if (tag.empty() || tag[0].empty()) {
        tag.clear();
        return;
    }
    hits = Master::tagHits(settings.watermark.placement, estimate, std::int64_t(tag[0].size()), mixRate,
                           Master::watermarkSeed(name));
}

// One track read and made ready to place: two channels at the mix's rate,
// at the set's tempo where allowed, levelled, nudged toward the key before
// it, cut to its first bar. No channels when the file holds none. Made in two
// steps: prepare() does what does not depend on the track before (read, rate
// change, tempo change, levelling), finish() the rest (key nudge, cut) once
// the key before is known. `checkStop` is called between the heavy steps and
// throws to stop.
//
// The file is decoded, brought to the mix's rate and tempo in runs, so only
// the finished track is held: in single precision (the steps calculate in
// double; the writer takes single precision), half the memory of doubles.
struct Prepared {
    Sound::FloatChannels channels;
    std::size_t begin = 0; // the first frame kept: the cut to the first bar
    double ratio = 1;
    double aligned = 0; // the track's tempo brought to the target's octave
    double late = 0;    // frames the stretch held the track's beats after their places
    int shift = 0;
    bool unmatched = false;
    std::size_t fadeFrames = 0; // a fade in over this many frames from `begin` (0: none)

    std::size_t frames() const { return channels.empty() ? 0 : channels[0].size() - begin; }
    // Frames [from, from + count) of the kept part, widened to double, with
    // the fade in applied: `block` is made two channels of `count`.
    void read(std::size_t from, std::size_t count, Sound::Channels& block) const
    {
        block.resize(2);
        for (std::size_t c = 0; c < 2; ++c) {
            block[c].resize(count);
            const float* x = channels[c].data() + begin + from;
            double* o = block[c].data();
            for (std::size_t j = 0; j < count; ++j)
                o[j] = double(x[j]);
            if (from < fadeFrames)
                for (std::size_t j = 0; j < count && from + j < fadeFrames; ++j)
                    o[j] *= double(from + j) / double(fadeFrames);
        }
    }
};

// Frames decoded and changed at a time when a stored track is pitch-shifted.
constexpr std::size_t run = 1 << 16;

// A track's way from the file's rate and tempo to the mix's, its channels
// together: each channel is resampled on its own, and a tempo change that
// keeps the pitch stretches them as one signal (the same splices in every
// channel, so the stereo image holds).
class TrackSteps {
public:
    TrackSteps(std::size_t channels, double fileRatio, double tempo, bool keepPitch, const Sound::BeatGrid& beats,
               const StopToken& halt)
        : m_stretch(keepPitch ? tempo : 1.0, &halt, channels, beats), m_a(channels), m_b(channels),
          m_planes(channels)
    {
        for (std::size_t c = 0; c < channels; ++c) {
            m_rate.emplace_back(fileRatio);
            m_speed.emplace_back(keepPitch ? 1.0 : tempo);
        }
    }
    // `count` frames of every channel (planes[c]), appended to out[c].
    void push(const double* const* planes, std::size_t count, Sound::FloatChannels& out)
    {
        for (std::size_t c = 0; c < m_rate.size(); ++c) {
            m_a[c].clear();
            m_rate[c].push(planes[c], count, m_a[c]);
        }
        pass(out);
    }
    void finish(Sound::FloatChannels& out)
    {
        for (std::size_t c = 0; c < m_rate.size(); ++c) {
            m_a[c].clear();
            m_rate[c].finish(m_a[c]);
        }
        pass(out, true);
    }
    // Once finished: how far the stretch held the beats after their places.
    double beatLag() const { return m_stretch.beatLag(); }

private:
    void pass(Sound::FloatChannels& out, bool last = false)
    {
        for (std::size_t c = 0; c < m_speed.size(); ++c) {
            m_b[c].clear();
            m_speed[c].push(m_a[c].data(), m_a[c].size(), m_b[c]);
            if (last)
                m_speed[c].finish(m_b[c]);
            m_a[c].clear();
            m_planes[c] = m_b[c].data();
        }
        // Every channel has come through the same steps from runs of one
        // length, so their runs here are of one length too.
        m_stretch.push(m_planes.data(), m_b[0].size(), m_a);
        if (last)
            m_stretch.finish(m_a);
        for (std::size_t c = 0; c < m_a.size(); ++c)
            out[c].insert(out[c].end(), m_a[c].begin(), m_a[c].end());
    }

    std::vector<Sound::StreamResampler> m_rate;
    std::vector<Sound::StreamResampler> m_speed;
    Sound::StreamStretcher m_stretch;
    Sound::Channels m_a, m_b;
    std::vector<const double*> m_planes;
};

// Room for `count` samples, asked of the system in large pages where it
// gives them: a track's store is touched page by page as it fills, and with
// small pages the faults cost more than the filling. A channel that has the
// room already keeps it. True when the room is new.
bool reserveLarge(Sound::FloatChannel& channel, std::size_t count)
{
    if (channel.capacity() >= count)
        return false;
    Sound::FloatChannel().swap(channel); // never the old and the new at once
    channel.reserve(count);
    HugePages::advise(channel.data(), channel.capacity() * sizeof(float));
    return true;
}

// The stores of tracks already placed, for the tracks made ready after them:
// filling memory the process has touched before costs only the filling,
// where the first touch of fresh pages costs the system more than that. It
// holds no more stores than were in use at once (each is handed back when
// its track is placed and taken by the next track launched).
class Stores {
public:
    Sound::FloatChannels take()
    {
        std::lock_guard lock(m_mutex);
        if (m_free.empty())
            return {};
        Sound::FloatChannels store = std::move(m_free.back());
        m_free.pop_back();
        return store;
    }
    void give(Sound::FloatChannels&& store)
    {
        for (auto& c : store)
            c.clear();
        std::lock_guard lock(m_mutex);
        m_free.push_back(std::move(store));
    }

private:
    std::mutex m_mutex;
    std::vector<Sound::FloatChannels> m_free;
};

// The tempo ratio and the octave-aligned tempo a track is placed at.
double placedRatio(const Analysis& track, const MixSettings& settings, double target, double* aligned)
{
    const double limit = settings.preservePitch || settings.maxStretch <= recordPullLimit ? settings.maxStretch
                                                                                           : recordPullLimit;
    return tempoRatio(track, settings, target, limit, aligned);
}

// Whether a track's tempo stays off the target: matching is on and the
// clamped ratio leaves it 0.5 % or more away. Such a track is not cut.
bool unmatchedTempo(const Analysis& track, const MixSettings& settings, double target, double ratio, double aligned)
{
    return settings.matchTempo && track.bpm > 0 && std::abs(ratio * aligned - target) >= 0.005 * target;
}

// The frames dropped before a track's first bar, for a track of `frames`
// frames at the mix's rate and tempo; 0 when it is no longer than the cut
// and two bars.
std::int64_t firstBarCut(const Analysis& track, double ratio, std::int64_t frames, std::int64_t bar)
{
    const double cutAt = track.grid.firstBar() / ratio * mixRate;
    const std::int64_t cut = std::isfinite(cutAt) && cutAt >= 1 ? std::int64_t(cutAt) : 0;
    return cut >= 1 && frames > cut + 2 * bar ? cut : 0;
}

// The track's beat grid in frames at the mix's rate (a rate change keeps
// every moment in its place), so a stretch lays each beat where the tempo
// change puts it.
Sound::BeatGrid beatsAtMixRate(const Analysis& track)
{
    if (!(track.grid.bpm > 0) || !std::isfinite(track.grid.bpm))
        return {};
    return {track.grid.phase * mixRate, track.grid.beatSeconds() * mixRate};
}

// Decodes the track and brings it to the mix's rate and tempo in runs, the
// two channels side by side (a single one is made once and copied).
void readAtMixRateAndTempo(Prepared& done, const Analysis& track, const MixSettings& settings,
                           const StopToken& halt, Stores& stores)
{
    const double ratio = done.ratio;
    const bool changeTempo = std::abs(ratio - 1.0) > 0.0001;
    std::unique_ptr<TrackSteps> steps;
    int sourceChannels = 0;
    bool freshRoom = true;
    Sound::readInRuns(
        localPath(track.url),
        [&](double rate, int channels, std::uint64_t declared, const double* const* planes, std::size_t frames) {
            if (!steps) {
                sourceChannels = std::min(channels, 2);
                if (sourceChannels < 1)
                    return;
                const double fileRatio = std::abs(rate - mixRate) > 0.5 ? rate / mixRate : 1.0;
                steps = std::make_unique<TrackSteps>(std::size_t(sourceChannels), fileRatio,
                                                     changeTempo ? ratio : 1.0, settings.preservePitch,
                                                     beatsAtMixRate(track), halt);
                done.channels = stores.take();
                done.channels.resize(2);
                freshRoom = done.channels[0].capacity() == 0;
                // Room for an eighth more than this track needs, so a store
                // taken over by a slightly longer track is not made anew
                // (room never filled is never touched, and costs no memory).
                const double expected = double(declared) / fileRatio / (changeTempo ? ratio : 1.0);
                if (expected > 0 && expected < 1e10)
                    for (int c = 0; c < sourceChannels; ++c)
                        freshRoom = reserveLarge(done.channels[std::size_t(c)],
                                                 std::size_t(expected + expected / 8) + 8192)
                                    || freshRoom;
            }
            steps->push(planes, frames, done.channels);
        },
        &halt);
    if (halt.isStopped())
        throw Stopped();
    if (steps) {
        steps->finish(done.channels);
        done.late = steps->beatLag();
    }
    if (halt.isStopped())
        throw Stopped();
    if (sourceChannels < 1) {
        done.channels.clear(); // no audio: the track is left out
        return;
    }
    if (sourceChannels == 1)
        done.channels[1] = done.channels[0];
    const std::size_t even = std::min(done.channels[0].size(), done.channels[1].size());
    for (auto& c : done.channels) {
        c.resize(even);
        // Only a length far off what the file declared leaves much unused
        // (room taken over from a longer track was in use already).
        if (freshRoom && c.capacity() > even + even / 4 + 8192)
            c.shrink_to_fit();
    }
}

Prepared prepare(const Analysis& track, const MixSettings& settings, double target,
                 const std::function<void()>& checkStop, const StopToken& halt, Stores& stores)
{
    Prepared done;
    done.ratio = placedRatio(track, settings, target, &done.aligned);
    readAtMixRateAndTempo(done, track, settings, halt, stores);
    checkStop();
    if (done.channels.empty())
        return done;
    if (settings.levelMatch) {
        Sound::levelSamples(settings.levelTarget, -1.0, done.channels, mixRate, &halt);
        checkStop();
    }
    return done;
}

// Moves the stored track's pitch by `semitones`, both channels together (the
// same splices in both).
void shiftPitch(Prepared& done, double semitones, const StopToken& halt)
{
    Sound::FloatChannels& channels = done.channels;
    const std::size_t frames = channels[0].size();
    Sound::StreamPitchShifter shifter(semitones, frames, &halt, 2);
    Sound::FloatChannels shifted(2);
    for (auto& c : shifted)
        reserveLarge(c, frames + 8192);
    Sound::Channels in(2), out(2);
    const double* planes[2];
    const auto keep = [&] {
        for (std::size_t c = 0; c < 2; ++c) {
            shifted[c].insert(shifted[c].end(), out[c].begin(), out[c].end());
            out[c].clear();
        }
    };
    for (std::size_t at = 0; at < frames && !halt.isStopped(); at += run) {
        const std::size_t n = std::min(run, frames - at);
        for (std::size_t c = 0; c < 2; ++c) {
            in[c].assign(channels[c].begin() + std::ptrdiff_t(at), channels[c].begin() + std::ptrdiff_t(at + n));
            planes[c] = in[c].data();
        }
        shifter.push(planes, n, out);
        keep();
    }
    shifter.finish(out);
    keep();
    for (std::size_t c = 0; c < 2; ++c)
        channels[c].swap(shifted[c]);
}

// Moves the track back onto its grid where the stretch held its beats late
// (or early), its length kept: a late track starts that many frames further
// in and ends on as much silence (where its blend or the mix's fade-out has
// taken it away); an early one starts as much sooner, as far as there is
// audio before its start, and ends that much sooner.
void placeOnGrid(Prepared& done)
{
    const double rounded = std::round(done.late);
    if (!(std::abs(rounded) >= 1) || !(std::abs(rounded) < 1e6) || done.channels.empty())
        return;
    const auto frames = done.channels[0].size();
    if (rounded > 0) {
        const auto late = std::size_t(rounded);
        if (done.begin + late >= frames)
            return;
        done.begin += late;
        for (auto& c : done.channels)
            c.resize(c.size() + late, 0.0f);
    } else {
        const auto early = std::min(done.begin, std::size_t(-rounded));
        done.begin -= early;
        for (auto& c : done.channels)
            c.resize(c.size() - early);
    }
}

void finish(Prepared& done, const Analysis& track, const std::optional<Key>& previousKey,
            const MixSettings& settings, double target, std::int64_t bar, const std::function<void()>& checkStop,
            const StopToken& halt)
{
    if (done.channels.empty())
        return;
    Sound::FloatChannels& channels = done.channels;
    if (settings.keyNudge >= 1 && previousKey) {
        const std::optional<int> s = nudge(track.key, *previousKey, settings.keyNudge);
        if (s && *s != 0) {
            shiftPitch(done, double(*s), halt);
            if (halt.isStopped())
                throw Stopped();
            done.shift = *s;
            const std::size_t shifted = std::min(channels[0].size(), channels[1].size());
            for (auto& c : channels)
                c.resize(shifted);
            checkStop();
        }
    }

    done.unmatched = unmatchedTempo(track, settings, target, done.ratio, done.aligned);
    if (!done.unmatched && settings.beatMatch)
        done.begin = std::size_t(firstBarCut(track, done.ratio, std::int64_t(channels[0].size()), bar));
    placeOnGrid(done);
}

} // namespace

double barLength(double bpm)
{
    const double frames = 60.0 / bpm * 4.0 * mixRate;
    return std::isfinite(frames) && frames >= 1 ? frames : 1.0;
}

std::int64_t barFrames(double bpm) { return std::int64_t(barLength(bpm)); }

std::int64_t wholeBarFrames(std::int64_t frames, double bpm)
{
    if (frames <= 0)
        return 0;
    const double bar = barLength(bpm);
    // The last bar end k x bar, rounded to the frame, at or before `frames`:
    // half a frame of give counts a length made of whole bars whole, and a
    // bar end that rounds up past it (a fractional bar's odd ends) is one
    // bar too far.
    double bars = std::floor((double(frames) + 0.5) / bar);
    std::int64_t end = std::llround(bars * bar);
    if (end > frames && bars > 0) {
        bars -= 1;
        end = std::llround(bars * bar);
    }
    return std::min(frames, end);
}

std::int64_t blendFrames(double seconds, double bpm, bool beatMatch)
{
    const double product = seconds * mixRate;
    const std::int64_t crossfade = std::isfinite(product) && product > 0 ? std::int64_t(product) : 0;
    if (!beatMatch)
        return crossfade;
    const double bar = barLength(bpm);
    const double bars = std::max(std::floor(double(crossfade) / bar + 0.5), 1.0);
    return std::int64_t(std::llround(bars * bar));
}

namespace {

// How tracks are laid end to end, in frames of the mix: each track blends
// into the tail held back from the one before (the first has none), is
// written up to its body's end and holds back the rest for the next blend.
// With whole bars, the body's end, the blends and the last tail are rounded
// down to whole bars, each end on the bar grid of the target tempo as it
// runs (bar k at k bars' exact length, rounded to the frame): a bar rounded
// to the frame and multiplied up would slip off the beat over a long track.
// The render lays its tracks through this, and the length estimate lays the
// tracks' expected lengths through it.
class Laying {
public:
    Laying(double target, const MixSettings& settings)
        : m_target(target), m_bar(barFrames(target)), m_wholeBars(settings.beatMatch && m_bar >= 2),
          m_blend(blendFrames(settings.crossfade, target, settings.beatMatch))
    {
    }

    struct Step {
        std::int64_t overlap = 0; // frames blended into the held tail (0 for the first track)
        std::int64_t bodyEnd = 0; // where the part written whole ends
        std::int64_t kept = 0;    // frames of the track written now; the rest is held back
    };
    // A track of `n` frames after a held tail of `held` frames (none: the
    // first track placed).
    Step place(std::int64_t n, std::optional<std::int64_t> held) const
    {
        Step step;
        step.bodyEnd = toBars(std::max<std::int64_t>(n - m_blend, 0));
        if (held)
            step.overlap = toBars(std::min({n / 3, m_blend, *held, n}));
        step.kept = std::max(step.bodyEnd, step.overlap);
        return step;
    }
    // The frames of the last tail that are written: whole bars when blends
    // are (unless that leaves nothing).
    std::int64_t lastTail(std::int64_t held) const
    {
        const std::int64_t rounded = toBars(held);
        return m_wholeBars && rounded > 0 && rounded < held ? rounded : held;
    }
    std::int64_t bar() const { return m_bar; }

private:
    std::int64_t toBars(std::int64_t frames) const { return m_wholeBars ? wholeBarFrames(frames, m_target) : frames; }

    double m_target;
    std::int64_t m_bar;
    bool m_wholeBars;
    std::int64_t m_blend;
};

// The tracks after the one being placed are made ready on threads of their
// own, up to `ahead` of them at once, in set order; the one being placed is
// taken from here when its turn comes. The stores of the tracks begun and not
// yet placed stay within `storeBudget`, as their lengths foretell, so long
// tracks are made ready fewer at a time (one at a time when one alone is
// larger). Those threads watch `abandoned` in and
// between their steps; the render's own thread asks the caller's token (also
// while it waits for them) and sets it. Leaving the render, by any way,
// abandons what is still being made and waits for it.
class ReadyAhead {
public:
    ReadyAhead(const std::vector<Analysis>& set, const MixSettings& settings, double target, const StopToken* stop)
        : m_set(set), m_settings(settings), m_target(target), m_stop(stop)
    {
        begin(0);
    }
    ~ReadyAhead()
    {
        m_abandoned.stop();
        for (auto& p : m_pending)
            if (p.result.valid())
                p.result.wait();
    }
    ReadyAhead(const ReadyAhead&) = delete;
    ReadyAhead& operator=(const ReadyAhead&) = delete;

    // Throws Stopped once a stop is asked for, and passes it on to the other
    // threads.
    void checkHere() const
    {
        if (m_abandoned.isStopped())
            throw Stopped();
        if (m_stop && m_stop->isStopped()) {
            m_abandoned.stop();
            throw Stopped();
        }
    }
    // The token this thread's own long steps watch.
    const StopToken& here() const { return m_stop ? *m_stop : m_abandoned; }

    // Starts making ready the tracks below `upTo` not started yet, in order,
    // as far as the budget allows; track 0 is made on this thread (first()).
    void launch(std::size_t upTo)
    {
        for (; m_launched < std::min(upTo, m_set.size()); ++m_launched) {
            const std::size_t bytes = storeBytes(m_launched);
            if (!m_begun.empty() && m_inFlight + bytes > storeBudget)
                return;
            begin(m_launched);
            auto ready = std::make_shared<bool>(false);
            m_pending.push_back({std::async(std::launch::async,
                                            [this, k = m_launched, ready] {
                                                // Told however the track ends: made, failed or stopped.
                                                const auto tell = qScopeGuard(
                                                    [&] { here().notify([&] { *ready = true; }); });
                                                return prepare(m_set[k], m_settings, m_target,
                                                               [this] { checkThere(); }, m_abandoned, m_stores);
                                            }),
                                 ready});
        }
    }
    Prepared first()
    {
        return prepare(m_set[0], m_settings, m_target, [this] { checkHere(); }, here(), m_stores);
    }
    // The next track, once it is ready (started now when the budget held it
    // back). The wait ends at once on a stop of here() or when `failed`
    // (asked with that token's lock held) answers true; `check`, which throws
    // to end the render, is asked then.
    Prepared take(const std::function<bool()>& failed, const std::function<void()>& check)
    {
        if (m_pending.empty())
            launch(m_launched + 1);
        Pending pending = std::move(m_pending.front());
        m_pending.pop_front();
        here().waitFor([&] { return *pending.ready || failed(); });
        check();
        return pending.result.get();
    }

    // The oldest track begun is placed (or left out): its store, when it has
    // one, goes to a track made ready later.
    void placed(Sound::FloatChannels&& store)
    {
        if (!store.empty())
            m_stores.give(std::move(store));
        if (!m_begun.empty()) {
            m_inFlight -= m_begun.front();
            m_begun.pop_front();
        }
    }

private:
    // Bytes of the stores of the tracks begun and not yet placed, at most
    // (beyond one track alone): three tracks of four and a half minutes.
    static constexpr std::size_t storeBudget = std::size_t(300) << 20;

    void checkThere() const
    {
        if (m_abandoned.isStopped())
            throw Stopped();
    }
    // What track k's store will take, from its length and tempo change.
    std::size_t storeBytes(std::size_t k) const
    {
        double aligned = 0;
        const double ratio = placedRatio(m_set[k], m_settings, m_target, &aligned);
        const double bytes = m_set[k].duration / ratio * mixRate * 2 * sizeof(float);
        return std::isfinite(bytes) && bytes > 0 ? std::size_t(std::min(bytes, 1e15)) : 0;
    }
    void begin(std::size_t k)
    {
        m_begun.push_back(storeBytes(k));
        m_inFlight += m_begun.back();
    }

    const std::vector<Analysis>& m_set;
    const MixSettings& m_settings;
    double m_target;
    const StopToken* m_stop;
    StopToken m_abandoned;
    Stores m_stores; // before the pending tracks, which take from it
    // A track being made ready: `ready` (guarded by here()'s lock) is set as
    // its thread ends, however it ends.
    struct Pending {
        std::future<Prepared> result;
        std::shared_ptr<bool> ready;
    };
    std::deque<Pending> m_pending; // launched and not yet taken, in order
    std::size_t m_launched = 1;
    std::deque<std::size_t> m_begun; // store bytes of the tracks begun and not placed, in order
    std::size_t m_inFlight = 0;      // their sum
};

// The set's tracks as they are on disk when the render starts: neither the
// mix nor its cue sheet takes the place of one.
RunInputs sourcesOf(const std::vector<Analysis>& set)
{
    RunInputs sources;
    for (const Analysis& track : set)
        if (track.url.isLocalFile())
            sources.add(track.url.toLocalFile());
    return sources;
}

// One render from the first track to the cue sheet: the working state of a
// mix as it is laid down, track by track.
class MixRun {
public:
    MixRun(const std::vector<Analysis>& set, const MixSettings& settings, const QString& folder,
           const QString& name, const Progress& progress, const StopToken* stop)
        : m_set(set), m_settings(settings), m_progress(progress),
          m_target(medianBPM(set)), m_laying(m_target, settings), m_bar(m_laying.bar()),
          m_mixPath(QDir(folder).filePath(name + '.' + settings.format.ext())),
          m_cuePath(QDir(folder).filePath(name + QStringLiteral(".txt"))),
          m_ready(set, settings, m_target, stop)
    {
        planTag(set, settings, m_target, 60.0 / m_target * 4.0, name, m_tag, m_hits);
    }

    Mix run()
    {
        // Asked before anything is made, and again as the pair takes its names.
        const RunInputs sources = sourcesOf(m_set);
        refuseToReplace(sources);
        // The mix and its cue sheet are written beside their names and take
        // them together once both are whole; on a stop or a failure both are
        // gone and the pair already there stays as it was.
        SafeWrite::Temporary temporary(m_mixPath, QStringLiteral("mix"));
        if (!temporary.isOpen())
            throw Sound::Error::system(temporary.outcome().code, QStringLiteral("Could not write"), m_mixPath);
        Writer writer(temporary, mixRate, m_settings.format);
        // A mix given up is thrown away as it stands: no flush, no trailer,
        // no sync of a file about to be removed. (Before the output, so the
        // encoding thread has ended when it runs.)
        auto giveUp = qScopeGuard([&] { writer.abandon(); });
        {
            Output out(writer, m_tag, m_hits, m_ready.here(), [this] { check(); });
            m_out = &out;
            placeAll();
            writeLastTail();
            out.drain();
            m_mix.duration = double(out.written()) / mixRate;
            m_out = nullptr;
        }
        if (m_progress)
            m_progress(1.0, QString());
        m_ready.checkHere();
        // The encoder's last frames, the trailer, the sync: false only with a
        // failure, which error() words.
        if (!writer.finish())
            throw *writer.error();
        giveUp.dismiss();
        m_ready.checkHere();

        SafeWrite::Temporary sheet(m_cuePath, QStringLiteral("cue"));
        if (!sheet.isOpen() || !sheet.write(cueSheet(m_cues, m_target).toUtf8()))
            throw Sound::Error::system(sheet.outcome().code, QStringLiteral("Could not write"), m_cuePath);
        m_ready.checkHere(); // the last look before the pair takes its names
        refuseToReplace(sources);
        const SafeWrite::Outcome placed = SafeWrite::commitTogether(temporary, sheet);
        if (placed.placed) {
            // Both have their names; what failed is their folder's sync.
            const QString folder = QFileInfo(m_mixPath).dir().dirName();
            throw Sound::Error(QStringLiteral("POSIX"), placed.code, folder + QStringLiteral(": ") + placed.error + QLatin1Char('.'),
                               folder);
        }
        if (!placed.ok()) {
            // In the outcome's own words, which say what is in place when a
            // failure could not leave all as it was.
            const QString name = QFileInfo(temporary.outcome().ok() ? m_cuePath : m_mixPath).fileName();
            throw Sound::Error(QStringLiteral("POSIX"), placed.code,
                               QStringLiteral("Could not write ") + name + QStringLiteral(": ") + placed.error + QLatin1Char('.'), name);
        }
        return finishedMix();
    }

private:
    // Fails the render when the mix or its cue sheet would take the place of
    // one of its tracks (a folder that leads back to them, a track that is a
    // link to one of the pair's names).
    void refuseToReplace(const RunInputs& sources) const
    {
        for (const QString& path : {m_mixPath, m_cuePath})
            if (const std::optional<QString> clash = sources.refusal(path))
                throw Sound::Error::writing(EEXIST, QFileInfo(m_mixPath).completeBaseName() + QStringLiteral(": ") + *clash,
                                            QFileInfo(m_mixPath).completeBaseName());
    }

    // Ends the render with the first failed write, or with Stopped once a
    // stop is asked for; the render's thread asks between all its steps and
    // while it waits for the next track.
    void check()
    {
        if (m_out)
            m_out->throwFailure();
        m_ready.checkHere();
    }

    // Every track in set order, the next ones made ready while one is placed.
    void placeAll()
    {
        // With one core the tracks ahead would only take turns with this
        // one, and each would hold a store of its own: made when their turn
        // comes, one store serves every track.
        const std::size_t readyAhead = usableCores() > 1 ? 2 : 0;
        const std::size_t count = m_set.size();
        m_ready.checkHere();
        if (m_progress)
            m_progress(0.0, m_set[0].title);
        m_ready.launch(1 + readyAhead);
        Prepared current = m_ready.first();
        finish(current, m_set[0], std::nullopt, m_settings, m_target, m_bar, [this] { check(); },
               m_ready.here());
        std::optional<Key> placedKey;

        for (std::size_t i = 0; i < count; ++i) {
            const Analysis& track = m_set[i];
            // The key the next track follows: this one's, unless it holds no audio.
            std::optional<Key> follow;
            if (i + 1 < count) {
                follow = current.channels.empty() ? placedKey : std::optional<Key>(track.key);
                check();
                if (m_progress)
                    m_progress(double(i + 1) / double(count), m_set[i + 1].title);
                m_ready.launch(i + 1 + readyAhead);
            }
            if (!current.channels.empty()) {
                place(current, track);
                placedKey = track.key;
            }
            m_ready.placed(std::move(current.channels));
            current.channels.clear();
            if (i + 1 < count) {
                m_ready.launch(i + 2 + readyAhead);
                current = m_ready.take([this] { return m_out && m_out->failedLocked(); }, [this] { check(); });
                finish(current, m_set[i + 1], follow, m_settings, m_target, m_bar,
                       [this] { check(); }, m_ready.here());
            }
        }
    }

    // Lays the track down after what is written: the first one from its
    // start, every other one blended into the tail held back from the one
    // before. What is left after its body is held back for the next.
    void place(Prepared& track, const Analysis& analysis)
    {
        const auto n = std::int64_t(track.frames());
        double start = 0;
        if (!m_previous) {
            const Laying::Step step = m_laying.place(n, std::nullopt);
            if (m_settings.fadeEdges)
                track.fadeFrames = fadeInFrames(track.frames());
            putFrames(track, 0, std::size_t(step.bodyEnd));
            track.read(std::size_t(step.kept), std::size_t(n - step.kept), m_held);
        } else {
            // With no blend at all the tail is empty and the track follows on a cut.
            const auto heldLength = m_held.empty() ? std::int64_t(0) : std::int64_t(m_held[0].size());
            const Laying::Step step = m_laying.place(n, heldLength);
            start = double(m_out->written()) / mixRate;
            m_mix.moves.push_back({m_previous->title, analysis.title, start,
                                   m_previous->key.camelot() + QStringLiteral(" → ") + analysis.key.camelot(),
                                   analysis.bpm - m_previous->bpm});
            blend(track, std::size_t(step.overlap));
            if (step.bodyEnd > step.overlap)
                putFrames(track, std::size_t(step.overlap), std::size_t(step.bodyEnd - step.overlap));
            track.read(std::size_t(step.kept), std::size_t(n - step.kept), m_held);
        }
        m_cues.push_back({analysis, start, track.unmatched, track.shift});
        m_previous = analysis;
    }

    // The 2-second fade in of the first track, as fadeIn() counts it.
    std::size_t fadeInFrames(std::size_t length) const
    {
        const double wanted = 2.0 * mixRate;
        const std::size_t k = wanted >= double(length) ? length : std::size_t(wanted);
        return k < 2 ? 0 : k;
    }

    // The equal-power crossfade of the held tail into the track's first L
    // frames, with the bass swap when asked.
    void blend(const Prepared& track, std::size_t L)
    {
        const double span = double(std::max<std::size_t>(L, 2) - 1);
        // Each chunk is the incoming frames, blended in place.
        m_out->put(L, [&](std::size_t from, std::size_t n, Sound::Channels& part) {
            track.read(from, n, part);
            for (std::size_t c = 0; c < 2; ++c) {
                const double* held = m_held[c].data() + from;
                double* x = part[c].data();
                for (std::size_t j = 0; j < n; ++j) {
                    const double t = double(from + j) / span;
                    double o = std::cos(t * std::numbers::pi / 2) * held[j];
                    double in = std::sin(t * std::numbers::pi / 2) * x[j];
                    if (m_settings.filterSweep) {
                        o = highPassed(o, t, m_outgoing[c], mixRate);
                        in = lowShelfIn(in, t, m_incoming[c], mixRate);
                    }
                    x[j] = o + in;
                }
            }
        });
        for (auto* pole : {&m_outgoing[0], &m_outgoing[1], &m_incoming[0], &m_incoming[1]})
            pole->reset();
    }

    // Frames [from, from + count) of the track, a chunk at a time.
    void putFrames(const Prepared& track, std::size_t from, std::size_t count)
    {
        m_out->put(count, [&](std::size_t at, std::size_t n, Sound::Channels& part) {
            track.read(from + at, n, part);
        });
    }

    // The last track's tail, in whole bars when blends are, faded out.
    void writeLastTail()
    {
        if (m_held.empty() || m_held[0].empty())
            return;
        const auto length = std::int64_t(m_held[0].size());
        const std::int64_t written = m_laying.lastTail(length);
        if (written < length)
            for (auto& c : m_held)
                c.resize(std::size_t(written));
        if (m_settings.fadeEdges)
            fadeOut(m_held, mixRate);
        m_out->put(m_held);
    }

    // The record of the mix in place, with its cue sheet beside it.
    Mix finishedMix()
    {
        m_mix.url = QUrl::fromLocalFile(m_mixPath);
        m_mix.cue = QUrl::fromLocalFile(m_cuePath);
        m_mix.bpm = m_target;
        return m_mix;
    }

    const std::vector<Analysis>& m_set;
    const MixSettings& m_settings;
    const Progress& m_progress;
    const double m_target;
    const Laying m_laying;
    const std::int64_t m_bar;
    const QString m_mixPath, m_cuePath;
    Sound::Channels m_tag;
    Master::TagHits m_hits;
    ReadyAhead m_ready;
    Output* m_out = nullptr;

    Mix m_mix;
    std::vector<CueEntry> m_cues;
    Sound::Channels m_held; // the tail kept back for the next blend
    std::optional<Analysis> m_previous;
    Pole m_outgoing[2], m_incoming[2];
};

} // namespace

Mix render(const std::vector<Analysis>& set, const MixSettings& settings, const QString& folder,
           const QString& name, const Progress& progress, const StopToken* stop)
{
    if (set.empty())
        throw Failure::empty();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(folder).toStdString()), ec);
    if (ec)
        throw Sound::Error::system(ec.value(), QStringLiteral("Could not create"), folder);
    SafeWrite::sweep(folder); // what interrupted renders left
    MixRun mix(set, settings, folder, name, progress, stop);
    return mix.run();
}

double expectedSeconds(const std::vector<Analysis>& set, const MixSettings& settings)
{
    if (set.empty())
        return 0;
    const double target = medianBPM(set);
    const Laying laying(target, settings);
    std::optional<std::int64_t> held;
    std::optional<Key> previousKey;
    std::int64_t written = 0;
    for (const Analysis& track : set) {
        if (!(track.duration > 0) || !(track.duration < 1e9))
            continue; // no audio: left out of the mix
        // The track at the mix's rate, then at its tempo (stretched, or
        // sped up like a record), then nudged in key, as the render makes it.
        std::int64_t n = std::llround(track.duration * mixRate);
        double aligned = 0;
        const double ratio = placedRatio(track, settings, target, &aligned);
        if (std::abs(ratio - 1.0) > 0.0001)
            n = settings.preservePitch ? Sound::stretchedLength(n, ratio) : Sound::resampledLength(n, ratio);
        if (settings.keyNudge >= 1 && previousKey)
            if (const std::optional<int> s = nudge(track.key, *previousKey, settings.keyNudge); s && *s != 0)
                n = Sound::pitchShiftedLength(n, double(*s));
        if (!unmatchedTempo(track, settings, target, ratio, aligned) && settings.beatMatch)
            n -= firstBarCut(track, ratio, n, laying.bar());
        const Laying::Step step = laying.place(n, held);
        written += step.kept;
        held = n - step.kept;
        previousKey = track.key;
    }
    if (held)
        written += laying.lastTail(*held);
    return double(written) / mixRate;
}

} // namespace DJ
