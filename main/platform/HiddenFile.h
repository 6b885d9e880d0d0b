#pragma once
// A small file written in full before it is put anywhere: the first step of
// every write that must leave the old file (or nothing) on failure.
#include <QByteArray>
#include <QString>

namespace HiddenFile {

struct Written {
    QString path;  // the hidden file, when it was written
    QString error; // the system's own words ("No space left on device") when not
    bool ok() const { return error.isEmpty(); }
};

// Writes `bytes` into a new hidden file ".veloran-<16 hex digits>.writing" in
// `folder`, created exclusively and never through a link, and closes it. On
// failure nothing is left behind and `error` holds the system's text. The
// caller moves the file into place (rename or link) or removes it.
// Any thread.
Written write(const QString& folder, const QByteArray& bytes);

} // namespace HiddenFile
