#pragma once
// The product web site as the application's web pages see it: its origin and
// host, the advertising hosts no main frame navigates to, the rule every
// main-frame navigation of a site page goes through, and the addresses of the
// site's tool pages. Any thread (reads settings and the environment).
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace SiteRules {

// Scheme and host of the product web site, no trailing slash (the
// "siteOrigin" setting; VELORAN_SITE_ORIGIN overrides it).
QString origin();
// The site's host, lower-cased; empty when the origin has none.
QString siteHost();
// A host is on the site when it is the site's host or a subdomain of it.
bool isSiteHost(const QString& host);
// The five advertising hosts the main frame never navigates to (nor to any of
// their subdomains).
const QStringList& adHosts();
bool isAdHost(const QString& host);

enum class Decision { allow, cancel, openOutside };
// The rule for a navigation of the main frame (or a new-window request):
// advertising hosts are cancelled, the site is allowed, http, https and
// mailto links elsewhere open outside, anything else (about:, data:, blob:)
// is allowed. Subframes are always allowed.
Decision navigationDecision(const QUrl& url, bool isMainFrame = true);

// origin() + `path` when that is a valid http(s) address with a host that may
// receive the user's files (https, or plain http to this computer); none
// otherwise.
std::optional<QUrl> address(const QString& path);
// A tool page's address: origin() + route + "?lang=" + the interface
// language's code, under the same conditions.
std::optional<QUrl> pageAddress(const QString& route);

// True when `url` is a page of the site that may receive the user's files:
// an http(s) address on the site's host or a subdomain, over https or plain
// http to this computer.
bool isSitePage(const QUrl& url);

} // namespace SiteRules
