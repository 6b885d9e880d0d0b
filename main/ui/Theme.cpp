/*
 * Defines the theme's palette accessors, font helpers, gradient and style sheets. Each colour is a
 * function holding a function-local static, generated by a macro that is undefined right after the
 * list. Fonts start from the application font and convert design points to Qt points through the
 * primary screen's logical DPI. The monospace family is resolved on the first call and reused. The
 * style-sheet and tool-tip helpers read colours through the same accessors, so they stay in step
 * with the palette.
 */
#include "ui/Theme.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QToolTip>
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

// Each line expands to name(), which returns a reference to a QColor built on its first call, so
// callers may keep the reference for the life of the process.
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
    // An alpha outside 0…1 is clamped: 1.4 becomes fully opaque and −0.2 fully transparent.
    out.setAlphaF(float(qBound<qreal>(0.0, alpha, 1.0)));
    return out;
}

QColor white(qreal alpha) { return withAlpha(QColor(255, 255, 255), alpha); }
QColor black(qreal alpha) { return withAlpha(QColor(0, 0, 0), alpha); }

qreal qtPointSize(qreal points)
{
    // 96 dpi is kept when there is no GUI application yet, when there is no primary screen, or
    // when the screen reports a DPI that is not finite or not above 1.
    qreal dpi = 96.0;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        if (const QScreen* s = QGuiApplication::primaryScreen()) {
            const qreal d = s->logicalDotsPerInchY();
            if (d > 1.0 && qIsFinite(d))
                dpi = d;
        }
    }
    // For example, 12 design points at 96 dpi give 12 × 72 / 96 = 9 Qt points, which Qt renders 12
    // logical pixels high.
    return points * 72.0 / dpi;
}

QFont font(qreal points, QFont::Weight weight)
{
    QFont f = QGuiApplication::font();
    f.setPointSizeF(qtPointSize(points));
    f.setWeight(weight);
    // Italic is cleared in case the application font carries it.
    f.setItalic(false);
    return f;
}

QFont mono(qreal points)
{
    // The desktop's fixed font, unless what it resolves to does not call
    // itself fixed pitch (Noto Sans Mono says nothing of its spacing): then
    // the first installed face that does.
    static const QString family = [] {
        QFont wanted = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        wanted.setStyleHint(QFont::Monospace);
        wanted.setFixedPitch(true);
        const QFontInfo resolved(wanted);
        if (resolved.fixedPitch())
            return resolved.family();
        // Candidates are tried in this order, and the first one that is installed and reported
        // fixed pitch wins.
        for (const char* candidate : { "DejaVu Sans Mono", "Liberation Mono", "Noto Mono", "Nimbus Mono PS" })
            if (QFontDatabase::hasFamily(QString::fromLatin1(candidate))
                && QFontDatabase::isFixedPitch(QString::fromLatin1(candidate)))
                return QString::fromLatin1(candidate);
        // When no candidate qualifies, the desktop font's resolved family is used even though it
        // is not marked fixed pitch.
        return resolved.family();
    }();
    QFont f(family);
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
    // Example: a 200 × 100 rectangle at 300 degrees gives dx = 0.5 and dy ≈ 0.866, so half = 50 +
    // 43.3 = 93.3. The gradient then runs from the centre minus about (46.7, 80.8) to the centre
    // plus the same, top-left to bottom-right.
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

QString popUpListSheet()
{
    // Colours go into the sheet as #rrggbb, without alpha.
    const auto rgb = [](const QColor& c) { return c.name(QColor::HexRgb); };
    return QStringLiteral("QAbstractItemView { background: %1; color: %2; border: 1px solid %3;"
                          " selection-background-color: %4; selection-color: white; outline: 0; padding: 2px; }")
        .arg(rgb(card()), rgb(textPrimary()), rgb(cardBorder()), rgb(accent()));
}

QColor scrollHandle(bool hovered)
{
    return white(hovered ? 0.32 : 0.22);
}

QString scrollBarSheet()
{
    return QStringLiteral(
               "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 1px 2px 0; }"
               "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }"
               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
               "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"
               "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0 2px 1px 2px; }"
               "QScrollBar::handle:horizontal { background: %1; border-radius: 3px; min-width: 24px; }"
               "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }"
               "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }"
               "QScrollBar::handle:hover { background: %2; }")
        .arg(scrollHandle(false).name(QColor::HexArgb), scrollHandle(true).name(QColor::HexArgb));
}

void applyToolTipLook()
{
    QPalette p = QToolTip::palette();
    // All three groups are set, so tool tips look the same whether their window is active,
    // inactive or disabled.
    for (auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
        p.setColor(group, QPalette::ToolTipBase, card());
        p.setColor(group, QPalette::ToolTipText, textPrimary());
        p.setColor(group, QPalette::Window, card());
        p.setColor(group, QPalette::WindowText, textPrimary());
        p.setColor(group, QPalette::Dark, cardBorder());
        p.setColor(group, QPalette::Mid, cardBorder());
        p.setColor(group, QPalette::Shadow, cardBorder());
    }
    QToolTip::setPalette(p);
    QToolTip::setFont(font(11));
}

} // namespace Theme
