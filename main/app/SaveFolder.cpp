#include "app/SaveFolder.h"

#include "service/Session.h"

#include <QDir>
#include <QFileDialog>
#include <QUrl>

namespace SaveFolder {

void choose(QWidget* parent, const QString& title, const QString& name, const QString& accept)
{
    QFileDialog dialog(parent, title, Session::shared().destination().toLocalFile());
    dialog.setObjectName(name);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (!accept.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, accept);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return;
    Session::shared().setDestination(QUrl::fromLocalFile(QDir::cleanPath(chosen.first())));
}

} // namespace SaveFolder
