// Every answer read whole from the network has a cap: a page of the library,
// a list of workspaces, the update feed, and a downloaded file. Against the
// loopback fake, an answer that never ends and one that announces more than
// the cap (and ends right after its headers) each fail with the cap's text,
// are not asked for again, never hold more than the cap, and leave nothing
// on disk.
#include "support/TestMain.h"

#include "service/EngineCheck.h"

#include "app/Updates.h"
#include "platform/NetworkBody.h"
#include "platform/Settings.h"

#include <QTemporaryDir>

#include <optional>

namespace {

using Response = FakeService::Response;

enum class Reader { feedPage, workspaces, updateFeed, download };

QString pathOf(Reader reader)
{
    switch (reader) {
    case Reader::feedPage: return FakeService::feedPath();
    case Reader::workspaces: return QStringLiteral("/api/project/me");
    case Reader::updateFeed: return QStringLiteral("/dist/latest.json");
    case Reader::download: return QStringLiteral("/media/a.mp3");
    }
    return {};
}

} // namespace

Q_DECLARE_METATYPE(Reader)

class TestBoundedReads : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void answersBeyondTheCap_data();
    void answersBeyondTheCap();

private:
    // Runs the reader against the fake; its failure text, or nothing when it
    // did not fail (or never ended).
    std::optional<QString> read(Reader reader);

    std::unique_ptr<FakeService> fake;
    std::unique_ptr<Engine> engine;
    EngineCheck::LogLines sink;
    StopToken stop;
    std::unique_ptr<QTemporaryDir> folder;
};

void TestBoundedReads::init()
{
    fake = std::make_unique<FakeService>();
    engine = EngineCheck::engineOn(*fake);
    sink.clear();
    sink.attach(*engine);
    stop = StopToken();
    folder = std::make_unique<QTemporaryDir>();
    qputenv("VELORAN_SITE_ORIGIN", fake->origin().toUtf8());
    Updates::overrideCurrent("1.2.0");
    NetworkBody::Capped::resetPeak();
}

void TestBoundedReads::cleanup()
{
    // The Engine's network thread ends before the fake it talks to.
    engine.reset();
    fake.reset();
    folder.reset();
    Updates::overrideCurrent({});
}

std::optional<QString> TestBoundedReads::read(Reader reader)
{
    switch (reader) {
    case Reader::feedPage: {
        const Engine::Listing listing = engine->fetchAllClips({}, "tok", stop, fake->feedURL());
        if (!listing.clips.isEmpty() || !listing.error)
            return std::nullopt;
        return listing.error->description;
    }
    case Reader::workspaces: {
        if (!engine->fetchWorkspaces("tok", stop).isEmpty())
            return std::nullopt;
        // No workspaces is no failure by itself: the log says why.
        const QString prefix = "The workspaces at " + fake->url(pathOf(reader)) + " were not read: ";
        for (const QString& line : sink.messages())
            if (line.startsWith(prefix))
                return line.mid(prefix.size());
        return std::nullopt;
    }
    case Reader::updateFeed: {
        std::optional<Updates::Answer> answer;
        Updates::check(true, [&answer](const Updates::Answer& a) { answer = a; });
        if (!QTest::qWaitFor([&answer] { return answer.has_value(); }, 60000) || answer->kind != Updates::Answer::couldNotReach)
            return std::nullopt;
        return answer->reason;
    }
    case Reader::download: {
        engine->maxFileMB = 2;
        const DownloadOutcome outcome = engine->downloadFile(fake->url(pathOf(reader)), folder->filePath("001 - A.mp3"), "tok", stop);
        if (outcome.kind != DownloadOutcome::failed)
            return std::nullopt;
        return outcome.reason;
    }
    }
    return std::nullopt;
}

void TestBoundedReads::answersBeyondTheCap_data()
{
    QTest::addColumn<Reader>("reader");
    QTest::addColumn<bool>("endless"); // else announced past the cap, and closed after the headers
    QTest::addColumn<int>("capMB");
    QTest::addColumn<bool>("inMemory"); // else streamed to a file

    const struct {
        const char* name;
        Reader reader;
        int capMB;
        bool inMemory;
    } readers[] = {
        { "library page", Reader::feedPage, Engine::maxAnswerMB, true },
        { "workspaces", Reader::workspaces, Engine::maxAnswerMB, true },
        { "update feed", Reader::updateFeed, Updates::feedCapMB, true },
        { "download", Reader::download, 2, false },
    };
    for (const auto& r : readers) {
        QTest::addRow("%s without an end", r.name) << r.reader << true << r.capMB << r.inMemory;
        QTest::addRow("%s announced past its cap", r.name) << r.reader << false << r.capMB << r.inMemory;
    }
}

void TestBoundedReads::answersBeyondTheCap()
{
    QFETCH(Reader, reader);
    QFETCH(bool, endless);
    QFETCH(int, capMB);
    QFETCH(bool, inMemory);
    const qint64 cap = qint64(capMB) * 1000000;
    const QString path = pathOf(reader);
    fake->script(path, { endless ? Response::endless() : Response::headersThenClose(200, cap + 1) });

    const std::optional<QString> failure = read(reader);
    QCOMPARE(failure.value_or("<no failure>"), QString("too large (more than %1 MB)").arg(capMB));
    // Not asked for again: it would come as large.
    QCOMPARE(fake->count(path), 1);
    // No more than the cap was ever held.
    QVERIFY2(NetworkBody::Capped::peakHeld() <= cap, qPrintable(QString::number(NetworkBody::Capped::peakHeld())));
    // What was read before the cap was held, and counted. How much that was
    // depends on how the bytes were handed over: a busy machine hands them
    // in larger pieces, and the piece that would cross the cap is refused
    // whole.
    if (inMemory && endless)
        QVERIFY(NetworkBody::Capped::peakHeld() > 0);
    if (endless) {
        // The reader hung up, and not before the cap was passed: it was the
        // cap that ended the read.
        QTRY_COMPARE_WITH_TIMEOUT(fake->leftMidAnswer(path).size(), 1, 30000);
        QVERIFY(fake->leftMidAnswer(path).first() > cap);
    }
    // Nothing on disk: no file, no temporary.
    QCOMPARE(EngineCheck::entries(folder->path()), QStringList {});
}

VELORAN_TEST_MAIN(TestBoundedReads)
#include "tst_boundedreads.moc"
