#pragma once
// The fixed dark look of the application: eleven palette colours, the font
// rule and the accent gradient every control draws with. There is no light
// appearance; the colours are fixed sRGB values, not palette roles.
//
// Sizes are in points, and a point is one logical pixel (device-independent
// pixel): a "12 pt" font here is 12 logical pixels high, as the layouts of the
// panes assume. Use Theme::font()/Theme::mono() for every font you draw or set,
// never QFont::setPointSizeF() with the design's numbers directly.
#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QRectF>
#include <QString>

namespace Theme {

// Palette. Each colour is made once on first use and lives for the process.
const QColor& bg();          // 8, 9, 14       window and pane background
const QColor& card();        // 17, 20, 30     card surface
const QColor& cardBorder();  // 29, 35, 52     card outlines, hairlines, separators
const QColor& accent();      // 242, 102, 34   focus border, check tint, lit/selected
const QColor& accentTop();   // 255, 122, 24   first colour of the accent gradient
const QColor& accentEnd();   // 175, 0, 45     last colour of the accent gradient
const QColor& textPrimary(); // 243, 244, 246  main text, typed text
const QColor& textSecond();  // 156, 163, 175  secondary text, themed labels
const QColor& textMuted();   // 107, 114, 128  headings, placeholders, hints
const QColor& ok();          // 52, 211, 153   success
const QColor& bad();         // 252, 165, 165  failure

// `c` with its alpha replaced by `alpha` (0…1).
QColor withAlpha(const QColor& c, qreal alpha);
// White / black at an alpha, the overlay tints the controls use.
QColor white(qreal alpha);
QColor black(qreal alpha);

// Whether a control that gained focus for `reason` draws its focus ring: the
// ring marks keyboard navigation only, not the focus a window hands its first
// widget when it is activated, nor a click.
constexpr bool showsFocusRing(Qt::FocusReason reason)
{
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason
        || reason == Qt::OtherFocusReason;
}
// The same for a control that showed its ring (`before`) when it last had
// the focus: a menu that closes hands the focus back as it took it, so the
// ring comes back with it after a menu opened from the keyboard, and not
// after one opened by a click; so does its window when it is active again
// (another window of ours closed, the user came back from another program).
// A control that never had the focus has no ring to get back.
constexpr bool showsFocusRing(Qt::FocusReason reason, bool before)
{
    return reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason ? before : showsFocusRing(reason);
}

// The Qt point size that renders `points` logical pixels high on the primary
// screen (96 dpi: points × 0.75). Convert once, here, never elsewhere.
qreal qtPointSize(qreal points);

// The system UI font of `points` points (one point = one logical pixel) at a
// weight. Weight names of the design map as: regular Normal, medium Medium,
// semibold DemiBold, bold Bold, heavy ExtraBold.
QFont font(qreal points, QFont::Weight weight = QFont::Normal);

// The system monospaced font of `points` points at regular weight.
QFont mono(qreal points);

// A linear gradient that covers `rect` completely, running at `degrees`
// counter-clockwise from the x axis as seen on screen (0 = left to right,
// 90 = bottom to top), with `from` at the start and `to` at the end; its ends
// touch the rectangle's outermost corners. The accent controls use 300
// degrees: from the top-left, orange, down towards the bottom-right, crimson.
QLinearGradient linearGradient(const QRectF& rect, qreal degrees, const QColor& from, const QColor& to);

// The accent gradient accentTop → accentEnd at 300 degrees over `rect`.
QLinearGradient accentGradient(const QRectF& rect);

// Style sheets for the parts Qt draws itself, one look for every pane:
// the open list of a pop-up (a card-coloured list, the accent on the item
// under the pointer), for the pop-up's view(); and thin dark scroll bars in
// both directions, for a scroll area or any widget above one.
QString popUpListSheet();
// Tool tips in the theme: light text on the card colour, with the card's
// outline, in the 11-pt system font. Tool tips keep a palette of their own
// (not the application's), so this is called once at start.
void applyToolTipLook();
QString scrollBarSheet();
// A scroll bar's handle: hovered or held, or neither.
QColor scrollHandle(bool hovered);

} // namespace Theme
