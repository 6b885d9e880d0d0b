// One frame of the native video: backdrop, artwork square, title, artist,
// the web-address pill, the spectrum bars and the product label, in that order.
//
// Positions below are measured the way the design states them: in pixels from
// the bottom-left corner, y upwards. up() and box() turn them into the
// painter's top-down coordinates; nothing else flips.
#include "video/VideoEngine.h"
#include "platform/Endpoints.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace {

const QColor background(8, 9, 14);
const QColor accentTop(255, 122, 24);
const QColor accentEnd(175, 0, 45);
const QColor textColour(243, 244, 246);
const QColor muted(156, 163, 175);
const QColor glow(242, 102, 34);
const QColor placeholder(17, 20, 30);
const QColor pillFill(12, 16, 26);

QColor withAlpha(QColor c, double alpha)
{
    c.setAlphaF(float(alpha));
    return c;
}

// A rectangle given by its lower-left corner in y-up coordinates, in the
// painter's coordinates.
QRectF box(double height, double x, double y, double width, double boxHeight)
{
    return QRectF(x, height - y - boxHeight, width, boxHeight);
}

// A y-up height as the painter's y.
double up(double height, double y) { return height - y; }

QStringList graphemes(const QString& text)
{
    QStringList parts;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype from = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype to = finder.position();
        if (to > from)
            parts.append(text.mid(from, to - from));
        from = to;
    }
    return parts;
}

// Draws `text` fitted to `limit`, centred on x = w / 2 with its baseline at y-up `baseline`.
void drawCentred(QPainter& painter, QSizeF size, const QString& text, const QFont& font, const QColor& colour,
                 double baseline, double limit)
{
    if (text.isEmpty())
        return;
    const QString shown = VideoEngine::fitted(text, font, painter.device(), limit);
    const double width = QFontMetricsF(font, painter.device()).horizontalAdvance(shown);
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(QPointF(size.width() / 2 - width / 2, up(size.height(), baseline)), shown);
}

} // namespace

QFont VideoEngine::frameFont(double pixels, int weight, const QPaintDevice* device)
{
    // One face for every frame; Qt falls back per script where it has no glyphs.
    static const QString family = [] {
        const QStringList families = QFontDatabase::families();
        return families.contains(QStringLiteral("Noto Sans")) ? QStringLiteral("Noto Sans")
                                                              : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    QFont font(family);
    const int dpi = device ? device->logicalDpiY() : 72;
    font.setPointSizeF(pixels * 72.0 / dpi);
    font.setWeight(QFont::Weight(weight));
    font.setKerning(true);
    return font;
}

QString VideoEngine::fitted(const QString& text, const QFont& font, const QPaintDevice* device, double limit)
{
    const QFontMetricsF metrics(font, const_cast<QPaintDevice*>(device));
    if (metrics.horizontalAdvance(text) <= limit)
        return text;
    QStringList parts = graphemes(text);
    QString shown = text;
    while (metrics.horizontalAdvance(shown) > limit && parts.size() >= 5) {
        parts.removeLast();
        parts.removeLast();
        parts.append(QStringLiteral("\u2026"));
        shown = parts.join(QString());
    }
    return shown;
}

int VideoEngine::barBin(int i, int n, int levels)
{
    if (levels <= 0)
        return -1;
    const double exponent = double(i) / double(std::max(n - 1, 1));
    const int bin = int(std::pow(0.72 * levels, exponent));
    return std::clamp(bin, 0, levels - 1);
}

int VideoEngine::backdropIndex(const std::vector<float>& spectrum, int count)
{
    if (count <= 0)
        return -1;
    double level = 0;
    const std::size_t band = spectrum.size() / 3;
    if (spectrum.size() >= 3) {
        float sum = 0;
        for (std::size_t k = 0; k < band; ++k)
            sum += spectrum[k];
        level = double(sum) / double(band);
    }
    return std::clamp(int(level * count), 0, count - 1);
}

void VideoEngine::paintBackdrop(QImage& image, QSizeF size, int index)
{
    image.fill(background);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(0.5 * size.width(), up(size.height(), 0.3 * size.height()));
    QRadialGradient gradient(centre, 0.85 * size.width());
    gradient.setColorAt(0, withAlpha(glow, 0.1 + 0.3 * index / double(backdropCount - 1)));
    gradient.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(QRectF(QPointF(0, 0), size), gradient);
}

void VideoEngine::drawBackdrop(QPainter& painter, QSizeF size, const std::vector<float>& spectrum)
{
    const QSize pixels = size.toSize();
    if (m_backdropSize != pixels || m_backdrops.empty()) {
        m_backdrops.clear();
        m_backdropSize = pixels;
        for (int k = 0; k < backdropCount; ++k) {
            QImage image(pixels, QImage::Format_RGB32);
            if (image.isNull())
                break;
            paintBackdrop(image, size, k);
            m_backdrops.push_back(std::move(image));
        }
    }
    if (m_backdrops.empty()) {
        painter.fillRect(QRectF(QPointF(0, 0), size), background);
        return;
    }
    painter.drawImage(QPointF(0, 0), m_backdrops[std::size_t(backdropIndex(spectrum, int(m_backdrops.size())))]);
}

const QImage& VideoEngine::scaledArtwork(const QImage& source, int side)
{
    const QSize wanted(side, side);
    if (m_artSize == wanted && m_artSource == source.cacheKey() && !m_artImage.isNull())
        return m_artImage;
    // Aspect fill, centred, the overflow cut off.
    const double f = std::max(double(side) / source.width(), double(side) / source.height());
    const QSize scaledSize(std::max(side, int(std::ceil(source.width() * f))),
                           std::max(side, int(std::ceil(source.height() * f))));
    const QImage scaled = source.scaled(scaledSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage image = scaled.copy((scaled.width() - side) / 2, (scaled.height() - side) / 2, side, side)
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (!image.isNull()) {
        m_artSize = wanted;
        m_artSource = source.cacheKey();
        m_artImage = std::move(image);
    }
    return m_artImage;
}

void VideoEngine::drawWatermark(QPainter& painter, QSizeF size)
{
    const double w = size.width(), h = size.height();
    const double p = 0.03 * h;
    const double inset = 0.55 * p;
    const double d = 0.44 * p;
    const double gap = 0.6 * inset;
    const QFont font = frameFont(0.52 * p, QFont::Bold, painter.device());
    const QFontMetricsF metrics(font, painter.device());

    const QString host = Endpoints::siteHost();
    const qsizetype dot = host.lastIndexOf(QLatin1Char('.'));
    const QString name = dot < 0 ? host : host.left(dot);
    const QString suffix = dot < 0 ? QString() : host.mid(dot);
    const double nameWidth = metrics.horizontalAdvance(name);
    const double suffixWidth = metrics.horizontalAdvance(suffix);

    const double pillWidth = 2 * inset + d + gap + nameWidth + suffixWidth;
    const double left = (w - pillWidth) / 2;
    const double bottom = 0.045 * h;
    const double centreY = bottom + p / 2;
    const QRectF pill = box(h, left, bottom, pillWidth, p);

    painter.save();
    QPainterPath path;
    path.addRoundedRect(pill, p / 2, p / 2);
    painter.fillPath(path, withAlpha(pillFill, 0.82));
    painter.strokePath(path, QPen(withAlpha(Qt::white, 0.1), std::max(w / 900, 1.0)));
    painter.setPen(Qt::NoPen);
    painter.setBrush(accentTop);
    painter.drawEllipse(box(h, left + inset, centreY - d / 2, d, d));
    painter.setBrush(pillFill);
    painter.drawEllipse(box(h, left + inset + 0.3 * d, centreY - d / 2 + 0.3 * d, 0.4 * d, 0.4 * d));
    painter.restore();

    const double baseline = up(h, centreY - 0.36 * (0.52 * p));
    const double textLeft = left + inset + d + gap;
    painter.setFont(font);
    painter.setPen(textColour);
    painter.drawText(QPointF(textLeft, baseline), name);
    painter.setPen(accentTop);
    painter.drawText(QPointF(textLeft + nameWidth, baseline), suffix);
}

void VideoEngine::drawFrame(QPainter& painter, QSizeF size, const std::vector<float>& spectrum,
                            const QImage* artwork, const QString& title, const QString& artist, const Look& look)
{
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    drawBackdrop(painter, size, spectrum);
    drawStill(painter, size, artwork, title, artist, look);
    std::vector<float> levels(std::size_t(std::max(look.bars, 0)));
    barLevels(spectrum, levels);
    drawBars(painter, size, levels);
    drawCaption(painter, size);
}

void VideoEngine::drawStill(QPainter& painter, QSizeF size, const QImage* artwork, const QString& title,
                            const QString& artist, const Look& look)
{
    const double w = size.width(), h = size.height();
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);

    // Artwork square; its place also sets the two text lines.
    const double side = 0.52 * std::min(w, h);
    const double squareBottom = 0.52 * h;
    const QRectF square = box(h, (w - side) / 2, squareBottom, side, side);
    if (look.showArtwork) {
        QPainterPath path;
        path.addRoundedRect(square, 0.06 * side, 0.06 * side);
        if (artwork && !artwork->isNull()) {
            const QImage& scaled = scaledArtwork(*artwork, int(side));
            if (scaled.isNull()) {
                painter.save();
                painter.setClipPath(path);
                painter.drawImage(square, *artwork);
                painter.restore();
            } else {
                QBrush brush(scaled);
                brush.setTransform(QTransform::fromTranslate(square.left(), square.top()));
                painter.fillPath(path, brush);
            }
        } else {
            painter.fillPath(path, placeholder);
        }
        painter.strokePath(path, QPen(withAlpha(Qt::white, 0.1), std::max(w / 540, 1.0)));
    }

    drawCentred(painter, size, title, frameFont(0.062 * w, QFont::Bold, painter.device()), textColour,
                squareBottom - 0.055 * h, 0.86 * w);
    drawCentred(painter, size, artist, frameFont(0.036 * w, QFont::Medium, painter.device()), muted,
                squareBottom - 0.095 * h, 0.86 * w);

    if (look.showWatermark)
        drawWatermark(painter, size);
}

QRect VideoEngine::barArea(QSizeF size)
{
    // The bars' area with room for the edges smoothing adds, in whole pixels.
    const double w = size.width(), h = size.height();
    const QRectF area = box(h, 0.08 * w, 0.12 * h, 0.84 * w, 0.16 * h);
    return QRect(QPoint(int(std::floor(area.left())) - 2, int(std::floor(area.top())) - 2),
                 QPoint(int(std::ceil(area.right())) + 2, int(std::ceil(area.bottom())) + 2));
}

void VideoEngine::barLevels(const std::vector<float>& spectrum, std::span<float> levels)
{
    const int n = int(levels.size());
    const int bins = int(spectrum.size());
    for (int i = 0; i < n; ++i) {
        const int bin = barBin(i, n, bins);
        levels[std::size_t(i)] = bin < 0 ? 0.0f : spectrum[std::size_t(bin)];
    }
}

void VideoEngine::drawBars(QPainter& painter, QSizeF size, std::span<const float> levels)
{
    // Every bar filled with the one gradient by height in the area.
    const int n = int(levels.size());
    if (n <= 0)
        return;
    const double w = size.width(), h = size.height();
    const double areaLeft = 0.08 * w, areaBottom = 0.12 * h;
    const double areaWidth = 0.84 * w, areaHeight = 0.16 * h;
    const double gap = 0.32 * (areaWidth / n);
    const double barWidth = (areaWidth - gap * (n - 1)) / n;
    QLinearGradient gradient(QPointF(0, up(h, 0.28 * h)), QPointF(0, up(h, 0.12 * h)));
    gradient.setColorAt(0, accentTop);
    gradient.setColorAt(1, accentEnd);
    painter.save();
    painter.setRenderHints(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    for (int i = 0; i < n; ++i) {
        const double height = std::max(areaHeight * double(levels[std::size_t(i)]), areaHeight * 0.035);
        painter.drawRoundedRect(box(h, areaLeft + i * (barWidth + gap), areaBottom, barWidth, height), barWidth / 2,
                                barWidth / 2);
    }
    painter.restore();
}

namespace {

const QString captionText = QStringLiteral("VELORAN");
constexpr double captionBaseline = 0.055; // of the height, y-up

QFont captionFont(QSizeF size, const QPaintDevice* device)
{
    return VideoEngine::frameFont(0.022 * size.width(), QFont::ExtraBold, device);
}

} // namespace

void VideoEngine::drawCaption(QPainter& painter, QSizeF size)
{
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    drawCentred(painter, size, captionText, captionFont(size, painter.device()), withAlpha(Qt::white, 0.3),
                captionBaseline * size.height(), size.width());
}

QRect VideoEngine::captionArea(QSizeF size, const QPaintDevice* device)
{
    const QFontMetricsF metrics(captionFont(size, device), const_cast<QPaintDevice*>(device));
    const double baseline = up(size.height(), captionBaseline * size.height());
    const QRectF glyphs = metrics.boundingRect(captionText);
    return QRect(QPoint(0, int(std::floor(baseline + std::min(glyphs.top(), -metrics.ascent()))) - 2),
                 QPoint(int(size.width()), int(std::ceil(baseline + std::max(glyphs.bottom(), metrics.descent()))) + 2));
}
