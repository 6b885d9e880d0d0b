// The pane-side run host: reports and the end arrive on the main thread in the
// order the job made them, a stop reaches the job's token, a failure arrives
// as the exception the job threw, and a host that goes away mid-run stops the
// job, waits for it, and delivers nothing after.
#include "support/Gate.h"
#include "support/TestMain.h"
#include "ui/RunHost.h"

#include <QDeadlineTimer>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

namespace {

constexpr int longWait = 60000;

struct NotAnException {
    int code = 0;
};

} // namespace

class TestRunHost : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reportsThenEndInOrder_data()
    {
        QTest::addColumn<int>("reports");
        QTest::newRow("none") << 0;
        QTest::newRow("one") << 1;
        QTest::newRow("many") << 2000;
    }
    void reportsThenEndInOrder()
    {
        QFETCH(int, reports);
        RunHost host;
        QSignalSpy idle(&host, &RunHost::idle);
        QList<int> seen;
        bool allOnMain = true;
        QThread* main = QThread::currentThread();
        int result = -1;
        QThread* worker = nullptr;
        host.start(
            [&, reports](const RunHost::Run& run) {
                worker = QThread::currentThread();
                for (int i = 0; i < reports; ++i)
                    run.post([&, i] {
                        seen << i;
                        allOnMain = allOnMain && QThread::currentThread() == main;
                    });
                return reports * 10;
            },
            [&](int value) {
                allOnMain = allOnMain && QThread::currentThread() == main;
                result = value;
                seen << -1;
            });
        QVERIFY(host.isRunning());
        QVERIFY(idle.wait(longWait));
        QVERIFY(!host.isRunning());
        QVERIFY(worker && worker != main);
        QVERIFY(allOnMain);
        QCOMPARE(result, reports * 10);
        QList<int> expected;
        for (int i = 0; i < reports; ++i)
            expected << i;
        expected << -1; // the end comes after every report
        QCOMPARE(seen, expected);
    }

    // Two runs at once keep their own order and their own ends.
    void twoRunsKeepTheirOwnOrder()
    {
        RunHost host;
        QSignalSpy idle(&host, &RunHost::idle);
        QList<int> first, second;
        int ends = 0;
        const auto job = [](QList<int>* into) {
            return [into](const RunHost::Run& run) {
                for (int i = 0; i < 500; ++i)
                    run.post([into, i] { *into << i; });
            };
        };
        host.start(job(&first), [&] { ++ends; QCOMPARE(first.size(), 500); });
        host.start(job(&second), [&] { ++ends; QCOMPARE(second.size(), 500); });
        QVERIFY(idle.wait(longWait));
        QCOMPARE(ends, 2);
        for (const QList<int>* list : {&first, &second})
            for (int i = 0; i < list->size(); ++i)
                QCOMPARE(list->at(i), i);
    }

    // The host's stop reaches the job through the run's token, whether the
    // host made it or the pane handed in one it made before (an engine object
    // that holds it); the job then waits on the pane's copy alone.
    void stopReachesTheJob_data()
    {
        QTest::addColumn<bool>("panesToken");
        QTest::newRow("the host's token") << false;
        QTest::newRow("the pane's token") << true;
    }
    void stopReachesTheJob()
    {
        QFETCH(bool, panesToken);
        RunHost host;
        QSignalSpy idle(&host, &RunHost::idle);
        auto gate = std::make_shared<Gate>();
        const auto letGo = qScopeGuard([gate] { gate->release(); });
        std::optional<bool> ended;
        const StopToken made;
        host.start(
            [gate, made, panesToken](const RunHost::Run& run) {
                gate->pass();
                return (panesToken ? made : run.stop()).wait(longWait); // true only when stopped
            },
            [&](bool stopped) { ended = stopped; }, {}, panesToken ? made : StopToken());
        QTRY_COMPARE_WITH_TIMEOUT(gate->arrivals.load(), 1, longWait);
        gate->release();
        host.stop();
        QVERIFY(idle.wait(longWait));
        QCOMPARE(ended, std::optional<bool>(true)); // a stopped run still reports its end
    }

    void failureArrivesAsThrown_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("std exception") << 0 << "disk full";
        QTest::newRow("other type") << 1 << "code 7";
    }
    void failureArrivesAsThrown()
    {
        QFETCH(int, kind);
        QFETCH(QString, expected);
        RunHost host;
        QSignalSpy idle(&host, &RunHost::idle);
        QStringList seen;
        bool done = false;
        host.start(
            [kind](const RunHost::Run& run) -> int {
                run.post([] {});
                if (kind == 0)
                    throw std::runtime_error("disk full");
                throw NotAnException { 7 };
            },
            [&](int) { done = true; },
            [&](std::exception_ptr failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    seen << QString::fromUtf8(e.what());
                } catch (const NotAnException& e) {
                    seen << QStringLiteral("code %1").arg(e.code);
                }
            });
        QVERIFY(idle.wait(longWait));
        QVERIFY(!done);
        QCOMPARE(seen, QStringList { expected });
    }

    // Abandoned, a run's reports and end are dropped; a run started after is
    // delivered as usual.
    void abandonDropsWhatIsLeft()
    {
        RunHost host;
        QSignalSpy idle(&host, &RunHost::idle);
        auto gate = std::make_shared<Gate>();
        const auto letGo = qScopeGuard([gate] { gate->release(); });
        int oldReports = 0;
        bool oldEnded = false;
        auto sawStop = std::make_shared<std::atomic<bool>>(false);
        host.start(
            [gate, sawStop, &oldReports](const RunHost::Run& run) {
                gate->pass();
                sawStop->store(run.stop().isStopped());
                run.post([&oldReports] { ++oldReports; });
            },
            [&] { oldEnded = true; });
        QTRY_COMPARE_WITH_TIMEOUT(gate->arrivals.load(), 1, longWait);
        host.abandon();
        bool newEnded = false;
        host.start([](const RunHost::Run&) { return 1; }, [&](int) { newEnded = true; });
        gate->release();
        QVERIFY(idle.wait(longWait));
        QVERIFY(sawStop->load());
        QVERIFY(newEnded);
        QCOMPARE(oldReports, 0);
        QVERIFY(!oldEnded);
    }

    // Reports a plain run has queued but the loop has not yet delivered are
    // dropped by abandon(), as is its end, whether the job is still going or
    // has already returned when the host abandons it.
    void abandonDropsQueuedReports_data()
    {
        QTest::addColumn<bool>("jobWaitsForStop");
        QTest::newRow("job still running") << true;
        QTest::newRow("job already returned") << false;
    }
    void abandonDropsQueuedReports()
    {
        QFETCH(bool, jobWaitsForStop);
        constexpr int reports = 20;
        RunHost host;
        QSignalSpy idle(&host, &RunHost::idle);
        auto delivered = std::make_shared<int>(0);
        auto ended = std::make_shared<bool>(false);
        auto allPosted = std::make_shared<QSemaphore>();
        host.start(
            [delivered, allPosted, jobWaitsForStop](const RunHost::Run& run) {
                for (int i = 0; i < reports; ++i)
                    run.post([delivered] { ++*delivered; });
                allPosted->release();
                if (jobWaitsForStop)
                    run.stop().wait(longWait);
            },
            [ended] { *ended = true; });
        // Blocks without turning the loop: every report is queued, none delivered.
        QVERIFY(allPosted->tryAcquire(1, longWait));
        QCOMPARE(*delivered, 0);
        host.abandon();
        QVERIFY(idle.wait(longWait)); // the worker is let go all the same
        QCoreApplication::sendPostedEvents();
        QCOMPARE(*delivered, 0);
        QVERIFY(!*ended);
        QVERIFY(!host.isRunning());
    }

    // A paced run hands over one report per turn of the event loop, in
    // order, its end after the last; abandoned part-way, it hands over
    // nothing more, its end included. Every report is queued before the
    // first turn, so a host that delivers all it holds at once fails here.
    void pacedRunDeliversOnePerTurn_data()
    {
        QTest::addColumn<int>("abandonAfter"); // reports seen before abandon(); -1: never
        QTest::newRow("all of them") << -1;
        QTest::newRow("abandoned part-way") << 3;
        QTest::newRow("abandoned before the first") << 0;
    }
    void pacedRunDeliversOnePerTurn()
    {
        QFETCH(int, abandonAfter);
        constexpr int reports = 50;
        RunHost host;
        QSignalSpy idle(&host, &RunHost::idle);
        QList<int> seen;
        auto allPosted = std::make_shared<QSemaphore>();
        host.startPaced(
            [&seen, allPosted](const RunHost::Run& run) {
                for (int i = 0; i < reports; ++i)
                    run.post([&seen, i] { seen << i; });
                allPosted->release();
            },
            [&seen] { seen << -1; });
        QVERIFY(allPosted->tryAcquire(1, longWait)); // blocks without turning the loop

        int mostInOneTurn = 0;
        int turns = 0;
        const QDeadlineTimer deadline(longWait);
        while (!seen.contains(-1) && !deadline.hasExpired()) {
            if (seen.size() == abandonAfter) {
                host.abandon();
                break;
            }
            const qsizetype before = seen.size();
            QCoreApplication::processEvents();
            mostInOneTurn = std::max(mostInOneTurn, int(seen.size() - before));
            ++turns;
        }
        QCOMPARE(mostInOneTurn, abandonAfter == 0 ? 0 : 1);

        QList<int> expected;
        if (abandonAfter < 0) {
            QCOMPARE(idle.count(), 1); // the end let the worker go
            for (int i = 0; i < reports; ++i)
                expected << i;
            expected << -1;
            QVERIFY(turns >= reports + 1);
        } else {
            QVERIFY(idle.wait(longWait)); // the worker is let go all the same
            for (int i = 0; i < abandonAfter; ++i)
                expected << i;
        }
        QCOMPARE(seen, expected);
        QVERIFY(!host.isRunning());
    }

    // The host going away mid-run raises the stop, waits for the worker and
    // delivers nothing more, though the job goes on posting after the stop.
    void destroyedWhileRunning()
    {
        auto host = std::make_unique<RunHost>();
        auto gate = std::make_shared<Gate>();
        const auto letGo = qScopeGuard([gate] { gate->release(); });
        auto delivered = std::make_shared<int>(0);
        auto ended = std::make_shared<bool>(false);
        auto workerDone = std::make_shared<std::atomic<bool>>(false);
        auto stoppedSeen = std::make_shared<std::atomic<bool>>(false);
        host->start(
            [gate, delivered, workerDone, stoppedSeen](const RunHost::Run& run) {
                run.post([delivered] { ++*delivered; });
                gate->pass();
                stoppedSeen->store(run.stop().wait(longWait));
                for (int i = 0; i < 100; ++i)
                    run.post([delivered] { ++*delivered; });
                workerDone->store(true);
            },
            [ended] { *ended = true; });
        QTRY_COMPARE_WITH_TIMEOUT(gate->arrivals.load(), 1, longWait);
        QTRY_COMPARE_WITH_TIMEOUT(*delivered, 1, longWait); // the report posted before the gate
        gate->release();
        host.reset(); // stops the job and waits for it
        QVERIFY(workerDone->load());
        QVERIFY(stoppedSeen->load());
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(*delivered, 1); // none of the reports posted after the stop
        QVERIFY(!*ended);
    }
};

VELORAN_TEST_MAIN(TestRunHost)
#include "tst_runhost.moc"
