/*
 * A list view set up as a wrapping icon grid, whose keys and double clicks are handed to the
 * owner's callbacks. One flag, m_keyboardFocus, records whether the keyboard or the mouse acted
 * last: focus-in asks Theme, a click clears it, and any key press or markKeyboard sets it. Each
 * change repaints the viewport so the focus ring follows it. Cursor moves go through moveCursor,
 * which swaps Left and Right in right-to-left layouts, and every change of current tile while
 * focused is revealed through FocusFollow.
 */
#include "files/KeyedCollectionView.h"

#include "ui/FocusFollow.h"
#include "ui/Theme.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>

KeyedCollectionView::KeyedCollectionView(QWidget* parent) : QListView(parent)
{
    // Icon mode with left-to-right flow and wrapping puts the tiles in rows; Adjust lays them out
    // again on each resize, and Static keeps them from being dragged out of place.
    setViewMode(QListView::IconMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setMovement(QListView::Static);
    // With uniform sizes the view measures one tile and takes it for all of them.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Tiles are never edited in place; Return goes to onOpen instead.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setMouseTracking(true);
    // Hover attributes on the viewport let the tile under the pointer be drawn in its hover state.
    viewport()->setAttribute(Qt::WA_Hover, true);
    setFrameShape(QFrame::NoFrame);
}

void KeyedCollectionView::focusInEvent(QFocusEvent* event)
{
    // The focus reason and the flag as it stood decide whether the ring shows.
    m_keyboardFocus = Theme::showsFocusRing(event->reason(), m_keyboardFocus);
    QListView::focusInEvent(event);
    viewport()->update();
}

void KeyedCollectionView::mousePressEvent(QMouseEvent* event)
{
    // The viewport is repainted only when the flag actually changes.
    if (m_keyboardFocus) {
        m_keyboardFocus = false;
        viewport()->update();
    }
    QListView::mousePressEvent(event);
}

void KeyedCollectionView::keyPressEvent(QKeyEvent* event)
{
    // Every key sets the flag, including keys passed on to the list view below.
    if (!m_keyboardFocus) {
        m_keyboardFocus = true;
        viewport()->update();
    }
    const int key = event->key();
    // Ctrl+Up is caught before the list view sees it; otherwise it would move the current tile up
    // a row.
    if (key == Qt::Key_Up && (event->modifiers() & Qt::ControlModifier)) {
        if (onGoUp)
            onGoUp();
        event->accept();
        return;
    }
    if (key == Qt::Key_Space) {
        if (onSpace)
            onSpace();
        event->accept();
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (onOpen)
            onOpen();
        event->accept();
        return;
    }
    // Arrows, Home, End and the like reach the list view, which calls moveCursor below.
    QListView::keyPressEvent(event);
}

void KeyedCollectionView::markKeyboard()
{
    if (m_keyboardFocus)
        return;
    m_keyboardFocus = true;
    viewport()->update();
}

QModelIndex KeyedCollectionView::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    // The list view takes Left as the tile before and Right as the one after
    // whatever the direction; right to left, the tiles stand mirrored, so the
    // one before is on the right.
    if (isRightToLeft() && (action == MoveLeft || action == MoveRight))
        action = action == MoveLeft ? MoveRight : MoveLeft;
    return QListView::moveCursor(action, modifiers);
}

void KeyedCollectionView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    // The base runs first so the new current index is in place before it is revealed.
    QListView::currentChanged(current, previous);
    // Revealing happens only while the grid has focus, so a current change made while another
    // widget is focused does not scroll the pane.
    if (hasFocus())
        FocusFollow::revealCurrent(this);
}

void KeyedCollectionView::mouseDoubleClickEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    // A double click on empty space or with another button keeps the list view's default handling.
    if (!index.isValid() || event->button() != Qt::LeftButton) {
        QListView::mouseDoubleClickEvent(event);
        return;
    }
    // Not passed on: the first click already selected the tile.
    event->accept();
    if (onDoubleClick)
        onDoubleClick(index);
}

int KeyedCollectionView::layoutWidth() const
{
    // Only the as-needed policy reserves the bar's strip; for example, a 600-wide viewport with a
    // 12-wide bar hint lays tiles out in 588.
    const int bar = verticalScrollBarPolicy() == Qt::ScrollBarAsNeeded ? verticalScrollBar()->sizeHint().width() : 0;
    return maximumViewportSize().width() - bar;
}
