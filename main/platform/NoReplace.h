#pragma once
// Renaming that never replaces: what already lies at the new name, or appears
// there between a check and the rename, stays and the rename fails.
#include <QString>

#include <fcntl.h>

namespace NoReplace {

// Renames `from` to `to` (files and folders alike, on one file system) with
// renameat2(RENAME_NOREPLACE); where the file system lacks the flag, a hard
// link and an unlink (files only). Answers 0, or the system's error number
// (EEXIST when `to` is taken). Any thread.
int rename(const QString& from, const QString& to);
// The same with each name taken in a folder held open (`fromFolder`,
// `toFolder`; AT_FDCWD for the working folder), so the rename acts in the
// folders that were opened even when a name above them changes meanwhile.
int renameAt(int fromFolder, const char* from, int toFolder, const char* to);

// Whether the name `name` in `folder` (not followed when a link) is the very
// file or folder open as `fd`: after a rename, whether the rename moved ours.
bool isHeld(int folder, const char* name, int fd);

} // namespace NoReplace
