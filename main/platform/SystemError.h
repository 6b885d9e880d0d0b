#pragma once
// The system's own words for an error number ("No space left on device",
// "Permission denied"), as every failure of the file system or the network
// socket is told to the user. Safe from any thread.
#include <QString>

namespace SystemError {

QString describe(int code);

} // namespace SystemError
