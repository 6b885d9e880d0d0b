#pragma once
// Small file helpers for tests that look at folders: a file's bytes, a file
// written whole (its folders made), and a folder's names.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace FolderFiles {

inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

inline bool writeAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush();
}

// Every name in `folder`, hidden ones too, sorted.
inline QStringList listing(const QString& folder)
{
    QStringList out = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    out.sort();
    return out;
}

} // namespace FolderFiles
