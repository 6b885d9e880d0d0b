// The launch splash at high animation speed: it stays its minimum, leaves by
// itself after its maximum wait, only the first dismiss counts, clicks never
// reach what lies beneath, an animated background beneath is held still while
// the splash hides it, and reduce-motion drops the card's movements.
#include "support/TestMain.h"

#include "platform/Settings.h"
#include "ui/AppInfo.h"
#include "ui/LaunchSplash.h"
#include "ui/PlasmaView.h"
#include "ui/Tween.h"

#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTemporaryDir>
#include <QWindow>

#include <memory>

namespace {

struct Rig {
    std::unique_ptr<QWidget> window;
    QPushButton* button = nullptr;
    int clicks = 0;
};

std::unique_ptr<Rig> makeRig()
{
    auto r = std::make_unique<Rig>();
    r->window = std::make_unique<QWidget>();
    r->window->resize(800, 600);
    r->button = new QPushButton("Beneath", r->window.get());
    r->button->setGeometry(20, 20, 140, 40);
    QObject::connect(r->button, &QPushButton::clicked, [rig = r.get()] { ++rig->clicks; });
    r->window->show();
    return r;
}

// Records when the splash finished.
struct Watch {
    int finished = 0;
    double finishedAt = -1;
    double leaveStartedAt = -1;
    double shownAt = -1;
    void attach(LaunchSplash* s)
    {
        QObject::connect(s, &LaunchSplash::finished, [this, s] {
            ++finished;
            finishedAt = Motion::now();
            leaveStartedAt = s->leaveStartedAt();
            shownAt = s->shownAt();
        });
    }
};

// Counts the paint events a widget gets.
// Counts the paint events a widget gets, and those it gets while `cover`
// is up.
struct PaintCount : QObject {
    int paints = 0;
    int paintsUnderCover = 0;
    QPointer<QWidget> cover;
    explicit PaintCount(QWidget* w) { w->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) {
            ++paints;
            if (cover && cover->isVisible())
                ++paintsUnderCover;
        }
        return false;
    }
};

} // namespace

class TestSplash : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { Settings::remove(LaunchSplash::reduceMotionKey()); }

    void staysItsMinimum()
    {
        auto r = makeRig();
        QVERIFY(QTest::qWaitForWindowExposed(r->window.get()));
        const double speed = 0.2;
        QPointer<LaunchSplash> splash = LaunchSplash::present(r->window.get(), AppInfo::logo(), speed);
        Watch watch;
        watch.attach(splash);
        splash->dismiss(); // the page loaded at once
        QVERIFY(splash->isLeaving());
        QCOMPARE(splash->leaveStartedAt(), -1.0);
        QTRY_VERIFY_WITH_TIMEOUT(splash.isNull(), 20000);
        QCOMPARE(watch.finished, 1);
        QVERIFY2(watch.leaveStartedAt - watch.shownAt >= speed * LaunchSplash::minShow - 0.002,
            qPrintable(QString::number(watch.leaveStartedAt - watch.shownAt)));
        QVERIFY(watch.finishedAt - watch.leaveStartedAt >= speed * LaunchSplash::fadeOut - 0.002);
    }

    void lateDismissLeavesAtOnce()
    {
        auto r = makeRig();
        const double speed = 0.2;
        QPointer<LaunchSplash> splash = LaunchSplash::present(r->window.get(), AppInfo::logo(), speed);
        const double shown = splash->shownAt();
        QTRY_VERIFY(Motion::now() - shown > speed * LaunchSplash::minShow + 0.02);
        QVERIFY(!splash.isNull());
        QVERIFY(!splash->isLeaving());
        splash->dismiss();
        QVERIFY(splash->leaveStartedAt() >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(splash.isNull(), 20000);
    }

    void leavesAfterItsMaximumWait()
    {
        auto r = makeRig();
        const double speed = 0.05;
        QPointer<LaunchSplash> splash = LaunchSplash::present(r->window.get(), AppInfo::logo(), speed);
        Watch watch;
        watch.attach(splash);
        QTRY_VERIFY_WITH_TIMEOUT(splash.isNull(), 30000);
        QCOMPARE(watch.finished, 1);
        QVERIFY2(watch.leaveStartedAt - watch.shownAt >= speed * LaunchSplash::maxWait - 0.002,
            qPrintable(QString::number(watch.leaveStartedAt - watch.shownAt)));
    }

    void onlyTheFirstDismissCounts()
    {
        auto r = makeRig();
        const double speed = 0.2;
        QPointer<LaunchSplash> splash = LaunchSplash::present(r->window.get(), AppInfo::logo(), speed);
        Watch watch;
        watch.attach(splash);
        QTRY_VERIFY(Motion::now() - splash->shownAt() > speed * LaunchSplash::minShow + 0.02);
        QVERIFY(!splash.isNull());
        splash->dismiss();
        const double first = splash->leaveStartedAt();
        QVERIFY(first >= 0);
        splash->dismiss(); // the safety net after the page load, or the reverse
        QCOMPARE(splash->leaveStartedAt(), first);
        QCOMPARE(splash->cardAnimations().count("drift"), 1);
        // Dismissing from the last moment of its life does nothing either.
        QObject::connect(splash, &LaunchSplash::finished, splash, [&] {
            splash->dismiss();
            QCOMPARE(splash->leaveStartedAt(), first);
        });
        QTRY_VERIFY_WITH_TIMEOUT(splash.isNull(), 20000);
        QCOMPARE(watch.finished, 1);
        QCOMPARE(watch.leaveStartedAt, first);
    }

    void swallowsEveryClick()
    {
        auto r = makeRig();
        QVERIFY(QTest::qWaitForWindowExposed(r->window.get()));
        const QPoint onButton = r->button->geometry().center();
        QPointer<LaunchSplash> splash = LaunchSplash::present(r->window.get(), AppInfo::logo(), 0.05);
        QCOMPARE(r->window->childAt(onButton), splash.data());
        QTest::mouseClick(r->window->windowHandle(), Qt::LeftButton, {}, onButton);
        QTest::mouseDClick(r->window->windowHandle(), Qt::LeftButton, {}, onButton);
        QTest::mouseClick(r->window->windowHandle(), Qt::LeftButton, {}, QPoint(790, 590));
        QCOMPARE(r->clicks, 0);
        // It follows the window's size, so no edge is left uncovered.
        r->window->resize(1000, 700);
        QTRY_COMPARE(splash->geometry(), r->window->rect());
        QTest::mouseClick(r->window->windowHandle(), Qt::LeftButton, {}, QPoint(990, 690));
        QCOMPARE(r->clicks, 0);
        splash->dismiss();
        QTRY_VERIFY_WITH_TIMEOUT(splash.isNull(), 20000);
        QTest::mouseClick(r->window->windowHandle(), Qt::LeftButton, {}, onButton);
        QCOMPARE(r->clicks, 1);
    }

    // Until it leaves, the splash's glass hides everything beneath, so
    // nothing beneath is painted (the launch's first frame and the service
    // page loading under it cost nothing); on the way out it shows through.
    void paintsNothingBeneathUntilItLeaves()
    {
        auto r = makeRig();
        QVERIFY(QTest::qWaitForWindowExposed(r->window.get()));
        PaintCount beneath(r->button);
        QPointer<LaunchSplash> splash = LaunchSplash::present(r->window.get(), AppInfo::logo(), 0.05);
        PaintCount covering(splash.data());
        QTRY_VERIFY(covering.paints > 0);

        // The window repaints both: only the splash is painted.
        beneath.paints = 0;
        const int before = covering.paints;
        r->button->update();
        splash->update();
        QTRY_VERIFY(covering.paints > before);
        QCOMPARE(beneath.paints, 0);

        // Once it has been up its minimum, dismissing starts the way out at
        // once; the next frame paints what lies beneath, under the splash.
        QTRY_VERIFY_WITH_TIMEOUT(Motion::now() - splash->shownAt() > splash->speed() * LaunchSplash::minShow + 0.02, 20000);
        beneath.cover = splash.data();
        r->button->update();
        splash->dismiss();
        QVERIFY(splash->leaveStartedAt() >= 0);
        QTRY_VERIFY(beneath.paintsUnderCover > 0);
        QTRY_VERIFY_WITH_TIMEOUT(splash.isNull(), 20000);
    }

    // An animated background beneath is held still while the glass hides it
    // (no frames drawn, its drift clock frozen) and runs again as soon as the
    // way out lets it show through.
    void holdsTheBackgroundStillUntilItLeaves()
    {
        auto r = makeRig();
        auto* plasma = new PlasmaView(r->window.get());
        plasma->setGeometry(r->window->rect());
        plasma->lower();
        plasma->show();
        QVERIFY(QTest::qWaitForWindowExposed(r->window.get()));
        QTRY_VERIFY(plasma->isRunning());
        QTRY_VERIFY(plasma->framesDrawn() > 0);

        QPointer<LaunchSplash> splash = LaunchSplash::present(r->window.get(), AppInfo::logo(), 0.05);
        QVERIFY(plasma->isHeld());
        QVERIFY(!plasma->isRunning());
        const double clock = plasma->driftClock();
        const int frames = plasma->framesDrawn();
        PaintCount covering(splash.data());
        QTRY_VERIFY(covering.paints > 0);
        QCOMPARE(plasma->driftClock(), clock);
        QCOMPARE(plasma->framesDrawn(), frames);

        QTRY_VERIFY_WITH_TIMEOUT(Motion::now() - splash->shownAt() > splash->speed() * LaunchSplash::minShow + 0.02, 20000);
        splash->dismiss();
        QVERIFY(splash->leaveStartedAt() >= 0);
        QVERIFY(!plasma->isHeld());
        QVERIFY(plasma->isRunning());
        QTRY_VERIFY(plasma->framesDrawn() > frames);
        QTRY_VERIFY_WITH_TIMEOUT(splash.isNull(), 20000);
        QVERIFY(plasma->isRunning());
    }

    void reduceMotion_data()
    {
        QTest::addColumn<bool>("reduce");
        QTest::addColumn<QStringList>("animations");
        QTest::newRow("full motion") << false << QStringList { "grow", "appear", "drift", "lift" };
        QTest::newRow("reduced motion") << true << QStringList { "appear" };
    }
    void reduceMotion()
    {
        QFETCH(bool, reduce);
        QFETCH(QStringList, animations);
        Settings::setValue(LaunchSplash::reduceMotionKey(), reduce);
        QCOMPARE(LaunchSplash::reduceMotion(), reduce);
        auto r = makeRig();
        const double speed = 0.05;
        QPointer<LaunchSplash> splash = LaunchSplash::present(r->window.get(), AppInfo::logo(), speed);
        Watch watch;
        watch.attach(splash);
        splash->dismiss();
        QTRY_VERIFY_WITH_TIMEOUT(splash.isNull() || splash->leaveStartedAt() >= 0, 20000);
        const QStringList seen = splash ? splash->cardAnimations() : animations;
        QCOMPARE(seen, animations);
        QTRY_VERIFY_WITH_TIMEOUT(splash.isNull(), 20000);
        // Either way the whole splash fades out over its fade-out time.
        QVERIFY(watch.finishedAt - watch.leaveStartedAt >= speed * LaunchSplash::fadeOut - 0.002);
    }

    void showsTheLogoOnItsCard()
    {
        auto r = makeRig();
        QVERIFY(QTest::qWaitForWindowExposed(r->window.get()));
        QPointer<LaunchSplash> splash = LaunchSplash::present(r->window.get(), AppInfo::logo(), 1.0);
        const QPoint c = r->window->rect().center();
        QImage last;
        auto settled = [&] {
            if (Motion::now() < splash->shownAt() + LaunchSplash::fadeIn + 0.05)
                return false;
            last = r->window->grab().toImage();
            // The logo's white mark lies at the middle of the card once it is fully there.
            const QColor mark = last.pixelColor(c + QPoint(0, 60));
            return mark.red() > 235 && mark.green() > 235 && mark.blue() > 230;
        };
        if (!QTest::qWaitFor(settled, 20000)) {
            // The last grab is kept for a look, in a folder of this run's own.
            QTemporaryDir kept(QDir::tempPath() + "/tst_splash-XXXXXX");
            kept.setAutoRemove(false);
            last.save(kept.filePath("splash.png"));
            QFAIL(qPrintable("the logo never settled on the card; the last grab is " + kept.filePath("splash.png")));
        }
        const QImage shot = r->window->grab().toImage();
        // The logo's warm gradient fills the card's middle; the veil darkens the rest.
        const QColor middle = shot.pixelColor(c + QPoint(-100, 100));
        QVERIFY2(middle.red() > 150 && middle.blue() < 120, qPrintable(middle.name()));
        const QColor veil = shot.pixelColor(QPoint(5, 300));
        QVERIFY2(veil.lightness() < 70, qPrintable(veil.name()));
        splash->dismiss();
        QTRY_VERIFY_WITH_TIMEOUT(splash.isNull(), 20000);
    }

    void versionAndLogo_data()
    {
        QTest::addColumn<QString>("shortVersion");
        QTest::addColumn<QString>("shown");
        QTest::newRow("none") << "" << "dev";
        QTest::newRow("blank") << "  " << "dev";
        QTest::newRow("release") << "1.4.2" << "v1.4.2";
    }
    void versionAndLogo()
    {
        QFETCH(QString, shortVersion);
        QFETCH(QString, shown);
        QCOMPARE(AppInfo::displayVersion(shortVersion), shown);
        QCOMPARE(AppInfo::version(), AppInfo::displayVersion(QString::fromUtf8(VELORAN_VERSION)));
        // The logo is compiled into the program.
        QVERIFY(!AppInfo::logo().isNull());
        QCOMPARE(AppInfo::logo().size(), QSize(512, 512));
    }

    // The window icon's pictures: the logo scaled down smoothly to the sizes
    // desktops show, made once on whichever thread asks first.
    void iconImagesAreTheLogoScaledDown()
    {
        QList<QImage> fromThread;
        QThread* thread = QThread::create([&fromThread] { fromThread = AppInfo::iconImages(); });
        thread->start();
        QVERIFY(thread->wait(120000));
        delete thread;
        const QList<QImage>& images = AppInfo::iconImages();
        QList<int> sides;
        for (const QImage& image : images) {
            QCOMPARE(image.width(), image.height());
            sides << image.width();
        }
        QCOMPARE(sides, QList<int>({ 16, 24, 32, 48, 64, 128, 256 }));
        QCOMPARE(fromThread.size(), images.size());
        QCOMPARE(fromThread.last(), images.last());
        // Each is the logo as smooth scaling makes it.
        const QImage expected = AppInfo::logo().scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QCOMPARE(images.at(2), expected);
    }

    void missingLogoFallsBackToTheIcon()
    {
        QCOMPARE(AppInfo::loadLogo(":/no-such-logo.png"), QImage());
        QPixmap icon(64, 64);
        icon.fill(Qt::red);
        QGuiApplication::setWindowIcon(QIcon(icon));
        const QImage fallback = AppInfo::loadLogo(":/no-such-logo.png");
        QCOMPARE(fallback.size(), QSize(64, 64));
        QCOMPARE(fallback.pixelColor(10, 10), QColor(Qt::red));
        QGuiApplication::setWindowIcon(QIcon());
    }
};

VELORAN_TEST_MAIN(TestSplash)
#include "tst_splash.moc"
