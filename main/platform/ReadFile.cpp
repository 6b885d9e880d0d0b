#include "platform/ReadFile.h"

#include "platform/SystemError.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace ReadFile {

QString describe(Result::Kind kind, int code)
{
    switch (kind) {
    case Result::Kind::read: return {};
    case Result::Kind::missing: return SystemError::describe(ENOENT);
    case Result::Kind::notRegular: return code == EISDIR ? SystemError::describe(EISDIR) : QStringLiteral("not a regular file");
    case Result::Kind::tooLarge: return QStringLiteral("too large to be read");
    case Result::Kind::failed: return SystemError::describe(code ? code : EIO);
    }
    return {};
}

QString Result::error() const { return describe(kind, code); }

Opened::~Opened()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Opened::Opened(Opened&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_kind(other.m_kind), m_code(other.m_code), m_status(other.m_status)
{
}

Opened& Opened::operator=(Opened&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_kind = other.m_kind;
        m_code = other.m_code;
        m_status = other.m_status;
    }
    return *this;
}

int Opened::release() { return std::exchange(m_fd, -1); }

Opened open(const QString& path, Links links)
{
    // An empty name is nothing (""), never the working folder.
    return openAt(AT_FDCWD, path.isEmpty() ? "" : QFile::encodeName(path).constData(), links);
}

Opened openAt(int folder, const char* name, Links links)
{
    Opened out;
    // A look at the name first, so a device is never even opened; the open
    // below cannot wait or follow either, and what it opened is looked at
    // again (the name may have changed in between).
    const bool follow = links == Links::follow;
    struct stat named {};
    if (::fstatat(folder, name, &named, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(named.st_mode)) {
        out.m_kind = Result::Kind::notRegular;
        out.m_code = S_ISDIR(named.st_mode) ? EISDIR : 0;
        return out;
    }
    // O_NONBLOCK: opening a pipe with no writer, or a device, never waits.
    // O_NOFOLLOW: a link at the name fails the open (ELOOP) instead of being
    // followed (unless links are followed).
    const int fd = ::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const int err = errno;
        // ENXIO: a socket, or a pipe opened for writing with no reader.
        out.m_kind = err == ENOENT || err == ENOTDIR ? Result::Kind::missing
                   : err == ELOOP || err == ENXIO   ? Result::Kind::notRegular
                                                    : Result::Kind::failed;
        out.m_code = out.m_kind == Result::Kind::notRegular ? 0 : err;
        return out;
    }
    if (::fstat(fd, &out.m_status) != 0) {
        out.m_code = errno;
        ::close(fd);
        return out;
    }
    if (!S_ISREG(out.m_status.st_mode)) {
        ::close(fd);
        out.m_kind = Result::Kind::notRegular;
        out.m_code = S_ISDIR(out.m_status.st_mode) ? EISDIR : 0;
        return out;
    }
    out.m_fd = fd;
    out.m_kind = Result::Kind::read;
    return out;
}

Result regular(const QString& path, qint64 maxBytes, Links links)
{
    Result out;
    const Opened file = open(path, links);
    if (!file.ok()) {
        out.kind = file.kind();
        out.code = file.code();
        return out;
    }
    const qint64 size = file.status().st_size;
    if (size > maxBytes) {
        out.kind = Result::Kind::tooLarge;
        return out;
    }
    // What the size promised and one byte more, so a file that grew past
    // the limit meanwhile shows it.
    QByteArray bytes;
    bytes.resize(qsizetype(size) + 1);
    qsizetype got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > maxBytes)
                break;
            bytes.resize(std::min<qint64>(maxBytes + 1, qint64(got) * 2 + 4096));
        }
        const ssize_t n = ::read(file.fd(), bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.code = errno;
            return out;
        }
        if (n == 0)
            break;
        got += n;
    }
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
