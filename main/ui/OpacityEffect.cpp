#include "ui/OpacityEffect.h"

#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QWidget>

#include <cmath>

OpacityEffect::OpacityEffect(QObject* parent)
    : QGraphicsOpacityEffect(parent)
{
}

void OpacityEffect::draw(QPainter* painter)
{
    auto* widget = qobject_cast<QWidget*>(parent());
    const qreal alpha = opacity();
    if (!widget || widget->graphicsEffect() != this || alpha >= 1.0 || alpha <= 0.0
        || opacityMask().style() != Qt::NoBrush) {
        QGraphicsOpacityEffect::draw(painter);
        return;
    }
    // What this paint covers, in the widget's coordinates: the system clip
    // the repaint set on the device, brought back through the painter's
    // transformation (a plain shift and the device pixel ratio).
    QPaintEngine* engine = painter->paintEngine();
    const QTransform toDevice = painter->deviceTransform();
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
    // (Whole device pixels per point only: a part must start on a whole pixel
    // to come out as the same pixels as the whole.)
    if (!engine || engine->systemClip().isEmpty() || dpr != std::round(dpr) || toDevice.type() > QTransform::TxScale
        || std::abs(toDevice.m11() - dpr) > 1e-9 || std::abs(toDevice.m22() - dpr) > 1e-9) {
        QGraphicsOpacityEffect::draw(painter);
        return;
    }
    const QRect part = toDevice.inverted().mapRect(QRectF(engine->systemClip().boundingRect())).toAlignedRect()
        & widget->rect();
    if (part.isEmpty())
        return;
    // The part rendered as the whole widget would be into a transparent
    // picture, then laid down at the opacity.
    QImage picture((QSizeF(part.size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(dpr);
    picture.fill(Qt::transparent);
    widget->render(&picture, QPoint(), QRegion(part), QWidget::DrawChildren);
    painter->save();
    painter->setOpacity(alpha);
    painter->drawImage(part.topLeft(), picture);
    painter->restore();
}
