#pragma once
// The text rules TrackNamer's parts share (TrackNamer.h lists them): blanks
// and line breaks, composed forms, letter case, a file's path in a folder,
// and the two readings of a sidecar that both the titles and the planning
// make. Internal to the namer: TrackNamer.cpp holds the titles,
// TrackNamerPlanning.cpp the plan, TrackNamerMoving.cpp the moves.
#include "files/TrackNamer.h"

#include <QChar>
#include <QString>
#include <QStringView>

namespace TrackNamerText {

inline bool isBlank(QChar c)
{
    if (c.unicode() < 0x80)
        return c == u' ' || c == u'\t';
    return c.category() == QChar::Separator_Space;
}

inline bool isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

inline bool isWhite(QChar c)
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

inline QString trimmedBy(const QString& text, bool (*pred)(QChar))
{
    const QStringView view = trimmedBy(QStringView(text), pred);
    return view.size() == text.size() ? text : view.toString();
}

inline QStringView trimBlanks(QStringView text) { return trimmedBy(text, isBlank); }
inline QString trimWhite(const QString& text) { return trimmedBy(text, isWhite); }

// Text below the combining marks is its own composed form.
inline bool belowMarks(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() >= 0x0300)
            return false;
    return true;
}

inline QString nfc(const QString& text)
{
    return belowMarks(text) ? text : text.normalized(QString::NormalizationForm_C);
}

inline bool sameText(const QString& a, const QString& b)
{
    return a == b || nfc(a) == nfc(b);
}

// Lower case; plain ASCII without a table look-up.
inline QString lower(const QString& text)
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

inline QString pathIn(const QString& folder, const QString& name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// The header of a sidecar; `lyricsAt` is where its lyrics start, -1 when it has none.
TrackNamer::Source sidecarHeader(const QString& sidecar, const QString& fileStem, qsizetype* lyricsAt);

// The base title from its parts; the lyrics are read only when the title
// and the stem say nothing.
QString baseOf(const QString& title, const QString& fileStem, QStringView lyrics, int index);

} // namespace TrackNamerText
