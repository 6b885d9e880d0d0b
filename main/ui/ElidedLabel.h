#pragma once
// A one-line plain-text label that cuts its text with "…" (at the tail, in the
// middle or at the head) when it is narrower than the text, instead of
// growing its owner. The text is never interpreted as rich text.
#include <QLabel>

#include "ui/ElideCache.h"
#include "ui/TextInk.h"

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, Qt::TextElideMode mode = Qt::ElideRight,
                         QWidget* parent = nullptr);

    // The text as drawn at the current width.
    QString shownText() const;
    // True when the text is cut at the current width.
    bool isElided() const;

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Qt::TextElideMode mode_;
    mutable ElideCache elided_;
    TextInk ink_;
};
