#pragma once
// A row of equal-width segments of which one is selected, for a few exclusive
// choices. Drawn in the theme: a faint rounded track, the selected segment
// filled with the accent gradient, a tint under the mouse and thin separators
// between unselected neighbours. A press selects at once; activated() is
// emitted only when a click or a key changes the selection, never when code
// sets it. From the keyboard the arrows move the selection (in the reading
// direction), Home and End go to the first and last segment; keyboard focus
// shows as a ring.
#include "ui/Symbols.h"

#include <QList>
#include <QString>
#include <QWidget>
#include <optional>

class SegmentBar : public QWidget {
    Q_OBJECT
public:
    struct Item {
        Item() = default;
        Item(QString itemTitle, int itemTag, std::optional<Symbols::Name> itemSymbol = std::nullopt)
            : title(std::move(itemTitle)), tag(itemTag), symbol(itemSymbol)
        {
        }
        QString title; // shown, or with a symbol its accessible name and tool tip
        int tag = 0;
        std::optional<Symbols::Name> symbol; // drawn instead of the title
        friend bool operator==(const Item&, const Item&) = default;
    };

    explicit SegmentBar(QWidget* parent = nullptr);
    SegmentBar(const QList<Item>& items, int tag, QWidget* parent = nullptr);

    static constexpr int fixedHeight = 26;
    static constexpr qreal radius = 7;

    const QList<Item>& items() const { return items_; }
    // Store and repaint; emit nothing and do not check the tag.
    void setItems(const QList<Item>& items);
    int selectedTag() const { return selectedTag_; }
    void setSelectedTag(int tag);
    // The first item carrying selectedTag(), if any.
    std::optional<Item> selectedItem() const;

    // Index of the segment under x (in the bar's coordinates): −1 with no
    // items or no width; otherwise clamped into the items.
    int segmentAt(qreal x) const;
    // The cell of the segment at `index`, in the bar's coordinates: equal
    // shares of the width while every title fits its share; otherwise each
    // segment is as wide as its title needs and the rest of the width is
    // shared equally, so one long title ("Ausgewählter Track") is not cut
    // beside short ones. Right to left, the first segment stands at the right
    // end. An empty rectangle for an index out of range.
    QRectF segmentRect(int index) const;
    int hovered() const { return hovered_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // The user picked a different segment; `tag` is the new selectedTag().
    void activated(int tag);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;

private:
    // The widths of the segments, in order, summing to the bar's width.
    QList<qreal> segmentWidths() const;
    // Selects the item at `index` as the user's pick.
    void pick(int index);
    // Every segment's cell, in item order, laid out once.
    QList<QRectF> segmentRects() const;
    // What each title needs at the selected weight, and each title as last
    // cut to fit (by its cell's width and font): measured and cut again
    // only when the items, the font or the width change, not at every
    // repaint (the animated background repaints pieces of the bar often).
    const QList<qreal>& titleWidths() const;
    const QString& elidedTitle(int index, qreal width, const QFont& font) const;
    struct Cut {
        qreal width = -1;
        QFont font;
        QString text;
    };
    mutable QList<qreal> titleWidths_;
    mutable QFont titleWidthsFont_;
    mutable QList<Cut> cuts_;
    bool keyboardFocus_ = false;
    QList<Item> items_;
    int selectedTag_ = 0;
    int hovered_ = -1;
};
