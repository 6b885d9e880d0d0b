#include "automation/PipelineRun.h"
#include "automation/PipelineRunShared.h"

#include "platform/L10n.h"
#include "platform/PictureFile.h"
#include "platform/ReadFile.h"
#include "platform/SystemError.h"
#include "service/Tags.h"

#include <QFileInfo>


using L10n::Key;
using PipelineRunShared::number;

namespace {

QString extensionOf(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.sliced(dot + 1).toLower() : QString();
}

} // namespace

void PipelineRun::tagTracks(const QList<SavedTrack>& saved, const QStringList& stems)
{
    if (!opens(tagStage, m_settings.tags, saved, QStringLiteral("tag")))
        return;
    const QUrl folder = ask<QUrl>([this]() -> std::optional<QUrl> {
                            if (!m_providers.saveFolder)
                                return std::nullopt;
                            return m_providers.saveFolder();
                        }).value_or(m_settings.config.destination);
    const QString album = QFileInfo(folder.toLocalFile()).fileName();

    const Listing listing(m_root); // tag writes rename nothing: one listing serves the stage
    int tagged = 0;
    int failed = 0;
    const int total = int(saved.size());
    int stoppedAt = total; // the first track a stop kept from being tagged
    std::optional<QString> refused; // the system's words for a disk or folder that refused a write
    Tags::Batch batch; // files synced side by side, the folder once, all before the stage tells its end
    QList<int> handed; // the track of each batch.write(), in order
    // A track whose tag was not written; true when a disk or folder refused it.
    const auto tagFailed = [&](int i, const Tags::Failure& failure) {
        ++failed;
        const QString line = L10n::tf(Key::taggingFailed, { L10n::isolated(failure.fileName), failure.reason() });
        log(line, LogLevel::error);
        if (!diskOrFolderError(failure.code)) {
            trackFailed(saved[i].clip, line);
            return false;
        }
        if (!refused) {
            diskFailed(line);
            refused = SystemError::describe(failure.code);
        }
        countFailed(saved[i].clip);
        return true;
    };
    const auto lateFailed = [&](const QList<Tags::Batch::Late>& late) {
        bool refusedNow = false;
        for (const Tags::Batch::Late& file : late) {
            --tagged;
            refusedNow = tagFailed(handed[file.index], file.failure) || refusedNow;
        }
        return refusedNow;
    };
    for (int i = 0; i < total; ++i) {
        if (isStopping()) {
            stoppedAt = i;
            break;
        }
        const SavedTrack& track = saved[i];
        const QString& stem = stems[i];
        const Listing::Found found = listing.findTrack(stem);
        const std::optional<QString>& audio = found.audio;
        if (!audio || extensionOf(*audio) != QLatin1String("mp3"))
            continue;
        Tags::Metadata meta;
        meta.title = stem; // the audio file's name without its extension: it was found by that stem
        meta.album = album;
        if (!track.clip.tags.isEmpty())
            meta.genre = track.clip.tags;
        meta.trackNumber = m_placement ? m_placement->positions[i] + 1 : i + 1;
        meta.trackTotal = m_placement ? int(m_placement->names.size()) : total;
        if (!track.clip.lyrics.isEmpty())
            meta.lyrics = track.clip.lyrics;
        if (const std::optional<QString>& art = found.artwork) {
            const QString ext = extensionOf(*art);
            if (ext == QLatin1String("png") || ext == QLatin1String("jpg") || ext == QLatin1String("jpeg")) {
                const ReadFile::Result image = ReadFile::regular(*art, PipelineRunShared::maxTrackFileBytes, ReadFile::Links::follow);
                // Only a picture of the kind its name gives goes into the tag.
                if (const QString mime = image.ok() ? PictureFile::mimeType(*art, image.bytes) : QString(); !mime.isEmpty()) {
                    meta.artwork = image.bytes;
                    meta.artworkMime = mime;
                }
            }
        }
        handed << i;
        if (const auto failure = batch.write(meta, *audio)) {
            if (tagFailed(i, *failure))
                break;
        } else {
            ++tagged;
        }
        if (lateFailed(batch.lateFailures()))
            break;
    }
    const Tags::Batch::Finished finished = batch.finish();
    lateFailed(finished.files);
    if (const std::optional<Tags::Failure>& unsynced = finished.folder; unsynced && !refused) {
        const QString line = L10n::tf(Key::taggingFailed, { L10n::isolated(unsynced->fileName), unsynced->reason() });
        log(line, LogLevel::error);
        diskFailed(line);
        refused = unsynced->detail;
    }
    if (stoppedAt < total) {
        stage(tagStage, State::failed, QStringLiteral("stopped after ") + number(tagged) + QStringLiteral(" of ") + number(total));
        return;
    }
    if (refused) {
        stage(tagStage, State::failed, number(tagged) + QStringLiteral(" of ") + number(total) + QStringLiteral(" tagged — ") + *refused);
        return;
    }
    // A stage where every track failed did nothing: it reads as failed, not done.
    stage(tagStage, tagged == 0 && failed > 0 ? State::failed : State::done, failed == 0
              ? number(tagged) + QStringLiteral(" file(s)")
              : number(tagged) + QStringLiteral(" tagged, ") + number(failed) + QStringLiteral(" failed"));
}
