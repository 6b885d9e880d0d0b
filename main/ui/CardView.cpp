#include "ui/CardView.h"

#include "ui/ElidedLabel.h"
#include "ui/Labels.h"
#include "ui/Theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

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

void CardView::paintEvent(QPaintEvent*)
{
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (r.width() <= 0 || r.height() <= 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    p.fillPath(path, fill);
    p.setPen(QPen(stroke, 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}
