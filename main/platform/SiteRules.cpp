/*
 * Answers which hosts belong to the configured site and which are advertising, both by
 * domain-suffix matching through Endpoints::isWithinDomain, and builds checked site addresses from
 * the configured origin. navigationDecision tests advertising hosts before the site, so a host
 * matching both is cancelled.
 */
#include "platform/SiteRules.h"

#include "platform/Endpoints.h"
#include "platform/L10n.h"

namespace SiteRules {

QString origin() { return Endpoints::siteOrigin(); }

QString siteHost() { return Endpoints::siteHost(); }

bool isSiteHost(const QString& host) { return Endpoints::isWithinDomain(host, siteHost()); }

const QStringList& adHosts()
{
    // Built once, on the first call; every later call answers the same list.
    static const QStringList hosts { QStringLiteral("doubleclick.net"), QStringLiteral("googlesyndication.com"),
                                     QStringLiteral("googleadservices.com"), QStringLiteral("adservice.google.com"),
                                     QStringLiteral("amazon-adsystem.com") };
    return hosts;
}

bool isAdHost(const QString& host)
{
    for (const QString& ad : adHosts()) {
        if (Endpoints::isWithinDomain(host, ad))
            return true;
    }
    return false;
}

Decision navigationDecision(const QUrl& url, bool isMainFrame)
{
    if (!isMainFrame)
        return Decision::allow;
    // An empty URL has no host to judge, so it is allowed rather than opened outside.
    if (url.isEmpty())
        return Decision::allow;
    const QString host = url.host();
    if (isAdHost(host))
        return Decision::cancel;
    if (isSiteHost(host))
        return Decision::allow;
    // The scheme is lower-cased first, so an upper-case HTTPS link also opens outside.
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto"))
        return Decision::openOutside;
    return Decision::allow;
}

std::optional<QUrl> address(const QString& path)
{
    // StrictMode refuses a path with characters the parser would otherwise repair, so such a path
    // gives no address rather than a changed one.
    const QUrl url(origin() + path, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    // Site pages receive the user's tracks: only over https, or plain http
    // to this computer.
    if (!Endpoints::isSecureForCredentials(url))
        return std::nullopt;
    return url;
}

std::optional<QUrl> pageAddress(const QString& route)
{
    // The language code is appended as plain text, so it passes through the same strict parse and
    // credential check in address().
    return address(route + QStringLiteral("?lang=") + L10n::code());
}

bool isSitePage(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    // Only http and https: a file:, data: or other URL never counts as a site page, whatever
    // isSiteHost would answer for its host.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    return isSiteHost(url.host()) && Endpoints::isSecureForCredentials(url);
}

} // namespace SiteRules
