/*
 * Keeps a fraction for a 4-pixel progress track and draws its clamped part from the leading edge.
 * A press, or a move with the left button down, turns the pointer's x into a fraction through
 * fractionAt, mirrored in right-to-left layouts, then stores it and passes it to onScrub.
 * setFraction from the owner only stores the value and repaints; it never calls onScrub.
 */
#include "ui/ScrubBar.h"

#include "ui/Theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

ScrubBar::ScrubBar(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void ScrubBar::setFraction(double fraction)
{
    m_fraction = fraction;
    update();
}

double ScrubBar::fractionAt(double x, double width)
{
    // The width is floored at 1, so a zero-width bar does not divide by zero. For example, x 30 in
    // a bar 120 wide gives 0.25, x -5 gives 0, and a NaN gives 0.
    const double f = x / std::max(width, 1.0);
    return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0;
}

void ScrubBar::scrubTo(double x)
{
    // Right to left, time runs from the right edge.
    const double f = fractionAt(layoutDirection() == Qt::RightToLeft ? width() - x : x, width());
    setFraction(f);
    if (onScrub)
        onScrub(f);
}

void ScrubBar::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(e);
        return;
    }
    scrubTo(e->position().x());
}

void ScrubBar::mouseMoveEvent(QMouseEvent* e)
{
    if (!(e->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(e);
        return;
    }
    scrubTo(e->position().x());
}

void ScrubBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    const QRectF r = rect();
    QPainterPath track;
    track.addRoundedRect(r, 2, 2);
    p.fillPath(track, Theme::white(0.1));
    const double f = std::isfinite(m_fraction) ? std::clamp(m_fraction, 0.0, 1.0) : 0.0;
    const double w = r.width() * f;
    if (w > 0) {
        // The played part grows from the leading edge.
        const double from = layoutDirection() == Qt::RightToLeft ? r.width() - w : 0;
        QPainterPath played;
        played.addRoundedRect(QRectF(from, 0, w, r.height()), 2, 2);
        p.fillPath(played, Theme::accent());
    }
}
