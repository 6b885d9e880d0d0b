#include "fakes/FakeService.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <deque>
#include <limits>
#include <mutex>

// ---- Shared state (guarded by `lock`) --------------------------------------

struct FakeService::State {
    // Both the test's thread and the server's thread touch every field below, and they do so only
    // under this mutex. It is mutable so that const getters can lock it.
    mutable std::mutex lock;
    QHash<QString, QList<QJsonObject>> clips; // by workspace identifier ("" = whole library)
    // The number of clips per feed page. setPageSize keeps it at least 1.
    int pageSize = 20;
    FeedShape shape = FeedShape::clipsObject;
    // Fixed answers by exact path. answer consults them after scripts and handlers but before
    // files.
    QHash<QString, Response> workspaceAnswers;
    struct File {
        QByteArray content;
        // A value of -1 means `content` holds the bytes. Otherwise the body is generated from
        // `seed` while it is being sent, so it never sits in memory.
        qint64 generatedSize = -1;
        quint32 seed = 0;
    };
    QHash<QString, File> files;
    // A queue of answers for one path. Each matching request pops one answer, and page 0 matches
    // any page.
    struct Script {
        QString path;
        int page = 0;
        std::deque<Response> queue;
    };
    QList<Script> scripts;
    // route() and routePrefix() prepend, so the newest registration is tried first.
    QList<std::pair<QString, Handler>> routes;   // exact paths
    QList<std::pair<QString, Handler>> prefixes; // path prefixes
    QList<Request> log;
    // This counts accepted sockets since construction. Nothing decrements it, and clearLog leaves
    // it unchanged.
    int connections = 0;
    QStringList dropped; // paths of requests whose client left before the answer began
    QList<std::pair<QString, qint64>> leftMidAnswer; // path, body bytes sent: answers the client left before their end
    // Started in the constructor. Request::atMs is the number of milliseconds since that start.
    QElapsedTimer clock;
};

// ---- Requests and responses -----------------------------------------------

QByteArray FakeService::Request::header(const QByteArray& name) const
{
    // The parser stores header names in lower case, so the lookup lowers the asked name. The first
    // match wins, and a missing header gives a null array.
    const QByteArray lower = name.toLower();
    for (const auto& [n, v] : headers)
        if (n == lower)
            return v;
    return {};
}

bool FakeService::Request::hasHeader(const QByteArray& name) const
{
    const QByteArray lower = name.toLower();
    for (const auto& h : headers)
        if (h.first == lower)
            return true;
    return false;
}

FakeService::Response FakeService::Response::json(const QByteArray& body, int status)
{
    Response r;
    r.status = status;
    r.body = body;
    r.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    return r;
}

FakeService::Response FakeService::Response::json(const QJsonDocument& doc, int status)
{
    return json(doc.toJson(QJsonDocument::Compact), status);
}

FakeService::Response FakeService::Response::withStatus(int status, const QByteArray& body)
{
    Response r;
    r.status = status;
    r.body = body;
    return r;
}

FakeService::Response FakeService::Response::html(const QByteArray& body, int status)
{
    Response r;
    r.status = status;
    r.body = body;
    r.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "text/html; charset=utf-8"));
    return r;
}

FakeService::Response FakeService::Response::redirect(const QString& location, int status)
{
    Response r;
    r.status = status;
    r.headers.append(std::pair<QByteArray, QByteArray>("Location", location.toUtf8()));
    return r;
}

// A null retryAfter leaves the Retry-After header out.
FakeService::Response FakeService::Response::rateLimited(const QByteArray& retryAfter)
{
    Response r;
    r.status = 429;
    if (!retryAfter.isNull())
        r.headers.append(std::pair<QByteArray, QByteArray>("Retry-After", retryAfter));
    return r;
}

FakeService::Response FakeService::Response::reset(int status)
{
    Response r;
    r.status = status;
    // A JSON fragment that never closes. If it were mistakenly read whole, it still could not
    // parse.
    r.body = "{\"clips\": [{\"id\": \"lost";
    // Content-Length claims 123 bytes while the body holds 23. With cutAfter 5, pump sends 5
    // bytes, and done sees 5 < 123 and closes the connection.
    r.announcedLength = r.body.size() + 100;
    r.cutAfter = 5;
    return r;
}

FakeService::Response FakeService::Response::headersThenClose(int status, qint64 announcedLength, int closeWaitMs)
{
    Response r;
    r.status = status;
    r.announcedLength = announcedLength;
    // No body bytes are sent. done then sees offset 0 below announcedLength and closes, after
    // closeWaitMs when that is positive.
    r.cutAfter = 0;
    r.closeWaitMs = closeWaitMs;
    return r;
}

FakeService::Response FakeService::Response::endless()
{
    Response r;
    r.chunked = true;
    // A chunked body this long never runs out, so it ends only when the client hangs up.
    r.generatedSize = std::numeric_limits<qint64>::max();
    return r;
}

// The header is appended, so a name given twice is sent twice. It returns *this so calls can be
// chained after a factory.
FakeService::Response& FakeService::Response::header(const QByteArray& name, const QByteArray& value)
{
    headers.append({ name, value });
    return *this;
}

// The output is deterministic: the same size and seed always give the same bytes. respond seeds
// BodySource with the same transform and step, so a streamed generated file equals generated(size,
// seed).
QByteArray FakeService::generated(qint64 size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 12345u;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char(x >> 24);
    }
    return out;
}

QJsonObject FakeService::clip(const QString& id, const QString& title, const QString& audioURL,
                              const QString& imageURL, const QString& lyrics, double duration)
{
    // An empty title becomes "Song " followed by the id. Empty URLs are left out, and metadata is
    // always present.
    QJsonObject o { { "id", id }, { "title", title.isEmpty() ? "Song " + id : title } };
    if (!audioURL.isEmpty())
        o.insert("audio_url", audioURL);
    if (!imageURL.isEmpty())
        o.insert("image_large_url", imageURL);
    o.insert("metadata", QJsonObject { { "prompt", lyrics }, { "tags", "pop" }, { "duration", duration } });
    return o;
}

// ---- The server, living on the fake's thread --------------------------------

namespace {

// Generates a body piece by piece so that large files never sit in memory.
struct BodySource {
    QByteArray fixed;
    qint64 generatedSize = -1;
    quint32 x = 0;
    qint64 offset = 0;

    // A non-negative generatedSize wins over `fixed`.
    qint64 size() const { return generatedSize >= 0 ? generatedSize : fixed.size(); }
    QByteArray next(qint64 max)
    {
        // Clamps the read to what remains. With size 40000, offset 32768 and max 16384, n is 7232.
        // A further call returns empty, which pump takes as the end of the body.
        const qint64 n = std::min(max, size() - offset);
        if (n <= 0)
            return {};
        QByteArray out;
        if (generatedSize >= 0) {
            out.resize(n);
            for (qint64 i = 0; i < n; ++i) {
                x = x * 1103515245u + 12345u;
                out[i] = char(x >> 24);
            }
        } else {
            out = fixed.mid(offset, n);
        }
        offset += n;
        return out;
    }
};

} // namespace

// Constructed on the test's thread and then moved to the fake's thread, so its slots and timers
// all run there.
class FakeServer : public QObject {
public:
    FakeServer(FakeService* owner) : m_owner(owner) {}

    // Port 0 lets the system choose a port. A return of 0 means the listen failed, and the
    // constructor treats that as fatal.
    quint16 listen()
    {
        m_server = new QTcpServer(this);
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            return 0;
        const quint16 port = m_server->serverPort();
        connect(m_server, &QTcpServer::newConnection, this, [this] { accept(m_server); });
        // "localhost" may resolve to ::1 first; answer there too when the port is free.
        m_server6 = new QTcpServer(this);
        // The IPv6 listener is optional. If ::1 cannot take the same port, only IPv4 is served.
        if (m_server6->listen(QHostAddress::LocalHostIPv6, port))
            connect(m_server6, &QTcpServer::newConnection, this, [this] { accept(m_server6); });
        return port;
    }

private:
    // Held by shared_ptr in the socket lambdas, the timers and m_held, so it outlives whichever of
    // them fires last. The socket is a QPointer because the socket deletes itself on disconnect.
    struct Connection {
        QPointer<QTcpSocket> socket;
        QByteArray buffer;
        // Set from the moment a request is taken until done(). While it is set, next() parses
        // nothing more, so the requests on one connection are answered in order.
        bool busy = false;
        bool answered = false; // the status line of the current request has gone out
        QString path;          // of the current request
        bool closeAfter = false;
        bool closing = false; // the server has ended this connection: it reads no more requests
        BodySource body;
        // A value of -1 sends the whole body. Otherwise it is the count of body bytes after which
        // sending stops.
        qint64 cutAfter = -1;
        int closeWaitMs = 0;
        int chunkDelayMs = 0;
        // Keeps bytesWritten from pumping during a chunkDelayMs pause.
        bool waitingTimer = false;
        bool chunked = false;
        // Holds -3 for chunked, -1 when no length is sent, or else the Content-Length value.
        qint64 announced = -1;
    };

    void accept(QTcpServer* server)
    {
        // The loop drains every pending connection, because one newConnection signal can cover
        // several.
        while (QTcpSocket* socket = server->nextPendingConnection()) {
            {
                std::unique_lock lock(m_owner->d->lock);
                ++m_owner->d->connections;
            }
            // Turns off send coalescing, so small writes such as a partial status line leave at
            // once.
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            auto c = std::make_shared<Connection>();
            c->socket = socket;
            connect(socket, &QTcpSocket::readyRead, this, [this, c] {
                c->buffer += c->socket->readAll();
                next(c);
            });
            connect(socket, &QTcpSocket::bytesWritten, this, [this, c] { pump(c); });
            // If the client left before the status line, it counts as dropped. If it left after
            // the status line, the path and body bytes sent are recorded. A connection that is not
            // busy records nothing.
            connect(socket, &QTcpSocket::disconnected, this, [this, c] {
                if (c->busy && !c->answered) {
                    std::unique_lock lock(m_owner->d->lock);
                    m_owner->d->dropped << c->path;
                } else if (c->busy) {
                    std::unique_lock lock(m_owner->d->lock);
                    m_owner->d->leftMidAnswer.append({ c->path, c->body.offset });
                }
            });
            // Once the socket is deleted, the QPointer in Connection goes null, which respond and
            // pump check.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    // Parses and answers the next complete request in the buffer.
    void next(const std::shared_ptr<Connection>& c)
    {
        // A request that reaches a connection the server is closing is never
        // read, as a real server does: the client finds the connection gone
        // and sends it again on a new one, where it is counted once.
        if (c->busy || c->closing || !c->socket)
            return;
        // The headers are incomplete until the blank line arrives, so parsing waits for more data.
        const qsizetype end = c->buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // Lines are split on LF, and trimmed() strips the trailing CR.
        const QList<QByteArray> lines = c->buffer.left(end).split('\n');
        FakeService::Request request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        qint64 contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Skips lines with no colon, or with an empty name before the colon.
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({ name, value });
            if (name == "content-length")
                contentLength = value.toLongLong();
        }
        // With the header end at 100 and Content-Length 10, at least 114 bytes must be buffered.
        if (c->buffer.size() < end + 4 + contentLength)
            return; // the body is still coming
        request.body = c->buffer.mid(end + 4, contentLength);
        c->buffer.remove(0, end + 4 + contentLength);
        // The target is a path plus query. A dummy scheme and host let QUrl split and decode it.
        const QUrl url = QUrl::fromEncoded("http://fake" + request.target);
        request.path = url.path(QUrl::FullyDecoded);
        request.query = QUrlQuery(url);
        request.localPort = c->socket->localPort();
        {
            std::unique_lock lock(m_owner->d->lock);
            request.atMs = m_owner->d->clock.elapsed();
        }
        c->closeAfter = request.header("connection").toLower() == "close";

        {
            std::unique_lock lock(m_owner->d->lock);
            m_owner->d->log.append(request);
        }
        // Answers held until this path are released before this request is answered.
        release(request.path);
        c->path = request.path;
        c->answered = false;
        // Handlers run here on the server's thread. When nothing matches, the answer is 404.
        const FakeService::Response response = m_owner->answer(request).value_or(FakeService::Response::withStatus(404, "not found"));
        c->busy = true;
        // count includes the request just logged. So a hold is skipped only when the awaited path
        // was logged earlier and the log was not cleared since.
        if (!response.heldUntil.isEmpty() && m_owner->count(response.heldUntil) == 0) {
            m_held.append({ c, response });
            return;
        }
        // The connection closes with nothing sent, and `answered` stays false, so the disconnect
        // counts as dropped.
        if (response.closeUnanswered) {
            c->closing = true;
            c->socket->disconnectFromHost();
            return;
        }
        if (response.resetBeforeAnswer) {
            // A few bytes of a status line, then the end of the connection:
            // the client cannot mistake it for an idle connection and resend.
            c->answered = true;
            c->closing = true;
            c->socket->write("HTTP/1.1 2");
            c->socket->disconnectFromHost();
            return;
        }
        answerNow(c, response);
    }

    // Answers what was held until a request for `path`.
    void release(const QString& path)
    {
        // takeAt shifts the list, so the index advances only on a miss. Every held answer for the
        // path is released in its original order.
        for (qsizetype i = 0; i < m_held.size();) {
            if (m_held[i].second.heldUntil != path) {
                ++i;
                continue;
            }
            const auto held = m_held.takeAt(i);
            answerNow(held.first, held.second);
        }
    }

    void answerNow(const std::shared_ptr<Connection>& c, const FakeService::Response& response)
    {
        // Capturing c keeps the connection alive through the wait. respond then checks whether the
        // socket is still there.
        if (response.delayMs > 0)
            QTimer::singleShot(response.delayMs, this, [this, c, response] { respond(c, response); });
        else
            respond(c, response);
    }

    void respond(const std::shared_ptr<Connection>& c, const FakeService::Response& r)
    {
        // If the client left during a hold or delay, nothing is written.
        if (!c->socket)
            return;
        c->answered = true;
        // Clears the previous answer's offset and generator state before the new body.
        c->body = BodySource {};
        c->body.fixed = r.body;
        if (r.generatedSize >= 0) {
            c->body.generatedSize = r.generatedSize;
            c->body.x = r.seed * 2654435761u + 12345u;
        }
        c->cutAfter = r.cutAfter;
        c->closeWaitMs = r.closeWaitMs;
        c->chunkDelayMs = r.chunkDelayMs;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + " " + reason(r.status) + "\r\n";
        for (const auto& [n, v] : r.headers)
            head += n + ": " + v + "\r\n";
        c->chunked = r.chunked;
        // An announcedLength of -2 means the body's own size. With no length and no chunking, only
        // closing the connection can end the body.
        const qint64 announced = r.chunked ? -3 : r.announcedLength == -2 ? c->body.size() : r.announcedLength;
        c->announced = announced;
        if (r.chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else if (announced >= 0)
            head += "Content-Length: " + QByteArray::number(announced) + "\r\n";
        else
            c->closeAfter = true; // the end of the connection ends the body
        if (c->closeAfter)
            head += "Connection: close\r\n";
        head += "\r\n";
        c->socket->write(head);
        pump(c);
    }

    // Writes the next pieces of the body while the socket's buffer is low.
    void pump(const std::shared_ptr<Connection>& c)
    {
        if (!c->busy || !c->socket || c->waitingTimer)
            return;
        constexpr qint64 piece = 16 * 1024;
        // At most about 256 KiB stays queued. Each bytesWritten calls pump again to refill.
        while (c->socket->bytesToWrite() < 256 * 1024) {
            qint64 want = piece;
            if (c->cutAfter >= 0)
                want = std::min(want, c->cutAfter - c->body.offset);
            // The chunk-size line uses the full piece, so a cut chunk promises more than it
            // delivers.
            const qint64 whole = std::min(piece, c->body.size() - c->body.offset);
            const QByteArray chunk = want > 0 ? c->body.next(want) : QByteArray();
            if (chunk.isEmpty()) {
                // The terminating zero chunk is sent only when the body truly ended, not when it
                // was cut.
                if (c->chunked && !(c->cutAfter >= 0 && c->body.offset < c->body.size()))
                    c->socket->write("0\r\n\r\n");
                done(c);
                return;
            }
            if (c->chunked) // a cut chunk still announces its whole size
                c->socket->write(QByteArray::number(whole, 16) + "\r\n");
            c->socket->write(chunk);
            // The chunk's closing CRLF is written only for a complete chunk.
            if (c->chunked && chunk.size() == whole)
                c->socket->write("\r\n");
            // After each piece, the timer pauses the pump; the bytesWritten signal cannot resume
            // it early.
            if (c->chunkDelayMs > 0) {
                c->waitingTimer = true;
                QTimer::singleShot(c->chunkDelayMs, this, [this, c] {
                    c->waitingTimer = false;
                    pump(c);
                });
                return;
            }
        }
    }

    void done(const std::shared_ptr<Connection>& c)
    {
        // Fewer bytes than announced: only closing the connection ends the body.
        const bool cut = (c->cutAfter >= 0 && c->body.offset < c->body.size()) || c->body.offset < c->announced;
        c->busy = false;
        // `closing` is set before the wait, so a request arriving on this connection meanwhile
        // goes unread.
        if (cut && c->closeWaitMs > 0) {
            // The client's hang-up ends it, or the wait does.
            c->closing = true;
            QTimer::singleShot(c->closeWaitMs, this, [c] {
                if (c->socket)
                    c->socket->disconnectFromHost();
            });
            return;
        }
        if (cut || c->closeAfter) {
            c->closing = true;
            c->socket->disconnectFromHost();
            return;
        }
        // A request already buffered behind this one is answered now.
        next(c);
    }

    // Any status not listed gets the reason phrase "Status".
    static QByteArray reason(int status)
    {
        switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
        }
    }

    FakeService* m_owner;
    QTcpServer* m_server = nullptr;
    QTcpServer* m_server6 = nullptr;
    // Answers held until a request for heldUntil arrives, together with their connections.
    QList<std::pair<std::shared_ptr<Connection>, FakeService::Response>> m_held;
};

// ---- FakeService -------------------------------------------------------------

FakeService::FakeService()
    : d(std::make_unique<State>())
{
    d->clock.start();
    m_thread = new QThread;
    m_thread->setObjectName("FakeService");
    // The server has no parent, so it can be moved to another thread.
    m_server = new FakeServer(this);
    // Listening starts here, before the server moves to its thread: the
    // port needs no hand-off back from that thread.
    m_port = m_server->listen();
    m_server->moveToThread(m_thread);
    m_thread->start();
    // Fails only after the thread has started, so this check sits after start().
    if (m_port == 0)
        qFatal("FakeService: cannot listen on 127.0.0.1");
}

FakeService::~FakeService()
{
    // The server goes on its own thread: its deferred delete runs there at the
    // latest as the thread finishes, and the join orders all of it before
    // what follows here.
    m_server->deleteLater();
    m_server = nullptr;
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    // The sanitizer cannot see that join (it happens inside Qt), and the
    // server's last acts (a client that left, noted as the sockets go) write
    // the shared state. Taking its lock orders all of that before the state
    // is destroyed with this object.
    std::lock_guard hold(d->lock);
}

quint16 FakeService::port() const { return m_port; }
// Uses the IPv4 loopback literal, which is always served.
QString FakeService::origin() const { return originAt("127.0.0.1"); }
QString FakeService::originAt(const QString& host) const { return QStringLiteral("http://%1:%2").arg(host).arg(m_port); }

void FakeService::setClips(const QList<QJsonObject>& clips, const QString& workspaceID)
{
    std::unique_lock lock(d->lock);
    d->clips[workspaceID] = clips;
}

void FakeService::setPageSize(int size)
{
    std::unique_lock lock(d->lock);
    // A size of 0 or less becomes 1.
    d->pageSize = std::max(1, size);
}

void FakeService::setFeedShape(FeedShape shape)
{
    std::unique_lock lock(d->lock);
    d->shape = shape;
}

void FakeService::setWorkspaceAnswer(const QString& path, const Response& response)
{
    std::unique_lock lock(d->lock);
    d->workspaceAnswers[path] = response;
}

void FakeService::addFile(const QString& path, const QByteArray& content)
{
    std::unique_lock lock(d->lock);
    d->files[path] = State::File { content, -1, 0 };
}

// The bytes start with a fixed header chosen by the file extension, and the rest is generated. The
// result is always size bytes for a non-negative size; with size 2 and ".png", it is two header
// bytes plus generated(0).
QByteArray FakeService::media(const QString& path, qint64 size, quint32 seed)
{
    QByteArray head;
    const QString lower = path.toLower();
    if (lower.endsWith(".mp3"))
        head = QByteArray("\xFF\xFB\x90\x64", 4);
    else if (lower.endsWith(".png"))
        head = QByteArray("\x89PNG\r\n\x1A\n", 8);
    else if (lower.endsWith(".jpg") || lower.endsWith(".jpeg"))
        head = QByteArray("\xFF\xD8\xFF\xE0", 4);
    else if (lower.endsWith(".webp"))
        head = QByteArray("RIFF\0\0\0\0WEBPVP8 ", 16);
    // Trims the header when the requested size is smaller than the header.
    head = head.left(size);
    return head + generated(size - head.size(), seed);
}

void FakeService::addMediaFile(const QString& path, qint64 size, quint32 seed)
{
    addFile(path, media(path, size, seed));
}

// Stores only size and seed. The bytes are produced as the body is sent.
void FakeService::addGeneratedFile(const QString& path, qint64 size, quint32 seed)
{
    std::unique_lock lock(d->lock);
    d->files[path] = State::File { {}, size, seed };
}

// Appends to an existing queue for the same path and page, so answers go out in call order across
// calls.
void FakeService::script(const QString& path, int page, const QList<Response>& responses)
{
    std::unique_lock lock(d->lock);
    for (auto& s : d->scripts) {
        if (s.path == path && s.page == page) {
            s.queue.insert(s.queue.end(), responses.begin(), responses.end());
            return;
        }
    }
    d->scripts.append(State::Script { path, page, std::deque<Response>(responses.begin(), responses.end()) });
}

void FakeService::route(const QString& path, Handler handler)
{
    std::unique_lock lock(d->lock);
    // Prepending makes a later route for the same path shadow earlier ones, although those stay
    // listed and answer when the later one returns nothing.
    d->routes.prepend({ path, std::move(handler) });
}

void FakeService::routePrefix(const QString& prefix, Handler handler)
{
    std::unique_lock lock(d->lock);
    d->prefixes.prepend({ prefix, std::move(handler) });
}

QList<FakeService::Request> FakeService::requests() const
{
    std::unique_lock lock(d->lock);
    return d->log;
}

// Only exact path matches are returned, counting from the last clearLog.
QList<FakeService::Request> FakeService::requests(const QString& path) const
{
    std::unique_lock lock(d->lock);
    QList<Request> out;
    for (const Request& r : d->log)
        if (r.path == path)
            out.append(r);
    return out;
}

int FakeService::count(const QString& path) const { return int(requests(path).size()); }

// The connection count is not reset here.
void FakeService::clearLog()
{
    std::unique_lock lock(d->lock);
    d->log.clear();
    d->dropped.clear();
    d->leftMidAnswer.clear();
}

int FakeService::connections() const
{
    std::unique_lock lock(d->lock);
    return d->connections;
}

int FakeService::dropped(const QString& path) const
{
    std::unique_lock lock(d->lock);
    return int(d->dropped.count(path));
}

QList<qint64> FakeService::leftMidAnswer(const QString& path) const
{
    std::unique_lock lock(d->lock);
    QList<qint64> out;
    for (const auto& [p, sent] : d->leftMidAnswer)
        if (p == path)
            out.append(sent);
    return out;
}

std::optional<FakeService::Response> FakeService::answer(const Request& request)
{
    // Handlers are copied out and called after unlocking, so a handler may call lock-taking
    // FakeService methods without deadlocking the non-recursive mutex.
    QList<Handler> handlers;
    {
        std::unique_lock lock(d->lock);
        // Page-specific scripts first, then those for any page.
        for (int pass = 0; pass < 2; ++pass) {
            for (auto& s : d->scripts) {
                // Pass 0 takes scripts for this exact page, and pass 1 takes page-0 scripts. A
                // request for page 2 uses a page-2 queue before an any-page one, while page 3
                // falls to the any-page queue. An empty queue falls through.
                const bool pageMatch = pass == 0 ? (s.page > 0 && s.page == request.page()) : s.page == 0;
                if (s.path == request.path && pageMatch && !s.queue.empty()) {
                    Response r = s.queue.front();
                    s.queue.pop_front();
                    return r;
                }
            }
        }
        for (const auto& [path, handler] : d->routes)
            if (path == request.path)
                handlers.append(handler);
        for (const auto& [prefix, handler] : d->prefixes)
            if (request.path.startsWith(prefix))
                handlers.append(handler);
    }
    // The first handler that returns a value wins, with exact routes before prefixes, each newest
    // first.
    for (const Handler& handler : handlers)
        if (auto r = handler(request))
            return r;

    std::unique_lock lock(d->lock);
    if (request.path == feedPath()) {
        // Unlocks first, because feed takes the same lock itself.
        lock.unlock();
        return feed(request);
    }
    if (auto it = d->workspaceAnswers.constFind(request.path); it != d->workspaceAnswers.constEnd())
        return *it;
    if (auto it = d->files.constFind(request.path); it != d->files.constEnd()) {
        Response r;
        // Every file is served as audio/mpeg, whatever its path.
        r.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "audio/mpeg"));
        if (it->generatedSize >= 0) {
            r.generatedSize = it->generatedSize;
            r.seed = it->seed;
        } else {
            r.body = it->content;
        }
        return r;
    }
    return std::nullopt;
}

FakeService::Response FakeService::feed(const Request& request)
{
    std::unique_lock lock(d->lock);
    // A missing project_id gives the empty key, the whole library. An unknown workspace yields no
    // clips.
    const QString workspace = request.query.queryItemValue("project_id", QUrl::FullyDecoded);
    const QList<QJsonObject> all = d->clips.value(workspace);
    const int page = std::max(1, request.page());
    // With pageSize 20, page 3 and 45 clips, `from` is 40 and the page holds clips 40 to 44. Page
    // 4 is an empty array, and the total stays 45.
    const qsizetype from = qsizetype(page - 1) * d->pageSize;
    QJsonArray items;
    for (qsizetype i = from; i < std::min<qsizetype>(all.size(), from + d->pageSize); ++i)
        items.append(all[i]);
    if (d->shape == FeedShape::bareArray)
        return Response::json(QJsonDocument(items));
    return Response::json(QJsonDocument(QJsonObject { { "clips", items }, { "num_total_results", all.size() } }));
}
