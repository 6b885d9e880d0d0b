#include "platform/FileIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FileIdentity identityOf(const struct stat& st)
{
    return FileIdentity { quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size),
                          qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec };
}

} // namespace

std::optional<FileIdentity> FileIdentity::of(const QString& path)
{
    struct stat st;
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return identityOf(st);
}

std::optional<FileIdentity> FileIdentity::followed(const QString& path)
{
    struct stat st;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return identityOf(st);
}

std::optional<QString> FileIdentity::find(const QString& path) const
{
    if (path.isEmpty())
        return std::nullopt;
    struct stat st;
    const bool there = ::lstat(QFile::encodeName(path).constData(), &st) == 0;
    if (there && identityOf(st) == *this)
        return path;
    const QString folder = QFileInfo(path).absolutePath();
    if (DIR* dir = ::opendir(QFile::encodeName(folder).constData())) {
        // The number a listing gives is the inode on most file systems, and
        // looking at those entries alone is quick. Through FUSE (an exFAT
        // stick, many network mounts) the listing gives another number, often
        // "unknown", than the file's own: then every entry is looked at.
        // FUSE keeps a removed file that is still open under a hidden name
        // of its own until it is closed; that is no new name of the file.
        const auto search = [&](bool byListing) -> std::optional<QString> {
            ::rewinddir(dir);
            while (const dirent* e = ::readdir(dir)) {
                if ((quint64(e->d_ino) == inode) != byListing || std::strncmp(e->d_name, ".fuse_hidden", 12) == 0)
                    continue;
                struct stat entry;
                if (::fstatat(::dirfd(dir), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && identityOf(entry) == *this)
                    return QDir(folder).filePath(QFile::decodeName(e->d_name));
            }
            return std::nullopt;
        };
        std::optional<QString> found = search(true);
        if (!found)
            found = search(false);
        ::closedir(dir);
        if (found)
            return found;
    }
    if (there && !S_ISDIR(st.st_mode))
        return path;
    return std::nullopt;
}

quint64 FileIdentity::mountAt(int folder, const char* name)
{
    struct statx sx{};
    const int flags = AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH);
    if (::statx(folder, name, flags, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID))
        return sx.stx_mnt_id;
    const int fd = *name ? ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC) : ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    quint64 mount = 0;
    QFile info(QStringLiteral("/proc/self/fdinfo/%1").arg(fd));
    if (info.open(QIODevice::ReadOnly))
        for (const QByteArray& line : info.readAll().split('\n'))
            if (line.startsWith("mnt_id:"))
                mount = line.mid(7).trimmed().toULongLong();
    ::close(fd);
    return mount;
}
