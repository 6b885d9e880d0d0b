#pragma once
// Stereo material made to order, and the two measures of a stereo image the
// stretch and mix tests hold outputs to.
//
// A near-mono track is a record's drum pattern, bass line and chords in the
// middle (DrumTracks), with the little a stereo mix adds at the sides: a pad
// a few cents off the chords and hats of their own, at a side level of
// `sideDb` (about -20 dB) under the middle. A wide track has that middle
// and a part of its own hard left (another drum pattern with its own
// voicing of the chords) and hard right (a shuffled drum pattern), its side
// about 9 dB under its middle.
//
// The measures: the side-to-mid energy, 10 log10(sum S^2 / sum M^2) with
// M = (L + R) / 2 and S = (L - R) / 2, and the share of 50 ms windows whose
// left/right correlation, sum LR / sqrt(sum L^2 sum R^2), is below 0.9
// (windows quieter than -60 dBFS left out).
#include "support/DrumTracks.h"

#include "audio/Samples.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace StereoTracks {

// A layer a stereo mix puts at the sides: a pad detuned against the chords
// of `song` and hats of its own, on the same beats.
inline Sound::Channel sideLayer(const DrumTracks::Song& song)
{
    using namespace DrumTracks::detail;
    Sound::Channel side(std::size_t(song.seconds * song.rate), 0.0);
    std::mt19937 random(song.seed * 104729u + 3u);
    const double beat = 60.0 / song.bpm;
    const int bars = int((song.seconds - song.start) / (4 * beat));
    const std::vector<Chord> chords = progression(song.key, song.seed);
    const double detune = std::pow(2.0, 7.0 / 1200); // 7 cents
    for (int bar = 0; bar < bars; ++bar) {
        const double b0 = song.start + 4 * bar * beat;
        const Chord& c = chords[std::size_t(bar % int(chords.size()))];
        const int root = int(song.key.tonic) + c.root;
        for (int note : {0, c.minor ? 3 : 4, 7, 12})
            tone(side, song.rate, b0, 4 * beat, midiHz(60 + ((root + note) % 12)) * detune, 0.04, 3, 2.0);
        for (int k = 0; k < 8; ++k)
            hat(side, song.rate, b0 + (k + 0.25) * beat / 2, 0.1, k % 4 == 3, random);
    }
    return side;
}

inline double energy(const Sound::Channel& x)
{
    double e = 0;
    for (double v : x)
        e += v * v;
    return e;
}

// Left and right of a near-mono track: the song in the middle and the side
// layer `sideDb` under it (in energy, over the whole track).
inline Sound::Channels nearMono(DrumTracks::Song song, double sideDb = -20.0)
{
    song.chords = true;
    const Sound::Channel mid = DrumTracks::make(song).samples;
    Sound::Channel side = sideLayer(song);
    const double gain = std::sqrt(std::pow(10.0, sideDb / 10.0) * energy(mid) / energy(side));
    Sound::Channels lr(2, Sound::Channel(mid.size()));
    for (std::size_t i = 0; i < mid.size(); ++i) {
        lr[0][i] = mid[i] + gain * side[i];
        lr[1][i] = mid[i] - gain * side[i];
    }
    return lr;
}

// Left and right of a wide track: the song in the middle, and a part of its
// own on each side.
inline Sound::Channels wide(DrumTracks::Song song)
{
    song.chords = true;
    const Sound::Channel middle = DrumTracks::make(song).samples;
    DrumTracks::Song left = song, right = song;
    left.pattern = DrumTracks::Pattern::broken;
    left.seed = song.seed + 11;
    right.pattern = DrumTracks::Pattern::shuffle;
    right.seed = song.seed + 23;
    right.chords = false;
    const Sound::Channel l = DrumTracks::make(left).samples, r = DrumTracks::make(right).samples;
    Sound::Channels lr(2, Sound::Channel(middle.size()));
    for (std::size_t i = 0; i < middle.size(); ++i) {
        lr[0][i] = middle[i] + 0.45 * l[i];
        lr[1][i] = middle[i] + 0.7 * r[i];
    }
    return lr;
}

struct Image {
    double sideToMidDb = 0;     // side energy under the mid's, dB
    double lowCorrelation = 0;  // share of 50 ms windows below 0.9 correlation, 0 to 1
};

// The image of frames [from, to) of a stereo pair.
inline Image image(const Sound::Channel& left, const Sound::Channel& right, double rate, std::size_t from = 0,
                   std::size_t to = std::size_t(-1))
{
    to = std::min({to, left.size(), right.size()});
    Image im;
    double mid = 0, side = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double m = 0.5 * (left[i] + right[i]), s = 0.5 * (left[i] - right[i]);
        mid += m * m;
        side += s * s;
    }
    im.sideToMidDb = 10 * std::log10(side / mid);
    const auto window = std::size_t(0.05 * rate);
    const double quiet = window * std::pow(10.0, -60.0 / 10); // energy of a -60 dBFS window
    int counted = 0, low = 0;
    for (std::size_t w = from; w + window <= to; w += window) {
        double ll = 0, rr = 0, lr = 0;
        for (std::size_t i = w; i < w + window; ++i) {
            ll += left[i] * left[i];
            rr += right[i] * right[i];
            lr += left[i] * right[i];
        }
        if (ll < quiet && rr < quiet)
            continue;
        ++counted;
        if (!(lr / std::sqrt(ll * rr) >= 0.9)) // one side silent counts as uncorrelated
            ++low;
    }
    im.lowCorrelation = counted > 0 ? double(low) / counted : 0.0;
    return im;
}

inline Image image(const Sound::Channels& lr, double rate) { return image(lr[0], lr[1], rate); }

} // namespace StereoTracks
