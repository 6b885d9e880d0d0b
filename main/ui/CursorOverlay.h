#pragma once
// A drawn pointer over a window's content: a small glowing dot exactly at the
// pointer, a soft ring that trails it, grows over clickable things and tightens
// on a press, and a ripple at each left click. The overlay never takes a
// click (everything passes through to the widgets beneath).
//
// While the drawn pointer is shown the system pointer is hidden through the
// application-wide override cursor. This class is the one owner of that
// override: every overlay keeps at most one hide outstanding, and all overlays
// together push a single blank override cursor while any of them hides. The
// system pointer comes back at once when a popup or menu opens, the window
// stops being the active one, the application is deactivated, an event arrives
// for another window, the feature is switched off, the overlay is hidden or
// destroyed; a 0.25-s watchdog restores it if none of that was noticed.
//
// The setting "VeloranCursor" (Bool, on when absent) switches the feature.
#include <QColor>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include "ui/Tween.h"

class QMouseEvent;
class QWindow;

class CursorOverlay : public QWidget {
    Q_OBJECT
public:
    static QString defaultsKey() { return QStringLiteral("VeloranCursor"); }
    // The stored setting: true when the key is absent or holds no Bool.
    static bool enabledSetting();
    static void setEnabledSetting(bool on);

    // Shape constants.
    static constexpr qreal ringNormal = 32;
    static constexpr qreal ringHover = 48;
    static constexpr qreal ringPressed = 22;
    static constexpr qreal dotNormal = 7;
    static constexpr qreal dotHover = 5;
    static constexpr qreal pulseSize = 12;
    static constexpr int guardianIntervalMs = 250;

    explicit CursorOverlay(QWidget* parent = nullptr);
    ~CursorOverlay() override;

    // Stores the setting; off gives the system pointer back and hides the drawn
    // one at once, on takes the pointer back if it is over the overlay.
    void setCursorEnabled(bool on);

    // State, for the owners and tests.
    bool isInside() const { return m_inside; }
    bool isPressed() const { return m_pressed; }
    bool guardianRunning() const { return m_guardian.isActive(); }
    // The look being shown (the targets of any running transition).
    qreal ringSize() const { return m_ringSize.target(); }
    QColor ringBorder() const { return m_ringBorder.target(); }
    qreal dotSize() const { return m_dotSize.target(); }
    QColor dotColour() const { return m_dotColour.target(); }
    qreal pointerOpacity() const { return m_opacity.target(); }
    int ripplesStarted() const { return m_ripples; }

    // Outstanding hides of the system pointer, over all overlays.
    static int systemCursorHides();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void hideSystemCursor();
    void showSystemCursor();
    void checkStillOurs();
    void mouseEntered();
    void mouseExited();
    void yieldTheCursor();
    void takeTheCursorBack();
    void attachToWindow();
    void handleMouse(QWindow* window, QMouseEvent* event);
    void follow(QPointF p);
    bool hoverTest(QPointF p) const;
    void restyle();
    void setPointerOpacity(qreal opacity, double duration);
    bool ownsWindow(QWindow* window) const;
    bool windowIsActive() const;
    bool pointerOverOverlay(qreal grow) const;
    QRectF paintedBounds() const;
    void refresh();

    // Drawn parts.
    Motion::Tween<QPointF> m_ringPos;
    QPointF m_dotPos;
    Motion::Tween<qreal> m_ringSize { ringNormal };
    Motion::Tween<QColor> m_ringFill;
    Motion::Tween<QColor> m_ringBorder;
    Motion::Tween<qreal> m_dotSize { dotNormal };
    Motion::Tween<QColor> m_dotColour;
    Motion::Tween<qreal> m_opacity { 0.0 };
    QPointF m_pulsePos;
    double m_pulseStart = -1;
    int m_ripples = 0;

    // The setting as last read: on construction, showing, entering, taking
    // the pointer back and switching; pointer events use this copy.
    bool m_enabled = true;
    quint64 m_settingsSeen = 0; // Settings::generation() the guard last read the switch at
    bool m_hidingSystemCursor = false;
    bool m_inside = false;
    bool m_hovering = false;
    bool m_pressed = false;
    QTimer m_guardian;
    QTimer m_frame;
    QRectF m_lastPainted;
    QPointer<QWidget> m_topLevel;
};
