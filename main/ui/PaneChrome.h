#pragma once
// Small pieces panes share: dimming a control that cannot be used yet, the
// folder a file panel opens in, the thin bar of a run and the look of a
// table that only lists.

#include "ui/FilePanel.h"
#include "ui/OpacityEffect.h"

#include <QGraphicsOpacityEffect>
#include <QString>
#include <QWidget>

class QProgressBar;
class QTableView;

namespace PaneChrome {

// The opacity of a control that cannot be used yet.
inline constexpr qreal dimmed = 0.45;

// Draws `widget` at `opacity`; a fully opaque widget gets no effect to draw.
inline void setOpacity(QWidget* widget, qreal opacity)
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (!effect) {
        effect = new OpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
    effect->setEnabled(opacity < 1.0);
}

// Enables or disables `widget` and draws it dimmed while it cannot be used
// (the accent controls have no disabled look of their own).
inline void setUsable(QWidget* widget, bool usable)
{
    widget->setEnabled(usable);
    setOpacity(widget, usable ? 1.0 : dimmed);
}

// Where a file panel opens for `path` (see FilePanel::existingFolder).
inline QString existingFolder(const QString& path) { return FilePanel::existingFolder(path); }

// A run's progress as a thin accent bar, six points high, counting to 1000,
// without text; hidden until a run shows it.
void setUpRunBar(QProgressBar* bar);

// A table that only lists: no frame, grid, selection or editing, texts on
// one line cut at the right, no horizontal scroll bar, rows of a fixed height
// without their header, column titles on the left and columns the user may
// drag (the last one not stretched). It takes the keyboard focus, with the
// focus mark (FocusMark), so the keys can move through the rows it hides.
// Call it once the table's model is set.
void setUpListTable(QTableView* table);

} // namespace PaneChrome
