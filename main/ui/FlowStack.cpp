/*
 * Lays child widgets out in rows that wrap at the stack's width, optionally centres each row, and
 * keeps a group of trailing widgets flush right after the last row. arrange() holds the row rules
 * as a pure function of sizes; relayout() feeds it the visible children's sizes, places them
 * (mirrored right to left) and, when the height changes, asks the parent layout to look again.
 * heightForWidth() runs the same rules for a width it is asked about, without moving anything.
 * setViews() replaces the children and owns them, deleting the ones it no longer holds.
 */
#include "ui/FlowStack.h"

#include <QEvent>
#include <cmath>

FlowStack::FlowStack(QWidget* parent)
    : QWidget(parent)
{
    // Height-for-width in the size policy makes parent layouts call heightForWidth() rather than
    // take a fixed height.
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

// With W 120, spacing 6 and three views 50 wide: 0 and 56 fit (106 ≤ 120), the third would end at
// 162, so it starts the next row. A view wider than W still takes a row alone, since x is 0 there.
FlowStack::Arrangement FlowStack::arrange(const QList<QSizeF>& views, const QList<QSizeF>& trailing, qreal W,
                                          qreal columnSpacing, qreal rowSpacing, bool centresRows)
{
    Arrangement out;
    qreal x = 0, y = 0, rowHeight = 0;
    // The list starts with one empty row so rows.last() is valid; with no views that row stays
    // empty and centring skips it.
    QList<QList<int>> rows(1);
    for (int i = 0; i < views.size(); ++i) {
        const qreal w = views.at(i).width();
        const qreal h = views.at(i).height();
        if (x > 0 && x + w > W) {
            // New row; the row height keeps the tallest height met so far.
            y = y + rowHeight + rowSpacing;
            x = 0;
            rows.append(QList<int>());
        }
        out.views.append(QRectF(x, y, w, h));
        rows.last().append(i);
        x = x + w + columnSpacing;
        rowHeight = std::max(rowHeight, h);
    }
    if (centresRows) {
        for (const QList<int>& row : rows) {
            if (row.isEmpty())
                continue;
            qreal total = columnSpacing * (row.size() - 1);
            for (int i : row)
                total += out.views.at(i).width();
            // A row of 50 + 6 + 50 = 106 in W 121 gives round(7.5) = 8. A row wider than W gives a
            // negative offset and stays at the left.
            const qreal offset = std::round((W - total) / 2.0); // halves away from zero
            if (offset > 0)
                for (int i : row)
                    out.views[i].translate(offset, 0);
        }
    }
    // Trailing views, last to first, flush right; `x` is where the ordinary
    // views of the current row end (before centring), spacing included.
    out.trailing.resize(trailing.size());
    qreal right = W;
    for (int i = int(trailing.size()) - 1; i >= 0; --i) {
        const qreal w = trailing.at(i).width();
        const qreal h = trailing.at(i).height();
        qreal candidate = right - w;
        // The trailing view would reach into the ordinary views, so it and every trailing view
        // still to come go to a new row, filling it again from the right edge. With W 120, one
        // ordinary view 50 wide (x = 56), a trailing view 40 wide goes at 80; the next, 30 wide,
        // would start at 80 − 40 − 6 − 30 = 4 < 56, so it goes to a new row at 90.
        if (candidate < x) {
            y = y + rowHeight + rowSpacing;
            candidate = W - w;
            x = 0;
            rowHeight = h;
            right = W;
        }
        out.trailing[i] = QRectF(candidate, y, w, h);
        right = right - w - columnSpacing;
        rowHeight = std::max(rowHeight, h);
    }
    // The last row's top plus its height; with no widgets at all this is 0.
    out.height = y + rowHeight;
    return out;
}

namespace {
// Makes `w` a child of `stack`, shown unless its owner hid it on purpose.
void adoptInto(QWidget* stack, QWidget* w)
{
    // Read before setParent(), which hides the widget and would make every widget look hidden
    // afterwards.
    const bool hiddenOnPurpose = w->testAttribute(Qt::WA_WState_ExplicitShowHide) && w->isHidden();
    if (w->parentWidget() != stack)
        w->setParent(stack);
    if (!hiddenOnPurpose)
        w->show();
}
} // namespace

void FlowStack::setViews(const QList<QWidget*>& views, const QList<QWidget*>& trailing)
{
    // Widgets passed again are in this list and are neither hidden nor deleted.
    const QList<QWidget*> keep = views + trailing;
    for (const QPointer<QWidget>& old : views_ + trailing_) {
        if (old && !keep.contains(old.data())) {
            old->hide();
            old->setParent(nullptr);
            // Taken off the stack at once, so it leaves the stack's children now; the deletion
            // itself waits for the event loop.
            old->deleteLater();
        }
    }
    views_.clear();
    trailing_.clear();
    for (QWidget* w : views) {
        // Null entries are skipped, so views() may be shorter than the list passed.
        if (!w)
            continue;
        adoptInto(this, w);
        views_.append(w);
    }
    for (QWidget* w : trailing) {
        if (!w)
            continue;
        adoptInto(this, w);
        // Trailing widgets are stacked above the ordinary ones in case the two overlap.
        w->raise();
        trailing_.append(w);
    }
    relayout();
}

QList<QWidget*> FlowStack::views() const
{
    QList<QWidget*> out;
    for (const QPointer<QWidget>& w : views_)
        if (w)
            out.append(w.data());
    return out;
}

QList<QWidget*> FlowStack::trailing() const
{
    QList<QWidget*> out;
    for (const QPointer<QWidget>& w : trailing_)
        if (w)
            out.append(w.data());
    return out;
}

// Only children of the stack that are not hidden take room; these lists are in the same order as
// the sizes given to arrange(), so index i of one matches index i of the other.
QList<QWidget*> FlowStack::placedOrdinary() const
{
    QList<QWidget*> out;
    for (QWidget* w : views())
        if (w->parentWidget() == this && !w->isHidden())
            out.append(w);
    return out;
}

QList<QWidget*> FlowStack::placedTrailing() const
{
    QList<QWidget*> out;
    for (QWidget* w : trailing())
        if (w->parentWidget() == this && !w->isHidden())
            out.append(w);
    return out;
}

QSizeF FlowStack::sizeOf(const QWidget* w)
{
    const QSize hint = w->sizeHint();
    // A hint of zero or less (a widget with no hint) falls back to the widget's current size.
    const qreal width = hint.width() > 0 ? hint.width() : w->width();
    const qreal height = hint.height() > 0 ? hint.height() : w->height();
    return QSizeF(width, height);
}

void FlowStack::relayout()
{
    const qreal W = width();
    // The stack has not been given a real width yet; the widgets keep their places.
    if (W <= 1)
        return; // nothing placed, height unchanged
    const QList<QWidget*> ordinary = placedOrdinary();
    const QList<QWidget*> trailing = placedTrailing();
    QList<QSizeF> os, ts;
    for (QWidget* w : ordinary)
        os.append(sizeOf(w));
    for (QWidget* w : trailing)
        ts.append(sizeOf(w));
    const Arrangement a = arrange(os, ts, W, columnSpacing, rowSpacing, centresRows);
    // Right to left, rows run from the right edge: the arrangement mirrored.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    auto place = [&](QWidget* w, QRectF r) {
        // Mirroring: a rect at x 10, 50 wide, in W 200 moves to x 140.
        if (rtl)
            r.moveLeft(W - r.right());
        w->setGeometry(r.toAlignedRect());
    };
    for (int i = 0; i < ordinary.size(); ++i)
        place(ordinary.at(i), a.views.at(i));
    for (int i = 0; i < trailing.size(); ++i)
        place(trailing.at(i), a.trailing.at(i));
    // Sub-pixel changes are ignored, so rounding alone does not ask the parent layout for a new
    // pass again and again.
    if (std::abs(a.height - laidOutHeight_) > 0.5) {
        laidOutHeight_ = a.height;
        updateGeometry();
    }
}

// Three visible widgets 40 wide with spacing 6 give 132 × the last laid-out height, at least 24.
QSize FlowStack::sizeHint() const
{
    // One row of everything is the natural width.
    qreal w = 0;
    int n = 0;
    for (QWidget* v : placedOrdinary() + placedTrailing()) {
        w += sizeOf(v).width();
        ++n;
    }
    if (n > 1)
        w += columnSpacing * (n - 1);
    return QSize(int(std::ceil(w)), int(std::ceil(std::max<qreal>(laidOutHeight_, minimumHeight))));
}

QSize FlowStack::minimumSizeHint() const
{
    return QSize(0, minimumHeight);
}

bool FlowStack::hasHeightForWidth() const
{
    return true;
}

// Runs the row rules for the width asked about, without placing anything; a width of 1 or less
// answers the last laid-out height.
int FlowStack::heightForWidth(int width) const
{
    if (width <= 1)
        return int(std::ceil(std::max<qreal>(laidOutHeight_, minimumHeight)));
    QList<QSizeF> os, ts;
    for (QWidget* w : placedOrdinary())
        os.append(sizeOf(w));
    for (QWidget* w : placedTrailing())
        ts.append(sizeOf(w));
    const Arrangement a = arrange(os, ts, width, columnSpacing, rowSpacing, centresRows);
    return int(std::ceil(std::max<qreal>(a.height, minimumHeight)));
}

void FlowStack::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    relayout();
}

bool FlowStack::event(QEvent* e)
{
    // A child's size hint changed (a chip got a new title): place again.
    if (e->type() == QEvent::LayoutRequest) {
        // The event is consumed here, so QWidget's own handling of it does not run.
        relayout();
        updateGeometry();
        return true;
    }
    return QWidget::event(e);
}
