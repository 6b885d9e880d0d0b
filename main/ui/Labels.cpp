#include "ui/Labels.h"

#include "ui/ElidedLabel.h"
#include "ui/TextInk.h"
#include "ui/Theme.h"

#include <QEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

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

namespace {

// A plain-text label that leaves out a repaint that does not reach its text
// (see TextInk): nothing else of it is drawn.
class TextLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // Where the text is placed as QLabel places it: in the contents less
        // the margin, by the alignment read in the text's own direction. An
        // indent or a frame moves it further; such a label is always painted.
        const bool placed = textFormat() == Qt::PlainText && indent() <= 0 && frameWidth() == 0 && pixmap().isNull()
            && !movie();
        if (placed) {
            const QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
            const Qt::LayoutDirection direction = text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
            const int flags = int(QStyle::visualAlignment(direction, alignment())) | (wordWrap() ? Qt::TextWordWrap : 0);
            if (!ink_.meets(event->region(), font(), this, r, flags, text()))
                return;
        }
        QLabel::paintEvent(event);
    }

private:
    TextInk ink_;
};

// A word-wrapped label that answers its height at the width it will really
// get: a box layout asks at its own width even when a maximum width keeps the
// label narrower, and the text then gets a line too few.
class WrappedLabel : public TextLabel {
public:
    using TextLabel::TextLabel;
    int heightForWidth(int width) const override { return QLabel::heightForWidth(std::min(width, maximumWidth())); }
};

void style(QLabel* label, const QString& text, qreal points, QFont::Weight weight, const QColor& colour,
           QWidget* parent)
{
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    // Aligned by the layout direction, not by the text's own: an English text
    // or a path in a right-to-left window starts at the right like the rest.
    const bool rtl = (parent ? parent->layoutDirection() : QGuiApplication::layoutDirection()) == Qt::RightToLeft;
    label->setAlignment(Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft));
    label->setFont(Theme::font(points, weight));
    setColour(label, colour.isValid() ? colour : Theme::textSecond());
}

} // namespace

QLabel* themed(const QString& text, qreal points, QFont::Weight weight, const QColor& colour,
               QWidget* parent)
{
    auto* label = new TextLabel(parent);
    style(label, text, points, weight, colour, parent);
    return label;
}

QLabel* wrapped(const QString& text, qreal points, QFont::Weight weight, const QColor& colour,
                QWidget* parent)
{
    auto* label = new WrappedLabel(parent);
    style(label, text, points, weight, colour, parent);
    label->setWordWrap(true);
    return label;
}

ParagraphLabel* paragraph(const QString& text, qreal points, const QColor& colour, qreal lineHeight,
                          QFont::Weight weight, QWidget* parent)
{
    auto* label = new ParagraphLabel(text, lineHeight, parent);
    label->setFont(Theme::font(points, weight));
    setColour(label, colour.isValid() ? colour : Theme::textSecond());
    const bool rtl = (parent ? parent->layoutDirection() : QGuiApplication::layoutDirection()) == Qt::RightToLeft;
    label->setAlignment(Qt::AlignAbsolute | Qt::AlignTop | (rtl ? Qt::AlignRight : Qt::AlignLeft));
    return label;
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

void ThemedCheckBox::setWraps(bool wraps)
{
    wraps_ = wraps;
    if (!wraps)
        setMinimumHeight(0);
    // A wrapping box may be narrower than its title on one line: its least
    // width is its longest word. Left at the check box's own policy, its
    // least width stays the whole title's, and a layout narrower than that
    // measures the box's owner at that width, one line short.
    QSizePolicy policy = sizePolicy();
    policy.setHorizontalPolicy(wraps ? QSizePolicy::Preferred : QSizePolicy::Minimum);
    setSizePolicy(policy);
    updateGeometry();
    update();
}

void ThemedCheckBox::resizeEvent(QResizeEvent* e)
{
    QCheckBox::resizeEvent(e);
    // A wrapped title asks for the height of its lines at the width it was
    // given (a least height, not a height for width: the box stays a plain
    // fixed-height item in its layout).
    if (wraps_) {
        const int need = heightForWidth(width());
        if (minimumHeight() != need)
            setMinimumHeight(need);
    }
}

QRectF ThemedCheckBox::boxRect() const
{
    // Beside the first line of the title.
    const qreal line = QFontMetricsF(font()).height();
    const qreal y = titleLines(width() - boxSize - gap - 1).size() > 1 ? (line - boxSize) / 2.0 + 1
                                                                         : (height() - boxSize) / 2.0;
    const qreal x = layoutDirection() == Qt::RightToLeft ? width() - boxSize : 0;
    return QRectF(x, std::max<qreal>(0, y), boxSize, boxSize);
}

QStringList ThemedCheckBox::titleLines(qreal width) const
{
    QStringList lines;
    if (text().isEmpty())
        return lines;
    if (!wraps_)
        return { elided_.elided(font(), text(), Qt::ElideRight, int(width)) };
    // Laid out again only for another text, font or width: a repaint asks twice.
    if (lines_.width == width && lines_.text == text() && lines_.font == font())
        return lines_.lines;
    QTextLayout layout(text(), font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max<qreal>(1, width));
        lines << text().mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    lines_ = { text(), font(), width, lines };
    return lines;
}

QSize ThemedCheckBox::sizeHint() const
{
    const QFontMetrics fm(font());
    const int textWidth = text().isEmpty() ? 0 : gap + fm.horizontalAdvance(text()) + 1;
    return QSize(boxSize + textWidth, qMax(boxSize + 2, fm.height()));
}

QSize ThemedCheckBox::minimumSizeHint() const
{
    if (!wraps_)
        return sizeHint();
    const QFontMetrics fm(font());
    int word = 0;
    for (const QString& w : text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
        word = std::max(word, fm.horizontalAdvance(w));
    const int textWidth = text().isEmpty() ? 0 : gap + word + 1;
    return QSize(boxSize + textWidth, qMax(boxSize + 2, fm.height()));
}


int ThemedCheckBox::heightForWidth(int width) const
{
    if (!wraps_ || text().isEmpty())
        return sizeHint().height();
    const QFontMetricsF fm(font());
    const qsizetype lines = std::max<qsizetype>(1, titleLines(width - boxSize - gap - 1).size());
    return std::max(boxSize + 2, int(std::ceil(lines * fm.height())));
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
    keyboardFocus_ = Theme::showsFocusRing(e->reason(), keyboardFocus_);
    QCheckBox::focusInEvent(e);
}

void ThemedCheckBox::paintEvent(QPaintEvent* event)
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
        p.setPen(QPen(Theme::withAlpha(tint, 0.85), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(-1.25, -1.25, 1.25, 1.25), 4.5, 4.5);
    }

    if (!text().isEmpty()) {
        p.setFont(font());
        p.setPen(palette().color(QPalette::WindowText));
        QRectF tr = rect();
        if (layoutDirection() == Qt::RightToLeft)
            tr.setRight(box.left() - gap);
        else
            tr.setLeft(boxRect().right() + gap);
        const QStringList lines = titleLines(tr.width());
        const QFontMetricsF fm(font());
        const qreal lineHeight = fm.height();
        qreal top = lines.size() > 1 ? 0 : (height() - lineHeight) / 2.0;
        for (const QString& line : lines) {
            const QRectF lr(tr.left(), top, tr.width(), lineHeight);
            top += lineHeight;
            // A repaint that misses the line's band (half a line more above
            // and below for marks over and under the letters) leaves it as it
            // is: nothing of it is drawn outside the band.
            const qreal pad = std::ceil(lineHeight / 2) + 2;
            if (!event->region().intersects(QRectF(0, lr.top() - pad, width(), lr.height() + 2 * pad).toAlignedRect()))
                continue;
            p.drawText(lr, int(QStyle::visualAlignment(layoutDirection(), Qt::AlignLeft | Qt::AlignVCenter))
                               | Qt::TextSingleLine,
                       line);
            if (hasFocus() && keyboardFocus_) {
                // Keyboard focus also underlines the title: the ring round the
                // small box alone is easy to miss.
                const qreal w = std::min<qreal>(fm.horizontalAdvance(line), tr.width());
                const qreal y = std::min<qreal>(lr.bottom(), height() - 1.0);
                const qreal x = layoutDirection() == Qt::RightToLeft ? tr.right() - w : tr.left();
                p.setPen(QPen(Theme::withAlpha(tint, 0.85), 1.5));
                p.drawLine(QPointF(x, y), QPointF(x + w, y));
                p.setPen(palette().color(QPalette::WindowText));
            }
        }
    }
}

void ThemedCheckBox::setText(const QString& text)
{
    QCheckBox::setText(text);
    setShortcut(QKeySequence());
}

// ---- ParagraphLabel ----------------------------------------------------------

ParagraphLabel::ParagraphLabel(const QString& text, qreal lineHeight, QWidget* parent)
    : QLabel(parent)
    , lineHeight_(lineHeight > 0 ? lineHeight : 1.0)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setText(text);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

qreal ParagraphLabel::layOut(qreal width, QPainter* painter) const
{
    const QRect room = contentsRect();
    const Qt::LayoutDirection direction = layoutDirection();
    QTextOption option(QStyle::visualAlignment(direction, alignment()) & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(direction);
    qreal y = 0;
    bool first = true;
    for (const QString& part : text().split(QLatin1Char('\n'))) {
        QTextLayout layout(part, font());
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(std::max<qreal>(width, 1));
            if (!first)
                y += (lineHeight_ - 1) * line.height();
            first = false;
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        if (painter)
            layout.draw(painter, room.topLeft());
    }
    return y;
}

int ParagraphLabel::heightForWidth(int width) const
{
    // A box layout asks at its own width even when a maximum width keeps the
    // label narrower; the text wraps at the width the label will really get.
    width = std::min(width, maximumWidth());
    const QMargins m = contentsMargins();
    return int(std::ceil(layOut(width - m.left() - m.right()) - 0.01)) + m.top() + m.bottom();
}

QSize ParagraphLabel::sizeHint() const
{
    // As wide as the text on one line, at most 400; as tall as it is then.
    const QMargins m = contentsMargins();
    const int natural = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + m.left() + m.right();
    const int width = std::min(natural, 400);
    return { width, heightForWidth(width) };
}

QSize ParagraphLabel::minimumSizeHint() const
{
    return { 0, QFontMetrics(font()).height() };
}

void ParagraphLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    layOut(contentsRect().width(), &p);
}
