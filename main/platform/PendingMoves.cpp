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

#include <algorithm>

#include <cerrno>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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
constexpr QLatin1String pairKind("pair");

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

// A file's or folder's identity as a note keeps it: "device:inode:the
// second of its last change of content".
QString identityOf(const struct stat& st)
{
    return QStringLiteral("%1:%2:%3").arg(quint64(st.st_dev)).arg(quint64(st.st_ino)).arg(qint64(st.st_mtim.tv_sec));
}

QString identityOf(int fd)
{
    struct stat st{};
    return fd >= 0 && ::fstat(fd, &st) == 0 ? identityOf(st) : QString();
}

// Whether the file system that holds `folder` numbers its files afresh
// whenever it looks them up again (FUSE: exFAT and FAT through it hand
// out a number per name looked up, forgotten with the kernel's cache).
bool numbersAfresh(int folder)
{
    struct statfs fs{};
    return ::fstatfs(folder, &fs) == 0 && fs.f_type == 0x65735546; // FUSE_SUPER_MAGIC
}

// Whether what `st` describes is the one recorded as `identity`: its device
// and inode; where inodes are numbered afresh (`afresh`), its device and,
// for a file, the second of its last change (a folder by its device only,
// the mount it is on: another drive at its path has a device of its own).
bool matches(const QString& identity, const struct stat& st, bool afresh)
{
    const QStringList parts = identity.split(QLatin1Char(':'));
    if (parts.size() != 3 || parts[0] != QString::number(quint64(st.st_dev)))
        return false;
    if (!afresh)
        return parts[1] == QString::number(quint64(st.st_ino));
    return S_ISDIR(st.st_mode) || parts[2] == QString::number(qint64(st.st_mtim.tv_sec));
}

struct Note {
    QString id, hidden, to, from, kind;
    // Written by this build: the folder's identity, what its kind keeps
    // beside (a claim's identity; a pair's second temporary, its target and
    // both new files' identities), and the keyed mark over all of it.
    bool marked = false;
    QString folder;
    QStringList extra;
};

// A note as stored by this build: its parts and, last, their keyed mark.
QString text(const Note& n)
{
    const QString body = (QStringList { n.id, n.hidden, n.to, n.from, n.kind, n.folder } + n.extra).join(separator);
    return body + separator + SafeWrite::keyedMark(body);
}

std::optional<Note> parse(const QString& text)
{
    const QStringList parts = text.split(separator);
    if (parts.size() == 4)
        return Note { parts[0], parts[1], parts[2], parts[3], parts[2] == parts[3] ? asideKind : moveKind, false, {}, {} };
    if (parts.size() == 5 && (parts[4] == moveKind || parts[4] == asideKind || parts[4] == claimKind))
        return Note { parts[0], parts[1], parts[2], parts[3], parts[4], false, {}, {} };
    if (parts.size() < 7)
        return std::nullopt;
    const QString body = parts.mid(0, parts.size() - 1).join(separator);
    if (parts.last() != SafeWrite::keyedMark(body))
        return std::nullopt; // not written by the app
    const QString kind = parts[4];
    const qsizetype extra = parts.size() - 7;
    if (!((kind == moveKind || kind == asideKind) && extra == 0) && !(kind == claimKind && extra == 1)
        && !(kind == pairKind && extra == 4))
        return std::nullopt;
    return Note { parts[0], parts[1], parts[2], parts[3], kind, true, parts[5], parts.mid(6, extra) };
}

QString folderOf(const QString& path) { return QFileInfo(path).path(); }
QByteArray nameOf(const QString& path) { return QFile::encodeName(QFileInfo(path).fileName()); }

// The folder that holds `path` as a descriptor of it resolves it: the path
// with no link or ".." on the way (where the caller spelt one) and the
// folder's identity. 0 or the errno.
int resolve(const QString& path, QString& folder, QString& identity)
{
    const int fd = ::open(QFile::encodeName(folderOf(path)).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    folder = QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(fd)).symLinkTarget();
    identity = identityOf(fd);
    ::close(fd);
    return folder.startsWith(QLatin1Char('/')) && !identity.isEmpty() ? 0 : ENOENT;
}

// `path` in the folder `folder` resolved.
QString within(const QString& folder, const QString& path)
{
    return folder == QLatin1String("/") ? QLatin1Char('/') + QFileInfo(path).fileName()
                                        : folder + QLatin1Char('/') + QFileInfo(path).fileName();
}

// Adds a note (its paths resolved to the folder `hidden` is in) and writes
// the list (on the disk too when `synced`): its id, or an empty one with
// the errno in `error` (the note is then dropped again).
QString add(Note n, bool synced, int& error)
{
    n.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString folder;
    error = resolve(n.hidden, folder, n.folder);
    if (error != 0)
        return {};
    n.hidden = within(folder, n.hidden);
    n.to = within(folder, n.to);
    if (n.kind == claimKind) {
        // What moves onto a claim may come from another folder.
        QString from, unused;
        error = resolve(n.from, from, unused);
        if (error != 0)
            return {};
        n.from = within(from, n.from);
    } else {
        n.from = within(folder, n.from);
    }
    if (n.kind == pairKind) {
        n.extra[0] = within(folder, n.extra[0]);
        n.extra[1] = within(folder, n.extra[1]);
    }
    n.marked = true;
    std::lock_guard guard(lock());
    const QStringList before = notes();
    QStringList list = before;
    list << text(n);
    error = synced ? Settings::store(key, list) : Settings::write(key, list);
    if (error == 0)
        return n.id;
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
    // link or a file, or a folder that is not the one noted.
    bool away = false;
    int error = 0; // why it is not reached
    Folder(const QString& path, const QString& identity)
        : fd(reach(path))
    {
        error = fd < 0 ? errno : 0;
        away = fd < 0 && error != ENOTDIR && error != ELOOP;
        struct stat st{};
        if (fd >= 0 && !identity.isEmpty() && (::fstat(fd, &st) != 0 || !matches(identity, st, numbersAfresh(fd)))) {
            ::close(fd);
            fd = -1;
            error = ESTALE;
        }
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
    // Whether `name` is there and has `identity`.
    bool holds(const QByteArray& name, const QString& identity) const
    {
        struct stat st{};
        return !identity.isEmpty() && has(name, &st) && matches(identity, st, afresh());
    }
    bool afresh() const { return numbersAfresh(fd);
    }
};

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
// be in another), and its hidden name of the form its kind makes. A claim
// (whose clearing removes a file) only when written by this build.
bool isOurs(const Note& n)
{
    if (!isPlain(n.hidden) || !isPlain(n.to) || !isPlain(n.from))
        return false;
    const QString folder = folderOf(n.hidden);
    const QString hiddenName = QFileInfo(n.hidden).fileName();
    if (n.kind == claimKind)
        return n.marked && n.to == n.hidden;
    if (folderOf(n.to) != folder || folderOf(n.from) != folder)
        return false;
    if (n.kind == moveKind)
        return SafeWrite::isTemporaryName(hiddenName);
    if (n.kind == pairKind)
        return isPlain(n.extra[0]) && isPlain(n.extra[1]) && folderOf(n.extra[0]) == folder
            && folderOf(n.extra[1]) == folder && SafeWrite::isTemporaryName(hiddenName)
            && SafeWrite::isTemporaryName(QFileInfo(n.from).fileName())
            && SafeWrite::isTemporaryName(QFileInfo(n.extra[0]).fileName());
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

// What becomes of a note whose folder is not reached: kept without a word
// while it is away; kept and told when it is there but not to be acted in
// (a link on the way now, another folder at its path); forgotten when an
// older build's note names a path through a link, which no note of ours did.
Fate unreached(const Note& n, const Folder& folder, QString& line)
{
    if (folder.away)
        return Fate::kept;
    if (!n.marked)
        return Fate::forgotten;
    if (folder.error == ESTALE) {
        // Another folder at its path that holds nothing of it (the empty
        // mount point of a drive that is away) is as good as away.
        const Folder there(folderOf(n.hidden), {});
        if (there.reached() && !there.has(nameOf(n.hidden)))
            return Fate::kept;
    }
    line = folder.error == ESTALE
        ? QStringLiteral("%1 could not be put back as %2: its folder is not the one it was in").arg(n.hidden, n.to)
        : notPutBack(n, folder.error);
    return Fate::told;
}

Fate recoverMove(const Note& n, QString& line)
{
    const Folder folder(folderOf(n.hidden), n.folder);
    if (!folder.reached())
        return unreached(n, folder, line);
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
    const Folder folder(folderOf(n.hidden), n.folder);
    if (!folder.reached())
        return unreached(n, folder, line);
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

Fate recoverClaim(const Note& n, QString& line)
{
    const Folder folder(folderOf(n.to), n.folder);
    const Folder source(folderOf(n.from), {});
    if (!folder.reached()) {
        if (folder.away)
            return Fate::kept;
        if (folder.error == ESTALE) {
            const Folder there(folderOf(n.to), {});
            if (there.reached() && !there.has(nameOf(n.to)))
                return Fate::kept;
        }
        line = QStringLiteral("%1 could not be cleared: %2")
                   .arg(n.to, folder.error == ESTALE ? QStringLiteral("its folder is not the one it was in")
                                                     : SystemError::describe(folder.error));
        return Fate::told;
    }
    if (!source.reached() && source.away)
        return Fate::kept;
    const QByteArray claimed = nameOf(n.to), from = nameOf(n.from);
    struct stat st{};
    const bool claimThere = folder.has(claimed, &st);
    const bool fromThere = source.reached() && source.has(from);
    if (!claimThere)
        return fromThere ? Fate::forgotten : Fate::kept;
    // The rename never came: what has the name is the empty claim itself,
    // made by us (its identity the one recorded once it was made: a crash
    // before the create left a note of a name that may hold a user's empty
    // file). A file that did move onto it, empty or not, has left its old
    // name.
    if (fromThere && matches(n.extra.value(0), st, folder.afresh())) {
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

// A pair cut short: `hidden` the first temporary (its old file, once
// swapped), `to` its target, `from` the second name its old file may have
// been kept under; then the second temporary, its target, and the two new
// files' identities.
Fate recoverPair(const Note& n, QString& line)
{
    const Folder folder(folderOf(n.hidden), n.folder);
    if (!folder.reached())
        return unreached(n, folder, line);
    const QByteArray first = nameOf(n.hidden), firstTarget = nameOf(n.to), aside = nameOf(n.from);
    const QByteArray second = nameOf(n.extra[0]), secondTarget = nameOf(n.extra[1]);
    const QString& newFirst = n.extra[2];
    const QString& newSecond = n.extra[3];
    // The second took its name: the pair is whole (the old first file, if
    // any is left, is a leftover the sweep takes).
    if (folder.holds(secondTarget, newSecond) || !folder.holds(firstTarget, newFirst))
        return Fate::forgotten; // (or the first never took its name: nothing changed)
    if (folder.holds(second, newSecond)) {
        // Finished: the second replaces what has its name, as it was to.
        if (::renameat(folder.fd, second.constData(), folder.fd, secondTarget.constData()) == 0)
            return Fate::forgotten;
        line = QStringLiteral("%1 could not be put back as %2: %3")
                   .arg(n.extra[0], n.extra[1], SystemError::describe(errno));
        return Fate::told;
    }
    // The second is gone: the first's old file goes back to its name, never
    // replacing (the new first stays, and where it cannot go back, it is
    // told where it is).
    struct stat st{};
    QByteArray old;
    if (folder.has(first, &st) && S_ISREG(st.st_mode) && !matches(newFirst, st, folder.afresh()))
        old = first;
    else if (folder.has(aside, &st) && S_ISREG(st.st_mode))
        old = aside;
    if (old.isEmpty())
        return Fate::forgotten;
    const int error = NoReplace::renameAt(folder.fd, old.constData(), folder.fd, firstTarget.constData());
    if (error == 0)
        return Fate::forgotten;
    line = QStringLiteral("%1 could not be put back as %2: %3")
               .arg(within(folderOf(n.hidden), QFile::decodeName(old)), n.to, SystemError::describe(error));
    return Fate::told;
}

} // namespace

QString begin(const QString& hidden, const QString& to, const QString& from, int& error)
{
    // Without the key on the disk, a later start could not tell the hidden
    // name for one of ours, and would leave the file there.
    error = SafeWrite::storeMarkKey();
    if (error != 0)
        return {};
    return add(Note { {}, hidden, to, from, moveKind, true, {}, {} }, true, error);
}

QString setAside(const QString& hidden, const QString& name, int& error)
{
    error = SafeWrite::storeMarkKey();
    if (error != 0)
        return {};
    return add(Note { {}, hidden, name, name, asideKind, true, {}, {} }, true, error);
}

// What a claim's note guards against, an empty file left at the user's name,
// comes of a killed process, whose written note survives; after a power cut
// the claim may be gone too (nothing of the user's is lost either way). So
// the note is not synced, which spares each rename on such a drive a wait.
QString claim(const QString& to, const QString& from, int& error)
{
    error = SafeWrite::storeMarkKey();
    if (error != 0)
        return {};
    return add(Note { {}, to, to, from, claimKind, true, {}, { QString() } }, false, error);
}

void claimMade(const QString& id, int fd)
{
    const QString identity = identityOf(fd);
    if (id.isEmpty() || identity.isEmpty())
        return;
    std::lock_guard guard(lock());
    QStringList list = notes();
    for (QString& entry : list) {
        std::optional<Note> n = parse(entry);
        if (!n || n->id != id || n->kind != claimKind || !n->marked)
            continue;
        n->extra = QStringList { identity };
        entry = text(*n);
        if (Settings::write(key, list) != 0) {
            // Unwritten, the note a later start reads has no identity: the
            // claim stays unproven there, and is not cleared.
        }
        return;
    }
}

QString together(const Pair& pair, int& error)
{
    error = SafeWrite::storeMarkKey();
    if (error != 0)
        return {};
    const QString newFirst = identityOf(pair.firstFd), newSecond = identityOf(pair.secondFd);
    if (newFirst.isEmpty() || newSecond.isEmpty()) {
        error = EBADF;
        return {};
    }
    if (folderOf(pair.second) != folderOf(pair.first) || folderOf(pair.secondTarget) != folderOf(pair.first)
        || folderOf(pair.firstTarget) != folderOf(pair.first) || folderOf(pair.aside) != folderOf(pair.first)) {
        error = EXDEV;
        return {};
    }
    return add(Note { {}, pair.first, pair.firstTarget, pair.aside, pairKind, true, {},
                      { pair.second, pair.secondTarget, newFirst, newSecond } },
               true, error);
}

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
    for (const QString& text : notes()) {
        const std::optional<Note> n = parse(text);
        if (!n || n->kind == claimKind)
            continue;
        // (A pair's: where its first file's old one may be kept.)
        paths << n->hidden;
        if (n->kind == pairKind)
            paths << n->from;
    }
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
    // Claims first: the second step of a move may have claimed the name
    // its file goes back to.
    std::stable_partition(list.begin(), list.end(), [](const QString& text) {
        const std::optional<Note> n = parse(text);
        return n && n->kind == claimKind;
    });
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
            : n->kind == pairKind             ? recoverPair(*n, line)
                                              : recoverClaim(*n, line);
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
