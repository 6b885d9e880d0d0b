// The fake's sign-in page drives the service pane's session capture: a token
// the test changes between captures, an empty answer, a throwing sign-in
// library and one that never settles; and the downloader pane's session line
// follows what was captured.
#include "app/DownloaderTab.h"
#include "app/SunoTab.h"
#include "fakes/FakeService.h"
#include "fakes/FakeSignIn.h"
#include "service/Session.h"
#include "support/TestMain.h"

#include <QLabel>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>

class SignInTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    std::unique_ptr<FakeSignIn> signIn;

    // One capture from the page, waited for.
    void captureOnce(SunoTab& tab)
    {
        QSignalSpy applied(&tab, &SunoTab::captureApplied);
        tab.captureToken();
        QTRY_VERIFY_WITH_TIMEOUT(!applied.isEmpty(), 90000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        fake = std::make_unique<FakeService>();
        signIn = std::make_unique<FakeSignIn>(*fake);
        qputenv("VELORAN_SERVICE_HOME", signIn->pageURL().toUtf8());
        qputenv("VELORAN_API_BASE", fake->origin().toUtf8());
        qputenv("VELORAN_MEDIA_BASE", fake->url("/cdn/").toUtf8());
        qputenv("VELORAN_SERVICE_DOMAIN", "127.0.0.1");
    }

    void theCaptureFollowsThePage()
    {
        Session::shared().setToken(QString());
        signIn->setToken("tok-a");
        DownloaderTab downloader;
        SunoTab tab;
        QTRY_COMPARE_WITH_TIMEOUT(Session::shared().token(), QString("tok-a"), 90000);
        QCOMPARE(downloader.statusLine()->text(), QString("● Signed in — token captured automatically"));
        const int asked = signIn->tokenRequests();
        QVERIFY(asked >= 1);

        // A new session on the page replaces the stored one.
        signIn->setToken("tok-b");
        captureOnce(tab);
        QCOMPARE(Session::shared().token(), QString("tok-b"));
        QVERIFY(signIn->tokenRequests() > asked);

        // A library that never settles changes nothing, not even the empty count.
        signIn->setMode(FakeSignIn::Mode::never);
        captureOnce(tab);
        QCOMPARE(Session::shared().token(), QString("tok-b"));
        QCOMPARE(tab.emptyCaptures(), 0);

        // A throw counts as empty; the second empty answer in a row signs out.
        signIn->setMode(FakeSignIn::Mode::throws);
        captureOnce(tab);
        QCOMPARE(Session::shared().token(), QString("tok-b"));
        QCOMPARE(tab.emptyCaptures(), 1);
        signIn->setMode(FakeSignIn::Mode::empty);
        captureOnce(tab);
        QCOMPARE(Session::shared().token(), QString());
        QCOMPARE(downloader.statusLine()->text(), QString("○ Sign in on the left; the token is picked up on its own"));

        // Signed in again.
        signIn->setToken("tok-c");
        captureOnce(tab);
        QCOMPARE(Session::shared().token(), QString("tok-c"));
        QCOMPARE(tab.emptyCaptures(), 0);
    }
};

VELORAN_TEST_MAIN(SignInTest)
#include "gui_signin.moc"
