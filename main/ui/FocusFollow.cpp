#include "ui/FocusFollow.h"

#include "ui/CardView.h"
#include "ui/Theme.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFocusEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <functional>

namespace {

constexpr const char* filterName = "focusFollow";

// The room left above and below what is revealed.
constexpr int room = 12;

// Scrolls `scroll` up or down as little as needed to show `target` (in the
// coordinates of its document) with `room` to spare. A target taller than the
// window fills it: its top or its bottom comes to the window's edge, whichever
// is nearer, and a target that fills the window already stays as it is.
void scrollTo(QScrollArea* scroll, const QRect& target)
{
    QScrollBar* bar = scroll->verticalScrollBar();
    const int window = scroll->viewport()->height();
    if (window <= 0 || bar->maximum() <= bar->minimum())
        return;
    const int top = target.top() - room;
    const int bottom = target.bottom() + room;
    const int shown = bar->value();
    int to = shown;
    if (bottom - top + 1 > window) {
        if (top <= shown && bottom >= shown + window - 1)
            return;
        to = top > shown ? top : bottom - window + 1;
    } else if (top < shown) {
        to = top;
    } else if (bottom > shown + window - 1) {
        to = bottom - window + 1;
    }
    bar->setValue(std::clamp(to, bar->minimum(), bar->maximum()));
}

// Calls `f` with each scroll area around `widget` whose document holds it,
// innermost first, and the document.
void eachScrollAround(QWidget* widget, const std::function<void(QScrollArea*, QWidget*)>& f)
{
    for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
        auto* scroll = qobject_cast<QScrollArea*>(w);
        if (scroll && scroll->widget() && scroll->widget()->isAncestorOf(widget))
            f(scroll, scroll->widget());
        if (w->isWindow())
            break;
    }
}

QRect rectIn(QWidget* document, QWidget* widget, const QRect& area)
{
    return QRect(widget->mapTo(document, area.topLeft()), area.size());
}

class Follower : public QObject {
public:
    explicit Follower(QObject* parent)
        : QObject(parent)
    {
        setObjectName(QLatin1String(filterName));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::FocusIn && watched->isWidgetType()
            && Theme::showsFocusRing(static_cast<QFocusEvent*>(e)->reason()))
            FocusFollow::reveal(static_cast<QWidget*>(watched));
        return false;
    }
};

} // namespace

namespace FocusFollow {

void install()
{
    if (!qApp || qApp->findChild<QObject*>(QLatin1String(filterName), Qt::FindDirectChildrenOnly))
        return;
    qApp->installEventFilter(new Follower(qApp));
}

void reveal(QWidget* widget, const QRect& area)
{
    if (!widget)
        return;
    eachScrollAround(widget, [&](QScrollArea* scroll, QWidget* document) {
        scrollTo(scroll, rectIn(document, widget, area));
    });
}

void reveal(QWidget* widget)
{
    if (!widget)
        return;
    eachScrollAround(widget, [&](QScrollArea* scroll, QWidget* document) {
        const int window = scroll->viewport()->height();
        QRect target = rectIn(document, widget, widget->rect());
        // The card it stands in, where the card fits; a list taller than the
        // window shows its current row.
        CardView* card = nullptr;
        for (QWidget* w = widget->parentWidget(); w && w != document && !card; w = w->parentWidget())
            card = qobject_cast<CardView*>(w);
        if (card && card->height() + 2 * room <= window)
            target = rectIn(document, card, card->rect());
        else if (auto* view = qobject_cast<QAbstractItemView*>(widget); view && target.height() + 2 * room > window) {
            if (const QRect row = currentRow(view); !row.isEmpty())
                target = rectIn(document, widget, row);
        }
        scrollTo(scroll, target);
    });
}

void revealCurrent(QAbstractItemView* view)
{
    if (const QRect row = currentRow(view); !row.isEmpty())
        reveal(view, row);
}

QRect currentRow(const QAbstractItemView* view)
{
    if (!view || !view->currentIndex().isValid())
        return {};
    const QRect cell = view->visualRect(view->currentIndex());
    if (cell.isEmpty())
        return {};
    const QWidget* port = view->viewport();
    return QRect(port->mapTo(view, QPoint(0, cell.top())), QSize(port->width(), cell.height()));
}

} // namespace FocusFollow
