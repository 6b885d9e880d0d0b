#include "ui/SideScroll.h"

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
    if (d.x() == 0 && std::abs(d.x()) < std::abs(d.y()))
        step = d.y();
    else
        step = d.x();
    if (!precise)
        step *= wheelLine;
    const double target = std::clamp(double(current) - step, 0.0, double(maximum));
    return int(std::lround(target));
}

} // namespace SideScroll
