/*
 * Counts, cuts and splits text between grapheme clusters. Each function first asks simple()
 * whether every UTF-16 unit stands alone; if so it works on code units directly, otherwise it
 * walks a QTextBoundaryFinder. leading() and split() take the cluster end offsets from ends().
 */
#include "platform/Graphemes.h"

#include <QTextBoundaryFinder>

namespace Graphemes {

namespace {

// Whether each code unit is a character on its own: every unit below the
// combining marks, and no CR LF pair (the one pair below them that joins).
bool simple(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        // Any unit at or above U+0300 (combining marks, surrogates and beyond) sends the text to
        // the finder.
        if (u >= 0x0300)
            return false;
        if (u == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
            return false;
    }
    return true;
}

} // namespace

qsizetype count(QStringView text)
{
    if (simple(text))
        return text.size();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), int(text.size()));
    qsizetype n = 0;
    // Starting at offset 0, each boundary returned closes one cluster: "a" + U+0301 + "b" yields 2
    // and 3, so n is 2.
    while (finder.toNextBoundary() >= 0)
        ++n;
    return n;
}

std::vector<qsizetype> ends(QStringView text)
{
    std::vector<qsizetype> out;
    if (simple(text)) {
        out.reserve(std::size_t(text.size()));
        for (qsizetype i = 1; i <= text.size(); ++i)
            out.push_back(i);
        return out;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), int(text.size()));
    for (qsizetype next = finder.toNextBoundary(); next >= 0; next = finder.toNextBoundary())
        if (next > 0)
            out.push_back(next);
    return out;
}

QString left(const QString& text, qsizetype n)
{
    if (n <= 0)
        return {};
    if (simple(text))
        return text.left(n);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype seen = 0;
    qsizetype position = 0;
    while (seen < n) {
        const qsizetype next = finder.toNextBoundary();
        // The text has fewer than n clusters, so all of it is returned.
        if (next < 0)
            return text;
        position = next;
        ++seen;
    }
    return text.left(position);
}

QString leading(const QString& text, qsizetype characters, qsizetype utf8Bytes)
{
    qsizetype end = 0;
    qsizetype usedBytes = 0;
    qsizetype n = 0;
    for (const qsizetype next : ends(text)) {
        if (n >= characters)
            break;
        // Each cluster's UTF-8 size is measured whole, so the byte limit never splits one. With a
        // limit of 3, "a" + e + U+0301 costs 1 + 3 bytes, so only "a" is kept.
        const qsizetype clusterBytes = QStringView(text).mid(end, next - end).toUtf8().size();
        if (usedBytes + clusterBytes > utf8Bytes)
            break;
        usedBytes += clusterBytes;
        end = next;
        ++n;
    }
    return text.left(end);
}

QStringList split(const QString& text)
{
    QStringList parts;
    qsizetype start = 0;
    for (const qsizetype end : ends(text)) {
        parts.append(text.mid(start, end - start));
        start = end;
    }
    return parts;
}

} // namespace Graphemes
