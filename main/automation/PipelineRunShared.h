#pragma once
// What the files of PipelineRun share. PipelineRun.cpp holds the run itself
// and its records; PipelineRunFolder.cpp the folder's listing, track list
// and tracks on disk; one file per stage holds that stage
// (PipelineRunDownload, PipelineRunRename, PipelineRunTags,
// PipelineRunMaster, PipelineRunVideo).
#include "automation/PipelineRun.h"

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>

#include <exception>
#include <memory>

namespace PipelineRunShared {

inline QString number(qint64 n) { return QString::number(n); }

// The most a track's sidecar (its lyrics text, its artwork) or the folder's
// track list is read up to: far above any real one.
constexpr qint64 maxTrackFileBytes = 64ll * 1024 * 1024;

} // namespace PipelineRunShared

template <typename T>
std::optional<T> PipelineRun::ask(const std::function<std::optional<T>()>& provider) const
{
    if (!provider)
        return std::nullopt;
    QObject* context = m_context.data();
    if (!context || QThread::currentThread() == context->thread())
        return provider();
    struct Box {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr failure;
    };
    auto box = std::make_shared<Box>();
    const StopToken gate = m_stop;
    // What the provider throws is thrown here, on the run's thread, never
    // into the context's event loop.
    QMetaObject::invokeMethod(context, [box, provider, gate] {
        std::optional<T> value;
        std::exception_ptr failure;
        try {
            value = provider();
        } catch (...) {
            failure = std::current_exception();
        }
        gate.notify([&] {
            box->value = std::move(value);
            box->failure = failure;
            box->done = true;
        });
    }, Qt::QueuedConnection);
    gate.waitFor([&] { return box->done; });
    std::optional<T> answer;
    std::exception_ptr failure;
    gate.notify([&] {
        if (box->done) {
            answer = box->value;
            failure = box->failure;
        }
    });
    if (failure)
        std::rethrow_exception(failure);
    return answer;
}
