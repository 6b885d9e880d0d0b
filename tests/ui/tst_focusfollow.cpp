// The view follows the keyboard (FocusFollow): in a scrolling column of
// cards, a control the keyboard moves to is scrolled into view, with its
// card where the card fits; a click scrolls nothing; a list taller than the
// column's window keeps its current row in view as the keys move it. A menu
// that closes gives the keyboard back with its mark as the menu found it.
#include "support/TestMain.h"

#include "ui/CardView.h"
#include "ui/FocusFollow.h"
#include "ui/FocusMark.h"
#include "ui/PaneScroll.h"
#include "ui/PaneTable.h"
#include "ui/SymbolButton.h"
#include "ui/Theme.h"

#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <memory>

namespace {

QRect globalRect(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

QString describe(const QRect& r) { return QStringLiteral("%1×%2 at %3, %4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()); }

// A pane 300 × 240 whose column holds, top to bottom: a card with two
// buttons, a tall spacer, a card with a button and 60 of room below it, a
// list of 40 rows 400 high, and a card taller than the window holding a
// button at its foot.
struct Column {
    std::unique_ptr<QWidget> pane;
    QScrollArea* scroll = nullptr;
    SymbolButton* top = nullptr;
    SymbolButton* topNext = nullptr;
    CardView* topCard = nullptr;
    SymbolButton* middle = nullptr;
    CardView* middleCard = nullptr;
    PaneTable* list = nullptr;
    SymbolButton* deep = nullptr;
    CardView* tallCard = nullptr;

    Column()
    {
        pane = std::make_unique<QWidget>();
        const auto [document, stack] = PaneScroll::column(pane.get(), 16, 14);
        const auto button = [] {
            auto* b = new SymbolButton(Symbols::Name::chevronUp, 12, Theme::textSecond(), QSize(24, 24));
            b->setFocusPolicy(Qt::TabFocus);
            return b;
        };
        auto* topBox = new QWidget;
        auto* topRows = new QVBoxLayout(topBox);
        topRows->addWidget(top = button());
        topRows->addWidget(topNext = button());
        stack->addWidget(topCard = CardView::titled(QStringLiteral("FIRST"), topBox));
        auto* spacer = new QWidget;
        spacer->setFixedHeight(500);
        stack->addWidget(spacer);
        auto* middleBox = new QWidget;
        auto* middleRows = new QVBoxLayout(middleBox);
        middleRows->addWidget(middle = button());
        middleRows->addSpacing(60);
        stack->addWidget(middleCard = CardView::titled(QStringLiteral("SECOND"), middleBox));
        auto* model = new QStandardItemModel(40, 1, pane.get());
        for (int r = 0; r < 40; ++r)
            model->setItem(r, new QStandardItem(QStringLiteral("Row %1").arg(r)));
        list = new PaneTable;
        list->setModel(model);
        list->setFixedHeight(400);
        stack->addWidget(list);
        auto* tallBox = new QWidget;
        tallBox->setFixedHeight(400);
        deep = button();
        deep->setParent(tallBox);
        deep->move(10, 370);
        stack->addWidget(tallCard = CardView::titled(QStringLiteral("TALL"), tallBox));
        scroll = PaneScroll::install(pane.get(), document);
        pane->resize(300, 240);
        pane->show();
    }

    bool shows(const QWidget* w) const { return globalRect(scroll->viewport()).contains(globalRect(w)); }
};

} // namespace

class FocusFollowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { FocusFollow::install(); }

    void keyboardBringsItIntoView_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("follows");
        QTest::newRow("Tab") << int(Qt::TabFocusReason) << true;
        QTest::newRow("Shift+Tab") << int(Qt::BacktabFocusReason) << true;
        QTest::newRow("a shortcut") << int(Qt::ShortcutFocusReason) << true;
        QTest::newRow("a click") << int(Qt::MouseFocusReason) << false;
    }
    // A control out of view that the keyboard moves to comes into view with
    // its whole card (heading included); one a click focuses does not move
    // the column.
    void keyboardBringsItIntoView()
    {
        QFETCH(int, reason);
        QFETCH(bool, follows);
        Column c;
        QVERIFY(QTest::qWaitForWindowExposed(c.pane.get()));
        QScrollBar* bar = c.scroll->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum());
        QVERIFY(!c.shows(c.top));
        c.top->setFocus(Qt::FocusReason(reason));
        QVERIFY(c.top->hasFocus());
        if (!follows) {
            QCOMPARE(bar->value(), bar->maximum());
            return;
        }
        QVERIFY2(c.shows(c.topCard), qPrintable(describe(globalRect(c.topCard))));
        // Further down: the card below comes whole, room under its button too.
        c.middle->setFocus(Qt::FocusReason(reason));
        QVERIFY2(c.shows(c.middleCard), qPrintable(describe(globalRect(c.middleCard))));
        // Within a card already in view, nothing moves.
        const int before = bar->value();
        c.middle->clearFocus();
        c.middle->setFocus(Qt::FocusReason(reason));
        QCOMPARE(bar->value(), before);
    }

    // A card taller than the window: the control itself comes into view.
    void tallCardShowsTheControl()
    {
        Column c;
        QVERIFY(QTest::qWaitForWindowExposed(c.pane.get()));
        c.scroll->verticalScrollBar()->setValue(0);
        QVERIFY(!c.shows(c.deep));
        c.deep->setFocus(Qt::TabFocusReason);
        QVERIFY2(c.shows(c.deep), qPrintable(describe(globalRect(c.deep))));
    }

    // A list taller than the window: Tab brings its current row into view,
    // and Down, End and Home keep the row they move to in view.
    void listKeepsItsRowInView()
    {
        Column c;
        QVERIFY(QTest::qWaitForWindowExposed(c.pane.get()));
        QApplication::setActiveWindow(c.pane.get());
        c.scroll->verticalScrollBar()->setValue(0);
        const auto rowShown = [&c] {
            const QRect cell = c.list->visualRect(c.list->currentIndex());
            const QRect row(c.list->viewport()->mapToGlobal(QPoint(0, cell.top())), QSize(c.list->viewport()->width(), cell.height()));
            return globalRect(c.scroll->viewport()).contains(row);
        };
        c.list->setFocus(Qt::TabFocusReason);
        QVERIFY(c.list->currentIndex().isValid());
        QVERIFY(rowShown());
        for (int i = 0; i < 20; ++i) {
            QTest::keyClick(c.list, Qt::Key_Down);
            QVERIFY2(rowShown(), qPrintable(QStringLiteral("row %1").arg(c.list->currentIndex().row())));
        }
        QTest::keyClick(c.list, Qt::Key_End);
        QCOMPARE(c.list->currentIndex().row(), 39);
        QVERIFY(rowShown());
        QTest::keyClick(c.list, Qt::Key_Home);
        QCOMPARE(c.list->currentIndex().row(), 0);
        QVERIFY(rowShown());
    }

    // A menu opened over a control and closed with Escape: the control has
    // the keyboard again, marked if it was marked before (it had the focus
    // from the keyboard), unmarked after a click.
    void aMenuGivesTheMarkBack_data()
    {
        QTest::addColumn<bool>("list");         // a list with its mark, else a button
        QTest::addColumn<bool>("fromKeyboard"); // the focus came from Tab, else from a click
        QTest::newRow("button, from the keyboard") << false << true;
        QTest::newRow("button, from a click") << false << false;
        QTest::newRow("list, from the keyboard") << true << true;
        QTest::newRow("list, from a click") << true << false;
    }
    void aMenuGivesTheMarkBack()
    {
        QFETCH(bool, list);
        QFETCH(bool, fromKeyboard);
        Column c;
        QVERIFY(QTest::qWaitForWindowExposed(c.pane.get()));
        QApplication::setActiveWindow(c.pane.get());
        QTRY_VERIFY(c.pane->isActiveWindow());
        FocusMark::install(c.list);
        QWidget* control = list ? static_cast<QWidget*>(c.list) : c.top;
        const auto marked = [&] { return list ? FocusMark::isShown(c.list) : c.top->showsFocusRing(); };
        control->setFocus(fromKeyboard ? Qt::TabFocusReason : Qt::MouseFocusReason);
        QTRY_VERIFY(control->hasFocus());
        QCOMPARE(marked(), fromKeyboard);
        QMenu menu(control);
        menu.addAction(QStringLiteral("One"));
        menu.addAction(QStringLiteral("Two"));
        menu.popup(control->mapToGlobal(QPoint(4, 4)));
        QTRY_VERIFY(menu.isVisible());
        QTest::keyClick(&menu, Qt::Key_Escape);
        QTRY_VERIFY(!menu.isVisible());
        QTRY_VERIFY(control->hasFocus());
        QCOMPARE(marked(), fromKeyboard);
    }
};

VELORAN_TEST_MAIN(FocusFollowTest)
#include "tst_focusfollow.moc"
