// Where the main window opens: inside the screen's available area, shrunk to
// fit a small screen, and a remembered rectangle that no longer fits brought
// back on screen.
#include "app/WindowPlacement.h"
#include "support/TestMain.h"

#include <QWidget>

class WindowPlacementTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fit_data()
    {
        QTest::addColumn<QRect>("wanted");
        QTest::addColumn<QRect>("room");
        QTest::addColumn<QSize>("minimum");
        QTest::addColumn<QRect>("expected");
        const QSize minimum(802, 520);
        // A 1000 × 700 screen less a 32-pixel title bar.
        const QRect small(0, 32, 1000, 668);
        const QRect large(0, 32, 1920, 1168);
        QTest::newRow("fits as it is") << QRect(100, 100, 1320, 882) << large << minimum << QRect(100, 100, 1320, 882);
        QTest::newRow("centred 1320x882 on 1000x700")
            << QRect(-160, -59, 1320, 882) << small << minimum << QRect(0, 32, 1000, 668);
        // Only the height shrinks, from 882 to 736. x 23 stays because 23 + 1320 = 1343 fits in
        // 1366, and y −57 moves down to the room's top at 32.
        QTest::newRow("1366x768 laptop") << QRect(23, -57, 1320, 882) << QRect(0, 32, 1366, 736) << minimum
                                         << QRect(23, 32, 1320, 736);
        QTest::newRow("off the left and top") << QRect(-400, -300, 900, 600) << large << minimum
                                              << QRect(0, 32, 900, 600);
        // The window is moved, not shrunk: x = 1920 − 900 = 1020 and y = 1200 − 600 = 600, which
        // puts its right and bottom edges on the room's.
        QTest::newRow("off the right and bottom")
            << QRect(1800, 1100, 900, 600) << large << minimum << QRect(1020, 600, 900, 600);
        // x = 1920 − 1320 = 600 pulls the window back onto the room, while y stays because 200 +
        // 882 = 1082 already fits above 1200.
        QTest::newRow("remembered on a removed screen")
            << QRect(3000, 200, 1320, 882) << large << minimum << QRect(600, 200, 1320, 882);
        // The width shrinks to 1280, and x moves to the room's left edge at 1920 because 2000 +
        // 1280 = 3280 would pass 3200. y stays because 100 + 882 = 982 fits in 1024.
        QTest::newRow("second screen to the right")
            << QRect(2000, 100, 1320, 882) << QRect(1920, 0, 1280, 1024) << minimum << QRect(1920, 100, 1280, 882);
        // The minimum wins over the room: 802 × 520 overhangs the 800 × 500 room by 2 and 20
        // pixels, and the top-left corner is pinned to the room's.
        QTest::newRow("room smaller than the minimum: top left stays on screen")
            << QRect(50, 50, 1320, 882) << QRect(0, 32, 800, 500) << minimum << QRect(0, 32, 802, 520);
        QTest::newRow("room offset by a panel") << QRect(0, 0, 1320, 882) << QRect(64, 60, 1216, 900) << minimum
                                                << QRect(64, 60, 1216, 882);
    }
    void fit()
    {
        QFETCH(QRect, wanted);
        QFETCH(QRect, room);
        QFETCH(QSize, minimum);
        QFETCH(QRect, expected);
        const QRect r = WindowPlacement::fit(wanted, room, minimum);
        // The containment check is skipped where the minimum is larger than the room, as in the
        // row whose result overhangs it.
        QCOMPARE(r, expected);
        // Whatever fits lies inside the room.
        if (minimum.width() <= room.width() && minimum.height() <= room.height())
            QVERIFY(room.contains(r));
    }

    void centred_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("room");
        QTest::addColumn<QRect>("expected");
        // x = (1600 − 1320) / 2 = 140 and y = 32 + (968 − 882) / 2 = 75.
        QTest::newRow("room to spare") << QSize(1320, 882) << QRect(0, 32, 1600, 968) << QRect(140, 75, 1320, 882);
        QTest::newRow("small screen") << QSize(1320, 882) << QRect(0, 32, 1000, 668) << QRect(0, 32, 1000, 668);
    }
    void centred()
    {
        QFETCH(QSize, size);
        QFETCH(QRect, room);
        QFETCH(QRect, expected);
        QCOMPARE(WindowPlacement::centred(size, room, QSize(802, 520)), expected);
    }

    // A real window: placed on the (offscreen) primary screen, wholly inside
    // its available area with room for a title bar.
    void placesAWindowInsideTheScreen()
    {
        QWidget window;
        window.setMinimumSize(400, 300);
        const QRect available = window.screen()->availableGeometry();
        // An empty rectangle is passed together with a size 300 pixels beyond the available area
        // in each direction, so the window has to shrink.
        WindowPlacement::place(&window, QRect(), available.size() + QSize(300, 300));
        const QRect room = available.marginsRemoved(WindowPlacement::assumedFrame());
        QVERIFY2(room.contains(QRect(window.pos() + QPoint(WindowPlacement::assumedFrame().left(),
                                                           WindowPlacement::assumedFrame().top()),
                                     window.size())),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(window.x())
                                .arg(window.y())
                                .arg(window.width())
                                .arg(window.height())));
        // The window is shrunk to exactly the room that remains once the assumed frame is taken
        // off, not merely placed inside it.
        QCOMPARE(window.size(), room.size());
    }
};

VELORAN_TEST_MAIN(WindowPlacementTest)
#include "tst_windowplacement.moc"
