#pragma once
// FFmpeg's libraries are opened on the first call into them, not when the
// program starts: with the hundred-odd libraries they pull in (every codec
// Debian builds in) they would cost a launch about as much as Qt's own.
// Code calls FFmpeg's functions as usual; each one listed in
// MediaCalls.list is an entry point of ours that opens the libraries once,
// from whichever thread calls first, and then jumps straight to FFmpeg's.
//
// When the libraries cannot be opened (not installed, a different major
// version), the first call prints which and why, and the program ends: it
// was built against them and cannot work without them.
#include <QStringList>

namespace MediaLibraries {

// The file names opened (libavformat.so.59 and the like), in opening order.
QStringList names();

// Whether the libraries are open yet (they are after any call into them).
bool opened();

} // namespace MediaLibraries
