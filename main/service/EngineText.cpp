#include "service/EngineText.h"

namespace {

// L10n: English texts until the localisation table lands.
QString english(EngineText::Line key)
{
    switch (key) {
    case EngineText::log20: return QStringLiteral("Page %@ failed (%@); keeping the %@ tracks read so far.");
    case EngineText::log21: return QStringLiteral("Suno rejected the session at page %@ (HTTP %@); keeping the %@ tracks read so far.");
    case EngineText::log22: return QStringLiteral("%@; keeping the %@ tracks read so far.");
    case EngineText::log25: return QStringLiteral("Found %@ workspace(s).");
    case EngineText::log26: return QStringLiteral("Page %@ returned HTTP %@ (rate limited); retrying in %@s");
    case EngineText::log27: return QStringLiteral("Page %@: %@; retrying in %@s");
    case EngineText::log28: return QString::fromUtf8("Querying page %@\u2026");
    case EngineText::log29: return QStringLiteral("Page %@: %@ tracks (total %@)");
    case EngineText::log30: return QStringLiteral("%@; retrying in %@s");
    case EngineText::log31: return QStringLiteral("%@; retrying");
    }
    return {};
}

QString fill(const QString& text, const QStringList& args)
{
    QString out;
    qsizetype next = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '@') {
            out += next < args.size() ? args[next] : QString();
            ++next;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

namespace EngineText {

QString line(Line key, const QStringList& args) { return fill(english(key), args); }

QString refusedSession(int status)
{
    return QStringLiteral("Suno rejected the session (HTTP %1). Open the Suno tab and sign in again.").arg(status);
}

QString cancelled() { return QStringLiteral("cancelled"); }

QString badJson(int page, const QString& detail)
{
    return QStringLiteral("Page %1 is not valid JSON (%2)").arg(page).arg(detail);
}

} // namespace EngineText
