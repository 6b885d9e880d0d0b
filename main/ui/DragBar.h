#pragma once
// The strip across the top of the main window's content: the product wordmark
// on the window background with a hairline along its bottom edge. Pressing on
// it starts a system move of the window, so the window can be dragged by it
// (the desktop's own title bar and frame stay as they are).
#include <QWidget>

class QLabel;

class DragBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int fixedHeight = 38;
    // Where the wordmark starts, from the bar's leading edge.
    static constexpr int wordmarkInset = 84;

    explicit DragBar(QWidget* parent = nullptr);

    QLabel* wordmark() const { return m_wordmark; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* m_wordmark;
};
