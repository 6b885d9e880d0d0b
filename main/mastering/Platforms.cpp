/*
 * Holds the platform table and the loudness arithmetic built on it. Each enum has a stored form,
 * read back by searching every case for an exact match, and a translated phrase. platforms() pairs
 * the fixed figures with PlatformNames::all() once, on first call. penalty() turns a platform and
 * a track's reading into the gain that platform will apply.
 */
#include "mastering/Platforms.h"

#include "platform/L10n.h"
#include "service/PlatformNames.h"

#include <algorithm>
#include <cmath>

namespace Master {

using namespace Sound;

QString rawValue(Normalisation value)
{
    // Every named case but unknown returns inside the switch; unknown, and any value outside the
    // enum, falls through to the one return below.
    switch (value) {
    case Normalisation::upAndDown: return QStringLiteral("upAndDown");
    case Normalisation::downOnly: return QStringLiteral("downOnly");
    case Normalisation::none: return QStringLiteral("none");
    case Normalisation::unknown: break;
    }
    return QStringLiteral("unknown");
}

QString rawValue(Confidence value)
{
    switch (value) {
    case Confidence::official: return QStringLiteral("official");
    case Confidence::measured: return QStringLiteral("measured");
    case Confidence::community: return QStringLiteral("community");
    case Confidence::standard: break;
    }
    return QStringLiteral("standard");
}

std::optional<Normalisation> normalisationFromRawValue(const QString& raw)
{
    // Inverts rawValue by trying every case, so the two stay in step without a second table:
    // "downOnly" gives downOnly, while "DownOnly" gives nullopt.
    for (Normalisation n : {Normalisation::upAndDown, Normalisation::downOnly, Normalisation::none,
                            Normalisation::unknown})
        if (rawValue(n) == raw)
            return n;
    return std::nullopt;
}

std::optional<Confidence> confidenceFromRawValue(const QString& raw)
{
    for (Confidence c : {Confidence::official, Confidence::measured, Confidence::community, Confidence::standard})
        if (rawValue(c) == raw)
            return c;
    return std::nullopt;
}

QString text(Normalisation value)
{
    switch (value) {
    case Normalisation::upAndDown: return L10n::t(L10n::Key::normUpDown);
    case Normalisation::downOnly: return L10n::t(L10n::Key::normDownOnly);
    case Normalisation::none: return L10n::t(L10n::Key::normNone);
    case Normalisation::unknown: break;
    }
    return L10n::t(L10n::Key::normUnknown);
}

QString text(Confidence value)
{
    // As with rawValue, standard and any out-of-range value share the final return.
    switch (value) {
    case Confidence::official: return L10n::t(L10n::Key::confOfficial);
    case Confidence::measured: return L10n::t(L10n::Key::confMeasured);
    case Confidence::community: return L10n::t(L10n::Key::confCommunity);
    case Confidence::standard: break;
    }
    return L10n::t(L10n::Key::confStandard);
}

namespace {

std::vector<Platform> makePlatforms()
{
    using N = Normalisation;
    using C = Confidence;
    struct Row {
        double target, ceiling;
        N normalisation;
        C confidence;
        const char* note;
    };
    // In the order of the names; the table and the names must stay aligned.
    static const Row rows[] = {
        {-14, -1, N::upAndDown, C::official,
         "Loud mode -11, Normal -14, Quiet -19. Boost is limited by your headroom, not a fixed amount."},
        {-14, -1, N::upAndDown, C::official, "Adds its own limiter when it turns a quiet track up."},
        {-16, -1, N::downOnly, C::measured,
         "Apple publishes no LUFS figure at all — its own delivery guidelines only ask for 1 dB of headroom. "
         "-16 is a third-party measurement."},
        {-14, -1, N::downOnly, C::measured, "Never published. Measured at -14 since 2019, and the reference moves."},
        {-14, -1, N::downOnly, C::measured, "From brief third-party testing in 2019."},
        {-14, -1, N::downOnly, C::measured,
         "-14 on mobile and browser, reportedly -18 over AirPlay. Normalises per album, not per track."},
        {-15, -1, N::downOnly, C::community,
         "The only source is a 2019 community moderator post. Thinnest evidence of any major service."},
        {-13, -1, N::unknown, C::measured, "Loudest target of the majors. Always on."},
        {-14, -1, N::unknown, C::measured, "Publishes nothing. -14 is the working convention."},
        {-14, -1, N::unknown, C::measured, "Publishes nothing."},
        {-14, -1, N::unknown, C::measured, "Publishes nothing."},
        {-14, -1, N::unknown, C::measured, "Publishes nothing."},
        {-14, -1, N::none, C::official, "Does not normalise at all — your master is played exactly as sent."},
        {-14, -1, N::none, C::measured, "Does not normalise."},
        {-23, -1, N::upAndDown, C::standard, "The published European broadcast standard."},
        {-24, -2, N::upAndDown, C::standard, "The US broadcast standard."},
    };
    const QStringList& names = PlatformNames::all();
    std::vector<Platform> out;
    // Only as many platforms as there are both names and rows. With fewer names the table is cut
    // short, and extra names get no platform, so index i always pairs name i with row i.
    const qsizetype count = std::min<qsizetype>(names.size(), qsizetype(std::size(rows)));
    out.reserve(std::size_t(count));
    for (qsizetype i = 0; i < count; ++i) {
        const Row& r = rows[i];
        out.push_back({names[i], r.target, r.ceiling, r.normalisation, r.confidence, QString::fromUtf8(r.note)});
    }
    return out;
}

} // namespace

const std::vector<Platform>& platforms()
{
    // Built on the first call only and returned by reference after that, so an index a picker
    // stores always refers to this one vector.
    static const std::vector<Platform> table = makePlatforms();
    return table;
}

double penalty(const Platform& platform, const Reading& reading)
{
    const double integrated = reading.integrated;
    // A reading whose integrated loudness is not finite (-inf or NaN) gets 0 on every platform.
    if (!std::isfinite(integrated))
        return 0.0;
    switch (platform.normalisation) {
    case Normalisation::none:
    case Normalisation::unknown:
        return 0.0;
    case Normalisation::downOnly:
        // Only turns down: with target -14, a track at -9 gives min(-5, 0) = -5, and a track at
        // -20 gives 0.
        return std::min(platform.target - integrated, 0.0);
    case Normalisation::upAndDown:
        break;
    }
    const double d = platform.target - integrated;
    // A track at or above the target is turned down by the full difference, as with downOnly.
    if (d <= 0.0)
        return d;
    // Turned up only as far as the peaks allow; no peaks (-inf) allow it all.
    const double headroom = std::max(platform.ceiling - reading.truePeak, 0.0);
    // With target -14 and a track at -20, d = 6; a ceiling of -1 and a true peak of -3 give
    // headroom 2, so the platform adds 2 dB. A true peak above the ceiling gives headroom 0 and no
    // boost.
    return std::min(d, headroom);
}

} // namespace Master
