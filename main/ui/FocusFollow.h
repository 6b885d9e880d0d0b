#pragma once
// The view follows the keyboard: a control the keyboard moves the focus to
// (Tab, Shift+Tab, a shortcut, the program on the keyboard's behalf) is
// scrolled into view in every scrolling column around it, with its card
// where the card fits, and a list scrolls its current row into view there as
// the keys move it. A click scrolls nothing: what the pointer reaches is on
// screen already.
#include <QRect>

class QAbstractItemView;
class QWidget;

namespace FocusFollow {

// Installs the rule application-wide, once (again does nothing). Needs the
// application object.
void install();

// Scrolls every scroll area around `widget` (innermost first) as little as
// needed to show `area` of it (in its own coordinates) with a little room
// around it; a part larger than the scroll area's window shows its middle.
// Scroll areas inside `widget` are not touched.
void reveal(QWidget* widget, const QRect& area);

// reveal() of the whole of `widget`, or of its card (the nearest CardView
// around it inside the scroll area) where that card fits the window.
void reveal(QWidget* widget);

// reveal() of the current row of `view` (its current item across the view's
// window), when it has one.
void revealCurrent(QAbstractItemView* view);

// The current row of `view` across its window, in the view's own
// coordinates; empty without a current item or where it is not laid out.
QRect currentRow(const QAbstractItemView* view);

} // namespace FocusFollow
