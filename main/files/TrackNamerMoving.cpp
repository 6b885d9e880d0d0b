#include "files/TrackNamer.h"
#include "files/TrackNamerText.h"

#include "platform/FileName.h"
#include "platform/NoReplace.h"
#include "service/StemRecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QVarLengthArray>

#include <algorithm>
#include <map>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TrackNamerText;

namespace {

TrackNamer::MoveFault& moveFault()
{
    static TrackNamer::MoveFault fault;
    return fault;
}

bool occupied(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Moves a file without ever replacing what is at the destination (a change
// of letter case only included, NoReplace). Answers the error text (naming
// the settings folder when that is what refused), or nothing on success;
// `taken` tells a destination that exists apart from other failures.
std::optional<QString> moveNoReplace(const QString& source, const QString& destination, bool* taken)
{
    QString why;
    const int error = NoReplace::rename(source, destination, &why);
    *taken = error == EEXIST;
    if (error == 0)
        return std::nullopt;
    return why;
}

// The key under which a folder's names clash on a file system that ignores
// letter case: composed and lower-cased (the plan's own clash rule), as a
// 64-bit hash (FNV-1a over its UTF-16 code units). Plain ASCII is hashed
// as it is lowered, without a copy.
constexpr quint64 hashBasis = 14695981039346656037ull;
constexpr quint64 hashPrime = 1099511628211ull;

quint64 clashHash(QStringView key)
{
    quint64 h = hashBasis;
    for (QChar c : key)
        h = (h ^ c.unicode()) * hashPrime;
    return h;
}

quint64 clashHash(const QString& name)
{
    quint64 h = hashBasis;
    for (QChar c : name) {
        char16_t u = c.unicode();
        if (u >= 0x80)
            return clashHash(QStringView(nfc(lower(name))));
        if (u >= u'A' && u <= u'Z')
            u += 0x20;
        h = (h ^ u) * hashPrime;
    }
    return h;
}

// The same for a name as the file system gives it.
quint64 clashHash(const char* name)
{
    quint64 h = hashBasis;
    for (const char* p = name; *p; ++p) {
        unsigned char b = static_cast<unsigned char>(*p);
        if (b >= 0x80)
            return clashHash(QFile::decodeName(name));
        if (b >= 'A' && b <= 'Z')
            b += 0x20;
        h = (h ^ b) * hashPrime;
    }
    return h;
}

// A set of clash hashes (open addressing). A hash it lacks is surely no
// name it was given; one it has may be another name of the same hash.
class ClashHashes {
public:
    void insert(quint64 hash)
    {
        if ((m_count + 1) * 2 > m_slots.size())
            rehash(std::max<size_t>(16, m_slots.size() * 2));
        if (place(m_slots, key(hash)))
            ++m_count;
    }
    bool contains(quint64 hash) const
    {
        if (m_slots.empty())
            return false;
        const quint64 k = key(hash);
        const size_t mask = m_slots.size() - 1;
        for (size_t i = size_t(k) & mask;; i = (i + 1) & mask) {
            if (m_slots[i] == k)
                return true;
            if (m_slots[i] == 0)
                return false;
        }
    }
    void clear()
    {
        m_slots.clear();
        m_count = 0;
    }

private:
    // 0 marks a free slot.
    static quint64 key(quint64 hash) { return hash == 0 ? 1 : hash; }
    static bool place(std::vector<quint64>& table, quint64 k)
    {
        const size_t mask = table.size() - 1;
        for (size_t i = size_t(k) & mask;; i = (i + 1) & mask) {
            if (table[i] == k)
                return false;
            if (table[i] == 0) {
                table[i] = k;
                return true;
            }
        }
    }
    void rehash(size_t size)
    {
        std::vector<quint64> table(size, 0);
        for (quint64 k : m_slots)
            if (k != 0)
                place(table, k);
        m_slots = std::move(table);
    }

    std::vector<quint64> m_slots; // a power of two of them, at most half used
    size_t m_count = 0;
};

// A file name as the file system takes it: plain ASCII copied to the
// stack, anything else encoded as QFile does it.
class NativeName {
public:
    explicit NativeName(const QString& name)
    {
        if (name.size() < qsizetype(sizeof m_buffer)) {
            qsizetype i = 0;
            for (; i < name.size(); ++i) {
                const char16_t u = name.at(i).unicode();
                if (u == 0 || u >= 0x80)
                    break;
                m_buffer[i] = char(u);
            }
            if (i == name.size()) {
                m_buffer[i] = 0;
                m_data = m_buffer;
                return;
            }
        }
        m_bytes = QFile::encodeName(name);
        m_data = m_bytes.constData();
    }
    NativeName(const NativeName&) = delete;
    NativeName& operator=(const NativeName&) = delete;
    const char* data() const { return m_data; }

private:
    char m_buffer[256];
    QByteArray m_bytes;
    const char* m_data = nullptr;
};

// A folder that perform() moves files in. It is opened once (every move in
// it is made relative to it) and listed once, the names moved to since are
// added to the listing, and its clip record is read when first needed. The
// listing stands in for a look at every destination: a name it never had
// is free; the no-replace rename stays the last word.
class MoveFolder {
public:
    explicit MoveFolder(const QString& path)
        : m_path(path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0)
            return;
        const int listFd = ::dup(m_fd);
        if (listFd < 0)
            return;
        DIR* dir = ::fdopendir(listFd);
        if (!dir) {
            ::close(listFd);
            return;
        }
        bool ok = true;
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                ok = errno == 0;
                break;
            }
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            m_names.insert(clashHash(name));
        }
        ::closedir(dir);
        m_listed = ok;
        if (!ok)
            m_names.clear();
    }
    ~MoveFolder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MoveFolder(const MoveFolder&) = delete;
    MoveFolder& operator=(const MoveFolder&) = delete;

    // Whether something other than `source` is at `destination` (both in
    // this folder), `key` the clash hash of its file name. A name the
    // listing never had in any letter case is free without asking the file
    // system; anything else is looked at.
    bool taken(const QString& source, const QString& destination, quint64 key) const
    {
        if (m_listed && !m_names.contains(key))
            return false;
        return occupied(destination) && !NoReplace::isOnlyTheCase(source, destination);
    }

    // Moves `from` to `to` (paths in this folder, `fromName` and `toName`
    // their file names, `toKey` the clash hash of `toName`), never
    // replacing anything; as moveNoReplace().
    std::optional<QString> move(const QString& from, const QString& fromName, const QString& to, const QString& toName,
                                quint64 toKey, bool* taken)
    {
        *taken = false;
        if (const TrackNamer::MoveFault& fault = moveFault())
            if (auto error = fault(from, to))
                return error;
        // The common case in one call relative to the open folder; anything
        // else (no such flag here, a name taken, a letter-case change) the
        // long way, which tries the rename again and tells the cases apart.
        const bool moved = m_fd >= 0
            && ::renameat2(m_fd, NativeName(fromName).data(), m_fd, NativeName(toName).data(), RENAME_NOREPLACE) == 0;
        if (!moved)
            if (auto error = moveNoReplace(from, to, taken))
                return error;
        // A name moved away from stays listed: the listing may only hold
        // more than the folder does, which costs a look, never a clash.
        if (m_listed)
            m_names.insert(toKey);
        return std::nullopt;
    }

    // The folder's clip record, read when first asked for.
    StemRecord& record()
    {
        if (!m_record)
            m_record.emplace(m_path);
        return *m_record;
    }
    std::optional<StemRecord>& readRecord() { return m_record; }

    // Notes in the record that `clip`'s files are about to move to `to`.
    void noteMove(const QString& clip, const QString& to)
    {
        record().beginMove(clip, to);
        m_noted << clip;
    }
    // Writes the notes before the first move; why not, when they could not
    // be written (the recorded tracks of the folder then stay as they are).
    void writeNotes()
    {
        if (m_noted.isEmpty() || !m_record)
            return;
        if (const auto error = m_record->save())
            m_unnoted = StemRecord::fileName + QStringLiteral(": ") + *error;
        else
            takeNotedStems();
    }
    // Before a track's files take `stem`: while the record on disk notes a
    // move away from that stem (a track that has moved since), it is written
    // again first, without that note, so that a crash never leaves the old
    // stem of a noted move holding another clip's files. Why the track may
    // not move yet, or nothing.
    std::optional<TrackNamer::Problem> freeNotedStem(const QString& stem)
    {
        using Code = TrackNamer::Problem::Code;
        if (!m_notedFrom.contains(stem.toLower()))
            return std::nullopt;
        if (const auto error = m_record->save())
            return TrackNamer::Problem { Code::recordNotSaved, StemRecord::fileName + QStringLiteral(": ") + *error };
        takeNotedStems();
        if (m_notedFrom.contains(stem.toLower()))
            return TrackNamer::Problem { Code::keptForAnother, stem + QStringLiteral(": the name is kept for another track of this folder") };
        return std::nullopt;
    }
    const std::optional<QString>& unnoted() const { return m_unnoted; }
    // The moves are over: their notes go (a clip that moved whole has its
    // new stem by now).
    void endNotes()
    {
        for (const QString& clip : std::as_const(m_noted))
            m_record->endMove(clip);
        m_noted.clear();
    }

private:
    QString m_path;
    int m_fd = -1;
    bool m_listed = false;
    ClashHashes m_names; // every name the folder has had since it was listed
    std::optional<StemRecord> m_record;

    // The old stems of the moves the record on disk notes, lower case.
    void takeNotedStems()
    {
        m_notedFrom.clear();
        const QHash<QString, QString> moves = m_record->moves();
        for (auto it = moves.cbegin(); it != moves.cend(); ++it)
            if (const auto from = m_record->stem(it.key()))
                m_notedFrom.insert(from->toLower());
    }

    QStringList m_noted; // clips whose moves the record notes now
    std::optional<QString> m_unnoted;
    QSet<QString> m_notedFrom;
};

// A file's absolute path, split into its folder and its name, the way
// QFileInfo answers them; a clean absolute path is taken as it is.
struct FilePlace {
    QString path;
    QString folder;
    QString name;
};

bool cleanAbsolute(const QString& path)
{
    if (path.size() < 2 || path.front() != u'/' || path.back() == u'/')
        return false;
    for (qsizetype i = 0; i + 1 < path.size(); ++i) {
        if (path.at(i) != u'/')
            continue;
        const QChar next = path.at(i + 1);
        if (next == u'/')
            return false;
        if (next == u'.') {
            // "/." or "/.." as a whole part
            const qsizetype after = (i + 2 < path.size() && path.at(i + 2) == u'.') ? i + 3 : i + 2;
            if (after == path.size() || path.at(after) == u'/')
                return false;
        }
    }
    return true;
}

FilePlace placeOf(const QString& localFile)
{
    if (cleanAbsolute(localFile)) {
        const qsizetype slash = localFile.lastIndexOf(u'/');
        return { localFile, slash == 0 ? QStringLiteral("/") : localFile.left(slash), localFile.sliced(slash + 1) };
    }
    const QFileInfo info(localFile);
    return { info.absoluteFilePath(), info.absolutePath(), info.fileName() };
}

} // namespace

// ---- Moving -----------------------------------------------------------------

void TrackNamer::setMoveFault(MoveFault fault)
{
    moveFault() = std::move(fault);
}

namespace {

using Problem = TrackNamer::Problem;
using Problems = QList<Problem>;

// The folders one perform() moves in, by path, each opened and listed when
// first met.
class MoveFolders {
public:
    MoveFolder& at(const QString& path)
    {
        if (!m_lastPath || *m_lastPath != path) {
            const auto it = m_folders.try_emplace(path, path).first;
            m_last = &it->second;
            m_lastPath = &it->first;
        }
        return *m_last;
    }

    // Before the first move: the record of each track's folder notes the
    // move of every track it keeps a clip for, and is written, so that a
    // crash at any step leaves a record that tells where each clip's files
    // are going (StemRecord::finishMoves() ends it at the next download).
    void noteMoves(const QList<TrackNamer::Rename>& renames)
    {
        for (const TrackNamer::Rename& rename : renames) {
            if (!rename.changes() || rename.files.isEmpty())
                continue;
            MoveFolder& folder = at(placeOf(rename.files.first().toLocalFile()).folder);
            StemRecord& record = folder.record();
            if (record.isEmpty())
                continue;
            if (const auto clip = record.clip(rename.from))
                folder.noteMove(*clip, rename.to);
        }
        for (auto& [path, folder] : m_folders)
            folder.writeNotes();
    }

    // Writes each folder's clip record whole, once, its notes of this run's
    // moves gone; a problem per record that could not be written.
    Problems saveRecords()
    {
        Problems problems;
        for (auto& [path, folder] : m_folders) {
            auto& record = folder.readRecord();
            if (!record)
                continue;
            folder.endNotes();
            for (const QString& line : record->dropped())
                problems << Problem { Problem::Code::recordEntryDropped, line };
            if (const auto error = record->save())
                problems << Problem { Problem::Code::recordNotSaved, StemRecord::fileName + QStringLiteral(": ") + *error };
        }
        return problems;
    }

private:
    std::map<QString, MoveFolder> m_folders;
    MoveFolder* m_last = nullptr;
    const QString* m_lastPath = nullptr;
};

// The moves of one track, made whole or not at all: each file's destination
// is worked out, every destination is checked before the first move, and a
// move that fails midway puts the files already moved back, last moved first.
class TrackMove {
public:
    enum class Result {
        unchanged, // no file changes its name
        moved,     // every file moved
        waiting,   // a destination is taken (or its stem kept for another
                   // clip), which another track of the plan may still free
        refused,   // a file cannot move; the track stays as it was, or split
    };

    TrackMove(const TrackNamer::Rename& rename, MoveFolders& folders)
        : m_rename(rename)
        , m_folders(folders)
    {
    }

    // Tries the move. `lines` says why it waits or was refused; `split` is
    // set when a failed move back left the track split with its first file
    // to move under the new stem.
    Result run(Problems* lines, bool* split)
    {
        if (const Problems refusals = plan(); !refusals.isEmpty()) {
            *lines = refusals;
            return Result::refused;
        }
        if (m_moves.isEmpty())
            return Result::unchanged;
        // A track the record keeps moves only once its move is noted there.
        if (const auto& unnoted = m_trackFolder->unnoted(); unnoted && m_trackFolder->record().clip(m_rename.from)) {
            *lines = { Problem { Problem::Code::recordNotSaved, *unnoted } };
            return Result::refused;
        }
        if (const Problems blocked = blockers(); !blocked.isEmpty()) {
            *lines = blocked;
            return Result::waiting;
        }
        return commit(lines, split);
    }

    // Files moved by a run() that answered `moved`.
    int fileCount() const { return int(m_moves.size()); }

private:
    struct Move {
        MoveFolder* folder;
        QString source;
        QString sourceName;
        QString destination;
        QString destinationName;
        quint64 destinationKey; // its clash hash
    };

    // A destination held by another file.
    static Problem alreadyExists(const QString& destinationName)
    {
        return { Problem::Code::taken, destinationName + QStringLiteral(" already exists") };
    }

    // The moves of the track's files, each file once; a problem per file that
    // cannot carry the new stem. The track's own folder is its first file's;
    // its master copies and videos, in folders of their own, follow its files.
    Problems plan()
    {
        Problems refusals;
        QVarLengthArray<QString, 8> seen;
        for (const QUrl& url : m_rename.files) {
            FilePlace place = placeOf(url.toLocalFile());
            if (std::find(seen.cbegin(), seen.cend(), place.path) != seen.cend())
                continue;
            seen.append(place.path);
            if (!m_trackFolder)
                m_trackFolder = &m_folders.at(place.folder);
            const QString& oldName = place.name;
            // The remainder after the old stem (" lyrics.txt", ".mp3").
            QString remainder;
            if (oldName.startsWith(m_rename.from))
                remainder = oldName.sliced(m_rename.from.size());
            else if (nfc(oldName).startsWith(nfc(m_rename.from)))
                remainder = nfc(oldName).sliced(nfc(m_rename.from).size());
            else {
                refusals << Problem { Problem::Code::notItsName,
                                      oldName + QStringLiteral(": the name does not begin with \"%1\"").arg(m_rename.from) };
                continue;
            }
            QString newName = m_rename.to + remainder;
            // A new name stays one plain name inside the file's folder.
            if (!FileName::isPlain(newName)) {
                refusals << Problem { Problem::Code::notAFileName, oldName + QStringLiteral(": \"%1\" is not a file name").arg(newName) };
                continue;
            }
            if (newName == oldName)
                continue;
            MoveFolder& folder = m_folders.at(place.folder);
            QString destination = pathIn(place.folder, newName);
            const quint64 key = clashHash(newName);
            m_moves.append(Move { &folder, std::move(place.path), oldName, std::move(destination), std::move(newName), key });
        }
        return refusals;
    }

    // What keeps the track from moving now: destinations taken, or a new
    // stem the clip record of the track's folder keeps for another clip
    // (whose next download would land on these files).
    Problems blockers()
    {
        Problems blocked;
        for (const Move& move : m_moves)
            if (move.folder->taken(move.source, move.destination, move.destinationKey))
                blocked << alreadyExists(move.destinationName);
        StemRecord& record = m_trackFolder->record();
        m_clip = record.isEmpty() ? std::nullopt : record.clip(m_rename.from);
        if (blocked.isEmpty() && !record.isEmpty()) {
            const std::optional<QString> holder = record.clip(m_rename.to);
            if (holder && holder != m_clip)
                blocked << Problem { Problem::Code::keptForAnother,
                                     m_rename.to + QStringLiteral(": the name is kept for another track of this folder") };
        }
        return blocked;
    }

    // Every move in order; the record follows a track that moved whole.
    Result commit(Problems* lines, bool* split)
    {
        if (const auto why = m_trackFolder->freeNotedStem(m_rename.to)) {
            *lines << *why;
            return Result::refused;
        }
        for (qsizetype i = 0; i < m_moves.size(); ++i) {
            const Move& move = m_moves[i];
            bool taken = false;
            if (const auto error = move.folder->move(move.source, move.sourceName, move.destination, move.destinationName,
                                                     move.destinationKey, &taken)) {
                *lines << (taken ? alreadyExists(move.destinationName)
                                 : Problem { Problem::Code::moveFailed, move.sourceName + QStringLiteral(": ") + *error });
                const bool whole = rollBack(i, lines, split);
                // A name taken since the check is waited for like one taken
                // before it, as long as the track is whole again.
                return taken && whole ? Result::waiting : Result::refused;
            }
        }
        if (m_clip)
            m_trackFolder->record().set(*m_clip, m_rename.to);
        return Result::moved;
    }

    // Moves the first `count` moves back under the old stem, last moved
    // first. Answers whether all of them went back.
    bool rollBack(qsizetype count, Problems* lines, bool* split)
    {
        bool whole = true;
        for (qsizetype j = count - 1; j >= 0; --j) {
            const Move& done = m_moves[j];
            bool back = false;
            if (const auto why = done.folder->move(done.destination, done.destinationName, done.source, done.sourceName,
                                                   clashHash(done.sourceName), &back)) {
                whole = false;
                if (j == 0)
                    *split = true;
                *lines << Problem { Problem::Code::moveBackFailed,
                                    done.destinationName
                                        + QStringLiteral(": could not be moved back to \"%1\": ").arg(done.sourceName) + *why };
            }
        }
        return whole;
    }

    const TrackNamer::Rename& m_rename;
    MoveFolders& m_folders;
    QVarLengthArray<Move, 4> m_moves;
    MoveFolder* m_trackFolder = nullptr;
    std::optional<QString> m_clip; // the clip the record keeps the old stem for
};

// Tracks that wait for a name another track holds, by index into the plan,
// with the lines that say why.
using Waiting = QList<std::pair<qsizetype, Problems>>;

// Tries track `i` of the plan and notes the result in `outcome` (or in
// `waiting`). Answers whether its files moved.
bool settle(const QList<TrackNamer::Rename>& renames, qsizetype i, MoveFolders& folders,
            TrackNamer::Outcome& outcome, Waiting* waiting)
{
    TrackMove track(renames[i], folders);
    Problems lines;
    bool split = false;
    switch (track.run(&lines, &split)) {
    case TrackMove::Result::moved:
        outcome.renamed += track.fileCount();
        outcome.moved[i] = true;
        return true;
    case TrackMove::Result::waiting:
        waiting->append({ i, lines });
        break;
    case TrackMove::Result::refused:
        outcome.moved[i] = split;
        outcome.problems << lines;
        break;
    case TrackMove::Result::unchanged:
        outcome.moved[i] = true;
        break;
    }
    return false;
}

} // namespace

QStringList TrackNamer::Outcome::lines() const
{
    QStringList out;
    out.reserve(problems.size());
    for (const Problem& problem : problems)
        out << problem.text;
    return out;
}

TrackNamer::Outcome TrackNamer::perform(const QList<Rename>& renames)
{
    Outcome outcome;
    MoveFolders folders;
    outcome.moved.reserve(renames.size());

    // The moves of the tracks the records keep, noted before the first.
    folders.noteMoves(renames);
    // In plan order. What changes nothing stays as it is: under the new stem
    // when that is the old one to the letter, or when there are no files.
    Waiting waiting;
    bool progress = false;
    for (qsizetype i = 0; i < renames.size(); ++i) {
        const Rename& rename = renames[i];
        outcome.moved << (rename.from == rename.to || rename.files.isEmpty());
        if (rename.changes() && !rename.files.isEmpty())
            progress |= settle(renames, i, folders, outcome, &waiting);
    }
    // A track that waits for a name another track holds is tried again once
    // others have moved, as long as that frees anything.
    while (progress && !waiting.isEmpty()) {
        progress = false;
        Waiting still;
        for (const auto& [i, previous] : waiting)
            progress |= settle(renames, i, folders, outcome, &still);
        waiting = still;
    }
    for (const auto& [i, lines] : waiting)
        outcome.problems << lines;

    // The clip records, each written whole once, after the last move.
    outcome.problems << folders.saveRecords();
    return outcome;
}
