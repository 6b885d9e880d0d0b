// The animated background: motes wrap at the edges and shy from the pointer by
// a fixed step, the pointer's reach, clicks passing through, the frame timer
// stopping whenever the view cannot be seen, and partial repaints leaving no
// trace of where the motes were.
#include "support/TestMain.h"

#include "KitPixels.h"

#include "ui/CardView.h"
#include "ui/PlasmaView.h"
#include "ui/Theme.h"

#include <QElapsedTimer>
#include <QPaintEvent>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <cmath>
#include <memory>

namespace {

PlasmaView::Mote still(qreal x, qreal y, qreal dx = 0, qreal dy = 0)
{
    PlasmaView::Mote m;
    m.x = x;
    m.y = y;
    m.dx = dx;
    m.dy = dy;
    return m;
}

} // namespace

class TestPlasma : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void wrap_data()
    {
        QTest::addColumn<qreal>("x");
        QTest::addColumn<qreal>("dx");
        QTest::addColumn<qreal>("y");
        QTest::addColumn<qreal>("dy");
        QTest::addColumn<qreal>("wantX");
        QTest::addColumn<qreal>("wantY");
        const qreal w = 400, h = 300;
        QTest::newRow("leaves left, enters right") << 0.1 << -0.2 << 50.0 << 0.0 << w << 50.0;
        QTest::newRow("leaves right, enters at 0") << w - 0.1 << 0.2 << 50.0 << 0.0 << 0.0 << 50.0;
        QTest::newRow("leaves top, enters bottom") << 10.0 << 0.0 << 0.1 << -0.2 << 10.0 << h;
        QTest::newRow("leaves bottom, enters at 0") << 10.0 << 0.0 << h - 0.1 << 0.2 << 10.0 << 0.0;
        QTest::newRow("inside moves by its step") << 100.0 << 0.2 << 100.0 << -0.15 << 100.2 << 99.85;
        QTest::newRow("exactly on the edge stays") << w - 0.2 << 0.2 << 0.0 << 0.0 << w << 0.0;
    }
    void wrap()
    {
        QFETCH(qreal, x);
        QFETCH(qreal, dx);
        QFETCH(qreal, y);
        QFETCH(qreal, dy);
        QFETCH(qreal, wantX);
        QFETCH(qreal, wantY);
        QList<PlasmaView::Mote> motes { still(x, y, dx, dy) };
        motes[0].phase = 1;
        PlasmaView::stepMotes(motes, QSizeF(400, 300), false, {});
        QVERIFY2(std::abs(motes[0].x - wantX) < 1e-9, qPrintable(QString::number(motes[0].x)));
        QVERIFY2(std::abs(motes[0].y - wantY) < 1e-9, qPrintable(QString::number(motes[0].y)));
        QCOMPARE(motes[0].dx, dx);
        QCOMPARE(motes[0].dy, dy);
        QVERIFY(std::abs(motes[0].phase - 1.06) < 1e-12);
    }

    void push_data()
    {
        QTest::addColumn<qreal>("distance");
        QTest::addColumn<bool>("pointerIn");
        QTest::addColumn<qreal>("moved");
        QTest::newRow("right under the pointer") << 0.005 << true << 0.0;
        QTest::newRow("149 away") << 149.0 << true << 0.6;
        QTest::newRow("10 away") << 10.0 << true << 0.6;
        QTest::newRow("150 away") << 150.0 << true << 0.0;
        QTest::newRow("pointer far from the view") << 10.0 << false << 0.0;
    }
    void push()
    {
        QFETCH(qreal, distance);
        QFETCH(bool, pointerIn);
        QFETCH(qreal, moved);
        // The mote sits on a diagonal from the pointer, so the push has both components.
        const QPointF pointer(200, 150);
        const qreal k = distance / std::sqrt(2.0);
        QList<PlasmaView::Mote> motes { still(200 + k, 150 + k, 0, 0) };
        PlasmaView::stepMotes(motes, QSizeF(400, 300), pointerIn, pointer);
        const qreal newDistance = std::hypot(motes[0].x - pointer.x(), motes[0].y - pointer.y());
        QVERIFY2(std::abs(newDistance - distance - moved) < 1e-9, qPrintable(QString::number(newDistance)));
        // Pushed straight away: still on the same diagonal.
        QVERIFY(std::abs((motes[0].x - pointer.x()) - (motes[0].y - pointer.y())) < 1e-9);
        // The push changes only the position, never the step.
        QCOMPARE(motes[0].dx, 0.0);
        QCOMPARE(motes[0].dy, 0.0);
    }

    void pushedPastTheEdgeWrapsLater()
    {
        QList<PlasmaView::Mote> motes { still(0.3, 100, 0, 0) };
        PlasmaView::stepMotes(motes, QSizeF(400, 300), true, QPointF(10, 100));
        QVERIFY(motes[0].x < 0);
        PlasmaView::stepMotes(motes, QSizeF(400, 300), false, {});
        QCOMPARE(motes[0].x, 400.0);
    }

    void noMotesBeforeLayoutAndNoMotionAtZeroSize()
    {
        PlasmaView view;
        QVERIFY(view.motes().isEmpty());
        QList<PlasmaView::Mote> motes { still(5, 5, 0.2, 0.2) };
        PlasmaView::stepMotes(motes, QSizeF(0, 0), false, {});
        QCOMPARE(motes[0].x, 5.0);
        QCOMPARE(motes[0].phase, 0.0);
        view.resize(0, 0);
        view.setMotes(motes);
        view.tick();
        QCOMPARE(view.motes()[0].x, 5.0);
    }

    void layoutMakesMotesOnce()
    {
        // Laid out and shown, but never on screen: the frame timer stays
        // stopped, so no frame can move a mote between the two layouts, however
        // busy the machine is.
        PlasmaView view;
        view.setAttribute(Qt::WA_DontShowOnScreen);
        view.resize(400, 600);
        view.show();
        QVERIFY(view.isVisible());
        QVERIFY(!view.isRunning());
        QCOMPARE(view.motes().size(), PlasmaView::moteCount);
        const auto first = view.motes();
        for (int i = 0; i < first.size(); ++i) {
            const auto& m = first[i];
            QVERIFY(m.x >= 0 && m.x <= 400 && m.y >= 0 && m.y <= 600);
            QVERIFY(m.dx >= -0.22 && m.dx <= 0.22 && m.dy >= -0.22 && m.dy <= 0.22);
            QVERIFY(m.size >= 0.8 && m.size <= 2.2 && m.alpha >= 0.2 && m.alpha <= 0.55);
            QCOMPARE(m.phase, qreal(i));
        }
        view.resize(200, 300);
        QCoreApplication::processEvents();
        QVERIFY(!view.isRunning());
        QCOMPARE(view.motes().size(), PlasmaView::moteCount);
        for (int i = 0; i < first.size(); ++i) {
            QCOMPARE(view.motes()[i].dx, first[i].dx);
            QCOMPARE(view.motes()[i].phase, first[i].phase);
            // The motes keep their places relative to the view's size.
            QVERIFY(std::abs(view.motes()[i].x - first[i].x / 2) < 1e-9);
            QVERIFY(std::abs(view.motes()[i].y - first[i].y / 2) < 1e-9);
        }
    }

    void clicksReachWhatLiesBeneath()
    {
        QWidget window;
        window.resize(400, 300);
        auto* button = new QPushButton("Beneath", &window);
        button->setGeometry(100, 100, 120, 40);
        auto* plasma = new PlasmaView(&window);
        plasma->setGeometry(window.rect());
        plasma->raise(); // even on top, it must not take the click
        int clicked = 0;
        connect(button, &QPushButton::clicked, [&] { ++clicked; });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 30000));
        QCOMPARE(window.childAt(QPoint(150, 120)), button);
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(150, 120));
        QCOMPARE(clicked, 1);
        QCOMPARE(window.childAt(QPoint(10, 10)), nullptr);
    }

    void stopsWhenItCannotBeSeen()
    {
        QWidget window;
        window.resize(500, 400);
        auto* plasma = new PlasmaView(&window);
        plasma->setGeometry(50, 0, 400, 400);
        // A second view that stays shown: its frames show that time went on.
        auto* witness = new PlasmaView(&window);
        witness->setGeometry(460, 0, 40, 40);
        QVERIFY(!plasma->isRunning());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 30000));
        QTRY_VERIFY_WITH_TIMEOUT(plasma->isRunning(), 30000);
        const int frames = plasma->framesDrawn();
        QTRY_VERIFY_WITH_TIMEOUT(plasma->framesDrawn() > frames + 3, 20000);

        plasma->hide();
        QVERIFY(!plasma->isRunning());
        const double frozen = plasma->driftClock();
        const QList<PlasmaView::Mote> motes = plasma->motes();
        const int hiddenFrames = plasma->framesDrawn();
        QTRY_VERIFY_WITH_TIMEOUT(witness->isRunning(), 30000);
        const int witnessFrames = witness->framesDrawn();
        QTRY_VERIFY_WITH_TIMEOUT(witness->framesDrawn() > witnessFrames + 5, 20000);
        QCOMPARE(plasma->framesDrawn(), hiddenFrames);
        QCOMPARE(plasma->driftClock(), frozen);
        QCOMPARE(plasma->motes()[0].x, motes[0].x);

        QElapsedTimer resumed;
        resumed.start();
        plasma->show();
        QVERIFY(plasma->isRunning());
        // The drift resumes where it was frozen: it has gone on by no more
        // than the time since showing, however long the machine took.
        const double drifted = plasma->driftClock() - frozen;
        QVERIFY(drifted >= 0);
        QVERIFY2(drifted <= resumed.elapsed() / 1000.0 + 0.002, qPrintable(QString::number(drifted)));

        window.hide();
        QVERIFY(!plasma->isRunning());
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(plasma->isRunning(), 30000);

        window.setWindowState(Qt::WindowMinimized);
        QTRY_VERIFY_WITH_TIMEOUT(!plasma->isRunning(), 30000);
        window.setWindowState(Qt::WindowNoState);
        QTRY_VERIFY_WITH_TIMEOUT(plasma->isRunning(), 30000);
    }

    // The aurora and the motes' shyness switch off together once the pointer
    // is more than 80 px outside the view.
    void pointerReach()
    {
        QWidget window;
        window.resize(700, 400);
        auto* plasma = new PlasmaView(&window);
        plasma->setGeometry(300, 0, 400, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 30000));
        QTest::mouseMove(window.windowHandle(), QPoint(300 - 79, 200));
        QTRY_VERIFY_WITH_TIMEOUT(plasma->pointerIsNear(), 30000);
        QCOMPARE(plasma->pointer(), QPointF(-79, 200));
        QCOMPARE(plasma->auroraTargetOpacity(), 1.0);
        QTest::mouseMove(window.windowHandle(), QPoint(300 - 81, 200));
        QTRY_VERIFY_WITH_TIMEOUT(!plasma->pointerIsNear(), 30000);
        QCOMPARE(plasma->auroraTargetOpacity(), 0.0);
    }

    // What the screen shows after many partial repaints equals a fresh full
    // paint of the same state: nothing is left behind where motes and links were.
    void partialRepaintsLeaveNoTrails()
    {
        QWidget window;
        window.resize(400, 500);
        auto* plasma = new PlasmaView(&window);
        plasma->setGeometry(window.rect());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 30000));
        // Big, bright, fast motes so stale pixels would show.
        QList<PlasmaView::Mote> motes;
        for (int i = 0; i < PlasmaView::moteCount; ++i) {
            PlasmaView::Mote m = still(40 + (i % 6) * 60, 40 + (i / 6) * 80, 1.7 * ((i % 3) - 1), 1.3 * ((i % 2) ? 1 : -1));
            m.size = 2.2;
            m.alpha = 0.55;
            m.phase = M_PI / 2;
            motes.append(m);
        }
        plasma->setMotes(motes);
        plasma->update();
        const int start = plasma->framesDrawn();
        QTRY_VERIFY_WITH_TIMEOUT(plasma->framesDrawn() > start + 20, 30000);
        // Mostly partial frames: the orbs' backdrop is rebuilt far less often.
        QVERIFY(plasma->backdropsBuilt() < plasma->framesDrawn());

        // Flush what is pending, then compare without letting another frame run.
        plasma->tick();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        plasma->repaint(QRect()); // no-op paint request keeps the state
        const QImage onScreen = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        const QImage fresh = plasma->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(onScreen.size(), fresh.size());
        int differing = 0;
        for (int y = 0; y < fresh.height(); ++y)
            for (int x = 0; x < fresh.width(); ++x) {
                const QRgb a = onScreen.pixel(x, y), b = fresh.pixel(x, y);
                if (std::abs(qRed(a) - qRed(b)) > 2 || std::abs(qGreen(a) - qGreen(b)) > 2 || std::abs(qBlue(a) - qBlue(b)) > 2)
                    ++differing;
            }
        QVERIFY2(differing == 0, qPrintable(QString("%1 pixels differ").arg(differing)));
        // And something is drawn: the orbs lift the centre above the plain background.
        const QColor c = fresh.pixelColor(200, 250);
        QVERIFY(c.red() > Theme::bg().red() + 4);
    }

    // A rebuilt backdrop reaches the screen block by block: what is shown
    // never lags the latest build by two colour levels or more anywhere.
    void shownBackdropFollowsTheBuilds()
    {
        QWidget window;
        window.resize(400, 500);
        auto* plasma = new PlasmaView(&window);
        plasma->setGeometry(window.rect());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 30000));
        // The aurora follows the pointer, so moving it rebuilds the backdrop.
        QTest::mouseMove(window.windowHandle(), QPoint(100, 100));
        QTRY_VERIFY_WITH_TIMEOUT(plasma->pointerIsNear(), 30000);
        const int built = plasma->backdropsBuilt();
        for (int i = 0; i < 6; ++i) {
            QTest::mouseMove(window.windowHandle(), QPoint(100 + 40 * i, 100 + 50 * i));
            const int before = plasma->backdropsBuilt();
            QTRY_VERIFY_WITH_TIMEOUT(plasma->backdropsBuilt() > before, 30000);
        }
        QVERIFY(plasma->backdropsBuilt() >= built + 6);
        plasma->tick();
        plasma->tick();
        const QImage built_ = plasma->builtBackdrop();
        const QImage shown = plasma->shownBackdrop();
        QCOMPARE(shown.size(), built_.size());
        const int worst = KitPixels::worstLevels(shown, built_);
        QVERIFY2(worst < 2, qPrintable(QString("shown differs by %1 levels").arg(worst)));
        // The aurora did reach the screen: the glow lifts the pointer's spot.
        const QColor under = shown.pixelColor(300, 350);
        QVERIFY(under.red() > Theme::bg().red() + 4);
    }

    void opaqueWidgetsAreNotRepaintedForWhatMovesBeneath_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("repaintedInside");
        QTest::newRow("marked as hiding the backdrop") << "marked" << false;
        QTest::newRow("filling its background with an opaque colour") << "filled" << false;
        QTest::newRow("translucent fill") << "translucent" << true;
    }
    // Motes drifting under a widget that hides the background cause no
    // repaint of it (its edges excepted, where its outline may let some
    // through); a see-through widget is repainted as they move.
    void opaqueWidgetsAreNotRepaintedForWhatMovesBeneath()
    {
        QFETCH(QString, kind);
        QFETCH(bool, repaintedInside);
        QWidget window;
        window.resize(400, 500);
        auto* plasma = new PlasmaView(&window);
        plasma->setGeometry(window.rect());
        auto* cover = new QWidget(&window);
        cover->setGeometry(60, 80, 280, 300);
        if (kind == "marked") {
            cover->setProperty(PlasmaView::hidesBackdropProperty, 8);
        } else {
            QPalette pal = cover->palette();
            pal.setColor(QPalette::Window, kind == "filled" ? QColor(10, 12, 20) : QColor(10, 12, 20, 120));
            cover->setPalette(pal);
            cover->setAutoFillBackground(true);
        }
        // Paints that reach further than its edge strip.
        const QRect inside = cover->rect().adjusted(24, 24, -24, -24);
        int insidePaints = 0;
        struct Counter : QObject {
            QRect inside;
            int* count;
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (e->type() == QEvent::Paint && static_cast<QPaintEvent*>(e)->region().intersects(inside))
                    ++*count;
                return false;
            }
        } counter;
        counter.inside = inside;
        counter.count = &insidePaints;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 30000));
        QTRY_VERIFY_WITH_TIMEOUT(plasma->isRunning(), 30000);
        // Bright motes moving well inside the widget, and linked to each other.
        QList<PlasmaView::Mote> motes;
        for (int i = 0; i < PlasmaView::moteCount; ++i) {
            PlasmaView::Mote m = still(140 + (i % 6) * 24, 170 + (i / 6) * 24, (i % 2) ? 0.2 : -0.2, (i % 3) ? 0.2 : -0.2);
            m.size = 2.2;
            m.alpha = 0.55;
            motes.append(m);
        }
        plasma->setMotes(motes);
        // (The view may paint nothing at all while they move: wait on the motes.)
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(plasma->motes()[0].y - motes[0].y) >= 1, 30000);
        cover->installEventFilter(&counter);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(plasma->motes()[0].y - motes[0].y) >= 5, 30000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        cover->removeEventFilter(&counter);
        if (repaintedInside)
            QVERIFY(insidePaints > 0);
        else
            QCOMPARE(insidePaints, 0);
    }

    // Under a card that lets 15 % through, the backdrop may lag its builds
    // (the lag cannot show through the card); out in the open it never lags
    // by two levels, and what comes out from under the card is up to date as
    // soon as it is painted.
    void backdropUnderACardCatchesUpWhenUncovered()
    {
        QWidget window;
        window.resize(400, 500);
        auto* plasma = new PlasmaView(&window);
        plasma->setGeometry(window.rect());
        auto* card = new CardView(&window);
        card->fill = Theme::withAlpha(Theme::card(), 0.85);
        card->setGeometry(20, 20, 360, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 30000));
        QTest::mouseMove(window.windowHandle(), QPoint(200, 150));
        QTRY_VERIFY_WITH_TIMEOUT(plasma->pointerIsNear(), 30000);
        for (int i = 0; i < 6; ++i) {
            QTest::mouseMove(window.windowHandle(), QPoint(200 + 25 * i, 150 + 40 * i));
            const int before = plasma->backdropsBuilt();
            QTRY_VERIFY_WITH_TIMEOUT(plasma->backdropsBuilt() > before, 30000);
        }
        plasma->tick();
        plasma->tick();
        // Worst lag of the shown backdrop inside and outside `area`.
        auto lag = [&](const QRect& area, bool inside) {
            const QImage built = plasma->builtBackdrop();
            const QImage& shown = plasma->shownBackdrop();
            return KitPixels::worstLevels(shown, built, inside ? QRegion(area) : QRegion(shown.rect()) - area);
        };
        const QRect under = card->geometry().adjusted(16, 16, -16, -16);
        QVERIFY2(lag(card->geometry().adjusted(-8, -8, 8, 8), false) < 2, "lags out in the open");
        QVERIFY2(lag(under, true) < 13, "lags more than a card hides");

        card->hide();
        QTRY_VERIFY_WITH_TIMEOUT(lag(QRect(), false) < 2, 30000);
        // And the screen shows it so: nothing stale was left where the card was.
        plasma->tick();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        const QImage onScreen = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        const QImage fresh = plasma->grab().toImage().convertToFormat(QImage::Format_RGB32);
        int differing = 0;
        for (int y = under.top(); y <= under.bottom(); ++y)
            for (int x = under.left(); x <= under.right(); ++x) {
                const QRgb a = onScreen.pixel(x, y), b = fresh.pixel(x, y);
                if (std::abs(qRed(a) - qRed(b)) > 2 || std::abs(qGreen(a) - qGreen(b)) > 2 || std::abs(qBlue(a) - qBlue(b)) > 2)
                    ++differing;
            }
        QVERIFY2(differing == 0, qPrintable(QString("%1 pixels differ").arg(differing)));
    }

    void coarsened_data()
    {
        QTest::addColumn<QList<QRect>>("pieces");
        QTest::addColumn<int>("most"); // rectangles at most
        QTest::addColumn<int>("least");
        // Two small squares a little apart join; two far apart stay apart
        // (their bounding rectangle would repaint a great deal for nothing).
        QTest::newRow("near") << QList<QRect> { { 0, 0, 16, 16 }, { 24, 0, 16, 16 } } << 1 << 1;
        QTest::newRow("far") << QList<QRect> { { 0, 0, 16, 16 }, { 300, 200, 16, 16 } } << 2 << 2;
        // A staircase of tiles along a diagonal line, one per row.
        QList<QRect> stairs;
        for (int i = 0; i < 10; ++i)
            stairs << QRect(100 + 8 * i, 50 + 8 * i, 16, 8);
        QTest::newRow("staircase") << stairs << 4 << 1;
    }
    void coarsened()
    {
        QFETCH(QList<QRect>, pieces);
        QFETCH(int, most);
        QFETCH(int, least);
        QRegion region;
        for (const QRect& r : pieces)
            region += r;
        const QRegion out = PlasmaView::coarsened(region);
        QVERIFY((region - out).isEmpty());
        QVERIFY2(out.rectCount() <= most && out.rectCount() >= least, qPrintable(QString::number(out.rectCount())));
        qint64 area = 0, needed = 0;
        for (const QRect& r : out)
            area += qint64(r.width()) * r.height();
        for (const QRect& r : region)
            needed += qint64(r.width()) * r.height();
        QVERIFY(area - needed <= qint64(PlasmaView::repaintSlack) * std::max(1, region.rectCount() - out.rectCount()));
    }

    // One repaint of the moving motes covers every dot where it was and where
    // it is, in a few rectangles rather than one per run of tiles.
    void motesAreRepaintedInFewRectangles()
    {
        QWidget window;
        window.resize(800, 600);
        auto* plasma = new PlasmaView(&window);
        plasma->setGeometry(window.rect());
        struct Regions : QObject {
            QRegion painted;
            int paints = 0;
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (e->type() == QEvent::Paint) {
                    painted += static_cast<QPaintEvent*>(e)->region();
                    ++paints;
                }
                return false;
            }
        } regions;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 30000));
        QTRY_VERIFY_WITH_TIMEOUT(plasma->isRunning(), 30000);
        // Spread over the view, moving fast enough to leave their tiles.
        QList<PlasmaView::Mote> motes;
        for (int i = 0; i < PlasmaView::moteCount; ++i) {
            PlasmaView::Mote m = still(60 + (i % 7) * 110, 60 + (i / 7) * 140 + (i % 3) * 20, 2.5, -2.0);
            m.size = 2.2;
            motes.append(m);
        }
        plasma->setMotes(motes);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        const QList<PlasmaView::Mote> before = plasma->motes();
        plasma->installEventFilter(&regions);
        for (int i = plasma->framesPerWake(); i > 0; --i)
            plasma->tick();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        plasma->removeEventFilter(&regions);
        QCOMPARE(regions.paints, 1);
        auto dot = [](const PlasmaView::Mote& m) {
            return QRectF(m.x - m.size - 1, m.y - m.size - 1, 2 * m.size + 2, 2 * m.size + 2).toAlignedRect() & QRect(0, 0, 800, 600);
        };
        for (const PlasmaView::Mote& m : before)
            QVERIFY((QRegion(dot(m)) - regions.painted).isEmpty());
        for (const PlasmaView::Mote& m : plasma->motes())
            QVERIFY((QRegion(dot(m)) - regions.painted).isEmpty());
        QVERIFY2(regions.painted.rectCount() <= 40, qPrintable(QString::number(regions.painted.rectCount())));
    }
};

VELORAN_TEST_MAIN(TestPlasma)
#include "tst_plasma.moc"
