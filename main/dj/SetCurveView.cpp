/*
 * Draws a set's energy curve. setSet keeps its own copy of the analyses and asks for a repaint,
 * and each paint rebuilds the picture from that copy. points() spreads the tracks evenly across
 * plotArea() and raises each one by its energy. dotColours() compares each key with the key before
 * it. The painter fills the area under the curve, strokes the curve and puts a dot on each point;
 * the background and the fill and stroke go through SerialPaint::inBands for the event's region.
 */
#include "dj/SetCurveView.h"

#include "platform/L10n.h"
#include "ui/SerialPaint.h"
#include "ui/Theme.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

SetCurveView::SetCurveView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void SetCurveView::setSet(const std::vector<DJ::Analysis>& set)
{
    set_ = set;
    update();
}

QRectF SetCurveView::plotArea() const { return QRectF(rect()).adjusted(10, 10, -10, -10); }

QList<QPointF> SetCurveView::points() const
{
    QList<QPointF> out;
    if (set_.size() < 2)
        return out;
    const QRectF plot = plotArea();
    // With n tracks there are n - 1 gaps, so the first point sits on the plot's left edge and the
    // last on its right. For example, 3 tracks on a 280 px plot are 140 px apart. The size check
    // above keeps the divisor at 1 or more.
    const double step = plot.width() / double(set_.size() - 1);
    for (std::size_t i = 0; i < set_.size(); ++i)
        out << QPointF(plot.left() + step * double(i), plot.bottom() - plot.height() * set_[i].energy);
    return out;
}

QList<QColor> SetCurveView::dotColours() const
{
    QList<QColor> out;
    for (std::size_t i = 0; i < set_.size(); ++i) {
        const bool clash = i > 0 && set_[i].key.distance(set_[i - 1].key) >= 2;
        out << (clash ? Theme::bad() : Theme::ok());
    }
    return out;
}

void SetCurveView::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    SerialPaint::inBands(p, event->region(), [&] {
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::white(0.04));
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    });

    if (set_.size() < 2) {
        p.setFont(Theme::font(10.5));
        p.setPen(Theme::textMuted());
        // The hint is inset 12 px on each side; max keeps its width from going negative when the
        // widget is narrower than 24 px.
        const QRectF line(12, 0, std::max(0, width() - 24), height());
        p.drawText(line, int(Qt::AlignLeft | Qt::AlignVCenter),
                   p.fontMetrics().elidedText(L10n::t(L10n::Key::djCurveEmpty), Qt::ElideRight, int(line.width())));
        return;
    }

    const QList<QPointF> at = points();
    const QRectF plot = plotArea();
    QPainterPath curve(at.first());
    for (qsizetype i = 1; i < at.size(); ++i)
        curve.lineTo(at[i]);

    QPainterPath fill = curve;
    // The first and last points lie on the plot's left and right edges, so running down to the two
    // bottom corners closes exactly the area under the curve.
    fill.lineTo(plot.right(), plot.bottom());
    fill.lineTo(plot.left(), plot.bottom());
    fill.closeSubpath();
    // Upward from the bottom edge: strongest along the floor, fading toward the top.
    const QBrush shade = Theme::linearGradient(plot, 90, Theme::withAlpha(Theme::accent(), 0.28),
                                               Theme::withAlpha(Theme::accent(), 0.02));
    SerialPaint::inBands(p, event->region(), [&] {
        p.fillPath(fill, shade);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Theme::accent(), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(curve);
    });

    const QList<QColor> colours = dotColours();
    p.setPen(Qt::NoPen);
    for (qsizetype i = 0; i < at.size(); ++i) {
        // points() and dotColours() each hold one entry per track, so the same index pairs each
        // dot with its colour.
        p.setBrush(colours[i]);
        p.drawEllipse(at[i], 2.5, 2.5);
    }
}
