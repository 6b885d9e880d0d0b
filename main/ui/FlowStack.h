#pragma once
// A container that lays its widgets out in rows that wrap at its width, with
// optional centring of each row and a group of widgets kept flush right at the
// end of the last row. The owner fixes the stack's width; its height follows
// from the wrapping (heightForWidth), at least 24 px.
#include <QList>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

class FlowStack : public QWidget {
    Q_OBJECT
public:
    explicit FlowStack(QWidget* parent = nullptr);

    static constexpr int minimumHeight = 24;

    // Set these before giving the stack its widgets.
    qreal columnSpacing = 6;
    qreal rowSpacing = 6;
    bool centresRows = false;

    // Replaces the stack's widgets: `views` in order, then `trailing` kept at
    // the right end. The stack owns them; widgets it held before and that are
    // not passed again are deleted. Each widget's size is its sizeHint() (its
    // current width when the hint has none). Hidden widgets take no room.
    void setViews(const QList<QWidget*>& views, const QList<QWidget*>& trailing = {});
    QList<QWidget*> views() const;
    QList<QWidget*> trailing() const;

    // The height the last layout produced (0 before the first).
    qreal laidOutHeight() const { return laidOutHeight_; }

    // The row rules, as a pure function of sizes, for a width W > 1.
    struct Arrangement {
        QList<QRectF> views;
        QList<QRectF> trailing;
        qreal height = 0;
    };
    static Arrangement arrange(const QList<QSizeF>& views, const QList<QSizeF>& trailing, qreal width,
                               qreal columnSpacing, qreal rowSpacing, bool centresRows);

    // Places the widgets now (also done on every resize and size-hint change).
    void relayout();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent*) override;
    bool event(QEvent*) override;

private:
    QList<QWidget*> placedOrdinary() const;
    QList<QWidget*> placedTrailing() const;
    static QSizeF sizeOf(const QWidget* w);

    QList<QPointer<QWidget>> views_;
    QList<QPointer<QWidget>> trailing_;
    qreal laidOutHeight_ = 0;
};
