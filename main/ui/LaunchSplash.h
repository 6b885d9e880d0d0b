#pragma once
// The overlay that covers the main window's content at launch: a blurred,
// darkened backdrop with the logo on a floating card. It stays until the
// service page has loaded for the first time (its owner calls dismiss()), at
// least `minShow` and at most `maxWait` seconds, then flies the card away,
// fades out and removes itself. While it is up it swallows every click.
//
// Every timing is multiplied by the splash's speed (tests run it fast). The
// "reduceMotion" setting (Bool, off when absent) drops the card's growing,
// drifting and lifting; the card still fades in and the splash still fades out.
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "ui/AppInfo.h"
#include "ui/Tween.h"

class PlasmaView;

class LaunchSplash : public QWidget {
    Q_OBJECT
public:
    // Seconds, each multiplied by the speed.
    static constexpr double fadeIn = 0.32;
    static constexpr double minShow = 0.9;
    static constexpr double fadeOut = 0.5;
    static constexpr double maxWait = 10;
    // The card: side and corner radius in points.
    static constexpr int cardSide = 300;
    static constexpr qreal cardRadius = 38;

    // The reduce-motion preference.
    static QString reduceMotionKey() { return QStringLiteral("reduceMotion"); }
    static bool reduceMotion();

    // Covers `over` with a new splash showing `logo`, pinned to its edges, and
    // starts the entrance. The splash belongs to `over`.
    static LaunchSplash* present(QWidget* over, const QImage& logo = AppInfo::logo(), double speed = 1.0);

    // Asks the splash to leave: at once, or once it has been up for minShow.
    // Only the first call counts.
    void dismiss();

    double speed() const { return m_speed; }
    bool isLeaving() const { return m_leaving; }
    // Times on the Motion clock: when the card began to appear, and when the
    // way out began (negative until then).
    double shownAt() const { return m_shownAt; }
    double leaveStartedAt() const { return m_leaveStartedAt; }
    // The card's animations started so far, by name: "grow" and "appear" on
    // the way in, "drift" and "lift" on the way out.
    const QStringList& cardAnimations() const { return m_cardAnimations; }

Q_SIGNALS:
    // Emitted once the splash has faded out, just before it removes itself.
    void finished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    LaunchSplash(const QImage& logo, QWidget* over, double speed);
    ~LaunchSplash() override;
    // Lets go of the animated backgrounds held while the glass hid them.
    void releaseBeneath();
    void startEntrance();
    void leave();
    void finish();
    void frame();
    void buildCard();

    QImage m_logo;
    double m_speed = 1.0;
    double m_shownAt = 0;
    double m_leaveStartedAt = -1;
    bool m_leaving = false;
    bool m_reduceMotion = false;
    QStringList m_cardAnimations;

    QPixmap m_card;   // card, logo and shadow, pre-rendered
    QImage m_glass;   // blurred picture of what lies beneath
    QTimer m_frames;
    // Animated backgrounds beneath, held still while the glass hides them.
    QList<QPointer<PlasmaView>> m_held;
};
