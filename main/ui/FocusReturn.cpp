#include "ui/FocusReturn.h"

#include <QApplication>
#include <QEvent>
#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QWidget>

namespace {

constexpr const char* filterName = "focusReturn";

// Whether `w` is a window that takes the keyboard while it shows: a window,
// dialog or sheet, not a menu, pop-up list, tool tip or splash.
bool takesTheKeyboard(const QWidget* w)
{
    if (!w->isWindow() || w->testAttribute(Qt::WA_ShowWithoutActivating)
        || w->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus))
        return false;
    switch (w->windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
        return true;
    default:
        return false;
    }
}

// Whether the window `w` can have the keyboard back: shown and not minimised.
bool canTakeIt(const QWidget* w) { return w && w->isVisible() && !w->isMinimized(); }

// Whether `control` can have the keyboard back in its window.
bool canFocus(const QWidget* control, const QWidget* window)
{
    return control && control->window() == window && control->isVisible() && control->isEnabled()
        && control->focusPolicy() != Qt::NoFocus;
}

// The main window: the first one of its kind that shows.
QWidget* mainWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(w) && canTakeIt(w))
            return w;
    return nullptr;
}

class Returner : public QObject {
public:
    explicit Returner(QObject* parent)
        : QObject(parent)
    {
        setObjectName(QLatin1String(filterName));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        const QEvent::Type type = e->type();
        if (type != QEvent::Show && type != QEvent::Hide && type != QEvent::WindowActivate
            && type != QEvent::WindowDeactivate)
            return false;
        if (!watched->isWidgetType())
            return false;
        auto* window = static_cast<QWidget*>(watched);
        if (!window->isWindow())
            return false;
        if (type == QEvent::WindowActivate || type == QEvent::WindowDeactivate) {
            // Whether it has the keyboard: a window closing loses it as it
            // hides, and still counts as having had it.
            if (auto at = m_from.find(window); at != m_from.end() && (type == QEvent::WindowActivate || !window->isHidden()))
                at->keyboard = type == QEvent::WindowActivate;
            return false;
        }
        // Shown or closed by the program (a click on its close button, Escape,
        // a button of its own); a window the desktop minimises or brings back
        // is left to the desktop.
        if (e->spontaneous() || !takesTheKeyboard(window))
            return false;
        if (type == QEvent::Show)
            opened(window);
        else
            closed(window);
        return false;
    }

private:
    // Where the keyboard was when a window opened: that window and control.
    struct From {
        QPointer<QWidget> window;
        QPointer<QWidget> control;
        bool keyboard = false; // the window opened has the keyboard
    };

    void opened(QWidget* window)
    {
        QWidget* control = QApplication::focusWidget();
        QWidget* from = control ? control->window() : QApplication::activeWindow();
        if (!from || from == window)
            return;
        if (!m_from.contains(window))
            connect(window, &QObject::destroyed, this, [this, window] { m_from.remove(window); });
        m_from.insert(window, { from, control, QApplication::activeWindow() == window });
    }

    void closed(QWidget* window)
    {
        const From from = m_from.take(window);
        // Only a window that had the keyboard gives it back: one that goes
        // while the user is in another program takes nothing from there.
        if (!from.keyboard)
            return;
        QPointer<QWidget> gone(window);
        QPointer<QWidget> parent = window->parentWidget() ? window->parentWidget()->window() : nullptr;
        // Once the window has gone: what hid it may show another window in
        // its place (the next step of a dialog), which keeps the keyboard.
        QMetaObject::invokeMethod(
            this, [gone, parent, from] { giveBack(gone, parent, from); }, Qt::QueuedConnection);
    }

    static void giveBack(const QWidget* gone, QWidget* parent, const From& from)
    {
        // The keyboard is in a window already (the window manager gave it
        // back, or another window of ours opened).
        if (QWidget* active = QApplication::activeWindow(); active && active != gone && canTakeIt(active))
            return;
        QWidget* to = nullptr;
        if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != gone && canTakeIt(modal))
            to = modal; // the window that holds the input now
        else if (canTakeIt(from.window))
            to = from.window;
        else if (canTakeIt(parent))
            to = parent;
        else
            to = mainWindow();
        if (!to)
            return;
        // The control that had the keyboard in that window gets it back as the
        // window becomes active, with its mark as it had it (a control that
        // loses the keyboard to another window keeps what it showed).
        if (!canFocus(to->focusWidget(), to) && to == from.window && canFocus(from.control, to))
            from.control->setFocus(Qt::ActiveWindowFocusReason);
        to->activateWindow();
    }

    QHash<QObject*, From> m_from;
};

} // namespace

namespace FocusReturn {

void install()
{
    if (!qApp || qApp->findChild<QObject*>(QLatin1String(filterName), Qt::FindDirectChildrenOnly))
        return;
    qApp->installEventFilter(new Returner(qApp));
}

} // namespace FocusReturn
