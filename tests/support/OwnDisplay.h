#pragma once
// For the end-to-end tests that start the real program on an X display of
// its own: helper programs run on that display, the program's private home
// (settings, XDG folders) and the environment that points it at that home,
// that display and the loopback fake.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QString>
#include <QStringList>

namespace OwnDisplay {

// Runs a short helper program on `display`; answers its standard output.
inline QString run(const QString& display, const QString& program, const QStringList& args, int* exitCode = nullptr)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.remove("XAUTHORITY");
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
    }
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The program's own home below `home`: the XDG folders (and `extraFolders`),
// a private runtime folder, and settings with the welcome sheet already seen,
// no update check and `save` as the save folder. Answers the config folder,
// or an empty string when the settings could not be written.
inline QString prepareHome(const QString& home, const QString& save, const QStringList& extraFolders = {})
{
    const QString config = home + "/config";
    QDir().mkpath(config + "/Veloran");
    for (const QString& sub : QStringList { "data", "cache", "runtime" } + extraFolders)
        QDir(home).mkpath(sub);
    QFile::setPermissions(home + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QSettings ini(config + "/Veloran/Veloran.ini", QSettings::IniFormat);
    ini.setValue("welcomeShown", true);
    ini.setValue("updateCheckEnabled", false);
    ini.setValue("destinationPath", save);
    ini.sync();
    return ini.status() == QSettings::NoError ? config : QString();
}

// Where the program is pointed at the loopback fake.
struct Service {
    QString signInPage; // the service's home page: the fake's sign-in page
    QString origin;     // the fake's API origin
    QString media;      // the fake's media base
};

// The environment of the program: the home made by prepareHome, the display,
// the fake service, English, and a web engine without sandbox and GPU.
inline QProcessEnvironment environment(const QString& home, const QString& config, const QString& display, const Service& service)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("VELORAN_TEST_HOME");
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", config);
    env.insert("XDG_CONFIG_DIRS", config);
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("XDG_RUNTIME_DIR", home + "/runtime");
    env.insert("VELORAN_SERVICE_HOME", service.signInPage);
    env.insert("VELORAN_SERVICE_DOMAIN", "127.0.0.1");
    env.insert("VELORAN_MEDIA_DOMAIN", "media.invalid");
    env.insert("VELORAN_API_BASE", service.origin);
    env.insert("VELORAN_MEDIA_BASE", service.media);
    env.insert("VELORAN_SITE_ORIGIN", service.origin);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", display);
    env.remove("XAUTHORITY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking");
    env.insert("LANG", "C.UTF-8");
    env.insert("LANGUAGE", "en");
    return env;
}

// Ends a process that may still run: asked first, killed after 30 s.
// Looks for the program's window once `windowID` is still empty, and keeps
// the first find: a look made while the window is mapped again (as it takes
// its place) finds nothing, and a wait's last look must not undo a find.
//   windowID.clear();
//   QTRY_VERIFY_WITH_TIMEOUT(OwnDisplay::findWindow(display, app.processId(), windowID), longWait);
inline bool findWindow(const QString& display, qint64 pid, QString& windowID)
{
    if (windowID.isEmpty())
        windowID = run(display, "xdotool", { "search", "--onlyvisible", "--pid", QString::number(pid), "--name", "^Veloran$" })
                       .section('\n', 0, 0);
    return !windowID.isEmpty();
}

inline void stop(QProcess& process)
{
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(30000);
        }
    }
}

} // namespace OwnDisplay
