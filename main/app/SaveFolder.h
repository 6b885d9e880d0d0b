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

// Whether files can be saved in `folder`: it is a folder this user may write
// into, or it is missing and could be made with its missing parents (the
// nearest part of the path that exists is a folder this user may write into
// and enter). Looks only: nothing is created; a run makes the folder when it
// starts.
bool canSaveIn(const QString& folder);

} // namespace SaveFolder
