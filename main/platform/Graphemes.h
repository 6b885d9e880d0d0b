#pragma once
// User-perceived characters (grapheme clusters): what a person counts as one
// letter, so "é" written as e + U+0301, a flag or a family emoji is one, and
// cutting a text never splits one. Lengths, limits and cuts of names and
// titles are counted in these. Safe from any thread.
#include <QString>
#include <QStringList>
#include <QStringView>

#include <vector>

namespace Graphemes {

// How many characters `text` has.
qsizetype count(QStringView text);

// The end offset (in UTF-16 code units) of each character of `text`, in
// order: ends()[i] is where character i + 1 ends. Empty for an empty text.
std::vector<qsizetype> ends(QStringView text);

// The first `n` characters of `text` (all of it when it has no more).
QString left(const QString& text, qsizetype n);

// The longest beginning of `text` with at most `characters` characters and at
// most `utf8Bytes` bytes in UTF-8, cut only between characters.
QString leading(const QString& text, qsizetype characters, qsizetype utf8Bytes);

// Each character of `text` as a string of its own.
QStringList split(const QString& text);

} // namespace Graphemes
