#include "automation/PipelineRun.h"

#include "automation/VideoStage.h"

#include "files/TrackNamer.h"
#include "mastering/MasteringRun.h"
#include "mastering/WatermarkSettings.h"
#include "platform/L10n.h"
#include "platform/SafeWrite.h"
#include "service/DownloadRun.h"
#include "service/ExistingFiles.h"
#include "service/Library.h"
#include "service/StemRecord.h"
#include "service/Tags.h"
#include "service/TrackFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using L10n::Key;

namespace {

QString number(qint64 n) { return QString::number(n); }

QString extensionOf(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.sliced(dot + 1).toLower() : QString();
}

QString withoutExtension(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.left(dot) : fileName;
}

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

// The whole file; *ok tells whether it could be opened (what was read before
// a read error is kept, as QFile::readAll keeps it).
QByteArray readFile(const QString& path, bool* ok)
{
    *ok = false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    if (known && S_ISDIR(st.st_mode)) { // opens, but is no file (QFile refuses it too)
        ::close(fd);
        return {};
    }
    *ok = true;
    QByteArray bytes;
    qsizetype size = 0;
    // One more byte than the file's size, so the end shows in the first read.
    bytes.resize(known && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (qint64(1) << 30) ? qsizetype(st.st_size) + 1 : 16384);
    for (;;) {
        if (size == bytes.size())
            bytes.resize(size * 2);
        const ssize_t got = ::read(fd, bytes.data() + size, size_t(bytes.size() - size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size += got;
    }
    ::close(fd);
    bytes.truncate(size);
    return bytes;
}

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

// ---- Records -----------------------------------------------------------

std::optional<PipelineRun::Source> PipelineRun::sourceFromRawValue(int raw)
{
    switch (raw) {
    case 0: return Source::download;
    case 1: return Source::folder;
    case 2: return Source::selection;
    default: return std::nullopt;
    }
}

const QStringList& PipelineRun::stageOrder()
{
    static const QStringList order { readStage, downloadStage, renameStage, tagStage, masterStage, videoStage };
    return order;
}

PipelineRun::Tally PipelineRun::tally(const QHash<QString, State>& outcomes)
{
    Tally t;
    for (const QString& name : stageOrder()) {
        const auto it = outcomes.constFind(name);
        if (it == outcomes.cend())
            continue;
        switch (*it) {
        case State::done: ++t.done; break;
        case State::skipped: ++t.switchedOff; break;
        case State::failed: ++t.failed; break;
        case State::waiting:
        case State::running: break;
        }
    }
    t.notReached = int(stageOrder().size()) - (t.done + t.switchedOff + t.failed);
    return t;
}

QString PipelineRun::Tally::summary() const
{
    QStringList parts { number(done) + QStringLiteral(" done") };
    if (switchedOff > 0)
        parts << number(switchedOff) + QStringLiteral(" switched off");
    if (failed > 0)
        parts << number(failed) + QStringLiteral(" failed");
    if (notReached > 0)
        parts << number(notReached) + QStringLiteral(" not reached");
    return parts.join(QStringLiteral(", "));
}

PipelineRun::Tally PipelineRun::tally(const Result& result)
{
    Tally t = tally(result.outcomes);
    t.tracksFailed = int(result.failedTracks.size());
    t.stopped = result.stopped;
    t.why = result.why;
    return t;
}

QString PipelineRun::tracksFailedText(int count)
{
    return count == 1 ? L10n::t(Key::tracksFailedOne) : L10n::tf(Key::tracksFailedMany, { number(count) });
}

QString PipelineRun::Tally::summaryWithTracks() const
{
    if (tracksFailed <= 0)
        return summary();
    return summary() + QStringLiteral("; ") + tracksFailedText(tracksFailed);
}

QString PipelineRun::Tally::line() const
{
    if (finished())
        return QStringLiteral("Finished — ") + summaryWithTracks() + QStringLiteral(".");
    if (stopped || why.isEmpty())
        return QStringLiteral("Stopped — ") + summaryWithTracks() + QStringLiteral(".");
    return QStringLiteral("Failed — ") + summaryWithTracks() + QStringLiteral(". ") + why;
}

bool PipelineRun::diskOrFolderError(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EACCES:
    case EPERM:
    case EIO:
        return true;
    default:
        return false;
    }
}

QString PipelineRun::humanTime(double seconds)
{
    if (!std::isfinite(seconds))
        return QStringLiteral("0s");
    // Clamped to what a 64-bit count of seconds holds.
    const double limit = 9.0e18;
    const qint64 s = qint64(std::round(std::clamp(seconds, -limit, limit)));
    if (s >= 3600)
        return number(s / 3600) + QStringLiteral("h ") + number((s % 3600) / 60) + QStringLiteral("m");
    if (s >= 60)
        return number(s / 60) + QStringLiteral("m");
    return number(s) + QStringLiteral("s");
}

QString PipelineRun::subtitle(const QString& tags)
{
    const QString trimmed = tags.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("Veloran");
    QStringList pieces;
    for (const QString& raw : trimmed.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        qsizetype from = 0;
        qsizetype to = raw.size();
        auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
        while (from < to && blank(raw[from]))
            ++from;
        while (to > from && blank(raw[to - 1]))
            --to;
        pieces << raw.sliced(from, to - from);
        if (pieces.size() == 3)
            break;
    }
    return pieces.join(QStringLiteral(" · "));
}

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

PipelineRun::Listing::Found PipelineRun::Listing::findTrack(const QString& stem) const
{
    Found found;
    if (const int* first = firstWithStem(stem)) {
        for (int i = *first - 1; i >= 0 && !(found.audio && found.artwork); i = m_nextWithStem[size_t(i)]) {
            if (!found.audio && extensionIn(m_names[i], audioExtensions()))
                found.audio = m_folder + QLatin1Char('/') + m_names[i];
            else if (!found.artwork && extensionIn(m_names[i], artworkExtensions()))
                found.artwork = m_folder + QLatin1Char('/') + m_names[i];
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

const QStringList& PipelineRun::audioExtensions()
{
    static const QStringList list { "mp3", "m4a", "wav" };
    return list;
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

std::optional<QStringList> PipelineRun::readTracklist(const QString& folder)
{
    bool ok = false;
    const QByteArray bytes = readFile(QDir(folder).filePath(QString::fromLatin1(Library::trackListName)), &ok);
    if (!ok)
        return std::nullopt;
    QStringList names;
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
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
            bool ok = false;
            const QByteArray bytes = readFile(sidecars->constFirst().toLocalFile(), &ok);
            if (ok) {
                TrackNamer::Source s = TrackNamer::source(QString::fromUtf8(bytes), entry.name);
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

// ---- The run ---------------------------------------------------------------

PipelineRun::PipelineRun(Engine& engine, Settings settings, Providers providers, QObject* context, StopToken stop)
    : m_engine(engine)
    , m_settings(std::move(settings))
    , m_providers(std::move(providers))
    , m_context(context)
    , m_stop(std::move(stop))
{
}

void PipelineRun::stage(const QString& name, State state, const QString& note)
{
    m_result.outcomes.insert(name, state);
    if (onStage)
        onStage(name, state, note);
    switch (state) {
    case State::running:
        m_stageReason.clear();
        break;
    case State::failed:
        // A stage that a stop cut short did not fail of itself.
        if (m_result.why.isEmpty() && !isStopping())
            m_result.why = name + QStringLiteral(": ") + (m_stageReason.isEmpty() ? note : m_stageReason);
        [[fallthrough]];
    case State::done:
    case State::skipped:
        // Every stage's end stays readable in the log, not only the last one's.
        log(name + QStringLiteral(" — ") + note, state == State::failed ? LogLevel::error : LogLevel::info);
        break;
    case State::waiting:
        break;
    }
}

void PipelineRun::trackFailed(const Clip& clip, const QString& reason)
{
    if (m_stageReason.isEmpty())
        m_stageReason = reason;
    countFailed(clip);
}

void PipelineRun::countFailed(const Clip& clip)
{
    if (m_failedIDs.contains(clip.id))
        return;
    m_failedIDs.insert(clip.id);
    m_result.failedTracks << clip.id;
    if (onTracksFailed)
        onTracksFailed(int(m_result.failedTracks.size()));
}

void PipelineRun::diskFailed(const QString& line)
{
    m_diskFailed = true;
    m_stageReason = line;
}

void PipelineRun::log(const QString& message, LogLevel level) const
{
    if (onLog)
        onLog(message, level);
}

void PipelineRun::progress(const QString& line) const
{
    if (onProgress)
        onProgress(line);
}

void PipelineRun::filesChanged() const
{
    if (onFilesChanged)
        onFilesChanged();
}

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

PipelineRun::Result PipelineRun::exec()
{
    m_result = Result();
    m_failedIDs.clear();
    m_whole = true;
    m_diskFailed = false;
    m_root = m_settings.config.destination.toLocalFile();
    // The save folder is made as the run starts (the checklist before it only
    // looked); a folder that cannot be made fails the stage that writes there.
    QDir().mkpath(m_root);
    run();
    m_result.stopped = isStopping();
    return m_result;
}

void PipelineRun::run()
{
    if (m_settings.clips) {
        stage(readStage, State::done, number(m_settings.clips->size()) + QStringLiteral(" new"));
        download(*m_settings.clips);
        return;
    }
    if (m_settings.source == Source::download) {
        read();
        return;
    }

    // The tracks already here are rewritten in this folder (tags, list,
    // renames): what interrupted writes left in it goes first.
    SafeWrite::sweep(m_root);
    const std::optional<TrackRef> selection = m_settings.source == Source::selection
        ? ask<TrackRef>(m_providers.selection) : std::nullopt;
    QStringList unusable;
    const QList<SavedTrack> tracks = tracksOnDisk(m_root, m_settings.source, selection, &unusable);
    stage(readStage, State::skipped, QStringLiteral("using files already here"));
    // What no path can name stays out of the run, and the log says so, as
    // the files pane does. A selected track is one the pane could show.
    if (m_settings.source == Source::folder) {
        const Library::LeftOut left = Library::leftOut(unusable);
        if (!left.summary.isEmpty())
            log(left.summary, LogLevel::warning);
        for (const QString& line : left.lines)
            log(line, LogLevel::warning);
    }
    if (tracks.isEmpty()) {
        stage(downloadStage, State::failed, m_settings.source == Source::selection
                  ? QStringLiteral("no track is selected in Files")
                  : QStringLiteral("no tracks in ") + QFileInfo(m_root).fileName());
        return;
    }
    stage(downloadStage, State::skipped, number(tracks.size()) + QStringLiteral(" already here"));
    // The folder's tracks keep the places its list gives them, a "This
    // folder" run's as much as a selected track's; new ones are appended.
    m_whole = false;
    runRemaining(tracks);
}

void PipelineRun::read()
{
    stage(readStage, State::running);
    const PipelineConfig& config = m_settings.config;
    const Engine::Listing listing = m_engine.fetchAllClips(config.workspace, config.token, m_stop);
    const QList<Clip>& clips = listing.clips;
    if (isStopping()) {
        // Stop ended the listing: that is no fault of the service.
        stage(readStage, State::failed, L10n::tf(Key::readStopped, { number(clips.size()) }));
        return;
    }
    if (!listing.ok()) {
        stage(readStage, State::failed, listing.error->description);
        log(listing.error->description, LogLevel::error);
        return;
    }
    if (!listing.complete) {
        stage(readStage, State::failed, QStringLiteral("only ") + number(clips.size()) + QStringLiteral(" tracks read before Suno stopped responding"));
        log(L10n::t(Key::log4), LogLevel::error);
        return;
    }
    if (clips.isEmpty()) {
        stage(readStage, State::failed, QStringLiteral("that workspace has no tracks"));
        return;
    }
    stage(readStage, State::done, number(clips.size()) + QStringLiteral(" tracks"));
    download(clips);
}

void PipelineRun::download(const QList<Clip>& clips)
{
    stage(downloadStage, State::running);
    const PipelineConfig& config = m_settings.config;
    if (const auto failure = DownloadRun::prepareFolder(m_root)) {
        stage(downloadStage, State::failed, *failure);
        return;
    }
    SafeWrite::sweep(m_root);

    // The folder's clip record gives every clip its stem, so a track renamed
    // by an earlier run is known by its clip, not by its title.
    TrackStems stems(m_root);
    auto keepRecord = [&](const std::optional<QString>& failure) {
        if (failure)
            log(QStringLiteral("Can't update the folder's track record: %1").arg(*failure), LogLevel::warning);
    };

    QList<SavedTrack> saved;
    int problems = 0;
    const int count = int(clips.size());
    for (int i = 0; i < count; ++i) {
        if (isStopping())
            break;
        const Clip& clip = clips[i];
        const QString name = TrackFiles::name(clip, i + 1);
        const QString base = stems.stemFor(clip.id, name, i);
        progress(number(i + 1) + QStringLiteral(" of ") + number(count) + QStringLiteral(" — ") + name);
        const TrackFiles::Outcome outcome = TrackFiles::fetch(m_engine, clip, name, base, m_root, config.assets, config.token,
                                                              onLog, m_stop);
        problems += outcome.problems;
        if (outcome.problems > 0)
            countFailed(clip);
        keepRecord(stems.keep(clip.id, base));
        // Saved when its audio is on disk (or audio was not asked for). A
        // download cut off by Stop saved nothing.
        const bool saves = !config.assets.contains(Asset::audio)
            || (outcome.audio && (*outcome.audio == DownloadOutcome::downloaded || *outcome.audio == DownloadOutcome::alreadyExists));
        if (saves) {
            saved << SavedTrack { clip, base };
            m_result.savedIDs << clip.id;
        }
    }
    keepRecord(stems.flush());
    filesChanged();

    if (isStopping()) {
        stage(downloadStage, State::failed, QStringLiteral("stopped after ") + number(saved.size()) + QStringLiteral(" of ") + number(count));
        return;
    }
    stage(downloadStage, State::done, problems == 0
              ? number(saved.size()) + QStringLiteral(" tracks")
              : number(saved.size()) + QStringLiteral(" of ") + number(count) + QStringLiteral(", ") + number(problems) + QStringLiteral(" problem(s)"));
    // The watcher's new tracks, or a library of which some tracks were not
    // saved, are part of the folder's list, not all of it.
    m_whole = !m_settings.clips && saved.size() == count;
    runRemaining(saved);
}

PipelineRun::Placement PipelineRun::placeInFolder(const QList<SavedTrack>& saved) const
{
    std::optional<QStringList> names = readTracklist(m_root);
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

void PipelineRun::runRemaining(const QList<SavedTrack>& saved)
{
    // After a stop, or a stage that the disk or the folder refused, no
    // further stage starts: they count as not reached.
    auto over = [this] { return isStopping() || m_diskFailed; };
    if (over())
        return;
    m_placement.reset();
    if (!m_whole && !saved.isEmpty())
        m_placement = placeInFolder(saved);
    const QStringList stems = renameTracks(saved);
    if (over())
        return;
    tagTracks(saved, stems);
    if (over())
        return;
    masterTracks(saved);
    if (over())
        return;
    renderVideos(saved);
}

void PipelineRun::renderVideos(const QList<SavedTrack>& saved)
{
    if (!m_settings.video || !videoEngine) {
        stage(videoStage, State::skipped, QStringLiteral("turned off"));
        return;
    }
    // An empty list goes to the stage all the same ("all 0 already rendered").
    VideoStage videos(*videoEngine, m_stop, m_context);
    videos.stemOf = [this](const SavedTrack& track) { return stemOf(track); };
    videos.onStage = [this](const QString& name, State state, const QString& note) { stage(name, state, note); };
    videos.onLog = onLog;
    videos.onProgress = onProgress;
    videos.onFraction = [this](double fraction) {
        if (onStageFraction)
            onStageFraction(videoStage, fraction);
    };
    videos.onFilesChanged = onFilesChanged;
    videos.onTrackFailed = [this](const SavedTrack& track) { countFailed(track.clip); };
    if (setUpVideo)
        setUpVideo(videos);
    videos.exec(saved, m_root);
}

QString PipelineRun::stemOf(const SavedTrack& track) const
{
    return m_result.renamedStems.value(track.base, track.base);
}

QStringList PipelineRun::stemsOf(const QList<SavedTrack>& saved) const
{
    QStringList stems;
    stems.reserve(saved.size());
    for (const SavedTrack& track : saved)
        stems << stemOf(track);
    return stems;
}

QString PipelineRun::displayName(const SavedTrack& track, const Listing& listing) const
{
    if (const auto audio = listing.find(stemOf(track), audioExtensions()))
        return withoutExtension(QFileInfo(*audio).fileName());
    return Engine::safeName(track.clip.title, track.base);
}

bool PipelineRun::opens(const QString& name, bool on, const QList<SavedTrack>& saved, const QString& verb)
{
    if (!on) {
        stage(name, State::skipped, QStringLiteral("turned off"));
        return false;
    }
    if (saved.isEmpty()) {
        stage(name, State::skipped, QStringLiteral("nothing downloaded to ") + verb);
        return false;
    }
    stage(name, State::running);
    return true;
}

QStringList PipelineRun::renameTracks(const QList<SavedTrack>& saved)
{
    if (!opens(renameStage, m_settings.rename, saved, QStringLiteral("rename")))
        return stemsOf(saved);
    const QString pattern = ask<QString>(m_providers.naming).value_or(TrackNamer::patterns().first().id);
    log(L10n::tf(Key::log7, { pattern }), LogLevel::info);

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
        // run ends with this stage.
        if (diskOrFolderError(written.code))
            diskFailed(written.error);
        stage(renameStage, State::failed, written.error);
        log(written.error, LogLevel::error);
        log(L10n::tf(Key::log8, { L10n::isolated(QFileInfo(m_root).fileName()) }), LogLevel::info);
        return stemsOf(saved);
    }
    const TrackNamer::Outcome outcome = TrackNamer::perform(renames);

    // A track's stem is the one its files have now: the new one once they
    // moved, the old one when they stayed (so the later stages still find them).
    const qsizetype known = m_result.renamedStems.size();
    m_result.renamedStems.reserve(known + renames.size());
    QStringList stemsNow; // by position, while no base repeats (else stemsOf: the last insert wins)
    stemsNow.reserve(renames.size());
    for (qsizetype i = 0; i < renames.size(); ++i) {
        const TrackNamer::Rename& rename = renames[i];
        const bool moved = outcome.moved.value(i);
        m_result.renamedStems.insert(rename.from, moved ? rename.to : rename.from);
        stemsNow << (moved ? rename.to : rename.from);
        if (moved)
            continue;
        if (rename.changes() && !rename.files.isEmpty())
            countFailed(saved[i].clip);
        // Its files here, then its master copies and videos in their folders.
        for (const QUrl& url : std::as_const(rename.files)) {
            const QFileInfo file(url.toLocalFile());
            const QString name = file.fileName();
            if (!name.startsWith(rename.from))
                continue;
            const QString target = rename.to + name.sliced(rename.from.size());
            if (target != name && fileId(file.dir().filePath(target)).valid)
                log(L10n::tf(Key::log11, { L10n::isolated(name), L10n::isolated(target) }), LogLevel::error);
        }
    }
    for (const QString& problem : outcome.problems) {
        if (!problem.endsWith(QLatin1String(" already exists")))
            log(problem, LogLevel::error);
    }

    if (known != 0 || m_result.renamedStems.size() != renames.size())
        stemsNow = stemsOf(saved);

    if (const SafeWrite::Outcome placed = list.place(); !placed.ok()) {
        // Only the name is missing now: the tracks that moved stay moved,
        // each one whole, and the old list stays as it was.
        if (diskOrFolderError(placed.code))
            diskFailed(placed.error);
        stage(renameStage, State::failed, placed.error);
        log(placed.error, LogLevel::error);
        if (outcome.renamed > 0)
            filesChanged();
        return stemsNow;
    }
    stage(renameStage, State::done, number(outcome.renamed) + QStringLiteral(" file(s) renamed"));
    filesChanged();
    return stemsNow;
}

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
                bool ok = false;
                const QByteArray bytes = readFile(*art, &ok);
                if (ok) {
                    meta.artwork = bytes;
                    meta.artworkMime = ext == QLatin1String("png") ? QStringLiteral("image/png") : QStringLiteral("image/jpeg");
                }
            }
        }
        if (const auto failure = Tags::write(meta, *audio)) {
            ++failed;
            const QString line = L10n::tf(Key::log23, { L10n::isolated(QFileInfo(*audio).fileName()), failure->reason() });
            log(line, LogLevel::error);
            if (diskOrFolderError(failure->code)) {
                diskFailed(line);
                countFailed(track.clip);
                refused = QString::fromLocal8Bit(std::strerror(failure->code));
                break;
            }
            trackFailed(track.clip, line);
        } else {
            ++tagged;
        }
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

void PipelineRun::masterTracks(const QList<SavedTrack>& saved)
{
    if (!opens(masterStage, m_settings.master, saved, QStringLiteral("master")))
        return;
    const std::optional<MasteringChoice> choice = ask<MasteringChoice>(m_providers.mastering);
    const Master::Platform platform = choice ? choice->first : Master::platforms().front();
    const Master::Format format = choice ? choice->second : Master::Format(Master::Format::wav);
    log(L10n::tf(Key::log9, { platform.name, format.rawValue() }), LogLevel::info);

    const Master::Watermark watermark = WatermarkSettings::stored(QStringLiteral("auto"));
    if (watermark.isUsable())
        log(L10n::tf(Key::wmLogOn, { L10n::isolated(QFileInfo(watermark.file).fileName()), qlonglong(std::trunc(watermark.level)),
                                     WatermarkSettings::placementName(watermark.placement) }),
            LogLevel::info);

    // A folder that cannot be made or written into fails the stage at once.
    const QString outFolder = QDir(m_root).filePath(QStringLiteral("Mastered"));
    if (const auto failure = DownloadRun::prepareFolder(outFolder)) {
        log(*failure, LogLevel::error);
        diskFailed(*failure);
        stage(masterStage, State::failed, *failure);
        return;
    }
    SafeWrite::sweep(outFolder);

    const Listing listing(m_root);
    int mastered = 0;
    int failed = 0;
    const int total = int(saved.size());
    int stoppedAt = total; // the first track a stop kept from being mastered, or gave up part way
    std::optional<QString> refused; // the system's words for a disk or folder that refused a write
    for (int i = 0; i < total; ++i) {
        if (isStopping()) {
            stoppedAt = i;
            break;
        }
        const SavedTrack& track = saved[i];
        const auto audio = listing.find(stemOf(track), audioExtensions());
        if (!audio)
            continue;
        const QString name = displayName(track, listing);
        const QString output = QDir(outFolder).filePath(name + QStringLiteral(".") + format.ext());
        progress(QStringLiteral("mastering ") + number(i + 1) + QStringLiteral(" of ") + number(total) + QStringLiteral(" — ") + name);
        try {
            const Master::Result r
                = Master::MasteringRun::masterFile(*audio, output, platform, format, watermark, &m_stop);
            ++mastered;
            log(QString::asprintf("%s: %.1f → %.1f LUFS, %.1f dBTP%s", name.toUtf8().constData(), r.before.integrated,
                                  r.after.integrated, r.after.truePeak, r.limited ? " (limited)" : ""),
                LogLevel::info);
        } catch (const Stopped&) {
            // Given up part way: the track's old master stays, and it counts as neither.
            stoppedAt = i;
            break;
        } catch (const Master::Error& e) {
            ++failed;
            const QString line = L10n::tf(Key::log10, { L10n::isolated(name), e.description() });
            log(line, LogLevel::error);
            if (e.onOutput() && diskOrFolderError(e.code())) {
                diskFailed(line);
                countFailed(track.clip);
                refused = QString::fromLocal8Bit(std::strerror(e.code()));
                break;
            }
            trackFailed(track.clip, line);
        } catch (const std::exception& e) {
            ++failed;
            const QString line = L10n::tf(Key::log10, { L10n::isolated(name), QString::fromLocal8Bit(e.what()) });
            log(line, LogLevel::error);
            trackFailed(track.clip, line);
        }
    }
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
    stage(masterStage, mastered == 0 && failed > 0 ? State::failed : State::done, failed == 0
              ? number(mastered) + QStringLiteral(" for ") + platform.name
              : number(mastered) + QStringLiteral(" mastered, ") + number(failed) + QStringLiteral(" failed"));
    filesChanged();
}
