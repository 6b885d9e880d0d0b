#pragma once
// Awaited page functions: runs the body of an async JavaScript function in a
// page's own script world and hands its outcome back on the main thread.
//
// The body is our own code (a constant, never built from outside input). The
// arguments are JSON-encoded and bound to parameters named by the keys of
// `args`, so no argument text can change the script. The script starts the
// work, parks {ok, value | error} in a page global under a random id, and the
// adapter polls for it with runJavaScript until it arrives, the page goes away
// or the time-out passes.
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <chrono>
#include <functional>

class QObject;
class QWebEnginePage;

struct PageResult {
    enum class Status {
        Value,    // the function returned (value holds it; null for undefined)
        Thrown,   // the function threw or its promise was rejected (error holds the message)
        TimedOut, // no outcome within the time-out
        Failed,   // the call could not run: page gone, navigated away, bad script or argument name
    };
    Status status = Status::Failed;
    QJsonValue value;
    QString error;

    bool ok() const { return status == Status::Value; }
};

namespace PageFunction {

using Done = std::function<void(const PageResult&)>;

constexpr std::chrono::milliseconds defaultTimeout { 15000 };

// Starts `body` as the body of an async function in `page` (main world) with
// the parameters named by `args`' keys. `done` runs exactly once on the main
// thread, unless `context` (when given) is destroyed first, in which case it
// never runs. Argument names must be plain JavaScript identifiers.
void call(QWebEnginePage* page, const QString& body, const QJsonObject& args, QObject* context, Done done,
          std::chrono::milliseconds timeout = defaultTimeout);

// The script text call() runs to start the work; exposed for tests.
QString startScript(const QString& id, const QString& body, const QJsonObject& args);

// True when `name` can be used as a parameter name.
bool isIdentifier(const QString& name);

} // namespace PageFunction
