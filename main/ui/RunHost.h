#pragma once
// Where a pane runs its work. start() hands a job to a worker thread of its
// own; the job gets a Run: the run's stop token, and post() for reports
// (progress, a line for the log) that the host calls on its own thread — the
// main thread — in the order the job posted them. What the job returns, or the
// exception it throws, reaches the pane after every report of that run.
//
//   runs_.start([files](const RunHost::Run& run) {
//       return Engine::work(files, run.stop(), [&run](double f) { run.post([f] { ... }); });
//   }, [this](Outcome outcome) { ... }, [this](std::exception_ptr failure) { ... });
//
// stop() raises the token of every run going; their ends still arrive.
// abandon() raises them too and drops whatever they have not yet delivered,
// their ends included (the pane has moved on). The destructor abandons every
// run and waits for its worker, so nothing of a run reaches a pane that is
// gone: a pane keeps its host as a member declared after everything its jobs
// use, or calls shutDown() first thing in its destructor.
//
// Main thread only, but Run::post() and Run::stop() (the token) from any
// thread.
#include "platform/StopToken.h"

#include <QObject>

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

class RunHost : public QObject {
    Q_OBJECT
public:
    // What a job sees of its run.
    class Run {
    public:
        // The run's stop: raised by stop(), abandon() and the host going away.
        const StopToken& stop() const { return m_stop; }
        // Queues `report` to the host's thread, after everything this run
        // posted before; dropped when the run is abandoned first.
        void post(std::function<void()> report) const;

    private:
        friend class RunHost;
        struct Shared;
        std::shared_ptr<Shared> d;
        StopToken m_stop;
    };

    using Failed = std::function<void(std::exception_ptr)>;

    explicit RunHost(QObject* parent = nullptr);
    ~RunHost() override;
    RunHost(const RunHost&) = delete;
    RunHost& operator=(const RunHost&) = delete;

    // Starts `job(const Run&)` on a worker; `done(result)` (or `done()` for a
    // job that returns nothing) follows on this thread, or `failed(exception)`
    // when the job throws. Without `failed`, a failure is written to the log.
    // `stop` becomes the run's token when the pane has made it already (an
    // engine object built before the run that holds it); else the run gets a
    // new one.
    template <typename Job, typename Done>
    void start(Job job, Done done, Failed failed = {}, StopToken stop = {})
    {
        begin(body(std::move(job), std::move(done)), std::move(failed), Pace::asPosted, std::move(stop));
    }
    // Like start(), but the run's reports and then its end are delivered one
    // per turn of the event loop, in the same order: input and painting go
    // on between them however fast the job posts (a folder read in batches
    // fills in while the pane stays live). An abandoned run's undelivered
    // reports are dropped at its next turn.
    template <typename Job, typename Done>
    void startPaced(Job job, Done done, Failed failed = {}, StopToken stop = {})
    {
        begin(body(std::move(job), std::move(done)), std::move(failed), Pace::onePerTurn, std::move(stop));
    }

    // Raises the stop of every run going; their reports and ends still arrive.
    void stop();
    // Asks every run going to end once the item in hand is done (the weaker
    // stop of StopToken); their reports and ends still arrive.
    void stopAfterCurrent();
    // Raises the stop of every run going and drops everything they have not
    // delivered yet, their ends included. Does not wait.
    void abandon();
    // Abandons every run and waits for every worker to end. The destructor
    // does this; a pane whose jobs use its own members calls it first.
    void shutDown();
    // Whether a run has started whose end has not been delivered or dropped.
    bool isRunning() const;

Q_SIGNALS:
    // Every run has ended and its end has been delivered (or dropped).
    void idle();

protected:
    // Delivers the calls the workers post (reports and ends).
    bool event(QEvent* event) override;

private:
    struct Worker;
    enum class Pace { asPosted, onePerTurn };
    using Body = std::function<std::function<void()>(const Run&)>;

    // The job run on the worker, answering the end to deliver on this thread.
    template <typename Job, typename Done>
    static Body body(Job job, Done done)
    {
        using Result = std::invoke_result_t<Job&, const Run&>;
        return [job = std::move(job), done = std::move(done)](const Run& run) mutable -> std::function<void()> {
            if constexpr (std::is_void_v<Result>) {
                job(run);
                return [done]() mutable { done(); };
            } else {
                auto result = std::make_shared<Result>(job(run));
                return [done, result]() mutable { done(std::move(*result)); };
            }
        };
    }
    void begin(Body body, Failed failed, Pace pace, StopToken stop);

    std::list<std::unique_ptr<Worker>> m_workers;
};
