/*
 * Unit tests for the choice controls: a segmented bar, a toggle chip, a menu chip and a wrapping
 * flow stack. Most cases build the widget without showing it, drive it through setters or
 * synthetic mouse presses, and check the selected tag and the activated signal. Drawing cases
 * render offscreen with KitPixels over Theme::bg() and compare sampled pixels with colours blended
 * by over(). Cases that open menus or need real geometry show a window and wait for it to be
 * exposed first. Data-driven slots pair a _data table with the test of the same name.
 */
#include "support/TestMain.h"

#include "KitPixels.h"
#include "ui/FlowStack.h"
#include "ui/MenuChip.h"
#include "ui/SegmentBar.h"
#include "ui/Theme.h"
#include "ui/ToggleChip.h"

#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QVBoxLayout>

using KitPixels::at;
using KitPixels::over;

// The flow tables hold lists of sizes and rectangles, which QTest can store in columns and fetch
// only after they are declared as metatypes.
Q_DECLARE_METATYPE(QList<QSizeF>)
Q_DECLARE_METATYPE(QList<QRectF>)

namespace {

// Tags 10, 20 and 30 for MP3, WAV and FLAC; cases slice the list with mid() when they want fewer
// items.
QList<SegmentBar::Item> threeItems()
{
    return {{"MP3", 10}, {"WAV", 20}, {"FLAC", 30}};
}

// A fixed-size widget standing in for a chip in a flow stack.
class Box : public QWidget {
public:
    Box(int w, int h)
        : hint(w, h)
    {
    }
    // Reports the size it was built with, so the flow stack gets known sizes to place and every
    // expected rectangle can be worked out by hand.
    QSize sizeHint() const override { return hint; }
    QSize hint;
};

} // namespace

// QtTest runs the slots in declaration order; each one builds its own widgets, so nothing carries
// from one case to the next.
class ChoicesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void segmentAt_data();
    void segmentAt();
    void segmentClicks_data();
    void segmentClicks();
    void segmentCodeChangesSendNothing();
    void segmentDrawing();
    void segmentRightToLeft();
    void toggleChip();
    void toggleChipDrawing();
    void menuChipSelection_data();
    void menuChipSelection();
    void menuChipMenu();
    void menuChipDrawing();
    void menuChipLongMenuStaysOnScreen_data();
    void menuChipLongMenuStaysOnScreen();
    void flowArrange_data();
    void flowArrange();
    void flowStackWidget();
    void flowStackInLayout();
    void flowStackRightToLeft();
};

void ChoicesTest::segmentAt_data()
{
    QTest::addColumn<int>("items");
    QTest::addColumn<int>("width");
    QTest::addColumn<qreal>("x");
    QTest::addColumn<int>("index");
    // Three items over 300 px make 100 px segments: x 150 gives 150 / 100 = 1, x 299.9 gives 2.
    // Points beyond either end clamp to the nearest segment.
    QTest::newRow("middle of three") << 3 << 300 << 150.0 << 1;
    QTest::newRow("last point") << 3 << 300 << 299.9 << 2;
    QTest::newRow("left of the bar") << 3 << 300 << -3.0 << 0;
    QTest::newRow("right of the bar") << 3 << 300 << 450.0 << 2;
    // A boundary belongs to the segment on its right: 100.0 gives 1, 99.9 still gives 0.
    QTest::newRow("first boundary") << 3 << 300 << 100.0 << 1;
    QTest::newRow("just before boundary") << 3 << 300 << 99.9 << 0;
    // With no items or no width there is no segment to hit, so the answer is -1.
    QTest::newRow("no items") << 0 << 300 << 10.0 << -1;
    QTest::newRow("no width") << 3 << 0 << 0.0 << -1;
}

void ChoicesTest::segmentAt()
{
    QFETCH(int, items);
    QFETCH(int, width);
    QFETCH(qreal, x);
    QFETCH(int, index);
    // The starting tag 10 plays no part here; only the item count and the width decide the index.
    SegmentBar bar(threeItems().mid(0, items), 10);
    bar.resize(width, SegmentBar::fixedHeight);
    QCOMPARE(bar.segmentAt(x), index);
}

void ChoicesTest::segmentClicks_data()
{
    // Columns: the items, the tag selected at the start, the x of each left press, the tags
    // activated must carry, and the tag selected at the end.
    QTest::addColumn<QList<SegmentBar::Item>>("items");
    QTest::addColumn<int>("start");
    QTest::addColumn<QList<int>>("clicksX");
    QTest::addColumn<QList<int>>("sent");
    QTest::addColumn<int>("finalTag");
    const auto three = threeItems();
    // Presses land at y 13 inside the bar; over 300 px, x 10 hits MP3 (10), 150 WAV (20) and 250
    // FLAC (30).
    QTest::newRow("change") << three << 10 << QList<int>{150} << QList<int>{20} << 20;
    QTest::newRow("selected segment sends nothing") << three << 20 << QList<int>{150} << QList<int>{} << 20;
    // The second press hits the segment the first one selected, so only one 30 is sent.
    QTest::newRow("twice the same") << three << 10 << QList<int>{250, 250} << QList<int>{30} << 30;
    QTest::newRow("back and forth") << three << 10 << QList<int>{250, 10} << QList<int>{30, 10} << 10;
    QTest::newRow("no items") << QList<SegmentBar::Item>{} << 0 << QList<int>{150} << QList<int>{} << 0;
    QList<SegmentBar::Item> twins{{"A", 5}, {"B", 5}, {"C", 7}};
    // Both A and B carry tag 5, which is already selected, so pressing either sends nothing.
    QTest::newRow("twin tags") << twins << 5 << QList<int>{150, 10} << QList<int>{} << 5;
    // When the starting tag belongs to no item, any press counts as a change and is sent.
    QTest::newRow("tag not in items") << three << 99 << QList<int>{10} << QList<int>{10} << 10;
}

void ChoicesTest::segmentClicks()
{
    QFETCH(QList<SegmentBar::Item>, items);
    QFETCH(int, start);
    QFETCH(QList<int>, clicksX);
    QFETCH(QList<int>, sent);
    QFETCH(int, finalTag);
    SegmentBar bar;
    bar.setItems(items);
    bar.setSelectedTag(start);
    bar.resize(300, SegmentBar::fixedHeight);
    QSignalSpy spy(&bar, &SegmentBar::activated);
    for (int x : clicksX)
        QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(x, 13));
    QList<int> got;
    for (const auto& args : spy)
        got << args.at(0).toInt();
    QCOMPARE(got, sent);
    QCOMPARE(bar.selectedTag(), finalTag);
    // Right clicks never select.
    QTest::mousePress(&bar, Qt::RightButton, {}, QPoint(10, 13));
    QCOMPARE(bar.selectedTag(), finalTag);
}

void ChoicesTest::segmentCodeChangesSendNothing()
{
    SegmentBar bar(threeItems(), 10);
    QSignalSpy spy(&bar, &SegmentBar::activated);
    // Setting the tag and replacing the items from code must not emit activated; the selection
    // survives setItems because FLAC still carries 30.
    bar.setSelectedTag(30);
    bar.setItems(threeItems());
    QCOMPARE(spy.count(), 0);
    QCOMPARE(bar.selectedItem()->title, QStringLiteral("FLAC"));
    // A tag no item carries leaves selectedItem() null.
    bar.setSelectedTag(42);
    QVERIFY(!bar.selectedItem());
    QCOMPARE(bar.sizeHint().height(), 26);
}

void ChoicesTest::segmentDrawing()
{
    SegmentBar bar(threeItems(), 20);
    bar.resize(300, SegmentBar::fixedHeight);
    // Rendering over Theme::bg() makes every translucent fill predictable with over().
    const QImage img = KitPixels::render(&bar, Theme::bg());
    KitPixels::keep(img, "segments");
    // The selected cell (100..200) carries the accent gradient; its middle is
    // the even mix of the two ends (no title there at the very top rows).
    const QColor sel = at(img, 104, 4);
    // Only loose channel bounds are checked, since the exact gradient colour depends on where
    // along it the pixel lies.
    QVERIFY2(sel.red() > 200 && sel.green() > 60, qPrintable(KitPixels::describe(sel)));
    // The unselected cells show the faint track: white 0.03 over the backdrop.
    KIT_COMPARE_COLOUR(at(img, 40, 4), over(Qt::white, 0.03, Theme::bg()), 2);
    // No separator next to the selected segment (x 100 and x 200).
    KIT_COMPARE_COLOUR(at(img, 200, 8), over(Qt::white, 0.03, Theme::bg()), 2);

    // With the first selected, a separator sits between the second and third.
    bar.setSelectedTag(10);
    const QImage img2 = KitPixels::render(&bar, Theme::bg());
    KitPixels::keep(img2, "segments-first");
    const QColor track = over(Qt::white, 0.03, Theme::bg());
    // The separator is white at 0.06 over the track colour, not over the backdrop, since it lies
    // on top of the track fill.
    KIT_COMPARE_COLOUR(at(img2, 200, 13), over(Qt::white, 0.06, track), 2);
    KIT_COMPARE_COLOUR(at(img2, 200, 4), track, 2); // it starts 6 px down
    KIT_COMPARE_COLOUR(at(img2, 100, 13), track, 2); // none beside the selected one
    // Selected title white, the others Theme::textSecond.
    QVERIFY(KitPixels::count(img2, QRect(2, 2, 96, 22), Qt::white, 40) > 5);
    QVERIFY(KitPixels::count(img2, QRect(102, 2, 96, 22), Theme::textSecond(), 30) > 5);
    // Not one near-white pixel in the second cell, so the unselected title is not drawn white.
    QCOMPARE(KitPixels::count(img2, QRect(102, 2, 96, 22), Qt::white, 40), 0);

    // Two items with the same tag are both drawn selected.
    SegmentBar twins({{"A", 5}, {"B", 5}, {"C", 7}}, 5);
    twins.resize(300, SegmentBar::fixedHeight);
    const QImage t = KitPixels::render(&twins, Theme::bg());
    // A and B share the selected tag 5 and read red; C, tag 7, stays dark.
    QVERIFY(at(t, 10, 4).red() > 200);
    QVERIFY(at(t, 110, 4).red() > 150);
    QVERIFY(at(t, 210, 4).red() < 40);

    // With no items nothing at all is drawn.
    SegmentBar empty;
    empty.resize(300, SegmentBar::fixedHeight);
    const QImage e = KitPixels::render(&empty, Theme::bg());
    // Tolerance 0 with a count equal to all 300 × fixedHeight pixels means the image is untouched
    // backdrop.
    QCOMPARE(KitPixels::count(e, e.rect(), Theme::bg(), 0), 300 * SegmentBar::fixedHeight);
}

// Right to left, the first segment stands at the right end: clicks, hover and
// drawing all read the bar from the right.
void ChoicesTest::segmentRightToLeft()
{
    SegmentBar bar(threeItems(), 10);
    bar.setLayoutDirection(Qt::RightToLeft);
    bar.resize(300, SegmentBar::fixedHeight);
    // Indices are mirrored: x 290 lies in the rightmost cell, index 0; off-bar points still clamp,
    // so -3 gives the last index 2 and 450 gives 0.
    QCOMPARE(bar.segmentAt(290), 0);
    QCOMPARE(bar.segmentAt(150), 1);
    QCOMPARE(bar.segmentAt(10), 2);
    QCOMPARE(bar.segmentAt(-3), 2);
    QCOMPARE(bar.segmentAt(450), 0);
    QSignalSpy sent(&bar, &SegmentBar::activated);
    // x 20 lies in the leftmost cell, which holds FLAC (30) when the bar runs right to left.
    QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(20, 13));
    QCOMPARE(bar.selectedTag(), 30);
    QCOMPARE(sent.size(), 1);

    // The selected first item is drawn in the right-hand cell, the left-hand
    // cells show the faint track.
    bar.setSelectedTag(10);
    const QImage img = KitPixels::render(&bar, Theme::bg());
    KitPixels::keep(img, "segments-rtl");
    // x 296 lies in the right-hand cell, which now holds the selected first item.
    QVERIFY2(at(img, 296, 4).red() > 150, qPrintable(KitPixels::describe(at(img, 296, 4))));
    const QColor track = over(Qt::white, 0.03, Theme::bg());
    KIT_COMPARE_COLOUR(at(img, 40, 4), track, 2);
    KIT_COMPARE_COLOUR(at(img, 140, 4), track, 2);
    // The separator between the second and third items sits at x 99.
    KIT_COMPARE_COLOUR(at(img, 99, 13), over(Qt::white, 0.06, track), 2);
    KIT_COMPARE_COLOUR(at(img, 199, 13), track, 2); // none beside the selected one
    // White title pixels in the right-hand cell show the selected title moved together with its
    // cell.
    QVERIFY(KitPixels::count(img, QRect(202, 2, 96, 22), Qt::white, 40) > 5);
}

void ChoicesTest::toggleChip()
{
    ToggleChip chip("Loop & fade", false);
    // The & in the title must not turn into a keyboard shortcut.
    QVERIFY(chip.shortcut().isEmpty());
    const QFontMetricsF fm(chip.chipFont());
    // Hint width is the title's advance in the chip font, with the & counted, rounded up, plus 20
    // px of padding; the height is always 24.
    QCOMPARE(chip.sizeHint(), QSize(int(std::ceil(fm.horizontalAdvance("Loop & fade"))) + 20, 24));
    QCOMPARE(chip.chipFont().weight(), QFont::DemiBold);
    // Points times 96 / 72 gives pixels at 96 dpi, so 10.5 px means 7.875 pt.
    QCOMPARE(chip.chipFont().pointSizeF() * 96 / 72, 10.5);
    chip.resize(chip.sizeHint());
    QSignalSpy clicks(&chip, &ToggleChip::clicked);
    QTest::mouseClick(&chip, Qt::LeftButton, {}, QPoint(10, 12));
    QCOMPARE(clicks.count(), 1);
    QVERIFY(!chip.isLit()); // the owner decides
    // Release outside: no click.
    QTest::mousePress(&chip, Qt::LeftButton, {}, QPoint(10, 12));
    QTest::mouseRelease(&chip, Qt::LeftButton, {}, QPoint(-20, 12));
    QCOMPARE(clicks.count(), 1);
}

void ChoicesTest::toggleChipDrawing()
{
    ToggleChip chip("Harmonic", false);
    chip.resize(chip.sizeHint());
    const int w = chip.width();
    const QImage unlit = KitPixels::render(&chip, Theme::bg());
    KitPixels::keep(unlit, "chip-unlit");
    // The top row at mid-width is the border line; x 13, y 4 lies inside the fill, clear of the
    // left edge.
    KIT_COMPARE_COLOUR(at(unlit, w / 2, 0), Theme::cardBorder(), 3);
    KIT_COMPARE_COLOUR(at(unlit, 13, 4), over(Qt::white, 0.03, Theme::bg()), 2);
    QVERIFY(KitPixels::count(unlit, unlit.rect(), Theme::textSecond(), 30) > 5);

    chip.setLit(true);
    const QImage lit = KitPixels::render(&chip, Theme::bg());
    KitPixels::keep(lit, "chip-lit");
    KIT_COMPARE_COLOUR(at(lit, 13, 4), over(Theme::accent(), 0.16, Theme::bg()), 2);
    // The outline: accent at 0.55 over the lit surface (the pixel row straddles it).
    const QColor edge = at(lit, w / 2, 0);
    QVERIFY2(edge.red() > 120 && edge.blue() < 60, qPrintable(KitPixels::describe(edge)));
    QVERIFY(KitPixels::count(lit, lit.rect(), Theme::accent(), 40) > 5);

    // Pressed: white at 0.06 over the fill.
    chip.setDown(true);
    const QImage pressed = KitPixels::render(&chip, Theme::bg());
    // The pressed tint is laid over the lit fill, so the expected colour nests two over() calls.
    KIT_COMPARE_COLOUR(at(pressed, 13, 4), over(Qt::white, 0.06, over(Theme::accent(), 0.16, Theme::bg())), 2);
    chip.setDown(false);

    // Open: the outline is dashed, so the top edge alternates.
    chip.setOpen(true);
    const QImage open = KitPixels::render(&chip, Theme::bg());
    KitPixels::keep(open, "chip-open");
    int lits = 0, gaps = 0;
    // Skipping 14 px at each end keeps the ends of the top edge out of the count; a red channel
    // above 90 counts as a dash, anything else as a gap.
    for (int x = 14; x < w - 14; ++x) {
        const QColor c = at(open, x, 0);
        (c.red() > 90 ? lits : gaps)++;
    }
    QVERIFY2(lits > 5 && gaps > 3, qPrintable(QString("%1 lit, %2 gaps").arg(lits).arg(gaps)));
}

void ChoicesTest::menuChipSelection_data()
{
    QTest::addColumn<int>("offTag");
    QTest::addColumn<int>("presetTag"); // selectedTag before items (0 = none)
    QTest::addColumn<int>("setTag");    // selectedTag after items (INT_MIN = leave)
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("lit");
    QTest::addColumn<int>("tag");
    // offTag is the tag that leaves the chip unlit; in the "always lit" row it is -1, which no
    // item carries, so even Off lights the chip.
    QTest::newRow("first item is off") << 0 << 0 << INT_MIN << "Off" << false << 0;
    QTest::newRow("choose a real one") << 0 << 0 << 2 << "Slow" << true << 2;
    QTest::newRow("always lit") << -1 << 0 << 0 << "Off" << true << 0;
    // An unknown tag keeps the previous title but still lights the chip and is reported back as
    // the selected tag.
    QTest::newRow("unknown tag keeps title") << 0 << 0 << 9 << "Off" << true << 9;
    // INT_MAX is a marker the test body handles, not a tag of its own.
    QTest::newRow("unknown tag back to off") << 0 << 0 << INT_MAX << "Off" << false << 0;
    // A tag set before any items leaves the title empty even once the items arrive, until a known
    // tag is chosen.
    QTest::newRow("preset tag, items keep title") << 0 << 5 << INT_MIN << "" << true << 5;
    QTest::newRow("preset tag then choice") << 0 << 5 << 1 << "Fast" << true << 1;
}

void ChoicesTest::menuChipSelection()
{
    QFETCH(int, offTag);
    QFETCH(int, presetTag);
    QFETCH(int, setTag);
    QFETCH(QString, title);
    QFETCH(bool, lit);
    QFETCH(int, tag);
    MenuChip chip;
    QSignalSpy spy(&chip, &MenuChip::activated);
    // 0 means no preset, so this table can never preset tag 0.
    if (presetTag)
        chip.setSelectedTag(presetTag);
    chip.setItems({{"Off", 0}, {"Fast", 1}, {"Slow", 2}});
    chip.setOffTag(offTag);
    if (setTag == INT_MAX) {
        // An unknown tag, then back to the off tag: the title follows the item.
        chip.setSelectedTag(9);
        chip.setSelectedTag(0);
    } else if (setTag != INT_MIN) {
        chip.setSelectedTag(setTag);
    }
    QCOMPARE(chip.text(), title);
    QCOMPARE(chip.isLit(), lit);
    QCOMPARE(chip.selectedTag(), tag);
    QCOMPARE(spy.count(), 0); // code never sends the action
}

void ChoicesTest::menuChipMenu()
{
    QWidget window;
    auto* chip = new MenuChip(&window);
    chip->setItems({{"Any key", 0}, {"C major", 1}, {"R&B", 2}});
    chip->setSelectedTag(1);
    chip->resize(chip->sizeHint());
    window.resize(300, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The menu chip is as wide as a plain toggle chip with the same title, plus chevronRoom for
    // the arrow.
    QCOMPARE(chip->sizeHint().width(), ToggleChip(chip->text()).sizeHint().width() + MenuChip::chevronRoom);

    QSignalSpy spy(chip, &MenuChip::activated);
    // A left click opens the menu; openMenu() returns it while it is open and null once it has
    // closed, as the later checks rely on.
    QTest::mouseClick(chip, Qt::LeftButton, {}, QPoint(5, 5));
    QMenu* menu = chip->openMenu();
    QVERIFY(menu);
    QTRY_VERIFY(menu->isVisible());
    const auto actions = menu->actions();
    QCOMPARE(actions.size(), 3);
    KitPixels::keep(menu->grab().toImage(), "menuchip-menu");
    QCOMPARE(actions.at(0)->text(), QStringLiteral("Any key"));
    // The & is doubled so QMenu shows it literally instead of reading it as a mnemonic.
    QCOMPARE(actions.at(2)->text(), QStringLiteral("R&&B")); // shown as "R&B"
    QVERIFY(!actions.at(0)->isChecked());
    QVERIFY(actions.at(1)->isChecked());
    // Just below the chip, at its leading edge.
    QCOMPARE(menu->pos(), chip->mapToGlobal(QPoint(0, chip->height() + 4)));
    QCOMPARE(spy.count(), 0);

    // Closing without a choice changes nothing.
    menu->close();
    QTRY_VERIFY(!chip->openMenu());
    QCOMPARE(spy.count(), 0);
    QCOMPARE(chip->selectedTag(), 1);

    // Choosing "R&B" updates the chip and sends the action.
    QTest::mouseClick(chip, Qt::LeftButton, {}, QPoint(5, 5));
    QTRY_VERIFY(chip->openMenu() && chip->openMenu()->isVisible());
    {
        QMenu* m = chip->openMenu();
        // Clicking the centre of the third action's rectangle picks it the way a user would.
        QTest::mouseClick(m, Qt::LeftButton, {}, m->actionGeometry(m->actions().at(2)).center());
    }
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), 2);
    QCOMPARE(chip->text(), QStringLiteral("R&B"));
    QVERIFY(chip->isLit());
    QTRY_VERIFY(!chip->openMenu());

    // Choosing the chosen entry again sends the action again.
    QTest::mouseClick(chip, Qt::LeftButton, {}, QPoint(5, 5));
    QTRY_VERIFY(chip->openMenu() && chip->openMenu()->isVisible());
    QVERIFY(chip->openMenu()->actions().at(2)->isChecked());
    // trigger() stands in for a click; choosing the already checked entry still emits activated.
    chip->openMenu()->actions().at(2)->trigger();
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toInt(), 2);
    // Off again: unlit.
    chip->pick(0);
    QCOMPARE(spy.count(), 3);
    QVERIFY(!chip->isLit());
    QCOMPARE(chip->text(), QStringLiteral("Any key"));
}

void ChoicesTest::menuChipLongMenuStaysOnScreen_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("a few") << 5;
    QTest::newRow("a screenful") << 60;
    QTest::newRow("hundreds") << 373;
}

void ChoicesTest::menuChipLongMenuStaysOnScreen()
{
    // However many entries, the menu is one column inside the screen, and
    // every entry can be reached: the last by scrolling to it with the keys.
    QFETCH(int, count);
    QWidget window;
    auto* chip = new MenuChip(&window);
    QList<MenuChip::Item> items;
    // Each tag equals its index, so the last entry carries count - 1.
    for (int i = 0; i < count; ++i)
        items.append({QStringLiteral("Genre %1").arg(i), i});
    chip->setItems(items);
    chip->resize(chip->sizeHint());
    window.resize(300, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(chip, Qt::LeftButton, {}, QPoint(5, 5));
    QMenu* menu = chip->openMenu();
    QVERIFY(menu);
    QTRY_VERIFY(menu->isVisible());
    const QRect screen = menu->screen()->availableGeometry();
    // The whole menu must lie within the screen's available area; on failure the message prints
    // its position and size.
    QVERIFY2(screen.contains(menu->geometry()), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(menu->x()).arg(menu->y())
                                                                .arg(menu->width()).arg(menu->height())));
    const auto actions = menu->actions();
    QCOMPARE(actions.size(), count);
    // One column: every entry starts at the same x.
    for (QAction* a : actions)
        QCOMPARE(menu->actionGeometry(a).x(), menu->actionGeometry(actions.first()).x());
    // Starting from the first entry makes End move and scroll all the way to the bottom.
    menu->setActiveAction(actions.first());
    QTest::keyClick(menu, Qt::Key_End);
    QTRY_COMPARE(menu->activeAction(), actions.last());
    // After End the last entry must sit inside the menu's rect, so a long menu must have scrolled
    // to it.
    QVERIFY(menu->rect().contains(menu->actionGeometry(actions.last())));
    // Return activates the highlighted entry, which has to set the chip to tag count - 1.
    QTest::keyClick(menu, Qt::Key_Return);
    QTRY_COMPARE(chip->selectedTag(), count - 1);
}

void ChoicesTest::menuChipDrawing()
{
    MenuChip chip;
    chip.setItems({{"Off", 0}, {"Crossfade", 1}});
    chip.resize(chip.sizeHint());
    const QImage off = KitPixels::render(&chip, Theme::bg());
    chip.setSelectedTag(1);
    // Resized again because the title, and with it the size hint, has changed.
    chip.resize(chip.sizeHint());
    const QImage on = KitPixels::render(&chip, Theme::bg());
    KitPixels::keep(off, "menuchip-off");
    KitPixels::keep(on, "menuchip-on");
    // The chevron sits in the last 17 px; lit it is accent, unlit muted.
    auto chevronArea = [](const QImage& img) { return QRect(img.width() - 18, 8, 9, 9); };
    // Lit, the chevron is accent at 0.85 over the lit fill (accent at 0.16 over the backdrop);
    // unlit it is muted text at 0.85 over the faint track.
    QVERIFY(KitPixels::count(on, chevronArea(on), over(Theme::accent(), 0.85, over(Theme::accent(), 0.16, Theme::bg())), 30) > 0);
    QVERIFY(KitPixels::count(off, chevronArea(off), over(Theme::textMuted(), 0.85, over(Qt::white, 0.03, Theme::bg())), 20) > 0);
    QCOMPARE(KitPixels::count(off, chevronArea(off), Theme::accent(), 60), 0);
    // It points down: its lowest inked row is in the middle column.
    const QRect a = chevronArea(on);
    // Column left + 4 is the middle of the 9 px square and left + 1 lies near its side; a chevron
    // pointing down inks lower in the middle.
    int lowestMiddle = -1, lowestSide = -1;
    for (int y = a.top(); y <= a.bottom(); ++y) {
        if (at(on, a.left() + 4, y).red() > 120)
            lowestMiddle = y;
        if (at(on, a.left() + 1, y).red() > 120)
            lowestSide = y;
    }
    QVERIFY2(lowestMiddle > lowestSide, qPrintable(QString("%1 vs %2").arg(lowestMiddle).arg(lowestSide)));
}

void ChoicesTest::flowArrange_data()
{
    QTest::addColumn<qreal>("width");
    QTest::addColumn<bool>("centre");
    QTest::addColumn<QList<QSizeF>>("views");
    QTest::addColumn<QList<QSizeF>>("trailing");
    QTest::addColumn<QList<QRectF>>("expectViews");
    QTest::addColumn<QList<QRectF>>("expectTrailing");
    QTest::addColumn<qreal>("height");
    using S = QSizeF;
    using R = QRectF;
    // Both gaps are 6: 60 + 6 + 50 = 116 > 100, so the second view wraps to y 24 + 6 = 30 and the
    // height is 30 + 24 = 54.
    QTest::newRow("wraps at the width") << 100.0 << false << QList<S>{{60, 24}, {50, 24}} << QList<S>{}
                                        << QList<R>{{0, 0, 60, 24}, {0, 30, 50, 24}} << QList<R>{} << 54.0;
    // Row height is the tallest so far, 30, even for the 20 px rows: row two at 30 + 6 = 36, row
    // three at 36 + 30 + 6 = 72, height 72 + 30 = 102.
    QTest::newRow("row height is the tallest so far")
        << 100.0 << false << QList<S>{{60, 30}, {50, 20}, {50, 20}} << QList<S>{}
        << QList<R>{{0, 0, 60, 30}, {0, 36, 50, 20}, {0, 72, 50, 20}} << QList<R>{} << 102.0;
    // 30 + 6 + 30 + 6 + 28 = 100 fills the width exactly, so all three stay on one row.
    QTest::newRow("one row") << 100.0 << false << QList<S>{{30, 24}, {30, 24}, {28, 24}} << QList<S>{}
                             << QList<R>{{0, 0, 30, 24}, {36, 0, 30, 24}, {72, 0, 28, 24}} << QList<R>{} << 24.0;
    // A view wider than the width still starts at x 0 on its own row, and the next one wraps below
    // it.
    QTest::newRow("too wide stays on its row") << 100.0 << false << QList<S>{{150, 24}, {20, 24}} << QList<S>{}
                                               << QList<R>{{0, 0, 150, 24}, {0, 30, 20, 24}} << QList<R>{} << 54.0;
    // Row one is 30 + 6 + 30 = 66 wide, offset (100 - 66) / 2 = 17; row two is 80 wide, offset 10.
    QTest::newRow("centred rows") << 100.0 << true << QList<S>{{30, 24}, {30, 24}, {80, 24}} << QList<S>{}
                                  << QList<R>{{17, 0, 30, 24}, {53, 0, 30, 24}, {10, 30, 80, 24}} << QList<R>{}
                                  << 54.0;
    // 29 + 6 + 30 = 65 gives an offset of 17.5, which rounds to 18.
    QTest::newRow("centring rounds halves away from zero")
        << 100.0 << true << QList<S>{{29, 24}, {30, 24}} << QList<S>{} << QList<R>{{18, 0, 29, 24}, {53, 0, 30, 24}}
        << QList<R>{} << 24.0;
    // A 130 px row would need an offset of -15; it is held at 0.
    QTest::newRow("centring never moves left") << 100.0 << true << QList<S>{{130, 24}} << QList<S>{}
                                               << QList<R>{{0, 0, 130, 24}} << QList<R>{} << 24.0;
    // Trailing views sit flush right: 40 + 6 + 50 = 96, so they start at 200 - 96 = 104 on the
    // same row as the 30 px view.
    QTest::newRow("trailing with room") << 200.0 << false << QList<S>{{30, 24}} << QList<S>{{40, 24}, {50, 24}}
                                        << QList<R>{{0, 0, 30, 24}} << QList<R>{{104, 0, 40, 24}, {150, 0, 50, 24}}
                                        << 24.0;
    // The views reach 172, and 172 + 6 + 96 = 274 > 200, so both trailing views move together to a
    // new row at y 30.
    QTest::newRow("trailing move to a new row")
        << 200.0 << false << QList<S>{{60, 24}, {60, 24}, {40, 24}} << QList<S>{{40, 24}, {50, 24}}
        << QList<R>{{0, 0, 60, 24}, {66, 0, 60, 24}, {132, 0, 40, 24}}
        << QList<R>{{104, 30, 40, 24}, {150, 30, 50, 24}} << 54.0;
    // A trailing view on its own is still flush right at 200 - 40 = 160, and the height is its 20.
    QTest::newRow("only trailing") << 200.0 << false << QList<S>{} << QList<S>{{40, 20}} << QList<R>{}
                                   << QList<R>{{160, 0, 40, 20}} << 20.0;
    // With nothing to place the height is 0.
    QTest::newRow("nothing") << 200.0 << false << QList<S>{} << QList<S>{} << QList<R>{} << QList<R>{} << 0.0;
}

void ChoicesTest::flowArrange()
{
    QFETCH(qreal, width);
    QFETCH(bool, centre);
    QFETCH(QList<QSizeF>, views);
    QFETCH(QList<QSizeF>, trailing);
    QFETCH(QList<QRectF>, expectViews);
    QFETCH(QList<QRectF>, expectTrailing);
    QFETCH(qreal, height);
    // The two 6s are the gaps between views and between rows used to work out the tables above.
    const auto a = FlowStack::arrange(views, trailing, width, 6, 6, centre);
    QCOMPARE(a.views, expectViews);
    QCOMPARE(a.trailing, expectTrailing);
    QCOMPARE(a.height, height);
}

void ChoicesTest::flowStackWidget()
{
    FlowStack stack;
    QCOMPARE(stack.sizeHint().height(), 24); // never laid out
    QPointer<QWidget> a = new Box(60, 24), b = new Box(50, 24), gone = new Box(10, 10);
    stack.setViews({gone});
    stack.setViews({a, b});
    QTRY_VERIFY(!gone); // not passed again: deleted
    // Views handed to the stack are reparented into it.
    QCOMPARE(a->parentWidget(), &stack);
    stack.resize(100, 24);
    stack.show();
    QVERIFY(QTest::qWaitForWindowExposed(&stack));
    // 60 + 6 + 50 > 100, so b wraps to y 30 just as in the "wraps at the width" row.
    QCOMPARE(a->geometry(), QRect(0, 0, 60, 24));
    QCOMPARE(b->geometry(), QRect(0, 30, 50, 24));
    QCOMPARE(stack.laidOutHeight(), 54.0);
    QCOMPARE(stack.sizeHint().height(), 54);
    // At width 200 both boxes fit on one row of 24; at 100 they need two rows, 54.
    QCOMPARE(stack.heightForWidth(200), 24);
    QCOMPARE(stack.heightForWidth(100), 54);
    // Width 1 or less: nothing placed, height kept.
    stack.resize(1, 54);
    QCOMPARE(b->geometry(), QRect(0, 30, 50, 24));
    QCOMPARE(stack.laidOutHeight(), 54.0);
    // A hidden view takes no room.
    stack.resize(100, 54);
    a->hide();
    // With a hidden, b moves to the first slot and the height drops to a single row.
    stack.relayout();
    QCOMPARE(b->geometry(), QRect(0, 0, 50, 24));
    QCOMPARE(stack.laidOutHeight(), 24.0);
}

void ChoicesTest::flowStackInLayout()
{
    // Chips in a stack inside an ordinary layout: the owner pins the width and
    // the stack's height follows the wrapping.
    QWidget window;
    auto* lay = new QVBoxLayout(&window);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* stack = new FlowStack;
    // Rows are centred, and the menu chip goes into the trailing list, which is placed flush
    // right.
    stack->centresRows = true;
    QList<QWidget*> chips;
    for (const char* t : {"Loop", "Harmonic mix", "Energy", "Tempo lock", "Fade"})
        chips << new ToggleChip(QString::fromLatin1(t), false);
    auto* menu = new MenuChip;
    menu->setItems({{"Blend: off", 0}, {"Blend: long", 1}});
    stack->setViews(chips, {menu});
    lay->addWidget(stack);
    lay->addStretch(1);
    window.resize(200, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The layout must give the stack the height its own wrapping produced, rounded to whole
    // pixels.
    QTRY_COMPARE(stack->height(), qRound(stack->laidOutHeight()));
    QVERIFY(stack->height() > 24 * 2);
    for (QWidget* c : chips)
        QVERIFY2(c->geometry().right() < 200, qPrintable(c->objectName()));
    // right() is the last pixel column, so adding 1 gives the window width when the chip sits
    // flush right.
    QCOMPARE(menu->geometry().right() + 1, 200); // flush right
    KitPixels::keep(KitPixels::render(&window, Theme::bg()), "flowstack");
    // A chip whose title grows makes the stack lay out again.
    const int before = stack->height();
    // updateGeometry tells the layouts the hint has changed; the stack is then expected to wrap
    // again and give the chip its new hint width.
    static_cast<ToggleChip*>(chips.at(0))->setText("A much much longer loop title");
    chips.at(0)->updateGeometry();
    QTRY_VERIFY(stack->height() >= before);
    QTRY_COMPARE(chips.at(0)->width(), chips.at(0)->sizeHint().width());
}

// Right to left, the rows run from the right edge and the trailing views sit
// at the left end.
void ChoicesTest::flowStackRightToLeft()
{
    FlowStack stack;
    stack.setLayoutDirection(Qt::RightToLeft);
    auto* a = new Box(60, 24);
    auto* b = new Box(50, 24);
    auto* c = new Box(30, 24);
    auto* t = new Box(20, 24);
    stack.setViews({a, b, c}, {t});
    stack.resize(150, 24);
    stack.show();
    QVERIFY(QTest::qWaitForWindowExposed(&stack));
    // Mirrored row one: a takes the right end at 150 - 60 = 90, and b sits 6 px to its left at 90
    // - 6 - 50 = 34. c would need 116 + 6 + 30 = 152 > 150, so it wraps to the right end of row
    // two at 120, and the trailing t takes the left end, 0.
    QCOMPARE(a->geometry(), QRect(90, 0, 60, 24));
    QCOMPARE(b->geometry(), QRect(34, 0, 50, 24));
    QCOMPARE(c->geometry(), QRect(120, 30, 30, 24));
    QCOMPARE(t->geometry(), QRect(0, 30, 20, 24));
}

VELORAN_TEST_MAIN(ChoicesTest)
#include "tst_choices.moc"
