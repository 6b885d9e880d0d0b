#pragma once
// A borderless button that shows one symbol (Symbols) in a tint, optionally on
// a round plate. Its "symbol" property holds the symbol's name and its
// "plate" property the plate's colour, for tests and accessibility tools.
#include "ui/Symbols.h"

#include <QAbstractButton>

class SymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    SymbolButton(Symbols::Name symbol, qreal points, const QColor& tint, QSize size, QWidget* parent = nullptr,
                 QFont::Weight weight = QFont::Bold);

    void setSymbol(Symbols::Name symbol);
    Symbols::Name symbol() const { return m_symbol; }
    // An invalid colour: no plate.
    void setPlate(const QColor& plate);
    QColor plate() const { return m_plate; }
    void setTint(const QColor& tint);

    // Whether the button draws its focus ring now: it has the focus, and the
    // keyboard brought it there. Buttons take no focus unless their owner
    // gives them a focus policy.
    bool showsFocusRing() const { return hasFocus() && m_keyboardFocus; }

protected:
    void paintEvent(QPaintEvent*) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    bool m_keyboardFocus = false;
    Symbols::Name m_symbol;
    qreal m_points;
    QColor m_tint;
    QColor m_plate;
    QFont::Weight m_weight;
};
