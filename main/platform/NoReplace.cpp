#include "platform/NoReplace.h"
#include "platform/FolderNames.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NoReplace {

namespace {

std::atomic<bool> flagRefused{false};

// What renameat2 answers where the file system lacks the flag.
bool refusesFlag(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// Whether the folder that is to hold the name `to` (in `toFolder`) is the
// folder `folder`, or lies inside it: a folder cannot be moved into itself.
bool holdsItself(int toFolder, const char* to, const struct stat& folder)
{
    std::string path(to);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/")
                                                                                            : path.substr(0, slash);
    int at = ::openat(toFolder, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool within = false;
    // Up through ".." to the top, where ".." is the folder itself.
    for (int depth = 0; at >= 0 && depth < 4096; ++depth) {
        struct stat here{};
        if (::fstat(at, &here) != 0)
            break;
        if (here.st_dev == folder.st_dev && here.st_ino == folder.st_ino) {
            within = true;
            break;
        }
        const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat above{};
        const bool top = up < 0 || ::fstat(up, &above) != 0
            || (above.st_dev == here.st_dev && above.st_ino == here.st_ino);
        ::close(at);
        at = up;
        if (top)
            break;
    }
    if (at >= 0)
        ::close(at);
    return within;
}

// The folder `from` moved to `to` without a rename of its own: a new folder
// made at `to` (never replacing), each entry moved in with renameAt, the
// emptied folder removed. On failure every entry moved goes back and the new
// folder is removed. 0 or the errno.
int moveFolder(int fromFolder, const char* from, int toFolder, const char* to)
{
    const int source = ::openat(fromFolder, from, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0)
        return errno;
    struct stat info{};
    if (::fstat(source, &info) != 0) {
        const int error = errno;
        ::close(source);
        return error;
    }
    if (holdsItself(toFolder, to, info)) {
        ::close(source);
        return EINVAL; // as rename answers
    }
    if (::mkdirat(toFolder, to, S_IRWXU) != 0) {
        const int error = errno; // EEXIST: the name is taken
        ::close(source);
        return error;
    }
    const int made = ::openat(toFolder, to, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (made < 0) {
        const int error = errno;
        ::unlinkat(toFolder, to, AT_REMOVEDIR);
        ::close(source);
        return error;
    }
    // A read-only folder of one's own is emptied with its owner's rights
    // (and has its bits back if it stays).
    const mode_t mode = info.st_mode & 07777;
    const bool opened
        = (mode & S_IRWXU) != S_IRWXU && info.st_uid == ::geteuid() && ::fchmod(source, mode | S_IRWXU) == 0;
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    std::vector<std::string> names;
    int error = FolderNames::of(source, names);
    std::size_t moved = 0;
    while (error == 0 && moved < names.size()) {
        error = renameAt(source, names[moved].c_str(), made, names[moved].c_str());
        if (error == 0)
            ++moved;
    }
    if (error == 0) {
        ::fchmod(made, mode);
        ::futimens(made, times);
        if (::unlinkat(fromFolder, from, AT_REMOVEDIR) == 0) {
            ::close(made);
            ::close(source);
            return 0;
        }
        error = errno; // something new in it meanwhile, or no right to remove it
        ::fchmod(made, S_IRWXU);
    }
    // Back as it was: what moved returns, the new folder goes.
    const bool changed = moved > 0;
    while (moved > 0) {
        --moved;
        renameAt(made, names[moved].c_str(), source, names[moved].c_str());
    }
    ::close(made);
    ::unlinkat(toFolder, to, AT_REMOVEDIR); // only while empty
    if (opened)
        ::fchmod(source, mode);
    if (changed)
        ::futimens(source, times);
    ::close(source);
    return error;
}

} // namespace

int rename(const QString& from, const QString& to)
{
    const QByteArray a = QFile::encodeName(from), b = QFile::encodeName(to);
    return renameAt(AT_FDCWD, a.constData(), AT_FDCWD, b.constData());
}

int renameAt(int fromFolder, const char* from, int toFolder, const char* to)
{
    int error = EINVAL;
    if (!flagRefused.load(std::memory_order_relaxed)) {
        if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0)
            return 0;
        error = errno;
    }
    if (!refusesFlag(error))
        return error;
    // No flag on this file system.
    struct stat info{};
    if (::fstatat(fromFolder, from, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (S_ISDIR(info.st_mode))
        return moveFolder(fromFolder, from, toFolder, to);
    // A hard link never replaces either.
    if (::linkat(fromFolder, from, toFolder, to, 0) != 0)
        return errno;
    if (::unlinkat(fromFolder, from, 0) == 0)
        return 0;
    error = errno;
    ::unlinkat(toFolder, to, 0);
    return error;
}

bool isHeld(int folder, const char* name, int fd)
{
    struct stat named{}, ours{};
    return fd >= 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &ours) == 0
        && (named.st_mode & S_IFMT) == (ours.st_mode & S_IFMT) && named.st_dev == ours.st_dev
        && named.st_ino == ours.st_ino;
}

void setFlagRefused(bool refused) { flagRefused.store(refused, std::memory_order_relaxed); }

} // namespace NoReplace
