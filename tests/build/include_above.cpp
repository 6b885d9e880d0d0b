// Not built: the build/layers check reads it as a source of a library that
// links only platform, and must refuse exactly the two includes of libraries
// above it (the audio toolkit and the mastering feature).
#include <QString>
#include "platform/Settings.h"
#include "audio/Loudness.h"
#include "platform/StopToken.h"
#include "mastering/Master.h"
