#include "dj/Render.h"

#include "dj/Filters.h"
#include "dj/SetOrder.h"
#include "dj/Writer.h"
#include "audio/Dynamics.h"
#include "mastering/Master.h"
#include "audio/Resample.h"
#include "mastering/Watermark.h"
#include "platform/SafeWrite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <numbers>
#include <system_error>

namespace DJ {

namespace {

constexpr double mixRate = 44100.0;
// Frames stamped and handed to the writer at a time; a stop is looked for
// after each such chunk.
constexpr std::size_t chunk = 1 << 18;

Master::Error systemError(int err, const QString& verb, const QString& path)
{
    return Master::Error(QStringLiteral("POSIX"), err,
                         verb + " " + QFileInfo(path).fileName() + ": " + QString::fromLocal8Bit(std::strerror(err))
                             + ".");
}

// Runs `step` on both channels at once, the second on a thread of its own:
// the channels are independent, so the samples are those of one after the other.
template <typename Step>
void bothChannels(Master::Channels& channels, Step step)
{
    auto second = std::async(std::launch::async, [&] { channels[1] = step(std::move(channels[1])); });
    channels[0] = step(std::move(channels[0]));
    second.get();
}

QString localPath(const QUrl& url) { return url.isLocalFile() ? url.toLocalFile() : url.toString(); }

// Everything handed to the writer passes here: the voice tag is stamped at
// the frames' place in the mix, and a failed write ends the render.
class Output {
public:
    // `check` is called between chunks and throws to end the render.
    Output(Writer& writer, const Master::Channels& tag, const Master::TagHits& hits, std::function<void()> check)
        : m_writer(writer), m_tag(tag), m_hits(hits), m_check(std::move(check))
    {
    }

    void put(const Master::Channels& block, std::size_t offset, std::size_t count)
    {
        const bool stamped = !m_tag.empty() && !m_tag[0].empty() && !m_hits.empty();
        for (std::size_t done = 0; done < count;) {
            const std::size_t n = std::min(chunk, count - done);
            if (stamped) {
                m_scratch.resize(block.size());
                for (std::size_t c = 0; c < block.size(); ++c)
                    m_scratch[c].assign(block[c].begin() + std::ptrdiff_t(offset + done),
                                        block[c].begin() + std::ptrdiff_t(offset + done + n));
                Master::stamp(m_scratch, m_tag, m_hits, m_written);
                m_writer.write(m_scratch);
            } else {
                m_writer.write(block, offset + done, n);
            }
            m_written += std::int64_t(n);
            done += n;
            if (const auto failure = m_writer.error())
                throw *failure;
            m_check();
        }
    }
    void put(const Master::Channels& block) { put(block, 0, block.empty() ? 0 : block[0].size()); }

    std::int64_t written() const { return m_written; }

private:
    Writer& m_writer;
    const Master::Channels& m_tag;
    const Master::TagHits& m_hits;
    std::function<void()> m_check;
    Master::Channels m_scratch;
    std::int64_t m_written = 0;
};

Master::Channels slice(const Master::Channels& channels, std::size_t from, std::size_t to)
{
    Master::Channels part;
    part.reserve(channels.size());
    for (const auto& c : channels)
        part.emplace_back(c.begin() + std::ptrdiff_t(from), c.begin() + std::ptrdiff_t(to));
    return part;
}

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
             const QString& name, Master::Channels& tag, Master::TagHits& hits)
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
struct Prepared {
    Master::Channels channels;
    double ratio = 1;
    double aligned = 0; // the track's tempo brought to the target's octave
    int shift = 0;
    bool unmatched = false;
};

// The rate and tempo changes hold a second copy of a track while they run;
// one track at a time takes them, so tracks made ready side by side do not
// hold those copies together.
std::mutex copyingSteps;

Prepared prepare(const Analysis& track, const MixSettings& settings, double target,
                 const std::function<void()>& checkStop, const StopToken& halt)
{
    Prepared done;
    Master::Audio audio;
    try {
        audio = Master::read(localPath(track.url), &halt);
    } catch (const Master::Stopped&) {
        throw Failure::cancelled();
    }
    checkStop();
    if (audio.channels.empty())
        return done;
    Master::Channels& channels = done.channels;
    channels.reserve(2);
    channels.push_back(std::move(audio.channels[0]));
    channels.push_back(audio.channels.size() > 1 ? std::move(audio.channels[1]) : channels[0]);
    Master::Channels().swap(audio.channels);

    std::unique_lock<std::mutex> copying(copyingSteps);
    if (std::abs(audio.rate - mixRate) > 0.5) {
        const double fileRatio = audio.rate / mixRate;
        bothChannels(channels, [&](Master::Channel&& c) { return Master::resample(std::move(c), fileRatio); });
        checkStop();
    }

    const double limit = settings.preservePitch || settings.maxStretch <= recordPullLimit ? settings.maxStretch
                                                                                           : recordPullLimit;
    done.aligned = track.bpm;
    const double ratio = done.ratio = tempoRatio(track, settings, target, limit, &done.aligned);
    if (std::abs(ratio - 1.0) > 0.0001) {
        bothChannels(channels, [&](Master::Channel&& c) {
            return settings.preservePitch ? Master::stretch(std::move(c), ratio, &halt)
                                          : Master::resample(std::move(c), ratio);
        });
        if (halt.isStopped())
            throw Failure::cancelled();
        checkStop();
    }
    copying.unlock();
    const std::size_t even = std::min(channels[0].size(), channels[1].size());
    for (auto& c : channels)
        c.resize(even);

    if (settings.levelMatch) {
        try {
            Master::level(settings.levelTarget, -1.0, channels, mixRate, &halt);
        } catch (const Master::Stopped&) {
            throw Failure::cancelled();
        }
        checkStop();
    }
    return done;
}

void finish(Prepared& done, const Analysis& track, const std::optional<Key>& previousKey,
            const MixSettings& settings, double target, std::int64_t bar, const std::function<void()>& checkStop,
            const StopToken& halt)
{
    if (done.channels.empty())
        return;
    Master::Channels& channels = done.channels;
    if (settings.keyNudge >= 1 && previousKey) {
        const std::optional<int> s = nudge(track.key, *previousKey, settings.keyNudge);
        if (s && *s != 0) {
            const double semitones = *s;
            bothChannels(channels,
                         [&](Master::Channel&& c) { return Master::pitchShift(std::move(c), semitones, &halt); });
            if (halt.isStopped())
                throw Failure::cancelled();
            done.shift = *s;
            const std::size_t shifted = std::min(channels[0].size(), channels[1].size());
            for (auto& c : channels)
                c.resize(shifted);
            checkStop();
        }
    }

    const double ratio = done.ratio;
    done.unmatched = settings.matchTempo && track.bpm > 0
                           && std::abs(ratio * done.aligned - target) >= 0.005 * target;
    if (!done.unmatched && settings.beatMatch) {
        const double cutAt = track.grid.firstBar() / ratio * mixRate;
        const std::int64_t cut = std::isfinite(cutAt) && cutAt >= 1 ? std::int64_t(cutAt) : 0;
        if (cut >= 1 && std::int64_t(channels[0].size()) > cut + 2 * bar)
            for (auto& c : channels)
                c.erase(c.begin(), c.begin() + std::ptrdiff_t(cut));
    }
}

} // namespace

std::int64_t barFrames(double bpm)
{
    const double frames = 60.0 / bpm * 4.0 * mixRate;
    return std::isfinite(frames) && frames >= 1 ? std::int64_t(frames) : 1;
}

std::int64_t blendFrames(double seconds, double bpm, bool beatMatch)
{
    const double product = seconds * mixRate;
    const std::int64_t crossfade = std::isfinite(product) && product > 0 ? std::int64_t(product) : 0;
    if (!beatMatch)
        return crossfade;
    const std::int64_t bar = barFrames(bpm);
    const auto bars = std::int64_t(std::floor(double(crossfade) / double(bar) + 0.5));
    return std::max<std::int64_t>(bars, 1) * bar;
}

Mix render(const std::vector<Analysis>& set, const MixSettings& settings, const QString& folder,
           const QString& name, const ShouldStop& shouldStop, const Progress& progress, const StopToken* stop)
{
    if (set.empty())
        throw Failure::empty();
    {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(folder).toStdString()), ec);
        if (ec)
            throw systemError(ec.value(), QStringLiteral("Could not create"), folder);
        SafeWrite::sweep(folder); // what interrupted renders left
    }
    const double target = medianBPM(set);
    const std::int64_t bar = barFrames(target);
    const bool wholeBars = settings.beatMatch && bar >= 2;
    const auto toBars = [&](std::int64_t frames) { return wholeBars ? frames / bar * bar : frames; };
    const std::int64_t blend = blendFrames(settings.crossfade, target, settings.beatMatch);

    const QString mixPath = QDir(folder).filePath(name + '.' + settings.format.ext());
    const QString cuePath = QDir(folder).filePath(name + QStringLiteral(".txt"));

    Master::Channels tag;
    Master::TagHits hits;
    planTag(set, settings, target, 60.0 / target * 4.0, name, tag, hits);

    // Written beside the mix's name and moved onto it when complete; gone on
    // any failure.
    SafeWrite::Temporary temporary(mixPath, QStringLiteral("mix"));
    if (!temporary.isOpen())
        throw systemError(temporary.outcome().code, QStringLiteral("Could not write"), mixPath);
    Writer writer(temporary.path(), mixRate, settings.format, mixPath);

    Mix mix;
    std::vector<CueEntry> cues;
    Master::Channels held;         // the tail kept back for the next blend
    std::optional<Analysis> previous;
    Pole outgoing[2], incoming[2];
    const std::size_t count = set.size();

    // The next tracks are read and made ready on threads of their own, up to
    // `readyAhead` of them at once, while track i is placed and encoded; those
    // threads watch `abandoned` in and between their steps, this one asks
    // shouldStop and the caller's token (also while it waits for them) and
    // sets it. The key nudge and the cut, which depend on the track before,
    // are made here as each track's turn comes; their long steps watch the
    // caller's token itself.
    constexpr std::size_t readyAhead = 2;
    const StopToken abandoned;
    const StopToken& here = stop ? *stop : abandoned;
    const auto checkHere = [&] {
        if (abandoned.isStopped())
            throw Failure::cancelled();
        if ((stop && stop->isStopped()) || (shouldStop && shouldStop())) {
            abandoned.stop();
            throw Failure::cancelled();
        }
    };
    const auto checkThere = [&] {
        if (abandoned.isStopped())
            throw Failure::cancelled();
    };
    Output out(writer, tag, hits, checkHere);
    std::deque<std::future<Prepared>> ahead; // tracks launched and not yet taken, in order
    std::size_t launched = 1;                 // track 0 is made ready on this thread
    const auto launch = [&](std::size_t upTo) {
        for (; launched < std::min(upTo, count); ++launched)
            ahead.push_back(std::async(std::launch::async, [&, k = launched] {
                return prepare(set[k], settings, target, checkThere, abandoned);
            }));
    };
    const auto take = [&] {
        std::future<Prepared> pending = std::move(ahead.front());
        ahead.pop_front();
        while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            checkHere();
        return pending.get();
    };
    struct Abandon {
        const StopToken& flag;
        std::deque<std::future<Prepared>>& pending;
        ~Abandon()
        {
            flag.stop();
            for (auto& p : pending)
                if (p.valid())
                    p.wait();
        }
    } abandonOnExit{abandoned, ahead};

    checkHere();
    if (progress)
        progress(0.0, set[0].title);
    launch(1 + readyAhead);
    Prepared current = prepare(set[0], settings, target, checkHere, here);
    finish(current, set[0], std::nullopt, settings, target, bar, checkHere, here);
    std::optional<Key> placedKey;

    for (std::size_t i = 0; i < count; ++i) {
        const Analysis& track = set[i];
        // The key the next track follows: this one's, unless it holds no audio.
        std::optional<Key> follow;
        if (i + 1 < count) {
            follow = current.channels.empty() ? placedKey : std::optional<Key>(track.key);
            checkHere();
            if (progress)
                progress(double(i + 1) / double(count), set[i + 1].title);
            launch(i + 1 + readyAhead);
        }
        if (!current.channels.empty()) {
            Master::Channels channels = std::move(current.channels);
            const int shift = current.shift;
            const bool unmatched = current.unmatched;
            const auto n = std::int64_t(channels[0].size());
            const std::int64_t bodyEnd = toBars(std::max<std::int64_t>(n - blend, 0));
            double start = 0;
            if (!previous) { // the first track placed
                if (settings.fadeEdges)
                    fadeIn(channels, 2.0, mixRate);
                out.put(channels, 0, std::size_t(bodyEnd));
                held = slice(channels, std::size_t(bodyEnd), std::size_t(n));
            } else {
                // With no blend at all the tail is empty and the track follows on a cut.
                const auto heldLength = held.empty() ? std::int64_t(0) : std::int64_t(held[0].size());
                const std::int64_t overlap = toBars(std::min({n / 3, blend, heldLength, n}));
                const auto L = std::size_t(overlap);
                Master::Channels mixed(2, Master::Channel(L));
                const double span = double(std::max<std::size_t>(L, 2) - 1);
                for (std::size_t c = 0; c < 2; ++c)
                    for (std::size_t j = 0; j < L; ++j) {
                        const double t = double(j) / span;
                        double o = std::cos(t * std::numbers::pi / 2) * held[c][j];
                        double in = std::sin(t * std::numbers::pi / 2) * channels[c][j];
                        if (settings.filterSweep) {
                            o = highPassed(o, t, outgoing[c], mixRate);
                            in = lowShelfIn(in, t, incoming[c], mixRate);
                        }
                        mixed[c][j] = o + in;
                    }
                start = double(out.written()) / mixRate;
                mix.moves.push_back({previous->title, track.title, start,
                                     previous->key.camelot() + QStringLiteral(" → ") + track.key.camelot(),
                                     track.bpm - previous->bpm});
                out.put(mixed);
                if (bodyEnd > overlap)
                    out.put(channels, L, std::size_t(bodyEnd - overlap));
                held = slice(channels, std::size_t(std::max(bodyEnd, overlap)), std::size_t(n));
                for (auto* pole : {&outgoing[0], &outgoing[1], &incoming[0], &incoming[1]})
                    pole->reset();
            }
            cues.push_back({track, start, unmatched, shift});
            previous = track;
            placedKey = track.key;
        }
        if (i + 1 < count) {
            current = take();
            finish(current, set[i + 1], follow, settings, target, bar, checkHere, here);
        }
    }

    if (!held.empty() && !held[0].empty()) {
        const auto length = std::int64_t(held[0].size());
        if (wholeBars) {
            const std::int64_t rounded = toBars(length);
            if (rounded > 0 && rounded < length)
                for (auto& c : held)
                    c.resize(std::size_t(rounded));
        }
        if (settings.fadeEdges)
            fadeOut(held, mixRate);
        out.put(held);
    }
    writer.finish();
    if (const auto failure = writer.error())
        throw *failure;
    Master::swapIntoPlace(temporary);
    if (progress)
        progress(1.0, QString());

    mix.url = QUrl::fromLocalFile(mixPath);
    mix.cue = QUrl::fromLocalFile(cuePath);
    mix.duration = double(out.written()) / mixRate;
    mix.bpm = target;

    const SafeWrite::Outcome sheet = SafeWrite::write(cuePath, cueSheet(cues, target).toUtf8());
    if (!sheet.ok())
        throw Master::Error(QStringLiteral("Veloran"), 8,
                            "Could not write " + QFileInfo(cuePath).fileName() + ": " + sheet.error + ".");
    return mix;
}

} // namespace DJ
