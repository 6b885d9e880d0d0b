#pragma once
// The mix renderer: an ordered, analysed set becomes one continuous stereo
// mix at 44100 Hz. Each track is read, brought to the mix's rate, pulled
// toward the set's tempo, levelled, nudged toward the key before it, cut to
// its first bar and blended into the track before with an equal-power
// crossfade and, when asked, a bass swap; the voice tag is stamped at planned
// places; the result streams through DJ::Writer. A cue sheet goes beside it.
//
// Blocking: run it on a worker thread. A track is decoded and brought to the
// mix's rate and tempo in runs, so the file's own audio is never held whole;
// what is held is the finished track in single precision (levelling needs it
// whole; about 85 MB for each 4 minutes of a track), three at a time (the one
// being placed and the two made ready behind it) while their stores stay
// within about 300 MB, fewer for longer tracks (one alone may pass it), plus
// the tail kept back for the next blend, however long the set.
#include "dj/Cue.h"
#include "dj/Records.h"

#include <QString>

#include <functional>

namespace DJ {

using ShouldStop = std::function<bool()>;
using Progress = std::function<void(double fraction, const QString& title)>;

// Renders `set` in its order into `folder` (made with its parents when
// missing) as name + "." + the format's extension, with the cue sheet as
// name + ".txt".
//
// The mix is written to a hidden temporary beside its name and moved onto
// that name only when whole, so a mix already there stays as it was until
// the new one replaces it, and stays untouched when the render stops or
// fails. The cue sheet follows the same way once the mix is in place (when
// only the sheet cannot be written, the new mix stays).
//
// Tracks i + 1 and i + 2 (as far as that budget allows) are read, brought to
// the mix's rate and tempo and levelled on threads of their own while track i
// is blended and encoded; the key nudge and the cut follow on the caller's
// thread when a track's turn comes. The samples are those of one track after the other. Both callbacks
// are still called on the caller's thread only: `shouldStop` before each
// track, between the steps of the first track and of each key nudge, while
// waiting for a track being made ready (every 100 ms) and between chunks of
// the encoding. `stop`, when given, is watched inside every long step as
// well (decoding, tempo change, key nudge, levelling: at least every half
// second of work) on every thread; a stop seen on the caller's thread
// reaches the other threads the same way. `progress` is told i / count
// and the title as track i is begun, and 1.0 with an empty text at the end.
//
// Throws Failure::empty() for an empty set, Failure::cancelled() when stopped,
// the Master::Error of Master::read for a track that cannot be read, and a
// Master::Error with the file system's text when the folder, the mix or the
// cue sheet cannot be made or written (a full disk included). A track that
// reads as no channels is left out of the mix and of the cue sheet.
Mix render(const std::vector<Analysis>& set, const MixSettings& settings, const QString& folder,
           const QString& name = QStringLiteral("Veloran DJ Mix"), const ShouldStop& shouldStop = {},
           const Progress& progress = {}, const StopToken* stop = nullptr);

// The blend length in frames at 44100 Hz for a crossfade of `seconds` at
// `bpm`: with beatMatch the crossfade rounded to whole bars (halves up, at
// least one bar), else the crossfade's frames.
std::int64_t blendFrames(double seconds, double bpm, bool beatMatch);
// One bar of four beats at `bpm` in frames at 44100 Hz (at least 1).
std::int64_t barFrames(double bpm);

} // namespace DJ
