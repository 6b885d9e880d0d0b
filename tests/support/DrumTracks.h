#pragma once
// Songs made to order for the track analysis: drum patterns as records have
// them (kick on one and three with the snare on two and four, four on the
// floor, half-time, swung and shuffled hats, a broken beat), a crash on the
// first beat of every eight bars and a fill before it, an optional quiet
// intro (hats and chords only) and a break (chords alone), and a chord
// progression in a given key with its bass line. Every track knows where its
// beats and its bar lines are, so a test can hold an analysis against them.
#include "audio/AudioFile.h"
#include "dj/Records.h"
#include "audio/Samples.h"

#include <QProcess>
#include <QString>

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace DrumTracks {

enum class Pattern {
    rock,       // kick 1 and 3, snare 2 and 4, straight eighth hats
    fourFloor,  // kick every beat, clap 2 and 4, open hat on the off-beats
    halfTime,   // kick 1, snare 3, eighth hats
    swing,      // kick 1 and 3 (and the "and" of 2), snare 2 and 4, hats swung 2:1
    shuffle,    // kick 1 and 3, snare 2 and 4, triplet shuffle hats
    broken,     // kick 1 and the "and" of 2 and 3, snare 2 and 4, sixteenth hats
    none,       // no drums: chords and bass alone
};

inline QString patternName(Pattern p)
{
    switch (p) {
    case Pattern::rock: return QStringLiteral("rock");
    case Pattern::fourFloor: return QStringLiteral("four-floor");
    case Pattern::halfTime: return QStringLiteral("half-time");
    case Pattern::swing: return QStringLiteral("swing");
    case Pattern::shuffle: return QStringLiteral("shuffle");
    case Pattern::broken: return QStringLiteral("broken");
    case Pattern::none: return QStringLiteral("chords");
    }
    return {};
}

struct Song {
    double bpm = 124;
    double rate = 44100;
    double seconds = 32;
    Pattern pattern = Pattern::rock;
    DJ::Key key { 9, true };
    bool chords = true;     // the progression with its bass line
    int introBars = 0;      // bars of hats and chords before the drums come in
    bool breakdown = false; // four bars of chords alone in the middle
    double start = 0.1;     // seconds of silence before the first bar
    unsigned seed = 1;
};

struct Track {
    Sound::Channel samples;
    double rate = 0;
    std::vector<double> beats; // every beat, seconds
    std::vector<double> bars;  // every bar line (beat one), seconds
    double firstDrum = 0;      // the first kick or snare, seconds
};

namespace detail {

constexpr double pi = std::numbers::pi;

inline double midiHz(double note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// Adds a decaying partial series from `at` for `length` seconds.
inline void tone(Sound::Channel& out, double rate, double at, double length, double hz, double gain, int partials,
                 double decay)
{
    const auto a = std::int64_t(std::llround(at * rate));
    const auto n = std::int64_t(length * rate);
    for (int h = 1; h <= partials; ++h) {
        const double w = 2 * pi * hz * h / rate;
        if (hz * h > rate / 2.2)
            break;
        const double g = gain / h;
        // A rotating phasor instead of one sine per sample.
        double c = 1, s = 0;
        const double cw = std::cos(w), sw = std::sin(w);
        for (std::int64_t i = 0; i < n && a + i < std::int64_t(out.size()); ++i) {
            const double t = double(i) / rate;
            const double env = std::min(1.0, t / 0.005) * std::min(1.0, (length - t) / 0.02) * std::exp(-t / decay);
            if (a + i >= 0)
                out[std::size_t(a + i)] += g * env * s;
            const double c2 = c * cw - s * sw;
            s = s * cw + c * sw;
            c = c2;
        }
    }
}

inline void kick(Sound::Channel& out, double rate, double at, double gain)
{
    const auto a = std::size_t(std::llround(at * rate));
    double phase = 0;
    for (std::size_t i = 0; i < std::size_t(0.3 * rate) && a + i < out.size(); ++i) {
        const double t = double(i) / rate;
        phase += 2 * pi * (48 + 110 * std::exp(-t / 0.025)) / rate;
        out[a + i] += gain * std::sin(phase) * std::exp(-t / 0.09);
    }
}

// Noise through a one-pole high-pass (`bright` near 1 keeps only the top).
inline void noise(Sound::Channel& out, double rate, double at, double length, double gain, double decay,
                  double bright, std::mt19937& random)
{
    std::uniform_real_distribution<double> u(-1, 1);
    const auto a = std::size_t(std::llround(at * rate));
    const double cut = std::exp(-2 * pi * (bright * 6000) / rate);
    double prev = 0, hp = 0;
    for (std::size_t i = 0; i < std::size_t(length * rate) && a + i < out.size(); ++i) {
        const double t = double(i) / rate;
        const double x = u(random);
        hp = cut * (hp + x - prev);
        prev = x;
        out[a + i] += gain * hp * std::exp(-t / decay);
    }
}

inline void snare(Sound::Channel& out, double rate, double at, double gain, std::mt19937& random)
{
    tone(out, rate, at, 0.12, 185, 0.5 * gain, 2, 0.04);
    noise(out, rate, at, 0.25, gain, 0.07, 0.3, random);
}

inline void hat(Sound::Channel& out, double rate, double at, double gain, bool open, std::mt19937& random)
{
    noise(out, rate, at, open ? 0.3 : 0.06, gain, open ? 0.12 : 0.02, 1.0, random);
}

// Chord roots (semitones above the tonic) and qualities per bar.
struct Chord {
    int root;
    bool minor;
    bool major7 = false; // a raised leading tone in minor (the major V)
};

inline std::vector<Chord> progression(const DJ::Key& key, unsigned seed)
{
    if (!key.isMinor) {
        switch (seed % 3) {
        case 0: return { { 0, false }, { 5, false }, { 7, false }, { 0, false } };   // I IV V I
        case 1: return { { 0, false }, { 9, true }, { 5, false }, { 7, false } };    // I vi IV V
        default: return { { 0, false }, { 7, false }, { 9, true }, { 5, false } };   // I V vi IV
        }
    }
    switch (seed % 3) {
    case 0: return { { 0, true }, { 5, true }, { 7, false }, { 0, true } };          // i iv V i
    case 1: return { { 0, true }, { 8, false }, { 5, true }, { 7, false } };         // i VI iv V
    default: return { { 0, true }, { 10, false }, { 8, false }, { 7, false } };      // i VII VI V
    }
}

} // namespace detail

inline Track make(const Song& song)
{
    using namespace detail;
    Track t;
    t.rate = song.rate;
    t.samples.assign(std::size_t(song.seconds * song.rate), 0.0);
    std::mt19937 random(song.seed * 7919u + 17u);
    std::normal_distribution<double> jitter(0, 0.002); // players are not machines
    const double beat = 60.0 / song.bpm;
    const int bars = int((song.seconds - song.start) / (4 * beat));
    const int breakFrom = song.breakdown ? song.introBars + (bars - song.introBars) / 2 : -1;
    const std::vector<Chord> chords = progression(song.key, song.seed);
    const int tonic = int(song.key.tonic);
    t.firstDrum = -1;

    for (int bar = 0; bar < bars; ++bar) {
        const double b0 = song.start + 4 * bar * beat;
        t.bars.push_back(b0);
        for (int k = 0; k < 4; ++k)
            t.beats.push_back(b0 + k * beat);
        const bool intro = bar < song.introBars;
        const bool inBreak = breakFrom >= 0 && bar >= breakFrom && bar < breakFrom + 4;
        const bool drums = song.pattern != Pattern::none && !inBreak;
        const bool fullDrums = drums && !intro;

        // Harmony: one chord a bar, a triad around middle C and the root in the bass.
        if (song.chords) {
            const Chord& c = chords[std::size_t(bar % int(chords.size()))];
            const int root = tonic + c.root;
            const int third = c.minor ? 3 : 4;
            const double len = 4 * beat;
            for (int note : { 0, third, 7 })
                tone(t.samples, song.rate, b0, len, midiHz(60 + ((root + note) % 12)), 0.05, 4, 3.0);
            // The bass: the root on one and three, the fifth on the "and" of four.
            const double bassNote = 36 + (root % 12);
            tone(t.samples, song.rate, b0, 1.5 * beat, midiHz(bassNote), 0.12, 3, 0.8);
            tone(t.samples, song.rate, b0 + 2 * beat, 1.4 * beat, midiHz(bassNote), 0.1, 3, 0.8);
            tone(t.samples, song.rate, b0 + 3.5 * beat, 0.45 * beat, midiHz(bassNote + 7), 0.08, 3, 0.5);
        }
        if (!drums)
            continue;

        auto at = [&](double beats) { return b0 + beats * beat + jitter(random); };
        auto hit = [&](double when) {
            if (t.firstDrum < 0)
                t.firstDrum = when;
        };
        // Hats (also in the intro).
        const double hatGain = intro ? 0.08 : 0.15;
        switch (song.pattern) {
        case Pattern::fourFloor:
            for (int k = 0; k < 4; ++k) {
                hat(t.samples, song.rate, at(k), 0.6 * hatGain, false, random);
                hat(t.samples, song.rate, at(k + 0.5), hatGain, true, random);
            }
            break;
        case Pattern::swing:
            for (int k = 0; k < 4; ++k) {
                hat(t.samples, song.rate, at(k), hatGain, false, random);
                hat(t.samples, song.rate, at(k + 2.0 / 3), 0.7 * hatGain, false, random);
            }
            break;
        case Pattern::shuffle:
            for (int k = 0; k < 4; ++k) {
                hat(t.samples, song.rate, at(k), hatGain, false, random);
                hat(t.samples, song.rate, at(k + 1.0 / 3), 0.4 * hatGain, false, random);
                hat(t.samples, song.rate, at(k + 2.0 / 3), 0.8 * hatGain, false, random);
            }
            break;
        case Pattern::broken:
            for (int k = 0; k < 16; ++k)
                hat(t.samples, song.rate, at(k * 0.25), (k % 2 ? 0.5 : 0.9) * hatGain, false, random);
            break;
        default:
            for (int k = 0; k < 8; ++k)
                hat(t.samples, song.rate, at(k * 0.5), (k % 2 ? 0.6 : 1.0) * hatGain, false, random);
            break;
        }
        if (!fullDrums)
            continue;
        // A crash on the first beat of every eight bars from the drums' entry.
        if ((bar - song.introBars) % 8 == 0)
            noise(t.samples, song.rate, b0, 1.5, 0.25, 0.6, 0.8, random);
        const bool fill = (bar - song.introBars) % 8 == 7;

        std::vector<double> kicks, snares;
        switch (song.pattern) {
        case Pattern::rock: kicks = { 0, 2 }; snares = { 1, 3 }; break;
        case Pattern::fourFloor: kicks = { 0, 1, 2, 3 }; snares = { 1, 3 }; break;
        case Pattern::halfTime: kicks = { 0 }; snares = { 2 }; break;
        case Pattern::swing: kicks = { 0, 1 + 2.0 / 3, 2 }; snares = { 1, 3 }; break;
        case Pattern::shuffle: kicks = { 0, 2, 2 + 2.0 / 3 }; snares = { 1, 3 }; break;
        case Pattern::broken: kicks = { 0, 1.5, 2.5 }; snares = { 1, 3 }; break;
        case Pattern::none: break;
        }
        if (fill)
            snares.insert(snares.end(), { 3.25, 3.5, 3.75 });
        for (double k : kicks) {
            const double when = at(k);
            kick(t.samples, song.rate, when, 0.8);
            hit(when);
        }
        for (double s : snares) {
            const double when = at(s);
            snare(t.samples, song.rate, when, s > 3.1 ? 0.3 : 0.45, random);
            hit(when);
        }
    }
    return t;
}

// `song` as a user's own track on disk: a stereo WAV whose right side plays
// its hats with the next seed.
inline void writeStereo(const QString& path, Song song)
{
    const Track left = make(song);
    ++song.seed;
    const Track right = make(song);
    Sound::write(Sound::Channels { left.samples, right.samples }, song.rate, Sound::Format::wav, path);
}

// Whether a found tempo is right: within 0.5 BPM of the true one, of its
// half or of its double.
inline bool tempoRight(double found, double truth)
{
    for (double f : { 0.5, 1.0, 2.0 })
        if (std::abs(found - truth * f) <= 0.5)
            return true;
    return false;
}

// The tempo bpm-tools hears in a file:
// `sox file -t raw -r 44100 -e float -c 1 - | bpm -m 70 -x 180`; 0 when it
// gives nothing.
inline double bpmToolsTempo(const QString& file)
{
    QProcess sox, bpm;
    sox.setStandardOutputProcess(&bpm);
    sox.start("sox", { file, "-t", "raw", "-r", "44100", "-e", "float", "-c", "1", "-" });
    bpm.start("bpm", { "-m", "70", "-x", "180" });
    sox.waitForFinished(-1);
    bpm.closeWriteChannel();
    bpm.waitForFinished(-1);
    return QString::fromUtf8(bpm.readAllStandardOutput()).trimmed().toDouble();
}

} // namespace DrumTracks
