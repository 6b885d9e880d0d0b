#pragma once
// Renaming that never replaces: what already lies at the new name, or appears
// there between a check and the rename, stays and the rename fails.
#include <QString>

namespace NoReplace {

// Renames `from` to `to` (files and folders alike, on one file system) with
// renameat2(RENAME_NOREPLACE); where the file system lacks the flag, a hard
// link and an unlink (files only). Answers 0, or the system's error number
// (EEXIST when `to` is taken). Any thread.
int rename(const QString& from, const QString& to);

} // namespace NoReplace
