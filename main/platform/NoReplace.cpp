#include "platform/NoReplace.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace NoReplace {

int rename(const QString& from, const QString& to)
{
    const QByteArray a = QFile::encodeName(from), b = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    int error = errno;
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        // No flag on this file system: a hard link never replaces either.
        if (::link(a.constData(), b.constData()) == 0) {
            if (::unlink(a.constData()) == 0)
                return 0;
            error = errno;
            ::unlink(b.constData());
        } else {
            error = errno;
        }
    }
    return error;
}

} // namespace NoReplace
