#include "support/TestMain.h"

#include "KitPixels.h"
#include "ui/CardView.h"
#include "ui/FlippedView.h"
#include "ui/TabBar.h"
#include "ui/TabButton.h"
#include "ui/Theme.h"

#include <QCursor>
#include <QScrollArea>
#include <QWheelEvent>

namespace {

QStringList eightTitles()
{
    return {"Downloader", "Files", "Namer", "Mastering", "Visualizer", "Automater", "DJ Mix", "Prompts"};
}

void showBar(TabBar& bar, int width)
{
    bar.resize(width, TabBar::fixedHeight);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    QCoreApplication::processEvents();
}

void wheel(QWidget* target, QPoint pixel, QPoint angle)
{
    const QPointF pos(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent ev(pos, target->mapToGlobal(pos), pixel, angle, Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &ev);
}

} // namespace

class TabBarTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void buildsOneButtonPerTitle();
    void emptyBarHasNoTabs();
    void outOfRangeSelectionChangesNothing_data();
    void outOfRangeSelectionChangesNothing();
    void clickCallsOnSelectAgainButCodeNever();
    void ampersandIsShownNotAShortcut();
    void fades_data();
    void fades();
    void wheelAmounts_data();
    void wheelAmounts();
    void selectScrollsTabIntoView();
    void activeTabInViewBothDirections_data();
    void activeTabInViewBothDirections();
    void activeTabBackInViewWhenTheWindowIsActiveAgain_data();
    void activeTabBackInViewWhenTheWindowIsActiveAgain();
    void keyboardFocusWrapsAround();
    void stripFollowsTheKeyboard_data();
    void stripFollowsTheKeyboard();
    void fadesFaceOutward_data();
    void fadesFaceOutward();
    void drawsActiveHoverAndCard();
    void hoverFollowsTheStripUnderAStillPointer();
    void noTitleIsShownCut_data();
    void noTitleIsShownCut();
};

void TabBarTest::buildsOneButtonPerTitle()
{
    TabBar bar(eightTitles());
    QCOMPARE(bar.buttons().size(), 8);
    QCOMPARE(bar.titles(), eightTitles());
    QCOMPARE(bar.selected(), 0);
    QVERIFY(bar.buttons().at(0)->isActive());
    for (int i = 1; i < 8; ++i)
        QVERIFY(!bar.buttons().at(i)->isActive());
    QCOMPARE(bar.card()->radius, 16.0);
    QCOMPARE(bar.card()->fill, TabBar::tint());
    QCOMPARE(bar.height(), 54);
    // Tab size: title width in 13 pt bold, rounded up, plus 2 × 14; 30 high.
    const QFontMetricsF fm(TabButton::titleFont());
    for (TabButton* b : bar.buttons()) {
        QCOMPARE(b->sizeHint(), QSize(int(std::ceil(fm.horizontalAdvance(b->text()))) + 28, 30));
        QCOMPARE(b->accessibleName(), b->text());
    }
    // The title font renders 13 logical pixels high.
    QCOMPARE(QFontInfo(TabButton::titleFont()).pixelSize(), 13);
    QCOMPARE(TabButton::titleFont().weight(), QFont::Bold);
}

void TabBarTest::emptyBarHasNoTabs()
{
    TabBar bar({});
    QVERIFY(bar.buttons().isEmpty());
    QCOMPARE(bar.selected(), 0);
    bar.select(0);
    QCOMPARE(bar.selected(), 0);
    showBar(bar, 300);
    QVERIFY(!bar.fadeLeading()->isVisible());
    QVERIFY(!bar.fadeTrailing()->isVisible());
}

void TabBarTest::outOfRangeSelectionChangesNothing_data()
{
    QTest::addColumn<int>("index");
    QTest::newRow("minus one") << -1;
    QTest::newRow("count") << 8;
    QTest::newRow("far") << 1000;
}

void TabBarTest::outOfRangeSelectionChangesNothing()
{
    QFETCH(int, index);
    TabBar bar(eightTitles());
    bar.select(3);
    bar.select(index);
    QCOMPARE(bar.selected(), 3);
    for (int i = 0; i < 8; ++i)
        QCOMPARE(bar.buttons().at(i)->isActive(), i == 3);
}

void TabBarTest::clickCallsOnSelectAgainButCodeNever()
{
    TabBar bar(eightTitles());
    showBar(bar, 900);
    QList<int> told;
    bar.onSelect = [&](int i) {
        // select() has already run when the owner hears of the click.
        QCOMPARE(bar.selected(), i);
        told << i;
    };
    bar.select(2);
    QVERIFY(told.isEmpty());
    TabButton* b = bar.buttons().at(2);
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    QCOMPARE(told, QList<int>({2, 2}));
    QVERIFY(b->isActive());
    TabButton* other = bar.buttons().at(4);
    QTest::mouseClick(other, Qt::LeftButton, {}, other->rect().center());
    QCOMPARE(told, QList<int>({2, 2, 4}));
    QCOMPARE(bar.selected(), 4);
    QVERIFY(!b->isActive());
    QVERIFY(other->isActive());
    QVERIFY(other->isChecked());
    QVERIFY(!b->isChecked());
}

void TabBarTest::ampersandIsShownNotAShortcut()
{
    TabBar bar({"R&B", "Rock & Roll"});
    showBar(bar, 400);
    int told = 0;
    bar.onSelect = [&](int) { ++told; };
    QCOMPARE(bar.buttons().at(0)->text(), QStringLiteral("R&B"));
    QVERIFY(bar.buttons().at(0)->shortcut().isEmpty());
    QVERIFY(bar.buttons().at(1)->shortcut().isEmpty());
    const QFontMetricsF fm(TabButton::titleFont());
    QCOMPARE(bar.buttons().at(1)->sizeHint().width(),
             int(std::ceil(fm.horizontalAdvance(QStringLiteral("Rock & Roll")))) + 28);
    // Alt+B must not click the first tab, Alt+Space not the second.
    QTest::keyClick(&bar, Qt::Key_B, Qt::AltModifier);
    QTest::keyClick(&bar, Qt::Key_Space, Qt::AltModifier);
    QCoreApplication::processEvents();
    QCOMPARE(told, 0);
}

void TabBarTest::fades_data()
{
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("leading");
    QTest::addColumn<bool>("trailing");
    QTest::newRow("all fit") << QStringList{"General", "About"} << "start" << false << false;
    QTest::newRow("eight at start") << eightTitles() << "start" << false << true;
    QTest::newRow("eight in middle") << eightTitles() << "middle" << true << true;
    QTest::newRow("eight at end") << eightTitles() << "end" << true << false;
    QTest::newRow("eight one px from start") << eightTitles() << "1" << false << true;
    QTest::newRow("eight two px from start") << eightTitles() << "2" << true << true;
}

void TabBarTest::fades()
{
    QFETCH(QStringList, titles);
    QFETCH(QString, where);
    QFETCH(bool, leading);
    QFETCH(bool, trailing);
    TabBar bar(titles);
    showBar(bar, 420);
    if (titles.size() == 8)
        QVERIFY2(bar.maxScrollX() > 100, "eight tabs must overflow a 420 px bar");
    if (where == "middle")
        bar.setScrollX(bar.maxScrollX() / 2);
    else if (where == "end")
        bar.setScrollX(bar.maxScrollX());
    else if (where != "start")
        bar.setScrollX(where.toInt());
    QCoreApplication::processEvents();
    QCOMPARE(bar.fadeLeading()->isVisible(), leading);
    QCOMPARE(bar.fadeTrailing()->isVisible(), trailing);

    // Where a fade shows, the edge of the strip is the bar's tint over the tabs;
    // it lies flush inside the card's outline.
    const QImage img = KitPixels::render(&bar, Theme::bg());
    KitPixels::keep(img, QStringLiteral("tabbar-fades-") + QTest::currentDataTag());
    QCOMPARE(bar.fadeLeading()->geometry(), QRect(1, 1, 26, bar.card()->height() - 2));
    QCOMPARE(bar.fadeTrailing()->geometry(),
             QRect(bar.card()->width() - 29, 1, 28, bar.card()->height() - 2));
    // A shown fade carries a chevron at its outer edge, pointing the way the
    // strip goes on: its tip 5 or 6 px in from the edge, half-way down.
    for (QWidget* fade : {bar.fadeLeading(), bar.fadeTrailing()}) {
        if (!fade->isVisible())
            continue;
        const QPoint origin = fade->mapTo(&bar, QPoint(0, 0));
        const bool atLeft = fade == bar.fadeLeading();
        const int y = origin.y() + fade->height() / 2;
        const int x = atLeft ? origin.x() + 5 : origin.x() + fade->width() - 6;
        const QRect tip(x, y - 1, 2, 3);
        QVERIFY2(KitPixels::count(img, tip, Theme::textSecond(), 70) >= 1,
                 qPrintable(KitPixels::describe(img.pixelColor(x, y))));
        // Beyond the tip, towards the card's edge, only the bar's tint.
        QVERIFY(KitPixels::count(img, QRect(atLeft ? x - 4 : x + 4, y - 1, 1, 3), Theme::textSecond(), 40) == 0);
    }
}

void TabBarTest::wheelAmounts_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<QPoint>("angle");
    QTest::addColumn<int>("expectedShift"); // INT_MIN: clamp to 0, INT_MAX: clamp to the end

    QTest::newRow("wheel notch down") << 50 << QPoint() << QPoint(0, -120) << 10;
    QTest::newRow("wheel notch up") << 50 << QPoint() << QPoint(0, 120) << -10;
    QTest::newRow("wheel three notches") << 50 << QPoint() << QPoint(0, -360) << 30;
    QTest::newRow("trackpad raw delta") << 50 << QPoint(0, -7) << QPoint(0, -56) << 7;
    QTest::newRow("trackpad up") << 50 << QPoint(0, 4) << QPoint(0, 32) << -4;
    QTest::newRow("never before start") << 5 << QPoint() << QPoint(0, 1200) << INT_MIN;
    QTest::newRow("never past end") << -1 << QPoint() << QPoint(0, -1200) << INT_MAX;
    QTest::newRow("sideways swipe") << 50 << QPoint(-6, 0) << QPoint(-48, 0) << 6;
    QTest::newRow("no motion") << 50 << QPoint() << QPoint() << 0;
}

void TabBarTest::wheelAmounts()
{
    QFETCH(int, start);
    QFETCH(QPoint, pixel);
    QFETCH(QPoint, angle);
    QFETCH(int, expectedShift);
    TabBar bar(eightTitles());
    showBar(bar, 420);
    const int max = bar.maxScrollX();
    QVERIFY(max > 100);
    const int from = start < 0 ? max - 5 : start;
    bar.setScrollX(from);
    QCOMPARE(bar.scrollX(), from);
    // Over the strip (where events from the tabs bubble to) and over the bar's
    // own margin.
    for (QWidget* target : {bar.scroller()->viewport(), static_cast<QWidget*>(&bar)}) {
        bar.setScrollX(from);
        wheel(target, pixel, angle);
        const int expected = expectedShift == INT_MIN ? 0 : expectedShift == INT_MAX ? max : from + expectedShift;
        QCOMPARE(bar.scrollX(), expected);
    }
}

void TabBarTest::selectScrollsTabIntoView()
{
    TabBar bar(eightTitles());
    showBar(bar, 420);
    const int visible = bar.scroller()->viewport()->width();
    auto check = [&](int i) {
        const TabButton* b = bar.buttons().at(i);
        const int x = bar.scrollX();
        QVERIFY2(b->x() - TabBar::revealMargin >= x || x == 0, qPrintable(QString("tab %1 left").arg(i)));
        QVERIFY2(b->x() + b->width() + TabBar::revealMargin <= x + visible || x == bar.maxScrollX(),
                 qPrintable(QString("tab %1 right").arg(i)));
    };
    bar.select(7);
    QCOMPARE(bar.scrollX(), bar.maxScrollX());
    check(7);
    QVERIFY(bar.fadeLeading()->isVisible());
    QVERIFY(!bar.fadeTrailing()->isVisible());
    // Scrolls as little as needed: a tab already in view does not move the
    // strip; tab 2 is reached from the end by moving just far enough to show it
    // clear of the leading fade and its chevron.
    bar.select(5);
    check(5);
    QCOMPARE(bar.scrollX(), bar.maxScrollX());
    bar.select(1);
    check(1);
    QCOMPARE(bar.scrollX(), bar.buttons().at(1)->x() - TabBar::revealMargin);
    QVERIFY(!bar.fadeLeading()->geometry().intersects(
        QRect(bar.buttons().at(1)->mapTo(bar.card(), QPoint(0, 0)), bar.buttons().at(1)->size())));
    bar.select(0);
    QCOMPARE(bar.scrollX(), 0);
    QVERIFY(!bar.fadeLeading()->isVisible());
    QVERIFY(bar.fadeTrailing()->isVisible());
}

void TabBarTest::activeTabInViewBothDirections_data()
{
    QTest::addColumn<bool>("rtl");
    QTest::addColumn<int>("width");
    QTest::newRow("left to right, narrow") << false << 420;
    QTest::newRow("right to left, narrow") << true << 420;
    QTest::newRow("right to left, wide enough for most") << true << 700;
}

// Wherever the strip starts, the active tab lies wholly inside the visible part
// of the strip: when the bar is built before it has its size, after selecting
// the last tab, and after going back to the first (what Ctrl+1 does).
void TabBarTest::activeTabInViewBothDirections()
{
    QFETCH(bool, rtl);
    QFETCH(int, width);
    QWidget host;
    host.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    auto* bar = new TabBar(eightTitles(), &host);
    host.resize(width, TabBar::fixedHeight);
    bar->resize(width, TabBar::fixedHeight);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QVERIFY(bar->maxScrollX() > 0);
    QWidget* viewport = bar->scroller()->viewport();

    auto shownSpan = [&](int i) {
        const TabButton* b = bar->buttons().at(i);
        return QRect(b->mapTo(viewport, QPoint(0, 0)), b->size());
    };
    auto inView = [&](int i) {
        const QRect r = shownSpan(i);
        return r.left() >= 0 && r.right() < viewport->width();
    };

    // Built and selected before it had a size: opens on the first tab, which
    // sits flush at the strip's start edge.
    QTRY_VERIFY2_WITH_TIMEOUT(inView(0), "the first tab is clipped or out of view", 10000);
    QCOMPARE(bar->scrollX(), 0);
    if (rtl)
        QCOMPARE(shownSpan(0).right(), viewport->width() - 1);
    else
        QCOMPARE(shownSpan(0).left(), 0);
    // Only the trailing fade: the strip continues beyond its end edge.
    QVERIFY(!bar->fadeLeading()->isVisible());
    QVERIFY(bar->fadeTrailing()->isVisible());
    const QRect trailing = bar->fadeTrailing()->geometry();
    QVERIFY(rtl ? trailing.left() < bar->card()->width() / 2 : trailing.left() > bar->card()->width() / 2);

    bar->select(7);
    QVERIFY2(inView(7), "the last tab is not scrolled into view");
    QCOMPARE(bar->scrollX(), bar->maxScrollX());
    QVERIFY(bar->fadeLeading()->isVisible());
    QVERIFY(!bar->fadeTrailing()->isVisible());

    bar->select(0);
    QVERIFY2(inView(0), "the first tab is not scrolled back into view");
    QCOMPARE(bar->scrollX(), 0);

    // A narrower window keeps the active tab in view.
    bar->select(4);
    QVERIFY(inView(4));
    host.resize(width - 150, TabBar::fixedHeight);
    bar->resize(width - 150, TabBar::fixedHeight);
    QTRY_VERIFY2_WITH_TIMEOUT(inView(4), "the active tab left the view when the bar narrowed", 10000);
}

void TabBarTest::activeTabBackInViewWhenTheWindowIsActiveAgain_data()
{
    QTest::addColumn<bool>("rtl");
    QTest::addColumn<bool>("dialog");
    QTest::newRow("a dialog closes") << false << true;
    QTest::newRow("another window closes") << false << false;
    QTest::newRow("right to left, a dialog closes") << true << true;
}

// Whatever scrolled the strip while another window was in front (a dialog
// over the window, the settings window), the active tab is in view again
// once its window is the active one again.
void TabBarTest::activeTabBackInViewWhenTheWindowIsActiveAgain()
{
    QFETCH(bool, rtl);
    QFETCH(bool, dialog);
    QWidget host;
    host.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    auto* bar = new TabBar(eightTitles(), &host);
    host.resize(420, TabBar::fixedHeight);
    bar->resize(420, TabBar::fixedHeight);
    host.show();
    host.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&host));
    bar->select(5);
    QWidget* viewport = bar->scroller()->viewport();
    auto inView = [&] {
        const TabButton* b = bar->buttons().at(5);
        const QRect r(b->mapTo(viewport, QPoint(0, 0)), b->size());
        return r.left() >= 0 && r.right() < viewport->width();
    };
    QTRY_VERIFY_WITH_TIMEOUT(inView(), 30000);

    QWidget other(dialog ? &host : nullptr, dialog ? Qt::Dialog : Qt::Window);
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    bar->setScrollX(0);
    if (inView())
        bar->setScrollX(bar->maxScrollX());
    QVERIFY(!inView());
    other.close();
    host.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&host));
    QTRY_VERIFY2_WITH_TIMEOUT(inView(), "the active tab stays out of view", 30000);
}

void TabBarTest::fadesFaceOutward_data()
{
    QTest::addColumn<bool>("rtl");
    QTest::addColumn<bool>("directionAfterBuilding");
    QTest::newRow("left to right") << false << false;
    QTest::newRow("right to left") << true << false;
    QTest::newRow("right to left, set after building") << true << true;
    QTest::newRow("back to left to right after building") << false << true;
}

// With tabs beyond both ends, each fade is opaque at the card's edge and clear
// towards the tabs, and its chevron stands at the edge: both point outward,
// to where more tabs lie, in either direction.
void TabBarTest::fadesFaceOutward()
{
    QFETCH(bool, rtl);
    QFETCH(bool, directionAfterBuilding);
    const Qt::LayoutDirection direction = rtl ? Qt::RightToLeft : Qt::LeftToRight;
    QWidget host;
    host.setLayoutDirection(directionAfterBuilding ? (rtl ? Qt::LeftToRight : Qt::RightToLeft) : direction);
    auto* bar = new TabBar(eightTitles(), &host);
    host.resize(420, TabBar::fixedHeight);
    bar->resize(420, TabBar::fixedHeight);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    if (directionAfterBuilding)
        host.setLayoutDirection(direction);
    bar->setScrollX(bar->maxScrollX() / 2);
    QTRY_VERIFY(bar->fadeLeading()->isVisible() && bar->fadeTrailing()->isVisible());

    const int cardMiddle = bar->card()->width() / 2;
    for (QWidget* fade : { bar->fadeLeading(), bar->fadeTrailing() }) {
        const bool leading = fade == bar->fadeLeading();
        // The leading fade stands at the strip's start: left, or right when right to left.
        const bool atLeft = leading != rtl;
        QCOMPARE(fade->geometry().center().x() < cardMiddle, atLeft);
        // The fade's own drawing, on nothing.
        QImage image(fade->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        fade->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        image = image.convertToFormat(QImage::Format_ARGB32);
        const int y = image.height() / 2;
        const int outer = atLeft ? 1 : image.width() - 2;
        const int inner = atLeft ? image.width() - 2 : 1;
        QVERIFY2(qAlpha(image.pixel(outer, y + 8)) > 180, "the fade is not opaque at the card's edge");
        QVERIFY2(qAlpha(image.pixel(inner, y + 8)) < 60, "the fade is not clear towards the tabs");
        // The chevron's tip: the lit pixel on the middle row nearest the edge
        // lies in the outer quarter, and its arms open towards the tabs.
        int tip = -1;
        for (int i = 0; i < image.width(); ++i) {
            const int x = atLeft ? i : image.width() - 1 - i;
            if (qGray(image.pixel(x, y)) > 90 && qAlpha(image.pixel(x, y)) > 200) {
                tip = x;
                break;
            }
        }
        QVERIFY2(tip >= 0, "no chevron drawn");
        QVERIFY2(atLeft ? tip < image.width() / 2 : tip > image.width() / 2, "the chevron is not at the edge");
        bool armTowardTabs = false;
        for (int dx = 2; dx <= 5; ++dx) {
            const int x = atLeft ? tip + dx : tip - dx;
            for (int dy = 2; dy <= 6; ++dy)
                armTowardTabs = armTowardTabs || qGray(image.pixel(x, y - dy)) > 90;
        }
        QVERIFY2(armTowardTabs, "the chevron points toward the tabs");
    }
}

void TabBarTest::keyboardFocusWrapsAround()
{
    {
        TabBar single({"Only"});
        QCOMPARE(single.nextKeyView(0), single.buttons().at(0));
        showBar(single, 300);
        single.activateWindow();
        single.buttons().at(0)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(single.buttons().at(0), Qt::Key_Right);
        QVERIFY(single.buttons().at(0)->hasFocus());
    }
    TabBar bar(eightTitles());
    QCOMPARE(bar.nextKeyView(7), bar.buttons().at(0));
    QCOMPARE(bar.nextKeyView(2), bar.buttons().at(3));
    QCOMPARE(bar.nextKeyView(8), nullptr);
    showBar(bar, 900);
    bar.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&bar));
    bar.buttons().at(7)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(bar.buttons().at(7), Qt::Key_Right);
    QTRY_VERIFY(bar.buttons().at(0)->hasFocus());
    QTest::keyClick(bar.buttons().at(0), Qt::Key_Left);
    QTRY_VERIFY(bar.buttons().at(7)->hasFocus());
    // Return on a focused tab acts like a click.
    QList<int> told;
    bar.onSelect = [&](int i) { told << i; };
    QTest::keyClick(bar.buttons().at(7), Qt::Key_Return);
    QTRY_COMPARE(told, QList<int>({7}));
    QCOMPARE(bar.selected(), 7);
    // Tabs do not take the focus from a mouse click.
    QCOMPARE(bar.buttons().at(3)->focusPolicy(), Qt::TabFocus);
}

void TabBarTest::stripFollowsTheKeyboard_data()
{
    QTest::addColumn<bool>("rtl");
    QTest::newRow("left to right") << false;
    QTest::newRow("right to left") << true;
}

// The arrows move the keyboard along tabs the strip does not show: the strip
// scrolls to each tab the keyboard comes to, which is drawn whole with its
// focus ring, around to the first again; once the keyboard leaves the strip,
// the strip shows the active tab.
void TabBarTest::stripFollowsTheKeyboard()
{
    QFETCH(bool, rtl);
    QWidget host;
    host.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    auto* bar = new TabBar(eightTitles(), &host);
    auto* elsewhere = new QWidget(&host);
    elsewhere->setFocusPolicy(Qt::StrongFocus);
    elsewhere->setGeometry(0, TabBar::fixedHeight, 300, 20);
    bar->setGeometry(0, 0, 300, TabBar::fixedHeight);
    host.resize(300, TabBar::fixedHeight + 20);
    host.show();
    host.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&host));
    bar->select(0);
    QVERIFY(bar->maxScrollX() > 0);
    const auto clear = [bar](int i) {
        const TabButton* b = bar->buttons().at(i);
        const QRect title = QRect(b->mapTo(bar->card(), QPoint(0, 0)), b->size())
                                .adjusted(TabButton::horizontalPadding, 0, -TabButton::horizontalPadding, 0);
        return bar->clearSpan().contains(title) && !b->isVeiled();
    };
    bar->buttons().at(0)->setFocus(Qt::TabFocusReason);
    const Qt::Key forward = rtl ? Qt::Key_Left : Qt::Key_Right;
    for (int step = 1; step <= 8; ++step) {
        const int i = step % 8;
        QTest::keyClick(QApplication::focusWidget(), forward);
        TabButton* b = bar->buttons().at(i);
        QVERIFY(b->hasFocus());
        QVERIFY(b->showsFocusRing());
        QTRY_VERIFY2(clear(i), qPrintable(QStringLiteral("tab %1 not shown whole").arg(i)));
    }
    QTest::keyClick(QApplication::focusWidget(), rtl ? Qt::Key_Right : Qt::Key_Left);
    QVERIFY(bar->buttons().at(7)->hasFocus());
    QTRY_VERIFY(clear(7));
    QVERIFY(!clear(0));
    elsewhere->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY2(clear(0), "the active tab is not shown again");
}

void TabBarTest::drawsActiveHoverAndCard()
{
    TabBar bar({"General", "About", "Extra"});
    showBar(bar, 420);
    bar.select(1);
    const QImage img = KitPixels::render(&bar, Theme::bg());
    KitPixels::keep(img, "tabbar");
    const QPoint cardOrigin = bar.card()->pos();
    // The card's outline: its top edge inside the card, away from the corners.
    const QColor edge = KitPixels::at(img, cardOrigin.x() + bar.card()->width() / 2, cardOrigin.y());
    QVERIFY2(KitPixels::near(edge, Theme::cardBorder(), 24), qPrintable(KitPixels::describe(edge)));
    // Inside the card, away from tabs: the tint over the window background.
    const QColor inside = KitPixels::at(img, cardOrigin.x() + bar.card()->width() - 4, bar.height() / 2);
    KIT_COMPARE_COLOUR(inside, KitPixels::over(QColor(11, 13, 20), 0.9, Theme::bg()), 3);
    // The active tab is filled with the card colour, the others are not.
    auto tabPixel = [&](int i) {
        TabButton* b = bar.buttons().at(i);
        const QPoint p = b->mapTo(&bar, QPoint(8, b->height() / 2));
        return KitPixels::at(img, p.x(), p.y());
    };
    KIT_COMPARE_COLOUR(tabPixel(1), Theme::card(), 3);
    QVERIFY(!KitPixels::near(tabPixel(0), Theme::card(), 3));
    // The active title is white; the others Theme::textSecond.
    TabButton* active = bar.buttons().at(1);
    const QRect ar(active->mapTo(&bar, QPoint(0, 0)), active->size());
    QVERIFY(KitPixels::count(img, ar, Qt::white, 40) > 10);
    TabButton* idle = bar.buttons().at(0);
    const QRect ir(idle->mapTo(&bar, QPoint(0, 0)), idle->size());
    QVERIFY(KitPixels::count(img, ir, Theme::textSecond(), 30) > 10);
    QCOMPARE(KitPixels::count(img, ir, Qt::white, 40), 0);

    // Pressing darkens the tab by black at 0.22.
    TabButton* b = bar.buttons().at(1);
    b->setDown(true);
    const QImage pressed = KitPixels::render(&bar, Theme::bg());
    b->setDown(false);
    const QPoint p = b->mapTo(&bar, QPoint(8, b->height() / 2));
    KIT_COMPARE_COLOUR(KitPixels::at(pressed, p.x(), p.y()), KitPixels::over(Qt::black, 0.22, Theme::card()), 3);
}

// The strip scrolls under a pointer that stays put: the tab that moved away
// is no longer drawn hovered, and the one now under the pointer is.
void TabBarTest::hoverFollowsTheStripUnderAStillPointer()
{
    TabBar bar(eightTitles());
    showBar(bar, 420);
    bar.activateWindow();
    QTRY_VERIFY(bar.isActiveWindow());
    bar.select(7);
    TabButton* last = bar.buttons().at(7);
    const QPoint pointer = last->mapToGlobal(last->rect().center());
    QCursor::setPos(pointer);
    if (QCursor::pos() != pointer)
        QSKIP("this platform cannot place the pointer");
    QEnterEvent enter(last->rect().center(), last->rect().center(), pointer);
    QCoreApplication::sendEvent(last, &enter);
    QVERIFY(last->isHovered());

    bar.select(0);
    QCOMPARE(bar.scrollX(), 0);
    QVERIFY(!last->isHovered());
    int under = -1;
    for (int i = 0; i < bar.buttons().size(); ++i) {
        const TabButton* b = bar.buttons().at(i);
        if (b->isVisible() && b->rect().contains(b->mapFromGlobal(pointer)))
            under = i;
        QCOMPARE(b->isHovered(), b->rect().contains(b->mapFromGlobal(pointer)));
    }
    QVERIFY(under >= 0 && under != 7);
}

VELORAN_TEST_MAIN(TabBarTest)
#include "tst_tabbar.moc"

void TabBarTest::noTitleIsShownCut_data()
{
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<bool>("rtl");
    QTest::addColumn<int>("width");
    const QStringList german{"Herunterladen", "Dateien", "Benennen", "Mastering", "Visualisierer", "Automatisierer",
        "DJ-Mix", "Prompts"};
    const QStringList japanese{QString::fromUtf8("ダウンローダー"), QString::fromUtf8("ファイル"),
        QString::fromUtf8("命名"), QString::fromUtf8("マスタリング"), QString::fromUtf8("ビジュアライザー"),
        QString::fromUtf8("オートメーター"), QString::fromUtf8("DJミックス"), QString::fromUtf8("プロンプト")};
    QTest::newRow("de 520") << german << false << 520;
    QTest::newRow("de 380") << german << false << 380;
    QTest::newRow("ja 520") << japanese << false << 520;
    QTest::newRow("en 430 right to left") << eightTitles() << true << 430;
    QTest::newRow("de 600 right to left") << german << true << 600;
}

// At any scroll offset and with any tab active, a title is either drawn whole,
// clear of the card's edges and of the fades with their chevrons, or not at
// all; a title that is whole in view is drawn.
void TabBarTest::noTitleIsShownCut()
{
    QFETCH(QStringList, titles);
    QFETCH(bool, rtl);
    QFETCH(int, width);
    QWidget host;
    host.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    auto* bar = new TabBar(titles, &host);
    host.resize(width, TabBar::fixedHeight);
    bar->resize(width, TabBar::fixedHeight);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QTRY_VERIFY(bar->maxScrollX() > 0);
    QWidget* card = bar->card();
    QWidget* viewport = bar->scroller()->viewport();

    // `activeWhole`: right after a selection, the active title is in view.
    auto check = [&](const QString& where, bool activeWhole) {
        // What the eye sees: the viewport less each fade that is shown.
        int left = viewport->mapTo(card, QPoint(0, 0)).x();
        int right = left + viewport->width() - 1;
        for (QWidget* fade : { bar->fadeLeading(), bar->fadeTrailing() }) {
            if (!fade->isVisible())
                continue;
            const QRect f = fade->geometry();
            if (f.left() < card->width() / 2)
                left = std::max(left, f.right() + 1);
            else
                right = std::min(right, f.left() - 1);
        }
        int shown = 0;
        for (int i = 0; i < bar->buttons().size(); ++i) {
            const TabButton* b = bar->buttons().at(i);
            const QFontMetricsF fm(TabButton::titleFont());
            const qreal text = fm.horizontalAdvance(b->text());
            const qreal x = b->mapTo(card, QPoint(0, 0)).x() + (b->width() - text) / 2.0;
            const bool whole = x >= left && x + text <= right + 1;
            const QString what = QString("%1: tab %2 at %3..%4, clear %5..%6")
                                     .arg(where)
                                     .arg(i)
                                     .arg(x)
                                     .arg(x + text)
                                     .arg(left)
                                     .arg(right);
            if (!b->isVeiled())
                ++shown;
            if (activeWhole && i == bar->selected())
                QVERIFY2(!b->isVeiled() && whole, qPrintable("active " + what));
            else if (!b->isVeiled())
                QVERIFY2(whole, qPrintable("cut " + what));
            else
                QVERIFY2(!whole, qPrintable("hidden though whole " + what));
        }
        QVERIFY2(shown >= 1, qPrintable(where));
    };

    for (int active : { 0, 3, int(titles.size()) - 1 }) {
        bar->select(active);
        check(QString("active %1").arg(active), true);
        if (QTest::currentTestFailed())
            return;
        // Scrolled by the wheel, also away from the active tab.
        for (int x = 0; x <= bar->maxScrollX(); x += 9) {
            bar->setScrollX(x);
            check(QString("active %1, scrolled to %2").arg(active).arg(bar->scrollX()), false);
            if (QTest::currentTestFailed())
                return;
        }
    }
}
