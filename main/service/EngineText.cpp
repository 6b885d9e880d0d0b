#include "service/EngineText.h"

#include "platform/L10n.h"

namespace {

L10n::Key keyOf(EngineText::Line line)
{
    switch (line) {
    case EngineText::log20: return L10n::Key::log20;
    case EngineText::log21: return L10n::Key::log21;
    case EngineText::log22: return L10n::Key::log22;
    case EngineText::log25: return L10n::Key::log25;
    case EngineText::log26: return L10n::Key::log26;
    case EngineText::log27: return L10n::Key::log27;
    case EngineText::log28: return L10n::Key::log28;
    case EngineText::log29: return L10n::Key::log29;
    case EngineText::log30: return L10n::Key::log30;
    case EngineText::log31: return L10n::Key::log31;
    }
    return L10n::Key::log31;
}

} // namespace

namespace EngineText {

QString line(Line key, const QStringList& args)
{
    QList<L10n::Arg> list;
    for (const QString& a : args)
        list.append(L10n::Arg(a));
    return L10n::formatWith(L10n::t(keyOf(key)), list);
}

QString refusedSession(int status)
{
    return QStringLiteral("Suno rejected the session (HTTP %1). Open the Suno tab and sign in again.").arg(status);
}

QString cancelled() { return QStringLiteral("cancelled"); }

QString badJson(int page, const QString& detail)
{
    return QStringLiteral("Page %1 is not valid JSON (%2)").arg(page).arg(detail);
}

QString noTrackList(int page)
{
    return QStringLiteral("Page %1 holds no list of tracks").arg(page);
}

QString unreadableItems(int page, int count)
{
    return QStringLiteral("Page %1: skipped %2 item(s) that could not be read.").arg(page).arg(count);
}

} // namespace EngineText
