/*
 * Paints a fixed 14 × 14 status light: setState() stores the state and schedules a repaint, and
 * paintEvent draws one ellipse, filled or outlined in the theme colour that the current state
 * selects.
 */
#include "ui/LightView.h"

#include "ui/Theme.h"

#include <QPainter>

LightView::LightView(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(extent, extent);
}

void LightView::setState(State state)
{
    state_ = state;
    update();
}

QSize LightView::sizeHint() const
{
    return QSize(extent, extent);
}

void LightView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Insetting 2.5 on each side leaves a 9 × 9 ellipse and keeps the 2-point running ring inside
    // the view; an empty rect draws nothing.
    const QRectF r = QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5);
    if (r.width() <= 0 || r.height() <= 0)
        return;
    switch (state_) {
    case State::waiting:
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::white(0.1));
        p.drawEllipse(r);
        break;
    case State::running:
        p.setPen(QPen(Theme::accent(), 2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(r);
        break;
    case State::done:
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::ok());
        p.drawEllipse(r);
        break;
    case State::failed:
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::bad());
        p.drawEllipse(r);
        break;
    case State::skipped:
        p.setPen(QPen(Theme::white(0.16), 1));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(r);
        break;
    }
}
