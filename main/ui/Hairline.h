#pragma once
// A one-pixel separator in Theme::cardBorder(): 1 px high and as wide as its
// owner lays it out (or 1 px wide and stretched vertically).
#include <QWidget>

class Hairline : public QWidget {
    Q_OBJECT
public:
    explicit Hairline(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

    Qt::Orientation orientation() const { return orientation_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Qt::Orientation orientation_;
};
