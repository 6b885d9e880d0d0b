#include "platform/Endpoints.h"

#include "platform/Settings.h"

#include <QHostAddress>

namespace {

QString resolve(const char* env, const QString& key, const QString& fallback)
{
    const QString fromEnv = qEnvironmentVariable(env).trimmed();
    if (!fromEnv.isEmpty())
        return fromEnv;
    const QString stored = Settings::string(key).trimmed();
    return stored.isEmpty() ? fallback : stored;
}

QString withoutTrailingSlash(QString s)
{
    while (s.endsWith('/'))
        s.chop(1);
    return s;
}

} // namespace

namespace Endpoints {

QString serviceHome() { return resolve("VELORAN_SERVICE_HOME", "serviceHome", "https://suno.com/"); }
QString serviceDomain() { return resolve("VELORAN_SERVICE_DOMAIN", "serviceDomain", "suno.com"); }
QString mediaDomain() { return resolve("VELORAN_MEDIA_DOMAIN", "mediaDomain", "suno.ai"); }
QString apiBase() { return withoutTrailingSlash(resolve("VELORAN_API_BASE", "apiBase", "https://studio-api.prod.suno.com")); }
QString siteOrigin() { return withoutTrailingSlash(resolve("VELORAN_SITE_ORIGIN", "siteOrigin", "https://veloran.app")); }

QString mediaBase()
{
    QString base = resolve("VELORAN_MEDIA_BASE", "mediaBase", "https://cdn1.suno.ai/");
    if (!base.endsWith('/'))
        base += '/';
    return base;
}

QString siteHost() { return QUrl(siteOrigin()).host().toLower(); }

bool isLoopbackHost(const QString& host)
{
    const QString h = host.toLower();
    if (h == "localhost")
        return true;
    QHostAddress address;
    if (!address.setAddress(h.startsWith('[') && h.endsWith(']') ? h.mid(1, h.size() - 2) : h))
        return false;
    return address.isLoopback();
}

bool isSecureForCredentials(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == "https")
        return true;
    return scheme == "http" && isLoopbackHost(url.host());
}

} // namespace Endpoints
