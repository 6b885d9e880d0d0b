#pragma once
// The records of the DJ engine: the musical key with its Camelot code, the
// beat grid and analysis of one track, one transition and the result of a
// render, the mix settings, the set orderings, the engine's failures and the
// analysis hop.
//
// Every record is a plain value, copied on assignment and free to cross
// threads.
#include "audio/AudioFile.h"
#include "mastering/Master.h"
#include "platform/DescribedFailure.h"
#include "platform/StopToken.h"

#include <QHashFunctions>
#include <QString>
#include <QUrl>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

namespace DJ {

// Samples of 44.1 kHz audio between two frames of the onset envelope (the
// analysis hears every rate at one analysis rate, so the frames are 11.6 ms
// apart whatever the file's rate).
inline constexpr int hop = 512;

// A musical key. Every key the engine makes has a tonic in 0...11; name and
// camelot must not be asked of any other.
struct Key {
    std::int64_t tonic = 0; // pitch class of the root: 0 = C, 1 = C♯, ... 11 = B
    bool isMinor = false;

    // The twelve root names in tonic order, with ♯ (U+266F) and ♭ (U+266D).
    static const std::array<QString, 12>& names();

    // "C major", "F♯ minor".
    QString name() const;
    // The Camelot code: 1A to 12A for minor keys, 1B to 12B for major ones.
    QString camelot() const;
    // The number of the Camelot code (1...12).
    int camelotNumber() const;
    // Steps between the two codes around the wheel (0...6), plus 1 when
    // exactly one of the two keys is minor: 0...7, symmetric. Keys 0 or 1
    // apart are compatible.
    int distance(const Key& other) const;
    bool isCompatible(const Key& other) const { return distance(other) <= 1; }
    // The key moved by n semitones (either way, any size), mode kept.
    Key shifted(std::int64_t semitones) const;
    // The whole number of semitones by which playing at `ratio` times the
    // speed moves pitch: 12 × log2(ratio), rounded half away from zero; 0 when
    // the ratio is not a finite number above 0.
    static int semitones(double ratio);

    bool operator==(const Key&) const = default;
};

// The beat grid of one track. Times in seconds from the start of the track.
struct Grid {
    double bpm = 120;
    double phase = 0;   // the first beat
    int downbeat = 0;   // 0...3: which beat of each four, from the first, starts a bar
    double cueIn = 0;   // where the onset strength first rises above a tenth of its peak

    double beatSeconds() const { return 60.0 / bpm; }
    double barSeconds() const { return 4.0 * beatSeconds(); }
    // The first bar start at or after cueIn.
    double firstBar() const;

    bool operator==(const Grid&) const = default;
};

// What the engine knows of one track.
struct Analysis {
    QUrl url;              // the audio file
    QString title;
    double bpm = 120;      // analysed tempo (the grid's refined tempo)
    Key key;               // detected key; in a set matched like records, the key it sounds in
    double energy = 0;     // 0...1, loudness-based
    double duration = 0;   // seconds of decoded audio
    Grid grid;
    double playedBPM = 0;  // tempo when matched like records (asMixed); 0 until then

    Analysis() = default;
    // The fields in order; the grid and the played tempo may be left out.
    Analysis(QUrl file, QString name, double tempo, Key detected, double level, double seconds, Grid beats = Grid(),
             double played = 0)
        : url(std::move(file)), title(std::move(name)), bpm(tempo), key(detected), energy(level), duration(seconds),
          grid(beats), playedBPM(played)
    {
    }

    bool operator==(const Analysis&) const = default;
};

// One transition of a rendered mix.
struct Move {
    QString from;          // title of the outgoing track
    QString to;            // title of the incoming track
    double atSeconds = 0;  // where it stands in the mix
    QString keyMove;       // "8A → 9A"
    double tempoChange = 0; // incoming bpm minus outgoing bpm (analysed tempos)

    bool operator==(const Move&) const = default;
};

// The result of a render.
struct Mix {
    QUrl url;              // the written mix
    QUrl cue;              // its cue sheet
    std::vector<Move> moves;
    double duration = 0;   // seconds
    double bpm = 0;        // the set's median tempo

    bool operator==(const Mix&) const = default;
};

// The options of one render.
struct MixSettings {
    double crossfade = 8.0;       // seconds per blend
    bool matchTempo = true;
    bool filterSweep = true;
    bool levelMatch = true;
    double levelTarget = -14.0;   // LUFS
    bool fadeEdges = true;
    bool beatMatch = true;
    Master::Watermark watermark;  // off
    double maxStretch = 0.06;     // largest tempo change of one track, as a fraction
    int keyNudge = 0;             // largest pitch shift into a compatible key, semitones; 0 = off
    bool preservePitch = true;    // false: tempo changes like a record's, keys move with it
    Sound::Format format = Sound::Format::wav;

    MixSettings() = default;
    // All twelve fields in order.
    MixSettings(double blend, bool tempos, bool sweep, bool levels, double lufs, bool edges, bool beats,
                Master::Watermark tag, double stretch, int nudge, bool keepPitch, Sound::Format output);
    // The same without a watermark (switched off).
    MixSettings(double blend, bool tempos, bool sweep, bool levels, double lufs, bool edges, bool beats,
                double stretch, int nudge, bool keepPitch, Sound::Format output);

    bool operator==(const MixSettings&) const = default;
};

// How a set is put in order; the raw values are the pane's menu tags.
enum class Ordering { energyArc = 0, keyJourney = 1, shuffle = 2, asListed = 3 };

const std::array<Ordering, 4>& allOrderings();
int rawValue(Ordering ordering);
// The ordering of that raw value, none for any other.
std::optional<Ordering> orderingFromRawValue(int raw);
// Orderings serve as keys of QHash and QSet.
inline size_t qHash(Ordering ordering, size_t seed = 0) noexcept { return ::qHash(int(ordering), seed); }

// The engine's failures, each with a fixed English description. A stop is
// no failure: the engine throws Stopped (platform/StopToken.h) for it.
class Failure : public DescribedFailure {
public:
    enum class Kind { unreadable, empty };

    // name + " could not be read as audio."
    static Failure unreadable(const QString& name);
    // "There are no tracks to mix."
    static Failure empty();

    Kind kind() const { return m_kind; }
    // The file name an unreadable failure carries; empty for the others.
    const QString& name() const { return m_name; }
    QString description() const override;
    QString fileName() const override { return m_name; }
    const char* what() const noexcept override { return m_what.constData(); }

    bool operator==(const Failure& other) const { return m_kind == other.m_kind && m_name == other.m_name; }

private:
    Failure(Kind kind, QString name);

    Kind m_kind;
    QString m_name;
    QByteArray m_what;
};

} // namespace DJ
