/*
 * Points the first session-bus connection at a fixed socket path when the D-Bus library's own
 * lookup could only end by starting a missing dbus-launch. It restores the environment once that
 * one connect has been made.
 */
#include "platform/SessionBus.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace SessionBus {

bool lookupIsFutile(const QByteArray& address, const QString& runtimeFolder, const QString& searchPath)
{
    if (!address.isEmpty())
        return false;
    if (!runtimeFolder.isEmpty() && QFileInfo::exists(runtimeFolder + QStringLiteral("/bus")))
        return false;
    // Stray or doubled colons in the search path give no empty folder. /usr/bin is searched either
    // way, so a dbus-launch there counts as installed even when PATH leaves it out.
    QStringList folders = searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    folders << QStringLiteral("/usr/bin");
    return QStandardPaths::findExecutable(QStringLiteral("dbus-launch"), folders).isEmpty();
}

bool connect()
{
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const bool futile = lookupIsFutile(address, runtime, qEnvironmentVariable("PATH"));
    if (futile) {
        // The lookup is only futile when the address variable was empty, so removing it after the
        // connect leaves the environment as it was.
        const QString socket = (runtime.isEmpty() ? QDir::tempPath() : runtime) + QStringLiteral("/bus");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(socket));
    }
    // The connection is made while the substitute address is set, so the library reads it instead
    // of looking for a helper.
    const bool connected = QDBusConnection::sessionBus().isConnected();
    if (futile)
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    return connected;
}

} // namespace SessionBus
