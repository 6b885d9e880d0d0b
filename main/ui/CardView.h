#pragma once
// The rounded card every section of a pane sits in: a fill, a one-pixel
// outline drawn inside the bounds and a corner radius.
#include <QColor>
#include <QImage>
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
    // The card is drawn from a small picture of a card (its corners, and a
    // stretch of each edge) and a plain fill between them: repaints of parts
    // of a card, which come several times a second while the animated
    // background moves behind it, then cost a few copies, not the outline of
    // the whole card.
    bool paintPieces(QPainter& p, const QRegion& area);
    void paintWhole(QPainter& p);

    QLabel* heading_ = nullptr;
    QImage pieces_;
    QRgb piecesFill_ = 0, piecesStroke_ = 0;
    qreal piecesRadius_ = -1;
};
