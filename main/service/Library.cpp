/*
 * Lists one folder through POSIX directory calls and turns what it finds into rows: subfolders,
 * and tracks made of every known-kind file sharing one trackKey. A Reader owns a State holding the
 * open stream and a Gathered accumulator; step feeds each readdir entry to Gathered::add, takeNew
 * hands out the rows appended since its last call, and finish closes the stream and sorts
 * everything. read() drives one Reader to the end in a single loop. Rows, each track's files and
 * audioFilesIn are all ordered by compareNames, built on nameKey with a code-point tie-break.
 * Names that are not valid UTF-8 are found by utf8Length and reported escaped instead of listed.
 */
#include "service/Library.h"

#include "service/PlatformNames.h"

#include "platform/L10n.h"
#include "platform/PictureFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Library {

// ---- kinds ---------------------------------------------------------------

namespace AssetInfo {

const QList<Asset>& allCases()
{
    // Built once, in declaration order; fromRawValue walks this list.
    static const QList<Asset> cases = {Asset::audio, Asset::artwork, Asset::lyrics,
                                       Asset::timed, Asset::mastered, Asset::video};
    return cases;
}

QString rawValue(Asset asset)
{
    switch (asset) {
    case Asset::audio: return QStringLiteral("audio");
    case Asset::artwork: return QStringLiteral("artwork");
    case Asset::lyrics: return QStringLiteral("lyrics");
    case Asset::timed: return QStringLiteral("timed");
    case Asset::mastered: return QStringLiteral("mastered");
    case Asset::video: return QStringLiteral("video");
    }
    // Reached only for a value outside the six enumerators, and then gives an empty string.
    return {};
}

std::optional<Asset> fromRawValue(const QString& raw)
{
    // Exact, case-sensitive match over six values: "Audio" gives nullopt.
    for (Asset asset : allCases())
        if (rawValue(asset) == raw)
            return asset;
    return std::nullopt;
}

QString symbol(Asset asset)
{
    switch (asset) {
    case Asset::audio: return QStringLiteral("\u266A");
    case Asset::artwork: return QStringLiteral("\u25A6");
    case Asset::lyrics: return QStringLiteral("\u00B6");
    case Asset::timed: return QStringLiteral("\u25F7");
    case Asset::mastered: return QStringLiteral("\u25CE");
    case Asset::video: return QStringLiteral("\u25B6");
    }
    return {};
}

QString label(Asset asset)
{
    switch (asset) {
    case Asset::audio: return QStringLiteral("Audio");
    case Asset::artwork: return QStringLiteral("Art");
    case Asset::lyrics: return QStringLiteral("Lyrics");
    case Asset::timed: return QStringLiteral("Timed lyrics");
    case Asset::mastered: return QStringLiteral("Mastered");
    case Asset::video: return QStringLiteral("Video");
    }
    return {};
}

const QStringList& extensions(Asset asset)
{
    static const QStringList audio = {"mp3", "wav", "m4a", "flac", "ogg", "aac"};
    // The picture kinds the app reads, and no other.
    static const QStringList& artwork = PictureFile::extensions();
    static const QStringList lyrics = {"txt"};
    static const QStringList timed = {"lrc"};
    static const QStringList mastered = {"wav", "flac", "m4a"};
    static const QStringList video = {"mp4", "mov", "webm"};
    switch (asset) {
    case Asset::audio: return audio;
    case Asset::artwork: return artwork;
    case Asset::lyrics: return lyrics;
    case Asset::timed: return timed;
    case Asset::mastered: return mastered;
    case Asset::video: return video;
    }
    // Reached only for a value outside the enumerators.
    return audio;
}

} // namespace AssetInfo

QDateTime distantPast()
{
    // Built once; any real modification time sorts after it, so an undated track sorts as the
    // oldest.
    static const QDateTime past(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    return past;
}

// ---- entries ---------------------------------------------------------------

QSet<Asset> Entry::has() const
{
    QSet<Asset> kinds;
    // A kind present in the map with an empty list does not count.
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        if (!it.value().isEmpty())
            kinds.insert(it.key());
    return kinds;
}

QList<QUrl> Entry::allFiles() const
{
    // A folder gives only its own URL, never the files inside it.
    if (kind == Kind::folder)
        return {url};
    QList<QUrl> all;
    for (const QList<QUrl>& list : files)
        all += list;
    return all;
}

QList<Entry> Contents::folders() const
{
    QList<Entry> out;
    for (const Entry& e : entries)
        if (e.kind == Entry::Kind::folder)
            out << e;
    return out;
}

QList<Entry> Contents::tracks() const
{
    QList<Entry> out;
    for (const Entry& e : entries)
        if (e.kind == Entry::Kind::track)
            out << e;
    return out;
}

qint64 Contents::bytes() const
{
    qint64 sum = 0;
    // Folder rows keep bytes at 0, so the sum is that of the tracks' files.
    for (const Entry& e : entries)
        sum += e.bytes;
    return sum;
}

// ---- names -------------------------------------------------------------

namespace {

// The extension in lower case, or empty.
QString extensionOf(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // No dot, or only a leading one, gives no extension: ".hidden" → "", "a.MP3" → "mp3", "a." →
    // "".
    if (dot <= 0)
        return {};
    return fileName.sliced(dot + 1).toLower();
}

} // namespace

std::optional<Asset> classifyName(const QString& fileName, const std::optional<QString>& folderName)
{
    const QString ext = extensionOf(fileName);
    const auto is = [&ext](Asset asset) { return AssetInfo::extensions(asset).contains(ext); };
    // Inside "Videos" or "Mastered" every other kind is refused, even audio.
    if (folderName && *folderName == QLatin1StringView("Videos"))
        return is(Asset::video) ? std::optional(Asset::video) : std::nullopt;
    if (folderName && *folderName == QLatin1StringView("Mastered"))
        return is(Asset::mastered) ? std::optional(Asset::mastered) : std::nullopt;
    // Audio is tried first, so outside "Mastered" a ".wav", ".flac" or ".m4a" is always audio, and
    // mastered is only ever given inside that folder; ".mp4" outside "Videos" is still a video.
    for (Asset asset : {Asset::audio, Asset::artwork, Asset::timed, Asset::lyrics, Asset::video})
        if (is(asset))
            return asset;
    return std::nullopt;
}

std::optional<Asset> classify(const QUrl& file, const std::optional<QString>& folderName)
{
    return classifyName(file.fileName(), folderName);
}

QString removeExtension(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    const qsizetype slash = fileName.lastIndexOf(QLatin1Char('/'));
    // Keeps the name whole for ".hidden" (dot at 0), "a.b/c" (dot before the last slash) and
    // "dir/.hidden" (dot right after it); "song.mp3" → "song".
    if (dot <= 0 || dot < slash || dot == slash + 1)
        return fileName;
    return fileName.first(dot);
}

QString trackKey(const QString& fileName)
{
    QString stem = removeExtension(fileName);
    // Only a lyrics sidecar carries the " lyrics" mark: a song titled
    // "… lyrics" keeps it in the name of its audio and artwork.
    if (stem.endsWith(QLatin1StringView(" lyrics")) && stem.size() < fileName.size()
        && extensionOf(fileName) == QLatin1StringView("txt"))
        stem.chop(7);
    QString before;
    // When a platform suffix is found, the text before it is the key; otherwise the stem is.
    if (PlatformNames::stripSuffix(stem, &before))
        return before;
    return stem;
}

namespace {
// The element-by-element form of compareNames' first comparison: every code
// point of the name decomposed and case-folded, except that a run of decimal
// digits becomes U+0030 (so it stands among other characters where a digit
// does), the count of its digits without leading zeros, then their values.
// Two keys line up element by element up to their first difference: a digit
// run starts at the same place in both or the keys differ before it.
QList<char32_t> nameKey(const QString& name)
{
    // "Take 9" → …, 'e', ' ', U'0', 1, 9 and "Take 10" → …, U'0', 2, 1, 0; the counts 1 < 2
    // decide, so 9 comes first.
    const QList<uint> points = name.normalized(QString::NormalizationForm_D).toCaseFolded().toUcs4();
    QList<char32_t> key;
    key.reserve(points.size() + 2);
    for (qsizetype i = 0; i < points.size();) {
        if (!QChar::isDigit(char32_t(points[i]))) {
            key << char32_t(points[i++]);
            continue;
        }
        qsizetype end = i;
        while (end < points.size() && QChar::isDigit(char32_t(points[end])))
            ++end;
        qsizetype first = i;
        // Stops one short of the run's end so at least one digit stays: "000" becomes count 1,
        // value 0, the same key as "0".
        while (first + 1 < end && QChar::digitValue(char32_t(points[first])) == 0)
            ++first;
        key << U'0' << char32_t(end - first);
        for (qsizetype k = first; k < end; ++k)
            key << char32_t(QChar::digitValue(char32_t(points[k])));
        i = end;
    }
    return key;
}

int compareKeys(const QList<char32_t>& a, const QList<char32_t>& b)
{
    // Plain lexicographic order over the keys.
    const auto [x, y] = std::mismatch(a.cbegin(), a.cend(), b.cbegin(), b.cend());
    if (x != a.cend() && y != b.cend())
        return *x < *y ? -1 : 1;
    // When one key runs out first it is a prefix of the other and sorts before it; equal length
    // and contents give 0.
    return x == a.cend() ? (y == b.cend() ? 0 : -1) : 1;
}

// Code point order (UTF-16 order differs from it above U+FFFF).
int compareCodePoints(const QString& a, const QString& b)
{
    const QList<uint> x = a.toUcs4();
    const QList<uint> y = b.toUcs4();
    const auto [i, j] = std::mismatch(x.cbegin(), x.cend(), y.cbegin(), y.cend());
    if (i != x.cend() && j != y.cend())
        return *i < *j ? -1 : 1;
    return i == x.cend() ? (j == y.cend() ? 0 : -1) : 1;
}
} // namespace

int compareNames(const QString& a, const QString& b)
{
    const int order = compareKeys(nameKey(a), nameKey(b));
    // Equal keys fall back to code points: "A" (0x41) before "a" (0x61), and "Take 09" before
    // "Take 9" because '0' is below '9'.
    return order != 0 ? order : compareCodePoints(a, b);
}

namespace {
// The length of the valid UTF-8 sequence at the start of `bytes`, 0 when
// there is none (a stray continuation byte, an overlong form, a surrogate,
// beyond U+10FFFF, cut short).
qsizetype utf8Length(QByteArrayView bytes)
{
    const auto b = [&](qsizetype k) { return quint8(bytes[k]); };
    // Callers pass a non-empty view, so reading the first byte is in range.
    const quint8 lead = b(0);
    qsizetype n;
    // The second byte's range narrows per lead: E0 needs A0–BF (no overlong three-byte form), ED
    // stops at 9F (no surrogates), F0 needs 90–BF (no overlong four-byte form), F4 stops at 8F
    // (nothing above U+10FFFF).
    quint8 low = 0x80, high = 0xBF; // the range of the second byte
    if (lead < 0x80)
        return 1;
    // C0 and C1 are excluded because they could only encode ASCII in an overlong form.
    if (lead >= 0xC2 && lead <= 0xDF)
        n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        // A stray continuation byte (80–BF) or a lead of F5 and up.
        return 0;
    }
    // The length check comes first so a sequence cut short at the end is refused before b(1) is
    // read past it.
    if (bytes.size() < n || b(1) < low || b(1) > high)
        return 0;
    for (qsizetype k = 2; k < n; ++k)
        if (b(k) < 0x80 || b(k) > 0xBF)
            return 0;
    return n;
}
} // namespace

bool isUsableName(QByteArrayView raw)
{
    // An empty name is usable.
    for (qsizetype at = 0; at < raw.size();) {
        const qsizetype n = utf8Length(raw.sliced(at));
        if (n == 0)
            return false;
        at += n;
    }
    return true;
}

QString shownName(QByteArrayView raw)
{
    QString out;
    for (qsizetype at = 0; at < raw.size();) {
        const qsizetype n = utf8Length(raw.sliced(at));
        if (n > 0) {
            out += QString::fromUtf8(raw.sliced(at, n));
            at += n;
        } else {
            // One bad byte is escaped and decoding resumes at the next: bytes 'a', 0xFF, 'b' →
            // "a\xFFb"; a lone E2 82 before 'x' → "\xE2\x82x".
            out += QStringLiteral("\\x") + QStringLiteral("%1").arg(uint(quint8(raw[at])), 2, 16, QLatin1Char('0')).toUpper();
            ++at;
        }
    }
    return out;
}

LeftOut leftOut(const QStringList& unusable, const QStringList& notRegular)
{
    LeftOut out;
    QStringList summaries;
    // Each non-empty group adds one summary part and one line per name; an empty group adds
    // nothing.
    const auto add = [&](const QStringList& names, L10n::Key one, L10n::Key many, L10n::Key line) {
        if (names.isEmpty())
            return;
        // The singular key for exactly one name, otherwise the plural one with the count.
        summaries << (names.size() == 1 ? L10n::t(one) : L10n::tf(many, { qlonglong(names.size()) }));
        for (const QString& name : names)
            out.lines << L10n::tf(line, { L10n::isolated(name) });
    };
    add(unusable, L10n::Key::leftOutOne, L10n::Key::leftOutMany, L10n::Key::leftOutName);
    add(notRegular, L10n::Key::leftOutSpecialOne, L10n::Key::leftOutSpecialMany, L10n::Key::leftOutSpecialName);
    // Not-UTF-8 names come first in both summary and lines; with both lists empty the summary is
    // empty.
    out.summary = summaries.join(QStringLiteral(" · "));
    return out;
}

QStringList audioFilesIn(const QString& folder, QStringList* unusable, QStringList* notRegular)
{
    // The outputs are cleared first, so they are empty even when the folder cannot be opened.
    if (unusable)
        unusable->clear();
    if (notRegular)
        notRegular->clear();
    const QStringList& audio = AssetInfo::extensions(Asset::audio);
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return {};
    QStringList names;
    QStringList left;
    QStringList special;
    while (const dirent* e = ::readdir(dir)) {
        // Skips ".", ".." and every hidden name.
        if (e->d_name[0] == '.')
            continue;
        // Files only: a subfolder is no track, whatever its name ends with;
        // a link counts as what it points at (nothing, when it leads nowhere).
        bool isFile = e->d_type == DT_REG;
        bool isOther = false; // a pipe, a socket, a device
        // For a link or an unknown type, fstatat with flags 0 follows links; when it fails (a
        // dangling link) both flags stay false and the entry is dropped, as is anything that
        // resolves to a folder.
        if (e->d_type != DT_REG && e->d_type != DT_DIR) {
            struct stat st;
            if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0) {
                isFile = S_ISREG(st.st_mode);
                isOther = !isFile && !S_ISDIR(st.st_mode);
            }
        }
        if (!isFile && !isOther)
            continue;
        const QString name = QFile::decodeName(e->d_name);
        // Extensions are matched in lower case, so "A.MP3" counts as audio.
        if (!audio.contains(QFileInfo(name).suffix().toLower()))
            continue;
        // The UTF-8 test comes first, so a pipe with a bad name is reported as unusable, not as
        // special.
        if (!isUsableName(e->d_name))
            left << shownName(e->d_name);
        else if (isOther)
            special << name;
        else
            names << name;
    }
    ::closedir(dir);
    const auto byName = [](const QString& a, const QString& b) { return compareNames(a, b) < 0; };
    std::sort(names.begin(), names.end(), byName);
    std::sort(left.begin(), left.end(), byName);
    std::sort(special.begin(), special.end(), byName);
    if (unusable)
        *unusable = left;
    if (notRegular)
        *notRegular = special;
    // Paths are joined only after sorting, so the order is by file name, not by full path.
    const QDir base(folder);
    QStringList files;
    files.reserve(names.size());
    for (const QString& name : std::as_const(names))
        files << base.filePath(name);
    return files;
}

QString crumbs(const QUrl& folder, int limit)
{
    Q_ASSERT(limit >= 0);
    QStringList parts;
    // Empty segments are skipped: "/a/b/c/d" with limit 3 → "b  ›  c  ›  d"; limit 0 gives an
    // empty string.
    for (const QString& part : folder.path().split(QLatin1Char('/'), Qt::SkipEmptyParts))
        parts << part;
    if (limit < parts.size())
        parts = parts.mid(parts.size() - limit);
    return parts.join(QStringLiteral("  \u203A  "));
}

// ---- reading -------------------------------------------------------------

namespace {

// How many visible items a folder holds directly; 0 when it cannot be listed.
int countVisible(int parentFd, const char* name)
{
    // Opening relative to the parent's descriptor uses the raw name bytes, with no trip through a
    // QString path.
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DIR* dir = ::fdopendir(fd);
    // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; on failure it
    // is closed here.
    if (!dir) {
        ::close(fd);
        return 0;
    }
    int count = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count;
}

// latestNs is the newest modification time in nanoseconds among the track's stat-ed files; while
// dated is false the entry keeps distantPast().
struct TrackRow {
    Entry entry;
    qint64 latestNs = 0;
    bool dated = false;
};

// Sorts row indices, then moves the rows into their new order, leaving the old list moved-from
// until it is replaced.
template <typename Row>
void sortRows(QList<Row>& rows, const QString& (*nameOf)(const Row&))
{
    // One key per row instead of two per comparison.
    QList<QList<char32_t>> keys;
    keys.reserve(rows.size());
    for (const Row& row : rows)
        keys << nameKey(nameOf(row));
    QList<qsizetype> order(rows.size());
    for (qsizetype i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](qsizetype a, qsizetype b) {
                         const int byKey = compareKeys(keys.at(a), keys.at(b));
                         // The same order as compareNames, with the first comparison taken from
                         // the cached keys.
                         return byKey != 0 ? byKey < 0 : compareCodePoints(nameOf(rows.at(a)), nameOf(rows.at(b))) < 0;
                     });
    QList<Row> sorted;
    sorted.reserve(rows.size());
    for (qsizetype i : order)
        sorted << std::move(rows[i]);
    rows = std::move(sorted);
}

const QString& entryName(const Entry& e) { return e.name; }
const QString& trackRowName(const TrackRow& r) { return r.entry.name; }

// Opens a folder for listing; answers the stream (and its descriptor in
// `dirFd`), or nothing.
DIR* openFolder(const QByteArray& encoded, int& dirFd)
{
    // An empty path gives -1 without a system call.
    dirFd = encoded.isEmpty() ? -1 : ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
    // On fdopendir failure the descriptor is closed but dirFd keeps its number, so dirFd means
    // something only while the returned stream is non-null.
    if (!dir && dirFd >= 0)
        ::close(dirFd);
    return dir;
}

// What one pass over a folder collects: its subfolders, and its files of a
// known kind grouped into tracks by their track key.
class Gathered {
public:
    explicit Gathered(const QString& folderPath)
        : m_base(folderPath.endsWith(QLatin1Char('/')) ? folderPath : folderPath + QLatin1Char('/'))
    {
        const QString folderName = QFileInfo(folderPath).fileName();
        // The root's file name is empty, so it gets no "Videos"/"Mastered" rules.
        if (!folderName.isEmpty())
            m_folderName = folderName;
    }

    // One listed entry (not hidden).
    void add(int dirFd, const dirent* e)
    {
        const QString name = QFile::decodeName(e->d_name);
        const bool usable = isUsableName(e->d_name);
        // Whether it is a folder: the listing often says so; links and
        // unknown types are followed to what they point at.
        struct stat st;
        bool statted = false;
        bool isDir = e->d_type == DT_DIR;
        // A regular file is not stat-ed here; it is stat-ed later only if it will be kept.
        if (!isDir && e->d_type != DT_REG) {
            statted = ::fstatat(dirFd, e->d_name, &st, 0) == 0;
            isDir = statted && S_ISDIR(st.st_mode);
        }
        if (isDir) {
            // A folder with an unusable name goes to m_unusable but not to m_unusableFiles.
            if (usable)
                addFolder(dirFd, e, name);
            else
                m_unusable << shownName(e->d_name);
            return;
        }
        const std::optional<Asset> kind = classifyName(name, m_folderName);
        // The kind test comes before the UTF-8 test, so a badly named file of no known kind is
        // dropped without being reported.
        if (!kind || name == QLatin1StringView(trackListName))
            return;
        if (!usable) {
            m_unusable << shownName(e->d_name);
            m_unusableFiles << m_unusable.constLast();
            return;
        }
        // A link already carries its stat; when stat fails the file still joins its track, with no
        // size or date.
        if (!statted && e->d_type == DT_REG)
            statted = ::fstatat(dirFd, e->d_name, &st, 0) == 0;
        addFile(name, *kind, statted ? &st : nullptr);
    }

    // The folder's contents: folders first, then tracks, each in file manager order.
    Contents finish()
    {
        sortRows<TrackRow>(m_tracks, &trackRowName);
        sortRows<Entry>(m_folders, &entryName);
        Contents contents;
        contents.entries.reserve(m_folders.size() + m_tracks.size());
        contents.entries += m_folders;
        bool anyAudio = false;
        bool anyArtwork = false;
        for (TrackRow& row : m_tracks) {
            // Each kind's files in name order, so "the first audio file" of a
            // track does not depend on the directory's own order.
            for (QList<QUrl>& urls : row.entry.files)
                std::stable_sort(urls.begin(), urls.end(), [](const QUrl& a, const QUrl& b) {
                    return compareNames(a.fileName(), b.fileName()) < 0;
                });
            if (row.dated)
                row.entry.modified = QDateTime::fromMSecsSinceEpoch(row.latestNs / 1000000, Qt::UTC);
            // value() gives an empty list for a kind the track lacks.
            anyAudio = anyAudio || !row.entry.files.value(Asset::audio).isEmpty();
            anyArtwork = anyArtwork || !row.entry.files.value(Asset::artwork).isEmpty();
            contents.entries << std::move(row.entry);
        }
        for (QStringList* names : { &m_unusable, &m_unusableFiles })
            std::sort(names->begin(), names->end(), [](const QString& a, const QString& b) { return compareNames(a, b) < 0; });
        contents.unusable = m_unusable;
        contents.unusableFiles = m_unusableFiles;
        // Only a folder with tracks can miss anything: an empty or folders-only folder reports
        // none.
        if (!m_tracks.isEmpty()) {
            if (!anyAudio)
                contents.missing << Asset::audio;
            if (!anyArtwork)
                contents.missing << Asset::artwork;
        }
        return contents;
    }

    // The rows first met since the last call, as they stand now.
    QList<Entry> takeNew()
    {
        QList<Entry> out;
        out.reserve(m_folders.size() - m_takenFolders + m_tracks.size() - m_takenTracks);
        for (qsizetype i = m_takenFolders; i < m_folders.size(); ++i)
            out << m_folders.at(i);
        for (qsizetype i = m_takenTracks; i < m_tracks.size(); ++i) {
            // Copied, not moved, because the track may still gain files; its date is taken from
            // the current latestNs.
            Entry entry = m_tracks.at(i).entry;
            if (m_tracks.at(i).dated)
                entry.modified = QDateTime::fromMSecsSinceEpoch(m_tracks.at(i).latestNs / 1000000, Qt::UTC);
            out << std::move(entry);
        }
        // The counters mark how many rows of each list were handed out; rows are only appended
        // between calls.
        m_takenFolders = m_folders.size();
        m_takenTracks = m_tracks.size();
        return out;
    }

private:
    void addFolder(int dirFd, const dirent* e, const QString& name)
    {
        Entry row;
        row.kind = Entry::Kind::folder;
        row.name = name;
        row.url = QUrl::fromLocalFile(m_base + name);
        row.childCount = countVisible(dirFd, e->d_name);
        m_folders << std::move(row);
    }

    // A file joins the track of its key; its size and time count for the track.
    void addFile(const QString& name, Asset kind, const struct stat* st)
    {
        // "Song.mp3", "Song.jpg" and "Song lyrics.txt" all have key "Song" and join one row, whose
        // url is whichever of them was listed first.
        const QString key = trackKey(name);
        const QUrl url = QUrl::fromLocalFile(m_base + name);
        auto found = m_trackIndex.constFind(key);
        qsizetype at;
        if (found == m_trackIndex.cend()) {
            TrackRow row;
            row.entry.kind = Entry::Kind::track;
            row.entry.name = key;
            row.entry.url = url;
            at = m_tracks.size();
            m_trackIndex.insert(key, at);
            m_tracks << std::move(row);
        } else {
            at = found.value();
        }
        TrackRow& row = m_tracks[at];
        row.entry.files[kind] << url;
        if (st) {
            row.entry.bytes += qint64(st->st_size);
            // Seconds and nanoseconds combined into one nanosecond count.
            const qint64 ns = qint64(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
            // The first dated file sets the time; later files replace it only when newer.
            if (!row.dated || ns > row.latestNs) {
                row.latestNs = ns;
                row.dated = true;
            }
        }
    }

    QString m_base;
    std::optional<QString> m_folderName;
    QList<Entry> m_folders;
    QList<TrackRow> m_tracks;
    // Track key → index in m_tracks; used while files are added.
    QHash<QString, qsizetype> m_trackIndex;
    QStringList m_unusable;
    QStringList m_unusableFiles;
    qsizetype m_takenFolders = 0;
    qsizetype m_takenTracks = 0;
};

} // namespace

Contents read(const QUrl& folder)
{
    // A URL that is not a local file gives an empty path, so no stream is opened and the contents
    // are plain empty.
    return read(folder.toLocalFile());
}

Contents read(const QString& givenPath)
{
    Reader reader(givenPath);
    // 1 << 30 entries per step usually finishes in one call; the loop runs until step reports the
    // end.
    while (!reader.step(1 << 30)) {
    }
    return reader.finish();
}

struct Reader::State {
    explicit State(const QString& folderPath) : gathered(folderPath) {}
    ~State()
    {
        // Closes the stream if finish never ran; closedir also closes dirFd.
        if (dir)
            ::closedir(dir);
    }
    Gathered gathered;
    DIR* dir = nullptr;
    int dirFd = -1;
    bool unreadable = false;
};

Reader::Reader(const QString& givenPath)
{
    // "/music/Mastered/" and "/music/Mastered" name the same folder.
    const QString folderPath = givenPath.isEmpty() ? givenPath : QDir::cleanPath(givenPath);
    const QByteArray encoded = QFile::encodeName(folderPath);
    m_state = std::make_unique<State>(folderPath);
    m_state->dir = openFolder(encoded, m_state->dirFd);
    if (!m_state->dir) {
        struct stat st;
        // Set only when stat succeeds: something exists but cannot be listed, such as a regular
        // file at the path or a folder without permission; a missing path gives plain empty
        // contents.
        m_state->unreadable = !encoded.isEmpty() && ::stat(encoded.constData(), &st) == 0;
    }
}

Reader::~Reader() = default;

bool Reader::step(int count)
{
    DIR* dir = m_state->dir;
    // No stream: never opened, or already at its end.
    if (!dir)
        return true;
    // Hidden entries use up the count too, so a step can add fewer rows than count.
    for (int i = 0; i < count; ++i) {
        const dirent* e = ::readdir(dir);
        if (!e) {
            ::closedir(dir);
            m_state->dir = nullptr;
            return true;
        }
        if (e->d_name[0] != '.') // hidden, and "." and ".."
            m_state->gathered.add(m_state->dirFd, e);
    }
    return false;
}

QList<Entry> Reader::takeNew()
{
    return m_state->gathered.takeNew();
}

Contents Reader::finish()
{
    // Stops a listing cut short; entries not yet read are simply absent from the result.
    if (m_state->dir) {
        ::closedir(m_state->dir);
        m_state->dir = nullptr;
    }
    if (m_state->unreadable) {
        // An unreadable folder gives empty contents with only the flag set.
        Contents contents;
        contents.unreadable = true;
        return contents;
    }
    return m_state->gathered.finish();
}

} // namespace Library
