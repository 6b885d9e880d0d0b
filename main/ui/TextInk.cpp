/*
 * Caches one text layout's ink box. box() returns the stored rectangle while font, rectangle,
 * flags and text all equal the last call's; otherwise it stores the new inputs and measures again.
 */
#include "ui/TextInk.h"

#include <QFontMetricsF>

#include <cmath>

QRect TextInk::box(const QFont& font, const QPaintDevice* device, const QRectF& rect, int flags, const QString& text)
{
    if (m_valid && flags == m_flags && rect == m_rect && text == m_text && font == m_font)
        return m_box;
    m_valid = true;
    m_font = font;
    m_rect = rect;
    m_flags = flags;
    m_text = text;
    if (text.isEmpty()) {
        m_box = QRect();
        return m_box;
    }
    const QFontMetricsF metrics(font, device);
    const qreal pad = std::ceil(metrics.height() / 2) + 2;
    m_box = metrics.boundingRect(rect, flags, text).adjusted(-pad, -pad, pad, pad).toAlignedRect();
    return m_box;
}
