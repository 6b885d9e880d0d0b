#pragma once
// A file's identity on disk (device and inode, with the size and the time of
// the last change of its content, so that a new file that happens to get a
// freed inode number is not taken for it), used to find a file again after
// files moved. A rename keeps the identity, so a file that left its name is
// found under its new one in the same folder. A file rewritten in place (a
// tag write replaces the whole file) gets a new identity but keeps its path,
// and the path is what counts then: a name that still holds a file is that
// file, unless the identity was found under another name.
#include <QtGlobal>
#include <QString>

#include <optional>

struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;

    // The identity of what is at `path` (links not followed); nothing when
    // nothing is there. The folders on the way are followed, links or not:
    // this is the file that a write to `path` would replace.
    static std::optional<FileIdentity> of(const QString& path);
    // The identity of the file a link at `path` leads to (what is at `path`
    // when it is no link); nothing when nothing is there or the link leads
    // nowhere.
    static std::optional<FileIdentity> followed(const QString& path);
    // Whether both name one file on disk: the same device and inode, whatever
    // its size or time.
    bool isSameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    // Where the file is now: `path` while it is still there; else the name
    // in the same folder that carries this identity (a rename, even one that
    // gave `path` to another file); else `path` while something other than a
    // folder is there (the file rewritten in place); nothing when the file
    // left the folder or is gone.
    std::optional<QString> find(const QString& path) const;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;

    // The mount through which `name` in the held `folder` is reached (an
    // empty name: the folder itself; links not followed): statx's mount id,
    // else the one /proc tells for a descriptor of it; 0 when neither tells.
    // A bind mount of a folder of the same disk has an id of its own, where
    // the device number is the same.
    static quint64 mountAt(int folder, const char* name);
};
