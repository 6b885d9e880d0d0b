/*
 * Puts our own duplicate of a caller's file descriptor behind libavformat's output, so an FFmpeg
 * writer's bytes, seeks and final sync go through a handle whose errors are kept. attachInto
 * duplicates, empties and rewinds the descriptor, and attach wraps it in a 64 KiB AVIO context
 * whose callbacks are FdOutput::write and FdOutput::seek. Each write starts write-back every 8 MiB
 * through pushWriteBack, and the first errno is stored in the sink so every later write fails with
 * it at once. A failed writer goes through settleFailure, which closes the duplicate; a finished
 * one closes it with syncAndClose.
 */
#include "platform/MediaOutput.h"
#include "platform/MediaFFmpeg.h"
#include "platform/DiskSync.h"

extern "C" {
#include <libavutil/mem.h>
}


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace Media::FFmpeg {

namespace {

// Bytes written between two starts of write-back.
constexpr std::int64_t writeBackWindow = std::int64_t(8) << 20;

// Starts write-back of what was written since the last start, and waits for
// the window before that: 0 or the errno of a failed write-back. The kernel
// tells of such a failure once per open file, to whichever sync comes first,
// so one seen here is the write's failure (the final fsync would answer 0).
int pushWriteBack(FdOutput& sink)
{
    // The offset is the end of what has been written, since writes advance it. Example: startedTo
    // at 8 MiB and offset at 12 MiB is 4 MiB short of the window, so nothing is started. After a
    // seek back to patch a header, the offset sits below startedTo and this also answers 0.
    const off_t at = ::lseek(sink.fd, 0, SEEK_CUR);
    if (at < 0 || std::int64_t(at) - sink.startedTo < writeBackWindow)
        return 0;
    // Waits for the window started last time before starting the next. Example: waitedTo 0,
    // startedTo 8 MiB, offset 16 MiB: this waits on [0, 8 MiB), then [8, 16 MiB) is started.
    if (sink.startedTo > sink.waitedTo) {
        if (const int err = DiskSync::range(sink.fd, sink.waitedTo, sink.startedTo - sink.waitedTo,
                                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE
                                                | SYNC_FILE_RANGE_WAIT_AFTER))
            return err;
    }
    sink.waitedTo = sink.startedTo;
    if (const int err
        = DiskSync::range(sink.fd, sink.startedTo, std::int64_t(at) - sink.startedTo, SYNC_FILE_RANGE_WRITE))
        return err;
    sink.startedTo = std::int64_t(at);
    return 0;
}

} // namespace

// Writes all `size` bytes, looping over short writes; a write of zero bytes counts as a full disk.
// Once `error` is set, every later call fails with it without writing anything.
int FdOutput::write(void* opaque, uint8_t* data, int size)
{
    auto* self = static_cast<FdOutput*>(opaque);
    if (self->error)
        return AVERROR(self->error);
    int left = size;
    while (left > 0) {
        const ssize_t n = ::write(self->fd, data, std::size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            self->error = errno;
            return AVERROR(self->error);
        }
        if (n == 0) {
            self->error = ENOSPC;
            return AVERROR(ENOSPC);
        }
        data += n;
        left -= int(n);
    }
    // Runs after the whole buffer is written, so a write-back failure is reported on this call
    // even though its bytes reached the page cache.
    if (const int err = pushWriteBack(*self)) {
        self->error = err;
        return AVERROR(err);
    }
    return size;
}

// Past AVSEEK_SIZE, which answers fstat's size, the whence values pass straight to lseek with
// AVSEEK_FORCE masked off.
int64_t FdOutput::seek(void* opaque, int64_t offset, int whence)
{
    auto* self = static_cast<FdOutput*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st{};
        return ::fstat(self->fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(self->fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

// Frees the AVIO buffer and context made by attach, then the format context. The descriptor is not
// closed here; that is left to syncAndClose or settleFailure.
void OutputCloser::operator()(AVFormatContext* c) const
{
    if (!c)
        return;
    if (c->pb) {
        av_freep(&c->pb->buffer);
        avio_context_free(&c->pb);
    }
    avformat_free_context(c);
}

bool attach(AVFormatContext* out, FdOutput& sink)
{
    constexpr int ioSize = 1 << 16;
    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(ioSize));
    out->pb = ioBuffer ? avio_alloc_context(ioBuffer, ioSize, 1, &sink, nullptr, &FdOutput::write, &FdOutput::seek)
                       : nullptr;
    if (!out->pb) {
        av_free(ioBuffer);
        return false;
    }
    // Marked seekable so a muxer may come back and rewrite what it wrote earlier.
    out->pb->seekable = AVIO_SEEKABLE_NORMAL;
    out->flags |= AVFMT_FLAG_CUSTOM_IO;
    return true;
}

// The descriptor is closed even when the sync fails, and the sync's errno wins. An EINTR from
// close is not counted as a failure.
int syncAndClose(int fd)
{
    int err = DiskSync::file(fd);
    if (::close(fd) != 0 && !err && errno != EINTR)
        err = errno;
    return err;
}

namespace {

bool isSystemWriteError(int err)
{
    return err == AVERROR(ENOSPC) || err == AVERROR(EIO) || err == AVERROR(EDQUOT) || err == AVERROR(EFBIG);
}

} // namespace

bool attachInto(int fd, AVFormatContext* out, FdOutput& sink, EncodeOutcome& outcome)
{
    // The file is emptied and rewound, so writing starts at offset 0, which the zeroed startedTo
    // and waitedTo of a new sink assume.
    sink.fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (sink.fd < 0 || ::ftruncate(sink.fd, 0) != 0 || ::lseek(sink.fd, 0, SEEK_SET) != 0) {
        // A negative fd sets no errno, so it is reported as EBADF.
        const int err = fd < 0 ? EBADF : errno;
        if (sink.fd >= 0)
            ::close(sink.fd);
        sink.fd = -1;
        outcome.status = EncodeStatus::writeFailed;
        outcome.systemError = err;
        return false;
    }
    if (!attach(out, sink)) {
        // ENOMEM is not among the write errors, so this settles as cannotPrepare unless a write
        // already set sink.error.
        settleFailure(sink, AVERROR(ENOMEM), EncodeStatus::cannotPrepare, errorText(AVERROR(ENOMEM)), outcome);
        return false;
    }
    return true;
}

// sink.error wins over `err`. An FFmpeg code for no space, I/O, quota or an oversized file becomes
// writeFailed with its errno, and anything else takes `otherwise`.
void settleFailure(FdOutput& sink, int err, EncodeStatus otherwise, const QString& detail, EncodeOutcome& outcome)
{
    if (sink.fd >= 0) {
        ::close(sink.fd);
        sink.fd = -1;
    }
    if (sink.error) {
        outcome.status = EncodeStatus::writeFailed;
        outcome.systemError = sink.error;
    } else if (isSystemWriteError(err)) {
        outcome.status = EncodeStatus::writeFailed;
        outcome.systemError = AVUNERROR(err);
    } else {
        outcome.status = otherwise;
    }
    outcome.detail = detail;
}

} // namespace Media::FFmpeg
