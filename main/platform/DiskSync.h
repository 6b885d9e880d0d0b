#pragma once
// The calls that put written bytes on the disk, each answering the system's
// error instead of dropping it. The kernel reports a failed write-back (an
// EIO from the device) once per open file: whichever sync sees it first must
// fail the write, or a later sync answers 0 and a broken file is taken for a
// whole one. Every writer of the application syncs through these.
//
// File systems that cannot sync (some pseudo and network ones) answer
// EINVAL or EROFS; the data is then as safe as they make it, and that counts
// as done. Any thread.
#include <functional>

#include <fcntl.h>

namespace DiskSync {

// fsync(2): 0 or the errno.
[[nodiscard]] int file(int fd);
// sync_file_range(2) over [from, from + count) with `flags`: 0 or the errno.
// A file that takes no range syncs (a pipe, a file system without it) answers 0.
[[nodiscard]] int range(int fd, off_t from, off_t count, unsigned flags);
// Syncs the folder's entries (after a rename or a file made in it): 0 or the errno.
[[nodiscard]] int folder(int folderFd);
// The folder at `path`: as folder(int), and the errno when it cannot be
// opened (it is gone, it is no folder), except that a folder we may enter
// but not read (EACCES) answers 0: there is nothing to sync it through.
[[nodiscard]] int folder(const char* path);

// For tests: called before each of the calls above with what it is about to
// sync; a non-zero answer is returned as that call's error and the call is
// not made (an empty function removes it). Lets a test act as a failing device.
enum class Call { file, range, folder };
void setFault(std::function<int(Call call, int fd, unsigned flags)> fault);

} // namespace DiskSync
