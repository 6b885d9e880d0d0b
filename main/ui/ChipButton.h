#pragma once
// A small tinted link chip: a rounded pill filled with its tint at low alpha,
// outlined in the tint, with its title in the tint. The owner connects
// clicked() and sets its tool tip; the pointing hand shows over it.
#include <QAbstractButton>
#include <QColor>

class ChipButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int fixedHeight = 24;
    static constexpr int padding = 24; // added to the title's width

    ChipButton(const QString& title, const QColor& tint, QWidget* parent = nullptr);

    QColor tint() const { return m_tint; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    QColor m_tint;
    bool m_keyboardFocus = false;
};
