#include "files/TrackNamer.h"

#include "platform/Graphemes.h"
#include "platform/NoReplace.h"
#include "service/Engine.h"
#include "service/ExistingFiles.h"
#include "service/Library.h"
#include "service/PlatformNames.h"
#include "service/StemRecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QStringDecoder>
#include <QVarLengthArray>

#include <algorithm>
#include <map>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A sidecar larger than this is not one of ours (lyrics are cut at 100,000
// characters); it is passed over instead of read on the caller's thread.
constexpr qint64 maxSidecarBytes = 4 * 1024 * 1024;

const QStringList& smallWords()
{
    static const QStringList words = {
        "a", "an", "and", "the", "of", "in", "on", "to", "for",
        "with", "at", "by", "from", "into", "over", "as", "but", "or",
    };
    return words;
}

bool isBlank(QChar c)
{
    if (c.unicode() < 0x80)
        return c == u' ' || c == u'\t';
    return c.category() == QChar::Separator_Space;
}

bool isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

bool isWhite(QChar c)
{
    return isBlank(c) || isLineBreak(c);
}

template <typename Pred>
QStringView trimmedBy(QStringView text, Pred pred)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && pred(text.at(begin)))
        ++begin;
    while (end > begin && pred(text.at(end - 1)))
        --end;
    return text.sliced(begin, end - begin);
}

QString trimmedBy(const QString& text, bool (*pred)(QChar))
{
    const QStringView view = trimmedBy(QStringView(text), pred);
    return view.size() == text.size() ? text : view.toString();
}

QStringView trimBlanks(QStringView text) { return trimmedBy(text, isBlank); }
QString trimWhite(const QString& text) { return trimmedBy(text, isWhite); }

// The punctuation trimmed off the end of a title.
bool endsTitle(QChar c)
{
    switch (c.unicode()) {
    case u',': case u'.': case u';': case u':': case u'!': case u'?': case u'-': case u'\u2014':
        return true;
    default:
        return false;
    }
}

// Whether a text begins with a (short, fixed) prefix, exactly.
template <qsizetype N>
bool begins(QStringView text, const char16_t (&prefix)[N])
{
    if (text.size() < N - 1)
        return false;
    for (qsizetype i = 0; i < N - 1; ++i)
        if (text.at(i).unicode() != prefix[i])
            return false;
    return true;
}

// trimForTitle on a part of a text.
QStringView trimmedForTitle(QStringView text)
{
    QStringView out = trimmedBy(text, isWhite);
    qsizetype end = out.size();
    while (end > 0 && endsTitle(out.at(end - 1)))
        --end;
    return trimmedBy(out.first(end), isBlank);
}

// Text below the combining marks is its own composed form.
bool belowMarks(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() >= 0x0300)
            return false;
    return true;
}

QString nfc(const QString& text)
{
    return belowMarks(text) ? text : text.normalized(QString::NormalizationForm_C);
}

// Code-point order of two texts (UTF-16 order differs from it once
// surrogates meet characters from U+E000 up).
bool codePointLess(const QString& a, const QString& b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t x = a.at(i).unicode(), y = b.at(i).unicode();
        if (x == y)
            continue;
        if (x >= 0xD800 && y >= 0xD800) {
            x = x >= 0xE000 ? char16_t(x - 0x800) : char16_t(x + 0x2000);
            y = y >= 0xE000 ? char16_t(y - 0x800) : char16_t(y + 0x2000);
        }
        return x < y;
    }
    return a.size() < b.size();
}

bool sameText(const QString& a, const QString& b)
{
    return a == b || nfc(a) == nfc(b);
}

// The text with every line end a line feed (a CR LF pair one line end).
QString lineFeeds(const QString& text)
{
    qsizetype first = 0;
    while (first < text.size() && (text.at(first) == u'\n' || !isLineBreak(text.at(first))))
        ++first;
    if (first == text.size())
        return text;
    QString out = text.left(first);
    out.reserve(text.size());
    for (qsizetype i = first; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (!isLineBreak(c)) {
            out += c;
            continue;
        }
        out += u'\n';
        if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
            ++i;
    }
    return out;
}

// The first grapheme cluster upper-cased, the rest as it is.
QString upperFirst(const QString& word)
{
    if (word.isEmpty())
        return word;
    const QString first = Graphemes::left(word, 1);
    return first.toUpper() + word.sliced(first.size());
}

QString titleCase(const QString& line)
{
    QStringList words = line.toLower().split(u' ');
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (words[i].isEmpty())
            continue;
        if (i == 0 || !smallWords().contains(words[i]))
            words[i] = upperFirst(words[i]);
    }
    return words.join(u' ');
}

// Runs of white space as one space, then trimmed for a title.
QString cleanTitle(const QString& text)
{
    QString out;
    out.reserve(text.size());
    bool inRun = false;
    for (QChar c : text) {
        if (isWhite(c)) {
            if (!inRun)
                out += u' ';
            inRun = true;
        } else {
            out += c;
            inRun = false;
        }
    }
    return TrackNamer::trimForTitle(out);
}

QString fileNameOf(const QUrl& url)
{
    const QString path = url.toLocalFile();
    return path.sliced(path.lastIndexOf(u'/') + 1);
}

// A sidecar's text, or nothing when it cannot be read as UTF-8. Only a
// regular file is read: a pipe or device under a sidecar's name would block
// the caller (it is opened without waiting, and left alone).
std::optional<QString> readSidecar(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info;
    QByteArray bytes;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= maxSidecarBytes;
    if (ok) {
        // What the size promised, and one byte more to notice a file that grew.
        bytes.resize(qsizetype(info.st_size) + 1);
        qsizetype got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            got += n;
        }
        bytes.truncate(got);
        ok = ok && bytes.size() <= info.st_size;
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decode(bytes);
    if (decode.hasError())
        return std::nullopt;
    return text;
}

// Lower case; plain ASCII without a table look-up.
QString lower(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() >= 0x80)
            return text.toLower();
    QString out = text;
    for (QChar& c : out)
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + 0x20);
    return out;
}

TrackNamer::MoveFault& moveFault()
{
    static TrackNamer::MoveFault fault;
    return fault;
}

bool occupied(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Whether two paths name one file (one inode): a name and its other letter
// case on a file system that ignores case, or two hard links.
bool sameFile(const QString& a, const QString& b)
{
    struct stat x, y;
    return ::lstat(QFile::encodeName(a).constData(), &x) == 0 && ::lstat(QFile::encodeName(b).constData(), &y) == 0
        && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Moves a file without ever replacing what is at the destination. Answers
// the error text, or nothing on success; `taken` tells a destination that
// exists apart from other failures.
std::optional<QString> moveNoReplace(const QString& source, const QString& destination, bool* taken)
{
    *taken = false;
    int error = NoReplace::rename(source, destination);
    if (error == EEXIST && sameFile(source, destination)) {
        // Only the letter case changes on a file system that ignores it (or
        // the destination is a second link of the file): by way of a
        // temporary name, so that a real other file is still never replaced.
        const QString temporary = QFileInfo(source).dir().filePath(
            QStringLiteral(".veloran-rename-") + QString::number(QRandomGenerator::global()->generate64(), 16));
        error = NoReplace::rename(source, temporary);
        if (error == 0) {
            error = NoReplace::rename(temporary, destination);
            if (error != 0 && NoReplace::rename(temporary, source) != 0) {
                *taken = false;
                return qt_error_string(error) + QStringLiteral(" (the file is now named \"%1\")").arg(QFileInfo(temporary).fileName());
            }
        }
    }
    if (error == 0)
        return std::nullopt;
    *taken = error == EEXIST;
    return qt_error_string(error);
}

// The key under which a folder's names clash on a file system that ignores
// letter case: composed and lower-cased (the plan's own clash rule), as a
// 64-bit hash (FNV-1a over its UTF-16 code units). Plain ASCII is hashed
// as it is lowered, without a copy.
constexpr quint64 hashBasis = 14695981039346656037ull;
constexpr quint64 hashPrime = 1099511628211ull;

quint64 clashHash(QStringView key)
{
    quint64 h = hashBasis;
    for (QChar c : key)
        h = (h ^ c.unicode()) * hashPrime;
    return h;
}

quint64 clashHash(const QString& name)
{
    quint64 h = hashBasis;
    for (QChar c : name) {
        char16_t u = c.unicode();
        if (u >= 0x80)
            return clashHash(QStringView(nfc(lower(name))));
        if (u >= u'A' && u <= u'Z')
            u += 0x20;
        h = (h ^ u) * hashPrime;
    }
    return h;
}

// The same for a name as the file system gives it.
quint64 clashHash(const char* name)
{
    quint64 h = hashBasis;
    for (const char* p = name; *p; ++p) {
        unsigned char b = static_cast<unsigned char>(*p);
        if (b >= 0x80)
            return clashHash(QFile::decodeName(name));
        if (b >= 'A' && b <= 'Z')
            b += 0x20;
        h = (h ^ b) * hashPrime;
    }
    return h;
}

// A set of clash hashes (open addressing). A hash it lacks is surely no
// name it was given; one it has may be another name of the same hash.
class ClashHashes {
public:
    void insert(quint64 hash)
    {
        if ((m_count + 1) * 2 > m_slots.size())
            rehash(std::max<size_t>(16, m_slots.size() * 2));
        if (place(m_slots, key(hash)))
            ++m_count;
    }
    bool contains(quint64 hash) const
    {
        if (m_slots.empty())
            return false;
        const quint64 k = key(hash);
        const size_t mask = m_slots.size() - 1;
        for (size_t i = size_t(k) & mask;; i = (i + 1) & mask) {
            if (m_slots[i] == k)
                return true;
            if (m_slots[i] == 0)
                return false;
        }
    }
    void clear()
    {
        m_slots.clear();
        m_count = 0;
    }

private:
    // 0 marks a free slot.
    static quint64 key(quint64 hash) { return hash == 0 ? 1 : hash; }
    static bool place(std::vector<quint64>& table, quint64 k)
    {
        const size_t mask = table.size() - 1;
        for (size_t i = size_t(k) & mask;; i = (i + 1) & mask) {
            if (table[i] == k)
                return false;
            if (table[i] == 0) {
                table[i] = k;
                return true;
            }
        }
    }
    void rehash(size_t size)
    {
        std::vector<quint64> table(size, 0);
        for (quint64 k : m_slots)
            if (k != 0)
                place(table, k);
        m_slots = std::move(table);
    }

    std::vector<quint64> m_slots; // a power of two of them, at most half used
    size_t m_count = 0;
};

// A file name as the file system takes it: plain ASCII copied to the
// stack, anything else encoded as QFile does it.
class NativeName {
public:
    explicit NativeName(const QString& name)
    {
        if (name.size() < qsizetype(sizeof m_buffer)) {
            qsizetype i = 0;
            for (; i < name.size(); ++i) {
                const char16_t u = name.at(i).unicode();
                if (u == 0 || u >= 0x80)
                    break;
                m_buffer[i] = char(u);
            }
            if (i == name.size()) {
                m_buffer[i] = 0;
                m_data = m_buffer;
                return;
            }
        }
        m_bytes = QFile::encodeName(name);
        m_data = m_bytes.constData();
    }
    NativeName(const NativeName&) = delete;
    NativeName& operator=(const NativeName&) = delete;
    const char* data() const { return m_data; }

private:
    char m_buffer[256];
    QByteArray m_bytes;
    const char* m_data = nullptr;
};

// A folder that perform() moves files in. It is opened once (every move in
// it is made relative to it) and listed once, the names moved to since are
// added to the listing, and its clip record is read when first needed. The
// listing stands in for a look at every destination: a name it never had
// is free; the no-replace rename stays the last word.
class MoveFolder {
public:
    explicit MoveFolder(const QString& path)
        : m_path(path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0)
            return;
        const int listFd = ::dup(m_fd);
        if (listFd < 0)
            return;
        DIR* dir = ::fdopendir(listFd);
        if (!dir) {
            ::close(listFd);
            return;
        }
        bool ok = true;
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                ok = errno == 0;
                break;
            }
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            m_names.insert(clashHash(name));
        }
        ::closedir(dir);
        m_listed = ok;
        if (!ok)
            m_names.clear();
    }
    ~MoveFolder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MoveFolder(const MoveFolder&) = delete;
    MoveFolder& operator=(const MoveFolder&) = delete;

    // Whether something other than `source` is at `destination` (both in
    // this folder), `key` the clash hash of its file name. A name the
    // listing never had in any letter case is free without asking the file
    // system; anything else is looked at.
    bool taken(const QString& source, const QString& destination, quint64 key) const
    {
        if (m_listed && !m_names.contains(key))
            return false;
        return occupied(destination) && !sameFile(source, destination);
    }

    // Moves `from` to `to` (paths in this folder, `fromName` and `toName`
    // their file names, `toKey` the clash hash of `toName`), never
    // replacing anything; as moveNoReplace().
    std::optional<QString> move(const QString& from, const QString& fromName, const QString& to, const QString& toName,
                                quint64 toKey, bool* taken)
    {
        *taken = false;
        if (const TrackNamer::MoveFault& fault = moveFault())
            if (auto error = fault(from, to))
                return error;
        // The common case in one call relative to the open folder; anything
        // else (no such flag here, a name taken, a letter-case change) the
        // long way, which tries the rename again and tells the cases apart.
        const bool moved = m_fd >= 0
            && ::renameat2(m_fd, NativeName(fromName).data(), m_fd, NativeName(toName).data(), RENAME_NOREPLACE) == 0;
        if (!moved)
            if (auto error = moveNoReplace(from, to, taken))
                return error;
        // A name moved away from stays listed: the listing may only hold
        // more than the folder does, which costs a look, never a clash.
        if (m_listed)
            m_names.insert(toKey);
        return std::nullopt;
    }

    // The folder's clip record, read when first asked for.
    StemRecord& record()
    {
        if (!m_record)
            m_record.emplace(m_path);
        return *m_record;
    }
    std::optional<StemRecord>& readRecord() { return m_record; }

private:
    QString m_path;
    int m_fd = -1;
    bool m_listed = false;
    ClashHashes m_names; // every name the folder has had since it was listed
    std::optional<StemRecord> m_record;
};

// A file's absolute path, split into its folder and its name, the way
// QFileInfo answers them; a clean absolute path is taken as it is.
struct FilePlace {
    QString path;
    QString folder;
    QString name;
};

bool cleanAbsolute(const QString& path)
{
    if (path.size() < 2 || path.front() != u'/' || path.back() == u'/')
        return false;
    for (qsizetype i = 0; i + 1 < path.size(); ++i) {
        if (path.at(i) != u'/')
            continue;
        const QChar next = path.at(i + 1);
        if (next == u'/')
            return false;
        if (next == u'.') {
            // "/." or "/.." as a whole part
            const qsizetype after = (i + 2 < path.size() && path.at(i + 2) == u'.') ? i + 3 : i + 2;
            if (after == path.size() || path.at(after) == u'/')
                return false;
        }
    }
    return true;
}

FilePlace placeOf(const QString& localFile)
{
    if (cleanAbsolute(localFile)) {
        const qsizetype slash = localFile.lastIndexOf(u'/');
        return { localFile, slash == 0 ? QStringLiteral("/") : localFile.left(slash), localFile.sliced(slash + 1) };
    }
    const QFileInfo info(localFile);
    return { info.absoluteFilePath(), info.absolutePath(), info.fileName() };
}

QString pathIn(const QString& folder, const QString& name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// A new file name that stays a plain name inside the folder.
bool plainName(const QString& name)
{
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(QChar(0));
}

} // namespace

// ---- Values -----------------------------------------------------------------

TrackNamer::Source::Source(const Clip& clip)
    : title(clip.title), lyrics(clip.lyrics), tags(clip.tags)
{
}

bool TrackNamer::Rename::changes() const
{
    return !sameText(from, to);
}

const QList<TrackNamer::Pattern>& TrackNamer::patterns()
{
    static const QList<Pattern> table = {
        { "clean", "Clean" },
        { "numbered", "01 - Title" },
        { "dotnumber", "01. Title" },
        { "extended", "Extended mix" },
        { "club", "Club mix" },
        { "radio", "Radio edit" },
        { "vip", "VIP mix" },
        { "slowed", "Slowed + reverb" },
        { "spedup", "Sped up" },
        { "instrumental", "Instrumental" },
        { "acoustic", "Acoustic" },
        { "live", "Live" },
        { "orchestral", "Orchestral" },
    };
    return table;
}

// ---- Text -------------------------------------------------------------------

int TrackNamer::length(const QString& text)
{
    return length(QStringView(text));
}

int TrackNamer::length(QStringView text)
{
    return int(Graphemes::count(text));
}

QString TrackNamer::trimForTitle(const QString& text)
{
    const QStringView out = trimmedForTitle(text);
    return out.size() == text.size() ? text : out.toString();
}

bool TrackNamer::isPlaceholder(const QString& title)
{
    const QString t = lower(trimWhite(title));
    if (t.isEmpty())
        return true;
    // A generic word, then any of " _-", then decimal digits of any script.
    for (const QStringView word : { u"untitled", u"track", u"song", u"audio", u"new song" }) {
        if (!t.startsWith(word))
            continue;
        qsizetype i = word.size();
        while (i < t.size() && (t.at(i) == u' ' || t.at(i) == u'_' || t.at(i) == u'-'))
            ++i;
        while (i < t.size()) {
            char32_t c = t.at(i).unicode();
            qsizetype width = 1;
            if (t.at(i).isHighSurrogate() && i + 1 < t.size() && t.at(i + 1).isLowSurrogate()) {
                c = QChar::surrogateToUcs4(t.at(i), t.at(i + 1));
                width = 2;
            }
            if (QChar::category(c) != QChar::Number_DecimalDigit)
                break;
            i += width;
        }
        if (i == t.size())
            return true;
    }
    // A service id or hash: hexadecimal digits and hyphens only (one
    // character each).
    if (t.size() < 32)
        return false;
    for (QChar c : t)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || c == u'-'))
            return false;
    return true;
}

namespace {

std::optional<QString> hookOf(QStringView lyrics)
{
    // The usable lines, as parts of the lyrics, with their lower-case forms:
    // for plain ASCII lyrics the same place in one lower-cased copy, else
    // each line lower-cased and composed on its own.
    bool ascii = true;
    for (QChar c : lyrics)
        if (c.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    QString lowered;
    if (ascii) {
        lowered = lyrics.toString();
        for (QChar& c : lowered)
            if (c >= u'A' && c <= u'Z')
                c = QChar(c.unicode() + 0x20);
    }
    QList<QStringView> lines;
    QStringList ownKeys;
    QList<QStringView> keys;
    QHash<QStringView, int> counts;
    const qsizetype n = lyrics.size();
    for (qsizetype pos = 0; pos <= n;) {
        qsizetype end = pos;
        while (end < n && !isLineBreak(lyrics.at(end)))
            ++end;
        const QStringView line = trimBlanks(lyrics.sliced(pos, end - pos));
        pos = end + 1;
        if (line.isEmpty() || line.front() == u'[' || line.front() == u'(' || line.front() == u'*'
            || begins(line, u"Title:") || begins(line, u"Tags:"))
            continue;
        const QStringView trimmed = trimmedForTitle(line);
        if (TrackNamer::length(trimmed) < 6)
            continue;
        lines << trimmed;
        if (ascii) {
            keys << QStringView(lowered).sliced(trimmed.data() - lyrics.data(), trimmed.size());
        } else {
            ownKeys << nfc(trimmed.toString().toLower());
            keys << QStringView(ownKeys.last());
        }
        ++counts[keys.last()];
    }
    if (lines.isEmpty())
        return std::nullopt;

    QString chosen = lines.first().toString();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (counts.value(keys.at(i)) >= 2 && TrackNamer::length(lines.at(i)) <= 48) {
            chosen = lines.at(i).toString();
            break;
        }
    }

    if (TrackNamer::length(chosen) >= 49) {
        const QString cut = Graphemes::left(chosen, 48);
        const qsizetype space = cut.lastIndexOf(u' ');
        chosen = space >= 0 ? TrackNamer::trimForTitle(cut.left(space)) : cut;
    }
    // A cut line can come out empty (only punctuation before its last
    // space): no title then, rather than an empty one.
    if (chosen.isEmpty())
        return std::nullopt;
    if (sameText(chosen, chosen.toLower()) || sameText(chosen, chosen.toUpper()))
        chosen = titleCase(chosen);
    return chosen;
}

// The header of a sidecar; `lyricsAt` is where its lyrics start, -1 when it has none.
TrackNamer::Source sidecarHeader(const QString& sidecar, const QString& fileStem, qsizetype* lyricsAt)
{
    TrackNamer::Source out;
    out.fileStem = fileStem;
    const qsizetype n = sidecar.size();
    qsizetype pos = 0; // where the current line starts
    *lyricsAt = -1;
    while (true) {
        qsizetype end = pos;
        while (end < n && !isLineBreak(sidecar.at(end)))
            ++end;
        // Where the next line starts; -1 when this is the last one.
        qsizetype next = -1;
        if (end < n)
            next = end + ((sidecar.at(end) == u'\r' && end + 1 < n && sidecar.at(end + 1) == u'\n') ? 2 : 1);
        const QStringView line = QStringView(sidecar).sliced(pos, end - pos);
        if (begins(line, u"Title:")) {
            out.title = trimBlanks(line.sliced(6)).toString();
        } else if (begins(line, u"Tags:")) {
            out.tags = trimBlanks(line.sliced(5)).toString();
        } else {
            *lyricsAt = (trimBlanks(line).isEmpty() && !out.title.isEmpty()) ? next : pos;
            break;
        }
        if (next < 0)
            break;
        pos = next;
    }
    return out;
}

// The base title from its parts; the lyrics are read only when the title
// and the stem say nothing.
QString baseOf(const QString& title, const QString& fileStem, QStringView lyrics, int index)
{
    const QString cleaned = cleanTitle(title);
    if (!TrackNamer::isPlaceholder(cleaned))
        return cleaned;
    const QString stem = cleanTitle(ExistingFiles::stripIndexPrefix(fileStem));
    if (!TrackNamer::isPlaceholder(stem))
        return stem;
    if (auto line = hookOf(lyrics))
        return *line;
    return QStringLiteral("Track ") + QString::number(qint64(index) + 1);
}

} // namespace

std::optional<QString> TrackNamer::hook(const QString& lyrics)
{
    return hookOf(lyrics);
}

// ---- Names ------------------------------------------------------------------

TrackNamer::Source TrackNamer::source(const QString& sidecar, const QString& fileStem)
{
    qsizetype lyricsAt = -1;
    Source out = sidecarHeader(sidecar, fileStem, &lyricsAt);
    if (lyricsAt >= 0)
        out.lyrics = lineFeeds(sidecar.sliced(lyricsAt));
    return out;
}

QString TrackNamer::base(const Source& source, int index)
{
    return baseOf(source.title, source.fileStem, source.lyrics, index);
}

QString TrackNamer::apply(const QString& pattern, const QString& title, int index)
{
    static const QHash<QString, QString> suffixes = {
        { "extended", " (Extended Mix)" },
        { "club", " [Club Edit]" },
        { "radio", " (Radio Edit)" },
        { "vip", " [VIP Remix]" },
        { "slowed", " [Slowed + Reverb]" },
        { "spedup", " [Sped Up / Nightcore]" },
        { "instrumental", " [Instrumental Mix]" },
        { "acoustic", " (Acoustic Version)" },
        { "live", " (Live at Sunset)" },
        { "orchestral", " (Orchestral Version)" },
    };
    const bool numbered = pattern == u"numbered";
    if (numbered || pattern == u"dotnumber") {
        QString number = QString::number(qint64(index) + 1); // at least two digits, as "%02d"
        if (number.size() < 2)
            number.prepend(u'0');
        return number + (numbered ? QStringLiteral(" - ") : QStringLiteral(". ")) + title;
    }
    const auto suffix = suffixes.constFind(pattern);
    return suffix == suffixes.cend() ? title : title + *suffix;
}

QString TrackNamer::name(const Source& source, int index, const QString& pattern)
{
    return apply(pattern, base(source, index), index);
}

// ---- Planning ---------------------------------------------------------------

QList<TrackNamer::Rename> TrackNamer::plan(const QUrl& folder, const QString& pattern,
                                           const std::optional<QStringList>& invented,
                                           const QHash<QString, QString>& overrides)
{
    return plan(folder.toLocalFile(), pattern, invented, overrides);
}

namespace {

// The stem every file of a track begins with: the shortest of its files'
// own stems (name without extension, a sidecar's without " lyrics"), when
// all of them begin with it; else the track key.
QString sharedStem(const Library::Entry& entry)
{
    QString best;
    bool any = false;
    for (auto it = entry.files.cbegin(); it != entry.files.cend(); ++it)
        for (const QUrl& url : it.value()) {
            const QString name = fileNameOf(url);
            QString own = Library::removeExtension(name);
            if (it.key() == Library::Asset::lyrics && own.size() < name.size() && own.endsWith(QLatin1StringView(" lyrics")))
                own.chop(7);
            if (!any || own.size() < best.size())
                best = own;
            any = true;
        }
    if (!any || best == entry.name || !best.startsWith(entry.name))
        return entry.name;
    for (const QList<QUrl>& urls : entry.files)
        for (const QUrl& url : urls)
            if (!fileNameOf(url).startsWith(best))
                return entry.name;
    return best;
}

// Whether `stem` is `name` numbered as a clash: name + " (n)", n from 2.
bool numberedForm(const QString& stem, const QString& name)
{
    if (!stem.startsWith(name) || stem.size() < name.size() + 4)
        return false;
    const QStringView rest = QStringView(stem).sliced(name.size());
    if (!rest.startsWith(u" (") || !rest.endsWith(u')'))
        return false;
    const QStringView digits = rest.sliced(2, rest.size() - 3);
    if (digits.isEmpty() || digits.front() == u'0')
        return false;
    for (QChar c : digits)
        if (c < u'0' || c > u'9')
            return false;
    return digits.size() > 1 || digits.front() >= u'2';
}

bool mastersOf(const QString& name, const QString& stem)
{
    if (!name.startsWith(stem))
        return false;
    const QStringView rest = QStringView(name).sliced(stem.size());
    if (rest.size() > 1 && rest.front() == u'.' && !rest.sliced(1).contains(u'.'))
        return true;
    QString before;
    return PlatformNames::stripSuffix(Library::removeExtension(name), &before) && before == stem
        && name.size() > Library::removeExtension(name).size();
}

QStringList filesIn(const QString& folder)
{
    QStringList names;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        if (e->d_type == DT_DIR)
            continue;
        names << QFile::decodeName(e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return codePointLess(nfc(a), nfc(b)); });
    return names;
}

} // namespace

TrackNamer::Companions::Companions(const QString& folder)
    : m_mastered(pathIn(folder, QStringLiteral("Mastered")))
    , m_videos(pathIn(folder, QStringLiteral("Videos")))
    , m_masteredNames(filesIn(m_mastered))
    , m_videoNames(filesIn(m_videos))
{
}

QList<QUrl> TrackNamer::Companions::of(const QString& stem) const
{
    QList<QUrl> out;
    if (stem.isEmpty())
        return out;
    for (const QString& name : m_masteredNames)
        if (mastersOf(name, stem))
            out << QUrl::fromLocalFile(pathIn(m_mastered, name));
    for (const QString& name : m_videoNames) {
        if (!name.startsWith(stem))
            continue;
        const QStringView rest = QStringView(name).sliced(stem.size());
        if (rest.size() > 1 && rest.front() == u'.' && !rest.sliced(1).contains(u'.'))
            out << QUrl::fromLocalFile(pathIn(m_videos, name));
    }
    return out;
}

namespace {

// A track's sidecar: its text, the title its header gives, and where its
// lyrics begin (-1 for none).
struct SidecarText {
    QString text;
    QString title;
    qsizetype lyricsAt = -1;
};

// The first sidecar of the track by file name; empty when it has none or it
// cannot be read.
SidecarText sidecarOf(const Library::Entry& entry, const QString& from)
{
    SidecarText out;
    QList<QUrl> sidecars = entry.files.value(Library::Asset::lyrics);
    if (sidecars.isEmpty())
        return out;
    if (sidecars.size() > 1)
        std::stable_sort(sidecars.begin(), sidecars.end(), [](const QUrl& a, const QUrl& b) {
            return codePointLess(nfc(fileNameOf(a)), nfc(fileNameOf(b)));
        });
    if (auto text = readSidecar(sidecars.first().toLocalFile())) {
        out.text = std::move(*text);
        out.title = sidecarHeader(out.text, from, &out.lyricsAt).title;
    }
    return out;
}

// The file-safe name for track `i`: a name typed for it, else an invented
// title, else its sidecar's title (or its lyrics, or its stem), each through
// the pattern; "Track n" when nothing file-safe is left.
QString safeNameFor(const Library::Entry& entry, const QString& from, int i, const QString& pattern,
                    const std::optional<QStringList>& invented, const QHash<QString, QString>& overrides)
{
    QString typed;
    if (!overrides.isEmpty()) {
        const auto found = overrides.constFind(from);
        typed = trimWhite(found != overrides.cend() ? *found : overrides.value(entry.name));
    }
    QString chosen;
    if (!typed.isEmpty()) {
        chosen = typed;
    } else if (invented && i < invented->size() && !invented->at(i).isEmpty()) {
        chosen = TrackNamer::apply(pattern, invented->at(i), i);
    } else {
        // The sidecar's header; its lyrics only when the name comes from them.
        const SidecarText sidecar = sidecarOf(entry, from);
        const QStringView lyrics = sidecar.lyricsAt < 0 ? QStringView() : QStringView(sidecar.text).sliced(sidecar.lyricsAt);
        chosen = TrackNamer::apply(pattern, baseOf(sidecar.title, from, lyrics, i), i);
    }
    QString safe = Engine::safeName(chosen, QString());
    if (safe.isEmpty())
        safe = QStringLiteral("Track ") + QString::number(i + 1);
    return safe;
}

// The track's own files that begin with its stem, by composed file name.
QList<QUrl> filesOf(const Library::Entry& entry, const QString& from)
{
    // A track has a handful of files: sorted in place, no buffer. Names are
    // unique in a folder; two forms of one composed name keep no particular
    // order.
    QVarLengthArray<std::pair<QString, QUrl>, 8> files;
    for (auto it = entry.files.cbegin(); it != entry.files.cend(); ++it)
        for (const QUrl& url : it.value()) {
            const QString fileName = fileNameOf(url);
            if (fileName.startsWith(from))
                files.emplace_back(nfc(fileName), url);
        }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return codePointLess(a.first, b.first); });
    QList<QUrl> out;
    out.reserve(qsizetype(files.size()));
    for (const auto& file : files)
        out << file.second;
    return out;
}

// Clash numbering: a track whose stem already is its name, or its name
// numbered " (n)", keeps that stem; the others, in plan order, take their
// name, else the first free " (n)", in any letter case.
void numberClashes(QList<TrackNamer::Rename>& renames, const QStringList& safeNames)
{
    QSet<QString> used;
    used.reserve(renames.size());
    for (qsizetype i = 0; i < renames.size(); ++i) {
        TrackNamer::Rename& rename = renames[i];
        const QString& safe = safeNames.at(i);
        const bool settled = sameText(rename.from, safe) || numberedForm(rename.from, safe);
        if (!settled)
            continue;
        const QString key = nfc(lower(rename.from));
        if (used.contains(key))
            continue;
        used.insert(key);
        rename.to = sameText(rename.from, safe) ? safe : rename.from;
    }
    for (qsizetype i = 0; i < renames.size(); ++i) {
        TrackNamer::Rename& rename = renames[i];
        if (!rename.to.isEmpty())
            continue;
        const QString& safe = safeNames.at(i);
        QString final = safe;
        QString key = nfc(lower(final));
        for (int k = 2; used.contains(key); ++k) {
            final = safe + QStringLiteral(" (") + QString::number(k) + u')';
            key = nfc(lower(final));
        }
        used.insert(key);
        rename.to = final;
    }
}

} // namespace

QList<TrackNamer::Rename> TrackNamer::plan(const QString& folder, const QString& pattern,
                                           const std::optional<QStringList>& invented,
                                           const QHash<QString, QString>& overrides)
{
    if (folder.isEmpty())
        return {};
    // The order the files pane shows (Library::compareNames), so a track's
    // number is its place there.
    const QList<Library::Entry> tracks = Library::read(folder).tracks();

    const Companions companions(folder);
    QList<Rename> out;
    out.reserve(tracks.size());
    QStringList safeNames;
    safeNames.reserve(tracks.size());
    for (qsizetype n = 0; n < tracks.size(); ++n) {
        const Library::Entry& entry = tracks[n];
        const QString from = sharedStem(entry);
        safeNames << safeNameFor(entry, from, int(n), pattern, invented, overrides);
        Rename rename { from, QString(), filesOf(entry, from) };
        rename.files << companions.of(from);
        out << std::move(rename);
    }
    numberClashes(out, safeNames);
    return out;
}

// ---- Moving -----------------------------------------------------------------

void TrackNamer::setMoveFault(MoveFault fault)
{
    moveFault() = std::move(fault);
}

namespace {

// The folders one perform() moves in, by path, each opened and listed when
// first met.
class MoveFolders {
public:
    MoveFolder& at(const QString& path)
    {
        if (!m_lastPath || *m_lastPath != path) {
            const auto it = m_folders.try_emplace(path, path).first;
            m_last = &it->second;
            m_lastPath = &it->first;
        }
        return *m_last;
    }

    // Writes each folder's clip record whole, once; a line per record that
    // could not be written.
    QStringList saveRecords()
    {
        QStringList problems;
        for (auto& [path, folder] : m_folders)
            if (auto& record = folder.readRecord())
                if (const auto error = record->save())
                    problems << StemRecord::fileName + QStringLiteral(": ") + *error;
        return problems;
    }

private:
    std::map<QString, MoveFolder> m_folders;
    MoveFolder* m_last = nullptr;
    const QString* m_lastPath = nullptr;
};

// The moves of one track, made whole or not at all: each file's destination
// is worked out, every destination is checked before the first move, and a
// move that fails midway puts the files already moved back, last moved first.
class TrackMove {
public:
    enum class Result {
        unchanged, // no file changes its name
        moved,     // every file moved
        waiting,   // a destination is taken (or its stem kept for another
                   // clip), which another track of the plan may still free
        refused,   // a file cannot move; the track stays as it was, or split
    };

    TrackMove(const TrackNamer::Rename& rename, MoveFolders& folders)
        : m_rename(rename)
        , m_folders(folders)
    {
    }

    // Tries the move. `lines` says why it waits or was refused; `split` is
    // set when a failed move back left the track split with its first file
    // to move under the new stem.
    Result run(QStringList* lines, bool* split)
    {
        if (const QStringList refusals = plan(); !refusals.isEmpty()) {
            *lines = refusals;
            return Result::refused;
        }
        if (m_moves.isEmpty())
            return Result::unchanged;
        if (const QStringList blocked = blockers(); !blocked.isEmpty()) {
            *lines = blocked;
            return Result::waiting;
        }
        return commit(lines, split);
    }

    // Files moved by a run() that answered `moved`.
    int fileCount() const { return int(m_moves.size()); }

private:
    struct Move {
        MoveFolder* folder;
        QString source;
        QString sourceName;
        QString destination;
        QString destinationName;
        quint64 destinationKey; // its clash hash
    };

    // The moves of the track's files, each file once; a line per file that
    // cannot carry the new stem. The track's own folder is its first file's;
    // its master copies and videos, in folders of their own, follow its files.
    QStringList plan()
    {
        QStringList refusals;
        QVarLengthArray<QString, 8> seen;
        for (const QUrl& url : m_rename.files) {
            FilePlace place = placeOf(url.toLocalFile());
            if (std::find(seen.cbegin(), seen.cend(), place.path) != seen.cend())
                continue;
            seen.append(place.path);
            if (!m_trackFolder)
                m_trackFolder = &m_folders.at(place.folder);
            const QString& oldName = place.name;
            // The remainder after the old stem (" lyrics.txt", ".mp3").
            QString remainder;
            if (oldName.startsWith(m_rename.from))
                remainder = oldName.sliced(m_rename.from.size());
            else if (nfc(oldName).startsWith(nfc(m_rename.from)))
                remainder = nfc(oldName).sliced(nfc(m_rename.from).size());
            else {
                refusals << oldName + QStringLiteral(": the name does not begin with \"%1\"").arg(m_rename.from);
                continue;
            }
            QString newName = m_rename.to + remainder;
            if (!plainName(newName)) {
                refusals << oldName + QStringLiteral(": \"%1\" is not a file name").arg(newName);
                continue;
            }
            if (newName == oldName)
                continue;
            MoveFolder& folder = m_folders.at(place.folder);
            QString destination = pathIn(place.folder, newName);
            const quint64 key = clashHash(newName);
            m_moves.append(Move { &folder, std::move(place.path), oldName, std::move(destination), std::move(newName), key });
        }
        return refusals;
    }

    // What keeps the track from moving now: destinations taken, or a new
    // stem the clip record of the track's folder keeps for another clip
    // (whose next download would land on these files).
    QStringList blockers()
    {
        QStringList blocked;
        for (const Move& move : m_moves)
            if (move.folder->taken(move.source, move.destination, move.destinationKey))
                blocked << move.destinationName + QStringLiteral(" already exists");
        StemRecord& record = m_trackFolder->record();
        m_clip = record.isEmpty() ? std::nullopt : record.clip(m_rename.from);
        if (blocked.isEmpty() && !record.isEmpty()) {
            const std::optional<QString> holder = record.clip(m_rename.to);
            if (holder && holder != m_clip)
                blocked << m_rename.to + QStringLiteral(": the name is kept for another track of this folder");
        }
        return blocked;
    }

    // Every move in order; the record follows a track that moved whole.
    Result commit(QStringList* lines, bool* split)
    {
        for (qsizetype i = 0; i < m_moves.size(); ++i) {
            const Move& move = m_moves[i];
            bool taken = false;
            if (const auto error = move.folder->move(move.source, move.sourceName, move.destination, move.destinationName,
                                                     move.destinationKey, &taken)) {
                *lines << (taken ? move.destinationName + QStringLiteral(" already exists")
                                 : move.sourceName + QStringLiteral(": ") + *error);
                const bool whole = rollBack(i, lines, split);
                // A name taken since the check is waited for like one taken
                // before it, as long as the track is whole again.
                return taken && whole ? Result::waiting : Result::refused;
            }
        }
        if (m_clip)
            m_trackFolder->record().set(*m_clip, m_rename.to);
        return Result::moved;
    }

    // Moves the first `count` moves back under the old stem, last moved
    // first. Answers whether all of them went back.
    bool rollBack(qsizetype count, QStringList* lines, bool* split)
    {
        bool whole = true;
        for (qsizetype j = count - 1; j >= 0; --j) {
            const Move& done = m_moves[j];
            bool back = false;
            if (const auto why = done.folder->move(done.destination, done.destinationName, done.source, done.sourceName,
                                                   clashHash(done.sourceName), &back)) {
                whole = false;
                if (j == 0)
                    *split = true;
                *lines << done.destinationName
                              + QStringLiteral(": could not be moved back to \"%1\": ").arg(done.sourceName) + *why;
            }
        }
        return whole;
    }

    const TrackNamer::Rename& m_rename;
    MoveFolders& m_folders;
    QVarLengthArray<Move, 4> m_moves;
    MoveFolder* m_trackFolder = nullptr;
    std::optional<QString> m_clip; // the clip the record keeps the old stem for
};

// Tracks that wait for a name another track holds, by index into the plan,
// with the lines that say why.
using Waiting = QList<std::pair<qsizetype, QStringList>>;

// Tries track `i` of the plan and notes the result in `outcome` (or in
// `waiting`). Answers whether its files moved.
bool settle(const QList<TrackNamer::Rename>& renames, qsizetype i, MoveFolders& folders,
            TrackNamer::Outcome& outcome, Waiting* waiting)
{
    TrackMove track(renames[i], folders);
    QStringList lines;
    bool split = false;
    switch (track.run(&lines, &split)) {
    case TrackMove::Result::moved:
        outcome.renamed += track.fileCount();
        outcome.moved[i] = true;
        return true;
    case TrackMove::Result::waiting:
        waiting->append({ i, lines });
        break;
    case TrackMove::Result::refused:
        outcome.moved[i] = split;
        outcome.problems << lines;
        break;
    case TrackMove::Result::unchanged:
        outcome.moved[i] = true;
        break;
    }
    return false;
}

} // namespace

TrackNamer::Outcome TrackNamer::perform(const QList<Rename>& renames)
{
    Outcome outcome;
    MoveFolders folders;
    outcome.moved.reserve(renames.size());

    // In plan order. What changes nothing stays as it is: under the new stem
    // when that is the old one to the letter, or when there are no files.
    Waiting waiting;
    bool progress = false;
    for (qsizetype i = 0; i < renames.size(); ++i) {
        const Rename& rename = renames[i];
        outcome.moved << (rename.from == rename.to || rename.files.isEmpty());
        if (rename.changes() && !rename.files.isEmpty())
            progress |= settle(renames, i, folders, outcome, &waiting);
    }
    // A track that waits for a name another track holds is tried again once
    // others have moved, as long as that frees anything.
    while (progress && !waiting.isEmpty()) {
        progress = false;
        Waiting still;
        for (const auto& [i, previous] : waiting)
            progress |= settle(renames, i, folders, outcome, &still);
        waiting = still;
    }
    for (const auto& [i, lines] : waiting)
        outcome.problems << lines;

    // The clip records, each written whole once, after the last move.
    outcome.problems << folders.saveRecords();
    return outcome;
}
