#include "ui/LaunchSplash.h"

#include "platform/Settings.h"
#include "ui/PlasmaView.h"
#include "ui/Theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

constexpr int frameIntervalMs = 16;
// The card's shadow: black at 0.5, soft over 34 points, 10 points below.
constexpr qreal shadowBlur = 34;
constexpr qreal shadowDrop = 10;
constexpr int shadowMargin = 56;
// The backdrop fades faster than the card flies.
constexpr double veilFade = 0.25;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

const QEasingCurve& driftSwell()
{
    static const QEasingCurve c = Motion::bezier(0.3, 0, 0.2, 1);
    return c;
}

// Soft blur by scaling down and back up smoothly.
QImage soften(const QImage& source, int factor)
{
    if (source.isNull())
        return source;
    const QSize small(std::max(1, source.width() / factor), std::max(1, source.height() / factor));
    return source.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .scaled(source.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The glass: `over` as it is, blurred like soften(grab, 12). A blur that
// strong needs no more than a quarter of the pixels each way, so the content
// is drawn at that size (a sixteenth of the painting), softened by the
// remaining three and brought back to the full size once. Opaque: the
// window's own background is under everything.
QImage glassOf(QWidget* over)
{
    constexpr int drawnSmaller = 4;
    constexpr int softenedBy = 3;
    const QSize full = over->size();
    const QSize drawn(std::max(1, full.width() / drawnSmaller), std::max(1, full.height() / drawnSmaller));
    QImage small(drawn, QImage::Format_ARGB32_Premultiplied);
    small.fill(over->palette().color(over->backgroundRole()));
    {
        QPainter p(&small);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.scale(qreal(drawn.width()) / full.width(), qreal(drawn.height()) / full.height());
        over->render(&p, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
    const QSize softened(std::max(1, drawn.width() / softenedBy), std::max(1, drawn.height() / softenedBy));
    const QImage blurred = small.scaled(softened, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Bilinear, as the smooth scaling up does, through the painter's faster path.
    QImage glass(full, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&glass);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(QPointF(0, 0), QSizeF(full)), blurred);
    return glass;
}

} // namespace

bool LaunchSplash::reduceMotion() { return Settings::boolean(reduceMotionKey(), false); }

LaunchSplash::LaunchSplash(const QImage& logo, QWidget* over, double speed)
    : QWidget(over)
    , m_logo(logo)
    , m_speed(speed > 0 ? speed : 1.0)
    , m_shownAt(Motion::now())
    , m_reduceMotion(reduceMotion())
{
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    m_frames.setInterval(frameIntervalMs);
    connect(&m_frames, &QTimer::timeout, this, &LaunchSplash::frame);
    buildCard();
}

LaunchSplash::~LaunchSplash() { releaseBeneath(); }

void LaunchSplash::releaseBeneath()
{
    for (const QPointer<PlasmaView>& plasma : std::as_const(m_held))
        if (plasma)
            plasma->release();
    m_held.clear();
}

LaunchSplash* LaunchSplash::present(QWidget* over, const QImage& logo, double speed)
{
    if (!over)
        return nullptr;
    // What lies beneath, taken before the splash covers it.
    auto* splash = new LaunchSplash(logo, over, speed);
    if (over->isVisible() && !over->size().isEmpty()) {
        splash->m_glass = glassOf(over);
        // Until the way out the glass hides everything beneath, so nothing
        // beneath is painted: not the first frame, not the service page
        // loading under it.
        splash->setAttribute(Qt::WA_OpaquePaintEvent);
        // Nor does an animated background beneath tick for nothing.
        for (PlasmaView* plasma : over->findChildren<PlasmaView*>()) {
            plasma->hold();
            splash->m_held.append(plasma);
        }
    }
    splash->setGeometry(over->rect());
    over->installEventFilter(splash);
    splash->raise();
    splash->show();
    splash->startEntrance();
    return splash;
}

void LaunchSplash::buildCard()
{
    const qreal dpr = std::max<qreal>(1.0, devicePixelRatioF());
    const int side = cardSide + 2 * shadowMargin;
    QImage image(QSize(side, side) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);

    // Shadow: a rounded rectangle drawn small and scaled up smoothly.
    {
        constexpr int factor = 12;
        QImage low(QSize(side / factor + 1, side / factor + 1), QImage::Format_ARGB32_Premultiplied);
        low.fill(Qt::transparent);
        QPainter p(&low);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(1.0 / factor, 1.0 / factor);
        const qreal inset = shadowBlur / 3;
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::black(0.5));
        p.drawRoundedRect(QRectF(shadowMargin + inset, shadowMargin + shadowDrop + inset, cardSide - 2 * inset,
                              cardSide - 2 * inset),
            cardRadius, cardRadius);
        p.end();
        QPainter q(&image);
        q.setRenderHint(QPainter::SmoothPixmapTransform);
        q.drawImage(QRectF(0, 0, low.width() * factor, low.height() * factor), soften(low, 2));
    }

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF card(shadowMargin, shadowMargin, cardSide, cardSide);
    QPainterPath shape;
    shape.addRoundedRect(card, cardRadius, cardRadius);
    p.fillPath(shape, QColor(244, 243, 241));
    if (!m_logo.isNull()) {
        // Fit the logo inside the card, keeping its proportions.
        QSizeF fitted = QSizeF(m_logo.size()).scaled(card.size(), Qt::KeepAspectRatio);
        const QRectF target(card.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
        p.setClipPath(shape);
        p.drawImage(target, m_logo);
    }
    p.end();
    m_card = QPixmap::fromImage(image);
}

void LaunchSplash::startEntrance()
{
    m_shownAt = Motion::now();
    if (!m_reduceMotion)
        m_cardAnimations << QStringLiteral("grow");
    m_cardAnimations << QStringLiteral("appear");
    m_frames.start();
    update();

    // Safety net: leave by itself if nobody dismisses the splash.
    QPointer<LaunchSplash> self(this);
    QTimer::singleShot(int(std::lround(m_speed * maxWait * 1000)), this, [self] {
        if (self)
            self->dismiss();
    });
}

void LaunchSplash::dismiss()
{
    if (m_leaving || !parentWidget())
        return;
    const double rest = m_speed * minShow - (Motion::now() - m_shownAt);
    m_leaving = true;
    if (rest > 0.01) {
        QPointer<LaunchSplash> self(this);
        QTimer::singleShot(int(std::ceil(rest * 1000)), this, [self] {
            if (self)
                self->leave();
        });
    } else {
        leave();
    }
}

void LaunchSplash::leave()
{
    m_leaveStartedAt = Motion::now();
    // The glass fades from here on: what lies beneath shows through.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    releaseBeneath();
    if (!m_reduceMotion)
        m_cardAnimations << QStringLiteral("drift") << QStringLiteral("lift");
    m_frames.start();
    update();
}

void LaunchSplash::finish()
{
    m_frames.stop();
    if (QWidget* over = parentWidget())
        over->removeEventFilter(this);
    hide();
    Q_EMIT finished();
    setParent(nullptr);
    deleteLater();
}

void LaunchSplash::frame()
{
    const double t = Motion::now();
    if (m_leaveStartedAt >= 0 && t >= m_leaveStartedAt + m_speed * fadeOut) {
        finish();
        return;
    }
    // Between the entrance and the way out nothing moves.
    if (m_leaveStartedAt < 0 && t >= m_shownAt + m_speed * fadeIn + 0.05)
        m_frames.stop();
    if (m_leaveStartedAt < 0) {
        // On the way in only the card changes (it grows, at most to its full
        // size): the glass and the veil around it stay as they are.
        const int side = cardSide + 2 * shadowMargin + 4;
        QRect card(0, 0, side, side);
        card.moveCenter(rect().center());
        update(card);
        return;
    }
    update();
}

bool LaunchSplash::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void LaunchSplash::paintEvent(QPaintEvent*)
{
    const double t = Motion::now();
    qreal whole = 1;
    qreal veil = 1;
    qreal cardOpacity = clamp01((t - m_shownAt) / (m_speed * fadeIn));
    qreal scale = m_reduceMotion ? 1.0 : Motion::lerp(0.94, 1.0, Motion::easeOut().valueForProgress(cardOpacity));
    if (m_leaveStartedAt >= 0) {
        const double d = m_speed * fadeOut;
        const double l = clamp01((t - m_leaveStartedAt) / d);
        whole = 1 - Motion::easeIn().valueForProgress(l);
        if (!m_reduceMotion) {
            scale = l < 0.22 ? Motion::lerp(1.0, 0.985, Motion::easeOut().valueForProgress(l / 0.22))
                             : Motion::lerp(0.985, 1.12, driftSwell().valueForProgress((l - 0.22) / 0.78));
            const double lift = clamp01((t - m_leaveStartedAt) / (0.62 * d));
            cardOpacity *= 1 - Motion::easeIn().valueForProgress(lift);
            veil = 1 - Motion::standard().valueForProgress(clamp01((t - m_leaveStartedAt) / (veilFade * m_speed)));
        }
    }

    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!m_glass.isNull()) {
        p.setOpacity(whole * veil);
        p.drawImage(QRectF(rect()), m_glass);
    }
    p.setOpacity(whole * veil);
    p.fillRect(rect(), Theme::withAlpha(Theme::bg(), 0.84));

    if (cardOpacity <= 0 || whole <= 0)
        return;
    p.setOpacity(whole * cardOpacity);
    p.translate(QRectF(rect()).center());
    p.scale(scale, scale);
    const qreal side = cardSide + 2 * shadowMargin;
    p.drawPixmap(QRectF(-side / 2, -side / 2, side, side), m_card, QRectF(m_card.rect()));
}

// Every click, wherever it lands, stops here.
void LaunchSplash::mousePressEvent(QMouseEvent* event) { event->accept(); }
void LaunchSplash::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void LaunchSplash::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void LaunchSplash::mouseMoveEvent(QMouseEvent* event) { event->accept(); }
void LaunchSplash::wheelEvent(QWheelEvent* event) { event->accept(); }
void LaunchSplash::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }
