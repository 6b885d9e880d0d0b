#pragma once
// The app's thin scroll bar: a translucent handle with rounded ends on no
// track at all. Its size and place come from the style sheet
// (Theme::scrollBarSheet()); it paints the handle itself, in bands the raster
// engine keeps on the GUI thread (see SerialPaint.h), because it lies over the
// animated background and is repainted wherever that changes.
#include <QScrollBar>

class QAbstractScrollArea;
class QStyleOptionSlider;

class SlimScrollBar : public QScrollBar {
    Q_OBJECT
public:
    explicit SlimScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

    // Gives `area` a slim vertical scroll bar in place of its own. Call it
    // before connecting to the area's vertical scroll bar.
    static SlimScrollBar* fit(QAbstractScrollArea* area);

    // The handle as drawn, in the bar's coordinates.
    QRect handleRect() const;
    static constexpr qreal handleRadius = 3;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect handleRect(const QStyleOptionSlider& opt) const;
};
