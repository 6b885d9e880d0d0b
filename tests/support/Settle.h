#pragma once
// Lets a window's layouts run until no widget moves or changes size any
// more, for tests that measure where things stand on screen.
#include <QCoreApplication>
#include <QList>
#include <QRect>
#include <QWidget>

inline void settle(QWidget* window)
{
    QList<QRect> last;
    for (int pass = 0; pass < 100; ++pass) {
        QCoreApplication::processEvents();
        QList<QRect> now;
        for (const QWidget* w : window->findChildren<QWidget*>())
            now << QRect(w->mapTo(window, QPoint(0, 0)), w->size());
        if (pass >= 4 && now == last)
            break;
        last = now;
    }
}
