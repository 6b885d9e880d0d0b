#include "ui/SymbolButton.h"

#include "ui/Theme.h"

#include <QFocusEvent>
#include <QPainter>

SymbolButton::SymbolButton(Symbols::Name symbol, qreal points, const QColor& tint, QSize size, QWidget* parent,
                           QFont::Weight weight)
    : QAbstractButton(parent), m_symbol(symbol), m_points(points), m_tint(tint), m_weight(weight)
{
    setFixedSize(size);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setSymbol(symbol);
}

void SymbolButton::setSymbol(Symbols::Name symbol)
{
    m_symbol = symbol;
    setProperty("symbol", Symbols::name(symbol));
    update();
}

void SymbolButton::setPlate(const QColor& plate)
{
    m_plate = plate;
    setProperty("plate", plate);
    update();
}

void SymbolButton::setTint(const QColor& tint)
{
    m_tint = tint;
    update();
}

void SymbolButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const bool ring = showsFocusRing();
    if (m_plate.isValid()) {
        p.setPen(Qt::NoPen);
        p.setBrush(m_plate);
        // With the focus ring the plate stands back from the edge: a gap of
        // the background parts the ring from the plate.
        p.drawEllipse(ring ? QRectF(rect()).adjusted(3.5, 3.5, -3.5, -3.5) : QRectF(rect()));
    }
    QColor tint = m_tint;
    if (isDown())
        tint = tint.darker(130);
    Symbols::paint(p, m_symbol, QRectF(rect()), m_points, tint, m_weight);
    if (ring) {
        p.setBrush(Qt::NoBrush);
        const QRectF edge = QRectF(rect()).adjusted(1, 1, -1, -1);
        if (m_plate.isValid()) {
            // Around a plate the ring is drawn in the text colour: the accent
            // would vanish against an accent plate.
            p.setPen(QPen(Theme::textPrimary(), 2));
            p.drawEllipse(edge);
        } else {
            p.setPen(QPen(Theme::withAlpha(Theme::accent(), 0.9), 2));
            p.drawRoundedRect(edge, 6, 6);
        }
    }
}

void SymbolButton::focusInEvent(QFocusEvent* e)
{
    m_keyboardFocus = Theme::showsFocusRing(e->reason(), m_keyboardFocus);
    QAbstractButton::focusInEvent(e);
    update();
}

void SymbolButton::focusOutEvent(QFocusEvent* e)
{
    QAbstractButton::focusOutEvent(e);
    update();
}
