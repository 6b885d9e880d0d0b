// The session bus lookup at launch: where the D-Bus library could only start
// a dbus-launch that is not installed, the lookup is told a socket instead and
// fails at once, leaving the environment as it was; anywhere a bus could be
// found (an address, the runtime folder's socket, a dbus-launch to start) it
// is left to the library.
#include "platform/SessionBus.h"
#include "support/TestMain.h"

#include <QDBusConnection>
#include <QFile>
#include <QTemporaryDir>

class TestSessionBus : public QObject {
    Q_OBJECT
private:
    // /usr/bin is searched whatever the search path says.
    static bool systemHasDBusLaunch() { return QFileInfo(QStringLiteral("/usr/bin/dbus-launch")).isExecutable(); }

    static void makeFile(const QString& path, bool executable)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nexit 1\n");
        f.close();
        if (executable)
            QVERIFY(f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser));
    }

private Q_SLOTS:
    // First: the process's one session bus connection is made here.
    void futileLookupFailsAtOnceAndLeavesTheEnvironment()
    {
        if (systemHasDBusLaunch())
            QSKIP("this machine has /usr/bin/dbus-launch");
        QTemporaryDir runtime, path;
        QVERIFY(runtime.isValid() && path.isValid());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        qputenv("PATH", QFile::encodeName(path.path()));
        QVERIFY(!SessionBus::connect());
        QVERIFY(!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"));
        QCOMPARE(qEnvironmentVariable("XDG_RUNTIME_DIR"), runtime.path());
        // The failed lookup is kept: a later ask finds no bus either.
        QVERIFY(!QDBusConnection::sessionBus().isConnected());
    }

    void whenTheLookupIsFutile_data()
    {
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<bool>("busSocket");
        QTest::addColumn<bool>("launcherOnPath");
        QTest::addColumn<bool>("launcherExecutable");
        QTest::addColumn<bool>("futile");
        const bool none = !systemHasDBusLaunch();
        QTest::newRow("nothing to find") << QByteArray() << false << false << false << none;
        QTest::newRow("address set") << QByteArray("unix:path=/run/user/1000/bus") << false << false << false << false;
        QTest::newRow("socket in the runtime folder") << QByteArray() << true << false << false << false;
        QTest::newRow("dbus-launch on the path") << QByteArray() << false << true << true << false;
        QTest::newRow("dbus-launch that cannot run") << QByteArray() << false << true << false << none;
    }
    void whenTheLookupIsFutile()
    {
        QFETCH(QByteArray, address);
        QFETCH(bool, busSocket);
        QFETCH(bool, launcherOnPath);
        QFETCH(bool, launcherExecutable);
        QFETCH(bool, futile);
        QTemporaryDir runtime, bin, empty;
        QVERIFY(runtime.isValid() && bin.isValid() && empty.isValid());
        if (busSocket)
            makeFile(runtime.filePath(QStringLiteral("bus")), false);
        if (launcherOnPath)
            makeFile(bin.filePath(QStringLiteral("dbus-launch")), launcherExecutable);
        const QString searchPath = empty.path() + QLatin1Char(':') + bin.path();
        QCOMPARE(SessionBus::lookupIsFutile(address, runtime.path(), searchPath), futile);
    }

    void noRuntimeFolder()
    {
        QTemporaryDir empty;
        QVERIFY(empty.isValid());
        QCOMPARE(SessionBus::lookupIsFutile(QByteArray(), QString(), empty.path()), !systemHasDBusLaunch());
    }
};

VELORAN_TEST_MAIN(TestSessionBus)
#include "tst_sessionbus.moc"
