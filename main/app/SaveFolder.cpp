#include "app/SaveFolder.h"

#include "service/Session.h"
#include "ui/FilePanel.h"

#include <QUrl>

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

} // namespace SaveFolder
