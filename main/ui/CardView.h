#pragma once
// The rounded card every section of a pane sits in: a fill, a one-pixel
// outline drawn inside the bounds and a corner radius.
#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

class CardView : public QWidget {
    Q_OBJECT
public:
    explicit CardView(QWidget* parent = nullptr);

    // Plain stored fields: set them before the card is shown. Writing them does
    // not repaint by itself; call update() when changing a visible card.
    QColor fill;   // Theme::card() at alpha 0.85
    QColor stroke; // Theme::cardBorder()
    qreal radius = 12;

    // Inner margins of the two ready-made forms.
    static constexpr int sideInset = 14;
    static constexpr int headingTop = 12;
    static constexpr int headingGap = 9;
    static constexpr int titledBottom = 13;

    // A card with a section heading of `title` above `content`. The heading
    // stays 14 px clear of the trailing edge (long titles are cut with "…");
    // the content spans the card less 14 px on each side.
    static CardView* titled(const QString& title, QWidget* content, QWidget* parent = nullptr);
    // A card holding only `content`, `inset` from top and bottom and 14 px from
    // the sides.
    static CardView* plain(QWidget* content, int inset, QWidget* parent = nullptr);

    // The heading of a titled card (null for other cards).
    QLabel* heading() const { return heading_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* heading_ = nullptr;
};
