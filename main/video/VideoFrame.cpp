// One frame of the native video: backdrop, artwork square, title, artist,
// the web-address pill, the spectrum bars and the product label, in that order.
//
// Positions below are measured the way the design states them: in pixels from
// the bottom-left corner, y upwards. up() and box() turn them into the
// painter's top-down coordinates; nothing else flips.
#include "video/VideoEngine.h"
#include "platform/Endpoints.h"
#include "platform/Graphemes.h"
#include "platform/PictureFile.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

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

// Draws a laid-out line (nothing when empty).
void drawLine(QPainter& painter, const QString& text, const QFont& font, const QColor& colour, QPointF origin)
{
    if (text.isEmpty())
        return;
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(origin, text);
}

struct PillText {
    QString name, suffix;
};

// The web address in two runs: up to its last dot, and from it.
PillText pillText()
{
    const QString host = Endpoints::siteHost();
    const qsizetype dot = host.lastIndexOf(QLatin1Char('.'));
    return { dot < 0 ? host : host.left(dot), dot < 0 ? QString() : host.mid(dot) };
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
    // Colour emoji come from their own face wherever the main one has none.
    font.setFamilies({ family, QStringLiteral("Noto Color Emoji") });
    const int dpi = device ? device->logicalDpiY() : 72;
    font.setPointSizeF(pixels * 72.0 / dpi);
    font.setWeight(QFont::Weight(weight));
    font.setKerning(true);
    return font;
}

QString VideoEngine::fitted(const QString& text, const QFont& font, const QPaintDevice* device, double limit)
{
    // Shortening keeps the first k characters and adds "…", k going down from
    // n - 2 one at a time to no fewer than 3, until the line fits. Widths grow
    // with k, so the largest k that fits is searched for, and only as much of
    // the text is ever measured as could still fit: a very long title costs
    // no more than a short one.
    const QFontMetricsF metrics(font, const_cast<QPaintDevice*>(device));
    const std::vector<qsizetype> ends = Graphemes::ends(text); // ends[i]: the end of character i + 1
    const qsizetype n = qsizetype(ends.size());
    const QString dots = QStringLiteral("\u2026");
    auto wide = [&](qsizetype k, bool shortened) {
        return metrics.horizontalAdvance(shortened ? text.left(ends[std::size_t(k - 1)]) + dots
                                                   : text.left(ends[std::size_t(k - 1)]))
            > limit;
    };
    if (n < 5)
        return text;
    // Does the whole text fit? Measured on growing beginnings, so a text far
    // wider than the limit is found out on a short piece of it.
    for (qsizetype probe = 16;; probe *= 2) {
        if (probe >= n) {
            if (!wide(n, false))
                return text;
            break;
        }
        if (wide(probe, false))
            break;
    }
    // The largest k in 3 ... n - 2 whose shortened line fits; 3 when none does.
    qsizetype good = 3, bad = n - 1;
    if (wide(3, true))
        return text.left(ends[2]) + dots;
    for (qsizetype step = 4; good < n - 2;) {
        const qsizetype k = std::min(step, n - 2);
        if (wide(k, true)) {
            bad = k;
            break;
        }
        good = k;
        step *= 2;
    }
    while (bad - good > 1) {
        const qsizetype k = good + (bad - good) / 2;
        (wide(k, true) ? bad : good) = k;
    }
    return text.left(ends[std::size_t(good - 1)]) + dots;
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

void VideoEngine::paintBackdrop(QImage& image, QSizeF size, int index, int fromRow)
{
    image.fill(background);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(0, -fromRow);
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
    // The cached picture handed back in (a render keeps it as its artwork)
    // is its own scaled picture: not scaled into a second copy.
    if (m_artSize == wanted && !m_artImage.isNull()
        && (m_artSource == source.cacheKey() || m_artImage.cacheKey() == source.cacheKey()))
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

namespace {

const QString captionWord = QStringLiteral("VELORAN");

// A line of `text` in `font`, centred on x = w / 2 with its baseline at
// painter y `baseline`: the box of the line (ascent to descent) joined with
// the box of its glyphs.
QRectF lineBox(const QFontMetricsF& metrics, const QString& text, double w, double baseline, QPointF* origin)
{
    const double width = metrics.horizontalAdvance(text);
    *origin = QPointF(w / 2 - width / 2, baseline);
    if (text.isEmpty())
        return {};
    const QRectF line(origin->x(), baseline - metrics.ascent(), width, metrics.ascent() + metrics.descent());
    return line.united(metrics.tightBoundingRect(text).translated(*origin));
}

} // namespace

VideoEngine::FrameLayout VideoEngine::frameLayout(QSizeF size, const QString& title, const QString& artist,
                                                  const Look& look, const QPaintDevice* device)
{
    // Measured y-up from the bottom edge, as the bars and the pill are set:
    // pill, product label, bars, artist, title, artwork, from the bottom up.
    // Texts are sized by the frame's shorter side, so a wide frame keeps the
    // proportions of a square one; the artwork square gives way (keeping its
    // place when there is room) so that nothing overlaps and nothing is cut.
    const double w = size.width(), h = size.height();
    const double unit = std::min(w, h);
    auto* paintDevice = const_cast<QPaintDevice*>(device);
    FrameLayout out;

    out.bars = box(h, 0.08 * w, 0.12 * h, 0.84 * w, 0.16 * h);

    // The pill, centred at the foot.
    const double p = 0.03 * h;
    out.pillPixels = 0.52 * p;
    if (look.showWatermark) {
        const QFontMetricsF metrics(frameFont(out.pillPixels, QFont::Bold, device), paintDevice);
        const PillText text = pillText();
        const double inset = 0.55 * p, d = 0.44 * p, gap = 0.6 * inset;
        const double width = 2 * inset + d + gap + metrics.horizontalAdvance(text.name)
            + metrics.horizontalAdvance(text.suffix);
        out.pill = box(h, (w - width) / 2, 0.045 * h, width, p);
    }

    // The product label, centred between the pill's band and the bars.
    out.captionPixels = 0.022 * unit;
    {
        const QFont font = frameFont(out.captionPixels, QFont::ExtraBold, device);
        const QFontMetricsF metrics(font, paintDevice);
        out.captionText = fitted(captionWord, font, device, w);
        const double middle = (0.075 * h + 0.12 * h) / 2;
        const double baseline = up(h, middle) + (metrics.ascent() - metrics.descent()) / 2;
        out.caption = lineBox(metrics, out.captionText, w, baseline, &out.captionOrigin);
    }

    // Title and artist lines under the artwork, above the bars.
    out.titlePixels = 0.062 * unit;
    out.artistPixels = 0.036 * unit;
    const QFont titleFont = frameFont(out.titlePixels, QFont::Bold, device);
    const QFont artistFont = frameFont(out.artistPixels, QFont::Medium, device);
    const QFontMetricsF titleMetrics(titleFont, paintDevice), artistMetrics(artistFont, paintDevice);
    const double textGap = 0.02 * unit, lineGap = 0.01 * unit, topMargin = 0.04 * h;
    const double barsTop = 0.28 * h;
    const double textHeight = titleMetrics.ascent() + titleMetrics.descent() + lineGap + artistMetrics.ascent()
        + artistMetrics.descent();
    double side = 0.52 * unit;
    double squareBottom = std::min(0.52 * h, h - topMargin - side);
    const double lowest = barsTop + textGap + textHeight + textGap;
    if (squareBottom < lowest) {
        squareBottom = lowest;
        side = std::max(h - topMargin - squareBottom, 0.0);
    }
    out.artwork = box(h, (w - side) / 2, squareBottom, side, side);

    const double titleBaseline = squareBottom - textGap - titleMetrics.ascent();
    const double artistBaseline = titleBaseline - titleMetrics.descent() - lineGap - artistMetrics.ascent();
    out.titleText = title.isEmpty() ? QString() : fitted(title, titleFont, device, 0.86 * w);
    out.artistText = artist.isEmpty() ? QString() : fitted(artist, artistFont, device, 0.86 * w);
    out.title = lineBox(titleMetrics, out.titleText, w, up(h, titleBaseline), &out.titleOrigin);
    out.artist = lineBox(artistMetrics, out.artistText, w, up(h, artistBaseline), &out.artistOrigin);
    return out;
}

int VideoEngine::artworkSide(QSizeF size)
{
    const QImage probe(1, 1, QImage::Format_RGB32);
    return int(frameLayout(size, {}, {}, Look {}, &probe).artwork.width());
}

QImage VideoEngine::readArtwork(const QString& path, int side)
{
    PictureFile file(path);
    if (!file.isOpen())
        return {};
    QImageReader& reader = file.reader();
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (full.isValid() && side > 0) {
        // Cover the square, keeping the picture's shape; never enlarge.
        const double f = std::max(double(side) / full.width(), double(side) / full.height());
        if (f < 1)
            reader.setScaledSize(QSize(std::max(side, int(std::ceil(full.width() * f))),
                                       std::max(side, int(std::ceil(full.height() * f)))));
    }
    // Formats without scaled decoding hold the whole picture while reading.
    QImageReader::setAllocationLimit(std::max(QImageReader::allocationLimit(), 1024));
    return reader.read();
}

void VideoEngine::drawWatermark(QPainter& painter, QSizeF size, const QRectF& pill, double pixels)
{
    const double w = size.width();
    const double p = pill.height();
    const double inset = 0.55 * p;
    const double d = 0.44 * p;
    const double gap = 0.6 * inset;
    const QFont font = frameFont(pixels, QFont::Bold, painter.device());
    const QFontMetricsF metrics(font, painter.device());
    const PillText text = pillText();
    const double nameWidth = metrics.horizontalAdvance(text.name);
    const double left = pill.left();
    const double centreY = pill.center().y(); // painter coordinates

    painter.save();
    QPainterPath path;
    path.addRoundedRect(pill, p / 2, p / 2);
    painter.fillPath(path, withAlpha(pillFill, 0.82));
    painter.strokePath(path, QPen(withAlpha(Qt::white, 0.1), std::max(w / 900, 1.0)));
    painter.setPen(Qt::NoPen);
    painter.setBrush(accentTop);
    painter.drawEllipse(QRectF(left + inset, centreY - d / 2, d, d));
    painter.setBrush(pillFill);
    painter.drawEllipse(QRectF(left + inset + 0.3 * d, centreY - d / 2 + 0.3 * d, 0.4 * d, 0.4 * d));
    painter.restore();

    const double baseline = centreY + 0.36 * pixels;
    const double textLeft = left + inset + d + gap;
    painter.setFont(font);
    painter.setPen(textColour);
    painter.drawText(QPointF(textLeft, baseline), text.name);
    painter.setPen(accentTop);
    painter.drawText(QPointF(textLeft + nameWidth, baseline), text.suffix);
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
    const double w = size.width();
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    const FrameLayout layout = frameLayout(size, title, artist, look, painter.device());

    const QRectF& square = layout.artwork;
    const double side = square.width();
    if (look.showArtwork && side >= 1) {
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

    drawLine(painter, layout.titleText, frameFont(layout.titlePixels, QFont::Bold, painter.device()), textColour,
             layout.titleOrigin);
    drawLine(painter, layout.artistText, frameFont(layout.artistPixels, QFont::Medium, painter.device()), muted,
             layout.artistOrigin);

    if (look.showWatermark)
        drawWatermark(painter, size, layout.pill, layout.pillPixels);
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

namespace {

// Where the n bars of a frame stand.
struct BarGeometry {
    BarGeometry(QSizeF size, int n)
        : h(size.height()), areaLeft(0.08 * size.width()), areaBottom(0.12 * h), areaWidth(0.84 * size.width()),
          areaHeight(0.16 * h), gap(0.32 * (areaWidth / std::max(n, 1))),
          barWidth((areaWidth - gap * (n - 1)) / std::max(n, 1))
    {
    }
    double height(float level) const { return std::max(areaHeight * double(level), areaHeight * 0.035); }
    double left(int i) const { return areaLeft + i * (barWidth + gap); }
    QRectF rect(int i, double barHeight) const { return box(h, left(i), areaBottom, barWidth, barHeight); }
    double radius() const { return barWidth / 2; }

    double h, areaLeft, areaBottom, areaWidth, areaHeight, gap, barWidth;
};

QLinearGradient barGradient(double h)
{
    QLinearGradient gradient(QPointF(0, up(h, 0.28 * h)), QPointF(0, up(h, 0.12 * h)));
    gradient.setColorAt(0, accentTop);
    gradient.setColorAt(1, accentEnd);
    return gradient;
}

// As QPainter blends an opaque colour over a pixel at coverage a.
inline std::uint32_t blend255(std::uint32_t x, std::uint32_t a, std::uint32_t y)
{
    const std::uint32_t b = 255 - a;
    std::uint32_t t = (x & 0xff00ff) * a + (y & 0xff00ff) * b;
    t = ((t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8) & 0xff00ff;
    x = ((x >> 8) & 0xff00ff) * a + ((y >> 8) & 0xff00ff) * b;
    x = (x + ((x >> 8) & 0xff00ff) + 0x800080) & 0xff00ff00;
    return x | t;
}

} // namespace

void VideoEngine::drawBars(QPainter& painter, QSizeF size, std::span<const float> levels)
{
    // Every bar filled with the one gradient by height in the area.
    const int n = int(levels.size());
    if (n <= 0)
        return;
    const BarGeometry bars(size, n);
    painter.save();
    painter.setRenderHints(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(barGradient(size.height()));
    for (int i = 0; i < n; ++i)
        painter.drawRoundedRect(bars.rect(i, bars.height(levels[std::size_t(i)])), bars.radius(), bars.radius());
    painter.restore();
}

VideoEngine::BarPainter::BarPainter(QSizeF size, int bars, int fromRow, int rows)
    : m_size(size), m_count(std::max(bars, 0)), m_fromRow(fromRow), m_rows(rows)
{
    const BarGeometry geometry(size, m_count);
    const int width = int(size.width());
    m_bottom = geometry.h - geometry.areaBottom - fromRow;
    m_width = width;
    m_areaHeight = geometry.areaHeight;
    // The gradient's colour on each row, as QPainter fetches it.
    {
        QImage column(1, rows, QImage::Format_RGB32);
        column.fill(Qt::black);
        QPainter painter(&column);
        painter.translate(0, -fromRow);
        painter.fillRect(QRectF(0, fromRow, 1, rows), barGradient(geometry.h));
        painter.end();
        m_colours.resize(std::size_t(rows));
        for (int y = 0; y < rows; ++y)
            m_colours[std::size_t(y)] = reinterpret_cast<const std::uint32_t*>(column.constScanLine(y))[0];
    }
    if (m_count == 0 || rows <= 0)
        return;
    // A rounded end takes the radius's rows and the rows its edges smooth.
    m_capRows = int(std::ceil(geometry.radius())) + 3;
    const int foot = int(std::floor(m_bottom));
    m_footStart = foot - m_capRows + 1;
    m_footRows = std::min(foot + 2, rows) - m_footStart;
    // Each coverage is drawn on a bar tall enough for its ends to be apart:
    // its top at row `foot - tall` plus the phase.
    const int tall = 2 * m_capRows + 2;
    if (m_footStart - m_capRows < 0)
        return; // no room for the masks: every bar drawn with QPainter
    m_bars.resize(std::size_t(m_count));
    for (int i = 0; i < m_count; ++i) {
        Bar& bar = m_bars[std::size_t(i)];
        bar.x = geometry.left(i);
        bar.left = std::max(int(std::floor(bar.x)) - 1, 0);
        bar.columns = std::min(int(std::ceil(bar.x + geometry.barWidth)) + 1, width) - bar.left;
        const std::size_t cols = std::size_t(bar.columns);
        bar.tops.resize(64 * std::size_t(m_capRows) * cols);
        bar.side.resize(cols);
        bar.foot.resize(std::size_t(m_footRows) * cols);
        const int firstRow = foot - tall - 1; // the mask image's first row
        QImage mask(bar.columns, foot + 2 - firstRow, QImage::Format_RGB32);
        for (int phase = 0; phase < 64; ++phase) {
            mask.fill(Qt::black);
            QPainter painter(&mask);
            painter.setRenderHints(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::white);
            painter.translate(-bar.left, -firstRow);
            const double top = foot - tall + phase / 64.0;
            painter.drawRoundedRect(QRectF(bar.x, top, geometry.barWidth, m_bottom - top), geometry.radius(),
                                    geometry.radius());
            painter.end();
            auto coverage = [&](int row, std::uint8_t* to) {
                const std::uint8_t* from = mask.constScanLine(row - firstRow);
                for (std::size_t x = 0; x < cols; ++x)
                    to[x] = from[4 * x + 1];
            };
            for (int r = 0; r < m_capRows; ++r)
                coverage(foot - tall + r, bar.tops.data() + (std::size_t(phase) * std::size_t(m_capRows) + std::size_t(r)) * cols);
            if (phase == 0) {
                coverage(foot - tall + m_capRows, bar.side.data());
                for (int r = 0; r < m_footRows; ++r)
                    coverage(m_footStart + r, bar.foot.data() + std::size_t(r) * cols);
            }
        }
        // The side rows, most of a bar: one run of whole cover filled, the
        // columns around it blended (every column blended when the whole
        // cover is not one run).
        const auto whole = [&](int x) { return bar.side[std::size_t(x)] == 255; };
        int from = 0;
        while (from < bar.columns && !whole(from))
            ++from;
        int until = from;
        while (until < bar.columns && whole(until))
            ++until;
        bool oneRun = true;
        for (int x = until; x < bar.columns; ++x)
            oneRun = oneRun && !whole(x);
        if (oneRun) {
            bar.fullFrom = from;
            bar.fullUntil = until;
        }
        for (int x = 0; x < bar.columns; ++x)
            if (bar.side[std::size_t(x)] != 0 && (x < bar.fullFrom || x >= bar.fullUntil))
                bar.edges.push_back(x);
    }
}

void VideoEngine::BarPainter::paint(QImage& image, std::span<const float> levels) const
{
    const int n = std::min(int(levels.size()), m_count);
    if (n <= 0 || image.height() != m_rows)
        return;
    const BarGeometry geometry(m_size, m_count);
    std::vector<int> others; // drawn with QPainter
    std::uint8_t* const bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    for (int i = 0; i < n; ++i) {
        if (m_bars.empty()) {
            others.push_back(i);
            continue;
        }
        const Bar& bar = m_bars[std::size_t(i)];
        const double top = m_bottom - geometry.height(levels[std::size_t(i)]);
        const long long fixed = std::llround(top * 64);
        const int row = int(fixed >= 0 ? fixed / 64 : -((-fixed + 63) / 64));
        const int phase = int(fixed - 64LL * row);
        if (row < 0 || row + m_capRows > m_footStart) {
            others.push_back(i);
            continue;
        }
        const std::size_t cols = std::size_t(bar.columns);
        auto rowAt = [&](int y) { return reinterpret_cast<std::uint32_t*>(bits + y * bytesPerLine) + bar.left; };
        auto blendRow = [&](int y, const std::uint8_t* cover) {
            std::uint32_t* pixels = rowAt(y);
            const std::uint32_t colour = m_colours[std::size_t(y)];
            for (std::size_t x = 0; x < cols; ++x) {
                const std::uint32_t a = cover[x];
                if (a == 255)
                    pixels[x] = colour;
                else if (a != 0)
                    pixels[x] = blend255(colour, a, pixels[x]) | 0xff000000u;
            }
        };
        const std::uint8_t* tops = bar.tops.data() + std::size_t(phase) * std::size_t(m_capRows) * cols;
        for (int r = 0; r < m_capRows; ++r)
            blendRow(row + r, tops + std::size_t(r) * cols);
        for (int y = row + m_capRows; y < m_footStart; ++y) {
            std::uint32_t* pixels = rowAt(y);
            const std::uint32_t colour = m_colours[std::size_t(y)];
            std::fill(pixels + bar.fullFrom, pixels + bar.fullUntil, colour);
            for (const int x : bar.edges) {
                const std::uint32_t a = bar.side[std::size_t(x)];
                pixels[x] = a == 255 ? colour : blend255(colour, a, pixels[x]) | 0xff000000u;
            }
        }
        for (int r = 0; r < m_footRows; ++r)
            blendRow(m_footStart + r, bar.foot.data() + std::size_t(r) * cols);
    }
    if (others.empty())
        return;
    QPainter painter(&image);
    painter.translate(0, -m_fromRow);
    painter.setRenderHints(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(barGradient(geometry.h));
    for (const int i : others)
        painter.drawRoundedRect(geometry.rect(i, geometry.height(levels[std::size_t(i)])), geometry.radius(),
                                geometry.radius());
}

void VideoEngine::drawCaption(QPainter& painter, QSizeF size)
{
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const FrameLayout layout = frameLayout(size, {}, {}, Look {}, painter.device());
    drawLine(painter, layout.captionText, frameFont(layout.captionPixels, QFont::ExtraBold, painter.device()),
             withAlpha(Qt::white, 0.3), layout.captionOrigin);
}

QRect VideoEngine::captionArea(QSizeF size, const QPaintDevice* device)
{
    const QRectF caption = frameLayout(size, {}, {}, Look {}, device).caption;
    return QRect(QPoint(0, int(std::floor(caption.top())) - 2),
                 QPoint(int(size.width()), int(std::ceil(caption.bottom())) + 2));
}
