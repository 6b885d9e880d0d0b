#include "ui/Symbols.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace Symbols {

QString name(Name symbol)
{
    switch (symbol) {
    case Name::playFill: return QStringLiteral("play.fill");
    case Name::pauseFill: return QStringLiteral("pause.fill");
    case Name::backwardFill: return QStringLiteral("backward.fill");
    case Name::forwardFill: return QStringLiteral("forward.fill");
    case Name::musicNote: return QStringLiteral("music.note");
    case Name::folderFill: return QStringLiteral("folder.fill");
    case Name::chevronLeft: return QStringLiteral("chevron.left");
    case Name::chevronUp: return QStringLiteral("chevron.up");
    case Name::checkmarkCircleFill: return QStringLiteral("checkmark.circle.fill");
    case Name::folderBadgePlus: return QStringLiteral("folder.badge.plus");
    case Name::squareGrid2x2: return QStringLiteral("square.grid.2x2");
    case Name::listBullet: return QStringLiteral("list.bullet");
    }
    return {};
}

namespace {

// A triangle pointing right (or left) inside `r`, its corners slightly rounded.
QPainterPath triangle(const QRectF& r, bool right)
{
    QPainterPath path;
    if (right) {
        path.moveTo(r.left(), r.top());
        path.lineTo(r.right(), r.center().y());
        path.lineTo(r.left(), r.bottom());
    } else {
        path.moveTo(r.right(), r.top());
        path.lineTo(r.left(), r.center().y());
        path.lineTo(r.right(), r.bottom());
    }
    path.closeSubpath();
    return path;
}

qreal weightFactor(QFont::Weight weight)
{
    // Regular 1.0, bold about a third heavier.
    return 1.0 + std::clamp((int(weight) - int(QFont::Normal)) / 300.0, -0.3, 0.5);
}

} // namespace

void paint(QPainter& p, Name symbol, const QRectF& box, qreal points, const QColor& color, QFont::Weight weight)
{
    const qreal side = std::min({points, box.width(), box.height()});
    if (side <= 0)
        return;
    const QRectF s(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    const qreal heavy = weightFactor(weight);

    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    switch (symbol) {
    case Name::playFill: {
        // Optically centred: the triangle's weight sits left of its box centre.
        const qreal w = side * 0.80, h = side * 0.92;
        path = triangle(QRectF(s.center().x() - w * 0.42, s.center().y() - h / 2, w, h), true);
        break;
    }
    case Name::pauseFill: {
        const qreal h = side * 0.86, w = side * 0.26 * heavy, gap = side * 0.22;
        const qreal y = s.center().y() - h / 2;
        path.addRoundedRect(QRectF(s.center().x() - gap / 2 - w, y, w, h), w * 0.2, w * 0.2);
        path.addRoundedRect(QRectF(s.center().x() + gap / 2, y, w, h), w * 0.2, w * 0.2);
        break;
    }
    case Name::backwardFill:
    case Name::forwardFill: {
        const bool right = symbol == Name::forwardFill;
        const qreal h = side * 0.72, w = side * 0.5;
        const qreal y = s.center().y() - h / 2;
        path.addPath(triangle(QRectF(s.center().x() - w, y, w, h), right));
        path.addPath(triangle(QRectF(s.center().x(), y, w, h), right));
        break;
    }
    case Name::musicNote: {
        // Head low on the left, stem up its right side, a flag to the right.
        const qreal headW = side * 0.40, headH = side * 0.30;
        const QPointF headCentre(s.left() + side * 0.34, s.bottom() - side * 0.20);
        QPainterPath head;
        head.addEllipse(QPointF(0, 0), headW / 2, headH / 2);
        QTransform tilt;
        tilt.translate(headCentre.x(), headCentre.y());
        tilt.rotate(-20);
        path.addPath(tilt.map(head));
        const qreal stemW = side * 0.085 * heavy;
        const qreal stemX = headCentre.x() + headW / 2 - stemW * 0.9;
        const qreal top = s.top() + side * 0.06;
        path.addRect(QRectF(stemX, top, stemW, headCentre.y() - top));
        QPainterPath flag;
        flag.moveTo(stemX + stemW * 0.5, top);
        flag.cubicTo(stemX + side * 0.12, top + side * 0.16, stemX + side * 0.42, top + side * 0.2,
                     stemX + side * 0.32, top + side * 0.52);
        flag.cubicTo(stemX + side * 0.34, top + side * 0.3, stemX + side * 0.14, top + side * 0.3,
                     stemX + stemW * 0.5, top + side * 0.28);
        flag.closeSubpath();
        path.addPath(flag);
        break;
    }
    case Name::folderFill: {
        const qreal w = side, h = side * 0.78;
        const QRectF body(s.left(), s.center().y() - h / 2 + side * 0.1, w, h - side * 0.1);
        const qreal r = side * 0.08;
        QPainterPath tab;
        tab.addRoundedRect(QRectF(s.left(), s.center().y() - h / 2, w * 0.42, side * 0.2), r, r);
        path.addPath(tab);
        path.addRoundedRect(body, r, r);
        break;
    }
    case Name::chevronLeft:
    case Name::chevronUp: {
        const qreal w = side * 0.16 * heavy;
        QPainterPath line;
        if (symbol == Name::chevronLeft) {
            line.moveTo(s.center().x() + side * 0.16, s.top() + side * 0.14);
            line.lineTo(s.center().x() - side * 0.18, s.center().y());
            line.lineTo(s.center().x() + side * 0.16, s.bottom() - side * 0.14);
        } else {
            line.moveTo(s.left() + side * 0.14, s.center().y() + side * 0.16);
            line.lineTo(s.center().x(), s.center().y() - side * 0.18);
            line.lineTo(s.right() - side * 0.14, s.center().y() + side * 0.16);
        }
        QPainterPathStroker stroker;
        stroker.setWidth(w);
        stroker.setCapStyle(Qt::RoundCap);
        stroker.setJoinStyle(Qt::RoundJoin);
        path = stroker.createStroke(line);
        break;
    }
    case Name::checkmarkCircleFill: {
        path.addEllipse(s.adjusted(side * 0.04, side * 0.04, -side * 0.04, -side * 0.04));
        QPainterPath tick;
        tick.moveTo(s.left() + side * 0.28, s.center().y() + side * 0.02);
        tick.lineTo(s.left() + side * 0.44, s.top() + side * 0.68);
        tick.lineTo(s.left() + side * 0.72, s.top() + side * 0.32);
        QPainterPathStroker stroker;
        stroker.setWidth(side * 0.11 * heavy);
        stroker.setCapStyle(Qt::RoundCap);
        stroker.setJoinStyle(Qt::RoundJoin);
        path = path.subtracted(stroker.createStroke(tick));
        break;
    }
    case Name::folderBadgePlus: {
        // The folder a little smaller, a gap cut round the badge, then the plus.
        const qreal w = side * 0.86, h = side * 0.68;
        const qreal top = s.top() + side * 0.1;
        const qreal r = side * 0.07;
        QPainterPath folder;
        folder.addRoundedRect(QRectF(s.left(), top, w * 0.42, side * 0.18), r, r);
        folder.addRoundedRect(QRectF(s.left(), top + side * 0.09, w, h - side * 0.09), r, r);
        const QPointF badge(s.left() + side * 0.78, s.top() + side * 0.74);
        QPainterPath gap;
        gap.addEllipse(badge, side * 0.27, side * 0.27);
        path = folder.subtracted(gap);
        path.setFillRule(Qt::WindingFill);
        const qreal arm = side * 0.17, bar = side * 0.09 * heavy;
        path.addRoundedRect(QRectF(badge.x() - arm, badge.y() - bar / 2, 2 * arm, bar), bar / 2, bar / 2);
        path.addRoundedRect(QRectF(badge.x() - bar / 2, badge.y() - arm, bar, 2 * arm), bar / 2, bar / 2);
        break;
    }
    case Name::squareGrid2x2: {
        const qreal gap = side * 0.14, cell = (side * 0.9 - gap) / 2, r = cell * 0.28;
        const qreal left = s.center().x() - cell - gap / 2, top = s.center().y() - cell - gap / 2;
        for (int row = 0; row < 2; ++row)
            for (int column = 0; column < 2; ++column)
                path.addRoundedRect(QRectF(left + column * (cell + gap), top + row * (cell + gap), cell, cell), r, r);
        break;
    }
    case Name::listBullet: {
        const qreal dot = side * 0.17, bar = side * 0.1 * heavy, pitch = side * 0.3;
        const qreal left = s.left() + side * 0.06, lineLeft = left + dot + side * 0.14;
        for (int i = -1; i <= 1; ++i) {
            const qreal y = s.center().y() + i * pitch;
            path.addEllipse(QPointF(left + dot / 2, y), dot / 2, dot / 2);
            path.addRoundedRect(QRectF(lineLeft, y - bar / 2, s.right() - side * 0.04 - lineLeft, bar), bar / 2,
                                bar / 2);
        }
        break;
    }
    }
    p.drawPath(path);
    p.restore();
}

QPixmap pixmap(Name symbol, qreal points, const QColor& color, QFont::Weight weight, qreal devicePixelRatio)
{
    const int px = std::max(1, qRound(points * devicePixelRatio));
    QPixmap out(px, px);
    out.setDevicePixelRatio(devicePixelRatio);
    out.fill(Qt::transparent);
    QPainter p(&out);
    paint(p, symbol, QRectF(0, 0, points, points), points, color, weight);
    return out;
}

} // namespace Symbols
