#include "dj/BoxRead.h"

#include "dj/Analyse.h"

#include <optional>

namespace DJ {

BoxRead readBox(const QList<QUrl>& files, const StopToken& stop, const BoxProgress& progress,
                const std::function<bool()>& stopBetween, const FileAnalyser& analyser)
{
    BoxRead read;
    read.count = int(files.size());
    for (const QUrl& file : files) {
        if (stop.isStopped() || (stopBetween && stopBetween())) {
            read.stopped = true;
            break;
        }
        if (progress)
            progress(read.started, read.count, file);
        ++read.started;
        std::optional<Analysis> found;
        try {
            found = analyser ? analyser(file, stop) : analyse(file, std::nullopt, &stop);
        } catch (...) {
            // Unreadable, or stopped part way: not in the set.
        }
        if (found)
            read.found.push_back(std::move(*found));
    }
    return read;
}

} // namespace DJ
