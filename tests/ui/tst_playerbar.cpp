// The player bar and its scrub bar, offscreen: the clock texts, ticks,
// scrubbing by click and drag, the looks the owner switches between, and the
// buttons' callbacks.
#include "support/NumberSide.h"
#include "support/RtlLine.h"
#include "support/TestMain.h"

#include "ui/PlayerBar.h"
#include "app/MainController.h"
#include "platform/Settings.h"
#include "ui/ScrubBar.h"
#include "platform/L10n.h"
#include "ui/CardView.h"
#include "ui/ElidedLabel.h"
#include "ui/Theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QFile>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace {

// Whether the colour at `x` across the middle of `w` is the accent.
bool accentAt(QWidget* w, int x)
{
    // Grabs the widget's pixels and reads one pixel on the middle row; each of red, green and blue
    // must be within 11 of the accent for the spot to count as the played part of the track.
    const QImage img = w->grab().toImage();
    // The clamp keeps the probe inside the image, so a probe at 3 on a very narrow bar reads its
    // last column instead of asking for a pixel outside it.
    const QColor c = img.pixelColor(std::clamp(x, 0, img.width() - 1), img.height() / 2);
    const QColor a = Theme::accent();
    return std::abs(c.red() - a.red()) < 12 && std::abs(c.green() - a.green()) < 12 && std::abs(c.blue() - a.blue()) < 12;
}

// Sends one mouse event straight to `w` at horizontal position `x` on its middle row; `sendEvent`
// delivers it at once, so the widget has reacted to it before this returns.
void press(QWidget* w, QEvent::Type type, double x, Qt::MouseButtons buttons)
{
    const QPointF local(x, w->height() / 2.0);
    // A move carries no button of its own, only the held `buttons`; a press or release names the
    // left button, so a release passed `Qt::NoButton` reads as the left button going up with
    // nothing still held.
    QMouseEvent e(type, local, w->mapToGlobal(local), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                  buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

} // namespace

// Drives a `PlayerBar` or a lone `ScrubBar` directly, through its accessors and callbacks, and
// checks texts, enabled states, button properties and grabbed pixels.
class TestPlayerBar : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Minutes are never folded into hours: 3725 seconds is 62 minutes and 5 seconds, so "62:05".
    // Seconds are cut, not rounded (59.9 gives "0:59"), and negative, infinite and NaN values all
    // read "0:00".
    void clock_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0:00";
        QTest::newRow("under a second") << 0.999 << "0:00";
        QTest::newRow("59.9") << 59.9 << "0:59";
        QTest::newRow("60") << 60.0 << "1:00";
        QTest::newRow("61.5") << 61.5 << "1:01";
        QTest::newRow("3725") << 3725.0 << "62:05";
        QTest::newRow("ten hours") << 36000.0 << "600:00";
        QTest::newRow("-3") << -3.0 << "0:00";
        QTest::newRow("-0.5") << -0.5 << "0:00";
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << "0:00";
        QTest::newRow("-infinity") << -std::numeric_limits<double>::infinity() << "0:00";
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << "0:00";
    }
    // `clock` is static, so no widget is built for these rows.
    void clock()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(PlayerBar::clock(seconds), text);
    }

    // The fraction is the position over the length and is not capped at 1: 90 of 60 gives 1.5,
    // drawn to both ends. A length of zero or below gives 0 and no played part, yet the elapsed
    // clock still shows the position, as "0:30" for 30 of 0.
    void tick_data()
    {
        QTest::addColumn<double>("position");
        QTest::addColumn<double>("length");
        QTest::addColumn<QString>("elapsed");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<bool>("drawnAtStart"); // accent at the track's left end
        QTest::addColumn<bool>("drawnAtEnd");   // accent at its right end
        QTest::newRow("30 of 0") << 30.0 << 0.0 << "0:30" << 0.0 << false << false;
        QTest::newRow("90 of 60") << 90.0 << 60.0 << "1:30" << 1.5 << true << true;
        QTest::newRow("15 of 60") << 15.0 << 60.0 << "0:15" << 0.25 << true << false;
        QTest::newRow("nothing loaded") << 0.0 << 0.0 << "0:00" << 0.0 << false << false;
        QTest::newRow("negative length") << 5.0 << -1.0 << "0:05" << 0.0 << false << false;
    }
    // The bar is shown and exposed before the grab so the scrub bar has its laid-out width; 15 of
    // 60 is a quarter, so the accent is found 3 px in from the left end and not 3 px in from the
    // right.
    void tick()
    {
        QFETCH(double, position);
        QFETCH(double, length);
        QFETCH(QString, elapsed);
        QFETCH(double, fraction);
        QFETCH(bool, drawnAtStart);
        QFETCH(bool, drawnAtEnd);
        PlayerBar bar;
        bar.resize(600, bar.sizeHint().height());
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        bar.tick(position, length);
        QCOMPARE(bar.elapsed()->text(), elapsed);
        QCOMPARE(bar.scrub()->fraction(), fraction);
        ScrubBar* s = bar.scrub();
        // A width above 100 keeps the two probes, 3 px in from each end, far apart enough that a
        // quarter-played track can light only one of them.
        QVERIFY(s->width() > 100);
        QCOMPARE(accentAt(s, 3), drawnAtStart);
        QCOMPARE(accentAt(s, s->width() - 3), drawnAtEnd);
    }

    // The expected fraction is x over the width, kept within 0 to 1: 50 of 200 is 0.25 and 260
    // gives 1. With a width of 0 the rows expect x itself (0.4 gives 0.4, 7 gives 1), as if the
    // bar were one unit wide.
    void scrubByClick_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("fraction");
        QTest::newRow("far left") << 200 << 0.0 << 0.0;
        QTest::newRow("left of the bar") << 200 << -30.0 << 0.0;
        QTest::newRow("middle") << 200 << 100.0 << 0.5;
        QTest::newRow("quarter") << 200 << 50.0 << 0.25;
        QTest::newRow("beyond the right end") << 200 << 260.0 << 1.0;
        QTest::newRow("narrower than a point") << 0 << 0.4 << 0.4;
        QTest::newRow("narrower, far beyond") << 0 << 7.0 << 1.0;
    }
    // A single press reports once through `onScrub`, and the bar's own fraction moves to the same
    // value.
    void scrubByClick()
    {
        QFETCH(int, width);
        QFETCH(double, x);
        QFETCH(double, fraction);
        ScrubBar s;
        s.resize(width, 4);
        QList<double> reported;
        s.onScrub = [&](double f) { reported << f; };
        press(&s, QEvent::MouseButtonPress, x, Qt::LeftButton);
        QCOMPARE(reported, QList<double>{fraction});
        QCOMPARE(s.fraction(), fraction);
    }

    // At 400 wide, 40 gives 0.1, 100 gives 0.25 and 500 is held to 1.0; the release and the later
    // move with no button held add nothing, so exactly three values are reported.
    void scrubByDrag()
    {
        ScrubBar s;
        s.resize(400, 4);
        QList<double> reported;
        s.onScrub = [&](double f) { reported << f; };
        press(&s, QEvent::MouseButtonPress, 40, Qt::LeftButton);
        press(&s, QEvent::MouseMove, 100, Qt::LeftButton);
        press(&s, QEvent::MouseMove, 500, Qt::LeftButton);
        press(&s, QEvent::MouseButtonRelease, 500, Qt::NoButton);
        press(&s, QEvent::MouseMove, 200, Qt::NoButton); // no button held: no scrub
        QCOMPARE(reported, QList<double>({0.1, 0.25, 1.0}));
        QCOMPARE(s.fraction(), 1.0);
    }

    // The bar passes the scrub bar's fraction on to `onSeek`. The first press, before `onSeek` is
    // set, must go through without a callback, and nothing from it is recorded later; a press at
    // half the width then seeks to 0.5.
    void scrubReachesOnSeek()
    {
        PlayerBar bar;
        bar.resize(600, bar.sizeHint().height());
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        press(bar.scrub(), QEvent::MouseButtonPress, 10, Qt::LeftButton); // no callback set: nothing happens
        QList<double> seeks;
        bar.onSeek = [&](double f) { seeks << f; };
        const int w = bar.scrub()->width();
        press(bar.scrub(), QEvent::MouseButtonPress, w / 2.0, Qt::LeftButton);
        QCOMPARE(seeks, QList<double>{0.5});
    }

    // A new bar shows the localized idle texts along with every idle control state that
    // `checkIdle` checks.
    void startsIdle()
    {
        PlayerBar bar;
        QCOMPARE(bar.title()->text(), L10n::t(L10n::Key::nothingPlaying));
        QCOMPARE(bar.detail()->text(), L10n::t(L10n::Key::pickATrack));
        checkIdle(bar);
    }

    void showTrack_data()
    {
        QTest::addColumn<bool>("playing");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("description");
        QTest::newRow("playing") << true << "Playing" << "pause.fill" << "Pause";
        QTest::newRow("paused") << false << "Paused" << "play.fill" << "Play";
    }
    // `tick` runs before `show`, and `show` leaves the elapsed clock and the fraction alone (10 of
    // 100 stays 0.1), while the total comes from the given length: 125.4 seconds cuts to "2:05".
    void showTrack()
    {
        QFETCH(bool, playing);
        QFETCH(QString, detail);
        QFETCH(QString, symbol);
        QFETCH(QString, description);
        PlayerBar bar;
        bar.tick(10, 100);
        QImage cover(60, 30, QImage::Format_RGB32);
        cover.fill(Qt::red);
        bar.show("Song", cover, 125.4, playing);
        QCOMPARE(bar.title()->text(), L10n::isolated("Song"));
        QCOMPARE(bar.detail()->text(), detail);
        QCOMPARE(bar.total()->text(), QString("2:05"));
        QCOMPARE(bar.elapsed()->text(), QString("0:10")); // left alone
        QCOMPARE(bar.scrub()->fraction(), 0.1);
        // An equal cache key means the bar holds the very image it was given, not a converted
        // copy.
        QCOMPARE(bar.art().cacheKey(), cover.cacheKey());
        QVERIFY(bar.playPause()->isEnabled());
        QCOMPARE(bar.playPause()->property("symbol").toString(), symbol);
        QCOMPARE(bar.playPause()->accessibleDescription(), description);
        QCOMPARE(bar.playPause()->property("plate").value<QColor>(), Theme::accent());

        // A null image falls back to the shared placeholder, and a length of 0 reads "0:00".
        bar.show("Other", QImage(), 0, playing); // no artwork: the placeholder
        QCOMPARE(bar.art().cacheKey(), PlayerBar::placeholder().cacheKey());
        QVERIFY(!PlayerBar::placeholder().isNull());
        QCOMPARE(bar.total()->text(), QString("0:00"));
    }

    // A right-to-left name keeps its number first in a left-to-right window,
    // as the list shows it: "003 - أغنية", not "أغنية - 003".
    void nameKeepsItsOrder_data()
    {
        // Picks which of the three ways of naming the track is used; each must wrap the name the
        // same way.
        QTest::addColumn<int>("how"); // 0 show, 1 showSilent, 2 showGone
        QTest::newRow("playing") << 0;
        QTest::newRow("silent") << 1;
        QTest::newRow("gone") << 2;
    }
    // The bar is sized but never shown; only the title's text and a layout of that text are
    // checked.
    void nameKeepsItsOrder()
    {
        QFETCH(int, how);
        const QString name = QString::fromUtf8("003 - أغنية الصحراء");
        PlayerBar bar;
        bar.resize(600, bar.sizeHint().height());
        if (how == 0)
            bar.show(name, QImage(), 60, true);
        else if (how == 1)
            bar.showSilent(name);
        else
            bar.showGone(name);
        // The title holds the name in the form `L10n::isolated` gives it, whichever of the three
        // calls put it there.
        const QString text = bar.title()->text();
        QCOMPARE(text, L10n::isolated(name));
        // The label lays its text out in the text's own direction.
        QVERIFY(!text.isRightToLeft());
        // `RtlLine` lays the text out with its direction found from the text; comparing the x of
        // where "003" starts with the x of where the Arabic word starts tells which of them is
        // drawn further left.
        const RtlLine line(text, Qt::LayoutDirectionAuto);
        const int number = int(text.indexOf(QStringLiteral("003"))), word = int(text.indexOf(QString::fromUtf8("أغنية")));
        QVERIFY(number >= 0 && word > number);
        QVERIFY(line.x(number) < line.x(word));
    }

    // A track's name reads in the bar as in the list and every other view,
    // in either direction of the interface: its number first, at the left.
    // Read from the title's pixels.
    void nameReadsNumberFirst_data()
    {
        // Each name runs in both interface directions; the long Arabic name at a width of 260 is
        // cut short, so the number must stay at the left even on an elided title.
        QTest::addColumn<QString>("name");
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::addColumn<int>("width"); // of the bar
        for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
            const char* d = direction == Qt::LeftToRight ? "ltr" : "rtl";
            QTest::addRow("arabic, %s", d) << QString::fromUtf8("007 - أغنية الليل") << direction << 600;
            QTest::addRow("arabic cut, %s", d) << QString::fromUtf8("003 - أغنية الصحراء في الليل الطويل جدا جدا")
                                               << direction << 260;
            QTest::addRow("hebrew, %s", d) << QString::fromUtf8("004 - שיר המדבר") << direction << 600;
            QTest::addRow("latin, %s", d) << QStringLiteral("002 - Night Drive") << direction << 600;
        }
    }
    void nameReadsNumberFirst()
    {
        QFETCH(QString, name);
        QFETCH(Qt::LayoutDirection, direction);
        QFETCH(int, width);
        PlayerBar bar;
        bar.setLayoutDirection(direction);
        bar.resize(width, bar.sizeHint().height());
        // `NumberSide::of` is handed a way to show any text and get back the title's pixels, and
        // decides from those pixels which side the number is drawn on.
        const auto draw = [&bar](const QString& shown) {
            bar.show(shown, QImage(), 60, true);
            return bar.title()->grab().toImage();
        };
        QCOMPARE(NumberSide::of(draw, name), NumberSide::Side::left);
        // For the narrow rows the name is shown once more to make sure the title really was
        // elided, so the side check above covered a cut title.
        if (width < 600) {
            bar.show(name, QImage(), 60, true);
            QVERIFY(bar.title()->isElided());
        }
    }

    // The transport is reached with Tab, and the button the keyboard stands
    // on shows a ring; a click gives no ring.
    void transportShowsWhereTheKeyboardIs()
    {
        // A line edit placed before the bar gives Tab somewhere to start from outside the
        // transport; focus only moves in an active window, hence waiting for activation.
        QWidget window;
        auto* before = new QLineEdit(&window);
        auto* bar = new PlayerBar(&window);
        bar->setGeometry(0, 40, 600, bar->sizeHint().height());
        window.resize(600, 40 + bar->height());
        bar->show(QStringLiteral("Song"), QImage(), 60, false);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        before->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(before->hasFocus());
        // Samples the top centre of a button, 1.5 device pixels down so the same spot is read at
        // any scale, where the focus ring is drawn.
        auto ringPixel = [](QAbstractButton* b) {
            const QImage shot = b->grab().toImage();
            return shot.pixelColor(QPoint(int(shot.width() / 2), int(1.5 * shot.devicePixelRatio())));
        };
        // Read while the line edit has focus, so this is the button's edge with no ring.
        const QColor noRing = ringPixel(bar->previous()); // the plain button: no plate behind its ring
        QList<QAbstractButton*> reached;
        // Four Tabs from the line edit; every button that takes focus on the way is recorded, and
        // all three transport buttons must be among them.
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            if (auto* b = qobject_cast<QAbstractButton*>(QApplication::focusWidget()))
                reached << b;
        }
        QVERIFY(reached.contains(bar->previous()));
        QVERIFY(reached.contains(bar->playPause()));
        QVERIFY(reached.contains(bar->next()));
        // Tab as the focus reason makes the button draw its ring, which must then be close to the
        // accent in red and green and differ from the unringed edge.
        bar->previous()->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(bar->previous()->hasFocus());
        const QColor ring = ringPixel(bar->previous());
        QVERIFY2(std::abs(ring.red() - Theme::accent().red()) < 60 && std::abs(ring.green() - Theme::accent().green()) < 60,
                 qPrintable(ring.name()));
        QVERIFY(ring != noRing);
        // Moving focus away and back, both by mouse, makes `previous` regain focus without it
        // coming from the keyboard, and then its edge must match the unringed pixel exactly.
        bar->next()->setFocus(Qt::MouseFocusReason);
        bar->previous()->setFocus(Qt::MouseFocusReason);
        QVERIFY(bar->previous()->hasFocus());
        QCOMPARE(ringPixel(bar->previous()), noRing);
    }

    // Right to left the played part grows from the right edge and a click
    // counts from there; previous and next each point to their own side.
    void mirroredRightToLeft_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::newRow("left to right") << Qt::LeftToRight;
        QTest::newRow("right to left") << Qt::RightToLeft;
    }
    // Runs once per direction; in right to left the played part, the click's fraction and the
    // arrows are all mirrored.
    void mirroredRightToLeft()
    {
        QFETCH(Qt::LayoutDirection, direction);
        const bool rtl = direction == Qt::RightToLeft;
        PlayerBar bar;
        bar.setLayoutDirection(direction);
        bar.resize(600, bar.sizeHint().height());
        bar.show(QStringLiteral("Song"), QImage(), 120, true);
        // `bar.show(...)` above is the bar's own overload that sets the track, so the widget
        // itself is shown through `QWidget::show`.
        bar.QWidget::show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        // 30 of 120 is a quarter played: lit 3 px in from the leading end, dark 3 px in from the
        // other end and 5 px short of the middle on the unplayed side.
        bar.tick(30, 120);
        ScrubBar* s = bar.scrub();
        QVERIFY(s->width() > 100);
        // A quarter played: the accent at the leading end only.
        QCOMPARE(accentAt(s, 3), !rtl);
        QCOMPARE(accentAt(s, s->width() - 3), rtl);
        QCOMPARE(accentAt(s, rtl ? s->width() / 2 + 5 : s->width() / 2 - 5), false);
        // A click a quarter of the way in from the left edge.
        QList<double> reported;
        s->onScrub = [&](double f) { reported << f; };
        // A press a quarter of the width from the left is 0.25 left to right and 0.75 right to
        // left, where the bar counts from its right edge; the played part stays at the leading end
        // afterwards.
        press(s, QEvent::MouseButtonPress, s->width() / 4.0, Qt::LeftButton);
        QCOMPARE(reported.size(), 1);
        QVERIFY2(std::abs(reported.first() - (rtl ? 0.75 : 0.25)) < 1e-9, qPrintable(QString::number(reported.first())));
        QCOMPARE(accentAt(s, 3), !rtl);
        QCOMPARE(accentAt(s, s->width() - 3), rtl);

        // The button on the left points left, the one on the right points right.
        QAbstractButton* left = bar.previous();
        QAbstractButton* right = bar.next();
        // Orders the two buttons by where they sit in the bar, so `left` and `right` mean screen
        // sides whatever the direction; in right to left `next` is the one on the left.
        if (left->mapTo(&bar, QPoint()).x() > right->mapTo(&bar, QPoint()).x())
            std::swap(left, right);
        QCOMPARE(left == bar.next(), rtl);
        QCOMPARE(left->property("symbol").toString(), QString("backward.fill"));
        QCOMPARE(right->property("symbol").toString(), QString("forward.fill"));
        // ... and follow a change of direction.
        bar.setLayoutDirection(rtl ? Qt::LeftToRight : Qt::RightToLeft);
        QCOMPARE(bar.next()->property("symbol").toString(), QString(rtl ? "forward.fill" : "backward.fill"));
    }

    // The play/pause button's ring stands out from its accent plate: a ring
    // in the accent colour on the accent plate could not be seen.
    void playPauseFocusRingStandsOutFromItsPlate()
    {
        // Compares the play/pause button's top edge with and without keyboard focus, against the
        // plate colour read a little further in.
        QWidget window;
        auto* before = new QLineEdit(&window);
        auto* bar = new PlayerBar(&window);
        bar->setGeometry(0, 40, 600, bar->sizeHint().height());
        window.resize(600, 40 + bar->height());
        bar->show(QStringLiteral("Song"), QImage(), 60, true);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QAbstractButton* play = bar->playPause();
        before->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(before->hasFocus());
        // Grabbed while the line edit holds focus: the edge then shows the plate with no ring.
        const QImage plain = play->grab().toImage();
        play->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(play->hasFocus());
        const QImage ringed = play->grab().toImage();
        const qreal dpr = ringed.devicePixelRatio();
        const int cx = ringed.width() / 2;
        // The ring at the top edge, the plate a little further in.
        const QColor ring = ringed.pixelColor(cx, int(1.5 * dpr));
        const QColor plate = ringed.pixelColor(cx, int(6 * dpr));
        // Sums the differences of red, green and blue: the plate must be within 30 of the accent
        // and the ring more than 150 away from the plate.
        const auto distance = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        QVERIFY2(distance(plate, Theme::accent()) < 30, qPrintable(plate.name()));
        QVERIFY2(distance(ring, plate) > 150, qPrintable(ring.name() + " on " + plate.name()));
        // Without the ring the edge is the plate itself.
        QVERIFY2(distance(plain.pixelColor(cx, int(1.5 * dpr)), Theme::accent()) < 30,
                 qPrintable(plain.pixelColor(cx, int(1.5 * dpr)).name()));
    }

    // `showNothing(false)` must leave texts, clocks and the pause symbol as they were; only `true`
    // returns the bar to its idle texts and controls.
    void showNothing()
    {
        PlayerBar bar;
        bar.show("Song", QImage(), 61, true);
        bar.tick(30, 61);
        bar.showNothing(false); // changes nothing
        QCOMPARE(bar.title()->text(), L10n::isolated("Song"));
        QCOMPARE(bar.detail()->text(), QString("Playing"));
        QCOMPARE(bar.elapsed()->text(), QString("0:30"));
        QCOMPARE(bar.total()->text(), QString("1:01"));
        QVERIFY(bar.playPause()->isEnabled());
        QCOMPARE(bar.playPause()->property("symbol").toString(), QString("pause.fill"));

        bar.showNothing(true);
        QCOMPARE(bar.title()->text(), L10n::t(L10n::Key::nothingPlaying));
        QCOMPARE(bar.detail()->text(), L10n::t(L10n::Key::pickATrack));
        checkIdle(bar);
    }

    // `showSilent` puts the given name in the title with the no-audio note and leaves the controls
    // idle; the disabled play/pause button takes the click without calling `onPlayPause`.
    void showSilent()
    {
        PlayerBar bar;
        bar.show("Song", QImage(), 61, true);
        bar.tick(30, 61);
        bar.showSilent("Lyrics only");
        QCOMPARE(bar.title()->text(), L10n::isolated("Lyrics only"));
        QCOMPARE(bar.detail()->text(), QString("No audio file for this track"));
        checkIdle(bar);
        int plays = 0;
        bar.onPlayPause = [&] { ++plays; };
        QTest::mouseClick(bar.playPause(), Qt::LeftButton);
        QCOMPARE(plays, 0); // disabled
    }

    // `showSoundLost(false)` clears only its own note: it restores "Playing" after the lost-sound
    // note but leaves the track-gone note in place.
    void showSoundLost()
    {
        PlayerBar bar;
        bar.show("Song", QImage(), 61, true);
        bar.showSoundLost(false); // nothing lost: "Playing" stays
        QCOMPARE(bar.detail()->text(), QString("Playing"));
        bar.showSoundLost(true);
        QCOMPARE(bar.detail()->text(), L10n::t(L10n::Key::soundLost));
        QCOMPARE(bar.title()->text(), L10n::isolated("Song"));
        QVERIFY(bar.playPause()->isEnabled()); // pause and play again try the output anew
        QCOMPARE(bar.playPause()->property("symbol").toString(), QString("pause.fill"));
        bar.showSoundLost(false); // the sound is back
        QCOMPARE(bar.detail()->text(), QString("Playing"));

        // Another note is not the bar's to replace.
        bar.showGone("Song");
        bar.showSoundLost(false);
        QCOMPARE(bar.detail()->text(), L10n::t(L10n::Key::trackGone));
    }

    // Each sound note is cleared only by its own call with `false`: clearing lost sound keeps the
    // no-output note, and clearing no output keeps the lost-sound note.
    void showNoSound()
    {
        PlayerBar bar;
        bar.show("Song", QImage(), 61, true);
        bar.showNoSound(false);
        QCOMPARE(bar.detail()->text(), QString("Playing"));
        bar.showNoSound(true);
        QCOMPARE(bar.detail()->text(), L10n::t(L10n::Key::noSoundOutput));
        QVERIFY(bar.playPause()->isEnabled());
        // The lost-sound note leaves this one alone, and the other way round.
        bar.showSoundLost(false);
        QCOMPARE(bar.detail()->text(), L10n::t(L10n::Key::noSoundOutput));
        bar.showNoSound(false);
        QCOMPARE(bar.detail()->text(), QString("Playing"));
        bar.showSoundLost(true);
        bar.showNoSound(false);
        QCOMPARE(bar.detail()->text(), L10n::t(L10n::Key::soundLost));
    }

    // A server that does not answer has a note of its own, which the other
    // two leave alone and which leaves them alone.
    void showNotAnswering()
    {
        // The not-answering note is checked against both other notes in turn, in both directions.
        PlayerBar bar;
        bar.show("Song", QImage(), 61, true);
        bar.showNotAnswering(false);
        QCOMPARE(bar.detail()->text(), QString("Playing"));
        bar.showNotAnswering(true);
        const QString note = L10n::t(L10n::Key::serverNotAnswering);
        QCOMPARE(bar.detail()->text(), note);
        QVERIFY(note != L10n::t(L10n::Key::noSoundOutput) && note != L10n::t(L10n::Key::soundLost));
        QVERIFY(bar.playPause()->isEnabled());
        bar.showSoundLost(false);
        bar.showNoSound(false);
        QCOMPARE(bar.detail()->text(), note);
        bar.showNotAnswering(false); // the server answers: the sound is back
        QCOMPARE(bar.detail()->text(), QString("Playing"));
        // Steps through the two other note setters by member pointer: each note is set,
        // `showNotAnswering(false)` must leave its text as it was, and the note is cleared again
        // before the next one.
        for (auto other : {&PlayerBar::showSoundLost, &PlayerBar::showNoSound}) {
            (bar.*other)(true);
            const QString shown = bar.detail()->text();
            bar.showNotAnswering(false);
            QCOMPARE(bar.detail()->text(), shown);
            (bar.*other)(false);
        }
    }

    // A note of two sentences ends as its first one does, with a full stop,
    // in every language ("… The sound comes back once it answers.").
    void notesEndLikeSentences_data()
    {
        // One row for each known language crossed with each of the three two-sentence notes.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("note");
        for (const L10n::Language& language : L10n::languages())
            for (const char* note : {"soundLost", "noSoundOutput", "serverNotAnswering"})
                QTest::addRow("%s, %s", qPrintable(language.code), note) << language.code << QString(note);
    }
    void notesEndLikeSentences()
    {
        QFETCH(QString, language);
        QFETCH(QString, note);
        // The guard removes the stored `appLanguage` setting when the test returns, even when a
        // check fails part way, so the language chosen here cannot reach later rows.
        L10n::setCode(language);
        auto restore = qScopeGuard([] { Settings::remove("appLanguage"); });
        PlayerBar bar;
        bar.show("001 - Night Drive", QImage(), 200, true);
        if (note == "soundLost")
            bar.showSoundLost(true);
        else if (note == "noSoundOutput")
            bar.showNoSound(true);
        else
            bar.showNotAnswering(true);
        const QString text = bar.detail()->text();
        // The shown text is exactly the current language's translation of the note named in the
        // row.
        QCOMPARE(text, L10n::t(*L10n::keyFromName(note)));
        // Its first sentence's stop: ". ", "。" or "।".
        QString stop;
        // Looks for a sentence stop in the text without its last character, so a final stop cannot
        // pass for the first sentence's; the trimmed stop must then also end the text. For "A. B."
        // the ". " is found and the text ends with ".".
        for (const QString& s : {QStringLiteral(". "), QStringLiteral("\u3002"), QStringLiteral("\u0964")})
            if (text.left(text.size() - 1).contains(s))
                stop = s.trimmed();
        QVERIFY2(!stop.isEmpty(), qPrintable(text));
        QVERIFY2(text.endsWith(stop), qPrintable(text));
    }

    // Every note of the bar, in every language, read whole where the bar sits
    // at the window's default size (a pane of the tools column, 14 in from
    // its edges, under a part that takes the rest of the height).
    void notesAreReadWhole_data()
    {
        // The same languages with all five notes, including the track-gone and no-audio notes that
        // come from `showGone` and `showSilent`.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("note");
        for (const L10n::Language& language : L10n::languages())
            for (const char* note : {"soundLost", "noSoundOutput", "serverNotAnswering", "trackGone", "noAudio"})
                QTest::addRow("%s, %s", qPrintable(language.code), note) << language.code << QString(note);
    }
    void notesAreReadWhole()
    {
        QFETCH(QString, language);
        QFETCH(QString, note);
        L10n::setCode(language);
        auto restore = qScopeGuard([] { Settings::remove("appLanguage"); });
        // Rebuilds the bar's place in the window: 14 px margins and a stretch above that pushes
        // the bar to the bottom of a pane of `MainController::panelWidth` by 860.
        QWidget pane;
        auto* column = new QVBoxLayout(&pane);
        column->setContentsMargins(14, 14, 14, 14);
        column->setSpacing(0);
        column->addStretch(1);
        auto* bar = new PlayerBar;
        column->addWidget(bar);
        pane.resize(MainController::panelWidth, 860);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        // The layout settles over a pass or two.
        auto settle = [] {
            for (int i = 0; i < 3; ++i)
                QCoreApplication::processEvents();
        };
        bar->show("001 - Night Drive", QImage(), 200, true);
        settle();
        // The height with the plain "Playing" detail; it must come back once the note is gone.
        const int plainHeight = bar->height();
        if (note == "soundLost")
            bar->showSoundLost(true);
        else if (note == "noSoundOutput")
            bar->showNoSound(true);
        else if (note == "serverNotAnswering")
            bar->showNotAnswering(true);
        else if (note == "trackGone")
            bar->showGone("001 - Night Drive");
        else
            bar->showSilent("001 - Night Drive");
        const QString text = bar->detail()->text();
        QVERIFY(!text.isEmpty() && text != "Playing");
        settle();

        const QLabel* detail = bar->detail();
        const QRect room = detail->contentsRect();
        // Wrapping the text at the label's content width into a very tall box gives the size the
        // whole note needs; both sides must fit the room the label actually has, so no line is cut
        // off.
        const QRect needs = detail->fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000),
                                                               Qt::TextWordWrap, text);
        const QString where = QString("\"%1\" needs %2×%3, has %4×%5")
                                  .arg(text)
                                  .arg(needs.width())
                                  .arg(needs.height())
                                  .arg(room.width())
                                  .arg(room.height());
        QVERIFY2(needs.width() <= room.width() && needs.height() <= room.height(), qPrintable(where));
        // Inside the bar, above the clocks, and the bar inside the pane.
        QVERIFY2(detail->geometry().bottom() < bar->elapsed()->y(), qPrintable(where));
        QVERIFY(detail->geometry().left() >= bar->title()->geometry().left());
        QVERIFY(pane.rect().contains(bar->geometry()));
        // The title keeps its whole line inside the bar, above the note, and
        // as wide as the note beside the artwork.
        const QRect title = bar->title()->geometry();
        // The title must keep at least its hinted height, lie inside the bar and above the note,
        // be at least as wide as the note, and not be elided.
        QVERIFY2(bar->rect().contains(title) && title.height() >= bar->title()->sizeHint().height(), qPrintable(where));
        QVERIFY2(title.bottom() < detail->geometry().top() && title.width() >= room.width(), qPrintable(where));
        QVERIFY2(!bar->title()->isElided(), qPrintable(bar->title()->shownText()));

        // The note gone, the bar is as it was.
        bar->show("001 - Night Drive", QImage(), 200, true);
        settle();
        QCOMPARE(bar->height(), plainHeight);
    }

    // `idle` resets the clocks and controls but keeps the title and the "Paused" detail from the
    // last `show`.
    void idleKeepsTexts()
    {
        PlayerBar bar;
        bar.show("Song", QImage(), 61, false);
        bar.idle();
        QCOMPARE(bar.title()->text(), L10n::isolated("Song"));
        QCOMPARE(bar.detail()->text(), QString("Paused"));
        checkIdle(bar);
    }

    // Clicks before any callback is set must do nothing; once set, each button calls only its own
    // callback, in the order clicked.
    void buttonsCallTheirCallbacks()
    {
        PlayerBar bar;
        bar.show("Song", QImage(), 61, true);
        // Nothing set: clicks do nothing.
        for (QAbstractButton* b : {bar.previous(), bar.playPause(), bar.next()})
            QTest::mouseClick(b, Qt::LeftButton);
        QStringList calls;
        bar.onPrevious = [&] { calls << "previous"; };
        bar.onPlayPause = [&] { calls << "playPause"; };
        bar.onNext = [&] { calls << "next"; };
        QTest::mouseClick(bar.next(), Qt::LeftButton);
        QTest::mouseClick(bar.playPause(), Qt::LeftButton);
        QTest::mouseClick(bar.previous(), Qt::LeftButton);
        QCOMPARE(calls, QStringList({"next", "playPause", "previous"}));
    }

    // A cover of any size is read at the bar's size, and read once: asking
    // for the same file again reads nothing.
    void coverAtTheBarsSize_data()
    {
        // A large square, a wide image whose longer side is double its shorter, and a picture
        // smaller than the bar's cover size.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("format");
        QTest::newRow("6000 jpeg") << QSize(6000, 6000) << "JPG";
        QTest::newRow("wide jpeg") << QSize(3000, 1500) << "JPG";
        QTest::newRow("small png") << QSize(30, 30) << "PNG";
    }

    void coverAtTheBarsSize()
    {
        QFETCH(QSize, size);
        QFETCH(QString, format);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The file is named after the format, so "JPG" saves as "cover.jpg".
        const QString path = dir.filePath("cover." + format.toLower());
        {
            QImage cover(size, QImage::Format_RGB32);
            cover.fill(QColor(30, 200, 60));
            QVERIFY(cover.save(path, qPrintable(format), 90));
        }
        PlayerBar bar;
        const QImage art = bar.cover(path);
        QVERIFY(!art.isNull());
        // Both sides fit in `coverSide`; a source at least that wide is scaled so its longer side
        // is exactly `coverSide`, and the width-to-height ratio stays within 0.1 of the source's
        // (2 for the wide JPEG).
        QVERIFY(art.width() <= bar.coverSide() && art.height() <= bar.coverSide());
        if (size.width() >= bar.coverSide())
            QCOMPARE(std::max(art.width(), art.height()), bar.coverSide());
        QVERIFY(std::abs(double(art.width()) / art.height() - double(size.width()) / size.height()) < 0.1);
        bar.show(QStringLiteral("Song"), art, 10, true);
        const QColor shown = bar.art().pixelColor(bar.art().width() / 2, bar.art().height() / 2);
        // The solid green survives loading and display: the centre of the shown art is still
        // strongly green.
        QVERIFY2(shown.green() > 180 && shown.red() < 60, qPrintable(shown.name()));

        // The same file again is not read: even gone, it still answers.
        QVERIFY(QFile::remove(path));
        QCOMPARE(bar.cover(path), art);
        // Another file is read afresh.
        QVERIFY(bar.cover(dir.filePath("missing.jpg")).isNull());
    }

    // A narrow bar with a long title, so the title must be elided while the fixed margins and
    // sizes are checked.
    void layout()
    {
        PlayerBar bar;
        bar.resize(460, bar.sizeHint().height());
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        bar.show("A title long enough to be cut short somewhere along the way, since the bar is narrow", QImage(),
                 200, true);
        bar.tick(50, 200);
        QCoreApplication::processEvents();
        // When the environment variable is set, the grabbed bar is saved as an image into the
        // directory it names.
        if (qEnvironmentVariableIsSet("VELORAN_SHOTS"))
            bar.grab().save(qEnvironmentVariable("VELORAN_SHOTS") + "/playerbar.png");
        // The texts and clocks set the height, 10 above and below them.
        QVERIFY(bar.height() >= 64);
        // The title sits 10 px from the top and the elapsed clock ends at least 10 px above the
        // bottom.
        QCOMPARE(bar.title()->y(), 10);
        QVERIFY(bar.elapsed()->geometry().bottom() <= bar.height() - 10);
        QCOMPARE(bar.plate()->geometry(), bar.rect());
        QCOMPARE(bar.scrub()->height(), 4);
        QCOMPARE(bar.playPause()->size(), QSize(34, 34));
        QCOMPARE(bar.previous()->width(), 24);
        QCOMPARE(bar.next()->width(), 24);
        // The art 12 in from the leading edge, the buttons 12 from the trailing one.
        const QWidget* art = bar.childAt(12 + 22, bar.height() / 2);
        QVERIFY(art);
        QCOMPARE(art->geometry(), QRect(12, (bar.height() - 44) / 2, 44, 44));
        // `right()` is the last pixel column, x plus width minus 1, so this places `next` with 12
        // px clear before the bar's right edge.
        QCOMPARE(bar.next()->geometry().right(), bar.width() - 12 - 1);
        // The clock row spans the middle column: the title starts where the elapsed clock does.
        QCOMPARE(bar.title()->x(), bar.elapsed()->x());
        QVERIFY(bar.scrub()->geometry().right() < bar.total()->x());
        QVERIFY(bar.title()->isElided());
        // At least 12 px lie between the total clock and the previous button.
        QVERIFY(bar.total()->geometry().right() + 12 <= bar.previous()->x());
    }

private:
    // The idle state shared by several tests: zeroed clocks and fraction, a disabled play button
    // showing "Play" on the card-border plate instead of the accent, and the placeholder artwork.
    void checkIdle(PlayerBar& bar)
    {
        QCOMPARE(bar.elapsed()->text(), QString("0:00"));
        QCOMPARE(bar.total()->text(), QString("0:00"));
        QCOMPARE(bar.scrub()->fraction(), 0.0);
        QVERIFY(!bar.playPause()->isEnabled());
        QCOMPARE(bar.playPause()->property("symbol").toString(), QString("play.fill"));
        QCOMPARE(bar.playPause()->accessibleDescription(), QString("Play"));
        QCOMPARE(bar.playPause()->property("plate").value<QColor>(), Theme::cardBorder());
        QCOMPARE(bar.art().cacheKey(), PlayerBar::placeholder().cacheKey());
    }
};

VELORAN_TEST_MAIN(TestPlayerBar)
#include "tst_playerbar.moc"
