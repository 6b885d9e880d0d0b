#include "mastering/MasteringRun.h"
#include "platform/DescribedFailure.h"
#include "platform/L10n.h"
#include "platform/RunInputs.h"
#include "platform/SafeWrite.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <exception>
#include <optional>

namespace Master {

using namespace Sound;

namespace {

QString stemOf(const QString& path) { return QFileInfo(path).completeBaseName(); }

// Whether what was thrown says the master is whole and in place all the same.
bool isInPlace(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Sound::Error& e) {
        return e.inPlace();
    } catch (...) {
        return false;
    }
}

} // namespace

// ---- Texts ------------------------------------------------------------------

QString MasteringRun::progressLine(int index, int count, const QString& stem)
{
    return QStringLiteral("Mastering ") + QString::number(index + 1) + QStringLiteral(" of ") + QString::number(count)
         + QStringLiteral(" — ") + L10n::isolated(stem);
}

QString MasteringRun::writtenLine(const QString& output, const Result& r)
{
    return QStringLiteral("Wrote ") + QFileInfo(output).fileName() + QStringLiteral(" — ")
         + QString::asprintf("%.1f", r.before.integrated) + QStringLiteral(" → ")
         + QString::asprintf("%.1f LUFS at %.1f dBTP", r.after.integrated, r.after.truePeak)
         + (r.limited ? QStringLiteral(", limited to hold the ceiling") : QString()) + QStringLiteral(".");
}

QString MasteringRun::stoppingLine() { return QStringLiteral("Stopping after this track…"); }

QString MasteringRun::failedLine(const QString& failure, bool inPlace)
{
    return inPlace ? failure : QStringLiteral("Could not write the master: ") + failure;
}

QString MasteringRun::Summary::resultLine() const
{
    if (lastResult && lastOutput)
        return writtenLine(*lastOutput, *lastResult);
    if (!failures.isEmpty())
        return failedLine(failures.constFirst(), inPlace.value(0));
    return {};
}

QString MasteringRun::Summary::summaryLine() const
{
    QStringList parts;
    parts << QString::number(written) + QStringLiteral(" of ") + QString::number(count) + QStringLiteral(" mastered");
    if (limited > 0)
        parts << QString::number(limited) + QStringLiteral(" limited to hold the ceiling");
    if (!failures.isEmpty())
        parts << QString::number(failures.size()) + QStringLiteral(" failed");
    return parts.join(QStringLiteral(" · "));
}

QString MasteringRun::Summary::failureLines() const { return failures.mid(0, 4).join(QLatin1Char('\n')); }

QString MasteringRun::Summary::shown() const { return count == 1 ? lastOutput.value_or(folder) : folder; }

// ---- The run ----------------------------------------------------------------

Result MasteringRun::masterFile(const QString& source, const QString& output, const Platform& platform,
                                Format format, const Watermark& watermark, const StopToken* stop)
{
    return master(source, output, platform.target, platform.ceiling, format, watermark, stop);
}

MasteringRun::MasteringRun(Job job, StopToken token, MasterFunction master)
    : m_job(std::move(job))
    , m_master(master ? std::move(master)
                      : MasterFunction([](const QString& source, const QString& output, const Platform& platform,
                                          Format format, const Watermark& watermark, const StopToken& stop) {
                            return masterFile(source, output, platform, format, watermark, &stop);
                        }))
    , m_stop(std::move(token))
{
}

void MasteringRun::proceed()
{
    m_stop.notify([this] { ++m_go; });
}

void MasteringRun::waitForGo()
{
    if (!m_paced)
        return;
    bool go = false;
    m_stop.waitFor([this, &go] {
        // Asked under the token's lock, as notify() changes m_go.
        if (m_go > 0) {
            --m_go;
            go = true;
        }
        return go || m_stop.endsAfterCurrent();
    });
}

MasteringRun::Summary MasteringRun::exec()
{
    Summary summary;
    summary.count = int(m_job.files.size());
    summary.folder = m_job.folder;
    QDir().mkpath(m_job.folder); // a failure shows as each file's write error
    SafeWrite::sweep(m_job.folder); // what interrupted runs left
    QSet<QString> outputs; // the masters this run has written
    RunInputs written;     // the same files on disk (one in other letters is one of them where case is ignored)
    // Every source of the batch, as it is on disk before anything is written.
    const RunInputs sources(m_job.files);

    for (int index = 0; index < summary.count; ++index) {
        if (m_stop.endsAfterCurrent()) {
            summary.stopped = true;
            break;
        }
        const QString file = m_job.files.at(index);
        const QString stem = stemOf(file);
        if (onFile)
            onFile(Progress{index, summary.count, file, stem});
        // The file is in hand now: a stop from here on ends the run after it.
        waitForGo();
        const QString output = masteredPath(file, m_job.folder, m_job.platform.name, m_job.format);
        // Two sources of one stem ("Song.mp3", "Song.wav") map to one master, and a
        // master may land on a source of the batch (mastered already or still
        // waiting): neither is replaced.
        const std::optional<QString> clash = outputs.contains(output) || written.holds(output)
            ? QStringLiteral("an earlier file of this batch was already mastered to ") + QFileInfo(output).fileName()
            : sources.refusal(output);
        if (clash) {
            summary.failures << stem + QStringLiteral(": ") + *clash;
            summary.inPlace << false;
            if (onFailed)
                onFailed(summary.failures.constLast(), false);
            continue;
        }
        const Watermark watermark = m_job.watermark ? m_job.watermark() : Watermark();
        try {
            const Result result = m_master(file, output, m_job.platform, m_job.format, watermark, m_stop);
            ++summary.written;
            if (result.limited)
                ++summary.limited;
            outputs.insert(output);
            written.add(output);
            summary.lastOutput = output;
            summary.lastResult = result;
            if (onWritten)
                onWritten(output, result);
        } catch (const Stopped&) {
            // Given up part way: neither written nor failed.
            summary.abandoned = true;
            break;
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            summary.failures << stem + QStringLiteral(": ") + describe(failure);
            summary.inPlace << isInPlace(failure);
            if (onFailed)
                onFailed(summary.failures.constLast(), summary.inPlace.constLast());
        }
    }
    if (m_stop.endsAfterCurrent() || summary.abandoned)
        summary.stopped = true;
    if (onFinished)
        onFinished(summary);
    return summary;
}

} // namespace Master
