// Crash reports: masking, the file and its name, a real crash in a child
// process (an uncaught exception and a fatal signal), and the next-launch offer.
#include "support/TestMain.h"

#include "ui/Alerts.h"
#include "app/CrashLog.h"
#include "platform/DesktopHook.h"
#include "platform/Settings.h"
#include "service/Session.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QRegularExpression>

#include <csignal>
#include <sys/stat.h>
#include <stdexcept>

namespace {
// The exact text CrashLog::redact is expected to put where a credential was. Every expected output
// below is built from it, so the masking text and this constant must change together.
const QString removed = "[removed: looked like a credential]";
// A value shaped like a token, with three dot-separated segments. It is fed to redact directly and
// is also planted in the child's exception message, whose report must not contain it.
const QString jwt = "eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dX";
}

// One test binary plays both parts. Run normally, it is the test runner. Started again by
// crashInChild with VELORAN_CRASH_CHILD set, it is the process that crashes.
class TestCrashLog : public QObject {
    Q_OBJECT
public:
    TestCrashLog()
    {
        // Started again by crashInChild(): crash the way the parent asked.
        const QByteArray mode = qgetenv("VELORAN_CRASH_CHILD");
        // An unset or empty variable means the parent run: the object is built normally and the
        // test slots run.
        if (mode.isEmpty())
            return;
        // The child saves under the same home the parent hands it through VELORAN_TEST_HOME. Its
        // report therefore lands in the "Veloran logs" folder that crashInChild clears and counts.
        Session::shared().setDestination(QUrl::fromLocalFile(TestEnv::home() + "/save"));
        // The handlers are installed before the crash so that the throw or the signal below
        // reaches them and leaves a report.
        CrashLog::installHandlers();
        // Any mode but "throw" falls through to SIGSEGV. The thrown message carries a bearer
        // header with a 40-character token and the jwt, and the parent later checks that both are
        // masked.
        if (mode == "throw")
            throw std::runtime_error(("upstream said Authorization: Bearer " + QString(40, 'A') + " and " + jwt).toStdString());
        std::raise(SIGSEGV);
    }

private Q_SLOTS:
    // QTest runs each _data slot first to fill a table, then runs the matching slot once per row,
    // with QFETCH reading that row.
    void redact_data();
    void redact();
    void writeNamesAndFillsTheFile();
    void crashInChild_data();
    void crashInChild();
    void offerOnNextLaunch();
    void markerAdoptsOnlyItsOwnReports_data();
    void markerAdoptsOnlyItsOwnReports();
};

void TestCrashLog::redact_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    // Forty characters, long enough after "Bearer" to be masked.
    const QString t40(40, 'x');
    // Only the header name survives: "Bearer" and the token both fall inside the removed text.
    QTest::newRow("bearer header") << "Authorization: Bearer " + t40 << "Authorization: " + removed;
    QTest::newRow("jwt") << "got " + jwt + " back" << "got " + removed + " back";
    // The same as jwt except for a shorter first segment. The whole string must come back
    // unchanged, so text short of the token shape is left alone.
    QTest::newRow("jwt one short") << "eyJhbGci.eyJzdWIiOi.c2lnbmF0dX" << "eyJhbGci.eyJzdWIiOi.c2lnbmF0dX";
    // 19 and 20 characters after "token=" sit on either side of the masking threshold. At 20 the
    // key goes too, so the output is only the removed text.
    QTest::newRow("token= 19 stays") << "token=" + QString(19, 'a') << "token=" + QString(19, 'a');
    QTest::newRow("token= 20 masked") << "token=" + QString(20, 'a') << removed;
    // An upper-case key with a quoted value. The match takes "SESSION: '" and the 24 characters
    // but stops before the closing quote, which stays after the removed text.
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
    // Points the save folder under the test home, so the path checked below ends in "/save/Veloran
    // logs/".
    Session::shared().setDestination(QUrl::fromLocalFile(TestEnv::home() + "/save"));
    // An exception name, an empty reason and two frames.
    const QString path = CrashLog::write("NSRangeException", "", { "frame 0", "frame 1" });
    // The file name carries the UTC time, with dashes where the header line below has colons.
    QVERIFY(QRegularExpression(R"(/save/Veloran logs/crash-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.txt$)").match(path).hasMatch());
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    // Splitting on line feeds gives nine pieces, ending with "frame 1" at index 8. So no line feed
    // follows the last frame; one would add an empty tenth piece.
    QCOMPARE(lines.size(), 9);
    QVERIFY(lines[0].startsWith("Veloran "));
    QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").match(lines[1]).hasMatch());
    QVERIFY(lines[2].startsWith("Linux"));
    QCOMPARE(lines[3], QString());
    QCOMPARE(lines[4], QString("NSRangeException"));
    QCOMPARE(lines[5], QString()); // no reason: an empty line
    QCOMPARE(lines[8], QString("frame 1"));
    // write remembers the path under "lastCrashLog", the key that offerLast and adoptPendingReport
    // also work with.
    QCOMPARE(Settings::string("lastCrashLog"), path);
}

void TestCrashLog::crashInChild_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("expectName");
    // expectName is what the report must name: the exception's type for a throw, or the signal's
    // name for a fatal signal.
    QTest::newRow("uncaught exception") << "throw" << "std::runtime_error";
    QTest::newRow("fatal signal") << "segv" << "SIGSEGV";
}

void TestCrashLog::crashInChild()
{
    QFETCH(QString, mode);
    QFETCH(QString, expectName);
    // Clearing the remembered path and the folder first means any report found afterwards can only
    // come from this child.
    Settings::remove("lastCrashLog");
    QDir(TestEnv::home() + "/save/Veloran logs").removeRecursively();
    // Flushed before the child starts, since the child is a separate process working from the
    // stored settings.
    Settings::sync();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELORAN_CRASH_CHILD", mode);
    env.insert("VELORAN_TEST_HOME", TestEnv::home());
    child.setProcessEnvironment(env);
    // The child is this same test binary; "-silent" keeps its QTest output down.
    child.start(QCoreApplication::applicationFilePath(), { "-silent" });
    QVERIFY(child.waitForFinished(60000));
    // Both rows must end abnormally. An uncaught exception ends through abort, and the other row
    // through SIGSEGV; QProcess reports each as CrashExit.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    // As the next launch does: a report written by the signal handler is masked now.
    CrashLog::adoptPendingReport();
    // Read after adoption, so the same checks cover both modes.
    const QString path = Settings::string("lastCrashLog");
    QVERIFY2(!path.isEmpty(), "no report remembered");
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    QVERIFY2(text.contains(expectName), qPrintable(text.left(400)));
    // Neither the 40-character token nor the jwt may appear, whichever way the child crashed.
    QVERIFY(!text.contains(QString(40, 'A')));
    QVERIFY(!text.contains(jwt));
    // Only the thrown message carries the header, so only that row checks its masked form.
    if (mode == "throw")
        QVERIFY(text.contains("Authorization: " + removed));
    // Exactly one file: adoption masks the report where it is and adds no second copy.
    QCOMPARE(QDir(TestEnv::home() + "/save/Veloran logs").entryList(QDir::Files).size(), 1);
}

void TestCrashLog::offerOnNextLaunch()
{
    QList<Alert> shown;
    // The recording hook stands in for the desktop's file reveal. The unique_ptr hands it to
    // DesktopHook, while the raw pointer and the revealed reference are kept for reading until the
    // hook is replaced at the end.
    auto* desktop = new RecordingDesktopHook;
    DesktopHook::install(std::unique_ptr<DesktopHook>(desktop));
    const QList<QUrl>& revealed = desktop->revealed;
    // The alert hook collects each alert and hands 0 back to offerLast as the alert's result. With
    // that result offerLast reveals the report, as the check of revealed shows.
    Alerts::setHook([&](const Alert& a) { shown << a; return 0; });

    const QString path = CrashLog::write("E", "r", {});
    CrashLog::offerLast();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].message, QString("Veloran stopped unexpectedly last time."));
    QCOMPARE(revealed, QList<QUrl> { QUrl::fromLocalFile(path) });
    // The key is removed once the offer is made, which is why the second offerLast shows nothing.
    QVERIFY(!Settings::contains("lastCrashLog"));
    CrashLog::offerLast(); // offered at most once
    QCOMPARE(shown.size(), 1);

    // A report the user deleted: nothing shown, and the key stays.
    const QString gone = CrashLog::write("E", "r", {});
    // Deleting the file leaves the key pointing at a missing report.
    QFile::remove(gone);
    CrashLog::offerLast();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(Settings::string("lastCrashLog"), gone);

    // Both hooks are reset before returning, because the alert lambda holds shown by reference and
    // shown is a local that is gone afterwards.
    Alerts::setHook({});
    DesktopHook::install(nullptr);
}

// The pending-crash marker is a pointer to a report of the crash log folder
// and nothing else: whatever other file it names is left exactly as it was
// (not rewritten with its credentials masked), and the marker goes.
void TestCrashLog::markerAdoptsOnlyItsOwnReports_data()
{
    QTest::addColumn<QString>("named");  // what the marker holds, {logs} and {home} replaced
    QTest::addColumn<QString>("marker"); // "file", "link" (to a file holding the path) or "fifo"
    QTest::addColumn<bool>("adopted");
    // The one direct hit: a report-shaped name inside the folder, named by a plain-file marker.
    QTest::newRow("a report of the folder") << "{logs}/crash-2026-01-02T03-04-05Z.txt" << "file" << true;
    // The report is reached through a symlink to the folder, so adoption goes by where the path
    // leads, not by how it is spelled.
    QTest::newRow("the folder through a link") << "{home}/logs-link/crash-2026-01-02T03-04-05Z.txt" << "file" << true;
    QTest::newRow("a file elsewhere") << "{home}/elsewhere/crash-2026-01-02T03-04-05Z.txt" << "file" << false;
    // The path starts in the folder, but ".." climbs back out to the elsewhere file, which must
    // stay untouched.
    QTest::newRow("out of the folder by ..") << "{logs}/../../elsewhere/crash-2026-01-02T03-04-05Z.txt" << "file" << false;
    QTest::newRow("another name in the folder") << "{logs}/notes.txt" << "file" << false;
    // A report-shaped name in the folder that is itself a symlink; it is set up below to point at
    // the elsewhere file.
    QTest::newRow("a report name that is a link") << "{logs}/crash-2026-01-02T03-04-06Z.txt" << "file" << false;
    QTest::newRow("a relative path") << "crash-2026-01-02T03-04-05Z.txt" << "file" << false;
    // The marker's target path is good, but the marker is a symlink to a file holding that path.
    QTest::newRow("a marker that is a link") << "{logs}/crash-2026-01-02T03-04-05Z.txt" << "link" << false;
    // The marker is a named pipe with no writer, so opening it to read would block.
    QTest::newRow("a marker that is a pipe") << "{logs}/crash-2026-01-02T03-04-05Z.txt" << "fifo" << false;
}

void TestCrashLog::markerAdoptsOnlyItsOwnReports()
{
    QFETCH(QString, named);
    QFETCH(QString, marker);
    QFETCH(bool, adopted);
    // Each row gets a subfolder of its own, wiped first so rows do not see each other's files.
    const QString home = TestEnv::home() + "/markers";
    QDir(home).removeRecursively();
    Session::shared().setDestination(QUrl::fromLocalFile(home + "/save"));
    // The logs folder follows from the destination set just before.
    const QString logs = CrashLog::folder().toLocalFile();
    QVERIFY(QDir().mkpath(logs));
    QVERIFY(QDir().mkpath(home + "/elsewhere"));
    // logs-link in the home points at the logs folder, for the row that names a report through it.
    QVERIFY(QFile::link(logs, home + "/logs-link"));
    // Masking keeps the trailing line feed, so an adopted report reads "Authorization: " plus
    // removed plus "\n".
    const QByteArray secret = "Authorization: Bearer " + QByteArray(40, 'A') + "\n";
    auto put = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        // True only if the file opens and every byte is written.
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    // Every file a marker may name holds a credential the masking would change.
    for (const QString& file : { logs + "/crash-2026-01-02T03-04-05Z.txt", logs + "/notes.txt",
                                 home + "/elsewhere/crash-2026-01-02T03-04-05Z.txt" })
        QVERIFY(put(file, secret));
    // The second report-shaped name in the folder becomes a symlink to the elsewhere file.
    QVERIFY(QFile::link(home + "/elsewhere/crash-2026-01-02T03-04-05Z.txt", logs + "/crash-2026-01-02T03-04-06Z.txt"));
    const QString elsewhere = home + "/elsewhere/crash-2026-01-02T03-04-05Z.txt";
    struct stat before{};
    // The inode is recorded so that a rewrite replacing the file, even with the same bytes, is
    // caught afterwards.
    QCOMPARE(::stat(QFile::encodeName(elsewhere).constData(), &before), 0);

    // Where adoptPendingReport looks for its marker: pending-crash under the application's config
    // location.
    const QString markerPath = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/pending-crash";
    QVERIFY(QDir().mkpath(QFileInfo(markerPath).absolutePath()));
    QFile::remove(markerPath);
    // The placeholders are replaced by this row's real paths, encoded for the file system.
    const QByteArray target = QFile::encodeName(QString(named).replace("{logs}", logs).replace("{home}", home));
    if (marker == "file") {
        QVERIFY(put(markerPath, target));
    } else if (marker == "link") {
        QVERIFY(put(home + "/marker-text", target));
        QVERIFY(QFile::link(home + "/marker-text", markerPath));
    } else {
        // A pipe readable and writable by the owner only, with no writer attached.
        QCOMPARE(::mkfifo(QFile::encodeName(markerPath).constData(), 0600), 0);
    }
    // Cleared so that the key's presence afterwards reflects only this row's adoption.
    Settings::remove("lastCrashLog");

    CrashLog::adoptPendingReport(); // a pipe would hold this call for good

    // In every row the marker is gone. exists() follows links, so isSymLink catches a marker left
    // behind as a dangling link.
    QVERIFY(!QFileInfo::exists(markerPath) && !QFileInfo(markerPath).isSymLink());
    auto read = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    // Nothing outside the folder changed, not even through a link in it.
    struct stat after{};
    QCOMPARE(::stat(QFile::encodeName(elsewhere).constData(), &after), 0);
    QCOMPARE(read(elsewhere), secret);
    // Same inode: the file was not swapped for a new one.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(read(logs + "/notes.txt"), secret);
    if (adopted) {
        // The remembered path is the marker's text as written, so in the link-folder row it keeps
        // the logs-link spelling.
        QCOMPARE(Settings::string("lastCrashLog"), QString::fromLocal8Bit(target));
        QCOMPARE(read(logs + "/crash-2026-01-02T03-04-05Z.txt"), "Authorization: " + removed.toUtf8() + "\n");
    } else {
        QVERIFY(!Settings::contains("lastCrashLog"));
        // Not adopted, so the real report stays unmasked as well.
        QCOMPARE(read(logs + "/crash-2026-01-02T03-04-05Z.txt"), secret);
    }
}

VELORAN_TEST_MAIN(TestCrashLog)
#include "tst_crashlog.moc"
