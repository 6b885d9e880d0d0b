#pragma once
// Moves done in two renames by way of a hidden name (a change of letter case
// on a drive that ignores case, an installed tree set aside while the new one
// takes its name): a crash between the two leaves the file or folder under
// that hidden name, where the user would never find it. Each such move is
// noted in the user's settings before its first rename and forgotten after
// its last, and the next start finishes what a crash cut short. A name
// claimed by an exclusive create (an empty file or folder of ours that a
// rename then replaces, NoReplace) is noted too, so that a crash between the
// claim and the rename leaves no empty file at the user's name. Any thread.
//
// Every note names its folder as the folder held open resolves it (no link
// or ".." on the way, whatever path the caller spelt) with the folder's
// identity (device and inode), and carries the app's keyed mark
// (SafeWrite::keyedMark), so a note planted in the settings is not taken
// for one. The next start acts in that folder only: reached from the root
// without a link or ".." on the way, found to be the very folder noted, and
// only on the names a note of its kind may name (a temporary name of ours,
// SafeWrite; the hidden name of a tree set aside; an empty claim whose
// identity is the one recorded when it was made). A note whose folder is
// not there (a drive or a share that is not there yet) is kept for the
// start after; one whose folder is there but cannot be acted in (a link on
// the way now, another folder at its path) is kept and told.
#include <QString>
#include <QStringList>

#include <functional>

namespace PendingMoves {

// Each of these stores its note and answers its id for done() once the note
// is on the disk (a claim's: once it is written, so that it outlives a
// killed process). When it cannot be stored (the settings folder cannot be
// written) the id is empty and `error` holds the errno: the move must not
// start then.
//
// What is about to get the name `hidden` (a temporary name of ours) is to end
// at `to`, or back at `from` should that fail (both may be one path); the
// three in one folder. The key that marks our temporaries' names is on the
// disk first, or no note is stored.
[[nodiscard]] QString begin(const QString& hidden, const QString& to, const QString& from, int& error);
// The installed tree `name` is about to get the name `hidden` ("." + its
// name + "-old-" + a UUID, beside it) while its replacement takes `name`.
[[nodiscard]] QString setAside(const QString& hidden, const QString& name, int& error);
// The name `to` is about to be claimed by an exclusive create, for what is at
// `from` to be renamed onto it. Once made, the claim's identity is recorded
// with claimMade(): only a claim whose identity was recorded is ever
// cleared, so a crash before the create (the name held a user's empty file)
// clears nothing.
[[nodiscard]] QString claim(const QString& to, const QString& from, int& error);
// Records the identity of the claim noted as `id`, open as `fd` (a file or
// a folder): what the next start may clear. Where it cannot be recorded
// (the settings cannot be written), the claim is never cleared: nothing of
// the user's is lost, an empty file may stay.
void claimMade(const QString& id, int fd);

// Two temporaries about to take their names together (a mix and its cue
// sheet, SafeWrite::commitTogether), all in one folder: `first` (open as
// `firstFd`) is to replace `firstTarget`, the file it replaces kept by a
// swap (at `first`'s name then) or under the second name `aside`; then
// `second` (open as `secondFd`) replaces `secondTarget`. Noted, synced,
// before the first rename: the next start finishes a pair whose first file
// took its name (the second takes its own), and tells an old file that
// could not go back.
struct Pair {
    QString first, firstTarget, aside, second, secondTarget;
    int firstFd = -1, secondFd = -1;
};
[[nodiscard]] QString together(const Pair& pair, int& error);
// The words for a note that could not be stored for `error`: the settings
// folder it is kept in, then the system's words ("/home/u/.config/Veloran:
// Read-only file system").
QString unstored(int error);
// Forgets the note: the move is finished, or undone.
void done(const QString& id);

// The hidden names of the moves noted now (absolute paths): the sweep of
// leftovers leaves what has one of them.
QStringList hiddenPaths();

// Finishes the moves a crash cut short, and is called at start:
// - what still has its hidden name is renamed to `to`, else to `from`, never
//   replacing anything; a line for each that could take neither name, naming
//   where it is (the note is kept, and told again at the next start);
// - a tree set aside whose name its replacement holds is an update that
//   finished: `replaced`, when given, is called with the old tree's path,
//   and the note is forgotten;
// - an empty claim whose file still has its old name, and whose identity is
//   the one recorded when it was made, is removed, and a hidden copy of ours
//   meant for it is swept (SafeWrite::sweep()); claims go first, so a move
//   whose second step had claimed its name is put back at the same start;
// - a pair whose first file took its name is finished (the second takes
//   its own); where the second is gone, the first's old file goes back to
//   its name, else it is told as a move's is;
// - a note whose hidden name holds nothing any more while its other names
//   are there is forgotten; one with nothing of it there, or whose folder
//   is not there, is kept silently; one whose folder is there but not the
//   one noted (or reached only through a link now) is kept and told.
[[nodiscard]] QStringList recover(const std::function<void(const QString& hidden)>& replaced = {});

} // namespace PendingMoves
