#pragma once
// Internal to the Engine: the object on the Engine's network thread that owns
// the QNetworkAccessManager and runs one request per job.
#include "platform/NetworkBody.h"
#include "service/Engine.h"

#include <QFile>
#include <QNetworkReply>
#include <QObject>

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class QNetworkAccessManager;

class EngineWorker : public QObject {
    Q_OBJECT
public:
    explicit EngineWorker(Engine* engine);
    ~EngineWorker() override;

    enum class Order { start, abort };
    // Hands a job to the worker's thread: start its request, or cut it off.
    // Any thread; the job is the worker's to read once it arrives there.
    void post(std::shared_ptr<Engine::Job> job, Order order);

protected:
    bool event(QEvent* event) override;

private:
    class JobEvent;

    struct ReplyState {
        int fd = -1; // the file a body streams into
        std::optional<NetworkBody::Capped> collected; // the body of a job that is not saving
        bool screened = false; // its headers were checked
        bool timedOut = false;
        bool failed = false;
    };
    // One request in flight. Only the worker's map owns it: the reply's
    // connections reach it through the reply, so whichever thread Qt drops
    // them on, no job or state goes with them.
    struct Transfer {
        std::shared_ptr<Engine::Job> job;
        ReplyState state;
    };

    // All run on the worker's thread.
    // Starts a job, or queues a batch's job while Batch::inFlight of those run.
    void admit(std::shared_ptr<Engine::Job> job);
    void start(std::shared_ptr<Engine::Job> job);
    // Starts queued jobs while there is room; a stopped one ends unstarted.
    void startQueued();
    void abort(Engine::Job* job);
    // Ends a job that never started as a cancelled request.
    static void endUnstarted(Engine::Job& job);
    std::shared_ptr<Transfer> transferOf(QNetworkReply* reply) const;

    QNetworkAccessManager* manager();
    static int statusOf(QNetworkReply* reply);
    static bool isTransportError(QNetworkReply::NetworkError error);
    // Checks the headers, once they are in: an answer beyond its cap, and a
    // file that is not what was asked for, are cut off there.
    void screen(QNetworkReply* reply, Engine::Job& job, ReplyState& state);
    // Screens, then moves what the reply holds into its file or its body.
    void drain(QNetworkReply* reply, Engine::Job& job, ReplyState& state);
    // Why a 200 answer is not taken as a file, or nothing.
    static QString refusal(QNetworkReply* reply);
    // Records the last system error as the reply's file error and cuts the transfer off.
    static void fail(Engine::Reply& r, ReplyState& state, QNetworkReply* reply);
    // Marks the reply's body as beyond the cap and cuts the transfer off.
    static void tooLarge(Engine::Reply& r, ReplyState& state, QNetworkReply* reply);
    // Aborts the reply soon (from the event loop), unless it has ended by then.
    static void cut(QNetworkReply* reply);
    void finish(QNetworkReply* reply, const std::shared_ptr<Engine::Job>& job, ReplyState& state);

    Engine* m_engine;
    QNetworkAccessManager* m_manager = nullptr;
    std::unordered_map<QNetworkReply*, std::shared_ptr<Transfer>> m_active;
    // A batch's jobs wait here for room, so the next transfer starts as soon
    // as one ends, with no round trip through the batch's thread.
    std::deque<std::shared_ptr<Engine::Job>> m_queued;
    int m_queuedRunning = 0; // jobs taken from the queue (or past it) still running
    std::vector<char> m_buffer; // what drain() moves from a reply to its file
};
