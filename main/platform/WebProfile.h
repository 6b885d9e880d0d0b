#pragma once
// The one web profile every web view of the application shares: named and
// persistent, so the service's sign-in, cookies and site data outlive the
// process (stored under the application's data folder).
#include <QString>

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

} // namespace WebProfile
