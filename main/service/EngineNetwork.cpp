// The Engine's network side: its private thread, the request worker living
// there, and the blocking wait of a caller for one request.
#include "service/Engine.h"
#include "service/EngineWorker.h"

#include "platform/Endpoints.h"
#include "platform/HandOff.h"
#include "platform/NetworkBody.h"
#include "platform/SystemError.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

struct Engine::Job {
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job()
    {
        if (saveTo >= 0)
            ::close(saveTo);
    }

    QNetworkRequest request;
    bool saving = false; // the body goes into a file, else it is collected
    int saveTo = -1;     // our own duplicate of the caller's descriptor
    int saveError = 0;   // why there is none when saving
    int timeoutMs = 60000;
    qint64 maxBytes = 0; // the most a saved body may hold
    bool queued = false; // a batch's: waits on the worker's thread for room
    StopToken cancel; // the operation's: its wake-up reports done
    std::atomic<bool> done { false };
    Reply result;       // written by the worker before done is set
};

EngineWorker::EngineWorker(Engine* engine)
    : m_engine(engine)
{
}

EngineWorker::~EngineWorker()
{
    // The worker goes as its thread ends, and the Engine waits for that
    // thread inside Qt, where the sanitizer cannot see the join. The manager
    // (and the replies it still holds) goes first; then everything this
    // thread did is handed to what the Engine does after its wait.
    delete m_manager;
    m_manager = nullptr;
    HandOff::release(m_engine);
}

QNetworkAccessManager* EngineWorker::manager()
{
    if (!m_manager) {
        m_manager = new QNetworkAccessManager(this);
        // Every redirect goes back to the Engine, which checks it and decides
        // which credentials, if any, travel on.
        m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    return m_manager;
}

namespace {
const QEvent::Type jobEventType = QEvent::Type(QEvent::registerEventType());
}

// A job on its way to the worker's thread. The posting thread completes it
// before handing it over; the worker takes it over before it reads it (or
// whichever thread drops it undelivered, before it destroys it).
class EngineWorker::JobEvent : public QEvent {
public:
    JobEvent(std::shared_ptr<Engine::Job> job, Order order)
        : QEvent(jobEventType)
        , m_job(std::move(job))
        , m_order(order)
    {
    }
    ~JobEvent() override { HandOff::acquire(this); }

    std::shared_ptr<Engine::Job> m_job;
    Order m_order;
};

void EngineWorker::post(std::shared_ptr<Engine::Job> job, Order order)
{
    auto* event = new JobEvent(std::move(job), order);
    HandOff::release(event);
    QCoreApplication::postEvent(this, event);
}

bool EngineWorker::event(QEvent* event)
{
    if (event->type() != jobEventType)
        return QObject::event(event);
    HandOff::acquire(event);
    const auto* jobEvent = static_cast<const JobEvent*>(event);
    if (jobEvent->m_order == Order::start)
        admit(jobEvent->m_job);
    else
        abort(jobEvent->m_job.get());
    return true;
}

std::shared_ptr<EngineWorker::Transfer> EngineWorker::transferOf(QNetworkReply* reply) const
{
    const auto it = m_active.find(reply);
    return it == m_active.end() ? nullptr : it->second;
}

void EngineWorker::admit(std::shared_ptr<Engine::Job> job)
{
    if (job->queued) {
        m_queued.push_back(std::move(job));
        startQueued();
        return;
    }
    start(std::move(job));
}

void EngineWorker::startQueued()
{
    while (m_queuedRunning < Engine::Batch::inFlight && !m_queued.empty()) {
        std::shared_ptr<Engine::Job> job = std::move(m_queued.front());
        m_queued.pop_front();
        if (job->cancel.isStopped()) {
            endUnstarted(*job);
            continue;
        }
        ++m_queuedRunning;
        start(std::move(job));
    }
}

void EngineWorker::endUnstarted(Engine::Job& job)
{
    Engine::Reply& r = job.result;
    r.transportError = true;
    r.cancelled = true;
    r.errorString = QStringLiteral("cancelled");
    job.cancel.notify([&job] { job.done.store(true, std::memory_order_release); });
}

void EngineWorker::start(std::shared_ptr<Engine::Job> job)
{
    QNetworkReply* reply = manager()->get(job->request);
    // Bounded read buffer: a large file never sits whole in memory.
    reply->setReadBufferSize(512 * 1024);
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setInterval(std::max(1, job->timeoutMs));
    auto started = std::make_shared<Transfer>(Transfer { std::move(job), {} });
    if (!started->job->saving)
        started->state.collected.emplace(Engine::maxAnswerMB);
    m_active.emplace(reply, std::move(started));
    timer->start();

    // The handlers hold plain pointers only (the transfer stays in the map
    // until the reply's end), and each keeps its transfer for as long as it
    // runs: an abort may end the reply while a handler runs.
    QObject::connect(timer, &QTimer::timeout, reply, [this, reply] {
        if (const auto transfer = transferOf(reply))
            transfer->state.timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, timer, [timer] { timer->start(); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this, reply] {
        if (const auto transfer = transferOf(reply))
            screen(reply, *transfer->job, transfer->state);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, reply, timer] {
        timer->start();
        if (const auto transfer = transferOf(reply))
            drain(reply, *transfer->job, transfer->state);
    });
    QObject::connect(reply, &QNetworkReply::finished, this, [this, reply] {
        const auto transfer = transferOf(reply);
        if (!transfer)
            return;
        drain(reply, *transfer->job, transfer->state);
        m_active.erase(reply);
        finish(reply, transfer->job, transfer->state);
        if (transfer->job->queued) {
            --m_queuedRunning;
            startQueued();
        }
    });
}

void EngineWorker::abort(Engine::Job* job)
{
    // The reply may end (and leave the map) inside abort().
    const auto it = std::find_if(m_active.begin(), m_active.end(),
                                 [job](const auto& entry) { return entry.second->job.get() == job; });
    if (it != m_active.end()) {
        it->first->abort();
        return;
    }
    const auto waiting
        = std::find_if(m_queued.begin(), m_queued.end(), [job](const auto& queued) { return queued.get() == job; });
    if (waiting != m_queued.end()) {
        const std::shared_ptr<Engine::Job> unstarted = std::move(*waiting);
        m_queued.erase(waiting);
        endUnstarted(*unstarted);
    }
}

int EngineWorker::statusOf(QNetworkReply* reply)
{
    const QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return v.isValid() ? v.toInt() : 0;
}

void EngineWorker::screen(QNetworkReply* reply, Engine::Job& job, ReplyState& state)
{
    // Once, as soon as the headers are in, and before any byte of the body is
    // taken. The reply's signals come in no fixed order (its end may come
    // before any byte of its body, as when the connection closes right
    // after the headers), so every one of them passes here first: an answer
    // its headers refuse is refused, never taken as one cut short and asked
    // for again.
    if (state.screened || state.failed || !NetworkBody::headersIn(reply))
        return;
    state.screened = true;
    Engine::Reply& r = job.result;
    if (!job.saving) {
        if (!state.collected->admits(reply))
            tooLarge(r, state, reply);
        return;
    }
    if (statusOf(reply) != 200)
        return;
    // A file is only ever fetched as itself: a web page or a body compressed
    // without being asked for never reaches the disk.
    if (const QString why = refusal(reply); !why.isEmpty()) {
        r.refused = why;
        state.failed = true;
        cut(reply);
        return;
    }
    // Nor is a body announced beyond the cap read at all.
    if (const auto length = NetworkBody::announced(reply); length && *length > job.maxBytes)
        tooLarge(r, state, reply);
}

void EngineWorker::drain(QNetworkReply* reply, Engine::Job& job, ReplyState& state)
{
    screen(reply, job, state);
    if (state.failed || !reply->isOpen())
        return;
    Engine::Reply& r = job.result;
    if (job.saving) {
        if (statusOf(reply) != 200) {
            reply->skip(reply->bytesAvailable()); // error pages and redirect bodies are not kept
            return;
        }
        if (reply->bytesAvailable() <= 0)
            return;
        if (state.fd < 0) {
            // The transfer's own temporary (SafeWrite made it and holds it),
            // written through its descriptor and never reopened by name, so
            // no file put at its name meanwhile is ever written; emptied, as
            // an earlier hop may have written into it.
            state.fd = job.saveTo >= 0 ? ::fcntl(job.saveTo, F_DUPFD_CLOEXEC, 0) : -1;
            if (state.fd < 0 || ::ftruncate(state.fd, 0) != 0 || ::lseek(state.fd, 0, SEEK_SET) != 0) {
                if (job.saveTo < 0)
                    errno = job.saveError;
                fail(r, state, reply);
                return;
            }
        }
        // Through one buffer of the worker's: a body passes on to the disk
        // without a fresh allocation for every piece.
        if (m_buffer.empty())
            m_buffer.resize(256 * 1024);
        for (;;) {
            const qint64 got = reply->read(m_buffer.data(), qint64(m_buffer.size()));
            if (got <= 0)
                return;
            // A body without a length (or lying about it) ends at the cap:
            // nothing beyond it reaches the disk.
            if (r.received + got > job.maxBytes) {
                tooLarge(r, state, reply);
                return;
            }
            if (r.head.size() < 16)
                r.head += QByteArray(m_buffer.data(), std::min<qint64>(got, 16 - r.head.size()));
            const char* data = m_buffer.data();
            qint64 left = got;
            while (left > 0) {
                const ssize_t written = ::write(state.fd, data, size_t(left));
                if (written < 0) {
                    if (errno == EINTR)
                        continue;
                    fail(r, state, reply);
                    return;
                }
                data += written;
                left -= written;
            }
            r.received += got;
        }
    }
    if (!state.collected->take(reply)) {
        tooLarge(r, state, reply);
        return;
    }
    r.received = state.collected->size();
}

QString EngineWorker::refusal(QNetworkReply* reply)
{
    const QByteArray type = reply->rawHeader("Content-Type").trimmed().toLower();
    const QByteArray mime = type.left(type.indexOf(';') < 0 ? type.size() : type.indexOf(';')).trimmed();
    if (mime == "text/html" || mime == "application/xhtml+xml")
        return QStringLiteral("not media (%1)").arg(QString::fromLatin1(mime));
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return QStringLiteral("compressed answer (%1)").arg(QString::fromLatin1(encoding));
    return {};
}

void EngineWorker::tooLarge(Engine::Reply& r, ReplyState& state, QNetworkReply* reply)
{
    r.tooLarge = true;
    state.failed = true;
    cut(reply);
}

void EngineWorker::fail(Engine::Reply& r, ReplyState& state, QNetworkReply* reply)
{
    // The system's own words: "No space left on device", "Permission denied".
    r.fileError = true;
    r.errorString = SystemError::describe(errno);
    state.failed = true;
    cut(reply);
}

void EngineWorker::cut(QNetworkReply* reply)
{
    // What comes meanwhile is not read: the transfer has failed.
    NetworkBody::abortSoon(reply);
}

void EngineWorker::finish(QNetworkReply* reply, const std::shared_ptr<Engine::Job>& job, ReplyState& state)
{
    Engine::Reply& r = job->result;
    if (state.collected)
        r.body = state.collected->takeBody();
    if (state.fd >= 0) {
        // Space is reserved as the data is written, so a full disk shows in
        // write() already; a network file system may only say so at close.
        if (::close(state.fd) != 0 && !r.fileError && errno != EINTR) {
            r.fileError = true;
            r.errorString = SystemError::describe(errno);
        }
        state.fd = -1;
    }
    r.status = statusOf(reply);
    bool okLength = false;
    const qint64 length = reply->rawHeader("Content-Length").trimmed().toLongLong(&okLength);
    r.announcedLength = okLength ? length : -1;
    r.retryAfter = reply->rawHeader("Retry-After");
    if (r.status >= 300 && r.status < 400 && reply->hasRawHeader("Location"))
        r.redirect = reply->url().resolved(QUrl::fromEncoded(reply->rawHeader("Location")));

    const QNetworkReply::NetworkError error = reply->error();
    if (!r.fileError && !r.transportError && r.refused.isEmpty() && !r.tooLarge) {
        if (state.timedOut) {
            r.transportError = true;
            r.errorString = QStringLiteral("The request timed out.");
        } else if (error == QNetworkReply::OperationCanceledError) {
            r.transportError = true;
            r.cancelled = true;
            r.errorString = QStringLiteral("cancelled");
        } else if (error != QNetworkReply::NoError && (r.status == 0 || isTransportError(error))) {
            // No answer, or an answer cut off before its end.
            r.transportError = true;
            r.errorString = reply->errorString();
        } else if (!job->saving && r.announcedLength >= 0 && r.received < r.announcedLength) {
            // An answer that ended before its announced length is not whole.
            r.transportError = true;
            r.errorString = QStringLiteral("Connection closed");
        }
    }
    reply->deleteLater();

    job->cancel.notify([&job] { job->done.store(true, std::memory_order_release); });
}

bool EngineWorker::isTransportError(QNetworkReply::NetworkError error)
{
    // Qt reports HTTP error statuses as errors of 200 and above; below are the
    // failures of the connection itself.
    return error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

// ---------------------------------------------------------------------------

EngineWorker* Engine::worker()
{
    std::lock_guard lock(m_threadLock);
    if (!m_thread) {
        m_thread = new QThread;
        m_thread->setObjectName(QStringLiteral("Engine network"));
        m_worker = new EngineWorker(this);
        m_worker->moveToThread(m_thread);
        QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
        m_thread->start();
    }
    return m_worker;
}

// Every operation is over by now: its owner ran it on a run that has ended.
Engine::~Engine()
{
    std::lock_guard lock(m_threadLock);
    if (m_thread) {
        m_thread->quit();
        m_thread->wait();
        HandOff::acquire(this); // the worker's last act (see ~EngineWorker)
        delete m_thread;
        m_thread = nullptr;
        m_worker = nullptr;
    }
}

std::shared_ptr<Engine::Job> Engine::startOnce(const QNetworkRequest& request, const StopToken& cancel, int saveTo,
                                               bool queued)
{
    auto job = std::make_shared<Job>();
    job->request = request;
    // A duplicate of its own, so the job never writes through a number the
    // caller has closed (and the system has given to another file) meanwhile.
    if (saveTo >= 0) {
        job->saving = true;
        job->saveTo = ::fcntl(saveTo, F_DUPFD_CLOEXEC, 0);
        job->saveError = job->saveTo < 0 ? errno : 0;
    }
    job->timeoutMs = requestTimeoutMs;
    job->maxBytes = NetworkBody::bytesOf(maxFileMB);
    job->queued = queued;
    job->cancel = cancel;
    worker()->post(job, EngineWorker::Order::start);
    return job;
}

bool Engine::isOver(const Job& job) { return job.done.load(std::memory_order_acquire); }

Engine::Reply Engine::waitOnce(const std::shared_ptr<Job>& job)
{
    // A cancel cuts the request off; the worker then ends it as cancelled,
    // and only its end lets the job go.
    const auto over = [&job] { return isOver(*job); };
    if (job->cancel.waitFor(over)) {
        worker()->post(job, EngineWorker::Order::abort);
        job->cancel.waitFor(over, false);
    }
    return job->result;
}

Engine::Reply Engine::perform(const QNetworkRequest& request, const QString& token, const StopToken& cancel,
                              int saveTo)
{
    return followRedirects(request, token, cancel, saveTo, waitOnce(startOnce(request, cancel, saveTo)));
}

Engine::Reply Engine::followRedirects(QNetworkRequest request, const QString& token, const StopToken& cancel,
                                      int saveTo, Reply reply)
{
    const QUrl first = request.url();
    for (int hop = 0;; ++hop) {
        if (reply.redirect.isEmpty() || reply.transportError || reply.fileError || reply.tooLarge)
            return reply;
        if (hop >= 10) {
            reply.transportError = true;
            reply.errorString = QStringLiteral("too many redirects");
            return reply;
        }
        const QUrl next = reply.redirect;
        const QString scheme = next.scheme().toLower();
        const QString fromScheme = request.url().scheme().toLower();
        if ((scheme != "http" && scheme != "https") || next.host().isEmpty()) {
            reply.transportError = true;
            reply.errorString = QStringLiteral("redirected to an unsupported address");
            return reply;
        }
        if (fromScheme == "https" && scheme == "http" && !Endpoints::isLoopbackHost(next.host())) {
            reply.transportError = true;
            reply.errorString = QStringLiteral("redirected from https to plain http");
            return reply;
        }
        // A fresh request: no header of the previous hop travels on, and the
        // credentials only when the redirect stays on the first address's
        // scheme, host and port.
        QNetworkRequest clean(next);
        for (const QByteArray& name : request.rawHeaderList()) {
            const QByteArray lower = name.toLower();
            if (lower != "authorization" && lower != "cookie")
                clean.setRawHeader(name, request.rawHeader(name));
        }
        clean.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (sameOrigin(first, next))
            authorize(clean, token);
        request = clean;
        reply = waitOnce(startOnce(request, cancel, saveTo));
    }
}
