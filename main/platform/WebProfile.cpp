#include "platform/WebProfile.h"

#include "platform/Endpoints.h"
#include "platform/FileHandover.h"
#include "platform/PageFunction.h"
#include "platform/Settings.h"

#include <QCoreApplication>
#include <QNetworkCookie>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>

namespace {

// The hosts whose cookies belong to the service: its web domain, the host
// of its home page and of its API, each with its subdomains.
QStringList serviceHosts()
{
    QStringList hosts;
    for (const QString& host : { Endpoints::serviceDomain(), QUrl(Endpoints::serviceHome()).host(),
                                 QUrl(Endpoints::apiBase()).host() }) {
        const QString h = host.trimmed().toLower();
        if (!h.isEmpty() && !hosts.contains(h))
            hosts.append(h);
    }
    return hosts;
}

QString bareDomain(const QString& domain)
{
    QString d = domain.trimmed().toLower();
    while (d.startsWith(QLatin1Char('.')))
        d.remove(0, 1);
    return d;
}

bool isServiceCookie(const QNetworkCookie& cookie)
{
    const QString domain = bareDomain(cookie.domain());
    if (domain.isEmpty())
        return false;
    for (const QString& host : serviceHosts()) {
        if (Endpoints::isWithinDomain(domain, host))
            return true;
    }
    return false;
}

// A cookie's identity (never its value): name, domain, path.
QString identity(const QNetworkCookie& c)
{
    return QString::fromUtf8(c.name().toPercentEncoding()) + QLatin1Char('\t') + c.domain() + QLatin1Char('\t')
        + (c.path().isEmpty() ? QStringLiteral("/") : c.path());
}

QNetworkCookie fromIdentity(const QString& id)
{
    const QStringList parts = id.split(QLatin1Char('\t'));
    QNetworkCookie cookie;
    if (parts.size() != 3)
        return cookie;
    cookie.setName(QByteArray::fromPercentEncoding(parts[0].toUtf8()));
    cookie.setDomain(parts[1]);
    cookie.setPath(parts[2]);
    return cookie;
}

// The web engine of this platform does not list the cookies it holds, so
// the service's cookies are followed as they are set: the identities (name,
// domain and path; never the values) of every service cookie ever seen are
// kept in the settings, so a sign-out also finds those of earlier runs.
// Cookies of other sites are not recorded.
class ServiceCookieWatch : public QObject {
public:
    static ServiceCookieWatch& shared()
    {
        static QPointer<ServiceCookieWatch> watch;
        if (!watch)
            watch = new ServiceCookieWatch(WebProfile::shared());
        return *watch;
    }

    static inline const QString key = QStringLiteral("serviceCookieIDs");

    QStringList known() const { return Settings::value(key).toStringList(); }
    const QSet<QString>& alive() const { return m_alive; }
    void forget() { Settings::remove(key); }

private:
    explicit ServiceCookieWatch(QWebEngineProfile* profile)
        : QObject(profile)
    {
        QWebEngineCookieStore* store = profile->cookieStore();
        connect(store, &QWebEngineCookieStore::cookieAdded, this, [this](const QNetworkCookie& cookie) {
            if (!isServiceCookie(cookie))
                return;
            const QString id = identity(cookie);
            m_alive.insert(id);
            QStringList ids = known();
            if (!ids.contains(id)) {
                ids.append(id);
                Settings::setValue(key, ids);
            }
        });
        connect(store, &QWebEngineCookieStore::cookieRemoved, this,
                [this](const QNetworkCookie& cookie) { m_alive.remove(identity(cookie)); });
        // Where the engine does answer the listing, it reaches the same handler.
        store->loadAllCookies();
    }

    QSet<QString> m_alive;
};

// Clears what the service keeps in the shared web profile: its cookies (see
// ServiceCookieWatch) and the site storage of its pages (local and session
// storage, IndexedDB, cache storage, service workers). Cookies of every
// other site stay. `finished` runs once, when the removals have been
// confirmed or have had ample time; the sweep then deletes itself.
class ServiceDataSweep : public QObject {
public:
    ServiceDataSweep(QObject* parent, std::function<void()> finished)
        : QObject(parent)
        , m_profile(WebProfile::shared())
        , m_onFinished(std::move(finished))
    {
        // The pages whose storage goes: the service's home page origin, and
        // the bare domain's when that is another host.
        const QUrl home(Endpoints::serviceHome());
        if (home.isValid() && !home.host().isEmpty()) {
            QUrl origin;
            origin.setScheme(home.scheme());
            origin.setHost(home.host());
            origin.setPort(home.port());
            origin.setPath(QStringLiteral("/"));
            m_origins.append(origin);
            const QString domain = Endpoints::serviceDomain().trimmed().toLower();
            if (!domain.isEmpty() && domain != home.host().toLower()) {
                QUrl bare = origin;
                bare.setHost(domain);
                m_origins.append(bare);
            }
        }
    }

    void start()
    {
        ServiceCookieWatch& watch = ServiceCookieWatch::shared();
        QWebEngineCookieStore* store = m_profile->cookieStore();
        // Removals of cookies known to be there are waited for.
        m_pending = watch.alive();
        connect(store, &QWebEngineCookieStore::cookieRemoved, this, [this](const QNetworkCookie& cookie) {
            if (m_pending.remove(identity(cookie)))
                finishWhenSettled();
        });
        // A service cookie set while this runs goes too.
        connect(store, &QWebEngineCookieStore::cookieAdded, this, [this, store](const QNetworkCookie& cookie) {
            if (isServiceCookie(cookie))
                store->deleteCookie(cookie, originFor(cookie));
        });
        QSet<QString> ids = watch.alive();
        for (const QString& id : watch.known())
            ids.insert(id);
        for (const QString& id : ids) {
            const QNetworkCookie cookie = fromIdentity(id);
            if (!cookie.name().isEmpty())
                store->deleteCookie(cookie, originFor(cookie));
        }
        watch.forget();

        // Confirmations that never come do not hold the sign-out up for ever.
        QTimer::singleShot(15000, this, [this] { finish(); });
        m_page = new QWebEnginePage(m_profile, this);
        clearNextOrigin();
    }

private:
    // The address a cookie is sent to, in the scheme of the service's pages.
    static QUrl originFor(const QNetworkCookie& cookie)
    {
        QUrl url;
        const QString scheme = QUrl(Endpoints::serviceHome()).scheme();
        url.setScheme(scheme.isEmpty() ? QStringLiteral("https") : scheme);
        url.setHost(bareDomain(cookie.domain()));
        url.setPath(cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path());
        return url;
    }

    // Each origin gets an empty document of its own (no request leaves the
    // machine) in which the page clears its storage.
    void clearNextOrigin()
    {
        if (m_origins.isEmpty()) {
            m_storageDone = true;
            m_page->deleteLater();
            m_page = nullptr;
            finishWhenSettled();
            return;
        }
        const QUrl origin = m_origins.takeFirst();
        QObject::disconnect(m_loaded);
        m_loaded = connect(m_page, &QWebEnginePage::loadFinished, this, [this](bool) {
            QObject::disconnect(m_loaded);
            PageFunction::call(m_page, clearScript(), {}, this, [this](const PageResult&) { clearNextOrigin(); });
        });
        m_page->setHtml(QStringLiteral("<!doctype html><title></title>"), origin);
    }

    static QString clearScript()
    {
        return QStringLiteral(R"(
try { localStorage.clear(); } catch (e) {}
try { sessionStorage.clear(); } catch (e) {}
try {
  if (indexedDB && indexedDB.databases) {
    for (const db of await indexedDB.databases()) {
      if (!db.name) continue;
      await new Promise(function (done) {
        const rq = indexedDB.deleteDatabase(db.name);
        rq.onsuccess = rq.onerror = rq.onblocked = function () { done(); };
      });
    }
  }
} catch (e) {}
try { if (self.caches) { for (const k of await caches.keys()) await caches.delete(k); } } catch (e) {}
try {
  if (navigator.serviceWorker) {
    for (const r of await navigator.serviceWorker.getRegistrations()) await r.unregister();
  }
} catch (e) {}
return true;)");
    }

    void finishWhenSettled()
    {
        if (m_storageDone && m_pending.isEmpty())
            finish();
    }

    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        disconnect(m_profile->cookieStore(), nullptr, this, nullptr);
        if (m_onFinished)
            m_onFinished();
        deleteLater();
    }

    QWebEngineProfile* m_profile;
    std::function<void()> m_onFinished;
    QList<QUrl> m_origins;
    QSet<QString> m_pending;
    QWebEnginePage* m_page = nullptr;
    QMetaObject::Connection m_loaded;
    bool m_storageDone = false;
    bool m_finished = false;
};

} // namespace

namespace WebProfile {

QString storageName() { return QStringLiteral("Veloran"); }

QWebEngineProfile* shared()
{
    static QPointer<QWebEngineProfile> profile;
    if (!profile) {
        Q_ASSERT(QCoreApplication::instance());
        // A named profile keeps its cookies, local storage and cache on disk;
        // the application object owns it so it outlives every page.
        profile = new QWebEngineProfile(storageName(), QCoreApplication::instance());
        profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
        profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
        // Files handed to site pages are read through it.
        FileHandover::install(profile);
    }
    return profile;
}

QWebEnginePage* newPage(QObject* parent) { return new QWebEnginePage(shared(), parent); }

void watchServiceCookies() { ServiceCookieWatch::shared(); }

void clearServiceData(QObject* context, std::function<void()> done)
{
    QPointer<QObject> guard(context);
    const bool watchContext = context != nullptr;
    auto* sweep = new ServiceDataSweep(shared(), [guard, watchContext, done] {
        if (done && (!watchContext || guard))
            done();
    });
    sweep->start();
}

} // namespace WebProfile
