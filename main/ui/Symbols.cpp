/*
 * Builds each named symbol as a QPainterPath laid out in fractions of one square side, then fills
 * it in a single colour. paint() takes the smallest of the point size and the box's sides as that
 * side and centres the square in the box. It turns the font weight into a thickness factor and has
 * shape() pick the builder for the symbol. The builders that take `heavy` scale their bars and
 * strokes by it; the others ignore it. pixmap() paints into a transparent square through paint(),
 * and name() maps each enumerator to its dotted string.
 */
#include "ui/Symbols.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace Symbols {

QString name(Name symbol)
{
    // The switch has one case per enumerator; a value outside them skips every case and gets the
    // empty string below.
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
    // closeSubpath adds the third edge back to the first corner, so the filled area is the whole
    // triangle.
    path.closeSubpath();
    return path;
}

// Normal gives 0 and so 1.0; Medium (500) gives 1 + 100/300, about 1.33. The clamp keeps the
// factor between 0.7 and 1.5, so Thin (100) gives 0.7.
qreal weightFactor(QFont::Weight weight)
{
    // Regular 1.0, bold about a third heavier.
    return 1.0 + std::clamp((int(weight) - int(QFont::Normal)) / 300.0, -0.3, 0.5);
}

// An empty path that fills where any of its parts covers.
QPainterPath winding()
{
    QPainterPath path;
    // With the default odd-even rule, parts that overlap (the note's stem on its head, the
    // folder's tab on its body) would cancel where they cross; winding fills their union.
    path.setFillRule(Qt::WindingFill);
    return path;
}

// Each shape fills the square `s` of `side` points; `heavy` thickens its
// strokes and bars for a heavier weight.

QPainterPath playShape(const QRectF& s, qreal side)
{
    // Optically centred: the triangle's weight sits left of its box centre.
    const qreal w = side * 0.80, h = side * 0.92;
    // The box starts 0.42·w left of centre, so more of it lies right of centre: at side 20, w =
    // 16, h = 18.4, and the box runs from cx − 6.72 to cx + 9.28.
    return triangle(QRectF(s.center().x() - w * 0.42, s.center().y() - h / 2, w, h), true);
}

QPainterPath pauseShape(const QRectF& s, qreal side, qreal heavy)
{
    QPainterPath path = winding();
    // At side 20 and factor 1.0 the bars are 5.2 wide with a 4.4 gap, 14.8 in all. The gap does
    // not scale, so at factor 1.5 the bars are 7.8 each and the pair spans exactly the side.
    const qreal h = side * 0.86, w = side * 0.26 * heavy, gap = side * 0.22;
    const qreal y = s.center().y() - h / 2;
    path.addRoundedRect(QRectF(s.center().x() - gap / 2 - w, y, w, h), w * 0.2, w * 0.2);
    path.addRoundedRect(QRectF(s.center().x() + gap / 2, y, w, h), w * 0.2, w * 0.2);
    return path;
}

// Two triangles side by side, pointing right or left.
QPainterPath skipShape(const QRectF& s, qreal side, bool right)
{
    QPainterPath path = winding();
    const qreal h = side * 0.72, w = side * 0.5;
    const qreal y = s.center().y() - h / 2;
    // Each triangle is half the side wide, and they meet at the centre, so the pair spans the
    // whole side.
    path.addPath(triangle(QRectF(s.center().x() - w, y, w, h), right));
    path.addPath(triangle(QRectF(s.center().x(), y, w, h), right));
    return path;
}

QPainterPath noteShape(const QRectF& s, qreal side, qreal heavy)
{
    QPainterPath path = winding();
    // Head low on the left, stem up its right side, a flag to the right.
    const qreal headW = side * 0.40, headH = side * 0.30;
    const QPointF headCentre(s.left() + side * 0.34, s.bottom() - side * 0.20);
    QPainterPath head;
    head.addEllipse(QPointF(0, 0), headW / 2, headH / 2);
    QTransform tilt;
    // The ellipse is built around the origin and then rotated before it is moved, so it tilts
    // about its own centre rather than about the corner of the square.
    tilt.translate(headCentre.x(), headCentre.y());
    tilt.rotate(-20);
    path.addPath(tilt.map(head));
    const qreal stemW = side * 0.085 * heavy;
    // The stem's right edge stops a tenth of its width inside the head's unrotated right end, so
    // stem and head overlap and fill as one piece.
    const qreal stemX = headCentre.x() + headW / 2 - stemW * 0.9;
    const qreal top = s.top() + side * 0.06;
    path.addRect(QRectF(stemX, top, stemW, headCentre.y() - top));
    QPainterPath flag;
    flag.moveTo(stemX + stemW * 0.5, top);
    // The first curve runs from the stem's top out to the flag's tip, 0.52 side below the top. The
    // second curve returns to the stem 0.28 side below the top, and the close seals the flag
    // against the stem.
    flag.cubicTo(stemX + side * 0.12, top + side * 0.16, stemX + side * 0.42, top + side * 0.2,
                 stemX + side * 0.32, top + side * 0.52);
    flag.cubicTo(stemX + side * 0.34, top + side * 0.3, stemX + side * 0.14, top + side * 0.3,
                 stemX + stemW * 0.5, top + side * 0.28);
    flag.closeSubpath();
    path.addPath(flag);
    return path;
}

QPainterPath folderShape(const QRectF& s, qreal side)
{
    QPainterPath path = winding();
    const qreal w = side, h = side * 0.78;
    // The body starts 0.1 side below the tab's top, inside the tab's 0.2 side height, so the tab's
    // lower half hides under the body and only its top shows.
    const QRectF body(s.left(), s.center().y() - h / 2 + side * 0.1, w, h - side * 0.1);
    const qreal r = side * 0.08;
    QPainterPath tab;
    tab.addRoundedRect(QRectF(s.left(), s.center().y() - h / 2, w * 0.42, side * 0.2), r, r);
    path.addPath(tab);
    path.addRoundedRect(body, r, r);
    return path;
}

// A stroked angle pointing left or up.
QPainterPath chevronShape(const QRectF& s, qreal side, qreal heavy, bool left)
{
    const qreal w = side * 0.16 * heavy;
    QPainterPath line;
    if (left) {
        line.moveTo(s.center().x() + side * 0.16, s.top() + side * 0.14);
        line.lineTo(s.center().x() - side * 0.18, s.center().y());
        line.lineTo(s.center().x() + side * 0.16, s.bottom() - side * 0.14);
    } else {
        line.moveTo(s.left() + side * 0.14, s.center().y() + side * 0.16);
        line.lineTo(s.center().x(), s.center().y() - side * 0.18);
        line.lineTo(s.right() - side * 0.14, s.center().y() + side * 0.16);
    }
    // The stroker turns the open polyline into an outline of width w with rounded ends and joins.
    // That outline is what gets filled, because paint() draws with no pen.
    QPainterPathStroker stroker;
    stroker.setWidth(w);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(line);
}

// A disc with a tick cut out of it.
QPainterPath checkmarkCircleShape(const QRectF& s, qreal side, qreal heavy)
{
    QPainterPath path = winding();
    path.addEllipse(s.adjusted(side * 0.04, side * 0.04, -side * 0.04, -side * 0.04));
    QPainterPath tick;
    tick.moveTo(s.left() + side * 0.28, s.center().y() + side * 0.02);
    tick.lineTo(s.left() + side * 0.44, s.top() + side * 0.68);
    tick.lineTo(s.left() + side * 0.72, s.top() + side * 0.32);
    QPainterPathStroker stroker;
    stroker.setWidth(side * 0.11 * heavy);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    // Subtracting the stroked tick leaves a hole in the disc, so whatever lies behind the symbol
    // shows through as the tick.
    return path.subtracted(stroker.createStroke(tick));
}

QPainterPath folderBadgePlusShape(const QRectF& s, qreal side, qreal heavy)
{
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
    // The gap circle has radius 0.27 side, against the plus arms' 0.17 side, which leaves a clear
    // ring about 0.1 side wide around the plus. The fill rule is set again on the result before
    // the two overlapping plus bars are added.
    QPainterPath path = folder.subtracted(gap);
    path.setFillRule(Qt::WindingFill);
    const qreal arm = side * 0.17, bar = side * 0.09 * heavy;
    path.addRoundedRect(QRectF(badge.x() - arm, badge.y() - bar / 2, 2 * arm, bar), bar / 2, bar / 2);
    path.addRoundedRect(QRectF(badge.x() - bar / 2, badge.y() - arm, bar, 2 * arm), bar / 2, bar / 2);
    return path;
}

QPainterPath gridShape(const QRectF& s, qreal side)
{
    QPainterPath path = winding();
    // At side 20: gap 2.8, cell (18 − 2.8) / 2 = 7.6, and two cells plus the gap make 18, that is
    // 0.9 side, centred in the square.
    const qreal gap = side * 0.14, cell = (side * 0.9 - gap) / 2, r = cell * 0.28;
    const qreal left = s.center().x() - cell - gap / 2, top = s.center().y() - cell - gap / 2;
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 2; ++column)
            path.addRoundedRect(QRectF(left + column * (cell + gap), top + row * (cell + gap), cell, cell), r, r);
    return path;
}

// Three dots, each with a bar to its right.
QPainterPath listShape(const QRectF& s, qreal side, qreal heavy)
{
    QPainterPath path = winding();
    const qreal dot = side * 0.17, bar = side * 0.1 * heavy, pitch = side * 0.3;
    const qreal left = s.left() + side * 0.06, lineLeft = left + dot + side * 0.14;
    // Rows sit at the centre and one pitch above and below it. Each bar runs from just past its
    // dot to 0.04 side short of the right edge.
    for (int i = -1; i <= 1; ++i) {
        const qreal y = s.center().y() + i * pitch;
        path.addEllipse(QPointF(left + dot / 2, y), dot / 2, dot / 2);
        path.addRoundedRect(QRectF(lineLeft, y - bar / 2, s.right() - side * 0.04 - lineLeft, bar), bar / 2,
                            bar / 2);
    }
    return path;
}

QPainterPath shape(Name symbol, const QRectF& s, qreal side, qreal heavy)
{
    switch (symbol) {
    case Name::playFill: return playShape(s, side);
    case Name::pauseFill: return pauseShape(s, side, heavy);
    case Name::backwardFill: return skipShape(s, side, false);
    case Name::forwardFill: return skipShape(s, side, true);
    case Name::musicNote: return noteShape(s, side, heavy);
    case Name::folderFill: return folderShape(s, side);
    case Name::chevronLeft: return chevronShape(s, side, heavy, true);
    case Name::chevronUp: return chevronShape(s, side, heavy, false);
    case Name::checkmarkCircleFill: return checkmarkCircleShape(s, side, heavy);
    case Name::folderBadgePlus: return folderBadgePlusShape(s, side, heavy);
    case Name::squareGrid2x2: return gridShape(s, side);
    case Name::listBullet: return listShape(s, side, heavy);
    }
    // Reached only for a value outside the enumerators; the empty path draws nothing.
    return winding();
}

} // namespace

void paint(QPainter& p, Name symbol, const QRectF& box, qreal points, const QColor& color, QFont::Weight weight)
{
    // With points 20 and a 30×16 box the side is 16. The square is then centred in the box, with 7
    // spare on each side horizontally.
    const qreal side = std::min({points, box.width(), box.height()});
    // A zero or negative side returns before the painter is touched.
    if (side <= 0)
        return;
    const QRectF s(box.center().x() - side / 2, box.center().y() - side / 2, side, side);

    // save/restore hands the caller's pen, brush and render hints back unchanged.
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(shape(symbol, s, side, weightFactor(weight)));
    p.restore();
}

QPixmap pixmap(Name symbol, qreal points, const QColor& color, QFont::Weight weight, qreal devicePixelRatio)
{
    // At 17 points and a ratio of 1.5 this is qRound(25.5) = 26 device pixels. The floor of 1
    // keeps a tiny or zero size from making an empty pixmap.
    const int px = std::max(1, qRound(points * devicePixelRatio));
    QPixmap out(px, px);
    // With the ratio set, the painter works in points, so paint() gets a box of `points` on each
    // side.
    out.setDevicePixelRatio(devicePixelRatio);
    // A new QPixmap's pixels are undefined, so it is cleared before anything is drawn on it.
    out.fill(Qt::transparent);
    QPainter p(&out);
    paint(p, symbol, QRectF(0, 0, points, points), points, color, weight);
    return out;
}

} // namespace Symbols
