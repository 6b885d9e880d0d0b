#pragma once
// A pane's table. The arrow keys, Page Up/Down, Home and End move inside it,
// and stay there at its ends (the pane around it does not scroll instead);
// Home and End go to the first and last row, as in a file manager's list.
// The pane around it follows the current row where the table is taller than
// the pane shows (FocusFollow).
// Tab and Shift+Tab leave it for the next and previous control of the window,
// also from a cell being edited (the edit is kept), never stepping through
// its cells or rows. The current row stays as it was while the focus is
// elsewhere, so passing through with Tab neither selects nor opens anything.
#include <QTableView>

class PaneTable : public QTableView {
    Q_OBJECT
public:
    explicit PaneTable(QWidget* parent = nullptr);

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void keyPressEvent(QKeyEvent* e) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
};
