#pragma once
// Moves done in two renames by way of a hidden name (a change of letter case
// on a drive that ignores case, an installed tree set aside while the new one
// takes its name): a crash between the two leaves the file or folder under
// that hidden name, where the user would never find it. Each such move is
// noted in the user's settings before its first rename and forgotten after
// its last, and the next start finishes what a crash cut short. Any thread.
#include <QString>
#include <QStringList>

namespace PendingMoves {

// Notes that what is about to get the name `hidden` is to end at `to`, or
// back at `from` should that fail (both may be one path). Answers the note's
// id for done(); the note is on the disk before this returns.
QString begin(const QString& hidden, const QString& to, const QString& from);
// Forgets the note: the move is finished, or undone.
void done(const QString& id);

// Finishes the moves a crash cut short: whatever still has its hidden name
// is renamed to `to`, else to `from`, never replacing anything. Answers a
// line for each that could take neither name, naming where it is; a note
// whose hidden name holds nothing any more is forgotten. Called at start.
QStringList recover();

} // namespace PendingMoves
