#pragma once
// The keyboard's mark on a list that scrolls (a table, a log): an accent
// outline around the list while it has the focus from the keyboard and, on a
// table, a fainter one around its current row, so the arrow keys show where
// they are. A see-through overlay above the list draws it; it takes no clicks
// and no focus, and it is hidden while the list has no keyboard focus.
#include <QtGlobal>

class QAbstractScrollArea;
class QWidget;

namespace FocusMark {

// Marks `list` from now on (once is enough; again does nothing). `radius`
// rounds the outline as the list's own frame is rounded. Call it after the
// table's model is set.
void install(QAbstractScrollArea* list, qreal radius = 6);

// Whether `list` shows its mark now.
bool isShown(const QWidget* list);

} // namespace FocusMark
