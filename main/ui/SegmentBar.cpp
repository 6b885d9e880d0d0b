/*
 * A segmented control that chooses among items by tag; each segment shows a title or a symbol, and
 * the selected one is filled with the accent gradient. segmentWidths sizes the segments, and
 * segmentAt, segmentRects and painting all use it, so hit-testing matches what is drawn; each
 * mirrors in right-to-left layouts. Title widths and elided titles are cached in members that
 * setItems empties. A click, the arrow keys, Home or End change the selected tag and emit
 * activated only when it actually changes; setSelectedTag changes it without a signal.
 */
#include "ui/SegmentBar.h"

#include "ui/SerialPaint.h"
#include "ui/Theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

SegmentBar::SegmentBar(QWidget* parent)
    : QWidget(parent)
{
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(fixedHeight);
    // Reached with Tab like the desktop's own segmented controls; a click
    // does not take the focus.
    setFocusPolicy(Qt::TabFocus);
}

SegmentBar::SegmentBar(const QList<Item>& items, int tag, QWidget* parent)
    : SegmentBar(parent)
{
    // Both caches start empty here and are filled on first use.
    items_ = items;
    selectedTag_ = tag;
}

void SegmentBar::setItems(const QList<Item>& items)
{
    items_ = items;
    titleWidths_.clear();
    cuts_.clear();
    // A hover index past the new end is dropped, so it cannot name a segment that no longer
    // exists.
    if (hovered_ >= items_.size())
        hovered_ = -1;
    updateGeometry();
    update();
}

void SegmentBar::setSelectedTag(int tag)
{
    // The tag need not match any item; then no segment is drawn selected and selectedItem gives
    // none.
    selectedTag_ = tag;
    update();
}

std::optional<SegmentBar::Item> SegmentBar::selectedItem() const
{
    for (const Item& it : items_)
        if (it.tag == selectedTag_)
            return it;
    return std::nullopt;
}

int SegmentBar::segmentAt(qreal x) const
{
    const int n = int(items_.size());
    if (n == 0 || width() <= 0 || !std::isfinite(x))
        return -1;
    // Right to left, the first segment stands at the right end.
    if (layoutDirection() == Qt::RightToLeft)
        x = qreal(width()) - x;
    // A point left of the bar counts as the first segment, and one past the last edge counts as
    // the last.
    if (x < 0)
        return 0;
    const QList<qreal> widths = segmentWidths();
    qreal left = 0;
    for (int i = 0; i < n; ++i) {
        left += widths.at(i);
        if (x < left)
            return i;
    }
    return n - 1;
}

QList<qreal> SegmentBar::segmentWidths() const
{
    const int n = int(items_.size());
    QList<qreal> out;
    if (n == 0)
        return out;
    const qreal total = width();
    const QList<qreal>& titles = titleWidths();
    QList<qreal> need;
    qreal needSum = 0;
    bool allFit = true;
    for (int i = 0; i < n; ++i) {
        // 4 either side of the title, the 2 the pill is inset by included.
        const qreal w = titles.at(i) + 8;
        need << w;
        needSum += w;
        // allFit holds only if every title fits an equal share of the width.
        allFit = allFit && w <= total / n;
    }
    // Three cases, for a width of 300. Needs of 60, 80 and 100 each fit a share of 100, so every
    // segment gets 100. Needs of 60, 80 and 130 (sum 270) split the spare 30 equally, giving 70,
    // 90 and 140. At a width of 200, below 270, each need is scaled by 200/270.
    for (int i = 0; i < n; ++i) {
        if (allFit)
            out << total / n;
        else if (needSum >= total)
            out << total * need.at(i) / needSum; // too narrow for all: each cut alike
        else
            out << need.at(i) + (total - needSum) / n;
    }
    return out;
}

const QList<qreal>& SegmentBar::titleWidths() const
{
    const QFont font = Theme::font(10.5, QFont::DemiBold);
    // The widths are remeasured when the item count or the theme font changes. Because setItems
    // empties the list, new items of the same count are remeasured too.
    if (titleWidths_.size() != items_.size() || font != titleWidthsFont_) {
        const QFontMetricsF fm(font);
        titleWidths_.clear();
        for (const Item& it : items_)
            titleWidths_ << (it.symbol ? 14.0 : fm.horizontalAdvance(it.title));
        titleWidthsFont_ = font;
    }
    return titleWidths_;
}

const QString& SegmentBar::elidedTitle(int index, qreal width, const QFont& font) const
{
    // After setItems empties the list, it is rebuilt here at the new size. Each entry is
    // recomputed only when its width or font changes, for example when a segment becomes selected
    // and switches from Medium to DemiBold.
    if (cuts_.size() != items_.size())
        cuts_ = QList<Cut>(items_.size());
    Cut& cut = cuts_[index];
    if (cut.width != width || cut.font != font) {
        // The title keeps 4 px of slack; a cell narrower than 4 gets an empty budget.
        cut.text = QFontMetricsF(font).elidedText(items_.at(index).title, Qt::ElideRight, std::max<qreal>(width - 4, 0));
        cut.width = width;
        cut.font = font;
    }
    return cut.text;
}

QList<QRectF> SegmentBar::segmentRects() const
{
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    QList<QRectF> out;
    qreal left = 0;
    for (const qreal w : segmentWidths()) {
        // Right to left, the segments run from the right end.
        out << QRectF(rtl ? qreal(width()) - left - w : left, 0, w, height());
        left += w;
    }
    return out;
}

// value() gives an empty rectangle for an index out of range.
QRectF SegmentBar::segmentRect(int index) const { return segmentRects().value(index); }

QSize SegmentBar::sizeHint() const
{
    const QFontMetricsF fm(Theme::font(10.5, QFont::DemiBold));
    qreal widest = 0;
    for (const Item& it : items_)
        widest = std::max(widest, it.symbol ? 14.0 : fm.horizontalAdvance(it.title));
    // Every segment is sized for the widest title plus 24, and at least one segment's width is
    // returned even with no items. For example, widest 50 with 3 items gives 74 × 3 = 222.
    return QSize(int(std::ceil(widest + 24)) * int(std::max<qsizetype>(items_.size(), 1)), fixedHeight);
}

QSize SegmentBar::minimumSizeHint() const
{
    // A zero minimum width lets the bar shrink; segmentWidths then scales the segments down and
    // the titles are elided.
    return QSize(0, fixedHeight);
}

void SegmentBar::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(e);
        return;
    }
    e->accept();
    const int i = segmentAt(e->position().x());
    if (i < 0 || i >= items_.size())
        return;
    const int tag = items_.at(i).tag;
    // Clicking the segment already selected emits nothing.
    if (tag == selectedTag_)
        return;
    selectedTag_ = tag;
    update();
    Q_EMIT activated(tag);
}

void SegmentBar::pick(int index)
{
    if (index < 0 || index >= items_.size())
        return;
    const int tag = items_.at(index).tag;
    if (tag == selectedTag_)
        return;
    selectedTag_ = tag;
    update();
    Q_EMIT activated(tag);
}

void SegmentBar::keyPressEvent(QKeyEvent* e)
{
    const int n = int(items_.size());
    int current = -1;
    for (int i = 0; i < n; ++i) {
        if (items_.at(i).tag == selectedTag_) {
            current = i;
            break;
        }
    }
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    switch (e->key()) {
    case Qt::Key_Left:
        // When no item carries the selected tag, either arrow picks the first one. Otherwise the
        // arrow moves one step in its on-screen direction (reversed in right-to-left) and is
        // clamped at the ends.
        pick(current < 0 ? 0 : std::clamp(current + (rtl ? 1 : -1), 0, n - 1));
        return;
    case Qt::Key_Right:
        pick(current < 0 ? 0 : std::clamp(current + (rtl ? -1 : 1), 0, n - 1));
        return;
    case Qt::Key_Home:
        pick(0);
        return;
    case Qt::Key_End:
        pick(n - 1);
        return;
    default:
        QWidget::keyPressEvent(e);
    }
}

void SegmentBar::focusInEvent(QFocusEvent* e)
{
    // Theme::showsFocusRing decides from the focus reason and the previous value; painting draws
    // the ring only while the bar has focus.
    keyboardFocus_ = Theme::showsFocusRing(e->reason(), keyboardFocus_);
    update();
    QWidget::focusInEvent(e);
}

void SegmentBar::focusOutEvent(QFocusEvent* e)
{
    update();
    QWidget::focusOutEvent(e);
}

void SegmentBar::mouseMoveEvent(QMouseEvent* e)
{
    // Hover follows the mouse only in the active window.
    if (!window()->isActiveWindow())
        return;
    const int i = segmentAt(e->position().x());
    if (i != hovered_) {
        hovered_ = i;
        // A segment drawn as a symbol says its name when hovered.
        if (i >= 0 && i < items_.size() && items_.at(i).symbol)
            setToolTip(items_.at(i).title);
        update();
    }
}

void SegmentBar::leaveEvent(QEvent* e)
{
    hovered_ = -1;
    update();
    QWidget::leaveEvent(e);
}

void SegmentBar::paintEvent(QPaintEvent* event)
{
    const int n = int(items_.size());
    if (n == 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    {
        // The stroke is centred on the bounds' edge: half of it is clipped,
        // as it is for the desktop's own controls.
        QPainterPath track;
        // The same path serves for the fill, the border and the focus ring's radius.
        track.addRoundedRect(bounds, radius, radius);
        const bool ring = hasFocus() && keyboardFocus_;
        SerialPaint::inBands(p, event->region(), [&] {
            p.fillPath(track, Theme::white(0.03));
            p.setPen(QPen(Theme::cardBorder(), 1.0));
            p.drawPath(track);
            if (ring) {
                p.setPen(QPen(Theme::withAlpha(Theme::accent(), 0.8), 1.5));
                p.drawRoundedRect(bounds.adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
            }
        });
    }
    const QFont selectedFont = Theme::font(10.5, QFont::DemiBold);
    const QFont plainFont = Theme::font(10.5, QFont::Medium);
    auto isSelected = [&](int i) { return items_.at(i).tag == selectedTag_; };

    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QList<QRectF> cells = segmentRects();
    for (int i = 0; i < n; ++i) {
        const QRectF cell = cells.at(i);
        // (Everything of a segment is drawn within its cell.)
        if (!cell.intersects(QRectF(event->rect())))
            continue;
        const qreal w = cell.width();
        const bool sel = isSelected(i);
        const QRectF inner = cell.adjusted(2, 2, -2, -2);
        // The selected segment gets the gradient pill and a hovered unselected one a faint pill;
        // every other segment gets none.
        if (sel || i == hovered_) {
            QPainterPath pill;
            pill.addRoundedRect(inner, 5, 5);
            const QBrush fill = sel ? QBrush(Theme::accentGradient(inner)) : QBrush(Theme::white(0.05));
            // The pill is painted only where the update region meets the segment.
            SerialPaint::inBands(p, event->region() & inner.toAlignedRect(), [&] { p.fillPath(pill, fill); });
        }
        // A divider is drawn only between two unselected neighbours, on the edge shared with the
        // previous segment (its right edge right to left), and is inset 6 px from the top and
        // bottom.
        if (!sel && i > 0 && !isSelected(i - 1))
            p.fillRect(QRectF(rtl ? cell.right() - 1 : cell.left(), 6, 1, bounds.height() - 12), Theme::white(0.06));
        if (const auto& symbol = items_.at(i).symbol) {
            // A symbol is fitted inside the cell, inset 2 px horizontally and 4 px vertically, at
            // size 14.
            Symbols::paint(p, *symbol, cell.adjusted(2, 4, -2, -4), 14, sel ? QColor(Qt::white) : Theme::textSecond(),
                           sel ? QFont::DemiBold : QFont::Medium);
            continue;
        }
        const QFont& f = sel ? selectedFont : plainFont;
        const QFontMetricsF fm(f);
        const qreal h = fm.height();
        p.setFont(f);
        p.setPen(sel ? QColor(Qt::white) : Theme::textSecond());
        // The text rectangle spans the whole cell and is centred vertically by font height;
        // elidedTitle trims the title to fit 4 px less than the cell.
        const QRectF tr(cell.left(), (bounds.height() - h) / 2.0, w, h);
        // Each title reads in its own direction ("ALAC (m4a)" keeps its
        // brackets in a right-to-left window).
        const QString& title = items_.at(i).title;
        const int direction = title.isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
        p.drawText(tr, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine | direction,
                   elidedTitle(i, w, f));
    }
}
