/*
 * Reads the visualizer page's look, converts it between the page's answer, the stored JSON text
 * and the struct, and keeps one style in the settings. fromJson is lenient and keeps a default for
 * each missing key. decoded is strict and rejects the whole object if any of the six keys is
 * absent or not a string. remembered reads through decoded and falls back to the defaults when
 * that fails.
 */
#include "video/VisualizerStyle.h"

#include "platform/Settings.h"
#include "video/StoredAspect.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QVariant>

// The script text is built once and then reused; field() answers its fallback both when the
// element is missing and when its value is empty text.
const QString& VisualizerStyle::readJS()
{
    // Top-level `let` globals are not properties of window, so they are read
    // by name behind a typeof guard.
    static const QString script = QStringLiteral(R"JS(
const field = (id, fallback) => {
  const el = document.getElementById(id);
  return el && el.value ? el.value : fallback;
};
return {
  aspect: typeof vizAspect !== 'undefined' ? vizAspect : '9:16',
  theme: typeof vizTheme !== 'undefined' ? vizTheme : 'amber',
  wave: typeof vizWaveStyleVal !== 'undefined' ? vizWaveStyleVal : 'bars',
  background: field('vizBgStyle', 'none'),
  branding: field('vizBranding', 'logo'),
  artist: field('vizArtist', 'Suno AI')
};
)JS");
    return script;
}

std::optional<VisualizerStyle> VisualizerStyle::fromJson(const std::optional<QJsonValue>& json)
{
    if (!json || !json->isObject())
        return std::nullopt;
    const QJsonObject o = json->toObject();
    VisualizerStyle style;
    // A key holding a number, null or an object leaves the field's default in place, e.g.
    // {"theme":3} keeps "amber".
    const auto take = [&o](const char* key, QString& field) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isString())
            field = v.toString();
    };
    take("aspect", style.aspect);
    take("theme", style.theme);
    take("wave", style.wave);
    take("background", style.background);
    take("branding", style.branding);
    take("artist", style.artist);
    return style;
}

namespace {

const QString rememberedKey = QStringLiteral("visualizerStyle");

// The six members in field order.
template <typename Style, typename Visit>
void eachField(Style& style, Visit visit)
{
    // toJson and the strict decoded both walk this one list, so the stored keys and the keys
    // required on reading always match.
    visit("aspect", style.aspect);
    visit("theme", style.theme);
    visit("wave", style.wave);
    visit("background", style.background);
    visit("branding", style.branding);
    visit("artist", style.artist);
}

} // namespace

QJsonObject VisualizerStyle::toJson() const
{
    QJsonObject o;
    eachField(*this, [&o](const char* key, const QString& field) { o.insert(QLatin1String(key), field); });
    return o;
}

QByteArray VisualizerStyle::encoded() const { return QJsonDocument(toJson()).toJson(QJsonDocument::Compact); }

std::optional<VisualizerStyle> VisualizerStyle::decoded(const QJsonValue& json)
{
    if (!json.isObject())
        return std::nullopt;
    const QJsonObject o = json.toObject();
    VisualizerStyle style;
    bool whole = true;
    // Any missing or non-string key clears whole, so {"aspect":"1:1"} alone decodes to none rather
    // than to defaults for the other five.
    eachField(style, [&o, &whole](const char* key, QString& field) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isString())
            field = v.toString();
        else
            whole = false;
    });
    if (!whole)
        return std::nullopt;
    return style;
}

std::optional<VisualizerStyle> VisualizerStyle::decoded(const QByteArray& text)
{
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    // Text that parses but is an array or a bare value also gives none.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return decoded(QJsonValue(doc.object()));
}

VisualizerStyle VisualizerStyle::remembered()
{
    const QVariant stored = Settings::value(rememberedKey);
    if (stored.isValid()) {
        // The setting may come back as bytes or as text; either way it is read as UTF-8 JSON.
        const QByteArray text = stored.typeId() == QMetaType::QByteArray ? stored.toByteArray()
                                                                          : stored.toString().toUtf8();
        if (const auto style = decoded(text))
            return *style;
    }
    // Only aspect comes from StoredAspect; the other five keep the struct defaults, and nothing is
    // written back.
    VisualizerStyle style;
    style.aspect = StoredAspect::read().rawValue();
    return style;
}

void VisualizerStyle::setRemembered(const VisualizerStyle& style)
{
    Settings::setValue(rememberedKey, QString::fromUtf8(style.encoded()));
}

QString VisualizerStyle::summary() const
{
    const QString dot = QStringLiteral(" \u00B7 ");
    // Branding and artist are left out, e.g. the defaults give "9:16 · amber · bars · none".
    return aspect + dot + theme + dot + wave + dot + background;
}
