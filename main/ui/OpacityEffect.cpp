#include "ui/OpacityEffect.h"

#include <QBackingStore>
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
    if (drawInPlace(painter, alpha))
        return;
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

bool OpacityEffect::drawInPlace(QPainter* painter, qreal alpha)
{
    // Only a repaint of the window, into its backing store: there the widget
    // is drawn where it lies (a render elsewhere may place it otherwise).
    auto* widget = qobject_cast<QWidget*>(parent());
    QBackingStore* store = widget ? widget->window()->backingStore() : nullptr;
    QPaintDevice* device = painter->device();
    QPaintEngine* engine = painter->paintEngine();
    if (!store || !device || device != store->paintDevice() || device->devType() != QInternal::Image || !engine
        || painter->opacity() != 1.0 || painter->compositionMode() != QPainter::CompositionMode_SourceOver)
        return false;
    auto* image = static_cast<QImage*>(device);
    if (image->format() != QImage::Format_RGB32 && image->format() != QImage::Format_ARGB32_Premultiplied)
        return false;
    // Every pixel the widget can draw lies in the system clip (device pixels).
    const QRect area = engine->systemClip().boundingRect() & image->rect();
    if (area.isEmpty())
        return true;
    const QImage beneath = image->copy(area);
    drawSource(painter);
    // Each byte of a premultiplied pixel (and of an opaque one) blends alike.
    // The image is written where the painter writes it, without detaching it
    // from the device.
    const int weight = int(std::lround(alpha * 256));
    const int bytes = area.width() * 4;
    for (int y = 0; y < area.height(); ++y) {
        const uchar* under = beneath.constScanLine(y);
        auto* row = const_cast<uchar*>(image->constScanLine(area.top() + y)) + area.left() * 4;
        for (int i = 0; i < bytes; ++i)
            row[i] = uchar(under[i] + (((int(row[i]) - int(under[i])) * weight + 128) >> 8));
    }
    return true;
}
