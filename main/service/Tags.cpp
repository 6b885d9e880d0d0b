/*
 * Reads an MP3 whole as a regular file and finds where its audio starts from the length its
 * leading ID3v2 tag claims. It refuses a file whose tag runs past its end, or which starts with
 * neither a tag nor a frame sync. It builds a fresh ID3v2.4 tag from Metadata and writes that tag
 * plus the untouched audio into a SafeWrite temporary beside the file. write() commits that
 * temporary at once; Batch hands it to a Placer and pairs each later outcome with its write()
 * index through a queue kept in the same order.
 */
#include "service/Tags.h"
#include "platform/ReadFile.h"
#include "platform/SafeWrite.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unistd.h>
#include <memory>
#include <utility>

namespace Tags {

namespace {

// Zero bytes after the last frame, counted in the tag's size.
constexpr int paddingBytes = 512;
// The MP3 is read whole, however large it is.
constexpr qint64 maxSourceBytes = std::numeric_limits<qint64>::max() - 1;

// A text frame body: encoding byte 0x03 (UTF-8 in ID3v2.4), the text, then a terminating null;
// "Hi" gives 03 48 69 00, four bytes.
QByteArray textBody(const QString& text)
{
    QByteArray body;
    body.append(char(0x03));
    body.append(text.toUtf8());
    body.append(char(0x00));
    return body;
}

// Appends one frame; false when its body is too large for a synchsafe size.
bool appendFrame(QByteArray& frames, const char* id, const QByteArray& body)
{
    // A v2.4 frame size is synchsafe, so a body above maxSize cannot be stated and the frame is
    // refused before anything is appended.
    if (body.size() > maxSize)
        return false;
    frames.append(id, 4);
    frames.append(synchsafe(body.size()));
    // Two zero flag bytes end the 10-byte frame header (id 4, size 4, flags 2).
    frames.append(2, char(0x00));
    frames.append(body);
    return true;
}

// Declared here so that write() below can call it before its definition further down.
std::optional<Failure> writeFile(const Metadata& metadata, const QString& filePath, const QString& shownName);
// The tagged file written beside `filePath` as a temporary, not yet synced;
// nothing, with `failed` set, when it cannot be.
std::unique_ptr<SafeWrite::Temporary> tagged(const Metadata& metadata, const QString& filePath, const QString& shownName,
                                             std::optional<Failure>& failed);

// Turns a failed SafeWrite outcome into a file-kind Failure carrying the system's text and errno.
Failure refusal(const QString& shownName, const SafeWrite::Outcome& outcome)
{
    return Failure{Failure::Kind::file, shownName, outcome.error, outcome.code};
}

} // namespace

// Reasons that read as a sentence follow the name after a space; tooLarge's lower-case reason and
// the system's text follow a colon.
QString Failure::message() const
{
    switch (kind) {
    case Kind::notAnMP3:
    case Kind::damagedTag:
        return fileName + QLatin1Char(' ') + reason();
    case Kind::tooLarge:
        return fileName + QStringLiteral(": ") + reason();
    case Kind::file:
        break;
    }
    return fileName + QStringLiteral(": ") + detail;
}

QString Failure::reason() const
{
    switch (kind) {
    case Kind::notAnMP3:
        return QStringLiteral("does not look like an MP3, so it was left alone.");
    case Kind::damagedTag:
        return QStringLiteral("has a damaged tag that runs past the end of the file, so it was left alone.");
    case Kind::tooLarge:
        return QStringLiteral("the tag would be too large for ID3v2, so the file was left alone.");
    case Kind::file:
        break;
    }
    // The system's text may end in whitespace or a newline, so it is trimmed.
    return detail.trimmed();
}

// Seven bits per byte, high bit clear: 300 gives 00 00 02 2C (2·128 + 44).
QByteArray synchsafe(qint64 n)
{
    Q_ASSERT(n >= 0 && n <= maxSize);
    QByteArray out(4, char(0));
    out[0] = char((n >> 21) & 0x7F);
    out[1] = char((n >> 14) & 0x7F);
    out[2] = char((n >> 7) & 0x7F);
    out[3] = char(n & 0x7F);
    return out;
}

// Takes any length and drops each byte's high bit; 00 00 02 2C reads back as 300.
qint64 readSynchsafe(QByteArrayView bytes)
{
    qint64 value = 0;
    for (char c : bytes)
        value = (value << 7) | (quint8(c) & 0x7F);
    return value;
}

// Only the "ID3" mark is checked, not the version. The size sits in bytes 6–9 and the flags in
// byte 5, where bit 0x10 adds a 10-byte footer. A size of 300 without a footer claims 310.
qint64 claimedTagLength(const QByteArray& data)
{
    if (data.size() < 11 || !data.startsWith("ID3"))
        return 0;
    const qint64 size = readSynchsafe(QByteArrayView(data).sliced(6, 4));
    const quint8 flags = quint8(data.at(5));
    return 10 + size + ((flags & 0x10) ? 10 : 0);
}

// Clamped, so a tag claiming more than the data ends the audio at the data's end instead of beyond
// it.
qint64 audioOffset(const QByteArray& data)
{
    return std::min<qint64>(claimedTagLength(data), data.size());
}

// Frames come in a fixed order, each only when its value is present and non-empty. fits is and-ed,
// so one oversized frame voids the whole tag.
std::optional<QByteArray> build(const Metadata& m)
{
    QByteArray frames;
    bool fits = true;
    if (!m.title.isEmpty())
        fits &= appendFrame(frames, "TIT2", textBody(m.title));
    if (!m.artist.isEmpty())
        fits &= appendFrame(frames, "TPE1", textBody(m.artist));
    if (m.album && !m.album->isEmpty())
        fits &= appendFrame(frames, "TALB", textBody(*m.album));
    if (m.genre && !m.genre->isEmpty())
        fits &= appendFrame(frames, "TCON", textBody(*m.genre));
    if (m.trackNumber) {
        // Track 3 of 12 becomes "3/12"; without a total, just "3".
        QString text = QString::number(*m.trackNumber);
        if (m.trackTotal)
            text += QLatin1Char('/') + QString::number(*m.trackTotal);
        fits &= appendFrame(frames, "TRCK", textBody(text));
    }
    if (m.lyrics && !m.lyrics->isEmpty()) {
        // USLT body: encoding, language "eng", an empty null-terminated descriptor, then the
        // lyrics.
        QByteArray body;
        body.append(char(0x03));
        body.append("eng", 3);
        body.append(char(0x00));
        body.append(m.lyrics->toUtf8());
        body.append(char(0x00));
        fits &= appendFrame(frames, "USLT", body);
    }
    if (m.artwork && !m.artwork->isEmpty()) {
        // Artwork alone beyond maxSize is refused before a body is built around it.
        if (qint64(m.artwork->size()) > maxSize) {
            fits = false;
        } else {
            QByteArray body;
            // APIC body: encoding, null-terminated MIME type, picture type, empty description,
            // then the image bytes.
            body.append(char(0x03));
            body.append(m.artworkMime.toUtf8());
            body.append(char(0x00));
            body.append(char(0x03)); // front cover
            body.append(char(0x00)); // empty description
            body.append(*m.artwork);
            fits &= appendFrame(frames, "APIC", body);
        }
    }
    if (!fits)
        return std::nullopt;
    frames.append(paddingBytes, char(0x00));
    // Padding counts toward the size, so frames fit only up to maxSize − 512 bytes.
    if (frames.size() > maxSize)
        return std::nullopt;

    QByteArray tag;
    tag.reserve(10 + frames.size());
    tag.append("ID3", 3);
    // Version 4, revision 0, no flags (so no footer): claimedTagLength of the result is 10 +
    // frames.size().
    tag.append(char(0x04));
    tag.append(char(0x00));
    tag.append(char(0x00));
    tag.append(synchsafe(frames.size()));
    tag.append(frames);
    return tag;
}

std::optional<Failure> write(const Metadata& metadata, const QUrl& file)
{
    return write(metadata, file.toLocalFile());
}

std::optional<Failure> write(const Metadata& metadata, const QString& filePath)
{
    // A link at the name is replaced by the tagged file, never written through.
    return writeFile(metadata, filePath, QFileInfo(filePath).fileName());
}

namespace {
// How many tagged files wait to be placed at most, and the threads that sync
// them: enough for the file system to commit several syncs in one go.
constexpr int batchDepth = 16;
constexpr int batchSyncThreads = 4;
} // namespace

Batch::Batch() = default;

Batch::~Batch()
{
    // Resetting the placer first places everything handed over, so the folder syncs below come
    // after those renames.
    m_placer.reset(); // places everything handed over first
    for (const QString& folder : std::as_const(m_folders))
        (void)SafeWrite::syncFolder(folder);
}

std::optional<Failure> Batch::write(const Metadata& metadata, const QString& filePath)
{
    // Counted even when this call fails, so a Late index matches the caller's count of write()
    // calls.
    const int index = m_written++;
    const QFileInfo info(filePath);
    std::optional<Failure> failure;
    std::unique_ptr<SafeWrite::Temporary> temp = tagged(metadata, filePath, info.fileName(), failure);
    if (!temp)
        return failure;
    if (!m_placer)
        m_placer = std::make_unique<SafeWrite::Placer>(batchDepth, batchSyncThreads);
    // byCaller leaves folder syncs to this batch, done once per folder in finish() or the
    // destructor.
    m_placer->add(std::move(temp), SafeWrite::Place::replace, SafeWrite::FolderSync::byCaller);
    // Mirrors the placer's queue; take() pairs each outcome with the front entry.
    m_handed.emplace_back(index, info.fileName());
    const QString folder = info.absolutePath();
    if (!m_folders.contains(folder))
        m_folders << folder;
    return std::nullopt;
}

void Batch::take(QList<Late>& into, bool wait)
{
    while (m_placer && !m_handed.empty()) {
        // Without waiting, this stops at the first file not yet placed and leaves it for a later
        // look.
        const std::optional<SafeWrite::Outcome> placed = m_placer->next(wait);
        if (!placed)
            break;
        const auto [index, name] = m_handed.front();
        m_handed.pop_front();
        if (!placed->ok())
            into << Late{index, refusal(name, *placed)};
    }
}

QList<Batch::Late> Batch::lateFailures()
{
    QList<Late> failed;
    take(failed, false);
    return failed;
}

Batch::Finished Batch::finish()
{
    Finished finished;
    take(finished.files, true);
    // Emptied here, so the destructor does not sync these folders a second time.
    const QStringList folders = std::exchange(m_folders, {});
    for (const QString& folder : folders) {
        const SafeWrite::Outcome synced = SafeWrite::syncFolder(folder);
        // Only the first failing folder is kept, named by its last path component.
        if (!synced.ok() && !finished.folder)
            finished.folder = Failure{Failure::Kind::file, QFileInfo(folder).fileName(), synced.error, synced.code};
    }
    return finished;
}

namespace {
std::unique_ptr<SafeWrite::Temporary> tagged(const Metadata& metadata, const QString& filePath, const QString& shownName,
                                             std::optional<Failure>& failed)
{
    auto failure = [&](Failure::Kind kind, const QString& detail = {}) {
        failed = Failure{kind, shownName, detail, 0};
        return nullptr;
    };
    // A regular file only, opened without waiting (a pipe named like an MP3
    // would hold the writer for good).
    const ReadFile::Result source = ReadFile::regular(filePath, maxSourceBytes, ReadFile::Links::follow);
    if (!source.ok())
        return failure(Failure::Kind::file, source.error());
    const QByteArray& data = source.bytes;

    const qint64 claimed = claimedTagLength(data);
    // A tag claiming more bytes than the file holds means the file is damaged, and nothing is
    // written.
    if (claimed > data.size())
        return failure(Failure::Kind::damagedTag);
    const qint64 offset = claimed;
    if (offset == 0) {
        // Without a tag, the file must open with an MPEG frame sync: 0xFF, then a byte with its
        // top three bits set (FF FB passes, FF 7B fails).
        const bool sync = data.size() >= 2 && quint8(data.at(0)) == 0xFF && quint8(data.at(1)) >= 0xE0;
        if (!sync)
            return failure(Failure::Kind::notAnMP3);
    }

    const std::optional<QByteArray> tag = build(metadata);
    if (!tag)
        return failure(Failure::Kind::tooLarge);

    // Beside the file under a temporary name; synced, then renamed onto it
    // in one step (with the old file's permissions) by the caller: readers
    // see the old file or the new one, never a half-written one.
    auto temp = std::make_unique<SafeWrite::Temporary>(filePath, QStringLiteral("tagging"));
    // Everything after the old tag (footer included) is dropped; the rest is copied byte for byte.
    const QByteArrayView audio = QByteArrayView(data).sliced(offset);
    if (temp->isOpen()) {
        temp->write(*tag);
        temp->write(audio.data(), audio.size());
    }
    // Write errors collect in outcome(), so one check after both writes covers both.
    if (!temp->isOpen() || !temp->outcome().ok()) {
        failed = refusal(shownName, temp->outcome());
        return nullptr; // the temporary goes with it
    }
    return temp;
}

std::optional<Failure> writeFile(const Metadata& metadata, const QString& filePath, const QString& shownName)
{
    std::optional<Failure> failure;
    const std::unique_ptr<SafeWrite::Temporary> temp = tagged(metadata, filePath, shownName, failure);
    if (!temp)
        return failure;
    // Replace renames the temporary onto the MP3 in one step, with the old file's permissions.
    if (const SafeWrite::Outcome placed = temp->commit(SafeWrite::Place::replace); !placed.ok())
        return refusal(shownName, placed);
    return std::nullopt;
}
} // namespace

} // namespace Tags
