#pragma once
// Renaming that never replaces: what already lies at the new name, or appears
// there between a check and the rename, stays and the rename fails.
#include <QString>

#include <fcntl.h>

namespace NoReplace {

// Renames `from` to `to` (files and folders alike, on one file system) with
// renameat2(RENAME_NOREPLACE). Answers 0, or the system's error number
// (EEXIST when `to` is taken). Any thread.
//
// Where the file system lacks the flag (some network and FUSE ones):
// - anything but a folder gets a hard link at `to`, then loses its name at
//   `from` (a link never replaces either);
// - a folder is made anew at `to` (exclusively: EEXIST when taken), what it
//   holds is moved in entry by entry the same way (subfolders alike), and the
//   emptied folder at `from` is removed; the new folder then takes the old
//   one's permission bits and dates. Its owner is whoever moves it. A failure
//   part way moves every entry back and removes the new folder again, so all
//   stays at `from` as it was.
int rename(const QString& from, const QString& to);
// The same with each name taken in a folder held open (`fromFolder`,
// `toFolder`; AT_FDCWD for the working folder), so the rename acts in the
// folders that were opened even when a name above them changes meanwhile.
int renameAt(int fromFolder, const char* from, int toFolder, const char* to);

// Whether the name `name` in `folder` (not followed when a link) is the very
// file or folder open as `fd`: after a rename, whether the rename moved ours.
bool isHeld(int folder, const char* name, int fd);

// For tests: while on, renameat2 is not asked and the flag counts as refused
// (EINVAL), as a file system without it answers. Lets a test take the paths
// such a file system takes.
void setFlagRefused(bool refused);

} // namespace NoReplace
