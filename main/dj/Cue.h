#pragma once
// The cue sheet written beside every mix: a header with the track count and
// the mix's tempo, then one line per track with its Camelot code as played,
// its tempo, where it starts in the mix and its marks (tempo not matched,
// pitch shifted).
//
// Plain text, lines joined by a single line feed with none after the last.
// Pure functions; any thread.
#include "dj/Records.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <vector>

namespace DJ {

// One line of the sheet: the track as the set carries it and the marks the
// render gave this very entry.
struct CueEntry {
    Analysis track;
    double start = 0;       // seconds into the mix
    bool unmatched = false; // its tempo could not be brought to the mix's
    int shift = 0;          // semitones its pitch was moved (0: none)
};

// The sheet of these entries, in this order, around `bpm`. The header counts
// the entries ("1 tracks" for one: the word stays). Starts are truncated to
// whole seconds and shown as minutes:seconds, minutes never wrapped into hours.
QString cueSheet(const std::vector<CueEntry>& entries, double bpm);

// The sheet of a whole set from its moves: entry 0 starts at 0, entry k at
// move k - 1 (or where the entry before starts, past the last move); marks
// are looked up by title, so entries of one title share them.
QString cueSheet(const std::vector<Analysis>& set, const std::vector<Move>& moves, double bpm,
                 const QSet<QString>& unmatched = {}, const QHash<QString, int>& shifted = {});

} // namespace DJ
