#pragma once
// Reads one folder of the save folder back into rows: its subfolders, and its
// tracks, where a track is every file sharing one track key (the audio, its
// artwork, lyrics and timed lyrics; in a folder named "Mastered" the mastered
// copies, in one named "Videos" the videos). Synchronous, one level deep,
// nothing cached.
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

namespace Library {

// The kinds of file that make up a track on disk. (Not the downloader's
// Asset, which knows four kinds of download.)
enum class Asset { audio, artwork, lyrics, timed, mastered, video };

inline size_t qHash(Asset asset, size_t seed = 0) { return ::qHash(int(asset), seed); }

namespace AssetInfo {
const QList<Asset>& allCases();
QString rawValue(Asset asset);                            // "audio", "artwork", …
std::optional<Asset> fromRawValue(const QString& raw);   // exactly the six raw values
QString symbol(Asset asset);                              // "♪", "▦", "¶", "◷", "◎", "▶"
QString label(Asset asset);                               // fixed English: "Audio", "Art", …
const QStringList& extensions(Asset asset);               // lower case, without the dot
} // namespace AssetInfo

// The date a track without any dated file carries.
QDateTime distantPast();

// One row of a folder listing.
struct Entry {
    enum class Kind { folder, track };

    Kind kind = Kind::track;
    QString name;   // a folder's own name; a track's key
    QUrl url;       // the folder; for a track, the first of its files met
    QMap<Asset, QList<QUrl>> files; // a track's files by kind, each list in name order
    qint64 bytes = 0;               // sum of the track's file sizes
    QDateTime modified = distantPast(); // latest modification among the track's files
    int childCount = 0;             // a folder's visible direct items
    std::optional<double> duration; // filled by callers that measure it, never by read

    // The kinds that have at least one file.
    QSet<Asset> has() const;
    // A folder's own URL; a track's files of every kind.
    QList<QUrl> allFiles() const;
};

struct Contents {
    QList<Entry> entries; // the folders, then the tracks, each sorted by name
    bool unreadable = false; // something is at the path but it cannot be listed
    QList<Asset> missing;    // audio and/or artwork when no track has one; empty without tracks
    // Folders and track files whose names are not valid UTF-8: no path in
    // the program can name them, so they are left out of `entries`. Each is
    // shown by shownName(), in name order.
    QStringList unusable;
    QStringList unusableFiles; // the files among them, in the same order

    QList<Entry> folders() const;
    QList<Entry> tracks() const;
    qint64 bytes() const;
};

// The list of a save folder's tracks that the pipeline writes beside them;
// it is no track of its own.
inline constexpr char trackListName[] = "Tracklist.txt";

// The kind of a file, judged by its name alone. folderName "Videos" admits
// only videos and "Mastered" only mastered copies (exact letter case).
std::optional<Asset> classify(const QUrl& file, const std::optional<QString>& folderName = std::nullopt);
std::optional<Asset> classifyName(const QString& fileName, const std::optional<QString>& folderName = std::nullopt);

// The grouping key of a file name: without its extension, without a trailing
// " lyrics" when it is a lyrics text (.txt), and without a trailing "(platform name)" — in its own form or
// its file-name form — plus the spaces before it.
QString trackKey(const QString& fileName);

// Whether a name as the file system holds it survives the trip through a
// QString path (Qt reads and writes names as UTF-8): false for bytes that are
// not valid UTF-8, which no QString can give back.
bool isUsableName(QByteArrayView raw);
// A name as the file system holds it, for showing: valid UTF-8 as it is,
// every other byte as "\xNN" (upper-case hex).
QString shownName(QByteArrayView raw);

// What is said about names left out: those that are not valid UTF-8 (each
// as shownName() gives it), then those named like a track that are no
// regular file (a pipe, a socket, a device): how many of each, then one line
// per name. Nothing for none.
struct LeftOut {
    QString summary;   // "1 item left out: its name is not valid UTF-8", " · ", "2 items left out: they are not regular files"
    QStringList lines; // "<name>: the name is not valid UTF-8", "<name>: not a regular file"
    // The first six lines, one per line: the tool tip of the line that shows the summary.
    QString toolTip() const { return lines.mid(0, 6).join(QLatin1Char('\n')); }
};
LeftOut leftOut(const QStringList& unusable, const QStringList& notRegular = {});

// The file name without its extension (the last "." and what follows it,
// unless that "." is the name's first character).
QString removeExtension(const QString& fileName);

// Lists one folder. Never fails: an unlistable folder gives empty contents,
// with unreadable set when something exists at the path.
Contents read(const QUrl& folder);
Contents read(const QString& folderPath);

// Lists one folder a piece at a time, for a caller that shows the rows as
// they come (on any one thread at a time). read() is all steps at once.
class Reader {
public:
    explicit Reader(const QString& folderPath);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads up to `count` more entries of the folder; true once all are read
    // (at once for a folder that cannot be listed).
    bool step(int count);
    // The rows first met since the last call, in the folder's own order, as
    // they stand now: a track may still gain files in a later step.
    QList<Entry> takeNew();
    // The whole listing, sorted, as read() gives it. Ends the reading.
    Contents finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The last `limit` components of the folder's path joined by "  ›  ".
QString crumbs(const QUrl& folder, int limit = 3);

// The order of names, the same on every machine whatever its language:
// letter case folded, an accented letter beside its plain one (the names
// compared in their canonical decomposition), runs of digits by their value
// ("Take 9" before "Take 10"), everything else by code point; names that this
// leaves equal (letter case, leading zeros) by their own code points, so no
// two names tie. Negative, zero or positive like QString::compare.
// Library::read lists in this order, the files pane sorts by it and the
// namer numbers tracks by it.
int compareNames(const QString& a, const QString& b);

// The paths of the audio files directly inside `folder` (no subfolders, hidden
// entries skipped), in the order of compareNames on their file names. Files
// whose names are not valid UTF-8 are left out (no path can name them);
// `unusable`, when given, receives them as shownName() gives them. What has
// an audio file's name but is no regular file (a pipe, a socket, a device,
// or a link to one) is left out too; `notRegular`, when given, receives
// those names, in the same order.
QStringList audioFilesIn(const QString& folder, QStringList* unusable = nullptr, QStringList* notRegular = nullptr);

} // namespace Library
