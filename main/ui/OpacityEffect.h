#pragma once
// Draws a widget (with its children) at an opacity, as QGraphicsOpacityEffect
// does, but renders only the part a paint needs, and renders it in place.
//
// Qt's effect renders the whole widget into a picture at every paint that
// touches it, however small: a dimmed button over the animated background,
// whose motes pass under it several times a second, was drawn whole each
// time. Here only what the paint covers is drawn. When the paint goes to an
// image (the window's backing store), the widget is drawn straight onto it
// and then blended with what lay there before at the opacity: the widget at
// opacity a over what lies beneath, B, is exactly B + a × ((widget over B)
// − B), and drawing it there skips rendering into a picture of its own, which
// makes Qt first walk the whole window for pending moves and resizes. Other
// paints (into a pixmap, say) render the part into a transparent picture and
// lay that down at the opacity.
#include <QGraphicsOpacityEffect>

class OpacityEffect : public QGraphicsOpacityEffect {
    Q_OBJECT
public:
    explicit OpacityEffect(QObject* parent = nullptr);

protected:
    void draw(QPainter* painter) override;

private:
    // Draws in place onto an image device; false when that cannot be done.
    bool drawInPlace(QPainter* painter, qreal alpha);
};
