// The host checks of Endpoints: which names are the service's, which are
// loopback. They compare addresses with Qt Network, so they live apart from the
// addresses themselves, which every engine reaches (texts name the product
// site) and which need Qt Core alone.
#include "platform/Endpoints.h"

#include <QHostAddress>

#include <optional>

namespace {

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
