// The application shell as the user meets it: the window with the service
// pane and the tools column, pane switching by shortcut, "Do It" reaching the
// pane shown, the menu's states, the desktop commands and the quit guard.
#include "app/AppDelegate.h"
#include "app/DownloaderTab.h"
#include "app/ToolTab.h"
#include "app/MainController.h"
#include "app/MainMenu.h"
#include "dj/DJTab.h"
#include "files/BrowserTab.h"
#include "files/KeyedCollectionView.h"
#include "files/NamerTab.h"
#include "ui/PopUpButton.h"
#include "ui/PrimaryAction.h"
#include "app/SunoTab.h"
#include "app/WelcomeSheet.h"
#include "fakes/FakeService.h"
#include "platform/DesktopHook.h"
#include "platform/Endpoints.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "service/Session.h"
#include "support/FileDialogs.h"
#include "support/Modals.h"
#include "support/TestMain.h"
#include "ui/Theme.h"
#include "ui/ChipButton.h"
#include "ui/CursorOverlay.h"
#include "ui/TabButton.h"
#include "ui/LaunchSplash.h"
#include "ui/TabBar.h"
#include "ui/ToggleChip.h"

#include <QAction>
#include <QHash>
#include <QScopeGuard>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <memory>
#include <optional>

namespace {

const QByteArray servicePage = R"(<!doctype html><html><head><title>service</title>
<script>window.Clerk = { session: { getToken: async () => 'tok-shell' } };</script></head>
<body><p>page words</p><input id="f" value="input words"></body></html>)";

struct SeenBox {
    QString text;
    QString informative;
    QStringList buttons;
    QString defaultButton;
    bool shown = false;
};

} // namespace

class ShellTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    std::unique_ptr<AppDelegate> delegate;
    RecordingDesktopHook* desktop = nullptr;

    QMainWindow* window() { return delegate->window(); }
    MainController* controller() { return delegate->controller(); }

    // A key press as the user makes it, with the main window active (other
    // test programs on the same display may hold the focus).
    void press(int key, Qt::KeyboardModifiers mods = Qt::ControlModifier, QWidget* target = nullptr)
    {
        QApplication::setActiveWindow(window());
        QTest::keyClick(target ? target : window(), Qt::Key(key), mods);
    }

    // Answers the next modal message box with the button titled `button`,
    // noting what it showed.
    void answerNextBox(const QString& button, SeenBox* seen)
    {
        Modals::answerNext<QMessageBox>([button, seen](QMessageBox* box) {
            seen->shown = true;
            seen->text = box->text();
            seen->informative = box->informativeText();
            for (QAbstractButton* b : box->buttons())
                seen->buttons << b->text();
            if (box->defaultButton())
                seen->defaultButton = box->defaultButton()->text();
            for (QAbstractButton* b : box->buttons()) {
                if (b->text() == button) {
                    b->click();
                    return;
                }
            }
        });
    }

    // Gives `w` the keyboard focus with the main window active; true once it has it.
    bool focusOn(QWidget* w)
    {
        QApplication::setActiveWindow(window());
        w->setFocus();
        QWidget* f = QApplication::focusWidget();
        return f && (f == w || w->isAncestorOf(f));
    }

    // Answers the next folder dialog: chooses `folder`, or cancels when it is empty.
    void answerNextDialog(const QString& folder, QString* startedIn = nullptr)
    {
        Modals::answerNext<QFileDialog>([folder, startedIn](QFileDialog* dialog) {
            if (startedIn)
                *startedIn = dialog->directory().absolutePath();
            if (!folder.isEmpty())
                FileDialogs::answer(dialog, { folder });
        });
    }

    QVariant evaluate(const QString& script)
    {
        std::optional<QVariant> answer;
        controller()->suno()->web()->page()->runJavaScript(script, QWebEngineScript::MainWorld,
                                                           [&](const QVariant& v) { answer = v; });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 60000); }();
        return answer.value_or(QVariant());
    }

    QList<QAction*> paneItems()
    {
        QList<QAction*> items;
        for (QAction* a : MainMenu::commands(delegate->menuBar())) {
            if (MainMenu::commandOf(a) == MainMenu::Command::showTab)
                items << a;
        }
        return items;
    }

    QWidget* paneView(int index) { return controller()->panes().at(index).view; }

private Q_SLOTS:
    void initTestCase()
    {
        fake = std::make_unique<FakeService>();
        fake->routePrefix(QStringLiteral("/"), [](const FakeService::Request&) {
            return std::optional(FakeService::Response::withStatus(200, servicePage).header("Content-Type", "text/html"));
        });
        qputenv("VELORAN_SERVICE_HOME", fake->url("/home").toUtf8());
        qputenv("VELORAN_SITE_ORIGIN", fake->origin().toUtf8());
        // Nothing the panes do may leave this machine.
        qputenv("VELORAN_API_BASE", fake->origin().toUtf8());
        qputenv("VELORAN_MEDIA_BASE", (fake->origin() + "/").toUtf8());
        auto hook = std::make_unique<RecordingDesktopHook>();
        desktop = hook.get();
        DesktopHook::install(std::move(hook));

        delegate = std::make_unique<AppDelegate>();
        QVERIFY(!delegate->controller());
        delegate->applicationDidFinishLaunching();
        QVERIFY(window());
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        // The splash covers the content until the service page has loaded.
        QPointer<LaunchSplash> splash = controller()->findChild<LaunchSplash*>();
        QVERIFY(splash);
        QCOMPARE(splash->geometry(), controller()->rect());
        QTRY_VERIFY_WITH_TIMEOUT(controller()->suno()->reportedFirstLoad(), 60000);
        QVERIFY(!splash || splash->isLeaving()); // gone already when the load took longer than its own time-out
        QTRY_VERIFY_WITH_TIMEOUT(!splash, 60000);
    }

    void cleanupTestCase()
    {
        Session::shared().setDownloadInProgress(false);
        Session::shared().setAutomationInProgress(false);
        delegate.reset();
        DesktopHook::install(nullptr);
    }

    void firstRunOpensTheOutputSheet()
    {
        // The first launch asks nothing of the update feed and shows the output
        // sheet a moment after the window.
        QTRY_VERIFY_WITH_TIMEOUT(window()->findChild<WelcomeSheet*>() && window()->findChild<WelcomeSheet*>()->isVisible(),
                                 60000);
        for (const FakeService::Request& r : fake->requests())
            QVERIFY2(!r.path.startsWith(QStringLiteral("/dist")), qPrintable(r.path));
        window()->findChild<WelcomeSheet*>()->close();
        QVERIFY(window()->isVisible());
    }

    // The keyboard starts in the pane shown; Tab goes from the active tab into
    // the pane, through it, then to the partner chips and the service pane,
    // never through the other tabs; Ctrl+Tab takes the focus into the next pane.
    void keyboardWalk()
    {
        QWidget* start = window()->focusWidget();
        QVERIFY2(start && paneView(0)->isAncestorOf(start), start ? start->metaObject()->className() : "no focus");

        const QList<QWidget*> stops = controller()->tabStops();
        TabBar* bar = controller()->tabs();
        QCOMPARE(stops.first(), static_cast<QWidget*>(bar->buttons().at(bar->selected())));
        qsizetype paneStops = 0, chips = 0;
        for (QWidget* w : stops) {
            if (paneView(0)->isAncestorOf(w)) {
                ++paneStops;
                QVERIFY2(chips == 0, "a partner chip comes before the pane");
            } else if (qobject_cast<ChipButton*>(w)) {
                ++chips;
            } else if (w != stops.first()) {
                QVERIFY2(controller()->suno()->isAncestorOf(w), w->metaObject()->className());
            }
            QVERIFY2(w == stops.first() || !bar->isAncestorOf(w), "a second tab in the Tab order");
        }
        QVERIFY(paneStops > 0);
        QVERIFY(chips > 0);

        // Real presses: from the active tab, into the pane and through it to the first chip.
        QVERIFY(focusOn(stops.first()));
        for (qsizetype i = 1; i <= paneStops + 1; ++i) {
            press(Qt::Key_Tab, Qt::NoModifier, QApplication::focusWidget());
            QCOMPARE(QApplication::focusWidget(), stops.at(i));
        }
        QVERIFY(qobject_cast<ChipButton*>(QApplication::focusWidget()));
        press(Qt::Key_Backtab, Qt::ShiftModifier, QApplication::focusWidget());
        QCOMPARE(QApplication::focusWidget(), stops.at(paneStops));

        // Ctrl+Tab: the next pane, with the focus in it; Ctrl+Shift+Tab back.
        press(Qt::Key_Tab, Qt::ControlModifier, QApplication::focusWidget());
        QCOMPARE(controller()->currentTab(), 1);
        QVERIFY(QApplication::focusWidget());
        QVERIFY(paneView(1)->isAncestorOf(QApplication::focusWidget())
                || QApplication::focusWidget() == bar->buttons().at(1));
        press(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, QApplication::focusWidget());
        QCOMPARE(controller()->currentTab(), 0);
        QVERIFY(paneView(0)->isAncestorOf(QApplication::focusWidget()));
    }

    void windowLayout()
    {
        QCOMPARE(window()->windowTitle(), QStringLiteral("Veloran"));
        QCOMPARE(window()->centralWidget(), controller());
        QVERIFY(window()->menuBar() == delegate->menuBar());
        QCOMPARE(controller()->minimumSize(), QSize(802, 520));

        SunoTab* suno = controller()->suno();
        QWidget* column = controller()->rightStack();
        QVERIFY(suno->isVisible());
        QVERIFY(column->isVisible());
        QCOMPARE(column->width(), MainController::panelWidth);
        // Service pane on the left, the column on the right, flush with the window's edge.
        QVERIFY(suno->mapTo(controller(), QPoint(0, 0)).x() == 0);
        QCOMPARE(column->mapTo(controller(), QPoint(column->width(), 0)).x(), controller()->width());
        QVERIFY(suno->width() >= MainController::panelWidth);
        // The drawn cursor covers the whole content, above the panes.
        QCOMPARE(controller()->cursor()->geometry(), controller()->rect());
        QVERIFY(controller()->cursor()->isVisible());

        // The window opens on the Downloader pane, its tab selected.
        QCOMPARE(controller()->paneTitles(),
                 QStringList({ L10n::t(L10n::Key::tabDownloader), L10n::t(L10n::Key::tabFiles), L10n::t(L10n::Key::tabNamer),
                               L10n::t(L10n::Key::tabMastering), L10n::t(L10n::Key::tabVisualizer),
                               L10n::t(L10n::Key::tabAutomater), L10n::t(L10n::Key::tabDJ), L10n::t(L10n::Key::tabPrompt) }));
        QCOMPARE(controller()->currentTab(), 0);
        QCOMPARE(controller()->tabs()->selected(), 0);
        QVERIFY(paneView(0)->isVisible());
        for (int i = 1; i < 8; ++i)
            QVERIFY(!paneView(i)->isVisible());

        // Only the service pane takes a change of width.
        const int before = suno->width();
        window()->resize(window()->width() + 120, window()->height());
        QTRY_COMPARE_WITH_TIMEOUT(suno->width(), before + 120, 30000);
        QCOMPARE(column->width(), MainController::panelWidth);
        window()->resize(window()->width() - 120, window()->height());
        QTRY_COMPARE_WITH_TIMEOUT(suno->width(), before, 30000);

        // The service pane captured the page's session.
        QTRY_COMPARE_WITH_TIMEOUT(Session::shared().token(), QStringLiteral("tok-shell"), 60000);
    }

    // Ctrl+1 to Ctrl+8 show their panes, and the keyboard goes along into
    // the pane shown, marked as Ctrl+Tab leaves it (it came from the keys).
    void paneShortcuts()
    {
        const QList<QAction*> items = paneItems();
        QCOMPARE(items.size(), 8);
        // The reason of the last focus each widget was given.
        struct Reasons : QObject {
            QHash<const QObject*, Qt::FocusReason> last;
            bool eventFilter(QObject* o, QEvent* e) override
            {
                if (e->type() == QEvent::FocusIn)
                    last.insert(o, static_cast<QFocusEvent*>(e)->reason());
                return false;
            }
        } reasons;
        qApp->installEventFilter(&reasons);
        const auto uninstall = qScopeGuard([&] { qApp->removeEventFilter(&reasons); });
        controller()->selectTab(0);
        QVERIFY(focusOn(controller()->tabStops().at(1)));
        for (int i : {1, 2, 3, 4, 5, 6, 7, 0}) {
            press(Qt::Key_1 + i);
            QCOMPARE(controller()->currentTab(), i);
            QVERIFY(paneView(i)->isVisible());
            for (int j = 0; j < 8; ++j) {
                if (j != i)
                    QVERIFY(!paneView(j)->isVisible());
                QCOMPARE(items[j]->isChecked(), j == i);
            }
            QWidget* focus = QApplication::focusWidget();
            QVERIFY2(focus && (paneView(i)->isAncestorOf(focus) || focus == controller()->tabs()->buttons().at(i)),
                     focus ? focus->metaObject()->className() : "no focus");
            QVERIFY2(reasons.last.contains(focus) && Theme::showsFocusRing(reasons.last.value(focus)),
                     qPrintable(QStringLiteral("pane %1: %2 has the focus, unmarked").arg(i).arg(focus->metaObject()->className())));
        }
    }

    void shortcutsWorkFromTheWebView()
    {
        press(Qt::Key_1);
        QTRY_VERIFY_WITH_TIMEOUT(focusOn(controller()->suno()->web()), 30000);
        press(Qt::Key_3, Qt::ControlModifier, QApplication::focusWidget());
        QCOMPARE(controller()->currentTab(), 2);
    }

    // F10 opens the first menu wherever the keyboard is: on every stop of
    // every pane, on the tabs and in the service page.
    void f10OpensTheMenuFromEveryStop()
    {
        QMenu* first = delegate->menuBar()->actions().first()->menu();
        QStringList missed;
        auto tryF10 = [&](const QString& where) {
            QWidget* focus = QApplication::focusWidget();
            if (!focus) {
                missed << where + QStringLiteral(": no focus");
                return;
            }
            QApplication::setActiveWindow(window());
            QTest::keyClick(focus, Qt::Key_F10);
            if (!QTest::qWaitFor([first] { return first->isVisible(); }, 30000)) {
                missed << where + QStringLiteral(" (") + QString::fromLatin1(focus->metaObject()->className()) + QLatin1Char(')');
                return;
            }
            first->close();
            if (!QTest::qWaitFor([first] { return !first->isVisible(); }, 30000))
                missed << where + QStringLiteral(": the menu stays open");
        };
        for (int pane = 0; pane < 8; ++pane) {
            controller()->selectTab(pane);
            const QList<QWidget*> stops = controller()->tabStops();
            for (qsizetype i = 0; i < stops.size(); ++i) {
                if (!focusOn(stops.at(i)))
                    continue;
                tryF10(QStringLiteral("pane %1 stop %2").arg(pane).arg(i));
            }
        }
        press(Qt::Key_1);
        QTRY_VERIFY_WITH_TIMEOUT(focusOn(controller()->suno()->web()), 30000);
        evaluate(QStringLiteral("document.getElementById('f').focus(); true"));
        tryF10(QStringLiteral("service page field"));
        QVERIFY2(missed.isEmpty(), qPrintable(missed.join(QLatin1Char('\n'))));
    }

    // Return presses the focused button in the window's panes, as Space does.
    void returnPressesAPaneButton()
    {
        press(Qt::Key_7);
        auto* dj = qobject_cast<DJTab*>(paneView(6));
        QVERIFY(dj);
        ToggleChip* fades = dj->fadeChip();
        const bool lit = fades->isLit();
        QVERIFY(focusOn(fades));
        press(Qt::Key_Return, Qt::NoModifier, fades);
        QTRY_COMPARE_WITH_TIMEOUT(fades->isLit(), !lit, 30000);
        press(Qt::Key_Return, Qt::NoModifier, fades);
        QTRY_COMPARE_WITH_TIMEOUT(fades->isLit(), lit, 30000);
    }

    // A pane change closes the menus of the pane it leaves: the Files
    // context menu opened with Shift+F10 does not stay over the Namer after
    // Ctrl+3, and the keyboard is in the Namer.
    void paneChangeClosesItsMenus()
    {
        press(Qt::Key_2);
        auto* files = qobject_cast<BrowserTab*>(paneView(1));
        QVERIFY(files);
        files->setMode(BrowserTab::Mode::grid);
        QWidget* grid = files->grid();
        QVERIFY(focusOn(grid));
        QTest::keyClick(grid, Qt::Key_F10, Qt::ShiftModifier);
        QTRY_VERIFY_WITH_TIMEOUT(files->gridMenu()->isVisible(), 30000);
        QCOMPARE(QApplication::activePopupWidget(), static_cast<QWidget*>(files->gridMenu()));
        QTest::keyClick(files->gridMenu(), Qt::Key_3, Qt::ControlModifier);
        QCOMPARE(controller()->currentTab(), 2);
        QVERIFY(!files->gridMenu()->isVisible());
        QVERIFY(!QApplication::activePopupWidget());
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus && paneView(2)->isAncestorOf(focus));
    }

    void nextAndPreviousWrap_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("to");
        const int cs = int(Qt::ControlModifier | Qt::ShiftModifier);
        const int c = int(Qt::ControlModifier);
        QTest::newRow("next") << 2 << int(Qt::Key_BracketRight) << cs << 3;
        QTest::newRow("next wraps") << 7 << int(Qt::Key_BracketRight) << cs << 0;
        QTest::newRow("previous") << 4 << int(Qt::Key_BracketLeft) << cs << 3;
        QTest::newRow("previous wraps") << 0 << int(Qt::Key_BracketLeft) << cs << 7;
        QTest::newRow("page down wraps") << 7 << int(Qt::Key_PageDown) << c << 0;
        QTest::newRow("page up wraps") << 0 << int(Qt::Key_PageUp) << c << 7;
    }

    void nextAndPreviousWrap()
    {
        QFETCH(int, from);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, to);
        controller()->selectTab(from);
        QCOMPARE(controller()->currentTab(), from);
        press(key, Qt::KeyboardModifiers(modifiers));
        QCOMPARE(controller()->currentTab(), to);
        QCOMPARE(controller()->tabs()->selected(), to);
        QVERIFY(paneView(to)->isVisible());
    }

    void doItReachesThePaneShown()
    {
        // Downloader, Mastering, Automater, DJ and the prompt pane have a main
        // button; Files, Namer and Visualizer none.
        const QList<int> withAction { 0, 3, 5, 6, 7 };
        for (int i = 0; i < 8; ++i)
            QCOMPARE(dynamic_cast<PrimaryAction*>(paneView(i)) != nullptr, withAction.contains(i));
        for (int shown = 0; shown < 8; ++shown) {
            // A pane's own command (a download, a master) is its own tests' business;
            // on a pane without one, Return leaves the window as it is.
            if (dynamic_cast<PrimaryAction*>(paneView(shown)))
                continue;
            controller()->selectTab(shown);
            press(Qt::Key_Return);
            QCOMPARE(controller()->currentTab(), shown);
            QVERIFY(paneView(shown)->isVisible());
        }
    }

    void zoomCommands()
    {
        SunoTab* suno = controller()->suno();
        suno->setZoom(1.0);
        Settings::remove(SunoTab::zoomKey);
        press(Qt::Key_0);
        QCOMPARE(Settings::value(SunoTab::zoomKey).toDouble(), 1.0); // stored even though it already was 1.0
        press(Qt::Key_Minus);
        QCOMPARE(suno->zoom(), 0.9);
        press(Qt::Key_Equal);
        QCOMPARE(suno->zoom(), 1.0);
        press(Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(suno->zoom(), 1.1);
        QCOMPARE(Settings::number(SunoTab::zoomKey, 0), 1.1);
        press(Qt::Key_0);
        QCOMPARE(suno->zoom(), 1.0);
    }

    void reloadTakesTheServicePaneHome()
    {
        SunoTab* suno = controller()->suno();
        QSignalSpy loaded(suno->web()->page(), &QWebEnginePage::loadFinished);
        suno->web()->load(QUrl(fake->url("/elsewhere")));
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 60000);
        QCOMPARE(suno->web()->url(), QUrl(fake->url("/elsewhere")));
        loaded.clear();
        controller()->selectTab(1);
        press(Qt::Key_R);
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 60000);
        QCOMPARE(suno->web()->url(), QUrl(fake->url("/home")));
    }

    void reloadOnTheVisualizerReloadsItsPage()
    {
        SunoTab* suno = controller()->suno();
        const QUrl servicePage = suno->web()->url();
        press(Qt::Key_5);
        QTRY_VERIFY_WITH_TIMEOUT(fake->count(QStringLiteral("/visualizer/")) >= 1, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!suno->web()->page()->isLoading(), 60000);
        const int visualizerLoads = fake->count(QStringLiteral("/visualizer/"));
        const int homeLoads = fake->count(QStringLiteral("/home"));
        press(Qt::Key_R);
        QTRY_COMPARE_WITH_TIMEOUT(fake->count(QStringLiteral("/visualizer/")), visualizerLoads + 1, 60000);
        QCOMPARE(fake->count(QStringLiteral("/home")), homeLoads);
        QCOMPARE(suno->web()->url(), servicePage);
        press(Qt::Key_1);
    }

    // Checked by what the commands change, not through the clipboard, which
    // other programs on the same display share.
    void editCommandsReachTheFocusedWidget()
    {
        QAction* selectAll = window()->findChild<QAction*>(QStringLiteral("edit.selectAll"));
        QAction* cut = window()->findChild<QAction*>(QStringLiteral("edit.cut"));
        QAction* undo = window()->findChild<QAction*>(QStringLiteral("edit.undo"));
        QVERIFY(selectAll && cut && undo);

        // A text field in the window.
        auto* field = new QLineEdit(QStringLiteral("field words"), controller());
        field->show();
        QTRY_VERIFY_WITH_TIMEOUT(focusOn(field), 30000);
        field->deselect();
        selectAll->trigger();
        QCOMPARE(field->selectedText(), QStringLiteral("field words"));
        QVERIFY(focusOn(field));
        cut->trigger();
        QCOMPARE(field->text(), QString());
        QVERIFY(focusOn(field));
        undo->trigger();
        QCOMPARE(field->text(), QStringLiteral("field words"));
        delete field;

        // A text input on the service page.
        SunoTab* suno = controller()->suno();
        QCOMPARE(evaluate(QStringLiteral("document.getElementById('f').focus(); document.activeElement.id")).toString(),
                 QStringLiteral("f"));
        QTRY_VERIFY_WITH_TIMEOUT(focusOn(suno->web()), 30000);
        selectAll->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(suno->web()->page()->selectedText(), QStringLiteral("input words"), 30000);
        QVERIFY(focusOn(suno->web()));
        cut->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(evaluate(QStringLiteral("document.getElementById('f').value")).toString(), QString(), 30000);
        QVERIFY(focusOn(suno->web()));
        undo->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(evaluate(QStringLiteral("document.getElementById('f').value")).toString(),
                                  QStringLiteral("input words"), 30000);
    }

    void desktopCommandsGoThroughTheHook()
    {
        desktop->opened.clear();
        desktop->revealed.clear();
        MainMenu::command(delegate->menuBar(), MainMenu::Command::openSite)->trigger();
        MainMenu::command(delegate->menuBar(), MainMenu::Command::openTutorials)->trigger();
        QCOMPARE(desktop->opened, QList<QUrl>({ QUrl(fake->origin()), QUrl(fake->origin() + "/tutorials/") }));
        press(Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(desktop->revealed, QList<QUrl>({ Session::shared().destination() }));
        QVERIFY(QFileInfo(Session::shared().destination().toLocalFile()).isDir());
    }

    void choosingTheSaveFolder()
    {
        const QUrl before = Session::shared().destination();
        const QString chosen = TestEnv::home() + QStringLiteral("/Music/Chosen folder");
        QVERIFY(QDir().mkpath(chosen));
        QSignalSpy changed(&Session::shared(), &Session::destinationChanged);

        // Cancel changes nothing.
        answerNextDialog(QString());
        press(Qt::Key_O);
        QCOMPARE(changed.size(), 0);
        QCOMPARE(Session::shared().destination(), before);

        QString startedIn;
        answerNextDialog(chosen, &startedIn);
        press(Qt::Key_O);
        QCOMPARE(QDir(startedIn).canonicalPath(), QDir(before.toLocalFile()).canonicalPath());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(Session::shared().destination(), QUrl::fromLocalFile(chosen));
        Session::shared().setDestination(before);
    }

    void menuStates()
    {
        // Both View items for the site and the application menu's one send the same command.
        int siteItems = 0;
        for (QAction* a : MainMenu::commands(delegate->menuBar()))
            siteItems += MainMenu::commandOf(a) == MainMenu::Command::openSite;
        QCOMPARE(siteItems, 2);
        delegate->updateMenuStates();
        using MainMenu::Command;
        for (Command command : { Command::showTab, Command::nextTab, Command::previousTab, Command::primaryAction,
                                 Command::reloadCurrent, Command::reloadSuno, Command::zoomIn, Command::zoomOut,
                                 Command::zoomReset, Command::chooseDestination, Command::revealDestination,
                                 Command::openSite, Command::openTutorials, Command::quit })
            QVERIFY2(MainMenu::command(delegate->menuBar(), command)->isEnabled(),
                     qPrintable(QString::number(int(command))));
        // The cursor item follows the stored setting and turns it over.
        QAction* cursorItem = MainMenu::command(delegate->menuBar(), Command::toggleCursor);
        QVERIFY(cursorItem->isEnabled());
        const bool wasOn = CursorOverlay::enabledSetting();
        QCOMPARE(cursorItem->isChecked(), wasOn);
        cursorItem->trigger();
        QCOMPARE(CursorOverlay::enabledSetting(), !wasOn);
        delegate->updateMenuStates();
        QCOMPARE(cursorItem->isChecked(), !wasOn);
        cursorItem->trigger();
        QCOMPARE(CursorOverlay::enabledSetting(), wasOn);

        // Nothing is answered before launching has finished.
        AppDelegate early;
        std::unique_ptr<QMenuBar> bar(MainMenu::build(&early, "Veloran", controller()->paneTitles()));
        QSignalSpy shown(controller(), &MainController::paneShown);
        MainMenu::command(bar.get(), Command::showTab)->trigger();
        MainMenu::command(bar.get(), Command::nextTab)->trigger();
        QCOMPARE(shown.size(), 0);
    }

    void quitGuard_data()
    {
        QTest::addColumn<bool>("downloading");
        QTest::addColumn<bool>("automating");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("keep");
        QTest::newRow("download") << true << false << L10n::t(L10n::Key::quitDownloading)
                                  << L10n::t(L10n::Key::keepDownloading);
        QTest::newRow("automation") << false << true << L10n::t(L10n::Key::quitAutomating)
                                    << L10n::t(L10n::Key::keepAutomating);
        QTest::newRow("both: the download's texts") << true << true << L10n::t(L10n::Key::quitDownloading)
                                                    << L10n::t(L10n::Key::keepDownloading);
    }

    void quitGuard()
    {
        QFETCH(bool, downloading);
        QFETCH(bool, automating);
        QFETCH(QString, message);
        QFETCH(QString, keep);
        Session::shared().setDownloadInProgress(downloading);
        Session::shared().setAutomationInProgress(automating);
        AppDelegate::relaunchAfterQuit = true; // as after a language change
        QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);

        // Ctrl+Q and closing the window both ask; keeping the run cancels the quit.
        SeenBox seen;
        answerNextBox(keep, &seen);
        press(Qt::Key_Q);
        QVERIFY(seen.shown);
        QCOMPARE(seen.text, message);
        QCOMPARE(seen.informative, L10n::t(L10n::Key::quitKeepsFiles));
        QCOMPARE(seen.buttons.value(0), L10n::t(L10n::Key::quitAnyway));
        QCOMPARE(seen.defaultButton, L10n::t(L10n::Key::quitAnyway));
        QVERIFY(seen.buttons.contains(keep));
        QVERIFY(window()->isVisible());
        QVERIFY(!AppDelegate::relaunchAfterQuit);

        SeenBox again;
        answerNextBox(keep, &again);
        window()->close();
        QVERIFY(again.shown);
        QCOMPARE(again.text, message);
        QVERIFY(window()->isVisible());
        QCOMPARE(quitting.size(), 0);

        Session::shared().setDownloadInProgress(false);
        Session::shared().setAutomationInProgress(false);
    }

    void automationWiring()
    {
        const MainController::AutomationWiring& w = controller()->automation();
        QCOMPARE(w.prerequisites.size(), 3);
        const Prerequisite& signedIn = w.prerequisites[0];
        const Prerequisite& somewhere = w.prerequisites[1];
        const Prerequisite& something = w.prerequisites[2];
        QCOMPARE(signedIn.title, QString("Signed in to Suno"));
        QVERIFY(!signedIn.tab && signedIn.onlyWhenDownloading);
        QCOMPARE(somewhere.tab, std::optional<int>(0));
        QVERIFY(!somewhere.onlyWhenDownloading);
        QCOMPARE(something.tab, std::optional<int>(0));

        // Evaluated afresh on every read.
        const QString token = Session::shared().token();
        Session::shared().setToken(QString());
        QVERIFY(!signedIn.isMet());
        QCOMPARE(signedIn.detail(), QString("no session yet"));
        Session::shared().setToken("tok");
        QVERIFY(signedIn.isMet());
        QCOMPARE(signedIn.detail(), QString("session captured"));
        Session::shared().setToken(token);

        // The save-folder row is met by a missing folder that could be made,
        // and names it, without making it (a run makes it); not by a path
        // through a file.
        const QUrl before = Session::shared().destination();
        const QString fresh = TestEnv::home() + "/wired/Out";
        Session::shared().setDestination(QUrl::fromLocalFile(fresh));
        QVERIFY(somewhere.isMet());
        QVERIFY(!QFileInfo::exists(fresh));
        QVERIFY(!QFileInfo::exists(TestEnv::home() + "/wired"));
        QCOMPARE(somewhere.detail(), QString("Out"));
        QFile blocker(TestEnv::home() + "/blocker");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        Session::shared().setDestination(QUrl::fromLocalFile(blocker.fileName() + "/Out"));
        QVERIFY(!somewhere.isMet());
        Session::shared().setDestination(before);

        // Asset kinds: sorted raw names, or "nothing ticked".
        DownloaderTab* dl = controller()->downloader();
        QList<bool> ticked;
        for (Asset a : AssetInfo::allCases()) {
            ticked << dl->toggle(a)->isChecked();
            dl->toggle(a)->setChecked(true);
        }
        QVERIFY(something.isMet());
        QCOMPARE(something.detail(), QString("artwork, audio, lrc, lyrics"));
        for (Asset a : AssetInfo::allCases())
            dl->toggle(a)->setChecked(false);
        QVERIFY(!something.isMet());
        QCOMPARE(something.detail(), QString("nothing ticked"));
        for (qsizetype i = 0; i < ticked.size(); ++i)
            dl->toggle(AssetInfo::allCases()[i])->setChecked(ticked[i]);

        // Providers: the run configuration, the pane switch and the mastering choice.
        QCOMPARE(w.configProvider().destination, Session::shared().destination());
        QCOMPARE(w.masteringProvider().has_value(), controller()->mastering()->currentChoice().has_value());
        // The naming pattern is the one chosen in the namer pane.
        NamerTab* namer = nullptr;
        for (const MainController::Pane& pane : controller()->panes())
            if (auto* n = qobject_cast<NamerTab*>(pane.view))
                namer = n;
        QVERIFY(namer);
        QCOMPARE(w.namingProvider(), std::optional<QString>(QStringLiteral("clean")));
        namer->patternPicker()->setCurrentIndex(1);
        QCOMPARE(w.namingProvider(), std::optional<QString>(QStringLiteral("numbered")));
        namer->patternPicker()->setCurrentIndex(0);
        std::optional<std::optional<VisualizerStyle>> style;
        w.styleProvider([&](std::optional<VisualizerStyle> s) { style = s; });
        QTRY_VERIFY_WITH_TIMEOUT(style.has_value(), 30000);
        bool visualizerLoaded = false;
        for (const MainController::Pane& pane : controller()->panes())
            if (auto* tool = qobject_cast<ToolTab*>(pane.view))
                visualizerLoaded |= tool->isLoaded();
        if (!visualizerLoaded)
            QVERIFY(!style->has_value()); // nothing before the Visualizer pane was shown
        w.goToTab(3);
        QCOMPARE(controller()->currentTab(), 3);
        w.goToTab(0);
        QCOMPARE(controller()->currentTab(), 0);
    }

    // A window of its own: once its first frame is on screen the service page
    // and every pane come without being asked for, each pane in its own place.
    void panesComeAfterTheFirstFrame()
    {
        QMainWindow w;
        auto* c = new MainController;
        w.setCentralWidget(c);
        w.resize(1320, 860);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY_WITH_TIMEOUT(c->findChild<ToolTab*>() && c->suno()->hasWeb(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(c->suno()->reportedFirstLoad(), 60000);
        const QStringList classes = { "DownloaderTab", "BrowserTab", "NamerTab", "MasteringTab",
                                      "ToolTab", "AutomaterTab", "DJTab", "PromptTab" };
        const QList<MainController::Pane>& list = c->panes();
        QCOMPARE(list.size(), classes.size());
        for (int i = 0; i < list.size(); ++i) {
            QVERIFY(list[i].view);
            QCOMPARE(QString::fromLatin1(list[i].view->metaObject()->className()), classes[i]);
            QCOMPARE(list[i].view->isVisible(), i == 0);
        }
    }

    // Any pane asked for before the first frame is there at once, shown in
    // its place, with the automation pane's hand-overs set.
    void paneAskedForBeforeTheFirstFrame_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("paneClass");
        QTest::newRow("files") << 1 << "BrowserTab";
        QTest::newRow("namer") << 2 << "NamerTab";
        QTest::newRow("mastering") << 3 << "MasteringTab";
        QTest::newRow("visualizer") << 4 << "ToolTab";
        QTest::newRow("automation") << 5 << "AutomaterTab";
        QTest::newRow("dj") << 6 << "DJTab";
        QTest::newRow("prompts") << 7 << "PromptTab";
    }

    void paneAskedForBeforeTheFirstFrame()
    {
        QFETCH(int, index);
        QFETCH(QString, paneClass);
        MainController c;
        c.selectTab(index);
        QCOMPARE(c.currentTab(), index);
        QWidget* view = c.panes().at(index).view;
        QVERIFY(view);
        QCOMPARE(QString::fromLatin1(view->metaObject()->className()), paneClass);
        c.show();
        QVERIFY(QTest::qWaitForWindowExposed(&c));
        QVERIFY(view->isVisible());
        for (const MainController::Pane& pane : c.panes())
            QCOMPARE(pane.view->isVisible(), pane.view == view);
        // The automation pane's mastering hand-over answers from the mastering pane.
        QCOMPARE(c.automation().masteringProvider().has_value(), c.mastering()->currentChoice().has_value());
    }

    // Last: with nothing running, quitting closes the window at once.
    void quitWithNothingRunning()
    {
        SeenBox seen;
        answerNextBox(QString(), &seen);
        press(Qt::Key_Q);
        QVERIFY(!window()->isVisible());
        QVERIFY(!seen.shown);
        QVERIFY(!AppDelegate::relaunchAfterQuit);
    }
};

VELORAN_TEST_MAIN(ShellTest)
#include "gui_shell.moc"
