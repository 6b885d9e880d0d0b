#include "platform/PendingMoves.h"
#include "platform/NoReplace.h"
#include "platform/SafeWrite.h"
#include "platform/Settings.h"
#include "platform/SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <cerrno>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PendingMoves {

namespace {

constexpr QLatin1String key("pendingMoves");
constexpr QChar separator(0x1f); // never in a path the app makes

// The kinds of note, as stored; a note of four parts (an older build's) is
// a tree set aside when it names one path twice, else a move.
constexpr QLatin1String moveKind("move");
constexpr QLatin1String asideKind("aside");
constexpr QLatin1String claimKind("claim");

std::mutex& lock()
{
    static std::mutex m;
    return m;
}

QStringList notes() { return Settings::value(key).toStringList(); }

void store(const QStringList& list)
{
    if (list.isEmpty())
        Settings::remove(key);
    else
        Settings::setValue(key, list);
}

struct Note {
    QString id, hidden, to, from, kind;
};

std::optional<Note> parse(const QString& text)
{
    const QStringList parts = text.split(separator);
    if (parts.size() == 4)
        return Note { parts[0], parts[1], parts[2], parts[3], parts[2] == parts[3] ? asideKind : moveKind };
    if (parts.size() == 5 && (parts[4] == moveKind || parts[4] == asideKind || parts[4] == claimKind))
        return Note { parts[0], parts[1], parts[2], parts[3], parts[4] };
    return std::nullopt;
}

// Adds a note and writes the list (on the disk too when `synced`): its id,
// or an empty one with the errno in `error` (the note is then dropped
// again).
QString add(const QString& hidden, const QString& to, const QString& from, const QString& kind, bool synced, int& error)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::lock_guard guard(lock());
    const QStringList before = notes();
    QStringList list = before;
    list << QStringList { id, hidden, to, from, kind }.join(separator);
    error = synced ? Settings::store(key, list) : Settings::write(key, list);
    if (error == 0)
        return id;
    store(before); // what could not be written is not noted either
    return {};
}

// The folder `path` (absolute and clean), held open, reached from the root
// one name at a time, never through a link or "..": -1 with errno set when
// it cannot be (ENOTDIR for a link or a file on the way).
int reach(const QString& path)
{
    if (!path.startsWith(QLatin1Char('/')) || QDir::cleanPath(path) != path) {
        errno = ENOTDIR;
        return -1;
    }
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const QString& name : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (fd < 0)
            return -1;
        const int next = ::openat(fd, QFile::encodeName(name).constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(fd);
        fd = next;
        errno = error;
    }
    return fd;
}

// One folder a note acts in, held open while it does.
struct Folder {
    int fd = -1;
    // Not there now (a drive away), as against a path that leads through a
    // link or a file, which no note of ours names.
    bool away = false;
    explicit Folder(const QString& path)
        : fd(reach(path))
    {
        away = fd < 0 && errno != ENOTDIR && errno != ELOOP;
    }
    ~Folder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    bool reached() const { return fd >= 0; }
    bool has(const QByteArray& name, struct stat* st = nullptr) const
    {
        struct stat there{};
        const bool found = ::fstatat(fd, name.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (st)
            *st = there;
        return found;
    }
};

QString folderOf(const QString& path) { return QFileInfo(path).path(); }
QByteArray nameOf(const QString& path) { return QFile::encodeName(QFileInfo(path).fileName()); }

// Whether `path` is absolute and clean with a plain name at its end.
bool isPlain(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    return path.startsWith(QLatin1Char('/')) && QDir::cleanPath(path) == path && !name.isEmpty()
        && name != QLatin1String(".") && name != QLatin1String("..");
}

// The hidden name an installed tree `name` is set aside under.
bool isSetAsideName(const QString& hidden, const QString& name)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\.(.+)-old-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    const QRegularExpressionMatch match = pattern.match(hidden);
    return match.hasMatch() && match.captured(1) == name;
}

// Whether a note may act: its names plain, in one folder (a claim's file may
// be in another), and its hidden name of the form its kind makes.
bool isOurs(const Note& n)
{
    if (!isPlain(n.hidden) || !isPlain(n.to) || !isPlain(n.from))
        return false;
    const QString folder = folderOf(n.hidden);
    const QString hiddenName = QFileInfo(n.hidden).fileName();
    if (n.kind == claimKind)
        return n.to == n.hidden;
    if (folderOf(n.to) != folder || folderOf(n.from) != folder)
        return false;
    if (n.kind == moveKind)
        return SafeWrite::isTemporaryName(hiddenName);
    return n.to == n.from
        && (isSetAsideName(hiddenName, QFileInfo(n.to).fileName()) || SafeWrite::isTemporaryName(hiddenName));
}

// What became of one note at this start.
enum class Fate { forgotten, kept, told };

// The line that tells a note's file could take neither of its names.
QString notPutBack(const Note& n, int error)
{
    return QStringLiteral("%1 could not be put back as %2: %3").arg(n.hidden, n.to, SystemError::describe(error));
}

Fate recoverMove(const Note& n, QString& line)
{
    const Folder folder(folderOf(n.hidden));
    if (!folder.reached())
        return folder.away ? Fate::kept : Fate::forgotten;
    const QByteArray hidden = nameOf(n.hidden), to = nameOf(n.to), from = nameOf(n.from);
    if (!folder.has(hidden))
        return folder.has(to) || folder.has(from) ? Fate::forgotten : Fate::kept;
    int error = NoReplace::renameAt(folder.fd, hidden.constData(), folder.fd, to.constData());
    if (error != 0 && from != to)
        error = NoReplace::renameAt(folder.fd, hidden.constData(), folder.fd, from.constData());
    if (error == 0)
        return Fate::forgotten;
    line = notPutBack(n, error);
    return Fate::told;
}

Fate recoverAside(const Note& n, const std::function<void(const QString&)>& replaced, QString& line)
{
    const Folder folder(folderOf(n.hidden));
    if (!folder.reached())
        return folder.away ? Fate::kept : Fate::forgotten;
    const QByteArray hidden = nameOf(n.hidden), name = nameOf(n.to);
    const bool hiddenThere = folder.has(hidden), nameTaken = folder.has(name);
    if (!hiddenThere)
        return nameTaken ? Fate::forgotten : Fate::kept;
    if (nameTaken) {
        // Both in place: the replacement took the name, the update finished.
        if (replaced)
            replaced(n.hidden);
        return Fate::forgotten;
    }
    const int error = NoReplace::renameAt(folder.fd, hidden.constData(), folder.fd, name.constData());
    if (error == 0)
        return Fate::forgotten;
    line = notPutBack(n, error);
    return Fate::told;
}

Fate recoverClaim(const Note& n)
{
    const Folder folder(folderOf(n.to));
    const Folder source(folderOf(n.from));
    if (!folder.reached() || (!source.reached() && source.away))
        return folder.away || source.away ? Fate::kept : Fate::forgotten;
    const QByteArray claimed = nameOf(n.to), from = nameOf(n.from);
    struct stat st{};
    const bool claimThere = folder.has(claimed, &st);
    const bool fromThere = source.reached() && source.has(from);
    if (!claimThere)
        return fromThere ? Fate::forgotten : Fate::kept;
    // The rename never came: what has the name is the empty claim itself.
    // (A file that did move onto it, empty or not, has left its old name.)
    if (fromThere) {
        if (S_ISREG(st.st_mode) && st.st_size == 0)
            ::unlinkat(folder.fd, claimed.constData(), 0);
        else if (S_ISDIR(st.st_mode))
            ::unlinkat(folder.fd, claimed.constData(), AT_REMOVEDIR); // only while empty
        // A hidden copy of ours made for the name (a dropped folder) goes too.
        if (SafeWrite::isTemporaryName(QFileInfo(n.from).fileName()))
            SafeWrite::sweep(folderOf(n.from));
    }
    return Fate::forgotten;
}

} // namespace

QString begin(const QString& hidden, const QString& to, const QString& from, int& error)
{
    // Without the key on the disk, a later start could not tell the hidden
    // name for one of ours, and would leave the file there.
    error = SafeWrite::storeMarkKey();
    if (error != 0)
        return {};
    return add(hidden, to, from, moveKind, true, error);
}

QString setAside(const QString& hidden, const QString& name, int& error)
{
    return add(hidden, name, name, asideKind, true, error);
}

// What a claim's note guards against, an empty file left at the user's name,
// comes of a killed process, whose written note survives; after a power cut
// the claim may be gone too (nothing of the user's is lost either way). So
// the note is not synced, which spares each rename on such a drive a wait.
QString claim(const QString& to, const QString& from, int& error) { return add(to, to, from, claimKind, false, error); }

QString unstored(int error) { return QFileInfo(Settings::fileName()).path() + QStringLiteral(": ") + SystemError::describe(error); }

void done(const QString& id)
{
    if (id.isEmpty())
        return;
    std::lock_guard guard(lock());
    QStringList list = notes();
    const qsizetype before = list.size();
    list.removeIf([&](const QString& note) { return note.section(separator, 0, 0) == id; });
    if (list.size() != before)
        store(list);
}

QStringList hiddenPaths()
{
    QStringList paths;
    std::lock_guard guard(lock());
    for (const QString& text : notes())
        if (const std::optional<Note> n = parse(text); n && n->kind != claimKind)
            paths << n->hidden;
    return paths;
}

QStringList recover(const std::function<void(const QString& hidden)>& replaced)
{
    QStringList lines;
    QSet<QString> settled; // ids of the notes to forget
    QStringList list;
    {
        std::lock_guard guard(lock());
        list = notes();
    }
    // Acted on without the lock: a rename here may note a claim of its own.
    for (const QString& text : std::as_const(list)) {
        const std::optional<Note> n = parse(text);
        if (!n || !isOurs(*n)) {
            // Not a note of ours, or one that names what no note of ours
            // could: nothing is done, and it is forgotten.
            settled.insert(text.section(separator, 0, 0));
            continue;
        }
        QString line;
        const Fate fate = n->kind == moveKind ? recoverMove(*n, line)
            : n->kind == asideKind            ? recoverAside(*n, replaced, line)
                                              : recoverClaim(*n);
        if (fate == Fate::forgotten)
            settled.insert(n->id);
        else if (fate == Fate::told)
            lines << line;
    }
    if (!settled.isEmpty()) {
        std::lock_guard guard(lock());
        QStringList now = notes();
        now.removeIf([&](const QString& note) { return settled.contains(note.section(separator, 0, 0)); });
        store(now);
    }
    return lines;
}

} // namespace PendingMoves
