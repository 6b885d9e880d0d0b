#pragma once
// A small ID3v2.4 writer: it cuts any ID3v2 tag off the front of an MP3 and
// puts a freshly built one in its place (title, artist, album, genre, track
// number, unsynchronised lyrics, front cover), keeping the audio that follows
// byte for byte. It never reads or merges the frames of an old tag. The MP3
// is read as a regular file only, opened without waiting (a pipe, a socket
// or a device named like it fails at once: "not a regular file").
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace SafeWrite {
class Placer;
}

namespace Tags {

struct Metadata {
    QString title;
    QString artist = QStringLiteral("Suno AI");
    std::optional<QString> album;
    std::optional<QString> genre;
    std::optional<int> trackNumber;
    std::optional<int> trackTotal;
    std::optional<QString> lyrics;
    std::optional<QByteArray> artwork;
    QString artworkMime = QStringLiteral("image/jpeg");
};

// Why a write did not happen. In every case the MP3 file is left as it was
// and no temporary file stays behind.
struct Failure {
    enum class Kind {
        notAnMP3,   // starts neither with an ID3 tag nor with an MPEG frame sync
        damagedTag, // the old tag claims to run past the end of the file
        tooLarge,   // a frame or the whole tag is beyond what ID3v2 sizes can hold
        file,       // reading, writing or replacing failed
    };
    Kind kind = Kind::file;
    QString fileName; // the file's last path component
    QString detail;   // for file: the system's own error text
    int code = 0;     // the errno when writing the tagged file beside it failed; 0 otherwise

    // The text shown to the user.
    QString message() const;
    // message() without the file's name, for a line that names the file itself.
    QString reason() const;
};

// The largest size a synchsafe field holds: 2^28 - 1.
constexpr qint64 maxSize = (qint64(1) << 28) - 1;

// Replaces the file's leading ID3v2 tag (if any) by a new one. The new file
// is written beside it under a hidden temporary name (SafeWrite), synced and
// renamed into place with the old file's permissions. Nothing on success.
std::optional<Failure> write(const Metadata& metadata, const QString& filePath);
std::optional<Failure> write(const Metadata& metadata, const QUrl& file);

// Tags for many files in a row, as safe as write() but without waiting on
// the disk for each file: each tagged file is written beside its MP3 at once
// and handed to a few threads that sync such files side by side (the file
// system commits concurrent syncs together) and rename each onto its MP3
// once its own sync is done, in the order written. The folders they were
// renamed in are synced once for the whole batch, by finish(), which the
// writer calls before it tells any file as tagged: a crash before then may
// leave a file under its old tag, never a broken file. A batch not finished
// places what it was handed and syncs its folders as it goes out of scope,
// without an answer. One thread uses a batch.
class Batch {
public:
    // A file that failed after write() took it: its place in the order of
    // write() calls (from 0) and why; the MP3 is left as it was.
    struct Late {
        int index = 0;
        Failure failure;
    };
    struct Finished {
        QList<Late> files;             // the late failures not taken before, in order
        std::optional<Failure> folder; // the first folder whose sync failed, named by the folder
    };

    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Reads the MP3 and writes the tagged file beside it; what fails up to
    // there is answered here (the file then counts in no later answer).
    std::optional<Failure> write(const Metadata& metadata, const QString& filePath);
    // The files whose sync or rename has failed since the last look, without waiting.
    QList<Late> lateFailures();
    // Waits until every file handed over is placed, then syncs each folder a
    // file was placed in.
    Finished finish();

private:
    void take(QList<Late>& into, bool wait);

    std::unique_ptr<SafeWrite::Placer> m_placer;
    std::deque<std::pair<int, QString>> m_handed; // index and shown name, in the placer's order
    int m_written = 0;     // write() calls so far
    QStringList m_folders; // to sync, in the order first written into
};

// The complete tag: header, frames, 512 bytes of padding. Nothing when a
// frame or the whole tag would not fit the synchsafe sizes.
std::optional<QByteArray> build(const Metadata& metadata);

// Where the audio begins: the length of the leading ID3v2 tag (header, body
// and footer when flagged), at most the length of the data; 0 without a tag.
qint64 audioOffset(const QByteArray& data);

// The length the leading ID3v2 tag claims for itself, even beyond the end of
// the data; 0 without a tag.
qint64 claimedTagLength(const QByteArray& data);

// The four synchsafe bytes of 0 ≤ n ≤ maxSize (seven bits per byte, most
// significant first).
QByteArray synchsafe(qint64 n);
// The number a run of synchsafe bytes encodes; 0 for an empty run.
qint64 readSynchsafe(QByteArrayView bytes);

} // namespace Tags
