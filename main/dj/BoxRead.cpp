#include "dj/BoxRead.h"

#include "dj/Analyse.h"
#include "platform/DescribedFailure.h"

#include <new>

namespace DJ {

BoxRead readBox(const QList<QUrl>& files, const StopToken& stop, const BoxProgress& progress,
                const FileAnalyser& analyser)
{
    BoxRead read;
    read.count = int(files.size());
    for (const QUrl& file : files) {
        if (stop.endsAfterCurrent()) {
            read.stopped = true;
            break;
        }
        if (progress)
            progress(read.started, read.count, file);
        ++read.started;
        try {
            read.found.push_back(analyser ? analyser(file, stop) : analyse(file, std::nullopt, &stop));
        } catch (const Stopped&) {
            // Given up part way: not in the set, and no failure.
            read.stopped = true;
            break;
        } catch (const DescribedFailure&) {
            read.failed.push_back({file, describe(std::current_exception())});
        } catch (const std::bad_alloc&) {
            // A file too large to hold fails alone; the rest of the box is read.
            read.failed.push_back({file, describe(std::current_exception())});
        }
    }
    return read;
}

} // namespace DJ
