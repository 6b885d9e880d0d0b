/*
 * Fits the label's text to its width. fitted() caches the result. fit() tries the whole text
 * first, then searches for how much of the cut-first part can stay, then cuts the rest by the
 * mode; lineStarts() and linesOf() break text into lines when more than one line is allowed. Size
 * hints and paintEvent both go through fitted(), so the drawn lines and the reported height agree.
 */
#include "ui/ElidedLabel.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

#include <algorithm>

namespace {

const QChar ellipsis(0x2026);

// `part` with only `keep` of its letters left, about half of them on either
// side of the "…" that stands for the others.
QString cutMiddle(const QString& part, int keep)
{
    // With the 10-letter part "report.txt" and keep 5, left(3) and right(2) give "rep…xt"; keep 0
    // gives "…" alone.
    return part.left((keep + 1) / 2) + ellipsis + part.right(keep / 2);
}

} // namespace

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent)
    , mode_(mode)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setText(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setCutFirst(const QString& part)
{
    if (part == cutFirst_)
        return;
    cutFirst_ = part;
    // The fitting cache is keyed on text, font and width only, so a new part must drop it by hand.
    fittedValid_ = false;
    update();
}

void ElidedLabel::setMaximumLines(int lines)
{
    lines = std::max(1, lines);
    if (lines == maxLines_)
        return;
    maxLines_ = lines;
    fittedValid_ = false;
    // The height for a width depends on the line count, so the layout is told to ask again.
    updateGeometry();
    update();
}

QString ElidedLabel::oneLine() const
{
    // Line breaks would make a one-line label grow; show them as spaces.
    QString t = text();
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return t;
}

int ElidedLabel::textWidth() const { return qMax(0, contentsRect().width() - 2 * margin()); }

QList<int> ElidedLabel::lineStarts(const QString& text, int width) const
{
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<int> starts;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // Each line gets the full width; only its start offset is kept, and lines are made until
        // the text runs out.
        line.setLineWidth(width);
        starts << line.textStart();
    }
    layout.endLayout();
    return starts;
}

QStringList ElidedLabel::wrapped(const QString& text, int width) const { return linesOf(text, lineStarts(text, width)); }

QStringList ElidedLabel::linesOf(const QString& text, const QList<int>& starts)
{
    QStringList lines;
    for (int i = 0; i < starts.size(); ++i) {
        // A line ends where the next one begins, the last one at the text's end; the spaces left
        // at a break are dropped.
        const int end = i + 1 < starts.size() ? starts.at(i + 1) : int(text.size());
        QString line = text.mid(starts.at(i), end - starts.at(i));
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        lines << line;
    }
    return lines;
}

ElidedLabel::Fitted ElidedLabel::fit(const QString& text, int width) const
{
    const QFontMetrics metrics = fontMetrics();
    const auto fits = [&](const QString& candidate) {
        return maxLines_ == 1 ? metrics.horizontalAdvance(candidate) <= width
                              : wrapped(candidate, width).size() <= maxLines_;
    };
    const auto shown = [&](const QString& candidate) {
        return maxLines_ == 1 ? QStringList{candidate} : wrapped(candidate, width);
    };
    if (fits(text))
        return {shown(text), false};
    QString rest = text;
    // Only the first occurrence of the part is cut; a part missing from the text leaves at as -1,
    // and the text goes straight to the mode's cut.
    const int at = cutFirst_.isEmpty() ? -1 : int(text.indexOf(cutFirst_));
    if (at >= 0) {
        // As many of the part's letters as leave the whole text room.
        const auto with = [&](int keep) {
            return text.left(at) + cutMiddle(cutFirst_, keep) + text.mid(at + cutFirst_.size());
        };
        // Binary search for the largest keep from 0 to size - 1 that fits: with a 10-letter part
        // it tries 4, then 7 if 4 fits or 1 if it does not.
        int low = 0, high = int(cutFirst_.size()) - 1, best = -1;
        while (low <= high) {
            const int keep = (low + high) / 2;
            if (fits(with(keep))) {
                best = keep;
                low = keep + 1;
            } else {
                high = keep - 1;
            }
        }
        if (best >= 0)
            return {shown(with(best)), true};
        // Not even "…" alone let the text fit, so the rest is cut by the mode with the part
        // already down to "…".
        rest = with(0);
    }
    // The rest cut as the mode says: the lines before the last whole, the
    // last one holding what is left, cut.
    if (maxLines_ == 1)
        return {{metrics.elidedText(rest, mode_, width)}, true};
    // The rest did not fit in maxLines_ lines, so starts has more than maxLines_ entries and
    // starts.at(maxLines_ - 1) exists; everything from that start on is squeezed into the last
    // line.
    const QList<int> starts = lineStarts(rest, width);
    QStringList kept = linesOf(rest, starts).mid(0, maxLines_ - 1);
    kept << metrics.elidedText(rest.mid(starts.at(maxLines_ - 1)), mode_, width);
    return {kept, true};
}

ElidedLabel::Fitted ElidedLabel::fitted(int width) const
{
    const QString t = oneLine();
    // The plain one-line case uses the ElideCache, and judges a cut by comparing the result with
    // its input.
    if (maxLines_ == 1 && cutFirst_.isEmpty()) {
        const QString line = elided_.elided(font(), t, mode_, width);
        return {{line}, line != t};
    }
    if (!fittedValid_ || width != fittedWidth_ || t != fittedText_ || font() != fittedFont_) {
        fitted_ = fit(t, width);
        fittedText_ = t;
        fittedFont_ = font();
        fittedWidth_ = width;
        fittedValid_ = true;
    }
    return fitted_;
}

QString ElidedLabel::shownText() const { return fitted(textWidth()).lines.join(QLatin1Char('\n')); }

bool ElidedLabel::isElided() const { return fitted(textWidth()).cut; }

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    const QMargins m = contentsMargins();
    return QSize(fm.horizontalAdvance(oneLine()) + 2 * margin() + m.left() + m.right() + 1,
                 fm.height() + 2 * margin() + m.top() + m.bottom());
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QMargins m = contentsMargins();
    // The minimum width leaves no room for text, so a layout may shrink the label all the way and
    // the text is cut instead.
    return QSize(m.left() + m.right() + 2 * margin(), sizeHint().height());
}

bool ElidedLabel::hasHeightForWidth() const { return maxLines_ > 1; }

int ElidedLabel::heightForWidth(int width) const
{
    if (maxLines_ == 1)
        return sizeHint().height();
    const QMargins m = contentsMargins();
    const int room = qMax(0, width - m.left() - m.right() - 2 * margin());
    // The height counts the lines fitted at this width, at least one: 3 lines with height 16 and
    // spacing 18 give 16 + 2 * 18 = 52, plus margins.
    const int lines = int(std::max<qsizetype>(1, fitted(room).lines.size()));
    const QFontMetrics fm = fontMetrics();
    return fm.height() + (lines - 1) * fm.lineSpacing() + 2 * margin() + m.top() + m.bottom();
}

void ElidedLabel::paintEvent(QPaintEvent* event)
{
    const QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const Qt::Alignment a = QStyle::visualAlignment(layoutDirection(), alignment());
    // Placed by the layout direction but read in the text's own: a path or an
    // English name keeps its order in a right-to-left window.
    const QStringList lines = fitted(r.width()).lines;
    const QString shown = lines.join(QLatin1Char('\n'));
    const int direction = shown.isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
    if (lines.size() <= 1) {
        // One line, vertically placed by the alignment.
        const int flags = int(a | Qt::TextSingleLine) | direction;
        // A repaint that misses the text changes nothing (see TextInk).
        if (!ink_.meets(event->region(), font(), this, r, flags, shown))
            return;
        QPainter p(this);
        p.setFont(font());
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
        p.drawText(r, flags, shown);
        return;
    }
    // Several lines, one under the other, the block placed by the alignment.
    const QFontMetrics fm = fontMetrics();
    const int block = fm.height() + int(lines.size() - 1) * fm.lineSpacing();
    int top = r.top();
    // Centring splits the spare height: a 60 px rect and a 34 px block give a top of r.top() + 13.
    if (a & Qt::AlignVCenter)
        top = r.top() + (r.height() - block) / 2;
    else if (a & Qt::AlignBottom)
        top = r.bottom() + 1 - block;
    const QRect area(r.left(), top, r.width(), block);
    // The block is already placed vertically, so the ink test gets its area and only the
    // horizontal alignment.
    if (!ink_.meets(event->region(), font(), this, area, int(a & Qt::AlignHorizontal_Mask) | direction, shown))
        return;
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    const int flags = int((a & Qt::AlignHorizontal_Mask) | Qt::AlignTop | Qt::TextSingleLine) | direction;
    for (int i = 0; i < lines.size(); ++i)
        p.drawText(QRect(r.left(), top + i * fm.lineSpacing(), r.width(), fm.height()), flags, lines.at(i));
}
