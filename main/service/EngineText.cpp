/*
 * Turns each EngineText line into its interface-language text through its L10n key, and builds the
 * fixed English error texts with Qt's numbered placeholders, filled in argument order.
 */
#include "service/EngineText.h"

#include "platform/L10n.h"

namespace {

L10n::Key keyOf(EngineText::Line line)
{
    switch (line) {
    case EngineText::feedPageFailed: return L10n::Key::feedPageFailed;
    case EngineText::feedSessionRejected: return L10n::Key::feedSessionRejected;
    case EngineText::feedKeptSoFar: return L10n::Key::feedKeptSoFar;
    case EngineText::workspacesFound: return L10n::Key::workspacesFound;
    case EngineText::feedRateLimited: return L10n::Key::feedRateLimited;
    case EngineText::feedPageRetrying: return L10n::Key::feedPageRetrying;
    case EngineText::feedQuerying: return L10n::Key::feedQuerying;
    case EngineText::feedPageTracks: return L10n::Key::feedPageTracks;
    case EngineText::retryingIn: return L10n::Key::retryingIn;
    case EngineText::retrying: return L10n::Key::retrying;
    }
    // Reached only for a value outside the enumeration, since each enumerator returns above; such
    // a value falls back to the plain retrying text.
    return L10n::Key::retrying;
}

} // namespace

namespace EngineText {

QString line(Line key, const QStringList& args)
{
    // The arguments keep their order, so the first string fills the text's first placeholder.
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

QString lyricsCut(const QString& title, qsizetype kept)
{
    return QStringLiteral("The lyrics of “%1” were cut to their first %2 characters.")
        .arg(title)
        .arg(kept);
}

QString workspacesTooLarge(const QString& address, const QString& reason)
{
    // The two-string arg fills %1 and %2 in one pass, so a "%2" inside the address stays as
    // written: address "a%2" with reason "cap" gives "The workspaces at a%2 were not read: cap".
    return QStringLiteral("The workspaces at %1 were not read: %2").arg(address, reason);
}

} // namespace EngineText
