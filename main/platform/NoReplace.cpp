#include "platform/NoReplace.h"
#include "platform/FolderNames.h"
#include "platform/PendingMoves.h"
#include "platform/SafeWrite.h"
#include "platform/SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NoReplace {

namespace {

std::atomic<bool> flagRefused{false};
std::atomic<bool> linkRefused{false};
std::atomic<bool> swapRefused{false};
std::atomic<bool> caseKept{false};

// Set by a rename of this thread that failed because its note could not be
// stored (told(): the settings folder is named, not the file's).
thread_local bool noteUnstored = false;

std::mutex& hookLock()
{
    static std::mutex lock;
    return lock;
}

std::function<void(const QString&)>& claimedHook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}

// Notes the claim of `to` for `from` (PendingMoves) before it is made, so
// that a crash before the rename leaves no empty file or folder at the
// user's name: the next start removes it, once the claim's identity is
// recorded (claimMade()). Where the note cannot be stored, the rename goes
// on all the same (such a crash would leave the empty claim then). The
// note's id, or nothing.
QString noteClaim(int fromFolder, const char* from, int toFolder, const char* to)
{
    int unnoted = 0;
    return PendingMoves::claim(pathOf(toFolder, to), pathOf(fromFolder, from), unnoted);
}

// Tells a test that `to` in `toFolder` is claimed now.
void claimed(int toFolder, const char* to)
{
    std::function<void(const QString&)> hook;
    {
        std::lock_guard locker(hookLock());
        hook = claimedHook();
    }
    if (hook)
        hook(pathOf(toFolder, to));
}

// The folder part and the name part of `path` (a name relative to a held
// folder, or a path): "." for a bare name.
std::pair<std::string, std::string> split(const char* path)
{
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return { ".", p };
    return { slash == 0 ? std::string("/") : p.substr(0, slash), p.substr(slash + 1) };
}

// Whether the folder that is to hold the name `to` (in `toFolder`) is the
// folder `folder`, or lies inside it: a folder cannot be moved into itself.
bool holdsItself(int toFolder, const char* to, const struct stat& folder)
{
    int at = ::openat(toFolder, split(to).first.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool within = false;
    // Up through ".." to the top, where ".." is the folder itself.
    for (int depth = 0; at >= 0 && depth < 4096; ++depth) {
        struct stat here{};
        if (::fstat(at, &here) != 0)
            break;
        if (here.st_dev == folder.st_dev && here.st_ino == folder.st_ino) {
            within = true;
            break;
        }
        const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat above{};
        const bool top = up < 0 || ::fstat(up, &above) != 0
            || (above.st_dev == here.st_dev && above.st_ino == here.st_ino);
        ::close(at);
        at = up;
        if (top)
            break;
    }
    if (at >= 0)
        ::close(at);
    return within;
}

// The folder that holds `path` (relative to `folder`), open for listing; -1
// with errno set.
int openParent(int folder, const char* path)
{
    return ::openat(folder, split(path).first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The names of the folder that holds `path` (relative to `folder`), sorted:
// 0 or the errno.
int namesBeside(int folder, const char* path, std::vector<std::string>& names)
{
    const int parent = openParent(folder, path);
    if (parent < 0)
        return errno;
    const int error = FolderNames::of(parent, names);
    ::close(parent);
    return error;
}

// Whether the folder that holds `path` lists that very name, byte for byte.
bool listsExactly(int folder, const char* path)
{
    std::vector<std::string> names;
    // Where it cannot be told, the name is taken as one of its own, so
    // nothing is replaced.
    return namesBeside(folder, path, names) != 0 || std::binary_search(names.begin(), names.end(), split(path).second);
}

// Whether `to` is taken only by `from` itself: the same entry of the same
// folder, found under another letter case on a file system that ignores
// case. The folder must list `from` and not `to` as it is spelt, and no
// entry but `from` may match `to` when case is ignored: a second hard link,
// or any other file, is a name of its own. (Identity cannot tell: FUSE file
// systems give each spelling a number of its own.)
bool onlyTheCase(int fromFolder, const char* from, int toFolder, const char* to)
{
    const auto [fromParent, fromName] = split(from);
    const auto [toParent, toName] = split(to);
    if (fromName == toName)
        return false;
    struct stat pa{}, pb{};
    const int one = openParent(fromFolder, from), other = openParent(toFolder, to);
    const bool sameFolder = one >= 0 && other >= 0 && ::fstat(one, &pa) == 0 && ::fstat(other, &pb) == 0
        && pa.st_dev == pb.st_dev && pa.st_ino == pb.st_ino;
    std::vector<std::string> names;
    const bool listed = sameFolder && FolderNames::of(other, names) == 0;
    if (one >= 0)
        ::close(one);
    if (other >= 0)
        ::close(other);
    if (!listed)
        return false;
    const QString wanted = QFile::decodeName(QByteArray::fromStdString(toName));
    bool hasFrom = false;
    for (const std::string& name : names) {
        if (name == toName)
            return false;
        if (name == fromName)
            hasFrom = true;
        else if (QString::compare(QFile::decodeName(QByteArray::fromStdString(name)), wanted, Qt::CaseInsensitive) == 0)
            return false;
    }
    return hasFrom && QString::compare(QFile::decodeName(QByteArray::fromStdString(fromName)), wanted, Qt::CaseInsensitive) == 0;
}

// Renames the entry `from` to `to`, which differs from it only in letter
// case (onlyTheCase()): the name `to` is not taken by anything else, so a
// plain rename replaces nothing. Where the file system keeps the old case
// for it (the kernel's FAT and exFAT take the two names for one and do
// nothing), by way of a hidden name, back to `from` should the second step
// fail. 0 or the errno.
int renameCase(int folder, const char* from, int toFolder, const char* to)
{
    if (!caseKept.load(std::memory_order_relaxed) && ::renameat(folder, from, toFolder, to) != 0)
        return errno;
    if (listsExactly(toFolder, to))
        return 0;
    const QString hidden = SafeWrite::claim(QFile::decodeName(from), QStringLiteral("rename"));
    const std::string aside = split(from).first + "/" + QFile::encodeName(QFileInfo(hidden).fileName()).toStdString();
    // Should a crash come between the two steps, the next start puts the
    // file under its new name (or back under its old one): nothing moves
    // before that note is on the disk.
    int error = 0;
    const QString note = PendingMoves::begin(pathOf(folder, aside.c_str()), pathOf(toFolder, to), pathOf(folder, from), error);
    if (note.isEmpty()) {
        SafeWrite::endClaim(hidden);
        noteUnstored = true;
        return error;
    }
    error = renameAt(folder, from, folder, aside.c_str());
    if (error == 0) {
        error = renameAt(folder, aside.c_str(), toFolder, to);
        // Where it cannot go back either, the note stays: the next start
        // tries again, and tells where the file is.
        if (error != 0 && renameAt(folder, aside.c_str(), folder, from) != 0) {
            SafeWrite::endClaim(hidden);
            return error;
        }
    }
    if (error == 0 || !listsExactly(folder, aside.c_str()))
        PendingMoves::done(note);
    SafeWrite::endClaim(hidden);
    return error;
}

// What a rename of `from` onto the taken name `to` comes to: the rename
// itself where `to` is `from` under another letter case (onlyTheCase()),
// else EEXIST.
int whenTaken(int fromFolder, const char* from, int toFolder, const char* to)
{
    return onlyTheCase(fromFolder, from, toFolder, to) ? renameCase(fromFolder, from, toFolder, to) : EEXIST;
}

// Renames the file `from` (described by `info`) onto `to` where the file
// system has neither the flag nor links: `to` is claimed by an exclusive
// create, and the rename goes ahead only while that name still holds the
// empty file just made. 0 or the errno (EEXIST when `to` is taken).
int renameOntoClaim(int fromFolder, const char* from, int toFolder, const char* to)
{
    const QString note = noteClaim(fromFolder, from, toFolder, to);
    const int claim = ::openat(toFolder, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (claim < 0) {
        const int error = errno;
        PendingMoves::done(note);
        return error == EEXIST ? whenTaken(fromFolder, from, toFolder, to) : error;
    }
    PendingMoves::claimMade(note, claim);
    claimed(toFolder, to);
    int error = 0;
    if (!isHeld(toFolder, to, claim))
        error = EEXIST; // someone put a file of their own at the name meanwhile
    else if (::renameat(fromFolder, from, toFolder, to) != 0)
        error = errno;
    // A claim left standing goes (only ours: a name that no longer holds it
    // is not ours to take).
    if (error != 0 && isHeld(toFolder, to, claim))
        ::unlinkat(toFolder, to, 0);
    ::close(claim);
    PendingMoves::done(note);
    return error;
}

// Renames the folder `from` (described by `info`) onto `to` where the file
// system lacks the flag: `to` is claimed by making an empty folder there
// (exclusively), and `from` is renamed over that claim, which a rename
// replaces only while it is empty. The folder moves whole in one step, its
// owner, bits and dates with it. 0 or the errno (EEXIST when `to` is taken).
int renameOntoFolderClaim(int fromFolder, const char* from, int toFolder, const char* to, const struct stat& info)
{
    if (holdsItself(toFolder, to, info))
        return EINVAL; // as rename answers
    const QString note = noteClaim(fromFolder, from, toFolder, to);
    if (::mkdirat(toFolder, to, S_IRWXU) != 0) {
        const int error = errno;
        PendingMoves::done(note);
        return error == EEXIST ? whenTaken(fromFolder, from, toFolder, to) : error;
    }
    const int claim = ::openat(toFolder, to, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = claim < 0 ? errno : 0;
    if (claim >= 0)
        PendingMoves::claimMade(note, claim);
    claimed(toFolder, to);
    if (error == 0 && !isHeld(toFolder, to, claim))
        error = EEXIST; // someone put a folder of their own at the name meanwhile
    else if (error == 0 && ::renameat(fromFolder, from, toFolder, to) != 0)
        error = errno;
    if (error != 0 && (claim < 0 || isHeld(toFolder, to, claim)))
        ::unlinkat(toFolder, to, AT_REMOVEDIR); // only while empty
    if (claim >= 0)
        ::close(claim);
    PendingMoves::done(note);
    return error;
}

} // namespace

QString pathOf(int folder, const char* name)
{
    const QString path = QFile::decodeName(name);
    if (path.startsWith(QLatin1Char('/')))
        return path;
    const QString base = folder == AT_FDCWD ? QDir::currentPath()
                                            : QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(folder)).symLinkTarget();
    return QDir::cleanPath(base + QLatin1Char('/') + path);
}

void setClaimedHook(std::function<void(const QString& path)> hook)
{
    std::lock_guard locker(hookLock());
    claimedHook() = std::move(hook);
}

int rename(const QString& from, const QString& to)
{
    const QByteArray a = QFile::encodeName(from), b = QFile::encodeName(to);
    return renameAt(AT_FDCWD, a.constData(), AT_FDCWD, b.constData());
}

int rename(const QString& from, const QString& to, QString* why)
{
    noteUnstored = false;
    const int error = rename(from, to);
    if (error != 0 && why)
        *why = noteUnstored ? PendingMoves::unstored(error) : SystemError::describe(error);
    noteUnstored = false;
    return error;
}

int renameAt(int fromFolder, const char* from, int toFolder, const char* to)
{
    int error = EINVAL;
    if (!flagRefused.load(std::memory_order_relaxed)) {
        if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0)
            return 0;
        error = errno;
    }
    if (error == EEXIST)
        return whenTaken(fromFolder, from, toFolder, to);
    if (!flagRefusedBy(error))
        return error;
    // No flag on this file system.
    struct stat info{};
    if (::fstatat(fromFolder, from, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (S_ISDIR(info.st_mode))
        return renameOntoFolderClaim(fromFolder, from, toFolder, to, info);
    // A hard link never replaces either.
    error = link(fromFolder, from, toFolder, to);
    if (error == EEXIST)
        return whenTaken(fromFolder, from, toFolder, to);
    if (error == 0) {
        if (::unlinkat(fromFolder, from, 0) == 0)
            return 0;
        error = errno;
        ::unlinkat(toFolder, to, 0);
        return error;
    }
    if (!linksRefusedBy(error))
        return error;
    // No links either: the name is claimed first.
    return renameOntoClaim(fromFolder, from, toFolder, to);
}

bool isOnlyTheCase(const QString& from, const QString& to)
{
    const QByteArray a = QFile::encodeName(from), b = QFile::encodeName(to);
    struct stat there{};
    return ::fstatat(AT_FDCWD, b.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0
        && onlyTheCase(AT_FDCWD, a.constData(), AT_FDCWD, b.constData());
}

bool isHeld(int folder, const char* name, int fd)
{
    struct stat named{}, ours{};
    return fd >= 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &ours) == 0
        && (named.st_mode & S_IFMT) == (ours.st_mode & S_IFMT) && named.st_dev == ours.st_dev
        && named.st_ino == ours.st_ino;
}

int swap(int aFolder, const char* a, int bFolder, const char* b)
{
    if (swapRefused.load(std::memory_order_relaxed))
        return EINVAL; // as a file system without the swap answers
    return ::renameat2(aFolder, a, bFolder, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int link(int fromFolder, const char* from, int toFolder, const char* to)
{
    if (linkRefused.load(std::memory_order_relaxed))
        return EPERM; // as the kernel answers where the file system has no links
    return ::linkat(fromFolder, from, toFolder, to, 0) == 0 ? 0 : errno;
}

// What renameat2 answers where the file system lacks the flag.
bool flagRefusedBy(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

// What linkat answers where the file system has no hard links (EPERM from
// the kernel's FAT drivers and FUSE, EOPNOTSUPP from others), or where this
// file may not have one more (EMLINK): the steps without links remain.
bool linksRefusedBy(int error) { return error == EPERM || error == ENOTSUP || error == ENOSYS || error == EMLINK; }

void setFlagRefused(bool refused) { flagRefused.store(refused, std::memory_order_relaxed); }

void setLinksRefused(bool refused) { linkRefused.store(refused, std::memory_order_relaxed); }

void setSwapRefused(bool refused) { swapRefused.store(refused, std::memory_order_relaxed); }

void setCaseKept(bool kept) { caseKept.store(kept, std::memory_order_relaxed); }

} // namespace NoReplace
