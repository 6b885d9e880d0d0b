#pragma once
// A strip that shows how far a multi-stage run has got: one status light per
// step with a short caption under it, thin lines joining the lights, a
// progress bar and one caption line under the bar.
#include "ui/LightView.h"

#include <QList>
#include <QStringList>
#include <QWidget>

class ElidedLabel;

class StepsView : public QWidget {
    Q_OBJECT
public:
    // `steps`: the steps' full names, in order (each light's tool tip). The
    // number of steps is fixed here. The strip starts reset.
    explicit StepsView(const QStringList& steps, QWidget* parent = nullptr);

    static constexpr int fixedHeight = 78;

    // The caption under a light for a step's full name (exact matches of the
    // automation stages, else the name unchanged).
    static QString shortName(const QString& fullName);

    // Every light waiting with its step's name as its tool tip, the bar
    // empty, the caption line blank.
    void reset();
    // The fraction done, meaningful from 0 to 1. Stored as given; drawn
    // clamped to 0…1, and a non-finite value draws as 0.
    double progress() const { return progress_; }
    void setProgress(double progress);
    // Sets light `index`, first turning every earlier running light to done.
    // Indices outside the lights are ignored; later lights are never touched.
    void light(int index, LightView::State state);
    // Marks light `index` skipped (nothing else changes).
    void skip(int index);
    // Replaces the caption line's text (shown as plain text).
    void say(const QString& text);
    // How step `index` ended ("1 tagged, 2 failed"): its light's tool tip
    // reads the step's name, " — " and `text` until the next reset, so the
    // note stays at hand while later steps run.
    void note(int index, const QString& text);

    // Parts, for inspection.
    const QList<LightView*>& lights() const { return lights_; }
    const QList<QWidget*>& stepColumns() const { return columns_; }
    const QList<ElidedLabel*>& stepCaptions() const { return captions_; }
    QWidget* track() const { return track_; }
    QWidget* fill() const { return fill_; }
    ElidedLabel* caption() const { return caption_; }
    // The fill width for the current progress and track width.
    int fillWidth() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool event(QEvent*) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void updateFill();

    QStringList steps_;
    QList<LightView*> lights_;
    QList<QWidget*> columns_;
    QList<ElidedLabel*> captions_;
    QWidget* track_ = nullptr;
    QWidget* fill_ = nullptr;
    ElidedLabel* caption_ = nullptr;
    double progress_ = 0;
};
