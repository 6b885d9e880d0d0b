#pragma once
// The file end of every FFmpeg writer (MediaEncoder.cpp, VideoWriter.cpp):
// our own file handle behind libavformat's output, so the errno of a failed
// write is kept and the file is synced before it is reported complete.
// Internal to those files.
extern "C" {
#include <libavformat/avformat.h>
}

#include <QString>

#include <memory>

namespace Media::FFmpeg {

struct FdOutput {
    int fd = -1;
    int error = 0; // first errno seen

    // libavformat's write and seek callbacks, `opaque` being the FdOutput.
    static int write(void* opaque, uint8_t* data, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);
};

struct OutputCloser {
    void operator()(AVFormatContext* c) const;
};
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;

// Creates or empties `path` for writing; the descriptor, or -1 with `*err` set.
int openNew(const QString& path, int* err);
// Puts `sink` behind `out`'s I/O (seekable, custom I/O); false when memory ran out.
bool attach(AVFormatContext* out, FdOutput& sink);
// Syncs and closes; answers 0 or the errno of the first failure.
int syncAndClose(int fd);

} // namespace Media::FFmpeg
