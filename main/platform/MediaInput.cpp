// Every media file read over FFmpeg comes through here: opened by
// ReadFile::open (never waiting, a regular file only) and read by
// libavformat through our own input over that descriptor.
#include "platform/MediaDecoder.h"
#include "platform/MediaFFmpeg.h"
#include "platform/ReadFile.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace Media::FFmpeg {

namespace {

// libavformat's input over a descriptor of its own (a duplicate), read with
// pread at a position of its own, so the original's offset is left alone and
// no name is ever looked up. Made with its container, freed with it.
class DescriptorInput {
public:
    explicit DescriptorInput(int fd) : m_fd(fd) {}
    ~DescriptorInput() { ::close(m_fd); }
    DescriptorInput(const DescriptorInput&) = delete;
    DescriptorInput& operator=(const DescriptorInput&) = delete;

    int fd() const { return m_fd; }
    // The errno of a failed read, 0 when none failed.
    int error() const { return m_error; }

    static int read(void* opaque, uint8_t* data, int size)
    {
        auto* self = static_cast<DescriptorInput*>(opaque);
        for (;;) {
            const ssize_t n = ::pread(self->m_fd, data, std::size_t(size), off_t(self->m_at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                self->m_error = errno;
                return AVERROR(self->m_error);
            }
            if (n == 0)
                return AVERROR_EOF;
            self->m_at += n;
            return int(n);
        }
    }

    static int64_t seek(void* opaque, int64_t offset, int whence)
    {
        auto* self = static_cast<DescriptorInput*>(opaque);
        struct stat st {};
        switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return ::fstat(self->m_fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
        case SEEK_SET:
            break;
        case SEEK_CUR:
            offset += self->m_at;
            break;
        case SEEK_END:
            if (::fstat(self->m_fd, &st) != 0)
                return AVERROR(errno);
            offset += st.st_size;
            break;
        default:
            return AVERROR(EINVAL);
        }
        if (offset < 0)
            return AVERROR(EINVAL);
        self->m_at = offset;
        return offset;
    }

private:
    int m_fd;
    int64_t m_at = 0;
    int m_error = 0;
};

// Frees an input made by openInput(), after its container is gone.
void freeInput(AVIOContext* io)
{
    if (!io)
        return;
    delete static_cast<DescriptorInput*>(io->opaque);
    av_freep(&io->buffer);
    avio_context_free(&io);
}

// A container reads the one file it was opened on: whatever other file or
// address it names (a playlist's entries, a reference to outside data) is
// refused, never opened by its name.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// The formats read: the audio files the panes take (MP3, WAV, FLAC, MPEG-4
// with AAC or ALAC, Ogg with Vorbis or Opus, raw AAC, AIFF, CAF, AU, AC-3,
// AMR) and the videos of the files pane (MPEG-4, QuickTime, WebM): each reads
// the one file, and what it may name besides (a reference in MPEG-4) goes to
// refuseOpen(). No other demuxer is ever picked, whatever a file's content
// says it is: the playlist kinds read the names in a list as files or
// addresses, and a concat script opens them in a context of its own, past
// the descriptor held and past refuseOpen(). FFmpeg's names,
// comma-separated (a demuxer counts when any of its names is listed), as
// format_whitelist also takes them.
constexpr char readFormats[] = "mp3,wav,flac,mov,ogg,aac,aiff,caf,au,ac3,eac3,amr,matroska";

bool isRead(const AVInputFormat* format)
{
    static const QList<QByteArray> read = QByteArray(readFormats).split(',');
    for (const QByteArray& name : QByteArray(format->name).split(','))
        if (read.contains(name))
            return true;
    return false;
}

// Whether any format recognises the start of the file by its content alone
// (the name's extension left out, so a text file named .mp3 does not count).
bool recognisedByContent(int fd)
{
    QByteArray head(1 << 16, '\0');
    ssize_t n = 0;
    do
        n = ::pread(fd, head.data(), std::size_t(head.size()), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    const int size = int(n);
    head.truncate(size);
    head.append(QByteArray(AVPROBE_PADDING_SIZE, '\0'));
    AVProbeData probe{};
    probe.filename = "";
    probe.buf = reinterpret_cast<unsigned char*>(head.data());
    probe.buf_size = size;
    int score = 0;
    const AVInputFormat* format = av_probe_input_format3(&probe, 1, &score);
    return format && score > 0 && isRead(format);
}

} // namespace

bool isSystemError(int err, int* errnoOut)
{
    switch (err) {
    case AVERROR(ENOENT): case AVERROR(EACCES): case AVERROR(EPERM): case AVERROR(EISDIR):
    case AVERROR(EIO): case AVERROR(ENOTDIR): case AVERROR(ELOOP): case AVERROR(ENAMETOOLONG):
    case AVERROR(EMFILE): case AVERROR(ENFILE): case AVERROR(ENOMEM): case AVERROR(ENXIO):
        *errnoOut = AVUNERROR(err);
        return true;
    default:
        return false;
    }
}

void InputCloser::operator()(AVFormatContext* c) const
{
    if (!c)
        return;
    // Our input outlives the container, which does not free what it did not open.
    AVIOContext* io = (c->flags & AVFMT_FLAG_CUSTOM_IO) ? c->pb : nullptr;
    avformat_close_input(&c);
    freeInput(io);
}

bool isOpen(const ReadFile::Opened& file, DecodeOutcome& result)
{
    if (file.ok())
        return true;
    switch (file.kind()) {
    case ReadFile::Result::Kind::notRegular:
        if (file.code() == EISDIR) {
            result.status = DecodeStatus::cannotOpen;
            result.systemError = EISDIR;
        } else {
            result.status = DecodeStatus::notRegular;
            result.detail = file.error();
        }
        break;
    case ReadFile::Result::Kind::missing:
        result.status = DecodeStatus::cannotOpen;
        result.systemError = file.code() ? file.code() : ENOENT;
        break;
    default:
        result.status = DecodeStatus::cannotOpen;
        result.systemError = file.code() ? file.code() : EIO;
        break;
    }
    return false;
}

Input openInput(const QString& path, DecodeOutcome& result)
{
    const ReadFile::Opened file = ReadFile::open(path, ReadFile::Links::follow);
    if (!isOpen(file, result))
        return nullptr;
    return openInput(file.fd(), QFileInfo(path).fileName(), result);
}

Input openInput(int fd, const QString& name, DecodeOutcome& result)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result.status = DecodeStatus::cannotOpen;
        result.systemError = errno;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        // Not one of ReadFile's: told in its words all the same.
        if (S_ISDIR(st.st_mode)) {
            result.status = DecodeStatus::cannotOpen;
            result.systemError = EISDIR;
        } else {
            result.status = DecodeStatus::notRegular;
            result.detail = ReadFile::describe(ReadFile::Result::Kind::notRegular, 0);
        }
        return nullptr;
    }
    if (st.st_size == 0) {
        // Nothing to read, rather than unknown data.
        result.status = DecodeStatus::empty;
        return nullptr;
    }
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        result.status = DecodeStatus::cannotOpen;
        result.systemError = errno;
        return nullptr;
    }
    auto* input = new DescriptorInput(own);
    constexpr int ioSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(ioSize));
    AVIOContext* io = buffer ? avio_alloc_context(buffer, ioSize, 0, input, &DescriptorInput::read, nullptr,
                                                  &DescriptorInput::seek)
                             : nullptr;
    AVFormatContext* raw = io ? avformat_alloc_context() : nullptr;
    if (!raw) {
        if (io) {
            freeInput(io);
        } else {
            av_free(buffer);
            delete input;
        }
        result.status = DecodeStatus::readFailed;
        result.systemError = ENOMEM;
        return nullptr;
    }
    raw->pb = io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->io_open = &refuseOpen;
    // Held by the container, and handed on to any it would make.
    raw->format_whitelist = av_strdup(readFormats);
    // The name is never opened: its extension only helps the probe (a short
    // MP3 without a tag is known by it).
    const QByteArray hint = QFile::encodeName(name);
    // What the file is, known before any demuxer reads it: one of the formats
    // read, or nothing is opened.
    const AVInputFormat* kind = nullptr;
    int err = raw->format_whitelist ? av_probe_input_buffer2(io, &kind, hint.constData(), nullptr, 0, 0) : AVERROR(ENOMEM);
    if (err >= 0 && !isRead(kind)) {
        result.status = DecodeStatus::notAudio;
        result.detail = QStringLiteral("not a format that is read (%1)")
                            .arg(QString::fromUtf8(kind->long_name ? kind->long_name : kind->name));
        avformat_free_context(raw);
        freeInput(io);
        return nullptr;
    }
    if (err >= 0)
        err = avformat_open_input(&raw, hint.constData(), kind, nullptr); // frees `raw` on failure
    else
        avformat_free_context(raw);
    if (err < 0) {
        result.detail = errorText(err);
        if (input->error()) {
            result.status = DecodeStatus::cannotOpen;
            result.systemError = input->error();
        } else if (isSystemError(err, &result.systemError)) {
            result.status = DecodeStatus::cannotOpen;
        } else if (recognisedByContent(input->fd())) {
            result.status = DecodeStatus::empty; // a known format, broken before its first frame
        } else {
            // No format read knows its content (a text under a track's name):
            // the words of the one tried for the name's extension ("Invalid
            // argument") would only mislead; each reader says it in its own.
            result.status = DecodeStatus::notAudio;
            result.detail.clear();
        }
        freeInput(io);
        return nullptr;
    }
    Input format(raw);
    if ((err = avformat_find_stream_info(raw, nullptr)) < 0) {
        // Not fatal on its own: the stream headers may still say enough.
        result.detail = errorText(err);
    }
    return format;
}

} // namespace Media::FFmpeg
