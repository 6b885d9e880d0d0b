/*
 * Draws a QComboBox as a rounded dark field with a trailing chevron and the current text elided to
 * fit, and stores an integer tag as each item's data. The constructor fixes the height, font,
 * focus policy and list styling, then passes itself to wheelOnlyWithFocus. Any combo box can go
 * through that same function: one application-wide WheelGate filter holds wheel events back from
 * boxes without focus, leaving them ignored so they reach the parent. selectedTag and selectTag
 * read and write the tag through item data.
 */
#include "ui/PopUpButton.h"

#include "ui/SerialPaint.h"
#include "ui/Theme.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionComboBox>

namespace {

// Holds wheel events back from a pop-up without focus. An event a filter
// stops unaccepted goes on to the parent widgets, as one the pop-up ignored.
class WheelGate : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        // Only wheel events on widgets are considered; everything else passes through untouched.
        if (e->type() != QEvent::Wheel || !watched->isWidgetType())
            return false;
        if (static_cast<QWidget*>(watched)->hasFocus())
            return false;
        // Returning true keeps the event from the box; because it is left ignored, Qt offers it to
        // the parent widgets, so a scroll area around the box still scrolls.
        e->ignore();
        return true;
    }
};

} // namespace

void PopUpButton::wheelOnlyWithFocus(QComboBox* box)
{
    if (!box)
        return;
    // Only a policy that includes wheel focus is narrowed to strong focus, which keeps click and
    // tab focus; a box set to TabFocus, as PopUpButton is, keeps its own policy.
    if ((box->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus)
        box->setFocusPolicy(Qt::StrongFocus);
    // One gate is shared by every box. Parented to qApp, it lives as long as the application; the
    // QPointer makes a new one if it has been deleted.
    static QPointer<WheelGate> gate;
    if (!gate)
        gate = new WheelGate(qApp);
    box->installEventFilter(gate);
}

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
    view()->setStyleSheet(Theme::popUpListSheet());
    view()->setFont(Theme::font(11.5));
    wheelOnlyWithFocus(this);
}

void PopUpButton::addTaggedItem(const QString& title, int tag) { addItem(title, tag); }

std::optional<int> PopUpButton::selectedTag() const
{
    if (currentIndex() < 0)
        return std::nullopt;
    const QVariant tag = itemData(currentIndex());
    // An item added without data, through plain addItem, has an invalid variant and so answers
    // none rather than tag 0.
    if (!tag.isValid())
        return std::nullopt;
    return tag.toInt();
}

bool PopUpButton::selectTag(int tag)
{
    const int index = findData(tag);
    // findData gives -1 when no item carries the tag, and setCurrentIndex(-1) clears the choice.
    setCurrentIndex(index);
    return index >= 0;
}

QSize PopUpButton::sizeHint() const
{
    return QSize(QComboBox::sizeHint().width(), fixedHeight);
}

QSize PopUpButton::minimumSizeHint() const { return QSize(60, fixedHeight); }

void PopUpButton::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, 6, 6);
    const bool on = isEnabled();
    // The fill alpha is 0.09 when hovered and enabled, 0.06 when enabled, and 0.03 when disabled.
    const QColor fill = Theme::white(underMouse() && on ? 0.09 : on ? 0.06 : 0.03);
    const QPen outline(hasFocus() ? Theme::accent() : Theme::cardBorder(), 1);
    SerialPaint::inBands(p, event->region(), [&] {
        p.fillPath(path, fill);
        p.setPen(outline);
        p.drawPath(path);
    });

    // Chevron pointing down at the trailing end.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const qreal cx = rtl ? 13 : width() - 13;
    const qreal cy = height() / 2.0;
    QPen chevron(on ? Theme::textSecond() : Theme::textMuted(), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(chevron);
    const QPointF pts[3] = {{cx - 3.5, cy - 1.75}, {cx, cy + 1.75}, {cx + 3.5, cy - 1.75}};
    p.drawPolyline(pts, 3);

    // The text keeps 10 px clear on the leading side and 26 px on the trailing side, which leaves
    // room for the chevron centred 13 px from that edge.
    const QRect textRect = rect().adjusted(rtl ? 26 : 10, 0, rtl ? -10 : -26, 0);
    p.setFont(font());
    p.setPen(on ? Theme::textPrimary() : Theme::textMuted());
    const QString shown = elided_.elided(font(), currentText(), Qt::ElideRight, textRect.width());
    // At the leading edge: the painter follows the widget's direction, so the
    // side is named absolutely or a right-to-left painter mirrors it back.
    p.drawText(textRect, Qt::AlignVCenter | QStyle::visualAlignment(layoutDirection(), Qt::AlignLeft), shown);
}
