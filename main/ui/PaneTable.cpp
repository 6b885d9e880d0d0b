#include "ui/PaneTable.h"

#include "ui/FocusFollow.h"

#include <QKeyEvent>

PaneTable::PaneTable(QWidget* parent)
    : QTableView(parent)
{
    setTabKeyNavigation(false);
}

void PaneTable::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint)
{
    // Tab and Shift+Tab in an editor end the edit (the delegate has handed
    // it over already) and ask for the next or previous cell's editor: the
    // keyboard leaves the table instead, as from the table itself.
    const bool forward = hint == QAbstractItemDelegate::EditNextItem;
    if (!forward && hint != QAbstractItemDelegate::EditPreviousItem) {
        QTableView::closeEditor(editor, hint);
        return;
    }
    QTableView::closeEditor(editor, QAbstractItemDelegate::NoHint);
    focusNextPrevChild(forward);
}

QModelIndex PaneTable::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    // Home and End go to the first and last row, not to the first and last
    // column of the row.
    if (action == MoveHome || action == MoveEnd)
        modifiers |= Qt::ControlModifier;
    return QTableView::moveCursor(action, modifiers);
}

void PaneTable::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QTableView::currentChanged(current, previous);
    if (hasFocus())
        FocusFollow::revealCurrent(this);
}

void PaneTable::keyPressEvent(QKeyEvent* e)
{
    QTableView::keyPressEvent(e);
    switch (e->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        // At the first or last row the view lets the key go; the pane would
        // scroll the table away under the keyboard.
        if (!(e->modifiers() & (Qt::AltModifier | Qt::MetaModifier)))
            e->accept();
        break;
    default:
        break;
    }
}
