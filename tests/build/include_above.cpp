// Not built: the build/layers check reads it as a source of a library that
// links only platform, and must refuse exactly the two includes of libraries
// above it (the audio toolkit and the mastering feature). The bracket opened
// in a comment and never closed must not hide the lines after it.
#include <QString>
#include "platform/Settings.h"
#include "audio/Loudness.h"
#include "platform/StopToken.h" // waits for a time in [0, limit)
#include "mastering/Master.h"
