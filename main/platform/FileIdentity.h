#pragma once
// A file's identity on disk (device and inode), used to find a file again
// after a rename moved it within its folder. A file rewritten in place (a tag
// write replaces the whole file) gets a new identity but keeps its path, and
// the path is what counts: identity only answers where a file went once its
// name holds nothing any more.
#include <QtGlobal>
#include <QString>

#include <optional>

struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;

    // The identity of what is at `path` (links not followed); nothing when
    // nothing is there.
    static std::optional<FileIdentity> of(const QString& path);
    // Where the file is now: `path` while something other than a folder is
    // there (the file itself, or the one that replaced it), else the name in
    // the same folder that carries this identity; nothing when the file left
    // the folder or is gone.
    std::optional<QString> find(const QString& path) const;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
