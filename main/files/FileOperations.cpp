#include "files/FileOperations.h"

#include "platform/DesktopHook.h"
#include "platform/DiskSync.h"
#include "platform/FileIdentity.h"
#include "platform/FileName.h"
#include "platform/FolderNames.h"
#include "platform/NoReplace.h"
#include "platform/ReadFile.h"
#include "platform/SafeWrite.h"
#include "platform/SystemError.h"
#include "service/Engine.h"
#include "service/Library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace FileOperations {

namespace {

QByteArray local(const QString& path) { return QFile::encodeName(path); }

bool exists(const QString& path)
{
    struct stat info;
    return ::lstat(local(path).constData(), &info) == 0; // a dangling link counts
}

QString itemName(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    const QString name = QFileInfo(clean).fileName();
    return name.isEmpty() ? clean : name;
}

// A source that could not be opened, in ReadFile's words ("not a regular
// file", the system's).
SafeWrite::Outcome unopened(const ReadFile::Opened& source)
{
    SafeWrite::Outcome outcome;
    outcome.code = source.code() ? source.code() : EINVAL;
    outcome.error = source.error();
    return outcome;
}

// Copies the regular file open as `in` (described by `info`): its bytes,
// permissions and dates into the empty file open as `out` (both left open).
// 0 or the system's error number.
int copyBytes(int in, int out, const struct stat& info)
{
    int error = 0;
    bool plain = false; // copy_file_range refused: read and write instead
    while (!plain) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0)
            continue;
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
            plain = true;
            break;
        }
        error = errno;
        break;
    }
    if (plain && error == 0) {
        // Starts over from wherever copy_file_range stopped: both offsets moved alike.
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t got = ::read(in, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                error = errno;
                break;
            }
            if (got == 0)
                break;
            ssize_t at = 0;
            while (at < got && error == 0) {
                const ssize_t put = ::write(out, buffer.data() + at, size_t(got - at));
                if (put < 0 && errno != EINTR)
                    error = errno;
                else if (put > 0)
                    at += put;
            }
            if (error)
                break;
        }
    }
    if (error == 0) {
        ::fchmod(out, info.st_mode & 07777);
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::futimens(out, times);
    }
    return error;
}

// Copies the regular file `name` of the held folder `from` into a new file of
// that name in the held folder `to`, synced. A file that is no longer a
// regular file when opened (a pipe, a device) is left out. On failure the new
// file may be left for the caller to remove.
int copyFile(int from, int to, const char* name)
{
    const ReadFile::Opened source = ReadFile::openAt(from, name, ReadFile::Links::refuse);
    if (source.kind() == ReadFile::Result::Kind::notRegular)
        return 0; // no longer a regular file: left out
    if (!source.ok())
        return source.code() ? source.code() : EIO;
    const int out = ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
        return errno;
    int error = copyBytes(source.fd(), out, source.status());
    if (error == 0)
        error = DiskSync::file(out);
    if (::close(out) != 0 && error == 0 && errno != EINTR)
        error = errno;
    return error;
}

// Syncs the entries of the whole copied folder open as `folder` (the files in
// it are synced already), then gives it the permissions and dates of the
// folder it copies (`info`): 0 or the errno of a failed sync.
int finishFolder(int folder, const struct stat& info)
{
    if (const int error = DiskSync::folder(folder))
        return error;
    ::fchmod(folder, info.st_mode & 07777);
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ::futimens(folder, times);
    return 0;
}

// A name as a drive that folds names compares it: one form of its letters
// (composed), one letter case.
QString folded(const std::string& name)
{
    return QFile::decodeName(QByteArray::fromStdString(name)).normalized(QString::NormalizationForm_C).toCaseFolded();
}

// Which of the names made before `names[at]` in the copy held as `to` takes
// the place that name asks for: the one entry both lead to, or the one that
// reads the same without letter case (on a drive through FUSE each spelling
// may answer an inode of its own). Empty when none is found.
std::string takenBy(int to, const std::vector<std::string>& names, std::size_t at)
{
    struct stat taken {};
    const bool known = ::fstatat(to, names[at].c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0;
    const QString name = folded(names[at]);
    for (std::size_t i = 0; i < at; ++i) {
        struct stat made {};
        if (known && ::fstatat(to, names[i].c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 && made.st_dev == taken.st_dev
            && made.st_ino == taken.st_ino)
            return names[i];
        if (folded(names[i]) == name)
            return names[i];
    }
    return {};
}

// Copies what the held folder `from` holds into the held, empty folder `to`:
// links as links, folders with their content, regular files with their
// bytes; sockets, pipes and devices are left out. Every name is made and
// opened relative to the folders held, never by a path, so another process
// that renames or replaces a folder on the way changes nothing of where the
// copy goes. Each copied folder is synced once whole and then takes its
// permissions and dates (a read-only one is filled first). 0 or the errno.
// A name that is taken in the new folder was taken by another name of the
// same folder (the drive takes both for one: "a.txt" and "A.txt" where it
// ignores letter case): EEXIST, with the two in `clash` as paths inside the
// folder copied (`inside` leads to `from` there).
int copyTree(int from, int to, const std::string& inside, QString* clash)
{
    std::vector<std::string> names;
    if (const int error = FolderNames::of(from, names))
        return error;
    for (std::size_t at = 0; at < names.size(); ++at) {
        const char* name = names[at].c_str();
        // The errno of a failed making of `name` in `to`.
        const auto notMade = [&](int error) {
            if (error == EEXIST) {
                const std::string other = takenBy(to, names, at);
                const QString shown = QFile::decodeName(QByteArray::fromStdString(inside + names[at]));
                *clash = QStringLiteral("two names in it are one name on that drive: %1 and %2")
                             .arg(other.empty() ? QStringLiteral("another")
                                                : QFile::decodeName(QByteArray::fromStdString(inside + other)),
                                  shown);
            }
            return error;
        };
        struct stat info{};
        if (::fstatat(from, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return errno;
        if (S_ISLNK(info.st_mode)) {
            std::vector<char> link(size_t(info.st_size > 0 ? info.st_size : 4095) + 1);
            const ssize_t n = ::readlinkat(from, name, link.data(), link.size());
            if (n < 0)
                return errno;
            link[size_t(n)] = '\0';
            if (::symlinkat(link.data(), to, name) != 0)
                return notMade(errno);
        } else if (S_ISDIR(info.st_mode)) {
            if (::mkdirat(to, name, 0700) != 0)
                return notMade(errno);
            const int source = ::openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (source < 0)
                return errno;
            const int made = ::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (made < 0) {
                const int error = errno;
                ::close(source);
                return error;
            }
            int error = copyTree(source, made, inside + names[at] + '/', clash);
            if (error == 0)
                error = finishFolder(made, info);
            ::close(made);
            ::close(source);
            if (error != 0)
                return error;
        } else if (S_ISREG(info.st_mode)) {
            if (const int error = copyFile(from, to, name))
                return error == EEXIST ? notMade(error) : error;
        }
    }
    return 0;
}

// Copies one item to `destination` through a hidden temporary beside it:
// ok, or the first failure with its words (a copy that has its name but
// whose folder could not be synced says so). A folder that holds two names
// the drive takes for one fails with EEXIST, and `clash` says which.
SafeWrite::Outcome copyOne(const QString& source, const QString& destination, QString* clash)
{
    struct stat info{};
    const QByteArray from = local(source);
    // The dropped item itself: a link is followed.
    if (::stat(from.constData(), &info) != 0)
        return SafeWrite::Outcome::failed(errno);
    if (!S_ISDIR(info.st_mode)) {
        // Read through the descriptor of what it is when opened: a socket,
        // pipe or device is refused at once.
        const ReadFile::Opened in = ReadFile::open(source, ReadFile::Links::follow);
        if (!in.ok())
            return unopened(in);
        // Synced and moved onto a name nothing has taken; gone on failure.
        SafeWrite::Temporary file(destination, QStringLiteral("copying"));
        if (!file.isOpen())
            return file.outcome();
        if (const int error = copyBytes(in.fd(), file.fd(), in.status()))
            file.fail(error);
        return file.commit(SafeWrite::Place::keepExisting);
    }
    const int folder = ::open(from.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return SafeWrite::Outcome::failed(errno);
    // Made under a hidden name, filled through the folder held open, removed
    // whole when anything fails (its read-only folders too).
    SafeWrite::TemporaryFolder copy(destination, QStringLiteral("copying"));
    int error = copy.isOpen() ? copyTree(folder, copy.fd(), std::string(), clash) : copy.code();
    ::close(folder);
    // Every file and folder in it is on disk before the folder takes its
    // name; then the name itself.
    if (error == 0)
        error = finishFolder(copy.fd(), info);
    if (error == 0)
        error = copy.place();
    if (error != 0)
        return SafeWrite::Outcome::failed(error);
    if (const int unsynced = DiskSync::folder(local(QFileInfo(destination).path()).constData()))
        return SafeWrite::Outcome::placedUnsynced(unsynced);
    return {};
}

} // namespace

QString safeFolderName(const QString& typed) { return Engine::safeName(typed, QString()); }

QStringList warnedFolders()
{
    QStringList out{QDir::cleanPath(QDir::homePath())};
    for (QStandardPaths::StandardLocation place :
         {QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation, QStandardPaths::DownloadLocation,
          QStandardPaths::MoviesLocation, QStandardPaths::MusicLocation}) {
        const QString first = QStandardPaths::standardLocations(place).value(0);
        if (!first.isEmpty())
            out << QDir::cleanPath(first);
    }
    return out;
}

bool isWarned(const QUrl& folder)
{
    return folder.isLocalFile() && warnedFolders().contains(QDir::cleanPath(folder.toLocalFile()));
}

std::optional<QString> makeFolder(const QString& parent, const QString& name)
{
    // A typed name makes one plain folder here, never a path elsewhere or a hidden one.
    const std::optional<QString> path = FileName::inFolder(parent, name);
    if (!path)
        return QStringLiteral("\"%1\" %2.").arg(name, FileName::describe(FileName::fault(name)));
    if (::mkdir(local(*path).constData(), 0777) != 0)
        return SystemError::describe(errno);
    return std::nullopt;
}

QStringList moveInto(const QList<QUrl>& files, const QString& folder)
{
    QStringList problems;
    for (const QUrl& file : files) {
        const QString source = file.toLocalFile();
        const QString name = itemName(source);
        const QString destination = QDir(folder).filePath(name);
        if (exists(destination)) {
            problems << name + QStringLiteral(" is already in there");
            continue;
        }
        const int error = NoReplace::rename(source, destination);
        if (error == EEXIST)
            problems << name + QStringLiteral(" is already in there");
        else if (error != 0)
            problems << name + QStringLiteral(": ") + SystemError::describe(error);
    }
    return problems;
}

QList<QUrl> accepted(const QList<QUrl>& urls)
{
    QList<QUrl> out;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile())
            continue;
        if (QFileInfo(url.toLocalFile()).isDir() || Library::classify(url))
            out << url;
    }
    return out;
}

QStringList copyInto(const QList<QUrl>& items, const QString& folder, int* inPlace)
{
    QStringList problems;
    const QString shownFolder = QFileInfo(folder).canonicalFilePath();
    for (const QUrl& url : items) {
        const QString source = QDir::cleanPath(url.toLocalFile());
        const QString name = itemName(source);
        const QString destination = QDir::cleanPath(QDir(folder).filePath(name));
        if (destination == source)
            continue; // already here: a tile dropped on its own pane
        if (exists(destination)) {
            problems << name + QStringLiteral(" is already here");
            continue;
        }
        const QFileInfo info(source);
        if (info.isDir()) {
            // A folder that is the one shown or holds it would be copied into
            // itself, again and again, until the disk is full.
            const QString real = info.canonicalFilePath();
            if (!real.isEmpty() && !shownFolder.isEmpty()
                && (shownFolder == real || shownFolder.startsWith(real.endsWith(QLatin1Char('/')) ? real : real + QLatin1Char('/')))) {
                problems << name + QStringLiteral(": a folder cannot be copied into itself");
                continue;
            }
        }
        QString clash;
        const SafeWrite::Outcome copied = copyOne(source, destination, &clash);
        if (!clash.isEmpty())
            problems << name + QStringLiteral(": ") + clash;
        else if (copied.code == EEXIST)
            problems << name + QStringLiteral(" is already here");
        else if (!copied.ok())
            problems << name + QStringLiteral(": ") + copied.error;
        if (copied.placed && inPlace)
            ++*inPlace;
    }
    return problems;
}

QString shownLines(const QStringList& problems) { return problems.mid(0, 6).join(QLatin1Char('\n')); }

// ---- Trash ------------------------------------------------------------------

QString homeTrash()
{
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty() || !QDir::isAbsolutePath(data))
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(data + QStringLiteral("/Trash"));
}

namespace {

// Makes `path` a folder (its parents too) unless it is one: the system's
// words with the path when that cannot be done.
std::optional<QString> ensureFolder(const QString& path)
{
    struct stat info;
    if (::stat(local(path).constData(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return std::nullopt;
        return path + QStringLiteral(": ") + SystemError::describe(ENOTDIR);
    }
    if (errno != ENOENT)
        return path + QStringLiteral(": ") + SystemError::describe(errno);
    const QString parent = QFileInfo(path).absolutePath();
    if (parent != path)
        if (auto problem = ensureFolder(parent))
            return problem;
    if (::mkdir(local(path).constData(), 0700) != 0 && errno != EEXIST)
        return path + QStringLiteral(": ") + SystemError::describe(errno);
    if (::stat(local(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return path + QStringLiteral(": ") + SystemError::describe(ENOTDIR);
    return std::nullopt;
}

// Whether `path` lies inside `folder` (both clean and absolute).
bool isInside(const QString& path, const QString& folder)
{
    return path.startsWith(folder + QLatin1Char('/')) && path.size() > folder.size() + 1;
}

} // namespace

std::optional<QString> trashProblem()
{
    const QString trash = homeTrash();
    for (const QString& part : {trash, trash + QStringLiteral("/files"), trash + QStringLiteral("/info")})
        if (auto problem = ensureFolder(part))
            return problem;
    return std::nullopt;
}

namespace {

// The top folder of the mount `path` is reached through: the highest folder
// above it on the same device and the same mount. A folder bound at another
// place of the same disk (mount --bind) is a top of its own, as the
// desktop's trash takes it: the device number alone walks past it. Empty
// when `path` cannot be looked at.
QString topFolderOf(const QString& path)
{
    struct stat info;
    if (::lstat(local(path).constData(), &info) != 0)
        return QString();
    const dev_t device = info.st_dev;
    const quint64 mount = FileIdentity::mountAt(AT_FDCWD, local(path).constData());
    QString top = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    for (;;) {
        const QString parent = QFileInfo(top).absolutePath();
        if (parent == top || ::stat(local(parent).constData(), &info) != 0 || info.st_dev != device
            || FileIdentity::mountAt(AT_FDCWD, local(parent).constData()) != mount)
            return top;
        top = parent;
    }
}

// The trash folders a trash operation may make for `path` on the way up
// from it: "$dir/.Trash-$uid" and "$dir/.Trash/$uid" of every folder above
// it. Those that are not there yet are the ones it may make.
QStringList trashesAbove(const QString& path)
{
    QStringList out;
    const QString uid = QString::number(::getuid());
    QString dir = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    for (;;) {
        const QString parent = QFileInfo(dir).absolutePath();
        if (parent == dir)
            break;
        dir = parent;
        const QString base = dir == QStringLiteral("/") ? QString() : dir;
        out << base + QStringLiteral("/.Trash-") + uid << base + QStringLiteral("/.Trash/") + uid;
    }
    return out;
}

bool isThere(const QString& path)
{
    struct stat info;
    return ::lstat(local(path).constData(), &info) == 0;
}

// Removes the trash folder `trash` ("files", "info" and itself) when it was
// not there before the trash operation (`missingBefore`) and holds nothing
// now: a failed move leaves no empty trash behind. Only empty folders go.
void dropMadeTrash(const QString& trash, const QStringList& missingBefore)
{
    if (!missingBefore.contains(trash))
        return;
    for (const QString& part : {trash + QStringLiteral("/files"), trash + QStringLiteral("/info"),
                                trash + QStringLiteral("/expunged"), trash})
        ::rmdir(local(part).constData());
    // "$top/.Trash/$uid" leaves its shared ".Trash" to others.
}

// Whether `path` is a real folder (no link) of ours, on `device` when given.
bool ownFolder(const QString& path, const dev_t* device = nullptr)
{
    struct stat info;
    return ::lstat(local(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()
        && (!device || info.st_dev == *device);
}

// The trash folders a file on the file system whose top folder is `top` may
// go to, as the desktop's trash rules allow: the user's home trash, the
// shared "$top/.Trash/$uid" (only when ".Trash" is a real folder with the
// sticky bit) and "$top/.Trash-$uid".
QStringList trashesFor(const QString& top)
{
    QStringList trashes { homeTrash() };
    if (top.isEmpty())
        return trashes;
    struct stat info;
    if (::lstat(local(top).constData(), &info) != 0)
        return trashes;
    const dev_t device = info.st_dev;
    const QString uid = QString::number(::getuid());
    const QString base = top == QStringLiteral("/") ? QString() : top;
    const QString shared = base + QStringLiteral("/.Trash");
    if (::lstat(local(shared).constData(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)
        && info.st_dev == device && ownFolder(shared + QLatin1Char('/') + uid, &device))
        trashes << shared + QLatin1Char('/') + uid;
    if (ownFolder(base + QStringLiteral("/.Trash-") + uid, &device))
        trashes << base + QStringLiteral("/.Trash-") + uid;
    return trashes;
}

} // namespace

QStringList moveToTrash(const QList<QUrl>& files, std::optional<QString>* unusable)
{
    if (unusable)
        unusable->reset();
    if (auto problem = trashProblem()) {
        if (unusable)
            *unusable = problem;
        return {};
    }
    QStringList problems;
    for (const QUrl& file : files) {
        const QString path = QDir::cleanPath(QFileInfo(file.toLocalFile()).absoluteFilePath());
        const QString name = itemName(path);
        const QString top = topFolderOf(path); // looked at while the file is still there
        QStringList missingBefore;
        for (const QString& trash : trashesAbove(path))
            if (!isThere(trash))
                missingBefore << trash;
        QString where;
        if (!DesktopHook::trash(path, &where)) {
            for (const QString& trash : missingBefore)
                dropMadeTrash(trash, missingBefore);
            problems << name + QStringLiteral(" could not be moved to the Trash");
            continue;
        }
        if (where.isEmpty())
            continue; // a hook that does not say where
        where = QDir::cleanPath(QFileInfo(where).absoluteFilePath());
        bool inTrash = false;
        for (const QString& trash : trashesFor(top))
            inTrash = inTrash || isInside(where, trash + QStringLiteral("/files"));
        if (inTrash)
            continue;
        // Somewhere that is no trash of its file system: back where it was,
        // and the note the move left beside it goes too.
        if (NoReplace::rename(where, path) == 0) {
            const QFileInfo moved(where);
            const QString note = QDir::cleanPath(moved.absolutePath() + QStringLiteral("/../info/") + moved.fileName()
                                                 + QStringLiteral(".trashinfo"));
            ::unlink(local(note).constData());
            dropMadeTrash(QDir::cleanPath(moved.absolutePath() + QStringLiteral("/..")), missingBefore);
            problems << name + QStringLiteral(" could not be moved to the Trash");
        } else {
            problems << name + QStringLiteral(" was left in ") + QFileInfo(where).absolutePath();
        }
    }
    return problems;
}

} // namespace FileOperations
