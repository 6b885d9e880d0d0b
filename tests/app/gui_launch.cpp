// The real program, started as a user starts it: it opens one main window of
// the launch size and its service pane asks for the service's home page.
#include "fakes/FakeService.h"
#include "support/TestMain.h"

#include <QProcess>
#include <QRegularExpression>

class LaunchTest : public QObject {
    Q_OBJECT

    static QString run(const QString& program, const QStringList& arguments)
    {
        QProcess p;
        p.start(program, arguments);
        return p.waitForFinished(30000) ? QString::fromUtf8(p.readAllStandardOutput()) : QString();
    }

    // The ids of the main windows that process `pid` shows: top-level X
    // windows that are mapped and not transient for another window (a
    // first-run dialog over the window is not a second window; neither are
    // the hidden helper windows a toolkit keeps).
    static QStringList windowsOf(qint64 pid)
    {
        QStringList ids;
        static const QRegularExpression idPattern(QStringLiteral("^\\s*(0x[0-9a-f]+) "));
        const QString pidText = QStringLiteral("= ") + QString::number(pid);
        for (const QString& line : run(QStringLiteral("xwininfo"), { "-root", "-children" }).split('\n')) {
            const auto m = idPattern.match(line);
            if (!m.hasMatch())
                continue;
            const QString id = m.captured(1);
            const QString props = run(QStringLiteral("xprop"), { "-id", id, "_NET_WM_PID", "WM_TRANSIENT_FOR" });
            if (!props.contains(QStringLiteral("_NET_WM_PID(CARDINAL) ") + pidText)
                || props.contains(QStringLiteral("WM_TRANSIENT_FOR(WINDOW)")))
                continue;
            if (run(QStringLiteral("xwininfo"), { "-id", id }).contains(QStringLiteral("Map State: IsViewable")))
                ids << id;
        }
        return ids;
    }

    static QString titleOf(const QString& id)
    {
        return run(QStringLiteral("xprop"), { "-id", id, "WM_NAME" }).section('"', 1, -2);
    }

    static QSize sizeOf(const QString& id)
    {
        const QString out = run(QStringLiteral("xwininfo"), { "-id", id });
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

        QTRY_VERIFY_WITH_TIMEOUT(fake.count(QStringLiteral("/home")) >= 1, 90000);
        QStringList windows;
        QTRY_VERIFY_WITH_TIMEOUT(!(windows = windowsOf(app.processId())).isEmpty(), 90000);
        // Shown windows settle: one, and it is the program's own.
        QTRY_COMPARE_WITH_TIMEOUT((windows = windowsOf(app.processId())).size(), 1, 30000);
        QCOMPARE(titleOf(windows.first()), QStringLiteral("Veloran"));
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
