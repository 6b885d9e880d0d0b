#include "platform/Endpoints.h"

#include "platform/Settings.h"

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
// The web domain follows the home page unless it is set on its own, so a
// service moved to another host (a test server) is one setting, not two.
QString serviceDomain() { return resolve("VELORAN_SERVICE_DOMAIN", "serviceDomain", QUrl(serviceHome()).host().toLower()); }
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

} // namespace Endpoints
