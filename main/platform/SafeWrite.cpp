#include "platform/SafeWrite.h"
#include "platform/CloseSoon.h"
#include "platform/DiskSync.h"
#include "platform/FileIdentity.h"
#include "platform/FolderNames.h"
#include "platform/NoReplace.h"
#include "platform/PendingMoves.h"
#include "platform/Settings.h"
#include "platform/SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <utility>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

namespace SafeWrite {

namespace {

// The temporaries this process is writing now, by file name (the 16 random
// digits make a name unique). Another process's writer holds its lock instead.
std::mutex& liveLock()
{
    static std::mutex lock;
    return lock;
}

QSet<QString>& live()
{
    static QSet<QString> names;
    return names;
}

bool isLive(const QString& name)
{
    std::lock_guard locker(liveLock());
    return live().contains(name);
}

void setLive(const QString& name, bool on)
{
    std::lock_guard locker(liveLock());
    if (on)
        live().insert(name);
    else
        live().remove(name);
}

// The folder `path` held open: for reading where it may be read (so it can be
// synced), else only as a place to name files in. -1 with errno set.
int holdFolder(const QString& path)
{
    const QByteArray local = QFile::encodeName(path);
    const int fd = ::open(local.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES)
        return fd;
    return ::open(local.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Whether `name` in `folder` is an empty regular file (not a link, not a folder).
bool isEmptyFile(int folder, const char* name)
{
    struct stat there{};
    return ::fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode)
        && there.st_size == 0;
}

std::mutex& hookLock()
{
    static std::mutex lock;
    return lock;
}

std::function<void(const QString&)>& createdHook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}

std::function<void(const QString&)>& renamingHook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}

void runHook(std::function<void(const QString&)>& which, const QString& path)
{
    std::function<void(const QString&)> hook;
    {
        std::lock_guard locker(hookLock());
        hook = which;
    }
    if (hook)
        hook(path);
}

// Swaps the names `a` and `b` in `folder`: 0 or the errno.
int exchange(int folder, const char* a, const char* b) { return NoReplace::swap(folder, a, folder, b); }

// What had a target's name while a new file took it, kept until the new
// file is known to hold the name.
struct Kept {
    enum class How {
        nothing,  // the name was free
        swapped,  // the old file has the temporary's name now
        linked,   // the old file has a second name, `aside`, in the same folder
        replaced, // the old file is gone: the file system could neither swap
                  // nor give it a second name
    };
    How how = How::nothing;
    QByteArray aside;
    QString asidePath; // claimed, so sweep() leaves it
};

// Renames `from` onto `to` in the held `folder`, keeping what had the name
// `to` (see Kept), by the strongest step the file system offers: a swap with
// `from`; else a second name of its own for the old file (claimed beside
// `fromPath`) and then a rename over it; else (exFAT, FAT, SMB without Unix
// extensions: no swap, no links) a plain rename over it. That last one is as
// atomic there (the name holds the old file or the new one, never nothing),
// but should a racer's file have moved instead of ours, the old one cannot
// be put back: the look after the rename still fails the write (ESTALE).
// Where nothing has the name, the rename never replaces. A folder at the
// name is never replaced (EISDIR). 0 or the errno; after a failure nothing
// is kept and all is as it was.
QString keepAside(int folder, const char* name, const char* to, bool noted = false);

// `aside`, when given, is the second name (claimed) the old file is to get
// where the file system cannot swap: a name noted beforehand.
int replaceKeeping(int folder, const QString& fromPath, const char* from, const char* to, Kept& kept,
                   const QString& aside = {})
{
    kept = {};
    for (int attempt = 0; attempt < 3; ++attempt) {
        int error = exchange(folder, from, to);
        if (error == 0) {
            struct stat old{};
            if (::fstatat(folder, from, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(old.st_mode)) {
                // A folder never stays under a temporary's name, which the
                // sweep takes: noted, should it not go back.
                if (exchange(folder, from, to) != 0)
                    keepAside(folder, from, to);
                return EISDIR; // as rename would refuse
            }
            kept.how = Kept::How::swapped;
            return 0;
        }
        if (error != ENOENT && !NoReplace::flagRefusedBy(error))
            return error;
        struct stat there{};
        bool taken = false;
        if (error != ENOENT) {
            taken = ::fstatat(folder, to, &there, AT_SYMLINK_NOFOLLOW) == 0;
            if (!taken && errno != ENOENT)
                return errno;
        }
        if (taken) {
            // No swap on this file system.
            if (S_ISDIR(there.st_mode))
                return EISDIR;
            kept.asidePath = aside.isEmpty() ? claim(fromPath, QStringLiteral("previous")) : aside;
            kept.aside = QFile::encodeName(QFileInfo(kept.asidePath).fileName());
            error = NoReplace::link(folder, to, folder, kept.aside.constData());
            if (error == 0) {
                if (::renameat(folder, from, folder, to) == 0) {
                    kept.how = Kept::How::linked;
                    return 0;
                }
                error = errno;
                ::unlinkat(folder, kept.aside.constData(), 0);
                endClaim(kept.asidePath);
                kept = {};
                return error;
            }
            endClaim(kept.asidePath);
            kept = {};
            if (NoReplace::linksRefusedBy(error)) {
                // No links either.
                if (::renameat(folder, from, folder, to) != 0)
                    return errno;
                kept.how = Kept::How::replaced;
                return 0;
            }
            if (error != ENOENT)
                return error;
        }
        // Nothing has the name (or our temporary's is gone: the rename tells).
        error = NoReplace::renameAt(folder, from, folder, to);
        if (error != EEXIST)
            return error;
        // A name came meanwhile: it is kept as the old file would be.
    }
    return EEXIST;
}

// The old file could not go back to its name `to` and stays under `name` in
// `folder`, its only name now: kept from the sweep, in this run (claimed)
// and in later ones (noted, PendingMoves, which tells it at each start until
// it is put back; `noted` when a note made before the write names it
// already), and told by the caller. Answers `name`.
QString keepAside(int folder, const char* name, const char* to, bool noted)
{
    const QString kept = QFile::decodeName(name);
    setLive(kept, true);
    if (noted)
        return kept;
    const QString target = NoReplace::pathOf(folder, to);
    int unnoted = 0; // unnoted, it is still kept for as long as this process runs
    const QString note = PendingMoves::begin(NoReplace::pathOf(folder, name), target, target, unnoted);
    Q_UNUSED(note); // kept until the start that puts it back
    return kept;
}

// What a write's words add when the old file could not be put back.
QString keptAsideWords(const QString& target, const QString& kept, bool newInPlace)
{
    return newInPlace ? QStringLiteral(" (the new %1 is in place: the old one could not be put back and is kept as %2)")
                            .arg(QFileInfo(target).fileName(), kept)
                      : QStringLiteral(" (the old %1 could not be put back and is kept as %2)")
                            .arg(QFileInfo(target).fileName(), kept);
}

// Takes back what a rename onto `to` did: the old file kept goes back to its
// name; where the name was free, what is there now goes back to `from` (or,
// should `from` be taken meanwhile, loses the name `to`: a name only).
// Answers the name the old file stays under when it could not go back
// (keepAside()), else nothing.
QString putBack(int folder, const char* from, const char* to, Kept& kept, bool noted = false)
{
    QString left;
    switch (kept.how) {
    case Kept::How::swapped:
        if (exchange(folder, from, to) != 0)
            left = keepAside(folder, from, to, noted);
        break;
    case Kept::How::linked:
        // Should this fail, the old file keeps its second name rather than none.
        if (::renameat(folder, kept.aside.constData(), folder, to) != 0)
            left = keepAside(folder, kept.aside.constData(), to, noted);
        else
            endClaim(kept.asidePath);
        break;
    case Kept::How::nothing:
    case Kept::How::replaced: // the old file is gone: the name goes with what took it
        if (NoReplace::renameAt(folder, to, folder, from) != 0)
            ::unlinkat(folder, to, 0);
        break;
    }
    kept = {};
    return left;
}

// Lets the old file go once the new one holds the name.
void letGo(int folder, const char* from, Kept& kept)
{
    switch (kept.how) {
    case Kept::How::swapped:
        ::unlinkat(folder, from, 0);
        break;
    case Kept::How::linked:
        ::unlinkat(folder, kept.aside.constData(), 0);
        endClaim(kept.asidePath);
        break;
    case Kept::How::nothing:
    case Kept::How::replaced:
        break;
    }
    kept = {};
}

struct Renamed {
    int error = 0;       // 0 or the errno of the failure
    bool placed = false; // the file has its name (a failure then is the folder's sync)
    QString keptAs;      // the name the old file stays under when it could not be put back
};

// Renames the finished temporary `from` (at `fromPath`), open as `fd`, onto
// `to`, both in the held `folder`, then checks that `to` holds that very
// file; syncs the folder (or leaves that to the caller). The check fails (ESTALE)
// when a name swapped in at `from` in the moment before the rename is what
// moved: the target is then put back as it was (replaceKeeping, putBack).
Renamed renameInto(int folder, const QString& fromPath, const QByteArray& from, const QByteArray& to, int fd,
                   Place place, FolderSync sync = FolderSync::now)
{
    runHook(renamingHook(), fromPath);
    Kept kept;
    int error = 0;
    if (place == Place::replace || (place == Place::replaceEmpty && isEmptyFile(folder, to.constData())))
        error = replaceKeeping(folder, fromPath, from.constData(), to.constData(), kept);
    else
        error = NoReplace::renameAt(folder, from.constData(), folder, to.constData());
    if (error != 0)
        return { error, false, {} };
    if (!NoReplace::isHeld(folder, to.constData(), fd))
        return { ESTALE, false, putBack(folder, from.constData(), to.constData(), kept) };
    letGo(folder, from.constData(), kept);
    if (sync == FolderSync::now)
        error = DiskSync::folder(folder);
    return { error, true, {} };
}

// The one mount of one file system a removal stays on.
struct Disk {
    dev_t device = 0;
    quint64 mount = 0;
};

// Removes `name` in `folder` with all it holds: a link goes as a name, never
// followed, and nothing on another disk than `disk` is entered: no other
// file system, and no other mount of this one (a folder mounted in the tree
// from elsewhere on the same disk). Folders of our own get their owner's
// rights back first, so a read-only one can be emptied. 0 or the errno of
// the first thing that stayed.
int removeTree(int folder, const char* name, const Disk& disk)
{
    struct stat st{};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(folder, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    if (st.st_dev != disk.device || FileIdentity::mountAt(folder, name) != disk.mount)
        return EXDEV;
    const bool own = st.st_uid == ::geteuid();
    int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES && own) {
        // Not even readable: its rights back by name (never through a link).
        ::fchmodat(folder, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
        fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return errno;
    struct stat held{};
    if (::fstat(fd, &held) != 0 || !S_ISDIR(held.st_mode) || held.st_dev != disk.device || FileIdentity::mountAt(fd, "") != disk.mount) {
        ::close(fd);
        return EXDEV;
    }
    if ((held.st_mode & S_IRWXU) != S_IRWXU && held.st_uid == ::geteuid())
        ::fchmod(fd, (held.st_mode & 07777) | S_IRWXU);
    std::vector<std::string> names;
    int error = FolderNames::of(fd, names);
    for (const std::string& entry : names)
        if (const int stayed = removeTree(fd, entry.c_str(), disk); stayed != 0 && error == 0)
            error = stayed;
    ::close(fd);
    if (::unlinkat(folder, name, AT_REMOVEDIR) != 0 && error == 0)
        error = errno;
    return error;
}

// The key our temporaries' names are marked with: random, made once for the
// user and kept in the settings, so a leftover of an earlier run (killed,
// or cut off by a crash) is still known as ours. Whether it is on the disk
// is kept too (storeMarkKey()).
std::atomic<bool> markKeyStored { false };

const QByteArray& markKey()
{
    static const QByteArray key = [] {
        const QString stored = Settings::string(QStringLiteral("temporaryMarkKey"));
        QByteArray bytes = QByteArray::fromHex(stored.toLatin1());
        if (bytes.size() == 32) {
            markKeyStored = true;
        } else {
            bytes.resize(32);
            QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 8);
            markKeyStored = Settings::store(QStringLiteral("temporaryMarkKey"), QString::fromLatin1(bytes.toHex())) == 0;
        }
        return bytes;
    }();
    return key;
}

// The mark of a temporary's name: 8 hex digits of a keyed hash of its 8
// random ones and its purpose.
QString mark(QStringView random, QStringView purpose)
{
    QMessageAuthenticationCode code(QCryptographicHash::Sha256, markKey());
    code.addData(random.toLatin1());
    code.addData(".");
    code.addData(purpose.toUtf8());
    return QString::fromLatin1(code.result().left(4).toHex());
}

// A fresh name of our pattern: ".veloran-" 8 random hex digits, their mark
// (8 more), "." and the purpose.
QString freshName(const QString& purpose)
{
    const QString random = QStringLiteral("%1").arg(QRandomGenerator::global()->generate(), 8, 16, QChar('0'));
    return QStringLiteral(".veloran-%1%2.%3").arg(random, mark(random, purpose), purpose);
}

} // namespace

Outcome Outcome::failed(int code) { return { code, SystemError::describe(code) }; }

// A file that has its name in a folder whose sync then failed: the write is
// not told as done (a crash before the folder's own write-back may lose the
// new name), and the words say that the new file is there all the same.
Outcome Outcome::placedUnsynced(int code, bool both)
{
    return { code,
             SystemError::describe(code)
                 + (both ? QStringLiteral(" (the files are in place, but their folder could not be synced)")
                         : QStringLiteral(" (the file is in place, but its folder could not be synced)")),
             true };
}

int storeMarkKey()
{
    const QByteArray& key = markKey();
    if (markKeyStored)
        return 0;
    static std::mutex storing;
    std::lock_guard locker(storing);
    if (markKeyStored)
        return 0;
    const int error = Settings::store(QStringLiteral("temporaryMarkKey"), QString::fromLatin1(key.toHex()));
    markKeyStored = error == 0;
    return error;
}

QString keyedMark(const QString& text)
{
    QMessageAuthenticationCode code(QCryptographicHash::Sha256, markKey());
    code.addData("note.");
    code.addData(text.toUtf8());
    return QString::fromLatin1(code.result().left(16).toHex());
}

bool isTemporaryName(const QString& fileName)
{
    static const QRegularExpression pattern(QStringLiteral("^\\.veloran-([0-9a-f]{8})([0-9a-f]{8})\\.([a-z]+)$"));
    const QRegularExpressionMatch match = pattern.match(fileName);
    return match.hasMatch() && match.capturedView(2) == mark(match.capturedView(1), match.capturedView(3));
}

// ---- Temporary -----------------------------------------------------------

Temporary::Temporary(const QString& target, const QString& purpose)
    : m_target(target)
{
    const QFileInfo info(target);
    m_localTarget = QFile::encodeName(info.fileName());
    m_folder = holdFolder(info.absolutePath());
    if (m_folder < 0) {
        m_outcome = Outcome::failed(errno);
        return;
    }
    // A regular file at the target lends the new one its bits from the
    // start (the umask can only take bits away, and fchmod sets them
    // exactly); otherwise the usual bits the umask leaves.
    struct stat old{};
    const bool replacing
        = ::fstatat(m_folder, m_localTarget.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    const mode_t mode = replacing ? (old.st_mode & 0777) : 0666;
    for (int attempt = 0; attempt < 8; ++attempt) {
        m_name = freshName(purpose);
        m_localName = QFile::encodeName(m_name);
        m_path = QDir(info.absolutePath()).filePath(m_name);
        setLive(m_name, true);
        // Plain system calls, so a failure keeps the system's own words.
        m_fd = ::openat(m_folder, m_localName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_EX | LOCK_NB);
            if (replacing)
                ::fchmod(m_fd, old.st_mode & 07777);
            m_outcome = {};
            runHook(createdHook(), m_path);
            return;
        }
        const int err = errno;
        setLive(m_name, false);
        m_outcome = Outcome::failed(err);
        // A name taken by chance (or planted) is passed over.
        if (err != EEXIST)
            break;
    }
    m_path.clear();
    m_name.clear();
}

Temporary::~Temporary()
{
    discard();
    if (m_folder >= 0)
        ::close(m_folder);
}

qint64 Temporary::size() const
{
    struct stat st{};
    return m_fd >= 0 && ::fstat(m_fd, &st) == 0 ? qint64(st.st_size) : -1;
}

bool Temporary::write(const char* data, qint64 size)
{
    if (m_fd < 0 || !m_outcome.ok())
        return false;
    while (size > 0) {
        const ssize_t written = ::write(m_fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
            return false;
        }
        if (written == 0) {
            fail(ENOSPC);
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

void Temporary::fail(int code)
{
    if (m_outcome.ok())
        m_outcome = Outcome::failed(code ? code : EIO);
}

Outcome Temporary::commit(Place place, FolderSync folder)
{
    return sync(place).ok() ? this->place(place, folder) : m_outcome;
}

Outcome Temporary::sync(Place place)
{
    if (m_fd < 0) {
        if (m_outcome.ok())
            m_outcome = Outcome::failed(EBADF);
        return m_outcome;
    }
    if (!m_outcome.ok()) {
        discard();
        return m_outcome;
    }
    if (place == Place::replace) {
        // The new file keeps the permissions of the regular file it replaces;
        // a folder at the name could only make the rename fail, so the
        // write fails here already, before its caller acts on it.
        struct stat old{};
        if (::fstatat(m_folder, m_localTarget.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(old.st_mode)) {
                ::fchmod(m_fd, old.st_mode & 07777);
            } else if (S_ISDIR(old.st_mode)) {
                fail(EISDIR);
                discard();
                return m_outcome;
            }
        }
    }
    if (const int err = DiskSync::file(m_fd)) {
        fail(err);
        discard();
        return m_outcome;
    }
    // Close our descriptor with its error checked (network file systems
    // report late write failures here), but keep the lock through a
    // duplicate until the file has its final name.
    const int keep = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) {
        fail(errno);
        discard();
        return m_outcome;
    }
    const int closed = ::close(m_fd);
    const int closeError = errno;
    m_fd = keep;
    if (closed != 0 && closeError != EINTR) {
        fail(closeError);
        discard();
        return m_outcome;
    }
    m_synced = true;
    return m_outcome;
}

int Temporary::rename(Place place, FolderSync folder, bool& placed, QString& keptAs)
{
    placed = false;
    keptAs.clear();
    // What has our name now is what the rename moves: never a file someone
    // put there in place of ours.
    if (!NoReplace::isHeld(m_folder, m_localName.constData(), m_fd))
        return ESTALE;
    const Renamed renamed = renameInto(m_folder, m_path, m_localName, m_localTarget, m_fd, place, folder);
    placed = renamed.placed;
    keptAs = renamed.keptAs;
    return renamed.error;
}

Outcome Temporary::place(Place place, FolderSync folder)
{
    // A file takes its name only after its sync (whose failure is kept in
    // m_outcome as well).
    if ((!m_synced || !m_outcome.ok()) && !sync(place).ok())
        return m_outcome;
    if (m_fd < 0 || !m_outcome.ok())
        return m_outcome;
    bool placed = false;
    QString keptAs;
    if (const int error = rename(place, folder, placed, keptAs); error != 0 && !placed) {
        fail(error);
        if (!keptAs.isEmpty()) {
            m_outcome.error += keptAsideWords(m_target, keptAs, false);
            keepOld(keptAs);
        }
        discard();
        return m_outcome;
    } else if (error != 0) {
        m_outcome = Outcome::placedUnsynced(error);
    }
    m_path.clear(); // nothing left to remove
    release();
    return m_outcome;
}

void Temporary::keepOld(const QString& keptAs)
{
    // Swapped in and not back: our temporary's name holds the old file now,
    // and stays (claimed by keepAside()).
    if (keptAs == m_name) {
        m_path.clear();
        m_name.clear();
    }
}

void Temporary::discard()
{
    // The temporary's name: ours, or a name someone put there in its place,
    // which only names a file (removing it touches no bytes of it).
    if (!m_path.isEmpty())
        ::unlinkat(m_folder, m_localName.constData(), 0);
    m_path.clear();
    // The name is gone at once; the file's blocks are freed as our last
    // descriptor closes, which for a large temporary given up takes long
    // enough to hold up a stop: that close runs on a thread of its own.
    if (m_fd >= 0) {
        CloseSoon::close(m_fd);
        m_fd = -1;
    }
    release();
}

void Temporary::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_name.isEmpty())
        setLive(m_name, false);
    m_name.clear();
}

// ---- Two together -------------------------------------------------------------

Outcome commitTogether(Temporary& first, Temporary& second)
{
    Outcome outcome = first.sync(Place::replace);
    if (outcome.ok())
        outcome = second.sync(Place::replace);
    if (!outcome.ok()) {
        first.discard();
        second.discard();
        return outcome;
    }
    auto failBoth = [&](Temporary& which, int error) {
        which.fail(error);
        const Outcome failed = which.outcome();
        first.discard();
        second.discard();
        return failed;
    };
    // What has our names now is what the renames move: never a file someone
    // put there in place of ours.
    for (Temporary* t : { &first, &second })
        if (!NoReplace::isHeld(t->m_folder, t->m_localName.constData(), t->m_fd))
            return failBoth(*t, ESTALE);
    const int folder = first.m_folder;
    const char* from = first.m_localName.constData();
    const char* to = first.m_localTarget.constData();
    struct stat there{};
    if (::fstatat(folder, to, &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode))
        return failBoth(first, EISDIR);
    // The pair is noted, on the disk, before anything takes a name: a crash
    // between the two renames has the next start finish it, and an old file
    // that cannot go back to its name is kept by this note (no later write
    // to the settings is needed for it). Nothing starts without it.
    const QString aside = claim(first.path(), QStringLiteral("previous"));
    int unnoted = 0;
    const QString note = PendingMoves::together(
        { first.path(), first.m_target, aside, second.path(), second.m_target, first.m_fd, second.m_fd }, unnoted);
    if (note.isEmpty()) {
        // The words name the settings folder that refused.
        endClaim(aside);
        Outcome told = failBoth(first, unnoted);
        told.error = QFileInfo(Settings::fileName()).path() + QStringLiteral(": ") + told.error;
        return told;
    }
    runHook(renamingHook(), first.path());
    // The file `first` replaces is kept while `second` takes its name.
    Kept kept;
    int error = replaceKeeping(folder, first.path(), from, to, kept, aside);
    if (kept.how != Kept::How::linked)
        endClaim(aside);
    // After the rename the target must hold the file we wrote; a name
    // swapped in at the temporary's in the moment before is what moved.
    // (Another file holds the target then: an old file that cannot go back
    // is noted as a move of its own, which the pair's note is not.)
    if (error == 0 && !NoReplace::isHeld(folder, to, first.m_fd)) {
        if (const QString left = putBack(folder, from, to, kept); !left.isEmpty())
            first.keepOld(left);
        error = ESTALE;
    }
    if (error) {
        PendingMoves::done(note);
        return failBoth(first, error);
    }
    // Its folder is synced below, with `first`'s.
    outcome = second.place(Place::replace, FolderSync::byCaller);
    QString left;
    if (outcome.ok()) {
        letGo(folder, from, kept);
    } else if (kept.how == Kept::How::replaced) {
        // The old file is gone already (no swap, no second name on this
        // drive): taking the new one away would leave neither. It stays.
        outcome.error += QStringLiteral(" (the new %1 is in place: this drive could not keep the old one to put back)")
                             .arg(QFileInfo(first.m_target).fileName());
    } else if (kept.how != Kept::How::nothing || NoReplace::isHeld(folder, to, first.m_fd)) {
        // Only what this call put at the target is taken away again.
        left = putBack(folder, from, to, kept, true);
        if (!left.isEmpty()) {
            outcome.error += keptAsideWords(first.m_target, left, true);
            first.keepOld(left);
        }
    }
    // The old file kept under a hidden name stays noted (the pair's note
    // tells it at each start until it is put back); else the pair is done.
    if (left.isEmpty())
        PendingMoves::done(note);
    // The temporary now holds our new file (put back), nothing at all, or
    // the old file that could not go back (kept, not removed).
    first.discard();
    int synced = DiskSync::folder(folder);
    struct stat one{}, other{};
    if (::fstat(folder, &one) == 0 && ::fstat(second.m_folder, &other) == 0
        && (one.st_dev != other.st_dev || one.st_ino != other.st_ino)) {
        if (const int error2 = DiskSync::folder(second.m_folder); synced == 0)
            synced = error2;
    }
    if (outcome.ok() && synced != 0)
        outcome = Outcome::placedUnsynced(synced, true);
    return outcome;
}

Outcome syncFolder(const QString& folder)
{
    const int fd = holdFolder(folder);
    if (fd < 0)
        return Outcome::failed(errno);
    const int error = DiskSync::folder(fd);
    ::close(fd);
    return error ? Outcome::failed(error) : Outcome{};
}

void setCreatedHook(std::function<void(const QString& path)> hook)
{
    std::lock_guard locker(hookLock());
    createdHook() = std::move(hook);
}

void setRenamingHook(std::function<void(const QString& path)> hook)
{
    std::lock_guard locker(hookLock());
    renamingHook() = std::move(hook);
}


// ---- Placer -----------------------------------------------------------------

struct Placer::Entry {
    std::unique_ptr<Temporary> temp;
    Place place;
    FolderSync folder;
    bool synced = false; // its sync is over (outcome holds a failure of it)
    Outcome outcome;
};

Placer::Placer(int depth, int syncThreads, BeforeSync beforeSync)
    : m_depth(std::max(1, depth))
    , m_beforeSync(std::move(beforeSync))
{
    for (int i = 0; i < std::max(1, syncThreads); ++i)
        m_threads.emplace_back([this] { work(); });
}

Placer::~Placer()
{
    {
        std::unique_lock lock(m_lock);
        m_placedSome.wait(lock, [&] { return m_placed == m_added; });
        m_stopping = true;
    }
    m_work.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

Placer::Entry& Placer::at(std::uint64_t ticket) { return *m_entries[std::size_t(ticket - m_taken)]; }

void Placer::add(std::unique_ptr<Temporary> temp, Place place, FolderSync folder)
{
    auto entry = std::make_unique<Entry>();
    entry->temp = std::move(temp);
    entry->place = place;
    entry->folder = folder;
    {
        std::unique_lock lock(m_lock);
        m_placedSome.wait(lock, [&] { return m_added - m_placed < std::uint64_t(m_depth); });
        m_entries.push_back(std::move(entry));
        ++m_added;
    }
    m_work.notify_one();
}

std::optional<Outcome> Placer::next(bool wait)
{
    std::unique_lock lock(m_lock);
    if (m_taken == m_added)
        return std::nullopt;
    if (wait)
        m_placedSome.wait(lock, [&] { return m_placed > m_taken; });
    else if (m_placed == m_taken)
        return std::nullopt;
    const Outcome outcome = m_entries.front()->outcome;
    m_entries.pop_front();
    ++m_taken;
    return outcome;
}

int Placer::size() const
{
    std::lock_guard lock(m_lock);
    return int(m_added - m_taken);
}

void Placer::work()
{
    std::unique_lock lock(m_lock);
    for (;;) {
        m_work.wait(lock, [&] { return m_stopping || m_synced < m_added; });
        if (m_synced == m_added)
            return; // stopping, nothing left
        Entry& entry = at(m_synced++); // stays put: only placed entries leave
        lock.unlock();
        const int refused = m_beforeSync ? m_beforeSync(entry.temp->target()) : 0;
        if (refused != 0)
            entry.temp->fail(refused);
        const Outcome synced = entry.temp->sync(entry.place);
        lock.lock();
        entry.outcome = synced;
        entry.synced = true;
        // Whoever finds the oldest unplaced file synced renames it, and the
        // ones after it that are synced too; one thread at a time, so names
        // appear in the order the files came.
        while (!m_placing && m_placed < m_added && at(m_placed).synced) {
            Entry& next = at(m_placed);
            m_placing = true;
            lock.unlock();
            if (next.outcome.ok())
                next.outcome = next.temp->place(next.place, next.folder);
            next.temp.reset();
            lock.lock();
            ++m_placed;
            m_placing = false;
            m_placedSome.notify_all();
        }
    }
}

// ---- Whole files ----------------------------------------------------------

Outcome write(const QString& target, const QByteArray& bytes, Place place, const QString& purpose)
{
    Temporary temp(target, purpose);
    if (!temp.isOpen())
        return temp.outcome();
    temp.write(bytes);
    return temp.commit(place);
}

// ---- Files another writer makes ---------------------------------------------

QString claim(const QString& target, const QString& purpose)
{
    const QString name = freshName(purpose);
    setLive(name, true);
    return QDir(QFileInfo(target).absolutePath()).filePath(name);
}

Outcome place(const QString& temporary, const QString& target, Place place)
{
    const QByteArray name = QFile::encodeName(QFileInfo(temporary).fileName());
    const QByteArray targetName = QFile::encodeName(QFileInfo(target).fileName());
    int error = 0;
    bool placed = false;
    QString keptAs;
    const int folder = holdFolder(QFileInfo(target).absolutePath());
    int fd = -1;
    struct stat st{};
    if (folder < 0)
        error = errno;
    else if ((fd = ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) < 0)
        error = errno;
    else if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        error = ESTALE; // not a file made for the claim: another name of some file was put there
    else
        error = DiskSync::file(fd);
    // Renamed only while the name still holds the file just looked at, and
    // the target must hold it after.
    if (error == 0 && !NoReplace::isHeld(folder, name.constData(), fd))
        error = ESTALE;
    if (error == 0) {
        const Renamed renamed = renameInto(folder, temporary, name, targetName, fd, place);
        error = renamed.error;
        placed = renamed.placed;
        keptAs = renamed.keptAs;
    }
    // Swapped in and not back, the claimed name holds the old file now.
    const bool oldAtClaim = keptAs == QFile::decodeName(name);
    if (fd >= 0)
        ::close(fd);
    if (error != 0 && !placed && !oldAtClaim)
        ::unlinkat(folder >= 0 ? folder : AT_FDCWD, folder >= 0 ? name.constData() : QFile::encodeName(temporary).constData(), 0);
    if (folder >= 0)
        ::close(folder);
    if (!oldAtClaim)
        setLive(QFileInfo(temporary).fileName(), false);
    if (error == 0)
        return {};
    Outcome outcome = placed ? Outcome::placedUnsynced(error) : Outcome::failed(error);
    if (!keptAs.isEmpty())
        outcome.error += keptAsideWords(target, keptAs, false);
    return outcome;
}

void endClaim(const QString& temporary) { setLive(QFileInfo(temporary).fileName(), false); }

void release(const QString& temporary)
{
    ::unlink(QFile::encodeName(temporary).constData());
    setLive(QFileInfo(temporary).fileName(), false);
}

// ---- A whole tree ----------------------------------------------------------

TemporaryFolder::TemporaryFolder(const QString& target, const QString& purpose)
{
    const QFileInfo info(target);
    m_localTarget = QFile::encodeName(info.fileName());
    m_folder = holdFolder(info.absolutePath());
    if (m_folder < 0) {
        m_code = errno;
        return;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString name = freshName(purpose);
        m_localName = QFile::encodeName(name);
        setLive(name, true);
        if (::mkdirat(m_folder, m_localName.constData(), S_IRWXU) == 0) {
            m_fd = ::openat(m_folder, m_localName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (m_fd >= 0) {
                // Where folders take no lock (some network file systems),
                // sweep() leaves every folder alone.
                ::flock(m_fd, LOCK_EX | LOCK_NB);
                m_path = QDir(info.absolutePath()).filePath(name);
                m_code = 0;
                runHook(createdHook(), m_path);
                return;
            }
            m_code = errno;
            ::unlinkat(m_folder, m_localName.constData(), AT_REMOVEDIR);
            setLive(name, false);
            break;
        }
        m_code = errno;
        setLive(name, false);
        if (m_code != EEXIST) // a name taken by chance (or planted) is passed over
            break;
    }
    m_localName.clear();
}

TemporaryFolder::~TemporaryFolder()
{
    discard();
    if (m_folder >= 0)
        ::close(m_folder);
}

int TemporaryFolder::place()
{
    if (m_fd < 0)
        return m_code ? m_code : EBADF;
    // What has the hidden name now is what the rename moves: never a folder
    // (or a link) someone put there in place of ours.
    if (!NoReplace::isHeld(m_folder, m_localName.constData(), m_fd))
        return ESTALE;
    runHook(renamingHook(), m_path);
    const int error = NoReplace::renameAt(m_folder, m_localName.constData(), m_folder, m_localTarget.constData());
    if (error != 0)
        return error;
    if (!NoReplace::isHeld(m_folder, m_localTarget.constData(), m_fd)) {
        // A name swapped in at the hidden one in the moment before moved:
        // it goes back there (a name only; what it names is never entered).
        if (NoReplace::renameAt(m_folder, m_localTarget.constData(), m_folder, m_localName.constData()) != 0) {
            // It keeps the target's name then: it is not ours to remove,
            // and the failure is ESTALE either way.
        }
        return ESTALE;
    }
    release();
    return 0;
}

void TemporaryFolder::discard()
{
    if (m_fd < 0)
        return;
    struct stat st{};
    if (::fstat(m_fd, &st) == 0 && NoReplace::isHeld(m_folder, m_localName.constData(), m_fd))
        removeTree(m_folder, m_localName.constData(), { st.st_dev, FileIdentity::mountAt(m_folder, "") });
    release();
}

void TemporaryFolder::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_localName.isEmpty())
        setLive(QFile::decodeName(m_localName), false);
    m_localName.clear();
}

// ---- Leftovers --------------------------------------------------------------

int sweep(const QString& folder)
{
    int removed = 0;
    if (folder.isEmpty())
        return removed; // no folder (QDir would take the working one)
    const QDir dir(folder);
    // A name a noted move keeps (an old file that could not be put back)
    // holds a user's file: never ours to take.
    std::optional<std::set<std::pair<dev_t, ino_t>>> noted;
    auto isNoted = [&](const struct stat& st) {
        if (!noted) {
            noted.emplace();
            for (const QString& path : PendingMoves::hiddenPaths()) {
                struct stat there{};
                if (::lstat(QFile::encodeName(path).constData(), &there) == 0)
                    noted->insert({ there.st_dev, there.st_ino });
            }
        }
        return noted->count({ st.st_dev, st.st_ino }) > 0;
    };
    const QStringList names
        = dir.entryList({ QStringLiteral(".veloran-*") }, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString& name : names) {
        // A rename's hidden step holds the only name of a user's file.
        if (!isTemporaryName(name) || isLive(name) || name.endsWith(QLatin1String(".rename")))
            continue;
        const QByteArray local = QFile::encodeName(dir.filePath(name));
        const int fd = ::open(local.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st{};
        // A writer of another process keeps its file locked.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !isNoted(st) && ::flock(fd, LOCK_EX | LOCK_NB) == 0
            && ::unlink(local.constData()) == 0)
            ++removed;
        ::close(fd);
    }
    // Folders a TemporaryFolder left (a copy cut short by a crash). A writer
    // of another process holds its folder's lock from the folder's making on,
    // so a folder whose lock is taken here is nobody's; where a folder takes
    // no lock at all, it may be another process's copy under way and stays.
    const QStringList folders = dir.entryList({ QStringLiteral(".veloran-*") },
                                              QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoSymLinks
                                                  | QDir::NoDotAndDotDot);
    if (folders.isEmpty())
        return removed;
    const int held = holdFolder(folder);
    if (held < 0)
        return removed;
    // The removal stays on the mount the folder is on: a leftover that is a
    // mount point, or a folder mounted inside one, is never entered.
    const quint64 mount = FileIdentity::mountAt(held, "");
    for (const QString& name : folders) {
        if (!isTemporaryName(name) || isLive(name))
            continue;
        const QByteArray local = QFile::encodeName(name);
        const int fd = ::openat(held, local.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && !isNoted(st) && ::flock(fd, LOCK_EX | LOCK_NB) == 0
            && NoReplace::isHeld(held, local.constData(), fd)
            && removeTree(held, local.constData(), { st.st_dev, mount }) == 0)
            ++removed;
        ::close(fd);
    }
    ::close(held);
    return removed;
}

} // namespace SafeWrite
