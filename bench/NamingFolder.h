#pragma once
// The folder both naming benchmarks plan over: 2,000 tracks of four files
// each (audio, artwork, timed lyrics and a lyrics sidecar), a quarter of them
// with a placeholder title, so own titles, hooks and numbering all get work.
#include "BenchFiles.h"

#include <QByteArray>
#include <QString>

namespace Bench {

// The lyrics sidecar of track i: a title line, tags and three verses whose
// chorus repeats (the hook).
inline QByteArray namingSidecar(int i)
{
    const QByteArray title = (i % 4 == 0) ? QByteArray("Untitled") : "Night Drive number " + QByteArray::number(i);
    QByteArray text = "Title: " + title + "\nTags: synthwave, dreamy, female vocals\n\n";
    for (int verse = 0; verse < 3; ++verse) {
        text += "[Verse " + QByteArray::number(verse + 1) + "]\n";
        for (int line = 0; line < 6; ++line)
            text += "Under the neon lights we are running line " + QByteArray::number(line) + "\n";
        text += "\n[Chorus]\nhold me closer tonight\nhold me closer tonight\n\n";
    }
    return text;
}

constexpr int namingTracks = 2000;

// Writes the folder into `root` (which exists). Answers the number of files
// written, or -1 when one could not be; `sidecarBytes` gets the sidecars' size.
inline int writeNamingFolder(const QString& root, qint64* sidecarBytes = nullptr)
{
    int files = 0;
    qint64 bytes = 0;
    for (int i = 1; i <= namingTracks; ++i) {
        const QString stem = root + QString::asprintf("/%03d - %s", i, i % 4 == 0 ? "Untitled" : "Night Drive");
        const QByteArray text = namingSidecar(i);
        bytes += text.size();
        if (!write(stem + QString::asprintf(" %d lyrics.txt", i), text)
            || !write(stem + QString::asprintf(" %d.mp3", i), QByteArray(64, 'x'))
            || !write(stem + QString::asprintf(" %d.jpg", i), QByteArray(64, 'x'))
            || !write(stem + QString::asprintf(" %d.lrc", i), QByteArray(64, 'x')))
            return -1;
        files += 4;
    }
    if (sidecarBytes)
        *sidecarBytes = bytes;
    return files;
}

} // namespace Bench
