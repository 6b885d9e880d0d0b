#include "platform/SystemError.h"

#include <cstring>

namespace SystemError {

QString describe(int code)
{
    // strerror_r, not strerror: a run's thread and the window may both be
    // telling a failure at once. (The GNU form answers the text, in `buffer`
    // or in a table of its own.)
    char buffer[256];
    return QString::fromLocal8Bit(::strerror_r(code, buffer, sizeof buffer));
}

} // namespace SystemError
