/*
 * Holds the fixed list of sixteen mastering-target names and converts between a name and the mark
 * it leaves in a mastered file name. masteredFileName appends " (" + fileNameForm(name) + ")." +
 * extension to a stem, and stripSuffix undoes that by trying every text in marks() against the
 * stem's end. Both lists are function-local statics, so each is built once, on first call, and
 * shared afterwards.
 */
#include "service/PlatformNames.h"

namespace PlatformNames {

const QStringList& all()
{
    // Built on the first call to all(); later calls return the same list, and the order here is
    // the order callers see.
    static const QStringList names = {
        QStringLiteral("Spotify"),
        QStringLiteral("SoundCloud"),
        QStringLiteral("Apple Music"),
        QStringLiteral("YouTube / YouTube Music"),
        QStringLiteral("Amazon Music"),
        QStringLiteral("Tidal"),
        QStringLiteral("Deezer"),
        QStringLiteral("Pandora"),
        QStringLiteral("TikTok"),
        QStringLiteral("Instagram / Reels"),
        QStringLiteral("Facebook"),
        QStringLiteral("X"),
        QStringLiteral("Bandcamp"),
        QStringLiteral("Beatport"),
        QStringLiteral("Broadcast (EBU R128)"),
        QStringLiteral("Broadcast (ATSC A/85)"),
    };
    return names;
}

bool contains(const QString& name)
{
    return all().contains(name);
}

QString fileNameForm(const QString& name)
{
    QString form = name;
    // Each slash is replaced, so "Instagram / Reels" becomes "Instagram _ Reels".
    form.replace(QLatin1Char('/'), QLatin1Char('_'));
    return form;
}

QString masteredFileName(const QString& stem, const QString& name, const QString& extension)
{
    return stem + QStringLiteral(" (") + fileNameForm(name) + QStringLiteral(").") + extension;
}

namespace {
// Every text that can stand between the parentheses of a mastered copy's
// mark: each name as it is, and the file-name form of those that differ.
const QStringList& marks()
{
    // Three names hold a "/", so this list has nineteen entries, each original name followed by
    // its changed form.
    static const QStringList list = [] {
        QStringList out;
        for (const QString& name : all()) {
            out << name;
            const QString form = fileNameForm(name);
            if (form != name)
                out << form;
        }
        return out;
    }();
    return list;
}

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}
} // namespace

bool stripSuffix(const QString& stem, QString* before)
{
    if (!stem.endsWith(QLatin1Char(')')))
        return false;
    for (const QString& mark : marks()) {
        // "(" + mark + ")" at the very end of the stem.
        const qsizetype open = stem.size() - mark.size() - 2;
        if (open < 0 || stem.at(open) != QLatin1Char('('))
            continue;
        // The first mark in list order that fits decides the result.
        if (QStringView(stem).sliced(open + 1, mark.size()) != mark)
            continue;
        qsizetype from = 0;
        qsizetype to = open;
        // No space is needed before "(": "Song(Spotify)" also yields "Song".
        while (from < to && isBlank(stem.at(from)))
            ++from;
        while (to > from && isBlank(stem.at(to - 1)))
            --to;
        // A null pointer only tests whether the mark is present.
        if (before)
            *before = stem.sliced(from, to - from);
        return true;
    }
    return false;
}

} // namespace PlatformNames
