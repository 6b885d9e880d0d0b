#pragma once
// The video shape the user chose for renders, kept in the setting
// "outputVideoAspect" as a shape's raw value ("9:16", "1:1", "16:9").
// Any thread.
#include "video/VideoEngine.h"

namespace StoredAspect {

// The stored shape; anything but one of the three raw values (an absent
// setting, "4:3", …) reads as 9:16.
VideoEngine::Look::Aspect read();
void write(VideoEngine::Look::Aspect aspect);

} // namespace StoredAspect
