#pragma once
// The menu bar, built once at launch from the interface texts of the language
// chosen then. Application commands are sent by name to a receiver (the
// application delegate), which answers them through slots of the same name
// taking the sending action; the receiver also decides their enabled and
// checked states. Edit commands go to the focused text widget or web view,
// window commands to the active window.
#include <QString>
#include <QStringList>

class QAction;
class QMenuBar;
class QObject;
class QWidget;

namespace MainMenu {

// The property every application command carries: the name of the
// receiver's slot ("showTab", "primaryAction", …).
inline constexpr const char* commandProperty = "veloranCommand";

// Builds the menu bar. `tabs` are the pane titles: one View item per title,
// its data the pane index, the first nine with Ctrl+1 … Ctrl+9.
QMenuBar* build(QObject* receiver, const QString& appName = QStringLiteral("Veloran"),
                const QStringList& tabs = {});

// Every application command of `bar` (actions carrying commandProperty).
QList<QAction*> commands(QMenuBar* bar);
// The first application command named `name`, or nullptr.
QAction* command(QMenuBar* bar, const QString& name);

// Sends an edit command ("undo", "redo", "cut", "copy", "paste", "selectAll")
// to the focused widget: a web view gets the page action, a text widget its
// own slot. False when the focused widget takes no such command.
bool sendEditCommand(const QString& name);

} // namespace MainMenu
