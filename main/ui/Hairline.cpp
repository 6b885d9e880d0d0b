/*
 * Paints its whole rectangle in Theme::cardBorder(), held to one pixel across its orientation
 * while the layout stretches its length.
 */
#include "ui/Hairline.h"

#include "ui/Theme.h"

#include <QPainter>

Hairline::Hairline(Qt::Orientation orientation, QWidget* parent)
    : QWidget(parent)
    , orientation_(orientation)
{
    // Clicks pass through the line to the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (orientation_ == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
}

QSize Hairline::sizeHint() const
{
    // The length hint is zero; the Expanding policy lets the layout decide it.
    return orientation_ == Qt::Horizontal ? QSize(0, 1) : QSize(1, 0);
}

void Hairline::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Theme::cardBorder());
}
