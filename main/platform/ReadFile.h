#pragma once
// Reading back a file that lies in a folder the app works in: a record or a
// list the app keeps there, a marker, a sidecar, a list the user edits. Such
// a name may hold whatever another process put there: a pipe or a device
// would hold the reader for good (and no stop could end it), a link would
// lead it anywhere. So the file is opened without waiting and without
// following a link at its own name, and only a regular file is read, up to
// a size the caller sets. Links in the folders above the name are followed
// as usual (a save folder may well be reached through one). Any thread.
#include <QByteArray>
#include <QString>

namespace ReadFile {

struct Result {
    enum class Kind {
        read,       // `bytes` is the whole file
        missing,    // nothing has that name
        notRegular, // a link, a folder, a pipe, a device or a socket
        tooLarge,   // a regular file larger than the caller takes
        failed,     // the system refused (see `code`)
    };
    Kind kind = Kind::failed;
    QByteArray bytes;
    int code = 0; // the errno of a failure to open or read; EISDIR for a folder

    bool ok() const { return kind == Kind::read; }
    // Why it was not read, for a log line: "not a regular file", "Is a
    // directory", "too large to be read", or the system's own words. Empty
    // when read.
    QString error() const;
};

// Whether a link at the file's own name is followed.
enum class Links {
    refuse, // the app's own records, lists and markers: a link there is not ours
    follow, // a track's own files (lyrics, artwork), which a folder may hold
            // as links to files elsewhere; what the link leads to must still
            // be a regular file, opened without waiting
};

// The whole regular file at `path`, when it holds at most `maxBytes` bytes.
Result regular(const QString& path, qint64 maxBytes, Links links = Links::refuse);

} // namespace ReadFile
