#include "automation/PipelineRun.h"
#include "automation/PipelineRunShared.h"

#include "files/TrackNamer.h"
#include "platform/L10n.h"
#include "platform/SafeWrite.h"
#include "service/Library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

using L10n::Key;
using PipelineRunShared::number;

namespace {

// A file's identity on disk (device and inode).
struct FileId {
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

FileId fileId(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return { true, st.st_dev, st.st_ino };
}

} // namespace

QStringList PipelineRun::renameTracks(const QList<SavedTrack>& saved)
{
    if (!opens(renameStage, m_settings.rename, saved, QStringLiteral("rename")))
        return stemsOf(saved);
    const QString pattern = ask<QString>(m_providers.naming).value_or(TrackNamer::patterns().first().id);
    log(L10n::tf(Key::namingFormat, { L10n::isolated(pattern) }), LogLevel::info);

    // Each track is named for its place in the folder's list; a partial
    // run's tracks take their lines in the whole list, and their stems are
    // the ones a run over the whole list gives them.
    QStringList names;
    names.reserve(saved.size());
    for (qsizetype i = 0; i < saved.size(); ++i)
        names << TrackNamer::name(TrackNamer::Source(saved[i].clip), m_placement ? m_placement->positions[i] : int(i), pattern);
    QStringList stems;
    if (m_placement) {
        for (qsizetype i = 0; i < saved.size(); ++i)
            m_placement->names[m_placement->positions[i]] = names[i];
        const QStringList all = newStems(m_placement->names);
        stems.reserve(saved.size());
        for (qsizetype i = 0; i < saved.size(); ++i)
            stems << all[m_placement->positions[i]];
    } else {
        stems = newStems(names);
    }

    // One listing, taken before anything moves; each track's files move
    // together or not at all.
    const Listing listing(m_root);
    const QDir root(m_root);
    // root.filePath(name) for a name without a colon (a colon can make a
    // name count as absolute there); a listed name never holds a slash.
    QString prefix = root.filePath(QString());
    if (!prefix.isEmpty() && !prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    QStringList bases;
    bases.reserve(saved.size());
    for (const SavedTrack& track : saved)
        bases << track.base;
    const QList<QStringList> namesOf = listing.belonging(bases); // each track's file names, as listed
    const TrackNamer::Companions companions(m_root); // its master copies and videos move with it
    QList<TrackNamer::Rename> renames;
    renames.reserve(saved.size());
    for (qsizetype i = 0; i < saved.size(); ++i) {
        TrackNamer::Rename rename;
        rename.from = saved[i].base;
        rename.to = stems[i];
        const QStringList& files = namesOf[i];
        rename.files.reserve(files.size());
        for (const QString& name : files)
            rename.files << QUrl::fromLocalFile(name.contains(QLatin1Char(':')) ? root.filePath(name) : prefix + name);
        if (!files.isEmpty())
            rename.files << companions.of(rename.from);
        renames << std::move(rename);
    }
    // The new list is written whole and synced beside "Tracklist.txt" before
    // any track moves, so a list that cannot be written (a full disk, a
    // folder in the way) leaves every track as it was; it takes its name
    // once the tracks have moved, whether or not each of them could.
    SafeWrite::Temporary list(root.filePath(QString::fromLatin1(Library::trackListName)));
    list.write(tracklistText(m_placement ? m_placement->names : names));
    if (const SafeWrite::Outcome written = list.sync(); !written.ok()) {
        // A disk or folder that refuses the list refuses the tags too: the
        // run ends with this stage, whose line in the log gives the reason.
        // Only a run that downloaded has downloads to speak of.
        if (diskOrFolderError(written.code))
            diskFailed(written.error);
        stage(renameStage, State::failed, written.error);
        if (m_settings.source == Source::download)
            log(L10n::tf(Key::namingKeptOriginal, { L10n::isolated(QFileInfo(m_root).fileName()) }), LogLevel::info);
        return stemsOf(saved);
    }
    const TrackNamer::Outcome outcome = TrackNamer::perform(renames);

    // A track's stem is the one its files have now: the new one once they
    // moved, the old one when they stayed (so the later stages still find them).
    const qsizetype known = m_result.renamedStems.size();
    m_result.renamedStems.reserve(known + renames.size());
    QStringList stemsNow; // by position, while no base repeats (else stemsOf: the last insert wins)
    stemsNow.reserve(renames.size());
    int failed = 0; // tracks that were to move and did not
    for (qsizetype i = 0; i < renames.size(); ++i) {
        const TrackNamer::Rename& rename = renames[i];
        const bool moved = outcome.moved.value(i);
        m_result.renamedStems.insert(rename.from, moved ? rename.to : rename.from);
        stemsNow << (moved ? rename.to : rename.from);
        if (moved)
            continue;
        if (rename.changes() && !rename.files.isEmpty()) {
            ++failed;
            countFailed(saved[i].clip);
        }
        // Its files here, then its master copies and videos in their folders.
        for (const QUrl& url : std::as_const(rename.files)) {
            const QFileInfo file(url.toLocalFile());
            const QString name = file.fileName();
            if (!name.startsWith(rename.from))
                continue;
            const QString target = rename.to + name.sliced(rename.from.size());
            if (target != name && fileId(file.dir().filePath(target)).valid)
                log(L10n::tf(Key::renameTargetExists, { L10n::isolated(name), L10n::isolated(target) }), LogLevel::error);
        }
    }
    // A name taken has its line above, file by file; every other fault is logged as it is.
    for (const TrackNamer::Problem& problem : outcome.problems) {
        if (problem.code != TrackNamer::Problem::Code::taken)
            log(problem.text, LogLevel::error);
    }

    if (known != 0 || m_result.renamedStems.size() != renames.size())
        stemsNow = stemsOf(saved);

    if (const SafeWrite::Outcome placed = list.place(); !placed.ok()) {
        // The tracks that moved stay moved, each one whole; the old list
        // stays as it was, or (when only the folder's sync failed) the new
        // one is in place but not yet safe from a crash.
        if (diskOrFolderError(placed.code))
            diskFailed(placed.error);
        stage(renameStage, State::failed, placed.error);
        if (outcome.renamed > 0)
            filesChanged();
        return stemsNow;
    }
    // A stage where every track that was to move failed did nothing: it
    // reads as failed, not done.
    if (outcome.renamed == 0 && failed > 0)
        stage(renameStage, State::failed, QStringLiteral("0 file(s) renamed, ") + number(failed) + QStringLiteral(" failed"));
    else
        stage(renameStage, State::done, number(outcome.renamed) + QStringLiteral(" file(s) renamed"));
    filesChanged();
    return stemsNow;
}
