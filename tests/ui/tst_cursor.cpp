// The drawn cursor: the system pointer's hide count stays balanced through
// every transition, the watchdog gives the pointer back, the ring's three
// looks, and right clicks leaving no ripple.
#include "support/TestMain.h"

#include "platform/Settings.h"
#include "ui/CursorOverlay.h"
#include "ui/PlasmaView.h"
#include "ui/Theme.h"

#include <QCursor>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QWindow>

#include <functional>
#include <memory>

namespace {

// Owns the window through a unique_ptr, so it is destroyed when the Rig goes out of scope. The
// button and list are its children and are freed with it. The overlay sits in a QPointer, so it
// reads null once it is deleted, whether by the "destroy" row or with its window.
struct Rig {
    std::unique_ptr<QWidget> window;
    QPushButton* button = nullptr;
    QListWidget* list = nullptr;
    QPointer<CursorOverlay> overlay;
};

// A window with a button, a list and an empty area, the overlay over its
// left `overlayWidth` pixels (all of it by default).
Rig makeRig(int overlayWidth = 600)
{
    Rig r;
    r.window = std::make_unique<QWidget>();
    r.window->resize(600, 400);
    r.button = new QPushButton("Press", r.window.get());
    r.button->setGeometry(40, 40, 140, 32);
    r.list = new QListWidget(r.window.get());
    r.list->addItems({ "one", "two", "three" });
    r.list->setGeometry(40, 200, 200, 120);
    // The overlay is created after the button and list and then raised, so it stacks above both.
    // With a width of 300, the window's right half lies outside it.
    r.overlay = new CursorOverlay(r.window.get());
    r.overlay->setGeometry(0, 0, overlayWidth, 400);
    r.overlay->raise();
    // Activation is asynchronous; every caller still waits for it with qWaitForWindowActive before
    // moving the pointer.
    r.window->show();
    r.window->activateWindow();
    return r;
}

// Sets both the real pointer position (in global coordinates) and a synthetic move on the window
// handle, so code that reads QCursor::pos() and code that handles mouse events see the same spot.
void moveTo(QWidget* window, QPoint p)
{
    QCursor::setPos(window->mapToGlobal(p));
    QTest::mouseMove(window->windowHandle(), p);
}

// True only when an override cursor exists and it is blank; with no override at all it returns
// false.
bool overrideIsBlank()
{
    const QCursor* c = QGuiApplication::overrideCursor();
    return c && c->shape() == Qt::BlankCursor;
}

// (400, 120) is right of the button (x 40 to 179) and above the list (y 200 to 319), so it is over
// the overlay but over no child control.
const QPoint emptySpot(400, 120);

// Generous: a busy machine may take its time to hand over activation.
constexpr int activeTimeoutMs = 30000;

} // namespace

class TestCursor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs after every test function and every data row. Removing the key first makes the next
    // test start from the stored default, which the "absent" row shows reads as enabled. The two
    // checks then fail any test that leaves a hide or an override behind.
    void cleanup()
    {
        Settings::remove(CursorOverlay::defaultsKey());
        // Every test leaves the application without a hidden pointer.
        QCOMPARE(CursorOverlay::systemCursorHides(), 0);
        QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    }

    // Only a stored bool false turns the cursor off; an absent key or a value that is not a bool
    // both read as enabled.
    void setting_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("absent") << QVariant() << true;
        QTest::newRow("false") << QVariant(false) << false;
        QTest::newRow("true") << QVariant(true) << true;
        QTest::newRow("not a Bool") << QVariant(QStringLiteral("sometimes")) << true;
    }
    void setting()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, enabled);
        if (stored.isValid())
            Settings::setValue(CursorOverlay::defaultsKey(), stored);
        else
            Settings::remove(CursorOverlay::defaultsKey());
        QCOMPARE(CursorOverlay::enabledSetting(), enabled);
    }

    // The setting is written before the rig exists, so the overlay starts switched off. Moves and
    // a left click must then neither hide the pointer, mark it inside, nor start a ripple.
    void offNeverHides()
    {
        CursorOverlay::setEnabledSetting(false);
        Rig r = makeRig();
        QVERIFY(QTest::qWaitForWindowActive(r.window.get(), activeTimeoutMs));
        for (int i = 0; i < 5; ++i)
            moveTo(r.window.get(), emptySpot + QPoint(i * 7, i));
        QTest::mouseClick(r.window->windowHandle(), Qt::LeftButton, {}, emptySpot);
        QCOMPARE(CursorOverlay::systemCursorHides(), 0);
        QVERIFY(!r.overlay->isInside());
        QCOMPARE(r.overlay->ripplesStarted(), 0);
    }

    // Each transition gives the pointer back at once; coming back hides it
    // exactly once, however often it happens.
    void balanced_data()
    {
        // Each tag names the transition string that balanced() matches on.
        QTest::addColumn<QString>("transition");
        QTest::newRow("leave window") << "leave";
        QTest::newRow("menu popup") << "popup";
        QTest::newRow("window deactivated") << "deactivate";
        QTest::newRow("application inactive") << "appInactive";
        QTest::newRow("event for another window") << "otherWindow";
        QTest::newRow("switched off") << "disable";
        QTest::newRow("overlay hidden") << "hide";
        QTest::newRow("overlay destroyed") << "destroy";
    }
    // Repeats enter-then-transition three times, so a hide that is not undone would show up as a
    // count of 2 or 3 rather than 1.
    void balanced()
    {
        QFETCH(QString, transition);
        Rig r = makeRig();
        QVERIFY(QTest::qWaitForWindowActive(r.window.get(), activeTimeoutMs));
        // The other window is placed at x 900, clear of the 600-wide rig window. Showing it can
        // take activation, so the rig window is activated and awaited again.
        QWidget other;
        other.resize(200, 200);
        other.move(900, 100);
        other.show();
        r.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(r.window.get(), activeTimeoutMs));

        for (int round = 0; round < 3; ++round) {
            // Four moves into the overlay must still leave exactly one hide; repeated moves never
            // stack hides.
            for (int i = 0; i < 4; ++i)
                moveTo(r.window.get(), emptySpot + QPoint(i * 5, 0));
            QCOMPARE(CursorOverlay::systemCursorHides(), 1);
            QVERIFY(overrideIsBlank());
            QVERIFY(r.overlay->isInside());
            QVERIFY(r.overlay->guardianRunning());

            if (transition == "leave") {
                // The Leave event goes straight to the QWindow, with no real pointer movement
                // behind it.
                QEvent leave(QEvent::Leave);
                QCoreApplication::sendEvent(r.window->windowHandle(), &leave);
            } else if (transition == "popup") {
                QMenu menu;
                menu.addAction("Item");
                menu.popup(r.window->mapToGlobal(emptySpot));
                // The count must drop to 0 while the popup is showing, not only after it closes.
                QTRY_VERIFY_WITH_TIMEOUT(menu.isVisible(), 30000);
                QCOMPARE(CursorOverlay::systemCursorHides(), 0);
                menu.close();
                // Closing the menu with the pointer over the overlay takes it back.
                // (The offscreen platform may hand activation to the closed
                // menu; a real desktop keeps the window active.)
                QTRY_VERIFY_WITH_TIMEOUT(!menu.isVisible(), 30000);
                // The lambda is called on every retry. It re-activates the rig window each time
                // until the overlay hides the pointer again.
                QTRY_VERIFY_WITH_TIMEOUT(([&] {
                    if (!r.window->isActiveWindow())
                        r.window->activateWindow();
                    return CursorOverlay::systemCursorHides() == 1;
                })(),
                    30000);
                // A further move after the menu must not add a second hide. The Leave then brings
                // the count to 0 for the shared checks at the end of the round.
                moveTo(r.window.get(), emptySpot);
                QCOMPARE(CursorOverlay::systemCursorHides(), 1);
                QEvent leave(QEvent::Leave);
                QCoreApplication::sendEvent(r.window->windowHandle(), &leave);
            } else if (transition == "deactivate") {
                // Switching activation twice checks both the give-back and the re-hide once the
                // window returns. The round ends with the rig window active, so the next round's
                // moves hide again.
                other.activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(&other, activeTimeoutMs));
                QCOMPARE(CursorOverlay::systemCursorHides(), 0);
                r.window->activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(r.window.get(), activeTimeoutMs));
                QTRY_COMPARE_WITH_TIMEOUT(CursorOverlay::systemCursorHides(), 1, 30000);
                other.activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(&other, activeTimeoutMs));
                QCOMPARE(CursorOverlay::systemCursorHides(), 0);
                r.window->activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(r.window.get(), activeTimeoutMs));
                QEvent leave(QEvent::Leave);
                QCoreApplication::sendEvent(r.window->windowHandle(), &leave);
            } else if (transition == "appInactive") {
                // The state signals are emitted directly, with no real change of application
                // state. The round ends on an emitted Inactive, yet the next round's moves still
                // expect one hide.
                Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
                QCOMPARE(CursorOverlay::systemCursorHides(), 0);
                Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
                QCOMPARE(CursorOverlay::systemCursorHides(), 1);
                Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
            } else if (transition == "otherWindow") {
                // Only a move delivered to the other window, with no Leave on the rig window, must
                // give the pointer back.
                QTest::mouseMove(other.windowHandle(), QPoint(50, 50));
            } else if (transition == "disable") {
                r.overlay->setCursorEnabled(false);
                QVERIFY(!CursorOverlay::enabledSetting());
                moveTo(r.window.get(), emptySpot);
                QCOMPARE(CursorOverlay::systemCursorHides(), 0);
                r.overlay->setCursorEnabled(true);
                QCOMPARE(CursorOverlay::systemCursorHides(), 1);
                r.overlay->setCursorEnabled(false);
            } else if (transition == "hide") {
                // While hidden, the overlay gives the pointer back and ignores moves. It is shown
                // and raised again so the next round can use it.
                r.overlay->hide();
                QCOMPARE(CursorOverlay::systemCursorHides(), 0);
                moveTo(r.window.get(), emptySpot);
                QCOMPARE(CursorOverlay::systemCursorHides(), 0);
                r.overlay->show();
                r.overlay->raise();
            } else if (transition == "destroy") {
                // Deleted through the QPointer, so r.overlay becomes null. The early return skips
                // the shared checks below, which dereference it; cleanup still checks the count.
                delete r.overlay.data();
                QCOMPARE(CursorOverlay::systemCursorHides(), 0);
                QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
                moveTo(r.window.get(), emptySpot);
                QCOMPARE(CursorOverlay::systemCursorHides(), 0);
                return;
            }
            // Shared end-of-round checks: no hide, no override cursor and no watchdog, whatever
            // the transition.
            QCOMPARE(CursorOverlay::systemCursorHides(), 0);
            QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
            QVERIFY(!r.overlay->guardianRunning());
            if (transition == "disable")
                r.overlay->setCursorEnabled(true);
        }
    }

    // Two overlays (main and settings window) share the one override cursor.
    void twoOverlaysShareOneOverride()
    {
        // The hide count is shared by all overlays. Activating b gives back a's hide, and a move
        // into b hides once. Resetting b's window destroys its overlay and must leave no override,
        // even though a still exists.
        Rig a = makeRig();
        QVERIFY(QTest::qWaitForWindowActive(a.window.get(), activeTimeoutMs));
        moveTo(a.window.get(), emptySpot);
        QCOMPARE(CursorOverlay::systemCursorHides(), 1);
        Rig b = makeRig();
        // Moved to x 700 so b does not cover a, which sits at the default position.
        b.window->move(700, 0);
        b.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(b.window.get(), activeTimeoutMs));
        QCOMPARE(CursorOverlay::systemCursorHides(), 0);
        moveTo(b.window.get(), emptySpot);
        QCOMPARE(CursorOverlay::systemCursorHides(), 1);
        QVERIFY(overrideIsBlank());
        b.window.reset();
        QCOMPARE(CursorOverlay::systemCursorHides(), 0);
        QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    }

    // Switched off through another window's overlay (a shortcut, no menu):
    // the watchdog notices and gives the pointer back.
    void switchedOffElsewhere()
    {
        Rig r = makeRig();
        QVERIFY(QTest::qWaitForWindowActive(r.window.get(), activeTimeoutMs));
        // Never shown and parented to nothing; it only changes the shared setting. The rig's
        // overlay gets no event about it, so the test waits for the watchdog. Later moves then
        // stay unhidden, and cleanup removes the key.
        CursorOverlay elsewhere;
        moveTo(r.window.get(), emptySpot);
        QCOMPARE(CursorOverlay::systemCursorHides(), 1);
        elsewhere.setCursorEnabled(false);
        QTRY_COMPARE_WITH_TIMEOUT(CursorOverlay::systemCursorHides(), 0, 30000);
        moveTo(r.window.get(), emptySpot + QPoint(3, 3));
        QCOMPARE(CursorOverlay::systemCursorHides(), 0);
    }

    // The pointer leaves the overlay without any event saying so.
    void guardianGivesThePointerBack()
    {
        // The overlay covers only x 0 to 299. The pointer is then placed at (500, 150) with setPos
        // alone, sending no mouse event, so only the watchdog can notice that it left.
        Rig r = makeRig(300);
        QVERIFY(QTest::qWaitForWindowActive(r.window.get(), activeTimeoutMs));
        moveTo(r.window.get(), QPoint(150, 150));
        QCOMPARE(CursorOverlay::systemCursorHides(), 1);
        QCursor::setPos(r.window->mapToGlobal(QPoint(500, 150)));
        QTRY_COMPARE_WITH_TIMEOUT(CursorOverlay::systemCursorHides(), 0, 30000);
        QVERIFY(!r.overlay->isInside());
        QCOMPARE(r.overlay->pointerOpacity(), 0.0);
        QVERIFY(!r.overlay->guardianRunning());
    }

    // Over a button or a list row, the ring grows to 48 with the full accent border and a 5-px
    // white dot. A press shrinks the ring to 22 and turns it gold wherever it is. The dot keeps
    // the look set by what lies under it.
    void looks_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("press");
        QTest::addColumn<qreal>("ring");
        QTest::addColumn<QColor>("border");
        QTest::addColumn<qreal>("dot");
        QTest::addColumn<QColor>("dotColour");
        const QColor accent = Theme::accent();
        const QColor gold = PlasmaView::gold();
        QTest::newRow("normal") << "empty" << false << 32.0 << Theme::withAlpha(accent, 0.55) << 7.0 << accent;
        QTest::newRow("over button") << "button" << false << 48.0 << accent << 5.0 << QColor(Qt::white);
        QTest::newRow("over list row") << "list" << false << 48.0 << accent << 5.0 << QColor(Qt::white);
        QTest::newRow("pressed") << "empty" << true << 22.0 << gold << 7.0 << gold;
        QTest::newRow("pressed on button") << "button" << true << 22.0 << gold << 5.0 << QColor(Qt::white);
    }
    void looks()
    {
        QFETCH(QString, where);
        QFETCH(bool, press);
        QFETCH(qreal, ring);
        QFETCH(QColor, border);
        QFETCH(qreal, dot);
        QFETCH(QColor, dotColour);
        Rig r = makeRig();
        QVERIFY(QTest::qWaitForWindowActive(r.window.get(), activeTimeoutMs));
        // For the list this is (70, 212): 30 px in from its left edge and 12 px below its top.
        const QPoint p = where == "button" ? r.button->geometry().center()
            : where == "list"              ? r.list->geometry().topLeft() + QPoint(30, 12)
                                           : emptySpot;
        moveTo(r.window.get(), p);
        if (press)
            QTest::mousePress(r.window->windowHandle(), Qt::LeftButton, {}, p);
        QCOMPARE(r.overlay->ringSize(), ring);
        QCOMPARE(r.overlay->ringBorder(), border);
        QCOMPARE(r.overlay->dotSize(), dot);
        QCOMPARE(r.overlay->dotColour(), dotColour);
        if (press) {
            QTest::mouseRelease(r.window->windowHandle(), Qt::LeftButton, {}, p);
            // Release puts the ring back to its size for that spot: 32 over empty space, 48 over
            // the button.
            QCOMPARE(r.overlay->ringSize(), where == "empty" ? 32.0 : 48.0);
        }
        // Sends Leave so the pointer is given back before cleanup checks the count.
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(r.window->windowHandle(), &leave);
    }

    // A right click over the button starts no ripple, leaves no pressed state and keeps the hover
    // ring at 48. A left click reaches the button through the overlay and starts exactly one
    // ripple.
    void clicksPassThroughAndRightClicksDoNotRipple()
    {
        Rig r = makeRig();
        QVERIFY(QTest::qWaitForWindowActive(r.window.get(), activeTimeoutMs));
        int clicked = 0;
        connect(r.button, &QPushButton::clicked, [&] { ++clicked; });
        const QPoint p = r.button->geometry().center();
        moveTo(r.window.get(), p);
        QTest::mouseClick(r.window->windowHandle(), Qt::RightButton, {}, p);
        QCOMPARE(r.overlay->ripplesStarted(), 0);
        QVERIFY(!r.overlay->isPressed());
        QCOMPARE(r.overlay->ringSize(), 48.0);
        QTest::mouseClick(r.window->windowHandle(), Qt::LeftButton, {}, p);
        QCOMPARE(clicked, 1);
        QCOMPARE(r.overlay->ripplesStarted(), 1);
        QVERIFY(!r.overlay->isPressed());
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(r.window->windowHandle(), &leave);
    }

    void drawnPointerShows()
    {
        Rig r = makeRig();
        QVERIFY(QTest::qWaitForWindowActive(r.window.get(), activeTimeoutMs));
        moveTo(r.window.get(), emptySpot);
        // Opacity reads 1.0 at once, but the drawn pixels can lag behind the fade-in, so the grab
        // below is retried.
        QCOMPARE(r.overlay->pointerOpacity(), 1.0);
        // The dot is drawn in the accent colour right at the pointer once it has faded in.
        auto dotShown = [&] {
            const QImage shot = r.window->grab().toImage();
            const QColor centre = shot.pixelColor(emptySpot);
            // A red-over-200, green-under-140 threshold on the pixel right under the pointer
            // stands in for the accent colour.
            return centre.red() > 200 && centre.green() < 140;
        };
        QTRY_VERIFY_WITH_TIMEOUT(dotShown(), 30000);

        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(r.window->windowHandle(), &leave);
    }
};

VELORAN_TEST_MAIN(TestCursor)
#include "tst_cursor.moc"
