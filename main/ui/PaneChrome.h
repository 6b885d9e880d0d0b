#pragma once
// Small pieces panes share: dimming a control that cannot be used yet, and
// the folder a file panel opens in.

#include <QDir>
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

// Where a file panel opens for `path`: the folder itself, or its nearest
// existing parent (a save folder that is not made yet would otherwise be
// taken for a file name), else the home folder.
inline QString existingFolder(const QString& path)
{
    QDir dir(path);
    while (!dir.exists() && !dir.isRoot())
        if (!dir.cdUp())
            break;
    return dir.exists() ? dir.absolutePath() : QDir::homePath();
}

} // namespace PaneChrome
