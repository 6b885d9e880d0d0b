#pragma once
// The thin progress track of the player bar: a faint rounded track with the
// played part in the accent colour, growing from the leading edge (the right
// one in a right-to-left layout). A click or a drag moves it to the pointer
// and reports the new fraction.
#include <QWidget>

#include <functional>

class ScrubBar : public QWidget {
    Q_OBJECT
public:
    explicit ScrubBar(QWidget* parent = nullptr);

    // 0…1 is the drawn range; anything else is drawn clamped (not a number as 0).
    double fraction() const { return m_fraction; }
    void setFraction(double fraction);

    // The fraction under the pointer at `x` in a bar `width` wide: 0…1,
    // counted from the left (the bar mirrors x itself right to left).
    static double fractionAt(double x, double width);

    // Called with the new fraction after every click and drag.
    std::function<void(double)> onScrub;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;

private:
    void scrubTo(double x);
    double m_fraction = 0;
};
