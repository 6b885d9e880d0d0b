#include "ui/WebTabStop.h"

#include <QEvent>
#include <QMetaObject>
#include <QPointer>
#include <QVariant>
#include <QWebEngineView>

namespace {

constexpr char stopProperty[] = "veloranTabStop";

void apply(QWebEngineView* view)
{
    const Qt::FocusPolicy policy = WebTabStop::isStop(view) ? Qt::StrongFocus : Qt::ClickFocus;
    view->setFocusPolicy(policy);
    if (QWidget* proxy = view->focusProxy())
        proxy->setFocusPolicy(policy);
}

// Applies the choice again to the widget a view draws through when the view
// makes a new one.
class Keeper : public QObject {
public:
    explicit Keeper(QWebEngineView* view)
        : QObject(view)
        , m_view(view)
    {
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (watched != m_view || !m_view)
            return QObject::eventFilter(watched, e);
        if (e->type() == QEvent::ChildAdded) {
            // The view takes a new widget as its child before it makes it the
            // one it draws through: apply once that has happened.
            QMetaObject::invokeMethod(this, [this] { if (m_view) apply(m_view); }, Qt::QueuedConnection);
        } else if (e->type() == QEvent::ChildPolished || e->type() == QEvent::Show) {
            apply(m_view);
        }
        return QObject::eventFilter(watched, e);
    }

private:
    QPointer<QWebEngineView> m_view;
};

} // namespace

namespace WebTabStop {

void set(QWebEngineView* view, bool stop)
{
    if (!view)
        return;
    if (!view->property(stopProperty).isValid())
        new Keeper(view);
    view->setProperty(stopProperty, stop);
    apply(view);
}

bool isStop(const QWebEngineView* view)
{
    const QVariant v = view ? view->property(stopProperty) : QVariant();
    return !v.isValid() || v.toBool();
}

} // namespace WebTabStop
