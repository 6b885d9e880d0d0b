#pragma once
// Small timed transitions for views that draw their own animated parts (the
// animated background, the drawn cursor, the launch splash). A Tween moves one
// value from where it stands to a target over a duration along a timing
// curve; the owner asks for the value at a time and repaints while any of its
// tweens is still moving.
#include <QColor>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QPointF>

#include <cmath>

namespace Motion {

// Seconds on one monotonic clock shared by every animated view.
inline double now()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.nsecsElapsed() / 1e9;
}

// A cubic Bézier timing curve through (0,0), c1, c2, (1,1).
inline QEasingCurve bezier(qreal x1, qreal y1, qreal x2, qreal y2)
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return curve;
}

// The curves the interface uses.
inline const QEasingCurve& linear()
{
    static const QEasingCurve c(QEasingCurve::Linear);
    return c;
}
inline const QEasingCurve& easeOut()
{
    static const QEasingCurve c = bezier(0, 0, 0.58, 1);
    return c;
}
inline const QEasingCurve& easeIn()
{
    static const QEasingCurve c = bezier(0.42, 0, 1, 1);
    return c;
}
inline const QEasingCurve& easeInOut()
{
    static const QEasingCurve c = bezier(0.42, 0, 0.58, 1);
    return c;
}
// The platform's default curve for implicit transitions.
inline const QEasingCurve& standard()
{
    static const QEasingCurve c = bezier(0.25, 0.1, 0.25, 1);
    return c;
}
// A quick start that settles softly (cursor ring, click ripple).
inline const QEasingCurve& snappy()
{
    static const QEasingCurve c = bezier(0.16, 1, 0.3, 1);
    return c;
}

inline double lerp(double a, double b, double t) { return a + (b - a) * t; }
inline QPointF lerp(const QPointF& a, const QPointF& b, double t) { return a + (b - a) * t; }
inline QColor lerp(const QColor& a, const QColor& b, double t)
{
    return QColor::fromRgbF(float(lerp(a.redF(), b.redF(), t)), float(lerp(a.greenF(), b.greenF(), t)),
        float(lerp(a.blueF(), b.blueF(), t)), float(lerp(a.alphaF(), b.alphaF(), t)));
}

template <typename T>
class Tween {
public:
    Tween() = default;
    explicit Tween(const T& value) : m_from(value), m_to(value) {}

    // Starts a transition from the value shown at `at` to `target`. A zero
    // duration jumps at once.
    void animateTo(const T& target, double duration, const QEasingCurve& curve, double at = now())
    {
        m_from = value(at);
        m_to = target;
        m_start = at;
        m_duration = duration;
        m_curve = curve;
    }
    void set(const T& value)
    {
        m_from = m_to = value;
        m_duration = 0;
    }
    T value(double at = now()) const
    {
        if (m_duration <= 0 || at >= m_start + m_duration)
            return m_to;
        if (at <= m_start)
            return m_from;
        return lerp(m_from, m_to, m_curve.valueForProgress((at - m_start) / m_duration));
    }
    const T& target() const { return m_to; }
    bool isMoving(double at = now()) const { return m_duration > 0 && at < m_start + m_duration; }

private:
    T m_from {};
    T m_to {};
    double m_start = 0;
    double m_duration = 0;
    QEasingCurve m_curve;
};

} // namespace Motion
