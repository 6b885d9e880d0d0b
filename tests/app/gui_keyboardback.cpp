// The keyboard comes back when a window of ours closes, on a display without
// a window manager (nothing else gives it back there): Escape on the Files
// pane's New Folder dialog, Escape in the settings window and "Start using
// Veloran" on the output sheet each leave the main window active with the
// keyboard on the control that had it, marked as it was, and Tab goes on
// from there.
#include "app/AppDelegate.h"
#include "app/MainController.h"
#include "app/SettingsWindow.h"
#include "app/WelcomeSheet.h"
#include "files/BrowserTab.h"
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "service/Session.h"
#include "support/Modals.h"
#include "support/TestMain.h"
#include "ui/AccentButton.h"
#include "ui/SymbolButton.h"
#include "ui/TabBar.h"
#include "ui/TabButton.h"

#include <QDir>
#include <QMessageBox>

#include <memory>

namespace {

constexpr int longWait = 30000;

QString describe(const QWidget* w)
{
    return w ? QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') + w->objectName()
             : QStringLiteral("nothing");
}

// Whether `w` shows its focus mark (the two kinds of control used here).
bool marked(QWidget* w)
{
    if (auto* b = qobject_cast<SymbolButton*>(w))
        return b->showsFocusRing();
    if (auto* t = qobject_cast<TabButton*>(w))
        return t->showsFocusRing();
    return false;
}

} // namespace

class KeyboardBackTest : public QObject {
    Q_OBJECT

    std::unique_ptr<AppDelegate> delegate;

    QMainWindow* window() { return delegate->window(); }
    MainController* controller() { return delegate->controller(); }

    BrowserTab* files()
    {
        for (const MainController::Pane& pane : controller()->panes())
            if (auto* tab = qobject_cast<BrowserTab*>(pane.view))
                return tab;
        return nullptr;
    }

    // The Files pane's New Folder button.
    SymbolButton* newFolderButton()
    {
        BrowserTab* tab = files();
        if (!tab)
            return nullptr;
        for (SymbolButton* b : tab->findChildren<SymbolButton*>())
            if (b->toolTip() == L10n::t(L10n::Key::newFolder))
                return b;
        return nullptr;
    }

    // Waits until `w` is the active window, as the X server has it.
    static bool becomesActive(QWidget* w)
    {
        return QTest::qWaitFor([w] { return QApplication::activeWindow() == w; }, longWait);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // No page needs to load and nothing may leave the machine: the web
        // panes and the update check point at a loopback port where nothing
        // answers.
        qputenv("VELORAN_SERVICE_HOME", "http://127.0.0.1:9/");
        qputenv("VELORAN_SITE_ORIGIN", "http://127.0.0.1:9");
        qputenv("VELORAN_API_BASE", "http://127.0.0.1:9");
        qputenv("VELORAN_MEDIA_BASE", "http://127.0.0.1:9/");
        const QString save = TestEnv::home() + QStringLiteral("/save");
        QVERIFY(QDir().mkpath(save));
        Session::shared().setDestination(QUrl::fromLocalFile(save));
        // The output sheet is opened by the test, not by the first run's timer.
        WelcomeSheet::setHasBeenSeen(true);
        DesktopHook::install(std::make_unique<RecordingDesktopHook>());

        delegate = std::make_unique<AppDelegate>();
        delegate->applicationDidFinishLaunching();
        QVERIFY(window());
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        QVERIFY2(becomesActive(window()), "the main window never had the keyboard");
    }

    void cleanupTestCase()
    {
        delegate.reset();
        DesktopHook::install(nullptr);
    }

    void closingGivesTheKeyboardBack_data()
    {
        QTest::addColumn<QString>("closing");
        QTest::newRow("New Folder, Escape") << "new folder";
        QTest::newRow("settings, Escape") << "settings";
        QTest::newRow("output sheet, Start using Veloran") << "output sheet";
    }
    void closingGivesTheKeyboardBack()
    {
        QFETCH(QString, closing);
        QVERIFY2(becomesActive(window()), qPrintable(describe(QApplication::activeWindow())));

        // The control the keyboard is on, reached as with Tab (marked).
        QWidget* control = nullptr;
        if (closing == QLatin1String("new folder")) {
            const QList<MainController::Pane>& panes = controller()->panes();
            for (int i = 0; i < panes.size(); ++i)
                if (qobject_cast<BrowserTab*>(panes.at(i).view))
                    controller()->selectTab(i);
            control = newFolderButton();
        } else {
            TabBar* tabs = controller()->tabs();
            control = tabs->buttons().at(tabs->selected());
        }
        QVERIFY(control);
        QTRY_VERIFY(control->isVisible());
        control->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), control);
        QVERIFY(marked(control));

        // The window opens over the main one, takes the keyboard and closes
        // from the keyboard.
        if (closing == QLatin1String("new folder")) {
            bool answered = false;
            Modals::answerNext<QMessageBox>([&answered](QMessageBox* box) {
                if (!becomesActive(box))
                    return; // the test fails below: the dialog never had the keyboard
                QTest::keyClick(box, Qt::Key_Escape);
                answered = true;
            });
            QTest::keyClick(control, Qt::Key_Space); // returns once the dialog has closed
            QVERIFY2(answered, "the dialog never had the keyboard");
        } else if (closing == QLatin1String("settings")) {
            QTest::keyClick(control, Qt::Key_Comma, Qt::ControlModifier);
            SettingsWindow* settings = SettingsWindow::instance();
            QVERIFY(settings);
            QVERIFY2(becomesActive(settings), "the settings window never had the keyboard");
            QTest::keyClick(settings->focusWidget() ? settings->focusWidget() : settings, Qt::Key_Escape);
            QTRY_VERIFY(!settings->isVisible());
        } else {
            delegate->showWelcome(nullptr);
            auto* sheet = window()->findChild<WelcomeSheet*>();
            QVERIFY(sheet);
            QVERIFY2(becomesActive(sheet), "the output sheet never had the keyboard");
            QTest::keyClick(sheet->focusWidget() ? sheet->focusWidget() : sheet, Qt::Key_Return);
            QTRY_VERIFY(!sheet->isVisible());
            QVERIFY(WelcomeSheet::hasBeenSeen());
        }

        // The main window has the keyboard again, on the same control, marked.
        QVERIFY2(becomesActive(window()), qPrintable("the keyboard is in " + describe(QApplication::activeWindow())));
        QTRY_VERIFY2(QApplication::focusWidget() == control, qPrintable(describe(QApplication::focusWidget())));
        QVERIFY(marked(control));
        // Tab goes on from there.
        QTest::keyClick(control, Qt::Key_Tab);
        QVERIFY2(QApplication::focusWidget() && QApplication::focusWidget() != control,
                 qPrintable(describe(QApplication::focusWidget())));
        QCOMPARE(QApplication::activeWindow(), static_cast<QWidget*>(window()));
    }
};

VELORAN_TEST_MAIN(KeyboardBackTest)
#include "gui_keyboardback.moc"
