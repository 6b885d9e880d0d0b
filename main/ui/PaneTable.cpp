#include "ui/PaneTable.h"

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
