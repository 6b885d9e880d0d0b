#pragma once
// The Engine's log lines and its fixed English error texts.
#include <QString>
#include <QStringList>

namespace EngineText {

enum Line { feedPageFailed, feedSessionRejected, feedKeptSoFar, workspacesFound, feedRateLimited, feedPageRetrying, feedQuerying, feedPageTracks, retryingIn, retrying };

// The line's text in the interface language, its "%@" filled in order.
QString line(Line key, const QStringList& args);

// Fixed English texts.
QString refusedSession(int status);
QString cancelled();
QString badJson(int page, const QString& detail);
QString noTrackList(int page);
QString unreadableItems(int page, int count);
QString lyricsCut(const QString& title, qsizetype kept);
// A workspace endpoint's answer that was not read, and why.
QString workspacesTooLarge(const QString& address, const QString& reason);

} // namespace EngineText
