#include "ui/PlasmaView.h"

#include "ui/CardView.h"
#include "ui/Theme.h"

#include <QGraphicsEffect>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QResizeEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

struct Stop {
    const QColor& (*colour)();
    qreal alpha;
    qreal location;
};

struct Orb {
    QPointF centre;  // fractions of width and height, y measured from the bottom
    QPointF travel;  // fractions of width and height
    qreal radius;    // fraction of the larger side
    qreal periodX;   // seconds for a full swing there and back
    qreal periodY;
    std::vector<Stop> stops;
};

const std::vector<Orb>& orbTable();

// The orbs' drift is rebuilt into the cached backdrop once an orb has moved
// far enough from where it was last rendered to change a pixel by this many
// colour levels. Their gradients are wide and faint, so that takes several
// points of travel. What reaches the screen is decided per block below, so
// rebuilding at about the screen's own threshold loses nothing.
constexpr qreal rebuildLevels = 2.0;

// The backdrop is rendered at a quarter of the device resolution and scaled
// up smoothly: the gradients carry no detail finer than that.
constexpr int backdropScale = 4;

// Repaint bookkeeping: the view is cut into square tiles; each frame marks the
// tiles any mote or link touched before or touches now, and only those are
// repainted.
constexpr int tileSize = 8;

// A rebuilt backdrop reaches the screen in square blocks of this many pixels
// of the small backdrop (8 device pixels at a scale of 1): only blocks where
// some colour channel moved by at least `visibleLevels` from what is on
// screen are copied, scaled up and repainted. Small blocks keep the strips
// along the edges of cards (see coveredRegions) narrow. Smaller changes wait until they
// add up, so neighbouring blocks never differ by more than a level or so,
// which cannot be seen on these soft gradients.
constexpr int blockSize = 2;

// Links are stroked in pieces of at most this many points along either axis.
constexpr qreal linkPiece = 16;
constexpr int visibleLevels = 2;
// The same under a card at PlasmaView::coverAlpha: 13 levels show through as 2.
constexpr int coveredLevels = 13;

// Smooth ease-in-ease-out swing position (0…1) of a drift axis at `t` seconds.
qreal swing(double t, qreal period)
{
    const double half = period / 2.0;
    double u = std::fmod(t, period);
    if (u < 0)
        u += period;
    const double progress = u < half ? u / half : (period - u) / half;
    return Motion::easeInOut().valueForProgress(progress);
}

// A repaint costs per rectangle as well as per pixel (every widget over the
// view is painted and flushed rectangle by rectangle): the blocks of a
// rebuilt backdrop are repainted in square cells of this many points, merged
// into runs along each row and into taller rectangles where rows repeat.
constexpr int repaintCell = 8;

// The raster engine hands a fill of more than about a hundred lines to its
// worker threads; waking them costs more than these small fills. Image and
// gradient work on the backdrop is done in bands of at most this many lines.
constexpr int paintBand = 64;

// How often the list of widgets covering the view is looked up again.
constexpr double coverLookupSeconds = 2.0;

} // namespace

class PlasmaDirtyTiles {
public:
    explicit PlasmaDirtyTiles(QSize size, int tile = tileSize)
        : m_tile(tile)
        , m_cols(std::max(1, (size.width() + tile - 1) / tile))
        , m_rows(std::max(1, (size.height() + tile - 1) / tile))
        , m_cells(size_t(m_cols) * size_t(m_rows), 0)
    {
    }

    void mark(const QRectF& r)
    {
        const int x0 = std::clamp(int(std::floor(r.left() / m_tile)), 0, m_cols - 1);
        const int x1 = std::clamp(int(std::floor(r.right() / m_tile)), 0, m_cols - 1);
        const int y0 = std::clamp(int(std::floor(r.top() / m_tile)), 0, m_rows - 1);
        const int y1 = std::clamp(int(std::floor(r.bottom() / m_tile)), 0, m_rows - 1);
        if (r.right() < 0 || r.bottom() < 0 || r.left() > m_cols * m_tile || r.top() > m_rows * m_tile)
            return;
        for (int y = y0; y <= y1; ++y)
            std::fill_n(m_cells.begin() + y * m_cols + x0, x1 - x0 + 1, uint8_t(1));
    }

    // Marks every tile within `pad` of the segment a-b.
    void markLine(QPointF a, QPointF b, qreal pad)
    {
        const qreal length = std::hypot(b.x() - a.x(), b.y() - a.y());
        const qreal spacing = m_tile / 2.0;
        const int steps = std::max(1, int(std::ceil(length / spacing)));
        const qreal reach = spacing / 2.0 + pad;
        for (int i = 0; i <= steps; ++i) {
            const QPointF p = a + (b - a) * (qreal(i) / steps);
            mark(QRectF(p.x() - reach, p.y() - reach, 2 * reach, 2 * reach));
        }
    }

    // The marked tiles as a banded region: maximal runs per row, and rows
    // whose runs repeat the row above merged into taller rectangles.
    QRegion region() const
    {
        std::vector<QRect> rects;
        size_t bandStart = 0; // first rectangle of the row above
        for (int y = 0; y < m_rows; ++y) {
            const uint8_t* row = m_cells.data() + y * m_cols;
            const size_t rowStart = rects.size();
            int x = 0;
            while (x < m_cols) {
                if (!row[x]) {
                    ++x;
                    continue;
                }
                int end = x;
                while (end < m_cols && row[end])
                    ++end;
                rects.emplace_back(x * m_tile, y * m_tile, (end - x) * m_tile, m_tile);
                x = end;
            }
            // Same runs as the row above (and directly below it): grow those.
            const size_t count = rects.size() - rowStart;
            bool same = count > 0 && rowStart - bandStart == count
                && rects[bandStart].bottom() + 1 == y * m_tile;
            for (size_t k = 0; same && k < count; ++k)
                same = rects[bandStart + k].left() == rects[rowStart + k].left()
                    && rects[bandStart + k].right() == rects[rowStart + k].right();
            if (same) {
                for (size_t k = 0; k < count; ++k)
                    rects[bandStart + k].setBottom(rects[bandStart + k].bottom() + m_tile);
                rects.resize(rowStart);
            } else if (count > 0) {
                bandStart = rowStart;
            }
        }
        QRegion out;
        if (!rects.empty())
            out.setRects(rects.data(), int(rects.size()));
        return out;
    }

private:
    int m_tile;
    int m_cols;
    int m_rows;
    std::vector<uint8_t> m_cells;
};

namespace {

const std::vector<Orb>& orbTable()
{
    static const std::vector<Orb> orbs = {
        { { 0.25, 0.7 }, { 0.15, 0.15 }, 0.6, 17, 22,
            { { &Theme::accent, 0.22, 0 }, { &Theme::accentTop, 0.08, 0.5 }, { &Theme::accentTop, 0, 1 } } },
        { { 0.75, 0.3 }, { 0.18, 0.18 }, 0.65, 19, 15,
            { { &Theme::accentEnd, 0.2, 0 }, { &Theme::accentEnd, 0.06, 0.5 }, { &Theme::accentEnd, 0, 1 } } },
        { { 0.5, 0.5 }, { 0.2, 0.2 }, 0.45, 12, 14.5,
            { { &PlasmaView::gold, 0.14, 0 }, { &PlasmaView::gold, 0, 1 } } },
    };
    return orbs;
}

} // namespace

const QColor& PlasmaView::gold()
{
    static const QColor c(255, 152, 0);
    return c;
}

PlasmaView::PlasmaView(QWidget* parent)
    : QWidget(parent)
{
    // Decorative: clicks and hovers go to whatever lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QString());

    m_motion.setTimerType(Qt::PreciseTimer);
    m_motion.setInterval(framesPerPaint * 1000 / framesPerSecond);
    connect(&m_motion, &QTimer::timeout, this, &PlasmaView::wake);
    attachToWindow();
}

PlasmaView::~PlasmaView()
{
    m_motion.stop();
    if (m_topLevel)
        m_topLevel->removeEventFilter(this);
    if (m_windowHandle)
        m_windowHandle->removeEventFilter(this);
}

double PlasmaView::driftClock() const
{
    return m_clockBase + (m_running ? Motion::now() - m_runStartedAt : 0.0);
}

void PlasmaView::stepMotes(QList<Mote>& motes, QSizeF size, bool pointerIn, QPointF pointer)
{
    const qreal w = size.width();
    const qreal h = size.height();
    if (w <= 1 || h <= 1)
        return;
    for (Mote& m : motes) {
        qreal x = m.x + m.dx;
        if (x < 0)
            x = w;
        if (x > w)
            x = 0;
        qreal y = m.y + m.dy;
        if (y < 0)
            y = h;
        if (y > h)
            y = 0;
        if (pointerIn) {
            const qreal vx = pointer.x() - x;
            const qreal vy = pointer.y() - y;
            const qreal d = std::hypot(vx, vy);
            if (d < repulsionRadius && d > 0.01) {
                x -= push * vx / d;
                y -= push * vy / d;
            }
        }
        m.x = x;
        m.y = y;
        m.phase += 0.06;
    }
}

void PlasmaView::makeMotes()
{
    auto* rng = QRandomGenerator::global();
    auto uniform = [rng](qreal lo, qreal hi) { return lo + (hi - lo) * rng->generateDouble(); };
    const qreal w = std::max<qreal>(width(), 1);
    const qreal h = std::max<qreal>(height(), 1);
    m_motes.clear();
    for (int i = 0; i < moteCount; ++i) {
        Mote m;
        m.x = uniform(0, w);
        m.y = uniform(0, h);
        m.dx = uniform(-0.22, 0.22);
        m.dy = uniform(-0.22, 0.22);
        m.size = uniform(0.8, 2.2);
        m.alpha = uniform(0.2, 0.55);
        m.phase = i;
        m.warm = rng->bounded(2) == 1;
        m_motes.append(m);
    }
    m_shownMotes = m_motes;
}

void PlasmaView::setMotes(const QList<Mote>& motes)
{
    m_motes = motes;
    m_shownMotes = motes;
    m_framesSincePaint = 0;
    update();
}

// ---- Window tracking --------------------------------------------------------

void PlasmaView::attachToWindow()
{
    QWidget* top = window();
    if (top != m_topLevel) {
        if (m_topLevel)
            m_topLevel->removeEventFilter(this);
        m_topLevel = top;
        if (top && top != this)
            top->installEventFilter(this);
    }
    QWindow* handle = top ? top->windowHandle() : nullptr;
    if (handle != m_windowHandle) {
        if (m_windowHandle)
            m_windowHandle->removeEventFilter(this);
        m_windowHandle = handle;
        if (handle)
            handle->installEventFilter(this);
    }
}

bool PlasmaView::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::ParentChange:
        attachToWindow();
        updateRunning();
        break;
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ShowToParent:
    case QEvent::HideToParent: {
        const bool handled = QWidget::event(event);
        attachToWindow();
        updateRunning();
        return handled;
    }
    default:
        break;
    }
    return QWidget::event(event);
}

bool PlasmaView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_windowHandle) {
        switch (event->type()) {
        case QEvent::Expose:
            updateRunning();
            break;
        case QEvent::MouseMove: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (m_topLevel)
                pointerMoved(mapFrom(m_topLevel, me->position()));
            break;
        }
        default:
            break;
        }
    } else if (watched == m_topLevel) {
        switch (event->type()) {
        case QEvent::WindowStateChange:
        case QEvent::Show:
        case QEvent::Hide:
            attachToWindow();
            updateRunning();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PlasmaView::updateRunning()
{
    const QWidget* top = window();
    const bool visible = isVisible() && top && !(top->windowState() & Qt::WindowMinimized) && m_windowHandle
        && m_windowHandle->isExposed();
    setRunning(visible && m_holds == 0);
}

void PlasmaView::hold()
{
    ++m_holds;
    updateRunning();
}

void PlasmaView::release()
{
    if (m_holds == 0)
        return;
    --m_holds;
    updateRunning();
}

void PlasmaView::setRunning(bool on)
{
    if (on == m_running)
        return;
    if (on) {
        m_running = true;
        m_runStartedAt = Motion::now();
        m_backdropDirty = true;
        m_motion.start();
        update();
    } else {
        m_clockBase += Motion::now() - m_runStartedAt;
        m_running = false;
        m_motion.stop();
    }
}

// ---- Pointer ------------------------------------------------------------------

void PlasmaView::pointerMoved(QPointF p)
{
    m_cursor = p;
    const bool inside = QRectF(rect()).adjusted(-pointerMargin, -pointerMargin, pointerMargin, pointerMargin).contains(p);
    const double at = Motion::now();
    if (inside != m_cursorIsIn) {
        m_cursorIsIn = inside;
        m_motion.setInterval(framesPerWake() * 1000 / framesPerSecond);
        // A glow that is out of sight starts where the pointer is.
        if (inside && m_auroraOpacity.value(at) <= 0.001)
            m_auroraPos.set(p);
        m_auroraOpacity.animateTo(inside ? 1.0 : 0.0, 0.45, Motion::standard(), at);
    }
    if (inside)
        m_auroraPos.animateTo(p, 0.35, Motion::easeOut(), at);
}

// ---- Frames --------------------------------------------------------------------

void PlasmaView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_motes.size() != moteCount) {
        makeMotes();
    } else if (event->oldSize().width() > 0 && event->oldSize().height() > 0) {
        // Keep the motes spread over the whole view when it changes size
        // (a view first laid out small would otherwise keep them in a knot).
        const qreal sx = qreal(width()) / event->oldSize().width();
        const qreal sy = qreal(height()) / event->oldSize().height();
        for (Mote& m : m_motes) {
            m.x *= sx;
            m.y *= sy;
        }
        m_shownMotes = m_motes;
    }
    m_backdropDirty = true;
    update();
}

qreal PlasmaView::linkLevels(qreal distance)
{
    // The most a link can move a colour channel: its alpha times the widest
    // gap between the accent and any colour beneath it.
    static const int contrast = [] {
        const QColor& c = Theme::accent();
        return std::max({ c.red(), 255 - c.red(), c.green(), 255 - c.green(), c.blue(), 255 - c.blue() });
    }();
    return 0.12 * (1 - distance / linkRadius) * contrast;
}

void PlasmaView::markMotes(PlasmaDirtyTiles& tiles, PlasmaDirtyTiles& faint, const QList<Mote>& motes)
{
    constexpr qreal linePad = 1.5; // half the line width plus the antialiased edge
    const qsizetype n = motes.size();
    for (qsizetype i = 0; i < n; ++i) {
        const Mote& a = motes[i];
        const qreal r = a.size + 1.5;
        tiles.mark(QRectF(a.x - r, a.y - r, 2 * r, 2 * r));
        for (qsizetype j = i + 1; j < n; ++j) {
            const Mote& b = motes[j];
            const qreal dx = b.x - a.x, dy = b.y - a.y;
            const qreal d2 = dx * dx + dy * dy;
            if (d2 >= linkRadius * linkRadius || d2 == 0)
                continue;
            // A link too faint to change a pixel by `visibleLevels` is not
            // worth a repaint anywhere, and one too faint to show through a
            // card only where no card is.
            const qreal levels = linkLevels(std::sqrt(d2));
            if (levels < visibleLevels)
                continue;
            (levels < coveredLevels ? faint : tiles).markLine(QPointF(a.x, a.y), QPointF(b.x, b.y), linePad);
        }
    }
}

void PlasmaView::tick()
{
    if (width() <= 1 || height() <= 1)
        return;
    stepMotes(m_motes, QSizeF(size()), m_cursorIsIn, m_cursor);
    if (++m_framesSincePaint < framesPerWake())
        return;
    m_framesSincePaint = 0;

    // What the motes and their links covered before and cover now; links
    // too faint to show through a card are repainted only in the open.
    PlasmaDirtyTiles tiles(size()), faint(size());
    markMotes(tiles, faint, m_shownMotes);
    markMotes(tiles, faint, m_motes);
    m_shownMotes = m_motes;
    QRegion dirty = tiles.region();

    if (m_backdropDirty || m_shown.isNull() || m_shown.size() != deviceSize()) {
        update();
        return;
    }
    QRegion covered, hidden;
    coveredRegions(covered, hidden);
    dirty += faint.region() - covered;
    const double clock = driftClock();
    if (backdropIsStale(clock)) {
        buildBackdrop(clock);
        dirty += takeChangedBlocks(QRegion(rect()));
    }
    // In a few rectangles, not one per run of tiles. Nothing under an opaque
    // widget is repainted: it is drawn as it stands when the widget moves away.
    dirty = coarsened(dirty) & rect();
    dirty -= hidden;
    if (!dirty.isEmpty())
        update(dirty);
}

void PlasmaView::wake()
{
    // One wake-up per repaint: the motes move by all the frames in between.
    for (int frames = framesPerWake(); frames > 0; --frames)
        tick();
}

QRegion PlasmaView::coarsened(const QRegion& region, int slack)
{
    struct Box {
        QRect rect;
    };
    auto area = [](const QRect& r) { return qint64(r.width()) * r.height(); };
    std::vector<Box> boxes;
    boxes.reserve(size_t(region.rectCount()));
    for (const QRect& r : region)
        boxes.push_back({ r });
    // Each pass joins every box to the first gathered one it fits with; passes
    // repeat while they join anything (boxes grown in one pass may fit
    // together in the next).
    for (bool joined = true; joined && boxes.size() > 1;) {
        joined = false;
        std::vector<Box> gathered;
        gathered.reserve(boxes.size());
        for (const Box& b : boxes) {
            Box* into = nullptr;
            qint64 least = slack;
            for (Box& g : gathered) {
                // Square points the bounding rectangle adds to the two (boxes
                // that overlap join cheaply: left apart, the region would cut
                // them into more pieces).
                const qint64 waste = area(g.rect | b.rect) - area(g.rect) - area(b.rect) + area(g.rect & b.rect);
                if (waste <= least) {
                    least = waste;
                    into = &g;
                }
            }
            if (into) {
                into->rect |= b.rect;
                joined = true;
            } else {
                gathered.push_back(b);
            }
        }
        boxes.swap(gathered);
    }
    QRegion out;
    for (const Box& b : boxes)
        out += b.rect;
    return out;
}

QSize PlasmaView::deviceSize() const
{
    const qreal dpr = devicePixelRatioF();
    return { std::max(1, int(std::ceil(width() * dpr))), std::max(1, int(std::ceil(height() * dpr))) };
}

void PlasmaView::findCovers()
{
    m_covers.clear();
    m_coversFoundAt = Motion::now();
    QWidget* host = parentWidget();
    if (!host)
        return;
    // Only what is stacked above the view covers it.
    const QObjectList& stack = host->children();
    const qsizetype own = stack.indexOf(this);
    // Only shown widgets, and none inside a hidden one (the panes not on
    // show hold most of the column's widgets): what is shown within the next
    // lookup is found then, and until then only repainted under for nothing.
    QList<QWidget*> widgets;
    const auto gather = [&widgets](const QWidget* parent, const auto& self) -> void {
        for (QObject* child : parent->children()) {
            auto* w = qobject_cast<QWidget*>(child);
            if (!w || w->isHidden() || w->isWindow())
                continue;
            widgets << w;
            self(w, self);
        }
    };
    gather(host, gather);
    for (QWidget* w : widgets) {
        if (w == this)
            continue;
        Cover cover;
        cover.widget = w;
        const QVariant corner = w->property(hidesBackdropProperty);
        if (corner.isValid()) {
            cover.opaque = true;
            cover.inset = int(std::ceil(corner.toReal()));
        } else if (w->autoFillBackground() && w->palette().brush(w->backgroundRole()).isOpaque()) {
            cover.opaque = true;
        } else if (auto* card = qobject_cast<CardView*>(w); card && card->fill.alphaF() >= coverAlpha) {
            cover.inset = int(std::ceil(card->radius));
        } else {
            continue;
        }
        // A widget drawn through an effect (faded, say) may let the view
        // show through whatever it paints.
        bool throughEffect = false;
        const QWidget* top = w;
        for (;; top = top->parentWidget()) {
            throughEffect = throughEffect || top->graphicsEffect();
            if (top->parentWidget() == host)
                break;
        }
        if (throughEffect || stack.indexOf(const_cast<QWidget*>(top)) < own)
            continue;
        m_covers.push_back(cover);
    }
}

void PlasmaView::coveredRegions(QRegion& covered, QRegion& hidden)
{
    covered = hidden = QRegion();
    QWidget* host = parentWidget();
    if (!host)
        return;
    if (Motion::now() - m_coversFoundAt >= coverLookupSeconds)
        findCovers();
    for (const Cover& cover : m_covers) {
        const QWidget* w = cover.widget;
        if (!w || !w->isVisible())
            continue;
        // Only what its scroll areas and other ancestors let show, in the
        // view's coordinates.
        QRect clip(QPoint(0, 0), host->size());
        for (const QWidget* a = w->parentWidget(); a && a != host; a = a->parentWidget())
            clip &= QRect(a->mapTo(host, QPoint(0, 0)), a->size());
        if (clip.isEmpty())
            continue;
        const QPoint at = w->mapTo(host, QPoint(0, 0)) - pos();
        clip.translate(-pos());
        // Less its rounded corners: a wide and a tall band (an opaque
        // widget also less its antialiased outermost pixels).
        const QRect r = cover.opaque ? w->rect().translated(at).adjusted(1, 1, -1, -1) : w->rect().translated(at);
        const int inset = cover.inset;
        QRegion& into = cover.opaque ? hidden : covered;
        into += r.adjusted(0, inset, 0, -inset) & clip;
        into += r.adjusted(inset, 0, -inset, 0) & clip;
    }
    hidden &= rect();
    covered = (covered & rect()) - hidden;
}

QRegion PlasmaView::takeChangedBlocks(const QRegion& within)
{
    if (m_lowShown.size() != m_backdrop.size() || m_shown.size() != deviceSize()) {
        m_lowShown = m_backdrop;
        m_shown = scaledUp(m_lowShown);
        return QRegion(rect());
    }
    const int w = m_backdrop.width(), h = m_backdrop.height();
    // Device pixels beyond its own square that a pixel of the small backdrop
    // reaches once smoothly scaled up (the neighbours' blend with it: up to
    // two and a half).
    const int reach = 3;
    // Per block: whether it meets `within`, and how far a cover hides it
    // (0 open, 1 under a card, 2 under an opaque widget: never shown).
    const int cols = (w + blockSize - 1) / blockSize, rows = (h + blockSize - 1) / blockSize;
    std::vector<uint8_t> wanted(size_t(cols) * size_t(rows), 0), cover(wanted.size(), 0);
    const qreal dpr = devicePixelRatioF();
    const qreal toLow = dpr / backdropScale / blockSize; // view points to blocks
    // Only the blocks from the first to the last that meet `within` are
    // looked at (a paint's repaint is a few small pieces of the view).
    int firstCol = cols, lastCol = -1, firstRow = rows, lastRow = -1;
    for (const QRect& r : within) {
        const int x0 = std::max(0, int(std::floor(r.left() * toLow))), x1 = std::min(cols - 1, int(std::floor((r.right() + 1) * toLow)));
        const int y0 = std::max(0, int(std::floor(r.top() * toLow))), y1 = std::min(rows - 1, int(std::floor((r.bottom() + 1) * toLow)));
        if (x0 > x1 || y0 > y1)
            continue;
        for (int y = y0; y <= y1; ++y)
            std::fill_n(wanted.begin() + y * cols + x0, x1 - x0 + 1, uint8_t(1));
        firstCol = std::min(firstCol, x0);
        lastCol = std::max(lastCol, x1);
        firstRow = std::min(firstRow, y0);
        lastRow = std::max(lastRow, y1);
    }
    if (lastCol < 0)
        return {};
    QRegion covered, hidden;
    coveredRegions(covered, hidden);
    // Blocks wholly inside a covered part.
    auto markCovered = [&](const QRegion& region, uint8_t level) {
        for (const QRect& r : region) {
            const int x0 = std::max(firstCol, int(std::ceil(r.left() * toLow))), x1 = std::min(lastCol, int(std::floor((r.right() + 1) * toLow)) - 1);
            const int y0 = std::max(firstRow, int(std::ceil(r.top() * toLow))), y1 = std::min(lastRow, int(std::floor((r.bottom() + 1) * toLow)) - 1);
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x)
                    cover[size_t(y * cols + x)] = std::max(cover[size_t(y * cols + x)], level);
        }
    };
    markCovered(covered, 1);
    markCovered(hidden, 2);
    // The changed runs, grown by the reach of the scaling, are marked on a
    // grid of repaint cells (view points).
    PlasmaDirtyTiles cells(size(), repaintCell);
    bool any = false;
    const int rowEnd = std::min(h, (lastRow + 1) * blockSize), colEnd = std::min(w, (lastCol + 1) * blockSize);
    for (int by = firstRow * blockSize; by < rowEnd; by += blockSize) {
        const int bh = std::min(blockSize, h - by);
        int runStart = -1;
        auto flush = [&](int endX) {
            if (runStart < 0)
                return;
            // Copy the run of changed blocks onto the shown backdrop.
            for (int y = by; y < by + bh; ++y) {
                const auto* from = reinterpret_cast<const QRgb*>(m_backdrop.constScanLine(y));
                auto* to = reinterpret_cast<QRgb*>(m_lowShown.scanLine(y));
                std::copy(from + runStart, from + endX, to + runStart);
            }
            const QRectF device(runStart * backdropScale - reach, by * backdropScale - reach,
                (endX - runStart) * backdropScale + 2 * reach, bh * backdropScale + 2 * reach);
            cells.mark(QRectF(device.topLeft() / dpr, device.size() / dpr));
            any = true;
            runStart = -1;
        };
        for (int bx = firstCol * blockSize; bx < colEnd; bx += blockSize) {
            const int bw = std::min(blockSize, w - bx);
            const size_t cell = size_t((by / blockSize) * cols + bx / blockSize);
            const int levels = cover[cell] == 0 ? visibleLevels : coveredLevels;
            bool changed = false;
            for (int y = by; y < by + bh && !changed && wanted[cell] && cover[cell] < 2; ++y) {
                const auto* a = reinterpret_cast<const QRgb*>(m_backdrop.constScanLine(y)) + bx;
                const auto* b = reinterpret_cast<const QRgb*>(m_lowShown.constScanLine(y)) + bx;
                for (int x = 0; x < bw; ++x) {
                    if (std::abs(qRed(a[x]) - qRed(b[x])) >= levels
                        || std::abs(qGreen(a[x]) - qGreen(b[x])) >= levels
                        || std::abs(qBlue(a[x]) - qBlue(b[x])) >= levels) {
                        changed = true;
                        break;
                    }
                }
            }
            if (changed && runStart < 0)
                runStart = bx;
            else if (!changed)
                flush(bx);
        }
        flush(colEnd);
    }
    if (!any)
        return {};
    // (In a few rectangles: each is scaled up, and repainted, as one piece.)
    const QRegion out = coarsened(cells.region()) & rect();
    {
        // Scale up only the cells to repaint (the rest of a cell comes out as
        // it was: none of the small pixels it reaches changed), in bands the
        // raster engine keeps on this thread.
        QPainter p(&m_shown);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF target(0, 0, m_lowShown.width() * backdropScale, m_lowShown.height() * backdropScale);
        for (const QRect& r : out) {
            const QRect device = QRectF(r.topLeft() * dpr, r.size() * dpr).toAlignedRect() & m_shown.rect();
            for (int top = device.top(); top <= device.bottom(); top += paintBand) {
                p.setClipRect(QRect(device.left(), top, device.width(), std::min(paintBand, device.bottom() + 1 - top)));
                p.drawImage(target, m_lowShown);
            }
        }
    }
    return out;
}

QImage PlasmaView::scaledUp(const QImage& low) const
{
    QImage full(deviceSize(), QImage::Format_RGB32);
    QPainter p(&full);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int top = 0; top < full.height(); top += paintBand) {
        p.setClipRect(QRect(0, top, full.width(), paintBand));
        p.drawImage(QRectF(0, 0, low.width() * backdropScale, low.height() * backdropScale), low);
    }
    return full;
}

QImage PlasmaView::builtBackdrop() const
{
    return m_backdrop.isNull() ? QImage() : scaledUp(m_backdrop);
}

QPointF PlasmaView::orbCentre(int index, double clock) const
{
    const Orb& orb = orbTable()[size_t(index)];
    const qreal w = width(), h = height();
    const qreal cx = orb.centre.x() * w;
    const qreal cy = (1.0 - orb.centre.y()) * h;
    const qreal tx = orb.travel.x() * w;
    const qreal ty = orb.travel.y() * h;
    const qreal x = cx - tx + 2 * tx * swing(clock, orb.periodX);
    // The vertical swing runs upwards from below the centre.
    const qreal y = cy + ty - 2 * ty * swing(clock, orb.periodY);
    return { x, y };
}

bool PlasmaView::backdropIsStale(double clock) const
{
    if (m_backdrop.isNull())
        return true;
    for (int i = 0; i < 3; ++i) {
        const QPointF d = orbCentre(i, clock) - m_builtOrbs[i];
        if (std::hypot(d.x(), d.y()) >= m_rebuildDistance[i])
            return true;
    }
    const double at = Motion::now();
    const qreal opacity = m_auroraOpacity.value(at);
    if (std::abs(opacity - m_builtAuroraOpacity) > 0.002)
        return true;
    if (opacity > 0.002) {
        const QPointF d = m_auroraPos.value(at) - m_builtAuroraPos;
        if (std::hypot(d.x(), d.y()) >= 0.5)
            return true;
    }
    return false;
}

void PlasmaView::buildBackdrop(double clock)
{
    const qreal dpr = devicePixelRatioF();
    const QSize device(std::max(1, int(std::ceil(width() * dpr))), std::max(1, int(std::ceil(height() * dpr))));
    const QSize small((device.width() + backdropScale - 1) / backdropScale + 1,
        (device.height() + backdropScale - 1) / backdropScale + 1);
    // The last build's image is reused unless the shown backdrop still
    // shares it.
    if (m_backdrop.size() != small || m_backdrop.format() != QImage::Format_ARGB32_Premultiplied)
        m_backdrop = QImage(small, QImage::Format_ARGB32_Premultiplied);
    m_backdrop.fill(Theme::bg());
    {
        QPainter p(&m_backdrop);
        p.scale(dpr / backdropScale, dpr / backdropScale);
        // A gradient fill in bands the raster engine keeps on this thread
        // (band edges fall on whole pixels, so the pieces meet exactly).
        const qreal bandHeight = paintBand * backdropScale / dpr;
        auto fill = [&](const QRectF& area, const QBrush& brush) {
            for (int band = 0; band * paintBand < small.height(); ++band) {
                const QRectF piece = area & QRectF(area.left(), band * bandHeight, area.width(), bandHeight);
                if (!piece.isEmpty())
                    p.fillRect(piece, brush);
            }
        };
        const qreal m = std::max(width(), height());
        const auto& orbs = orbTable();
        for (int i = 0; i < 3; ++i) {
            const Orb& orb = orbs[size_t(i)];
            const QPointF c = orbCentre(i, clock);
            const qreal r = orb.radius * m;
            // Steepest change of the orb's colour over the background, in
            // levels per point of travel.
            qreal slope = 0;
            for (size_t k = 1; k < orb.stops.size(); ++k) {
                const Stop& a = orb.stops[k - 1];
                const Stop& b = orb.stops[k];
                const QColor& colour = a.colour();
                const QColor& bg = Theme::bg();
                const qreal contrast = std::max({ std::abs(colour.red() - bg.red()),
                    std::abs(colour.green() - bg.green()), std::abs(colour.blue() - bg.blue()) });
                const qreal span = std::max<qreal>((b.location - a.location) * r, 1);
                slope = std::max(slope, std::abs(a.alpha - b.alpha) * contrast / span);
            }
            m_rebuildDistance[i] = slope > 0 ? std::max<qreal>(1, rebuildLevels / slope) : 1e9;
            QRadialGradient g(c, r);
            for (const Stop& s : orb.stops)
                g.setColorAt(s.location, Theme::withAlpha(s.colour(), s.alpha));
            fill(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), g);
            m_builtOrbs[i] = c;
        }
        const double at = Motion::now();
        m_builtAuroraOpacity = m_auroraOpacity.value(at);
        m_builtAuroraPos = m_auroraPos.value(at);
        if (m_builtAuroraOpacity > 0.002) {
            const qreal r = 0.4 * m;
            const QPointF c = m_builtAuroraPos;
            QRadialGradient g(c, r);
            g.setColorAt(0, Theme::withAlpha(Theme::accent(), 0.25));
            g.setColorAt(0.35, Theme::withAlpha(Theme::accentTop(), 0.09));
            g.setColorAt(0.7, Theme::withAlpha(Theme::accentEnd(), 0.03));
            g.setColorAt(1, Theme::withAlpha(Theme::accentEnd(), 0));
            p.setOpacity(m_builtAuroraOpacity);
            fill(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), g);
        }
    }
    m_backdropDirty = false;
    ++m_backdropsBuilt;
}

void PlasmaView::paintEvent(QPaintEvent* event)
{
    ++m_framesDrawn;
    QPainter p(this);
    if (width() <= 0 || height() <= 0)
        return;
    const qreal dpr = devicePixelRatioF();
    if (m_backdropDirty || m_shown.isNull() || m_shown.size() != deviceSize()) {
        // A whole new picture: everything is repainted from it.
        buildBackdrop(driftClock());
        m_lowShown = m_backdrop;
        m_shown = scaledUp(m_lowShown);
        if (event->region() != QRegion(rect()))
            update();
    } else if (!m_backdrop.isNull()) {
        // What a card hid may be out of date: where this paint finds it no
        // longer covered, it is brought up to date first.
        const QRegion fresh = takeChangedBlocks(event->region());
        if (!fresh.isEmpty())
            update(fresh - event->region());
    }

    // In bands the raster engine keeps on this thread.
    const int band = std::max(1, int(paintBand / dpr));
    for (const QRect& whole : event->region()) {
        for (int top = whole.top(); top <= whole.bottom(); top += band) {
            const QRect r(whole.left(), top, whole.width(), std::min(band, whole.bottom() + 1 - top));
            if (dpr == 1) {
                p.drawImage(r.topLeft(), m_shown, r);
            } else {
                const QRectF source(r.x() * dpr, r.y() * dpr, r.width() * dpr, r.height() * dpr);
                p.drawImage(QRectF(r), m_shown, source);
            }
        }
    }

    const QList<Mote>& motes = m_shownMotes;
    if (motes.isEmpty())
        return;
    p.setRenderHint(QPainter::Antialiasing);
    const QRect bounds = event->region().boundingRect();
    const qsizetype n = motes.size();
    const QRegion& region = event->region();
    QPen pen;
    pen.setWidthF(0.8);
    // Pieces meet end to end without overlapping; the ends lie under the dots.
    pen.setCapStyle(Qt::FlatCap);
    p.setBrush(Qt::NoBrush);
    for (qsizetype i = 0; i < n; ++i) {
        const Mote& a = motes[i];
        for (qsizetype j = i + 1; j < n; ++j) {
            const Mote& b = motes[j];
            const qreal dx = b.x - a.x, dy = b.y - a.y;
            if (dx == 0 && dy == 0)
                continue;
            const qreal d = std::hypot(dx, dy);
            if (d >= linkRadius)
                continue;
            const QRectF box = QRectF(QPointF(a.x, a.y), QPointF(b.x, b.y)).normalized().adjusted(-2, -2, 2, 2);
            if (!box.intersects(bounds))
                continue;
            pen.setColor(Theme::withAlpha(Theme::accent(), 0.12 * (1 - d / linkRadius)));
            p.setPen(pen);
            // In short pieces, and only the pieces this paint covers: a long
            // antialiased line is handed to worker threads, which costs more
            // than drawing it, and most of a link lies outside a partial repaint.
            const int pieces = std::max(1, int(std::ceil(std::max(std::abs(dx), std::abs(dy)) / linkPiece)));
            QPointF from(a.x, a.y);
            for (int k = 1; k <= pieces; ++k) {
                const QPointF to = k == pieces ? QPointF(b.x, b.y) : QPointF(a.x + dx * k / pieces, a.y + dy * k / pieces);
                const QRect piece = QRectF(from, to).normalized().adjusted(-2, -2, 2, 2).toAlignedRect();
                if (region.intersects(piece))
                    p.drawLine(from, to);
                from = to;
            }
        }
    }
    p.setPen(Qt::NoPen);
    for (const Mote& m : motes) {
        const QRectF dot(m.x - m.size, m.y - m.size, 2 * m.size, 2 * m.size);
        if (!dot.adjusted(-1, -1, 1, 1).intersects(bounds))
            continue;
        const QColor& base = m.warm ? Theme::accent() : Theme::accentTop();
        p.setBrush(Theme::withAlpha(base, m.alpha * (0.6 + 0.4 * std::sin(m.phase))));
        p.drawEllipse(dot);
    }
}
