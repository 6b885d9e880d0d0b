#include "ui/TabButton.h"

#include "ui/Theme.h"

#include <QCursor>
#include <QFocusEvent>
#include <QKeySequence>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

TabButton::TabButton(const QString& title, QWidget* parent)
    : QAbstractButton(parent)
{
    setText(title);
    setAccessibleName(title);
    // The checked state only mirrors isActive for assistive tools; a click never
    // toggles it (see nextCheckState).
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedHeight(fixedHeight);
    QWidget::setFont(titleFont());
}

const QFont& TabButton::titleFont()
{
    static const QFont f = Theme::font(13, QFont::Bold);
    return f;
}

void TabButton::setActive(bool active)
{
    active_ = active;
    setChecked(active);
    update();
}

QSize TabButton::sizeHint() const
{
    const QFontMetricsF fm(titleFont());
    return QSize(int(qCeil(fm.horizontalAdvance(text()))) + 2 * horizontalPadding, fixedHeight);
}

QSize TabButton::minimumSizeHint() const
{
    return sizeHint();
}

void TabButton::nextCheckState()
{
    // The bar decides which tab is active.
}

bool TabButton::event(QEvent* e)
{
    // Titles are plain text: an "&" is shown, not turned into a shortcut.
    if (e->type() == QEvent::Shortcut)
        return true;
    return QAbstractButton::event(e);
}

void TabButton::enterEvent(QEnterEvent* e)
{
    // Hover follows the mouse only while the window is the active one.
    if (window()->isActiveWindow() || testAttribute(Qt::WA_DontShowOnScreen)) {
        hovered_ = true;
        update();
    }
    QAbstractButton::enterEvent(e);
}

void TabButton::refreshHover()
{
    const bool over = isVisible() && (window()->isActiveWindow() || testAttribute(Qt::WA_DontShowOnScreen))
        && rect().contains(mapFromGlobal(QCursor::pos()));
    if (over != hovered_) {
        hovered_ = over;
        update();
    }
}

void TabButton::leaveEvent(QEvent* e)
{
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(e);
}

void TabButton::focusInEvent(QFocusEvent* e)
{
    keyboardFocus_ = Theme::showsFocusRing(e->reason(), keyboardFocus_);
    QAbstractButton::focusInEvent(e);
}

void TabButton::keyPressEvent(QKeyEvent* e)
{
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    switch (e->key()) {
    case Qt::Key_Left:
        Q_EMIT focusStep(rtl ? 1 : -1);
        return;
    case Qt::Key_Right:
        Q_EMIT focusStep(rtl ? -1 : 1);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (!e->isAutoRepeat())
            animateClick();
        return;
    default:
        QAbstractButton::keyPressEvent(e);
    }
}

void TabButton::setVeiled(bool veiled)
{
    if (veiled == veiled_)
        return;
    veiled_ = veiled;
    update();
}

void TabButton::paintEvent(QPaintEvent* event)
{
    if (veiled_)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF shapeRect = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(shapeRect, radius, radius);

    if (active_) {
        // A soft shadow under the lifted tab, dropped 2 px and blurred ~8 px;
        // only its rim inside the button's own bounds shows.
        for (int i = 3; i >= 1; --i) {
            QPainterPath s;
            const qreal grow = i * 1.5;
            s.addRoundedRect(shapeRect.adjusted(-grow, -grow + 2, grow, grow + 2), radius + grow, radius + grow);
            p.fillPath(s, Theme::black(0.35 / (i + 1)));
        }
        p.fillPath(shape, Theme::card());
        p.setPen(QPen(Theme::cardBorder(), 1.0));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape);
    } else if (hovered_) {
        p.fillPath(shape, Theme::white(0.04));
    }
    if (isDown())
        p.fillPath(shape, Theme::black(0.22));

    if (hasFocus() && keyboardFocus_) {
        // Keyboard focus (tabs take focus only from the keyboard).
        p.setPen(QPen(Theme::withAlpha(Theme::accent(), 0.75), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius - 0.5, radius - 0.5);
    }

    p.setFont(titleFont());
    p.setPen(active_ ? QColor(Qt::white) : hovered_ ? Theme::textPrimary() : Theme::textSecond());
    p.setClipRect(rect());
    const QFontMetricsF fm(titleFont());
    const qreal h = fm.height();
    const QRectF tr(0, (height() - h) / 2.0, width(), h);
    // The title reads in its own direction ("DJ" in an Arabic strip).
    const int direction = text().isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
    const int flags = Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine | direction;
    // A repaint that misses the title leaves it as it is (see TextInk).
    if (ink_.meets(event->region(), titleFont(), this, tr, flags, text()))
        p.drawText(tr, flags, text());
}

void TabButton::setText(const QString& text)
{
    QAbstractButton::setText(text);
    setShortcut(QKeySequence());
}
