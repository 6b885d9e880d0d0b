#pragma once
// The names of a folder held open, for the code that moves or removes a
// whole tree entry by entry. Any thread.
#include <string>
#include <vector>

namespace FolderNames {

// Appends the names in the folder open as `folder` (without "." and ".."),
// sorted, to `names`: 0 or the errno of a failed read (what was read before
// it is kept).
int of(int folder, std::vector<std::string>& names);

} // namespace FolderNames
