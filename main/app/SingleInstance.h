#pragma once
// One running Veloran per user. The first launch takes a lock file in the
// user's runtime folder and listens on a local socket beside it; a later
// launch finds the lock taken, asks the running one over the socket to bring
// its window forward, and ends. A lock left behind by a process that died is
// taken over (its owner's process id no longer runs); so is the socket name.
//
// A process that is quitting stops answering first, so a copy started to
// replace it (a relaunch) waits for the lock instead of handing over to it.
#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QLocalServer;
class QLockFile;

class SingleInstance : public QObject {
public:
    enum class Claim {
        first,     // this process holds the lock and answers later launches
        handedOver, // a running process took the request; this one ends
        noAnswer,  // the lock is held by a live process that does not answer
    };

    // `folder` holds the lock and the socket (runtimeFolder() in the program).
    explicit SingleInstance(const QString& folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The user's runtime folder (QStandardPaths::RuntimeLocation).
    static QString runtimeFolder();
    QString lockPath() const;
    QString socketPath() const;

    // Takes the lock, or hands over to the process holding it; tries for up
    // to `patience` while the holder is still starting up or going away.
    Claim claim(std::chrono::milliseconds patience = std::chrono::seconds(20));

    // Called on this object's thread when a later launch asks to be shown.
    std::function<void()> onActivate;

    // Stops answering later launches (the program is quitting).
    void stopAnswering();

    // The request a later launch sends, and the answer it waits for.
    static inline const QByteArray activateRequest = QByteArrayLiteral("activate\n");
    static inline const QByteArray activateAnswer = QByteArrayLiteral("ok\n");

private:
    bool listen();
    bool askToActivate(const QDeadlineTimer& deadline) const;

    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
};
