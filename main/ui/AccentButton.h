#pragma once
// The primary action button, drawn entirely by itself: a rounded rectangle
// filled with the accent gradient (or solid danger red while it stops a
// running job), darkened while pressed, with a white bold title. No hover
// look and no separate disabled look.
#include <QColor>
#include <QPushButton>

class AccentButton : public QPushButton {
    Q_OBJECT
public:
    explicit AccentButton(const QString& title = {}, QWidget* parent = nullptr);
    // The title is plain text: an "&" is shown and makes no keyboard shortcut.
    void setText(const QString& text);

    static constexpr qreal radius = 9;
    // The danger fill (sRGB 225, 29, 72).
    static QColor dangerRed();

    bool isDanger() const { return danger_; }
    // Repaints at once.
    void setDanger(bool danger);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    bool event(QEvent*) override;

private:
    bool danger_ = false;
    bool keyboardFocus_ = false;
};
