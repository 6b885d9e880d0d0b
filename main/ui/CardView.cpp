#include "ui/CardView.h"

#include "ui/ElidedLabel.h"
#include "ui/Labels.h"
#include "ui/SerialPaint.h"
#include "ui/Theme.h"

#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

CardView::CardView(QWidget* parent)
    : QWidget(parent)
    , fill(Theme::withAlpha(Theme::card(), 0.85))
    , stroke(Theme::cardBorder())
{
}

CardView* CardView::titled(const QString& title, QWidget* content, QWidget* parent)
{
    auto* card = new CardView(parent);
    auto* heading = Labels::section(title);
    card->heading_ = heading;
    auto* lay = new QVBoxLayout(card);
    lay->setContentsMargins(sideInset, headingTop, sideInset, titledBottom);
    lay->setSpacing(headingGap);
    lay->addWidget(heading, 0, Qt::AlignLeft);
    lay->addWidget(content, 1);
    return card;
}

CardView* CardView::plain(QWidget* content, int inset, QWidget* parent)
{
    auto* card = new CardView(parent);
    auto* lay = new QVBoxLayout(card);
    lay->setContentsMargins(sideInset, inset, sideInset, inset);
    lay->setSpacing(0);
    lay->addWidget(content, 1);
    return card;
}

namespace {

// Length of the stretch of each edge in the pieces picture: longer edges are
// drawn from it in several copies.
constexpr int edgeStretch = 64;

} // namespace

void CardView::paintWhole(QPainter& p)
{
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    p.fillPath(path, fill);
    p.setPen(QPen(stroke, 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

bool CardView::paintPieces(QPainter& p, const QRegion& area)
{
    const qreal dpr = devicePixelRatioF();
    // Whole device pixels per point only: the copies must land on whole pixels.
    if (dpr != std::round(dpr) || radius < 0)
        return false;
    const int scale = int(dpr);
    const int corner = int(std::ceil(radius)) + 2; // square that holds a corner's curve and outline
    const int w = width(), h = height();
    if (w <= 2 * corner || h <= 2 * corner)
        return false;
    const int side = 2 * corner + edgeStretch;
    if (pieces_.width() != side * scale || piecesFill_ != fill.rgba() || piecesStroke_ != stroke.rgba() || piecesRadius_ != radius) {
        // A card of `side` points drawn exactly as a whole card is.
        pieces_ = QImage(side * scale, side * scale, QImage::Format_ARGB32_Premultiplied);
        pieces_.setDevicePixelRatio(scale);
        pieces_.fill(Qt::transparent);
        QPainter q(&pieces_);
        q.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(0.5, 0.5, side - 1, side - 1), radius, radius);
        q.fillPath(path, fill);
        q.setPen(QPen(stroke, 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        q.setBrush(Qt::NoBrush);
        q.drawPath(path);
        piecesFill_ = fill.rgba();
        piecesStroke_ = stroke.rgba();
        piecesRadius_ = radius;
    }
    // Copies `from` (points of the picture) to `to` (points of the card).
    auto copy = [&](const QRect& to, const QPoint& from) {
        if (!area.intersects(to))
            return;
        p.drawImage(to.topLeft(), pieces_, QRect(from * scale, to.size() * scale));
    };
    const int far = corner + edgeStretch; // where the far corners start in the picture
    copy(QRect(0, 0, corner, corner), QPoint(0, 0));
    copy(QRect(w - corner, 0, corner, corner), QPoint(far, 0));
    copy(QRect(0, h - corner, corner, corner), QPoint(0, far));
    copy(QRect(w - corner, h - corner, corner, corner), QPoint(far, far));
    for (int x = corner; x < w - corner; x += edgeStretch) {
        const int length = std::min(edgeStretch, w - corner - x);
        copy(QRect(x, 0, length, corner), QPoint(corner, 0));
        copy(QRect(x, h - corner, length, corner), QPoint(corner, far));
    }
    for (int y = corner; y < h - corner; y += edgeStretch) {
        const int length = std::min(edgeStretch, h - corner - y);
        copy(QRect(0, y, corner, length), QPoint(0, corner));
        copy(QRect(w - corner, y, corner, length), QPoint(far, corner));
    }
    // Inside the outline the card is its fill.
    SerialPaint::fillRects(p, area & QRect(corner, corner, w - 2 * corner, h - 2 * corner), fill);
    return true;
}

void CardView::paintEvent(QPaintEvent* event)
{
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (r.width() <= 0 || r.height() <= 0)
        return;
    QPainter p(this);
    if (!paintPieces(p, event->region()))
        paintWhole(p);
}
