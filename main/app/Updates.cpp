/*
 * Asks the site's JSON feed for its latest release, weighs it against the running version, and
 * offers, downloads and installs it. check() throttles automatic runs through stored settings,
 * reads the feed under a size cap, and hands an Answer to its callback on a later turn of the
 * event loop. parse() keeps only links that trusted() accepts and digests of 64 hex characters.
 * download() turns away install trees it does not own or cannot write, then runs an Installer
 * under a watchdog timer; whichever of the timer or the fetch result comes first sets a shared
 * flag, so the other does nothing. The restart hook, install folder, watchdog length and active
 * installer are process-wide state, and tests replace the first three.
 */
#include "app/Updates.h"

#include "ui/Alerts.h"
#include "app/Installer.h"
#include "platform/DesktopHook.h"
#include "platform/Endpoints.h"
#include "platform/L10n.h"
#include "platform/NetworkBody.h"
#include "platform/Settings.h"
#include "ui/AppInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace {

// Built on first use. setRestartHook fills it, and the install path calls it only when it holds a
// function.
std::function<void()>& restartHook()
{
    static std::function<void()> h;
    return h;
}

// While this is empty, installFolder() works the folder out from the program's own path.
QString& installFolderOverride()
{
    static QString f;
    return f;
}

// The watchdog length in milliseconds. download() reads it when it arms its timer, so a change
// affects only later downloads.
int g_watchdogMs = 60000;

// The installer of the download in progress.
QPointer<Installer>& activeInstaller()
{
    // A QPointer turns null by itself when its installer is deleted, so download() can test it
    // before discarding an earlier one.
    static QPointer<Installer> p;
    return p;
}

// A missing key and a value of any other JSON type (number, null, object) both give nothing.
std::optional<QString> stringAt(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

// A link is kept only when it parses in strict mode and trusted() accepts it. Otherwise the field
// stays empty, and parse() then uses the default release page for "url".
std::optional<QUrl> trustedLink(const QJsonObject& o, const char* key)
{
    const auto text = stringAt(o, key);
    if (!text)
        return std::nullopt;
    const QUrl url(*text, QUrl::StrictMode);
    if (!url.isValid() || !Updates::trusted(url))
        return std::nullopt;
    return url;
}

// Accepts exactly 64 ASCII hex characters in either case and lowers them, so "AB…" and "ab…" give
// the same digest.
std::optional<QString> hexDigest(const QJsonObject& o, const char* key)
{
    const auto text = stringAt(o, key);
    if (!text || text->size() != 64)
        return std::nullopt;
    for (QChar c : *text) {
        const char16_t u = c.unicode();
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!hex)
            return std::nullopt;
    }
    return text->toLower();
}

// Allows 1 to 16 code points, each a dot or a Unicode number, counted as UCS-4 so a character
// outside the BMP counts once. Digits outside ASCII pass here, but piece() reads them as 0.
bool validVersion(const QString& v)
{
    const QList<uint> chars = v.toUcs4();
    if (chars.isEmpty() || chars.size() > 16)
        return false;
    for (uint c : chars)
        if (c != '.' && !QChar::isNumber(char32_t(c)))
            return false;
    return true;
}

// A dotted piece as a signed 64-bit number: optional sign, ASCII digits only; else 0.
qint64 piece(const QString& s)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i >= s.size())
        return 0;
    quint64 value = 0;
    // A negative piece may reach one past qint64's maximum, so the full qint64 minimum still fits.
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1 : quint64(std::numeric_limits<qint64>::max());
    for (; i < s.size(); ++i) {
        const char16_t u = s[i].unicode();
        if (u < '0' || u > '9')
            return 0;
        const quint64 digit = u - '0';
        // Checks value*10+digit <= limit without overflowing. For the positive limit
        // 9223372036854775807 and value 922337203685477580, digit 7 gives (limit-7)/10 =
        // 922337203685477580, which fits. Digit 8 gives 922337203685477579, which is refused.
        if (value > (limit - digit) / 10)
            return 0; // does not fit
        value = value * 10 + digit;
    }
    if (negative)
        return value == quint64(std::numeric_limits<qint64>::max()) + 1 ? std::numeric_limits<qint64>::min() : -qint64(value);
    return qint64(value);
}

QNetworkAccessManager& network()
{
    // Made once and parented to qApp, so it is deleted with the application. The first call needs
    // qApp to exist already.
    static QNetworkAccessManager* n = new QNetworkAccessManager(qApp);
    return *n;
}

QString siteHostName() { return Endpoints::siteHost(); }

} // namespace

namespace Updates {

QUrl feed() { return QUrl(Endpoints::siteOrigin() + "/dist/latest.json"); }
QUrl defaultReleasePage() { return QUrl(Endpoints::siteOrigin() + "/daw/"); }

QString& currentOverride()
{
    static QString v;
    return v;
}

void overrideCurrent(const QString& version) { currentOverride() = version; }

// An override set through overrideCurrent wins. Otherwise the build's version loses one leading
// 'v': "v1.4.2" gives "1.4.2".
QString current()
{
    if (!currentOverride().isEmpty())
        return currentOverride();
    QString v = AppInfo::version();
    if (v.startsWith('v'))
        v.remove(0, 1);
    return v;
}

// Only https links are trusted, with the scheme compared in lower case, and only when their host
// lies within the site's domain.
bool trusted(const QUrl& url)
{
    if (!url.isValid() || url.scheme().toLower() != "https")
        return false;
    return Endpoints::isWithinDomain(url.host(), siteHostName());
}

std::optional<Release> parse(const QByteArray& body, QString* why)
{
    // Stores the reason only when the caller passed somewhere to put it. The nullopt it returns
    // converts to an empty optional<Release>.
    const auto refused = [why](const char* reason) {
        if (why)
            *why = QString::fromLatin1(reason);
        return std::nullopt;
    };
    if (body.isEmpty())
        return refused("nothing in it");
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return refused("not JSON");
    if (!doc.isObject())
        return refused("not a JSON object");
    const QJsonObject o = doc.object();
    const auto version = stringAt(o, "version");
    if (!version)
        return refused("no version in it");
    if (!validVersion(*version))
        return refused("its version cannot be read");
    // Only the version is required. Missing or refused links and digests leave their fields empty,
    // and canInstallHere() then answers false.
    Release r;
    r.version = *version;
    r.page = trustedLink(o, "url").value_or(defaultReleasePage());
    r.dmg = trustedLink(o, "dmg");
    r.sha256 = hexDigest(o, "sha256");
    r.tarball = trustedLink(o, "tarball");
    r.tarballSha256 = hexDigest(o, "tarball_sha256");
    r.tarballSig = trustedLink(o, "tarball_sig");
    return r;
}

// Compares dotted pieces as numbers and counts missing pieces as 0. "1.10" is newer than "1.9"
// because 10 > 9; "1.2" against "1.2.0" is equal, so the answer is false. Empty pieces, as in
// "1..2", are skipped.
bool isNewer(const QString& a, const QString& than)
{
    const QStringList pa = a.split('.', Qt::SkipEmptyParts);
    const QStringList pb = than.split('.', Qt::SkipEmptyParts);
    const qsizetype n = std::max(pa.size(), pb.size());
    for (qsizetype i = 0; i < n; ++i) {
        const qint64 x = i < pa.size() ? piece(pa[i]) : 0;
        const qint64 y = i < pb.size() ? piece(pb[i]) : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

bool isEnabled() { return Settings::boolean("updateCheckEnabled", true); }
void setEnabled(bool on) { Settings::setValue("updateCheckEnabled", on); }

// A check is due when more than 72000 s (20 hours) have passed since the stored last check. A
// "dev" build is never checked automatically.
bool shouldCheck(const QDateTime& now)
{
    if (!isEnabled() || current() == "dev")
        return false;
    const double last = Settings::number("updateLastCheck", 0);
    return double(now.toSecsSinceEpoch()) - last > 72000.0;
}

// Only one skipped version is remembered, because skip() overwrites it.
bool wasSkipped(const QString& version)
{
    return Settings::contains("updateSkippedVersion") && Settings::string("updateSkippedVersion") == version;
}

void skip(const QString& version) { Settings::setValue("updateSkippedVersion", version); }

void check(bool force, std::function<void(const Answer&)> then)
{
    if (!force && !shouldCheck(QDateTime::currentDateTimeUtc()))
        return;
    // Recorded before the request, so a check that fails or gets no answer still resets the
    // 20-hour wait.
    Settings::setValue("updateLastCheck", double(QDateTime::currentSecsSinceEpoch()));
    // The feed decides what gets installed: it is read over https only (plain
    // http to a loopback host is for tests), following a redirect only within its own origin.
    if (!Endpoints::isSecureForCredentials(feed())) {
        // Deferred like the network path, so the callback never runs inside check() itself.
        QTimer::singleShot(0, qApp, [then] {
            if (then)
                then(Answer { Answer::couldNotReach, {} });
        });
        return;
    }
    QNetworkRequest request(feed());
    // Redirects are followed only within the feed's own origin, a stall of 8 s ends the transfer,
    // and the cache is bypassed so each check sees the current feed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setTransferTimeout(8000);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply* reply = network().get(request);
    // The feed is a few hundred bytes: it is read whole, within its cap, and
    // an answer beyond the cap is cut off by its headers or at the cap,
    // whichever comes first.
    reply->setReadBufferSize(64 * 1024);
    // The three handlers share this capped body through the shared pointer, so it lives as long as
    // the last of them.
    auto body = std::make_shared<NetworkBody::Capped>(feedCapMB);
    // Once the headers are in, an answer the cap refuses from them alone is aborted before any of
    // its body is read.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, body] {
        if (NetworkBody::headersIn(reply) && !body->admits(reply))
            NetworkBody::abortSoon(reply);
    });
    // Each chunk is added to the capped body, and the reply is aborted as soon as the headers or
    // the running total go past the cap.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body] {
        if ((NetworkBody::headersIn(reply) && !body->admits(reply)) || !body->take(reply))
            NetworkBody::abortSoon(reply);
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, body, force, then] {
        // The reply is still emitting finished, so it is deleted on a later turn of the loop and
        // not here.
        reply->deleteLater();
        Answer answer;
        // Whatever order the reply's signals came in, its end sees its
        // headers and the rest of its body.
        if (NetworkBody::headersIn(reply))
            body->admits(reply);
        // Drains whatever is still unread, in case finished arrives before the last readyRead has
        // been handled.
        body->take(reply);
        const QByteArray bytes = body->takeBody();
        QString refused;
        // A body over the cap is never parsed.
        const auto release = body->over() ? std::nullopt : parse(bytes, &refused);
        if (!release) {
            answer.kind = Answer::couldNotReach;
            // The site answered (its headers came) and ended its answer:
            // what it sent is why, not the connection. Cut off part way,
            // it did not answer.
            const QNetworkReply::NetworkError error = reply->error();
            // NetworkError values above UnknownProxyError are content, protocol and server errors,
            // which the server sent. Lower values are connection and proxy failures.
            const bool ended = error == QNetworkReply::NoError || error > QNetworkReply::UnknownProxyError;
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (body->over())
                answer.reason = body->failure();
            else if (NetworkBody::headersIn(reply) && ended)
                answer.reason = status != 200 ? QStringLiteral("HTTP %1").arg(status) : refused;
            if (!answer.reason.isEmpty())
                qWarning("The update feed %s was not read: %s", qPrintable(feed().toString()), qPrintable(answer.reason));
        } else if (!isNewer(release->version, current()) || (!force && wasSkipped(release->version)))
            answer.kind = Answer::upToDate;
        else
            answer = Answer { Answer::newer, *release };
        // Posted to qApp, so the callback runs on the main thread after this handler returns.
        QTimer::singleShot(0, qApp, [then, answer] {
            if (then)
                then(answer);
        });
    });
}

void showAnswer(const Answer& answer, bool forced, QWidget* window)
{
    // A forced check reports every outcome. An automatic one shows only a newer release.
    switch (answer.kind) {
    case Answer::newer:
        present(answer.release, window);
        break;
    case Answer::upToDate:
        if (forced)
            Alerts::run({ L10n::format(L10n::t(L10n::Key::updateUpToDate), { current() }), {}, { L10n::t(L10n::Key::ok) } });
        break;
    case Answer::couldNotReach:
        if (forced)
            Alerts::run({ L10n::t(L10n::Key::updateNoAnswer),
                answer.reason.isEmpty() ? L10n::t(L10n::Key::updateNoAnswerBody)
                                        : L10n::tf(L10n::Key::updateUnreadBody, { L10n::ltr(answer.reason) }),
                { L10n::t(L10n::Key::ok) }, Alert::Style::warning });
        break;
    }
}

void present(const Release& release, QWidget* over)
{
    // Button indexes are 0 for Get, 1 for Later and 2 for Skip. Later stores nothing, so the same
    // release is offered again at the next due check.
    const int choice = Alerts::run({ L10n::format(L10n::t(L10n::Key::updateTitle), { release.version }),
        L10n::format(L10n::t(L10n::Key::updateBody), { current() }) + "\n\n" + L10n::t(L10n::Key::updateQuietly),
        { L10n::t(L10n::Key::updateGet), L10n::t(L10n::Key::updateLater), L10n::t(L10n::Key::updateSkip) } });
    if (choice == 0)
        download(release, over);
    else if (choice == 2)
        skip(release.version);
}

void offerTheSite(const QString& reason, const Release& release)
{
    const int choice = Alerts::run({ L10n::t(L10n::Key::instFailed), reason + "\n\n" + L10n::t(L10n::Key::instFailedBody),
        { L10n::t(L10n::Key::updateGet), L10n::t(L10n::Key::updateLater) }, Alert::Style::warning });
    if (choice == 0)
        openURL(release.page);
}

void download(const Release& release, QWidget*)
{
    const QString folder = installFolder();
    // Without all three Linux package fields, or without a bin/ parent to install into, the
    // release page is opened instead.
    if (!release.canInstallHere() || folder.isEmpty()) {
        openURL(release.page);
        return;
    }
    // Only a tree that is wholly ours is ever replaced: an install into a shared
    // prefix (~/.local, /usr/local) is updated from the release page.
    if (!Installer::isOwnTree(folder)) {
        offerTheSite(Installer::Failure { Installer::Failure::notOwnFolder, QFileInfo(folder).absoluteFilePath() }.description(), release);
        return;
    }
    const QFileInfo tree(folder);
    // Both the tree and its parent folder must be writable. The message names the tree when the
    // tree itself is not writable, and the parent otherwise.
    if (!tree.isWritable() || !QFileInfo(tree.absolutePath()).isWritable()) {
        const QString where = !tree.isWritable() ? tree.absoluteFilePath() : tree.absolutePath();
        offerTheSite(Installer::Failure { Installer::Failure::cannotReplace, where }.description(), release);
        return;
    }

    // An earlier installer that is still present is deleted later, before the new one takes its
    // place.
    if (activeInstaller())
        activeInstaller()->deleteLater();
    auto* installer = new Installer(qApp);
    activeInstaller() = installer;
    // Set by whichever comes first, the watchdog or the fetch result, so only one of them reports.
    auto done = std::make_shared<bool>(false);

    // Holds a QPointer so it does not touch an installer that has already been deleted.
    QTimer::singleShot(g_watchdogMs, qApp, [installer = QPointer<Installer>(installer), done, release] {
        if (*done)
            return;
        *done = true;
        if (installer) {
            installer->cancel();
            installer->deleteLater();
        }
        activeInstaller() = nullptr;
        offerTheSite(L10n::t(L10n::Key::updateTookTooLong), release);
    });

    // Progress is ignored. The result handler alone decides between installing and offering the
    // site.
    installer->fetch(release, [](double) {}, [installer, done, release](const Installer::Result& result) {
        if (*done)
            return;
        *done = true;
        activeInstaller() = nullptr;
        if (!result.ok) {
            offerTheSite(result.failure.description(), release);
            installer->deleteLater();
            return;
        }
        try {
            // Reports a failed install by throwing Installer::Failure, which is shown with the
            // offer of the site.
            Installer::install(result.package, result.signature, installFolder(), release.version);
        } catch (const Installer::Failure& failure) {
            offerTheSite(failure.description(), release);
            installer->deleteLater(); // removes the downloaded package with its private folder
            return;
        }
        const int choice = Alerts::run({ L10n::format(L10n::t(L10n::Key::instReady), { release.version }),
            L10n::t(L10n::Key::instReadyBody), { L10n::t(L10n::Key::instRestart), L10n::t(L10n::Key::instLater) } });
        installer->deleteLater();
        // Restarts only on "Restart now" and only when the application has set a hook.
        if (choice == 0 && restartHook())
            restartHook()();
    });
}

void setRestartHook(std::function<void()> restart) { restartHook() = std::move(restart); }

void openURL(const QUrl& url) { DesktopHook::open(url); }

// For example, a program in /opt/x/bin gives /opt/x.
QString installFolder()
{
    if (!installFolderOverride().isEmpty())
        return installFolderOverride();
    // The program runs as <root>/bin/veloran; whether <root> may be replaced is
    // for Installer::isOwnTree to say. A build folder has no bin/ at all.
    QDir dir(QCoreApplication::applicationDirPath());
    // cdUp fails at the filesystem root, and that case also gives an empty folder.
    if (dir.dirName() != "bin" || !dir.cdUp())
        return {};
    return dir.absolutePath();
}

void setInstallFolder(const QString& folder) { installFolderOverride() = folder; }
// Affects only downloads started after the call.
void setWatchdogMilliseconds(int ms) { g_watchdogMs = ms; }

} // namespace Updates
