#pragma once
// The look chosen on the product site's visualizer page, as the page reports it.
#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

struct VisualizerStyle {
    QString aspect = QStringLiteral("9:16");
    QString theme = QStringLiteral("amber");
    QString wave = QStringLiteral("bars");
    QString background = QStringLiteral("none");
    QString branding = QStringLiteral("logo");
    QString artist = QStringLiteral("Suno AI");

    friend bool operator==(const VisualizerStyle&, const VisualizerStyle&) = default;

    // The body of the page function that answers the six values: the page
    // globals vizAspect, vizTheme and vizWaveStyleVal, and the values of the
    // elements vizBgStyle, vizBranding and vizArtist, each with its default
    // when the page has none.
    static const QString& readJS();

    // The style from the page function's answer: none for no answer or one
    // that is not an object; otherwise each field from its key, keeping the
    // default when the key is missing or not a text.
    static std::optional<VisualizerStyle> fromJson(const std::optional<QJsonValue>& json);

    // ---- The stored form ---------------------------------------------------
    // One JSON object with all six members ("aspect", "theme", "wave",
    // "background", "branding", "artist"), each a string.
    QJsonObject toJson() const;
    QByteArray encoded() const; // toJson() as compact JSON text
    // Strict: every one of the six members present and a string, or none;
    // members with other names are ignored.
    static std::optional<VisualizerStyle> decoded(const QJsonValue& json);
    static std::optional<VisualizerStyle> decoded(const QByteArray& text);

    // The style kept between launches (setting "visualizerStyle", the JSON
    // text). A missing or damaged value reads as the defaults with the
    // stored video shape (StoredAspect) as aspect; reading never writes.
    static VisualizerStyle remembered();
    static void setRemembered(const VisualizerStyle& style);

    // aspect · theme · wave · background, for the run log.
    QString summary() const;
};
