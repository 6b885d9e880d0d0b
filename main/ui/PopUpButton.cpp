#include "ui/PopUpButton.h"

#include "ui/Theme.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionComboBox>

namespace {

QString popupSheet()
{
    const auto rgb = [](const QColor& c) { return c.name(QColor::HexRgb); };
    return QStringLiteral("QAbstractItemView { background: %1; color: %2; border: 1px solid %3;"
                          " selection-background-color: %4; selection-color: white; outline: 0; padding: 2px; }")
        .arg(rgb(Theme::card()), rgb(Theme::textPrimary()), rgb(Theme::cardBorder()), rgb(Theme::accent()));
}

} // namespace

PopUpButton::PopUpButton(QWidget* parent)
    : QComboBox(parent)
{
    setFont(Theme::font(11.5));
    setFixedHeight(fixedHeight);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    view()->setStyleSheet(popupSheet());
    view()->setFont(Theme::font(11.5));
}

void PopUpButton::addTaggedItem(const QString& title, int tag) { addItem(title, tag); }

std::optional<int> PopUpButton::selectedTag() const
{
    if (currentIndex() < 0)
        return std::nullopt;
    const QVariant data = itemData(currentIndex());
    if (!data.isValid())
        return std::nullopt;
    return data.toInt();
}

bool PopUpButton::selectTag(int tag)
{
    const int index = findData(tag);
    setCurrentIndex(index);
    return index >= 0;
}

QSize PopUpButton::sizeHint() const
{
    return QSize(QComboBox::sizeHint().width(), fixedHeight);
}

QSize PopUpButton::minimumSizeHint() const { return QSize(60, fixedHeight); }

void PopUpButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, 6, 6);
    const bool on = isEnabled();
    p.fillPath(path, Theme::white(underMouse() && on ? 0.09 : on ? 0.06 : 0.03));
    p.setPen(QPen(hasFocus() ? Theme::accent() : Theme::cardBorder(), 1));
    p.drawPath(path);

    // Chevron pointing down at the trailing end.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const qreal cx = rtl ? 13 : width() - 13;
    const qreal cy = height() / 2.0;
    QPen chevron(on ? Theme::textSecond() : Theme::textMuted(), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(chevron);
    const QPointF pts[3] = {{cx - 3.5, cy - 1.75}, {cx, cy + 1.75}, {cx + 3.5, cy - 1.75}};
    p.drawPolyline(pts, 3);

    const QRect textRect = rect().adjusted(rtl ? 26 : 10, 0, rtl ? -10 : -26, 0);
    p.setFont(font());
    p.setPen(on ? Theme::textPrimary() : Theme::textMuted());
    const QString shown = fontMetrics().elidedText(currentText(), Qt::ElideRight, textRect.width());
    p.drawText(textRect, Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft), shown);
}
