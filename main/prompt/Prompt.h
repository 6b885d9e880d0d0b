#pragma once
// The prompt generator: song prompts (a style line and an idea line) drawn
// from a fixed crate of recording scenes under up to five user locks.
//
// Everything here is a pure function of its arguments, the constant crate and
// the random draws it is given; nothing holds state. The crate and the two
// fixed vocabularies are built once on first use (thread-safe) and read-only
// afterwards, so every function may be called from any thread.
//
// Texts compare as plain strings after Unicode normalisation form C: case,
// spaces, accents and the en dash of the tempo bands all count.
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace Prompt {

// One row of the crate.
struct Scene {
    QString id;     // lower-case words joined by hyphens
    QString family; // one of the 14 families
    QString place;  // where and how the record was cut
    QString year;   // four digits
    QStringList genres;
    qint64 bpmLow = 0; // the tempos the scene allows, both ends included
    qint64 bpmHigh = 0;
    QStringList keys;
    QStringList moods;
    QStringList voices;
    QStringList details;
    QStringList motions;
    QStringList subjects;
};

// The user's locks: an absent value is left to chance, a present one pinned.
struct Locks {
    std::optional<QString> genre;
    std::optional<QString> mood;
    std::optional<QString> era;   // a decade label such as "1980s"
    std::optional<QString> voice; // one of voiceKinds()
    std::optional<QString> tempo; // one of tempos()

    bool isEmpty() const { return count() == 0; }
    int count() const;
    friend bool operator==(const Locks&, const Locks&) = default;
};

// One generated prompt.
struct Result {
    QString style;
    QString idea;          // may be empty
    QSet<QString> bent;    // locks that had to be dropped: "genre", "era", "voice", "mood", "tempo"
    Locks locks;           // the values this prompt used, in the form of lock values

    // The style alone when the idea is empty, else style, a blank line, idea.
    QString full() const;
    friend bool operator==(const Result&, const Result&) = default;
};

// "female voice", "male voice", "several voices", "spoken or rapped",
// "a single voice", "no voice".
const QStringList& voiceKinds();
// "under 90 BPM", "90–120 BPM", "120–140 BPM", "over 140 BPM" (en dashes).
const QStringList& tempos();

// Sorts a free-text voice description into one of voiceKinds() by keyword.
QString kindOfVoice(const QString& description);
// "1986" → "1980s": the first four characters read as a whole number (an
// optional sign, then digits), divided by ten toward zero, times ten, "s".
// Empty text, or a start that does not read as a number, comes back unchanged.
QString decadeOf(const QString& year);
// The tempo band of a BPM value; each boundary belongs to the band above.
QString tempoBand(qint64 bpm);

// The 106 scenes in crate order.
const QList<Scene>& crate();
// Every genre, mood or voice description of the crate once, sorted by Unicode
// code point after normalisation form C. Computed afresh on every call.
QStringList genres();
QStringList moods();
QStringList voices();
// Every decade label of the crate once, in time order.
QStringList eras();
// The family of the first scene in crate order that lists exactly `genre`.
std::optional<QString> familyOfGenre(const QString& genre);

// The lock filter: the scenes that satisfy the locks, tried in the order
// genre, era, voice, mood, tempo; a lock that would leave no scene is dropped
// and named in `bent`, in the order dropped. `scenes` is never empty.
struct Candidates {
    QList<Scene> scenes;
    QStringList bent;
};
Candidates candidatesAndBends(const Locks& locks);
QList<Scene> candidates(const Locks& locks);

// How many different prompts the crate can yield (no locks), in 64 bits.
qint64 combinations();

// A random source: each call returns the next draw, meant to lie in [0, 1).
using Source = std::function<double()>;
// A raw tempo source: an integer from `low` to `high`, both included.
using TempoSource = std::function<qint64(qint64 low, qint64 high)>;

// A uniform draw in [0, 1) from the system generator.
double systemDraw();
// A uniform integer in [low, high] from the system generator.
qint64 systemTempo(qint64 low, qint64 high);

// The element index the pick rule gives for draw `r` over `n` > 0 elements:
// r × n with the fraction dropped, kept within 0 … n − 1. A NaN draw picks the
// first element; infinities clamp to the ends.
qsizetype pickIndex(double r, qsizetype n);

// One prompt under `locks`, drawing every choice from `source` (the system
// generator when empty) and steering away from the `avoiding` families when
// any candidate is left. `rawTempo` replaces the system generator's raw tempo
// draw (for tests; empty in the program).
Result make(const Locks& locks = {}, const Source& source = {}, const QSet<QString>& avoiding = {},
            const TempoSource& rawTempo = {});

// The part of make() after the scene is drawn: every other choice drawn from
// `source` in make's order (genre, mood, voice, motion, key, subject, two
// details, tempo, template, opening), `bent` passed through to the result.
Result compose(const Scene& scene, const Locks& locks, const QSet<QString>& bent = {}, const Source& source = {},
               const TempoSource& rawTempo = {});

// Up to `n` prompts with different full texts, avoiding the families of the
// last two accepted; at most 14 × n attempts. A count of 0 or less gives none.
QList<Result> batch(qint64 n, const Locks& locks);

} // namespace Prompt
