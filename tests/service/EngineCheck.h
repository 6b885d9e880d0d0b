#pragma once
// What the Engine tests share: an Engine pointed at the loopback fake with
// short waits, a thread-safe collector of its log lines, and the entries of a
// folder. Header-only; included by the tests of this folder.
#include "fakes/FakeService.h"
#include "service/Engine.h"

#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <utility>

namespace EngineCheck {

// Points the service's addresses at `fake` (the web domain is its loopback
// host, the media domain one that never resolves) and makes an Engine whose
// retry waits are a hundredth of the real ones.
inline std::unique_ptr<Engine> engineOn(const FakeService& fake)
{
    fake.becomeTheService();
    auto engine = std::make_unique<Engine>();
    engine->waitScale = 0.01;
    return engine;
}

// Collects the log lines an Engine emits, from any thread.
struct LogLines {
    mutable std::mutex lock;
    QList<std::pair<QString, QString>> lines;

    void attach(Engine& engine)
    {
        engine.onLog = [this](const QString& message, LogLevel level) { record(message, level); };
    }
    void record(const QString& message, LogLevel level)
    {
        std::lock_guard l(lock);
        lines.append({ message, Log::name(level) });
    }
    void clear()
    {
        std::lock_guard l(lock);
        lines.clear();
    }
    QStringList messages() const
    {
        std::lock_guard l(lock);
        QStringList out;
        for (const auto& line : lines)
            out << line.first;
        return out;
    }
    QStringList levels() const
    {
        std::lock_guard l(lock);
        QStringList out;
        for (const auto& line : lines)
            out << line.second;
        return out;
    }
    bool contains(const QString& text) const { return messages().contains(text); }
};

// Every entry of a folder, hidden ones included, by name.
inline QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace EngineCheck
