#pragma once
// Answering one of the application's own folder or file dialogs the way a
// user does: by typing names into the name field, or, for a folder, by going
// into it and pressing the accept button.
//
// QFileDialog::selectFile() is no good for this: while the dialog is shown
// and its name field has focus (which depends on the window manager) it only
// clears the selection, and the dialog then answers with the folder it shows.
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMetaObject>
#include <QStringList>

namespace FileDialogs {

// `paths`, absolute or relative to the folder the dialog shows, all lie in one
// folder; for a dialog that asks for a folder, pass that one folder.
inline void answer(QFileDialog* dialog, const QStringList& paths)
{
    const QDir shown = dialog->directory();
    QStringList absolute;
    for (const QString& path : paths)
        absolute << QDir::cleanPath(shown.absoluteFilePath(path));
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (name) // where the user's typing goes, and the case selectFile() gets wrong
        name->setFocus();
    if (dialog->fileMode() == QFileDialog::Directory && absolute.size() == 1) {
        dialog->setDirectory(absolute.first());
        if (name)
            name->clear();
    } else {
        dialog->setDirectory(QFileInfo(absolute.first()).absolutePath());
        QStringList names;
        for (const QString& path : absolute)
            names << QFileInfo(path).fileName();
        if (name)
            name->setText(names.size() == 1 ? names.first() : QLatin1Char('"') + names.join(QStringLiteral("\" \"")) + QLatin1Char('"'));
    }
    QMetaObject::invokeMethod(dialog, "accept");
}

} // namespace FileDialogs
