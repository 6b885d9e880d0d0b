// The settings window: the token's mask, Reveal and Copy, sign-out against
// loopback sites on the shared web profile (the service's cookies and
// storage go, another site's cookie stays, the service page reloads after),
// language, relaunch, save folder, output summary, zoom and About.
#include "ui/Alerts.h"
#include "app/AppDelegate.h"
#include "app/MainMenu.h"
#include "app/SettingsWindow.h"
#include "app/SunoTab.h"
#include "fakes/FakeService.h"
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "platform/WebProfile.h"
#include "service/Session.h"
#include "support/FileDialogs.h"
#include "support/Modals.h"
#include "support/TestMain.h"
#include "ui/ChipButton.h"
#include "ui/FlowStack.h"
#include "ui/SegmentBar.h"
#include "ui/PartnerBar.h"
#include "ui/TabBar.h"
#include "ui/TabButton.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpontaneKeyEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWheelEvent>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

// Stands in for the application delegate: records the commands it is sent.
class Commands : public MainMenu::Receiver {
public:
    // Names of the commands the window sent, in order of arrival. init clears it before each test,
    // and tests compare it to an exact list, so any extra or missing command fails the comparison.
    QStringList calls;
    // Called after each recorded command with its name, so a test can act at the moment a command
    // arrives, as the delegate would (reload the service page, store a new zoom). init sets it
    // back to nullptr so one test's reaction never reaches the next.
    std::function<void(const QString&)> onCall;

    // Each command a test expects maps to a fixed name, and the QAction is ignored. Any other
    // command is still recorded, as "unexpected command" plus its number, so a test that compares
    // calls sees it instead of it passing silently.
    void perform(MainMenu::Command command, QAction*) override
    {
        using MainMenu::Command;
        switch (command) {
        case Command::zoomIn: return record("zoomIn");
        case Command::zoomOut: return record("zoomOut");
        case Command::zoomReset: return record("zoomReset");
        case Command::reloadSuno: return record("reloadSuno");
        case Command::quit: return record("quit");
        default: return record("unexpected command " + QString::number(int(command)));
        }
    }

private:
    // Appends before calling onCall, so a reaction that reads calls already finds the new name in
    // it.
    void record(const QString& name)
    {
        calls.append(name);
        if (onCall)
            onCall(name);
    }
};

namespace {

// The mask character; mask_data builds every expected mask from repeats of it.
const QString bullet = QStringLiteral("\u2022");

// The status line's text colour as its palette holds it; tests compare it with Theme colours to
// tell the "none" state from the "captured" one.
QColor textColour(QWidget* w) { return w->palette().color(QPalette::WindowText); }

// `w` painted alone over the window's background.
QImage painted(QWidget* w)
{
    // The image has the widget's logical size.
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    // With a pixel ratio of 1, two paintings of a widget whose size has not changed line up pixel
    // for pixel, which changedPixels relies on.
    image.setDevicePixelRatio(1.0);
    // Filled with the window background first, so the widget's transparent parts compare as the
    // window would show them rather than as empty pixels.
    image.fill(Theme::bg());
    // Only DrawChildren is passed, not DrawWindowBackground, so the widget's own background is not
    // painted and the fill above stays under it.
    w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// How many pixels of two paintings of one widget differ plainly.
int changedPixels(const QImage& a, const QImage& b)
{
    // Walks a's size, so b must be at least as large; callers pass two paintings of the same
    // widget.
    int changed = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            // A pixel counts when any one colour channel moves by more than 24 of 255; alpha is
            // ignored. For example, (100, 100, 100) against (120, 100, 100) differs by 20 and does
            // not count, while (130, 100, 100) differs by 30 and does, so slight anti-aliasing
            // changes are left out.
            if (std::max({ std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q)) }) > 24)
                ++changed;
        }
    return changed;
}

} // namespace

// Every slot works on the one SettingsWindow instance, the fake service, the recording desktop
// hook and the alert hook set up in initTestCase; init resets the state each slot changes.
class SettingsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    // Passed to SettingsWindow::show as the receiver, so menu commands from the window land here
    // instead of in an application delegate.
    Commands commands;
    // Owned by DesktopHook once it is installed; this pointer only reads the URLs it recorded.
    RecordingDesktopHook* hook = nullptr;
    // The last alert the window raised, caught by the Alerts hook instead of being shown.
    std::optional<Alert> lastAlert;
    // Index of the button the alert hook answers with. In the sign-out alert, button 0 is "Sign
    // Out", so 0 confirms and 1 declines. init does not reset it; each test that raises an alert
    // sets it first.
    int alertAnswer = 0;

    // Showing is repeated on every call, and tests check that the same instance comes back. The
    // exposure wait's result is dropped, so callers verify the returned pointer themselves.
    SettingsWindow* window()
    {
        SettingsWindow::show(&commands);
        SettingsWindow* w = SettingsWindow::instance();
        if (w)
            (void)QTest::qWaitForWindowExposed(w);
        return w;
    }

    // Runs the script in the page's main world and waits up to 60 seconds for its result.
    QVariant evaluate(QWebEnginePage* page, const QString& script)
    {
        std::optional<QVariant> answer;
        page->runJavaScript(script, QWebEngineScript::MainWorld, [&](const QVariant& v) { answer = v; });
        // The QTRY macro returns from its enclosing function on failure, and that function has to
        // return void. Wrapping it in a lambda lets evaluate record the failure and still return,
        // answering an invalid QVariant on timeout.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 60000); }();
        return answer.value_or(QVariant());
    }

    // True only when the first loadFinished after the request reports success; false when none
    // arrives within 60 seconds.
    bool load(QWebEnginePage* page, const QString& url)
    {
        QSignalSpy loaded(page, &QWebEnginePage::loadFinished);
        page->load(QUrl(url));
        // wait() reports false on timeout even when the signal already arrived, so the spy's
        // contents decide as well.
        if (!loaded.wait(60000) && loaded.isEmpty())
            return false;
        return loaded.first().first().toBool();
    }

private Q_SLOTS:
    // Builds two loopback sites on one fake server and points the program's service at the
    // localhost one, before any page or settings window is made in this process.
    void initTestCase()
    {
        fake = std::make_unique<FakeService>();
        // The service path sets an HttpOnly session cookie. no-store makes each load reach the
        // fake server, whose request log the sign-out test counts.
        fake->routePrefix(QStringLiteral("/svc"), [](const FakeService::Request&) {
            return std::optional(FakeService::Response::html("<!doctype html><title>service</title>")
                                     .header("Set-Cookie", "sid=secret; Path=/; HttpOnly")
                                     .header("Cache-Control", "no-store"));
        });
        // A second site whose cookie must survive sign-out.
        fake->routePrefix(QStringLiteral("/other"), [](const FakeService::Request&) {
            return std::optional(FakeService::Response::html("<!doctype html><title>other</title>")
                                     .header("Set-Cookie", "keep=1; Path=/")
                                     .header("Cache-Control", "no-store"));
        });
        qputenv("VELORAN_SERVICE_DOMAIN", "localhost");
        qputenv("VELORAN_SERVICE_HOME", (fake->originAt("localhost") + "/svc").toUtf8());
        qputenv("VELORAN_API_BASE", fake->originAt("localhost").toUtf8());
        qputenv("VELORAN_SITE_ORIGIN", fake->originAt("localhost").toUtf8());

        // As at launch: the service's cookies are followed before any page loads.
        WebProfile::watchServiceCookies();
        // The recording hook keeps the URLs the window asks to open instead of opening them;
        // about() reads them.
        auto recording = std::make_unique<RecordingDesktopHook>();
        hook = recording.get();
        DesktopHook::install(std::move(recording));
        // Alerts are answered at once with alertAnswer and remembered in lastAlert, so no dialog
        // blocks the test.
        Alerts::setHook([this](const Alert& alert) {
            lastAlert = alert;
            return alertAnswer;
        });
    }

    // Deletes the shared window and removes the alert hook so nothing outlives the test object.
    void cleanupTestCase()
    {
        delete SettingsWindow::instance();
        Alerts::setHook({});
    }

    // Each test starts signed out, with no recorded commands, alerts or opened URLs.
    void init()
    {
        commands.calls.clear();
        commands.onCall = nullptr;
        lastAlert.reset();
        hook->opened.clear();
        Session::shared().setToken(QString());
    }

    // Rows trace the masking rule: up to 24 characters, every character becomes a bullet (24 x's
    // give 24 bullets). From 25 on, the first 8 and last 6 stay with 18 bullets between, so the
    // 25-character token keeps "ABCDEFGH" and "TUVWXY". The 926-character token also shows 32
    // characters, 8 + 18 + 6, so the mask's length does not follow the token's. Empty stays empty.
    void mask_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("shown");
        const QString t25 = QStringLiteral("ABCDEFGHijklmnopqrsTUVWXY");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("short") << "abc" << bullet.repeated(3);
        QTest::newRow("24") << QString("x").repeated(24) << bullet.repeated(24);
        QTest::newRow("25") << t25 << "ABCDEFGH" + bullet.repeated(18) + "TUVWXY";
        const QString longToken = "eyJhbGciOiJSUzI1NiIs" + QString("q").repeated(900) + "Zk9_xQ";
        QTest::newRow("long") << longToken << "eyJhbGci" + bullet.repeated(18) + longToken.right(6);
        // Characters as a person counts them: a thumbs-up with a skin tone,
        // an e with a combining accent and CJK each count once.
        const QString thumbs = QString::fromUtf8("👍🏽"), accented = QStringLiteral("e\u0301"), kanji = QString::fromUtf8("日");
        // Three characters as counted by a person, so three bullets, even though they take more
        // UTF-16 units.
        QTest::newRow("multi-byte short") << thumbs + accented + kanji << bullet.repeated(3);
        const QString middle = QString("m").repeated(20);
        // 34 characters: thumbs, accented e and "abcdef" make the first 8, and kanji, "uvw",
        // thumbs and "z" the last 6, so a multi-unit character is never split at either end.
        const QString multi = thumbs + accented + "abcdef" + middle + kanji + "uvw" + thumbs + "z";
        QTest::newRow("multi-byte long")
            << multi << thumbs + accented + "abcdef" + bullet.repeated(18) + kanji + "uvw" + thumbs + "z";
    }

    void mask()
    {
        QFETCH(QString, token);
        QFETCH(QString, shown);
        QCOMPARE(SettingsWindow::masked(token), shown);
    }

    // Fixed width, at least the nominal height.
    void revealAndClose()
    {
        SettingsWindow* w = window();
        QVERIFY(w);
        QCOMPARE(w->width(), SettingsWindow::windowWidth);
        QVERIFY(w->height() >= SettingsWindow::windowHeight);

        // No token: empty box, the "nothing yet" status, Reveal and Copy off.
        QVERIFY(w->tokenField()->toPlainText().isEmpty());
        QCOMPARE(w->status()->text(), L10n::t(L10n::Key::tokenNone));
        QCOMPARE(textColour(w->status()), Theme::textSecond());
        QVERIFY(!w->revealButton()->isEnabled());
        QVERIFY(!w->copyButton()->isEnabled());

        const QString token = QStringLiteral("eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.payload.signature");
        Session::shared().setToken(token); // the notice refreshes the window
        QCOMPARE(w->status()->text(), L10n::t(L10n::Key::tokenCaptured));
        QCOMPARE(textColour(w->status()), Theme::ok());
        // Once a token is captured, the field shows its mask, never the token.
        QCOMPARE(w->tokenField()->toPlainText(), SettingsWindow::masked(token));
        // The token's middle part must not appear in the field.
        QVERIFY(!w->tokenField()->toPlainText().contains("payload"));
        QCOMPARE(w->revealButton()->text(), QStringLiteral("Reveal"));

        // Reveal shows the whole token and turns the button into Hide.
        QTest::mouseClick(w->revealButton(), Qt::LeftButton);
        QCOMPARE(w->tokenField()->toPlainText(), token);
        QCOMPARE(w->revealButton()->text(), QStringLiteral("Hide"));

        // Closing masks it again; the same window comes back.
        w->close();
        QVERIFY(!w->isVisible());
        QCOMPARE(window(), w);
        QCOMPARE(w->tokenField()->toPlainText(), SettingsWindow::masked(token));
        QCOMPARE(w->revealButton()->text(), QStringLiteral("Reveal"));

        // Revealed, then the token goes: nothing shown and the state cleared.
        QTest::mouseClick(w->revealButton(), Qt::LeftButton);
        QVERIFY(w->isRevealed());
        Session::shared().setToken(QString());
        QVERIFY(!w->isRevealed());
        QVERIFY(w->tokenField()->toPlainText().isEmpty());
        QVERIFY(!w->revealButton()->isEnabled());
    }

    // Escape closes the window wherever the keyboard is in it, as it closes a dialog.
    void escapeCloses_data()
    {
        // Escape is tried both from the token field, a text editor that takes keys itself, and
        // from the window with no control focused.
        QTest::addColumn<QString>("focus");
        QTest::newRow("token field") << "token";
        QTest::newRow("window") << "window";
    }
    void escapeCloses()
    {
        QFETCH(QString, focus);
        SettingsWindow* w = window();
        QVERIFY(w);
        // Key events go to the active window, so the test waits for activation first.
        QVERIFY(QTest::qWaitForWindowActive(w));
        QWidget* target = w;
        if (focus == QLatin1String("token")) {
            target = w->tokenField();
            target->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(target->hasFocus());
        }
        QTest::keyClick(target, Qt::Key_Escape);
        QTRY_VERIFY(!w->isVisible());
        // It opens again as it was.
        QCOMPARE(window(), w);
        QVERIFY(w->isVisible());
    }

    // Copy puts the full token on the clipboard even while it is masked; with no token the
    // clipboard keeps what it had.
    void copyPutsTheWholeToken()
    {
        SettingsWindow* w = window();
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        // Without a token, nothing is copied.
        w->copyToken();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));

        const QString token = QStringLiteral("tok-") + QString::fromUtf8("ü日") + QString("9").repeated(60);
        Session::shared().setToken(token);
        QVERIFY(!w->isRevealed());
        QTest::mouseClick(w->copyButton(), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), token);
        // The button says "copied" at once and returns to "copy" by itself, within 30 seconds
        // here.
        QCOMPARE(w->copyButton()->text(), L10n::t(L10n::Key::copied));
        QTRY_COMPARE_WITH_TIMEOUT(w->copyButton()->text(), L10n::t(L10n::Key::copy), 30000);
    }

    void signOutDeclinedChangesNothing()
    {
        SettingsWindow* w = window();
        Session::shared().setToken(QStringLiteral("still-here"));
        // 1 picks the second button, declining the "Sign Out" offered as button 0.
        alertAnswer = 1;
        QTest::mouseClick(w->signOutButton(), Qt::LeftButton);
        QVERIFY(lastAlert.has_value());
        QCOMPARE(lastAlert->message, L10n::t(L10n::Key::signOutAsk));
        QCOMPARE(lastAlert->buttons.value(0), QStringLiteral("Sign Out"));
        QCOMPARE(Session::shared().token(), QStringLiteral("still-here"));
        // No sweep started, so nothing can be sent later either.
        QVERIFY(!w->isSigningOut());
        QVERIFY(commands.calls.isEmpty());
    }

    void signOutClearsOnlyTheServiceSiteData()
    {
        const QString service = fake->originAt("localhost") + "/svc";
        const QString other = fake->url("/other"); // 127.0.0.1: another site

        // Both sites leave a cookie in the shared profile; the service also
        // keeps something in its local storage.
        auto* page = new QWebEnginePage(WebProfile::shared(), this);
        QVERIFY(load(page, service));
        // Local storage gives sign-out something besides cookies to clear.
        evaluate(page, "localStorage.setItem('session', 'abc'); true");
        QVERIFY(load(page, other));
        // Loading the service again proves its cookie is stored and sent back.
        QVERIFY(load(page, service));
        QCOMPARE(fake->requests("/svc").last().header("cookie"), QByteArray("sid=secret"));
        QCOMPARE(evaluate(page, "localStorage.getItem('session')").toString(), QStringLiteral("abc"));
        // The page leaves the service before sign-out.
        QVERIFY(load(page, "about:blank"));
        // Only the service's cookie is followed, by name and place, never by value.
        const QString followed = Settings::value("serviceCookieIDs").toStringList().join('|');
        QVERIFY2(followed.contains("sid") && !followed.contains("keep") && !followed.contains("secret"),
                 qPrintable(followed));

        SettingsWindow* w = window();
        Session::shared().setToken(QStringLiteral("live-token"));
        QTest::mouseClick(w->revealButton(), Qt::LeftButton);
        // 0 confirms sign-out.
        alertAnswer = 0;
        // The service page may only reload once the data is gone: the page
        // asked for at that moment must carry no service cookie.
        QSignalSpy reloaded(page, &QWebEnginePage::loadFinished);
        // Requests to the service so far; after sign-out exactly one more must arrive, the reload.
        const qsizetype asked = fake->requests("/svc").size();
        // Stands in for the delegate: the reload starts when reloadSuno arrives, so the cookie
        // header of that request shows what the profile held at that moment.
        commands.onCall = [&](const QString& name) {
            if (name == QLatin1String("reloadSuno"))
                page->load(QUrl(service));
        };
        QSignalSpy tokens(&Session::shared(), &Session::tokenChanged);
        QTest::mouseClick(w->signOutButton(), Qt::LeftButton);

        // At once: the token is gone and the window shows it.
        QCOMPARE(Session::shared().token(), QString());
        // The token changes exactly once.
        QCOMPARE(tokens.size(), 1);
        QVERIFY(!w->isRevealed());
        QCOMPARE(w->status()->text(), L10n::t(L10n::Key::tokenNone));

        // The reload command comes only after the clearing finishes, up to 90 seconds here, and it
        // comes once.
        QTRY_COMPARE_WITH_TIMEOUT(commands.calls, QStringList { "reloadSuno" }, 90000);
        QVERIFY(!w->isSigningOut());
        QTRY_VERIFY_WITH_TIMEOUT(!reloaded.isEmpty(), 60000);
        // Exactly one new request, with no cookie header and empty local storage: the service's
        // data was gone before the reload.
        QCOMPARE(fake->requests("/svc").size(), asked + 1);
        QCOMPARE(fake->requests("/svc").last().header("cookie"), QByteArray());
        QVERIFY(evaluate(page, "localStorage.getItem('session')").isNull());

        // The other site's cookie is still sent.
        QVERIFY(load(page, other));
        // The other site's cookie is still sent.
        QCOMPARE(fake->requests("/other").last().header("cookie"), QByteArray("keep=1"));
        delete page;
    }

    // The picker lists L10n::languages() in order, with the current code selected.
    void languageAndRelaunch()
    {
        SettingsWindow* w = window();
        QComboBox* picker = w->languagePicker();
        const QList<L10n::Language>& languages = L10n::languages();
        QCOMPARE(picker->count(), languages.size());
        for (int i = 0; i < languages.size(); ++i)
            QCOMPARE(picker->itemText(i), languages[i].name);
        QCOMPARE(languages.value(picker->currentIndex()).code, L10n::code());
        QCOMPARE(w->findChild<QPushButton*>("relaunch")->text(), L10n::t(L10n::Key::relaunch));

        // Activating row 3 stores its code at once; the test needs at least four languages.
        Q_EMIT picker->activated(3);
        QCOMPARE(Settings::string("appLanguage"), languages[3].code);
        // Indexes outside the list, -1 and one past the end, leave the stored choice alone.
        w->languageChanged(-1);
        w->languageChanged(int(languages.size()));
        QCOMPARE(Settings::string("appLanguage"), languages[3].code);

        // Relaunch sets the relaunch flag and sends quit, nothing else.
        AppDelegate::relaunchAfterQuit = false;
        QPushButton* relaunch = w->findChild<QPushButton*>("relaunch");
        QVERIFY(relaunch);
        QTest::mouseClick(relaunch, Qt::LeftButton);
        QVERIFY(AppDelegate::relaunchAfterQuit);
        QCOMPARE(commands.calls, QStringList { "quit" });
        AppDelegate::relaunchAfterQuit = false;
        // The flag and the stored language are reset so later tests run in the default language.
        Settings::remove("appLanguage");
    }

    // The wheel over the language pop-up without focus leaves the choice alone
    // (the window gets it); with focus it steps the choice.
    void languagePickerTakesTheWheelOnlyWithFocus()
    {
        SettingsWindow* w = window();
        QComboBox* picker = w->languagePicker();
        const int before = picker->currentIndex();
        // One wheel notch (120) downward at the picker's centre.
        auto turn = [picker] {
            const QPointF inside(picker->width() / 2.0, picker->height() / 2.0);
            QWheelEvent wheel(inside, picker->mapToGlobal(inside), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            // As from the window system, which sendEvent() would not say.
            QSpontaneKeyEvent::setSpontaneous(&wheel);
            // Delivered through notify() so the event passes through the application's event
            // filters as a real one would.
            qApp->notify(picker, &wheel);
        };
        // Without focus, the wheel leaves the choice alone and does not give the picker focus.
        picker->clearFocus();
        turn();
        QCOMPARE(picker->currentIndex(), before);
        QVERIFY(!picker->hasFocus());

        // Other test programs on the same display may hold the activation.
        QApplication::setActiveWindow(w);
        picker->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(picker->hasFocus());
        turn();
        // With focus, one notch moves down one row, stopping at the last: if before is already
        // count - 1, the index stays put.
        QCOMPARE(picker->currentIndex(), std::min(before + 1, picker->count() - 1));
        // Restores the choice and focus for later tests.
        picker->setCurrentIndex(before);
        picker->clearFocus();
    }

    void saveFolder()
    {
        SettingsWindow* w = window();
        QTemporaryDir first, second;
        Session::shared().setDestination(QUrl::fromLocalFile(first.path()));
        // The tooltip holds the plain path.
        QCOMPARE(w->destLabel()->toolTip(), first.path());
        // Shown as a left-to-right run, so its slashes stay put in Arabic.
        QCOMPARE(w->destLabel()->text(), L10n::ltr(first.path()));

        // Choose… with the folder panel: the chosen folder becomes the save folder.
        Modals::answerNext<QFileDialog>([&](QFileDialog* dialog) {
            QCOMPARE(dialog->parentWidget(), static_cast<QWidget*>(w));
            QCOMPARE(dialog->labelText(QFileDialog::Accept), QStringLiteral("Use Folder"));
            QCOMPARE(dialog->directory().absolutePath(), QDir(first.path()).absolutePath());
            FileDialogs::answer(dialog, { second.path() });
        }, QStringLiteral("settingsChooseFolder"));
        QTest::mouseClick(w->findChild<QPushButton*>("chooseFolder"), Qt::LeftButton);
        // The stored folder and the tooltip both take the cleaned path.
        QCOMPARE(Session::shared().destination().toLocalFile(), QDir::cleanPath(second.path()));
        QCOMPARE(w->destLabel()->toolTip(), QDir::cleanPath(second.path()));

        // Cancelled: nothing changes.
        Modals::answerNext<QFileDialog>([](QFileDialog* dialog) { dialog->reject(); },
                                        QStringLiteral("settingsChooseFolder"));
        w->chooseFolder();
        QCOMPARE(Session::shared().destination().toLocalFile(), QDir::cleanPath(second.path()));
    }

    // The summary reads "audio  ·  aspect" with two spaces around the dot; the stored MP3 bitrate
    // does not show while the format is FLAC.
    void outputSummary()
    {
        Settings::setValue("outputAudioFormat", "FLAC");
        Settings::setValue("outputVideoAspect", "16:9");
        Settings::setValue("mp3Bitrate", 128);
        SettingsWindow* w = window();
        QCOMPARE(w->outputSummary()->text(), QStringLiteral("FLAC  \u00B7  16:9"));
        Settings::remove("outputAudioFormat");
        Settings::remove("outputVideoAspect");
        // Removing keys is not announced, so refresh() is called. The defaults then show as WAV
        // 24-bit and 9:16.
        w->refresh();
        QCOMPARE(w->outputSummary()->text(), QStringLiteral("WAV 24-bit  \u00B7  9:16"));

        // Change… opens the output sheet without partner links, kept by the window.
        QTest::mouseClick(w->findChild<QPushButton*>("changeOutput"), Qt::LeftButton);
        QPointer<WelcomeSheet> sheet = w->outputBox();
        QVERIFY(sheet);
        QVERIFY(sheet->isVisible());
        // The sheet opened from settings has no partner links.
        QVERIFY(!sheet->partnerChips());
        // Each choice in the sheet shows in the summary at once.
        auto clickSegment = [](SegmentBar* bar, int index) {
            const int n = int(bar->items().size());
            const int x = bar->width() * (2 * index + 1) / (2 * n);
            QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(x, bar->height() / 2));
        };
        // Segment 1 of the audio bar stores FLAC, and segment 2 of the video bar gives 16:9, as
        // the comparisons below show.
        clickSegment(sheet->audioBar(), 1);
        QCOMPARE(Settings::string("outputAudioFormat"), QStringLiteral("FLAC"));
        QCOMPARE(w->outputSummary()->text(), QStringLiteral("FLAC  \u00B7  9:16"));
        clickSegment(sheet->videoBar(), 2);
        QCOMPARE(w->outputSummary()->text(), QStringLiteral("FLAC  \u00B7  16:9"));
        // And so does a change stored elsewhere and announced.
        Settings::setValue("outputAudioFormat", "MP3");
        // A change made outside the window shows once the session announces it.
        Session::shared().postOutputSettingsChanged();
        QCOMPARE(w->outputSummary()->text(), QStringLiteral("MP3  \u00B7  16:9"));
        // Opening the output settings again makes a new sheet and destroys the old one, which the
        // QPointer then reports as gone.
        w->openOutputSettings();
        QVERIFY(w->outputBox() != sheet);
        QTRY_VERIFY(!sheet);
        w->outputBox()->close();
    }

    // The stored factor shows as a rounded percentage: 0.675 is 67.5%, shown as 68%. With no
    // value, or one that is not a number, 80% shows.
    void zoom_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("absent") << QVariant() << "80%";
        QTest::newRow("1.25") << QVariant(1.25) << "125%";
        QTest::newRow("1.1") << QVariant(1.1) << "110%";
        QTest::newRow("0.675 rounds up") << QVariant(0.675) << "68%";
        QTest::newRow("not a number") << QVariant("big") << "80%";
    }

    // The value is stored before window() so the label reads it when the window is shown.
    void zoom()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, shown);
        if (stored.isValid())
            Settings::setValue(SunoTab::zoomKey, stored);
        else
            Settings::remove(SunoTab::zoomKey);
        SettingsWindow* w = window();
        QCOMPARE(w->zoomLabel()->text(), shown);
    }

    // The buttons only send commands. Here the reaction stores 0.85, 0.75 or 1.0, and the label
    // shows 85%, 75% and 100% right after each click, so it reads Settings once the command
    // returns.
    void zoomButtonsGoToTheDelegate()
    {
        SettingsWindow* w = window();
        Settings::remove(SunoTab::zoomKey);
        // The delegate stores the new zoom; the label shows it after the command.
        commands.onCall = [](const QString& name) {
            Settings::setValue(SunoTab::zoomKey, name == "zoomIn" ? 0.85 : name == "zoomOut" ? 0.75 : 1.0);
        };
        QTest::mouseClick(w->findChild<QPushButton*>("zoomUp"), Qt::LeftButton);
        QCOMPARE(w->zoomLabel()->text(), QStringLiteral("85%"));
        QTest::mouseClick(w->findChild<QPushButton*>("zoomDown"), Qt::LeftButton);
        QCOMPARE(w->zoomLabel()->text(), QStringLiteral("75%"));
        QTest::mouseClick(w->findChild<QPushButton*>("zoomReset"), Qt::LeftButton);
        QCOMPARE(w->zoomLabel()->text(), QStringLiteral("100%"));
        QCOMPARE(commands.calls, QStringList({ "zoomIn", "zoomOut", "zoomReset" }));
        Settings::remove(SunoTab::zoomKey);
    }

    // Section 0 is General and 1 is About; signed in or out changes which General controls are
    // enabled.
    void everyTabStopShowsTheFocus_data()
    {
        QTest::addColumn<int>("section");
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("General, signed in") << 0 << true;
        QTest::newRow("General, signed out") << 0 << false;
        QTest::newRow("About") << 1 << false;
    }

    // Walked with Tab, every stop of the window is a visible control that can
    // be used and marks that it has the focus: painted with the focus it
    // differs plainly from itself without it (more than a text caret would).
    void everyTabStopShowsTheFocus()
    {
        QFETCH(int, section);
        QFETCH(bool, signedIn);
        Session::shared().setToken(signedIn ? QStringLiteral("eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.e30.sig") : QString());
        SettingsWindow* w = window();
        QVERIFY(w);
        // The click chooses the section, but may leave focus on the tab without its ring, hence
        // the reset below.
        QTest::mouseClick(w->tabs()->buttons().at(section), Qt::LeftButton);
        QApplication::setActiveWindow(w);
        QTRY_VERIFY(w->isActiveWindow());
        QWidget* start = w->tabs()->buttons().at(section);
        start->clearFocus(); // a click may have left it focused without its ring
        start->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(start->hasFocus());

        QList<QWidget*> stops;
        QHash<QWidget*, QImage> focused, unfocused;
        // At most 200 Tab presses. Each stop is painted while it has focus and again on the next
        // step, once focus has moved on. The walk ends when focus comes back to the start.
        for (int step = 0; step < 200; ++step) {
            QWidget* at = QApplication::focusWidget();
            QVERIFY(at);
            if (!stops.isEmpty()) {
                // The previous stop, painted now that it has lost focus.
                unfocused.insert(stops.last(), painted(stops.last()));
                if (at == start)
                    break;
            }
            // A stop reached twice before returning to the start would mean Tab circles without
            // passing through the start.
            QVERIFY2(!stops.contains(at), qPrintable("Tab comes back to " + at->objectName()));
            stops << at;
            focused.insert(at, painted(at));
            QTest::keyClick(at, Qt::Key_Tab);
        }
        QCOMPARE(QApplication::focusWidget(), start);
        // At least 8 stops in General and 3 in About.
        QVERIFY(stops.size() >= (section == 0 ? 8 : 3));

        for (QWidget* stop : std::as_const(stops)) {
            const QString name = QString::fromLatin1(stop->metaObject()->className()) + " " + stop->objectName();
            QVERIFY2(w->isAncestorOf(stop), qPrintable(name));
            QVERIFY2(stop->isVisible() && stop->isEnabled(), qPrintable(name));
            QVERIFY2(stop->width() > 0 && stop->height() > 0, qPrintable(name));
            // A stop that holds another stop is a container.
            for (QWidget* other : std::as_const(stops))
                QVERIFY2(other == stop || !stop->isAncestorOf(other), qPrintable(name + " holds another stop")); // a container, not a control
            const int changed = changedPixels(focused.value(stop), unfocused.value(stop));
            // Needs at least width + height changed pixels. A 100 × 30 button needs 130, about
            // what a ring along its edges gives; a caret in a 30-pixel-high field changes about 30
            // and falls short.
            QVERIFY2(changed >= stop->width() + stop->height(),
                     qPrintable(name + ": " + QString::number(changed) + " pixels show the focus"));
        }
        // Signs out again so later tests start without a token.
        Session::shared().setToken(QString());
    }

    void about()
    {
        SettingsWindow* w = window();
        QTest::mouseClick(w->tabs()->buttons().at(1), Qt::LeftButton);
        QVERIFY(w->aboutPane()->isVisible());
        QVERIFY(!w->generalPane()->isVisible());

        // The site chip shows the service host and opens that origin's root.
        auto* site = w->findChild<ChipButton*>("siteChip");
        QVERIFY(site);
        QCOMPARE(site->text(), QStringLiteral("localhost"));
        QTest::mouseClick(site, Qt::LeftButton);
        QCOMPARE(hook->opened, QList<QUrl>({ QUrl(fake->originAt("localhost") + "/") }));

        // One chip per partner; clicking the last opens that partner's URL.
        const QList<QWidget*> chips = w->partnerChips()->views();
        QCOMPARE(chips.size(), PartnerBar::partners().size());
        QTest::mouseClick(chips.last(), Qt::LeftButton, {}, chips.last()->rect().center());
        QCOMPARE(hook->opened.last(), QUrl(PartnerBar::partners().last().url));
        // An index with no partner opens nothing, so the count stays at 2.
        w->openPartner(99);
        QCOMPARE(hook->opened.size(), 2);

        // Closing and showing again keeps the section last chosen.
        w->close();
        QCOMPARE(window(), w);
        QVERIFY(w->aboutPane()->isVisible());
        QTest::mouseClick(w->tabs()->buttons().at(0), Qt::LeftButton);
        QVERIFY(w->generalPane()->isVisible());
    }
};

VELORAN_TEST_MAIN(SettingsTest)
#include "gui_settings.moc"
