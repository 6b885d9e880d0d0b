// The update feed: parsing and trust, version order, throttle and skip, and the
// check against a loopback feed.
#include "support/TestMain.h"

#include "ui/Alerts.h"
#include "app/AppDelegate.h"
#include "app/Updates.h"
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "ui/AppInfo.h"

#include <QMessageBox>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// A tiny HTTP server answering one fixed body for every request, counting them.
class FeedServer : public QObject {
public:
    // Listens on loopback only, on a port the system picks; origin() and the proxy setup in
    // feedNeedsHttps both read that port back.
    QTcpServer server;
    // Read when each request is answered, not when the socket connects, so a test can change it
    // between two checks and the next request gets the new text.
    QByteArray body;
    // Goes into the status line as a number with the reason phrase "X", so only the number carries
    // meaning to the client.
    int status = 200;
    // Counts answered requests: a connection that never delivers the blank line ending its headers
    // in one read is not counted and gets no answer.
    int requests = 0;

    FeedServer()
    {
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // Only the header block is looked for; any request body is ignored, and a read
                    // without the blank line is dropped without an answer.
                    if (!s->readAll().contains("\r\n\r\n"))
                        return;
                    ++requests;
                    // Content-Length taken from body.size() and "Connection: close" let the client
                    // tell where the body ends even when the body is empty, as in the 404 and
                    // "nothing" rows.
                    s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    s->disconnectFromHost();
                });
                // Each accepted socket deletes itself once the peer side is gone, so repeated
                // checks within one test do not pile up sockets on the server.
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString origin() const { return QString("http://127.0.0.1:%1").arg(server.serverPort()); }
};

// 64 characters is the length of a SHA-256 digest in hex; the rows with 63 and 65 characters check
// both sides of that length.
const QString hash64 = QString(64, 'a');

} // namespace

class TestUpdates : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void parseFeed_data();
    void parseFeed();
    void versionOrder_data();
    void versionOrder();
    void throttleAndSkip();
    void checkAgainstFeed();
    void aFeedThatAnswersIsToldTruly_data();
    void aFeedThatAnswersIsToldTruly();
    void feedNeedsHttps_data();
    void feedNeedsHttps();
    void versionComesFromTheProject();
    void offerAnswers();
};

// Runs before every test function: points the site at a fixed https origin, forgets the enabled
// flag, the last check time and the skipped version, and pins the running version to 1.2.0, so a
// feed saying 1.3 is newer and 1.2 is not.
void TestUpdates::init()
{
    qputenv("VELORAN_SITE_ORIGIN", "https://veloran.example");
    for (const char* k : { "updateCheckEnabled", "updateLastCheck", "updateSkippedVersion" })
        Settings::remove(k);
    Updates::overrideCurrent("1.2.0");
}

void TestUpdates::parseFeed_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("version"); // empty = rejected
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("hasTarball");
    QTest::addColumn<QString>("sha");

    // Expected page whenever the feed's url is missing or refused: the release page falls back to
    // /daw/ under the site origin instead of failing the whole notice.
    const QString page = "https://veloran.example/daw/";
    const QString good = R"({"version":"1.4.2","url":"https://veloran.example/releases/1.4.2","tarball":"https://dl.veloran.example/v.tar.gz","tarball_sha256":"%1","tarball_sig":"https://veloran.example/v.tar.gz.sig"})";
    // The hash goes in upper case and comes back lower case, and the tarball on the dl. subdomain
    // is accepted, so hosts under the site's own host pass the host check.
    QTest::newRow("good") << good.arg(hash64.toUpper()) << "1.4.2" << "https://veloran.example/releases/1.4.2" << true << hash64;
    QTest::newRow("letter in version") << R"({"version":"1.4b"})" << "" << "" << false << "";
    QTest::newRow("hyphen in version") << R"({"version":"1-4"})" << "" << "" << false << "";
    QTest::newRow("empty version") << R"({"version":""})" << "" << "" << false << "";
    // Nine digits and eight dots make 17 characters, so a version of that length is refused
    // outright even though every piece is a plain number.
    QTest::newRow("17 characters") << R"({"version":"1.2.3.4.5.6.7.8.9"})" << "" << "" << false << "";
    // A JSON number is refused even though it reads like a version; only a JSON string is taken.
    QTest::newRow("version a number") << R"({"version":1.2})" << "" << "" << false << "";
    QTest::newRow("missing version") << R"({"url":"https://veloran.example/x"})" << "" << "" << false << "";
    QTest::newRow("not an object") << R"(["1.2"])" << "" << "" << false << "";
    QTest::newRow("not json") << "<html>502</html>" << "" << "" << false << "";
    // Digits from another script count as digits and are kept exactly as sent, not converted to
    // ASCII.
    QTest::newRow("other-script digits") << R"({"version":"١.٢"})" << "١.٢" << page << false << "";
    // The site's host appearing in the path is not enough: the host part itself must match, so the
    // page falls back.
    QTest::newRow("page on another host") << R"({"version":"2","url":"https://evil.example/veloran.example"})" << "2" << page << false << "";
    QTest::newRow("page over http") << R"({"version":"2","url":"http://veloran.example/x"})" << "2" << page << false << "";
    // The part before "@" is user info and the real host is evil.example, so both url and tarball
    // are refused; the hash is still kept, but without a tarball canInstallHere stays false.
    QTest::newRow("look-alike user info") << R"({"version":"2","url":"https://veloran.example@evil.example/x","tarball":"https://veloran.example@evil.example/v.tar.gz","tarball_sha256":")" + hash64 + R"(","tarball_sig":"https://veloran.example/s"})"
                                          << "2" << page << false << hash64;
    QTest::newRow("look-alike suffix") << R"({"version":"2","url":"https://notveloran.example/x"})" << "2" << page << false << "";
    // A tarball over plain http is dropped while its hash is kept, so a notice can carry a hash
    // and still not be installable.
    QTest::newRow("tarball over http") << R"({"version":"2","tarball":"http://veloran.example/v.tar.gz","tarball_sha256":")" + hash64 + R"(","tarball_sig":"https://veloran.example/s"})"
                                       << "2" << page << false << hash64;
    // A bad hash removes only the hash: the version is still accepted and the release page falls
    // back as usual.
    QTest::newRow("hash of 63") << R"({"version":"2","tarball_sha256":")" + QString(63, 'a') + R"("})" << "2" << page << false << "";
    QTest::newRow("hash of 65") << R"({"version":"2","tarball_sha256":")" + QString(65, 'a') + R"("})" << "2" << page << false << "";
    // 63 letters plus "g" is 64 characters, the right length, so only the hex test refuses it.
    QTest::newRow("hash not hex") << R"({"version":"2","tarball_sha256":")" + QString(63, 'a') + "g" + R"("})" << "2" << page << false << "";
}

// For refused rows only the presence of a result is compared; the remaining columns are fetched
// and compared only when parse returns a release.
void TestUpdates::parseFeed()
{
    QFETCH(QString, json);
    QFETCH(QString, version);
    const auto release = Updates::parse(json.toUtf8());
    QCOMPARE(release.has_value(), !version.isEmpty());
    if (!release)
        return;
    QFETCH(QString, page);
    QFETCH(bool, hasTarball);
    QFETCH(QString, sha);
    QCOMPARE(release->version, version);
    QCOMPARE(release->page.toString(), page);
    QCOMPARE(release->tarball.has_value(), hasTarball);
    QCOMPARE(release->tarballSha256.value_or(QString()), sha);
    // In every row here canInstallHere equals tarball presence, and a tarball survives only with a
    // valid hash and https signature alongside it, as in the "good" row.
    QCOMPARE(release->canInstallHere(), hasTarball);
}

void TestUpdates::versionOrder_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("newer");
    // The shorter version is padded with zeros, so 1.2 and 1.2.0 are equal and neither counts as
    // newer.
    QTest::newRow("missing positions are 0") << "1.2" << "1.2.0" << false;
    // Pieces compare as numbers: 10 beats 9, although "1.10" sorts before "1.9" as text.
    QTest::newRow("numeric, not text") << "1.10" << "1.9" << true;
    QTest::newRow("older") << "1.2.9" << "1.3" << false;
    QTest::newRow("equal") << "2.0.1" << "2.0.1" << false;
    // "dev" has no numeric piece and reads as all zeros, so any version above 0 is newer, while
    // 0.0 is not.
    QTest::newRow("against dev") << "0.0.1" << "dev" << true;
    QTest::newRow("zero against dev") << "0.0" << "dev" << false;
    // Empty pieces are dropped, so "1..2" reads as 1.2 and beats 1.1.
    QTest::newRow("empty pieces dropped") << "1..2" << "1.1" << true;
    QTest::newRow("beta piece is 0") << "1.3-beta" << "1.2" << false; // "3-beta" counts as 0
    // A piece too large for the number type reads as 0, so this is 1.0 against 1.1 and is not
    // newer.
    QTest::newRow("overflow piece is 0") << "1.99999999999999999999" << "1.1" << false;
    QTest::newRow("both empty") << "" << "" << false;
}

void TestUpdates::versionOrder()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, newer);
    QCOMPARE(Updates::isNewer(a, b), newer);
}

void TestUpdates::throttleAndSkip()
{
    // With no last check stored, a check is due at once.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QVERIFY(Updates::shouldCheck(now));
    // One hour ago is too recent; 72001 seconds, one second past 20 hours, is due again.
    Settings::setValue("updateLastCheck", double(now.toSecsSinceEpoch() - 3600));
    QVERIFY(!Updates::shouldCheck(now));
    Settings::setValue("updateLastCheck", double(now.toSecsSinceEpoch() - 72001));
    QVERIFY(Updates::shouldCheck(now));
    // Turning checks off wins over any elapsed time.
    Updates::setEnabled(false);
    QVERIFY(!Updates::shouldCheck(now));
    Settings::setValue("updateCheckEnabled", "maybe"); // not a Bool: on
    QVERIFY(Updates::shouldCheck(now));
    // A build reporting "dev" never checks automatically, even when enabled and due.
    Updates::overrideCurrent("dev");
    QVERIFY(!Updates::shouldCheck(now));

    QVERIFY(!Updates::wasSkipped("1.3"));
    Updates::skip("1.3");
    QVERIFY(Updates::wasSkipped("1.3"));
    // Only one skipped version is kept: skipping 1.4 replaces 1.3, and 1.3.0 is not skipped
    // either.
    Updates::skip("1.4");
    QVERIFY(!Updates::wasSkipped("1.3"));
    QVERIFY(!Updates::wasSkipped("1.3.0"));
}

void TestUpdates::checkAgainstFeed()
{
    FeedServer feed;
    // The origin is read from the environment when the feed address is built, so setting it here
    // redirects every later check in this test to the loopback server.
    qputenv("VELORAN_SITE_ORIGIN", feed.origin().toUtf8());
    QCOMPARE(Updates::feed().toString(), feed.origin() + "/dist/latest.json");

    // Waits up to 20 seconds for the callback; on timeout it returns kind -1, which matches no
    // expected kind, so the comparison fails instead of the test hanging.
    auto ask = [&](bool force) {
        std::optional<Updates::Answer> got;
        Updates::check(force, [&](const Updates::Answer& a) { got = a; });
        [[maybe_unused]] const bool arrived = QTest::qWaitFor([&] { return got.has_value(); }, 20000);
        return got.value_or(Updates::Answer { Updates::Answer::Kind(-1), {} });
    };

    // 1.3 is above the 1.2.0 pinned in init, so the first automatic check answers newer.
    feed.body = R"({"version":"1.3"})";
    const auto newer = ask(false);
    QCOMPARE(newer.kind, Updates::Answer::newer);
    QCOMPARE(newer.release.version, QString("1.3"));
    QCOMPARE(feed.requests, 1);
    // A successful automatic check stores the time it ran.
    QVERIFY(Settings::number("updateLastCheck", 0) > 0);

    // Within 20 hours the automatic check makes no request and never answers:
    // it leaves the clock where it was (an hour ago), and a forced check made
    // right after it is answered as the only request since.
    const double last = double(QDateTime::currentSecsSinceEpoch() - 3600);
    Settings::setValue("updateLastCheck", last);
    bool called = false;
    Updates::check(false, [&](const Updates::Answer&) { called = true; });
    QCOMPARE(Settings::number("updateLastCheck", 0), last);
    QCOMPARE(ask(true).kind, Updates::Answer::newer);
    QVERIFY(!called);
    QCOMPARE(feed.requests, 2);

    // A skipped version: automatic says up to date, forced offers it again.
    Settings::remove("updateLastCheck");
    Updates::skip("1.3");
    // An automatic check treats the skipped version as up to date; a forced check ignores the
    // skip.
    QCOMPARE(ask(false).kind, Updates::Answer::upToDate);
    QCOMPARE(ask(true).kind, Updates::Answer::newer);

    // 1.2 pads to 1.2.0, equal to the running version, so even a forced check says up to date.
    feed.body = R"({"version":"1.2"})";
    QCOMPARE(ask(true).kind, Updates::Answer::upToDate);

    // An error page is a body that does not parse; a failed automatic check still moves the clock.
    feed.status = 502;
    feed.body = "<html>bad gateway</html>";
    // Five seconds after the epoch is far enough back that the automatic check is due.
    Settings::setValue("updateLastCheck", 5.0);
    QCOMPARE(ask(false).kind, Updates::Answer::couldNotReach);
    QVERIFY(Settings::number("updateLastCheck", 0) > 5.0);

    // Nobody listening.
    const QString dead = feed.origin();
    // The port stays in `dead`, but nothing listens there any more, so the connection is refused.
    feed.server.close();
    qputenv("VELORAN_SITE_ORIGIN", dead.toUtf8());
    QCOMPARE(ask(true).kind, Updates::Answer::couldNotReach);
}

// The site answered, but not with a notice that can be read: the forced
// check says what it sent, not that there was no connection. Only when no
// answer came does it say so.
void TestUpdates::aFeedThatAnswersIsToldTruly_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // "-" for no server at all
    QTest::addColumn<QString>("reason");  // empty: no answer
    // The body is over 1,000,000 bytes because of the 1,000,001-byte string inside it, so the size
    // cap is hit before any JSON parsing.
    QTest::newRow("over its cap") << 200 << QByteArray(R"({"version":"9","x":")") + QByteArray(1000001, 'x') + R"("})"
                                  << "too large (more than 1 MB)";
    QTest::newRow("a version that cannot be read") << 200 << QByteArray(R"({"version":"1.4b"})") << "its version cannot be read";
    QTest::newRow("a version of 17 characters") << 200 << QByteArray(R"({"version":"1.2.3.4.5.6.7.8.9"})")
                                                << "its version cannot be read";
    QTest::newRow("no version") << 200 << QByteArray(R"({"url":"https://veloran.example/x"})") << "no version in it";
    QTest::newRow("not JSON") << 200 << QByteArray("<html>maintenance</html>") << "not JSON";
    QTest::newRow("not an object") << 200 << QByteArray(R"(["1.3"])") << "not a JSON object";
    // An empty 200 body has its own reason, distinct from "not JSON".
    QTest::newRow("nothing") << 200 << QByteArray() << "nothing in it";
    // A non-2xx status is reported by its number even when a body came with it.
    QTest::newRow("an error page") << 502 << QByteArray("<html>bad gateway</html>") << "HTTP 502";
    QTest::newRow("not found") << 404 << QByteArray() << "HTTP 404";
    // Status is unused because the server is closed before the check; the empty reason selects the
    // "did not answer" text.
    QTest::newRow("nobody listening") << 0 << QByteArray("-") << "";
}

void TestUpdates::aFeedThatAnswersIsToldTruly()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, reason);
    FeedServer feed;
    feed.status = status;
    feed.body = body;
    const QString origin = feed.origin();
    // The origin is read before closing, so the address still names the port nobody listens on.
    if (body == "-")
        feed.server.close();
    qputenv("VELORAN_SITE_ORIGIN", origin.toUtf8());
    std::optional<Updates::Answer> got;
    Updates::check(true, [&](const Updates::Answer& a) { got = a; });
    QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 20000);
    QCOMPARE(got->kind, Updates::Answer::couldNotReach);
    QCOMPARE(got->reason, reason);

    QList<Alert> shown;
    // The hook collects each alert instead of showing it and returns 0 as the button pressed.
    Alerts::setHook([&](const Alert& a) { shown << a; return 0; });
    Updates::showAnswer(*got, true, nullptr);
    Alerts::setHook({});
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].message, QString("Could not check for updates."));
    QCOMPARE(shown[0].informative, reason.isEmpty()
                 ? QString("127.0.0.1 did not answer. That usually means no connection — the app itself is fine.")
                 : "127.0.0.1 answered, but its update notice could not be read: " + L10n::ltr(reason)
                     + ". The site may be having trouble — the app itself is fine.");
}

void TestUpdates::feedNeedsHttps_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("asked");
    // A public host over plain http is refused before any request is made, so the server counts
    // none.
    QTest::newRow("plain http to a public host") << "http://veloran.example" << false;
    QTest::newRow("plain http to a look-alike of loopback") << "http://127.0.0.1.veloran.example" << false;
    QTest::newRow("plain http to loopback") << "" << true; // the feed server's own address
}

void TestUpdates::feedNeedsHttps()
{
    QFETCH(QString, origin);
    QFETCH(bool, asked);
    // Every request goes through the feed server as an http proxy, so a request
    // to any host at all would reach it and be counted.
    FeedServer feed;
    feed.body = R"({"version":"9.0"})";
    // An application-wide proxy sends every request to the feed server whatever its host; it is
    // reset before the comparisons so a failing one cannot leave the proxy set for later tests.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", feed.server.serverPort()));
    qputenv("VELORAN_SITE_ORIGIN", (origin.isEmpty() ? feed.origin() : origin).toUtf8());

    std::optional<Updates::Answer> got;
    Updates::check(true, [&](const Updates::Answer& a) { got = a; });
    QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 20000);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    // Only plain http to loopback reaches the server, and is answered with 9.0, which is newer.
    QCOMPARE(feed.requests, asked ? 1 : 0);
    QCOMPARE(got->kind, asked ? Updates::Answer::newer : Updates::Answer::couldNotReach);
}

void TestUpdates::versionComesFromTheProject()
{
    // The version is set once, by project(VERSION) in the top-level CMakeLists.txt.
    QFile lists(QStringLiteral(VELORAN_SOURCE_DIR) + "/CMakeLists.txt");
    QVERIFY(lists.open(QIODevice::ReadOnly));
    // Captures the digits and dots after VERSION in the project() call of the top-level file.
    const auto match = QRegularExpression(R"(project\(Veloran\s+VERSION\s+([0-9.]+))").match(QString::fromUtf8(lists.readAll()));
    QVERIFY(match.hasMatch());
    const QString project = match.captured(1);
    // AppInfo shows the same version with a "v" in front.
    QCOMPARE(AppInfo::version(), "v" + project);
    // An empty override lifts init's pin, so current() reports the built-in version.
    Updates::overrideCurrent({});
    QCOMPARE(Updates::current(), project);
    // So a release build checks for updates, and compares the feed against it.
    QVERIFY(Updates::shouldCheck(QDateTime::currentDateTimeUtc()));
    // One more piece, such as project + ".1", is newer; the same version is not.
    QVERIFY(Updates::isNewer(project + ".1", Updates::current()));
    QVERIFY(!Updates::isNewer(project, Updates::current()));

    // "About Veloran" shows it.
    AppDelegate delegate;
    QString shown;
    QTimer answer;
    // showAbout blocks in the box's own event loop, so a timer firing every 20 ms is what reads
    // and closes the box from inside that loop.
    connect(&answer, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            shown = box->informativeText();
            box->accept();
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject(); // not the box we wait for: never hang on it
        }
    });
    answer.start(20);
    delegate.showAbout(nullptr);
    answer.stop();
    // Stays empty if no message box ever appeared, so the comparison also catches a missing box.
    QCOMPARE(shown, "v" + project);
}

void TestUpdates::offerAnswers()
{
    QList<Alert> shown;
    int answer = 0;
    // The hook records each alert and returns `answer` as the index of the button pressed, so the
    // test chooses the reply before each call.
    Alerts::setHook([&](const Alert& a) { shown << a; return answer; });
    auto* desktop = new RecordingDesktopHook;
    // install takes ownership; the raw pointer is kept only to read the opened list, and
    // install(nullptr) at the end removes the hook.
    DesktopHook::install(std::unique_ptr<DesktopHook>(desktop));
    QList<QUrl>& opened = desktop->opened;

    // A release with only a version and a page: no tarball, hash or signature.
    Updates::Release r { "1.3", QUrl("https://veloran.example/daw/"), {}, {}, {}, {}, {} };
    // "Skip this one"
    answer = 2;
    Updates::present(r, nullptr);
    QCOMPARE(shown.size(), 1);
    QVERIFY(shown[0].message.contains("1.3"));
    QCOMPARE(shown[0].buttons.size(), 3);
    QVERIFY(Updates::wasSkipped("1.3"));
    // "Get it" without a package opens the release page.
    answer = 0;
    Updates::present(r, nullptr);
    QCOMPARE(opened, QList<QUrl> { r.page });
    // Forced answers show their alerts; automatic ones stay quiet.
    shown.clear();
    // With force false, neither answer shows an alert.
    Updates::showAnswer({ Updates::Answer::upToDate, {} }, false, nullptr);
    Updates::showAnswer({ Updates::Answer::couldNotReach, {} }, false, nullptr);
    QVERIFY(shown.isEmpty());
    Updates::showAnswer({ Updates::Answer::upToDate, {} }, true, nullptr);
    Updates::showAnswer({ Updates::Answer::couldNotReach, {} }, true, nullptr);
    QCOMPARE(shown.size(), 2);
    // The up-to-date alert names the running version pinned in init.
    QVERIFY(shown[0].message.contains("1.2.0"));
    // The could-not-reach alert names the host of the site origin set in init.
    QVERIFY(shown[1].informative.contains("veloran.example"));
    Alerts::setHook({});
    DesktopHook::install(nullptr);
}

VELORAN_TEST_MAIN(TestUpdates)
#include "tst_updates.moc"
