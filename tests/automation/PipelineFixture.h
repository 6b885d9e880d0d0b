#pragma once
// The library the pipeline tests run over: six clips on the loopback fake —
// two variants titled "Night Drive", artwork as png, jpeg and webp, one
// instrumental — with real MP3 audio made by the ffmpeg command line, the
// independent checks of what a run leaves behind (mutagen for tags, ffprobe
// for the masters, libebur128 for their loudness), and a folder whose writes
// the system refuses. Header-only.
#include "fakes/FakeService.h"
#include "audio/AudioFileCheck.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PipelineFixture {

struct Track {
    QString id;
    QString title;
    QString art;    // "png", "jpeg", "webp"
    QString lyrics; // empty: instrumental
    QString tags;
};

inline const QList<Track>& tracks()
{
    static const QList<Track> list {
        { "c1", "Night Drive", "png", "[Verse]\nheadlights on the water\nwe drive all night", "synthwave, retro" },
        { "c2", "Night Drive", "jpeg", "second take of the night\nheadlights again", "synthwave, dark" },
        { "c3", "Blue Hour", "webp", "blue hour over the city\nwe wait for light", "ambient" },
        { "c4", "Morning Glass", "png", "", "piano, instrumental" },
        { "c5", "Paper Moon", "jpeg", "paper moon in the sky\nhanging low", "" },
        { "c6", "Last Call", "png", "last call at the bar\nlights go down", "jazz, lounge, late night, smoky" },
    };
    return list;
}

// The names the "clean" pattern gives, in order, and the stems on disk after the rename.
inline QStringList cleanNames() { return { "Night Drive", "Night Drive", "Blue Hour", "Morning Glass", "Paper Moon", "Last Call" }; }
inline QStringList cleanStems() { return { "Night Drive", "Night Drive (2)", "Blue Hour", "Morning Glass", "Paper Moon", "Last Call" }; }
inline QByteArray tracklist() { return "01. Night Drive\n02. Night Drive\n03. Blue Hour\n04. Morning Glass\n05. Paper Moon\n06. Last Call"; }

inline QString artPath(const Track& t) { return "/img/" + t.id + "." + (t.art == "jpeg" ? QString("jpeg") : t.art); }

// Three seconds of a tone as an MP3, a different pitch and level per clip.
inline QByteArray makeMP3(const QString& folder, int index)
{
    const QString path = QDir(folder).filePath(QString("tone%1.mp3").arg(index));
    const QString source = QString("sine=frequency=%1:sample_rate=44100,volume=%2").arg(220 + 110 * index).arg(0.2 + 0.1 * index);
    if (!AudioCheck::make(path, source, { "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k" }, 3.0))
        return {};
    return AudioCheck::readAll(path);
}

// Serves one more track (audio and artwork) and answers its feed item.
// Empty when the audio could not be made.
inline QJsonObject serve(FakeService& fake, const QString& scratch, const Track& t, int i)
{
    const QByteArray mp3 = makeMP3(scratch, i);
    if (mp3.isEmpty())
        return {};
    fake.addFile("/media/" + t.id + ".mp3", mp3);
    fake.addFile(artPath(t), FakeService::media(artPath(t), 4000 + i, quint32(i)));
    QJsonObject clip = FakeService::clip(t.id, t.title, fake.url("/media/" + t.id + ".mp3"), fake.url(artPath(t)), t.lyrics, 3.0);
    QJsonObject meta = clip.value("metadata").toObject();
    meta.insert("tags", t.tags);
    clip.insert("metadata", meta);
    return clip;
}

// Serves the six clips, and `extra` after them (page size 4, so the feed
// has two pages). Answers false when the audio could not be made.
inline bool publish(FakeService& fake, const QString& scratch, const QList<Track>& extra = {})
{
    QList<QJsonObject> clips;
    const QList<Track> all = tracks() + extra;
    for (int i = 0; i < all.size(); ++i) {
        const QJsonObject clip = serve(fake, scratch, all[i], i);
        if (clip.isEmpty())
            return false;
        clips << clip;
    }
    fake.setClips(clips);
    fake.setPageSize(4);
    return true;
}

// The media requests the fake has seen.
inline int mediaRequests(const FakeService& fake)
{
    int n = 0;
    for (const auto& r : fake.requests())
        n += r.path.startsWith("/media/") || r.path.startsWith("/img/");
    return n;
}

// mutagen's reading of an MP3's tag: frame id → text (TRCK as "n/m"; USLT
// the lyrics; APIC the picture's mime type).
inline QJsonObject mutagen(const QString& path)
{
    static const char* script = R"PY(
import sys, json
from mutagen.id3 import ID3
t = ID3(sys.argv[1])
out = {"version": "%d.%d" % (t.version[0], t.version[1])}
for f in t.values():
    if f.FrameID == "USLT":
        out["USLT"] = f.text
    elif f.FrameID == "APIC":
        out["APIC"] = f.mime
    elif f.FrameID.startswith("T"):
        out[f.FrameID] = "/".join(str(x) for x in f.text)
print(json.dumps(out))
)PY";
    const auto r = AudioCheck::run("/usr/bin/python3", { "-c", script, path });
    return QJsonDocument::fromJson(r.out).object();
}

inline bool hasMutagen() { return AudioCheck::run("/usr/bin/python3", { "-c", "import mutagen" }).exitCode == 0; }

// The folder's file names (not hidden), sorted.
inline QStringList files(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files, QDir::Name);
    return names;
}

// A folder whose writes the system refuses: read-only for the run (EACCES;
// a run as root acts as "nobody" meanwhile), on a read-only file system
// (EROFS: a tmpfs remounted read-only) or on a full one (ENOSPC: a tmpfs of
// 1200 kB, or filled to the last byte). A master of a 3-second stereo track
// at 44.1 kHz is a 794 kB 24-bit WAV, and only it and its temporary go to the
// output folder (the working copy lives in the system's temporary folder):
// the disk takes one such master and not a second. The mounts need root.
struct RefusingFolder {
    enum Kind { readOnlyFolder, readOnlyFileSystem, fullDisk };
    Kind kind;
    QString dir;
    bool mounted = false;

    RefusingFolder(Kind k, const QString& at)
        : kind(k), dir(at)
    {
        QDir().mkpath(dir);
        if (kind != readOnlyFolder)
            mounted = ::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=1200k") == 0;
    }
    ~RefusingFolder()
    {
        if (mounted)
            ::umount2(QFile::encodeName(dir).constData(), MNT_DETACH);
        else
            ::chmod(QFile::encodeName(dir).constData(), 0755);
    }
    bool usable() const { return kind == readOnlyFolder || mounted; }
    int error() const { return kind == readOnlyFolder ? EACCES : kind == readOnlyFileSystem ? EROFS : ENOSPC; }
    // Once the folder holds what the run reads: it starts refusing.
    bool refuse(bool fill)
    {
        switch (kind) {
        case readOnlyFolder:
            return ::chmod(QFile::encodeName(dir).constData(), 0555) == 0;
        case readOnlyFileSystem:
            return ::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        case fullDisk:
            break;
        }
        if (!fill)
            return true;
        const int fd = ::open(QFile::encodeName(dir + "/.filler").constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const QByteArray chunk(4096, 'f');
        while (::write(fd, chunk.constData(), size_t(chunk.size())) > 0) { }
        for (char c = 0; ::write(fd, &c, 1) == 1;) { }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
};

} // namespace PipelineFixture
