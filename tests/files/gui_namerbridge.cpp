// The namer page bridge against small namer pages on a loopback "site": the
// one load shared by every request, a failed load answered at once and never
// retried, the page's answers checked (too few names, texts mixed with other
// things, a missing function, a function that throws), and requests that
// need nothing loading nothing.
#include "files/NamerBridge.h"
#include "fakes/FakeService.h"
#include "platform/HiddenPage.h"
#include "support/TestMain.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QWebEnginePage>

#include <memory>
#include <mutex>
#include <optional>

namespace {

// The page's functions: each base name tells the genre, the index and how
// many names the request had used so far; each formatted name the pattern.
const char* const workingFunctions = R"JS(
function generateUniqueTrackName(genre, i, used) {
  const base = genre + '-' + i + '-' + used.size;
  used.add(base);
  return base;
}
function formatWithPattern(base, i, pattern) { return pattern + ':' + base; }
)JS";

QByteArray namerPage(const QByteArray& script)
{
    return "<!doctype html><html><head><title>namer</title></head><body><h1>Namer</h1><script>" + script
        + "</script></body></html>";
}

// The page the fake site serves at /namer/, changed by each test.
struct Fixture {
    std::mutex lock;
    QByteArray page;
    int status = 200;
    int delayMs = 0; // before answering a request without "again" in its query
};

QString joined(const QStringList& names) { return names.join(QLatin1Char('|')); }

} // namespace

class NamerBridgeTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    std::shared_ptr<Fixture> fixture = std::make_shared<Fixture>();
    QByteArray origin;

    void serve(const QByteArray& script, int status = 200)
    {
        std::lock_guard hold(fixture->lock);
        fixture->page = namerPage(script);
        fixture->status = status;
        fixture->delayMs = 0;
    }

    qsizetype pageRequests() const { return fake->requests(QStringLiteral("/namer/")).size(); }

    // Waits for one request's outcome.
    static NamerBridge::Outcome ask(NamerBridge& bridge, int count, const QString& genre = QStringLiteral("rock"),
                                    const QString& pattern = QStringLiteral("clean"))
    {
        auto outcome = std::make_shared<std::optional<NamerBridge::Outcome>>();
        bridge.names(count, genre, pattern, [outcome](const NamerBridge::Outcome& o) { *outcome = o; });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(outcome->has_value(), 90000); }();
        return outcome->value_or(NamerBridge::Outcome { {}, NamerBridge::Failure::badResult("no answer") });
    }

    // A port on this computer where nothing listens.
    static quint16 closedPort()
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost))
            return 0;
        const quint16 port = probe.serverPort();
        probe.close();
        return port;
    }

private Q_SLOTS:
    void initTestCase()
    {
        fake = std::make_unique<FakeService>();
        std::shared_ptr<Fixture> f = fixture;
        fake->route(QStringLiteral("/namer/"), [f](const FakeService::Request& request) {
            std::lock_guard hold(f->lock);
            FakeService::Response r = FakeService::Response::withStatus(f->status, f->page);
            if (!request.query.hasQueryItem(QStringLiteral("again")))
                r.delayMs = f->delayMs;
            return std::optional(r.header("Content-Type", "text/html").header("Cache-Control", "no-store"));
        });
        origin = fake->origin().toUtf8();
    }

    void init()
    {
        qputenv("VELORAN_SITE_ORIGIN", origin);
        serve(workingFunctions);
    }

    void genres()
    {
        const auto& table = NamerBridge::genres();
        QCOMPARE(table.size(), 20);
        QCOMPARE(table.first().id, QStringLiteral("fusion"));
        QCOMPARE(table.first().label, QStringLiteral("Fusion (mixes genres)"));
        QCOMPARE(table.at(9).id, QStringLiteral("rnb"));
        QCOMPARE(table.at(9).label, QStringLiteral("R&B"));
        QCOMPARE(table.last().id, QStringLiteral("psytrance"));
        QSet<QString> ids;
        for (const auto& g : table)
            ids.insert(g.id);
        QCOMPARE(ids.size(), 20);
    }

    void noNamesNeedNothing_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("zero") << 0;
        QTest::newRow("negative") << -3;
    }

    void noNamesNeedNothing()
    {
        QFETCH(int, count);
        const qsizetype before = pageRequests();
        NamerBridge bridge;
        std::optional<NamerBridge::Outcome> outcome;
        bridge.names(count, QStringLiteral("rock"), QStringLiteral("clean"),
                     [&](const NamerBridge::Outcome& o) { outcome = o; });
        QVERIFY(outcome.has_value()); // before names() returned
        QVERIFY(outcome->ok());
        QVERIFY(outcome->names.isEmpty());
        QCOMPARE(bridge.hiddenPage()->state(), HiddenPage::State::idle);
        QCOMPARE(bridge.hiddenPage()->loadsStarted(), 0);
        QVERIFY(bridge.hiddenPage()->page()->url().isEmpty());
        QCOMPARE(pageRequests(), before);
    }

    void requestsWaitingForTheLoadShareIt()
    {
        const qsizetype before = pageRequests();
        NamerBridge bridge;
        std::optional<NamerBridge::Outcome> first, second;
        bridge.names(3, QStringLiteral("rock"), QStringLiteral("clean"),
                     [&](const NamerBridge::Outcome& o) { first = o; });
        bridge.names(2, QStringLiteral("lofi"), QStringLiteral("numbered"),
                     [&](const NamerBridge::Outcome& o) { second = o; });
        QVERIFY(!first && !second);
        QCOMPARE(bridge.hiddenPage()->state(), HiddenPage::State::loading);
        QTRY_VERIFY_WITH_TIMEOUT(first.has_value() && second.has_value(), 90000);
        QVERIFY2(first->ok(), qPrintable(first->failure ? first->failure->text() : QString()));
        QVERIFY(second->ok());
        // Each request has its own set of used names.
        QCOMPARE(joined(first->names), QStringLiteral("clean:rock-0-0|clean:rock-1-1|clean:rock-2-2"));
        QCOMPARE(joined(second->names), QStringLiteral("numbered:lofi-0-0|numbered:lofi-1-1"));
        QCOMPARE(pageRequests(), before + 1);
        QCOMPARE(bridge.hiddenPage()->loadsStarted(), 1);

        // Once loaded, a request runs the script on the page that is there.
        const NamerBridge::Outcome third = ask(bridge, 1, QStringLiteral("fusion"));
        QVERIFY(third.ok());
        QCOMPARE(joined(third.names), QStringLiteral("clean:fusion-0-0"));
        QCOMPARE(pageRequests(), before + 1);
    }

    void aCancelledNavigationIsNoOutcome()
    {
        {
            std::lock_guard hold(fixture->lock);
            fixture->delayMs = 20000;
        }
        const qsizetype before = pageRequests();
        NamerBridge bridge;
        QSignalSpy settled(bridge.hiddenPage(), &HiddenPage::settled);
        std::optional<NamerBridge::Outcome> outcome;
        bridge.names(2, QStringLiteral("rock"), QStringLiteral("clean"),
                     [&](const NamerBridge::Outcome& o) { outcome = o; });
        // Once the slow first request is on its way, a newer navigation
        // replaces it, and the first ends cancelled.
        QTRY_COMPARE_WITH_TIMEOUT(pageRequests(), before + 1, 90000);
        QWebEnginePage* page = bridge.hiddenPage()->page();
        page->load(QUrl(fake->origin() + QStringLiteral("/namer/?again=1")));
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 90000);
        QVERIFY2(outcome->ok(), qPrintable(outcome->failure ? outcome->failure->text() : QString()));
        QCOMPARE(joined(outcome->names), QStringLiteral("clean:rock-0-0|clean:rock-1-1"));
        QCOMPARE(settled.size(), 1);
        QCOMPARE(pageRequests(), before + 2);
    }

    void aFailedLoadIsNotRetried_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("nothing listens") << QStringLiteral("refused");
        QTest::newRow("server error") << QStringLiteral("500");
        QTest::newRow("not found") << QStringLiteral("404");
        QTest::newRow("plain http to another computer") << QStringLiteral("insecure");
        QTest::newRow("no valid address") << QStringLiteral("invalid");
    }

    void aFailedLoadIsNotRetried()
    {
        QFETCH(QString, how);
        QByteArray host = "127.0.0.1";
        if (how == QLatin1String("refused")) {
            const quint16 port = closedPort();
            QVERIFY(port);
            qputenv("VELORAN_SITE_ORIGIN", "http://127.0.0.1:" + QByteArray::number(port));
        } else if (how == QLatin1String("500") || how == QLatin1String("404")) {
            serve(workingFunctions, how.toInt());
        } else if (how == QLatin1String("insecure")) {
            host = "namer.example";
            qputenv("VELORAN_SITE_ORIGIN", "http://namer.example");
        } else {
            host = "";
            qputenv("VELORAN_SITE_ORIGIN", "http://exa mple:port");
        }
        const qsizetype before = pageRequests();
        NamerBridge bridge;
        const NamerBridge::Outcome first = ask(bridge, 4);
        QVERIFY(!first.ok());
        QCOMPARE(first.failure->kind, NamerBridge::Failure::Kind::notLoaded);
        if (how != QLatin1String("invalid"))
            QCOMPARE(first.failure->text(),
                     QStringLiteral("Could not load the name generator from ") + QString::fromLatin1(host) + ".");
        QCOMPARE(bridge.hiddenPage()->state(), HiddenPage::State::failed);
        const int loads = bridge.hiddenPage()->loadsStarted();
        QCOMPARE(loads, (how == QLatin1String("insecure") || how == QLatin1String("invalid")) ? 0 : 1);

        // The site works again, but this bridge does not try again: the next
        // request fails before names() returns.
        qputenv("VELORAN_SITE_ORIGIN", origin);
        serve(workingFunctions);
        const qsizetype after = pageRequests();
        std::optional<NamerBridge::Outcome> second;
        bridge.names(2, QStringLiteral("rock"), QStringLiteral("clean"),
                     [&](const NamerBridge::Outcome& o) { second = o; });
        QVERIFY(second.has_value());
        QCOMPARE(second->failure->kind, NamerBridge::Failure::Kind::notLoaded);
        QCOMPARE(bridge.hiddenPage()->loadsStarted(), loads);
        QCOMPARE(pageRequests(), after);
        if (how == QLatin1String("500") || how == QLatin1String("404"))
            QCOMPARE(after, before + 1);
        else
            QCOMPARE(after, before);

        // A new bridge starts afresh.
        NamerBridge fresh;
        QVERIFY(ask(fresh, 1).ok());
    }

    void theAnswerIsChecked_data()
    {
        using Kind = NamerBridge::Failure::Kind;
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("kind"); // -1: names
        QTest::addColumn<QString>("text");
        QTest::newRow("twelve names") << QByteArray(workingFunctions) << 12 << -1 << QString();
        QTest::newRow("no formatter")
            << QByteArray("function generateUniqueTrackName(g, i, u) { return g + i; }") << 12
            << int(Kind::missingGenerator)
            << QStringLiteral("The page loaded but the name generator was not on it \u2014 the site may have changed.");
        QTest::newRow("neither function") << QByteArray("var generateUniqueTrackName = 'not a function';") << 3
                                          << int(Kind::missingGenerator) << QString();
        QTest::newRow("a number among the names")
            << QByteArray(workingFunctions) + "formatWithPattern = function (b, i, p) { return i === 1 ? 42 : b; };"
            << 3 << int(Kind::missingGenerator) << QString();
        QTest::newRow("an undefined name")
            << QByteArray(workingFunctions) + "formatWithPattern = function (b, i, p) { return i === 2 ? undefined : b; };"
            << 3 << int(Kind::missingGenerator) << QString();
        // A page that loses one name on its way out.
        QTest::newRow("eleven for twelve")
            << QByteArray(workingFunctions)
                + "const realPush = Array.prototype.push; let pushes = 0;"
                  "Array.prototype.push = function (...items) {"
                  "  if (items.length === 1 && typeof items[0] === 'string' && items[0].startsWith('clean:') && ++pushes === 5)"
                  "    return this.length;"
                  "  return realPush.apply(this, items); };"
            << 12 << int(Kind::badResult)
            << QStringLiteral("The name generator returned something unusable: asked for 12 names, got 11");
        QTest::newRow("the generator throws")
            << QByteArray("function generateUniqueTrackName() { throw new Error('no words left'); }"
                          "function formatWithPattern(b) { return b; }")
            << 2 << int(Kind::badResult) << QStringLiteral("no words left");
    }

    void theAnswerIsChecked()
    {
        QFETCH(QByteArray, script);
        QFETCH(int, count);
        QFETCH(int, kind);
        QFETCH(QString, text);
        serve(script);
        NamerBridge bridge;
        const NamerBridge::Outcome outcome = ask(bridge, count);
        if (kind < 0) {
            QVERIFY2(outcome.ok(), qPrintable(outcome.failure ? outcome.failure->text() : QString()));
            QCOMPARE(outcome.names.size(), count);
            QCOMPARE(outcome.names.first(), QStringLiteral("clean:rock-0-0"));
            QCOMPARE(outcome.names.last(), QStringLiteral("clean:rock-%1-%1").arg(count - 1));
            return;
        }
        QVERIFY(!outcome.ok());
        QCOMPARE(int(outcome.failure->kind), kind);
        QVERIFY(outcome.names.isEmpty());
        if (kind == int(NamerBridge::Failure::Kind::badResult))
            QVERIFY2(outcome.failure->text().startsWith(
                         QStringLiteral("The name generator returned something unusable: ")),
                     qPrintable(outcome.failure->text()));
        if (!text.isEmpty())
            QVERIFY2(outcome.failure->text().contains(text), qPrintable(outcome.failure->text()));
    }

    // The web engine has no load time-out of its own: ours ends a load that
    // does not settle.
    void aStalledLoadEndsAtTheTimeOut()
    {
        fake->route(QStringLiteral("/slow/namer/"), [](const FakeService::Request&) {
            FakeService::Response r = FakeService::Response::withStatus(200, namerPage(workingFunctions));
            r.delayMs = 30000;
            return std::optional(r.header("Content-Type", "text/html"));
        });
        qputenv("VELORAN_SITE_ORIGIN", origin + "/slow");
        NamerBridge bridge;
        bridge.hiddenPage()->setLoadTimeout(std::chrono::milliseconds(1500));
        QSignalSpy settled(bridge.hiddenPage(), &HiddenPage::settled);
        const NamerBridge::Outcome outcome = ask(bridge, 2);
        QVERIFY(!outcome.ok());
        QCOMPARE(outcome.failure->kind, NamerBridge::Failure::Kind::notLoaded);
        QCOMPARE(settled.size(), 1);
        QCOMPARE(settled.first().first().toBool(), false);
    }

    void theDefaultLoadTimeOut()
    {
        NamerBridge bridge;
        QCOMPARE(bridge.hiddenPage()->loadTimeout(), std::chrono::milliseconds(60000));
    }
};

VELORAN_TEST_MAIN(NamerBridgeTest)
#include "gui_namerbridge.moc"
