#pragma once
// One tab of a TabBar: a rounded, self-drawn button that is lifted onto the
// card colour while active, tinted while hovered and darkened while pressed.
#include <QAbstractButton>
#include <QFont>

#include "ui/TextInk.h"

class TabButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit TabButton(const QString& title, QWidget* parent = nullptr);
    // The title is plain text: an "&" is shown and makes no keyboard shortcut.
    void setText(const QString& text);

    static constexpr int horizontalPadding = 14;
    static constexpr int fixedHeight = 30;
    static constexpr qreal radius = 12;
    // The system font, 13 pt bold (made once).
    static const QFont& titleFont();

    bool isActive() const { return active_; }
    // Also reflected as the button's checked state for assistive tools.
    void setActive(bool active);
    bool isHovered() const { return hovered_; }
    // Whether it draws its focus ring now: it has the focus, and the
    // keyboard brought it there.
    bool showsFocusRing() const { return hasFocus() && keyboardFocus_; }
    // A veiled tab draws nothing: the bar veils the tabs its edges would cut.
    bool isVeiled() const { return veiled_; }
    void setVeiled(bool veiled);
    // Hover as the pointer stands now: the strip scrolls buttons under a
    // pointer that does not move, and no enter or leave event follows.
    void refreshHover();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void nextCheckState() override;
    bool event(QEvent*) override;

Q_SIGNALS:
    // Arrow keys: ask the bar to move the keyboard focus by `step` tabs.
    void focusStep(int step);

private:
    bool active_ = false;
    bool hovered_ = false;
    bool keyboardFocus_ = false;
    bool veiled_ = false;
    TextInk ink_;
};
