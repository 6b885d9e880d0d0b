#include "platform/Endpoints.h"

#include "platform/Settings.h"

#include <QHostAddress>

#include <optional>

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

// "[::1]" -> "::1"; anything else unchanged.
QString withoutBrackets(const QString& host)
{
    return host.startsWith('[') && host.endsWith(']') ? host.mid(1, host.size() - 2) : host;
}

// A host name in the form names are compared in: ACE, lower case, without the
// one trailing dot of a fully qualified name. Empty when it is no valid name.
QString comparable(const QString& name)
{
    QString n = name.trimmed();
    if (n.endsWith('.'))
        n.chop(1);
    if (n.isEmpty() || n.startsWith('.') || n.endsWith('.') || n.contains(QLatin1String("..")))
        return {};
    return QString::fromLatin1(QUrl::toAce(n)).toLower();
}

// True when `host` and `domain` name the same host (a nullopt when neither is an
// IP literal, so the name rules decide).
std::optional<bool> sameAddress(const QString& host, const QString& domain)
{
    QHostAddress hostAddress, domainAddress;
    const bool hostIsAddress = hostAddress.setAddress(withoutBrackets(host.trimmed()));
    const bool domainIsAddress = domainAddress.setAddress(withoutBrackets(domain.trimmed()));
    if (!hostIsAddress && !domainIsAddress)
        return std::nullopt;
    return hostIsAddress && domainIsAddress && hostAddress == domainAddress;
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

bool isWithinDomain(const QString& host, const QString& domain)
{
    if (const auto same = sameAddress(host, domain))
        return *same;
    const QString h = comparable(host);
    const QString d = comparable(domain);
    if (h.isEmpty() || d.isEmpty())
        return false;
    return h == d || (h.size() > d.size() && h.endsWith(d) && h.at(h.size() - d.size() - 1) == '.');
}

bool isSubdomainOf(const QString& host, const QString& domain)
{
    if (sameAddress(host, domain).has_value())
        return false; // an address has no subdomains
    return isWithinDomain(host, domain) && comparable(host) != comparable(domain);
}

bool isServiceHost(const QString& host)
{
    return isWithinDomain(host, serviceDomain()) || isSubdomainOf(host, mediaDomain());
}

bool isLoopbackHost(const QString& host)
{
    const QString h = host.toLower();
    if (h == "localhost")
        return true;
    QHostAddress address;
    if (!address.setAddress(withoutBrackets(h)))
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
