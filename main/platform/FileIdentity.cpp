#include "platform/FileIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>

std::optional<FileIdentity> FileIdentity::of(const QString& path)
{
    struct stat st;
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return FileIdentity { quint64(st.st_dev), quint64(st.st_ino) };
}

std::optional<QString> FileIdentity::find(const QString& path) const
{
    if (path.isEmpty())
        return std::nullopt;
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return path;
        if (quint64(st.st_dev) == device && quint64(st.st_ino) == inode)
            return path;
    }
    const QString folder = QFileInfo(path).absolutePath();
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return std::nullopt;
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
    return found;
}
