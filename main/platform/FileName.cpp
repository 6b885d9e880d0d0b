/*
 * Checks and tidies file names before they join a path. fault() tests the conditions in a fixed
 * order and answers the first one that fails, describe() puts that in words, and inFolder() joins
 * a name to its folder only when it passes. The two cleaners reshape names from outside without
 * checking them.
 */
#include "platform/FileName.h"

#include <QFile>

namespace FileName {

Fault fault(const QString& name, qsizetype reserveBytes)
{
    if (name.isEmpty())
        return Fault::empty;
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return Fault::dots;
    if (name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
        return Fault::separator;
    // Tested after the dot names, so "." and ".." report dots, not hidden.
    if (name.front() == QLatin1Char('.'))
        return Fault::hidden;
    // Counts encoded bytes, not characters; a negative reserve counts as 0. With reserveBytes 11,
    // a name of 245 bytes fails, since 245 + 11 > 255.
    if (QFile::encodeName(name).size() + std::max<qsizetype>(0, reserveBytes) > maxBytes)
        return Fault::tooLong;
    return Fault::none;
}

QString describe(Fault fault)
{
    switch (fault) {
    case Fault::none: return {};
    case Fault::empty: return QStringLiteral("is empty");
    case Fault::dots: return QStringLiteral("is not a name");
    case Fault::separator: return QStringLiteral("has a \"/\" in it");
    case Fault::hidden: return QStringLiteral("starts with a dot");
    case Fault::tooLong: return QStringLiteral("is too long");
    }
    // Reached only for a value outside the listed enumerators.
    return {};
}

std::optional<QString> inFolder(const QString& folder, const QString& name, qsizetype reserveBytes)
{
    if (!isPlain(name, reserveBytes))
        return std::nullopt;
    if (folder.isEmpty())
        return std::nullopt; // no folder: never a name in the working one
    // Folder "/a/" with name "b" gives "/a/b", not "/a//b".
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString withoutLeadingDots(const QString& name)
{
    qsizetype start = 0;
    // For " . .x" this skips space, dot, space and dot, giving "x". A name of dots alone gives "",
    // which fault() reports as empty.
    while (start < name.size() && (name[start] == QLatin1Char('.') || name[start].isSpace()))
        ++start;
    return name.mid(start);
}

namespace {

bool isControl(char16_t c)
{
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f)     // C0, DEL, C1
        || c == 0x200e || c == 0x200f || c == 0x061c // direction marks
        || (c >= 0x202a && c <= 0x202e)              // embeddings, overrides
        || (c >= 0x2066 && c <= 0x2069);             // isolates
}

bool isSeparator(char16_t c) { return c == 0x2028 || c == 0x2029; }

} // namespace

QString withoutControls(const QString& name)
{
    QString kept;
    kept.reserve(name.size());
    // Walks UTF-16 units; surrogate halves fall in none of the ranges, so characters outside the
    // BMP are kept whole.
    for (const QChar c : name) {
        if (isSeparator(c.unicode()))
            kept += QLatin1Char(' ');
        else if (!isControl(c.unicode()))
            kept += c;
    }
    return kept;
}

} // namespace FileName
