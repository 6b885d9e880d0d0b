#include "ui/RunHost.h"

#include "platform/HandOff.h"

#include <QDebug>
#include <QMetaObject>

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>

struct RunHost::Run::Shared {
    RunHost* host = nullptr;
    quint64 id = 0;
    // Cleared when the run is abandoned: nothing more of it is delivered.
    std::atomic<bool> live { true };

    // A paced run's deliveries wait here, in order, its end last; one turn
    // of the event loop delivers the first of them.
    bool paced = false;
    struct Delivery {
        std::function<void()> call;
        bool end = false; // the end: always called, it lets the worker go
    };
    std::mutex lock;
    std::deque<Delivery> waiting;
    bool turnQueued = false;

    // Any thread.
    void enqueue(Delivery delivery, const std::shared_ptr<Shared>& self);
    // The host's thread: delivers the first waiting, and queues a turn for
    // the next one if there is one.
    void deliverOne(const std::shared_ptr<Shared>& self);
    void queueTurn(const std::shared_ptr<Shared>& self);
};

void RunHost::Run::Shared::queueTurn(const std::shared_ptr<Shared>& self)
{
    // Events posted while the posted events are being delivered wait for the
    // next turn of the loop, so each turn delivers one.
    QMetaObject::invokeMethod(host, [self] { self->deliverOne(self); }, Qt::QueuedConnection);
}

void RunHost::Run::Shared::enqueue(Delivery delivery, const std::shared_ptr<Shared>& self)
{
    std::lock_guard guard(lock);
    waiting.push_back(std::move(delivery));
    if (!turnQueued) {
        turnQueued = true;
        queueTurn(self);
    }
}

void RunHost::Run::Shared::deliverOne(const std::shared_ptr<Shared>& self)
{
    Delivery next;
    {
        std::lock_guard guard(lock);
        if (!live.load()) // abandoned: only its end is still to come
            std::erase_if(waiting, [](const Delivery& d) { return !d.end; });
        if (waiting.empty()) {
            turnQueued = false;
            return;
        }
        next = std::move(waiting.front());
        waiting.pop_front();
        if (waiting.empty())
            turnQueued = false;
        else
            queueTurn(self);
    }
    if (next.end || live.load())
        next.call();
}

struct RunHost::Worker {
    Run run;
    Failed failed;
    std::thread thread;
};

void RunHost::Run::post(std::function<void()> report) const
{
    if (!d->live.load())
        return;
    if (d->paced) {
        d->enqueue({ std::move(report), false }, d);
        return;
    }
    // The host waits for every worker before it goes, so it is here to post to.
    // What the report holds was made on this thread and is read on the host's,
    // ordered by Qt's event queue.
    HandOff::release(d.get());
    QMetaObject::invokeMethod(d->host, [shared = d, report = std::move(report)] {
        HandOff::acquire(shared.get());
        if (shared->live.load())
            report();
    }, Qt::QueuedConnection);
}

RunHost::RunHost(QObject* parent)
    : QObject(parent)
{
}

RunHost::~RunHost() { shutDown(); }

void RunHost::begin(Body body, Failed failed, Pace pace, StopToken stop)
{
    static std::atomic<quint64> counter { 0 };
    auto worker = std::make_unique<Worker>();
    worker->run.m_stop = std::move(stop);
    worker->run.d = std::make_shared<Run::Shared>();
    worker->run.d->host = this;
    worker->run.d->id = ++counter;
    worker->run.d->paced = pace == Pace::onePerTurn;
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
        auto finish = [this, shared, end = std::move(end)] {
            HandOff::acquire(shared.get());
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
        };
        HandOff::release(shared.get());
        if (shared->paced)
            shared->enqueue({ std::move(finish), true }, shared);
        else
            QMetaObject::invokeMethod(this, std::move(finish), Qt::QueuedConnection);
    });
}

void RunHost::stop()
{
    for (const auto& worker : m_workers)
        worker->run.stop().stop();
}

void RunHost::stopAfterCurrent()
{
    for (const auto& worker : m_workers)
        worker->run.stop().stopAfterCurrent();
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
