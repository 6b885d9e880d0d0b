#pragma once
// Every outside address the program talks to. Each comes from, in order: its
// environment variable, its stored setting, the real service's value.
#include <QString>
#include <QUrl>

namespace Endpoints {

QString serviceHome();   // VELORAN_SERVICE_HOME   setting "serviceHome"   the page the service pane opens
QString serviceDomain(); // VELORAN_SERVICE_DOMAIN setting "serviceDomain" the service's web domain, else the home page's host
QString mediaDomain();   // VELORAN_MEDIA_DOMAIN   setting "mediaDomain"   where the service serves media
QString apiBase();       // VELORAN_API_BASE       setting "apiBase"       studio-API origin, no trailing slash
QString mediaBase();     // VELORAN_MEDIA_BASE     setting "mediaBase"     media host for clips without an audio address, ends in "/"
QString siteOrigin();    // VELORAN_SITE_ORIGIN    setting "siteOrigin"    the product web site, no trailing slash

// The product site's host (from siteOrigin()), lower-cased.
QString siteHost();

// True when `host` is `domain` itself or any subdomain of it. Case does not
// matter, nor one trailing dot; international names compare in their ACE
// ("xn--") form; an IP literal matches only the same address, never by suffix;
// an empty or malformed name matches nothing. Any thread.
bool isWithinDomain(const QString& host, const QString& domain);

// True when `host` is a subdomain of `domain`, not `domain` itself.
bool isSubdomainOf(const QString& host, const QString& domain);

// The hosts the session token may go to: the web domain and its subdomains,
// and the subdomains of the media domain (not the media domain itself).
bool isServiceHost(const QString& host);

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const QString& host);

// Credentials and session pages travel only over https, or plain http to a loopback host.
bool isSecureForCredentials(const QUrl& url);

} // namespace Endpoints
