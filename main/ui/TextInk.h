#pragma once
// Where text drawn by QPainter::drawText(rect, flags, text) can put ink: the
// box it is laid out in, grown by half a line on every side (marks above the
// ascent, glyphs reaching past their advance). It is worked out again only
// when the text, font, rectangle or flags change.
//
// A widget over the animated background is repainted for every mote passing
// anywhere behind it, and laying its text out again is most of such a
// repaint; where the repaint does not meet the box, drawing the text would
// change no pixel, and the widget leaves it out.
#include <QFont>
#include <QRect>
#include <QRectF>
#include <QRegion>
#include <QString>

class QPaintDevice;

class TextInk {
public:
    // The box for `text` drawn in `rect` with `flags` in `font`, measured on `device`.
    QRect box(const QFont& font, const QPaintDevice* device, const QRectF& rect, int flags, const QString& text);

    // Whether a repaint of `region` reaches that box.
    bool meets(const QRegion& region, const QFont& font, const QPaintDevice* device, const QRectF& rect, int flags,
               const QString& text)
    {
        return region.intersects(box(font, device, rect, flags, text));
    }

private:
    bool m_valid = false;
    QFont m_font;
    QRectF m_rect;
    int m_flags = 0;
    QString m_text;
    QRect m_box;
};
