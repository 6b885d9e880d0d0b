/*
 * Lists a folder given as an open descriptor. It reopens the folder so closedir() releases only
 * its own descriptor, reads every entry except "." and "..", and sorts only the names it appended,
 * leaving earlier vector contents as they were.
 */
#include "platform/FolderNames.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace FolderNames {

int of(int folder, std::vector<std::string>& names)
{
    // A descriptor of its own: closedir() closes it, and the caller's stays.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    const std::size_t first = names.size();
    int error = 0;
    for (;;) {
        // readdir() returns null both at the end and on error, so errno is reset first: if it is
        // still 0 afterwards, the listing ended normally.
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (!item) {
            error = errno;
            break;
        }
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.emplace_back(item->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin() + std::ptrdiff_t(first), names.end());
    return error;
}

} // namespace FolderNames
