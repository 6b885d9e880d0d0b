/*
 * Serves a sign-in page through FakeService routes, and the page's getToken() fetches the current
 * mode and token from a state route every time. The setters update state under a mutex, and the
 * state route's handler reads it on the fake's thread.
 */
#include "fakes/FakeSignIn.h"

#include <QJsonObject>
#include <mutex>

// Shared with the state route's handler, so it outlives this object as long as the fake keeps the
// route.
struct FakeSignIn::State {
    mutable std::mutex lock;
    Mode mode = Mode::empty;
    QString token;
};

namespace {

// getToken() fetches the fake's current answer; no caching, so every call sees
// the latest one.
const QByteArray page = R"(<!doctype html><html><head><meta charset="utf-8"><title>Service</title><script>
window.Clerk = { session: { getToken: async function () {
  const r = await fetch('/__signin/state', { cache: 'no-store' });
  const s = await r.json();
  if (s.mode === 'throw') throw new Error('signed out');
  if (s.mode === 'never') return new Promise(function () {});
  if (s.mode === 'empty') return '';
  return s.token;
} } };
</script></head><body style="background:#111;color:#ddd;font-family:sans-serif"><h1>Service</h1><p>Signed-in page</p></body></html>)";

// These strings are the ones the page script compares against. Mode::throws maps to "throw".
const char* modeName(FakeSignIn::Mode mode)
{
    switch (mode) {
    case FakeSignIn::Mode::token: return "token";
    case FakeSignIn::Mode::empty: return "empty";
    case FakeSignIn::Mode::throws: return "throw";
    case FakeSignIn::Mode::never: return "never";
    }
    // Any value outside the enum answers as "empty".
    return "empty";
}

} // namespace

FakeSignIn::FakeSignIn(FakeService& fake, const QStringList& pagePaths)
    : d(std::make_shared<State>())
    , m_fake(fake)
    , m_firstPath(pagePaths.value(0, QStringLiteral("/")))
{
    for (const QString& path : pagePaths) {
        fake.route(path, [](const FakeService::Request&) {
            return std::optional(FakeService::Response::withStatus(200, page).header("Content-Type", "text/html; charset=utf-8"));
        });
    }
    std::shared_ptr<State> state = d;
    // The handler captures its own copy of the shared pointer rather than `this`.
    fake.route(statePath(), [state](const FakeService::Request&) {
        std::lock_guard locker(state->lock);
        const QJsonObject o { { "mode", modeName(state->mode) }, { "token", state->token } };
        // no-store keeps any cache from replaying an old mode or token.
        return std::optional(FakeService::Response::json(QJsonDocument(o)).header("Cache-Control", "no-store"));
    });
}

void FakeSignIn::setToken(const QString& token)
{
    std::lock_guard locker(d->lock);
    d->token = token;
    d->mode = Mode::token;
}

void FakeSignIn::setMode(Mode mode)
{
    std::lock_guard locker(d->lock);
    d->mode = mode;
}

QString FakeSignIn::token() const
{
    std::lock_guard locker(d->lock);
    return d->token;
}

FakeSignIn::Mode FakeSignIn::mode() const
{
    std::lock_guard locker(d->lock);
    return d->mode;
}

QString FakeSignIn::pageURL() const { return m_fake.url(m_firstPath); }

// Counts logged requests to the state route, which clearLog resets.
int FakeSignIn::tokenRequests() const { return m_fake.count(statePath()); }
