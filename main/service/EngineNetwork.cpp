// The Engine's network side: its private thread, the request worker living
// there, and the blocking wait of a caller for one request.
#include "service/Engine.h"
#include "service/EngineWorker.h"

#include "platform/Endpoints.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>

#include <chrono>

struct Engine::Job {
    QNetworkRequest request;
    QString saveTo;
    int timeoutMs = 60000;
    bool done = false; // guarded by the engine's m_lock
    Reply result;      // written by the worker before done is set
};

EngineWorker::EngineWorker(Engine* engine)
    : m_engine(engine)
{
}

EngineWorker::~EngineWorker() = default;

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

void EngineWorker::start(std::shared_ptr<Engine::Job> job)
{
    QNetworkReply* reply = manager()->get(job->request);
    // Bounded read buffer: a large file never sits whole in memory.
    reply->setReadBufferSize(512 * 1024);
    m_active.insert(job.get(), reply);

    auto state = std::make_shared<ReplyState>();
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setInterval(std::max(1, job->timeoutMs));
    timer->start();

    QObject::connect(timer, &QTimer::timeout, reply, [reply, state] {
        state->timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, timer, [timer] { timer->start(); });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, reply, job, state, timer] {
        timer->start();
        drain(reply, *job, *state);
    });
    QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, job, state] {
        drain(reply, *job, *state);
        finish(reply, job, *state);
    });
}

void EngineWorker::abort(Engine::Job* job)
{
    if (QNetworkReply* reply = m_active.value(job))
        reply->abort();
}

int EngineWorker::statusOf(QNetworkReply* reply)
{
    const QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return v.isValid() ? v.toInt() : 0;
}

void EngineWorker::drain(QNetworkReply* reply, Engine::Job& job, ReplyState& state)
{
    if (state.failed || !reply->isOpen())
        return;
    const QByteArray chunk = reply->readAll();
    if (chunk.isEmpty())
        return;
    Engine::Reply& r = job.result;
    const int status = statusOf(reply);
    if (!job.saveTo.isEmpty()) {
        if (status != 200)
            return; // error pages and redirect bodies are not kept
        if (!state.file) {
            state.file = std::make_unique<QFile>(job.saveTo);
            if (!state.file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                r.fileError = true;
                r.errorString = state.file->errorString();
                state.failed = true;
                state.file.reset();
                reply->abort();
                return;
            }
        }
        if (state.file->write(chunk) != chunk.size()) {
            r.fileError = true;
            r.errorString = state.file->errorString();
            state.failed = true;
            reply->abort();
            return;
        }
        r.received += chunk.size();
        return;
    }
    constexpr qint64 maxCollected = 64ll * 1024 * 1024;
    if (r.body.size() + chunk.size() > maxCollected) {
        r.transportError = true;
        r.errorString = QStringLiteral("The service's answer is too large");
        state.failed = true;
        reply->abort();
        return;
    }
    r.body += chunk;
    r.received += chunk.size();
}

void EngineWorker::finish(QNetworkReply* reply, const std::shared_ptr<Engine::Job>& job, ReplyState& state)
{
    Engine::Reply& r = job->result;
    m_active.remove(job.get());
    if (state.file) {
        if (!state.file->flush() || state.file->error() != QFileDevice::NoError) {
            if (!r.fileError) {
                r.fileError = true;
                r.errorString = state.file->errorString();
            }
        }
        state.file->close();
    }
    r.status = statusOf(reply);
    bool okLength = false;
    const qint64 length = reply->rawHeader("Content-Length").trimmed().toLongLong(&okLength);
    r.announcedLength = okLength ? length : -1;
    r.retryAfter = reply->rawHeader("Retry-After");
    if (r.status >= 300 && r.status < 400 && reply->hasRawHeader("Location"))
        r.redirect = reply->url().resolved(QUrl::fromEncoded(reply->rawHeader("Location")));

    const QNetworkReply::NetworkError error = reply->error();
    if (!r.fileError && !r.transportError) {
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
        } else if (job->saveTo.isEmpty() && r.announcedLength >= 0 && r.received < r.announcedLength) {
            // An answer that ended before its announced length is not whole.
            r.transportError = true;
            r.errorString = QStringLiteral("Connection closed");
        }
    }
    reply->deleteLater();

    {
        std::lock_guard lock(m_engine->m_lock);
        job->done = true;
    }
    m_engine->m_wake.notify_all();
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

Engine::~Engine()
{
    stop();
    std::lock_guard lock(m_threadLock);
    if (m_thread) {
        m_thread->quit();
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
        m_worker = nullptr;
    }
}

Engine::Reply Engine::performOnce(const QNetworkRequest& request, bool abortOnStop, const QString& saveTo)
{
    auto job = std::make_shared<Job>();
    job->request = request;
    job->saveTo = saveTo;
    job->timeoutMs = requestTimeoutMs;
    EngineWorker* w = worker();
    QMetaObject::invokeMethod(w, [w, job] { w->start(job); }, Qt::QueuedConnection);

    std::unique_lock lock(m_lock);
    bool abortSent = false;
    while (!job->done) {
        if (abortOnStop && m_stopping && !abortSent) {
            abortSent = true;
            lock.unlock();
            QMetaObject::invokeMethod(w, [w, job] { w->abort(job.get()); }, Qt::QueuedConnection);
            lock.lock();
            continue;
        }
        m_wake.wait_for(lock, std::chrono::milliseconds(150));
    }
    return job->result;
}

Engine::Reply Engine::perform(QNetworkRequest request, const QString& token, bool abortOnStop, const QString& saveTo)
{
    const QString firstHost = request.url().host();
    for (int hop = 0;; ++hop) {
        Reply reply = performOnce(request, abortOnStop, saveTo);
        if (reply.redirect.isEmpty() || reply.transportError || reply.fileError)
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
        // credentials only when the redirect stays on the same host.
        QNetworkRequest clean(next);
        for (const QByteArray& name : request.rawHeaderList()) {
            const QByteArray lower = name.toLower();
            if (lower != "authorization" && lower != "cookie")
                clean.setRawHeader(name, request.rawHeader(name));
        }
        clean.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (next.host().compare(firstHost, Qt::CaseInsensitive) == 0)
            authorize(clean, token);
        request = clean;
    }
}
