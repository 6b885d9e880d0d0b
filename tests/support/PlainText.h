#pragma once
// A label's or cell's text without the marks that isolate its names, paths
// and numbers with units (checked on their own in the l10n and layout tests).
#include <QString>

inline QString plain(QString text)
{
    for (const char16_t mark : { u'\u2066', u'\u2069', u'\u200E' })
        text.remove(QChar(mark));
    return text;
}
