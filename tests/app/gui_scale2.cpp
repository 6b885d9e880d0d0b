// The interface at scale 2 (QT_SCALE_FACTOR=2, a full-HD screen then has
// about 960 × 540 points): the Settings window opens inside the screen's free
// area with its tab bar and its bottom edge on screen, and its sections
// scroll what does not fit, so every control, About included, can be reached.
// The main window, as the program opens it on a 1920 × 1080 screen, shows a
// whole row of tiles with their names in the Files pane and several rows of
// the Namer's list before anything is scrolled. The panes follow the
// keyboard there: the DJ set's current row stays in view as Down moves it,
// and Tab from the tabs to the Automater's first control shows that control.
// In English and in Arabic (right to left).
#include "support/ScaleChild.h"
#include "support/Settle.h"
#include "support/TestMain.h"

#include "app/AppDelegate.h"
#include "app/MainController.h"
#include "app/SettingsWindow.h"
#include "automation/AutomaterTab.h"
#include "dj/DJTab.h"
#include "dj/Records.h"
#include "files/BrowserTab.h"
#include "files/KeyedCollectionView.h"
#include "files/NamerTab.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "service/Session.h"
#include "ui/LaunchSplash.h"
#include "ui/SegmentBar.h"
#include "ui/TabBar.h"
#include "ui/TabButton.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

namespace {

QRect globalRect(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

QString describe(const QRect& r)
{
    return QStringLiteral("%1×%2 at (%3, %4)").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

// The part of `widget` that shows: what is left of it inside every widget
// around it, up to the window.
QRect seen(const QWidget* widget)
{
    QRect r = globalRect(widget);
    for (const QWidget* w = widget->parentWidget(); w; w = w->parentWidget())
        r &= globalRect(w);
    return r;
}

constexpr int tracks = 9;

// Runs slot `slot` of this test in a child on a 1920 × 1080 screen at scale
// 2, with `variable` set to the language `code`; answers what failed there.
std::optional<QString> inChild(const char* variable, const QString& code, const char* slot)
{
    QProcessEnvironment env;
    env.insert(QString::fromLatin1(variable), code);
    // The service pane's page is never reached.
    env.insert(QStringLiteral("VELORAN_SERVICE_HOME"), QStringLiteral("http://127.0.0.1:9/"));
    return ScaleChild::failure(QStringLiteral("GuiScale2"), QString::fromLatin1(slot), env);
}

// Opens the main window as the program does at launch, in the language
// `code`, saving into `save`, past the first run; the launch splash gone.
// Check QTest::currentTestFailed() after it.
void launch(AppDelegate& delegate, const QString& code, const QString& save)
{
    Session::shared().setDestination(QUrl::fromLocalFile(save));
    Settings::setValue("welcomeShown", true);
    Settings::setValue("updateCheckEnabled", false);
    L10n::setCode(code);
    L10n::applyLayoutDirection();
    QCOMPARE(QGuiApplication::layoutDirection(), code == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
    delegate.applicationDidFinishLaunching();
    QMainWindow* window = delegate.window();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // The launch splash leaves (the service page never loads here).
    QPointer<LaunchSplash> splash = window->findChild<LaunchSplash*>();
    if (splash)
        splash->dismiss();
    QTRY_VERIFY_WITH_TIMEOUT(!splash, 60000);
}

} // namespace

class GuiScale2 : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void settingsFitsTheScreen_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("en") << "en";
        QTest::newRow("ar") << "ar";
    }
    void settingsFitsTheScreen()
    {
        QFETCH(QString, code);
        QCOMPARE(qApp->devicePixelRatio(), 2.0);
        L10n::setCode(code);
        QGuiApplication::setLayoutDirection(code == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
        const auto restore = qScopeGuard([] {
            delete SettingsWindow::instance();
            Settings::remove("appLanguage");
            QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        });
        SettingsWindow::show(nullptr);
        SettingsWindow* w = SettingsWindow::instance();
        QVERIFY(w);
        QVERIFY(QTest::qWaitForWindowExposed(w));
        const QRect room = w->screen()->availableGeometry();
        // The sections are taller than the screen: what this test is about.
        const int wanted = TabBar::fixedHeight + w->generalPane()->sizeHint().height();
        QVERIFY2(wanted > room.height(), qPrintable(QStringLiteral("General needs %1 of %2").arg(wanted).arg(room.height())));

        // The window, frame included, lies inside the free area.
        QTRY_VERIFY2(room.contains(w->frameGeometry()),
                     qPrintable(describe(w->frameGeometry()) + " outside " + describe(room)));
        QVERIFY(room.contains(w->geometry()));
        QCOMPARE(w->width(), int(SettingsWindow::windowWidth));
        // The tab bar and the bottom of the sections are on screen.
        QVERIFY2(room.contains(globalRect(w->tabs())), qPrintable(describe(globalRect(w->tabs()))));
        QScrollArea* scroll = w->sectionsScroll();
        QVERIFY(room.contains(globalRect(scroll->viewport())));
        QVERIFY(scroll->verticalScrollBar()->maximum() > 0);

        // Every control of General can be scrolled into view, the last one too.
        for (QWidget* control : { static_cast<QWidget*>(w->languagePicker()), static_cast<QWidget*>(w->zoomLabel()) }) {
            scroll->ensureWidgetVisible(control);
            QTRY_VERIFY2(globalRect(scroll->viewport()).contains(globalRect(control)),
                         qPrintable(describe(globalRect(control)) + " not in " + describe(globalRect(scroll->viewport()))));
            QVERIFY(room.contains(globalRect(control)));
        }

        // About is reached by its tab, and its last line by scrolling.
        TabButton* about = w->tabs()->buttons().value(1);
        QVERIFY(about);
        QVERIFY(room.contains(globalRect(about)));
        QTest::mouseClick(about, Qt::LeftButton, Qt::NoModifier, about->rect().center());
        QTRY_VERIFY(w->aboutPane()->isVisible());
        QVERIFY(!w->generalPane()->isVisible());
        auto* legal = w->aboutPane()->findChild<QLabel*>(QStringLiteral("aboutLegal"));
        QVERIFY(legal);
        if (legal->isVisibleTo(w->aboutPane())) {
            scroll->ensureWidgetVisible(legal);
            QTRY_VERIFY2(globalRect(scroll->viewport()).intersects(globalRect(legal)), qPrintable(describe(globalRect(legal))));
        }
        w->grab().save(QDir::tempPath() + QStringLiteral("/veloran-settings-scale2-%1.png").arg(code));
    }

    // The main window on a 1920 × 1080 screen at scale 2, as the program
    // opens it: the Files pane shows a whole row of tiles, each with its
    // name, and the Namer its list's header over at least three rows, with
    // nothing scrolled. The screen's size is fixed when the application
    // object is made, so a child of this test, on a screen of exactly that
    // size, opens the window and measures it (measureFirstSight).
    void listsShowAtFirstSight_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("en") << "en";
        QTest::newRow("ar") << "ar";
    }
    void listsShowAtFirstSight()
    {
        QFETCH(QString, code);
        const std::optional<QString> failed = inChild("VELORAN_FIRST_SIGHT", code, "measureFirstSight");
        QVERIFY2(!failed, qPrintable(failed.value_or(QString())));
    }
    void measureFirstSight()
    {
        const QString code = qEnvironmentVariable("VELORAN_FIRST_SIGHT");
        if (code.isEmpty())
            QSKIP("measured in a child of listsShowAtFirstSight");
        QScreen* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        QCOMPARE(screen->devicePixelRatio(), 2.0);
        QCOMPARE(screen->availableGeometry().size(), QSize(960, 540));

        // A save folder of tracks, each with its artwork.
        const QString save = TestEnv::home() + QStringLiteral("/save");
        QVERIFY(QDir().mkpath(save));
        QImage cover(64, 64, QImage::Format_RGB32);
        for (int i = 1; i <= tracks; ++i) {
            const QString stem = save + QStringLiteral("/%1 - Song %2").arg(i, 3, 10, QLatin1Char('0')).arg(i);
            QFile audio(stem + QStringLiteral(".mp3"));
            QVERIFY(audio.open(QIODevice::WriteOnly));
            audio.write("x");
            audio.close();
            cover.fill(QColor::fromHsv(i * 36, 160, 200));
            QVERIFY(cover.save(stem + QStringLiteral(".png")));
        }
        AppDelegate delegate;
        launch(delegate, code, save);
        if (QTest::currentTestFailed())
            return;
        QMainWindow* window = delegate.window();
        MainController* controller = delegate.controller();
        const QString shot = QDir::tempPath() + QStringLiteral("/veloran-first-sight-scale2-%1-%2.png").arg(code);

        // Files: the first row of tiles lies whole in the grid's window, as
        // far as it shows on screen; each tile holds its name.
        controller->selectTab(1);
        auto* files = qobject_cast<BrowserTab*>(controller->panes().at(1).view);
        QVERIFY(files);
        QTRY_COMPARE(files->shown().size(), tracks);
        settle(window);
        auto* column = files->findChild<QScrollArea*>();
        QVERIFY(column);
        QCOMPARE(column->verticalScrollBar()->value(), 0);
        const QRect grid = seen(files->grid()->viewport());
        const int perRow = 3;
        for (int i = 0; i < perRow; ++i) {
            const QModelIndex index = files->grid()->model()->index(i, 0);
            const QRect tile(files->grid()->viewport()->mapToGlobal(files->grid()->visualRect(index).topLeft()),
                             files->grid()->visualRect(index).size());
            QVERIFY2(tile.height() >= BrowserTab::tileSize(files->gridWidth()).height(), qPrintable(describe(tile)));
            QVERIFY2(grid.contains(tile), qPrintable(QStringLiteral("tile %1: %2 not inside %3 (%4)")
                                                     .arg(i).arg(describe(tile), describe(grid),
                                                                 files->isCompact() ? "compact" : "full")));
        }
        window->grab().save(shot.arg(QStringLiteral("files")));

        // Namer: the list's header and at least three whole rows.
        controller->selectTab(2);
        auto* namer = qobject_cast<NamerTab*>(controller->panes().at(2).view);
        QVERIFY(namer);
        QTRY_COMPARE(namer->table()->model()->rowCount(), tracks);
        settle(window);
        QCOMPARE(namer->findChild<QScrollArea*>()->verticalScrollBar()->value(), 0);
        QTableView* table = namer->table();
        const QRect list = seen(table->viewport());
        const QRect header = globalRect(table->horizontalHeader());
        QVERIFY2(seen(table->horizontalHeader()) == header, qPrintable(describe(header)));
        int whole = 0;
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            const QRect r = table->visualRect(table->model()->index(row, 0));
            const QRect shown(table->viewport()->mapToGlobal(QPoint(0, r.top())), QSize(table->viewport()->width(), r.height()));
            if (list.contains(shown))
                ++whole;
        }
        window->grab().save(shot.arg(QStringLiteral("namer")));
        QVERIFY2(whole >= 3, qPrintable(QStringLiteral("%1 whole rows in %2 (%3)")
                                        .arg(whole).arg(describe(list), namer->isCompact() ? "compact" : "full")));
    }

    // At scale 2 the panes show less of themselves than they hold: the one
    // shown follows the keyboard. The DJ set's current row stays inside the
    // part of the pane on screen as Down moves it down the set; Tab from the
    // tabs to the Automater's first control ("Run it over") brings that
    // control into view when the pane was scrolled to its end. Measured in a
    // child on a 1920 × 1080 screen (measureFollowing).
    void panesFollowTheKeyboard_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("en") << "en";
        QTest::newRow("ar") << "ar";
    }
    void panesFollowTheKeyboard()
    {
        QFETCH(QString, code);
        const std::optional<QString> failed = inChild("VELORAN_FOLLOWING", code, "measureFollowing");
        QVERIFY2(!failed, qPrintable(failed.value_or(QString())));
    }
    void measureFollowing()
    {
        const QString code = qEnvironmentVariable("VELORAN_FOLLOWING");
        if (code.isEmpty())
            QSKIP("measured in a child of panesFollowTheKeyboard");
        QCOMPARE(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
        const QString save = TestEnv::home() + QStringLiteral("/save");
        QVERIFY(QDir().mkpath(save));
        AppDelegate delegate;
        launch(delegate, code, save);
        if (QTest::currentTestFailed())
            return;
        QMainWindow* window = delegate.window();
        QApplication::setActiveWindow(window);
        MainController* controller = delegate.controller();
        const QString shot = QDir::tempPath() + QStringLiteral("/veloran-follow-scale2-%1-%2.png").arg(code);
        const auto paneIndex = [controller](const char* type) {
            for (int i = 0; i < controller->panes().size(); ++i)
                if (controller->panes().at(i).view->inherits(type))
                    return i;
            return -1;
        };
        // The scrolling column of a pane: the scroll area whose document holds `inside`.
        const auto columnOf = [](QWidget* pane, QWidget* inside) -> QScrollArea* {
            for (QScrollArea* s : pane->findChildren<QScrollArea*>())
                if (s->widget() && s->widget()->isAncestorOf(inside))
                    return s;
            return nullptr;
        };

        // The DJ set, 13 tracks, reached with Tab from the active tab.
        const int djIndex = paneIndex("DJTab");
        QVERIFY(djIndex >= 0);
        controller->selectTab(djIndex);
        auto* dj = static_cast<DJTab*>(controller->panes().at(djIndex).view);
        std::vector<DJ::Analysis> set;
        for (int i = 1; i <= 13; ++i)
            set.emplace_back(QUrl::fromLocalFile(save + QStringLiteral("/%1.wav").arg(i)),
                             QStringLiteral("%1 - Night Drive").arg(i, 3, 10, QLatin1Char('0')), 118.0 + i,
                             DJ::Key { 8, false }, 0.5, 180.0);
        dj->adopt(set);
        settle(window);
        QTableView* table = dj->table();
        QScrollArea* column = columnOf(dj, table);
        QVERIFY(column);
        column->verticalScrollBar()->setValue(0);
        QWidget* tab = controller->tabs()->buttons().at(djIndex);
        tab->setFocus(Qt::TabFocusReason);
        for (int step = 0; step < 80 && QApplication::focusWidget() != table; ++step)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(table));
        const auto rowOnScreen = [&] {
            const QRect cell = table->visualRect(table->currentIndex());
            const QRect row(table->viewport()->mapToGlobal(QPoint(0, cell.top())), QSize(table->viewport()->width(), cell.height()));
            return seen(column->viewport()).contains(row) && seen(table->viewport()).contains(row);
        };
        QVERIFY(rowOnScreen());
        for (int i = 0; i < 12; ++i) {
            QTest::keyClick(table, Qt::Key_Down);
            QVERIFY2(rowOnScreen(), qPrintable(QStringLiteral("row %1 out of view").arg(table->currentIndex().row())));
        }
        QCOMPARE(table->currentIndex().row(), 12);
        window->grab().save(shot.arg(QStringLiteral("dj")));

        // The Automater scrolled to its end; Tab from its tab.
        const int automaterIndex = paneIndex("AutomaterTab");
        QVERIFY(automaterIndex >= 0);
        controller->selectTab(automaterIndex);
        auto* automater = static_cast<AutomaterTab*>(controller->panes().at(automaterIndex).view);
        settle(window);
        QWidget* source = automater->sourcePicker();
        column = columnOf(automater, source);
        QVERIFY(column);
        column->verticalScrollBar()->setValue(column->verticalScrollBar()->maximum());
        QVERIFY(!seen(column->viewport()).intersects(globalRect(source)));
        tab = controller->tabs()->buttons().at(automaterIndex);
        tab->setFocus(Qt::TabFocusReason);
        QTest::keyClick(tab, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), source);
        QVERIFY2(seen(column->viewport()).contains(globalRect(source)), qPrintable(describe(globalRect(source))));
        window->grab().save(shot.arg(QStringLiteral("automater")));
    }
};

// The scale is read when the application object is made.
int main(int argc, char** argv)
{
    qputenv("QT_SCALE_FACTOR", "2");
    TestEnv::isolate();
    FileHandover::registerScheme();
    QApplication::setOrganizationName("Veloran");
    QApplication::setApplicationName("Veloran");
    QApplication app(argc, argv);
    GuiScale2 tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "gui_scale2.moc"
