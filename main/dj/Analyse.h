#pragma once
// Track analysis: one audio file in, its tempo, beat grid, key, energy and
// length out.
//
// The decoded audio is brought to one analysis signal first: the mono mix
// (the first channel, or the mean of the first two), low-passed and taken
// down to analysisRate while it is decoded, so a track of any rate is heard
// through the same frames in seconds and an hour of audio needs little
// memory. From that signal come:
//  - onset strength in three bands (kick below 150 Hz, snare and body up to
//    2 kHz, hats and cymbals above), one value per envelope frame
//    (envelopeRate() per second, DJ::hop samples of 44.1 kHz audio);
//  - the tempo: the autocorrelations of the bands summed, every candidate
//    period scored by the comb of its first four multiples (so a period of
//    half, two thirds or three quarters of the beat is weighed against the
//    beat by the same evidence), folded into 70...180 BPM by octaves;
//  - the grid: a comb search over period and phase around that tempo on the
//    kick and snare bands, the comb's grid then fitted to the onsets along
//    the whole track (each beat's onset placed between frames, a straight
//    line through them by least squares), so that it holds to the track's
//    end; then beat one from kick against snare energy per
//    beat position over the whole track (with the harmony's changes and the
//    accent as further evidence) and the cue-in point;
//  - the key: peaks of 0.74 s spectra every 0.37 s folded into a pitch-class
//    profile (bass and harmony weighed apart) and matched by Pearson
//    correlation with the Krumhansl–Kessler key profiles;
//  - the energy: mean power of the mono mix in dB mapped to 0...1.
//
// Every function here is a pure function of its arguments: no state survives
// a call and nothing is written. All of them may run on any thread at once.
// Where choices tie, the first in scan order wins (strict comparisons).
#include "dj/Records.h"
#include "audio/Samples.h"
#include "platform/StopToken.h"

#include <QString>
#include <QUrl>

#include <array>
#include <optional>

namespace DJ {

// The rate of the analysis signal, Hz.
inline constexpr int analysisRate = 11025;

// Envelope frames per second: one frame every DJ::hop samples of 44.1 kHz
// audio (a quarter of that at analysisRate).
double envelopeRate();

// Decodes the file (a failure throws the reader's own error, as Sound::read
// words it) and analyses it. Throws Failure::unreadable with the file name
// when the file decodes to no samples, and Stopped as soon as a
// set `stop` is seen (it is asked at least every half second of work). The
// title falls back to the file name without its extension; playedBPM is 0.
// Where the process may run on more than one processor, the decoded audio is
// heard on a thread of the call's own while the calling thread decodes on
// (the result is the same to the last bit); that thread has ended when the
// call returns or throws.
Analysis analyse(const QUrl& file, const std::optional<QString>& title = std::nullopt,
                 const StopToken* stop = nullptr);

// The same analysis of audio already decoded: the first channel, or the mean
// of the first two (further channels are ignored). The channels are released
// as soon as the analysis signal exists. Throws Failure::unreadable with the
// file name when there are no channels or no samples.
Analysis analyse(Sound::Channels channels, double rate, const QUrl& file,
                 const std::optional<QString>& title = std::nullopt, const StopToken* stop = nullptr);

// The analysis signal of a mono channel at `rate`: low-passed and brought to
// analysisRate. Empty for an unusable rate.
Sound::Channel analysisSignal(const Sound::Channel& mono, double rate);

// Onset strength per band, one value of each per envelope frame; frame f
// stands at f / envelopeRate() seconds of the track.
struct Onsets {
    Sound::Channel low;  // below 150 Hz: the kick
    Sound::Channel mid;  // 150 Hz to 2 kHz: snare, body, chords
    Sound::Channel high; // above 2 kHz: hats, cymbals
    // The same rises without compression, in proportion to how loud each hit
    // is: what tells a kick from a snare at any level.
    Sound::Channel lowLinear, midLinear, highLinear;
    std::size_t size() const { return low.size(); }
};
Onsets onsets(const Sound::Channel& signal, const StopToken* stop = nullptr);

// The onset envelope of a mono signal at `rate`: the three bands, each
// scaled to a mean of 1, added. Empty for 23 ms of audio or less (1024
// samples at 44.1 kHz), or for an unusable rate.
Sound::Channel onsetEnvelope(const Sound::Channel& mono, double rate);

// Tempo in BPM from the autocorrelation of an onset envelope, in 70...180.
// 120 when the envelope is shorter than 65 values, holds no rhythm, or the
// rate is not usable. The rate is that of the audio the envelope came from.
double tempo(const Sound::Channel& envelope, double rate);
// The same from the three bands (what analyse() uses).
double tempo(const Onsets& bands, const StopToken* stop = nullptr);

// The beat grid around `bpm` from one envelope: 81 periods within ±2 % and
// every phase of each searched for the strongest comb, whose period and
// phase are then fitted to the onsets along the whole envelope (the comb's
// own when fewer than eight beats are found, or the fit moves the period by
// more than 0.2 %); with one band there is
// no kick against snare to hear, so beat one is the accented beat. An
// envelope shorter than 17 values, or a tempo that is not a finite number
// above 0, gives the grid (bpm, 0, 0, 0).
Grid grid(const Sound::Channel& envelope, double bpm, double rate);
// The grid from the three bands and, when given, the harmony's change at
// each envelope frame (what analyse() uses).
Grid grid(const Onsets& bands, double bpm, const Sound::Channel& harmonyChange = {},
          const StopToken* stop = nullptr);

// The key of a mono signal at `rate` from its pitch-class profile: the key
// whose rotated Krumhansl–Kessler profile has the highest Pearson
// correlation with it. C major for silence, for less than 0.74 s of audio
// and for a profile without spread.
Key key(const Sound::Channel& mono, double rate);

// Mean power of the samples in dB, -30 dB and below mapping to 0, -6 dB and
// above to 1, linear between. 0 for no samples.
double energy(const Sound::Channel& mono);

// The two steps of the key choice, apart so their rules can be seen:
// the 24 scores of a normalised pitch-class profile in scan order (C major,
// C minor, C♯ major, C♯ minor, ... B minor), each a Pearson correlation; all
// minus infinity when the profile has no spread (or is not finite).
std::array<double, 24> keyScores(const std::array<double, 12>& chroma);
// The key of the highest score, the first on ties (so the lower tonic, and
// major before minor); C major when no score is above minus infinity.
Key bestKey(const std::array<double, 24>& scores);

} // namespace DJ
