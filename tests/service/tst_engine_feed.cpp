// The library listing and the workspace listing against the loopback fake:
// paging, duplicates, pauses, retries and their waits, refused sessions,
// partial reads, stops, overlapping listings that each say whether they read
// everything, and the credentials the fake saw.
#include "support/TestMain.h"

#include "EngineCheck.h"
#include "support/OnThread.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace {

using EngineCheck::LogLines;
using Response = FakeService::Response;

// Builds count fake clips whose ids are "clip-" plus the number zero-padded to four digits, from
// `from` up to `from + count - 1`. For example, (21, 19) gives clip-0021 through clip-0039, and a
// count of zero or less gives an empty list.
QList<QJsonObject> numberedClips(int from, int count)
{
    QList<QJsonObject> clips;
    for (int i = from; i < from + count; ++i)
        clips << FakeService::clip(QString("clip-%1").arg(i, 4, 10, QChar('0')));
    return clips;
}

// Reduces a listing to its ids in order, so one comparison checks both the order of the clips and
// that duplicates were dropped.
QStringList ids(const QList<Clip>& clips)
{
    QStringList out;
    for (const Clip& c : clips)
        out << c.id;
    return out;
}

// The single horizontal-ellipsis character that ends each "Querying page N" log line, so expected
// lines match that one character rather than three dots.
const QString ellipsis = QString::fromUtf8("\u2026");

} // namespace

// Each private slot is a QtTest case; QtTest runs init before and cleanup after every case and
// every data row, so each row starts with its own fake, engine, token and log.
class TestEngineFeed : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void pagesWithDuplicateAndPauses_data();
    void pagesWithDuplicateAndPauses();
    void workspaceQuery();
    void emptyFirstPageEndsComplete();
    void pagesThatAreNoListEndIncomplete_data();
    void pagesThatAreNoListEndIncomplete();
    void unreadableItemsAreSkippedWithAWarning();
    void enormousItemsKeepOnlyCappedRecords();
    void stopsAtThePageLimit();
    void retries_data();
    void retries();
    void refusedSessionOnFirstPage_data();
    void refusedSessionOnFirstPage();
    void refusedSessionLaterKeepsTracks();
    void transportFailureLaterKeepsTracks();
    void transportFailureFirstPageIsAnError();
    void invalidJsonOnTheFirstPageReadsNothing();
    void cancelCutsAHangingWorkspaceListing();
    void stopDuringLongRetryAfter();
    void stopDuringPagePause();
    void stopWhileRequestInFlight();
    void overlappingListingsAnswerForThemselves_data();
    void overlappingListingsAnswerForThemselves();
    void workspacesTryEachEndpoint();
    void workspacesNoneAnywhere();
    void credentialsOnTheWire_data();
    void credentialsOnTheWire();

private:
    // The loopback service; it records every request with its target, headers and arrival time,
    // and answers from set clips or per-page scripts.
    std::unique_ptr<FakeService> fake;
    // Built on the fake by EngineCheck::engineOn; tests change its public knobs (pause, attempts,
    // wait scale, onLog) before listing.
    std::unique_ptr<Engine> engine;
    StopToken stop; // the run's, a fresh one for every test
    // Collects each log message with its level, in order, for the checks on messages() and
    // levels().
    LogLines sink;
};

// The sink is cleared before it is attached to the new engine so no line from an earlier row
// remains. The page pause is set to zero so listings run at full speed; tests that need pauses set
// their own.
void TestEngineFeed::init()
{
    fake = std::make_unique<FakeService>();
    engine = EngineCheck::engineOn(*fake);
    stop = StopToken();
    engine->pagePauseMs = 0;
    sink.clear();
    sink.attach(*engine);
}

// The engine is destroyed before the fake it was built on.
void TestEngineFeed::cleanup()
{
    engine.reset();
    fake.reset();
}

// Runs the same paging checks against both feed layouts the fake can serve.
void TestEngineFeed::pagesWithDuplicateAndPauses_data()
{
    QTest::addColumn<bool>("bareArray");
    QTest::newRow("clips member") << false;
    QTest::newRow("bare array") << true;
}

void TestEngineFeed::pagesWithDuplicateAndPauses()
{
    QFETCH(bool, bareArray);
    // 20 + 20 + 5 items; page 2 repeats the fifth clip of page 1.
    QList<QJsonObject> clips = numberedClips(1, 20);
    clips << numberedClips(21, 19);
    // Index 30 lies in page 2, which covers indices 20 to 39, so page 2 holds clip-0021 to
    // clip-0030, the copy, and clip-0031 to clip-0039. That is 20 items, and page 3 is clip-0040
    // to clip-0044: 45 items, 44 distinct.
    clips.insert(30, FakeService::clip("clip-0005", "a second copy"));
    clips << numberedClips(40, 5);
    fake->setClips(clips);
    fake->setPageSize(20);
    fake->setFeedShape(bareArray ? FakeService::FeedShape::bareArray : FakeService::FeedShape::clipsObject);
    // A 120 ms pause after each page lets the gap check below demand at least 115 ms, leaving 5 ms
    // for timer granularity.
    engine->pagePauseMs = 120;

    const Engine::Listing listing = engine->fetchAllClips({}, "tok", stop, Engine::apiBase());
    QVERIFY(listing.ok());
    QVERIFY(listing.complete);
    QCOMPARE(listing.clips.size(), 44);
    QCOMPARE(ids(listing.clips).mid(0, 6), (QStringList { "clip-0001", "clip-0002", "clip-0003", "clip-0004", "clip-0005", "clip-0006" }));
    QCOMPARE(listing.clips[4].title, QString("Song clip-0005")); // the first occurrence stays
    QCOMPARE(ids(listing.clips).last(), QString("clip-0044"));

    // The page line counts the items the page brought, while the total counts distinct clips: page
    // 2 reports 20 but the total rises only from 20 to 39. Page 4 is asked for, comes back empty,
    // ends the listing and gets no count line.
    QCOMPARE(sink.messages(), (QStringList {
        "Querying page 1" + ellipsis, "Page 1: 20 tracks (total 20)",
        "Querying page 2" + ellipsis, "Page 2: 20 tracks (total 39)",
        "Querying page 3" + ellipsis, "Page 3: 5 tracks (total 44)",
        "Querying page 4" + ellipsis }));
    QVERIFY(!sink.levels().contains("error"));

    const auto pages = fake->requests(FakeService::feedPath());
    // Three pages with items plus the empty fourth that ends the listing.
    QCOMPARE(pages.size(), 4);
    for (int i = 0; i < pages.size(); ++i) {
        // Page numbers start at 1 and rise by one per request; the base URL adds nothing else to
        // the query.
        QCOMPARE(pages[i].target, QByteArray("/api/feed/v2?page=") + QByteArray::number(i + 1));
        QCOMPARE(pages[i].header("authorization"), QByteArray("Bearer tok"));
        QCOMPARE(pages[i].header("accept-encoding"), QByteArray("identity"));
        QCOMPARE(pages[i].header("user-agent"), Engine::userAgent);
        if (i > 0) // the pause after each page
            QVERIFY2(pages[i].atMs - pages[i - 1].atMs >= 115, qPrintable(QString::number(pages[i].atMs - pages[i - 1].atMs)));
    }
    // Pins the exact length of the user-agent string sent on every page.
    QCOMPARE(Engine::userAgent.size(), 86);
}

void TestEngineFeed::workspaceQuery()
{
    // The workspace and the plain library hold different clips, so the ids show which one was
    // listed.
    const QString workspace = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    fake->setClips(numberedClips(1, 3), workspace);
    fake->setClips(numberedClips(100, 7));
    // The base URL already carries its own page and an unknown key. The first request still asks
    // for page 1 with project_id and nothing else, so the listing rebuilds the query rather than
    // appending to it.
    const Engine::Listing listing = engine->fetchAllClips(workspace, "tok", stop, fake->feedURL() + "?page=9&junk=1");
    QCOMPARE(ids(listing.clips), (QStringList { "clip-0001", "clip-0002", "clip-0003" }));
    const auto pages = fake->requests(FakeService::feedPath());
    // Page 1 with the workspace's three clips, then an empty page 2.
    QCOMPARE(pages.size(), 2);
    QCOMPARE(pages[0].target, "/api/feed/v2?page=1&project_id=" + workspace.toUtf8());
}

// With no clips set, page 1 is empty. That still counts as having read everything, and no count
// line is written.
void TestEngineFeed::emptyFirstPageEndsComplete()
{
    const Engine::Listing listing = engine->fetchAllClips({}, "tok", stop);
    QVERIFY(listing.ok());
    QVERIFY(listing.clips.isEmpty());
    QVERIFY(listing.complete);
    QCOMPARE(sink.messages(), QStringList { "Querying page 1" + ellipsis });
}

// Each row's body replaces page 2's answer. The JSON reasons in parentheses are the parse-error
// texts Qt gives for those bodies.
void TestEngineFeed::pagesThatAreNoListEndIncomplete_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QString>("reason");
    QTest::newRow("error object") << QByteArray(R"({"detail": "Too many requests"})") << "application/json"
                                  << "Page 2 holds no list of tracks";
    QTest::newRow("clips not a list") << QByteArray(R"({"clips": "soon"})") << "application/json" << "Page 2 holds no list of tracks";
    QTest::newRow("html page") << QByteArray("<html><body>captcha</body></html>") << "text/html"
                               << "Page 2 is not valid JSON (illegal value)";
    QTest::newRow("cut JSON") << QByteArray("{\"clips\": [") << "application/json" << "Page 2 is not valid JSON (unterminated array)";
}

// Sixty clips at the fake's default page size give a full page 1 of 20. The scripted body then
// stands in for page 2, and the request count of 2 shows that page 3 is never asked.
void TestEngineFeed::pagesThatAreNoListEndIncomplete()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, contentType);
    QFETCH(QString, reason);
    fake->setClips(numberedClips(1, 60));
    Response page = Response::withStatus(200, body);
    page.header("Content-Type", contentType.toLatin1());
    fake->script(FakeService::feedPath(), 2, { page });
    const Engine::Listing listing = engine->fetchAllClips({}, "tok", stop);
    // The page read so far stays; the listing says it is only part.
    QVERIFY(listing.ok());
    QCOMPARE(listing.clips.size(), 20);
    QVERIFY(!listing.complete);
    QCOMPARE(sink.messages().last(), reason + "; keeping the 20 tracks read so far.");
    // The listing stays ok (no error object), yet the line that ends it is logged at error level.
    QCOMPARE(sink.levels().last(), QString("error"));
    QCOMPARE(fake->count(FakeService::feedPath()), 2);
}

void TestEngineFeed::unreadableItemsAreSkippedWithAWarning()
{
    // Null and 42 are not objects, so two of the four entries cannot become clips.
    QJsonArray items;
    items.append(QJsonValue::Null);
    items.append(FakeService::clip("a"));
    items.append(42);
    items.append(FakeService::clip("b"));
    fake->script(FakeService::feedPath(), 1, { Response::json(QJsonDocument(QJsonObject { { "clips", items } })) });
    // An explicit empty page 2 ends the listing normally, so skipping items alone does not mark it
    // incomplete.
    fake->script(FakeService::feedPath(), 2, { Response::json(R"({"clips": []})") });
    const Engine::Listing listing = engine->fetchAllClips({}, "tok", stop);
    QVERIFY(listing.ok());
    QCOMPARE(listing.clips.size(), 2);
    QCOMPARE(listing.clips[0].id, QString("a"));
    QCOMPARE(listing.clips[1].id, QString("b"));
    QVERIFY(listing.complete);
    const QStringList lines = sink.messages();
    const qsizetype at = lines.indexOf("Page 1: skipped 2 item(s) that could not be read.");
    QVERIFY2(at >= 0, qPrintable(lines.join(" | ")));
    // Skipped items are a warning, not an error, and are counted per page in one line.
    QCOMPARE(sink.levels().at(at), QString("warning"));
    QCOMPARE(fake->count(FakeService::feedPath()), 2);
}

void TestEngineFeed::enormousItemsKeepOnlyCappedRecords()
{
    // One item carrying megabytes of lyrics and title: the record keeps a
    // bounded part of each.
    QJsonObject big = FakeService::clip("big");
    // The lyrics of a record come from metadata's prompt here, as the size check on lyrics
    // expects.
    QJsonObject meta = big.value("metadata").toObject();
    meta.insert("prompt", QString(3'000'000, 'l'));
    big.insert("metadata", meta);
    big.insert("title", QString(500'000, 't'));
    fake->setClips({ big, FakeService::clip("small") });
    const Engine::Listing listing = engine->fetchAllClips({}, "tok", stop);
    QVERIFY(listing.ok());
    QCOMPARE(listing.clips.size(), 2);
    QCOMPARE(listing.clips[0].lyrics.size(), Clip::maxLyricsLength);
    QCOMPARE(listing.clips[0].title.size(), Clip::maxFieldLength);
    QVERIFY(listing.complete);
    // The lyrics file will not be the whole text, and the log says so once;
    // lyrics within the cap say nothing.
    const QString cut = QString("The lyrics of “%1” were cut to their first %2 characters.")
                            .arg(QString(Clip::maxFieldLength, 't'))
                            .arg(Clip::maxLyricsLength);
    QCOMPARE(sink.messages().count(cut), 1);
    QCOMPARE(sink.levels().at(sink.messages().indexOf(cut)), QString("info"));
    // The small clip's lyrics are within the cap, so exactly one such line exists for the whole
    // listing.
    QCOMPARE(sink.messages().filter("The lyrics of").size(), 1);
}

void TestEngineFeed::stopsAtThePageLimit()
{
    // One clip per page with five more clips than the page limit, so the limit, not the end of the
    // data, stops the listing.
    fake->setClips(numberedClips(1, Engine::maxPages + 5));
    fake->setPageSize(1);
    int pageLines = 0;
    // Replaces the sink's hook; this test only counts the "Querying page" lines.
    engine->onLog = [&pageLines](const QString& m, LogLevel) {
        if (m.startsWith("Querying page"))
            ++pageLines;
    };
    const Engine::Listing listing = engine->fetchAllClips({}, "tok", stop);
    QVERIFY(listing.ok());
    // Exactly maxPages requests bring one clip each, and the listing reports it did not read
    // everything.
    QCOMPARE(listing.clips.size(), Engine::maxPages);
    QVERIFY(!listing.complete);
    QCOMPARE(pageLines, Engine::maxPages);
    QCOMPARE(fake->count(FakeService::feedPath()), Engine::maxPages);
    // Far fewer connections than pages shows the requests reuse one kept-alive connection.
    QVERIFY(fake->connections() < 10); // one kept-alive connection, not one per page
}

void TestEngineFeed::retries_data()
{
    QTest::addColumn<QList<Response>>("script"); // page 1's answers before the normal one
    QTest::addColumn<int>("maxAttempts");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QStringList>("lines");      // without the "Querying" and page-count lines
    // With the engine's wait scale of 0.01, a logged wait of 2 s becomes at least 20 ms between
    // requests.
    QTest::addColumn<QList<int>>("minGapsMs");   // least gaps between page-1 requests (wait scale 0.01)
    QTest::addColumn<int>("tracks");

    // Four 429s without Retry-After use all four attempts. The logged waits double from 2 s (2, 4,
    // 8), so the gaps are at least 20, 40 and 80 ms, and the fourth refusal gives up with nothing
    // read.
    const QList<Response> four429 { Response::rateLimited(), Response::rateLimited(), Response::rateLimited(), Response::rateLimited() };
    QTest::newRow("429 four times")
        << four429 << 4 << 4
        << QStringList { "Page 1 returned HTTP 429 (rate limited); retrying in 2s", "Page 1 returned HTTP 429 (rate limited); retrying in 4s",
                         "Page 1 returned HTTP 429 (rate limited); retrying in 8s",
                         "Suno is still rate-limiting page 1 after 4 attempts; keeping the 0 tracks read so far." }
        << QList<int> { 20, 40, 80 } << 0;
    // Server errors start their backoff at 1 s. At scale 0.01 that is 10 ms; the check asks for 8
    // to allow for timing slack.
    QTest::newRow("503 then fine")
        << QList<Response> { Response::withStatus(503) } << 4 << 2
        << QStringList { "Page 1: HTTP 503; retrying in 1s" } << QList<int> { 8 } << 3;
    QTest::newRow("500 then fine")
        << QList<Response> { Response::withStatus(500) } << 4 << 2
        << QStringList { "Page 1: HTTP 500; retrying in 1s" } << QList<int> { 8 } << 3;
    // A Retry-After of 7 replaces the computed wait: the log says 7 s and the gap is at least 70
    // ms.
    QTest::newRow("429 with Retry-After 7")
        << QList<Response> { Response::rateLimited("7") } << 4 << 2
        << QStringList { "Page 1 returned HTTP 429 (rate limited); retrying in 7s" } << QList<int> { 70 } << 3;
    // A client error other than 429 ends the listing on the first answer without retrying.
    QTest::newRow("404 is not retried")
        << QList<Response> { Response::withStatus(404) } << 4 << 1
        << QStringList { "Page 1 returned HTTP 404; keeping the 0 tracks read so far." } << QList<int> {} << 0;
    QTest::newRow("redirect answer is not a page")
        << QList<Response> { Response::withStatus(304) } << 4 << 1
        << QStringList { "Page 1 returned HTTP 304; keeping the 0 tracks read so far." } << QList<int> {} << 0;
    // Zero allowed attempts still sends one request; the 503 then ends the listing instead of
    // being retried.
    QTest::newRow("zero attempts still tries once")
        << QList<Response> { Response::withStatus(503) } << 0 << 1
        << QStringList { "Page 1 returned HTTP 503; keeping the 0 tracks read so far." } << QList<int> {} << 0;
    // A dropped connection is retried like a server error, with the same 1 s first wait.
    QTest::newRow("reset then fine")
        << QList<Response> { Response::reset() } << 4 << 2
        << QStringList { "Page 1: Connection closed; retrying in 1s" } << QList<int> { 8 } << 3;
}

void TestEngineFeed::retries()
{
    QFETCH(QList<Response>, script);
    QFETCH(int, maxAttempts);
    QFETCH(int, requests);
    QFETCH(QStringList, lines);
    QFETCH(QList<int>, minGapsMs);
    QFETCH(int, tracks);

    fake->setClips(numberedClips(1, 3));
    fake->script(FakeService::feedPath(), 1, script);
    engine->maxPageAttempts = maxAttempts;
    const Engine::Listing listing = engine->fetchAllClips({}, "tok", stop);
    // Every row stays ok: statuses on page 1 end the listing but never turn into an error object,
    // unlike 401 and 403.
    QVERIFY(listing.ok()); // never thrown: the status ends the listing
    QCOMPARE(listing.clips.size(), tracks);
    // Rows that recover read all three clips and end complete; rows that give up have none and end
    // incomplete.
    QCOMPARE(listing.complete, tracks > 0);

    QStringList seen = sink.messages();
    // Drops the routine query and count lines so only retry and failure lines are compared.
    seen.removeIf([](const QString& s) { return s.startsWith("Querying page") || s.contains(" tracks (total "); });
    QCOMPARE(seen, lines);
    if (tracks == 0)
        QCOMPARE(sink.levels().last(), QString("error"));

    // Only page-1 requests are gap-checked; a row that recovers also asks for page 2, and that
    // request has no wait before it.
    QList<FakeService::Request> page1;
    for (const auto& r : fake->requests(FakeService::feedPath()))
        if (r.page() == 1)
            page1 << r;
    QCOMPARE(page1.size(), requests);
    // Each gap is between consecutive page-1 requests, so the wait before attempt i+1 is checked
    // against minGapsMs[i].
    for (int i = 0; i < minGapsMs.size(); ++i)
        QVERIFY2(page1[i + 1].atMs - page1[i].atMs >= minGapsMs[i], qPrintable(QString::number(page1[i + 1].atMs - page1[i].atMs)));
}

void TestEngineFeed::refusedSessionOnFirstPage_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("401") << 401;
    QTest::newRow("403") << 403;
}

// A refused session on page 1 is the one page status that becomes an error object. It carries the
// HTTP status as its code, and the listing stays marked complete with no clips and no retry.
void TestEngineFeed::refusedSessionOnFirstPage()
{
    QFETCH(int, status);
    fake->setClips(numberedClips(1, 3));
    fake->script(FakeService::feedPath(), 1, { Response::withStatus(status) });
    const Engine::Listing listing = engine->fetchAllClips({}, "tok", stop);
    QVERIFY(!listing.ok());
    QCOMPARE(listing.error->domain, QString("Veloran"));
    QCOMPARE(listing.error->code, status);
    QCOMPARE(listing.error->description,
             QString("Suno rejected the session (HTTP %1). Open the Suno tab and sign in again.").arg(status));
    QVERIFY(listing.clips.isEmpty());
    QVERIFY(listing.complete);
    QCOMPARE(fake->count(FakeService::feedPath()), 1);
}

void TestEngineFeed::refusedSessionLaterKeepsTracks()
{
    // At the fake's default page size, pages 1 and 2 bring 40 clips before page 3 is refused.
    fake->setClips(numberedClips(1, 100));
    fake->script(FakeService::feedPath(), 3, { Response::withStatus(401) });
    const Engine::Listing listing = engine->fetchAllClips({}, "tok", stop);
    QVERIFY(listing.ok());
    // A refusal after the first page keeps what was read, logs a single error line and ends
    // incomplete, instead of failing the whole listing.
    QCOMPARE(listing.clips.size(), 40);
    QVERIFY(!listing.complete);
    QCOMPARE(sink.messages().last(), QString("Suno rejected the session at page 3 (HTTP 401); keeping the 40 tracks read so far."));
    QCOMPARE(sink.levels().count("error"), 1);
    QCOMPARE(fake->count(FakeService::feedPath()), 3);
}

void TestEngineFeed::transportFailureLaterKeepsTracks()
{
    fake->setClips(numberedClips(1, 100));
    // Four resets use up page 3's attempts: three retry lines, then the line that gives up. The
    // request count is the two good pages plus four tries at page 3.
    fake->script(FakeService::feedPath(), 3, { Response::reset(), Response::reset(), Response::reset(), Response::reset() });
    const Engine::Listing listing = engine->fetchAllClips({}, "tok", stop);
    QVERIFY(listing.ok());
    QCOMPARE(listing.clips.size(), 40);
    QVERIFY(!listing.complete);
    const QStringList lines = sink.messages();
    QCOMPARE(lines.filter("Page 3: Connection closed; retrying in").size(), 3);
    QCOMPARE(lines.last(), QString("Page 3 failed (Connection closed); keeping the 40 tracks read so far."));
    QCOMPARE(fake->count(FakeService::feedPath()), 2 + 4);
}

void TestEngineFeed::transportFailureFirstPageIsAnError()
{
    fake->script(FakeService::feedPath(), 1, { Response::reset(), Response::reset() });
    // Two attempts against two scripted resets, so every attempt fails. On page 1 that makes the
    // transport error the listing's error, with complete left true.
    engine->maxPageAttempts = 2;
    const Engine::Listing listing = engine->fetchAllClips({}, "tok", stop);
    QVERIFY(!listing.ok());
    QCOMPARE(listing.error->description, QString("Connection closed"));
    QVERIFY(listing.complete);
}

void TestEngineFeed::invalidJsonOnTheFirstPageReadsNothing()
{
    // An HTML page instead of JSON on page 1 is not an error object: the listing stays ok, empty
    // and incomplete.
    fake->script(FakeService::feedPath(), 1, { Response::html("<html>Just a moment…</html>") });
    const Engine::Listing listing = engine->fetchAllClips({}, "tok", stop);
    QVERIFY(listing.ok());
    QVERIFY(listing.clips.isEmpty());
    QVERIFY(!listing.complete);
    QVERIFY(sink.messages().last().startsWith("Page 1 is not valid JSON"));
}

void TestEngineFeed::stopDuringLongRetryAfter()
{
    // The 60 s the service asks for, stretched to ten minutes: a listing that
    // ends within two minutes of the stop was woken by it.
    engine->waitScale = 10.0;
    fake->script(FakeService::feedPath(), 1, { Response::rateLimited("60") });
    auto run = OnThread([this] { return engine->fetchAllClips({}, "tok", stop); });
    // The log keeps the service's 60 s even though the scaled wait is ten minutes.
    QTRY_VERIFY_WITH_TIMEOUT(sink.contains("Page 1 returned HTTP 429 (rate limited); retrying in 60s"), 30000);
    QElapsedTimer timer;
    timer.start();
    stop.stop();
    // Two minutes would be enough if the stop wakes the wait; a listing that slept out the full
    // ten minutes would fail this check first.
    QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), 90000);
    qInfo("stop took effect after %lld ms", timer.elapsed());
    const Engine::Listing listing = run.result();
    QVERIFY(listing.ok());
    QVERIFY(listing.clips.isEmpty());
    QVERIFY(!listing.complete);
    // No retry follows the stop; page 1 was asked only once.
    QCOMPARE(fake->count(FakeService::feedPath()), 1);

    // The token stays stopped until reset: a new listing under it ends at
    // once, and says it is not complete.
    const Engine::Listing after = engine->fetchAllClips({}, "tok", stop);
    QVERIFY(after.clips.isEmpty());
    QVERIFY(!after.complete);
    QCOMPARE(fake->count(FakeService::feedPath()), 1);
    stop.reset();
    // After reset, page 1 is asked again; with no clips set it comes back empty and the listing
    // ends complete.
    QVERIFY(engine->fetchAllClips({}, "tok", stop).complete);
    QCOMPARE(fake->count(FakeService::feedPath()), 2);
}

void TestEngineFeed::stopDuringPagePause()
{
    fake->setClips(numberedClips(1, 200));
    // Ten clips per page over 200 clips means 20 pages, so the listing is far from done when page
    // 5 is read.
    fake->setPageSize(10);
    // Short pauses after pages 1-4; the log line of page 5 (written on the
    // listing's own thread, just before its pause) makes that pause ten
    // minutes long: a listing that ends within two minutes of the stop was
    // woken by it.
    engine->pagePauseMs = 1;
    // Replaces the sink's hook and records through it by hand, so the checks below still see every
    // line.
    engine->onLog = [this](const QString& m, LogLevel l) {
        if (m.startsWith("Page 5:"))
            engine->pagePauseMs = 600000;
        sink.record(m, l);
    };
    auto run = OnThread([this] { return engine->fetchAllClips({}, "tok", stop); });
    QTRY_VERIFY_WITH_TIMEOUT(sink.contains("Page 5: 10 tracks (total 50)"), 30000);
    QElapsedTimer timer;
    timer.start();
    stop.stop();
    QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), 90000);
    qInfo("stop took effect after %lld ms", timer.elapsed());
    // Exactly the five pages read before the stop are kept, and page 6 is never requested.
    QCOMPARE(run.result().clips.size(), 50);
    QVERIFY(!run.result().complete);
    QCOMPARE(fake->count(FakeService::feedPath()), 5);
}

void TestEngineFeed::stopWhileRequestInFlight()
{
    Response slow = Response::json(R"({"clips":[]})");
    // The fake holds the answer for 60 s, so the listing is still waiting on the request when the
    // stop comes.
    slow.delayMs = 60000;
    fake->script(FakeService::feedPath(), 1, { slow });
    auto run = OnThread([this] { return engine->fetchAllClips({}, "tok", stop); });
    // Waiting until the fake has counted the request makes sure the stop lands while the request
    // is in flight, not before it is sent.
    QTRY_COMPARE_WITH_TIMEOUT(fake->count(FakeService::feedPath()), 1, 30000);
    stop.stop();
    // Ending within 30 s, well before the 60 s delay, shows the stop cut the request off rather
    // than waiting for the answer.
    QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), 30000);
    const Engine::Listing listing = run.result();
    QVERIFY(listing.ok());
    QVERIFY(listing.clips.isEmpty());
    QVERIFY(!listing.complete);
    QStringList lines = sink.messages();
    // A stop is no failure to retry: nothing more is said.
    QCOMPARE(lines, (QStringList { "Querying page 1" + ellipsis }));
    QCOMPARE(fake->count(FakeService::feedPath()), 1);
}

// Two listings of one Engine at once, one of them cut short (its run stopped,
// or a page that is no answer): each says for itself whether it read
// everything, whichever ends first. The listing that is held waits in its
// log line before page 2 until the other one is over.
void TestEngineFeed::overlappingListingsAnswerForThemselves_data()
{
    // The whole library has one page of 10 clips and then an empty page; the workspace has 50
    // clips, so pages of 20, 20 and 10, then an empty page.
    QTest::addColumn<QString>("cut");       // how the workspace's listing ends short
    QTest::addColumn<bool>("cutEndsFirst"); // else the whole library's ends first
    // Stopped first: the workspace listing never reads (0). Stopped last: it is held before page 2
    // with page 1's 20 read. Error: the 404 on page 3 leaves 40 either way.
    QTest::addColumn<int>("cutClips");
    QTest::newRow("stopped, ends first") << "stopped" << true << 0;
    QTest::newRow("stopped, ends last") << "stopped" << false << 20;
    QTest::newRow("an error page, ends first") << "error" << true << 40;
    QTest::newRow("an error page, ends last") << "error" << false << 40;
}

void TestEngineFeed::overlappingListingsAnswerForThemselves()
{
    QFETCH(QString, cut);
    QFETCH(bool, cutEndsFirst);
    QFETCH(int, cutClips);
    const QString workspace = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    fake->setPageSize(20);
    fake->setClips(numberedClips(1, 10));               // one page, then the end
    fake->setClips(numberedClips(100, 50), workspace);  // pages 1-3, then the end
    if (cut == "error") // only the workspace's listing gets that far
        fake->script(FakeService::feedPath(), 3, { Response::withStatus(404) });
    StopToken cutStop; // the workspace listing's run
    if (cut == "stopped" && cutEndsFirst)
        cutStop.stop(); // it runs free: stopped before it begins

    StopToken gate;
    // Set only inside notify, and read in the held listing's waitFor predicate.
    bool released = false; // under the gate's lock
    std::atomic<bool> held { false };
    engine->onLog = [&](const QString& m, LogLevel l) {
        sink.record(m, l);
        bool first = false;
        // compare_exchange_strong lets only the first listing to log the page-2 line be held; any
        // later one, including the second listing, passes straight through.
        if (m == "Querying page 2" + ellipsis && held.compare_exchange_strong(first, true))
            gate.waitFor([&released] { return released; }, false);
    };
    auto listCut = [&] { return engine->fetchAllClips(workspace, "tok", cutStop); };
    auto listWhole = [&] { return engine->fetchAllClips({}, "tok", stop); };

    OnThread<Engine::Listing> first(cutEndsFirst ? std::function<Engine::Listing()>(listWhole) : listCut);
    // Its destructor releases the gate however the test ends, including when a failed QTRY check
    // returns early. It is declared after first, so it is destroyed before first.
    struct Release {
        StopToken& gate;
        bool& released;
        ~Release() { gate.notify([this] { released = true; }); }
    } release { gate, released };
    // The first listing must be held before the second starts; otherwise the second could be the
    // one caught at the gate.
    QTRY_VERIFY_WITH_TIMEOUT(held.load(), 30000);
    OnThread<Engine::Listing> second(cutEndsFirst ? std::function<Engine::Listing()>(listCut) : listWhole);
    QTRY_VERIFY_WITH_TIMEOUT(second.isFinished(), 30000);
    // The second listing finished while the first was still held, which gives the order this row
    // asks for.
    QVERIFY(!first.isFinished());
    // The workspace listing is stopped while it sits held before page 2, so it ends with page 1's
    // 20 clips.
    if (cut == "stopped" && !cutEndsFirst)
        cutStop.stop();
    gate.notify([&released] { released = true; });
    QTRY_VERIFY_WITH_TIMEOUT(first.isFinished(), 30000);

    const Engine::Listing whole = cutEndsFirst ? first.result() : second.result();
    const Engine::Listing part = cutEndsFirst ? second.result() : first.result();
    QVERIFY(whole.ok());
    QCOMPARE(whole.clips.size(), 10);
    QVERIFY(whole.complete);
    QVERIFY(part.ok());
    QCOMPARE(part.clips.size(), cutClips);
    QVERIFY(!part.complete);
    // The whole library's token was never stopped; each listing's stop stays with its own token.
    QVERIFY(!stop.isStopped()); // the whole library's run was never stopped
}

void TestEngineFeed::cancelCutsAHangingWorkspaceListing()
{
    Response hanging = Response::json(R"({"projects":[]})");
    // The fake holds this answer for ten minutes, so the workspace lookup hangs on its first
    // endpoint.
    hanging.delayMs = 600000;
    fake->setWorkspaceAnswer("/api/project/me", hanging);
    StopToken cancel;
    // The lambda holds a copy of cancel, and stopping the original below is expected to reach that
    // copy's run.
    auto run = OnThread([this, cancel] { return engine->fetchWorkspaces("tok", cancel); });
    QTRY_COMPARE_WITH_TIMEOUT(fake->count("/api/project/me"), 1, 30000);
    cancel.stop();
    // Cut off in flight; the other endpoints are never asked.
    QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), 30000);
    QVERIFY(run.result().isEmpty());
    // The cancelled lookup gives up at once instead of moving on to the other two endpoints.
    QCOMPARE(fake->count("/api/project/"), 0);
    QCOMPARE(fake->count("/api/projects"), 0);
    // The stop was that operation's alone: one under another token still runs.
    const QString id = QString(32, 'd');
    fake->setWorkspaceAnswer("/api/project/me", Response::json(QString(R"({"projects":[{"id":"%1","name":"Demos"}]})").arg(id).toUtf8()));
    // The same engine, under the test's own token, looks up workspaces normally afterwards.
    QCOMPARE(engine->fetchWorkspaces("tok", stop), (QList<Workspace> { Workspace { id, "Demos" } }));
    QCOMPARE(fake->count("/api/project/me"), 2);
}

void TestEngineFeed::workspacesTryEachEndpoint()
{
    const QString id = QString(32, 'c');
    // An empty list on the first endpoint is not an answer; the lookup moves on to the next
    // endpoint.
    fake->setWorkspaceAnswer("/api/project/me", Response::json(R"({"projects":[]})"));
    // Here the list sits inside "data"; this endpoint's answer is used.
    fake->setWorkspaceAnswer("/api/project/", Response::json(QString(R"({"data":{"projects":[{"id":"%1","name":"Demos"}]}})").arg(id).toUtf8()));
    // Never asked, because the endpoint before it already found a workspace.
    fake->setWorkspaceAnswer("/api/projects", Response::json(QString(R"([{"id":"%1","name":"Never"}])").arg(id).toUtf8()));
    const QList<Workspace> found = engine->fetchWorkspaces("tok", stop);
    QCOMPARE(found, (QList<Workspace> { Workspace { id, "Demos" } }));
    // A successful lookup logs one info line with the count found.
    QCOMPARE(sink.messages(), QStringList { "Found 1 workspace(s)." });
    QCOMPARE(fake->count("/api/project/me"), 1);
    QCOMPARE(fake->count("/api/project/"), 1);
    QCOMPARE(fake->count("/api/projects"), 0);
    QCOMPARE(fake->requests("/api/project/").first().header("authorization"), QByteArray("Bearer tok"));
}

void TestEngineFeed::workspacesNoneAnywhere()
{
    // A dropped connection, a body that is not JSON, and a 500 carrying a list: none of the three
    // endpoints yields a workspace.
    fake->script("/api/project/me", { Response::reset() });
    fake->setWorkspaceAnswer("/api/project/", Response::json("not json"));
    fake->setWorkspaceAnswer("/api/projects", Response::json(R"([{"id":"x","name":"short id"}])", 500));
    QVERIFY(engine->fetchWorkspaces("tok", stop).isEmpty());
    QVERIFY(sink.messages().isEmpty());
    // One request per endpoint, none retried, and no log line for any of the failures.
    QCOMPARE(fake->requests().size(), 3);
}

void TestEngineFeed::credentialsOnTheWire_data()
{
    QTest::addColumn<QString>("webDomain");
    QTest::addColumn<QString>("mediaDomain");
    QTest::addColumn<QString>("host"); // the name the client uses for the fake
    QTest::addColumn<QString>("token");
    // The first three columns set which host counts as the web domain, which counts as the media
    // domain, and the name the download URL uses for the fake.
    QTest::addColumn<QByteArray>("authorization"); // expected; empty = none
    QTest::addColumn<QByteArray>("cookie");

    // Surrounding quotes and a trailing line feed are stripped from the token before it becomes a
    // Bearer header.
    QTest::newRow("quoted token with line feed") << "127.0.0.1" << "media.invalid" << "127.0.0.1" << "\"abc\"\n" << QByteArray("Bearer abc") << QByteArray();
    QTest::newRow("bearer kept") << "127.0.0.1" << "media.invalid" << "127.0.0.1" << "Bearer xyz" << QByteArray("Bearer xyz") << QByteArray();
    // A token in cookie form goes out as a Cookie header instead of Authorization.
    QTest::newRow("cookie form") << "127.0.0.1" << "media.invalid" << "127.0.0.1" << "__client=c1; __other=2" << QByteArray() << QByteArray("__client=c1; __other=2");
    QTest::newRow("only quotes") << "127.0.0.1" << "media.invalid" << "127.0.0.1" << "\"\"" << QByteArray() << QByteArray();
    // A token holding CR LF sends no credential, and the text after the line break never becomes a
    // header of its own.
    QTest::newRow("header injection") << "127.0.0.1" << "media.invalid" << "127.0.0.1" << "abc\r\nX-Evil: 1" << QByteArray() << QByteArray();
    QTest::newRow("web domain by name") << "localhost" << "media.invalid" << "localhost" << "t" << QByteArray("Bearer t") << QByteArray();
    // An address is never a subdomain: "127.0.0.1" does not lie under "0.0.1".
    QTest::newRow("address under the web domain's digits") << "0.0.1" << "media.invalid" << "127.0.0.1" << "t" << QByteArray() << QByteArray();
    QTest::newRow("address under the media domain's digits") << "web.invalid" << "0.0.1" << "127.0.0.1" << "t" << QByteArray() << QByteArray();
    QTest::newRow("media domain itself") << "web.invalid" << "127.0.0.1" << "127.0.0.1" << "t" << QByteArray() << QByteArray();
    QTest::newRow("look-alike host") << "27.0.0.1" << "media.invalid" << "127.0.0.1" << "t" << QByteArray() << QByteArray();
    // Credentials follow the host named in the URL, not the address it resolves to: localhost is
    // the web domain, but the request goes to 127.0.0.1.
    QTest::newRow("another host") << "localhost" << "media.invalid" << "127.0.0.1" << "t" << QByteArray() << QByteArray();
}

void TestEngineFeed::credentialsOnTheWire()
{
    QFETCH(QString, webDomain);
    QFETCH(QString, mediaDomain);
    QFETCH(QString, host);
    QFETCH(QString, token);
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, cookie);

    // Both domains come from the environment and are set before the download starts.
    qputenv("VELORAN_SERVICE_DOMAIN", webDomain.toUtf8());
    qputenv("VELORAN_MEDIA_DOMAIN", mediaDomain.toUtf8());
    fake->addFile("/media/a.mp3", "ID3 data");
    QTemporaryDir dir;
    const DownloadOutcome outcome = engine->downloadFile(fake->originAt(host) + "/media/a.mp3", dir.filePath("a.mp3"), token, stop);
    // The download succeeds in every row; only the credentials it carried differ.
    QCOMPARE(outcome, DownloadOutcome::done());
    const auto seen = fake->requests("/media/a.mp3");
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].header("authorization"), authorization);
    // Tells an absent header apart from an empty one, which header() alone would report the same
    // way.
    QCOMPARE(seen[0].hasHeader("authorization"), !authorization.isEmpty());
    QCOMPARE(seen[0].header("cookie"), cookie);
    // No row may give the fake a header made from text inside the token.
    QVERIFY(!seen[0].hasHeader("x-evil"));
}

VELORAN_TEST_MAIN(TestEngineFeed)
#include "tst_engine_feed.moc"
