#include "ui/Labels.h"

#include "ui/ElidedLabel.h"
#include "ui/Theme.h"

#include <QEvent>
#include <QFocusEvent>
#include <QKeySequence>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

namespace Labels {

void setColour(QWidget* label, const QColor& colour)
{
    QPalette pal = label->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::WindowText, colour);
        pal.setColor(group, QPalette::Text, colour);
        pal.setColor(group, QPalette::ButtonText, colour);
    }
    label->setPalette(pal);
}

QLabel* themed(const QString& text, qreal points, QFont::Weight weight, const QColor& colour,
               QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(Theme::font(points, weight));
    setColour(label, colour.isValid() ? colour : Theme::textSecond());
    return label;
}

namespace {
const char* const lineHeightProperty = "paragraphLineHeight";
} // namespace

QLabel* paragraph(const QString& text, qreal points, const QColor& colour, qreal lineHeight, QFont::Weight weight,
                  QWidget* parent)
{
    QLabel* label = themed(QString(), points, weight, colour, parent);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setProperty(lineHeightProperty, lineHeight);
    setParagraphText(label, text);
    return label;
}

void setParagraphText(QLabel* label, const QString& text)
{
    const qreal factor = label->property(lineHeightProperty).toReal();
    const int percent = qRound(100 * (factor > 0 ? factor : 1.0));
    // The text is escaped: markup characters in it show as they are.
    QString body = text.toHtmlEscaped();
    body.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    label->setText(QStringLiteral("<div style=\"line-height:%1%\">%2</div>").arg(percent).arg(body));
    label->setAccessibleName(text);
}

QString upper(const QString& text)
{
    return text.toUpper();
}

ElidedLabel* section(const QString& text, QWidget* parent)
{
    auto* label = new ElidedLabel(upper(text), Qt::ElideRight, parent);
    label->setFont(Theme::font(9.5, QFont::ExtraBold));
    setColour(label, Theme::textMuted());
    return label;
}

void themedCheckbox(QCheckBox* box)
{
    box->setFont(Theme::font(11.5, QFont::Medium));
    QPalette pal = box->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::WindowText, Theme::textSecond());
        pal.setColor(group, QPalette::ButtonText, Theme::textSecond());
        pal.setColor(group, QPalette::Highlight, Theme::accent());
    }
    box->setPalette(pal);
}

} // namespace Labels

ThemedCheckBox::ThemedCheckBox(const QString& text, QWidget* parent)
    : QCheckBox(parent)
{
    setText(text);
    Labels::themedCheckbox(this);
    setAttribute(Qt::WA_Hover);
    // Like the desktop's own check boxes: a click does not move the keyboard focus.
    setFocusPolicy(Qt::TabFocus);
}

QRectF ThemedCheckBox::boxRect() const
{
    const qreal y = (height() - boxSize) / 2.0;
    const qreal x = layoutDirection() == Qt::RightToLeft ? width() - boxSize : 0;
    return QRectF(x, y, boxSize, boxSize);
}

QSize ThemedCheckBox::sizeHint() const
{
    const QFontMetrics fm(font());
    const int textWidth = text().isEmpty() ? 0 : gap + fm.horizontalAdvance(text()) + 1;
    return QSize(boxSize + textWidth, qMax(boxSize + 2, fm.height()));
}

QSize ThemedCheckBox::minimumSizeHint() const
{
    return sizeHint();
}

bool ThemedCheckBox::hitButton(const QPoint& pos) const
{
    return rect().contains(pos);
}

bool ThemedCheckBox::event(QEvent* e)
{
    // The title is plain text: an "&" in it is shown, not made a shortcut.
    if (e->type() == QEvent::Shortcut)
        return true;
    return QCheckBox::event(e);
}

void ThemedCheckBox::focusInEvent(QFocusEvent* e)
{
    keyboardFocus_ = Theme::showsFocusRing(e->reason());
    QCheckBox::focusInEvent(e);
}

void ThemedCheckBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.5);

    const QRectF box = boxRect().adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, 3.5, 3.5);
    const Qt::CheckState st = checkState();
    const QColor tint = palette().color(QPalette::Highlight);
    if (st == Qt::Unchecked) {
        p.fillPath(path, QColor(12, 16, 26));
        const bool hot = underMouse() || isDown();
        p.setPen(QPen(hot ? Theme::textMuted() : QColor(55, 65, 86), 1.0));
        p.drawPath(path);
    } else {
        p.fillPath(path, tint);
        QPen tick(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(tick);
        p.setBrush(Qt::NoBrush);
        const QPointF o = box.topLeft();
        const qreal s = box.width();
        if (st == Qt::Checked) {
            QPainterPath t;
            t.moveTo(o + QPointF(s * 0.24, s * 0.52));
            t.lineTo(o + QPointF(s * 0.43, s * 0.71));
            t.lineTo(o + QPointF(s * 0.77, s * 0.31));
            p.drawPath(t);
        } else {
            p.drawLine(o + QPointF(s * 0.27, s * 0.5), o + QPointF(s * 0.73, s * 0.5));
        }
    }
    if (isDown())
        p.fillPath(path, Theme::black(0.18));
    if (hasFocus() && keyboardFocus_) {
        p.setPen(QPen(Theme::withAlpha(tint, 0.6), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(-1.5, -1.5, 1.5, 1.5), 4.5, 4.5);
    }

    if (!text().isEmpty()) {
        p.setFont(font());
        p.setPen(palette().color(QPalette::WindowText));
        QRectF tr = rect();
        if (layoutDirection() == Qt::RightToLeft)
            tr.setRight(box.left() - gap);
        else
            tr.setLeft(boxRect().right() + gap);
        p.drawText(tr, int(QStyle::visualAlignment(layoutDirection(), Qt::AlignLeft | Qt::AlignVCenter))
                       | Qt::TextSingleLine,
                   fontMetrics().elidedText(text(), Qt::ElideRight, int(tr.width())));
    }
}

void ThemedCheckBox::setText(const QString& text)
{
    QCheckBox::setText(text);
    setShortcut(QKeySequence());
}
