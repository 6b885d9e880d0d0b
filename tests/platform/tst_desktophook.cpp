// The desktop hook: revealing through a file manager's D-Bus service (a fake
// one on a private bus), the fallback of opening the folder, the link schemes
// it will hand to the desktop, and the trash.
#include "platform/DesktopHook.h"
#include "support/TestMain.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <memory>

namespace {

// Stands in for a file manager's FileManager1 service.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QList<QStringList> shown;
public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString& startupId)
    {
        Q_UNUSED(startupId);
        shown << uris;
    }
};

// Stands in for the desktop's notification service.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notice {
        QString app;
        QString summary;
        QString body;
        int timeout = 0;
    };
    QList<Notice> notices;
public Q_SLOTS:
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int timeout)
    {
        Q_UNUSED(replaces);
        Q_UNUSED(icon);
        Q_UNUSED(actions);
        Q_UNUSED(hints);
        notices << Notice { app, summary, body, timeout };
        return uint(notices.size());
    }
};

// The desktop's own hook, asking on the test's bus and noting what it opens
// and when it asks for attention.
class BusHook : public DesktopHook {
public:
    QDBusConnection connection { QStringLiteral("not connected") };
    QList<QUrl> opened;
    int attention = 0;
    bool openUrl(const QUrl& url) override
    {
        opened << url;
        return true;
    }

protected:
    QDBusConnection bus() const override { return connection; }
    void requestAttention() override { ++attention; }
};

// Records what reaches the desktop's URL handlers.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls << url; }
};

} // namespace

class DesktopHookTest : public QObject {
    Q_OBJECT

    QProcess daemon;
    QString address;
    BusHook* hook = nullptr;
    FakeFileManager fileManager;
    FakeNotifications notifications;
    QString folder;
    QString file;

private Q_SLOTS:
    void initTestCase()
    {
        daemon.setProgram(QStringLiteral("dbus-daemon"));
        daemon.setArguments({ "--session", "--nofork", "--nopidfile", "--print-address=1" });
        daemon.start();
        QVERIFY2(daemon.waitForStarted(30000), "dbus-daemon did not start");
        QTRY_VERIFY_WITH_TIMEOUT(daemon.canReadLine() || (daemon.waitForReadyRead(100) && daemon.canReadLine()), 30000);
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        QVERIFY(!address.isEmpty());

        QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("file-manager"));
        QVERIFY(service.isConnected());
        QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                       QDBusConnection::ExportAllSlots));
        QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                                       QDBusConnection::ExportAllSlots));

        auto owned = std::make_unique<BusHook>();
        hook = owned.get();
        hook->connection = QDBusConnection::connectToBus(address, QStringLiteral("application"));
        QVERIFY(hook->connection.isConnected());
        DesktopHook::install(std::move(owned));

        folder = TestEnv::home() + QStringLiteral("/Downloads/My Songs #1");
        QVERIFY(QDir().mkpath(folder));
        file = folder + QStringLiteral("/a song?.mp3");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }

    void cleanupTestCase()
    {
        DesktopHook::install(nullptr);
        QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
        QDBusConnection::disconnectFromBus(QStringLiteral("application"));
        daemon.kill();
        daemon.waitForFinished(30000);
    }

    void revealsThroughTheFileManager()
    {
        QDBusConnection service(QStringLiteral("file-manager"));
        QVERIFY(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        fileManager.shown.clear();
        hook->opened.clear();
        DesktopHook::show(QUrl::fromLocalFile(file));
        QTRY_COMPARE_WITH_TIMEOUT(fileManager.shown.size(), 1, 30000);
        const QStringList uris = fileManager.shown.first();
        QCOMPARE(uris.size(), 1);
        // Sent encoded, and naming exactly that file.
        QVERIFY(uris.first().startsWith("file:///"));
        QVERIFY(uris.first().contains("%20") && uris.first().contains("%3F") && uris.first().contains("%23"));
        QCOMPARE(QUrl(uris.first()).toLocalFile(), file);
        QVERIFY(hook->opened.isEmpty());
        QVERIFY(service.unregisterService(QStringLiteral("org.freedesktop.FileManager1")));
    }

    void fallsBackToOpeningTheFolder_data()
    {
        QTest::addColumn<bool>("ofAFile");
        QTest::newRow("a file: its folder") << true;
        QTest::newRow("a folder: itself") << false;
    }

    void fallsBackToOpeningTheFolder()
    {
        QFETCH(bool, ofAFile);
        hook->opened.clear();
        // No file manager owns the name on this bus.
        DesktopHook::show(QUrl::fromLocalFile(ofAFile ? file : folder));
        QTRY_COMPARE_WITH_TIMEOUT(hook->opened.size(), 1, 30000);
        QCOMPARE(hook->opened.first(), QUrl::fromLocalFile(folder));
    }

    void noBusOpensTheFolderAtOnce()
    {
        BusHook offline;
        hook->opened.clear();
        offline.reveal({ QUrl::fromLocalFile(file) });
        // The fallback goes through the hook in use.
        QCOMPARE(hook->opened, QList<QUrl>({ QUrl::fromLocalFile(folder) }));
    }

    void noticesGoToTheNotificationService()
    {
        QDBusConnection service(QStringLiteral("file-manager"));
        QVERIFY(service.registerService(QStringLiteral("org.freedesktop.Notifications")));
        notifications.notices.clear();
        hook->attention = 0;
        DesktopHook::notice(QStringLiteral("Veloran"), QStringLiteral("2 new track(s) processed"));
        QTRY_COMPARE_WITH_TIMEOUT(notifications.notices.size(), 1, 30000);
        const FakeNotifications::Notice n = notifications.notices.first();
        QCOMPARE(n.app, QStringLiteral("Veloran"));
        QCOMPARE(n.summary, QStringLiteral("Veloran"));
        QCOMPARE(n.body, QStringLiteral("2 new track(s) processed"));
        QCOMPARE(n.timeout, -1);
        // Once the name is gone, the next notice falls back; replies come in
        // order, so the first one's answer was handled before: it asked nothing.
        QVERIFY(service.unregisterService(QStringLiteral("org.freedesktop.Notifications")));
        DesktopHook::notice(QStringLiteral("Veloran"), QStringLiteral("again"));
        QTRY_COMPARE_WITH_TIMEOUT(hook->attention, 1, 30000);
        QCOMPARE(notifications.notices.size(), 1);
    }

    void withoutANotificationServiceTheWindowAsksForAttention()
    {
        notifications.notices.clear();
        hook->attention = 0;
        // No one owns the name on this bus: the call fails.
        DesktopHook::notice(QStringLiteral("Veloran"), QStringLiteral("1 new track(s) processed"));
        QTRY_COMPARE_WITH_TIMEOUT(hook->attention, 1, 30000);
        QVERIFY(notifications.notices.isEmpty());
        // No bus at all: at once.
        BusHook offline;
        offline.notify(QStringLiteral("Veloran"), QStringLiteral("x"));
        QCOMPARE(offline.attention, 1);
    }

    void opensOnlyWebMailAndFileLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("handedOver");
        QTest::newRow("https") << "https://example.invalid/page" << true;
        QTest::newRow("http") << "http://example.invalid/" << true;
        QTest::newRow("mailto") << "mailto:someone@example.invalid" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("custom scheme") << "x-launch://run?cmd=rm" << false;
        QTest::newRow("smb") << "smb://host/share" << false;
    }

    void opensOnlyWebMailAndFileLinks()
    {
        QFETCH(QString, url);
        QFETCH(bool, handedOver);
        UrlRecorder recorder;
        const QString scheme = QUrl(url).scheme();
        QDesktopServices::setUrlHandler(scheme, &recorder, "open");
        DesktopHook desktop;
        QCOMPARE(desktop.openUrl(QUrl(url)), handedOver);
        QDesktopServices::unsetUrlHandler(scheme);
        QCOMPARE(recorder.urls.size(), handedOver ? 1 : 0);
    }

    void movesToTheTrash()
    {
        const QString doomed = folder + QStringLiteral("/old take.wav");
        QFile f(doomed);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("audio");
        f.close();
        DesktopHook desktop;
        QString trashed;
        QVERIFY(desktop.moveToTrash(doomed, &trashed));
        QVERIFY(!QFile::exists(doomed));
        QVERIFY(QFile::exists(trashed));
        QVERIFY(trashed.startsWith(TestEnv::home()));
        QVERIFY(!desktop.moveToTrash(folder + QStringLiteral("/missing.wav"), &trashed));
        QVERIFY(trashed.isEmpty());
    }
};

VELORAN_TEST_MAIN(DesktopHookTest)
#include "tst_desktophook.moc"
