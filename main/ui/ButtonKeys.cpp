#include "ui/ButtonKeys.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>

namespace {

constexpr const char* filterName = "buttonKeys";

class ReturnPresses : public QObject {
public:
    explicit ReturnPresses(QObject* parent)
        : QObject(parent)
    {
        setObjectName(QLatin1String(filterName));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(e);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        // Acted on where the key goes once the focused button has let it
        // pass: at the button's parent. A button that takes the key for a use
        // of its own never lets it get there.
        auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        if (!button || watched != button->parentWidget() || qobject_cast<QDialog*>(button->window()))
            return false;
        if (!button->isEnabled() || !button->isVisible())
            return false;
        if (!key->isAutoRepeat())
            button->animateClick();
        key->accept();
        return true;
    }
};

} // namespace

namespace ButtonKeys {

void install()
{
    if (!qApp || qApp->findChild<QObject*>(QLatin1String(filterName), Qt::FindDirectChildrenOnly))
        return;
    qApp->installEventFilter(new ReturnPresses(qApp));
}

} // namespace ButtonKeys
