#pragma once
// A borderless button: only its title, in the accent colour, system font 11
// semibold. Used for the secondary choices next to an accent button
// ("Choose folder…", "Choose…").
#include <QPushButton>

class TextButton : public QPushButton {
    Q_OBJECT
public:
    explicit TextButton(const QString& title = {}, QWidget* parent = nullptr);
    // The title is plain text: an "&" is shown and makes no keyboard shortcut.
    void setText(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent*) override;
};
