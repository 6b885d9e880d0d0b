#include "platform/FileIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>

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
        std::optional<QString> found;
        while (const dirent* e = ::readdir(dir)) {
            if (quint64(e->d_ino) != inode)
                continue;
            const QString candidate = QDir(folder).filePath(QFile::decodeName(e->d_name));
            if (of(candidate) == *this) {
                found = candidate;
                break;
            }
        }
        ::closedir(dir);
        if (found)
            return found;
    }
    if (there && !S_ISDIR(st.st_mode))
        return path;
    return std::nullopt;
}
