#pragma once
// Where a top-level window opens: inside the available area of a screen
// (without panels and docks), shrunk to fit where it has to, so that its
// title bar, menus and bottom edge are all reachable. A geometry remembered
// from an earlier run on a larger or a since removed screen is brought back
// the same way.
#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace WindowPlacement {

// The window's content rectangle (`wanted`) fitted into `room`, the part of a
// screen's available area the content may use (the frame's margins already
// taken off): the size is cut down to the room but never below `minimum`;
// then the rectangle is moved the least distance that puts it inside the
// room. When even the minimum does not fit, the content's top left corner
// goes to the room's, so the title bar and menus stay on screen.
QRect fit(const QRect& wanted, const QRect& room, const QSize& minimum);

// A content rectangle of `size` centred in `room`, then fitted.
QRect centred(const QSize& size, const QRect& room, const QSize& minimum);

// The decoration a window manager adds around a window that has not been
// shown yet (its real margins are known once it is on screen).
QMargins assumedFrame();

// Opens `window` at `wanted` (content rectangle; an empty one means "centred
// at `size`") fitted into the available area of the screen it is on, or the
// primary screen. Call before show(); call again with the window's own
// geometry once it is shown and its frame is known.
void place(QWidget* window, const QRect& wanted, const QSize& size);

// The settings key the main window's last content rectangle is kept under.
inline constexpr const char* geometryKey = "mainWindowGeometry";

} // namespace WindowPlacement
