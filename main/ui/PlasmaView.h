#pragma once
// The living backdrop of the tools column: three large, softly glowing orbs
// drifting on slow Lissajous paths, a faint glow (the aurora) that glides
// after the pointer, and 26 twinkling motes that wander, link up with fine
// lines when close, and shy away from the pointer.
//
// It never takes a click (every press passes to what lies beneath) and does
// no work at all while it is hidden, its window is minimised or not exposed,
// or an overlay holds it (see hold()):
// the frame timer stops and the orbs' drift clock freezes where it stands.
//
// Drawing is kept cheap because translucent cards lie on top of it and are
// repainted wherever it repaints, and every wake-up of the GUI thread costs:
// - the orbs and aurora are rendered small into a cached backdrop, rebuilt
//   only when they have moved far enough to change a pixel visibly; the
//   rebuilt backdrop is compared with what is on screen at that small size,
//   and only the blocks that differ visibly are scaled up and repainted
//   (under a card, which lets little of it through, a block waits until the
//   change would show through the card, and under an opaque widget it waits
//   until the widget moves away; a block that comes out from under one is
//   brought up to date as it is painted);
// - the frame timer wakes once per repaint and moves the motes by all the
//   frames since the last one: 7.5 repaints a second while the pointer is
//   away (no mote goes more than about a point and a quarter between two),
//   15 while it is near, where the motes shy away from it and the glow
//   follows it; each repaint covers only the small tiles the motes and
//   their links covered before or cover now (less what opaque widgets hide,
//   and, for links too faint to show through a card, less the cards), joined
//   into a few larger rectangles where that repaints little for nothing;
// - image and gradient work is done in bands short enough that the raster
//   engine keeps it on this thread.
#include <QColor>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QTimer>
#include <QWidget>

#include "ui/Tween.h"

#include <vector>

class QWindow;
class PlasmaDirtyTiles;

class PlasmaView : public QWidget {
    Q_OBJECT
public:
    static constexpr int moteCount = 26;
    static constexpr qreal repulsionRadius = 150;
    static constexpr qreal linkRadius = 78;
    // The pointer counts as near while within this margin around the view.
    static constexpr qreal pointerMargin = 80;
    // Distance a mote is pushed away from the pointer per frame.
    static constexpr qreal push = 0.6;
    static constexpr int framesPerSecond = 30;
    // Frames per repaint of the motes: while the pointer is away, and near.
    static constexpr int framesPerPaint = 4;
    static constexpr int framesPerPaintNear = 2;
    // Cards at least this opaque hide a change of the backdrop until it is
    // `visibleLevels` ÷ (1 − coverAlpha) colour levels.
    static constexpr qreal coverAlpha = 0.85;
    // A widget that paints itself opaque by means the view cannot see (a
    // style sheet's background, say) sets this property to its corner radius:
    // nothing of the backdrop under it is repainted until it moves or hides.
    static constexpr const char* hidesBackdropProperty = "hidesBackdrop";
    // Gold, sRGB 255, 152, 0 (also the pressed look of the drawn cursor).
    static const QColor& gold();

    struct Mote {
        qreal x = 0, y = 0;   // position, view coordinates
        qreal dx = 0, dy = 0; // step per frame
        qreal size = 1;       // dot radius
        qreal alpha = 0.4;    // base opacity
        qreal phase = 0;      // twinkle phase, radians
        bool warm = false;    // accent or accent-top colour
    };

    explicit PlasmaView(QWidget* parent = nullptr);
    ~PlasmaView() override;

    // One frame of mote motion in a `size` view. With the pointer near
    // (`pointerIn`), motes within the repulsion radius of `pointer` are pushed
    // a fixed distance straight away from it; their steps never change.
    static void stepMotes(QList<Mote>& motes, QSizeF size, bool pointerIn, QPointF pointer);

    // An overlay that hides the whole view for a while (the launch splash
    // while it is opaque) holds it still: no frames and the drift clock frozen,
    // as while hidden. Holds nest; the view runs again when the last is let go.
    void hold();
    void release();
    bool isHeld() const { return m_holds > 0; }

    // Animation state, read by tests and the benchmark.
    bool isRunning() const { return m_running; }
    const QList<Mote>& motes() const { return m_motes; }
    // Replaces the motes and repaints them at once.
    void setMotes(const QList<Mote>& motes);
    QPointF pointer() const { return m_cursor; }
    bool pointerIsNear() const { return m_cursorIsIn; }
    qreal auroraTargetOpacity() const { return m_auroraOpacity.target(); }
    // Seconds the orbs have drifted (stands still while stopped).
    double driftClock() const;
    // Paint passes so far, and how many of them rebuilt the orb backdrop.
    int framesDrawn() const { return m_framesDrawn; }
    int backdropsBuilt() const { return m_backdropsBuilt; }
    // The orbs and aurora as last built, scaled up, and as on screen (device
    // pixels).
    QImage builtBackdrop() const;
    const QImage& shownBackdrop() const { return m_shown; }

    // One frame: moves the motes; every framesPerPaint (or, with the pointer
    // near, framesPerPaintNear) frames schedules the repaint of what changed.
    // Tests may call it directly.
    void tick();
    // Frames the timer moves the motes by at each wake-up (one repaint).
    int framesPerWake() const { return m_cursorIsIn ? framesPerPaintNear : framesPerPaint; }

    // `region` covered by fewer, larger rectangles: neighbouring pieces are
    // joined into their bounding rectangle wherever that repaints at most
    // `slack` square points that need no repaint. A repaint costs per
    // rectangle (every widget on top is clipped, painted and flushed piece by
    // piece) as well as per pixel; the result always holds all of `region`.
    static QRegion coarsened(const QRegion& region, int slack = repaintSlack);
    static constexpr int repaintSlack = 4096;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void attachToWindow();
    void updateRunning();
    void setRunning(bool on);
    void pointerMoved(QPointF p);
    void makeMotes();
    QPointF orbCentre(int index, double clock) const;
    bool backdropIsStale(double clock) const;
    void buildBackdrop(double clock);
    QImage scaledUp(const QImage& low) const;
    // The timer's wake-up: the frames since the last one, then a repaint.
    void wake();
    // Colour levels a link `distance` long can change a pixel by, at most.
    static qreal linkLevels(qreal distance);
    // Marks the tiles the motes and their links touch: links that a card
    // hides on `faint`, the rest on `tiles`.
    static void markMotes(PlasmaDirtyTiles& tiles, PlasmaDirtyTiles& faint, const QList<Mote>& motes);
    // Brings the shown backdrop up to the latest build where it differs
    // visibly, in the blocks that meet `within`; answers the part of the view
    // to repaint.
    QRegion takeChangedBlocks(const QRegion& within);
    // Widgets over the view that hide it: cards that let at most 15 % of it
    // through, and opaque ones. The list is looked up again at most every
    // two seconds (their geometry and visibility are read live), which is cheap
    // next to walking every widget of every pane at each repaint.
    struct Cover {
        QPointer<QWidget> widget;
        int inset = 0;       // corner radius left out
        bool opaque = false; // hides everything, not 85 %
    };
    void findCovers();
    // The parts of the view under cards that let at most 15 % of it through
    // (`covered`), and under opaque widgets (`hidden`).
    void coveredRegions(QRegion& covered, QRegion& hidden);
    QSize deviceSize() const;

    QList<Mote> m_motes;
    QList<Mote> m_shownMotes; // as last painted; every paint draws these
    int m_framesSincePaint = 0;
    QPointF m_cursor { -1, -1 };
    bool m_cursorIsIn = false;
    Motion::Tween<qreal> m_auroraOpacity { 0.0 };
    Motion::Tween<QPointF> m_auroraPos { QPointF() };

    QTimer m_motion;
    bool m_running = false;
    int m_holds = 0;
    double m_clockBase = 0;   // drift seconds accumulated before the current run
    double m_runStartedAt = 0;

    QPointer<QWidget> m_topLevel;
    QPointer<QWindow> m_windowHandle;

    QImage m_backdrop;        // background, orbs and aurora at a quarter of the device resolution, as last built
    QImage m_lowShown;        // m_backdrop as it stands on screen: its blocks copied in as they change
    QImage m_shown;           // m_lowShown scaled up to device resolution, what paints copy from
    bool m_backdropDirty = true;
    QPointF m_builtOrbs[3];
    qreal m_rebuildDistance[3] = { 1, 1, 1 };
    QPointF m_builtAuroraPos;
    qreal m_builtAuroraOpacity = 0;

    std::vector<Cover> m_covers;
    double m_coversFoundAt = -1e9;

    int m_framesDrawn = 0;
    int m_backdropsBuilt = 0;
};
