/*
 * Masters each saved track's audio into a "Mastered" folder under the run's root, for a platform
 * and format asked of the mastering provider, with the stored automatic watermark when it is
 * usable. One listing of the root supplies each track's audio and display name, and the tracks'
 * own files become inputs that no output path may replace. Tracks are mastered in order. A stop or
 * a disk or folder refusal on the output ends the loop early. The stage's result is then chosen
 * from the counts of mastered and failed tracks.
 */
#include "automation/PipelineRun.h"
#include "automation/PipelineRunShared.h"

#include "mastering/MasteringRun.h"
#include "mastering/WatermarkSettings.h"
#include "platform/DescribedFailure.h"
#include "platform/L10n.h"
#include "platform/RunInputs.h"
#include "platform/SafeWrite.h"
#include "platform/SystemError.h"
#include "platform/WritableFolder.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>

using L10n::Key;
using PipelineRunShared::number;

void PipelineRun::masterTracks(const QList<SavedTrack>& saved)
{
    if (!opens(masterStage, m_settings.master, saved, QStringLiteral("master")))
        return;
    // With no answer from the provider, the first known platform and WAV are used.
    const std::optional<MasteringChoice> choice = ask<MasteringChoice>(m_providers.mastering);
    const Master::Platform platform = choice ? choice->first : Master::platforms().front();
    const Sound::Format format = choice ? choice->second : Sound::Format(Sound::Format::wav);
    log(L10n::tf(Key::masteringChoice, { platform.name, format.rawValue() }), LogLevel::info);

    // The level is logged cut toward zero, so a level of -18.7 logs as -18.
    const Master::Watermark watermark = WatermarkSettings::stored(QStringLiteral("auto"));
    if (watermark.isUsable())
        log(L10n::tf(Key::wmLogOn, { L10n::isolated(QFileInfo(watermark.file).fileName()), qlonglong(std::trunc(watermark.level)),
                                     WatermarkSettings::placementName(watermark.placement) }),
            LogLevel::info);

    // A folder that cannot be made or written into fails the stage at once.
    const QString outFolder = QDir(m_root).filePath(QStringLiteral("Mastered"));
    if (const auto failure = WritableFolder::prepare(outFolder)) {
        log(*failure, LogLevel::error);
        diskFailed(*failure);
        stage(masterStage, State::failed, *failure);
        return;
    }
    SafeWrite::sweep(outFolder);

    // Taken once, before any master is written, so every track is looked up against the folder as
    // it stood when the stage began.
    const Listing listing(m_root);
    // The tracks' own files, done or waiting: no master takes the place of
    // one, however "Mastered" leads back to them (a link, a bind mount).
    const RunInputs inputs = listing.inputs(stemsOf(saved));
    int mastered = 0;
    int failed = 0;
    const int total = int(saved.size());
    // Stays equal to total unless a stop is seen before a track or thrown during one, so any lower
    // value reads as a stop after the loop.
    int stoppedAt = total; // the first track a stop kept from being mastered, or gave up part way
    std::optional<QString> refused; // the system's words for a disk or folder that refused a write
    for (int i = 0; i < total; ++i) {
        if (isStopping()) {
            stoppedAt = i;
            break;
        }
        const SavedTrack& track = saved[i];
        const auto audio = listing.findAudio(stemOf(track));
        const QString name = displayName(track, listing);
        if (!audio) {
            // Nothing to master: the track failed here, with the video stage's words.
            ++failed;
            const QString line = L10n::tf(Key::videoNoAudio, { L10n::isolated(name) });
            log(line, LogLevel::error);
            trackFailed(track.clip, line);
            continue;
        }
        const QString output = QDir(outFolder).filePath(name + QStringLiteral(".") + format.ext());
        progress(QStringLiteral("mastering ") + number(i + 1) + QStringLiteral(" of ") + number(total) + QStringLiteral(" — ") + name);
        // An output that would land on one of the tracks' own files fails only this track; the
        // loop goes on with the next one.
        if (const std::optional<QString> clash = inputs.refusal(output)) {
            ++failed;
            const QString line = L10n::tf(Key::masteringFailed, { L10n::isolated(name), *clash });
            log(line, LogLevel::error);
            trackFailed(track.clip, line);
            continue;
        }
        try {
            const Sound::Result r
                = Master::MasteringRun::masterFile(*audio, output, platform, format, watermark, &m_stop);
            ++mastered;
            log(QString::asprintf("%s: %.1f → %.1f LUFS, %.1f dBTP%s", name.toUtf8().constData(), r.before.integrated,
                                  r.after.integrated, r.after.truePeak, r.limited ? " (limited)" : ""),
                LogLevel::info);
        } catch (const Stopped&) {
            // Given up part way: the track's old master stays, and it counts as neither.
            stoppedAt = i;
            break;
        } catch (const Sound::Error& e) {
            ++failed;
            const QString line = L10n::tf(Key::masteringFailed, { L10n::isolated(name), e.description() });
            log(line, LogLevel::error);
            // Only a disk or folder error on the output ends the loop, since later tracks would
            // meet the same refusal. This track goes through countFailed instead of trackFailed,
            // and the tracks after it are left uncounted.
            if (e.onOutput() && diskOrFolderError(e.code())) {
                diskFailed(line);
                countFailed(track.clip);
                refused = SystemError::describe(e.code());
                break;
            }
            trackFailed(track.clip, line);
        } catch (const std::exception&) {
            ++failed;
            const QString line = L10n::tf(Key::masteringFailed, { L10n::isolated(name), describe(std::current_exception()) });
            log(line, LogLevel::error);
            trackFailed(track.clip, line);
        }
    }
    // A stop is reported before a refusal. Both endings still call filesChanged, because masters
    // written before them stay on disk.
    if (stoppedAt < total) {
        filesChanged();
        stage(masterStage, State::failed, QStringLiteral("stopped after ") + number(mastered) + QStringLiteral(" of ") + number(total));
        return;
    }
    if (refused) {
        filesChanged();
        stage(masterStage, State::failed, number(mastered) + QStringLiteral(" of ") + number(total) + QStringLiteral(" mastered — ") + *refused);
        return;
    }
    // The stage fails only when nothing was mastered and something failed: 0 mastered and 2 failed
    // reads "0 mastered, 2 failed" as failed, 3 mastered and 0 failed reads "3 for" the platform's
    // name as done, and 0 and 0 is done.
    stage(masterStage, mastered == 0 && failed > 0 ? State::failed : State::done, failed == 0
              ? number(mastered) + QStringLiteral(" for ") + platform.name
              : number(mastered) + QStringLiteral(" mastered, ") + number(failed) + QStringLiteral(" failed"));
    filesChanged();
}
