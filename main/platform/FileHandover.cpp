#include "platform/FileHandover.h"

#include "platform/PictureFile.h"
#include "platform/ReadFile.h"
#include "platform/SiteRules.h"
#include "platform/WebProfile.h"

#include <QFile>
#include <QHash>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include <memory>
#include <utility>

namespace {

// 128 random bits from the system's secure source, as 32 hex digits.
QString newToken()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QString token;
    for (quint32 w : words)
        token += QStringLiteral("%1").arg(w, 8, 16, QLatin1Char('0'));
    return token;
}

// Scheme, host and port of an address, the port made explicit.
struct Origin {
    QString scheme;
    QString host;
    int port = -1;

    static Origin of(const QUrl& url)
    {
        Origin o;
        o.scheme = url.scheme().toLower();
        o.host = url.host().toLower();
        const int standard = o.scheme == QLatin1String("https") ? 443 : o.scheme == QLatin1String("http") ? 80 : -1;
        o.port = url.port(standard);
        return o;
    }
    bool operator==(const Origin&) const = default;
};

// The offers and the handler that answers them; one, owned by the shared
// web profile.
class Handler : public QWebEngineUrlSchemeHandler {
public:
    struct Entry {
        QFile* file = nullptr; // owned by the handler until a request takes it
        Origin origin;
        QTimer* expiry = nullptr;
    };

    static inline QPointer<Handler> installed;

    static void installOn(QWebEngineProfile* profile)
    {
        if (installed)
            return;
        installed = new Handler(profile);
        profile->installUrlSchemeHandler(FileHandover::scheme(), installed);
    }

    static Handler& shared()
    {
        // Making the shared profile installs the handler.
        QWebEngineProfile* profile = WebProfile::shared();
        installOn(profile);
        return *installed;
    }

    QUrl add(QFile* file, const QUrl& page, std::chrono::milliseconds lifetime)
    {
        const QString token = newToken();
        file->setParent(this);
        Entry entry { file, Origin::of(page), new QTimer(this) };
        entry.expiry->setSingleShot(true);
        connect(entry.expiry, &QTimer::timeout, this, [this, token] { remove(token); });
        entry.expiry->start(lifetime);
        m_offers.insert(token, entry);
        QUrl address;
        address.setScheme(QString::fromLatin1(FileHandover::scheme()));
        address.setPath(token);
        return address;
    }

    void remove(const QString& token)
    {
        const auto it = m_offers.find(token);
        if (it == m_offers.end())
            return;
        delete it->file;
        // The timer may be the one calling this.
        it->expiry->stop();
        it->expiry->deleteLater();
        m_offers.erase(it);
    }

    int count() const { return int(m_offers.size()); }

    static QString tokenOf(const QUrl& url)
    {
        static const QRegularExpression form(QStringLiteral("^[0-9a-f]{32}$"));
        if (url.scheme().compare(QLatin1String(FileHandover::scheme()), Qt::CaseInsensitive) != 0 || url.hasQuery()
            || !url.host().isEmpty())
            return {};
        const QString token = url.path();
        return form.match(token).hasMatch() ? token : QString();
    }

protected:
    void requestStarted(QWebEngineUrlRequestJob* job) override
    {
        if (job->requestMethod() != "GET")
            return job->fail(QWebEngineUrlRequestJob::RequestDenied);
        const QString token = tokenOf(job->requestUrl());
        const auto it = token.isEmpty() ? m_offers.end() : m_offers.find(token);
        if (it == m_offers.end())
            return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        // Only the page the file was offered to, and only while it is on the site.
        const QUrl initiator = job->initiator();
        if (!SiteRules::isSitePage(initiator) || Origin::of(initiator) != it->origin)
            return job->fail(QWebEngineUrlRequestJob::RequestDenied);
        // Once: the file goes to this request, which streams it and closes it
        // when it ends.
        QFile* file = std::exchange(it->file, nullptr);
        remove(token);
        file->setParent(job);
        job->reply(QByteArrayLiteral("application/octet-stream"), file);
    }

private:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    QHash<QString, Entry> m_offers;
};

} // namespace

namespace FileHandover {

QByteArray scheme() { return QByteArrayLiteral("veloran-file"); }

void registerScheme()
{
    if (QWebEngineUrlScheme::schemeByName(scheme()).name() == scheme())
        return;
    QWebEngineUrlScheme s(scheme());
    s.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    // CorsEnabled lets a page of another origin read it (the engine answers
    // the cross-origin checks itself; who may read is decided per request
    // above); SecureScheme lets an https page load it without a
    // mixed-content refusal.
    s.setFlags(QWebEngineUrlScheme::CorsEnabled | QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(s);
}

void install(QWebEngineProfile* profile) { Handler::installOn(profile); }

namespace {

Offer offerFile(const QString& path, const QUrl& page, std::chrono::milliseconds lifetime, bool picture)
{
    // A regular file only, opened without waiting (a pipe under the track's
    // name would hold the window), streamed from that descriptor.
    ReadFile::Opened opened = ReadFile::open(path, ReadFile::Links::follow);
    if (!opened.ok())
        return { {}, opened.error() };
    auto file = std::make_unique<QFile>();
    if (!file->open(opened.release(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return { {}, file->errorString() };
    if (picture)
        if (QString refused = PictureFile::refusal(path, *file); !refused.isEmpty())
            return { {}, std::move(refused) };
    return { Handler::shared().add(file.release(), page, lifetime), {} };
}

} // namespace

Offer offer(const QString& path, const QUrl& page, std::chrono::milliseconds lifetime)
{
    return offerFile(path, page, lifetime, false);
}

Offer offerPicture(const QString& path, const QUrl& page, std::chrono::milliseconds lifetime)
{
    return offerFile(path, page, lifetime, true);
}

void withdraw(const QUrl& address)
{
    const QString token = Handler::tokenOf(address);
    if (!token.isEmpty())
        Handler::shared().remove(token);
}

int openOffers() { return Handler::shared().count(); }

const QString& pushFunction()
{
    static const QString function = QStringLiteral(R"JS(
const push = async (inputId, address, name, mime) => {
  if (!address) return 0;
  const input = document.getElementById(inputId);
  if (!input) return 0;
  const blob = await new Promise((resolve, reject) => {
    const failed = () => reject(new Error(name + ' could not be handed to the page'));
    const request = new XMLHttpRequest();
    request.open('GET', address);
    request.responseType = 'blob';
    request.onload = () => (request.status === 200 && request.response ? resolve(request.response) : failed());
    request.onerror = failed;
    request.onabort = failed;
    request.send();
  });
  const transfer = new DataTransfer();
  transfer.items.add(new File([blob], name, { type: mime }));
  input.files = transfer.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));
  return 1;
};
)JS");
    return function;
}

void push(QWebEnginePage* page, const QString& body, QJsonObject args, const QList<Handed>& files, QObject* context,
          PageFunction::Done done, std::chrono::milliseconds timeout)
{
    QList<QUrl> offered;
    for (const Handed& f : files) {
        args.insert(f.argument, f.offer.ok() ? f.offer.address.toString() : QString());
        if (f.offer.ok())
            offered.append(f.offer.address);
    }
    const auto withdrawAll = [offered] {
        for (const QUrl& address : offered)
            withdraw(address);
    };
    // The user's files go to a page of the site only.
    if (!page || !SiteRules::isSitePage(page->url())) {
        withdrawAll();
        if (done)
            done({ PageResult::Status::Failed, {}, QStringLiteral("The page is not on the site.") });
        return;
    }
    // The offers end with the call, also when the caller is gone by then.
    QPointer<QObject> guard(context);
    const bool guarded = context != nullptr;
    PageFunction::call(
        page, pushFunction() + body, args, nullptr,
        [withdrawAll, guard, guarded, done](const PageResult& r) {
            withdrawAll();
            if (done && (!guarded || guard))
                done(r);
        },
        timeout);
}

} // namespace FileHandover
