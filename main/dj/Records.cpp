/*
 * Works out keys on the Camelot wheel, the grid's first bar, the settings constructors, the
 * ordering lookups and the failure texts. Each table lookup first passes the tonic through
 * pitchClass, so a negative or large tonic still reads the tables in range. Failure builds its
 * what() bytes once, in its constructor, so the pointer what() returns lasts as long as the
 * failure does.
 */
#include "dj/Records.h"

#include <cmath>
#include <cstdlib>

namespace DJ {

namespace {

// Camelot number of each major key, by tonic (the circle of fifths).
constexpr std::array<int, 12> majorCamelot { 8, 3, 10, 5, 12, 7, 2, 9, 4, 11, 6, 1 };

// A tonic brought into 0...11, so that no table is ever read out of range.
std::size_t pitchClass(std::int64_t tonic)
{
    // In C++ the remainder keeps the dividend's sign: -1 % 12 is -1, and adding 12 gives 11.
    const std::int64_t r = tonic % 12;
    return std::size_t(r < 0 ? r + 12 : r);
}

} // namespace

// ---- Key ----------------------------------------------------------------------

const std::array<QString, 12>& Key::names()
{
    static const std::array<QString, 12> table {
        QStringLiteral("C"), QStringLiteral("C\u266F"), QStringLiteral("D"), QStringLiteral("E\u266D"),
        QStringLiteral("E"), QStringLiteral("F"), QStringLiteral("F\u266F"), QStringLiteral("G"),
        QStringLiteral("A\u266D"), QStringLiteral("A"), QStringLiteral("B\u266D"), QStringLiteral("B"),
    };
    return table;
}

QString Key::name() const
{
    return names()[pitchClass(tonic)] + (isMinor ? QStringLiteral(" minor") : QStringLiteral(" major"));
}

int Key::camelotNumber() const
{
    // A minor key takes the number of its relative major, three semitones up.
    return majorCamelot[pitchClass(isMinor ? pitchClass(tonic) + 3 : pitchClass(tonic))];
}

QString Key::camelot() const
{
    return QString::number(camelotNumber()) + (isMinor ? QLatin1Char('A') : QLatin1Char('B'));
}

int Key::distance(const Key& other) const
{
    // Codes 1 and 12 differ by 11, which is 1 step around the wheel. So 8A to 9B is 1 step plus 1
    // for the mode change, a distance of 2, and the two keys are not compatible.
    const int d = std::abs(camelotNumber() - other.camelotNumber());
    return std::min(d, 12 - d) + (isMinor != other.isMinor ? 1 : 0);
}

Key Key::shifted(std::int64_t semitones) const
{
    // Reduced first, so that no sum can overflow.
    return Key { std::int64_t(pitchClass(std::int64_t(pitchClass(tonic)) + semitones % 12)), isMinor };
}

int Key::semitones(double ratio)
{
    // The test !(ratio > 0) also rejects NaN.
    if (!(ratio > 0) || !std::isfinite(ratio))
        return 0;
    // |12 × log2(r)| stays below 13 000 for every finite positive double.
    return int(std::round(12.0 * std::log2(ratio)));
}

// ---- Grid ---------------------------------------------------------------------

double Grid::firstBar() const
{
    // At 120 bpm a beat is 0.5 s and a bar is 2 s. With phase 0.1 and downbeat 1, t is 0.6; with
    // cueIn 3.0 the code adds ceil(2.4 / 2) = 2 bars, giving 4.6.
    const double t = phase + downbeat * beatSeconds();
    if (t < cueIn)
        return t + barSeconds() * std::ceil((cueIn - t) / barSeconds());
    return t;
}

// ---- MixSettings ----------------------------------------------------------------

MixSettings::MixSettings(double blend, bool tempos, bool sweep, bool levels, double lufs, bool edges, bool beats,
                         Master::Watermark tag, double stretch, int nudge, bool keepPitch, Sound::Format output)
    : crossfade(blend)
    , matchTempo(tempos)
    , filterSweep(sweep)
    , levelMatch(levels)
    , levelTarget(lufs)
    , fadeEdges(edges)
    , beatMatch(beats)
    , watermark(std::move(tag))
    , maxStretch(stretch)
    , keyNudge(nudge)
    , preservePitch(keepPitch)
    , format(output)
{
}

MixSettings::MixSettings(double blend, bool tempos, bool sweep, bool levels, double lufs, bool edges, bool beats,
                         double stretch, int nudge, bool keepPitch, Sound::Format output)
    : MixSettings(blend, tempos, sweep, levels, lufs, edges, beats, Master::Watermark(), stretch, nudge, keepPitch,
                  output)
{
}

// ---- Ordering -------------------------------------------------------------------

const std::array<Ordering, 4>& allOrderings()
{
    static const std::array<Ordering, 4> all { Ordering::energyArc, Ordering::keyJourney,
                                               Ordering::shuffle, Ordering::asListed };
    return all;
}

int rawValue(Ordering ordering) { return int(ordering); }

std::optional<Ordering> orderingFromRawValue(int raw)
{
    // Any raw value outside 0...3 matches no ordering and falls through to none.
    for (Ordering o : allOrderings())
        if (int(o) == raw)
            return o;
    return std::nullopt;
}

// ---- Failure --------------------------------------------------------------------

Failure::Failure(Kind kind, QString name)
    : m_kind(kind)
    , m_name(std::move(name))
{
    // The bytes are kept in m_what so that what() can hand out a pointer that stays valid.
    m_what = description().toUtf8();
}

Failure Failure::unreadable(const QString& name) { return Failure(Kind::unreadable, name); }
Failure Failure::empty() { return Failure(Kind::empty, QString()); }

QString Failure::description() const
{
    switch (m_kind) {
    case Kind::unreadable:
        return m_name + QStringLiteral(" could not be read as audio.");
    case Kind::empty:
        return QStringLiteral("There are no tracks to mix.");
    }
    // This line is reached only for a Kind value outside the enum's two named cases.
    return QString();
}

} // namespace DJ
