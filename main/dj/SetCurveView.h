#pragma once
// The energy of a set, track by track: a filled curve in the accent colour
// with one dot per track, green where the track's key sits beside the key
// before it and red where it clashes (two or more steps apart). With fewer
// than two tracks it shows a hint instead. Drawn only when the set changes or
// the view needs painting.
#include "dj/Records.h"

#include <QColor>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <vector>

class SetCurveView : public QWidget {
    Q_OBJECT
public:
    explicit SetCurveView(QWidget* parent = nullptr);

    const std::vector<DJ::Analysis>& set() const { return set_; }
    // Stores the tracks and repaints.
    void setSet(const std::vector<DJ::Analysis>& set);

    // The plot area for the current size: the bounds less 10 px on each side.
    QRectF plotArea() const;
    // Each track's point in the plot area (energy 0 at the bottom, 1 at the top).
    QList<QPointF> points() const;
    // Each track's dot colour: Theme::bad() where the key is two or more steps
    // from the one before, else Theme::ok() (the first track always ok).
    QList<QColor> dotColours() const;
    // Whether the hint is shown instead of a curve.
    bool showsHint() const { return set_.size() < 2; }

    QSize sizeHint() const override { return {300, 54}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<DJ::Analysis> set_;
};
