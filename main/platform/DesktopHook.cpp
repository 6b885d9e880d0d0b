#include "platform/DesktopHook.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QVariantMap>
#include <QWindow>
#include <QStringList>

namespace {

std::unique_ptr<DesktopHook>& installed()
{
    static std::unique_ptr<DesktopHook> hook;
    return hook;
}

} // namespace

bool DesktopHook::openUrl(const QUrl& url)
{
    static const QStringList allowed { "http", "https", "mailto", "file" };
    if (!url.isValid() || !allowed.contains(url.scheme().toLower()))
        return false;
    return QDesktopServices::openUrl(url);
}

QUrl DesktopHook::fallbackFolder(const QUrl& item)
{
    const QFileInfo info(item.toLocalFile());
    if (info.isDir())
        return QUrl::fromLocalFile(info.absoluteFilePath());
    return QUrl::fromLocalFile(info.absolutePath());
}

void DesktopHook::reveal(const QList<QUrl>& items)
{
    QStringList uris;
    for (const QUrl& item : items) {
        if (item.isLocalFile())
            uris << QUrl::fromLocalFile(QFileInfo(item.toLocalFile()).absoluteFilePath()).toString(QUrl::FullyEncoded);
    }
    if (uris.isEmpty())
        return;
    const QUrl fallback = fallbackFolder(QUrl(uris.first()));

    QDBusConnection connection = bus();
    if (!connection.isConnected()) {
        current().openUrl(fallback);
        return;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                          QStringLiteral("/org/freedesktop/FileManager1"),
                                                          QStringLiteral("org.freedesktop.FileManager1"),
                                                          QStringLiteral("ShowItems"));
    message << uris << QString();
    auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(message, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [fallback](QDBusPendingCallWatcher* w) {
        const bool failed = w->isError();
        w->deleteLater();
        if (failed)
            current().openUrl(fallback);
    });
}

bool DesktopHook::moveToTrash(const QString& path, QString* trashedAs)
{
    QString where;
    const bool ok = QFile::moveToTrash(path, &where);
    if (trashedAs)
        *trashedAs = ok ? where : QString();
    return ok;
}

void DesktopHook::notify(const QString& title, const QString& body)
{
    QDBusConnection connection = bus();
    if (!connection.isConnected()) {
        requestAttention();
        return;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                          QStringLiteral("/org/freedesktop/Notifications"),
                                                          QStringLiteral("org.freedesktop.Notifications"),
                                                          QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    message << QStringLiteral("Veloran") << uint(0) << QString() << title << body << QStringList() << QVariantMap()
            << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(message, 5000));
    // The stand-in goes through the hook in use when the answer comes.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [](QDBusPendingCallWatcher* w) {
        const bool failed = w->isError();
        w->deleteLater();
        if (failed)
            current().requestAttention();
    });
}

void DesktopHook::requestAttention()
{
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->isVisible())
            window->alert(0);
}

QDBusConnection DesktopHook::bus() const { return QDBusConnection::sessionBus(); }

DesktopHook& DesktopHook::current()
{
    static DesktopHook desktop;
    auto& hook = installed();
    return hook ? *hook : desktop;
}

void DesktopHook::install(std::unique_ptr<DesktopHook> hook) { installed() = std::move(hook); }
