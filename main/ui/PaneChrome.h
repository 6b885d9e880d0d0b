#pragma once
// Small pieces panes share: dimming a control that cannot be used yet, and
// the folder a file panel opens in.

#include "ui/FilePanel.h"

#include <QGraphicsOpacityEffect>
#include <QString>
#include <QWidget>

namespace PaneChrome {

// The opacity of a control that cannot be used yet.
inline constexpr qreal dimmed = 0.45;

// Draws `widget` at `opacity`; a fully opaque widget gets no effect to draw.
inline void setOpacity(QWidget* widget, qreal opacity)
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
    effect->setEnabled(opacity < 1.0);
}

// Where a file panel opens for `path` (see FilePanel::existingFolder).
inline QString existingFolder(const QString& path) { return FilePanel::existingFolder(path); }

} // namespace PaneChrome
