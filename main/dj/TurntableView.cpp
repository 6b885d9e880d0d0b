/*
 * Draws and animates a turntable: a record picture cached at device resolution, its shadow, which
 * does not turn, and a tone arm whose angle follows the progress set on it. layoutRecord rebuilds
 * the record and shadow images only when the pixel size changes, then places the arm. paintEvent
 * draws the shadow, the record rotated by angle_, and the arm at armShown_. Three animations drive
 * this state: spin_ loops angle_ through clockwise turns, spinDown_ eases it a quarter turn
 * further on stop, and glide_ moves armShown_ toward armTarget_. Repaints cover only the platter
 * or the strip the arm sweeps, and hiding the view pauses the spin and finishes the other two
 * animations.
 */
#include "dj/TurntableView.h"

#include "ui/SerialPaint.h"

#include <QEasingCurve>
#include <QEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double pi = std::numbers::pi;
// The pivot's place from the record's centre, in record radii (x right, y up).
constexpr double pivotX = 0.92;
constexpr double pivotY = 0.8;
constexpr double armLength = 1.02; // in record radii
// The turn between two pictures of a spinning record: 54 a turn, 30 a second.
constexpr double frameStep = 2 * pi / 54;

// Level and alpha are both fractions in 0...1, as QColor::fromRgbF takes them.
QColor grey(double level, double alpha = 1.0) { return QColor::fromRgbF(float(level), float(level), float(level), float(alpha)); }

// A cubic Bézier easing from (0,0) to (1,1) with the two given control points; spinDown_ and
// glide_ use it.
QEasingCurve bezier(qreal x1, qreal y1, qreal x2, qreal y2)
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return curve;
}

} // namespace

TurntableView::TurntableView(QWidget* parent)
    : QWidget(parent)
{
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_OpaquePaintEvent, false);

    spin_ = new QVariantAnimation(this);
    spin_->setStartValue(0.0);
    spin_->setEndValue(-2 * pi); // clockwise
    spin_->setDuration(1800);
    // A loop count of -1 repeats forever, so the 1800 ms turn continues until stop() or hiding.
    spin_->setLoopCount(-1);
    connect(spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        angle_ = v.toDouble();
        // About 30 pictures a second are plenty for a turning record; the
        // animation's own ticks in between only move the angle.
        if (std::abs(angle_ - paintedAngle_) >= frameStep || angle_ == 0) {
            paintedAngle_ = angle_;
            update(platterDirty());
        }
    });

    spinDown_ = new QVariantAnimation(this);
    spinDown_->setDuration(1100);
    spinDown_->setEasingCurve(bezier(0, 0, 0.58, 1)); // ease-out
    connect(spinDown_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        angle_ = v.toDouble();
        // The spin-down repaints on every tick, since it is short and slows toward its end.
        update(platterDirty());
    });

    glide_ = new QVariantAnimation(this);
    glide_->setDuration(600);
    glide_->setEasingCurve(bezier(0.25, 0.1, 0.25, 1));
    connect(glide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        // Only the strip the arm sweeps is painted again.
        const QRect before = armBounds(armShown_);
        armShown_ = v.toDouble();
        update(QRegion(before) | armBounds(armShown_));
    });
}

TurntableView::~TurntableView() = default;

// ---- Geometry ---------------------------------------------------------------

double TurntableView::diameter() const { return std::min(height() * 1.05, double(width())) * 0.8; }

QPointF TurntableView::centre() const
{
    // The centre is shifted left by 0.14 × D to leave room on the right for the pivot, which sits
    // 0.92 radii right of centre.
    return {width() / 2.0 - 0.14 * diameter(), height() / 2.0};
}

QPointF TurntableView::pivot() const
{
    const double r = diameter() / 2;
    const QPointF c = centre();
    // pivotY is measured upward while the screen's y runs downward, hence the subtraction.
    return {c.x() + pivotX * r, c.y() - pivotY * r};
}

QRectF TurntableView::platterRect() const
{
    const double d = diameter();
    const QPointF c = centre();
    return {c.x() - d / 2, c.y() - d / 2, d, d};
}

// One pixel of margin around the platter covers its antialiased edge.
QRect TurntableView::platterDirty() const { return platterRect().toAlignedRect().adjusted(-1, -1, 1, 1); }

QRect TurntableView::armBounds(double angle) const
{
    const double r = diameter() / 2;
    const QPointF p = pivot();
    // The tip follows from the same y-up angle convention, so y is subtracted.
    const QPointF tip(p.x() + armLength * r * std::cos(angle), p.y() - armLength * r * std::sin(angle));
    const double pad = 0.1 * r + 3; // the head shell's half width, the pivot cap and antialiasing
    return QRectF(p, tip).normalized().adjusted(-pad, -pad, pad, pad).toAlignedRect();
}

QPointF TurntableView::stylus() const
{
    const double r = diameter() / 2;
    const QPointF p = pivot();
    // This uses armTarget_, where the arm is headed, rather than armShown_ partway through a
    // glide.
    return {p.x() + armLength * r * std::cos(armTarget_), p.y() - armLength * r * std::sin(armTarget_)};
}

double TurntableView::stylusRadius() const
{
    const QPointF d = stylus() - centre();
    return std::hypot(d.x(), d.y());
}

// ---- The record picture -----------------------------------------------------

QImage TurntableView::record(double side)
{
    // Non-finite input counts as 0, and the side is held to 32...16384 px, so a NaN or huge
    // diameter still gives a bounded image. A null image from a failed allocation returns empty.
    const int s = std::max(std::isfinite(side) ? int(std::trunc(std::min(side, 16384.0))) : 0, 32);
    QImage image(s, s, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(s / 2.0, s / 2.0);
    const double R = s / 2.0;

    QPainterPath disc;
    disc.addEllipse(c, R, R);
    p.fillPath(disc, QColor::fromRgbF(0.1f, 0.1f, 0.12f));

    // The rim.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(grey(1, 0.14), std::max(R / 60, 1.0)));
    p.drawEllipse(c, R - R / 60, R - R / 60);

    // The grooves: a little closer together toward the label.
    p.setPen(QPen(grey(1, 0.075), std::max(R / 110, 1.0)));
    double rho = 0.95 * R;
    double gap = 0.048 * R;
    // Rings start at 0.95 R with a gap of 0.048 R. Each gap shrinks by 5 % down to 0.024 R, and
    // rings stop above 0.34 R, just outside the 0.3 R label: 0.95, 0.902, about 0.856 R and so on.
    while (rho > 0.34 * R) {
        p.drawEllipse(c, rho, rho);
        rho -= gap;
        gap = std::max(0.95 * gap, 0.024 * R);
    }

    // The sheen, from the top left.
    p.save();
    // Clipping to the disc keeps the rectangular sheen fill off the transparent corners.
    p.setClipPath(disc);
    QLinearGradient sheen(QPointF(c.x() - R, c.y() - R), QPointF(c.x() + 0.2 * R, c.y() + 0.2 * R));
    sheen.setColorAt(0, grey(1, 0.1));
    sheen.setColorAt(1, grey(1, 0));
    p.fillRect(QRectF(0, 0, s, s), sheen);
    p.restore();

    // The label in the accent gradient.
    QPainterPath label;
    label.addEllipse(c, 0.3 * R, 0.3 * R);
    QLinearGradient labelFill(QPointF(c.x() - 0.3 * R, c.y() - 0.3 * R), QPointF(c.x() + 0.3 * R, c.y() + 0.3 * R));
    labelFill.setColorAt(0, QColor(255, 122, 24));
    labelFill.setColorAt(1, QColor(175, 0, 45));
    p.fillPath(label, labelFill);

    // The spindle hole.
    QPainterPath hole;
    hole.addEllipse(c, 0.045 * R, 0.045 * R);
    p.fillPath(hole, QColor::fromRgbF(0.04f, 0.04f, 0.05f));
    p.end();
    return image;
}

// The record's shadow, which does not turn: black at 0.55, soft over 0.06 × D.
QImage TurntableView::shadow(double diameter, double scale)
{
    const double r = diameter / 2;
    const double blur = 0.06 * diameter;
    // The image covers the disc plus the blur on each side, in device pixels. For example, D 200
    // at scale 2 gives r 100 and blur 12, so the side is ceil(2 × 112 × 2) = 448.
    const int side = int(std::ceil(2 * (r + blur) * scale));
    if (side < 2)
        return {};
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The centre is in logical units because the image's device pixel ratio is already set.
    const QPointF at(side / scale / 2, side / scale / 2);
    QRadialGradient shade(at, r + blur);
    shade.setColorAt(0, QColor(0, 0, 0, 140));
    // The shadow is solid out to r - blur and fades to clear at r + blur; with D 200 the stop is
    // 88/112, about 0.79.
    shade.setColorAt(std::max(0.0, (r - blur) / (r + blur)), QColor(0, 0, 0, 140));
    shade.setColorAt(1, QColor(0, 0, 0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(shade);
    p.drawEllipse(at, r + blur, r + blur);
    return image;
}

void TurntableView::layoutRecord()
{
    // A non-positive ratio falls back to 2.
    const double scale = devicePixelRatioF() > 0 ? devicePixelRatioF() : 2.0;
    const double side = diameter() * scale;
    // The cache key is the truncated pixel side, with the same 32 px floor record() uses, so
    // sub-pixel resizes reuse the picture.
    const double key = std::max(std::trunc(side), 32.0);
    if (recordImage_.isNull() || key != recordKey_) {
        recordImage_ = record(side);
        recordImage_.setDevicePixelRatio(scale);
        recordKey_ = key;
        // Counts each rebuild of the record picture.
        ++recordDraws_;
        shadowImage_ = shadow(diameter(), scale);
    }
    // The arm is placed without a glide on every layout, since its geometry scales with the
    // diameter.
    placeArm(false);
}

// ---- The arm ----------------------------------------------------------------

void TurntableView::placeArm(bool glide)
{
    const double R = diameter() / 2;
    // In a view too small to draw, the arm keeps its last angles.
    if (R <= 1)
        return;
    // Work in y-up coordinates about the record's centre.
    const double px = pivotX * R;
    const double py = pivotY * R;
    const double d = std::hypot(px, py);
    const double L = armLength * R;
    // Progress moves the stylus from 0.88 R toward 0.42 R. Zero, negative or NaN progress (NaN
    // fails > 0) rests it at 0.88 R, and anything above 1 stays at 0.42 R.
    const double rho = progress_ > 0 ? R * (0.88 - 0.46 * std::min(progress_, 1.0)) : 0.88 * R;
    // Law of cosines in the triangle pivot–centre–stylus: alpha is the angle at the pivot between
    // the line to the centre and an arm of length L that reaches radius rho. Clamping keeps acos
    // defined when no such triangle exists.
    const double cosAlpha = std::clamp((L * L + d * d - rho * rho) / (2 * L * d), -1.0, 1.0);
    const double alpha = std::acos(cosAlpha);
    const double theta = std::atan2(-py, -px); // from the pivot to the centre
    // Subtracting alpha turns the arm clockwise from the line to the centre, choosing that one of
    // the two angles that reach rho.
    const double target = theta - alpha;
    armTarget_ = target;
    // With no glide asked, before the first placement, or while hidden, the arm jumps straight to
    // the target and the whole view repaints.
    if (!glide || !armPlaced_ || !isVisible()) {
        glide_->stop();
        armShown_ = target;
        armPlaced_ = true;
        update();
        return;
    }
    glide_->stop();
    // A glide already running restarts from where the arm is shown, so a new target mid-flight
    // causes no jump.
    glide_->setStartValue(armShown_);
    glide_->setEndValue(target);
    glide_->start();
}

void TurntableView::setProgress(double progress)
{
    progress_ = progress;
    placeArm(true);
}

// ---- Spinning ---------------------------------------------------------------

void TurntableView::start()
{
    if (spinning_)
        return;
    spinning_ = true;
    spinDown_->stop();
    angle_ = 0;
    paintedAngle_ = 0;
    // A hidden view does not start the animation; showEvent starts it when the view appears.
    if (isVisible())
        spin_->start();
    update(platterDirty());
}

void TurntableView::stop()
{
    if (!spinning_)
        return;
    spinning_ = false;
    // A non-finite angle would carry into the spin-down's values, so the count starts from 0
    // instead.
    const double from = std::isfinite(angle_) ? angle_ : 0.0;
    spin_->stop();
    spinDown_->stop();
    spinDown_->setStartValue(from);
    // The record coasts a further quarter turn in the spin's negative, clockwise direction.
    spinDown_->setEndValue(from - pi / 2);
    if (isVisible()) {
        spinDown_->start();
    } else {
        // When hidden, the record lands at once where the spin-down would have ended.
        angle_ = from - pi / 2;
    }
    // Zero progress sends the arm back to its resting radius of 0.88 R.
    progress_ = 0;
    placeArm(true);
}

void TurntableView::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    if (spinning_) {
        // This resumes a spin paused by hideEvent, or starts one that start() left stopped because
        // the view was hidden.
        if (spin_->state() == QAbstractAnimation::Paused)
            spin_->resume();
        else if (spin_->state() == QAbstractAnimation::Stopped)
            spin_->start();
    }
}

void TurntableView::hideEvent(QHideEvent* e)
{
    QWidget::hideEvent(e);
    // Nothing ticks for a deck nobody sees: the spin waits, the rest arrives.
    if (spin_->state() == QAbstractAnimation::Running)
        spin_->pause();
    for (QVariantAnimation* a : {spinDown_, glide_}) {
        if (a->state() != QAbstractAnimation::Stopped) {
            // Jumping to the end sets each animation's final value before it stops, so angle_ and
            // armShown_ finish where they would have.
            a->setCurrentTime(a->duration());
            a->stop();
        }
    }
}

void TurntableView::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    layoutRecord();
}

void TurntableView::mousePressEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton) {
        Q_EMIT clicked();
        e->accept();
        return;
    }
    QWidget::mousePressEvent(e);
}

// ---- Drawing ----------------------------------------------------------------

void TurntableView::paintEvent(QPaintEvent* event)
{
    const double D = diameter();
    // A view too small to show a record draws nothing.
    if (D <= 2)
        return;
    const double r = D / 2;
    // Moved to a screen of another density: the picture is drawn again, once.
    if (recordImage_.isNull() || !qFuzzyCompare(recordImage_.devicePixelRatio(), devicePixelRatioF()))
        layoutRecord();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // In bands: the turned record and its shadow are large transformed
    // pictures, which the raster engine would otherwise share out to worker
    // threads at every repaint of the background behind.
    SerialPaint::inBands(p, event->region(), [&] {
        const QPointF c = centre();

        if (!shadowImage_.isNull()) {
            // The shadow's width in logical units, taken from its pixel width and device pixel
            // ratio.
            const double extent = shadowImage_.width() / shadowImage_.devicePixelRatio();
            // The shadow is offset down by 0.02 × D so it shows below the record.
            p.drawImage(QPointF(c.x() - extent / 2, c.y() + 0.02 * D - extent / 2), shadowImage_);
        }

        if (!recordImage_.isNull()) {
            p.save();
            p.translate(c);
            p.rotate(-angle_ * 180.0 / pi); // y downward: a negative angle turns clockwise on screen
            p.drawImage(QRectF(-r, -r, D, D), recordImage_);
            p.restore();
        }

        // The tone arm from the pivot, the head shell at its far end, the cap on top.
        const QPointF pv = pivot();
        const double armWidth = std::max(0.045 * r, 2.0);
        const double length = armLength * r;
        p.save();
        p.translate(pv);
        // armShown_ is in y-up radians; negating and converting gives Qt's degrees in y-down
        // space.
        p.rotate(-armShown_ * 180.0 / pi);
        p.setPen(Qt::NoPen);
        p.setBrush(grey(0.78));
        // After the rotation the arm runs along +x from the pivot, so this same rectangle serves
        // any angle.
        p.drawRoundedRect(QRectF(0, -armWidth / 2, length, armWidth), 1, 1);
        p.setBrush(grey(0.88));
        const double headLong = 0.13 * r;
        const double headWide = 0.16 * r;
        // The head shell is centred 0.06 r short of the arm's tip.
        p.drawRoundedRect(QRectF(length - 0.06 * r - headLong / 2, -headWide / 2, headLong, headWide), 1.5, 1.5);
        p.restore();

        const double cap = 0.17 * r;
        p.setBrush(grey(0.3));
        p.setPen(QPen(grey(0.55), 1));
        // The cap is centred on the pivot, inset half a pixel for its 1 px pen.
        p.drawEllipse(pv, cap / 2 - 0.5, cap / 2 - 0.5);
    });
}
