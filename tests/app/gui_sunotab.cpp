// The service pane against a loopback page whose sign-in object the test
// controls: token capture and its empty-twice rule, the host check, the
// first-load report, the open page's address and the stored zoom.
#include "app/SunoTab.h"
#include "fakes/FakeService.h"
#include "platform/Endpoints.h"
#include "platform/PageFunction.h"
#include "platform/Settings.h"
#include "service/Session.h"
#include "support/TestMain.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <memory>
#include <optional>

namespace {

// A page with a stand-in for the sign-in library: getToken() answers
// window.__answer ('throw' throws), starting with the "t" query value, and
// counts its calls.
const QByteArray signInPage = R"(<!doctype html><html><head><title>service</title><script>
window.__calls = 0;
window.__answer = new URLSearchParams(location.search).get('t') || '';
window.Clerk = { session: { getToken: async function () {
  window.__calls++;
  if (window.__answer === 'throw') throw new Error('signed out');
  return window.__answer;
} } };
</script></head><body><h1>Service</h1></body></html>)";

// Wraps a JSON value as a successful page result, so captureRules can hand applyCapture the
// outcomes a page would give without running any page script.
PageResult value(const QJsonValue& v)
{
    PageResult r;
    r.status = PageResult::Status::Value;
    r.value = v;
    return r;
}

// Builds a result with a non-value status and a non-empty error text; in captureRules each of
// these leaves both the stored token and the run of empty answers as they were.
PageResult failure(PageResult::Status status)
{
    PageResult r;
    r.status = status;
    r.error = QStringLiteral("x");
    return r;
}

} // namespace

// One FakeService serves every test, and each path on it answers with the sign-in page. init
// resets the shared Session and the stored zoom before each test, so a new SunoTab always starts
// signed out and at the default zoom.
class SunoTabTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;

    // Runs the script in the main world, where the page's own script defined window.__answer and
    // the sign-in object, and turns the event loop until the callback fires. The wait sits in a
    // void lambda because the QTRY macros return on failure, which a function returning QVariant
    // cannot do; on timeout the failure is recorded and an invalid QVariant comes back.
    QVariant evaluate(SunoTab& tab, const QString& script)
    {
        std::optional<QVariant> answer;
        tab.web()->page()->runJavaScript(script, QWebEngineScript::MainWorld, [&](const QVariant& v) { answer = v; });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 60000); }();
        return answer.value_or(QVariant());
    }

    // One capture from the page, waited for.
    void captureOnce(SunoTab& tab)
    {
        // The spy exists before captureToken is called, so an emit that happens during the call is
        // still counted.
        QSignalSpy applied(&tab, &SunoTab::captureApplied);
        tab.captureToken();
        QTRY_VERIFY_WITH_TIMEOUT(!applied.isEmpty(), 60000);
    }

    // The first-load report and a page that is no longer loading are both awaited, so a test
    // starts only once the initial navigation has settled.
    void waitLoaded(SunoTab& tab)
    {
        QTRY_VERIFY_WITH_TIMEOUT(tab.reportedFirstLoad(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab.web()->page()->isLoading(), 60000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        fake = std::make_unique<FakeService>();
        // Every request, whatever its path or query, gets the sign-in page, so the "t" value in
        // the address alone decides what getToken answers.
        auto page = [](const FakeService::Request&) {
            return std::optional(FakeService::Response::withStatus(200, signInPage).header("Content-Type", "text/html"));
        };
        fake->routePrefix(QStringLiteral("/"), page);
    }

    void init()
    {
        // The shared Session lives across tests, so its token and open address are cleared here;
        // otherwise a later test would start signed in.
        Session::shared().setToken(QString());
        Session::shared().setOpenSunoURL(std::nullopt);
        Settings::remove(SunoTab::zoomKey);
        // Each test starts on a page whose getToken answers "tok-1"; tests that need another home
        // set it again before making their tab.
        qputenv("VELORAN_SERVICE_HOME", fake->url("/?t=tok-1").toUtf8());
    }

    void capturesTheTokenAfterTheFirstLoad()
    {
        // The spy is made before the tab, so the automatic capture after the first load is the one
        // change counted.
        QSignalSpy changed(&Session::shared(), &Session::tokenChanged);
        SunoTab tab;
        int firstLoads = 0;
        tab.onFirstLoad = [&] { ++firstLoads; };
        QTRY_COMPARE_WITH_TIMEOUT(Session::shared().token(), QStringLiteral("tok-1"), 60000);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(firstLoads, 1);
        QCOMPARE(Session::shared().openSunoURL().value_or(QUrl()), QUrl(fake->url("/?t=tok-1")));
        // Nothing of the session lands in the settings.
        Settings::sync();
        // If the settings file was never written there is nothing to search, and the check is
        // skipped.
        QFile ini(TestEnv::home() + "/config/Veloran/Veloran.ini");
        if (ini.open(QIODevice::ReadOnly))
            QVERIFY(!ini.readAll().contains("tok-1"));

        // Later loads neither report again nor lose the page's address.
        QSignalSpy loaded(tab.web()->page(), &QWebEnginePage::loadFinished);
        // A second load on the same host and a new path: the open address follows it, but
        // onFirstLoad must stay at one call.
        tab.web()->load(QUrl(fake->url("/workspace/abc?t=tok-1")));
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 60000);
        QCOMPARE(firstLoads, 1);
        QCOMPARE(Session::shared().openSunoURL().value_or(QUrl()), QUrl(fake->url("/workspace/abc?t=tok-1")));
    }

    void emptyTwiceClearsThePageSession()
    {
        SunoTab tab;
        QTRY_COMPARE_WITH_TIMEOUT(Session::shared().token(), QStringLiteral("tok-1"), 60000);
        QSignalSpy changed(&Session::shared(), &Session::tokenChanged);

        // After one throw the token survives and the count is 1; the second empty answer in a row
        // clears the token and sends exactly one tokenChanged, and a real token then resets the
        // count to 0.
        evaluate(tab, QStringLiteral("window.__answer = 'throw'; 1")); // a throwing library counts as empty
        captureOnce(tab);
        QCOMPARE(Session::shared().token(), QStringLiteral("tok-1"));
        QCOMPARE(tab.emptyCaptures(), 1);
        evaluate(tab, QStringLiteral("window.__answer = ''; 1"));
        captureOnce(tab);
        QCOMPARE(Session::shared().token(), QString());
        QCOMPARE(changed.size(), 1);

        evaluate(tab, QStringLiteral("window.__answer = 'tok-2'; 1"));
        captureOnce(tab);
        QCOMPARE(Session::shared().token(), QStringLiteral("tok-2"));
        QCOMPARE(tab.emptyCaptures(), 0);
        QCOMPARE(changed.size(), 2);
    }

    void controlCharactersAreNotAToken()
    {
        SunoTab tab;
        QTRY_COMPARE_WITH_TIMEOUT(Session::shared().token(), QStringLiteral("tok-1"), 60000);
        QSignalSpy changed(&Session::shared(), &Session::tokenChanged);
        // A token with CR and LF in it is refused: the old token stays, no signal goes out, and
        // the answer is not counted as empty either.
        evaluate(tab, QStringLiteral("window.__answer = 'tok-1\\r\\nX-Injected: 1'; 1"));
        captureOnce(tab);
        QCOMPARE(Session::shared().token(), QStringLiteral("tok-1"));
        QCOMPARE(changed.size(), 0);
        QCOMPARE(tab.emptyCaptures(), 0);
    }

    void otherHostsAreNeverAsked()
    {
        qputenv("VELORAN_SERVICE_HOME", fake->url("/").toUtf8()); // no token on the home page
        SunoTab tab;
        QSignalSpy homeCaptured(&tab, &SunoTab::captureApplied);
        waitLoaded(tab);
        // The home page is on the service's host: its own capture after the
        // load comes first, whenever a loaded machine gets to it.
        QTRY_VERIFY_WITH_TIMEOUT(!homeCaptured.isEmpty(), 60000);
        // The home page answers an empty token, so its own capture may already have moved the
        // count; the later checks compare against this value rather than a fixed number.
        const int emptyAtHome = tab.emptyCaptures();
        QSignalSpy loaded(tab.web()->page(), &QWebEnginePage::loadFinished);
        // Same server, but "localhost" is not the service's host (127.0.0.1).
        tab.web()->load(QUrl(fake->originAt(QStringLiteral("localhost")) + "/?t=stolen"));
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 60000);
        // The load must have succeeded, so a zero call count below shows the capture was withheld
        // rather than the page being missing.
        QVERIFY(loaded.first().first().toBool());
        QSignalSpy applied(&tab, &SunoTab::captureApplied);
        tab.captureToken();
        // A capture starts its script before any later script of the same page
        // runs, so the counter below would show a call.
        QCOMPARE(evaluate(tab, QStringLiteral("window.__calls")).toInt(), 0);
        QCOMPARE(applied.size(), 0);
        QCOMPARE(Session::shared().token(), QString());
        QCOMPARE(tab.emptyCaptures(), emptyAtHome);
        // The open page's address still follows the page onto a host that is never asked for a
        // token.
        QCOMPARE(Session::shared().openSunoURL().value_or(QUrl()).host(), QStringLiteral("localhost"));
    }

    void serviceHost_data()
    {
        // isServiceHost is checked against the host of the home read from the environment: the
        // host itself, any subdomain and any letter case match, while names that only contain or
        // begin with the service's name do not.
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("isService");
        QTest::newRow("itself") << "https://suno.com/" << "suno.com" << true;
        QTest::newRow("subdomain") << "https://suno.com/" << "studio.suno.com" << true;
        QTest::newRow("upper case") << "https://suno.com/" << "WWW.Suno.com" << true;
        QTest::newRow("look-alike") << "https://suno.com/" << "evilsuno.com" << false;
        QTest::newRow("suffix trick") << "https://suno.com/" << "suno.com.evil.net" << false;
        QTest::newRow("empty") << "https://suno.com/" << "" << false;
        QTest::newRow("loopback home") << "http://127.0.0.1:8080/" << "127.0.0.1" << true;
    }

    void serviceHost()
    {
        QFETCH(QString, home);
        QFETCH(QString, host);
        QFETCH(bool, isService);
        qputenv("VELORAN_SERVICE_HOME", home.toUtf8());
        QCOMPARE(Endpoints::isServiceHost(host), isService);
    }

    // The completion rules, one outcome after another.
    void captureRules_data()
    {
        // Each row's outcomes go through applyCapture in order; token is the final stored value,
        // notices the number of tokenChanged signals. Traced for "token, empty, empty": tok stores
        // and notifies (1), the first empty only counts, the second clears and notifies (2). A
        // further empty sends no third notice, and two empties from an already empty token send
        // none.
        QTest::addColumn<QList<PageResult>>("outcomes");
        QTest::addColumn<QString>("token");
        QTest::addColumn<int>("notices");
        const auto tok = value(QStringLiteral("tok"));
        const auto other = value(QStringLiteral("other"));
        const auto empty = value(QStringLiteral(""));
        QTest::newRow("token, empty, token") << QList<PageResult> { tok, empty, tok } << "tok" << 1;
        QTest::newRow("token, empty, empty") << QList<PageResult> { tok, empty, empty } << "" << 2;
        QTest::newRow("token, three empty") << QList<PageResult> { tok, empty, empty, empty } << "" << 2;
        QTest::newRow("two empty from nothing") << QList<PageResult> { empty, empty } << "" << 0;
        QTest::newRow("replaced") << QList<PageResult> { tok, other } << "other" << 2;
        // Timeouts, failures and throws leave the count alone, so tok, empty, TimedOut, Thrown,
        // tok ends on "tok" with one notice; a throw inside getToken on a page, by contrast,
        // counted as empty.
        QTest::newRow("errors count for nothing")
            << QList<PageResult> { tok, empty, failure(PageResult::Status::TimedOut), failure(PageResult::Status::Thrown),
                                   tok }
            << "tok" << 1;
        QTest::newRow("error between empties") << QList<PageResult> { tok, empty, failure(PageResult::Status::Failed), empty }
                                               << "" << 2;
        QTest::newRow("not a string") << QList<PageResult> { tok, empty, value(42), value(QJsonValue()), empty } << "" << 2;
        // Neither a line feed nor the C1 control U+0085 makes a value a token, so "tok" stays and
        // only its first notice is seen.
        QTest::newRow("control characters") << QList<PageResult> { tok, value(QStringLiteral("a\nb")), value(QString::fromUtf16(u"x\u0085")) }
                                            << "tok" << 1;
        // A control-character answer does not break the run either: the empty before it and the
        // one after it still clear the token.
        QTest::newRow("control resets nothing") << QList<PageResult> { tok, empty, value(QStringLiteral("a\tb")), empty }
                                                << "" << 2;
    }

    void captureRules()
    {
        QFETCH(QList<PageResult>, outcomes);
        QFETCH(QString, token);
        QFETCH(int, notices);
        // A home with no "t" value; the captures under test are fed in through applyCapture after
        // the load.
        qputenv("VELORAN_SERVICE_HOME", fake->url("/").toUtf8());
        SunoTab tab;
        waitLoaded(tab);
        QSignalSpy changed(&Session::shared(), &Session::tokenChanged);
        for (const PageResult& r : outcomes)
            tab.applyCapture(r);
        QCOMPARE(Session::shared().token(), token);
        QCOMPARE(changed.size(), notices);
    }

    void failedFirstLoadReleasesOnce()
    {
        // Listening and then closing gives a port on which nothing listens, so the first load
        // fails.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close(); // nothing listens there now
        qputenv("VELORAN_SERVICE_HOME", QStringLiteral("http://127.0.0.1:%1/").arg(port).toUtf8());
        SunoTab tab;
        int firstLoads = 0;
        tab.onFirstLoad = [&] { ++firstLoads; };
        // Even a failed first load reports once, and a later successful load from goHome must not
        // report again.
        QTRY_COMPARE_WITH_TIMEOUT(firstLoads, 1, 60000);
        // The open address is either unset or the failed one on that port.
        QVERIFY(!Session::shared().openSunoURL() || Session::shared().openSunoURL()->port() == port);

        qputenv("VELORAN_SERVICE_HOME", fake->url("/?t=tok-1").toUtf8());
        tab.goHome();
        QTRY_COMPARE_WITH_TIMEOUT(Session::shared().token(), QStringLiteral("tok-1"), 60000);
        QCOMPARE(firstLoads, 1);
    }

    void storedZoom_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<double>("zoom");
        // A missing or non-numeric stored zoom gives 0.8; a stored 1.1 is used as is.
        QTest::newRow("absent") << QVariant() << 0.8;
        QTest::newRow("1.1") << QVariant(1.1) << 1.1;
        QTest::newRow("text") << QVariant(QStringLiteral("large")) << 0.8;
    }

    void storedZoom()
    {
        QFETCH(QVariant, stored);
        QFETCH(double, zoom);
        if (stored.isValid())
            Settings::setValue(SunoTab::zoomKey, stored);
        SunoTab tab;
        QCOMPARE(tab.zoom(), zoom);
        // The zoom factor is checked before and after the load, so it must hold across the page's
        // own navigation.
        QVERIFY(qFuzzyCompare(tab.web()->zoomFactor(), zoom));
        waitLoaded(tab);
        QVERIFY(qFuzzyCompare(tab.web()->zoomFactor(), zoom));
    }

    void nudgeZoom_data()
    {
        QTest::addColumn<double>("from");
        QTest::addColumn<int>("delta");
        QTest::addColumn<double>("to");
        // Each row moves one step from the start value: 0.8 up gives 0.85, 1.0 down gives 0.9,
        // 0.72 up gives 0.75, 2.0 down gives 1.1, and 1.25 up and 0.6 down stay put.
        QTest::newRow("0.8 up") << 0.8 << 1 << 0.85;
        QTest::newRow("top stays") << 1.25 << 1 << 1.25;
        QTest::newRow("bottom stays") << 0.6 << -1 << 0.6;
        QTest::newRow("1.0 down") << 1.0 << -1 << 0.9;
        QTest::newRow("between steps") << 0.72 << 1 << 0.75;
        QTest::newRow("above the table") << 2.0 << -1 << 1.1;
    }

    void nudgeZoom()
    {
        QFETCH(double, from);
        QFETCH(int, delta);
        QFETCH(double, to);
        SunoTab tab;
        tab.setZoom(from);
        // setZoom stores the value at once, and nudgeZoom stores its result too, so both the
        // settings and the view are checked.
        QCOMPARE(Settings::number(SunoTab::zoomKey, 0), from);
        tab.nudgeZoom(delta);
        QCOMPARE(tab.zoom(), to);
        QCOMPARE(Settings::number(SunoTab::zoomKey, 0), to);
        QVERIFY(qFuzzyCompare(tab.web()->zoomFactor(), to));
    }
};

VELORAN_TEST_MAIN(SunoTabTest)
#include "gui_sunotab.moc"
