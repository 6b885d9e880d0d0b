#pragma once
// The files grid: a list view in icon mode whose keys become callbacks.
// Ctrl+Up goes up a folder, Space (with any modifiers) plays or pauses,
// Return or Enter opens the selection, and a double click opens the tile
// under the pointer. The handled keys go no further, even when their callback
// is not set; every other key moves the selection as usual, and the pane
// around the grid follows the current tile where the grid is taller than the
// pane shows (FocusFollow). Left and Right go the way they point in either
// direction of the interface: to the neighbour on that side; past the end a
// row is read to, on to the start of the next row, and past its start, back
// to the end of the row before (right to left, a row ends at its left).
#include <QListView>

#include <functional>

class KeyedCollectionView : public QListView {
    Q_OBJECT
public:
    explicit KeyedCollectionView(QWidget* parent = nullptr);

    std::function<void()> onOpen;
    std::function<void()> onGoUp;
    std::function<void()> onSpace;
    // A double click on a tile, with its row.
    std::function<void(const QModelIndex&)> onDoubleClick;

    // Space kept clear left and right of the tiles, outside the viewport.
    void setSideMargin(int points) { setViewportMargins(points, 0, points, 0); }
    // The width the tiles are laid out in: the viewport at its widest less
    // the strip the vertical scroll bar takes when it shows (the list view
    // keeps that strip free whether or not the bar is shown).
    int layoutWidth() const;
    // Whether the current tile draws its focus ring: the grid has the focus
    // and the keyboard brought it there or moved in it since the last click.
    bool showsFocusRing() const { return hasFocus() && m_keyboardFocus; }
    // The keyboard acted on the grid by a key it does not see itself (a
    // shortcut of the pane that changed the folder): the current tile shows
    // the focus ring while the grid has the focus.
    void markKeyboard();

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void keyPressEvent(QKeyEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void focusInEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    bool m_keyboardFocus = false;
};
