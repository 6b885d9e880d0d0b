#include "mastering/WatermarkSettings.h"

#include "platform/L10n.h"
#include "platform/Settings.h"

#include <QFileInfo>

#include <climits>
#include <mutex>

namespace WatermarkSettings {

namespace {

QString key(const QString& id, const char* field) { return "watermark." + id + "." + field; }

const QString lastFileKey = QStringLiteral("watermarkLastFile");

std::mutex& migrationLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

void migrateIfNeeded()
{
    const std::lock_guard<std::mutex> hold(migrationLock());
    if (Settings::contains(key("master", "file")))
        return;
    const QString legacyFile = Settings::string("watermarkFile");
    if (legacyFile.isEmpty())
        return;
    Settings::setValue(key("master", "file"), legacyFile);
    Settings::setValue(lastFileKey, legacyFile);
    Settings::setValue(key("master", "on"), Settings::boolean("watermarkOn", false));
    if (Settings::contains("watermarkLevel"))
        Settings::setValue(key("master", "level"), Settings::number("watermarkLevel", -18));
    if (Settings::contains("watermarkPlacement"))
        Settings::setValue(key("master", "placement"), Settings::integer("watermarkPlacement", 60));
}

Master::Watermark stored(const QString& id)
{
    migrateIfNeeded();
    Master::Watermark wm;
    wm.isOn = Settings::boolean(key(id, "on"), false);

    const QString fileKey = key(id, "file");
    const QString path = Settings::contains(fileKey) ? Settings::value(fileKey).toString()
                                                     : Settings::string(lastFileKey);
    if (!path.isEmpty() && QFileInfo(path).isFile())
        wm.file = path;

    if (Settings::contains(key(id, "level")))
        wm.level = Settings::number(key(id, "level"), wm.level);
    if (Settings::contains(key(id, "placement"))) {
        // A stored text that is no whole number keeps the default placement.
        constexpr int junk = INT_MIN;
        const int code = Settings::integer(key(id, "placement"), junk);
        if (code != junk)
            wm.placement = placement(code);
    }
    return wm;
}

void store(const QString& id, const Master::Watermark& watermark)
{
    Settings::setValue(key(id, "on"), watermark.isOn);
    Settings::setValue(key(id, "file"), watermark.file);
    Settings::setValue(key(id, "level"), watermark.level);
    Settings::setValue(key(id, "placement"), tag(watermark.placement));
    if (!watermark.file.isEmpty())
        Settings::setValue(lastFileKey, watermark.file);
}

Master::Placement placement(int code)
{
    if (code == 0)
        return Master::Placement::startAndEnd();
    if (code >= 1000)
        return Master::Placement::timesAcross(code - 1000);
    if (code < 0)
        return Master::Placement::scattered(code == INT_MIN ? INT_MAX : -code);
    return Master::Placement::everySeconds(code);
}

int tag(const Master::Placement& p)
{
    using Kind = Master::Placement::Kind;
    switch (p.kind) {
    case Kind::startAndEnd: return 0;
    case Kind::everySeconds: return p.count;
    case Kind::scattered: return -p.count;
    case Kind::timesAcross: return 1000 + p.count;
    }
    return 0;
}

QList<PlacementRow> placements()
{
    using L10n::Key;
    return {
        {L10n::t(Key::wmStartEnd), 0},
        {L10n::tf(Key::wmEvery, {30}), 30},
        {L10n::tf(Key::wmEvery, {60}), 60},
        {L10n::tf(Key::wmEvery, {120}), 120},
        {L10n::tf(Key::wmEvery, {300}), 300},
        {L10n::tf(Key::wmScattered, {60}), -60},
        {L10n::tf(Key::wmScattered, {120}), -120},
        {L10n::tf(Key::wmTimes, {4}), 1004},
        {L10n::tf(Key::wmTimes, {8}), 1008},
    };
}

QString placementName(const Master::Placement& p)
{
    const int code = tag(p);
    for (const PlacementRow& row : placements())
        if (row.code == code)
            return row.title;
    return {};
}

QList<int> levels() { return {-30, -24, -18, -12, -6}; }

} // namespace WatermarkSettings
