// The library watcher against the loopback fake: its stored interval, marking
// the library when it is switched on, new clips handed over and remembered,
// a pipeline that processes none of them, incomplete listings, a downloader
// export, overlapping checks, an interval change, its status line on a
// clock of the test's own, a check stopped by its run's token, and quitting
// while it checks or waits.
#include "support/TestMain.h"

#include "automation/Watcher.h"
#include "fakes/FakeService.h"
#include "platform/DesktopHook.h"
#include "platform/Settings.h"
#include "service/Session.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>
#include <mutex>

using Response = FakeService::Response;

class TestWatcher : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    // Kept only to read the recorded notices; the object itself was moved into
    // DesktopHook::install in initTestCase.
    RecordingDesktopHook* hook = nullptr;
    // Guards lines, because onLog can be called from the thread running a check while the test
    // thread reads through logged().
    std::mutex lock;
    QList<std::pair<QString, LogLevel>> lines;
    QList<QStringList> handedOver;   // the identifiers of every hand-over
    // A null pipeline makes the hand-over report every id it received as processed.
    std::function<QStringList(const QList<Clip>&)> pipeline; // what the hand-over answers
    // Fixed in init(); tests move it forward by hand to age the last check.
    QDateTime clock;

    // Replaces the fake's whole clip list with one clip per id, titled "Song <id>", in the order
    // given, so later listings return exactly these ids.
    void setLibrary(const QStringList& ids)
    {
        QList<QJsonObject> clips;
        for (const QString& id : ids)
            clips << FakeService::clip(id, "Song " + id);
        fake->setClips(clips);
    }

    // Builds a watcher wired for speed and observation. Interval minutes become seconds, page
    // pauses vanish and engine waits shrink to a hundredth. Log lines, hand-overs and notices all
    // go to this fixture's recorders.
    std::unique_ptr<Watcher> makeWatcher()
    {
        auto w = std::make_unique<Watcher>();
        // For example, an interval of 15 gives period() 15000, which storedIntervals compares
        // against.
        w->minute = std::chrono::milliseconds(1000); // an interval "minute" is a second here
        // The watcher reads time only through this, so "checked … ago" moves only when a test
        // advances clock.
        w->now = [this] { return clock; };
        w->engine().pagePauseMs = 0;
        w->engine().waitScale = 0.01;
        w->onLog = [this](const QString& m, LogLevel l) {
            std::lock_guard g(lock);
            lines.append({ m, l });
        };
        w->onNewTracks = [this](const QList<Clip>& clips, std::function<void(const QStringList&)> answer) {
            // Checks may run on pool threads, yet the hand-over must arrive on the main thread;
            // that is why settle() keeps the event loop turning instead of blocking.
            QVERIFY(QThread::currentThread() == qApp->thread());
            QStringList ids;
            for (const Clip& c : clips)
                ids << c.id;
            handedOver << ids;
            // The answer is given synchronously; with no pipeline set it echoes every id, which
            // the watcher treats as all processed.
            answer(pipeline ? pipeline(clips) : ids);
        };
        // Sends notices to the installed DesktopHook, which in these tests is the recording hook,
        // so hook->notices collects them.
        w->onNotice = [](const QString& title, const QString& body) { DesktopHook::notice(title, body); };
        return w;
    }

    // Waits for a check or an adoption, with the event loop going (the
    // hand-over runs on this thread).
    static void settle(const QFuture<void>& f) { QTRY_VERIFY_WITH_TIMEOUT(f.isFinished(), 90000); }

    // Matches message and level exactly, so a different level or wording does not count.
    bool logged(const QString& m, LogLevel l)
    {
        std::lock_guard g(lock);
        return lines.contains({ m, l });
    }
    // Counts every feed request, later pages included, unlike listings(), which counts only
    // first-page requests.
    int feedRequests() const { return fake->count(FakeService::feedPath()); }
    // Makes the next check hang: in the hand-over, which is never answered,
    // or in the library's reading, whose answer is long in coming (a check
    // stopped or torn down closes the request unanswered).
    void hangNextCheck(Watcher& w, bool inHandOver)
    {
        if (inHandOver) {
            // Replaces the hand-over on this watcher alone and drops the answer function, so the
            // check waits until its token stops it or the watcher is destroyed. Only the first id
            // is recorded, enough for waitUntilHanging to see one hand-over.
            w.onNewTracks = [this](const QList<Clip>& clips, std::function<void(const QStringList&)>) {
                handedOver << QStringList { clips.first().id }; // never answered
            };
        } else {
            // An empty listing held back 90 s, longer than any wait here, so the check is still
            // reading when a test stops or destroys it.
            Response late = Response::json(QByteArray("{\"clips\":[]}"));
            late.delayMs = 90000;
            fake->script(FakeService::feedPath(), 1, { late });
        }
    }
    // Waits until the check hangs where hangNextCheck() made it.
    void waitUntilHanging(bool inHandOver)
    {
        // Either one recorded hand-over or one feed request shows the check has reached its
        // hanging point.
        if (inHandOver)
            QTRY_COMPARE_WITH_TIMEOUT(handedOver.size(), 1, 30000);
        else
            QTRY_COMPARE_WITH_TIMEOUT(feedRequests(), 1, 30000);
    }
    // Listings begun: requests for the feed's first page.
    int listings() const { return fake->feedListings(); }
    // Turns an id list into a set, so comparisons with Watcher::seen() ignore order and
    // duplicates.
    static QSet<QString> set(const QStringList& ids) { return QSet<QString>(ids.cbegin(), ids.cend()); }

private Q_SLOTS:
    // One fake serves every test. The environment variables point the service base and domain at
    // its loopback origin before any session sends a request.
    void initTestCase()
    {
        fake = std::make_unique<FakeService>();
        qputenv("VELORAN_API_BASE", fake->origin().toUtf8());
        qputenv("VELORAN_SERVICE_DOMAIN", "127.0.0.1");
        auto recording = std::make_unique<RecordingDesktopHook>();
        hook = recording.get();
        DesktopHook::install(std::move(recording));
    }

    // After this the hook pointer must not be used.
    void cleanupTestCase() { DesktopHook::install(nullptr); }

    // Removing the watcher's three settings restores the defaults: off, the default interval and
    // nothing seen. The signed-in token, a cleared export flag and a three-clip library on one
    // 20-clip page give each test the same start.
    void init()
    {
        for (const QString& key : { Watcher::enabledKey, Watcher::intervalKey, Watcher::seenKey })
            Settings::remove(key);
        Session::shared().setToken("tok");
        Session::shared().setDownloadInProgress(false);
        fake->clearLog();
        fake->setPageSize(20);
        setLibrary({ "a", "b", "c" });
        lines.clear();
        handedOver.clear();
        hook->notices.clear();
        pipeline = nullptr;
        clock = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    }

    void storedIntervals_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("minutes");
        // Rows are a stored value and the interval expected back. For example, 3 is raised to the
        // minimum 5, while an absent value, text or a fraction falls back to 15.
        QTest::newRow("absent") << QVariant() << 15;
        QTest::newRow("3 reads as 5") << QVariant(3) << 5;
        QTest::newRow("45, set by hand, is kept") << QVariant(45) << 45;
        QTest::newRow("not a number") << QVariant("x") << 15;
        QTest::newRow("a fraction") << QVariant("7.5") << 15;
    }

    void storedIntervals()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, minutes);
        // An invalid QVariant leaves the key removed by init().
        if (stored.isValid())
            Settings::setValue(Watcher::intervalKey, stored);
        QCOMPARE(Watcher::intervalMinutes(), minutes);
        // The timer fires at that interval.
        Session::shared().setToken({});
        auto w = makeWatcher();
        w->start();
        // start() both arms the timer and stores the enabled flag; stop() undoes both.
        QCOMPARE(w->period(), minutes * 1000);
        QVERIFY(Watcher::isEnabled());
        w->stop();
        QCOMPARE(w->period(), 0);
        QVERIFY(!Watcher::isEnabled());
    }

    void storingUnderTheMinimumStoresIt()
    {
        // Setting 2 stores 5, the clamped value, not the number passed in; the default 0 would
        // expose a missing key.
        Watcher::setIntervalMinutes(2);
        QCOMPARE(Settings::integer(Watcher::intervalKey, 0), 5);
        Watcher::setIntervalMinutes(60);
        QCOMPARE(Settings::integer(Watcher::intervalKey, 0), 60);
    }

    void switchingOnMarksTheLibrary()
    {
        auto w = makeWatcher();
        // Adoption marks every current id as seen without handing any over and without setting
        // lastCheck.
        settle(w->adoptNow());
        QCOMPARE(Watcher::seen(), set({ "a", "b", "c" }));
        QVERIFY(logged("3 existing track(s) marked as already handled. From now on only new ones are picked up.", LogLevel::success));
        QVERIFY(!w->lastCheck()); // an adoption is not a check
        // The first check finds nothing new.
        settle(w->checkNow());
        QCOMPARE(w->lastResult(), QString("no new tracks"));
        QVERIFY(handedOver.isEmpty());
        QVERIFY(hook->notices.isEmpty());
    }

    void switchingOnWithoutASessionMarksNothing()
    {
        Session::shared().setToken({});
        auto w = makeWatcher();
        // Without a session, adoption fails before any request, so the library stays unmarked.
        QVERIFY(!w->adoptCurrentLibrary({}, StopToken()));
        QVERIFY(Watcher::seen().isEmpty());
        QCOMPARE(feedRequests(), 0);
        settle(w->checkNow());
        QCOMPARE(w->lastResult(), QString("waiting for a Suno session"));
        QVERIFY(!w->lastCheck());
        // Signed in, every track is new.
        Session::shared().setToken("tok");
        // With nothing marked seen, all three clips count as new and go over in a single
        // hand-over.
        settle(w->checkNow());
        QTRY_COMPARE_WITH_TIMEOUT(handedOver.size(), 1, 30000);
        QCOMPARE(handedOver.first(), QStringList({ "a", "b", "c" }));
    }

    void aSessionArrivingWhileWaitingChecksAtOnce()
    {
        Session::shared().setToken({});
        Watcher::setSeen(set({ "a", "b" }));
        auto w = makeWatcher();
        // Without a token, the first check leaves the watcher waiting for a session.
        w->start();
        QTRY_COMPARE_WITH_TIMEOUT(w->lastResult(), QString("waiting for a Suno session"), 30000);
        w->waitForWorker();
        QCOMPARE(w->summary(), QString("waiting for a Suno session"));
        Session::shared().setToken("tok");
        // While the watcher waits, a session change triggers a check at once instead of at the
        // next tick, so only c, the one unseen clip, is handed over.
        w->sessionChanged();
        QTRY_COMPARE_WITH_TIMEOUT(handedOver, QList<QStringList>({ { "c" } }), 30000);
        w->waitForWorker();
        // Not waiting any more: a new session alone lists nothing.
        fake->clearLog();
        // Once the watcher is no longer waiting, a session change triggers nothing, which the zero
        // feed count proves.
        w->sessionChanged();
        w->waitForWorker();
        QCOMPARE(feedRequests(), 0);
        w->stop();
    }

    void aNewClipIsHandedOverAndRemembered()
    {
        // With a and b already seen, the listing of a, b and c yields c alone.
        Watcher::setSeen(set({ "a", "b" }));
        auto w = makeWatcher();
        settle(w->checkNow());
        QCOMPARE(handedOver, QList<QStringList>({ { "c" } }));
        QVERIFY(logged("1 new track(s) found.", LogLevel::success));
        QCOMPARE(w->lastResult(), QString("1 new track(s) processed"));
        QCOMPARE(Watcher::seen(), set({ "a", "b", "c" }));
        QTRY_COMPARE_WITH_TIMEOUT(hook->notices.size(), 1, 30000);
        // One desktop notice carries the same text as lastResult().
        QCOMPARE(hook->notices.first(), std::pair(QString("Veloran"), QString("1 new track(s) processed")));
        // The request asked for the whole library with the session's token.
        QCOMPARE(fake->requests(FakeService::feedPath()).first().header("authorization"), QByteArray("Bearer tok"));
    }

    void thePipelineProcessesSomeOrNone_data()
    {
        QTest::addColumn<QStringList>("answer");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("seenAfter");
        // Rows give the pipeline's answer, the expected result and the seen set after. For
        // example, "one failed" answers a and c out of three, giving "2 of 3", and only a and c
        // are added to old.
        QTest::newRow("a run going: none") << QStringList() << "0 of 3 processed — the rest will be retried" << QStringList({ "old" });
        QTest::newRow("one failed") << QStringList({ "a", "c" }) << "2 of 3 processed — the rest will be retried"
                                    << QStringList({ "old", "a", "c" });
        QTest::newRow("all") << QStringList({ "a", "b", "c" }) << "3 new track(s) processed" << QStringList({ "old", "a", "b", "c" });
    }

    void thePipelineProcessesSomeOrNone()
    {
        QFETCH(QStringList, answer);
        QFETCH(QString, result);
        QFETCH(QStringList, seenAfter);
        Watcher::setSeen(set({ "old" }));
        // The answer ignores the clips it receives, so the watcher must cope with any subset,
        // including none.
        pipeline = [answer](const QList<Clip>&) { return answer; };
        auto w = makeWatcher();
        settle(w->checkNow());
        QCOMPARE(w->lastResult(), result);
        QCOMPARE(Watcher::seen(), set(seenAfter));
        QTRY_COMPARE_WITH_TIMEOUT(hook->notices.size(), 1, 30000);
        QCOMPARE(hook->notices.first().second, result);
        // What was not processed comes up again.
        handedOver.clear();
        pipeline = nullptr;
        settle(w->checkNow());
        // Builds the expected second hand-over: the unprocessed ids in library order, or no
        // hand-over at all when everything was processed.
        QStringList rest;
        for (const char* id : { "a", "b", "c" })
            if (!answer.contains(id))
                rest << id;
        QCOMPARE(handedOver, rest.isEmpty() ? QList<QStringList>() : QList<QStringList>({ rest }));
    }

    void anIncompleteListingMarksNothing()
    {
        // A page size of 2 splits the three clips across two pages, so a failure can strike after
        // part of the library is read.
        fake->setPageSize(2);
        auto w = makeWatcher();
        QList<Response> failures;
        // One 500 response per allowed page attempt, so the engine's retries run out.
        for (int i = 0; i < w->engine().maxPageAttempts; ++i)
            failures << Response::withStatus(500);
        fake->script(FakeService::feedPath(), 2, failures);
        settle(w->checkNow());
        QCOMPARE(w->lastResult(), QString("Suno returned only part of the library; skipping this check"));
        QVERIFY(logged(w->lastResult(), LogLevel::error));
        QVERIFY(handedOver.isEmpty());
        QVERIFY(Watcher::seen().isEmpty());
        // A failed listing still counts as a check and sets lastCheck, unlike an adoption.
        QVERIFY(w->lastCheck().has_value());
        // An adoption of a partial library marks nothing either.
        fake->script(FakeService::feedPath(), 2, failures);
        settle(w->adoptNow());
        QVERIFY(logged("Could not read the whole library, so nothing was marked as seen. Try again in a moment.", LogLevel::error));
        QVERIFY(Watcher::seen().isEmpty());
    }

    void aFailedReadIsReported()
    {
        // A 401 on the first request ends the check with an error result prefixed "check failed: "
        // and leaves seen empty.
        fake->script(FakeService::feedPath(), 1, { Response::withStatus(401) });
        auto w = makeWatcher();
        settle(w->checkNow());
        QVERIFY2(w->lastResult().startsWith("check failed: "), qPrintable(w->lastResult()));
        QVERIFY(logged(w->lastResult(), LogLevel::error));
        QVERIFY(Watcher::seen().isEmpty());
    }

    void aDownloaderExportLeavesEverythingAlone()
    {
        Watcher::setSeen(set({ "a" }));
        auto w = makeWatcher();
        // While an export is in progress, check() returns false before any request. It leaves
        // result, lastCheck and seen unchanged and never calls onStateChange.
        Session::shared().setDownloadInProgress(true);
        int changes = 0;
        w->onStateChange = [&] { ++changes; };
        QVERIFY(!w->check({}, StopToken()));
        QCOMPARE(w->lastResult(), QString("not started"));
        QVERIFY(!w->lastCheck());
        QCOMPARE(Watcher::seen(), set({ "a" }));
        QCOMPARE(feedRequests(), 0);
        QCOMPARE(changes, 0);
        // The summary reads "off" because init() removed the enabled flag.
        QCOMPARE(w->summary(), QString("off"));
        Session::shared().setDownloadInProgress(false);
    }

    void twoChecksAtOnceMakeOneListing()
    {
        // The first check holds its hand-over unanswered, so everything
        // below starts while it is still going.
        auto w = makeWatcher();
        std::function<void(const QStringList&)> pending;
        // The answer is stored instead of called, which keeps the first check open until pending()
        // runs.
        w->onNewTracks = [&](const QList<Clip>&, std::function<void(const QStringList&)> answer) { pending = answer; };
        QFuture<bool> first = QtConcurrent::run([&] { return w->check({}, StopToken()); });
        QTRY_VERIFY_WITH_TIMEOUT(bool(pending), 60000);
        QVERIFY(w->isChecking());
        // A second concurrent check is refused at once; so are a timer-style checkNow and an
        // adoption.
        QFuture<bool> second = QtConcurrent::run([&] { return w->check({}, StopToken()); });
        second.waitForFinished();
        QVERIFY(!second.result());
        w->checkNow(); // a timer tick meanwhile
        QVERIFY(!w->adoptCurrentLibrary({}, StopToken())); // and an adoption
        // Answering from the test thread lets the first check finish and mark all three clips
        // seen.
        pending({ "a", "b", "c" });
        QTRY_VERIFY_WITH_TIMEOUT(first.isFinished(), 60000);
        QVERIFY(first.result());
        w->waitForWorker();
        // The refused calls sent no request, so only the first check produced a listing.
        QCOMPARE(listings(), 1);
        QCOMPARE(Watcher::seen(), set({ "a", "b", "c" }));
    }

    void anIntervalChangeOnlyReschedules()
    {
        Watcher::setSeen(set({ "a", "b", "c" }));
        auto w = makeWatcher();
        w->start();
        QTRY_VERIFY_WITH_TIMEOUT(w->lastCheck().has_value(), 30000);
        w->waitForWorker();
        fake->clearLog();
        // c is new since: a re-adoption would mark it seen unfetched.
        setLibrary({ "a", "b", "c", "d" });
        Watcher::setIntervalMinutes(30);
        w->reschedule();
        QCOMPARE(w->period(), 30000);
        // Lets any work queued by reschedule() start, so a zero feed count proves none was queued.
        QCoreApplication::processEvents();
        w->waitForWorker();
        QCOMPARE(feedRequests(), 0);
        QCOMPARE(Watcher::seen(), set({ "a", "b", "c" }));
        // The next tick finds d.
        settle(w->checkNow());
        QCOMPARE(handedOver, QList<QStringList>({ { "d" } }));
        w->stop();
    }

    void theTimerChecksAgain()
    {
        // A 5000 ms timer; the first listing comes from start(), and a later tick must find n.
        Watcher::setIntervalMinutes(5); // five seconds here
        Watcher::setSeen(set({ "a", "b", "c" }));
        auto w = makeWatcher();
        w->start();
        QTRY_VERIFY_WITH_TIMEOUT(listings() >= 1, 30000);
        setLibrary({ "a", "b", "c", "n" });
        QTRY_COMPARE_WITH_TIMEOUT(handedOver, QList<QStringList>({ { "n" } }), 60000);
        w->stop();
    }

    void theStatusLine()
    {
        auto w = makeWatcher();
        QCOMPARE(w->summary(), QString("off"));
        Watcher::setEnabled(true);
        QCOMPARE(w->summary(), QString("starting…"));
        Watcher::setSeen(set({ "a", "b", "c" }));
        // A delayed listing containing only a, which is already seen, keeps the "checking now…"
        // state visible long enough and ends with "no new tracks".
        Response slow = Response::json(QJsonDocument(QJsonObject { { "clips", QJsonArray { FakeService::clip("a") } } }));
        slow.delayMs = 3000;
        fake->script(FakeService::feedPath(), 1, { slow });
        QStringList seenStates;
        std::mutex seenLock;
        // Records the summary at every state change; the lock is needed because changes can be
        // reported from the checking thread.
        w->onStateChange = [&] {
            std::lock_guard g(seenLock);
            seenStates << w->summary();
        };
        QFuture<void> f = w->checkNow();
        QTRY_COMPARE_WITH_TIMEOUT(w->summary(), QString("checking now…"), 30000);
        f.waitForFinished();
        QCOMPARE(w->summary(), QString("no new tracks · checked just now"));
        // For example, 59 s after the check still reads "just now", 90 s reads "1m ago" and 3690 s
        // reads "61m ago".
        clock = clock.addSecs(59);
        QCOMPARE(w->summary(), QString("no new tracks · checked just now"));
        clock = clock.addSecs(31);
        QCOMPARE(w->summary(), QString("no new tracks · checked 1m ago"));
        clock = clock.addSecs(60 * 60);
        QCOMPARE(w->summary(), QString("no new tracks · checked 61m ago"));
        std::lock_guard g(seenLock);
        QCOMPARE(seenStates.first(), QString("checking now…"));
        QCOMPARE(seenStates.last(), QString("no new tracks · checked just now"));
        Watcher::setEnabled(false);
    }

    // A check stops on its run's token alone, whether it is reading the
    // library or waiting for the pipeline's answer; the stop was that run's,
    // so the next check (a run of the watcher's host) goes through whole.
    void aStoppedCheckEndsAndTheNextOneRuns_data()
    {
        QTest::addColumn<bool>("inHandOver");
        QTest::addColumn<QString>("result");
        // Stopped while reading, the check counts as a partial listing; stopped in the hand-over,
        // as none of three processed.
        QTest::newRow("while the library is read") << false << "Suno returned only part of the library; skipping this check";
        QTest::newRow("while the pipeline has the new tracks") << true << "0 of 3 processed — the rest will be retried";
    }

    void aStoppedCheckEndsAndTheNextOneRuns()
    {
        QFETCH(bool, inHandOver);
        QFETCH(QString, result);
        auto w = makeWatcher();
        // Saved so the regular hand-over can be restored after hangNextCheck replaces it.
        const auto handOver = w->onNewTracks;
        hangNextCheck(*w, inHandOver);
        StopToken stop;
        // The lambda holds a copy of the token, and stopping the original ends the check, so
        // copies share their stop state.
        QFuture<bool> checking = QtConcurrent::run([&w, stop] { return w->check({}, stop); });
        waitUntilHanging(inHandOver);
        QVERIFY(w->isChecking());
        QElapsedTimer timer;
        timer.start();
        stop.stop();
        QTRY_VERIFY_WITH_TIMEOUT(checking.isFinished(), 30000);
        qInfo("the check ended %lld ms after the stop", timer.elapsed());
        // check() still returns true, since it ran; nothing is marked seen, and when stopped
        // during reading the fake records the request as dropped.
        QVERIFY(checking.result());
        QVERIFY(!w->isChecking());
        QCOMPARE(w->lastResult(), result);
        QVERIFY(Watcher::seen().isEmpty());
        if (!inHandOver)
            QTRY_COMPARE_WITH_TIMEOUT(fake->dropped(FakeService::feedPath()), 1, 30000);

        w->onNewTracks = handOver;
        handedOver.clear();
        // A fresh run with the regular hand-over is unaffected by the earlier stop and processes
        // all three clips.
        settle(w->checkNow());
        QCOMPARE(handedOver, QList<QStringList>({ { "a", "b", "c" } }));
        QCOMPARE(w->lastResult(), QString("3 new track(s) processed"));
        QCOMPARE(Watcher::seen(), set({ "a", "b", "c" }));
    }

    void quittingDuringACheckReturns_data()
    {
        QTest::addColumn<bool>("inHandOver");
        QTest::newRow("while the library is read") << false;
        QTest::newRow("while the pipeline has the new tracks") << true;
    }

    void quittingDuringACheckReturns()
    {
        QFETCH(bool, inHandOver);
        auto w = makeWatcher();
        hangNextCheck(*w, inHandOver);
        w->checkNow();
        waitUntilHanging(inHandOver);
        QVERIFY(w->isChecking());
        // Destroys the watcher while its check hangs; the test passes only if this returns.
        w.reset();
        // Back without the answer: the listing's request was closed unanswered
        // (the hand-over, never answered, is left behind).
        if (!inHandOver)
            QTRY_COMPARE_WITH_TIMEOUT(fake->dropped(FakeService::feedPath()), 1, 30000);
        // The interrupted check marked nothing.
        QVERIFY(Watcher::seen().isEmpty());
    }
};

VELORAN_TEST_MAIN(TestWatcher)
#include "tst_watcher.moc"
