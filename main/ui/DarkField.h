#pragma once
// The dark single-line input: a rounded field on a deep blue-black with a
// one-pixel border that is slate while idle and accent while being edited.
// Its text sits 9 px inside the sides, vertically centred; the desktop's focus
// frame is never drawn.
#include <QColor>
#include <QLineEdit>

class DarkField : public QLineEdit {
    Q_OBJECT
public:
    explicit DarkField(QWidget* parent = nullptr);

    // A ready field with a placeholder (Theme::textMuted(), 12 pt).
    static DarkField* make(const QString& placeholder, QWidget* parent = nullptr);

    static constexpr int fixedHeight = 30;
    static constexpr int padding = 9;
    static constexpr qreal radius = 8;
    // Idle border (sRGB 35, 45, 64) and background (sRGB 12, 16, 26).
    static const QColor& idle();
    static const QColor& background();

    // True from gaining the keyboard focus until editing ends.
    bool isEditing() const { return editing_; }
    // The border colour drawn now: idle(), or the accent at 0.7 while editing.
    QColor borderColour() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;

private:
    bool editing_ = false;
};
