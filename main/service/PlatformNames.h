#pragma once
// The names of the sixteen mastering targets, in the order the pickers list
// them, and the form a name takes inside a file name. The index needs them
// to recognise mastered copies and the mastering tools need them to name
// their output, so they live here, below both.
#include <QString>
#include <QStringList>

namespace PlatformNames {

// "Spotify", "SoundCloud", … "Broadcast (ATSC A/85)": sixteen names, fixed order.
const QStringList& all();

// True when the text is exactly one of the sixteen names.
bool contains(const QString& name);

// The name as it may appear inside a file name: every "/" (which would
// separate folders) becomes "_", the same stand-in the safe file names use.
// "YouTube / YouTube Music" → "YouTube _ YouTube Music",
// "Broadcast (ATSC A/85)" → "Broadcast (ATSC A_85)"; other names are unchanged.
QString fileNameForm(const QString& name);

// The name of a mastered copy: stem + " (" + file-name form + ")." + extension.
// The extension is given without its dot ("wav").
QString masteredFileName(const QString& stem, const QString& name, const QString& extension);

// When a file stem ends with " (" + name + ")" for one of the sixteen names,
// in either its own or its file-name form, the stem before that mark with
// spaces and tabs trimmed from both ends; otherwise nothing.
// "Song (Spotify)" → "Song"; "Song (Broadcast (ATSC A_85))" → "Song";
// "Song (Live)" → nothing.
bool stripSuffix(const QString& stem, QString* before);

} // namespace PlatformNames
