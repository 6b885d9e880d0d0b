// File downloads against the loopback fake: what is on disk is never
// overwritten, failures of every kind leave the target untouched and no
// temporary file behind, retries follow the rules, stops, redirects and
// the addresses that must not be fetched.
#include "support/FolderSyncFault.h"
#include "support/TestMain.h"

#include "EngineCheck.h"
#include "support/OnThread.h"

#include "platform/DiskSync.h"
#include "platform/SafeWrite.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

// Readable outcomes in failure messages.
char* toString(const DownloadOutcome& o)
{
    static const char* kinds[] = { "failed", "downloaded", "alreadyExists", "stopped" };
    return qstrdup(qPrintable(QString("%1(%2)").arg(kinds[o.kind], o.reason)));
}

namespace {

using EngineCheck::entries;
using Response = FakeService::Response;

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

class TestEngineDownload : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void nonEmptyTargetIsNeverRequested();
    void emptyTargetIsReplaced();
    void failuresLeaveNothingBehind_data();
    void failuresLeaveNothingBehind();
    void retriesThenSucceeds_data();
    void retriesThenSucceeds();
    void badAddressesAreNotFetched_data();
    void badAddressesAreNotFetched();
    void stopDuringWaitBeforeSecondAttempt();
    void stopDuringTransfer();
    void secondRunFetchesOnlyWhatIsMissing();
    void largeFileStreamsIntact();
    void missingFolderFails();
    void slowAnswerAndTimeout();
    void redirectsKeepCredentialsOnTheirOrigin();
    void overlappingCallsFromSeveralThreads();
    void whatIsNotMediaIsRefused_data();
    void whatIsNotMediaIsRefused();
    void beginsAs_data();
    void beginsAs();
    void diskErrorsSayTheSystemsWords();
    void aFolderThatCannotBeSyncedFailsInPlace();
    void batchReportsEachFileAfterItsPlacement_data();
    void batchReportsEachFileAfterItsPlacement();
    void batchRunsTransfersSideBySide();
    void batchStopCutsEveryTransferInFlight();
    void batchPlacesNothingAfterAStoppedFile();
    void batchStartsWaitingTransfersOnItsOwn();
    void batchTimesATransferFromItsStart();

private:
    QStringList lines() const { return sink.messages(); }

    std::unique_ptr<FakeService> fake;
    std::unique_ptr<Engine> engine;
    StopToken stop; // the run's, a fresh one for every test
    std::unique_ptr<QTemporaryDir> dir;
    EngineCheck::LogLines sink;
};

void TestEngineDownload::init()
{
    fake = std::make_unique<FakeService>();
    engine = EngineCheck::engineOn(*fake);
    stop = StopToken();
    sink.clear();
    sink.attach(*engine);
    dir = std::make_unique<QTemporaryDir>();
}

void TestEngineDownload::cleanup()
{
    QStringList levels = sink.levels();
    levels.removeAll("info");
    QCOMPARE(levels, QStringList {}); // downloads log at level "info" only
    engine.reset();
    fake.reset();
    dir.reset();
}

void TestEngineDownload::nonEmptyTargetIsNeverRequested()
{
    const QString target = dir->filePath("001 - Song.mp3");
    QFile f(target);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    fake->addFile("/media/a.mp3", "new content");
    QCOMPARE(engine->downloadFile(fake->url("/media/a.mp3"), target, "tok", stop), DownloadOutcome::exists());
    QCOMPARE(fake->requests().size(), 0);
    QCOMPARE(readAll(target), QByteArray("x"));
}

void TestEngineDownload::emptyTargetIsReplaced()
{
    const QString target = dir->filePath("001 - Song.mp3");
    QFile f(target);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    fake->addFile("/media/a.mp3", "ID3 fresh audio");
    QCOMPARE(engine->downloadFile(fake->url("/media/a.mp3"), target, "tok", stop), DownloadOutcome::done());
    QCOMPARE(readAll(target), QByteArray("ID3 fresh audio"));
    QCOMPARE(entries(dir->path()), QStringList { "001 - Song.mp3" });
    QCOMPARE(fake->requests("/media/a.mp3").first().header("accept-encoding"), QByteArray("identity"));
}

void TestEngineDownload::failuresLeaveNothingBehind_data()
{
    QTest::addColumn<QList<Response>>("answers"); // one per attempt (3)
    QTest::addColumn<bool>("emptyTargetFirst");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QStringList>("lines");

    Response truncated = Response::withStatus(200, QByteArray(900, 'a'));
    truncated.announcedLength = 1000;
    truncated.cutAfter = 900;
    const QString cut = "truncated transfer (900 of 1000 bytes)";
    Response empty = Response::withStatus(200);

    QTest::newRow("404 once") << QList<Response> { Response::withStatus(404, "no") } << false << "HTTP 404" << 1 << QStringList {};
    QTest::newRow("401 once") << QList<Response> { Response::withStatus(401) } << true << "HTTP 401" << 1 << QStringList {};
    QTest::newRow("503 three times")
        << QList<Response> { Response::withStatus(503), Response::withStatus(503), Response::withStatus(503) } << true
        << "HTTP 503" << 3 << QStringList { "HTTP 503; retrying in 1s", "HTTP 503; retrying in 1s" };
    QTest::newRow("429 three times")
        << QList<Response> { Response::rateLimited(), Response::rateLimited(), Response::rateLimited() } << false
        << "HTTP 429" << 3 << QStringList { "HTTP 429; retrying in 2s", "HTTP 429; retrying in 4s" };
    QTest::newRow("truncated three times")
        << QList<Response> { truncated, truncated, truncated } << true << cut << 3 << QStringList { cut + "; retrying", cut + "; retrying" };
    QTest::newRow("empty body three times") << QList<Response> { empty, empty, empty } << true << "empty response body" << 3 << QStringList {};

    // Beyond the cap (1 MB here): cut off and not asked for again (a second
    // request would get the file).
    Response endless;
    endless.chunked = true; // no Content-Length: only the cap ends it
    endless.generatedSize = 8'000'000;
    const QString tooLarge = "too large (more than 1 MB)";
    QTest::newRow("body without a length past the cap") << QList<Response> { endless } << true << tooLarge << 1 << QStringList {};
    // Refused by its announcement: only 1000 bytes ever come, so a download
    // that read on would end as a truncated transfer instead. (The fake
    // closes only once the client has hung up: see headersThenClose.)
    Response announced = Response::withStatus(200, QByteArray(1000, 'a'));
    announced.announcedLength = 5'000'000;
    announced.cutAfter = 1000;
    announced.closeWaitMs = 2000;
    QTest::newRow("length announced past the cap") << QList<Response> { announced } << false << tooLarge << 1 << QStringList {};
    // The same answer ending before any byte of its body: the end of the
    // reply comes with its headers, so nothing but the headers can refuse
    // it (read as a transfer cut short, it would be asked for again).
    QTest::newRow("length announced past the cap, closed after the headers")
        << QList<Response> { Response::headersThenClose(200, 5'000'000) } << false << tooLarge << 1 << QStringList {};
}

void TestEngineDownload::failuresLeaveNothingBehind()
{
    QFETCH(QList<Response>, answers);
    QFETCH(bool, emptyTargetFirst);
    QFETCH(QString, reason);
    QFETCH(int, requests);
    QFETCH(QStringList, lines);

    const QString target = dir->filePath("007 - Name.mp3");
    if (emptyTargetFirst) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    fake->addFile("/media/a.mp3", "never served");
    fake->script("/media/a.mp3", answers);
    engine->maxFileMB = 1;
    QCOMPARE(engine->downloadFile(fake->url("/media/a.mp3"), target, "tok", stop), DownloadOutcome::fail(reason));
    QCOMPARE(fake->count("/media/a.mp3"), requests);
    QCOMPARE(this->lines(), lines);
    if (emptyTargetFirst) {
        QCOMPARE(entries(dir->path()), QStringList { "007 - Name.mp3" });
        QCOMPARE(QFileInfo(target).size(), 0);
    } else {
        QCOMPARE(entries(dir->path()), QStringList {});
    }
}

void TestEngineDownload::retriesThenSucceeds_data()
{
    QTest::addColumn<QList<Response>>("answers");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("minGapMs"); // between the two requests, at wait scale 0.01

    Response cut = Response::withStatus(200, QByteArray(50, 'a'));
    cut.announcedLength = 100;
    cut.cutAfter = 50;
    QTest::newRow("503") << QList<Response> { Response::withStatus(503) } << QStringList { "HTTP 503; retrying in 1s" } << 8;
    QTest::newRow("429 Retry-After 3") << QList<Response> { Response::rateLimited("3") } << QStringList { "HTTP 429; retrying in 3s" } << 30;
    QTest::newRow("truncated") << QList<Response> { cut } << QStringList { "truncated transfer (50 of 100 bytes); retrying" } << 8;
    QTest::newRow("empty") << QList<Response> { Response::withStatus(200) } << QStringList {} << 8;
    // The retry goes out on the connection the first answer kept alive, and
    // the server ends that connection before answering: the transport asks
    // again on a fresh one, under the engine's one attempt.
    Response ended;
    ended.closeUnanswered = true;
    QTest::newRow("retry on a connection the server ends") << QList<Response> { Response::withStatus(503), ended }
                                                           << QStringList { "HTTP 503; retrying in 1s" } << 8;
}

void TestEngineDownload::retriesThenSucceeds()
{
    QFETCH(QList<Response>, answers);
    QFETCH(QStringList, lines);
    QFETCH(int, minGapMs);
    fake->addFile("/media/a.mp3", "the audio");
    fake->script("/media/a.mp3", answers);
    const QString target = dir->filePath("a.mp3");
    QCOMPARE(engine->downloadFile(fake->url("/media/a.mp3"), target, "tok", stop), DownloadOutcome::done());
    QCOMPARE(readAll(target), QByteArray("the audio"));
    // Two attempts of the engine: the first failed (told, when it is told at
    // all), the second brought the file, after the wait. The fake may have
    // seen a request more than the engine made: the transport sends a
    // request again on a fresh connection when the one it went out on turns
    // out closed before any byte of an answer came (a kept-alive connection
    // the server ended), which is no attempt of the engine's and fetches
    // nothing twice.
    QCOMPARE(this->lines(), lines);
    const auto seen = fake->requests("/media/a.mp3");
    QVERIFY2(seen.size() >= 2, qPrintable(QString::number(seen.size())));
    QVERIFY(seen.last().atMs - seen.first().atMs >= minGapMs);
    QCOMPARE(entries(dir->path()), QStringList { "a.mp3" });
}

void TestEngineDownload::badAddressesAreNotFetched_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("empty") << "";
    QTest::newRow("spaces") << "   ";
    QTest::newRow("local file") << "file:///etc/hostname";
    QTest::newRow("relative path") << "/etc/hostname";
    QTest::newRow("ftp") << "ftp://127.0.0.1/a.mp3";
    QTest::newRow("data") << "data:audio/mpeg;base64,SUQz";
    QTest::newRow("no host") << "http:///a.mp3";
    QTest::newRow("not an address") << "http://exa mple.com/a b";
}

void TestEngineDownload::badAddressesAreNotFetched()
{
    QFETCH(QString, source);
    const QString target = dir->filePath("a.mp3");
    QCOMPARE(engine->downloadFile(source, target, "tok", stop), DownloadOutcome::fail("bad URL"));
    QCOMPARE(entries(dir->path()), QStringList {});
    QCOMPARE(fake->requests().size(), 0);
}

void TestEngineDownload::stopDuringWaitBeforeSecondAttempt()
{
    engine->waitScale = 1.0; // 800 ms wait after the 503
    fake->addFile("/media/a.mp3", "the audio");
    fake->script("/media/a.mp3", { Response::withStatus(503) });
    const QString target = dir->filePath("a.mp3");
    auto run = OnThread([&] { return engine->downloadFile(fake->url("/media/a.mp3"), target, "tok", stop); });
    QTRY_COMPARE_WITH_TIMEOUT(lines(), QStringList { "HTTP 503; retrying in 1s" }, 30000);
    stop.stop();
    QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), 30000);
    QCOMPARE(run.result(), DownloadOutcome::stop());
    QCOMPARE(fake->count("/media/a.mp3"), 1);
    QCOMPARE(entries(dir->path()), QStringList {});

    // Still stopped: the next download answers at once, without a request.
    QCOMPARE(engine->downloadFile(fake->url("/media/a.mp3"), target, "tok", stop), DownloadOutcome::stop());
    QCOMPARE(fake->count("/media/a.mp3"), 1);
}

void TestEngineDownload::stopDuringTransfer()
{
    const QString target = dir->filePath("a.mp3");
    QFile old(target);
    QVERIFY(old.open(QIODevice::WriteOnly)); // an empty target from an earlier try
    old.close();
    Response slow;
    slow.generatedSize = 4 * 1024 * 1024;
    slow.chunkDelayMs = 100; // 16 KiB every 100 ms: minutes for the whole file
    fake->script("/media/a.mp3", { slow });
    auto run = OnThread([&] { return engine->downloadFile(fake->url("/media/a.mp3"), target, "tok", stop); });
    // Wait until the request has reached the server and its body is flowing
    // into the temporary file (the temporary exists before the request goes out).
    const auto flowing = [&] {
        if (fake->count("/media/a.mp3") != 1)
            return false;
        const QStringList names = entries(dir->path());
        if (names.size() != 2)
            return false;
        const QString temporary = names.first() == "a.mp3" ? names.last() : names.first();
        return QFileInfo(dir->filePath(temporary)).size() > 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(flowing(), 30000);
    stop.stop();
    QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), 30000);
    QCOMPARE(run.result(), DownloadOutcome::stop());
    QCOMPARE(entries(dir->path()), QStringList { "a.mp3" });
    QCOMPARE(QFileInfo(target).size(), 0);
    QCOMPARE(fake->count("/media/a.mp3"), 1);
}

void TestEngineDownload::secondRunFetchesOnlyWhatIsMissing()
{
    QStringList targets;
    for (int i = 1; i <= 4; ++i) {
        fake->addGeneratedFile(QString("/media/%1.mp3").arg(i), 10000 + i, quint32(i));
        targets << dir->filePath(QString("%1 - Track.mp3").arg(i, 3, 10, QChar('0')));
    }
    // The first run fails on track 3.
    fake->script("/media/3.mp3", { Response::withStatus(404) });
    for (int i = 1; i <= 4; ++i)
        engine->downloadFile(fake->url(QString("/media/%1.mp3").arg(i)), targets[i - 1], "tok", stop);
    QVERIFY(!QFileInfo::exists(targets[2]));

    fake->clearLog();
    for (int i = 1; i <= 4; ++i) {
        const DownloadOutcome outcome
            = engine->downloadFile(fake->url(QString("/media/%1.mp3").arg(i)), targets[i - 1], "tok", stop);
        QCOMPARE(outcome, i == 3 ? DownloadOutcome::done() : DownloadOutcome::exists());
        QCOMPARE(readAll(targets[i - 1]), FakeService::generated(10000 + i, quint32(i)));
    }
    QCOMPARE(fake->requests().size(), 1);
    QCOMPARE(fake->requests().first().path, QString("/media/3.mp3"));
    QCOMPARE(entries(dir->path()).size(), 4);
}

void TestEngineDownload::largeFileStreamsIntact()
{
    const qint64 size = 48ll * 1024 * 1024 + 7;
    fake->addGeneratedFile("/media/big.mp3", size, 99);
    const QString target = dir->filePath("big.mp3");
    QCOMPARE(engine->downloadFile(fake->url("/media/big.mp3"), target, "tok", stop), DownloadOutcome::done());
    QCOMPARE(QFileInfo(target).size(), size);
    QFile f(target);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCryptographicHash ours(QCryptographicHash::Sha256);
    QVERIFY(ours.addData(&f));
    QCOMPARE(ours.result(), QCryptographicHash::hash(FakeService::generated(size, 99), QCryptographicHash::Sha256));
}

void TestEngineDownload::missingFolderFails()
{
    fake->addFile("/media/a.mp3", "the audio");
    const QString target = dir->filePath("gone/a.mp3");
    const DownloadOutcome outcome = engine->downloadFile(fake->url("/media/a.mp3"), target, "tok", stop);
    QCOMPARE(outcome.kind, DownloadOutcome::failed);
    QVERIFY(!outcome.reason.isEmpty());
    QCOMPARE(lines().size(), 2); // retried like any placement failure
    QVERIFY(!QFileInfo::exists(dir->filePath("gone")));
    QCOMPARE(entries(dir->path()), QStringList {});
}

void TestEngineDownload::slowAnswerAndTimeout()
{
    fake->addFile("/media/a.mp3", "the audio");
    Response slow = Response::withStatus(200, "slow audio");
    slow.delayMs = 400;
    fake->script("/media/a.mp3", { slow });
    QCOMPARE(engine->downloadFile(fake->url("/media/a.mp3"), dir->filePath("a.mp3"), "tok", stop), DownloadOutcome::done());
    QCOMPARE(readAll(dir->filePath("a.mp3")), QByteArray("slow audio"));

    // A server that goes quiet for longer than the time-out.
    engine->requestTimeoutMs = 300;
    Response silent = Response::withStatus(200, "late");
    silent.delayMs = 30000;
    fake->script("/media/b.mp3", { silent, silent });
    fake->addFile("/media/b.mp3", "b audio");
    QCOMPARE(engine->downloadFile(fake->url("/media/b.mp3"), dir->filePath("b.mp3"), "tok", stop, 2),
             DownloadOutcome::fail("The request timed out."));
    QCOMPARE(lines(), QStringList { "The request timed out.; retrying" });
    QCOMPARE(entries(dir->path()), QStringList { "a.mp3" });
}

void TestEngineDownload::redirectsKeepCredentialsOnTheirOrigin()
{
    FakeService other; // another port on the same machine
    other.addFile("/media/a.mp3", "same host audio");
    fake->addFile("/media/b.mp3", "other host audio");
    fake->script("/api/clip/a", { Response::redirect(other.url("/media/a.mp3")) });
    fake->script("/api/clip/b", { Response::redirect(fake->originAt("localhost") + "/media/b.mp3", 307) });
    fake->script("/api/clip/c", { Response::redirect("file:///etc/hostname") });

    // Same host name on another port: another origin, so no credentials.
    QCOMPARE(engine->downloadFile(fake->url("/api/clip/a"), dir->filePath("a.mp3"), "tok", stop), DownloadOutcome::done());
    QCOMPARE(readAll(dir->filePath("a.mp3")), QByteArray("same host audio"));
    QCOMPARE(fake->requests("/api/clip/a").first().header("authorization"), QByteArray("Bearer tok"));
    QVERIFY(!other.requests("/media/a.mp3").first().hasHeader("authorization"));
    // Same scheme, host and port: they travel on.
    fake->addFile("/media/d.mp3", "same origin audio");
    fake->script("/api/clip/d", { Response::redirect(fake->url("/media/d.mp3")) });
    QCOMPARE(engine->downloadFile(fake->url("/api/clip/d"), dir->filePath("d.mp3"), "tok", stop), DownloadOutcome::done());
    QCOMPARE(fake->requests("/media/d.mp3").first().header("authorization"), QByteArray("Bearer tok"));

    // Another host name: no credentials, even for a service host.
    qputenv("VELORAN_MEDIA_DOMAIN", "localhost"); // would not qualify anyway: not a subdomain
    qputenv("VELORAN_SERVICE_DOMAIN", "127.0.0.1");
    QCOMPARE(engine->downloadFile(fake->url("/api/clip/b"), dir->filePath("b.mp3"), "__session=s", stop), DownloadOutcome::done());
    QCOMPARE(readAll(dir->filePath("b.mp3")), QByteArray("other host audio"));
    QCOMPARE(fake->requests("/api/clip/b").first().header("cookie"), QByteArray("__session=s"));
    const auto hop = fake->requests("/media/b.mp3");
    QCOMPARE(hop.size(), 1);
    QVERIFY(!hop.first().hasHeader("authorization"));
    QVERIFY(!hop.first().hasHeader("cookie"));
    QVERIFY(hop.first().header("host").startsWith("localhost"));

    // A redirect to a local file is never followed.
    const DownloadOutcome outcome = engine->downloadFile(fake->url("/api/clip/c"), dir->filePath("c.mp3"), "tok", stop, 1);
    QCOMPARE(outcome.kind, DownloadOutcome::failed);
    QVERIFY(!QFileInfo::exists(dir->filePath("c.mp3")));
    QCOMPARE(entries(dir->path()), (QStringList { "a.mp3", "b.mp3", "d.mp3" }));
}

void TestEngineDownload::overlappingCallsFromSeveralThreads()
{
    constexpr int count = 12;
    for (int i = 0; i < count; ++i) {
        Response slow;
        slow.generatedSize = 300000 + i;
        slow.seed = quint32(i);
        slow.chunkDelayMs = 5;
        fake->script(QString("/media/%1.mp3").arg(i), { slow });
    }
    // Threads of our own, all at once, each with its own answer slot.
    std::vector<std::optional<DownloadOutcome>> outcomes(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([this, i, &outcomes] {
            outcomes[std::size_t(i)] = engine->downloadFile(fake->url(QString("/media/%1.mp3").arg(i)),
                                                            dir->filePath(QString("%1.mp3").arg(i)), "tok", stop);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < count; ++i) {
        QVERIFY(outcomes[std::size_t(i)].has_value());
        QCOMPARE(*outcomes[std::size_t(i)], DownloadOutcome::done());
        QCOMPARE(readAll(dir->filePath(QString("%1.mp3").arg(i))), FakeService::generated(300000 + i, quint32(i)));
    }
    QCOMPARE(entries(dir->path()).size(), count);
}

VELORAN_TEST_MAIN(TestEngineDownload)

Q_DECLARE_METATYPE(Engine::Expect)
Q_DECLARE_METATYPE(DownloadOutcome)

void TestEngineDownload::whatIsNotMediaIsRefused_data()
{
    QTest::addColumn<Response>("answer"); // given to every attempt (3)
    QTest::addColumn<Engine::Expect>("expect");
    QTest::addColumn<QString>("reason");
    const QByteArray mp3 = FakeService::media("a.mp3", 2000, 1);
    QTest::newRow("a web page") << Response::html("<html><body>Just a moment…</body></html>") << Engine::Expect::audio
                                << "not media (text/html)";
    Response page = Response::withStatus(200, mp3);
    page.header("Content-Type", "Text/HTML; charset=utf-8");
    QTest::newRow("a web page with media bytes") << page << Engine::Expect::anything << "not media (text/html)";
    Response packed = Response::withStatus(200, mp3);
    packed.header("Content-Type", "audio/mpeg").header("Content-Encoding", "gzip");
    QTest::newRow("compressed unasked") << packed << Engine::Expect::audio << "compressed answer (gzip)";
    Response text = Response::withStatus(200, "{\"detail\":\"Not found\"}");
    text.header("Content-Type", "application/json");
    QTest::newRow("text for audio") << text << Engine::Expect::audio << "not an audio file";
    QTest::newRow("audio for an image") << Response::withStatus(200, mp3) << Engine::Expect::image << "not an image";
    // Refused by its headers alone: no byte of the page ever comes.
    Response bare = Response::headersThenClose(200, 5000);
    bare.header("Content-Type", "text/html");
    QTest::newRow("a web page closed after its headers") << bare << Engine::Expect::audio << "not media (text/html)";
}

void TestEngineDownload::whatIsNotMediaIsRefused()
{
    QFETCH(Response, answer);
    QFETCH(Engine::Expect, expect);
    QFETCH(QString, reason);
    fake->script("/media/a.mp3", { answer, answer, answer });
    const QString target = dir->filePath("007 - M07.mp3");
    QCOMPARE(engine->downloadFile(fake->url("/media/a.mp3"), target, "tok", stop, 3, expect), DownloadOutcome::fail(reason));
    QCOMPARE(fake->count("/media/a.mp3"), 3);
    QCOMPARE(lines(), QStringList({ reason + "; retrying", reason + "; retrying" }));
    // Nothing under the final name, no temporary file.
    QCOMPARE(entries(dir->path()), QStringList {});
}

void TestEngineDownload::beginsAs_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<Engine::Expect>("expect");
    QTest::addColumn<bool>("fits");
    QTest::newRow("ID3 tag") << QByteArray("ID3\x04\0\0\0\0\0\0", 10) << Engine::Expect::audio << true;
    QTest::newRow("MPEG frame") << QByteArray("\xFF\xFB\x90\x64", 4) << Engine::Expect::audio << true;
    QTest::newRow("WAVE") << QByteArray("RIFF\0\0\0\0WAVEfmt ", 16) << Engine::Expect::audio << true;
    QTest::newRow("MP4 audio") << QByteArray("\0\0\0\x20" "ftypM4A ", 12) << Engine::Expect::audio << true;
    QTest::newRow("HTML as audio") << QByteArray("<!DOCTYPE html>") << Engine::Expect::audio << false;
    QTest::newRow("PNG") << QByteArray("\x89PNG\r\n\x1A\n", 8) << Engine::Expect::image << true;
    QTest::newRow("JPEG") << QByteArray("\xFF\xD8\xFF\xE0", 4) << Engine::Expect::image << true;
    QTest::newRow("WebP") << QByteArray("RIFF\0\0\0\0WEBPVP8 ", 16) << Engine::Expect::image << true;
    QTest::newRow("GIF") << QByteArray("GIF89a") << Engine::Expect::image << true;
    QTest::newRow("WAVE as image") << QByteArray("RIFF\0\0\0\0WAVEfmt ", 16) << Engine::Expect::image << false;
    QTest::newRow("JSON as image") << QByteArray("{\"a\":1}") << Engine::Expect::image << false;
    QTest::newRow("nothing as audio") << QByteArray() << Engine::Expect::audio << false;
    QTest::newRow("anything") << QByteArray("plain text") << Engine::Expect::anything << true;
}

void TestEngineDownload::beginsAs()
{
    QFETCH(QByteArray, head);
    QFETCH(Engine::Expect, expect);
    QFETCH(bool, fits);
    QCOMPARE(Engine::beginsAs(head, expect), fits);
}

void TestEngineDownload::diskErrorsSayTheSystemsWords()
{
    // A file-size limit makes the write fail as a full disk does: with the
    // system's own error, which must reach the reason as it is.
    fake->addFile("/media/big.mp3", FakeService::media("big.mp3", 200000, 3));
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = 50000;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const DownloadOutcome outcome
        = engine->downloadFile(fake->url("/media/big.mp3"), dir->filePath("big.mp3"), "tok", stop, 1, Engine::Expect::audio);
    const std::optional<QString> lyrics = Engine::writeIfAbsent(dir->filePath("big lyrics.txt"), QString(60000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    QCOMPARE(lyrics, std::optional<QString>(QString::fromLocal8Bit(std::strerror(EFBIG))));
    QCOMPARE(outcome, DownloadOutcome::fail(QString::fromLocal8Bit(std::strerror(EFBIG))));
    QVERIFY(outcome.reason != "Unknown error");
    QCOMPARE(entries(dir->path()), QStringList {});
}

// The file takes its name, then its folder's sync fails: the download is
// not told as done, its words say the file is there, and it is not fetched
// again (one request).
void TestEngineDownload::aFolderThatCannotBeSyncedFailsInPlace()
{
    const QByteArray audio = FakeService::media("song.mp3", 30000, 5);
    fake->addFile("/media/song.mp3", audio);
    auto fault = FolderSyncFault::failing(dir->path(), EIO);
    const DownloadOutcome outcome
        = engine->downloadFile(fake->url("/media/song.mp3"), dir->filePath("Song.mp3"), "tok", stop, 3, Engine::Expect::audio);
    DiskSync::setFault({});
    QCOMPARE(outcome, DownloadOutcome::fail(QString::fromLocal8Bit(std::strerror(EIO))
                                            + " (the file is in place, but its folder could not be synced)"));
    QCOMPARE(fake->count("/media/song.mp3"), 1);
    QCOMPARE(entries(dir->path()), QStringList { "Song.mp3" });
    QFile placed(dir->filePath("Song.mp3"));
    QVERIFY(placed.open(QIODevice::ReadOnly));
    QCOMPARE(placed.readAll(), audio);
}

#include "tst_engine_download.moc"

// Downloads made in a batch: each outcome comes in the order the downloads
// were made, only once the file has its name (or for good failed), and a
// placement that fails is that file's failure after its retries, not a success.
void TestEngineDownload::batchReportsEachFileAfterItsPlacement_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("at");           // the file the case is about
    QTest::addColumn<DownloadOutcome>("outcome");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QStringList>("lines");
    const QString taken = QString::fromLocal8Bit(std::strerror(EEXIST));
    QTest::newRow("all placed") << "none" << 0 << DownloadOutcome::done() << 1 << QStringList {};
    QTest::newRow("an empty file at a target") << "empty" << 0 << DownloadOutcome::done() << 1 << QStringList {};
    QTest::newRow("a folder at a target") << "folder" << 2 << DownloadOutcome::fail(taken) << 3
                                          << QStringList { taken + "; retrying", taken + "; retrying" };
    QTest::newRow("a 404 among them") << "404" << 1 << DownloadOutcome::fail("HTTP 404") << 1 << QStringList {};
    QTest::newRow("a file already there") << "there" << 3 << DownloadOutcome::exists() << 0 << QStringList {};
    QTest::newRow("the last one fails") << "folder" << 5 << DownloadOutcome::fail(taken) << 3
                                        << QStringList { taken + "; retrying", taken + "; retrying" };
}

void TestEngineDownload::batchReportsEachFileAfterItsPlacement()
{
    QFETCH(QString, situation);
    QFETCH(int, at);
    QFETCH(DownloadOutcome, outcome);
    QFETCH(int, requests);
    QFETCH(QStringList, lines);
    constexpr int count = 6;
    auto content = [](int i) { return "ID3" + QByteArray::number(i).repeated(20000 + i); };
    auto source = [](int i) { return QString("/media/%1.mp3").arg(i); };
    QStringList targets;
    for (int i = 0; i < count; ++i) {
        fake->addFile(source(i), content(i));
        targets << dir->filePath(QString("%1 - Song.mp3").arg(i + 1, 3, 10, QChar('0')));
    }
    if (situation == "empty")
        QVERIFY(QFile(targets[at]).open(QIODevice::WriteOnly));
    else if (situation == "folder")
        QVERIFY(QDir().mkpath(targets[at] + "/inside"));
    else if (situation == "404")
        fake->script(source(at), { Response::withStatus(404) });
    else if (situation == "there") {
        QFile f(targets[at]);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("kept");
    }

    QList<int> order;
    QList<DownloadOutcome> outcomes;
    QList<int> unplacedAtReport; // files reported done while not yet complete at their name
    {
        Engine::Batch batch(*engine, stop);
        for (int i = 0; i < count; ++i) {
            auto report = [&, i](const DownloadOutcome& o) {
                order << i;
                outcomes << o;
                if (o.kind == DownloadOutcome::downloaded && readAll(targets[i]) != content(i))
                    unplacedAtReport << i;
            };
            QVERIFY(batch.download(fake->url(source(i)), targets[i], "tok", report, 3, Engine::Expect::audio));
        }
        batch.finish();
        QCOMPARE(order.size(), count);
    }
    QCOMPARE(order, QList<int>({ 0, 1, 2, 3, 4, 5 }));
    QCOMPARE(unplacedAtReport, QList<int>());
    for (int i = 0; i < count; ++i) {
        if (i == at && situation != "none") {
            QCOMPARE(outcomes[i], outcome);
            QCOMPARE(fake->count(source(i)), requests);
            continue;
        }
        QCOMPARE(outcomes[i], DownloadOutcome::done());
        QCOMPARE(readAll(targets[i]), content(i));
    }
    if (situation == "folder")
        QVERIFY(QFileInfo(targets[at] + "/inside").isDir());
    if (situation == "there")
        QCOMPARE(readAll(targets[at]), QByteArray("kept"));
    if (situation == "404")
        QVERIFY(!QFileInfo::exists(targets[at]));
    QCOMPARE(this->lines(), lines);
    QStringList names = entries(dir->path());
    QCOMPARE(names.size(), count - (situation == "404" ? 1 : 0));
    for (const QString& name : names)
        QVERIFY2(!SafeWrite::isTemporaryName(name), qPrintable(name));
}

// A batch keeps several transfers going: the first answer is held by the
// server until the last request the batch may have in flight has come in,
// which a batch fetching one file at a time would never send.
void TestEngineDownload::batchRunsTransfersSideBySide()
{
    constexpr int count = 7;
    auto content = [](int i) { return "ID3" + QByteArray::number(i).repeated(30000 + i); };
    auto source = [](int i) { return QString("/media/%1.mp3").arg(i); };
    for (int i = 0; i < count; ++i)
        fake->addFile(source(i), content(i));
    Response held = Response::withStatus(200, content(0));
    held.header("Content-Type", "audio/mpeg");
    held.heldUntil = source(Engine::Batch::inFlight - 1);
    fake->script(source(0), { held });
    // A retry in the middle: its wait and its log line come in turn.
    fake->script(source(3), { Response::withStatus(503) });

    QList<int> order;
    {
        Engine::Batch batch(*engine, stop);
        for (int i = 0; i < count; ++i) {
            const QString target = dir->filePath(QString("%1.mp3").arg(i));
            auto report = [&, i, target](const DownloadOutcome& o) {
                QCOMPARE(o, DownloadOutcome::done());
                QCOMPARE(readAll(target), content(i));
                order << i;
            };
            QVERIFY(batch.download(fake->url(source(i)), target, "tok", report, 3, Engine::Expect::audio));
        }
        QVERIFY(batch.finish());
    }
    QCOMPARE(order, QList<int>({ 0, 1, 2, 3, 4, 5, 6 }));
    QCOMPARE(fake->count(source(3)), 2);
    QCOMPARE(lines(), QStringList { "HTTP 503; retrying in 1s" });
    QCOMPARE(entries(dir->path()).size(), count);
}

// A stop with transfers in flight ends each of them as stopped, in order,
// and those waiting their turn too: no file takes its name, no temporary
// stays, and nothing more is requested.
void TestEngineDownload::batchStopCutsEveryTransferInFlight()
{
    Response slow;
    slow.generatedSize = 4 * 1024 * 1024;
    slow.chunkDelayMs = 100; // minutes for a whole file
    constexpr int taken = Engine::Batch::inFlight + Engine::Batch::queued;
    constexpr int count = taken + 2;
    auto source = [](int i) { return QString("/media/%1.mp3").arg(i); };
    for (int i = 0; i < count; ++i)
        fake->script(source(i), { slow });

    QList<DownloadOutcome> outcomes;
    bool answered = true;
    auto run = OnThread([&] {
        Engine::Batch batch(*engine, stop);
        for (int i = 0; i < count && answered; ++i)
            answered = batch.download(fake->url(source(i)), dir->filePath(QString("%1.mp3").arg(i)), "tok",
                                      [&](const DownloadOutcome& o) { outcomes << o; });
        return batch.finish();
    });
    // Every transfer the batch may run is under way, its body flowing.
    const auto flowing = [&] {
        int growing = 0;
        for (const QString& name : entries(dir->path()))
            growing += SafeWrite::isTemporaryName(name) && QFileInfo(dir->filePath(name)).size() > 0;
        return growing == Engine::Batch::inFlight;
    };
    QTRY_VERIFY_WITH_TIMEOUT(flowing(), 30000);
    stop.stop();
    QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), 30000);
    QVERIFY(!run.result());
    QVERIFY(!answered);
    QCOMPARE(outcomes, QList<DownloadOutcome>(taken + 1, DownloadOutcome::stop()));
    QCOMPARE(entries(dir->path()), QStringList {});
    for (int i = 0; i < count; ++i)
        QCOMPARE(fake->count(source(i)), i < Engine::Batch::inFlight ? 1 : 0);
}

// Files land in the order they were asked for, also across a stop: the
// first transfer hangs and is stopped, the second is already whole in its
// temporary, and still never takes its name.
void TestEngineDownload::batchPlacesNothingAfterAStoppedFile()
{
    const QByteArray second = "ID3" + QByteArray("2").repeated(5000);
    fake->addFile("/media/2.mp3", second);
    Response hanging = Response::withStatus(200, "ID3" + QByteArray("1").repeated(5000));
    hanging.heldUntil = "/never";
    fake->script("/media/1.mp3", { hanging });

    QList<DownloadOutcome> outcomes;
    auto run = OnThread([&] {
        Engine::Batch batch(*engine, stop);
        for (const char* name : { "1", "2" })
            batch.download(fake->url(QString("/media/%1.mp3").arg(name)), dir->filePath(QString("%1.mp3").arg(name)),
                           "tok", [&](const DownloadOutcome& o) { outcomes << o; }, 3, Engine::Expect::audio);
        return batch.finish();
    });
    // The second file's bytes are all in, waiting behind the first.
    const auto secondWhole = [&] {
        for (const QString& name : entries(dir->path()))
            if (SafeWrite::isTemporaryName(name) && QFileInfo(dir->filePath(name)).size() == second.size())
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(fake->count("/media/1.mp3") == 1 && secondWhole(), 30000);
    stop.stop();
    QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), 30000);
    QVERIFY(!run.result());
    QCOMPARE(outcomes, QList<DownloadOutcome>(2, DownloadOutcome::stop()));
    QCOMPARE(entries(dir->path()), QStringList {});
}

// The downloads asked for beyond those in flight start as soon as a transfer
// ends, not once the batch's thread has settled the oldest: the first answer
// is held by the server until the last download's request has come in.
void TestEngineDownload::batchStartsWaitingTransfersOnItsOwn()
{
    constexpr int count = Engine::Batch::inFlight + Engine::Batch::queued;
    auto content = [](int i) { return "ID3" + QByteArray::number(i % 10).repeated(20000 + i); };
    auto source = [](int i) { return QString("/media/%1.mp3").arg(i); };
    for (int i = 0; i < count; ++i)
        fake->addFile(source(i), content(i));
    Response held = Response::withStatus(200, content(0));
    held.header("Content-Type", "audio/mpeg");
    held.heldUntil = source(count - 1);
    fake->script(source(0), { held });

    QList<int> order;
    auto run = OnThread([&] {
        Engine::Batch batch(*engine, stop);
        for (int i = 0; i < count; ++i)
            batch.download(fake->url(source(i)), dir->filePath(QString("%1.mp3").arg(i)), "tok",
                           [&order, i](const DownloadOutcome& o) {
                               if (o == DownloadOutcome::done())
                                   order << i;
                           },
                           3, Engine::Expect::audio);
        return batch.finish();
    });
    // Whatever happens, the run ends before the test does.
    const auto ended = qScopeGuard([&] {
        stop.stop();
        run.waitForFinished();
    });
    QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), 30000);
    QVERIFY(run.result());
    QList<int> all;
    for (int i = 0; i < count; ++i) {
        all << i;
        QCOMPARE(readAll(dir->filePath(QString("%1.mp3").arg(i))), content(i));
        QCOMPARE(fake->count(source(i)), 1);
    }
    QCOMPARE(order, all);
    QCOMPARE(lines(), QStringList {});
}

// A transfer waiting its turn is not timed while it waits: the ones in
// flight take several times the inactivity time-out (each piece well within
// it), and the ones behind them still come through at their first attempt.
void TestEngineDownload::batchTimesATransferFromItsStart()
{
    engine->requestTimeoutMs = 2000;
    constexpr int count = Engine::Batch::inFlight * 2;
    auto source = [](int i) { return QString("/media/%1.mp3").arg(i); };
    Response slow;
    slow.generatedSize = 20 * 16 * 1024;
    slow.chunkDelayMs = 200; // four seconds a file, a piece every 200 ms
    for (int i = 0; i < count; ++i) {
        if (i < Engine::Batch::inFlight)
            fake->script(source(i), { slow });
        fake->addGeneratedFile(source(i), 16 * 1024, quint32(i));
    }

    QList<DownloadOutcome> outcomes;
    {
        Engine::Batch batch(*engine, stop);
        for (int i = 0; i < count; ++i)
            QVERIFY(batch.download(fake->url(source(i)), dir->filePath(QString("%1.mp3").arg(i)), "tok",
                                   [&outcomes](const DownloadOutcome& o) { outcomes << o; }));
        QVERIFY(batch.finish());
    }
    QCOMPARE(outcomes, QList<DownloadOutcome>(count, DownloadOutcome::done()));
    for (int i = 0; i < count; ++i)
        QCOMPARE(fake->count(source(i)), 1);
    QCOMPARE(lines(), QStringList {});
}
