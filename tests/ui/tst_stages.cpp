/*
 * Tests the pipeline stage widgets: StageState's symbol, colour and detail for each state,
 * StepsView's row of lights with its progress track and caption, and ChainView's horizontally
 * scrolling row of module cards. StepsView tests build the six stages from sixStages(), change
 * lights, progress or caption, then check geometry or pixels rendered through KitPixels against
 * Theme colours, blended with over() where the drawing is translucent. ChainView tests load
 * modules(n) through setModules, drive the chain by id, by click, by wheel event or by a running
 * state, and read back cards, selection and scroll offset. Each data-driven slot is paired with a
 * _data slot of the same name and read through QFETCH.
 */
#include "support/TestMain.h"

#include "KitPixels.h"
#include "ui/ChainView.h"
#include "ui/ElidedLabel.h"
#include "ui/FlippedView.h"
#include "ui/Labels.h"
#include "ui/LightView.h"
#include "ui/StageState.h"
#include "ui/StepsView.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QWheelEvent>
#include <limits>

using KitPixels::at;
using KitPixels::over;

// Without these declarations StageState and LightView::State could not be QTest data columns or
// QFETCH targets, and the _data tables below would not compile.
Q_DECLARE_METATYPE(StageState)
Q_DECLARE_METATYPE(LightView::State)

namespace {

// The six stage names used by every StepsView test; lightRules' six-element state lists and
// stepsBuild's per-index checks line up with this order.
QStringList sixStages()
{
    return {"Read the library", "Download assets", "Rename to your scheme", "Write tags", "Master audio",
            "Render videos"};
}

// Builds n modules with ids m0, m1, … and names numbered from 1, all waiting; the fifth field is
// true only for even indices, which the chain tests treat as the optional modules. For modules(3),
// m0 and m2 show a check box and m1 does not.
QList<ChainView::Module> modules(int n)
{
    QList<ChainView::Module> out;
    for (int i = 0; i < n; ++i)
        out.append({QStringLiteral("m%1").arg(i), QStringLiteral("Module %1").arg(i + 1),
                    QStringLiteral("summary %1").arg(i + 1), StageState::waiting(), i % 2 == 0, true});
    return out;
}

// The event is aimed at the widget's centre and carries both deltas. A null pixel delta, as in
// QPoint(), stands for a mouse wheel, and a non-null one for a trackpad. sendEvent delivers it
// synchronously, so the scroll offset can be read straight after the call.
void wheel(QWidget* target, QPoint pixel, QPoint angle)
{
    const QPointF pos(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent ev(pos, target->mapToGlobal(pos), pixel, angle, Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &ev);
}

// KitPixels renders the whole strip as one image, so the child's centre is first mapped into strip
// coordinates. For example, a 14 px light at strip x 100 is sampled at column 107, or 109 with dx
// 2.
QColor centreOf(const QImage& img, const QWidget* strip, const QWidget* child, int dx = 0)
{
    const QPoint c = child->mapTo(strip, QPoint(child->width() / 2 + dx, child->height() / 2));
    return at(img, c.x(), c.y());
}

} // namespace

class StagesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stageState_data();
    void stageState();
    void shortNames_data();
    void shortNames();
    void stepsBuild();
    void lightRules_data();
    void lightRules();
    void progressFill_data();
    void progressFill();
    void resetClearsEverything();
    void stepsDrawing();
    void noLineBetweenOverlappingLights();
    void chainEmpty();
    void chainThreeModules();
    void chainByIdOperations();
    void chainToggle();
    void chainRunningScrolls();
    void chainWheel_data();
    void chainWheel();
    void chainHover();
    void chainRebuildFromClick();
};

// The last column says whether the state counts as finished: done, failed and skipped are
// finished, while waiting and running are not. A default-constructed StageState must match waiting
// in every column.
void StagesTest::stageState_data()
{
    QTest::addColumn<StageState>("state");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<bool>("finished");
    QTest::newRow("done") << StageState::done("12 files") << QString::fromUtf8("●") << Theme::ok() << "12 files" << true;
    QTest::newRow("failed") << StageState::failed("disk full") << QString::fromUtf8("✕") << Theme::bad() << "disk full"
                            << true;
    QTest::newRow("skipped") << StageState::skipped("turned off") << QString::fromUtf8("–") << Theme::textMuted()
                             << "turned off" << true;
    QTest::newRow("waiting") << StageState::waiting() << QString::fromUtf8("○") << Theme::textMuted() << "waiting"
                             << false;
    QTest::newRow("default is waiting") << StageState() << QString::fromUtf8("○") << Theme::textMuted() << "waiting"
                                        << false;
    QTest::newRow("running") << StageState::running() << QString::fromUtf8("◐") << Theme::accent()
                             << QString::fromUtf8("running…") << false;
}

// A symbol's size() counts UTF-16 units, so requiring 1 keeps each symbol a single character. The
// done("a")/done("b") check shows that the detail text takes part in ==.
void StagesTest::stageState()
{
    QFETCH(StageState, state);
    QFETCH(QString, symbol);
    QFETCH(QColor, colour);
    QFETCH(QString, detail);
    QFETCH(bool, finished);
    QCOMPARE(state.symbol(), symbol);
    QCOMPARE(state.colour(), colour);
    QCOMPARE(state.detail(), detail);
    QCOMPARE(state.isFinished(), finished);
    QCOMPARE(state.symbol().size(), 1);
    QVERIFY(!(StageState::done("a") == StageState::done("b")));
    QVERIFY(StageState::waiting() == StageState());
}

// Only the six known names get one-word captions. Matching is case-sensitive, so "render videos"
// comes back unchanged, and any other name passes through as it is.
void StagesTest::shortNames_data()
{
    QTest::addColumn<QString>("full");
    QTest::addColumn<QString>("caption");
    QTest::newRow("library") << "Read the library" << "Library";
    QTest::newRow("download") << "Download assets" << "Download";
    QTest::newRow("rename") << "Rename to your scheme" << "Rename";
    QTest::newRow("tags") << "Write tags" << "Tags";
    QTest::newRow("master") << "Master audio" << "Master";
    QTest::newRow("video") << "Render videos" << "Video";
    QTest::newRow("lower case keeps the name") << "render videos" << "render videos";
    QTest::newRow("other") << "Upload" << "Upload";
}

void StagesTest::shortNames()
{
    QFETCH(QString, full);
    QFETCH(QString, caption);
    QCOMPARE(StepsView::shortName(full), caption);
}

// The widget takes its fixed height of 78 px. Each light is 14 px square, so l->x()+7 is its
// centre; a tolerance of 1 px allows for odd column widths.
void StagesTest::stepsBuild()
{
    StepsView steps(sixStages());
    steps.resize(420, StepsView::fixedHeight);
    steps.show();
    QVERIFY(QTest::qWaitForWindowExposed(&steps));
    QCOMPARE(steps.height(), 78);
    QCOMPARE(steps.lights().size(), 6);
    for (int i = 0; i < 6; ++i) {
        QCOMPARE(steps.lights().at(i)->toolTip(), sixStages().at(i));
        QCOMPARE(steps.lights().at(i)->state(), LightView::State::waiting);
        QCOMPARE(steps.stepCaptions().at(i)->text(), StepsView::shortName(sixStages().at(i)));
        QCOMPARE(steps.lights().at(i)->size(), QSize(14, 14));
        // Equal columns; the light centred in its column.
        QCOMPARE(steps.stepColumns().at(i)->width(), steps.stepColumns().at(0)->width());
        const QWidget* col = steps.stepColumns().at(i);
        const LightView* l = steps.lights().at(i);
        QVERIFY(std::abs((l->x() + 7) - col->width() / 2) <= 1);
    }
    QCOMPARE(steps.stepCaptions().at(0)->font().weight(), QFont::DemiBold);
    // Multiplying by 96/72 converts points to pixels at 96 dpi, so 8.5 px here means a 6.375 pt
    // font.
    QCOMPARE(steps.stepCaptions().at(0)->font().pointSizeF() * 96 / 72, 8.5);
    // Bar 6 px high, 12 px under the row; caption line 7 px under the bar.
    const int rowBottom = steps.stepColumns().at(0)->geometry().bottom() + 1;
    // QRect::bottom() is inclusive, hence the +1 to get the row just below the step row.
    QCOMPARE(steps.track()->height(), 6);
    QCOMPARE(steps.track()->y(), rowBottom + 12);
    QCOMPARE(steps.track()->width(), steps.width());
    QCOMPARE(steps.caption()->y(), steps.track()->geometry().bottom() + 1 + 7);
    QVERIFY(steps.caption()->geometry().bottom() < StepsView::fixedHeight);
    // The caption passes if the font asks for fixed pitch or if the font actually resolved by
    // QFontInfo is fixed pitch.
    QCOMPARE(steps.caption()->font().fixedPitch() || QFontInfo(steps.caption()->font()).fixedPitch(), true);
    // The text contains markup on purpose: it must come back verbatim and be shown as plain text,
    // not rendered as rich text.
    steps.say("<i>Track 3</i> of 12");
    QCOMPARE(steps.caption()->text(), QStringLiteral("<i>Track 3</i> of 12"));
    QCOMPARE(steps.caption()->textFormat(), Qt::PlainText);
}

// Each row gives six starting states, one operation, and the states expected afterwards. Lighting
// index 3 as running turns the earlier running light at 1 into done. It leaves the failed light at
// 0 and the later running light at 5 as they were. Skipped lights before the index also stay
// skipped. An index of -1 or 6 (the count) changes nothing for either operation, and skip touches
// only its own light.
void StagesTest::lightRules_data()
{
    using S = LightView::State;
    QTest::addColumn<QList<S>>("before");
    QTest::addColumn<QString>("op"); // "light" or "skip"
    QTest::addColumn<int>("index");
    QTest::addColumn<S>("state");
    QTest::addColumn<QList<S>>("after");
    const QList<S> w6(6, S::waiting);
    QTest::newRow("earlier running becomes done")
        << QList<S>{S::failed, S::running, S::waiting, S::waiting, S::waiting, S::running} << "light" << 3
        << S::running << QList<S>{S::failed, S::done, S::waiting, S::running, S::waiting, S::running};
    QTest::newRow("skipped earlier stays")
        << QList<S>{S::skipped, S::running, S::running, S::waiting, S::waiting, S::waiting} << "light" << 2 << S::done
        << QList<S>{S::skipped, S::done, S::done, S::waiting, S::waiting, S::waiting};
    QTest::newRow("index = count") << w6 << "light" << 6 << S::done << w6;
    QTest::newRow("index -1") << w6 << "light" << -1 << S::done << w6;
    QTest::newRow("skip out of range") << w6 << "skip" << 6 << S::skipped << w6;
    QTest::newRow("skip touches one light")
        << QList<S>{S::running, S::waiting, S::waiting, S::waiting, S::waiting, S::waiting} << "skip" << 4
        << S::skipped << QList<S>{S::running, S::waiting, S::waiting, S::waiting, S::skipped, S::waiting};
    QTest::newRow("first light") << QList<S>{S::running, S::waiting, S::waiting, S::waiting, S::waiting, S::waiting}
                                 << "light" << 0 << S::failed
                                 << QList<S>{S::failed, S::waiting, S::waiting, S::waiting, S::waiting, S::waiting};
}

// setState writes the starting states straight onto the lights, bypassing StepsView's rules, so
// only the one light() or skip() call is under test.
void StagesTest::lightRules()
{
    using S = LightView::State;
    QFETCH(QList<S>, before);
    QFETCH(QString, op);
    QFETCH(int, index);
    QFETCH(S, state);
    QFETCH(QList<S>, after);
    StepsView steps(sixStages());
    for (int i = 0; i < 6; ++i)
        steps.lights().at(i)->setState(before.at(i));
    if (op == "light")
        steps.light(index, state);
    else
        steps.skip(index);
    for (int i = 0; i < 6; ++i)
        QCOMPARE(steps.lights().at(i)->state(), after.at(i));
}

// For drawing, progress is clamped into 0..1. NaN and both infinities draw as empty; even
// +infinity gives 0, not a full track.
void StagesTest::progressFill_data()
{
    QTest::addColumn<double>("progress");
    QTest::addColumn<double>("fraction");
    QTest::newRow("half") << 0.5 << 0.5;
    QTest::newRow("none") << 0.0 << 0.0;
    QTest::newRow("all") << 1.0 << 1.0;
    QTest::newRow("over one fills the track") << 1.5 << 1.0;
    QTest::newRow("negative is empty") << -0.2 << 0.0;
    QTest::newRow("nan draws as 0") << std::numeric_limits<double>::quiet_NaN() << 0.0;
    QTest::newRow("infinity draws as 0") << std::numeric_limits<double>::infinity() << 0.0;
    QTest::newRow("minus infinity draws as 0") << -std::numeric_limits<double>::infinity() << 0.0;
}

// Calling setProgress before the widget is shown checks that the stored value is applied once the
// track first gets a width.
void StagesTest::progressFill()
{
    QFETCH(double, progress);
    QFETCH(double, fraction);
    StepsView steps(sixStages());
    // Set before the track has a size: applied at the first layout.
    steps.setProgress(progress);
    steps.resize(400, StepsView::fixedHeight);
    steps.show();
    QVERIFY(QTest::qWaitForWindowExposed(&steps));
    QTRY_COMPARE(steps.track()->width(), 400);
    // An empty fill may be hidden rather than zero-wide, so a hidden fill counts as width 0.
    // Fraction 0.5 gives lround(400*0.5) = 200 px here and 125 px at width 250.
    QCOMPARE(steps.fill()->isVisible() ? steps.fill()->width() : 0, int(std::lround(400 * fraction)));
    // The value itself is kept as set.
    if (std::isnan(progress))
        QVERIFY(std::isnan(steps.progress()));
    else
        QCOMPARE(steps.progress(), progress);
    // Resizing keeps the same fraction.
    steps.resize(250, StepsView::fixedHeight);
    QTRY_COMPARE(steps.track()->width(), 250);
    QCOMPARE(steps.fill()->isVisible() ? steps.fill()->width() : 0, int(std::lround(250 * fraction)));
    // The drawn fill: accent at the start of the track when anything is done.
    const QImage img = KitPixels::render(&steps, Theme::bg());
    // Point (3,3) lies inside the 6 px track near its start. It shows the accent whenever any fill
    // exists, and otherwise shows the track's own white-at-0.07 tint over the background.
    const QPoint start = steps.track()->mapTo(&steps, QPoint(3, 3));
    if (fraction > 0)
        KIT_COMPARE_COLOUR(at(img, start.x(), start.y()), Theme::accent(), 2);
    else
        KIT_COMPARE_COLOUR(at(img, start.x(), start.y()), over(Qt::white, 0.07, Theme::bg()), 2);
}

// After reset every light is back to waiting, the progress is 0, the fill is hidden or empty, and
// the caption is blank.
void StagesTest::resetClearsEverything()
{
    StepsView steps(sixStages());
    steps.resize(400, StepsView::fixedHeight);
    steps.show();
    QVERIFY(QTest::qWaitForWindowExposed(&steps));
    steps.light(2, LightView::State::running);
    steps.light(1, LightView::State::failed);
    steps.skip(5);
    steps.setProgress(0.7);
    steps.say("Mastering track 4");
    QVERIFY(steps.fill()->width() > 0);
    steps.reset();
    for (LightView* l : steps.lights())
        QCOMPARE(l->state(), LightView::State::waiting);
    QCOMPARE(steps.progress(), 0.0);
    QVERIFY(!steps.fill()->isVisible() || steps.fill()->width() == 0);
    QCOMPARE(steps.caption()->text(), QString());
}

// Lights 0 to 3 get done, failed, running and skipped; lights 4 and 5 stay waiting. Light 4 is
// used for the faint waiting dot and for the line check against light 5.
void StagesTest::stepsDrawing()
{
    StepsView steps(sixStages());
    steps.resize(420, StepsView::fixedHeight);
    steps.show();
    QVERIFY(QTest::qWaitForWindowExposed(&steps));
    steps.light(0, LightView::State::done);
    steps.light(1, LightView::State::failed);
    steps.light(2, LightView::State::running);
    steps.skip(3);
    steps.setProgress(0.4);
    steps.say("Renaming 3 of 12");
    const QImage img = KitPixels::render(&steps, Theme::bg());
    KitPixels::keep(img, "steps");
    const auto& L = steps.lights();
    KIT_COMPARE_COLOUR(centreOf(img, &steps, L.at(0)), Theme::ok(), 2);
    KIT_COMPARE_COLOUR(centreOf(img, &steps, L.at(1)), Theme::bad(), 2);
    // Running: a ring (accent), its middle empty.
    KIT_COMPARE_COLOUR(centreOf(img, &steps, L.at(2)), Theme::bg(), 2);
    // The ring is checked by counting pixels within 30 of the accent in the light's box, because
    // its centre alone shows only background.
    QVERIFY(KitPixels::count(img, QRect(L.at(2)->mapTo(&steps, QPoint(0, 0)), L.at(2)->size()), Theme::accent(), 30)
            > 8);
    // Skipped: a faint ring, middle empty; waiting: a faint dot.
    KIT_COMPARE_COLOUR(centreOf(img, &steps, L.at(3)), Theme::bg(), 2);
    KIT_COMPARE_COLOUR(centreOf(img, &steps, L.at(4)), over(Qt::white, 0.1, Theme::bg()), 2);
    // The line between two lights: white 0.12, 1 px, at the lights' middle.
    const QPoint a = L.at(4)->mapTo(&steps, QPoint(14, 7));
    const QPoint b = L.at(5)->mapTo(&steps, QPoint(0, 7));
    const int midX = (a.x() + b.x()) / 2;
    const int y = b.y();
    const QColor line = at(img, midX, y);
    const QColor lineAbove = at(img, midX, y - 1);
    const QColor lineBelow = at(img, midX, y + 1);
    // A 14 px box has no single middle row, so the 1 px line may land on row y or on row y-1.
    // Either way the row paired with the line must be plain background, which proves the line is
    // one pixel thick.
    const bool oneRow = (KitPixels::near(line, over(Qt::white, 0.12, Theme::bg()), 2)
                         && KitPixels::near(lineAbove, Theme::bg(), 1))
        || (KitPixels::near(lineAbove, over(Qt::white, 0.12, Theme::bg()), 2) && KitPixels::near(line, Theme::bg(), 1));
    QVERIFY2(oneRow, qPrintable(KitPixels::describe(lineAbove) + " " + KitPixels::describe(line) + " "
                                + KitPixels::describe(lineBelow)));
    // It runs 2 px into each light's box, where the light's margin leaves it visible.
    const int lineY = KitPixels::near(line, over(Qt::white, 0.12, Theme::bg()), 2) ? y : y - 1;
    KIT_COMPARE_COLOUR(at(img, b.x() + 1, lineY), over(Qt::white, 0.12, Theme::bg()), 2);
    KIT_COMPARE_COLOUR(at(img, a.x() - 1, lineY), over(Qt::white, 0.12, Theme::bg()), 2);
    KIT_COMPARE_COLOUR(at(img, b.x() + 1, lineY + 2), Theme::bg(), 1);
}

void StagesTest::noLineBetweenOverlappingLights()
{
    StepsView steps(sixStages());
    // 60 px across six stages leaves 10 px columns, so neighbouring 14 px lights overlap, and the
    // top 14 rows must hold no pixel of the line colour.
    steps.resize(60, StepsView::fixedHeight); // 10 px columns: the 14 px lights overlap
    steps.show();
    QVERIFY(QTest::qWaitForWindowExposed(&steps));
    const QImage img = KitPixels::render(&steps, Theme::bg());
    const QRect row(0, 0, 60, 14);
    QCOMPARE(KitPixels::count(img, row, over(Qt::white, 0.12, Theme::bg()), 1), 0);
}

// Emptying the chain after three modules must remove every card. The track's direct children are
// polled with QTRY so their removal may finish once the event loop runs. select(0) with no cards
// leaves the selection at 0, and the height is the fixed 104 px even without cards.
void StagesTest::chainEmpty()
{
    ChainView chain;
    chain.setModules(modules(3));
    chain.setModules({});
    QVERIFY(chain.cards().isEmpty());
    QTRY_COMPARE(chain.track()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 0);
    chain.select(0);
    QCOMPARE(chain.selected(), 0);
    QCOMPARE(chain.height(), 104);
}

// At width 700 the three 158 px cards and two 18 px arrows (510 px) fit without scrolling, so
// every card is laid out in view.
void StagesTest::chainThreeModules()
{
    ChainView chain;
    chain.resize(700, ChainView::fixedHeight);
    chain.setModules(modules(3));
    chain.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chain));
    // card, arrow, card, arrow, card, from left to right
    auto* stack = qobject_cast<QHBoxLayout*>(chain.track()->layout());
    QVERIFY(stack);
    QList<QWidget*> order;
    for (int i = 0; i < stack->count(); ++i)
        if (QWidget* w = stack->itemAt(i)->widget())
            order << w;
    QCOMPARE(order.size(), 5);
    for (int i = 0; i < 5; ++i) {
        // Even layout positions must be cards and odd ones arrows, each starting no further left
        // than the previous widget's last column.
        QCOMPARE(qobject_cast<ModuleCard*>(order.at(i)) != nullptr, i % 2 == 0);
        if (i > 0)
            QVERIFY(order.at(i)->x() >= order.at(i - 1)->geometry().right());
    }
    QCOMPARE(order.at(1)->size(), QSize(18, 104));
    for (int i = 0; i < 3; ++i) {
        ModuleCard* c = chain.cards().at(i);
        QCOMPARE(c->number()->text(), QString::number(i + 1));
        QCOMPARE(c->name()->text(), QStringLiteral("Module %1").arg(i + 1));
        QCOMPARE(c->status()->text(), QString::fromUtf8("○  waiting"));
        QCOMPARE(c->size(), QSize(158, 104));
        QCOMPARE(c->isSelected(), i == 0);
        // Optional modules (0 and 2 here) show their check box.
        QCOMPARE(c->toggle()->isVisible(), i % 2 == 0);
        QCOMPARE(c->number()->pos(), QPoint(11, 10));
        QCOMPARE(c->name()->geometry().left(), 11);
        // right()+1 is the exclusive right edge, so the name ends 10 px short of the card's 158 px
        // width. The status ends 11 px above the bottom and the check box 8 px from the right.
        QCOMPARE(c->name()->geometry().right() + 1, 158 - 10);
        QCOMPARE(c->status()->geometry().bottom() + 1, 104 - 11);
        QCOMPARE(c->toggle()->geometry().right() + 1, 158 - 8);
    }
    QCOMPARE(chain.selected(), 0);
    const QImage img = KitPixels::render(&chain, Theme::bg());
    KitPixels::keep(img, "chain");
    // Selected card outlined in the accent, the others in the card border.
    auto topEdge = [&](int i) {
        const ModuleCard* c = chain.cards().at(i);
        const QPoint p = c->mapTo(&chain, QPoint(c->width() / 2, 8));
        return at(img, p.x(), p.y());
    };
    QVERIFY2(topEdge(0).red() > 150, qPrintable(KitPixels::describe(topEdge(0))));
    KIT_COMPARE_COLOUR(topEdge(1), Theme::cardBorder(), 6);
    // Card surface, and the chain's background outside the drawn card.
    const ModuleCard* c1 = chain.cards().at(1);
    const QPoint inside = c1->mapTo(&chain, QPoint(80, 60));
    KIT_COMPARE_COLOUR(at(img, inside.x(), inside.y()), Theme::card(), 2);
    // Row 3 of the card widget lies outside the drawn card, so the chain's own background shows
    // there.
    const QPoint outside = c1->mapTo(&chain, QPoint(80, 3));
    KIT_COMPARE_COLOUR(at(img, outside.x(), outside.y()), Theme::bg(), 1);
    // The arrow is drawn in the card border colour across its middle.
    const QPoint arrowMid = order.at(1)->mapTo(&chain, QPoint(8, 52));
    // (8,52) is the middle of the 18×104 arrow. A 1×3 strip with tolerance 14 lets the drawn
    // stroke sit one pixel off centre.
    QVERIFY(KitPixels::count(img, QRect(arrowMid - QPoint(0, 1), QSize(1, 3)), Theme::cardBorder(), 14) > 0);

    // Status in the state's colour.
    chain.setState(StageState::done("12 files"), "m1");
    QCOMPARE(chain.cards().at(1)->status()->text(), QString::fromUtf8("●  12 files"));
    QCOMPARE(chain.cards().at(1)->status()->palette().color(QPalette::WindowText), Theme::ok());
}

void StagesTest::chainByIdOperations()
{
    ChainView chain;
    auto list = modules(3);
    // With m0 on both the first and third modules, each by-id call must change only the first
    // match and leave index 2 untouched.
    list[2].id = "m0"; // two modules with the same id
    chain.setModules(list);
    chain.setState(StageState::failed("boom"), "m0");
    chain.setSummary("new summary", "m0");
    chain.setModuleEnabled(false, "m0");
    QCOMPARE(chain.modules().at(0).state, StageState::failed("boom"));
    QCOMPARE(chain.modules().at(2).state, StageState::waiting());
    QCOMPARE(chain.modules().at(0).summary, QStringLiteral("new summary"));
    QCOMPARE(chain.modules().at(2).summary, QStringLiteral("summary 3"));
    QCOMPARE(chain.cards().at(0)->summary()->text(), QStringLiteral("new summary"));
    QVERIFY(!chain.modules().at(0).enabled);
    QVERIFY(chain.modules().at(2).enabled);
    QVERIFY(!chain.isModuleEnabled("m0"));
    // An unknown id reports enabled rather than disabled.
    QVERIFY(chain.isModuleEnabled("nobody"));
    // Unknown ids change nothing.
    const auto before = chain.modules().at(1).state;
    chain.setState(StageState::running(), "nobody");
    QCOMPARE(chain.modules().at(1).state, before);
    chain.resetStates();
    for (const auto& m : chain.modules())
        QCOMPARE(m.state, StageState::waiting());
    QCOMPARE(chain.cards().at(0)->status()->text(), QString::fromUtf8("○  waiting"));
    // Out-of-range selection is ignored.
    chain.select(1);
    chain.select(3);
    chain.select(-1);
    QCOMPARE(chain.selected(), 1);
}

// onToggle and onSelect record every callback. This separates the check box, which reports (index,
// checked), from a click on the card body, which reports a selection.
void StagesTest::chainToggle()
{
    ChainView chain;
    chain.resize(700, ChainView::fixedHeight);
    chain.setModules(modules(3));
    chain.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chain));
    QList<QPair<int, bool>> toggled;
    chain.onToggle = [&](int i, bool on) { toggled.append({i, on}); };
    QList<int> selected;
    chain.onSelect = [&](int i) { selected << i; };
    ModuleCard* card = chain.cards().at(2);
    QVERIFY(card->toggle()->isChecked());
    QTest::mouseClick(card->toggle(), Qt::LeftButton, {}, card->toggle()->rect().center());
    QCOMPARE(toggled, (QList<QPair<int, bool>>{{2, false}}));
    QVERIFY(!chain.modules().at(2).enabled);
    QVERIFY(!card->isModuleEnabled());
    // A disabled card is drawn at 0.45 opacity, so its surface becomes the card colour at 45% over
    // the chain background.
    QCOMPARE(card->drawnOpacity(), 0.45);
    QVERIFY(selected.isEmpty()); // the box is not a click on the card
    const QImage dim = KitPixels::render(&chain, Theme::bg());
    KitPixels::keep(dim, "chain-disabled");
    const QPoint inside = card->mapTo(&chain, QPoint(80, 60));
    KIT_COMPARE_COLOUR(at(dim, inside.x(), inside.y()), over(Theme::card(), 0.45, Theme::bg()), 2);
    // setModuleEnabled does the same without telling the owner.
    chain.setModuleEnabled(false, "m0");
    QCOMPARE(toggled.size(), 1);
    QCOMPARE(chain.cards().at(0)->drawnOpacity(), 0.45);
    QVERIFY(!chain.cards().at(0)->toggle()->isChecked());
    chain.setModuleEnabled(true, "m0");
    QCOMPARE(chain.cards().at(0)->drawnOpacity(), 1.0);
    // A non-optional module shows no box but can still be disabled.
    QVERIFY(!chain.cards().at(1)->toggle()->isVisible());
    chain.setModuleEnabled(false, "m1");
    QCOMPARE(chain.cards().at(1)->drawnOpacity(), 0.45);
    // Clicking a card selects it and tells the owner, also when already selected.
    QTest::mouseClick(chain.cards().at(1), Qt::LeftButton, {}, QPoint(60, 50));
    QTest::mouseClick(chain.cards().at(1), Qt::LeftButton, {}, QPoint(60, 50));
    QCOMPARE(selected, QList<int>({1, 1}));
    QCOMPARE(chain.selected(), 1);
    chain.select(0);
    QCOMPARE(selected.size(), 2);
}

// Eight cards in a 400 px chain overflow, so maxScrollX is well above zero. Marking a card done
// never scrolls; marking it running scrolls just far enough that its right edge plus 20 px meets
// the viewport's right edge. For instance, a card spanning 528..686 in a 380 px viewport gives
// 686+20-380 = 326.
void StagesTest::chainRunningScrolls()
{
    ChainView chain;
    chain.resize(400, ChainView::fixedHeight);
    chain.setModules(modules(8));
    chain.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chain));
    QVERIFY(chain.maxScrollX() > 500);
    QCOMPARE(chain.scrollX(), 0);
    chain.setState(StageState::done("ok"), "m3");
    QCOMPARE(chain.scrollX(), 0);
    chain.setState(StageState::running(), "m3");
    const ModuleCard* c = chain.cards().at(3);
    const int visible = chain.scroller()->viewport()->width();
    QVERIFY(chain.scrollX() > 0);
    QCOMPARE(chain.scrollX(), c->x() + c->width() + 20 - visible);
    QCOMPARE(chain.selected(), 0); // the selection does not follow
    // Selecting the first card scrolls back with 20 px to spare (clamped at 0).
    chain.select(0);
    QCOMPARE(chain.scrollX(), 0);
    chain.select(7);
    QCOMPARE(chain.scrollX(), chain.maxScrollX());
}

// The expected offsets follow these rules: a non-null pixel delta moves the view by that many
// pixels in the opposite direction, on either axis. Otherwise one 120-unit notch moves it 10 px.
// The trackpad row's -8 angle is ignored in favour of its -1 pixel delta, giving 101. From 20, a
// +600 angle would go to -30 and is clamped to 0, and -12000 clamps to maxScrollX, which -1 stands
// for.
void StagesTest::chainWheel_data()
{
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<QPoint>("angle");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("expected"); // -1: the end
    QTest::newRow("wheel notch") << QPoint() << QPoint(0, -120) << 100 << 110;
    QTest::newRow("wheel notch back") << QPoint() << QPoint(0, 120) << 100 << 90;
    QTest::newRow("trackpad") << QPoint(0, -1) << QPoint(0, -8) << 100 << 101;
    QTest::newRow("not before the start") << QPoint() << QPoint(0, 600) << 20 << 0;
    QTest::newRow("not past the end") << QPoint() << QPoint(0, -12000) << 100 << -1;
    QTest::newRow("horizontal swipe") << QPoint(-15, 0) << QPoint(-120, 0) << 100 << 115;
}

void StagesTest::chainWheel()
{
    QFETCH(QPoint, pixel);
    QFETCH(QPoint, angle);
    QFETCH(int, start);
    QFETCH(int, expected);
    ChainView chain;
    chain.resize(400, ChainView::fixedHeight);
    chain.setModules(modules(8));
    chain.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chain));
    // The same event goes to the scroller's viewport and to the chain itself, each from a freshly
    // set start, so both must scroll identically.
    for (QWidget* target : {chain.scroller()->viewport(), static_cast<QWidget*>(&chain)}) {
        chain.setScrollX(start);
        QCOMPARE(chain.scrollX(), start);
        wheel(target, pixel, angle);
        QCOMPARE(chain.scrollX(), expected < 0 ? chain.maxScrollX() : expected);
    }
}

void StagesTest::chainHover()
{
    ChainView chain;
    chain.resize(700, ChainView::fixedHeight);
    chain.setModules(modules(3));
    chain.show();
    chain.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&chain));
    auto enter = [](QWidget* w) {
        QEnterEvent ev(QPointF(50, 50), QPointF(50, 50), w->mapToGlobal(QPointF(50, 50)));
        QApplication::sendEvent(w, &ev);
    };
    // No leave is sent to card 0, so it stays hovered as well as selected; that combination must
    // draw the plain card without the hover tint.
    enter(chain.cards().at(0));
    enter(chain.cards().at(1));
    QVERIFY(chain.cards().at(1)->isHovered());
    const QImage img = KitPixels::render(&chain, Theme::bg());
    KitPixels::keep(img, "chain-hover");
    auto surface = [&](int i) {
        const QPoint p = chain.cards().at(i)->mapTo(&chain, QPoint(80, 60));
        return at(img, p.x(), p.y());
    };
    // Hover lightens the card surface with white at 0.03, and the exact-match check below rules
    // out an untinted surface passing within tolerance.
    KIT_COMPARE_COLOUR(surface(1), over(Qt::white, 0.03, Theme::card()), 1);
    QVERIFY(!KitPixels::near(surface(1), Theme::card(), 0));
    // Hovered and selected: no hover tint.
    KIT_COMPARE_COLOUR(surface(0), Theme::card(), 0);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(chain.cards().at(1), &leave);
    QVERIFY(!chain.cards().at(1)->isHovered());
}

// The owner replaces the modules from inside onSelect, while the clicked card's own mouse event is
// still being handled. The chain must end with the two new cards, call the owner once and reset
// the selection to 0; the old card widgets may leave the track only later, hence QTRY.
void StagesTest::chainRebuildFromClick()
{
    // An owner that rebuilds the whole chain when a card is clicked.
    ChainView chain;
    chain.resize(700, ChainView::fixedHeight);
    chain.setModules(modules(3));
    chain.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chain));
    int calls = 0;
    chain.onSelect = [&](int) {
        ++calls;
        chain.setModules(modules(2));
    };
    QTest::mouseClick(chain.cards().at(2), Qt::LeftButton, {}, QPoint(60, 50));
    QCOMPARE(calls, 1);
    QCOMPARE(chain.cards().size(), 2);
    QCOMPARE(chain.selected(), 0);
    QTRY_COMPARE(chain.track()->findChildren<ModuleCard*>(QString(), Qt::FindDirectChildrenOnly).size(), 2);
}

// StagesTest is declared in this .cpp file, so its moc output is included at the end of the file.
VELORAN_TEST_MAIN(StagesTest)
#include "tst_stages.moc"
