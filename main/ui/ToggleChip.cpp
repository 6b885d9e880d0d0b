/*
 * Paints the pill button. paintChip draws the tint, the outline (dashed while open), the pressed
 * overlay and the keyboard focus ring through SerialPaint::inBands with the repaint region. It
 * then draws the elided title, so subclasses can call it with room reserved on the right and add
 * their own marks. setLit and setOpen only store the state and repaint; the owner drives both.
 * setText clears any shortcut and event() swallows Shortcut events, so an ampersand in a title
 * never acts as a mnemonic.
 */
#include "ui/ToggleChip.h"

#include "ui/SerialPaint.h"
#include "ui/Theme.h"

#include <QFocusEvent>
#include <QKeySequence>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

ToggleChip::ToggleChip(const QString& title, bool lit, QWidget* parent)
    : QAbstractButton(parent)
    , lit_(lit)
    , chipFont_(Theme::font(10.5, QFont::DemiBold))
{
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToggleChip::setLit(bool lit)
{
    lit_ = lit;
    update();
}

void ToggleChip::setOpen(bool open)
{
    open_ = open;
    update();
}

QSize ToggleChip::sizeHint() const
{
    const QFontMetricsF fm(chipFont());
    // The width is the title's advance plus titleRoom: a 47.2 px title gives 48 + 20, a 68 × 24
    // chip.
    return QSize(int(std::ceil(fm.horizontalAdvance(text()))) + titleRoom, fixedHeight);
}

QSize ToggleChip::minimumSizeHint() const
{
    return sizeHint();
}

bool ToggleChip::event(QEvent* e)
{
    // Titles are plain text: an "&" is shown, not turned into a shortcut.
    if (e->type() == QEvent::Shortcut)
        return true;
    return QAbstractButton::event(e);
}

void ToggleChip::focusInEvent(QFocusEvent* e)
{
    // Keyboard focus shows the ring. When a popup closes or the window is activated again, the
    // ring comes back only if it was showing before.
    keyboardFocus_ = Theme::showsFocusRing(e->reason(), keyboardFocus_);
    QAbstractButton::focusInEvent(e);
}

void ToggleChip::paintChip(QPainter& p, const QRegion& area, qreal trailingRoom)
{
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF b = rect();
    // Inset by half a pixel so the 1 px outline falls on whole pixels instead of straddling two.
    const QRectF r = b.adjusted(0.5, 0.5, -0.5, -0.5);
    if (r.width() <= 0 || r.height() <= 0)
        return;
    // Half the height makes the ends fully round: a 24 px chip gets 12 px corners.
    const qreal radius = b.height() / 2.0;
    QPainterPath pill;
    pill.addRoundedRect(r, radius, radius);
    const bool lit = isLit();
    QPen outline(lit ? Theme::withAlpha(Theme::accent(), 0.55) : Theme::cardBorder(), 1.0);
    if (isOpen()) {
        // 3 on, 2.5 off (in units of the 1 px line width), phase 0.
        outline.setDashPattern({3.0, 2.5});
        outline.setDashOffset(0);
    }
    const QColor tint = lit ? Theme::withAlpha(Theme::accent(), 0.16) : Theme::white(0.03);
    const bool ring = hasFocus() && keyboardFocus_;
    SerialPaint::inBands(p, area, [&] {
        p.fillPath(pill, tint);
        p.setPen(outline);
        p.setBrush(Qt::NoBrush);
        p.drawPath(pill);
        if (isDown())
            p.fillPath(pill, Theme::white(0.06));
        if (ring) {
            p.setPen(QPen(Theme::withAlpha(Theme::accent(), 0.8), 1.5));
            p.drawRoundedRect(b.adjusted(1.5, 1.5, -1.5, -1.5), radius - 1.5, radius - 1.5);
        }
    });

    const QFont& f = chipFont();
    const QFontMetricsF fm(f);
    const qreal h = fm.height();
    p.setFont(f);
    p.setPen(lit ? Theme::accent() : Theme::textSecond());
    // The title box keeps 4 px on each side, gives up trailingRoom on the right and never goes
    // below zero width. A 68 px chip with no trailing room has 60 px for its title.
    const QRectF tr(4, (b.height() - h) / 2.0, std::max<qreal>(b.width() - 8 - trailingRoom, 0), h);
    // The title reads in its own direction, whatever the window's.
    const int direction = text().isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
    p.drawText(tr, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine | direction,
               fm.elidedText(text(), Qt::ElideRight, tr.width()));
}

void ToggleChip::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    paintChip(p, event->region());
}

void ToggleChip::setText(const QString& text)
{
    QAbstractButton::setText(text);
    setShortcut(QKeySequence());
}
