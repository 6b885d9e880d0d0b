/*
 * Orders and matches analysed sets; every function takes values in and gives values back. order()
 * copies the set and hands it to one of three local strategies, and each returns the same analyses
 * rearranged. energyArc uses cost() to pick each next track greedily, keyJourney sorts on the
 * Camelot text with tempoBefore as the tie-break, and shuffled swaps in place using the caller's
 * generator or the system one. asMixed combines medianBPM, alignOctave and recordPullLimit to
 * predict each track's played tempo and shifted key. nudge searches outward for a pitch shift that
 * makes one key compatible with another.
 */
#include "dj/SetOrder.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace DJ {

namespace {

// Tempos in increasing order with any NaN after every number, so that a
// broken analysis cannot break the sort's ordering rule.
bool tempoBefore(double a, double b)
{
    if (std::isnan(a))
        return false;
    if (std::isnan(b))
        return true;
    return a < b;
}

std::vector<Analysis> energyArc(std::vector<Analysis> remaining)
{
    std::vector<Analysis> result;
    result.reserve(remaining.size());
    // The arc starts from the lowest energy, and strict < keeps the earliest of equal minima. Each
    // later step scans every remaining track, so building the arc takes time quadratic in the
    // set's size.
    std::size_t first = 0;
    for (std::size_t i = 1; i < remaining.size(); ++i)
        if (remaining[i].energy < remaining[first].energy)
            first = i;
    result.push_back(std::move(remaining[first]));
    remaining.erase(remaining.begin() + std::ptrdiff_t(first));
    while (!remaining.empty()) {
        const Analysis& last = result.back();
        std::size_t next = 0;
        double nextCost = cost(last, remaining[0]);
        for (std::size_t i = 1; i < remaining.size(); ++i) {
            const double c = cost(last, remaining[i]);
            // Strict < keeps the first of equally cheap candidates, so ties follow the order
            // given.
            if (c < nextCost) {
                nextCost = c;
                next = i;
            }
        }
        result.push_back(std::move(remaining[next]));
        remaining.erase(remaining.begin() + std::ptrdiff_t(next));
    }
    return result;
}

std::vector<Analysis> keyJourney(std::vector<Analysis> set)
{
    std::stable_sort(set.begin(), set.end(), [](const Analysis& a, const Analysis& b) {
        const QString ca = a.key.camelot();
        const QString cb = b.key.camelot();
        // Comparing lengths first puts "2A" before "10A", which plain text order would reverse.
        if (ca.size() != cb.size())
            return ca.size() < cb.size();
        if (ca != cb)
            return ca < cb;
        return tempoBefore(a.bpm, b.bpm);
    });
    return set;
}

std::vector<Analysis> shuffled(std::vector<Analysis> set, QRandomGenerator& random)
{
    // Fisher–Yates: position i takes a uniform pick from i to the end, drawn with bounded() over
    // the span left. The last position needs no draw.
    for (std::size_t i = 0; i + 1 < set.size(); ++i) {
        const auto span = quint64(set.size() - i);
        const std::size_t j = i + std::size_t(random.bounded(span));
        std::swap(set[i], set[j]);
    }
    return set;
}

} // namespace

std::vector<Analysis> order(const std::vector<Analysis>& set, Ordering style, QRandomGenerator* random)
{
    if (set.size() < 2)
        return set;
    switch (style) {
    case Ordering::energyArc:
        return energyArc(set);
    case Ordering::keyJourney:
        return keyJourney(set);
    case Ordering::shuffle:
        return shuffled(set, random ? *random : *QRandomGenerator::system());
    case Ordering::asListed:
        break;
    }
    return set;
}

double cost(const Analysis& a, const Analysis& b)
{
    return 3.0 * a.key.distance(b.key) + 0.5 * std::abs(a.bpm - b.bpm) + 4.0 * std::max(0.0, a.energy - b.energy);
}

std::vector<Analysis> asMixed(const std::vector<Analysis>& set, const MixSettings& settings)
{
    if (!settings.matchTempo || settings.preservePitch || set.empty())
        return set;
    const double target = medianBPM(set);
    // The pull the renderer plays: maxStretch, but never past a record's 8 %.
    const double limit = settings.maxStretch > 0 ? std::min(settings.maxStretch, recordPullLimit) : 0.0;
    std::vector<Analysis> result = set;
    for (Analysis& a : result) {
        const double played = alignOctave(a.bpm, target);
        // Tracks whose tempo is zero, negative or NaN are skipped and keep their key and
        // playedBPM.
        if (!(played > 0))
            continue;
        double ratio = target / played;
        // A NaN median gives a NaN ratio, which clamp passes through unchanged; 1 plays the track
        // at its own speed instead.
        if (std::isnan(ratio))
            ratio = 1;
        // For example, a track at 128 against a median of 120 gives 0.9375. With maxStretch at
        // 0.08 or more, that is clamped to 0.92, and the track plays at about 117.8 BPM.
        ratio = std::clamp(ratio, 1.0 - limit, 1.0 + limit);
        a.key = a.key.shifted(Key::semitones(ratio));
        a.playedBPM = played * ratio;
    }
    return result;
}

double medianBPM(const std::vector<Analysis>& set)
{
    if (set.empty())
        return 120;
    std::vector<double> tempos;
    tempos.reserve(set.size());
    for (const Analysis& a : set)
        tempos.push_back(a.bpm);
    std::sort(tempos.begin(), tempos.end(), tempoBefore);
    // The element at index size / 2; for four tempos that is the third smallest.
    return tempos[tempos.size() / 2];
}

QString tempoText(double bpm) { return QString::asprintf("%.0f", bpm); }

double alignOctave(double bpm, double target)
{
    if (!(bpm > 0) || !(target > 0))
        return bpm;
    double best = bpm;
    for (double candidate : { bpm / 2, bpm, bpm * 2 }) {
        // For example, 70 against a target of 128: 140 is 12 away against 58 for 70 itself, so 140
        // wins, and 35 lies outside the range.
        if (candidate >= 60 && candidate <= 200 && std::abs(candidate - target) < std::abs(best - target))
            best = candidate;
    }
    return best;
}

std::optional<int> nudge(const Key& key, const Key& toward, int limit)
{
    if (limit < 1)
        return std::nullopt;
    if (key.isCompatible(toward))
        return 0;
    // Twelve shifts either way reach every tonic; a larger limit finds nothing more.
    const int reach = std::min(limit, 12);
    // Trying +s before -s at each size means an upward shift wins a tie.
    for (int s = 1; s <= reach; ++s) {
        if (key.shifted(s).isCompatible(toward))
            return s;
        if (key.shifted(-s).isCompatible(toward))
            return -s;
    }
    return std::nullopt;
}

} // namespace DJ
