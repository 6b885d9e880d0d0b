#pragma once
// For the file pane tests: playable files to put in a made-up folder, and
// the names of what the pane lists.
#include "service/Library.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace FileTree {

// A silent 16-bit mono WAV of `seconds` at 8000 Hz (its folder made too).
inline bool writeWav(const QString& path, double seconds)
{
    const quint32 frames = quint32(seconds * 8000);
    auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
    const QByteArray out = "RIFF" + le32(36 + frames * 2) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(8000)
        + le32(16000) + le16(2) + le16(16) + "data" + le32(frames * 2) + QByteArray(int(frames * 2), '\0');
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(out) == out.size();
}

// The entries' names, in their order.
inline QStringList names(const QList<Library::Entry>& entries)
{
    QStringList out;
    for (const auto& e : entries)
        out << e.name;
    return out;
}

inline QUrl url(const QString& path) { return QUrl::fromLocalFile(path); }

} // namespace FileTree
