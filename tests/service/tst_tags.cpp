// The ID3v2.4 writer, checked with independent readers: mutagen for the
// frames, ffprobe for what a player sees, ffmpeg for the audio packets.
#include "support/TestMain.h"
#include "support/Leftovers.h"

#include "platform/DiskSync.h"
#include "platform/SafeWrite.h"
#include "platform/SystemError.h"
#include "service/Tags.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs a tool with an argument list; its standard output, or a failed test.
QByteArray run(const QString& program, const QStringList& args, bool* ok)
{
    // The tool gets up to 90 seconds; a timeout, crash or non-zero exit sets *ok to false and logs
    // the tool's standard error, and standard output is returned in every case.
    QProcess p;
    p.start(program, args);
    *ok = p.waitForFinished(90000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!*ok)
        qWarning().noquote() << program << args.join(' ') << "failed:" << p.readAllStandardError();
    return p.readAllStandardOutput();
}

// Returns an empty array when the file cannot be opened, so a comparison with expected bytes then
// fails.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// True only when the file opened and every byte was written.
bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Plain big-endian 32-bit form, as ID3v2.3 frame sizes use; 300 becomes 00 00 01 2C.
QByteArray be32(quint32 n)
{
    QByteArray b(4, 0);
    b[0] = char(n >> 24);
    b[1] = char(n >> 16);
    b[2] = char(n >> 8);
    b[3] = char(n);
    return b;
}

// Seven bits per byte: 257 = 2 × 128 + 1 gives 00 00 02 01.
QByteArray ss(quint32 n) // synchsafe, written out independently of the code under test
{
    QByteArray b(4, 0);
    b[0] = char((n >> 21) & 0x7F);
    b[1] = char((n >> 14) & 0x7F);
    b[2] = char((n >> 7) & 0x7F);
    b[3] = char(n & 0x7F);
    return b;
}

// Reads a tag with mutagen: version, size and every frame in file order.
const char* mutagenScript = R"PY(
import sys, json, hashlib
from mutagen.id3 import ID3
t = ID3(sys.argv[1])
frames = []
for f in t.values():
    d = {"id": f.FrameID}
    if hasattr(f, "encoding"):
        d["encoding"] = int(f.encoding)
    if f.FrameID.startswith("T"):
        d["text"] = [str(x) for x in f.text]
    if f.FrameID == "USLT":
        d.update(lang=f.lang, desc=f.desc, text=f.text)
    if f.FrameID == "APIC":
        d.update(mime=f.mime, type=int(f.type), desc=f.desc, md5=hashlib.md5(f.data).hexdigest())
    frames.append(d)
print(json.dumps({"version": list(t.version), "size": t.size, "frames": frames}))
)PY";

} // namespace

// Checks the tag writer on files made by ffmpeg and on hand-built tags, and reads the results back
// with mutagen, ffprobe and ffmpeg. copyIn puts each input in a folder of its own under m_dir, so
// a folder listing shows only what a write left behind.
class TestTags : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void synchsafeNumbers();
    void writesTagReadByOtherTools_data();
    void writesTagReadByOtherTools();
    void framesFollowTheMetadata_data();
    void framesFollowTheMetadata();
    void refusesAndLeavesFileAlone_data();
    void refusesAndLeavesFileAlone();
    void refusesTagTooLargeForID3();
    void failureTexts_data();
    void failureTexts();
    void leftoverTemporaryIsReplaced();
    void failedWriteLeavesFileAndNoTemporary();
    void linkIsReplacedNotWrittenThrough();
    void aWriteCutShortSaysWhy_data();
    void aWriteCutShortSaysWhy();
    void batchSyncsEachFolderOnceWhenItFinishes_data();
    void batchSyncsEachFolderOnceWhenItFinishes();

private:
    QJsonObject mutagen(const QString& path);
    QByteArray audioMd5(const QString& path);
    QString copyIn(const QByteArray& bytes, const QString& name = QStringLiteral("song.mp3"));

    QTemporaryDir m_dir;
    // A python3 interpreter that can import mutagen; the mutagen helper runs its script with it.
    QString m_python;
    QByteArray m_raw;      // MPEG frames only, no tag
    QByteArray m_ffmpeg23; // written by ffmpeg with an ID3v2.3 tag
    QByteArray m_ffmpeg24; // written by ffmpeg with an ID3v2.4 tag
    QByteArray m_png;
    // Numbers the caseN folders made by copyIn, so no two cases share a folder.
    int m_counter = 0;
};

// Finds python3 with mutagen, then makes the shared inputs once: an untagged MP3, ffmpeg files
// with v2.3 and v2.4 tags, and a small PNG cover.
void TestTags::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // /usr/bin/python3 is tried before the python3 found on PATH; the first one that imports
    // mutagen is used.
    for (const QString& candidate : {QStringLiteral("/usr/bin/python3"), QStandardPaths::findExecutable("python3")}) {
        bool ok = false;
        if (!candidate.isEmpty() && QFile::exists(candidate)) {
            run(candidate, {"-c", "import mutagen"}, &ok);
            if (ok) {
                m_python = candidate;
                break;
            }
        }
    }
    QVERIFY2(!m_python.isEmpty(), "python3 with mutagen is needed (scripts/setup installs python3-mutagen)");

    bool ok = false;
    const QString raw = m_dir.filePath("raw.mp3");
    run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "libmp3lame",
                   "-b:a", "128k", "-id3v2_version", "0", raw}, &ok);
    QVERIFY(ok);
    m_raw = readAll(raw);
    QVERIFY(m_raw.size() > 1000);
    QCOMPARE(quint8(m_raw.at(0)), quint8(0xFF));

    const QString v23 = m_dir.filePath("v23.mp3");
    run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:duration=2", "-c:a", "libmp3lame",
                   "-id3v2_version", "3", "-metadata", "title=Old title", "-metadata", "artist=Old artist",
                   "-metadata", "comment=keep nothing of me", v23}, &ok);
    QVERIFY(ok);
    m_ffmpeg23 = readAll(v23);
    QVERIFY(m_ffmpeg23.startsWith(QByteArray("ID3\x03", 4)));

    const QString v24 = m_dir.filePath("v24.mp3");
    run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=550:duration=2", "-c:a", "libmp3lame",
                   "-id3v2_version", "4", "-metadata", "title=Old", "-metadata", "album=Old album", v24}, &ok);
    QVERIFY(ok);
    m_ffmpeg24 = readAll(v24);
    QVERIFY(m_ffmpeg24.startsWith(QByteArray("ID3\x04", 4)));

    // Two filled rectangles give the PNG some content, so the cover's checksum is not that of a
    // plain image.
    QImage image(48, 32, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor(30, 60, 200));
    painter.fillRect(QRect(10, 5, 20, 20), QColor(240, 160, 20));
    painter.end();
    QBuffer buffer(&m_png);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(image.save(&buffer, "PNG"));
}

// Returns an empty object when the script fails, so the checks that follow fail on their values.
QJsonObject TestTags::mutagen(const QString& path)
{
    bool ok = false;
    const QByteArray out = run(m_python, {"-c", mutagenScript, path}, &ok);
    if (!ok)
        return {};
    return QJsonDocument::fromJson(out).object();
}

// The MD5 of the audio packets as ffmpeg demuxes them, tags aside.
QByteArray TestTags::audioMd5(const QString& path)
{
    bool ok = false;
    // Stream copy into the md5 muxer hashes the demuxed audio packets, so the sum changes only if
    // the audio changes, not the tag.
    const QByteArray out = run("ffmpeg", {"-v", "error", "-i", path, "-map", "0:a", "-c", "copy", "-f", "md5", "-"}, &ok);
    return ok ? out.trimmed() : QByteArray();
}

QString TestTags::copyIn(const QByteArray& bytes, const QString& name)
{
    const QString folder = m_dir.filePath(QString("case%1").arg(++m_counter));
    QDir().mkpath(folder);
    const QString path = folder + "/" + name;
    writeAll(path, bytes);
    return path;
}

void TestTags::synchsafeNumbers()
{
    // maxSize is the largest value four 7-bit bytes hold, 2^28 − 1, written as 7F 7F 7F 7F.
    QCOMPARE(Tags::synchsafe(0), QByteArray(4, 0));
    QCOMPARE(Tags::synchsafe(257), QByteArray("\x00\x00\x02\x01", 4));
    QCOMPARE(Tags::synchsafe(Tags::maxSize), QByteArray("\x7F\x7F\x7F\x7F", 4));
    QCOMPARE(Tags::readSynchsafe(QByteArray("\x7F\x7F\x7F\x7F", 4)), Tags::maxSize);
    QCOMPARE(Tags::readSynchsafe(QByteArray()), 0);
    // The high bit of each byte is not part of the number.
    QCOMPARE(Tags::readSynchsafe(QByteArray("\x80\x80\x82\x81", 4)), 257);
    // 127/128 and 16383/16384 cross the boundaries between one and two, and two and three, 7-bit
    // digits.
    for (qint64 n : {qint64(1), qint64(127), qint64(128), qint64(16383), qint64(16384), qint64(123456789)})
        QCOMPARE(Tags::readSynchsafe(Tags::synchsafe(n)), n);
}

void TestTags::writesTagReadByOtherTools_data()
{
    QTest::addColumn<QByteArray>("original");
    QTest::addColumn<QByteArray>("audio"); // the bytes that must follow the new tag; empty: ask mutagen

    const QByteArray title("TIT2", 4);
    // ID3v2.3: plain 32-bit frame size, 300 bytes of padding.
    QByteArray v23frame = title + be32(4) + QByteArray(2, 0) + QByteArray("\x00Old", 4);
    // Header: "ID3", version 3.0, no flags, and a synchsafe size covering the frame and the 300
    // bytes of padding.
    QByteArray v23 = QByteArray("ID3\x03\x00\x00", 6) + ss(v23frame.size() + 300) + v23frame + QByteArray(300, 0);
    // ID3v2.4 with a footer: "3DI" repeats the header at the end.
    QByteArray v24frame = title + ss(4) + QByteArray(2, 0) + QByteArray("\x03Old", 4);
    // Header flag 0x10 announces a footer; the size covers only the frame, and the 10-byte footer
    // follows it.
    QByteArray footed = QByteArray("ID3\x04\x00\x10", 6) + ss(v24frame.size()) + v24frame
        + QByteArray("3DI\x04\x00\x10", 6) + ss(v24frame.size());
    // ID3v2.2: three-letter frames.
    QByteArray v22frame = QByteArray("TT2\x00\x00\x04\x00Old", 10);
    QByteArray v22 = QByteArray("ID3\x02\x00\x00", 6) + ss(v22frame.size() + 20) + v22frame + QByteArray(20, 0);

    QTest::newRow("bare MPEG frames") << m_raw << m_raw;
    // The ffmpeg rows leave audio empty, so the test asks mutagen where the old tag ends.
    QTest::newRow("ffmpeg ID3v2.3") << m_ffmpeg23 << QByteArray();
    QTest::newRow("ffmpeg ID3v2.4") << m_ffmpeg24 << QByteArray();
    QTest::newRow("ID3v2.3 with padding") << v23 + m_raw << m_raw;
    QTest::newRow("ID3v2.4 with footer") << footed + m_raw << m_raw;
    QTest::newRow("ID3v2.2") << v22 + m_raw << m_raw;
}

void TestTags::writesTagReadByOtherTools()
{
    QFETCH(QByteArray, original);
    QFETCH(QByteArray, audio);
    const QString path = copyIn(original);
    if (audio.isEmpty()) {
        const QJsonObject old = mutagen(path);
        QVERIFY(old.value("size").toInt() > 10);
        // The audio is everything after the old tag's total size as mutagen reports it.
        audio = original.mid(old.value("size").toInt());
    }
    const QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup;
    QVERIFY(QFile::setPermissions(path, permissions));
    const QByteArray md5Before = audioMd5(path);
    QVERIFY(md5Before.startsWith("MD5="));

    // Non-ASCII text in several scripts checks that the frames carry the text as UTF-8.
    Tags::Metadata meta;
    meta.title = QString::fromUtf8("Café ☕ Nights — 夜");
    meta.artist = QString::fromUtf8("Zoë & The Øresund");
    meta.album = "Night Drives";
    meta.genre = "Synthwave, Dream Pop";
    meta.trackNumber = 3;
    meta.trackTotal = 12;
    meta.lyrics = QString::fromUtf8("[Verse]\nNeon über alles\nСвет в окне\n");
    meta.artwork = m_png;
    meta.artworkMime = "image/png";

    const std::optional<Tags::Failure> failure = Tags::write(meta, path);
    QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");
    const QByteArray written = readAll(path);

    // mutagen: version 2.4, UTF-8 everywhere, the frames in order.
    const QJsonObject tag = mutagen(path);
    QCOMPARE(tag.value("version").toArray(), QJsonArray({2, 4, 0}));
    const QJsonArray frames = tag.value("frames").toArray();
    QStringList ids;
    for (const auto& f : frames)
        ids << f.toObject().value("id").toString();
    QCOMPARE(ids, QStringList({"TIT2", "TPE1", "TALB", "TCON", "TRCK", "USLT", "APIC"}));
    auto frame = [&](const QString& id) {
        for (const auto& f : frames)
            if (f.toObject().value("id").toString() == id)
                return f.toObject();
        return QJsonObject();
    };
    for (const auto& f : frames)
        QCOMPARE(f.toObject().value("encoding").toInt(), 3);
    QCOMPARE(frame("TIT2").value("text").toArray(), QJsonArray({meta.title}));
    QCOMPARE(frame("TPE1").value("text").toArray(), QJsonArray({meta.artist}));
    QCOMPARE(frame("TALB").value("text").toArray(), QJsonArray({"Night Drives"}));
    QCOMPARE(frame("TCON").value("text").toArray(), QJsonArray({"Synthwave, Dream Pop"}));
    // Track number and total are written together as "3/12".
    QCOMPARE(frame("TRCK").value("text").toArray(), QJsonArray({"3/12"}));
    QCOMPARE(frame("USLT").value("lang").toString(), QString("eng"));
    QCOMPARE(frame("USLT").value("desc").toString(), QString());
    QCOMPARE(frame("USLT").value("text").toString(), *meta.lyrics);
    QCOMPARE(frame("APIC").value("type").toInt(), 3);
    QCOMPARE(frame("APIC").value("mime").toString(), QString("image/png"));
    QCOMPARE(frame("APIC").value("md5").toString(),
             QString(QCryptographicHash::hash(m_png, QCryptographicHash::Md5).toHex()));

    // The audio follows the new tag byte for byte, and ffmpeg sees the same packets.
    const int tagSize = tag.value("size").toInt();
    // The tag must be larger than its 512 bytes of padding, since it also holds the frames and the
    // cover.
    QVERIFY(tagSize > 512);
    QCOMPARE(written.size() - tagSize, audio.size());
    QVERIFY(written.mid(tagSize) == audio);
    QCOMPARE(audioMd5(path), md5Before);

    // ffprobe: the fields and the cover as an attached picture.
    bool ok = false;
    const QJsonObject probe = QJsonDocument::fromJson(
        run("ffprobe", {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path}, &ok)).object();
    QVERIFY(ok);
    const QJsonObject tags = probe.value("format").toObject().value("tags").toObject();
    QCOMPARE(tags.value("title").toString(), meta.title);
    QCOMPARE(tags.value("artist").toString(), meta.artist);
    QCOMPARE(tags.value("album").toString(), QString("Night Drives"));
    QCOMPARE(tags.value("genre").toString(), QString("Synthwave, Dream Pop"));
    QCOMPARE(tags.value("track").toString(), QString("3/12"));
    bool cover = false;
    for (const auto& s : probe.value("streams").toArray()) {
        const QJsonObject stream = s.toObject();
        // ffprobe shows the cover as a video stream with the attached_pic disposition; that
        // stream's codec must be png.
        if (stream.value("codec_type") == "video" && stream.value("disposition").toObject().value("attached_pic").toInt() == 1)
            cover = stream.value("codec_name") == "png";
    }
    QVERIFY(cover);
    const QString extracted = QFileInfo(path).dir().filePath("cover.png");
    // Copying the picture stream out must give back exactly the PNG bytes that were written.
    run("ffmpeg", {"-v", "error", "-y", "-i", path, "-map", "0:v", "-c", "copy", "-f", "image2", extracted}, &ok);
    QVERIFY(ok);
    QVERIFY(readAll(extracted) == m_png);
    QFile::remove(extracted);

    // Permissions kept, nothing left beside the file, and a second write changes nothing.
    QCOMPARE(QFileInfo(path).permissions(), permissions);
    QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden), QStringList({"song.mp3"}));
    // Rewriting a file that already has this tag must give identical bytes.
    QVERIFY(!Tags::write(meta, path));
    QVERIFY(readAll(path) == written);
}

void TestTags::framesFollowTheMetadata_data()
{
    // A null QString / QByteArray means the field is absent; an empty one is present but empty.
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("artist");
    QTest::addColumn<QString>("album");
    QTest::addColumn<int>("number"); // -1: absent
    QTest::addColumn<int>("total");
    QTest::addColumn<QString>("lyrics");
    QTest::addColumn<QByteArray>("artwork");
    QTest::addColumn<QStringList>("frames");
    QTest::addColumn<QString>("trck");

    // A null QString and QByteArray mark absent fields; the rows use "" for fields that are
    // present but empty.
    const QString none;
    const QByteArray noArt;
    // The bytes begin with a PNG signature and artworkMime is never set, yet the row expects
    // image/jpeg, so the default MIME type is used without reading the bytes.
    const QByteArray jpegLike("\x89PNG\r\n\x1a\n not really a jpeg", 26);
    QTest::newRow("title and artist") << "Intro" << "Suno AI" << none << -1 << -1 << none << noArt
                                      << QStringList{"TIT2", "TPE1"} << "";
    QTest::newRow("number with total") << "A" << "B" << none << 3 << 12 << none << noArt
                                       << QStringList{"TIT2", "TPE1", "TRCK"} << "3/12";
    QTest::newRow("number alone") << "A" << "B" << none << 3 << -1 << none << noArt
                                  << QStringList{"TIT2", "TPE1", "TRCK"} << "3";
    // A total without a track number gives no TRCK frame.
    QTest::newRow("total without number") << "A" << "B" << none << -1 << 12 << none << noArt
                                          << QStringList{"TIT2", "TPE1"} << "";
    QTest::newRow("empty title") << "" << "B" << "Album" << -1 << -1 << none << noArt
                                 << QStringList{"TPE1", "TALB"} << "";
    // QByteArray("") is non-null but empty; like the empty strings, it yields no frame.
    QTest::newRow("empty artist, album, lyrics, artwork") << "A" << "" << "" << -1 << -1 << "" << QByteArray("")
                                                           << QStringList{"TIT2"} << "";
    QTest::newRow("default picture type") << "A" << "B" << none << -1 << -1 << "la la" << jpegLike
                                          << QStringList{"TIT2", "TPE1", "USLT", "APIC"} << "";
}

void TestTags::framesFollowTheMetadata()
{
    QFETCH(QString, title);
    QFETCH(QString, artist);
    QFETCH(QString, album);
    QFETCH(int, number);
    QFETCH(int, total);
    QFETCH(QString, lyrics);
    QFETCH(QByteArray, artwork);
    QFETCH(QStringList, frames);
    QFETCH(QString, trck);

    // title and artist are always assigned; other fields are set only when their column holds a
    // value.
    Tags::Metadata meta;
    meta.title = title;
    meta.artist = artist;
    if (!album.isNull())
        meta.album = album;
    if (number >= 0)
        meta.trackNumber = number;
    if (total >= 0)
        meta.trackTotal = total;
    if (!lyrics.isNull())
        meta.lyrics = lyrics;
    if (!artwork.isNull())
        meta.artwork = artwork;

    const QString path = copyIn(m_raw);
    QVERIFY(!Tags::write(meta, path));
    const QJsonObject tag = mutagen(path);
    QStringList ids;
    QString trackText;
    QString mime;
    for (const auto& f : tag.value("frames").toArray()) {
        const QJsonObject o = f.toObject();
        ids << o.value("id").toString();
        if (o.value("id") == "TRCK")
            trackText = o.value("text").toArray().at(0).toString();
        if (o.value("id") == "APIC")
            mime = o.value("mime").toString();
    }
    QCOMPARE(ids, frames);
    QCOMPARE(trackText, trck);
    if (frames.contains("APIC"))
        QCOMPARE(mime, QString("image/jpeg"));

    // The tag's length: each text frame is 10 + 1 + text + 1 bytes, then 512 bytes of padding.
    if (QTest::currentDataTag() == QByteArray("title and artist"))
        QCOMPARE(tag.value("size").toInt(), 10 + (12 + 5) + (12 + 7) + 512);
    // The tag goes in front of the untouched audio.
    QVERIFY(readAll(path).endsWith(m_raw));
}

void TestTags::refusesAndLeavesFileAlone_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("kind");

    bool ok = false;
    const QString wav = m_dir.filePath("tone.wav");
    const QString m4a = m_dir.filePath("tone.m4a");
    run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.5", wav}, &ok);
    QVERIFY(ok);
    run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=duration=0.5", "-c:a", "aac", m4a}, &ok);
    QVERIFY(ok);
    // A fixed seed gives the same noise on every run, and the first byte set to 'R' is neither the
    // start of "ID3" nor the 0xFF sync byte.
    QByteArray random(4096, 0);
    QRandomGenerator generator(42);
    for (char& c : random)
        c = char(generator.bounded(256));
    random[0] = 'R';

    const int notAnMP3 = int(Tags::Failure::Kind::notAnMP3);
    const int damaged = int(Tags::Failure::Kind::damagedTag);
    QTest::newRow("wav") << "tone.wav" << readAll(wav) << notAnMP3;
    QTest::newRow("m4a") << "tone.m4a" << readAll(m4a) << notAnMP3;
    QTest::newRow("empty") << "empty.mp3" << QByteArray() << notAnMP3;
    QTest::newRow("random") << "noise.mp3" << random << notAnMP3;
    // A single sync byte is too short to be taken as MPEG audio.
    QTest::newRow("one byte of sync") << "one.mp3" << QByteArray("\xFF", 1) << notAnMP3;
    // A complete 10-byte header with no frames and no audio is not accepted as an MP3.
    QTest::newRow("ten bytes starting ID3") << "ten.mp3" << QByteArray("ID3\x04\x00\x00\x00\x00\x00\x00", 10) << notAnMP3;
    // An old tag that claims to run past the end: writing would lose the audio.
    QTest::newRow("tag past the end") << "cut.mp3" << QByteArray("ID3\x04\x00\x00", 6) + ss(m_raw.size() + 100) + m_raw << damaged;
    // The size, 5 less than the audio's, fits in the file, but with the footer flag the tag ends
    // at 10 + (audio − 5) + 10 = audio + 15, which is 5 bytes past the file's end of audio + 10.
    QTest::newRow("footer past the end") << "foot.mp3" << QByteArray("ID3\x04\x00\x10", 6) + ss(m_raw.size() - 5) + m_raw << damaged;
}

void TestTags::refusesAndLeavesFileAlone()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(int, kind);
    const QString path = copyIn(bytes, name);

    Tags::Metadata meta;
    meta.title = "Anything";
    // The QUrl overload is used here; failure->fileName is the file's name without its folder.
    const std::optional<Tags::Failure> failure = Tags::write(meta, QUrl::fromLocalFile(path));
    QVERIFY(failure);
    QCOMPARE(int(failure->kind), kind);
    QCOMPARE(failure->fileName, name);
    if (failure->kind == Tags::Failure::Kind::notAnMP3)
        QCOMPARE(failure->message(), name + " does not look like an MP3, so it was left alone.");
    QVERIFY(failure->message().startsWith(name));
    QVERIFY(readAll(path) == bytes);
    // Nothing else appears in the folder, so no temporary was left behind.
    QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden), QStringList({name}));
}

void TestTags::refusesTagTooLargeForID3()
{
    const QString path = copyIn(m_raw);
    Tags::Metadata meta;
    meta.title = "Huge";
    // The picture alone fits a size field, but its frame body (encoding, MIME
    // type, picture type, description and picture) does not.
    meta.artwork = QByteArray(int(Tags::maxSize - 10), 'x');
    const std::optional<Tags::Failure> failure = Tags::write(meta, path);
    // The large buffer is released as soon as the write returns.
    meta.artwork.reset();
    QVERIFY(failure);
    QCOMPARE(failure->kind, Tags::Failure::Kind::tooLarge);
    QVERIFY(readAll(path) == m_raw);
    QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden), QStringList({"song.mp3"}));
}

// What a failure says, whole and without the file's name: both come from
// its kind, whatever the file's name holds.
void TestTags::failureTexts_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("reason");
    using Kind = Tags::Failure::Kind;
    QTest::newRow("not an MP3") << int(Kind::notAnMP3) << "a.wav" << ""
                                << "a.wav does not look like an MP3, so it was left alone."
                                << "does not look like an MP3, so it was left alone.";
    QTest::newRow("a damaged tag") << int(Kind::damagedTag) << "b.mp3" << ""
                                   << "b.mp3 has a damaged tag that runs past the end of the file, so it was left alone."
                                   << "has a damaged tag that runs past the end of the file, so it was left alone.";
    QTest::newRow("too large") << int(Kind::tooLarge) << "c.mp3" << ""
                               << "c.mp3: the tag would be too large for ID3v2, so the file was left alone."
                               << "the tag would be too large for ID3v2, so the file was left alone.";
    // For a file-system failure, message() is the name, ": " and the detail, and reason() is the
    // detail alone.
    QTest::newRow("the file system refused") << int(Kind::file) << "Intro: Part 1.mp3" << "No space left on device"
                                             << "Intro: Part 1.mp3: No space left on device" << "No space left on device";
    // With no file name the message still starts with the separating space.
    QTest::newRow("no file name") << int(Kind::notAnMP3) << "" << ""
                                  << " does not look like an MP3, so it was left alone."
                                  << "does not look like an MP3, so it was left alone.";
}

void TestTags::failureTexts()
{
    QFETCH(int, kind);
    QFETCH(QString, fileName);
    QFETCH(QString, detail);
    QFETCH(QString, message);
    QFETCH(QString, reason);
    // The Failure is built by hand, so message() and reason() are tested without any write.
    Tags::Failure failure;
    failure.kind = Tags::Failure::Kind(kind);
    failure.fileName = fileName;
    failure.detail = detail;
    QCOMPARE(failure.message(), message);
    QCOMPARE(failure.reason(), reason);
}

void TestTags::leftoverTemporaryIsReplaced()
{
    // A temporary of an interrupted write stays through the next write (the
    // sweep at a run's start takes it) and does not end up in the file.
    const QString path = copyIn(m_raw);
    // Leftovers::name gives the temporary's name the writer uses for "tagging" in this folder;
    // filling it with junk three times the audio's size shows that none of the junk reaches the
    // tagged file.
    const QString temp = QFileInfo(path).dir().filePath(Leftovers::name(QFileInfo(path).path(), "tagging"));
    QVERIFY(writeAll(temp, QByteArray(3 * m_raw.size(), 'j')));

    Tags::Metadata meta;
    meta.title = "Fresh";
    QVERIFY(!Tags::write(meta, path));
    const QByteArray written = readAll(path);
    QVERIFY(written.endsWith(m_raw));
    // The file is exactly tag plus audio, with no junk bytes.
    QCOMPARE(mutagen(path).value("size").toInt() + m_raw.size(), written.size());
    // Exactly one leftover is swept, so the write left no second temporary of its own.
    QCOMPARE(SafeWrite::sweep(QFileInfo(path).path()), 1);
    QVERIFY(!QFile::exists(temp));
}

void TestTags::failedWriteLeavesFileAndNoTemporary()
{
    // The new file cannot be written: the process may not make files larger
    // than a few bytes, so the write fails part way with EFBIG.
    const QString path = copyIn(m_ffmpeg23);
    const QStringList before = QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden);
    Tags::Metadata meta;
    meta.title = "Blocked";
    std::optional<Tags::Failure> failure;
    {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit tight = saved;
        // A 64-byte limit is far below the size of the new file, so the temporary cannot be
        // written in full.
        tight.rlim_cur = 64;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        failure = Tags::write(meta, path);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    }
    QVERIFY(failure);
    QCOMPARE(failure->kind, Tags::Failure::Kind::file);
    // detail is the system's text for EFBIG.
    QCOMPARE(failure->detail, QString::fromLocal8Bit(std::strerror(EFBIG)));
    QVERIFY(readAll(path) == m_ffmpeg23);
    // The folder lists exactly what it held before the write.
    QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden), before);

    // A folder given as the file is refused, and left alone.
    const QString folder = QFileInfo(path).dir().filePath("a folder.mp3");
    // A folder named like an MP3, with content inside, must be refused, and its content must
    // remain.
    QVERIFY(QDir().mkpath(folder + "/inside"));
    const std::optional<Tags::Failure> onFolder = Tags::write(meta, folder);
    QVERIFY(onFolder);
    QVERIFY(QFileInfo(folder + "/inside").isDir());
}

void TestTags::aWriteCutShortSaysWhy_data()
{
    QTest::addColumn<int>("limit"); // bytes a file may grow to
    // At 100 bytes the write is cut inside the new tag; at 4096 it is cut while the audio is being
    // copied.
    QTest::newRow("in the tag") << 100;
    QTest::newRow("in the audio") << 4096;
}

// A full disk (here a file-size limit) cuts the temporary's write short: the
// failure carries the system's reason, and the file's name once.
void TestTags::aWriteCutShortSaysWhy()
{
    QFETCH(int, limit);
    const QString path = copyIn(m_ffmpeg23);
    // The file must be larger than the limit plus 4096 so that the cut always comes before the
    // copy ends.
    QVERIFY(m_ffmpeg23.size() > limit + 4096);
    Tags::Metadata meta;
    meta.title = "Full";
    meta.lyrics = QString(400, QLatin1Char('l'));

    struct rlimit before;
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &before) == 0);
    struct rlimit small = before;
    small.rlim_cur = rlim_t(limit);
    // Where the limit cannot be lowered, the case is skipped instead of failing.
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0)
        QSKIP("the file-size limit cannot be set here");
    // The previous SIGXFSZ handler is saved so it can be restored right after the write.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    const std::optional<Tags::Failure> failure = Tags::write(meta, path);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, previous);

    QVERIFY(failure);
    QCOMPARE(failure->kind, Tags::Failure::Kind::file);
    QCOMPARE(failure->detail, QString::fromLocal8Bit(std::strerror(EFBIG)));
    QCOMPARE(failure->reason(), failure->detail);
    // The file's name appears once, before the system's text.
    QCOMPARE(failure->message(), "song.mp3: " + failure->detail);
    QVERIFY(readAll(path) == m_ffmpeg23);
    QCOMPARE(QFileInfo(path).dir().entryList(QDir::Files | QDir::Hidden), QStringList { "song.mp3" });
}

void TestTags::linkIsReplacedNotWrittenThrough()
{
    // A link at the file's name is replaced by the tagged file; what it
    // points at (perhaps outside the save folder) is never written.
    const QString real = copyIn(m_raw, "real.mp3");
    const QString link = QFileInfo(real).dir().filePath("link.mp3");
    // link.mp3 is a symbolic link to real.mp3 in the same folder.
    QVERIFY(QFile::link(real, link));
    Tags::Metadata meta;
    meta.title = "Linked";
    QVERIFY(!Tags::write(meta, link));
    // After the write, link.mp3 is a regular file holding the new tag.
    QVERIFY(!QFileInfo(link).isSymLink());
    QCOMPARE(mutagen(link).value("frames").toArray().at(0).toObject().value("text").toArray(), QJsonArray({"Linked"}));
    QVERIFY(readAll(link).endsWith(m_raw));
    // The link's target keeps its original bytes.
    QVERIFY(readAll(real) == m_raw);
}

void TestTags::batchSyncsEachFolderOnceWhenItFinishes_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("folders");
    QTest::addColumn<int>("failingFile");   // this file's sync fails with EIO; -1: none
    QTest::addColumn<int>("failingFolder"); // this folder's sync fails with EIO; -1: none
    QTest::newRow("six files in one folder") << 6 << 1 << -1 << -1;
    QTest::newRow("twenty files in three folders") << 20 << 3 << -1 << -1;
    QTest::newRow("a folder's sync fails") << 4 << 2 << -1 << 1;
    // The sync of file 13 ("Song 13") fails.
    QTest::newRow("a file's sync fails") << 20 << 1 << 13 << -1;
}

// A batch syncs every file before it takes its name, and each folder it
// wrote in once, when it finishes and not before. A file whose sync fails is
// answered by finish() (or lateFailures()) with its place in the batch, and
// keeps its old tag; a folder whose sync fails is finish()'s answer, with
// the folder's name and the system's words.
void TestTags::batchSyncsEachFolderOnceWhenItFinishes()
{
    QFETCH(int, files);
    QFETCH(int, folders);
    QFETCH(int, failingFile);
    QFETCH(int, failingFolder);
    QStringList paths, dirs;
    for (int f = 0; f < folders; ++f)
        dirs << QFileInfo(copyIn(m_ffmpeg23, "first.mp3")).path();
    for (int i = 0; i < files; ++i) {
        // Files are dealt out in turn over the folders: with 20 files in 3 folders, folder 0 gets
        // files 0, 3, …, 18, seven files in all.
        paths << dirs[i % folders] + QString("/song %1.mp3").arg(i);
        QVERIFY(writeAll(paths.last(), m_ffmpeg23));
    }
    // Device and inode identify a folder, so the hook can recognise it from a descriptor alone;
    // (0, 0) stands for a failed stat.
    const auto identity = [](const QString& path) {
        struct stat st{};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? std::make_pair(st.st_dev, st.st_ino)
                                                                      : std::make_pair(dev_t(0), ino_t(0));
    };
    std::map<std::pair<dev_t, ino_t>, int> folderIndex;
    for (int f = 0; f < folders; ++f)
        folderIndex[identity(dirs[f])] = f;
    // The title a temporary's tag carries, read through its descriptor.
    const auto titleOf = [](int fd) {
        QByteArray head(200, 0);
        const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
        const qsizetype at = n > 0 ? head.left(n).indexOf("Song ") : -1;
        return at < 0 ? QByteArray() : head.mid(at, head.indexOf('\0', at) - at);
    };
    const auto titleOfFile = [](int i) { return QString("Song %1").arg(i); };

    std::mutex lock;
    QList<int> folderSyncs(folders, 0);
    QSet<QByteArray> syncedTitles;
    // The hook sees every sync with its kind and descriptor and returns an errno to make that sync
    // fail; its counters are read by the checks below under the same mutex.
    DiskSync::setFault([&](DiskSync::Call call, int fd, unsigned) {
        struct stat st{};
        if (::fstat(fd, &st) != 0)
            return 0;
        std::lock_guard hold(lock);
        if (call == DiskSync::Call::folder) {
            const auto found = folderIndex.find({ st.st_dev, st.st_ino });
            if (found != folderIndex.end()) {
                ++folderSyncs[found->second];
                if (found->second == failingFolder)
                    return EIO;
            }
        } else if (call == DiskSync::Call::file && S_ISREG(st.st_mode)) {
            const QByteArray title = titleOf(fd);
            syncedTitles << title;
            if (failingFile >= 0 && title == titleOfFile(failingFile).toUtf8())
                return EIO;
        }
        return 0;
    });
    Tags::Batch::Finished finished;
    QList<Tags::Batch::Late> late;
    bool written = true;
    {
        Tags::Batch batch;
        for (int i = 0; i < files; ++i) {
            Tags::Metadata meta;
            meta.title = titleOfFile(i);
            // written stays true only if every write() call returned no failure; a file's sync
            // failure is reported through lateFailures() or finish() instead.
            written = !batch.write(meta, paths[i]) && written;
            // Late failures are collected after every write, so none reported before finish() is
            // missed.
            late << batch.lateFailures();
        }
        {
            std::lock_guard hold(lock);
            QCOMPARE(folderSyncs, QList<int>(folders, 0)); // not before finish()
        }
        // finish() syncs each folder once, which the check below counts.
        finished = batch.finish();
        std::lock_guard hold(lock);
        QCOMPARE(folderSyncs, QList<int>(folders, 1));
    }
    {
        // A batch gone out of scope unfinished places its files and syncs their folders too.
        Tags::Batch batch;
        Tags::Metadata meta;
        meta.title = "Again";
        QVERIFY(!batch.write(meta, paths[0]));
    }
    DiskSync::setFault({});
    QVERIFY(written);
    // Folder 0 has two syncs: one from the first batch, and one from the second batch that wrote
    // paths[0] and went out of scope unfinished.
    QCOMPARE(folderSyncs[0], 2);
    for (int f = 1; f < folders; ++f)
        QCOMPARE(folderSyncs[f], 1);
    for (int i = 0; i < files; ++i)
        QVERIFY2(syncedTitles.contains(titleOfFile(i).toUtf8()), qPrintable(titleOfFile(i)));
    QCOMPARE(mutagen(paths[0]).value("frames").toArray().at(0).toObject().value("text").toArray(), QJsonArray({ "Again" }));

    // Late failures reported during the writes are added to those returned by finish().
    late << finished.files;
    if (failingFile >= 0) {
        QCOMPARE(late.size(), 1);
        QCOMPARE(late[0].index, failingFile);
        QCOMPARE(late[0].failure.code, EIO);
        QCOMPARE(late[0].failure.message(), QFileInfo(paths[failingFile]).fileName() + ": " + SystemError::describe(EIO));
        // The file whose sync failed keeps its original bytes.
        QVERIFY(readAll(paths[failingFile]) == m_ffmpeg23);
    } else {
        QCOMPARE(late.size(), 0);
    }
    if (failingFolder >= 0) {
        QVERIFY(finished.folder);
        QCOMPARE(finished.folder->code, EIO);
        QCOMPARE(finished.folder->message(), QFileInfo(dirs[failingFolder]).fileName() + ": " + SystemError::describe(EIO));
    } else {
        QVERIFY(!finished.folder);
    }
    // Starts at 1 because paths[0] was rewritten with "Again"; a failed file keeps "Old title"
    // from the ffmpeg v2.3 source.
    for (int i = 1; i < files; ++i) {
        const QJsonArray title = mutagen(paths[i]).value("frames").toArray().at(0).toObject().value("text").toArray();
        QCOMPARE(title, i == failingFile ? QJsonArray({ "Old title" }) : QJsonArray({ titleOfFile(i) }));
    }
    // Nothing half-written stays.
    for (const QString& dir : std::as_const(dirs))
        QCOMPARE(QDir(dir).entryList({ ".veloran-*" }, QDir::Files | QDir::Hidden), QStringList());
}

VELORAN_TEST_MAIN(TestTags)
#include "tst_tags.moc"
