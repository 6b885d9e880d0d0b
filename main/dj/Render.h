#pragma once
// The mix renderer: an ordered, analysed set becomes one continuous stereo
// mix at 44100 Hz. Each track is read, brought to the mix's rate, pulled
// toward the set's tempo (a stretched track then moved back by as much as
// the stretch held its grid's beats off their places, its length kept, so
// its beats meet the other tracks'), levelled, nudged toward the key before it, cut to
// its first bar and blended into the track before with an equal-power
// crossfade and, when asked, a bass swap; the voice tag is stamped at planned
// places; the result streams through DJ::Writer. A cue sheet goes beside it.
//
// Blocking: run it on a worker thread. A track is decoded and brought to the
// mix's rate and tempo in runs, so the file's own audio is never held whole;
// what is held is the finished track in single precision (levelling needs it
// whole; about 85 MB for each 4 minutes of a track), three at a time (the one
// being placed and the two made ready behind it) while their stores stay
// within about 300 MB, fewer for longer tracks (one alone may pass it), one
// at a time on a single core, plus the tail kept back for the next blend,
// however long the set.
#include "dj/Cue.h"
#include "dj/Records.h"

#include <QString>

#include <functional>

namespace DJ {

using Progress = std::function<void(double fraction, const QString& title)>;

// Renders `set` in its order into `folder` (made with its parents when
// missing) as name + "." + the format's extension, with the cue sheet as
// name + ".txt".
//
// The mix and the cue sheet are written whole to hidden temporaries beside
// their names and take those names together (SafeWrite::commitTogether), so
// a pair already there stays as it was until the new pair replaces it, and
// stays untouched, both files, when the render stops or fails at any point,
// the cue sheet's own write included. On a drive that cannot keep the old
// mix aside (no swap, no hard links) the old mix is gone once the new one
// has its name: should the cue sheet then fail to take its own, the new mix
// stays, and the failure says so.
//
// When the process may use more than one core, tracks i + 1 and i + 2 (as
// far as that budget allows) are read, brought to the mix's rate and tempo
// and levelled on threads of their own while track i is blended and encoded;
// on one core each is made when its turn comes. The key nudge and the cut follow on the caller's
// thread when a track's turn comes. `progress` is called on the caller's
// thread only: told i / count and the title as track i is begun, and 1.0
// with an empty text once the whole mix is handed to the encoder, before
// its final flush and before the pair is placed.
//
// `stop`, when given, is the one stop of the render: it is looked at inside
// every long step on every thread (decoding, tempo change, key nudge,
// levelling: at least every half second of work), between chunks of 1.5 s
// of the mix, while waiting for a track being made ready or for the encoder,
// and once more before the pair takes its names. A stop seen anywhere ends
// the render promptly with Stopped: the unfinished mix is thrown away as it
// stands (never finished, flushed or synced) and nothing is left behind.
//
// Throws Failure::empty() for an empty set, Stopped when stopped, the
// Sound::Error of Sound::read for a track that cannot be read, and a
// Sound::Error with the file system's domain ("POSIX"), errno and text when
// the folder, the mix or the cue sheet cannot be made or written (a full
// disk included). Neither the mix nor the cue sheet ever takes the place of
// one of the set's tracks (RunInputs), however the folder leads back to
// them: the render then fails with EEXIST and name + ": it would replace " +
// that file's name, asked before the mix is begun and again before the pair
// takes its names. A track that reads as no channels is left out of the mix
// and of the cue sheet.
Mix render(const std::vector<Analysis>& set, const MixSettings& settings, const QString& folder,
           const QString& name = QStringLiteral("Veloran DJ Mix"), const Progress& progress = {},
           const StopToken* stop = nullptr);

// The length in seconds of the mix render() makes of `set` with `settings`:
// each track's analysed duration brought to the set's tempo and cut to its
// first bar as the render does, laid end to end with its blends as the
// render lays them. Tracks of no duration are left out; 0 for an empty set.
// Exact for files at 44100 Hz; a file at another rate may be a frame off
// per track. Pure; any thread.
double expectedSeconds(const std::vector<Analysis>& set, const MixSettings& settings);

// The blend length in frames at 44100 Hz for a crossfade of `seconds` at
// `bpm`: with beatMatch the crossfade rounded to whole bars (halves up, at
// least one bar; their exact length rounded to the frame), else the
// crossfade's frames.
std::int64_t blendFrames(double seconds, double bpm, bool beatMatch);
// One bar of four beats at `bpm` in frames at 44100 Hz (at least 1): the
// unit, a whole number of frames.
std::int64_t barFrames(double bpm);
// The same bar's exact length in frames (at least 1), and the end of the
// last whole bar within `frames` on a grid of such bars from 0: bar k ends at
// k x that length, rounded to the frame, so positions never drift however
// many bars there are.
double barLength(double bpm);
std::int64_t wholeBarFrames(std::int64_t frames, double bpm);

} // namespace DJ
