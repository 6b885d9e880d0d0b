#include "ui/AccentButton.h"

#include "ui/SerialPaint.h"
#include "ui/Theme.h"

#include <QFocusEvent>
#include <QKeySequence>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace {
QFont titleFont()
{
    return Theme::font(13, QFont::Bold);
}
} // namespace

AccentButton::AccentButton(const QString& title, QWidget* parent)
    : QPushButton(parent)
{
    setText(title);
    setFont(titleFont());
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false);
    setFocusPolicy(Qt::TabFocus);
}

QColor AccentButton::dangerRed()
{
    return QColor(225, 29, 72);
}

void AccentButton::setDanger(bool danger)
{
    danger_ = danger;
    update();
}

QSize AccentButton::sizeHint() const
{
    const QFontMetricsF fm(titleFont());
    return QSize(int(qCeil(fm.horizontalAdvance(text()))) + 40, 34);
}

QSize AccentButton::minimumSizeHint() const
{
    return QSize(40, 24);
}

bool AccentButton::event(QEvent* e)
{
    // The title is plain text: an "&" is shown, not turned into a shortcut.
    if (e->type() == QEvent::Shortcut)
        return true;
    return QPushButton::event(e);
}

void AccentButton::focusInEvent(QFocusEvent* e)
{
    keyboardFocus_ = Theme::showsFocusRing(e->reason(), keyboardFocus_);
    QPushButton::focusInEvent(e);
}

void AccentButton::paintEvent(QPaintEvent* event)
{
    const QRectF r = rect();
    if (r.isEmpty())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    const QBrush fill = danger_ ? QBrush(dangerRed()) : QBrush(Theme::accentGradient(r));
    const bool ring = hasFocus() && keyboardFocus_;
    SerialPaint::inBands(p, event->region(), [&] {
        p.fillPath(path, fill);
        if (isDown())
            p.fillPath(path, Theme::black(0.18));
        if (ring) {
            p.setPen(QPen(Theme::white(0.7), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(r.adjusted(1.5, 1.5, -1.5, -1.5), radius - 1.5, radius - 1.5);
        }
    });
    if (text().isEmpty())
        return;
    const QFont f = titleFont();
    const QFontMetricsF fm(f);
    const qreal h = fm.height();
    // Centred vertically even when the title is taller than the button.
    const QRectF tr(0, (r.height() - h) / 2.0, r.width(), h);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(tr, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
               fm.elidedText(text(), Qt::ElideRight, r.width() - 8));
}

void AccentButton::setText(const QString& text)
{
    QPushButton::setText(text);
    setShortcut(QKeySequence());
}
