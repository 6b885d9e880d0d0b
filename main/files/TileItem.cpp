/*
 * Fills a tile's fields from one folder-listing entry, clearing each first so nothing stays from
 * an earlier row; prepareForReuse blanks the whole tile.
 */
#include "files/TileItem.h"

#include <QStringList>

void TileItem::apply(const Library::Entry& entry, const QImage& image)
{
    token = entry.url;
    name = entry.name;

    picture = image;
    symbol.clear();
    symbolPoints = 0;
    tint = Tint::none;
    const bool folder = entry.kind == Library::Entry::Kind::folder;
    // Without a thumbnail a symbol stands in: a 42-point accent one for a folder, a 30-point muted
    // one for a track.
    if (image.isNull()) {
        symbol = folder ? QStringLiteral("folder.fill") : QStringLiteral("music.note");
        symbolPoints = folder ? 42 : 30;
        tint = folder ? Tint::accent : Tint::muted;
    }

    detail.clear();
    marks.clear();
    if (folder) {
        // A count of 3 reads "3 items"; zero or less reads "empty".
        detail = entry.childCount > 0 ? QStringLiteral("%1 items").arg(entry.childCount) : QStringLiteral("empty");
        toolTip = entry.url.toLocalFile();
        return;
    }
    const QSet<Library::Asset> has = entry.has();
    QStringList labels;
    for (Library::Asset kind : Library::AssetInfo::allCases()) {
        marks << Mark{Library::AssetInfo::symbol(kind), has.contains(kind)};
        if (has.contains(kind))
            labels << Library::AssetInfo::label(kind);
    }
    // The tool tip lists labels alphabetically rather than in the kinds' order; a track with none
    // shows its name.
    labels.sort(Qt::CaseSensitive);
    toolTip = labels.isEmpty() ? entry.name : labels.join(QStringLiteral(", "));
}

void TileItem::prepareForReuse()
{
    *this = TileItem();
}
