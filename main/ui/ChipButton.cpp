#include "ui/ChipButton.h"

#include "ui/Theme.h"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

ChipButton::ChipButton(const QString& title, const QColor& tint, QWidget* parent)
    : QAbstractButton(parent)
    , m_tint(tint)
{
    setText(title);
    setFont(Theme::font(11, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setFixedHeight(fixedHeight);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ChipButton::sizeHint() const
{
    const qreal w = QFontMetricsF(font()).horizontalAdvance(text());
    return { int(std::ceil(w)) + padding, fixedHeight };
}

void ChipButton::focusInEvent(QFocusEvent* event)
{
    m_keyboardFocus = Theme::showsFocusRing(event->reason(), m_keyboardFocus);
    QAbstractButton::focusInEvent(event);
}

void ChipButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPen pen(Theme::withAlpha(m_tint, 0.45));
    pen.setWidthF(1);
    p.setPen(pen);
    p.setBrush(Theme::withAlpha(m_tint, isDown() ? 0.3 : 0.15));
    p.drawRoundedRect(r, 12, 12);
    if (hasFocus() && m_keyboardFocus) {
        // Keyboard focus: a light ring inside the outline, plain to see on any tint.
        QPen focus(Theme::white(0.85));
        focus.setWidthF(1.5);
        p.setPen(focus);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(1.25, 1.25, -1.25, -1.25), 10.75, 10.75);
    }
    p.setPen(m_tint);
    p.setFont(font());
    // The title reads in its own direction: an English title ("☕ Buy me a
    // coffee", a host name) keeps its order in a right-to-left window.
    const int direction = text().isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
    p.drawText(rect(), Qt::AlignCenter | direction, text());
}
