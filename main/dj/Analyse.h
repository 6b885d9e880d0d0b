#pragma once
// Track analysis: one audio file in, its tempo, beat grid, key, energy and
// length out. Everything works on one mono signal at the file's own rate:
// an onset envelope (spectral flux, one value per DJ::hop samples), the tempo
// (autocorrelation of the envelope), the grid (a comb search over period and
// phase around that tempo, then the downbeat and the cue-in point), the key
// (a pitch-class profile against the Krumhansl–Kessler key profiles) and the
// energy (mean power in dB mapped to 0...1).
//
// Every function here is a pure function of its arguments: no state survives
// a call and nothing is written. All of them may run on any thread at once.
// Where choices tie, the first in scan order wins (strict comparisons).
#include "dj/Records.h"
#include "mastering/Samples.h"

#include <QString>
#include <QUrl>

#include <array>
#include <optional>

namespace DJ {

// Decodes the file with Master::read (whose errors pass through unchanged)
// and analyses it. Throws Failure::unreadable with the file name when the
// file decodes to no samples. The title falls back to the file name without
// its extension; playedBPM is 0.
Analysis analyse(const QUrl& file, const std::optional<QString>& title = std::nullopt);

// The same analysis of audio already decoded: the first channel, or the mean
// of the first two (further channels are ignored). The channels are released
// as soon as the mono mix exists. Throws Failure::unreadable with the file
// name when there are no channels or no samples.
Analysis analyse(Master::Channels channels, double rate, const QUrl& file,
                 const std::optional<QString>& title = std::nullopt);

// Spectral flux of 1024-sample Hann frames every DJ::hop samples, bins
// weighted from 0.25 (lowest) to nearly 1 (highest), rises only. One value
// per whole frame, the first always 0; empty for 1024 samples or fewer. The
// rate is accepted and not used.
Master::Channel onsetEnvelope(const Master::Channel& mono, double rate);

// Tempo in BPM from the envelope's autocorrelation over lags of 180 down to
// 70 BPM; the smaller lag wins ties. 120 when the envelope is shorter than 65
// values, when no lag fits, or when the result is not a number in 70...180.
double tempo(const Master::Channel& envelope, double rate);

// The beat grid around `bpm`: 81 periods within ±2 % and every phase of each
// searched for the strongest comb, then the downbeat (the strongest of every
// fourth beat) and the cue-in point. An envelope shorter than 17 values, or a
// tempo that is not a finite number above 0, gives the grid (bpm, 0, 0, 0).
Grid grid(const Master::Channel& envelope, double bpm, double rate);

// The key from a pitch-class profile of 4096-sample frames every half second
// (55 to 2000 Hz): the key whose rotated Krumhansl–Kessler profile has the
// highest Pearson correlation with it. C major for silence, for a signal
// shorter than 4096 samples and for a profile without spread.
Key key(const Master::Channel& mono, double rate);

// Mean power of the samples in dB, -30 dB and below mapping to 0, -6 dB and
// above to 1, linear between. 0 for no samples.
double energy(const Master::Channel& mono);

// The two steps of the key choice, apart so their rules can be seen:
// the 24 scores of a normalised pitch-class profile in scan order (C major,
// C minor, C♯ major, C♯ minor, ... B minor), each a Pearson correlation; all
// minus infinity when the profile has no spread (or is not finite).
std::array<double, 24> keyScores(const std::array<double, 12>& chroma);
// The key of the highest score, the first on ties (so the lower tonic, and
// major before minor); C major when no score is above minus infinity.
Key bestKey(const std::array<double, 24>& scores);

} // namespace DJ
