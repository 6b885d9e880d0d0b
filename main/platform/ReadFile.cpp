#include "platform/ReadFile.h"

#include "platform/SystemError.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ReadFile {

QString Result::error() const
{
    switch (kind) {
    case Kind::read: return {};
    case Kind::missing: return SystemError::describe(ENOENT);
    case Kind::notRegular: return code == EISDIR ? SystemError::describe(EISDIR) : QStringLiteral("not a regular file");
    case Kind::tooLarge: return QStringLiteral("too large to be read");
    case Kind::failed: return SystemError::describe(code ? code : EIO);
    }
    return {};
}

Result regular(const QString& path, qint64 maxBytes, Links links)
{
    Result out;
    if (path.isEmpty()) {
        out.kind = Result::Kind::missing;
        return out;
    }
    const QByteArray local = QFile::encodeName(path);
    // A look at the name first, so a device is never even opened; the open
    // below cannot wait or follow either, and what it opened is looked at
    // again (the name may have changed in between).
    const bool follow = links == Links::follow;
    struct stat named{};
    if ((follow ? ::stat(local.constData(), &named) : ::lstat(local.constData(), &named)) == 0 && !S_ISREG(named.st_mode)) {
        out.kind = Result::Kind::notRegular;
        out.code = S_ISDIR(named.st_mode) ? EISDIR : 0;
        return out;
    }
    // O_NONBLOCK: opening a pipe with no writer, or a device, never waits.
    // O_NOFOLLOW: a link at the name fails the open (ELOOP) instead of being
    // followed (unless links are followed).
    const int fd = ::open(local.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const int err = errno;
        out.kind = err == ENOENT || err == ENOTDIR ? Result::Kind::missing
                 : err == ELOOP || err == ENXIO   ? Result::Kind::notRegular
                                                  : Result::Kind::failed;
        out.code = out.kind == Result::Kind::notRegular ? 0 : err;
        return out;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        out.code = errno;
        ::close(fd);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        out.kind = Result::Kind::notRegular;
        out.code = S_ISDIR(st.st_mode) ? EISDIR : 0;
        return out;
    }
    if (st.st_size > maxBytes) {
        ::close(fd);
        out.kind = Result::Kind::tooLarge;
        return out;
    }
    // What the size promised and one byte more, so a file that grew past
    // the limit meanwhile shows it.
    QByteArray bytes;
    bytes.resize(qsizetype(st.st_size) + 1);
    qsizetype got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > maxBytes)
                break;
            bytes.resize(std::min<qint64>(maxBytes + 1, qint64(got) * 2 + 4096));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.code = errno;
            ::close(fd);
            return out;
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    if (got > maxBytes) {
        out.kind = Result::Kind::tooLarge;
        return out;
    }
    bytes.truncate(got);
    out.bytes = std::move(bytes);
    out.kind = Result::Kind::read;
    return out;
}

} // namespace ReadFile
