#pragma once
// The card of one tile in the files grid, drawn for every row by the grid's
// item delegate: the card's fill, a lighter tint under the pointer, an accent
// outline when selected, and what TileItem::apply makes of the row (picture
// or symbol, name, detail line or marks). The row's Library::Entry comes from
// the model under entryRole, its thumbnail (a QImage, may be absent) under
// thumbnailRole; the tool tip is the tile's own.
#include "files/TileItem.h"

#include <QFontMetricsF>
#include <QStyledItemDelegate>

class TileView : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int entryRole = Qt::UserRole + 1;
    static constexpr int thumbnailRole = Qt::UserRole + 2;

    explicit TileView(QObject* parent = nullptr);

    // What the tile at `index` shows.
    static TileItem itemFor(const QModelIndex& index);
    // Draws `item` as a card filling `rect`; `focused` adds the keyboard's
    // focus ring inside the edge.
    static void paintCard(QPainter* p, const QRectF& rect, const TileItem& item, bool selected, bool hovered,
                          bool focused = false);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // `name` cut to `width` in `metrics`, as a tile shows it: whole when it
    // fits; else the leading track number ("002 - ") kept whole, an ellipsis,
    // and as much of the end as fits, so neighbouring tiles still tell their
    // tracks apart ("002 - …けの歌", "002 - …(Remix)"). A name without a
    // number, or a room too small for the number, is cut in the middle.
    // Never splits a character. Measured whole, as drawn.
    // The name is drawn as one left-to-right run (L10n::isolated), as every
    // view shows a track's name.
    static QString elidedName(const QString& name, const QFontMetricsF& metrics, qreal width);

    // Changes the size of every tile; the grid lays them out again.
    void setItemSize(QSize size);
    QSize itemSize = TileItem::size;
};

Q_DECLARE_METATYPE(Library::Entry)
