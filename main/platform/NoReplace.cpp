#include "platform/NoReplace.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NoReplace {

int rename(const QString& from, const QString& to)
{
    const QByteArray a = QFile::encodeName(from), b = QFile::encodeName(to);
    return renameAt(AT_FDCWD, a.constData(), AT_FDCWD, b.constData());
}

int renameAt(int fromFolder, const char* from, int toFolder, const char* to)
{
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0)
        return 0;
    int error = errno;
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        // No flag on this file system: a hard link never replaces either.
        if (::linkat(fromFolder, from, toFolder, to, 0) == 0) {
            if (::unlinkat(fromFolder, from, 0) == 0)
                return 0;
            error = errno;
            ::unlinkat(toFolder, to, 0);
        } else {
            error = errno;
        }
    }
    return error;
}

bool isHeld(int folder, const char* name, int fd)
{
    struct stat named{}, ours{};
    return fd >= 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &ours) == 0
        && (named.st_mode & S_IFMT) == (ours.st_mode & S_IFMT) && named.st_dev == ours.st_dev
        && named.st_ino == ours.st_ino;
}

} // namespace NoReplace
