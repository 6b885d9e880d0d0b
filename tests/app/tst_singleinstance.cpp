// One running Veloran per user, with the real program started twice (and
// more): a later launch hands over to the running one and ends, the running
// one hears of it, launches at the same moment leave one running, and a lock
// left by a process that was killed is taken over. A holder too busy to
// answer for a while still hears a launch once.
#include "app/SingleInstance.h"
#include "fakes/FakeService.h"
#include "support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>

namespace {

const QByteArray asked = "A second launch asked for this window.";

// One launch of the program with its standard error kept.
struct Launch {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QByteArray err;

    QByteArray errors()
    {
        err += process->readAllStandardError();
        return err;
    }
    bool running() const { return process->state() == QProcess::Running; }
};

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    QList<std::shared_ptr<Launch>> launches;

    static QString runtime() { return qEnvironmentVariable("XDG_RUNTIME_DIR"); }
    static QString lockPath() { return runtime() + "/veloran.lock"; }
    static QString socketPath() { return runtime() + "/veloran.socket"; }

    // The process id a lock file names (its first line).
    static qint64 lockOwner()
    {
        QFile f(lockPath());
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        return f.readLine().trimmed().toLongLong();
    }

    std::shared_ptr<Launch> launch()
    {
        auto l = std::make_shared<Launch>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VELORAN_SERVICE_HOME", fake->url("/home"));
        env.insert("VELORAN_SITE_ORIGIN", fake->origin());
        env.insert("VELORAN_API_BASE", fake->origin());
        env.insert("VELORAN_MEDIA_BASE", fake->origin() + "/");
        env.insert("QT_LOGGING_RULES", "veloran.instance.info=true");
        l->process->setProcessEnvironment(env);
        l->process->setProgram(VELORAN_BINARY);
        l->process->start();
        launches << l;
        return l;
    }

    static void end(Launch& l)
    {
        if (l.running()) {
            l.process->kill();
            l.process->waitForFinished(60000);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        fake = std::make_unique<FakeService>();
        fake->routePrefix("/", [](const FakeService::Request&) {
            return std::optional(FakeService::Response::withStatus(200, "<html><body>home</body></html>").header("Content-Type", "text/html"));
        });
    }

    void cleanup()
    {
        for (const auto& l : std::as_const(launches))
            end(*l);
        launches.clear();
        QFile::remove(lockPath());
        QFile::remove(socketPath());
    }

    void aSecondLaunchHandsOver_data()
    {
        QTest::addColumn<bool>("atOnce");
        QTest::newRow("once the first is up") << false;
        QTest::newRow("at the same moment") << true;
    }

    void aSecondLaunchHandsOver()
    {
        QFETCH(bool, atOnce);
        auto a = launch();
        QVERIFY2(a->process->waitForStarted(60000), qPrintable(a->process->errorString()));
        if (!atOnce)
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socketPath()) && lockOwner() == a->process->processId(), 90000);
        auto b = launch();
        QVERIFY(b->process->waitForStarted(60000));

        // One of the two ends, of itself and cleanly; the other goes on.
        QTRY_VERIFY_WITH_TIMEOUT(!a->running() || !b->running(), 90000);
        const std::shared_ptr<Launch> gone = a->running() ? b : a;
        const std::shared_ptr<Launch> kept = a->running() ? a : b;
        if (!atOnce)
            QCOMPARE(gone, b);
        QCOMPARE(gone->process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(gone->process->exitCode(), 0);
        QVERIFY(kept->running());
        QCOMPARE(lockOwner(), kept->process->processId());
        // The running one heard of it.
        QTRY_VERIFY_WITH_TIMEOUT(kept->errors().contains(asked), 60000);
        QCOMPARE(kept->errors().count(asked), 1);
        QVERIFY(!gone->errors().contains(asked));
    }

    void aBusyHolderHearsALaunchOnce()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        SingleInstance holder(folder.path());
        QCOMPARE(holder.claim(std::chrono::seconds(1)), SingleInstance::Claim::first);
        int heard = 0;
        holder.onActivate = [&heard] { ++heard; };

        std::atomic<int> claim { -1 };
        std::thread later([&folder, &claim] {
            SingleInstance second(folder.path());
            claim = int(second.claim(std::chrono::seconds(60)));
        });
        // The holder is busy (still starting, its event loop not yet running)
        // for longer than a launch once waited for an answer before asking
        // again.
        QThread::sleep(7);
        QTRY_VERIFY_WITH_TIMEOUT(claim >= 0, 60000);
        later.join();
        QCOMPARE(SingleInstance::Claim(claim.load()), SingleInstance::Claim::handedOver);
        // Whatever else reached the holder's socket meanwhile is read now.
        for (int turn = 0; turn < 20; ++turn)
            QCoreApplication::processEvents();
        QCOMPARE(heard, 1);
    }

    void aLockLeftByAKilledProcessIsTakenOver()
    {
        auto a = launch();
        QVERIFY(a->process->waitForStarted(60000));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socketPath()) && lockOwner() == a->process->processId(), 90000);
        a->process->kill(); // no chance to tidy up
        QVERIFY(a->process->waitForFinished(60000));
        QVERIFY(QFileInfo::exists(lockPath()));

        auto b = launch();
        QVERIFY(b->process->waitForStarted(60000));
        QTRY_VERIFY_WITH_TIMEOUT(lockOwner() == b->process->processId(), 90000);
        QVERIFY(b->running());

        // And it answers the launch after it.
        auto c = launch();
        QVERIFY(c->process->waitForFinished(90000));
        QCOMPARE(c->process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(c->process->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(b->errors().contains(asked), 60000);
        QVERIFY(b->running());
    }
};

VELORAN_TEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
