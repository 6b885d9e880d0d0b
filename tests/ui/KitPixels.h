#pragma once
// Small helpers for the control-kit tests: render a widget offscreen and read
// its pixels back, compare colours with a tolerance for anti-aliasing.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

namespace KitPixels {

// The widget painted into an ARGB image of its own size (1 device px per
// logical px), over a background colour (transparent when invalid).
inline QImage render(QWidget* w, const QColor& background = QColor())
{
    QImage img(w->size(), QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(1.0);
    img.fill(background.isValid() ? background : QColor(0, 0, 0, 0));
    w->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

inline QColor at(const QImage& img, int x, int y)
{
    return QColor::fromRgba(img.pixel(x, y));
}

inline bool near(const QColor& a, const QColor& b, int tol = 3)
{
    return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol
        && std::abs(a.blue() - b.blue()) <= tol && std::abs(a.alpha() - b.alpha()) <= tol;
}

// `top` at `alpha` composited over the opaque `under`.
inline QColor over(const QColor& top, qreal alpha, const QColor& under)
{
    auto mix = [&](int t, int u) { return int(std::lround(t * alpha + u * (1 - alpha))); };
    return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
}

inline QString describe(const QColor& c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Saves a screenshot for a human to look at (outside the repository).
inline void keep(const QImage& img, const QString& name)
{
    const QString dir = QDir::tempPath() + QStringLiteral("/veloran-kit-shots");
    QDir().mkpath(dir);
    img.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Count of pixels in `rect` close to `c`.
inline int count(const QImage& img, const QRect& rect, const QColor& c, int tol = 6)
{
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (near(at(img, x, y), c, tol))
                ++n;
    return n;
}

// The most any colour channel differs between `a` and `b` (of one size), over
// the pixels in `within`.
inline int worstLevels(const QImage& a, const QImage& b, const QRegion& within)
{
    int worst = 0;
    for (const QRect& r : within & a.rect())
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                worst = std::max({ worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                    std::abs(qBlue(p) - qBlue(q)) });
            }
    return worst;
}

// The same over every pixel.
inline int worstLevels(const QImage& a, const QImage& b)
{
    return worstLevels(a, b, QRegion(a.rect()));
}

} // namespace KitPixels

#define KIT_COMPARE_COLOUR(actual, expected, tol)                                          \
    QVERIFY2(KitPixels::near((actual), (expected), (tol)),                                 \
             qPrintable(KitPixels::describe(actual) + " vs " + KitPixels::describe(expected)))
