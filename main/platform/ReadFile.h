#pragma once
// Reading back a file that lies in a folder the app works in: a record or a
// list the app keeps there, a marker, a sidecar, a list the user edits, and
// every file of the user's a reader opens (a track, its artwork, a dropped
// file). Such a name may hold whatever another process put there: a pipe or
// a device would hold the reader for good (and no stop could end it), a link
// would lead it anywhere. So the file is opened without waiting and without
// following a link at its own name (unless asked), and only a regular file
// is taken. Links in the folders above the name are followed as usual (a
// save folder may well be reached through one). Any thread.
#include <QByteArray>
#include <QString>

#include <sys/stat.h>

namespace ReadFile {

struct Result {
    enum class Kind {
        read,       // `bytes` is the whole file (open(): the file is open)
        missing,    // nothing has that name
        notRegular, // a link, a folder, a pipe, a device or a socket
        tooLarge,   // a regular file larger than the caller takes
        failed,     // the system refused (see `code`)
    };
    Kind kind = Kind::failed;
    QByteArray bytes;
    int code = 0; // the errno of a failure to open or read; EISDIR for a folder

    bool ok() const { return kind == Kind::read; }
    // Why it was not read: describe(kind, code).
    QString error() const;
};

// The one wording of why a file was not opened or read, for a log line or
// the user: "not a regular file" (a pipe, a socket, a device, a link
// refused), "Is a directory" for a folder, "too large to be read", or the
// system's own words. Empty for `read`.
QString describe(Result::Kind kind, int code);

// Whether a link at the file's own name is followed.
enum class Links {
    refuse, // the app's own records, lists and markers: a link there is not ours
    follow, // a track's own files (audio, lyrics, artwork), which a folder may
            // hold as links to files elsewhere; what the link leads to must
            // still be a regular file, opened without waiting
};

// A regular file held open for reading. What every reader of a file in the
// user's folders reads through (the media decoders, pictures, a dropped
// file's copy, the tag writer), by this descriptor and never by the name
// again, so whatever takes the name meanwhile is never read. Closed when it
// goes; move-only.
class Opened {
public:
    Opened() = default;
    ~Opened();
    Opened(Opened&& other) noexcept;
    Opened& operator=(Opened&& other) noexcept;
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // `read` when open, else why not (as Result::kind).
    Result::Kind kind() const { return m_kind; }
    // The errno of a failure (as Result::code).
    int code() const { return m_code; }
    // describe(kind(), code()).
    QString error() const { return describe(m_kind, m_code); }
    // What the open file is (size, permissions, dates); only when ok().
    const struct stat& status() const { return m_status; }
    // Gives the descriptor up to the caller (a QFile, say), which closes
    // it; -1 when there is none.
    int release();

private:
    friend Opened openAt(int folder, const char* name, Links links);
    int m_fd = -1;
    Result::Kind m_kind = Result::Kind::failed;
    int m_code = 0;
    struct stat m_status {};
};

// Opens the file at `path` for reading. Its name is looked at first, so a
// device is never even opened; the open cannot wait (O_NONBLOCK: a pipe with
// no writer, a device) nor follow a link at the name (unless `links` is
// follow), and what it opened is looked at again through the descriptor,
// which must be a regular file (the name may have changed in between).
Opened open(const QString& path, Links links);
// The same for `name` taken in the folder held open as `folder` (AT_FDCWD
// for the working one), for a reader that walks a tree through the folders
// it holds.
Opened openAt(int folder, const char* name, Links links);

// The whole regular file at `path`, when it holds at most `maxBytes` bytes
// (opened as open() opens it).
Result regular(const QString& path, qint64 maxBytes, Links links = Links::refuse);

} // namespace ReadFile
