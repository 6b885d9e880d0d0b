#pragma once
// A small pill-shaped button with a lit and an unlit look, for on/off
// options. A click is an ordinary button click (clicked() on release inside);
// the chip never changes isLit() itself: the owner decides and sets it.
#include <QAbstractButton>
#include <QFont>

class ToggleChip : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleChip(const QString& title = {}, bool lit = false, QWidget* parent = nullptr);
    // The title is plain text: an "&" is shown and makes no keyboard shortcut.
    void setText(const QString& text);

    static constexpr int fixedHeight = 24;
    static constexpr int titleRoom = 20;

    bool isLit() const { return lit_; }
    // Repaints (also when the value does not change).
    virtual void setLit(bool lit);
    // Dashed outline: the chip's menu or panel is open.
    bool isOpen() const { return open_; }
    virtual void setOpen(bool open);
    // The title font (system 10.5 pt semibold).
    const QFont& chipFont() const { return chipFont_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    bool event(QEvent*) override;
    // The pill, the tint and the title (centred in the width less
    // `trailingRoom` on the right); subclasses draw on top.
    void paintChip(QPainter& p, const QRegion& area, qreal trailingRoom = 0);

private:
    bool lit_ = false;
    bool open_ = false;
    bool keyboardFocus_ = false;
    QFont chipFont_;
};
