#pragma once
// A plain-text label that cuts its text with "…" (at the tail, in the middle
// or at the head) when it is narrower than the text, instead of growing its
// owner. The text is never interpreted as rich text.
//
// By default the text takes one line. A label may be given more lines, which
// the text fills broken between words before anything is cut, and a part of
// the text that gives way first: a message that names a file keeps the
// system's words whole and loses letters from the name instead.
#include <QLabel>
#include <QStringList>

#include "ui/ElideCache.h"
#include "ui/TextInk.h"

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, Qt::TextElideMode mode = Qt::ElideRight,
                         QWidget* parent = nullptr);

    // The part of the text that gives way first (a file's name in a message):
    // a text too long for the label has this part cut in the middle, as little
    // as needed, and keeps the words around it whole; only when the part is
    // down to "…" alone is the rest cut as the mode says. The first place the
    // part stands in the text is the one cut. Empty (the default), or not in
    // the text, the text is cut as the mode says.
    void setCutFirst(const QString& part);
    QString cutFirst() const { return cutFirst_; }
    // How many lines the text may take, broken between words, before it is
    // cut (1, the default). A label of more than one line is as tall as its
    // text is at its width.
    void setMaximumLines(int lines);
    int maximumLines() const { return maxLines_; }

    // The text as drawn at the current width, its lines joined by line breaks.
    QString shownText() const;
    // True when the text is cut at the current width.
    bool isElided() const;

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    // The lines the text is drawn in at a width, and whether it was cut.
    struct Fitted {
        QStringList lines;
        bool cut = false;
    };
    // The text on one line (line breaks read as spaces).
    QString oneLine() const;
    Fitted fitted(int width) const;
    Fitted fit(const QString& text, int width) const;
    // Where each line of `text` starts at `width`, broken between words
    // (inside a word only when it is wider than a line), and those lines.
    QList<int> lineStarts(const QString& text, int width) const;
    QStringList wrapped(const QString& text, int width) const;
    static QStringList linesOf(const QString& text, const QList<int>& starts);
    int textWidth() const;

    Qt::TextElideMode mode_;
    QString cutFirst_;
    int maxLines_ = 1;
    mutable ElideCache elided_;
    // The last fitting of several lines or of a part cut first, kept while
    // its text, font and width stay the same.
    mutable bool fittedValid_ = false;
    mutable QString fittedText_;
    mutable QFont fittedFont_;
    mutable int fittedWidth_ = -1;
    mutable Fitted fitted_;
    TextInk ink_;
};
