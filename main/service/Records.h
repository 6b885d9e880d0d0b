#pragma once
// Plain records in which the service client hands the user's library around.
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

// A kind of file the downloader fetches for a track.
enum class Asset { audio, lyrics, lrc, artwork };

namespace AssetInfo {
QString rawValue(Asset asset);
std::optional<Asset> fromRawValue(const QString& raw);
const QList<Asset>& allCases();
} // namespace AssetInfo

inline size_t qHash(Asset asset, size_t seed = 0) { return ::qHash(int(asset), seed); }

// One track of the user's service library.
struct Clip {
    QString id;
    QString title = "Untitled";
    std::optional<QString> audioURL;
    std::optional<QString> imageURL;
    QString lyrics;
    QString tags;
    double durationSeconds = 180;

    // What one feed item may carry, in UTF-16 code units: lyrics beyond the
    // longest song, titles, tags and addresses beyond any real one, are cut
    // (an address that long is dropped).
    static constexpr qsizetype maxLyricsLength = 100000;
    static constexpr qsizetype maxFieldLength = 8192;

    // One feed item; nothing when it is not a track (no usable "id").
    // `lyricsCut`, when given, tells whether the lyrics were cut at their cap.
    static std::optional<Clip> fromJson(const QJsonObject& item, bool* lyricsCut = nullptr);
    // A track already on disk, known by its lyrics file: id "local:" + stem.
    static Clip fromLyricsFile(const QString& stem, const QString& title, const QString& lyrics, const QString& tags = {});

    friend bool operator==(const Clip&, const Clip&) = default;
};

// One workspace (project) of the user's library.
struct Workspace {
    QString id;
    QString name;

    static std::optional<Workspace> fromJson(const QJsonObject& object);
    friend bool operator==(const Workspace&, const Workspace&) = default;
};

// The result of one file download.
struct DownloadOutcome {
    enum Kind { failed, downloaded, alreadyExists, stopped };
    Kind kind = failed;
    QString reason; // only for failed: a short English text

    static DownloadOutcome fail(const QString& why) { return {failed, why}; }
    static DownloadOutcome done() { return {downloaded, {}}; }
    static DownloadOutcome exists() { return {alreadyExists, {}}; }
    static DownloadOutcome stop() { return {stopped, {}}; }
    // The target now holds the file.
    bool isOnDisk() const { return kind == downloaded || kind == alreadyExists; }
    friend bool operator==(const DownloadOutcome&, const DownloadOutcome&) = default;
};

// The workspace identifier in the address of a service page, if it holds one.
std::optional<QString> workspaceID(const std::optional<QUrl>& sunoURL);
