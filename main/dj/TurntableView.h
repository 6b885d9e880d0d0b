#pragma once
// The deck of the DJ pane: a vinyl record that turns while the pane works, a
// tone arm whose stylus moves from the outer groove toward the label as the
// work goes on, and a click that the pane takes as its render-or-stop command.
//
// The record is drawn once per size at the screen's pixel density and kept;
// each frame only turns that picture. The spin (one turn every 1.8 s,
// clockwise), the spin-down (a quarter turn over 1.1 s, easing out, then held)
// and the arm's 0.6-s glide are QVariantAnimations that run only while the
// view is visible: hidden, the spin pauses and the other two jump to their end.
//
// Main thread only.
#include <QImage>
#include <QPointF>
#include <QWidget>

class QVariantAnimation;

class TurntableView : public QWidget {
    Q_OBJECT
public:
    explicit TurntableView(QWidget* parent = nullptr);
    ~TurntableView() override;

    // Begins spinning from angle 0; nothing when already spinning.
    void start();
    // Winds the record down a quarter turn, holds it there, and swings the arm
    // back to the outer groove; nothing at all when not spinning.
    void stop();
    bool isSpinning() const { return spinning_; }

    // Work done, 0…1 (values outside are kept; the arm treats them as 0 or 1).
    double progress() const { return progress_; }
    void setProgress(double progress);

    // The record picture for a side of `side` pixels: at least 32 × 32.
    static QImage record(double side);

    // ---- Geometry, in the view's coordinates (y downward) ------------------
    // The record's diameter for the current size: min(h × 1.05, w) × 0.8.
    double diameter() const;
    QPointF centre() const;
    QPointF pivot() const;
    // Where the arm is being placed (the end of its glide), in radians: the
    // direction from the pivot to the stylus, counter-clockwise from the x axis
    // as seen on screen.
    double armAngle() const { return armTarget_; }
    // The arm's angle as drawn at this moment (moving during a glide).
    double shownArmAngle() const { return armShown_; }
    // The stylus at the end of the arm's glide, and its distance from the
    // record's centre.
    QPointF stylus() const;
    double stylusRadius() const;
    // The record's turn as drawn, in radians (negative is clockwise).
    double angle() const { return angle_; }

    // The cached record picture (null before the first layout) and how many
    // times it has been drawn.
    const QImage& recordImage() const { return recordImage_; }
    int recordDraws() const { return recordDraws_; }

    QVariantAnimation* spinAnimation() const { return spin_; }
    QVariantAnimation* spinDownAnimation() const { return spinDown_; }
    QVariantAnimation* armAnimation() const { return glide_; }

    QSize sizeHint() const override { return {104, 104}; }

Q_SIGNALS:
    // The user clicked the deck.
    void clicked();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    static QImage shadow(double diameter, double scale);
    void layoutRecord();
    void placeArm(bool glide);
    QRectF platterRect() const;
    // What the arm covers at `angle`, head and pivot cap included.
    QRect armBounds(double angle) const;
    // The part of the view the record turns in (what a spin frame repaints).
    QRect platterDirty() const;

    QVariantAnimation* spin_ = nullptr;
    QVariantAnimation* spinDown_ = nullptr;
    QVariantAnimation* glide_ = nullptr;
    bool spinning_ = false;
    double progress_ = 0;
    double angle_ = 0;
    double armTarget_ = 0;
    double armShown_ = 0;
    bool armPlaced_ = false;
    double paintedAngle_ = 0;
    QImage recordImage_;
    QImage shadowImage_;
    double recordKey_ = -1; // the pixel side the cached picture was drawn for
    int recordDraws_ = 0;
};
