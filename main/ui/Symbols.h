#pragma once
// The small pictograms the panes draw in place of the platform's symbol font:
// transport symbols, a note and a folder, each drawn as vector shapes in one
// colour so they stay sharp at every size and screen scale. One place for all
// of them, so every pane draws the same symbol the same way.
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

namespace Symbols {

enum class Name {
    playFill,     // "play.fill": a right-pointing triangle
    pauseFill,    // "pause.fill": two upright bars
    backwardFill, // "backward.fill": two left-pointing triangles
    forwardFill,  // "forward.fill": two right-pointing triangles
    musicNote,    // "music.note": a quaver
    folderFill,   // "folder.fill": a folder with a tab
    chevronLeft,  // "chevron.left"
    chevronUp,    // "chevron.up"
    checkmarkCircleFill, // "checkmark.circle.fill": a tick cut out of a disc
    folderBadgePlus, // "folder.badge.plus": a folder with a plus at its lower right
    squareGrid2x2,   // "square.grid.2x2": four rounded squares, two by two
    listBullet,      // "list.bullet": three dots, each with a line to its right
};

// The symbol's name as the design writes it ("play.fill").
QString name(Name symbol);

// Draws `symbol` filled with `color`, centred in `box` and as large as a
// square of `points` points fits (never beyond the box). Heavier weights draw
// the stroked parts (the note's stem) thicker.
void paint(QPainter& p, Name symbol, const QRectF& box, qreal points, const QColor& color,
           QFont::Weight weight = QFont::Normal);

// The symbol as a square pixmap of `points` points at `devicePixelRatio`,
// transparent around the shape.
QPixmap pixmap(Name symbol, qreal points, const QColor& color, QFont::Weight weight = QFont::Normal,
               qreal devicePixelRatio = 1.0);

} // namespace Symbols
