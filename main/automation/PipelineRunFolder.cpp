#include "automation/PipelineRun.h"
#include "automation/PipelineRunShared.h"

#include "files/TrackNamer.h"
#include "platform/ReadFile.h"
#include "platform/SafeWrite.h"
#include "service/ExistingFiles.h"
#include "service/Library.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

using PipelineRunShared::number;

namespace {

// A file's stem as a view: the name without its extension.
QStringView stemView(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? QStringView(fileName).first(dot) : QStringView(fileName);
}

// Whether the extension of `fileName`, in lower case, is one of `extensions`
// (extensionOf() without a copy when it is lower-case ASCII already).
bool extensionIn(const QString& fileName, const QStringList& extensions)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot + 1 == fileName.size())
        return false;
    const QStringView ext = QStringView(fileName).sliced(dot + 1);
    for (const QChar c : ext)
        if (c.unicode() >= 0x80 || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))
            return extensions.contains(ext.toString().toLower());
    return extensions.contains(ext);
}

// The kinds a download gives lead the audio kinds: mp3, wav, m4a.
constexpr qsizetype downloadedKinds = 3;

// Where a file of the track ranks as its audio: 0 for the kinds a download
// gives, 1 for the others (flac, ogg, aac), -1 when it is no audio.
int audioRank(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot + 1 == fileName.size())
        return -1;
    const QStringView ext = QStringView(fileName).sliced(dot + 1);
    const QStringList& kinds = PipelineRun::audioExtensions();
    for (qsizetype at = 0; at < kinds.size(); ++at)
        if (ext.compare(kinds[at], Qt::CaseInsensitive) == 0)
            return at < downloadedKinds ? 0 : 1;
    return -1;
}

} // namespace


// ---- Folder lookups ------------------------------------------------------

PipelineRun::Listing::Listing(const QString& folder)
    : m_folder(QDir::cleanPath(folder))
{
    // Every entry that is a file (or a link to one), hidden ones too, in the
    // directory's own order; the file type comes with the entry, so only
    // links and file systems that do not give it cost a stat.
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return;
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        bool file = entry->d_type == DT_REG;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat st;
            file = ::fstatat(fd, name, &st, 0) == 0 && S_ISREG(st.st_mode);
        }
        if (file)
            m_names << QFile::decodeName(name);
    }
    ::closedir(dir);
}

const int* PipelineRun::Listing::firstWithStem(QStringView stem) const
{
    if (!m_byStem) {
        // Backwards, so each chain ends up in listing order.
        m_byStem.emplace();
        m_byStem->reserve(m_names.size());
        m_nextWithStem.assign(size_t(m_names.size()), -1);
        for (int i = int(m_names.size()) - 1; i >= 0; --i) {
            int& first = (*m_byStem)[stemView(m_names[i])];
            m_nextWithStem[size_t(i)] = first - 1;
            first = i + 1;
        }
    }
    const auto it = m_byStem->constFind(stem);
    return it == m_byStem->cend() ? nullptr : &*it;
}

std::optional<QString> PipelineRun::Listing::find(const QString& stem, const QStringList& extensions) const
{
    if (const int* first = firstWithStem(stem))
        for (int i = *first - 1; i >= 0; i = m_nextWithStem[size_t(i)])
            if (extensionIn(m_names[i], extensions))
                return m_folder + QLatin1Char('/') + m_names[i];
    return std::nullopt;
}

std::optional<QString> PipelineRun::Listing::findAudio(const QString& stem) const
{
    return findTrack(stem).audio;
}

PipelineRun::Listing::Found PipelineRun::Listing::findTrack(const QString& stem) const
{
    Found found;
    int audioRanked = 2; // the rank of found.audio; 2: none yet
    if (const int* first = firstWithStem(stem)) {
        for (int i = *first - 1; i >= 0 && !(audioRanked == 0 && found.artwork); i = m_nextWithStem[size_t(i)]) {
            if (const int rank = audioRank(m_names[i]); rank >= 0) {
                if (rank < audioRanked) {
                    found.audio = m_folder + QLatin1Char('/') + m_names[i];
                    audioRanked = rank;
                }
            } else if (!found.artwork && extensionIn(m_names[i], artworkExtensions())) {
                found.artwork = m_folder + QLatin1Char('/') + m_names[i];
            }
        }
    }
    return found;
}

QStringList PipelineRun::Listing::belonging(const QString& base) const
{
    return belonging(QStringList { base }).constFirst();
}

QList<QStringList> PipelineRun::Listing::belonging(const QStringList& bases) const
{
    // A file belongs to `base` when base is its whole name, its name without
    // the extension, or its name without a lyrics sidecar's ending (belongsTo):
    // those three candidates of every name are looked up among the bases.
    QList<QStringList> out(bases.size());
    QHash<QStringView, qsizetype> slotOf; // base → its first place in `bases`
    slotOf.reserve(bases.size());
    for (qsizetype k = 0; k < bases.size(); ++k)
        if (!bases[k].isEmpty() && !slotOf.contains(bases[k]))
            slotOf.insert(bases[k], k);
    auto add = [&](QStringView candidate, const QString& name) {
        const auto it = slotOf.constFind(candidate);
        if (it != slotOf.cend())
            out[*it] << name;
    };
    for (const QString& name : m_names) {
        add(name, name);
        const QStringView stem = stemView(name);
        if (stem.size() != name.size())
            add(stem, name);
        for (const QLatin1String suffix : { QLatin1String(" lyrics.txt"), QLatin1String(" lyrics.text") })
            if (name.endsWith(suffix))
                add(QStringView(name).chopped(suffix.size()), name);
    }
    for (qsizetype k = 0; k < bases.size(); ++k) {
        const auto it = slotOf.constFind(bases[k]);
        if (it != slotOf.cend() && *it != k)
            out[k] = out[*it];
    }
    return out;
}

RunInputs PipelineRun::Listing::inputs(const QStringList& stems) const
{
    RunInputs files;
    for (const QStringList& names : belonging(stems))
        for (const QString& name : names)
            if (Library::classifyName(name) != Library::Asset::video)
                files.add(m_folder + QLatin1Char('/') + name);
    return files;
}

const QStringList& PipelineRun::audioExtensions()
{
    return Library::AssetInfo::extensions(Library::Asset::audio);
}

const QStringList& PipelineRun::artworkExtensions()
{
    static const QStringList list { "jpg", "jpeg", "png", "webp" };
    return list;
}

bool PipelineRun::belongsTo(const QString& fileName, const QString& base)
{
    if (base.isEmpty() || !fileName.startsWith(base))
        return false;
    const QString rest = fileName.sliced(base.size());
    if (rest.isEmpty() || rest == QLatin1String(" lyrics.txt") || rest == QLatin1String(" lyrics.text"))
        return true;
    return rest.startsWith(QLatin1Char('.')) && rest.count(QLatin1Char('.')) == 1;
}

QStringList PipelineRun::newStems(const QStringList& names)
{
    QStringList stems;
    stems.reserve(names.size());
    QSet<QString> used; // the stems so far, in lower case
    used.reserve(names.size());
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString plain = Engine::safeName(names[i], QStringLiteral("Track ") + number(i + 1));
        QString stem = plain;
        QString lower = stem.toLower();
        for (int n = 2; used.contains(lower); ++n) {
            stem = plain + QStringLiteral(" (") + number(n) + QStringLiteral(")");
            lower = stem.toLower();
        }
        used.insert(std::move(lower));
        stems << stem;
    }
    return stems;
}

QByteArray PipelineRun::tracklistText(const QStringList& names)
{
    // "%02lld. name", one per line.
    QString text;
    qsizetype length = 0;
    for (const QString& name : names)
        length += name.size() + 8;
    text.reserve(length);
    for (qsizetype k = 0; k < names.size(); ++k) {
        if (k > 0)
            text += QLatin1Char('\n');
        if (k + 1 < 10)
            text += QLatin1Char('0');
        text += number(k + 1);
        text += QLatin1String(". ");
        text += names[k];
    }
    return text.toUtf8();
}

std::optional<QString> PipelineRun::writeTracklist(const QStringList& names, const QString& folder)
{
    const SafeWrite::Outcome written
        = SafeWrite::write(QDir(folder).filePath(QString::fromLatin1(Library::trackListName)), tracklistText(names));
    if (!written.ok())
        return written.error;
    return std::nullopt;
}

std::optional<QStringList> PipelineRun::readTracklist(const QString& folder, QString* unreadable)
{
    // The user may edit the list; only a regular file of that name is read
    // (never a link, a pipe or a device, which could hold the run for good).
    const ReadFile::Result file
        = ReadFile::regular(QDir(folder).filePath(QString::fromLatin1(Library::trackListName)), PipelineRunShared::maxTrackFileBytes);
    if (!file.ok()) {
        if (unreadable && file.kind != ReadFile::Result::Kind::missing)
            *unreadable = file.error();
        return std::nullopt;
    }
    QStringList names;
    QStringList lines = QString::fromUtf8(file.bytes).split(QLatin1Char('\n'));
    // A line break at the end ends the last line; it starts none.
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // A blank line (an editor's, between entries) is no entry.
        if (line.trimmed().isEmpty())
            continue;
        // "07. Name": the number, a full stop and a space off.
        qsizetype digits = 0;
        while (digits < line.size() && line.at(digits) >= QLatin1Char('0') && line.at(digits) <= QLatin1Char('9'))
            ++digits;
        if (digits > 0 && QStringView(line).sliced(digits).startsWith(QLatin1String(". ")))
            line.remove(0, digits + 2);
        names << line;
    }
    return names;
}

PipelineRun::Placement PipelineRun::place(QStringList names, const QStringList& stems)
{
    Placement out;
    const QStringList given = newStems(names);
    // The lines by their stems, exactly and in lower case, each in list order.
    QHash<QString, QList<qsizetype>> exact;
    QHash<QString, QList<qsizetype>> anyCase;
    for (qsizetype k = 0; k < given.size(); ++k) {
        exact[given[k]] << k;
        anyCase[given[k].toLower()] << k;
    }
    QList<bool> taken(names.size(), false);
    auto firstFree = [&](const QList<qsizetype>& lines) -> qsizetype {
        for (qsizetype k : lines)
            if (!taken[k])
                return k;
        return -1;
    };
    out.positions.reserve(stems.size());
    for (const QString& stem : stems) {
        qsizetype at = firstFree(exact.value(stem));
        if (at < 0)
            at = firstFree(anyCase.value(stem.toLower()));
        if (at < 0) {
            at = names.size();
            names << stem;
            taken << false;
        }
        taken[at] = true;
        out.positions << int(at);
    }
    out.names = std::move(names);
    return out;
}

QList<SavedTrack> PipelineRun::tracksOnDisk(const QString& folder, Source source, const std::optional<TrackRef>& selection,
                                            QStringList* unusable)
{
    QList<SavedTrack> out;
    if (unusable)
        unusable->clear();
    if (source == Source::selection && !selection)
        return out;
    const Library::Contents contents = Library::read(folder);
    if (unusable)
        *unusable = contents.unusableFiles;
    out.reserve(contents.entries.size());
    for (const Library::Entry& entry : contents.entries) {
        if (entry.kind != Library::Entry::Kind::track)
            continue;
        if (source == Source::selection && entry.name != selection->name)
            continue;
        const auto audio = entry.files.constFind(Library::Asset::audio);
        if (audio == entry.files.cend() || audio->isEmpty())
            continue;
        QString title;
        QString lyrics;
        QString tags;
        const auto sidecars = entry.files.constFind(Library::Asset::lyrics);
        if (sidecars != entry.files.cend() && !sidecars->isEmpty()) {
            const ReadFile::Result sidecar = ReadFile::regular(sidecars->constFirst().toLocalFile(),
                                                              PipelineRunShared::maxTrackFileBytes, ReadFile::Links::follow);
            if (sidecar.ok()) {
                TrackNamer::Source s = TrackNamer::source(QString::fromUtf8(sidecar.bytes), entry.name);
                title = std::move(s.title);
                lyrics = std::move(s.lyrics);
                tags = std::move(s.tags);
            }
        }
        // Without a title from the sidecar, the stem without its track number.
        if (title.isEmpty())
            title = ExistingFiles::stripIndexPrefix(entry.name);
        out << SavedTrack { Clip::fromLyricsFile(entry.name, title, lyrics, tags), entry.name };
    }
    return out;
}

PipelineRun::Placement PipelineRun::placeInFolder(const QList<SavedTrack>& saved, QString* unreadable) const
{
    std::optional<QStringList> names = readTracklist(m_root, unreadable);
    if (!names) {
        // No list yet: the folder's tracks with audio, in the folder's order.
        names.emplace();
        for (const Library::Entry& entry : Library::read(m_root).tracks())
            if (!entry.files.value(Library::Asset::audio).isEmpty())
                *names << entry.name;
    }
    QStringList bases;
    bases.reserve(saved.size());
    for (const SavedTrack& track : saved)
        bases << track.base;
    Placement placed = place(std::move(*names), bases);
    if (m_settings.source != Source::folder || m_settings.clips)
        return placed;
    // A run over the whole folder: a line whose track is no longer here goes,
    // the others close up in their order.
    QList<int> lineAt(placed.names.size(), -1);
    for (int position : std::as_const(placed.positions))
        lineAt[position] = 0;
    Placement kept;
    for (qsizetype k = 0; k < placed.names.size(); ++k) {
        if (lineAt[k] < 0)
            continue;
        lineAt[k] = int(kept.names.size());
        kept.names << placed.names[k];
    }
    kept.positions.reserve(placed.positions.size());
    for (int position : std::as_const(placed.positions))
        kept.positions << lineAt[position];
    return kept;
}
