#pragma once
// The one web profile every web view of the application shares: named and
// persistent, so the service's sign-in, cookies and site data outlive the
// process (stored under the application's data folder).
#include <QString>

#include <functional>

class QWebEngineProfile;
class QWebEnginePage;
class QObject;

namespace WebProfile {

// The shared profile, made on first use and owned by the application object.
// Main thread only; a QApplication must exist.
QWebEngineProfile* shared();

// A new page on the shared profile.
QWebEnginePage* newPage(QObject* parent);

// The profile's storage name.
QString storageName();

// Signing out of the service, as far as the profile holds it.
//
// The web engine here does not list the cookies it holds, so the service's
// cookies (those of its web domain and of the hosts of its home page and
// API, with their subdomains) are followed as they are set: the identities
// (name, domain, path; never the values) of every one ever seen are kept in
// the setting "serviceCookieIDs", so a sign-out also finds those of earlier
// runs. Cookies of other sites are not recorded. The application starts the
// watch at launch, before any page loads; calling it again does nothing.
void watchServiceCookies();

// Removes the service's cookies and the site storage of its pages (local and
// session storage, IndexedDB, cache storage, service workers) from the
// shared profile; the cookies of every other site stay. `done` runs once,
// when the removals have been confirmed or have had ample time (15 s), unless
// `context` is gone by then. Main thread only.
void clearServiceData(QObject* context, std::function<void()> done);

} // namespace WebProfile
