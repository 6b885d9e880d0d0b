#pragma once
// Every outside address the program talks to. Each comes from, in order: its
// environment variable, its stored setting, the real service's value.
#include <QString>
#include <QUrl>

namespace Endpoints {

QString serviceHome();   // VELORAN_SERVICE_HOME   setting "serviceHome"   the page the service pane opens
QString serviceDomain(); // VELORAN_SERVICE_DOMAIN setting "serviceDomain" the service's web domain
QString mediaDomain();   // VELORAN_MEDIA_DOMAIN   setting "mediaDomain"   where the service serves media
QString apiBase();       // VELORAN_API_BASE       setting "apiBase"       studio-API origin, no trailing slash
QString mediaBase();     // VELORAN_MEDIA_BASE     setting "mediaBase"     media host for clips without an audio address, ends in "/"
QString siteOrigin();    // VELORAN_SITE_ORIGIN    setting "siteOrigin"    the product web site, no trailing slash

// The product site's host (from siteOrigin()), lower-cased.
QString siteHost();

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const QString& host);

// Credentials and session pages travel only over https, or plain http to a loopback host.
bool isSecureForCredentials(const QUrl& url);

} // namespace Endpoints
