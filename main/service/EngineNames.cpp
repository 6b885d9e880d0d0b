// File-name stems and timed lyrics: pure helpers of the Engine.
#include "service/Engine.h"

#include "platform/FileName.h"
#include "platform/Graphemes.h"

#include <cmath>

namespace {

// Budget of a stem in UTF-8 bytes: with a number prefix ("1234 - ") and the
// longest suffix the program appends (" lyrics.txt", a platform name) a file
// name stays well within the 255-byte limit of Linux file systems.
constexpr qsizetype maxStemBytes = 180;
constexpr qsizetype maxStemCharacters = 120;

bool isSpaceSeparator(QChar c) { return c == '\t' || c.category() == QChar::Separator_Space; }

bool isRefused(QChar c)
{
    switch (c.unicode()) {
    case '/': case '\\': case '?': case '%': case '*': case ':': case '|': case '"': case '<': case '>':
        return true;
    default:
        return c.unicode() <= 0x1f;
    }
}

QString trimmedSpaces(const QString& s)
{
    qsizetype from = 0, to = s.size();
    while (from < to && isSpaceSeparator(s[from]))
        ++from;
    while (to > from && isSpaceSeparator(s[to - 1]))
        --to;
    return s.mid(from, to - from);
}

} // namespace

QString Engine::safeName(const QString& text, const QString& fallback)
{
    QString s = text;
    for (QChar& c : s)
        if (isRefused(c))
            c = '_';
    // What is not shown goes before the cut, so it costs no character: DEL,
    // the C1 controls and the direction controls, which could make a name
    // show another extension than its own.
    s = FileName::withoutControls(s);
    s = Graphemes::leading(s, maxStemCharacters, maxStemBytes);
    qsizetype end = s.size();
    while (end > 0 && (s[end - 1] == '.' || s[end - 1] == ' '))
        --end;
    s.truncate(end);
    // A name never starts with a dot, whatever white space stands before or
    // between the dots.
    s = trimmedSpaces(FileName::withoutLeadingDots(s));
    return s.isEmpty() ? fallback : s;
}

QString Engine::lrc(const QString& title, const QString& artist, const QString& lyrics, double duration)
{
    QStringList kept;
    for (QString piece : lyrics.split('\n', Qt::SkipEmptyParts)) {
        // Lines may end in "\r\n": the carriage return is no part of the line.
        while (piece.endsWith(QLatin1Char('\r')))
            piece.chop(1);
        const QString line = trimmedSpaces(piece);
        if (line.isEmpty() || (line.startsWith('[') && line.endsWith(']')))
            continue;
        kept.append(line);
    }
    QString out = "[ti:" + FileName::withoutControls(title) + "]\n[ar:" + artist + "]\n[al:Suno AI]\n";
    if (kept.isEmpty())
        return out + "[00:00.00]Instrumental / No Lyrics\n";

    // A duration from outside: not a number counts as the usual track length,
    // below zero as zero, and nothing runs longer than a day.
    constexpr double maxDuration = 24 * 3600;
    if (std::isnan(duration))
        duration = 180;
    duration = std::clamp(duration, 0.0, maxDuration);

    const double step = duration / double(kept.size() + 1);
    for (qsizetype i = 0; i < kept.size(); ++i) {
        const qint64 t = qint64(std::trunc(step * double(i + 1)));
        const qint64 m = t / 60;
        const qint64 s = t - 60 * m;
        out += QStringLiteral("[%1:%2.00]").arg(m, 2, 10, QChar('0')).arg(s, 2, 10, QChar('0')) + kept[i] + '\n';
    }
    return out;
}
