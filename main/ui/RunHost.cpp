#include "ui/RunHost.h"

#include "platform/DescribedFailure.h"
#include "platform/HandOff.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEvent>

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>

namespace {

// A call a worker hands the host's thread: made whole on the worker, then
// posted. The event is the hand-off: everything the call holds is written
// before it is posted and read only once it has arrived, an order Qt's event
// queue keeps and the thread sanitizer is told of (a queued lambda would be
// copied into Qt's own slot object after any mark the worker could make).
class CallEvent final : public QEvent {
public:
    explicit CallEvent(std::function<void()> call) : QEvent(type()), m_call(std::move(call)) {}
    static QEvent::Type type()
    {
        static const QEvent::Type registered = QEvent::Type(QEvent::registerEventType());
        return registered;
    }
    void call() { m_call(); }

private:
    std::function<void()> m_call;
};

void postCall(QObject* host, std::function<void()> call)
{
    auto* event = new CallEvent(std::move(call));
    HandOff::release(event);
    QCoreApplication::postEvent(host, event);
}

} // namespace

bool RunHost::event(QEvent* event)
{
    if (event->type() != CallEvent::type())
        return QObject::event(event);
    HandOff::acquire(event);
    static_cast<CallEvent*>(event)->call();
    return true;
}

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
    postCall(host, [self] { self->deliverOne(self); });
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
    postCall(d->host, [shared = d, report = std::move(report)] {
        if (shared->live.load())
            report();
    });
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
                qWarning().noquote() << "A run failed:" << describe(failure);
            };
        }
        auto finish = [this, shared, end = std::move(end)] {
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
        if (shared->paced)
            shared->enqueue({ std::move(finish), true }, shared);
        else
            postCall(this, std::move(finish));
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
