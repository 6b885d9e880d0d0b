#include "ui/RunHost.h"

#include <QDebug>
#include <QMetaObject>

#include <atomic>
#include <exception>

struct RunHost::Run::Shared {
    RunHost* host = nullptr;
    quint64 id = 0;
    // Cleared when the run is abandoned: nothing more of it is delivered.
    std::atomic<bool> live { true };
};

struct RunHost::Worker {
    Run run;
    Failed failed;
    std::thread thread;
};

void RunHost::Run::post(std::function<void()> report) const
{
    if (!d->live.load())
        return;
    // The host waits for every worker before it goes, so it is here to post to.
    QMetaObject::invokeMethod(d->host, [shared = d, report = std::move(report)] {
        if (shared->live.load())
            report();
    }, Qt::QueuedConnection);
}

RunHost::RunHost(QObject* parent)
    : QObject(parent)
{
}

RunHost::~RunHost() { shutDown(); }

void RunHost::begin(std::function<std::function<void()>(const Run&)> body, Failed failed)
{
    static std::atomic<quint64> counter { 0 };
    auto worker = std::make_unique<Worker>();
    worker->run.d = std::make_shared<Run::Shared>();
    worker->run.d->host = this;
    worker->run.d->id = ++counter;
    worker->failed = std::move(failed);
    Worker* w = worker.get();
    m_workers.push_back(std::move(worker));

    // The worker reads only its own Run and body; its end is posted like a
    // report, so it arrives after every report the job posted.
    w->thread = std::thread([run = w->run, body = std::move(body), failed = w->failed, this] {
        const std::shared_ptr<Run::Shared> shared = run.d;
        std::function<void()> end;
        try {
            end = body(run);
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            end = [failure, failed] {
                if (failed) {
                    failed(failure);
                    return;
                }
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    qWarning().noquote() << "A run failed:" << e.what();
                } catch (...) {
                    qWarning().noquote() << "A run failed with an unknown exception";
                }
            };
        }
        QMetaObject::invokeMethod(this, [this, shared, end = std::move(end)] {
            const bool live = shared->live.load();
            bool found = false;
            for (auto it = m_workers.begin(); it != m_workers.end(); ++it) {
                if ((*it)->run.d == shared) {
                    // The worker has posted this as its last act: the join is brief.
                    (*it)->thread.join();
                    m_workers.erase(it);
                    found = true;
                    break;
                }
            }
            if (live && end)
                end();
            if (found && m_workers.empty())
                Q_EMIT idle();
        }, Qt::QueuedConnection);
    });
}

void RunHost::stop()
{
    for (const auto& worker : m_workers)
        worker->run.stop().stop();
}

void RunHost::abandon()
{
    for (const auto& worker : m_workers) {
        worker->run.d->live = false;
        worker->run.stop().stop();
    }
}

void RunHost::shutDown()
{
    abandon();
    for (const auto& worker : m_workers) {
        if (worker->thread.joinable())
            worker->thread.join();
    }
    // Their ends, still queued, find no worker and are dropped (not live).
    m_workers.clear();
}

bool RunHost::isRunning() const { return !m_workers.empty(); }
