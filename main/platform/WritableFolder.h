#pragma once
// A folder a run is about to write into: made when missing, then proved
// writable by a file created there and removed again. The download run, the
// pipeline's download, master and video stages each ask it first, so a folder
// that cannot be written fails the run or stage at once, in one wording.
#include <QString>

#include <optional>

namespace WritableFolder {

// The hidden file that proves a folder can be written.
inline const QString testName = QStringLiteral(".veloran-write-test");

// Creates the folder (its parents too) and proves it can be written: the test
// file is created exclusively, never through a link, and removed again; a
// file or a link left under its name by a killed run is removed first (a link
// itself, never what it points to). Answers the error text ("Can't create
// the folder “…”: …", "Can't write into the folder “…”: …"), or nothing.
// Any thread.
[[nodiscard]] std::optional<QString> prepare(const QString& folder);

} // namespace WritableFolder
