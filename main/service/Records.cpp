/*
 * Turns service JSON into Clip and Workspace records, maps each Asset to and from its text name,
 * and finds a workspace identifier in a page address. Clip::fromJson fills gaps with fallbacks
 * (title "Untitled", the large image address and then the plain one, the metadata prompt and then
 * the top-level prompt, 180 seconds) and then caps field lengths. Workspace::fromJson and
 * workspaceID both require an identifier of at least 32 graphemes. The shared stringAt helper
 * ignores values that are not JSON strings.
 */
#include "service/Records.h"

#include "platform/Endpoints.h"
#include "platform/Graphemes.h"

#include <QJsonValue>
#include <QStringList>
#include <QUrlQuery>

namespace AssetInfo {

QString rawValue(Asset asset)
{
    switch (asset) {
    case Asset::audio: return "audio";
    case Asset::lyrics: return "lyrics";
    case Asset::lrc: return "lrc";
    case Asset::artwork: return "artwork";
    }
    // Reached only for a value outside the four enumerators, which gives an empty text.
    return {};
}

std::optional<Asset> fromRawValue(const QString& raw)
{
    // An unknown or empty text matches none of the four names and gives nothing.
    for (Asset a : allCases())
        if (rawValue(a) == raw)
            return a;
    return std::nullopt;
}

const QList<Asset>& allCases()
{
    static const QList<Asset> all { Asset::audio, Asset::lyrics, Asset::lrc, Asset::artwork };
    return all;
}

} // namespace AssetInfo

namespace {

// The string under a key; nothing when absent or of another JSON type.
std::optional<QString> stringAt(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

} // namespace

std::optional<Clip> Clip::fromJson(const QJsonObject& item, bool* lyricsCut)
{
    // Cleared first so the early return for a missing id also reports "not cut".
    if (lyricsCut)
        *lyricsCut = false;
    const auto id = stringAt(item, "id");
    if (!id || id->isEmpty())
        return std::nullopt;

    const QJsonValue metaValue = item.value("metadata");
    // Metadata that is missing or not an object acts as empty, so every lookup in it gives
    // nothing.
    const QJsonObject meta = metaValue.isObject() ? metaValue.toObject() : QJsonObject {};

    Clip clip;
    clip.id = *id;
    const auto title = stringAt(item, "title");
    clip.title = (title && !title->isEmpty()) ? *title : QStringLiteral("Untitled");
    clip.audioURL = stringAt(item, "audio_url");
    clip.imageURL = stringAt(item, "image_large_url");
    if (!clip.imageURL)
        clip.imageURL = stringAt(item, "image_url");
    // A metadata prompt that is present but empty still wins over a top-level prompt.
    if (auto p = stringAt(meta, "prompt"))
        clip.lyrics = *p;
    else if (auto top = stringAt(item, "prompt"))
        clip.lyrics = *top;
    clip.tags = stringAt(meta, "tags").value_or(QString());
    // A listing keeps every record of a library in memory: no field may hold
    // more than a real song ever has (a feed item of megabytes stays small).
    auto cap = [](QString& text, qsizetype length) {
        if (text.size() <= length)
            return false;
        // Never half a character.
        if (text.at(length - 1).isHighSurrogate())
            --length;
        text.truncate(length);
        return true;
    };
    const bool cut = cap(clip.lyrics, Clip::maxLyricsLength);
    if (lyricsCut)
        *lyricsCut = cut;
    cap(clip.title, Clip::maxFieldLength);
    cap(clip.tags, Clip::maxFieldLength);
    // An address longer than the cap is dropped entirely rather than shortened.
    for (std::optional<QString>* url : { &clip.audioURL, &clip.imageURL }) {
        if (*url && (*url)->size() > Clip::maxFieldLength)
            url->reset();
    }
    // Frees the spare capacity that a long string keeps after it is truncated.
    clip.lyrics.squeeze();
    const QJsonValue duration = meta.value("duration");
    // Only a JSON number counts, so a duration given as the string "120" gives 180.
    clip.durationSeconds = duration.isDouble() ? duration.toDouble() : 180.0;
    return clip;
}

Clip Clip::fromLyricsFile(const QString& stem, const QString& title, const QString& lyrics, const QString& tags)
{
    Clip clip;
    clip.id = "local:" + stem;
    clip.title = title.isEmpty() ? QStringLiteral("Untitled") : title;
    clip.lyrics = lyrics;
    clip.tags = tags;
    return clip;
}

std::optional<Workspace> Workspace::fromJson(const QJsonObject& object)
{
    const auto id = stringAt(object, "id");
    // The length is counted in graphemes, not UTF-16 units.
    if (!id || Graphemes::count(*id) < 32)
        return std::nullopt;
    QString name;
    // The first non-empty name in this key order is used.
    for (const char* key : { "name", "display_name", "title", "project_name" }) {
        const auto candidate = stringAt(object, key);
        if (candidate && !candidate->isEmpty()) {
            name = *candidate;
            break;
        }
    }
    if (name.isEmpty())
        return std::nullopt;
    if (object.contains("audio_url") || object.contains("clip"))
        return std::nullopt; // a track, not a workspace
    return Workspace { *id, name };
}

std::optional<QString> workspaceID(const std::optional<QUrl>& sunoURL)
{
    if (!sunoURL || sunoURL->host().isEmpty())
        return std::nullopt;
    const QUrl& url = *sunoURL;
    // This is a substring test, so any host that holds the service domain passes.
    if (!url.host().contains(Endpoints::serviceDomain()))
        return std::nullopt;

    static const QStringList markers { "project", "projects", "workspace", "workspaces" };
    const QStringList parts = url.path().split('/', Qt::SkipEmptyParts);
    // For "/project/<id>", parts[0] is the marker and parts[1] is returned when it has at least 32
    // graphemes; otherwise the query is tried.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        if (markers.contains(parts[i]) && Graphemes::count(parts[i + 1]) >= 32)
            return parts[i + 1];
    }

    if (!url.hasQuery())
        return std::nullopt;
    const QUrlQuery query(url);
    // Values are compared fully decoded, so percent escapes do not add to the grapheme count.
    const auto items = query.queryItems(QUrl::FullyDecoded);
    if (items.isEmpty())
        return std::nullopt;
    // The names are tried in this order; if the first value under a name is too short, the next
    // name is tried.
    for (const char* name : { "project_id", "workspace_id", "projectId" }) {
        for (const auto& item : items) {
            if (item.first != QLatin1String(name))
                continue;
            if (Graphemes::count(item.second) >= 32)
                return item.second;
            break; // only the first item of a name counts
        }
    }
    return std::nullopt;
}
