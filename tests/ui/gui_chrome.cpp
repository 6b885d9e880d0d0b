// The window chrome together on a real X display: drag bar, animated column,
// partner bar, drawn cursor and the launch splash over all of it. The
// background runs while the window can be seen and stops when it is minimised;
// the splash covers everything until it is dismissed.
#include "support/TestMain.h"

#include "ui/AppInfo.h"
#include "ui/CardView.h"
#include "ui/ChipButton.h"
#include "ui/CursorOverlay.h"
#include "ui/DragBar.h"
#include "ui/LaunchSplash.h"
#include "ui/PartnerBar.h"
#include "ui/PlasmaView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

// A single slot drives every piece of chrome on one shown window, so the checks run in order and
// each depends on the state the previous ones left: running background, splash gone, then
// minimised and restored.
class GuiChrome : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void chromeOnAScreen()
    {
        QWidget root;
        root.resize(1320, 860);
        root.setAttribute(Qt::WA_StyledBackground);
        // The dark Window colour together with auto-fill gives the window an opaque backdrop, so
        // the saved grabs show the chrome against a known colour.
        QPalette dark = root.palette();
        dark.setColor(QPalette::Window, QColor(8, 9, 14));
        root.setPalette(dark);
        root.setAutoFillBackground(true);
        auto* v = new QVBoxLayout(&root);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(0);
        auto* drag = new DragBar;
        v->addWidget(drag);
        auto* middle = new QHBoxLayout;
        auto* left = new QWidget;
        middle->addWidget(left, 1);
        auto* column = new QWidget;
        column->setFixedWidth(400);
        auto* plasma = new PlasmaView(column);
        auto* cardContent = new QLabel("Tools column");
        auto* card = CardView::titled("Section", cardContent, column);
        card->setGeometry(14, 80, 372, 120);
        // The card was created after the plasma view in the same column, so it would stack above
        // it anyway; lowering keeps the plasma behind the card whatever order later children
        // arrive in.
        plasma->lower();
        middle->addWidget(column);
        v->addLayout(middle, 1);
        auto* partners = new PartnerBar;
        v->addWidget(partners);
        auto* cursor = new CursorOverlay(&root);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        // Geometry is set only after the window is exposed, when the layout has sized the column
        // and the root; the plasma fills the column and the cursor overlay covers the whole
        // window.
        plasma->setGeometry(column->rect());
        cursor->setGeometry(root.rect());
        cursor->raise();

        QCOMPARE(drag->height(), DragBar::fixedHeight);
        QCOMPARE(partners->height(), PartnerBar::fixedHeight);
        // Polled rather than checked once, which gives the background time to start after the
        // window appears.
        QTRY_VERIFY(plasma->isRunning());
        int visibleChips = 0;
        for (ChipButton* chip : partners->chips())
            visibleChips += chip->isVisible();
        QVERIFY(visibleChips >= 4);

        QPointer<LaunchSplash> splash = LaunchSplash::present(&root, AppInfo::logo(), 1.0);
        // Waits until the splash has been up for its fade-in plus 0.1 more on the Motion clock, so
        // the grab below catches it fully shown; while the QPointer is null the condition stays
        // false.
        QTRY_VERIFY_WITH_TIMEOUT(splash && splash->shownAt() + LaunchSplash::fadeIn + 0.1 < Motion::now(), 20000);
        root.screen()->grabWindow(root.winId()).save("/tmp/veloran-chrome-splash.png");
        // (600, 400) lies well inside the 1320×860 window; the splash being the child found there
        // shows it covers the chrome.
        QCOMPARE(root.childAt(QPoint(600, 400)), splash.data());
        splash->dismiss();
        QTRY_VERIFY_WITH_TIMEOUT(splash.isNull(), 20000);
        QTRY_VERIFY(plasma->framesDrawn() > 10);
        root.screen()->grabWindow(root.winId()).save("/tmp/veloran-chrome.png");

        root.showMinimized();
        QTRY_VERIFY_WITH_TIMEOUT(!plasma->isRunning(), 20000);
        // Sampled while the background is stopped; after restoring, the clock must not go
        // backwards and must stay less than 5 ahead of this value.
        const double frozen = plasma->driftClock();
        root.showNormal();
        QTRY_VERIFY_WITH_TIMEOUT(plasma->isRunning(), 20000);
        QVERIFY(plasma->driftClock() >= frozen);
        QVERIFY(plasma->driftClock() - frozen < 5);
    }
};

VELORAN_TEST_MAIN(GuiChrome)
#include "gui_chrome.moc"
