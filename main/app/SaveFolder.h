#pragma once
// Choosing the save folder from a menu command or a settings button.
#include <QString>

class QWidget;

namespace SaveFolder {

// Asks for a folder in the application's own folder panel (FilePanel), a
// child of `parent` named `name`, opening at the current save folder (or the
// nearest part of it that exists); the folder chosen becomes the session's
// destination. `accept`, when given, replaces the title of the panel's accept
// button.
void choose(QWidget* parent, const QString& title, const QString& name, const QString& accept = QString());

} // namespace SaveFolder
