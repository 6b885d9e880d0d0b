#pragma once
// How a pane draws a control, as far as the tests look at it.
#include <QGraphicsOpacityEffect>
#include <QWidget>

// The opacity `w` is drawn at: that of its enabled opacity effect, else 1.
inline qreal opacityOf(QWidget* w)
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
    return effect && effect->isEnabled() ? effect->opacity() : 1.0;
}
