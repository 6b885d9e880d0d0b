#include "app/SaveFolder.h"

#include "service/Session.h"
#include "ui/FilePanel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

namespace SaveFolder {

void choose(QWidget* parent, const QString& title, const QString& name, const QString& accept)
{
    FilePanel::Options options;
    options.title = title;
    options.name = name;
    options.startIn = Session::shared().destination().toLocalFile();
    options.acceptLabel = accept;
    if (const auto folder = FilePanel::folder(parent, options))
        Session::shared().setDestination(QUrl::fromLocalFile(*folder));
}

namespace {

// A folder this process may make files in (write and enter), by its
// effective user.
bool canWriteIn(const QFileInfo& folder)
{
    return folder.isDir() && ::faccessat(AT_FDCWD, QFile::encodeName(folder.filePath()).constData(), W_OK | X_OK, AT_EACCESS) == 0;
}

} // namespace

bool canSaveIn(const QString& folder)
{
    if (folder.isEmpty())
        return false;
    QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // The folder, or else the nearest part of its path that is there (a
    // link that leads nowhere counts: nothing could be made through it).
    for (;;) {
        const QFileInfo part(path);
        if (part.exists() || part.isSymLink())
            return canWriteIn(part);
        const QString parent = part.path();
        if (parent == path)
            return false;
        path = parent;
    }
}

} // namespace SaveFolder
