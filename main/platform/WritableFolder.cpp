#include "platform/WritableFolder.h"

#include "platform/SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates `path` as a new empty file, never through a link and never over
// anything; answers errno, or 0.
int createExclusively(const QString& path)
{
    const QByteArray local = QFile::encodeName(path);
    const int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

} // namespace

std::optional<QString> WritableFolder::prepare(const QString& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder.toStdString()), ec);
    if (ec)
        return QStringLiteral("Can't create the folder “%1”: %2").arg(folder, QString::fromLocal8Bit(ec.message()));
    if (!QFileInfo(folder).isDir())
        return QStringLiteral("Can't create the folder “%1”: %2").arg(folder, SystemError::describe(ENOTDIR));

    const QString test = QDir(folder).filePath(testName);
    int error = createExclusively(test);
    if (error == EEXIST) {
        // Left by a run that was killed, or planted: a file or a link is
        // removed (a link itself, never what it points to), then tried again.
        struct stat st;
        const QByteArray local = QFile::encodeName(test);
        if (::lstat(local.constData(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && ::unlink(local.constData()) == 0)
            error = createExclusively(test);
    }
    if (error != 0)
        return QStringLiteral("Can't write into the folder “%1”: %2").arg(folder, SystemError::describe(error));
    ::unlink(QFile::encodeName(test).constData()); // a test file that stays behind does no harm
    return std::nullopt;
}
