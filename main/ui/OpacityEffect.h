#pragma once
// Draws a widget (with its children) at an opacity, as QGraphicsOpacityEffect
// does, but renders only the part a paint needs.
//
// Qt's effect renders the whole widget into a picture at every paint that
// touches it, however small: a dimmed button over the animated background,
// whose motes pass under it several times a second, was drawn whole each
// time. Here only the bounding rectangle of what the paint covers is rendered
// and laid down at the opacity; the pixels are the same, since the widget
// paints the same whatever part of it is asked for.
#include <QGraphicsOpacityEffect>

class OpacityEffect : public QGraphicsOpacityEffect {
    Q_OBJECT
public:
    explicit OpacityEffect(QObject* parent = nullptr);

protected:
    void draw(QPainter* painter) override;
};
