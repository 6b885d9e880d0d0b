/*
 * Draws its own pointer over its window: a ring that trails the pointer, a dot with a glow, and a
 * ripple on each left press. The system cursor is hidden while the pointer is inside and the
 * feature is on. An application-wide event filter sees mouse, enter, leave, popup and activation
 * events; handleMouse leads to follow, which leads to mouseEntered and hideSystemCursor. Popups,
 * other windows and deactivation hand the pointer back, and the guardian timer polls to catch any
 * other loss. Animated values are sampled at Motion::now() when painting, and refresh repaints the
 * old and new bounds while the frame timer runs.
 */
#include "ui/CursorOverlay.h"

#include "platform/Settings.h"
#include "ui/PlasmaView.h"
#include "ui/Theme.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QTabBar>
#include <QWindow>

#include <cmath>

namespace {

// The single application-wide owner of the override cursor: one blank cursor
// is pushed while any overlay hides the system pointer, and popped when the
// last one gives it back.
int g_hides = 0;

void pushHide()
{
    // Only the first push installs the blank override cursor, so several overlays hiding at once
    // stack a single cursor.
    if (g_hides++ == 0)
        QGuiApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
}

void popHide()
{
    // Guards the count against going below zero.
    if (g_hides <= 0)
        return;
    if (--g_hides == 0)
        QGuiApplication::restoreOverrideCursor();
}

constexpr double fadeDuration = 0.15;
constexpr double trailDuration = 0.14;
constexpr double restyleDuration = 0.2;
constexpr double rippleDuration = 0.4;
constexpr qreal rippleScale = 4.5;
constexpr int frameIntervalMs = 16;

} // namespace

// An unset or unreadable value counts as on. Example: the text " True " trims and lowercases to
// "true", which reads as on.
bool CursorOverlay::enabledSetting()
{
    const QVariant v = Settings::value(defaultsKey());
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    // INI files store Booleans as text.
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        if (s == "true")
            return true;
        if (s == "false")
            return false;
    }
    return true;
}

void CursorOverlay::setEnabledSetting(bool on) { Settings::setValue(defaultsKey(), on); }

int CursorOverlay::systemCursorHides() { return g_hides; }

CursorOverlay::CursorOverlay(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    // The setting is cached in m_enabled and read again on show, on enter, on taking the cursor
    // back, and when the settings generation changes.
    m_enabled = enabledSetting();

    m_ringFill.set(Theme::withAlpha(Theme::accent(), 0.04));
    m_ringBorder.set(Theme::withAlpha(Theme::accent(), 0.55));
    m_dotColour.set(Theme::accent());

    m_guardian.setInterval(guardianIntervalMs);
    connect(&m_guardian, &QTimer::timeout, this, &CursorOverlay::checkStillOurs);
    m_frame.setInterval(frameIntervalMs);
    connect(&m_frame, &QTimer::timeout, this, &CursorOverlay::refresh);

    // The filter sees events for every object in the application, including other windows and
    // popups.
    qApp->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            takeTheCursorBack();
        else
            yieldTheCursor();
    });
    attachToWindow();
}

CursorOverlay::~CursorOverlay()
{
    // The overlay's share of the blank cursor is returned, so the system pointer reappears once no
    // overlay holds it.
    if (qApp)
        qApp->removeEventFilter(this);
    m_guardian.stop();
    showSystemCursor();
}

// ---- The system pointer ----------------------------------------------------------

void CursorOverlay::hideSystemCursor()
{
    // The flag makes each overlay push at most once and pop only what it pushed, which keeps the
    // shared count paired.
    if (m_hidingSystemCursor)
        return;
    m_hidingSystemCursor = true;
    pushHide();
    // While the system cursor is hidden, the guardian polls in case the pointer left without an
    // event that handed it back.
    m_guardian.start();
}

void CursorOverlay::showSystemCursor()
{
    if (!m_hidingSystemCursor)
        return;
    m_hidingSystemCursor = false;
    m_guardian.stop();
    popHide();
}

bool CursorOverlay::windowIsActive() const
{
    const QWidget* top = window();
    // An open popup counts as inactive, so the overlay never draws over a menu.
    return top && top->isVisible() && top->isActiveWindow() && QApplication::activePopupWidget() == nullptr;
}

bool CursorOverlay::pointerOverOverlay(qreal grow) const
{
    const QPointF p = mapFromGlobal(QCursor::pos());
    // grow widens the bounds by that many pixels on each side.
    return QRectF(rect()).adjusted(-grow, -grow, grow, grow).contains(p);
}

bool CursorOverlay::ownsWindow(QWindow* w) const
{
    const QWidget* top = window();
    return w && top && top->windowHandle() == w;
}

void CursorOverlay::checkStillOurs()
{
    if (!m_hidingSystemCursor) {
        m_guardian.stop();
        return;
    }
    // Re-read here too: another window may have switched the feature (the
    // settings are read again only when something has been written to them,
    // not at every tick).
    if (const quint64 generation = Settings::generation(); generation != m_settingsSeen) {
        m_settingsSeen = generation;
        m_enabled = enabledSetting();
    }
    // The 2 px slack keeps the cursor hidden while the pointer sits on the overlay's edge.
    if (isVisible() && windowIsActive() && m_enabled && pointerOverOverlay(2))
        return;
    showSystemCursor();
    // Opacity drops to 0 at once, with no fade.
    setPointerOpacity(0, 0);
    m_inside = false;
}

// ---- Entering and leaving -----------------------------------------------------------

void CursorOverlay::setPointerOpacity(qreal opacity, double duration)
{
    // A duration of 0 or less sets the value at once instead of animating it.
    if (duration <= 0)
        m_opacity.set(opacity);
    else
        m_opacity.animateTo(opacity, duration, Motion::standard());
    refresh();
}

void CursorOverlay::mouseEntered()
{
    if (m_inside)
        return;
    m_inside = true;
    const bool on = m_enabled;
    // When the feature is off, entering still marks the pointer as inside, but keeps the drawn
    // pointer at 0 and the system cursor shown.
    setPointerOpacity(on ? 1 : 0, fadeDuration);
    if (on)
        hideSystemCursor();
    else
        showSystemCursor();
}

void CursorOverlay::mouseExited()
{
    if (!m_inside)
        return;
    m_inside = false;
    setPointerOpacity(0, fadeDuration);
    showSystemCursor();
}

void CursorOverlay::yieldTheCursor()
{
    showSystemCursor();
    setPointerOpacity(0, 0);
    m_inside = false;
}

void CursorOverlay::takeTheCursorBack()
{
    // The setting is re-read here, and the pointer is followed again only when it is already
    // within the overlay.
    m_enabled = enabledSetting();
    if (!m_enabled || !isVisible() || !windowIsActive())
        return;
    if (pointerOverOverlay(0))
        follow(mapFromGlobal(QCursor::pos()));
}

void CursorOverlay::setCursorEnabled(bool on)
{
    // The setting is saved as well as cached, so other overlays pick it up through the settings
    // generation.
    setEnabledSetting(on);
    m_enabled = on;
    if (!on) {
        showSystemCursor();
        setPointerOpacity(0, 0);
        m_inside = false;
    } else {
        takeTheCursorBack();
    }
}

// ---- Window and application events -----------------------------------------------------

void CursorOverlay::attachToWindow()
{
    QWidget* top = window();
    if (top == m_topLevel)
        return;
    m_topLevel = top;
    // State left over from the previous window is dropped; the next pointer event inside the new
    // window brings the overlay back.
    yieldTheCursor();
}

bool CursorOverlay::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::ParentChange:
        attachToWindow();
        break;
    case QEvent::Hide:
    case QEvent::HideToParent:
        yieldTheCursor();
        break;
    case QEvent::Show:
        // The setting may have changed while the overlay was hidden.
        m_enabled = enabledSetting();
        attachToWindow();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

bool CursorOverlay::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
        // Each pointer event is seen once, as its window receives it.
        if (auto* w = qobject_cast<QWindow*>(watched))
            handleMouse(w, static_cast<QMouseEvent*>(event));
        break;
    case QEvent::Enter:
        if (auto* w = qobject_cast<QWindow*>(watched); ownsWindow(w)) {
            m_enabled = enabledSetting();
            if (isVisible() && m_enabled && windowIsActive() && pointerOverOverlay(0))
                follow(mapFromGlobal(QCursor::pos()));
        }
        break;
    case QEvent::Leave:
        if (auto* w = qobject_cast<QWindow*>(watched); ownsWindow(w))
            mouseExited();
        break;
    case QEvent::Show:
        // A menu or any other popup brings the system pointer back at once.
        if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->windowType() == Qt::Popup)
            yieldTheCursor();
        break;
    case QEvent::Hide:
        if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->windowType() == Qt::Popup) {
            QPointer<CursorOverlay> self(this);
            // The check waits one turn of the event loop, until the popup has closed, and takes
            // the cursor back only if no other popup is open. The guarded pointer covers an
            // overlay deleted in between.
            QTimer::singleShot(0, this, [self] {
                if (self && !QApplication::activePopupWidget())
                    self->takeTheCursorBack();
            });
        }
        break;
    case QEvent::WindowActivate:
        if (watched == m_topLevel)
            takeTheCursorBack();
        break;
    case QEvent::WindowDeactivate:
        if (watched == m_topLevel)
            yieldTheCursor();
        break;
    default:
        break;
    }
    // The filter never consumes an event, so every event still reaches its target.
    return false;
}

void CursorOverlay::handleMouse(QWindow* w, QMouseEvent* event)
{
    if (!ownsWindow(w)) {
        // Clicks and moves in the application's other windows (popups too).
        if (m_hidingSystemCursor || m_inside)
            yieldTheCursor();
        return;
    }
    if (!isVisible() || !m_enabled)
        return;
    if (!windowIsActive()) {
        yieldTheCursor();
        return;
    }
    const bool left = event->button() == Qt::LeftButton;
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease
        || event->type() == QEvent::MouseButtonDblClick) {
        // Only the left button counts: other buttons neither ripple nor restyle.
        if (!left)
            return;
    }
    // The event's position is relative to the window, which is the top-level widget's coordinate
    // space, so it is mapped from there into the overlay.
    const QPointF p = mapFrom(window(), event->position());
    if (event->type() == QEvent::MouseButtonRelease) {
        if (m_pressed) {
            m_pressed = false;
            restyle();
        }
    } else if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
        if (!m_pressed) {
            m_pressed = true;
            restyle();
        }
        // A press and a double-click each restart the ripple at the press point.
        m_pulsePos = p;
        m_pulseStart = Motion::now();
        ++m_ripples;
    }
    // A press outside the overlay still starts its ripple; the pointer then counts as having left.
    if (!rect().contains(p.toPoint())) {
        mouseExited();
        return;
    }
    follow(p);
}

// ---- Following the pointer ----------------------------------------------------------------

void CursorOverlay::follow(QPointF p)
{
    if (!m_enabled)
        return;
    if (!m_inside) {
        // On entry the ring jumps straight to the pointer instead of sweeping from its last
        // position.
        m_ringPos.set(p);
        mouseEntered();
    }
    m_dotPos = p;
    // The dot follows the pointer exactly, while the ring eases after it.
    m_ringPos.animateTo(p, trailDuration, Motion::easeOut());
    const bool hovering = hoverTest(p);
    if (hovering != m_hovering) {
        m_hovering = hovering;
        restyle();
    }
    refresh();
}

bool CursorOverlay::hoverTest(QPointF p) const
{
    QWidget* top = window();
    if (!top || top == this)
        return false;
    // The search walks up from the widget under the point; reaching the overlay itself or the
    // top-level ends it with no hover.
    QWidget* hit = top->childAt(mapTo(top, p.toPoint()));
    for (QWidget* v = hit; v; v = v->parentWidget()) {
        if (v == this || v == top)
            return false;
        if (qobject_cast<QAbstractButton*>(v) || qobject_cast<QComboBox*>(v) || qobject_cast<QAbstractSlider*>(v)
            || qobject_cast<QAbstractSpinBox*>(v) || qobject_cast<QLineEdit*>(v) || qobject_cast<QTabBar*>(v)
            || qobject_cast<QAbstractItemView*>(v))
            return true;
        // Custom-drawn controls mark themselves with the pointing hand.
        if (v->testAttribute(Qt::WA_SetCursor) && v->cursor().shape() == Qt::PointingHandCursor)
            return true;
    }
    return false;
}

void CursorOverlay::restyle()
{
    const QColor& accent = Theme::accent();
    qreal ring = ringNormal;
    QColor fill = Theme::withAlpha(accent, 0.04);
    QColor border = Theme::withAlpha(accent, 0.55);
    // For the ring, pressed beats hover; for the dot, hover beats pressed. Pressing a button
    // therefore gives the pressed ring with a gold border and the white hover dot.
    if (m_pressed) {
        ring = ringPressed;
        fill = Theme::withAlpha(accent, 0.38);
        border = PlasmaView::gold();
    } else if (m_hovering) {
        ring = ringHover;
        fill = Theme::withAlpha(accent, 0.16);
        border = accent;
    }
    qreal dot = dotNormal;
    QColor dotColour = accent;
    if (m_hovering) {
        dot = dotHover;
        dotColour = Qt::white;
    } else if (m_pressed) {
        dotColour = PlasmaView::gold();
    }
    const QEasingCurve& curve = Motion::snappy();
    m_ringSize.animateTo(ring, restyleDuration, curve);
    m_ringFill.animateTo(fill, restyleDuration, curve);
    m_ringBorder.animateTo(border, restyleDuration, curve);
    m_dotSize.animateTo(dot, restyleDuration, curve);
    m_dotColour.animateTo(dotColour, restyleDuration, curve);
    refresh();
}

// ---- Drawing ---------------------------------------------------------------------------

QRectF CursorOverlay::paintedBounds() const
{
    const double at = Motion::now();
    QRectF bounds;
    if (m_opacity.value(at) > 0 || m_opacity.isMoving(at)) {
        // The larger of the current and target sizes covers a ring still growing. The extra 2 px
        // cover the 1.5 px pen and the antialiasing.
        const qreal ring = std::max(m_ringSize.value(at), m_ringSize.target()) / 2 + 2;
        const QPointF rp = m_ringPos.value(at);
        bounds |= QRectF(rp.x() - ring, rp.y() - ring, 2 * ring, 2 * ring);
        // 8 px beyond half the normal dot covers its glow of dot/2 + 6 plus a margin.
        const qreal dot = dotNormal / 2 + 8;
        bounds |= QRectF(m_dotPos.x() - dot, m_dotPos.y() - dot, 2 * dot, 2 * dot);
    }
    if (m_pulseStart >= 0 && at < m_pulseStart + rippleDuration) {
        // Bounds of the ripple circle at full scale, with its pen and a margin.
        const qreal r = (pulseSize / 2 + 1) * rippleScale + 2;
        bounds |= QRectF(m_pulsePos.x() - r, m_pulsePos.y() - r, 2 * r, 2 * r);
    }
    return bounds;
}

void CursorOverlay::refresh()
{
    const QRectF now = paintedBounds();
    // The previous bounds are repainted together with the new ones, so the area the pointer left
    // is erased.
    const QRect dirty = (m_lastPainted | now).toAlignedRect();
    if (!dirty.isEmpty())
        update(dirty);
    m_lastPainted = now;
    const double at = Motion::now();
    const bool moving = m_opacity.isMoving(at) || m_ringPos.isMoving(at) || m_ringSize.isMoving(at)
        || m_dotSize.isMoving(at) || m_ringFill.isMoving(at) || (m_pulseStart >= 0 && at < m_pulseStart + rippleDuration);
    // The 16 ms frame timer runs only while an animation or ripple is in progress.
    if (moving && !m_frame.isActive())
        m_frame.start();
    else if (!moving && m_frame.isActive())
        m_frame.stop();
}

void CursorOverlay::paintEvent(QPaintEvent*)
{
    const double at = Motion::now();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    if (m_pulseStart >= 0 && at < m_pulseStart + rippleDuration) {
        // t goes from 0 to 1 over the ripple's 0.4 s, so the circle grows from 1 to 4.5 times its
        // size while fading from 0.9 to 0.
        const qreal t = Motion::snappy().valueForProgress((at - m_pulseStart) / rippleDuration);
        const qreal scale = Motion::lerp(1.0, rippleScale, t);
        const qreal opacity = Motion::lerp(0.9, 0.0, t);
        p.save();
        p.translate(m_pulsePos);
        p.scale(scale, scale);
        p.setOpacity(opacity);
        QPen pen(Theme::accent());
        pen.setWidthF(2);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // The border lies inside the 12-pt circle.
        p.drawEllipse(QPointF(0, 0), pulseSize / 2 - 1, pulseSize / 2 - 1);
        p.restore();
    }

    // The ripple is drawn before this return, so it still plays while the pointer itself is faded
    // out.
    const qreal opacity = m_opacity.value(at);
    if (opacity <= 0)
        return;
    p.setOpacity(opacity);

    const QPointF rp = m_ringPos.value(at);
    const qreal ring = m_ringSize.value(at);
    QPen border(m_ringBorder.value(at));
    border.setWidthF(1.5);
    p.setPen(border);
    p.setBrush(m_ringFill.value(at));
    // The radius is pulled in by half the 1.5 px pen, so the stroke stays within the ring size.
    const qreal inner = ring / 2 - 0.75;
    p.drawEllipse(rp, inner, inner);

    const qreal dot = m_dotSize.value(at);
    const QColor dotColour = m_dotColour.value(at);
    // The glow around the dot.
    const qreal glow = dot / 2 + 6;
    QRadialGradient g(m_dotPos, glow);
    g.setColorAt(0, Theme::withAlpha(Theme::accent(), 0.9));
    // The middle stop falls at the dot's edge. Example: a dot 8 px across gives a glow radius of
    // 10 and a stop at 0.4.
    g.setColorAt(dot / 2 / glow, Theme::withAlpha(Theme::accent(), 0.55));
    g.setColorAt(1, Theme::withAlpha(Theme::accent(), 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(m_dotPos, glow, glow);
    p.setBrush(dotColour);
    p.drawEllipse(m_dotPos, dot / 2, dot / 2);
}
