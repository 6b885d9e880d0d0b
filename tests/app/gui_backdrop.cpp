// The tools column's animated background shows through every pane: after the
// background has run on its own for a while, what the screen shows of the
// column equals a fresh rendering of it, under the cards included. A pane whose
// scroll document claims to be opaque while it is see-through fails here: the
// background's own repaints then skip everything under it and the screen keeps
// an old frame there, until some other repaint (the drawn pointer passing by)
// uncovers the newer one in rectangles.
#include "app/MainController.h"
#include "app/ToolTab.h"
#include "fakes/FakeService.h"
#include "fakes/FakeSignIn.h"
#include "support/TestMain.h"
#include "ui/PlasmaView.h"

#include <QDeadlineTimer>
#include <QScreen>
#include <QScrollArea>
#include <QWindow>

#include <memory>

class BackdropTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    std::unique_ptr<FakeSignIn> signIn;

    // Big, bright, fast motes spread over the column, so a stale frame shows.
    static QList<PlasmaView::Mote> brightMotes(QSize size)
    {
        QList<PlasmaView::Mote> motes;
        for (int i = 0; i < PlasmaView::moteCount; ++i) {
            PlasmaView::Mote m;
            m.x = (i % 5 + 0.5) * size.width() / 5;
            m.y = (i / 5 + 0.5) * size.height() / 6;
            m.dx = 1.7 * ((i % 3) - 1);
            m.dy = 1.3 * ((i % 2) ? 1 : -1);
            m.size = 2.2;
            m.alpha = 0.55;
            m.phase = M_PI / 2;
            motes.append(m);
        }
        return motes;
    }

private Q_SLOTS:
    void initTestCase()
    {
        fake = std::make_unique<FakeService>();
        signIn = std::make_unique<FakeSignIn>(*fake);
        qputenv("VELORAN_SERVICE_HOME", signIn->pageURL().toUtf8());
        qputenv("VELORAN_SERVICE_DOMAIN", "127.0.0.1");
        qputenv("VELORAN_API_BASE", fake->origin().toUtf8());
        qputenv("VELORAN_SITE_ORIGIN", fake->origin().toUtf8());
    }

    void columnOnScreenMatchesAFreshRendering()
    {
        MainController controller;
        controller.resize(1320, 860);
        controller.show();
        QVERIFY(QTest::qWaitForWindowExposed(&controller, 30000));
        auto* plasma = controller.findChild<PlasmaView*>();
        QVERIFY(plasma);
        QWidget* column = controller.findChild<QWidget*>(QStringLiteral("toolsColumn"));
        QVERIFY(column);

        int checked = 0;
        for (int i = 0; i < controller.panes().size(); ++i) {
            // A web page's pixels are not the widgets' to compare.
            if (qobject_cast<ToolTab*>(controller.panes().at(i).view))
                continue;
            controller.selectTab(i);
            QTRY_VERIFY_WITH_TIMEOUT(plasma->isRunning(), 30000);
            for (auto* area : column->findChildren<QScrollArea*>()) {
                if (area->isVisible() && area->widget())
                    QVERIFY2(!area->widget()->autoFillBackground(),
                        qPrintable(controller.panes().at(i).title + ": opaque scroll document"));
            }
            plasma->setMotes(brightMotes(plasma->size()));
            const int start = plasma->framesDrawn();
            QTRY_VERIFY_WITH_TIMEOUT(plasma->framesDrawn() > start + 12, 30000);

            // What the screen shows reaches the X server a little after the
            // paint, later still on a busy machine, while the background
            // keeps moving: compare until one look at the screen matches the
            // frame it was taken with. A stale area under an opaque document
            // never catches up, so that fault still fails every look.
            const auto differingNow = [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
                const QPoint at = column->mapTo(&controller, QPoint());
                const QImage onScreen = controller.screen()
                                            ->grabWindow(controller.winId(), at.x(), at.y(), column->width(), column->height())
                                            .toImage()
                                            .convertToFormat(QImage::Format_RGB32);
                const QImage fresh = column->grab().toImage().convertToFormat(QImage::Format_RGB32);
                if (onScreen.size() != fresh.size())
                    return -1;
                int differing = 0;
                for (int y = 0; y < fresh.height(); ++y)
                    for (int x = 0; x < fresh.width(); ++x) {
                        const QRgb a = onScreen.pixel(x, y), b = fresh.pixel(x, y);
                        if (std::abs(qRed(a) - qRed(b)) > 2 || std::abs(qGreen(a) - qGreen(b)) > 2
                            || std::abs(qBlue(a) - qBlue(b)) > 2)
                            ++differing;
                    }
                return differing;
            };
            // One matching look is the answer; QTRY_ would look again after it.
            int differing = differingNow();
            QDeadlineTimer deadline(30000);
            while (differing != 0 && !deadline.hasExpired()) {
                QTest::qWait(50);
                differing = differingNow();
            }
            QVERIFY2(differing == 0,
                qPrintable(QString("%1: %2 pixels differ").arg(controller.panes().at(i).title).arg(differing)));
            ++checked;
        }
        QVERIFY(checked >= 3);
    }
};

VELORAN_TEST_MAIN(BackdropTest)
#include "gui_backdrop.moc"
