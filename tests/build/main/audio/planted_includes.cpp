// Not built: the build/layers_spelling check reads it as the one source of the
// audio toolkit, as if it sat in main/audio/, and must refuse exactly the DJ
// feature's header however it is spelt (angle brackets, relative to this folder,
// through a detour) and the theme's header named relative (once as a widget
// library's header in an engine, once as a library audio does not link). The
// includes of its own folder and of the layers below pass in every spelling.
#include <QString>
#include <vector>
#include "Loudness.h"
#include "../audio/Samples.h"
#include "../platform/StopToken.h"
#include <platform/Settings.h>
#include "./../platform/SafeWrite.h"
#include <dj/Records.h>
#include "../dj/Records.h"
#  include   "../audio/../dj/Records.h"
#include "../ui/Theme.h"
