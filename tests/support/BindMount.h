#pragma once
// A folder shown a second time at another path (mount --bind), for tests of
// a path that leads back to a folder with no link on the way. Mounting needs
// root (or a mount namespace of one's own): usable() tells whether it took,
// why() the system's words when it did not, for the test's QSKIP. Unmounted
// when it goes, so declare it after the folders it mounts.
#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

struct BindMount {
    QString at;
    int error = 0;

    BindMount(const QString& folder, const QString& onto)
        : at(onto)
    {
        QDir().mkpath(onto);
        if (::mount(QFile::encodeName(folder).constData(), QFile::encodeName(onto).constData(), nullptr, MS_BIND, nullptr) != 0)
            error = errno;
    }
    ~BindMount()
    {
        if (usable())
            ::umount2(QFile::encodeName(at).constData(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    bool usable() const { return error == 0; }
    QString why() const
    {
        return QStringLiteral("mount --bind needs root or a mount namespace of its own: ") + QString::fromLocal8Bit(std::strerror(error));
    }
};
