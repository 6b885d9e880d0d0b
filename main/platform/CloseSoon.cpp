#include "platform/CloseSoon.h"

#include "platform/SerialWorker.h"

#include <cstdint>

#include <sys/stat.h>
#include <unistd.h>

namespace CloseSoon {

namespace {

// Files from this size on are closed on the closer's thread.
constexpr std::int64_t largeBytes = std::int64_t(64) << 20;

SerialWorker& closer()
{
    static SerialWorker worker;
    return worker;
}

} // namespace

void close(int fd)
{
    if (fd < 0)
        return;
    // A small file closes at once, as if no thread were involved.
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::int64_t(st.st_blocks) * 512 < largeBytes) {
        ::close(fd);
        return;
    }
    closer().post([fd] { ::close(fd); });
}

void wait() { closer().wait(); }

} // namespace CloseSoon
