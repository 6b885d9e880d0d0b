#pragma once
// Internal to the Engine: the object on the Engine's network thread that owns
// the QNetworkAccessManager and runs one request per job.
#include "service/Engine.h"

#include <QFile>
#include <QHash>
#include <QNetworkReply>
#include <QObject>

#include <memory>

class QNetworkAccessManager;

class EngineWorker : public QObject {
    Q_OBJECT
public:
    explicit EngineWorker(Engine* engine);
    ~EngineWorker() override;

    // Both run on the worker's thread.
    void start(std::shared_ptr<Engine::Job> job);
    void abort(Engine::Job* job);

private:
    struct ReplyState {
        int fd = -1; // the file a body streams into
        bool timedOut = false;
        bool failed = false;
    };

    QNetworkAccessManager* manager();
    static int statusOf(QNetworkReply* reply);
    static bool isTransportError(QNetworkReply::NetworkError error);
    void drain(QNetworkReply* reply, Engine::Job& job, ReplyState& state);
    // Why a 200 answer is not taken as a file, or nothing.
    static QString refusal(QNetworkReply* reply);
    // Records the last system error as the reply's file error and cuts the transfer off.
    static void fail(Engine::Reply& r, ReplyState& state, QNetworkReply* reply);
    void finish(QNetworkReply* reply, const std::shared_ptr<Engine::Job>& job, ReplyState& state);

    Engine* m_engine;
    QNetworkAccessManager* m_manager = nullptr;
    QHash<Engine::Job*, QNetworkReply*> m_active;
};
