/*
 * Turns a set into a plain-text cue sheet. The set overload works out each entry's start from the
 * moves and looks up its marks by title, then passes the entries to the entry overload. That
 * overload writes the header, a blank line, and one numbered line per entry.
 */
#include "dj/Cue.h"

#include "dj/SetOrder.h"

#include <QStringList>

#include <cmath>

namespace DJ {

namespace {

QString startText(double seconds)
{
    // A non-finite or negative time shows as 0:00; 125.7 seconds truncates to 125, which is
    // written as 2:05.
    const auto whole = std::int64_t(std::isfinite(seconds) && seconds > 0 ? std::floor(seconds) : 0.0);
    return QString::number(whole / 60) + ':' + QString::number(whole % 60).rightJustified(2, '0');
}

} // namespace

QString cueSheet(const std::vector<CueEntry>& entries, double bpm)
{
    QStringList lines;
    lines << QStringLiteral("Veloran DJ Mix");
    lines << QString::number(entries.size()) + QStringLiteral(" tracks · around ") + tempoText(bpm)
                 + QStringLiteral(" BPM");
    lines << QString();
    int position = 0;
    for (const CueEntry& entry : entries) {
        ++position;
        // The Camelot code shown is the key as played, so a shifted entry shows its moved key and
        // names the key as read in its suffix.
        const Key played = entry.shift != 0 ? entry.track.key.shifted(entry.shift) : entry.track.key;
        QString suffix;
        if (entry.unmatched)
            suffix += QStringLiteral("  (tempo not matched)");
        // %+d keeps the sign, so a shift of -1 reads "(-1 semitone" and a shift of +2 reads "(+2
        // semitones".
        if (entry.shift != 0)
            suffix += QString::asprintf("  (%+d semitone", entry.shift)
                      + (std::abs(entry.shift) == 1 ? QString() : QStringLiteral("s"))
                      + QStringLiteral(", from ") + entry.track.key.camelot() + ')';
        lines << QString::number(position).rightJustified(2, '0') + QStringLiteral(". ") + entry.track.title
                     + QStringLiteral("  [") + played.camelot() + QStringLiteral(" · ")
                     + tempoText(entry.track.bpm) + QStringLiteral(" BPM]  ") + startText(entry.start) + suffix;
    }
    return lines.join('\n');
}

QString cueSheet(const std::vector<Analysis>& set, const std::vector<Move>& moves, double bpm,
                 const QSet<QString>& unmatched, const QHash<QString, int>& shifted)
{
    std::vector<CueEntry> entries;
    entries.reserve(set.size());
    double start = 0;
    for (std::size_t k = 0; k < set.size(); ++k) {
        // Past the last move, start keeps the value of the entry before.
        if (k >= 1 && k <= moves.size())
            start = moves[k - 1].atSeconds;
        entries.push_back({set[k], start, unmatched.contains(set[k].title), shifted.value(set[k].title, 0)});
    }
    return cueSheet(entries, bpm);
}

} // namespace DJ
