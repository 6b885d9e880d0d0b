#include "app/MainMenu.h"

#include "platform/Endpoints.h"
#include "platform/L10n.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QHash>
#include <QShortcut>
#include <QComboBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

#include <algorithm>

namespace {

using L10n::Key;

// The English text of each title made while building, for the mnemonics of
// titles in scripts without Latin letters.
QHash<QString, QString>& englishTitles()
{
    static QHash<QString, QString> titles;
    return titles;
}

QString text(Key key, const QString& appName = {})
{
    const QString shown = appName.isEmpty() ? L10n::t(key) : L10n::tf(key, { appName });
    const QString english = L10n::format(L10n::storedText(QStringLiteral("en"), key).value_or(QString()), { appName });
    englishTitles().insert(shown, english);
    return shown;
}

// Scripts whose titles take a bracketed Latin letter: those without letters
// to underline (Chinese, Japanese, Korean), and those whose letters join or
// stack with their neighbours (Arabic, Devanagari): an underlined letter is
// shaped on its own and loses its joins ("ملف" would break apart, "फ़ाइल"
// would lose its nukta and vowel sign).
bool takesBracketedLetter(QChar c)
{
    switch (c.script()) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
    case QChar::Script_Arabic:
    case QChar::Script_Syriac:
    case QChar::Script_Devanagari:
        return true;
    default:
        return false;
    }
}

// True when `text` holds a letter of a right-to-left script.
bool hasRightToLeftLetter(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return c.direction() == QChar::DirR || c.direction() == QChar::DirAL;
    });
}

// Mnemonics for the items of `menu` and, below them, of its submenus; then,
// right to left, the titles without a right-to-left letter ("veloran.app…")
// and the shortcuts as left-to-right runs, so a title's "…" stays at its end.
void finishMenu(QMenu* menu, bool rightToLeft)
{
    QString used;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() || a->text().isEmpty())
            continue;
        const QString plain = a->text();
        a->setText(MainMenu::withMnemonic(plain, englishTitles().value(plain), used));
        if (rightToLeft && !hasRightToLeftLetter(plain))
            a->setText(L10n::ltr(a->text()));
        if (rightToLeft && !a->shortcut().isEmpty())
            a->setText(MainMenu::rightToLeftItemText(a->text(), a->shortcut()));
        if (a->menu())
            finishMenu(a->menu(), rightToLeft);
    }
}

QAction* addCommand(QMenu* menu, MainMenu::Receiver* receiver, const QString& title, MainMenu::Command command,
                    const QList<QKeySequence>& keys = {})
{
    auto* action = menu->addAction(title);
    action->setProperty(MainMenu::commandProperty, int(command));
    action->setShortcuts(keys);
    // Shortcuts work from any window of the application, like a global menu bar.
    action->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(action, &QAction::triggered, receiver,
                     [receiver, action, command] { receiver->perform(command, action); });
    return action;
}

QAction* addLocal(QMenu* menu, const QString& title, const QList<QKeySequence>& keys, std::function<void()> run)
{
    auto* action = menu->addAction(title);
    action->setShortcuts(keys);
    action->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(action, &QAction::triggered, action, [run] { run(); });
    return action;
}

// The window a window command acts on: the active one, else the main one.
QWidget* targetWindow(QWidget* fallback)
{
    if (QWidget* w = QApplication::activeWindow())
        return w;
    return fallback ? fallback->window() : nullptr;
}

// Escape in a menu of the bar closes the menu and gives the keyboard back to
// the control it was on before the menu opened, with that control's focus
// mark (the platform would leave the keyboard on the menu bar, unmarked,
// until a second Escape). In a submenu, Escape closes the submenu only.
class EscapeGoesBack : public QObject {
public:
    explicit EscapeGoesBack(QMenuBar* bar)
        : QObject(bar)
        , m_bar(bar)
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(e);
        auto* menu = qobject_cast<QMenu*>(watched);
        if (!menu || key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier)
            return false;
        menu->hide();
        // Opened with Alt and a letter, the bar has taken the keyboard and
        // gives it back as it leaves its keyboard mode.
        if (QApplication::focusWidget() == m_bar) {
            QKeyEvent leave(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(m_bar, &leave);
        }
        // Back where it was, as the keyboard's: the control shows its mark.
        if (QWidget* back = QApplication::focusWidget(); back && back != m_bar) {
            back->window()->setAttribute(Qt::WA_KeyboardFocusChange);
            QFocusEvent again(QEvent::FocusIn, Qt::ShortcutFocusReason);
            QCoreApplication::sendEvent(back, &again);
            back->update();
        }
        return true;
    }

private:
    QMenuBar* m_bar;
};

QMenu* addMenu(QMenuBar* bar, const QString& title, const QString& name)
{
    QMenu* menu = bar->addMenu(title);
    menu->setObjectName(name);
    return menu;
}

using MainMenu::Command;

// The application menu, under the application's name.
void buildAppMenu(QMenuBar* bar, MainMenu::Receiver* receiver, const QString& appName)
{
    QMenu* app = addMenu(bar, appName, QStringLiteral("menuApp"));
    addCommand(app, receiver, text(Key::menuAbout, appName), Command::showAbout);
    app->addSeparator();
    addCommand(app, receiver, text(Key::menuCheckUpdates), Command::checkForUpdates);
    app->addSeparator();
    addCommand(app, receiver, text(Key::menuSettings), Command::showSettings, { QKeySequence(Qt::CTRL | Qt::Key_Comma) });
    app->addSeparator();
    addCommand(app, receiver, text(Key::menuOpenSite), Command::openSite);
    app->addSeparator();
    // "Hide" becomes minimising every window of the application.
    addLocal(app, text(Key::menuHide, appName), { QKeySequence(Qt::CTRL | Qt::Key_H) }, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isWindow() && w->isVisible() && !qobject_cast<QMenu*>(w))
                w->showMinimized();
        }
    });
    app->addSeparator();
    addCommand(app, receiver, text(Key::menuQuit, appName), Command::quit, { QKeySequence(Qt::CTRL | Qt::Key_Q) });
}

void buildEditMenu(QMenuBar* bar)
{
    using MainMenu::Edit;
    QMenu* edit = addMenu(bar, text(Key::menuEdit), QStringLiteral("menuEdit"));
    const struct {
        Key key;
        Edit command;
        const char* name;
        QKeySequence::StandardKey standard;
    } edits[] = {
        { Key::menuUndo, Edit::undo, "undo", QKeySequence::Undo },
        { Key::menuRedo, Edit::redo, "redo", QKeySequence::Redo },
        { Key::menuCut, Edit::cut, "cut", QKeySequence::Cut },
        { Key::menuCopy, Edit::copy, "copy", QKeySequence::Copy },
        { Key::menuPaste, Edit::paste, "paste", QKeySequence::Paste },
        { Key::menuSelectAll, Edit::selectAll, "selectAll", QKeySequence::SelectAll },
    };
    for (const auto& e : edits) {
        if (e.command == Edit::cut)
            edit->addSeparator();
        const Edit command = e.command;
        QAction* a = addLocal(edit, text(e.key), QKeySequence::keyBindings(e.standard),
                              [command] { MainMenu::sendEditCommand(command); });
        a->setObjectName(QStringLiteral("edit.") + QLatin1String(e.name));
    }
}

void buildFileMenu(QMenuBar* bar, MainMenu::Receiver* receiver)
{
    QMenu* file = addMenu(bar, text(Key::menuFile), QStringLiteral("menuFile"));
    addCommand(file, receiver, text(Key::menuWelcome), Command::showWelcome);
    file->addSeparator();
    addCommand(file, receiver, text(Key::menuChooseFolder), Command::chooseDestination,
               { QKeySequence(Qt::CTRL | Qt::Key_O) });
    addCommand(file, receiver, text(Key::menuRevealFolder), Command::revealDestination,
               { QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O) });
}

// One item per pane, then the pane stepping and "Do It".
void addPaneItems(QMenu* view, MainMenu::Receiver* receiver, const QStringList& tabs)
{
    for (int i = 0; i < tabs.size(); ++i) {
        QList<QKeySequence> keys;
        if (i < 9)
            keys << QKeySequence(QKeyCombination(Qt::CTRL, Qt::Key(Qt::Key_1 + i)));
        QAction* a = addCommand(view, receiver, tabs[i], Command::showTab, keys);
        a->setData(i);
        a->setCheckable(true);
    }
    if (tabs.isEmpty())
        return;
    view->addSeparator();
    addCommand(view, receiver, text(Key::menuNextTab), Command::nextTab,
               { QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_BracketRight), QKeySequence(Qt::CTRL | Qt::Key_PageDown),
                 QKeySequence(Qt::CTRL | Qt::Key_Tab) });
    addCommand(view, receiver, text(Key::menuPreviousTab), Command::previousTab,
               { QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_BracketLeft), QKeySequence(Qt::CTRL | Qt::Key_PageUp),
                 QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), QKeySequence(Qt::CTRL | Qt::Key_Backtab) });
    view->addSeparator();
    addCommand(view, receiver, text(Key::menuDoIt), Command::primaryAction,
               { QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter) });
    view->addSeparator();
}

void buildViewMenu(QMenuBar* bar, MainMenu::Receiver* receiver, const QStringList& tabs)
{
    QMenu* view = addMenu(bar, text(Key::menuView), QStringLiteral("menuView"));
    addPaneItems(view, receiver, tabs);
    addCommand(view, receiver, text(Key::menuReload), Command::reloadCurrent, { QKeySequence(Qt::CTRL | Qt::Key_R) });
    addCommand(view, receiver, text(Key::menuReloadSuno), Command::reloadSuno);
    view->addSeparator();
    addCommand(view, receiver, text(Key::menuZoomIn), Command::zoomIn,
               { QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Plus),
                 QKeySequence(Qt::CTRL | Qt::Key_Equal) });
    addCommand(view, receiver, text(Key::menuZoomOut), Command::zoomOut, { QKeySequence(Qt::CTRL | Qt::Key_Minus) });
    addCommand(view, receiver, text(Key::menuActualSize), Command::zoomReset, { QKeySequence(Qt::CTRL | Qt::Key_0) });
    view->addSeparator();
    addCommand(view, receiver, text(Key::menuCursor), Command::toggleCursor)->setCheckable(true);
}

void buildHelpMenu(QMenuBar* bar, MainMenu::Receiver* receiver)
{
    QMenu* help = addMenu(bar, text(Key::menuHelp), QStringLiteral("menuHelp"));
    addCommand(help, receiver, text(Key::menuTutorials), Command::openTutorials);
    addCommand(help, receiver, text(Key::menuSite), Command::openSite);
}

void buildWindowMenu(QMenuBar* bar)
{
    QMenu* window = addMenu(bar, text(Key::menuWindow), QStringLiteral("menuWindow"));
    addLocal(window, text(Key::menuMinimise), { QKeySequence(Qt::CTRL | Qt::Key_M) }, [bar] {
        if (QWidget* w = targetWindow(bar))
            w->showMinimized();
    });
    addLocal(window, text(Key::menuZoom), {}, [bar] {
        if (QWidget* w = targetWindow(bar))
            w->isMaximized() ? w->showNormal() : w->showMaximized();
    });
    window->addSeparator();
    addLocal(window, text(Key::menuClose), { QKeySequence(Qt::CTRL | Qt::Key_W) }, [bar] {
        if (QWidget* w = targetWindow(bar))
            w->close();
    });
}

// What an edit command does to a text widget; false when it has no such command.
template <typename Text>
bool editText(Text* text, MainMenu::Edit edit)
{
    using MainMenu::Edit;
    switch (edit) {
    case Edit::undo: text->undo(); return true;
    case Edit::redo: text->redo(); return true;
    case Edit::cut: text->cut(); return true;
    case Edit::copy: text->copy(); return true;
    case Edit::paste: text->paste(); return true;
    case Edit::selectAll: text->selectAll(); return true;
    }
    return false;
}

QWebEnginePage::WebAction pageAction(MainMenu::Edit edit)
{
    using MainMenu::Edit;
    switch (edit) {
    case Edit::undo: return QWebEnginePage::Undo;
    case Edit::redo: return QWebEnginePage::Redo;
    case Edit::cut: return QWebEnginePage::Cut;
    case Edit::copy: return QWebEnginePage::Copy;
    case Edit::paste: return QWebEnginePage::Paste;
    case Edit::selectAll: return QWebEnginePage::SelectAll;
    }
    return QWebEnginePage::NoWebAction;
}

} // namespace

namespace MainMenu {

QMenuBar* build(Receiver* receiver, const QString& appName, const QStringList& tabs)
{
    auto* bar = new QMenuBar;
    bar->setObjectName(QStringLiteral("mainMenu"));
    buildAppMenu(bar, receiver, appName);
    buildEditMenu(bar);
    buildFileMenu(bar, receiver);
    buildViewMenu(bar, receiver, tabs);
    buildHelpMenu(bar, receiver);
    buildWindowMenu(bar);

    // Keyboard access as on any Linux desktop: Alt and a menu's underlined
    // letter opens it, F10 opens the first menu, Escape closes it and goes
    // back to the control the keyboard was on.
    // The application menu is named last, so File, Edit and View keep their
    // usual letters.
    QString used;
    QList<QAction*> tops = bar->actions();
    if (!tops.isEmpty())
        tops.move(0, tops.size() - 1);
    for (QAction* top : tops) {
        const QString plain = top->text();
        top->setText(withMnemonic(plain, englishTitles().value(plain), used));
        if (top->menu())
            finishMenu(top->menu(), QGuiApplication::layoutDirection() == Qt::RightToLeft);
    }
    englishTitles().clear();
    auto* escape = new EscapeGoesBack(bar);
    for (QAction* top : bar->actions())
        if (top->menu())
            top->menu()->installEventFilter(escape);
    auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), bar, nullptr, nullptr, Qt::WindowShortcut);
    f10->setObjectName(QStringLiteral("openMenus"));
    QObject::connect(f10, &QShortcut::activated, bar, [bar] {
        const QList<QAction*> menus = bar->actions();
        if (menus.isEmpty() || !bar->isVisible())
            return;
        bar->setActiveAction(menus.first());
        // The menu opens on its first item, as with Alt and a letter: the
        // item shown highlighted is the one the keyboard is on, which Return
        // runs and from which Down and Up go on.
        if (QMenu* menu = menus.first()->menu(); menu && menu->isVisible()) {
            const QList<QAction*> items = menu->actions();
            const auto first = std::find_if(items.cbegin(), items.cend(), [](const QAction* a) {
                return !a->isSeparator() && a->isVisible() && a->isEnabled();
            });
            if (first != items.cend())
                menu->setActiveAction(*first);
        }
    });
    return bar;
}

QString withMnemonic(const QString& title, const QString& english, QString& used)
{
    QString out;
    out.reserve(title.size() + 5);
    bool placed = false;
    for (const QChar c : title) {
        // A mark shared by several scripts (the Japanese long vowel "ー")
        // is no letter to choose either.
        const bool shared = c.script() == QChar::Script_Common && c.unicode() >= 128;
        if (!placed && c.isLetterOrNumber() && !takesBracketedLetter(c) && !shared && !used.contains(c.toLower())) {
            out += QLatin1Char('&');
            used += c.toLower();
            placed = true;
        }
        out += c;
        if (c == QLatin1Char('&'))
            out += QLatin1Char('&');
    }
    if (placed || title.isEmpty())
        return out;
    // A Latin letter in brackets: the English title's first free one, else the
    // first free one of the alphabet.
    QChar letter;
    for (const QChar c : english + QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) {
        if (c.isLetterOrNumber() && c.unicode() < 128 && !used.contains(c.toLower())) {
            letter = c.toUpper();
            break;
        }
    }
    if (letter.isNull())
        return out;
    used += letter.toLower();
    const QString mark = QStringLiteral("(&") + letter + QLatin1Char(')');
    for (const QString& ellipsis : { QStringLiteral("\u2026"), QStringLiteral("...") }) {
        if (out.endsWith(ellipsis))
            return out.left(out.size() - ellipsis.size()) + mark + ellipsis;
    }
    return out + mark;
}

QString rightToLeftItemText(const QString& title, const QKeySequence& shortcut)
{
    const QString keys = shortcut.toString(QKeySequence::NativeText);
    if (keys.isEmpty())
        return title;
    return title + QLatin1Char('\t') + L10n::ltr(keys);
}

std::optional<Command> commandOf(const QAction* action)
{
    if (!action)
        return std::nullopt;
    const QVariant value = action->property(commandProperty);
    if (!value.isValid())
        return std::nullopt;
    return Command(value.toInt());
}

QList<QAction*> commands(QMenuBar* bar)
{
    QList<QAction*> out;
    if (!bar)
        return out;
    for (QMenu* menu : bar->findChildren<QMenu*>()) {
        for (QAction* a : menu->actions()) {
            if (commandOf(a))
                out << a;
        }
    }
    return out;
}

QAction* command(QMenuBar* bar, Command command)
{
    for (QAction* a : commands(bar)) {
        if (commandOf(a) == command)
            return a;
    }
    return nullptr;
}

bool sendEditCommand(Edit edit)
{
    QWidget* focus = QApplication::focusWidget();
    if (!focus)
        return false;
    // A web view's focus lies on an inner widget; the view is one of its parents.
    for (QWidget* w = focus; w; w = w->parentWidget()) {
        if (auto* web = qobject_cast<QWebEngineView*>(w)) {
            if (!web->page())
                return false;
            web->page()->triggerAction(pageAction(edit));
            return true;
        }
        if (w->isWindow())
            break;
    }
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(focus)) {
        if (edit != Edit::selectAll)
            return false;
        spin->selectAll();
        return true;
    }
    QWidget* target = focus;
    if (auto* combo = qobject_cast<QComboBox*>(focus); combo && combo->lineEdit())
        target = combo->lineEdit();
    if (auto* line = qobject_cast<QLineEdit*>(target))
        return editText(line, edit);
    if (auto* rich = qobject_cast<QTextEdit*>(target))
        return editText(rich, edit);
    if (auto* plain = qobject_cast<QPlainTextEdit*>(target))
        return editText(plain, edit);
    return false;
}

} // namespace MainMenu
