#include "mastering/TrackStore.h"
#include "platform/CloseSoon.h"

#include "audio/AudioFile.h"
#include "platform/L10n.h"
#include "platform/SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Master {

using namespace Sound;

namespace {

// A failure of the working copy is the temporary folder's, not the
// output's: it names that folder, and does not count as the output refusing
// (a run goes on to the next track instead of ending as for a full output).
Error workingCopyFailed(int err, const QString& folder)
{
    return Error(QStringLiteral("POSIX"), err,
                 L10n::tf(L10n::Key::workingCopyFailed,
                          { L10n::isolated(QDir::toNativeSeparators(folder)),
                            L10n::ltr(SystemError::describe(err)) }));
}

// The system's temporary folder as the environment names it (Qt answers
// nothing for one that does not exist, and the error should name it).
QString workingFolder()
{
    const QString named = QDir::tempPath();
    return named.isEmpty() ? QDir::cleanPath(qEnvironmentVariable("TMPDIR", QStringLiteral("/tmp"))) : named;
}

} // namespace

TrackStore::TrackStore(const QString& target, int channels)
    : m_target(target), m_folder(workingFolder()), m_channels(channels)
{
    // In the system's temporary folder, not the target's: the output folder
    // then only needs room for the output and its temporary.
    const QByteArray folder = QFile::encodeName(m_folder);
    m_fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without nameless files: a private name, gone at once.
        QByteArray pattern = folder + "/.veloran-track-XXXXXX";
        m_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (m_fd >= 0)
            ::unlink(pattern.constData());
    }
    if (m_fd < 0)
        throw workingCopyFailed(errno, m_folder);
    m_filling.assign(std::size_t(channels), FloatChannel(std::size_t(blockFrames)));
}

TrackStore::~TrackStore()
{
    // An unnamed store of a long track frees its blocks as it closes: off
    // this thread, so a stopped master returns at once.
    CloseSoon::close(m_fd);
}

void TrackStore::append(const float* const* planes, std::size_t frames)
{
    for (std::size_t done = 0; done < frames;) {
        const std::int64_t fill = m_frames % blockFrames;
        const auto take = std::size_t(std::min<std::int64_t>(blockFrames - fill, std::int64_t(frames - done)));
        for (int c = 0; c < m_channels; ++c)
            std::copy(planes[c] + done, planes[c] + done + take, m_filling[std::size_t(c)].begin() + fill);
        m_frames += std::int64_t(take);
        done += take;
        if (m_frames % blockFrames == 0)
            put(m_frames / blockFrames - 1, m_filling, blockFrames);
    }
}

void TrackStore::seal()
{
    if (const std::int64_t rest = m_frames % blockFrames; rest > 0)
        put(m_frames / blockFrames, m_filling, rest);
    m_filling = FloatChannels();
}

void TrackStore::read(std::int64_t k, FloatChannels& into) const
{
    const std::int64_t count = std::min(blockFrames, m_frames - k * blockFrames);
    into.resize(std::size_t(m_channels));
    for (int c = 0; c < m_channels; ++c) {
        into[std::size_t(c)].resize(std::size_t(count));
        transfer(false, k, c, into[std::size_t(c)].data(), count);
    }
}

void TrackStore::write(std::int64_t k, const FloatChannels& from) { put(k, from, std::int64_t(from[0].size())); }

void TrackStore::put(std::int64_t k, const FloatChannels& from, std::int64_t count)
{
    for (int c = 0; c < m_channels; ++c)
        transfer(true, k, c, const_cast<float*>(from[std::size_t(c)].data()), count);
}

// Block k holds channel 0's run, then channel 1's, … each blockFrames long.
void TrackStore::transfer(bool out, std::int64_t k, int c, float* data, std::int64_t count) const
{
    auto* bytes = reinterpret_cast<char*>(data);
    std::size_t left = std::size_t(count) * sizeof(float);
    auto at = off_t((k * m_channels + c) * blockFrames * std::int64_t(sizeof(float)));
    while (left > 0) {
        const ssize_t n = out ? ::pwrite(m_fd, bytes, left, at) : ::pread(m_fd, bytes, left, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw workingCopyFailed(n < 0 ? errno : EIO, m_folder);
        bytes += n;
        at += n;
        left -= std::size_t(n);
    }
}

} // namespace Master
