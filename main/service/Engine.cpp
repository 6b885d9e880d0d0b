// The Engine's credentials, retry rules, library listing and file
// downloads. The network plumbing is in EngineNetwork.cpp, the file-name and
// timed-lyrics helpers in EngineNames.cpp.
#include "service/Engine.h"

#include "platform/SafeWrite.h"
#include "service/EngineText.h"

#include "platform/Endpoints.h"
#include "platform/NetworkBody.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>

const QByteArray Engine::userAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko)";

Engine::Engine() = default;

// ---- Addresses ----------------------------------------------------------

QString Engine::apiBase() { return Endpoints::apiBase() + QStringLiteral("/api/feed/v2"); }

QStringList Engine::workspaceEndpoints()
{
    const QString base = Endpoints::apiBase();
    return { base + "/api/project/me", base + "/api/project/", base + "/api/projects" };
}

// ---- Credentials --------------------------------------------------------


bool Engine::sameOrigin(const QUrl& from, const QUrl& to)
{
    auto defaultPort = [](const QString& scheme) { return scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1; };
    const QString a = from.scheme().toLower(), b = to.scheme().toLower();
    return a == b && from.host().compare(to.host(), Qt::CaseInsensitive) == 0
        && from.port(defaultPort(a)) == to.port(defaultPort(b));
}

std::optional<std::pair<QByteArray, QByteArray>> Engine::credentialHeader(const QUrl& url, const QString& token)
{
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    if (!Endpoints::isServiceHost(url.host()) || !Endpoints::isSecureForCredentials(url))
        return std::nullopt;

    auto isTrimmed = [](QChar c) { return c == ' ' || c == '"' || c == '\'' || c == '\n' || c == '\t'; };
    qsizetype from = 0, to = token.size();
    while (from < to && isTrimmed(token[from]))
        ++from;
    while (to > from && isTrimmed(token[to - 1]))
        --to;
    const QString trimmed = token.mid(from, to - from);
    if (trimmed.isEmpty())
        return std::nullopt;
    // A token that could smuggle a second header line in counts as no token.
    for (QChar c : trimmed)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return std::nullopt;

    if (trimmed.contains("__session=") || trimmed.contains("__client="))
        return std::pair { QByteArray("Cookie"), trimmed.toUtf8() };
    if (trimmed.startsWith("Bearer "))
        return std::pair { QByteArray("Authorization"), trimmed.toUtf8() };
    return std::pair { QByteArray("Authorization"), ("Bearer " + trimmed).toUtf8() };
}

void Engine::authorize(QNetworkRequest& request, const QString& token) const
{
    const QString effective = tokenProvider ? tokenProvider() : token;
    if (const auto header = credentialHeader(request.url(), effective))
        request.setRawHeader(header->first, header->second);
}

// ---- Retry rules --------------------------------------------------------

namespace {

// base × 2^attempt, saturating at the largest qint64.
qint64 doubled(qint64 base, int attempt)
{
    if (attempt <= 0)
        return base;
    if (attempt >= 62)
        return std::numeric_limits<qint64>::max();
    const qint64 factor = qint64(1) << attempt;
    if (base > std::numeric_limits<qint64>::max() / factor)
        return std::numeric_limits<qint64>::max();
    return base * factor;
}

// The whole value as a decimal integer (optional sign, digits only), saturated
// far above any cap; nothing when it is not one.
std::optional<qint64> wholeInteger(const QByteArray& text)
{
    if (text.isEmpty())
        return std::nullopt;
    qsizetype i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i >= text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        if (value < 1'000'000'000'000)
            value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

} // namespace

qint64 Engine::backoff(int attempt) { return doubled(800, attempt); }

std::optional<qint64> Engine::retryDelay(int attempt, std::optional<int> status, const QByteArray& retryAfter)
{
    if (!status)
        return std::min<qint64>(doubled(800, attempt), 8000);
    if (*status == 429) {
        const auto value = wholeInteger(retryAfter);
        if (value && *value >= 1)
            return std::min<qint64>(*value, 60) * 1000;
        return std::min<qint64>(doubled(2000, attempt), 30000);
    }
    if (*status >= 500 && *status <= 599)
        return std::min<qint64>(doubled(800, attempt), 8000);
    return std::nullopt;
}

qint64 Engine::scaled(qint64 delayMs) const
{
    if (waitScale == 1.0)
        return delayMs;
    const double ms = double(delayMs) * waitScale;
    if (!(ms < 9.0e18))
        return std::numeric_limits<qint64>::max();
    return qint64(ms);
}

qint64 Engine::shownSeconds(qint64 delayMs) { return std::max<qint64>(1, delayMs / 1000); }

// ---- Logging ------------------------------------------------------------

void Engine::log(const QString& message, LogLevel level) const
{
    if (onLog)
        onLog(message, level);
}

QNetworkRequest Engine::buildRequest(const QUrl& url, const QString& token) const
{
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", userAgent);
    request.setRawHeader("Accept-Encoding", "identity");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    authorize(request, token);
    return request;
}

// ---- Library feed -------------------------------------------------------

namespace {

QString n(qint64 value) { return QString::number(value); }

// The items of a feed page: the "clips" array, else the body itself when it
// is an array. Nothing when the page holds no list of tracks at all (an
// error object such as {"detail": "Too many requests"}).
std::optional<QJsonArray> pageItems(const QJsonDocument& doc)
{
    if (doc.isObject()) {
        const QJsonValue clips = doc.object().value("clips");
        if (clips.isArray())
            return clips.toArray();
        return std::nullopt;
    }
    if (doc.isArray())
        return doc.array();
    return std::nullopt;
}

} // namespace

// One page with retries. Answers (body, status), or nothing when the stop flag
// was seen; a transport failure of the last attempt lands in `error`.
std::optional<std::pair<QByteArray, int>> Engine::fetchPage(const QNetworkRequest& request, const QString& token, int page,
                                                            const StopToken& cancel, std::optional<Error>* error)
{
    const int attempts = std::max(1, maxPageAttempts);
    for (int a = 0;; ++a) {
        if (cancel.isStopped())
            return std::nullopt;
        const bool last = a + 1 >= attempts;
        const Reply reply = perform(request, token, cancel);
        // A page cut off by Stop is neither a failure nor worth another try.
        if (reply.cancelled || cancel.isStopped())
            return std::nullopt;
        // Nor is one beyond the cap: it comes again as large.
        if (reply.tooLarge) {
            *error = Error { "Network", 0, NetworkBody::tooLarge(maxAnswerMB) };
            return std::nullopt;
        }
        if (reply.transportError || reply.fileError) {
            const QString description = reply.errorString;
            if (last) {
                *error = Error { "Network", 0, description };
                return std::nullopt;
            }
            const qint64 delay = std::min<qint64>(backoff(a), 8000);
            log(EngineText::line(EngineText::feedPageRetrying, { n(page), description, n(shownSeconds(delay)) }), LogLevel::info);
            cancel.wait(scaled(delay));
            continue;
        }
        const int status = reply.status;
        if (!last && (status == 429 || (status >= 500 && status <= 599))) {
            if (const auto delay = retryDelay(a, status, reply.retryAfter)) {
                // Only a 429 is the service limiting the rate; a server error
                // is named for what it is.
                if (status == 429)
                    log(EngineText::line(EngineText::feedRateLimited, { n(page), n(status), n(shownSeconds(*delay)) }),
                        LogLevel::info);
                else
                    log(EngineText::line(EngineText::feedPageRetrying,
                                         { n(page), QStringLiteral("HTTP ") + n(status), n(shownSeconds(*delay)) }),
                        LogLevel::info);
                cancel.wait(scaled(*delay));
                continue;
            }
        }
        return std::pair { reply.body, status };
    }
}

Engine::Listing Engine::fetchAllClips(const QString& workspaceID, const QString& token, const StopToken& cancel,
                                      const QString& apiBase)
{
    Listing listing;
    if (cancel.isStopped()) {
        listing.complete = false;
        return listing;
    }
    QSet<QString> seen;
    for (int page = 1;; ++page) {
        const QNetworkRequest request = pageRequest(apiBase, workspaceID, page, token);
        log(EngineText::line(EngineText::feedQuerying, { n(page) }), LogLevel::info);
        std::optional<Error> error;
        const auto answer = fetchPage(request, token, page, cancel, &error);
        const PageNext next = answer ? takePage(answer->first, answer->second, page, listing, seen)
                                     : takeMissingPage(error, page, listing);
        if (next == PageNext::over || !pauseAfterPage(page, cancel, listing))
            return listing;
    }
}

QNetworkRequest Engine::pageRequest(const QString& apiBase, const QString& workspaceID, int page,
                                    const QString& token) const
{
    QUrl url(apiBase);
    QUrlQuery query;
    query.addQueryItem("page", n(page));
    if (!workspaceID.isEmpty())
        query.addQueryItem("project_id", QString::fromLatin1(QUrl::toPercentEncoding(workspaceID)));
    url.setQuery(query);
    return buildRequest(url, token);
}

Engine::PageNext Engine::takeMissingPage(const std::optional<Error>& error, int page, Listing& listing)
{
    if (error && listing.clips.isEmpty()) {
        // Nothing read at all: the listing fails with the page's error.
        listing.error = error;
        return PageNext::over;
    }
    if (error)
        log(EngineText::line(EngineText::feedPageFailed, { n(page), error->description, n(listing.clips.size()) }),
            LogLevel::error);
    // Without an error the listing was stopped.
    listing.complete = false;
    return PageNext::over;
}

Engine::PageNext Engine::takePage(const QByteArray& body, int status, int page, Listing& listing, QSet<QString>& seen)
{
    if (status == 200)
        return takeClips(body, page, listing, seen);
    if (status == 401 || status == 403) {
        if (listing.clips.isEmpty()) {
            listing.error = Error { "Veloran", status, EngineText::refusedSession(status) };
            return PageNext::over;
        }
        listing.sessionRejected
            = EngineText::line(EngineText::feedSessionRejected, { n(page), n(status), n(listing.clips.size()) });
        log(*listing.sessionRejected, LogLevel::error);
        listing.complete = false;
        return PageNext::over;
    }
    const QString reason = status == 429
        ? QStringLiteral("Suno is still rate-limiting page %1 after %2 attempts").arg(page).arg(maxPageAttempts)
        : QStringLiteral("Page %1 returned HTTP %2").arg(page).arg(status);
    return endEarly(reason, listing);
}

Engine::PageNext Engine::takeClips(const QByteArray& body, int page, Listing& listing, QSet<QString>& seen)
{
    // Only the parsed records outlive the page: its body and its JSON go
    // before the next request.
    QJsonParseError parse;
    QJsonDocument doc = QJsonDocument::fromJson(body, &parse);
    if (parse.error != QJsonParseError::NoError)
        return endEarly(EngineText::badJson(page, parse.errorString()), listing);
    std::optional<QJsonArray> items = pageItems(doc);
    doc = QJsonDocument();
    if (!items)
        return endEarly(EngineText::noTrackList(page), listing);
    if (items->isEmpty())
        return PageNext::over; // the end of the library
    const qsizetype onPage = items->size();
    int unreadable = 0;
    for (const QJsonValue& item : std::as_const(*items)) {
        if (!item.isObject()) {
            ++unreadable;
            continue;
        }
        bool lyricsCut = false;
        auto clip = Clip::fromJson(item.toObject(), &lyricsCut);
        if (!clip || seen.contains(clip->id))
            continue;
        seen.insert(clip->id);
        // Its lyrics file will not hold the whole text: say so once.
        if (lyricsCut)
            log(EngineText::lyricsCut(clip->title, clip->lyrics.size()), LogLevel::info);
        listing.clips.append(std::move(*clip));
    }
    items.reset();
    log(EngineText::line(EngineText::feedPageTracks, { n(page), n(onPage), n(listing.clips.size()) }), LogLevel::info);
    if (unreadable > 0)
        log(EngineText::unreadableItems(page, unreadable), LogLevel::warning);
    return PageNext::page;
}

Engine::PageNext Engine::endEarly(const QString& reason, Listing& listing)
{
    log(EngineText::line(EngineText::feedKeptSoFar, { reason, n(listing.clips.size()) }), LogLevel::error);
    listing.complete = false;
    return PageNext::over;
}

bool Engine::pauseAfterPage(int page, const StopToken& cancel, Listing& listing)
{
    cancel.wait(pagePauseMs);
    if (page >= maxPages || cancel.isStopped()) {
        listing.complete = false;
        return false;
    }
    return true;
}

// ---- Workspaces ---------------------------------------------------------

QList<Workspace> Engine::workspaces(const QJsonValue& json, int depth)
{
    if (depth > 3)
        return {};
    if (json.isArray()) {
        QList<Workspace> found;
        for (const QJsonValue& v : json.toArray()) {
            if (!v.isObject())
                return {}; // not an array of objects
            if (auto w = Workspace::fromJson(v.toObject()))
                found.append(*w);
        }
        return found;
    }
    if (json.isObject()) {
        const QJsonObject object = json.toObject();
        for (const char* key : { "projects", "project", "data", "results", "items" }) {
            if (!object.contains(QLatin1String(key)))
                continue;
            const QList<Workspace> inner = workspaces(object.value(QLatin1String(key)), depth + 1);
            if (!inner.isEmpty())
                return inner;
        }
        if (auto w = Workspace::fromJson(object))
            return { *w };
    }
    return {};
}

QList<Workspace> Engine::fetchWorkspaces(const QString& token, const StopToken& cancel)
{
    for (const QString& address : workspaceEndpoints()) {
        // A stop ends the listing: no request goes out after it.
        if (cancel.isStopped())
            return {};
        const QUrl url(address);
        if (!url.isValid() || url.scheme().isEmpty())
            continue;
        const QNetworkRequest request = buildRequest(url, token);
        const Reply reply = perform(request, token, cancel);
        if (reply.tooLarge) {
            log(EngineText::workspacesTooLarge(address, NetworkBody::tooLarge(maxAnswerMB)), LogLevel::warning);
            continue;
        }
        if (reply.transportError || reply.fileError || reply.status != 200)
            continue;
        QJsonParseError parse;
        const QJsonDocument doc = QJsonDocument::fromJson(reply.body, &parse);
        if (parse.error != QJsonParseError::NoError)
            continue;
        const QJsonValue top = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
        const QList<Workspace> found = workspaces(top, 0);
        if (found.isEmpty())
            continue;
        log(EngineText::line(EngineText::workspacesFound, { n(found.size()) }), LogLevel::info);
        return found;
    }
    return {};
}

// ---- File downloads -----------------------------------------------------

namespace {

bool isNonEmptyFile(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && !info.isDir() && info.size() >= 1;
}

} // namespace

struct Engine::Fetch {
    QNetworkRequest request;
    QString target;
    QString token;
    int maxAttempts = 3;
    Expect expect = Expect::anything;
    StopToken cancel;
};

std::optional<DownloadOutcome> Engine::startFetch(const QString& source, const QString& target, const QString& token,
                                                  int maxAttempts, Expect expect, const StopToken& cancel, Fetch& fetch)
{
    if (isNonEmptyFile(target))
        return DownloadOutcome::exists();

    const QUrl url(source, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // Only web addresses: a feed must never make us copy a local file.
    if (source.trimmed().isEmpty() || !url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty())
        return DownloadOutcome::fail("bad URL");

    fetch.request = buildRequest(url, token);
    if (maxAttempts <= 0)
        return DownloadOutcome::fail("unknown error");
    fetch.target = target;
    fetch.token = token;
    fetch.maxAttempts = maxAttempts;
    fetch.expect = expect;
    fetch.cancel = cancel;
    return std::nullopt;
}

DownloadOutcome Engine::downloadFile(const QString& source, const QString& target, const QString& token,
                                     const StopToken& stop, int maxAttempts, Expect expect)
{
    Fetch fetch;
    if (auto early = startFetch(source, target, token, maxAttempts, expect, stop, fetch))
        return *early;
    return *attempts(fetch, 0);
}

std::optional<DownloadOutcome> Engine::attempts(const Fetch& fetch, int first, SafeWrite::Placer* placer, int* handedAt)
{
    for (int a = first; a < fetch.maxAttempts; ++a) {
        if (fetch.cancel.isStopped())
            return DownloadOutcome::stop();
        // The body goes into a fresh temporary beside the target, removed
        // again unless it becomes the target.
        auto file = std::make_unique<SafeWrite::Temporary>(fetch.target, QStringLiteral("download"));
        const Reply reply = file->isOpen() ? perform(fetch.request, fetch.token, fetch.cancel, file->fd()) : Reply();
        std::optional<DownloadOutcome> answer;
        switch (check(fetch, a, std::move(file), reply, placer, answer)) {
        case Checked::answered:
            return answer;
        case Checked::handed:
            if (handedAt)
                *handedAt = a;
            return std::nullopt;
        case Checked::again:
            break;
        }
    }
    return DownloadOutcome::fail("unknown error");
}

Engine::Checked Engine::check(const Fetch& fetch, int a, std::unique_ptr<SafeWrite::Temporary> file, const Reply& reply,
                              SafeWrite::Placer* placer, std::optional<DownloadOutcome>& answer)
{
    // What reached the disk, read once.
    const qint64 size = file->isOpen() ? file->size() : 0;
    Failure kind = Failure::placement;
    QString reason;
    // A 200 cut off before its announced end is a short transfer, not a
    // lost connection.
    const bool cutShort = reply.transportError && !reply.cancelled && reply.status == 200
        && reply.announcedLength >= 1 && reply.received < reply.announcedLength;
    if (!file->isOpen()) {
        // A temporary that cannot be made (no folder, no room) fails the
        // attempt as a placement does.
        kind = Failure::placement;
        reason = file->outcome().error;
    } else if (reply.fileError) {
        kind = Failure::placement;
        reason = reply.errorString;
    } else if (!reply.refused.isEmpty()) {
        kind = Failure::refused;
        reason = reply.refused;
    } else if (reply.tooLarge) {
        kind = Failure::tooLarge;
        reason = NetworkBody::tooLarge(maxFileMB);
    } else if (reply.transportError && !cutShort) {
        kind = Failure::transport;
        reason = reply.cancelled ? EngineText::cancelled() : reply.errorString;
    } else if (reply.status != 200) {
        kind = Failure::status;
        reason = "HTTP " + n(reply.status);
    } else if (reply.received == 0 || size == 0) {
        kind = Failure::empty;
        reason = "empty response body";
    } else if (reply.announcedLength >= 1 && size != reply.announcedLength) {
        kind = Failure::truncated;
        reason = QStringLiteral("truncated transfer (%1 of %2 bytes)").arg(size).arg(reply.announcedLength);
    } else if (!beginsAs(reply.head, fetch.expect)) {
        kind = Failure::refused;
        reason = fetch.expect == Expect::image ? QStringLiteral("not an image") : QStringLiteral("not an audio file");
    } else {
        // Synced and renamed onto the target, which only an empty regular
        // file may hold; a complete file that appeared meanwhile is left
        // alone. A batch syncs the folder once, when it finishes (a crash
        // before then can only cost the names, and the files are fetched
        // again, never a partial target); a single download before it
        // answers.
        if (placer) {
            placer->add(std::move(file), SafeWrite::Place::replaceEmpty, SafeWrite::FolderSync::byCaller);
            return Checked::handed;
        }
        const SafeWrite::Outcome placement = file->commit(SafeWrite::Place::replaceEmpty, SafeWrite::FolderSync::now);
        answer = placed(fetch, a, placement);
        return Checked::answered;
    }

    file->discard();
    answer = afterFailure(fetch, a, kind, reason, reply.status, reply.retryAfter);
    return answer ? Checked::answered : Checked::again;
}

DownloadOutcome Engine::placed(const Fetch& fetch, int a, const SafeWrite::Outcome& placement)
{
    if (placement.ok())
        return DownloadOutcome::done();
    // The file has its name, but its folder could not be synced: nothing to
    // fetch again, and nothing to tell as done either.
    if (placement.placed)
        return DownloadOutcome::fail(placement.error);
    if (placement.code == EEXIST && isNonEmptyFile(fetch.target))
        return DownloadOutcome::exists();
    if (auto answer = afterFailure(fetch, a, Failure::placement, placement.error))
        return *answer;
    return *attempts(fetch, a + 1);
}

std::optional<DownloadOutcome> Engine::afterFailure(const Fetch& fetch, int a, Failure kind, const QString& reason,
                                                    int status, const QByteArray& retryAfter)
{
    // Whatever went wrong, a stopped download says it was stopped, not
    // that it is being retried.
    if (fetch.cancel.isStopped())
        return DownloadOutcome::stop();
    // An answer too large comes again as large: not asked for again.
    if (a + 1 >= fetch.maxAttempts || kind == Failure::tooLarge)
        return DownloadOutcome::fail(reason);

    qint64 delay = 0;
    switch (kind) {
    case Failure::status: {
        const auto d = retryDelay(a, status == 0 ? std::nullopt : std::optional<int>(status), retryAfter);
        if (!d)
            return DownloadOutcome::fail(reason);
        delay = *d;
        log(EngineText::line(EngineText::retryingIn, { reason, n(shownSeconds(delay)) }), LogLevel::info);
        break;
    }
    case Failure::empty:
        delay = backoff(a);
        break;
    default:
        delay = backoff(a);
        log(EngineText::line(EngineText::retrying, { reason }), LogLevel::info);
        break;
    }
    fetch.cancel.wait(scaled(delay));
    return std::nullopt;
}

// ---- Downloads placed beside the next transfer ------------------------------

struct Engine::Batch::Entry {
    Report report;
    std::optional<DownloadOutcome> outcome; // known; else running (file), or with the stage
    Fetch fetch;
    int attempt = 0;
    // The first attempt while it runs (until it is settled): its temporary,
    // and its request (none when the temporary could not be made).
    std::unique_ptr<SafeWrite::Temporary> file;
    std::shared_ptr<Job> job;
};

Engine::Batch::Batch(Engine& engine, StopToken stop)
    : m_engine(engine)
    , m_stop(std::move(stop))
    , m_placer(std::make_unique<SafeWrite::Placer>())
{
}

Engine::Batch::~Batch() { finish(); }

bool Engine::Batch::download(const QString& source, const QString& target, const QString& token, Report report,
                             int maxAttempts, Expect expect)
{
    auto entry = std::make_unique<Entry>();
    entry->report = std::move(report);
    Fetch& fetch = entry->fetch;
    if (const auto early = m_engine.startFetch(source, target, token, maxAttempts, expect, m_stop, fetch)) {
        conclude(*entry, *early);
    } else {
        // The temporary is made while the transfers run; then what is over
        // is settled, and the oldest waited for while there is no room.
        entry->file = std::make_unique<SafeWrite::Temporary>(fetch.target, QStringLiteral("download"));
        deliver(false);
        for (const auto& e : m_entries) {
            if (m_running < inFlight + queued)
                break;
            if (e->file)
                settle(*e);
        }
        if (fetch.cancel.isStopped()) {
            entry->file.reset(); // and with it the temporary
            conclude(*entry, DownloadOutcome::stop());
        } else {
            if (entry->file->isOpen())
                entry->job = m_engine.startOnce(fetch.request, fetch.cancel, entry->file->fd(), true);
            ++m_running;
        }
    }
    m_entries.push_back(std::move(entry));
    deliver(false);
    return !m_stopped;
}

void Engine::Batch::settle(Entry& entry)
{
    Fetch& fetch = entry.fetch;
    if (m_stopped) {
        // Files land in the order they were asked for: once one was
        // stopped, none asked for after it takes its name, even one whose
        // bytes are all in (the caller may rely on what came before it).
        if (entry.job)
            m_engine.waitOnce(entry.job);
        entry.job.reset();
        entry.file.reset();
        --m_running;
        conclude(entry, DownloadOutcome::stop());
        return;
    }
    Reply reply;
    if (entry.job)
        reply = m_engine.followRedirects(fetch.request, fetch.token, fetch.cancel, entry.file->fd(),
                                         m_engine.waitOnce(entry.job));
    entry.job.reset();
    --m_running;
    std::optional<DownloadOutcome> answer;
    switch (m_engine.check(fetch, 0, std::move(entry.file), reply, m_placer.get(), answer)) {
    case Checked::answered:
        conclude(entry, *answer);
        break;
    case Checked::handed: // attempt 0
        break;
    case Checked::again:
        if (const auto outcome = m_engine.attempts(fetch, 1, m_placer.get(), &entry.attempt))
            conclude(entry, *outcome);
        break;
    }
}

void Engine::Batch::conclude(Entry& entry, const DownloadOutcome& outcome)
{
    entry.outcome = outcome;
    if (outcome.kind == DownloadOutcome::stopped)
        m_stopped = true;
}

bool Engine::Batch::finish()
{
    deliver(true);
    syncPlaced();
    return !m_stopped;
}

void Engine::Batch::syncPlaced()
{
    for (const auto& [folder, files] : std::exchange(m_toSync, {})) {
        if (const SafeWrite::Outcome synced = SafeWrite::syncFolder(folder); !synced.ok())
            m_unsynced << QFileInfo(folder).fileName() + QStringLiteral(": ")
                    + SafeWrite::Outcome::placedUnsynced(synced.code, files > 1).error;
    }
    m_placedSinceSync = 0;
}

void Engine::Batch::deliver(bool wait)
{
    while (!m_entries.empty()) {
        Entry& entry = *m_entries.front();
        if (entry.file) {
            if (!wait && entry.job && !isOver(*entry.job))
                return;
            settle(entry);
        }
        if (!entry.outcome) {
            const std::optional<SafeWrite::Outcome> placement = m_placer->next(wait);
            if (!placement)
                return;
            conclude(entry, m_engine.placed(entry.fetch, entry.attempt, *placement));
            // Placed by the stage, whose renames leave the folder to us.
            if (placement->ok()) {
                const QString folder = QFileInfo(entry.fetch.target).absolutePath();
                const auto it = std::find_if(m_toSync.begin(), m_toSync.end(),
                                             [&folder](const auto& f) { return f.first == folder; });
                if (it == m_toSync.end())
                    m_toSync.emplace_back(folder, 1);
                else
                    ++it->second;
                // Now and then on the way too, so a crash in a long run costs
                // at most the names of the last few files (fetched again).
                if (++m_placedSinceSync >= syncEvery)
                    syncPlaced();
            }
        }
        const std::unique_ptr<Entry> done = std::move(m_entries.front());
        m_entries.pop_front();
        if (done->report)
            done->report(*done->outcome);
    }
}

bool Engine::beginsAs(const QByteArray& head, Expect expect)
{
    auto at = [&head](qsizetype offset, const char* magic) {
        return head.size() >= offset + qsizetype(std::strlen(magic)) && head.mid(offset, qsizetype(std::strlen(magic))) == magic;
    };
    auto byte = [&head](qsizetype i) { return i < head.size() ? quint8(head[i]) : 0; };
    switch (expect) {
    case Expect::anything:
        return true;
    case Expect::audio:
        return at(0, "ID3")                                              // MP3 with a tag
            || (byte(0) == 0xFF && (byte(1) & 0xE0) == 0xE0)             // MPEG or ADTS frame
            || (at(0, "RIFF") && at(8, "WAVE")) || at(0, "fLaC") || at(0, "OggS")
            || at(4, "ftyp");                                            // MP4 audio
    case Expect::image:
        return at(0, "\x89PNG") || (byte(0) == 0xFF && byte(1) == 0xD8 && byte(2) == 0xFF) || at(0, "GIF8")
            || (at(0, "RIFF") && at(8, "WEBP")) || at(4, "ftyp");     // AVIF, HEIC
    }
    return false;
}

std::optional<QString> Engine::writeIfAbsent(const QString& path, const QString& contents)
{
    const QFileInfo info(path);
    if (info.exists() || info.isSymLink())
        return std::nullopt;
    // The final rename never replaces: whatever appeared at the name since
    // the check above stays, and nothing is written.
    const SafeWrite::Outcome written = SafeWrite::write(path, contents.toUtf8(), SafeWrite::Place::keepExisting);
    if (written.ok() || written.code == EEXIST)
        return std::nullopt;
    return written.error;
}
