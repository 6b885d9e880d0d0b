#pragma once
// A device that fails the sync of one folder's entries (the sync after a
// rename into it) with `error`, and no other sync, while the returned guard
// lives: DiskSync's fault hook, matched by the folder's identity.
#include "platform/DiskSync.h"

#include <QFile>
#include <QScopeGuard>
#include <QString>

#include <sys/stat.h>

namespace FolderSyncFault {

// Empty when the folder cannot be looked at (the test then fails on it).
[[nodiscard]] inline auto failing(const QString& folder, int error)
{
    struct stat target {};
    const bool found = ::stat(QFile::encodeName(folder).constData(), &target) == 0;
    DiskSync::setFault([found, target, error](DiskSync::Call call, int fd, unsigned) {
        struct stat st {};
        return found && call == DiskSync::Call::folder && ::fstat(fd, &st) == 0 && st.st_dev == target.st_dev
                && st.st_ino == target.st_ino
            ? error
            : 0;
    });
    return qScopeGuard([] { DiskSync::setFault({}); });
}

} // namespace FolderSyncFault
