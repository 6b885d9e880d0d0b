#include "platform/DiskSync.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <fcntl.h>
#include <unistd.h>

namespace DiskSync {

namespace {

std::mutex& faultLock()
{
    static std::mutex lock;
    return lock;
}

std::function<int(Call, int, unsigned)>& faultFunction()
{
    static std::function<int(Call, int, unsigned)> fault;
    return fault;
}

std::atomic<bool> faulty{false}; // a fault is set: the common case takes no lock

int injected(Call call, int fd, unsigned flags)
{
    if (!faulty.load(std::memory_order_acquire))
        return 0;
    std::function<int(Call, int, unsigned)> fault;
    {
        std::lock_guard lock(faultLock());
        fault = faultFunction();
    }
    return fault ? fault(call, fd, flags) : 0;
}

// What a sync that the file system cannot do answers.
bool cannotSync(int err) { return err == EINVAL || err == EROFS; }

} // namespace

int file(int fd)
{
    if (const int err = injected(Call::file, fd, 0))
        return err;
    if (::fsync(fd) == 0)
        return 0;
    const int err = errno;
    return cannotSync(err) ? 0 : err;
}

int range(int fd, off_t from, off_t count, unsigned flags)
{
    if (const int err = injected(Call::range, fd, flags))
        return err;
    if (::sync_file_range(fd, from, count, flags) == 0)
        return 0;
    const int err = errno;
    return cannotSync(err) || err == ESPIPE || err == ENOSYS ? 0 : err;
}

int folder(int folderFd)
{
    if (const int err = injected(Call::folder, folderFd, 0))
        return err;
    if (::fsync(folderFd) == 0)
        return 0;
    const int err = errno;
    return cannotSync(err) || err == EBADF ? 0 : err; // EBADF: a folder held only as a path
}

int folder(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // A folder we may enter but not read has nothing to sync through;
        // one that is gone, or is no folder, was not synced.
        const int err = errno;
        return err == EACCES ? 0 : err;
    }
    const int err = folder(fd);
    ::close(fd);
    return err;
}

void setFault(std::function<int(Call call, int fd, unsigned flags)> fault)
{
    std::lock_guard lock(faultLock());
    faulty.store(bool(fault), std::memory_order_release);
    faultFunction() = std::move(fault);
}

} // namespace DiskSync
