#pragma once
// What one tile of the files grid shows for a row of a folder listing: a
// picture (the thumbnail, or a symbol), the name, a detail line (a folder's
// item count, or one mark per kind of file of a track) and a tool tip.
// apply() sets every one of them from the entry alone, so a tile that is
// reused for another row never keeps a look from the one before. No widgets:
// the grid's painter (TileView) draws what this holds.
#include "service/Library.h"

#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QUrl>

class TileItem {
public:
    // The identifier the grid registers tiles under, and their first size.
    static constexpr const char* id = "tile";
    static constexpr QSize size{134, 138};

    enum class Tint { none, accent, muted };

    // One mark of a track's detail line: a kind's symbol, bold in the success
    // colour when the track has a file of that kind, faint otherwise.
    struct Mark {
        QString symbol;
        bool present = false;
        bool operator==(const Mark&) const = default;
    };

    // Shows `entry`; `image` is its thumbnail when the caller has one.
    void apply(const Library::Entry& entry, const QImage& image = {});
    // Back to a blank tile: no token, no picture, empty texts.
    void prepareForReuse();

    // The URL of the entry last applied; empty after reuse.
    QUrl token;
    QString name;
    // The thumbnail; when null, `symbol` is drawn instead at `symbolPoints`
    // in `tint`.
    QImage picture;
    QString symbol; // "folder.fill", "music.note", or empty
    qreal symbolPoints = 0;
    Tint tint = Tint::none;
    // A folder's detail ("12 items", "empty"); empty for a track.
    QString detail;
    // A track's six marks in the order of the kinds; empty for a folder.
    QList<Mark> marks;
    QString toolTip;
};
