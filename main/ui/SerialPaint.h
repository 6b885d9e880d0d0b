#pragma once
// Painting in pieces small enough that Qt's raster engine does the work on
// the calling thread.
//
// The raster engine hands a fill of 96 spans or more to worker threads and
// waits for them: a translucent or gradient fill that many lines tall, or
// fewer lines of an antialiased outline, whose edge pixels are spans of their
// own. For the few dozen lines a partial repaint covers, waking the workers
// and waiting for them costs more than the fill itself, and a repaint of the
// animated background behind the tools column happens several times a second.
#include <QColor>
#include <QPaintDevice>
#include <QPainter>
#include <QRect>
#include <QRegion>

#include <algorithm>

namespace SerialPaint {

// Device pixel lines per band: at most six spans a line stays under the limit.
constexpr int bandLines = 16;
// The same for a plain rectangle within one rectangle of the repaint, which is
// one span a line.
constexpr int rectLines = 64;

// `deviceLines` lines of device pixels in the painter's own units (at least
// one).
inline int linesOf(const QPainter& p, int deviceLines)
{
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    return std::max(1, int(deviceLines / dpr));
}

// Calls `paint` once for each band of `area` (the painter's coordinates, no
// transform), with the painter clipped to that band. The bands do not
// overlap, so a translucent fill covers each pixel once. The painter is left
// without a clip of its own.
template <class Paint>
void inBands(QPainter& p, const QRegion& area, Paint&& paint)
{
    const int lines = linesOf(p, bandLines);
    for (const QRect& r : area) {
        for (int top = r.top(); top <= r.bottom(); top += lines) {
            p.setClipRect(QRect(r.left(), top, r.width(), std::min(lines, r.bottom() + 1 - top)));
            paint();
        }
    }
    p.setClipping(false);
}

// Fills `area` (the painter's coordinates, no transform) with `colour`, piece
// by piece of its rectangles, each piece short enough to stay under the limit.
inline void fillRects(QPainter& p, const QRegion& area, const QColor& colour)
{
    const int lines = linesOf(p, rectLines);
    for (const QRect& r : area)
        for (int top = r.top(); top <= r.bottom(); top += lines)
            p.fillRect(QRect(r.left(), top, r.width(), std::min(lines, r.bottom() + 1 - top)), colour);
}

} // namespace SerialPaint
