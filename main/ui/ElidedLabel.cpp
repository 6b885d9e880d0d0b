#include "ui/ElidedLabel.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyle>

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent)
    , mode_(mode)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setText(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QString ElidedLabel::shownText() const
{
    // Line breaks would make a one-line label grow; show them as spaces.
    QString t = text();
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return elided_.elided(font(), t, mode_, qMax(0, contentsRect().width() - 2 * margin()));
}

bool ElidedLabel::isElided() const
{
    QString t = text();
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return shownText() != t;
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    QString t = text();
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QMargins m = contentsMargins();
    return QSize(fm.horizontalAdvance(t) + 2 * margin() + m.left() + m.right() + 1,
                 fm.height() + 2 * margin() + m.top() + m.bottom());
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QMargins m = contentsMargins();
    return QSize(m.left() + m.right() + 2 * margin(), sizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent* event)
{
    const QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const Qt::Alignment a = QStyle::visualAlignment(layoutDirection(), alignment());
    // One line, vertically placed by the alignment, placed by the layout
    // direction but read in the text's own: a path or an English name keeps
    // its order in a right-to-left window.
    const QString shown = shownText();
    const int direction = shown.isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
    const int flags = int(a | Qt::TextSingleLine) | direction;
    // A repaint that misses the text changes nothing (see TextInk).
    if (!ink_.meets(event->region(), font(), this, r, flags, shown))
        return;
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    p.drawText(r, flags, shown);
}
