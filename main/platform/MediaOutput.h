#pragma once
// The file end of every FFmpeg writer (MediaEncoder.cpp, VideoWriter.cpp):
// our own file handle behind libavformat's output (a duplicate of a
// SafeWrite temporary's descriptor; nothing here opens a file by its name),
// so the errno of a failed write or write-back is kept and the file is
// synced before it is reported complete.
// Internal to those files.
#include "platform/MediaEncoder.h"
#include "platform/MediaFFmpeg.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <QString>

#include <cstdint>
#include <memory>

namespace Media::FFmpeg {

struct FdOutput {
    int fd = -1;
    int error = 0; // first errno seen, of a write or of a write-back
    // Write-back is started as the file grows and waited for a window
    // behind, so little is left unwritten for the final sync (which then
    // takes a fraction of a second, however long the file) and a writer that
    // is given up never waits on gigabytes of its own dirty pages.
    std::int64_t startedTo = 0; // write-back started up to here
    std::int64_t waitedTo = 0;  // and complete up to here

    // libavformat's write and seek callbacks, `opaque` being the FdOutput.
    static int write(void* opaque, uint8_t* data, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);
};

// Puts `sink` behind `out`'s I/O (seekable, custom I/O); false when memory ran out.
[[nodiscard]] bool attach(AVFormatContext* out, FdOutput& sink);
// Syncs and closes; answers 0 or the errno of the first failure.
[[nodiscard]] int syncAndClose(int fd);

// Puts a duplicate of `fd` (a file the caller made and keeps, such as a
// SafeWrite temporary), emptied and rewound, behind `out`'s I/O through
// `sink`. The file is never reopened by name. When it cannot, answers false
// with `outcome` settled; the file stays the caller's to remove.
[[nodiscard]] bool attachInto(int fd, AVFormatContext* out, FdOutput& sink, EncodeOutcome& outcome);
// Settles the first failure of a writer: closes `sink` and records why, the
// file system's errno winning over FFmpeg's wording of it. The file stays
// its owner's to discard.
void settleFailure(FdOutput& sink, int err, EncodeStatus otherwise, const QString& detail, EncodeOutcome& outcome);

} // namespace Media::FFmpeg
