#include "app/SingleInstance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>

Q_LOGGING_CATEGORY(lcInstance, "veloran.instance", QtInfoMsg)

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent)
    , m_folder(folder)
{
}

SingleInstance::~SingleInstance()
{
    stopAnswering();
    if (m_lock)
        m_lock->unlock();
}

QString SingleInstance::runtimeFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return folder.isEmpty() ? QDir::tempPath() : folder;
}

QString SingleInstance::lockPath() const { return QDir(m_folder).filePath(QStringLiteral("veloran.lock")); }

QString SingleInstance::socketPath() const { return QDir(m_folder).filePath(QStringLiteral("veloran.socket")); }

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds patience)
{
    QDir().mkpath(m_folder);
    m_lock = std::make_unique<QLockFile>(lockPath());
    // Stale only when its owner no longer runs, never by age: a long session
    // keeps its lock.
    m_lock->setStaleLockTime(0);
    const QDeadlineTimer deadline(patience);
    for (;;) {
        if (m_lock->tryLock(0)) {
            if (!listen())
                qCWarning(lcInstance).noquote() << QStringLiteral("Later launches cannot reach this one: ") + m_server->errorString();
            return Claim::first;
        }
        if (m_lock->error() != QLockFile::LockFailedError) {
            // The folder refuses the lock file: better one more window than none.
            qCWarning(lcInstance).noquote() << QStringLiteral("Cannot take the lock ") + lockPath();
            return Claim::first;
        }
        if (askToActivate(deadline))
            return Claim::handedOver;
        if (deadline.hasExpired())
            return Claim::noAnswer;
        // The holder is still starting (no socket yet) or going away (no
        // longer answering): try again shortly.
        QThread::msleep(100);
    }
}

bool SingleInstance::listen()
{
    // A socket file left by a process that died goes first; the lock says
    // nobody else owns the name now.
    QLocalServer::removeServer(socketPath());
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            auto read = [this, socket] {
                if (!socket->canReadLine())
                    return;
                const QByteArray line = socket->readLine();
                if (line != activateRequest) {
                    socket->disconnectFromServer();
                    return;
                }
                socket->write(activateAnswer);
                socket->flush();
                qCInfo(lcInstance) << "A second launch asked for this window.";
                if (onActivate)
                    onActivate();
            };
            connect(socket, &QLocalSocket::readyRead, this, read);
            read();
        }
    });
    return m_server->listen(socketPath());
}

void SingleInstance::stopAnswering()
{
    if (m_server) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
}

bool SingleInstance::askToActivate(const QDeadlineTimer& deadline) const
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(2000))
        return false;
    socket.write(activateRequest);
    if (!socket.waitForBytesWritten(2000))
        return false;
    // The answer says the running one took it (not one that is closing down).
    // A holder that is still starting answers once its event loop runs: wait
    // for it as long as the launch is patient, since a request given up on
    // and sent again would reach it twice. A holder going away drops the
    // connection, which ends the wait at once.
    QByteArray answer;
    while (!answer.endsWith('\n')
           && socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1000))))
        answer += socket.readAll();
    return answer == activateAnswer;
}
