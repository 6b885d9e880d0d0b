#pragma once
// Ordering and matching a set of analysed tracks: the four orderings with
// the transition cost the energy arc minimises, matching a set to one tempo
// as records would be (speed changed, so keys move), the set's median tempo,
// the choice between a tempo, its half and its double, and the small pitch
// shift that puts a key beside its neighbour on the Camelot wheel.
//
// Pure functions on values; any thread may call them at any time (the
// shuffle draws from the system's random source, which is thread-safe).
#include "dj/Records.h"

#include <optional>
#include <vector>

class QRandomGenerator;

namespace DJ {

// The same analyses in a new order (nothing added, dropped or changed):
// energyArc, a greedy path of least cost() from the quietest track;
// keyJourney, by Camelot code (1A, 1B, 2A, ... 12B), then rising tempo, else
// as given; shuffle, a uniform Fisher–Yates permutation drawn from `random`
// (QRandomGenerator::system() when none is given; tests pass a seeded one);
// asListed, as given.
std::vector<Analysis> order(const std::vector<Analysis>& set, Ordering style = Ordering::energyArc,
                            QRandomGenerator* random = nullptr);

// The cost of playing b right after a (lower is better): 3 per step of key
// distance, 0.5 per BPM of analysed tempo difference, 4 per unit of fall in
// energy (a rise costs nothing).
double cost(const Analysis& a, const Analysis& b);

// The set matched to its median tempo like records, when settings.matchTempo
// is on and settings.preservePitch off (else the set as given): each track's
// tempo (or its half or double, alignOctave) pulled toward the median by at
// most maxStretch and never more than 8 % (what the renderer plays), its key
// moved by the semitones that pull makes, playedBPM set to the tempo it
// plays at. Keys move from the key each analysis brings in.
std::vector<Analysis> asMixed(const std::vector<Analysis>& set, const MixSettings& settings);

// Largest speed change a record-style pull makes, as a fraction.
inline constexpr double recordPullLimit = 0.08;

// The analysed tempo at index count / 2 of the sorted tempos (the upper
// middle one for an even count); 120 for an empty set.
double medianBPM(const std::vector<Analysis>& set);
// A tempo as every text of the DJ pane and the cue sheet writes it: to the
// nearest whole BPM ("%.0f"), so the set's tempo reads the same in the count
// line, the mix card and the cue sheet (123.6 is 124 in all three).
QString tempoText(double bpm);

// Whichever of bpm / 2, bpm and bpm × 2 lies in 60...200 and nearest the
// target, bpm itself unless another is strictly nearer; bpm unchanged when
// either tempo is not above 0.
double alignOctave(double bpm, double target);

// The smallest shift in semitones (+1, -1, +2, -2, ... up to ±limit) that
// makes `key` compatible with `toward`; 0 when it already is; none when
// limit is below 1 or no shift within it fits.
std::optional<int> nudge(const Key& key, const Key& toward, int limit);

} // namespace DJ
