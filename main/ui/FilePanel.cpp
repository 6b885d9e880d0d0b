/*
 * Asks the user for a folder, one file or several files through Qt's own file dialog, and answers
 * absolute paths with redundant separators and dot segments removed. The three public calls share
 * one dialog builder and differ only in the file mode they pass. A cancelled dialog gives an empty
 * list, which the single-answer calls turn into no value. existingFolder() picks the folder the
 * dialog opens in by walking up the requested path by name until it names a folder that exists.
 */
#include "ui/FilePanel.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace FilePanel {

namespace {

// Builds, runs and reads one dialog; folder(), file() and files() differ only in the mode they
// pass.
QStringList ask(QWidget* parent, const Options& options, QFileDialog::FileMode mode)
{
    QFileDialog dialog(parent, options.title, existingFolder(options.startIn));
    dialog.setObjectName(options.name);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(mode);
    // Name filters apply only to the file modes; a folder dialog lists folders only and ignores
    // them.
    if (mode == QFileDialog::Directory)
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    else if (!options.nameFilters.isEmpty())
        dialog.setNameFilters(options.nameFilters);
    dialog.setOption(QFileDialog::ReadOnly, options.readOnly);
    if (!options.acceptLabel.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, options.acceptLabel);
    dialog.setWindowModality(Qt::ApplicationModal);
    // Cancelling answers an empty list, which first() turns into no value and files() returns as
    // it is.
    if (dialog.exec() != QDialog::Accepted)
        return {};
    QStringList chosen;
    for (const QString& path : dialog.selectedFiles()) {
        if (!path.isEmpty())
            chosen << QDir::cleanPath(QDir(dialog.directory()).absoluteFilePath(path));
    }
    return chosen;
}

std::optional<QString> first(const QStringList& paths)
{
    if (paths.isEmpty())
        return std::nullopt;
    return paths.first();
}

} // namespace

std::optional<QString> folder(QWidget* parent, const Options& options)
{
    return first(ask(parent, options, QFileDialog::Directory));
}

std::optional<QString> file(QWidget* parent, const Options& options)
{
    return first(ask(parent, options, QFileDialog::ExistingFile));
}

QStringList files(QWidget* parent, const Options& options) { return ask(parent, options, QFileDialog::ExistingFiles); }

QString existingFolder(const QString& path)
{
    if (path.isEmpty())
        return QDir::homePath();
    // Up the path by name: QDir::cdUp() does not leave a folder that is missing.
    QString folder = QDir::cleanPath(QDir(path).absolutePath());
    // For /data/new/save with only /data existing: /data/new/save, then /data/new, then /data. A
    // root that is not a folder is its own parent, so the walk stops there and answers home.
    while (!QFileInfo(folder).isDir()) {
        const QString up = QFileInfo(folder).path();
        if (up == folder)
            return QDir::homePath();
        folder = up;
    }
    return folder;
}

} // namespace FilePanel
