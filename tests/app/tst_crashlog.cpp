// Crash reports: masking, the file and its name, a real crash in a child
// process (an uncaught exception and a fatal signal), and the next-launch offer.
#include "support/TestMain.h"

#include "ui/Alerts.h"
#include "app/CrashLog.h"
#include "platform/DesktopHook.h"
#include "platform/Settings.h"
#include "service/Session.h"

#include <QProcess>
#include <QRegularExpression>

#include <csignal>
#include <stdexcept>

namespace {
const QString removed = "[removed: looked like a credential]";
const QString jwt = "eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dX";
}

class TestCrashLog : public QObject {
    Q_OBJECT
public:
    TestCrashLog()
    {
        // Started again by crashInChild(): crash the way the parent asked.
        const QByteArray mode = qgetenv("VELORAN_CRASH_CHILD");
        if (mode.isEmpty())
            return;
        Session::shared().setDestination(QUrl::fromLocalFile(TestEnv::home() + "/save"));
        CrashLog::installHandlers();
        if (mode == "throw")
            throw std::runtime_error(("upstream said Authorization: Bearer " + QString(40, 'A') + " and " + jwt).toStdString());
        std::raise(SIGSEGV);
    }

private Q_SLOTS:
    void redact_data();
    void redact();
    void writeNamesAndFillsTheFile();
    void crashInChild_data();
    void crashInChild();
    void offerOnNextLaunch();
};

void TestCrashLog::redact_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    const QString t40(40, 'x');
    QTest::newRow("bearer header") << "Authorization: Bearer " + t40 << "Authorization: " + removed;
    QTest::newRow("jwt") << "got " + jwt + " back" << "got " + removed + " back";
    QTest::newRow("jwt one short") << "eyJhbGci.eyJzdWIiOi.c2lnbmF0dX" << "eyJhbGci.eyJzdWIiOi.c2lnbmF0dX";
    QTest::newRow("token= 19 stays") << "token=" + QString(19, 'a') << "token=" + QString(19, 'a');
    QTest::newRow("token= 20 masked") << "token=" + QString(20, 'a') << removed;
    QTest::newRow("capitals") << "SESSION: '" + QString(24, 'Z') + "'" << removed + "'";
    QTest::newRow("nothing") << "plain words" << "plain words";
}

void TestCrashLog::redact()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(CrashLog::redact(in), out);
}

void TestCrashLog::writeNamesAndFillsTheFile()
{
    Session::shared().setDestination(QUrl::fromLocalFile(TestEnv::home() + "/save"));
    const QString path = CrashLog::write("NSRangeException", "", { "frame 0", "frame 1" });
    QVERIFY(QRegularExpression(R"(/save/Veloran logs/crash-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.txt$)").match(path).hasMatch());
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    QCOMPARE(lines.size(), 9);
    QVERIFY(lines[0].startsWith("Veloran "));
    QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").match(lines[1]).hasMatch());
    QVERIFY(lines[2].startsWith("Linux"));
    QCOMPARE(lines[3], QString());
    QCOMPARE(lines[4], QString("NSRangeException"));
    QCOMPARE(lines[5], QString()); // no reason: an empty line
    QCOMPARE(lines[8], QString("frame 1"));
    QCOMPARE(Settings::string("lastCrashLog"), path);
}

void TestCrashLog::crashInChild_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("expectName");
    QTest::newRow("uncaught exception") << "throw" << "std::runtime_error";
    QTest::newRow("fatal signal") << "segv" << "SIGSEGV";
}

void TestCrashLog::crashInChild()
{
    QFETCH(QString, mode);
    QFETCH(QString, expectName);
    Settings::remove("lastCrashLog");
    QDir(TestEnv::home() + "/save/Veloran logs").removeRecursively();
    Settings::sync();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELORAN_CRASH_CHILD", mode);
    env.insert("VELORAN_TEST_HOME", TestEnv::home());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), { "-silent" });
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    // As the next launch does: a report written by the signal handler is masked now.
    CrashLog::adoptPendingReport();
    const QString path = Settings::string("lastCrashLog");
    QVERIFY2(!path.isEmpty(), "no report remembered");
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    QVERIFY2(text.contains(expectName), qPrintable(text.left(400)));
    QVERIFY(!text.contains(QString(40, 'A')));
    QVERIFY(!text.contains(jwt));
    if (mode == "throw")
        QVERIFY(text.contains("Authorization: " + removed));
    QCOMPARE(QDir(TestEnv::home() + "/save/Veloran logs").entryList(QDir::Files).size(), 1);
}

void TestCrashLog::offerOnNextLaunch()
{
    QList<Alert> shown;
    auto* desktop = new RecordingDesktopHook;
    DesktopHook::install(std::unique_ptr<DesktopHook>(desktop));
    const QList<QUrl>& revealed = desktop->revealed;
    Alerts::setHook([&](const Alert& a) { shown << a; return 0; });

    const QString path = CrashLog::write("E", "r", {});
    CrashLog::offerLast();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].message, QString("Veloran stopped unexpectedly last time."));
    QCOMPARE(revealed, QList<QUrl> { QUrl::fromLocalFile(path) });
    QVERIFY(!Settings::contains("lastCrashLog"));
    CrashLog::offerLast(); // offered at most once
    QCOMPARE(shown.size(), 1);

    // A report the user deleted: nothing shown, and the key stays.
    const QString gone = CrashLog::write("E", "r", {});
    QFile::remove(gone);
    CrashLog::offerLast();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(Settings::string("lastCrashLog"), gone);

    Alerts::setHook({});
    DesktopHook::install(nullptr);
}

VELORAN_TEST_MAIN(TestCrashLog)
#include "tst_crashlog.moc"
