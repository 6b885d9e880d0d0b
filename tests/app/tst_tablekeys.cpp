// The keyboard and the panes' lists (the Namer's renames, the Files list,
// the DJ set, the Mastering platforms, the prompt history): Tab stops at each
// (and each shows the one focus mark then, an accent outline round the list,
// seen in its pixels, and no box of the style's round a cell), Tab and
// Shift+Tab leave it for
// the next and previous control, from the table and from a name being typed;
// the table keeps its current row meanwhile, and passing through the Files
// list neither selects a track nor plays one. Home and End go to the first
// and last row.
#include "support/TestMain.h"

#include "audio/AudioFileCheck.h"

#include "audio/AudioFile.h"
#include "audio/TrackPlayer.h"
#include "dj/DJTab.h"
#include "dj/Records.h"
#include "files/BrowserTab.h"
#include "files/NamerTab.h"
#include "mastering/MasteringTab.h"
#include "platform/Settings.h"
#include "prompt/PromptTab.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/FocusMark.h"
#include "ui/PopUpButton.h"
#include "ui/Theme.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QItemSelectionModel>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace {

constexpr int longWait = 60000;

// Whether Tab may stop at `w`, as the window's focus chain decides it.
bool takesTab(const QWidget* w)
{
    return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isEnabled() && w->isVisibleTo(w->window())
        && !w->focusProxy() && !w->isWindow();
}

// The control Tab (forward) or Shift+Tab reaches from `from`: the nearest
// stop of the focus chain outside `from`.
QWidget* neighbour(QWidget* from, bool forward)
{
    QWidget* w = from;
    for (int guard = 0; guard < 100000; ++guard) {
        w = forward ? w->nextInFocusChain() : w->previousInFocusChain();
        if (!w || w == from)
            return nullptr;
        if (!from->isAncestorOf(w) && takesTab(w))
            return w;
    }
    return nullptr;
}

QString describe(const QWidget* w) { return w ? QString::fromLatin1(w->metaObject()->className()) : QStringLiteral("none"); }

} // namespace

class TableKeysTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_counter = 0;

    // A fresh save folder with `count` short tracks "Track 1.wav" …
    QString saveFolder(int count)
    {
        const QString path = m_dir.filePath(QString("s%1").arg(++m_counter));
        QDir().mkpath(path);
        for (int i = 1; i <= count; ++i)
            Sound::write(AudioCheck::sine(2, 44100, 1, 0.1, 440), 44100, Sound::Format::wav,
                         path + QString("/Track %1.wav").arg(i));
        Session::shared().setDestination(QUrl::fromLocalFile(path));
        return path;
    }

    // The pane named `name` with a few rows in its table, in a shown and
    // active window.
    std::unique_ptr<QWidget> makePane(const QString& name, QTableView** table)
    {
        std::unique_ptr<QWidget> pane;
        if (name == "Namer") {
            saveFolder(5);
            auto* namer = new NamerTab;
            pane.reset(namer);
            // "01 - Title": every track changes its name, so the rename button can be used.
            namer->patternPicker()->setCurrentIndex(1);
            Q_EMIT namer->patternPicker()->activated(1);
            *table = namer->table();
        } else if (name == "Files") {
            saveFolder(5);
            auto* files = new BrowserTab;
            pane.reset(files);
            files->setMode(BrowserTab::Mode::list);
            *table = files->table();
        } else if (name == "DJ set") {
            auto* dj = new DJTab;
            pane.reset(dj);
            std::vector<DJ::Analysis> records;
            for (int i = 1; i <= 5; ++i)
                records.push_back(DJ::Analysis(QUrl::fromLocalFile(QString("/box/T%1.wav").arg(i)), QString("T%1").arg(i),
                                               118 + i, DJ::Key { 9, true }, 0.5, 180));
            dj->adopt(records);
            *table = dj->table();
        } else {
            const QString folder = saveFolder(1);
            auto* mastering = new MasteringTab;
            pane.reset(mastering);
            QSignalSpy measured(mastering, &MasteringTab::measured);
            mastering->takeFile(folder + "/Track 1.wav");
            [&] { QTRY_COMPARE_WITH_TIMEOUT(measured.count(), 1, longWait); }();
            *table = mastering->table();
        }
        pane->resize(380, 1200);
        pane->show();
        [&] { QVERIFY(QTest::qWaitForWindowExposed(pane.get())); }();
        QApplication::setActiveWindow(pane.get());
        [&] { QTRY_VERIFY((*table)->model()->rowCount() >= 5); }();
        if (auto* namer = qobject_cast<NamerTab*>(pane.get()))
            [&] { QTRY_VERIFY(namer->renameButton()->isEnabled()); }();
        return pane;
    }

    // makePane() for a table, or the prompt pane with a few prompts kept;
    // `list` is the pane's list.
    std::unique_ptr<QWidget> makeListPane(const QString& name, QAbstractItemView** list)
    {
        if (name != QLatin1String("Prompt history")) {
            QTableView* table = nullptr;
            std::unique_ptr<QWidget> pane = makePane(name, &table);
            *list = table;
            return pane;
        }
        Settings::remove(PromptTab::historyKey);
        auto* prompt = new PromptTab;
        std::unique_ptr<QWidget> pane(prompt);
        for (int i = 0; i < 4; ++i)
            prompt->roll();
        pane->resize(380, 1200);
        pane->show();
        [&] { QVERIFY(QTest::qWaitForWindowExposed(pane.get())); }();
        QApplication::setActiveWindow(pane.get());
        *list = prompt->keptList();
        [&] { QTRY_VERIFY((*list)->model()->rowCount() >= 3); }();
        return pane;
    }

    // Whether the frame of `list`, as its window shows it, is drawn in the
    // focus colour all round: at least nine in ten of the pixels along each
    // edge (inside the rounded corners), in the outermost row or column.
    static bool framedInAccent(QAbstractItemView* list)
    {
        QWidget* window = list->window();
        const QRect area(list->mapTo(window, QPoint(0, 0)), list->size());
        const QImage image = window->grab(area).toImage();
        const qreal ratio = image.devicePixelRatio();
        const QColor accent = Theme::accent();
        const auto isAccent = [&](int x, int y) {
            const QColor c = image.pixelColor(QPoint(int(x * ratio), int(y * ratio)));
            return std::abs(c.red() - accent.red()) <= 24 && std::abs(c.green() - accent.green()) <= 24
                && std::abs(c.blue() - accent.blue()) <= 24;
        };
        const int w = area.width(), h = area.height(), corner = 12;
        if (w <= 2 * corner || h <= 2 * corner)
            return false;
        const auto edge = [&](bool horizontal, int at) {
            int hits = 0, all = 0;
            for (int i = corner; i < (horizontal ? w : h) - corner; ++i, ++all)
                hits += horizontal ? isAccent(i, at) : isAccent(at, i);
            return hits * 10 >= all * 9;
        };
        return edge(true, 0) && edge(true, h - 1) && edge(false, 0) && edge(false, w - 1);
    }

    // Whether `cells` draws the style's focus box round the focused cell
    // `index` of `list`: the cell painted with and without the focus differs.
    static bool paintsFocusBox(QStyledItemDelegate* cells, QAbstractItemView* list, const QModelIndex& index)
    {
        const QRect cell = list->visualRect(index);
        QImage with(cell.size(), QImage::Format_ARGB32_Premultiplied), without = with;
        for (bool focus : { true, false }) {
            QImage& image = focus ? with : without;
            image.fill(Qt::gray);
            QPainter p(&image);
            QStyleOptionViewItem option;
            option.initFrom(list); // with the list's own focus, which is cleared here
            option.rect = QRect(QPoint(0, 0), cell.size());
            option.state &= ~(QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange);
            option.state |= QStyle::State_Enabled | QStyle::State_Active;
            if (focus)
                option.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
            cells->paint(&p, option, index);
        }
        return with != without;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void cleanup() { Session::shared().setSelection(std::nullopt); }

    void tabLeavesTheTable_data()
    {
        QTest::addColumn<QString>("pane");
        QTest::addColumn<bool>("marked"); // every list shows its focus mark
        QTest::newRow("Namer") << "Namer" << true;
        QTest::newRow("Files") << "Files" << true;
        QTest::newRow("DJ set") << "DJ set" << true;
        QTest::newRow("Mastering") << "Mastering" << true;
    }

    // Tab stops at the table; from it, Tab goes to the next control and
    // Shift+Tab to the previous one; coming back, the table is on the row it
    // was on. Nothing is selected on the way.
    void tabLeavesTheTable()
    {
        QFETCH(QString, pane);
        QFETCH(bool, marked);
        QTableView* table = nullptr;
        const std::unique_ptr<QWidget> window = makePane(pane, &table);
        QVERIFY(window && table);
        QWidget* next = neighbour(table, true);
        QWidget* previous = neighbour(table, false);
        QVERIFY(next && previous);
        if (auto* namer = qobject_cast<NamerTab*>(window.get()))
            QCOMPARE(next, static_cast<QWidget*>(namer->renameButton())); // "Rename these files" is reached forward
        const QModelIndexList selectedBefore = table->selectionModel()->selectedIndexes();

        table->setFocus(Qt::OtherFocusReason);
        QVERIFY(table->hasFocus());
        const QModelIndex row2 = table->model()->index(2, 0);
        table->selectionModel()->setCurrentIndex(row2, QItemSelectionModel::NoUpdate);

        QTest::keyClick(table, Qt::Key_Tab);
        QVERIFY2(QApplication::focusWidget() == next, qPrintable(describe(QApplication::focusWidget())));
        table->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(table, Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY2(QApplication::focusWidget() == previous, qPrintable(describe(QApplication::focusWidget())));

        // Tab stops at the table, on the same row, and lets it go again.
        QVERIFY2(takesTab(table), "Tab never stops at the table");
        QTest::keyClick(previous, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(table));
        QCOMPARE(table->currentIndex(), row2);
        QCOMPARE(FocusMark::isShown(table), marked);
        QTest::keyClick(table, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
        QVERIFY(!FocusMark::isShown(table));
        QTest::keyClick(next, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(table));
        QCOMPARE(table->currentIndex(), row2);
        QCOMPARE(FocusMark::isShown(table), marked);
        QCOMPARE(table->selectionModel()->selectedIndexes(), selectedBefore);
        QCOMPARE(table->currentIndex(), row2);

        // The files pane published nothing and plays nothing.
        if (auto* files = qobject_cast<BrowserTab*>(window.get())) {
            QCoreApplication::processEvents();
            QVERIFY(!Session::shared().selection());
            QVERIFY(files->player()->current().isEmpty());
            QVERIFY(!files->player()->isPlaying());
        }

        // The arrow keys still move inside the table.
        table->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(table, Qt::Key_Down);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(table));
        QCOMPARE(table->currentIndex().row(), 3);
    }

    void everyListShowsTheMark_data()
    {
        QTest::addColumn<QString>("pane");
        QTest::addColumn<int>("reason"); // how the list gets the keyboard
        QTest::addColumn<bool>("marked");
        for (const char* pane : { "Files", "Namer", "Prompt history", "DJ set", "Mastering" }) {
            QTest::newRow(qPrintable(QStringLiteral("%1, Tab").arg(pane))) << pane << int(Qt::TabFocusReason) << true;
            QTest::newRow(qPrintable(QStringLiteral("%1, Shift+Tab").arg(pane)))
                << pane << int(Qt::BacktabFocusReason) << true;
            QTest::newRow(qPrintable(QStringLiteral("%1, click").arg(pane))) << pane << int(Qt::MouseFocusReason) << false;
        }
    }

    // Every list draws the same mark while it has the keyboard: its frame in
    // the focus colour all round, as the screen shows it; a list clicked
    // into, or one the keyboard has left, shows none. No cell of it has a
    // box of its own round it.
    void everyListShowsTheMark()
    {
        QFETCH(QString, pane);
        QFETCH(int, reason);
        QFETCH(bool, marked);
        QAbstractItemView* list = nullptr;
        const std::unique_ptr<QWidget> window = makeListPane(pane, &list);
        QVERIFY(window && list);
        QVERIFY(!framedInAccent(list));

        list->setFocus(Qt::FocusReason(reason));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(list));
        QVERIFY(list->currentIndex().isValid() || reason == Qt::MouseFocusReason);
        QTRY_COMPARE(framedInAccent(list), marked);
        QCOMPARE(FocusMark::isShown(list), marked);
        // The current cell has no focus box of the style's, in any column.
        if (const QModelIndex current = list->currentIndex(); current.isValid()) {
            for (int column = 0; column < list->model()->columnCount(); ++column) {
                const QModelIndex cell = current.siblingAtColumn(column);
                auto* cells = qobject_cast<QStyledItemDelegate*>(list->itemDelegateForIndex(cell));
                QVERIFY(cells);
                QVERIFY2(!paintsFocusBox(cells, list, cell),
                         qPrintable(QStringLiteral("column %1 draws a focus box of its own").arg(column)));
            }
        }

        // The keyboard leaves: the mark goes.
        QWidget* next = neighbour(list, true);
        QVERIFY(next);
        QTest::keyClick(list, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
        QTRY_VERIFY(!framedInAccent(list));
    }

    void homeAndEndGoToTheEnds_data()
    {
        QTest::addColumn<QString>("pane");
        QTest::newRow("Files") << "Files";
        QTest::newRow("Mastering") << "Mastering";
        QTest::newRow("DJ set") << "DJ set";
        QTest::newRow("Namer") << "Namer";
    }

    // Home and End go to the first and last row, as in a file manager's
    // list, from a row in the middle; the keyboard stays in the table.
    void homeAndEndGoToTheEnds()
    {
        QFETCH(QString, pane);
        QTableView* table = nullptr;
        const std::unique_ptr<QWidget> window = makePane(pane, &table);
        QVERIFY(window && table);
        const int last = table->model()->rowCount() - 1;
        QVERIFY(last >= 4);
        table->setFocus(Qt::TabFocusReason);
        table->selectionModel()->setCurrentIndex(table->model()->index(2, 0), QItemSelectionModel::NoUpdate);
        QTest::keyClick(table, Qt::Key_End);
        QCOMPARE(table->currentIndex().row(), last);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(table));
        QTest::keyClick(table, Qt::Key_Home);
        QCOMPARE(table->currentIndex().row(), 0);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(table));
        QTest::keyClick(table, Qt::Key_End);
        QCOMPARE(table->currentIndex().row(), last);
    }

    void tabLeavesATypedName_data()
    {
        QTest::addColumn<bool>("forward");
        QTest::newRow("Tab") << true;
        QTest::newRow("Shift+Tab") << false;
    }

    // Tab or Shift+Tab in a new name being typed keeps the name and leaves the
    // table, as from the table itself; no other name opens for typing.
    void tabLeavesATypedName()
    {
        QFETCH(bool, forward);
        QTableView* table = nullptr;
        const std::unique_ptr<QWidget> window = makePane("Namer", &table);
        QVERIFY(window && table);
        auto* namer = qobject_cast<NamerTab*>(window.get());
        QWidget* expected = forward ? static_cast<QWidget*>(namer->renameButton()) : neighbour(table, false);
        QVERIFY(expected);

        const QModelIndex cell = table->model()->index(1, 1);
        table->setFocus(Qt::OtherFocusReason);
        table->setCurrentIndex(cell);
        table->edit(cell);
        auto* field = qobject_cast<QLineEdit*>(table->indexWidget(cell));
        QVERIFY(field);
        QTRY_VERIFY(field->hasFocus());
        field->selectAll();
        QTest::keyClicks(field, "Typed Name");
        QTest::keyClick(field, forward ? Qt::Key_Tab : Qt::Key_Backtab, forward ? Qt::NoModifier : Qt::ShiftModifier);

        QVERIFY2(QApplication::focusWidget() == expected, qPrintable(describe(QApplication::focusWidget())));
        for (int row = 0; row < table->model()->rowCount(); ++row)
            QVERIFY(!table->indexWidget(table->model()->index(row, 1)));
        QTRY_COMPARE(namer->overrides().value("Track 2"), QString("Typed Name"));
    }
};

VELORAN_TEST_MAIN(TableKeysTest)
#include "tst_tablekeys.moc"
