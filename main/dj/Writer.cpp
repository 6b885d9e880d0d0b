#include "dj/Writer.h"
#include "platform/SafeWrite.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace DJ {

namespace {

// Frames converted and handed to the encoder at a time: the scratch stays
// small and no count handed down comes near 32 bits, however long the block.
constexpr std::size_t chunkFrames = 1 << 16;

double clamped(double sample)
{
    if (std::isnan(sample))
        return 0.0;
    return std::clamp(sample, -1.0, 1.0);
}

Sound::Error encoderError(const Media::EncodeOutcome& outcome, const QString& path)
{
    if (outcome.status == Media::EncodeStatus::writeFailed && outcome.systemError != 0)
        return Sound::Error::system(outcome.systemError, QStringLiteral("Could not write"), path);
    if (outcome.status == Media::EncodeStatus::encodeFailed)
        return Sound::Error::veloran(7, "Could not encode " + QFileInfo(path).fileName() + ".", QFileInfo(path).fileName());
    return Sound::Error::veloran(3, "Could not prepare " + QFileInfo(path).fileName() + " for writing.",
                                 QFileInfo(path).fileName());
}

} // namespace

Writer::Writer(const SafeWrite::Temporary& file, double rate, Sound::Format format)
    : m_path(file.target())
{
    if (!file.isOpen())
        throw Sound::Error::system(file.outcome().code, QStringLiteral("Could not write"), m_path);
    if (!m_encoder.open(file, prepare(rate, format), int(rate), 2))
        throw encoderError(m_encoder.outcome(), m_path);
}

Media::AudioEncoding Writer::prepare(double rate, Sound::Format format) const
{
    if (!(rate >= 1) || rate > 2147483647.0)
        throw Sound::Error::veloran(3, "Could not prepare " + QFileInfo(m_path).fileName() + " for writing.",
                                    QFileInfo(m_path).fileName());
    return Sound::encodingFor(format, Sound::MP3Rate::chosen());
}

Writer::~Writer()
{
    if (!m_closed)
        static_cast<void>(finish()); // nobody left to tell (see the header)
}

bool Writer::write(const Sound::Channels& block)
{
    return block.empty() ? !m_closed && m_encoder.ok() : write(block, 0, block[0].size());
}

bool Writer::write(const Sound::Channels& block, std::size_t offset, std::size_t frames)
{
    if (m_closed || !m_encoder.ok())
        return false;
    if (block.empty() || block[0].empty())
        return true;
    const std::size_t length = block[0].size();
    if (offset >= length)
        return true;
    frames = std::min(frames, length - offset);
    const Sound::Channel& left = block[0];
    const Sound::Channel& right = block.size() > 1 ? block[1] : block[0];
    // The scratch is the writer's own, kept from one write to the next.
    std::vector<double>& l = m_left;
    std::vector<double>& r = m_right;
    if (l.size() < std::min(frames, chunkFrames)) {
        l.resize(std::min(frames, chunkFrames));
        r.resize(l.size());
    }
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(chunkFrames, frames - done);
        const std::size_t at = offset + done;
        for (std::size_t i = 0; i < n; ++i) {
            l[i] = clamped(left[at + i]);
            // A shorter right side is filled out with silence.
            r[i] = at + i < right.size() ? clamped(right[at + i]) : 0.0;
        }
        const double* planes[2] = {l.data(), r.data()};
        if (!m_encoder.write(planes, n))
            return false;
        m_frames += std::int64_t(n);
        done += n;
    }
    return true;
}

bool Writer::finish()
{
    if (m_closed)
        return m_encoder.ok();
    m_closed = true;
    return m_encoder.finish();
}

void Writer::abandon()
{
    if (m_closed)
        return;
    m_closed = true;
    m_encoder.abandon();
}

bool Writer::ok() const { return m_encoder.ok(); }

std::optional<Sound::Error> Writer::error() const
{
    if (m_encoder.ok())
        return std::nullopt;
    return encoderError(m_encoder.outcome(), m_path);
}

} // namespace DJ
