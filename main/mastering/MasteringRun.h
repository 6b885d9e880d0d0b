#pragma once
// A mastering run: a list of files mastered one after another, each to a
// platform's loudness target and true-peak ceiling in one output format, into
// one folder, with the voice tag read afresh before every file. exec() runs
// it on the caller's thread, a run host's worker, under that run's stop
// token: the token's stopAfterCurrent() ends it before the next file (the
// file in hand is finished), its stop() ends the file in hand as well, within
// half a second of work, leaving its old master as it was. It reports through
// callbacks, on the thread it runs on: the file it starts, the master it
// wrote, and the summary at the end. The mastering pane shows what it
// reports.
//
// Output names: stem + " (" + platform name + ")." + extension, directly in
// the folder. A master is never written over one this run has already
// written (two sources of one stem) or over any source of the batch, done or
// waiting: the same file on disk (device and inode), however its path is
// spelt, a linked or bind-mounted output folder included, and the same path
// in other letters in a folder that ignores case (RunInputs, the rule every
// run's output is held to). Such a file counts as failed, with the reason.
#include "mastering/Master.h"
#include "mastering/Platforms.h"
#include "platform/StopToken.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace Master {

class MasteringRun {
public:
    struct Job {
        QStringList files;
        Platform platform;
        Sound::Format format = Sound::Format::wav;
        QString folder; // created with its parents when the run starts
        // The voice tag, asked before every file; none when not set.
        std::function<Watermark()> watermark;
    };

    // The mastering of one file; Master::master with the platform's target
    // and ceiling unless a caller hands in another (tests, the pipeline).
    // `stop` is set when the file in hand is abandoned: the function then
    // throws Stopped (or returns) as soon as it can.
    using MasterFunction = std::function<Sound::Result(const QString& source, const QString& output,
                                                const Platform& platform, Sound::Format format,
                                                const Watermark& watermark, const StopToken& stop)>;

    struct Progress {
        int index = 0; // of the file now starting, from 0
        int count = 0;
        QString file;
        QString stem;
    };

    struct Summary {
        int count = 0;
        int written = 0;
        int limited = 0;
        QStringList failures; // stem + ": " + reason, in file order
        // For each failure: whether its master is whole and in place all the
        // same (only its folder could not be synced).
        QList<bool> inPlace;
        std::optional<QString> lastOutput;
        std::optional<Sound::Result> lastResult;
        QString folder;
        bool stopped = false;
        bool abandoned = false; // the file in hand was given up part way (counted neither written nor failed)

        // For one file: the result line, or its failure as failedLine()
        // tells it; empty when the file was never started.
        QString resultLine() const;
        // For a batch: "n of m mastered · k limited to hold the ceiling · f failed".
        QString summaryLine() const;
        // The first four failures, one per line.
        QString failureLines() const;
        // What the file manager shows: the master of a single file, else the folder.
        QString shown() const;
    };

    // Called on the run's thread. Set them before exec().
    std::function<void(const Progress&)> onFile;
    std::function<void(const QString& output, const Sound::Result& result)> onWritten;
    // A file that could not be mastered: its failure text (stem + ": " +
    // reason), and whether its master is in place all the same.
    std::function<void(const QString& failure, bool inPlace)> onFailed;
    std::function<void(const Summary&)> onFinished;

    // `stop` is the token of the run that will call exec() (its run host's,
    // handed to RunHost::start()): the run ends through it alone.
    MasteringRun(Job job, StopToken stop, MasterFunction master = {});
    MasteringRun(const MasteringRun&) = delete;
    MasteringRun& operator=(const MasteringRun&) = delete;

    // Runs the list on the calling thread and answers the summary (which
    // onFinished gets too). Once per object.
    Summary exec();

    // Paced: after reporting a file (onFile) the run waits for proceed() (or
    // a stop of its token) before mastering it, so whoever shows the progress
    // has shown it — and may have asked to stop — before the run goes on. Set
    // before exec().
    void setPaced(bool paced) { m_paced = paced; }
    // Any thread.
    void proceed();
    const Job& job() const { return m_job; }

    // The texts of a run, the same in every interface language.
    static QString progressLine(int index, int count, const QString& stem); // "Mastering 2 of 5 — Song"
    static QString writtenLine(const QString& output, const Sound::Result& result); // "Wrote … — -20.0 → -14.0 LUFS at …"
    static QString stoppingLine();                                           // "Stopping after this track…"
    // One file's failure as the pane tells it: "Could not write the master: "
    // and the failure, or the failure alone when the master is in place
    // (its words say so).
    static QString failedLine(const QString& failure, bool inPlace);

    // The mastering of one file as the pane and the pipeline do it; a set
    // `stop` ends it with Stopped.
    static Sound::Result masterFile(const QString& source, const QString& output, const Platform& platform,
                             Sound::Format format, const Watermark& watermark, const StopToken* stop = nullptr);

private:
    void waitForGo();

    Job m_job;
    MasterFunction m_master;
    StopToken m_stop;
    bool m_paced = false;
    int m_go = 0; // proceed() calls not yet used; under m_stop's lock
};

} // namespace Master
