/*
 * Stores the render shape in the settings as its raw value. Text that matches no shape reads back
 * as the first of allCases.
 */
#include "video/StoredAspect.h"

#include "platform/Settings.h"

namespace {
const QString aspectKey = QStringLiteral("outputVideoAspect");
}

namespace StoredAspect {

VideoEngine::Look::Aspect read()
{
    using Aspect = VideoEngine::Look::Aspect;
    // allCases begins with portrait, so a missing setting reads as 9:16.
    return Aspect::fromRawValue(Settings::string(aspectKey)).value_or(Aspect::allCases().front());
}

void write(VideoEngine::Look::Aspect aspect) { Settings::setValue(aspectKey, aspect.rawValue()); }

} // namespace StoredAspect
