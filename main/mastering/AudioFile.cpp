#include "mastering/AudioFile.h"

#include "platform/L10n.h"
#include "platform/MediaDecoder.h"
#include "platform/MediaEncoder.h"
#include "platform/Settings.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>

#include <lame/lame.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace Master {

// ---- Errors -----------------------------------------------------------------

Error::Error(QString domain, int code, QString description)
    : m_domain(std::move(domain)), m_code(code), m_description(std::move(description)),
      m_what(m_description.toUtf8())
{
}

Error Error::veloran(int code, const QString& description)
{
    return Error(QString::fromLatin1(errorDomain), code, description);
}

namespace {

QString fileName(const QString& path) { return QFileInfo(path).fileName(); }

// A refusal of the file system, in its own words, naming the file.
Error systemError(int err, const QString& verb, const QString& path)
{
    const QString reason = QString::fromLocal8Bit(std::strerror(err));
    return Error("POSIX", err, verb + " " + fileName(path) + ": " + reason + ".");
}

// Nothing to write, or an encoder that cannot be set up for it.
Error cannotPrepare() { return Error::veloran(3, QStringLiteral("Could not prepare the mastered audio.")); }

// Decoded audio may take at most this share of the memory that is free: a
// master holds the samples and, for a while, the meter's and the limiter's
// working arrays beside them (about 1.4 times the samples at its peak).
constexpr std::uint64_t memoryShare = 2;

} // namespace

// ---- Formats ----------------------------------------------------------------

QString Format::rawValue() const
{
    switch (m_value) {
    case wav: return QStringLiteral("WAV 24-bit");
    case flac: return QStringLiteral("FLAC");
    case alac: return QStringLiteral("ALAC (m4a)");
    case aac: return QStringLiteral("AAC (m4a)");
    case mp3: return QStringLiteral("MP3");
    }
    return {};
}

QString Format::ext() const
{
    switch (m_value) {
    case wav: return QStringLiteral("wav");
    case flac: return QStringLiteral("flac");
    case alac: return QStringLiteral("m4a");
    case aac: return QStringLiteral("m4a");
    case mp3: return QStringLiteral("mp3");
    }
    return {};
}

bool Format::isLossless() const { return m_value == wav || m_value == flac || m_value == alac; }

const std::array<Format, 5>& Format::allCases()
{
    static const std::array<Format, 5> all{Format(wav), Format(flac), Format(alac), Format(aac), Format(mp3)};
    return all;
}

std::optional<Format> Format::fromRawValue(const QString& text)
{
    for (Format f : allCases())
        if (f.rawValue() == text)
            return f;
    return std::nullopt;
}

// ---- MP3 rates --------------------------------------------------------------

QString MP3Rate::title() const { return QString::number(rawValue()) + QStringLiteral(" kbps"); }

double MP3Rate::megabytesPerMinute() const
{
    // kilobytes per minute: kbit/s × 60 / 8
    double kilobytes = 0;
    switch (m_value) {
    case v128: kilobytes = 960; break;
    case v192: kilobytes = 1440; break;
    case v256: kilobytes = 1920; break;
    case v320: kilobytes = 2400; break;
    }
    return kilobytes / 1e6 * 1000;
}

const std::array<MP3Rate, 4>& MP3Rate::allCases()
{
    static const std::array<MP3Rate, 4> all{MP3Rate(v128), MP3Rate(v192), MP3Rate(v256), MP3Rate(v320)};
    return all;
}

std::optional<MP3Rate> MP3Rate::fromRawValue(int kbps)
{
    for (MP3Rate r : allCases())
        if (r.rawValue() == kbps)
            return r;
    return std::nullopt;
}

MP3Rate MP3Rate::chosen()
{
    // Settings::integer answers the fallback for anything that is not a whole number.
    return fromRawValue(Settings::integer(QStringLiteral("mp3Bitrate"), 0)).value_or(MP3Rate(v320));
}

void MP3Rate::setChosen(MP3Rate rate) { Settings::setValue(QStringLiteral("mp3Bitrate"), rate.rawValue()); }

// ---- Reading ----------------------------------------------------------------

Audio read(const QString& path)
{
    const std::uint64_t budget = Media::availableMemory() / memoryShare;
    Media::DecodedAudio decoded;
    const Media::DecodeOutcome outcome = Media::decodeAudio(path, decoded, budget);
    const QString name = fileName(path);
    switch (outcome.status) {
    case Media::DecodeStatus::ok:
        break;
    case Media::DecodeStatus::cannotOpen:
        throw systemError(outcome.systemError, QStringLiteral("Could not open"), path);
    case Media::DecodeStatus::readFailed:
        throw systemError(outcome.systemError, QStringLiteral("Could not read"), path);
    case Media::DecodeStatus::empty:
        throw Error::veloran(1, "Could not read " + name + ".");
    case Media::DecodeStatus::notAudio:
        throw Error::veloran(2, name + " is not in a format this can master.");
    case Media::DecodeStatus::tooLarge: {
        const double gigabytes = double(outcome.neededBytes) / 1e9;
        const QString size = gigabytes >= 1000 ? QStringLiteral("more than a terabyte")
                                               : QString("about %1 GB").arg(std::max(gigabytes, 0.1), 0, 'f', 1);
        throw Error::veloran(1, "Could not read " + name + ": its audio would take " + size
                                    + " of memory, more than this computer can spare.");
    }
    }
    Audio audio;
    audio.channels = std::move(decoded.channels);
    audio.rate = decoded.rate;
    return audio;
}

// ---- Writing ----------------------------------------------------------------

QString temporaryPath(const QString& target)
{
    const QFileInfo info(target);
    return info.dir().filePath("." + info.fileName() + ".new");
}

namespace {

void removeQuietly(const QString& path) { ::unlink(QFile::encodeName(path).constData()); }

// Moves the finished temporary file onto the target in one rename (which
// replaces an existing target atomically), keeping the old file's permission
// bits. On failure the temporary file is removed and the target is untouched.
void swapIntoPlace(const QString& temp, const QString& target)
{
    const QByteArray tempLocal = QFile::encodeName(temp);
    const QByteArray targetLocal = QFile::encodeName(target);
    struct stat old{};
    if (::stat(targetLocal.constData(), &old) == 0 && S_ISREG(old.st_mode))
        ::chmod(tempLocal.constData(), old.st_mode & 07777);
    if (::rename(tempLocal.constData(), targetLocal.constData()) != 0) {
        const int err = errno;
        removeQuietly(temp);
        throw systemError(err, QStringLiteral("Could not write"), target);
    }
    // Make the rename itself durable.
    const QByteArray dir = QFile::encodeName(QFileInfo(target).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

[[noreturn]] void throwWriteFailure(const Media::EncodeOutcome& outcome, const QString& target)
{
    if (outcome.status == Media::EncodeStatus::writeFailed)
        throw systemError(outcome.systemError, QStringLiteral("Could not write"), target);
    throw cannotPrepare();
}

Media::AudioEncoding encodingFor(Format format)
{
    switch (format) {
    case Format::wav: return {"wav", "pcm_s24le", 24, 0, "wav"};
    case Format::flac: return {"flac", "flac", 24, 0, "flac"};
    case Format::alac: return {"ipod", "alac", 24, 0, "m4a"};
    case Format::aac: return {"ipod", "aac", 0, 256000, "m4a"};
    case Format::mp3: break;
    }
    return {};
}

struct LameCloser { void operator()(lame_global_flags* g) const { lame_close(g); } };

} // namespace

void write(const Channels& channels, double rate, Format format, const QString& target)
{
    if (channels.empty() || channels[0].empty())
        throw cannotPrepare();
    const std::size_t frames = channels[0].size();
    for (const auto& c : channels)
        if (c.size() < frames)
            throw cannotPrepare();
    if (!(rate >= 1) || rate > 2147483647.0)
        throw cannotPrepare();

    if (format == Format::mp3) {
        writeMP3(channels, rate, target);
        return;
    }
    const QString temp = temporaryPath(target);
    removeQuietly(temp);
    const Media::EncodeOutcome outcome = Media::encodeAudio(channels, int(rate), encodingFor(format), temp);
    if (outcome.status != Media::EncodeStatus::ok) {
        removeQuietly(temp);
        throwWriteFailure(outcome, target);
    }
    swapIntoPlace(temp, target);
}

void writeMP3(const Channels& channels, double rate, const QString& target)
{
    if (channels.empty() || channels[0].empty())
        throw Error::veloran(4, L10n::t(L10n::Key::mp3NoAudio));

    std::unique_ptr<lame_global_flags, LameCloser> lame(lame_init());
    if (!lame)
        throw Error::veloran(5, L10n::t(L10n::Key::mp3NoEncoder));

    const bool mono = channels.size() == 1;
    const int kbps = MP3Rate::chosen().rawValue();
    const int inRate = !(rate >= 1) ? 0 : rate >= 2147483647.0 ? 2147483647 : int(rate);
    lame_set_in_samplerate(lame.get(), inRate);
    lame_set_num_channels(lame.get(), mono ? 1 : 2);
    lame_set_brate(lame.get(), kbps);
    lame_set_quality(lame.get(), 2);
    lame_set_mode(lame.get(), mono ? MONO : JOINT_STEREO);
    // LAME would take a rate of 0 for 44 100 Hz and play the audio at the wrong
    // speed; a rate it cannot be given is refused like settings it refuses.
    if (inRate <= 0 || lame_init_params(lame.get()) < 0)
        throw Error::veloran(6, L10n::t(L10n::Key::mp3BadSettings));

    const std::vector<double>& leftIn = channels[0];
    const std::vector<double>& rightIn = mono ? channels[0] : channels[1];
    const std::size_t frames = leftIn.size();
    // Any shorter second channel counts as silence past its end.
    const std::size_t rightFrames = std::min(frames, rightIn.size());

    constexpr std::size_t chunk = 65536;
    constexpr int bufferSize = 89120; // 1.25 × 65 536 + 7 200: the worst case of one chunk
    std::vector<unsigned char> buffer(bufferSize);
    std::vector<float> left(chunk), right(chunk);

    QByteArray stream;
    const double seconds = double(frames) / std::max(rate, 1.0);
    stream.reserve(qsizetype(std::min(seconds * kbps * 125.0 + 65536.0, 1e9)));

    for (std::size_t start = 0; start < frames; start += chunk) {
        const std::size_t count = std::min(chunk, frames - start);
        for (std::size_t i = 0; i < count; ++i) {
            left[i] = float(leftIn[start + i]);
            right[i] = start + i < rightFrames ? float(rightIn[start + i]) : 0.0f;
        }
        const int n = lame_encode_buffer_ieee_float(lame.get(), left.data(), right.data(), int(count),
                                                    buffer.data(), bufferSize);
        if (n < 0)
            throw Error::veloran(7, L10n::t(L10n::Key::mp3Failed));
        stream.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
    unsigned char tail[7200];
    const int flushed = lame_encode_flush(lame.get(), tail, int(sizeof tail));
    if (flushed > 0)
        stream.append(reinterpret_cast<const char*>(tail), flushed);

    // LAME reserves the stream's first frame for its Info tag (length, encoder
    // delay and padding, so players trim the silence the encoder adds); fill it in.
    unsigned char tag[2880];
    const std::size_t tagSize = lame_get_lametag_frame(lame.get(), tag, sizeof tag);
    if (tagSize > 0 && tagSize <= sizeof tag && qsizetype(tagSize) <= stream.size())
        std::memcpy(stream.data(), tag, tagSize);
    lame.reset();

    const QString temp = temporaryPath(target);
    removeQuietly(temp);
    const Media::EncodeOutcome outcome = Media::writeFile(temp, stream);
    if (outcome.status != Media::EncodeStatus::ok) {
        removeQuietly(temp);
        throwWriteFailure(outcome, target);
    }
    swapIntoPlace(temp, target);
}

} // namespace Master
