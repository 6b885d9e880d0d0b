#pragma once
// The sixteen publishing targets the mastering tools know, and the gain each
// platform is expected to apply to a measured track.
#include "audio/Loudness.h"

#include <QString>

#include <optional>
#include <vector>

namespace Master {

// How a platform normalises playback loudness.
enum class Normalisation { upAndDown, downOnly, none, unknown };
// How well its figure is known.
enum class Confidence { official, measured, community, standard };

// The stored form: the case name ("upAndDown", …).
QString rawValue(Normalisation value);
QString rawValue(Confidence value);
// Exactly the four case names (case-sensitive); anything else gives nothing.
std::optional<Normalisation> normalisationFromRawValue(const QString& raw);
std::optional<Confidence> confidenceFromRawValue(const QString& raw);
// The phrase shown to the user, in the interface language.
QString text(Normalisation value);
QString text(Confidence value);

struct Platform {
    QString name;
    double target = -14.0; // LUFS
    double ceiling = -1.0; // dBTP
    Normalisation normalisation = Normalisation::unknown;
    Confidence confidence = Confidence::measured;
    QString note; // fixed English

    bool operator==(const Platform&) const = default;
};

// The table, in picker order (pickers store an index into it). Built once.
const std::vector<Platform>& platforms();

// The gain in dB the platform will apply when it plays a track with this
// reading: negative turned down, positive turned up, 0 left alone.
double penalty(const Platform& platform, const Sound::Reading& reading);

} // namespace Master
