// The stop token every engine watches: a stop through any copy is seen by
// every thread polling its own copy, ends every wait on the token, and a
// reset clears it for every copy; the weaker stop (after the item in hand)
// ends no wait and throws nothing.
#include "support/TestMain.h"

#include "platform/StopToken.h"
#include "support/OnThread.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int longWait = 60000;

} // namespace

class TestStopToken : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Four pollers on threads of their own, each with its own copy, spin until
    // they see the stop (or give up after a minute, so a lost stop fails
    // rather than hangs); the stop comes through the owner's copy or through
    // a copy on yet another thread.
    void stopIsSeenByEveryThread_data()
    {
        QTest::addColumn<bool>("fromAnotherThread");
        QTest::newRow("owner's copy, this thread") << false;
        QTest::newRow("a copy on another thread") << true;
    }
    void stopIsSeenByEveryThread()
    {
        QFETCH(bool, fromAnotherThread);
        const StopToken owner;
        QVERIFY(!owner.isStopped());

        std::atomic<int> started { 0 };
        std::array<bool, 4> seen {};
        std::vector<std::thread> pollers;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            pollers.emplace_back([&started, &seen, i, copy = owner] {
                ++started;
                const QDeadlineTimer giveUp(longWait);
                while (!copy.isStopped() && !giveUp.hasExpired())
                    std::this_thread::yield();
                seen[i] = copy.isStopped();
            });
        }
        QTRY_VERIFY_WITH_TIMEOUT(started.load() == int(seen.size()), longWait);
        QVERIFY(!owner.isStopped());
        if (fromAnotherThread)
            std::thread([copy = owner] { copy.stop(); }).join();
        else
            owner.stop();
        QVERIFY(owner.isStopped());
        for (std::thread& poller : pollers)
            poller.join();
        for (bool s : seen)
            QVERIFY(s);
        owner.stop(); // a second stop changes nothing
        QVERIFY(owner.isStopped());
    }

    // A thread waiting on the token (for up to a minute) is let go by a stop
    // from this thread and says it was stopped; a waitFor() whose condition
    // comes true through notify() says it was not.
    void waitsEndAtTheStop_data()
    {
        QTest::addColumn<int>("kind"); // 0 wait(), 1 waitFor() until stopped, 2 waitFor() on notify()
        QTest::addColumn<bool>("stopped");
        QTest::newRow("wait") << 0 << true;
        QTest::newRow("waitFor until stopped") << 1 << true;
        QTest::newRow("waitFor, condition by notify") << 2 << false;
    }
    void waitsEndAtTheStop()
    {
        QFETCH(int, kind);
        QFETCH(bool, stopped);
        const StopToken token;
        bool done = false; // guarded by the token's lock
        std::atomic<bool> arrived { false };
        std::atomic<int> answer { -1 };
        std::thread waiter([&, copy = token] {
            arrived = true;
            switch (kind) {
            case 0:
                answer = copy.wait(longWait);
                break;
            case 1:
                answer = copy.waitFor([] { return false; });
                break;
            default:
                answer = copy.waitFor([&done] { return done; }, false);
                break;
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(arrived.load(), longWait);
        if (kind == 2)
            token.notify([&done] { done = true; });
        else
            token.stop();
        waiter.join();
        QCOMPARE(answer.load(), int(stopped));
        QCOMPARE(token.isStopped(), stopped);
    }

    // A reset through one copy clears the stop for every copy, and a wait
    // after it waits again.
    void resetClearsEveryCopy()
    {
        const StopToken owner;
        const StopToken copy = owner;
        copy.stop();
        QVERIFY(owner.isStopped());
        QVERIFY(owner.wait(longWait)); // stopped: returns at once
        owner.reset();
        QVERIFY(!copy.isStopped());
        QVERIFY(!copy.wait(1)); // not stopped: waits its time out
        StopToken other;
        other.stop();
        QVERIFY(!owner.isStopped()); // a token of its own shares nothing
    }

    // A wait lasts its time when nothing stops it (none at all for a time
    // of zero or less); once the token is stopped a wait of an hour answers
    // at once, and a stop wakes one that is under way (each on a thread of
    // its own, so a wait that does not see the stop fails here rather than
    // hangs).
    void waitLastsItsTimeUnlessStopped()
    {
        const StopToken token;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!token.wait(250));
        QVERIFY(timer.elapsed() >= 250);
        QVERIFY(!token.wait(0));
        QVERIFY(!token.wait(-5));

        token.stop();
        auto stopped = OnThread([token] { return token.wait(3600000); });
        QTRY_VERIFY_WITH_TIMEOUT(stopped.isFinished(), longWait);
        QVERIFY(stopped.result());
        token.reset();
        QVERIFY(!token.isStopped());

        auto waiting = OnThread([token] { return token.wait(3600000); });
        QTRY_VERIFY_WITH_TIMEOUT(waiting.isRunning() || waiting.isFinished(), longWait);
        QVERIFY(!waiting.isFinished());
        token.stop();
        QTRY_VERIFY_WITH_TIMEOUT(waiting.isFinished(), longWait);
        QVERIFY(waiting.result());
    }

    // The two strengths: stopAfterCurrent() ends a loop over items but not
    // the work in hand (no Stopped, no wait ended); stop() ends both. Reset
    // clears both; Stopped is no failure type and says "Stopped.".
    void twoStrengths_data()
    {
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("endsAfterCurrent");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("nothing") << "" << false << false;
        QTest::newRow("after the item in hand") << "after" << true << false;
        QTest::newRow("outright") << "now" << true << true;
        QTest::newRow("both") << "both" << true << true;
    }
    void twoStrengths()
    {
        QFETCH(QString, asked);
        QFETCH(bool, endsAfterCurrent);
        QFETCH(bool, stopped);
        const StopToken owner;
        const StopToken copy = owner;
        if (asked == "after" || asked == "both")
            copy.stopAfterCurrent();
        if (asked == "now" || asked == "both")
            copy.stop();
        QCOMPARE(owner.endsAfterCurrent(), endsAfterCurrent);
        QCOMPARE(owner.isStopped(), stopped);
        QCOMPARE(owner.wait(stopped ? longWait : 1), stopped);
        QString thrown;
        try {
            owner.throwIfStopped();
        } catch (const std::exception& e) {
            thrown = QString::fromUtf8(e.what()) + (dynamic_cast<const Stopped*>(&e) ? " (Stopped)" : "");
        }
        QCOMPARE(thrown, stopped ? QString("Stopped. (Stopped)") : QString());
        QCOMPARE(Stopped::text(), QString("Stopped."));
        owner.reset();
        QVERIFY(!copy.endsAfterCurrent());
        QVERIFY(!copy.isStopped());
    }
};

VELORAN_TEST_MAIN(TestStopToken)
#include "tst_stoptoken.moc"
