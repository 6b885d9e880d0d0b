/*
 * Helpers for the sideways strips: offsetAfter turns one wheel event into a clamped offset,
 * makeArea builds the bare scroll area whose viewport hands its wheel events to the given filter,
 * and maxOffset and revealing bound the offset and find the least move that shows a span.
 */
#include "ui/SideScroll.h"

#include <QScrollArea>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace SideScroll {

int offsetAfter(const QWheelEvent* e, int current, int maximum)
{
    maximum = std::max(maximum, 0);
    // Precise deltas (trackpads) are pixels; otherwise 120 units make a notch.
    const bool precise = !e->pixelDelta().isNull();
    const QPointF d = precise ? QPointF(e->pixelDelta()) : QPointF(e->angleDelta()) / 120.0;
    double step;
    // With no horizontal delta and some vertical one, the vertical delta is used; e.g. one wheel
    // notch up (angle 120) gives 1 × wheelLine = 10, so an offset of 50 becomes 40.
    if (d.x() == 0 && std::abs(d.x()) < std::abs(d.y()))
        step = d.y();
    else
        step = d.x();
    if (!precise)
        step *= wheelLine;
    const double target = std::clamp(double(current) - step, 0.0, double(maximum));
    return int(std::lround(target));
}

QScrollArea* makeArea(QWidget* track, QWidget* parent, QObject* wheelFilter)
{
    auto* area = new QScrollArea(parent);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidgetResizable(true);
    area->setWidget(track);
    // setWidget() turns background filling on; the strip is see-through.
    track->setAutoFillBackground(false);
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    area->viewport()->installEventFilter(wheelFilter);
    area->setFocusPolicy(Qt::NoFocus);
    return area;
}

int maxOffset(const QScrollArea* area)
{
    return std::max(area->widget()->width() - area->viewport()->width(), 0);
}

int revealing(int left, int right, int current, int visible)
{
    // E.g. span 300…380, current 100, visible 200: 380 lies beyond 300, so the result is 180.
    if (left < current)
        return left;
    if (right > current + visible)
        return right - visible;
    return current;
}

} // namespace SideScroll
