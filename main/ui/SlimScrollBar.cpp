/*
 * Paints the slim bar's handle itself: the style supplies the handle's rectangle, and paintEvent
 * fills its straight middle as plain rectangles and its rounded ends as an antialiased path, both
 * only inside the repainted region and in pieces SerialPaint keeps on the calling thread.
 */
#include "ui/SlimScrollBar.h"

#include "ui/SerialPaint.h"
#include "ui/Theme.h"

#include <QAbstractScrollArea>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionSlider>

#include <cmath>

SlimScrollBar::SlimScrollBar(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent)
{
    setStyleSheet(Theme::scrollBarSheet());
}

SlimScrollBar* SlimScrollBar::fit(QAbstractScrollArea* area)
{
    // Created without a parent; setVerticalScrollBar hands it to the area, which takes ownership
    // of it.
    auto* bar = new SlimScrollBar(Qt::Vertical);
    area->setVerticalScrollBar(bar);
    return bar;
}

QRect SlimScrollBar::handleRect() const
{
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    return handleRect(opt);
}

QRect SlimScrollBar::handleRect(const QStyleOptionSlider& opt) const
{
    return style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this);
}

void SlimScrollBar::paintEvent(QPaintEvent* event)
{
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    if (opt.minimum == opt.maximum)
        return;
    const QRect handle = handleRect(opt);
    if (handle.isEmpty())
        return;
    const bool hovered = (opt.activeSubControls & QStyle::SC_ScrollBarSlider)
        && ((opt.state & QStyle::State_MouseOver) || isSliderDown());
    QPainter p(this);
    const QColor colour = Theme::scrollHandle(hovered);
    // Between its rounded ends the handle is a plain rectangle on whole pixels.
    const int cap = int(std::ceil(handleRadius));
    // E.g. a handle 100 px tall at y 20 with cap 3 leaves middle rows 23 to 116; rows 20–22 and
    // 117–119 go to the antialiased path.
    const QRect middle = handle.adjusted(0, cap, 0, -cap);
    const QRegion area = event->region() & handle;
    SerialPaint::fillRects(p, area & middle, colour);
    // The ends, antialiased.
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(handle), handleRadius, handleRadius);
    SerialPaint::inBands(p, area - middle, [&] { p.fillPath(path, colour); });
}
