#pragma once
// The signal side of the audio watermark: levelling a voice tag against a
// track, choosing where copies of it start, and mixing those copies into a
// buffer with short ramps.
#include "audio/Samples.h"

#include <cstdint>
#include <vector>

namespace Master {

// Where copies of the tag go. Master::Watermark::Placement is this type.
struct Placement {
    enum class Kind {
        everySeconds, // a tag every `count` seconds
        scattered,    // about every `count` seconds, each shifted by up to 30 %
        timesAcross,  // `count` tags spread evenly over the track
        startAndEnd,  // one near the start, one near the end (count unused, 0)
    };
    Kind kind = Kind::everySeconds;
    int count = 60;

    static Placement everySeconds(int seconds) { return {Kind::everySeconds, seconds}; }
    static Placement scattered(int seconds) { return {Kind::scattered, seconds}; }
    static Placement timesAcross(int times) { return {Kind::timesAcross, times}; }
    static Placement startAndEnd() { return {Kind::startAndEnd, 0}; }

    // Same kind and same count (startAndEnd ignores the count).
    bool operator==(const Placement& other) const
    {
        return kind == other.kind && (kind == Kind::startAndEnd || count == other.count);
    }
};

// Frame positions in the track at which a copy of the tag starts, ascending.
using TagHits = std::vector<std::int64_t>;

// The positions for a track of `trackFrames` and a tag of `tagFrames` frames.
// None when the tag is shorter than one frame or the track is not longer than
// the tag. `seed` drives the scattered placement only; the same seed always
// gives the same positions.
TagHits tagHits(const Placement& placement, std::int64_t trackFrames, std::int64_t tagFrames,
                double rate, std::uint64_t seed);

// Adds every part of the tag copies at `hits` that falls inside `buffer`, whose
// first frame is track frame `bufferStart`. Buffer channel c takes tag channel
// c mod the tag's channel count; each copy fades in over its first 220 and out
// over its last 220 frames. Nothing is ducked or clipped.
void stamp(Sound::Channels& buffer, const Sound::Channels& tag, const TagHits& hits, std::int64_t bufferStart);
void stamp(Sound::FloatChannels& buffer, const Sound::Channels& tag, const TagHits& hits, std::int64_t bufferStart);

// Readies decoded tag audio for a track: resampled when its rate differs by
// more than 0.5 Hz, its channels matched to max(channels, 1) (repeating its
// channels in order when it has fewer, dropping the extra ones when it has
// more), and scaled so its integrated loudness is reference + level LUFS.
// When the reference or the tag's own loudness is not finite the tag comes
// back unscaled. `tag` must not be empty (the caller reports an empty file).
Sound::Channels prepareTag(Sound::Channels tag, double tagRate, double rate, int channels, double level,
                    double reference);

} // namespace Master
