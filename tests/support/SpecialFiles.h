#pragma once
// What a folder may hold under a file's name that is no regular file: a pipe,
// a unix socket, a link to a pipe. For tests of readers and listings that
// must take regular files only (and never open the rest).
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace SpecialFiles {

// A unix socket bound at `path`; the name stays after the socket goes.
inline bool bindSocket(const QString& path)
{
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray local = QFile::encodeName(path);
    if (size_t(local.size()) >= sizeof address.sun_path) {
        ::close(sock);
        return false;
    }
    std::memcpy(address.sun_path, local.constData(), size_t(local.size()));
    const bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(sock);
    return bound;
}

// A pipe at `path`.
inline bool makePipe(const QString& path) { return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0; }

// Puts `kind` ("pipe", "socket", "link to a pipe") at `path`; a linked pipe
// is "pipe" beside it.
inline bool make(const QString& kind, const QString& path)
{
    if (kind == "pipe")
        return makePipe(path);
    if (kind == "socket")
        return bindSocket(path);
    if (kind == "link to a pipe") {
        const QString pipe = QFileInfo(path).dir().filePath("pipe");
        return makePipe(pipe) && QFile::link(pipe, path);
    }
    return false;
}

} // namespace SpecialFiles
