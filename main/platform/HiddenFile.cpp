/*
 * Writes bytes to a new, randomly named hidden file in a folder through plain POSIX calls. It
 * retries interrupted and partial writes, then returns either the path or the system's error text.
 * If a write or the close fails, the file is removed.
 */
#include "platform/HiddenFile.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace HiddenFile {

Written write(const QString& folder, const QByteArray& bytes)
{
    const QString path = QDir(folder).filePath(
        QStringLiteral(".veloran-%1.writing").arg(QRandomGenerator::global()->generate64(), 16, 16, QChar('0')));
    // Plain system calls, so a failure keeps the system's own words.
    const QByteArray local = QFile::encodeName(path);
    const int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return { {}, QString::fromLocal8Bit(std::strerror(errno)) };
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    int failure = 0;
    while (left > 0 && failure == 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        // A partial write advances data and left, and the loop continues; an EINTR or a zero count
        // simply loops again.
        if (written < 0 && errno != EINTR)
            failure = errno;
        else if (written > 0) {
            data += written;
            left -= written;
        }
    }
    // An EINTR from close() is not taken as a failure, and an earlier write error is kept over a
    // close error.
    if (::close(fd) != 0 && failure == 0 && errno != EINTR)
        failure = errno;
    if (failure != 0) {
        ::unlink(local.constData());
        return { {}, QString::fromLocal8Bit(std::strerror(failure)) };
    }
    return { path, {} };
}

} // namespace HiddenFile
