#pragma once
// Renaming that never replaces: what already lies at the new name, or appears
// there between a check and the rename, stays and the rename fails.
#include <QString>

#include <functional>

#include <fcntl.h>

namespace NoReplace {

// Renames `from` to `to` (files and folders alike, on one file system),
// never replacing. Answers 0, or the system's error number (EEXIST when `to`
// is taken). Any thread.
//
// Each step is the strongest the file system offers:
// - renameat2(RENAME_NOREPLACE);
// - where the flag is refused (FUSE, NFS, some SMB shares), a file (anything
//   but a folder) gets a hard link at `to`, then loses its name at `from` (a link
//   never replaces either);
// - where links are refused too (exFAT and FAT through FUSE), the name `to`
//   is claimed by an exclusive create (an empty file of ours, made only where
//   nothing is), and the file is renamed onto that claim once the name is
//   seen to hold the very file created. Only a racer that swaps the claim in
//   the moment between that look and the rename can lose its file there; a
//   crash in that moment leaves the empty claim at `to`, noted before it was
//   made (PendingMoves), and the next start removes it;
// - a folder without the flag is renamed over an empty folder made at `to`
//   to claim the name (exclusively: EEXIST when taken), which a rename
//   replaces only while it is still empty; the folder moves whole in that
//   one step. That claim is noted as a file's is.
//
// A change of letter case only ("Song.wav" to "song.wav") on a file system
// that ignores case, where `to` finds `from` itself, renames that one entry;
// where the file system keeps the old case for such a rename (FAT and exFAT
// in the kernel), it goes by way of a hidden name of ours, noted first
// (PendingMoves): when the note cannot be stored, nothing moves and the
// answer is why.
[[nodiscard]] int rename(const QString& from, const QString& to);
// As rename(); where it fails, `why` gets the words for it: the system's,
// or, where the move could not be noted first (the settings folder cannot be
// written), the settings folder and why (PendingMoves::unstored()), since
// it is that folder and not the file that refused.
[[nodiscard]] int rename(const QString& from, const QString& to, QString* why);
// The same with each name taken in a folder held open (`fromFolder`,
// `toFolder`; AT_FDCWD for the working folder), so the rename acts in the
// folders that were opened even when a name above them changes meanwhile.
[[nodiscard]] int renameAt(int fromFolder, const char* from, int toFolder, const char* to);

// Whether the name `to` is taken by `from` itself and by nothing else: the
// one entry, found under another letter case on a file system that ignores
// case (what rename() then renames).
bool isOnlyTheCase(const QString& from, const QString& to);

// The absolute path of `name` taken in the held `folder` (AT_FDCWD for the
// working folder), through the folder's entry in /proc: the path it has
// now, with no link on the way.
QString pathOf(int folder, const char* name);

// Whether the name `name` in `folder` (not followed when a link) is the very
// file or folder open as `fd`: after a rename, whether the rename moved ours.
bool isHeld(int folder, const char* name, int fd);

// Swaps the names `a` and `b` (renameat2 with RENAME_EXCHANGE): 0 or the
// errno. Where the file system has no swap the errno is one of
// flagRefusedBy()'s.
[[nodiscard]] int swap(int aFolder, const char* a, int bFolder, const char* b);
// Gives the file `from` (never a folder) the second name `to`, never
// replacing (linkat, links not followed): 0 or the errno. Where the file
// system has no hard links the errno is one of linksRefused()'s.
[[nodiscard]] int link(int fromFolder, const char* from, int toFolder, const char* to);
// Whether `error`, from a rename with a flag, from swap() or from link(), says that the
// file system has no such step (rather than that this one failed).
bool flagRefusedBy(int error);
bool linksRefusedBy(int error);

// For tests: while on, renameat2 is not asked and the flag counts as refused
// (EINVAL), as a file system without it answers. Lets a test take the paths
// such a file system takes.
void setFlagRefused(bool refused);
// For tests: while on, link() is not asked and counts as refused (EPERM, as
// the kernel answers for a file system without hard links).
void setLinksRefused(bool refused);
// For tests: while on, swap() is not asked and counts as refused (EINVAL).
void setSwapRefused(bool refused);
// For tests: called with the path of a name claimed by an exclusive create
// (a file or a folder), right after it is made and before anything is
// renamed onto it (an empty function removes it). Lets a test end the
// process in that moment, as a crash would.
void setClaimedHook(std::function<void(const QString& path)> hook);
// For tests: while on, a rename that changes only the letter case of a name
// on a file system that ignores case does nothing, as the kernel's FAT and
// exFAT drivers do.
void setCaseKept(bool kept);

} // namespace NoReplace
