// The awaited page-function adapter against a real page: values, thrown
// errors, time-outs, navigation while waiting, and arguments that must arrive
// as data whatever text they hold.
#include "platform/PageFunction.h"
#include "platform/WebProfile.h"
#include "support/TestMain.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>

#include <memory>
#include <optional>

using namespace std::chrono_literals;

class PageFunctionTest : public QObject {
    Q_OBJECT

    QWebEnginePage* page = nullptr;

    // Runs one call and waits for its outcome.
    PageResult run(const QString& body, const QJsonObject& args = {}, std::chrono::milliseconds timeout = 20s)
    {
        std::optional<PageResult> result;
        int calls = 0;
        PageFunction::call(page, body, args, nullptr, [&](const PageResult& r) { result = r; ++calls; }, timeout);
        [&] { QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 60000); }();
        // Exactly once, also after a later call on the same page has gone all
        // its way (start, polls, outcome): the page answers in order and the
        // polls share one interval, so anything the first call still had
        // queued would have come before.
        auto marker = std::make_shared<std::optional<PageResult>>();
        PageFunction::call(page, QStringLiteral("return 'marker';"), {}, nullptr,
                           [marker](const PageResult& r) { *marker = r; });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(marker->has_value(), 60000); }();
        [&] { QCOMPARE((*marker)->value, QJsonValue("marker")); }();
        [&] { QCOMPARE(calls, 1); }();
        return result.value_or(PageResult {});
    }

    QVariant evaluate(const QString& script)
    {
        std::optional<QVariant> answer;
        page->runJavaScript(script, QWebEngineScript::MainWorld, [&](const QVariant& v) { answer = v; });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 60000); }();
        return answer.value_or(QVariant());
    }

    void loadPage(const QString& marker)
    {
        QSignalSpy loaded(page, &QWebEnginePage::loadFinished);
        page->setHtml(QStringLiteral("<html><body><p id='m'>%1</p></body></html>").arg(marker),
                      QUrl(QStringLiteral("http://127.0.0.1/")));
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 60000);
        QVERIFY(loaded.first().first().toBool());
    }

private Q_SLOTS:
    void init()
    {
        page = WebProfile::newPage(this);
        loadPage(QStringLiteral("first"));
    }

    void cleanup()
    {
        delete page;
        page = nullptr;
    }

    void resolvedValues_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QJsonValue>("expected");
        QTest::newRow("sum") << "return a + b;" << QJsonObject { { "a", 2 }, { "b", 3 } } << QJsonValue(5);
        QTest::newRow("awaited") << "return await new Promise(r => setTimeout(() => r('later'), 30));" << QJsonObject {}
                                 << QJsonValue("later");
        QTest::newRow("object") << "return { n: x.length, page: document.getElementById('m').textContent };"
                                << QJsonObject { { "x", QJsonArray { 1, 2, 3 } } }
                                << QJsonValue(QJsonObject { { "n", 3 }, { "page", "first" } });
        QTest::newRow("undefined is null") << "void 0;" << QJsonObject {} << QJsonValue();
        QTest::newRow("empty string") << "return '';" << QJsonObject {} << QJsonValue("");
    }

    void resolvedValues()
    {
        QFETCH(QString, body);
        QFETCH(QJsonObject, args);
        QFETCH(QJsonValue, expected);
        const PageResult r = run(body, args);
        QCOMPARE(r.status, PageResult::Status::Value);
        QVERIFY(r.ok());
        QCOMPARE(r.value, expected);
    }

    void thrownErrors_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("throw") << "throw new Error('boom');" << "boom";
        QTest::newRow("rejected") << "return Promise.reject('nope');" << "nope";
        QTest::newRow("async throw") << "await null; null.prop;" << "";
        QTest::newRow("unserialisable") << "return 10n;" << "the result cannot be serialised";
    }

    void thrownErrors()
    {
        QFETCH(QString, body);
        QFETCH(QString, message);
        const PageResult r = run(body);
        QCOMPARE(r.status, PageResult::Status::Thrown);
        QVERIFY(!r.ok());
        if (message.isEmpty())
            QVERIFY(!r.error.isEmpty());
        else
            QCOMPARE(r.error, message);
    }

    void neverSettlingTimesOut()
    {
        const PageResult r = run(QStringLiteral("window.__started = true; return await new Promise(() => {});"), {}, 400ms);
        QCOMPARE(r.status, PageResult::Status::TimedOut);
        QVERIFY(!r.ok());
        // The work did start, and the page keeps nothing of the abandoned call.
        QCOMPARE(evaluate(QStringLiteral("window.__started === true")).toBool(), true);
        QCOMPARE(evaluate(QStringLiteral("Object.keys(window.__veloranPageCalls).length")).toInt(), 0);
    }

    void lateOutcomeAfterTimeOutIsDropped()
    {
        const PageResult r = run(QStringLiteral("return await new Promise(r => { window.__finish = r; });"), {}, 300ms);
        QCOMPARE(r.status, PageResult::Status::TimedOut);
        QCOMPARE(evaluate(QStringLiteral("window.__finish('late'); 1")).toInt(), 1);
        QCOMPARE(evaluate(QStringLiteral("Object.keys(window.__veloranPageCalls).length")).toInt(), 0);
    }

    void argumentsArriveIntact_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("quotes") << QStringLiteral("He said \"hi\" and 'bye' `tick`");
        QTest::newRow("closing the call") << QStringLiteral("'); window.__hacked = true; ('");
        QTest::newRow("closing the string") << QStringLiteral("\"); window.__hacked = true; (\"");
        QTest::newRow("script tags") << QStringLiteral("</script><script>window.__hacked = true</script>");
        QTest::newRow("template") << QStringLiteral("${window.__hacked = true}");
        QTest::newRow("backslashes") << QStringLiteral("C:\\new\\table \\u0041 \\");
        QTest::newRow("line breaks") << QStringLiteral("a\nb\r\nc\u2028d\u2029e");
        QTest::newRow("control and nul") << QString::fromUtf16(u"x\u0000y\u0007z");
        QTest::newRow("unicode") << QStringLiteral("Ünïcødé — 日本語 🎵");
        QTest::newRow("comment") << QStringLiteral("*/ window.__hacked = true; /*");
    }

    void argumentsArriveIntact()
    {
        QFETCH(QString, text);
        const QJsonObject args { { "s", text }, { "list", QJsonArray { text, 1 } }, { "obj", QJsonObject { { text, text } } } };
        const PageResult r = run(QStringLiteral("return [s, list[0], obj[s], typeof window.__hacked];"), args);
        QCOMPARE(r.status, PageResult::Status::Value);
        const QJsonArray out = r.value.toArray();
        QCOMPARE(out.size(), 4);
        QCOMPARE(out[0].toString(), text);
        QCOMPARE(out[1].toString(), text);
        QCOMPARE(out[2].toString(), text);
        QCOMPARE(out[3].toString(), QStringLiteral("undefined"));
    }

    void unusableArgumentNamesFail()
    {
        const PageResult r = run(QStringLiteral("return 1;"), QJsonObject { { "a); window.__hacked = (1", 1 } });
        QCOMPARE(r.status, PageResult::Status::Failed);
        QCOMPARE(evaluate(QStringLiteral("typeof window.__hacked")).toString(), QStringLiteral("undefined"));
        QVERIFY(!PageFunction::isIdentifier(QStringLiteral("class")));
        QVERIFY(PageFunction::isIdentifier(QStringLiteral("$token_2")));
    }

    void navigationWhileWaitingFails()
    {
        std::optional<PageResult> result;
        PageFunction::call(page, QStringLiteral("return await new Promise(() => {});"), {}, nullptr,
                           [&](const PageResult& r) { result = r; }, 60s);
        loadPage(QStringLiteral("second"));
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 60000);
        QCOMPARE(result->status, PageResult::Status::Failed);
    }

    void closedPageFails()
    {
        std::optional<PageResult> result;
        PageFunction::call(page, QStringLiteral("return await new Promise(() => {});"), {}, nullptr,
                           [&](const PageResult& r) { result = r; }, 60s);
        delete page;
        page = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 60000);
        QCOMPARE(result->status, PageResult::Status::Failed);
    }

    void goneContextIsNeverCalled()
    {
        auto* context = new QObject;
        bool called = false;
        PageFunction::call(page, QStringLiteral("return 1;"), {}, context, [&](const PageResult&) { called = true; });
        delete context;
        // A later call on the same page finishing proves the first had its chance.
        const PageResult r = run(QStringLiteral("return 2;"));
        QCOMPARE(r.value, QJsonValue(2));
        QVERIFY(!called);
    }

    void sharedProfileIsPersistent()
    {
        QWebEngineProfile* profile = WebProfile::shared();
        QCOMPARE(profile, WebProfile::shared());
        QVERIFY(!profile->isOffTheRecord());
        QCOMPARE(profile->storageName(), WebProfile::storageName());
        QVERIFY(profile->persistentStoragePath().startsWith(TestEnv::home()));
        QCOMPARE(page->profile(), profile);
    }
};

VELORAN_TEST_MAIN(PageFunctionTest)
#include "gui_pagefunction.moc"
