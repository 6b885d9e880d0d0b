#include "ui/Theme.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QtMath>

namespace Theme {

namespace {
// Function-local statics: made once, thread-safe on first use.
#define VELORAN_THEME_COLOUR(name, r, g, b) \
    const QColor& name()                   \
    {                                      \
        static const QColor c(r, g, b);    \
        return c;                          \
    }
} // namespace

VELORAN_THEME_COLOUR(bg, 8, 9, 14)
VELORAN_THEME_COLOUR(card, 17, 20, 30)
VELORAN_THEME_COLOUR(cardBorder, 29, 35, 52)
VELORAN_THEME_COLOUR(accent, 242, 102, 34)
VELORAN_THEME_COLOUR(accentTop, 255, 122, 24)
VELORAN_THEME_COLOUR(accentEnd, 175, 0, 45)
VELORAN_THEME_COLOUR(textPrimary, 243, 244, 246)
VELORAN_THEME_COLOUR(textSecond, 156, 163, 175)
VELORAN_THEME_COLOUR(textMuted, 107, 114, 128)
VELORAN_THEME_COLOUR(ok, 52, 211, 153)
VELORAN_THEME_COLOUR(bad, 252, 165, 165)

#undef VELORAN_THEME_COLOUR

QColor withAlpha(const QColor& c, qreal alpha)
{
    QColor out = c;
    out.setAlphaF(float(qBound<qreal>(0.0, alpha, 1.0)));
    return out;
}

QColor white(qreal alpha) { return withAlpha(QColor(255, 255, 255), alpha); }
QColor black(qreal alpha) { return withAlpha(QColor(0, 0, 0), alpha); }

qreal qtPointSize(qreal points)
{
    qreal dpi = 96.0;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        if (const QScreen* s = QGuiApplication::primaryScreen()) {
            const qreal d = s->logicalDotsPerInchY();
            if (d > 1.0 && qIsFinite(d))
                dpi = d;
        }
    }
    return points * 72.0 / dpi;
}

QFont font(qreal points, QFont::Weight weight)
{
    QFont f = QGuiApplication::font();
    f.setPointSizeF(qtPointSize(points));
    f.setWeight(weight);
    f.setItalic(false);
    return f;
}

QFont mono(qreal points)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    f.setPointSizeF(qtPointSize(points));
    f.setWeight(QFont::Normal);
    return f;
}

QLinearGradient linearGradient(const QRectF& rect, qreal degrees, const QColor& from, const QColor& to)
{
    // Direction on screen: counter-clockwise from +x with y pointing down means
    // the y component is negated.
    const qreal rad = qDegreesToRadians(degrees);
    const qreal dx = qCos(rad);
    const qreal dy = -qSin(rad);
    // Half the extent of the rectangle along the direction, so the gradient's
    // ends touch the two outermost corners.
    const qreal half = qAbs(rect.width() / 2 * dx) + qAbs(rect.height() / 2 * dy);
    const QPointF c = rect.center();
    QLinearGradient g(c - QPointF(dx, dy) * half, c + QPointF(dx, dy) * half);
    g.setColorAt(0.0, from);
    g.setColorAt(1.0, to);
    return g;
}

QLinearGradient accentGradient(const QRectF& rect)
{
    return linearGradient(rect, 300.0, accentTop(), accentEnd());
}

} // namespace Theme
