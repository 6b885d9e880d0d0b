#pragma once
// The one way engines report what they do: a line of text with a level,
// handed to a sink the owner sets. The service client, a track's file writer,
// a download run and the panes that show their lines all use this type, so a
// sink written once (a pane's log, a test's collector) takes any of them.
//
// A sink is called on the thread of the operation that reports; a sink that
// touches widgets marshals to the main thread itself.
#include <QMetaType>
#include <QString>

#include <functional>

enum class LogLevel {
    info,    // progress and waits
    success, // a good end
    warning, // something was skipped, the work goes on
    error,   // something failed
};

namespace Log {

// "info", "success", "warning", "error".
inline QString name(LogLevel level)
{
    switch (level) {
    case LogLevel::info: return QStringLiteral("info");
    case LogLevel::success: return QStringLiteral("success");
    case LogLevel::warning: return QStringLiteral("warning");
    case LogLevel::error: return QStringLiteral("error");
    }
    return QStringLiteral("info");
}

using Sink = std::function<void(const QString& message, LogLevel level)>;

} // namespace Log

using LogSink = Log::Sink;

Q_DECLARE_METATYPE(LogLevel)
