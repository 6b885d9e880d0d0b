#pragma once
// The service's sign-in page on a FakeService: an HTML page whose stand-in for
// the sign-in library (window.Clerk.session.getToken()) asks the fake for the
// answer a test has set, each time it is called:
//
//   FakeService fake;
//   FakeSignIn signIn(fake);                  // the page at "/" (and any path given)
//   signIn.setToken("tok-1");                 // getToken() resolves to "tok-1"
//   signIn.setMode(FakeSignIn::Mode::throws); // … throws, answers '' or never settles
//   qputenv("VELORAN_SERVICE_HOME", signIn.pageURL().toUtf8());
//
// Thread-safe; the routes stay valid for as long as the fake lives.
#include "fakes/FakeService.h"

#include <QString>
#include <QStringList>

#include <memory>

class FakeSignIn {
public:
    enum class Mode { token, empty, throws, never };

    // Serves the page at every path of `pagePaths`.
    explicit FakeSignIn(FakeService& fake, const QStringList& pagePaths = { QStringLiteral("/") });

    void setToken(const QString& token); // also switches to Mode::token
    void setMode(Mode mode);
    QString token() const;
    Mode mode() const;

    // The first page's address.
    QString pageURL() const;
    // How often the page asked for the session (each getToken() call).
    int tokenRequests() const;

    // Where the page asks for its answer.
    static QString statePath() { return QStringLiteral("/__signin/state"); }

private:
    struct State;
    std::shared_ptr<State> d;
    FakeService& m_fake;
    QString m_firstPath;
};
