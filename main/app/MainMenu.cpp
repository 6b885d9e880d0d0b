#include "app/MainMenu.h"

#include "platform/Endpoints.h"
#include "platform/L10n.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

namespace {

using L10n::Key;

QString text(Key key, const QString& appName = {})
{
    return appName.isEmpty() ? L10n::t(key) : L10n::tf(key, { appName });
}

QAction* addCommand(QMenu* menu, QObject* receiver, const QString& title, const char* name,
                    const QList<QKeySequence>& keys = {})
{
    auto* action = menu->addAction(title);
    action->setProperty(MainMenu::commandProperty, QString::fromLatin1(name));
    action->setShortcuts(keys);
    // Shortcuts work from any window of the application, like a global menu bar.
    action->setShortcutContext(Qt::ApplicationShortcut);
    const QByteArray slot(name);
    QObject::connect(action, &QAction::triggered, receiver, [receiver, action, slot] {
        QMetaObject::invokeMethod(receiver, slot.constData(), Qt::DirectConnection,
                                  Q_ARG(QObject*, action));
    });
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

} // namespace

namespace MainMenu {

QMenuBar* build(QObject* receiver, const QString& appName, const QStringList& tabs)
{
    auto* bar = new QMenuBar;
    bar->setObjectName(QStringLiteral("mainMenu"));

    // The application menu, under the application's name.
    QMenu* app = bar->addMenu(appName);
    app->setObjectName(QStringLiteral("menuApp"));
    addCommand(app, receiver, text(Key::menuAbout, appName), "showAbout");
    app->addSeparator();
    addCommand(app, receiver, text(Key::menuCheckUpdates), "checkForUpdates");
    app->addSeparator();
    addCommand(app, receiver, text(Key::menuSettings), "showSettings", { QKeySequence(Qt::CTRL | Qt::Key_Comma) });
    app->addSeparator();
    addCommand(app, receiver, text(Key::menuOpenSite), "openSite");
    app->addSeparator();
    // "Hide" becomes minimising every window of the application.
    addLocal(app, text(Key::menuHide, appName), { QKeySequence(Qt::CTRL | Qt::Key_H) }, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isWindow() && w->isVisible() && !qobject_cast<QMenu*>(w))
                w->showMinimized();
        }
    });
    app->addSeparator();
    addCommand(app, receiver, text(Key::menuQuit, appName), "quit", { QKeySequence(Qt::CTRL | Qt::Key_Q) });

    QMenu* edit = bar->addMenu(text(Key::menuEdit));
    edit->setObjectName(QStringLiteral("menuEdit"));
    const struct {
        Key key;
        const char* name;
        QKeySequence::StandardKey standard;
    } edits[] = {
        { Key::menuUndo, "undo", QKeySequence::Undo },
        { Key::menuRedo, "redo", QKeySequence::Redo },
        { Key::menuCut, "cut", QKeySequence::Cut },
        { Key::menuCopy, "copy", QKeySequence::Copy },
        { Key::menuPaste, "paste", QKeySequence::Paste },
        { Key::menuSelectAll, "selectAll", QKeySequence::SelectAll },
    };
    for (const auto& e : edits) {
        if (e.key == Key::menuCut)
            edit->addSeparator();
        const QString name = QString::fromLatin1(e.name);
        QAction* a = addLocal(edit, text(e.key), QKeySequence::keyBindings(e.standard), [name] { sendEditCommand(name); });
        a->setObjectName(QStringLiteral("edit.") + name);
    }

    QMenu* file = bar->addMenu(text(Key::menuFile));
    file->setObjectName(QStringLiteral("menuFile"));
    addCommand(file, receiver, text(Key::menuWelcome), "showWelcome");
    file->addSeparator();
    addCommand(file, receiver, text(Key::menuChooseFolder), "chooseDestination", { QKeySequence(Qt::CTRL | Qt::Key_O) });
    addCommand(file, receiver, text(Key::menuRevealFolder), "revealDestination",
               { QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O) });

    QMenu* view = bar->addMenu(text(Key::menuView));
    view->setObjectName(QStringLiteral("menuView"));
    for (int i = 0; i < tabs.size(); ++i) {
        QList<QKeySequence> keys;
        if (i < 9)
            keys << QKeySequence(QKeyCombination(Qt::CTRL, Qt::Key(Qt::Key_1 + i)));
        QAction* a = addCommand(view, receiver, tabs[i], "showTab", keys);
        a->setData(i);
        a->setCheckable(true);
    }
    if (!tabs.isEmpty()) {
        view->addSeparator();
        addCommand(view, receiver, text(Key::menuNextTab), "nextTab",
                   { QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_BracketRight), QKeySequence(Qt::CTRL | Qt::Key_PageDown) });
        addCommand(view, receiver, text(Key::menuPreviousTab), "previousTab",
                   { QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_BracketLeft), QKeySequence(Qt::CTRL | Qt::Key_PageUp) });
        view->addSeparator();
        addCommand(view, receiver, text(Key::menuDoIt), "primaryAction",
                   { QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter) });
        view->addSeparator();
    }
    addCommand(view, receiver, text(Key::menuReload), "reloadCurrent", { QKeySequence(Qt::CTRL | Qt::Key_R) });
    addCommand(view, receiver, text(Key::menuReloadSuno), "reloadSuno");
    view->addSeparator();
    addCommand(view, receiver, text(Key::menuZoomIn), "zoomIn",
               { QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Plus),
                 QKeySequence(Qt::CTRL | Qt::Key_Equal) });
    addCommand(view, receiver, text(Key::menuZoomOut), "zoomOut", { QKeySequence(Qt::CTRL | Qt::Key_Minus) });
    addCommand(view, receiver, text(Key::menuActualSize), "zoomReset", { QKeySequence(Qt::CTRL | Qt::Key_0) });
    view->addSeparator();
    addCommand(view, receiver, text(Key::menuCursor), "toggleCursor")->setCheckable(true);

    QMenu* help = bar->addMenu(text(Key::menuHelp));
    help->setObjectName(QStringLiteral("menuHelp"));
    addCommand(help, receiver, text(Key::menuTutorials), "openTutorials");
    addCommand(help, receiver, text(Key::menuSite), "openSite");

    QMenu* window = bar->addMenu(text(Key::menuWindow));
    window->setObjectName(QStringLiteral("menuWindow"));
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
    return bar;
}

QList<QAction*> commands(QMenuBar* bar)
{
    QList<QAction*> out;
    if (!bar)
        return out;
    for (QMenu* menu : bar->findChildren<QMenu*>()) {
        for (QAction* a : menu->actions()) {
            if (a->property(commandProperty).isValid())
                out << a;
        }
    }
    return out;
}

QAction* command(QMenuBar* bar, const QString& name)
{
    for (QAction* a : commands(bar)) {
        if (a->property(commandProperty).toString() == name)
            return a;
    }
    return nullptr;
}

bool sendEditCommand(const QString& name)
{
    QWidget* focus = QApplication::focusWidget();
    if (!focus)
        return false;
    // A web view's focus lies on an inner widget; the view is one of its parents.
    for (QWidget* w = focus; w; w = w->parentWidget()) {
        if (auto* web = qobject_cast<QWebEngineView*>(w)) {
            static const QHash<QString, QWebEnginePage::WebAction> pageActions {
                { "undo", QWebEnginePage::Undo }, { "redo", QWebEnginePage::Redo },
                { "cut", QWebEnginePage::Cut },   { "copy", QWebEnginePage::Copy },
                { "paste", QWebEnginePage::Paste }, { "selectAll", QWebEnginePage::SelectAll },
            };
            if (!pageActions.contains(name) || !web->page())
                return false;
            web->page()->triggerAction(pageActions.value(name));
            return true;
        }
        if (w->isWindow())
            break;
    }
    QObject* target = focus;
    if (auto* combo = qobject_cast<QComboBox*>(focus); combo && combo->lineEdit())
        target = combo->lineEdit();
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(focus)) {
        if (name == "selectAll") {
            spin->selectAll();
            return true;
        }
        return false;
    }
    const bool isText = qobject_cast<QLineEdit*>(target) || qobject_cast<QTextEdit*>(target)
        || qobject_cast<QPlainTextEdit*>(target);
    if (!isText)
        return false;
    return QMetaObject::invokeMethod(target, name.toLatin1().constData(), Qt::DirectConnection);
}

} // namespace MainMenu
