#include "video/VisualizerStyle.h"

#include <QJsonObject>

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
