// The DJ pane's two drawn views: the turntable's record picture (its size
// rules and what is drawn where), the tone arm's geometry for any progress,
// the spin, spin-down and arm animations (one spin however often start() is
// called, nothing from stop() when idle, nothing ticking while hidden), the
// click; and the set curve's points, dot colours and hint, read back from the
// drawn pixels as well.
#include "support/CamelotKey.h"
#include "support/TestMain.h"

#include "dj/SetCurveView.h"
#include "dj/TurntableView.h"
#include "ui/Theme.h"

#include <QSignalSpy>
#include <QVariantAnimation>

#include <cmath>
#include <numbers>

namespace {

constexpr double pi = std::numbers::pi;
// Timeout in milliseconds for every QTRY_* wait below; it only caps how long a wait may take,
// since each wait ends as soon as its condition holds.
constexpr int wait = 30000;

// Builds one analysis per key, numbered by position, with paths /box/0.wav, /box/1.wav and so on.
// Any key past the end of energies gets energy 0.5, so tracks({"1A","2A"}, {0.3}) gives energies
// 0.3 and 0.5.
std::vector<DJ::Analysis> tracks(const QStringList& keys, const QList<double>& energies = {})
{
    std::vector<DJ::Analysis> out;
    for (int i = 0; i < keys.size(); ++i)
        out.emplace_back(QUrl::fromLocalFile(QString("/box/%1.wav").arg(i)), QString("Track %1").arg(i), 120,
                         camelot(keys[i]), i < energies.size() ? energies[i] : 0.5, 180);
    return out;
}

// Compares red, green and blue separately and ignores alpha. At the default tolerance of 3,
// (100,100,100) matches (103,97,100) but not (104,100,100).
bool near(QColor a, QColor b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

// Each slot builds its own views, so no state carries from one test to the next; a slot ending in
// _data feeds rows to the slot of the same name.
class TestDJViews : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Any side below 32, or NaN, gives 32 pixels; larger sides are truncated, not rounded, so
    // 100.7 gives 100 and 166.4 gives 166.
    void recordSizes_data()
    {
        QTest::addColumn<double>("side");
        QTest::addColumn<int>("pixels");
        QTest::newRow("zero") << 0.0 << 32;
        QTest::newRow("negative") << -40.0 << 32;
        QTest::newRow("not a number") << std::nan("") << 32;
        QTest::newRow("31.9") << 31.9 << 32;
        QTest::newRow("100.7 truncated") << 100.7 << 100;
        QTest::newRow("retina deck") << 166.4 << 166;
    }
    // record() is static, so the picture is tested without any widget.
    void recordSizes()
    {
        QFETCH(double, side);
        QFETCH(int, pixels);
        const QImage image = TurntableView::record(side);
        QCOMPARE(image.size(), QSize(pixels, pixels));
    }

    void recordPicture()
    {
        // A 400-pixel image puts the centre at (200, 200) with a 200-pixel radius, so R fractions
        // map directly to pixel offsets.
        const QImage image = TurntableView::record(400);
        const int c = 200;
        const double R = 200;
        // Outside the disc: nothing.
        QCOMPARE(qAlpha(image.pixel(2, 2)), 0);
        // The spindle hole, then the label (orange toward the top left, crimson toward the bottom right).
        QVERIFY2(near(image.pixelColor(c, c), QColor(10, 10, 13)), qPrintable(image.pixelColor(c, c).name()));
        // 0.15R is 30 pixels, so the label is sampled at (170, 170) and (230, 230), one on each
        // side of the spindle along the diagonal.
        const QColor upper = image.pixelColor(int(c - 0.15 * R), int(c - 0.15 * R));
        const QColor lower = image.pixelColor(int(c + 0.15 * R), int(c + 0.15 * R));
        QVERIFY2(upper.red() > 200 && upper.green() > 60, qPrintable(upper.name()));
        QVERIFY2(lower.red() > 150 && lower.green() < 40 && lower.blue() > 20, qPrintable(lower.name()));
        // The vinyl between the grooves: dark, a little lighter toward the top left (the sheen).
        const QColor vinylLow = image.pixelColor(int(c + 0.2 * R), int(c + 0.68 * R));
        QVERIFY2(vinylLow.red() < 60 && vinylLow.alpha() == 255, qPrintable(vinylLow.name()));
        const QColor vinylHigh = image.pixelColor(int(c - 0.45 * R), int(c - 0.45 * R));
        QVERIFY2(vinylHigh.red() >= vinylLow.red(), qPrintable(vinylHigh.name() + " " + vinylLow.name()));
    }

    // The deck is shown and its arm placed before being shrunk to nothing. The record image still
    // keeps the 32-pixel floor, progress is still stored, but the arm angle is not recomputed.
    void zeroSizeDeck()
    {
        TurntableView deck;
        deck.resize(104, 104);
        deck.show();
        QVERIFY(QTest::qWaitForWindowExposed(&deck));
        deck.setProgress(0.5);
        const double arm = deck.armAngle();
        deck.resize(0, 0);
        QCOMPARE(deck.recordImage().size(), QSize(32, 32));
        deck.setProgress(1);
        QCOMPARE(deck.armAngle(), arm); // no record to reach over: the arm stays
        QCOMPARE(deck.progress(), 1.0);
    }

    // recordDraws() counts renders of the record image. A resize to the same size and repeated
    // grabs reuse the cache, and a real size change renders exactly once more.
    void recordDrawnOncePerSize()
    {
        TurntableView deck;
        deck.resize(104, 104);
        deck.show();
        QVERIFY(QTest::qWaitForWindowExposed(&deck));
        const int draws = deck.recordDraws();
        QCOMPARE(draws, 1);
        deck.setProgress(0.3);
        deck.resize(104, 104);
        deck.grab();
        deck.grab();
        QCOMPARE(deck.recordDraws(), draws);
        deck.resize(200, 200);
        QCOMPARE(deck.recordDraws(), draws + 1);
        // The cached image is sized in device pixels, truncated the same way as record().
        QCOMPARE(deck.recordImage().width(), int(std::trunc(deck.diameter() * deck.devicePixelRatioF())));
    }

    // The stylus moves linearly from 0.88R at progress 0 to 0.42R at progress 1, i.e. 0.88 -
    // 0.46p, so 0.5 gives 0.65. Progress outside [0, 1] is clamped.
    void stylusRadius_data()
    {
        QTest::addColumn<double>("progress");
        QTest::addColumn<double>("radii"); // in record radii
        QTest::newRow("0: outer groove") << 0.0 << 0.88;
        QTest::newRow("0.5") << 0.5 << 0.65;
        QTest::newRow("1: by the label") << 1.0 << 0.42;
        QTest::newRow("1.7 stays at the end") << 1.7 << 0.42;
        QTest::newRow("-0.3 stays at the start") << -0.3 << 0.88;
    }
    void stylusRadius()
    {
        QFETCH(double, progress);
        QFETCH(double, radii);
        // A non-square widget as well, so the geometry is checked to follow diameter() rather than
        // the widget's width or height.
        for (const QSize size : {QSize(104, 104), QSize(300, 120)}) {
            TurntableView deck;
            deck.resize(size);
            deck.setProgress(progress);
            const double R = deck.diameter() / 2;
            QVERIFY2(std::abs(deck.stylusRadius() - radii * R) < 1e-6,
                     qPrintable(QString("%1 vs %2").arg(deck.stylusRadius()).arg(radii * R)));
            // The arm is as long as it should be, from the pivot up and right of the centre.
            const QPointF arm = deck.stylus() - deck.pivot();
            // Whatever the progress, the stylus stays 1.02R from the pivot; only the arm's angle
            // changes.
            QVERIFY(std::abs(std::hypot(arm.x(), arm.y()) - 1.02 * R) < 1e-6);
            QVERIFY(deck.pivot().x() > deck.centre().x() && deck.pivot().y() < deck.centre().y());
        }
    }

    // shownArmAngle() is the drawn angle, which glides toward armAngle(), the target, over 600 ms.
    // After the glide they must be equal.
    void armGlidesWhileVisible()
    {
        TurntableView deck;
        deck.resize(104, 104);
        deck.show();
        QVERIFY(QTest::qWaitForWindowExposed(&deck));
        const double from = deck.shownArmAngle();
        deck.setProgress(1);
        QCOMPARE(deck.armAnimation()->state(), QAbstractAnimation::Running);
        QCOMPARE(deck.armAnimation()->duration(), 600);
        QTRY_COMPARE_WITH_TIMEOUT(deck.armAnimation()->state(), QAbstractAnimation::Stopped, wait);
        QCOMPARE(deck.shownArmAngle(), deck.armAngle());
        QVERIFY(deck.armAngle() != from);
    }

    // A second start() while spinning must leave the running spin alone rather than restart it
    // from angle 0.
    void startTwiceRunsOneSpin()
    {
        TurntableView deck;
        deck.resize(104, 104);
        deck.show();
        QVERIFY(QTest::qWaitForWindowExposed(&deck));
        deck.start();
        QVERIFY(deck.isSpinning());
        QCOMPARE(deck.spinAnimation()->duration(), 1800);
        // One full turn per 1800 ms, toward negative angles.
        QCOMPARE(deck.spinAnimation()->endValue().toDouble(), -2 * pi); // clockwise
        QTRY_VERIFY_WITH_TIMEOUT(deck.angle() < -0.3, wait);
        // The loop time can only grow if the spin was not restarted; a restart would reset it
        // toward 0.
        const int loopTime = deck.spinAnimation()->currentLoopTime();
        deck.start();
        QVERIFY(deck.angle() < -0.3); // not started over
        QVERIFY(deck.spinAnimation()->currentLoopTime() >= loopTime);
        // No progress has been set, so the spin must be the only running child animation; a second
        // spin or a stray arm glide would raise the count.
        int running = 0;
        for (auto* a : deck.findChildren<QVariantAnimation*>())
            running += a->state() == QAbstractAnimation::Running;
        QCOMPARE(running, 1);

        // Stopping winds the record down a quarter turn and holds it there.
        deck.setProgress(0.8);
        QTRY_COMPARE_WITH_TIMEOUT(deck.armAnimation()->state(), QAbstractAnimation::Stopped, wait);
        // The spin keeps running until stop(), so the angle is read just before it; spin-down must
        // end exactly π/2 further on from that reading.
        const double at = deck.angle();
        deck.stop();
        QVERIFY(!deck.isSpinning());
        QCOMPARE(deck.spinAnimation()->state(), QAbstractAnimation::Stopped);
        QCOMPARE(deck.spinDownAnimation()->state(), QAbstractAnimation::Running);
        QCOMPARE(deck.spinDownAnimation()->duration(), 1100);
        // stop() resets progress to 0 at once, which sends the arm back to the 0.88R outer groove
        // checked below.
        QCOMPARE(deck.progress(), 0.0);
        QTRY_COMPARE_WITH_TIMEOUT(deck.spinDownAnimation()->state(), QAbstractAnimation::Stopped, wait);
        QVERIFY2(std::abs(deck.angle() - (at - pi / 2)) < 1e-9, qPrintable(QString::number(deck.angle() - at)));
        QTRY_COMPARE_WITH_TIMEOUT(deck.armAnimation()->state(), QAbstractAnimation::Stopped, wait);
        QVERIFY(std::abs(deck.stylusRadius() - 0.88 * deck.diameter() / 2) < 1e-6);

        // Started again, it spins from angle 0.
        deck.start();
        QVERIFY(deck.angle() > -0.5);
        QCOMPARE(deck.spinAnimation()->state(), QAbstractAnimation::Running);
    }

    // With no spin running, stop() must not reset progress, move the arm, or start a spin-down.
    void stopWhenIdleChangesNothing()
    {
        TurntableView deck;
        deck.resize(104, 104);
        deck.show();
        QVERIFY(QTest::qWaitForWindowExposed(&deck));
        deck.setProgress(0.7);
        QTRY_COMPARE_WITH_TIMEOUT(deck.armAnimation()->state(), QAbstractAnimation::Stopped, wait);
        const double angle = deck.angle();
        const double arm = deck.armAngle();
        deck.stop();
        QCOMPARE(deck.progress(), 0.7);
        QCOMPARE(deck.armAngle(), arm);
        QCOMPARE(deck.angle(), angle);
        for (auto* a : deck.findChildren<QVariantAnimation*>())
            QCOMPARE(a->state(), QAbstractAnimation::Stopped);
    }

    // The deck is a child, so hiding the holder hides it too.
    void nothingTicksWhileHidden()
    {
        QWidget holder;
        auto* deck = new TurntableView(&holder);
        deck->resize(104, 104);
        holder.resize(120, 120);
        holder.show();
        QVERIFY(QTest::qWaitForWindowExposed(&holder));
        deck->start();
        QCOMPARE(deck->spinAnimation()->state(), QAbstractAnimation::Running);
        holder.hide();
        QCOMPARE(deck->spinAnimation()->state(), QAbstractAnimation::Paused);
        // Hidden, stop() jumps straight to the final state: neither spin-down nor arm glide is
        // left running.
        deck->stop(); // hidden: the wind-down lands at once
        QCOMPARE(deck->spinDownAnimation()->state(), QAbstractAnimation::Stopped);
        QCOMPARE(deck->armAnimation()->state(), QAbstractAnimation::Stopped);
        // start() while hidden marks the deck as spinning but keeps the animation stopped until
        // the holder is shown again.
        deck->start(); // hidden: spinning, but not ticking
        QCOMPARE(deck->spinAnimation()->state(), QAbstractAnimation::Stopped);
        holder.show();
        QCOMPARE(deck->spinAnimation()->state(), QAbstractAnimation::Running);
    }

    // Only a left click emits clicked; a right click must leave the count at 1.
    void clickSendsTheAction()
    {
        TurntableView deck;
        deck.resize(104, 104);
        QCOMPARE(deck.cursor().shape(), Qt::PointingHandCursor);
        QSignalSpy clicked(&deck, &TurntableView::clicked);
        QTest::mouseClick(&deck, Qt::LeftButton, {}, QPoint(52, 52));
        QCOMPARE(clicked.size(), 1);
        QTest::mouseClick(&deck, Qt::RightButton, {}, QPoint(52, 52));
        QCOMPARE(clicked.size(), 1);
        // Nothing connected: a click does nothing.
        TurntableView lonely;
        lonely.resize(104, 104);
        QTest::mouseClick(&lonely, Qt::LeftButton, {}, QPoint(52, 52));
    }

    // A dot is red when its key clashes with the key just before it. 10A→8A and 9B→8A clash;
    // 8B→8A, 8A→9A and 9A→8A sit. The first dot has no predecessor and so never clashes, while
    // 4B→11A does.
    void curveDots_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QList<bool>>("clash");
        QTest::newRow("8A after 10A clashes") << QStringList{"10A", "8A"} << QList<bool>{false, true};
        QTest::newRow("8A after 9B clashes") << QStringList{"9B", "8A"} << QList<bool>{false, true};
        QTest::newRow("8A after 8B and 9A sits") << QStringList{"8B", "8A", "9A", "8A"}
                                                 << QList<bool>{false, false, false, false};
        QTest::newRow("first never clashes") << QStringList{"3B", "4B", "11A"} << QList<bool>{false, false, true};
    }
    void curveDots()
    {
        QFETCH(QStringList, keys);
        QFETCH(QList<bool>, clash);
        SetCurveView curve;
        curve.resize(300, 54);
        QList<double> energies;
        // Energies are spread evenly from 0.2 to 0.8, e.g. 0.2, 0.4, 0.6, 0.8 for four keys. The
        // max(1, …) avoids dividing by zero when there is one key.
        for (int i = 0; i < keys.size(); ++i)
            energies << 0.2 + 0.6 * i / std::max(1, int(keys.size() - 1));
        curve.setSet(tracks(keys, energies));
        const QList<QColor> colours = curve.dotColours();
        QCOMPARE(colours.size(), keys.size());
        const QImage drawn = curve.grab().toImage();
        const QList<QPointF> points = curve.points();
        for (int i = 0; i < keys.size(); ++i) {
            const QColor want = clash[i] ? Theme::bad() : Theme::ok();
            QCOMPARE(colours[i], want);
            // The pixel at each dot's centre must carry the dot colour; the wide tolerance of 40
            // allows for antialiasing and anything drawn over it.
            const QPoint at = points[i].toPoint();
            QVERIFY2(near(drawn.pixelColor(at), want, 40),
                     qPrintable(QString("dot %1: %2").arg(i).arg(drawn.pixelColor(at).name())));
        }
        // Energy 0 sits on the plot's floor, 1 on its ceiling.
        curve.setSet(tracks({"1A", "1A"}, {0.0, 1.0}));
        QCOMPARE(curve.points().first(), QPointF(curve.plotArea().left(), curve.plotArea().bottom()));
        QCOMPARE(curve.points().last(), QPointF(curve.plotArea().right(), curve.plotArea().top()));
    }

    void curveHint_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("empty") << 0;
        QTest::newRow("one track") << 1;
        QTest::newRow("two tracks") << 2;
    }
    // Every track uses key 5A and energy 0.5, so this test depends only on the track count.
    void curveHint()
    {
        QFETCH(int, count);
        SetCurveView curve;
        curve.resize(300, 54);
        QStringList keys;
        for (int i = 0; i < count; ++i)
            keys << "5A";
        curve.setSet(tracks(keys, QList<double>(count, 0.5)));
        QCOMPARE(curve.showsHint(), count < 2);
        // The curve's line (accent) is drawn only for two tracks or more.
        const QImage drawn = curve.grab().toImage();
        // Counts pixels close to the accent colour; the tolerance of 12 catches the line's
        // antialiased edges but not other theme colours.
        int accent = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                accent += near(drawn.pixelColor(x, y), Theme::accent(), 12);
        if (count < 2) {
            QCOMPARE(accent, 0);
            QVERIFY(curve.points().isEmpty());
        } else {
            // A line across a 300-pixel-wide plot covers well over 200 pixels, while a lone dot or
            // the hint text does not.
            QVERIFY(accent > 200); // a line across the plot
            QCOMPARE(curve.points().first().x(), curve.plotArea().left());
            QCOMPARE(curve.points().last().x(), curve.plotArea().right());
        }
    }
};

VELORAN_TEST_MAIN(TestDJViews)
#include "tst_djviews.moc"
