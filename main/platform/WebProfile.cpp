#include "platform/WebProfile.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>

namespace WebProfile {

QString storageName() { return QStringLiteral("Veloran"); }

QWebEngineProfile* shared()
{
    static QPointer<QWebEngineProfile> profile;
    if (!profile) {
        Q_ASSERT(QCoreApplication::instance());
        // A named profile keeps its cookies, local storage and cache on disk;
        // the application object owns it so it outlives every page.
        profile = new QWebEngineProfile(storageName(), QCoreApplication::instance());
        profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
        profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    }
    return profile;
}

QWebEnginePage* newPage(QObject* parent) { return new QWebEnginePage(shared(), parent); }

} // namespace WebProfile
