// The real program, started as a user starts it: it opens one main window of
// the launch size and its service pane asks for the service's home page.
#include "fakes/FakeService.h"
#include "support/TestMain.h"

#include <QProcess>
#include <QRegularExpression>

class LaunchTest : public QObject {
    Q_OBJECT

    // The ids of the top-level X windows that belong to process `pid`.
    static QStringList windowsOf(qint64 pid)
    {
        QStringList ids;
        QProcess tree;
        tree.start(QStringLiteral("xwininfo"), { "-root", "-children" });
        if (!tree.waitForFinished(30000))
            return ids;
        static const QRegularExpression idPattern(QStringLiteral("^\\s*(0x[0-9a-f]+) \"Veloran\""));
        for (const QString& line : QString::fromUtf8(tree.readAllStandardOutput()).split('\n')) {
            const auto m = idPattern.match(line);
            if (!m.hasMatch())
                continue;
            QProcess prop;
            prop.start(QStringLiteral("xprop"), { "-id", m.captured(1), "_NET_WM_PID" });
            if (prop.waitForFinished(30000)
                && QString::fromUtf8(prop.readAllStandardOutput()).trimmed().endsWith(QString::number(pid)))
                ids << m.captured(1);
        }
        return ids;
    }

    static QSize sizeOf(const QString& id)
    {
        QProcess info;
        info.start(QStringLiteral("xwininfo"), { "-id", id });
        if (!info.waitForFinished(30000))
            return {};
        const QString out = QString::fromUtf8(info.readAllStandardOutput());
        static const QRegularExpression w(QStringLiteral("Width: (\\d+)")), h(QStringLiteral("Height: (\\d+)"));
        return QSize(w.match(out).captured(1).toInt(), h.match(out).captured(1).toInt());
    }

private Q_SLOTS:
    void opensTheMainWindow()
    {
        FakeService fake;
        fake.routePrefix(QStringLiteral("/"), [](const FakeService::Request&) {
            return std::optional(
                FakeService::Response::withStatus(200, "<html><body>home</body></html>").header("Content-Type", "text/html"));
        });

        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELORAN_SERVICE_HOME"), fake.url("/home"));
        env.insert(QStringLiteral("VELORAN_SITE_ORIGIN"), fake.origin());
        env.insert(QStringLiteral("VELORAN_API_BASE"), fake.origin());
        env.insert(QStringLiteral("VELORAN_MEDIA_BASE"), fake.origin() + "/");
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(QStringLiteral(VELORAN_BINARY), QStringList());
        QVERIFY(app.waitForStarted(30000));

        QTRY_VERIFY_WITH_TIMEOUT(fake.count(QStringLiteral("/home")) >= 1, 120000);
        QStringList windows;
        QTRY_VERIFY_WITH_TIMEOUT(!(windows = windowsOf(app.processId())).isEmpty(), 120000);
        QCOMPARE(windows.size(), 1);
        const QSize size = sizeOf(windows.first());
        QCOMPARE(size.width(), 1320);
        QVERIFY2(size.height() >= 860 && size.height() < 860 + 60, qPrintable(QString::number(size.height())));
        QCOMPARE(app.state(), QProcess::Running);

        // Only the loopback fake was asked, and only for the service page and its parts.
        for (const FakeService::Request& r : fake.requests())
            QVERIFY2(!r.path.startsWith(QStringLiteral("/api")) && !r.path.startsWith(QStringLiteral("/dist")),
                     qPrintable(r.path));

        app.terminate();
        if (!app.waitForFinished(30000)) {
            app.kill();
            app.waitForFinished(30000);
        }
    }
};

VELORAN_TEST_MAIN(LaunchTest)
#include "gui_launch.moc"
