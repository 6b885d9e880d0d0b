/*
 * Computes where a top-level window's content rectangle goes on a screen, and applies it. fit sets
 * the size between the room and the minimum, then pulls the rectangle inside the room. centred
 * builds a rectangle around the room's centre and hands it to fit. place picks the screen, takes
 * the frame off the available area, fits the rectangle, and resizes and moves the window. The
 * frame margins are measured from the shown window, or taken from assumedFrame before it is shown.
 */
#include "app/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace WindowPlacement {

QRect fit(const QRect& wanted, const QRect& room, const QSize& minimum)
{
    const int w = std::max(std::min(wanted.width(), room.width()), minimum.width());
    const int h = std::max(std::min(wanted.height(), room.height()), minimum.height());
    // The far edge is pulled in first, the near edge last: when the window is
    // larger than the room its top left corner wins.
    int x = std::min(wanted.x(), room.x() + room.width() - w);
    int y = std::min(wanted.y(), room.y() + room.height() - h);
    x = std::max(x, room.x());
    y = std::max(y, room.y());
    return QRect(x, y, w, h);
}

QRect centred(const QSize& size, const QRect& room, const QSize& minimum)
{
    QRect r(QPoint(), size);
    r.moveCenter(room.center());
    return fit(r, room, minimum);
}

QMargins assumedFrame() { return QMargins(4, 32, 4, 4); }

void place(QWidget* window, const QRect& wanted, const QSize& size)
{
    if (!window)
        return;
    // The screen under the wanted rectangle's centre is used first, then the window's own screen,
    // then the primary one.
    QScreen* screen = wanted.isValid() ? QGuiApplication::screenAt(wanted.center()) : nullptr;
    if (!screen)
        screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The frame's real margins once the window manager has framed it.
    QMargins frame(window->geometry().left() - window->frameGeometry().left(),
                   window->geometry().top() - window->frameGeometry().top(),
                   window->frameGeometry().right() - window->geometry().right(),
                   window->frameGeometry().bottom() - window->geometry().bottom());
    if (!window->isVisible() || frame.isNull())
        frame = assumedFrame();
    const QRect room = screen->availableGeometry().marginsRemoved(frame);
    const QSize minimum = window->minimumSizeHint().expandedTo(window->minimumSize());
    const QRect r = wanted.isValid() ? fit(wanted, room, minimum) : centred(size, room, minimum);
    window->resize(r.size());
    // move() positions the frame's corner, so the frame's left and top margins are taken off the
    // content's corner.
    window->move(r.topLeft() - QPoint(frame.left(), frame.top()));
}

} // namespace WindowPlacement
