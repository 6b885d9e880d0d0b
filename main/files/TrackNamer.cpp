/*
 * Derives a track's title and the new name a naming pattern gives it. source() splits a lyrics
 * sidecar into its "Title:"/"Tags:" header and its lyrics, with every line end made a line feed.
 * base() takes the first title that is not a placeholder: the service title, then the file stem
 * without its index prefix, then a hook line from the lyrics, then "Track n". apply() then adds
 * the pattern's number or suffix, and name() chains base() and apply(). The only state is the
 * static lookup tables; lengths count grapheme clusters, and texts are compared in composed form
 * through the TrackNamerText helpers.
 */
#include "files/TrackNamer.h"
#include "files/TrackNamerText.h"

#include "platform/Graphemes.h"
#include "service/ExistingFiles.h"

#include <QHash>
#include <QStringList>

using namespace TrackNamerText;

namespace {

// Words titleCase leaves lower-case unless they open the line; they are matched exactly against
// the already lower-cased words.
const QStringList& smallWords()
{
    static const QStringList words = {
        "a", "an", "and", "the", "of", "in", "on", "to", "for",
        "with", "at", "by", "from", "into", "over", "as", "but", "or",
    };
    return words;
}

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
    // N counts the literal's terminating null, so N - 1 code units are compared: u"Title:" has N =
    // 7 and checks six.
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
    // White space goes first so that the punctuation run is at the very end. Only one run is
    // dropped, then blanks again: "Go - " becomes "Go", but "Go - !" becomes "Go -".
    QStringView out = trimmedBy(text, isWhite);
    qsizetype end = out.size();
    while (end > 0 && endsTitle(out.at(end - 1)))
        --end;
    return trimmedBy(out.first(end), isBlank);
}

// The text with every line end a line feed (a CR LF pair one line end).
QString lineFeeds(const QString& text)
{
    // Fast path: when the text has no line end other than a line feed, it is returned as it is
    // without a copy.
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
        // A CR LF pair gives one line feed, so "a\r\nb" becomes "a\nb", while a lone CR or U+2028
        // also becomes "\n".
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
    // Taking a whole cluster upper-cases a letter together with its combining marks.
    const QString first = Graphemes::left(word, 1);
    return first.toUpper() + word.sliced(first.size());
}

QString titleCase(const QString& line)
{
    // The split is on single spaces, so double spaces leave empty words, which are kept and keep
    // the spacing. For example, "THE END OF THE ROAD" becomes "The End of the Road".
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
    // Line breaks count as white space too, so "My\n\n Song" becomes "My Song".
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
    // The order here is the picker order. Apart from clean, numbered and dotnumber, every id must
    // match a key of apply()'s suffix table.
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
    // The cluster count is narrowed to int.
    return int(Graphemes::count(text));
}

QString TrackNamer::trimForTitle(const QString& text)
{
    const QStringView out = trimmedForTitle(text);
    // Returns the caller's string untouched when nothing was trimmed.
    return out.size() == text.size() ? text : out.toString();
}

bool TrackNamer::isPlaceholder(const QString& title)
{
    // Worked case: "Track_07" lowers to "track_07", the "_" is skipped, the digits run to the end,
    // and so it is a placeholder. "Tracks" stops at "s", and "Untitled" alone reaches the end at
    // once.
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
            // A digit outside the BMP takes a surrogate pair and advances by two code units.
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
    // The count is in UTF-16 code units, so a 36-character UUID with hyphens qualifies.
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
    // For ASCII lyrics, lower-casing keeps every offset, so one lowered copy serves all lines and
    // each key is a slice of it at the line's offset.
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
    // The bound is <= n so that the last line is read even without a trailing break. Skipping one
    // character after each line turns a CR LF into an extra empty line, which is then dropped as
    // empty.
    for (qsizetype pos = 0; pos <= n;) {
        qsizetype end = pos;
        while (end < n && !isLineBreak(lyrics.at(end)))
            ++end;
        const QStringView line = trimBlanks(lyrics.sliced(pos, end - pos));
        pos = end + 1;
        // Section markers such as "[Chorus]", parenthetical and asterisk lines, and header lines
        // are never candidates.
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
        // Counting by the lower-cased key makes "Hey Now" and "hey now" the same repeated line.
        ++counts[keys.last()];
    }
    if (lines.isEmpty())
        return std::nullopt;

    QString chosen = lines.first().toString();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The first line seen at least twice and no longer than 48 clusters wins; otherwise the
        // first usable line is kept.
        if (counts.value(keys.at(i)) >= 2 && TrackNamer::length(lines.at(i)) <= 48) {
            chosen = lines.at(i).toString();
            break;
        }
    }

    // An over-long line is cut to 48 clusters, then back to its last space and trimmed; with no
    // space, the 48-cluster cut stays.
    if (TrackNamer::length(chosen) >= 49) {
        const QString cut = Graphemes::left(chosen, 48);
        const qsizetype space = cut.lastIndexOf(u' ');
        chosen = space >= 0 ? TrackNamer::trimForTitle(cut.left(space)) : cut;
    }
    // A cut line can come out empty (only punctuation before its last
    // space): no title then, rather than an empty one.
    if (chosen.isEmpty())
        return std::nullopt;
    // Only a line that is all one case is title-cased; mixed case is kept as written.
    if (sameText(chosen, chosen.toLower()) || sameText(chosen, chosen.toUpper()))
        chosen = titleCase(chosen);
    return chosen;
}

} // namespace

namespace TrackNamerText {

TrackNamer::Source sidecarHeader(const QString& sidecar, const QString& fileStem, qsizetype* lyricsAt)
{
    TrackNamer::Source out;
    out.fileStem = fileStem;
    const qsizetype n = sidecar.size();
    qsizetype pos = 0; // where the current line starts
    *lyricsAt = -1;
    // Header lines are read from the top, and a later "Title:" replaces an earlier one. The first
    // other line ends the header.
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

QString baseOf(const QString& title, const QString& fileStem, QStringView lyrics, int index)
{
    const QString cleaned = cleanTitle(title);
    // Each candidate is cleaned before the placeholder test, so "  untitled 3 " is rejected like
    // "untitled 3".
    if (!TrackNamer::isPlaceholder(cleaned))
        return cleaned;
    const QString stem = cleanTitle(ExistingFiles::stripIndexPrefix(fileStem));
    if (!TrackNamer::isPlaceholder(stem))
        return stem;
    if (auto line = hookOf(lyrics))
        return *line;
    // Widening before adding 1 means an index of INT_MAX gives "Track 2147483648" rather than an
    // overflow.
    return QStringLiteral("Track ") + QString::number(qint64(index) + 1);
}

} // namespace TrackNamerText

std::optional<QString> TrackNamer::hook(const QString& lyrics)
{
    return hookOf(lyrics);
}

// ---- Names ------------------------------------------------------------------

TrackNamer::Source TrackNamer::source(const QString& sidecar, const QString& fileStem)
{
    qsizetype lyricsAt = -1;
    Source out = sidecarHeader(sidecar, fileStem, &lyricsAt);
    // Without a lyrics line, out.lyrics stays empty.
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
        // Index 0 gives "01 - Title" and index 99 gives "100. Title"; only one zero is ever
        // prepended.
        QString number = QString::number(qint64(index) + 1); // at least two digits, as "%02d"
        if (number.size() < 2)
            number.prepend(u'0');
        return number + (numbered ? QStringLiteral(" - ") : QStringLiteral(". ")) + title;
    }
    const auto suffix = suffixes.constFind(pattern);
    // "clean" and any unknown id have no suffix, so the title is returned unchanged.
    return suffix == suffixes.cend() ? title : title + *suffix;
}

QString TrackNamer::name(const Source& source, int index, const QString& pattern)
{
    return apply(pattern, base(source, index), index);
}
