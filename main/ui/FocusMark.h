#pragma once
// The keyboard's mark on a list that scrolls (a table, a log): an accent
// outline around the list while it has the focus from the keyboard and, on a
// table, a fainter one around its current row, so the arrow keys show where
// they are. A see-through overlay above the list draws it; it takes no clicks
// and no focus, and it is hidden while the list has no keyboard focus.
//
// Every list of the panes shows this one mark: its cells draw no focus box
// of their own (the style's box round the current cell), which the outline
// of the current row replaces.
#include <QStyledItemDelegate>
#include <QtGlobal>

class QAbstractScrollArea;
class QWidget;

namespace FocusMark {

// Cells drawn without the style's box round the current cell. A list's own
// cell delegates derive from it.
class Cells : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// Marks `list` from now on (once is enough; again does nothing). `radius`
// rounds the outline as the list's own frame is rounded. A list of items
// drawn by the view's own plain delegate gets Cells in its place. Call it
// after the list's model is set.
void install(QAbstractScrollArea* list, qreal radius = 6);

// Whether `list` shows its mark now.
bool isShown(const QWidget* list);

} // namespace FocusMark
