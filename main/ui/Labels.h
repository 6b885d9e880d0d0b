#pragma once
// Factory functions for the themed text pieces of every pane: labels,
// section headings and check boxes. All labels are plain text: outside data
// (titles, names, paths) is never read as markup, and "&" shows as "&".
#include <QCheckBox>
#include <QColor>
#include <QFont>
#include <QLabel>

#include "ui/ElideCache.h"

class ElidedLabel;
class ParagraphLabel;

namespace Labels {

// A label in the system font of `points` at `weight`, coloured `colour`
// (Theme::textSecond() when not given), aligned to the start of the layout
// direction (the right in a right-to-left window), whatever its text.
QLabel* themed(const QString& text, qreal points = 11, QFont::Weight weight = QFont::Normal,
               const QColor& colour = QColor(), QWidget* parent = nullptr);

// themed() with its words wrapped; its height follows the width it really
// gets, also when a maximum width keeps it narrower than its layout.
QLabel* wrapped(const QString& text, qreal points = 11, QFont::Weight weight = QFont::Normal,
                const QColor& colour = QColor(), QWidget* parent = nullptr);

// A word-wrapped paragraph of plain text whose lines stand `lineHeight` times
// their natural height apart, so that the marks above and below Arabic,
// Devanagari and Vietnamese letters keep clear of the next line. In the
// system font of `points` at `weight`, aligned like themed().
ParagraphLabel* paragraph(const QString& text, qreal points, const QColor& colour, qreal lineHeight = 1.3,
                          QFont::Weight weight = QFont::Normal, QWidget* parent = nullptr);

// The heading of every card and section: the text upper-cased, 9.5 pt heavy,
// Theme::textMuted(), cut with "…" at the tail when it lacks room.
ElidedLabel* section(const QString& text, QWidget* parent = nullptr);

// Upper-casing used by section headings (full case mapping: "ß" → "SS").
QString upper(const QString& text);

// Gives `label` a fixed text colour (its foreground role in every state).
void setColour(QWidget* label, const QColor& colour);

// Styles a check box the caller has made: its text in Theme::textSecond(),
// 11.5 pt medium, and the accent as tint. A ThemedCheckBox draws that tint
// itself; other check boxes get it through their palette.
void themedCheckbox(QCheckBox* box);

} // namespace Labels

// A plain-text label that wraps its words and spaces its lines by a factor
// of their natural height (the extra room goes between lines, none above the
// first or below the last). Made by Labels::paragraph().
class ParagraphLabel : public QLabel {
    Q_OBJECT
public:
    explicit ParagraphLabel(const QString& text, qreal lineHeight, QWidget* parent = nullptr);
    qreal lineHeight() const { return lineHeight_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    // Lays the text out `width` wide; with a painter, draws it too. Returns the height.
    qreal layOut(qreal width, QPainter* painter = nullptr) const;
    qreal lineHeight_;
};

// A check box drawn in the theme: a small dark rounded box, filled with the
// accent and a white tick when checked. Already styled by Labels::themedCheckbox.
// The title stays on one line, cut at its end when the box is given less
// than it needs; with setWraps(true) it wraps onto more lines instead (the box
// stays beside the first, the box asks for the lines' height) and the box is
// never narrower than its longest word.
class ThemedCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit ThemedCheckBox(const QString& text = {}, QWidget* parent = nullptr);
    // The title is plain text: an "&" is shown and makes no keyboard shortcut.
    void setText(const QString& text);
    // Whether a title wider than the box wraps (its height then follows its width).
    void setWraps(bool wraps);
    bool wraps() const { return wraps_; }

    static constexpr int boxSize = 14;
    static constexpr int gap = 6;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The height the title's lines take at `width` (one line unless it wraps).
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* e) override;
    bool hitButton(const QPoint& pos) const override;
    bool event(QEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;

private:
    QRectF boxRect() const;
    // The title's lines at a title width of `width`.
    QStringList titleLines(qreal width) const;
    bool keyboardFocus_ = false;
    bool wraps_ = false;
    mutable ElideCache elided_; // the one-line title, cut to the room it has
    // The wrapped title's lines as last laid out, and for what.
    struct Lines {
        QString text;
        QFont font;
        qreal width = -1;
        QStringList lines;
    };
    mutable Lines lines_;
};
