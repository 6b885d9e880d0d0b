#pragma once
// The menu bar, built once at launch from the interface texts of the language
// chosen then. Application commands go to a receiver (the application
// delegate) as a Command with the sending menu item; the receiver also decides
// their enabled and checked states. Edit commands go to the focused text
// widget or web view, window commands to the active window.
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class QAction;
class QKeySequence;
class QMenuBar;
class QWidget;

namespace MainMenu {

// The application commands of the menu.
enum class Command {
    showAbout,
    checkForUpdates,
    showSettings,
    openSite,
    quit,
    showWelcome,
    chooseDestination,
    revealDestination,
    showTab, // the item's data is the pane index
    nextTab,
    previousTab,
    primaryAction,
    reloadCurrent,
    reloadSuno,
    zoomIn,
    zoomOut,
    zoomReset,
    toggleCursor,
    openTutorials,
};

// Carries out application commands. `sender` is the menu item that sent the
// command, or null when it comes from elsewhere (the settings window).
class Receiver : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void perform(Command command, QAction* sender) = 0;
};

// The property every application command's item carries: its Command as int.
inline constexpr const char* commandProperty = "veloranCommand";

// Builds the menu bar. `tabs` are the pane titles: one View item per title,
// its data the pane index, the first nine with Ctrl+1 … Ctrl+9. The items
// send their commands to `receiver` while it exists.
QMenuBar* build(Receiver* receiver, const QString& appName = QStringLiteral("Veloran"), const QStringList& tabs = {});

// `title` with a keyboard mnemonic ("&File"): an "&" already in it is
// escaped, then the mark goes before its first letter or digit that `used`
// (lower-case letters already taken in the same menu) does not hold yet. A
// title in Chinese, Japanese or Korean, in Arabic or Devanagari (whose letters
// join: one underlined alone would break the word apart), or one whose
// letters are all taken, gets a Latin letter in brackets instead,
// "ファイル(&F)", "ملف(&F)", taken from
// `english` where it can be, before a closing ellipsis. The letter chosen is
// added to `used`.
QString withMnemonic(const QString& title, const QString& english, QString& used);

// A menu item's text with its shortcut in a right-to-left menu: the title, a
// tab, and the shortcut's native text as a left-to-right isolate, so
// "Ctrl+Shift+[" keeps its order.
QString rightToLeftItemText(const QString& title, const QKeySequence& shortcut);

// The command an item sends; none for items that are not application commands.
std::optional<Command> commandOf(const QAction* action);
// Every application command of `bar`.
QList<QAction*> commands(QMenuBar* bar);
// The first item of `bar` sending `command`, or nullptr.
QAction* command(QMenuBar* bar, Command command);

// The edit commands, sent to the focused widget.
enum class Edit { undo, redo, cut, copy, paste, selectAll };

// Sends an edit command to the focused widget: a web view gets the page
// action, a text widget its own function. False when the focused widget takes
// no such command.
bool sendEditCommand(Edit edit);

} // namespace MainMenu
