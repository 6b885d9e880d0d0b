#pragma once
// The file end of every FFmpeg writer (MediaEncoder.cpp, VideoWriter.cpp):
// our own file handle behind libavformat's output, so the errno of a failed
// write is kept and the file is synced before it is reported complete.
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
    int error = 0; // first errno seen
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

// Creates or empties `path` for writing, never through a link (ELOOP); the
// descriptor, or -1 with `*err` set.
int openNew(const QString& path, int* err);
// Puts `sink` behind `out`'s I/O (seekable, custom I/O); false when memory ran out.
bool attach(AVFormatContext* out, FdOutput& sink);
// Syncs and closes; answers 0 or the errno of the first failure.
int syncAndClose(int fd);

// Creates `path` and puts it behind `out`'s I/O through `sink`. When it
// cannot, answers false with `outcome` settled (the file system's errno, or
// no memory) and leaves no file behind.
bool openInto(const QString& path, AVFormatContext* out, FdOutput& sink, EncodeOutcome& outcome);
// Puts a duplicate of `fd` (a file the caller made and keeps, such as a
// SafeWrite temporary), emptied and rewound, behind `out`'s I/O through
// `sink`. The file is never reopened by name. When it cannot, answers false
// with `outcome` settled; the file stays the caller's to remove.
bool attachInto(int fd, AVFormatContext* out, FdOutput& sink, EncodeOutcome& outcome);
// Settles the first failure of a writer: closes `sink`, removes `made` (the
// file the writer created; none when empty), and records why, the file
// system's errno winning over FFmpeg's wording of it.
void settleFailure(FdOutput& sink, const QString& made, int err, EncodeStatus otherwise, const QString& detail,
                   EncodeOutcome& outcome);

} // namespace Media::FFmpeg
