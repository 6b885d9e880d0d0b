/*
 * A flat push button that paints only its title in the accent colour: faded when disabled, darker
 * while held, lighter under the pointer, with a dotted frame while focused. setText doubles each
 * "&" so Qt's mnemonic parsing keeps it as a literal character, and event() drops the Shortcut
 * events that would still arrive. sizeHint and paintEvent undo the doubling, so they measure and
 * draw the title exactly as given.
 */
#include "ui/TextButton.h"

#include "ui/Theme.h"

#include <QEvent>
#include <QPainter>
#include <QtMath>

TextButton::TextButton(const QString& title, QWidget* parent)
    : QPushButton(parent)
{
    setText(title);
    setFont(Theme::font(11, QFont::DemiBold));
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TextButton::setText(const QString& text)
{
    // Keep "&" literal: doubled for QAbstractButton, shortcut events swallowed below.
    QPushButton::setText(QString(text).replace('&', QStringLiteral("&&")));
    // The width follows the title, so the layout has to ask for sizeHint again.
    updateGeometry();
}

bool TextButton::event(QEvent* e)
{
    if (e->type() == QEvent::Shortcut)
        return true;
    return QPushButton::event(e);
}

QSize TextButton::sizeHint() const
{
    const QFontMetricsF fm(font());
    const QString shown = QString(text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
    // Four pixels of width and six of height go around the text's advance and line height. A title
    // 60.3 px wide in a 14.2 px line asks for 61 + 4 by 15 + 6, so 65 × 21.
    return QSize(int(qCeil(fm.horizontalAdvance(shown))) + 4, int(qCeil(fm.height())) + 6);
}

QSize TextButton::minimumSizeHint() const { return sizeHint(); }

void TextButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QColor colour = Theme::accent();
    if (!isEnabled())
        colour = Theme::withAlpha(colour, 0.45);
    else if (isDown())
        colour = colour.darker(125);
    else if (underMouse())
        colour = colour.lighter(115);
    p.setPen(colour);
    p.setFont(font());
    const QString shown = QString(text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
    p.drawText(rect(), Qt::AlignCenter, shown);
    if (hasFocus()) {
        p.setPen(QPen(Theme::withAlpha(Theme::accent(), 0.6), 1, Qt::DotLine));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}
