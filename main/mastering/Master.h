#pragma once
// Mastering one file end to end: read it, mix in the user's voice tag, bring
// it to a target loudness under a true-peak ceiling, and write it in one of the
// five output formats. Also the watermark value every pane that writes audio
// hands in, and the file-reading side of the voice tag.
#include "audio/AudioFile.h"
#include "audio/Dynamics.h"
#include "audio/Samples.h"
#include "mastering/Watermark.h"

#include <QString>

#include <cstdint>

namespace Master {

// The voice tag mixed into what the application writes.
struct Watermark {
    using Placement = Master::Placement;

    bool isOn = false;
    QString file;        // path of the tag file; empty when none is chosen
    double level = -18;  // dB: the tag's loudness relative to the music's
    Placement placement = Placement::everySeconds(60);

    // On and a file chosen (whether the file still exists is the reader's business).
    bool isUsable() const { return isOn && !file.isEmpty(); }
    bool operator==(const Watermark&) const = default;
};

// Reads the tag file and readies it for a track at `rate` with `channels`
// channels: resampled, its channels matched, scaled to reference + level LUFS.
// Throws the reading errors of read(), and code 3 when the file holds no audio.
Sound::Channels prepareTag(const QString& file, double rate, int channels, double level, double reference);
// The same, with the track's own integrated loudness as the reference and its
// channel count (1 for an empty track).
Sound::Channels prepareTag(const QString& file, const Sound::Channels& track, double rate, double level);

// Mixes the tag into the track at the watermark's placement and answers the
// number of copies mixed in. Never throws: a watermark that is off or has no
// file, an unreadable or empty tag, or a track without audio mixes nothing
// and leaves the track as it was.
int applyWatermark(const Watermark& watermark, Sound::Channels& track, double rate, std::uint64_t seed);
int applyWatermark(const Watermark& watermark, Sound::FloatChannels& track, double rate, std::uint64_t seed);

// The seed of the scattered placement for a source file: a non-negative hash
// of its file name, the same on every run.
std::uint64_t watermarkSeed(const QString& source);

// Masters `source` into `target` (created or replaced only when the whole
// write succeeds). Throws the errors of read() and write(). Every long step
// (decoding, measuring, limiting, encoding, checking a lossy encode) asks
// `stop` at least every half second of work; a set token ends the master
// with Stopped, the target as it was and no temporary behind.
Sound::Result master(const QString& source, const QString& target, double targetLUFS, double ceiling,
              Sound::Format format, const Watermark& watermark = Watermark(), const StopToken* stop = nullptr);

// Where a mastered copy of `source` for the platform goes inside `folder`:
// the source's stem + " (" + the platform's name in its file-name form + ")."
// + the format's extension. A name holding "/" ("YouTube / YouTube Music")
// takes "_" there, so the copy lands in `folder` and not in a subfolder.
QString masteredPath(const QString& source, const QString& folder, const QString& platformName,
                     Sound::Format format);

} // namespace Master
