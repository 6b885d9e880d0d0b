/*
 * Reads audio files into per-channel sample sets, or streams them run by run, and measures their
 * loudness. It writes masters in five formats into a temporary file beside the target, which
 * replaces the target only when committed. Writing validates the set, mixes it down to stereo for
 * MP3 when there are more than two channels, converts it to a rate the format carries, and encodes
 * it into the temporary. The Pending result can then be measured by decoding it back through
 * checkPending, and is committed or discarded. PendingWriter does the same encoding block by
 * block, and the chosen format and MP3 rate are kept in settings. Failures are thrown as Error
 * values, or as Stopped when the stop token fires.
 */
#include "audio/AudioFile.h"

#include "audio/PeakCheck.h"

#include "platform/L10n.h"
#include "platform/MediaDecoder.h"
#include "platform/MediaEncoder.h"
#include "platform/Settings.h"
#include "platform/SystemError.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace Sound {

// ---- Errors -----------------------------------------------------------------

Error::Error(QString domain, int code, QString description, QString fileName)
    : m_domain(std::move(domain)), m_code(code), m_description(std::move(description)),
      m_fileName(std::move(fileName)), m_what(m_description.toUtf8())
{
}

// Errors in the program's own domain. The codes thrown in this file are 1 for unreadable input, 2
// for input that is not audio, 3 for a master that cannot be prepared, and 4 to 7 for MP3
// problems.
Error Error::veloran(int code, const QString& description, const QString& fileName)
{
    return Error(QString::fromLatin1(errorDomain), code, description, fileName);
}

// Marks the error as one of the output, which sets it apart from a failure to read the input.
Error Error::writing(int err, QString description, const QString& fileName)
{
    Error e(QStringLiteral("POSIX"), err, std::move(description), fileName);
    e.m_onOutput = true;
    return e;
}

// Only the file's name, not its folder, goes into the message and the error, as in "Could not open
// take.wav: <the system's description>."
Error Error::system(int err, const QString& verb, const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    return Error(QStringLiteral("POSIX"), err, verb + " " + name + ": " + SystemError::describe(err) + ".", name);
}

// The master has reached its place but the folder was left unsynced; m_inPlace tells callers that
// the target already holds the new file.
Error Error::unsyncedFolder(int err, const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    Error e = writing(err, name + ": " + SafeWrite::Outcome::placedUnsynced(err).error + ".", name);
    e.m_inPlace = true;
    return e;
}

namespace {

QString fileName(const QString& path) { return QFileInfo(path).fileName(); }

// The output refused: "Could not write <name>: <the system's words>."
Error writeError(int err, const QString& path)
{
    // Built through system() for its wording, then rebuilt through writing() so that it carries
    // the output mark.
    Error e = Error::system(err, QStringLiteral("Could not write"), path);
    return Error::writing(err, e.description(), e.fileName());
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
    // These strings are what outputAudioFormat stores, and fromRawValue matches them exactly, so
    // changing one makes an earlier stored choice fall back to WAV.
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
    // ALAC and AAC share the m4a extension, so the extension alone does not tell the format.
    switch (m_value) {
    case wav: return QStringLiteral("wav");
    case flac: return QStringLiteral("flac");
    case alac: return QStringLiteral("m4a");
    case aac: return QStringLiteral("m4a");
    case mp3: return QStringLiteral("mp3");
    }
    return {};
}

// Lossless formats keep any sample rate in carriedRate, while AAC and MP3 are moved to a rate
// their encoder offers.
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

Format Format::stored()
{
    // A missing or unrecognised stored value gives WAV 24-bit.
    return fromRawValue(Settings::string(QStringLiteral("outputAudioFormat"))).value_or(Format(wav));
}

void Format::setStored(Format format) { Settings::setValue(QStringLiteral("outputAudioFormat"), format.rawValue()); }

// ---- MP3 rates --------------------------------------------------------------

QString MP3Rate::title() const { return QString::number(rawValue()) + QStringLiteral(" kbps"); }

// For 320 kbps: 320 × 60 / 8 = 2400 kilobytes, and 2400 / 1e6 × 1000 = 2.4 MB a minute, so four
// minutes come to 9.6 MB.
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

// A missing setting reads as 0, which matches no rate, so the default is 320 kbps.
MP3Rate MP3Rate::chosen()
{
    // Settings::integer answers the fallback for anything that is not a whole number.
    return fromRawValue(Settings::integer(QStringLiteral("mp3Bitrate"), 0)).value_or(MP3Rate(v320));
}

void MP3Rate::setChosen(MP3Rate rate) { Settings::setValue(QStringLiteral("mp3Bitrate"), rate.rawValue()); }

// ---- Reading ----------------------------------------------------------------

namespace {

// Throws what a decoding outcome other than ok means for `path`.
void throwUnlessRead(const Media::DecodeOutcome& outcome, const QString& path)
{
    const QString name = fileName(path);
    switch (outcome.status) {
    case Media::DecodeStatus::ok:
        return;
    case Media::DecodeStatus::cannotOpen:
        throw Error::system(outcome.systemError, QStringLiteral("Could not open"), path);
    case Media::DecodeStatus::notRegular:
        throw Error::veloran(1, "Could not read " + name + ": " + outcome.detail + ".", name);
    case Media::DecodeStatus::readFailed:
        throw Error::system(outcome.systemError, QStringLiteral("Could not read"), path);
    case Media::DecodeStatus::empty:
        throw Error::veloran(1, "Could not read " + name + ".", name);
    case Media::DecodeStatus::stopped:
        throw Stopped();
    case Media::DecodeStatus::notAudio:
        throw Error::veloran(2, name + " is not in a format this can master.", name);
    case Media::DecodeStatus::tooLarge: {
        // Example: 2.5e9 needed bytes reads "about 2.5 GB", and 3e7 bytes is raised to "about 0.1
        // GB". From 1000 GB on, the text becomes "more than a terabyte".
        const double gigabytes = double(outcome.neededBytes) / 1e9;
        const QString size = gigabytes >= 1000 ? QStringLiteral("more than a terabyte")
                                               : QString("about %1 GB").arg(std::max(gigabytes, 0.1), 0, 'f', 1);
        throw Error::veloran(1, "Could not read " + name + ": its audio would take " + size
                                    + " of memory, more than this computer can spare.",
                             name);
    }
    }
}

template <typename Sample>
BasicAudio<Sample> readAs(const QString& path, const StopToken* stop)
{
    // Half of the free memory is the cap handed to the decoder; a file that needs more is answered
    // with tooLarge.
    const std::uint64_t budget = Media::availableMemory() / memoryShare;
    Media::BasicDecodedAudio<Sample> decoded;
    // The throw comes before anything is moved, so a failed read returns no partial audio.
    throwUnlessRead(Media::decodeAudio(path, decoded, budget, stop), path);
    BasicAudio<Sample> audio;
    audio.channels = std::move(decoded.channels);
    audio.rate = decoded.rate;
    audio.channelNames = std::move(decoded.channelNames);
    audio.tags = std::move(decoded.tags);
    return audio;
}

} // namespace

// The samples are kept in double precision; readFloat holds the same audio in half the memory.
Audio read(const QString& path, const StopToken* stop) { return readAs<double>(path, stop); }

FloatAudio readFloat(const QString& path, const StopToken* stop) { return readAs<float>(path, stop); }

void readInRuns(const QString& path, const RunTaker& take, const StopToken* stop)
{
    // Each run is passed on as it arrives, and returning true lets the decoder go on, so only the
    // stop token ends the read early.
    throwUnlessRead(Media::decodeAudioBlocks(
                        path,
                        [&](int rate, int channels, std::uint64_t declaredFrames, const double* const* planes,
                            std::size_t frames) {
                            take(double(rate), channels, declaredFrames, planes, frames);
                            return true;
                        },
                        stop),
                    path);
}

void readFloatInRuns(const QString& path, const FloatRunTaker& take, FloatAudio* about, const StopToken* stop)
{
    Media::FloatDecodedAudio info;
    throwUnlessRead(Media::decodeAudioBlocks(
                        path,
                        [&](int rate, int channels, std::uint64_t, const float* const* planes, std::size_t frames) {
                            take(double(rate), channels, planes, frames);
                            return true;
                        },
                        about ? &info : nullptr, stop),
                    path);
    // `about` is filled only after a successful decode, since throwUnlessRead throws first. Its
    // samples stay empty; only the rate, channel names and tags are kept.
    if (about) {
        *about = FloatAudio();
        about->rate = info.rate;
        about->channelNames = std::move(info.channelNames);
        about->tags = std::move(info.tags);
    }
}

Reading measureFile(const QString& path, const StopToken* stop)
{
    std::unique_ptr<LoudnessMeter> meter;
    readFloatInRuns(
        path,
        [&](double rate, int channels, const float* const* planes, std::size_t frames) {
            // The meter is made on the first run, when the channel count and rate are known. If no
            // run arrives, an empty Reading is returned.
            if (!meter)
                meter = std::make_unique<LoudnessMeter>(channels, rate);
            meter->add(planes, frames, stop);
        },
        nullptr, stop);
    // A stop that came during the runs is reported as Stopped rather than as a reading of part of
    // the file.
    if (stop && stop->isStopped())
        throw Stopped();
    return meter ? meter->reading(stop) : Reading();
}

// ---- Writing ----------------------------------------------------------------

void swapIntoPlace(SafeWrite::Temporary& temp)
{
    // Replaces the target with the temporary. An outcome flagged as placed becomes the in-place
    // error, so callers know the target has already changed; any other failure is a plain write
    // error.
    const SafeWrite::Outcome placed = temp.commit(SafeWrite::Place::replace);
    if (placed.placed)
        throw Error::unsyncedFolder(placed.code, temp.target());
    if (!placed.ok())
        throw writeError(placed.code, temp.target());
}

namespace {

// Every status other than a write failure or a stop, ok included, ends as the general
// could-not-prepare error.
[[noreturn]] void throwWriteFailure(const Media::EncodeOutcome& outcome, const QString& target)
{
    if (outcome.status == Media::EncodeStatus::writeFailed)
        throw writeError(outcome.systemError, target);
    if (outcome.status == Media::EncodeStatus::stopped)
        throw Stopped();
    throw cannotPrepare();
}

// The MP3 writer's own failures: settings the encoder refuses, a failure
// part way through; the file system's errors keep their domain.
[[noreturn]] void throwMP3Failure(const Media::EncodeOutcome& outcome, const QString& target)
{
    switch (outcome.status) {
    case Media::EncodeStatus::writeFailed:
        throw writeError(outcome.systemError, target);
    case Media::EncodeStatus::encodeFailed:
        throw Error::veloran(7, L10n::t(L10n::Key::mp3Failed));
    case Media::EncodeStatus::stopped:
        throw Stopped();
    // cannotPrepare and ok fall through to the bad-settings error, code 6.
    case Media::EncodeStatus::cannotPrepare:
    case Media::EncodeStatus::ok:
        break;
    }
    throw Error::veloran(6, L10n::t(L10n::Key::mp3BadSettings));
}

const QByteArray mp3Codec = QByteArrayLiteral("libmp3lame");

template <typename Set>
bool validSet(const Set& channels)
{
    // An empty set, or one whose first channel is empty, is refused. Channels longer than the
    // first are accepted, and downmix takes the first channel's length as the frame count.
    if (channels.empty() || channels[0].empty())
        return false;
    for (const auto& c : channels)
        if (c.size() < channels[0].size())
            return false;
    return true;
}

// The set at a rate the format carries: the set itself when it already is,
// else a converted copy in `store`.
template <typename Set>
const Set& atCarriedRate(const Set& channels, double* rate, Format format, Set& store, const StopToken* stop)
{
    // A lossless format returns the set untouched. An MP3 or AAC set at a rate the encoder lacks
    // is converted into `store`, and `*rate` becomes the carried rate.
    const double carried = carriedRate(format, *rate);
    if (carried == *rate)
        return channels;
    // The returned reference may point into `store`, so the caller's store must outlive its use,
    // as `resampled` does in writePendingSet.
    store = channels;
    if (!Media::convertRate(store, int(*rate), int(carried), stop)) {
        // A conversion cut short by a stop is reported as Stopped, not as a failure to prepare.
        checkStop(stop);
        throw cannotPrepare();
    }
    *rate = carried;
    return store;
}

// Encodes the set into a temporary beside `target`; on failure the
// temporary file is gone and the error thrown.
template <typename Set>
Pending encodeToTemporary(const Set& channels, double rate, Format format, const QString& target,
                          const Tags& tags, MP3Rate mp3Rate, const StopToken* stop)
{
    auto temp = std::make_unique<SafeWrite::Temporary>(target, QStringLiteral("master"));
    // A temporary that cannot be opened is reported as a write error on the target, with the
    // system's code.
    if (!temp->isOpen())
        throw writeError(temp->outcome().code, target);
    const Media::EncodeOutcome outcome
        = Media::encodeAudio(channels, int(rate), encodingFor(format, mp3Rate), *temp, tags, stop);
    if (outcome.status == Media::EncodeStatus::ok)
        return temp;
    // The temporary is discarded before the error is thrown, so no half-written file is left
    // whichever error follows.
    temp->discard();
    if (format == Format::mp3)
        throwMP3Failure(outcome, target);
    throwWriteFailure(outcome, target);
}

// Where a channel goes in a stereo mix: (left, right) weights by its place.
std::pair<double, double> stereoWeights(const QByteArray& name)
{
    // 1/√2, so a channel fed to both sides at this weight keeps its power: 0.5 + 0.5 = 1.
    constexpr double h = 0.70710678118654752; // -3 dB
    if (name == "FL" || name == "FLC" || name == "TFL")
        return {1.0, 0.0};
    if (name == "FR" || name == "FRC" || name == "TFR")
        return {0.0, 1.0};
    if (name == "FC" || name == "BC" || name == "TC" || name == "TFC" || name == "TBC")
        return {h, h};
    // Side and back channels go only to their own side, at -3 dB.
    if (name == "SL" || name == "BL" || name == "TBL" || name == "WL")
        return {h, 0.0};
    if (name == "SR" || name == "BR" || name == "TBR" || name == "WR")
        return {0.0, h};
    return {0.0, 0.0}; // the LFE, and anything without a place
}

// FFmpeg's usual layout for a channel count (what a file without a layout
// and our own encoders assume).
std::vector<QByteArray> usualNames(std::size_t count)
{
    // Six unnamed channels read as FL FR FC LFE BL BR, so the fourth one is left out of a stereo
    // mix.
    switch (count) {
    case 3: return {"FL", "FR", "FC"};
    case 4: return {"FL", "FR", "FC", "BC"};
    case 5: return {"FL", "FR", "FC", "BL", "BR"};
    case 6: return {"FL", "FR", "FC", "LFE", "BL", "BR"};
    case 7: return {"FL", "FR", "FC", "LFE", "BC", "SL", "SR"};
    case 8: return {"FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"};
    default: break;
    }
    // Any other count names only its first two channels; the rest stay unnamed, get weight 0 in
    // the mix, and are dropped.
    std::vector<QByteArray> names(count);
    if (count >= 2) {
        names[0] = "FL";
        names[1] = "FR";
    }
    return names;
}

} // namespace

Media::AudioEncoding encodingFor(Format format, MP3Rate mp3Rate)
{
    switch (format) {
    // The MP3 bit rate is given in bits per second, so 320 kbps becomes 320000. AAC is fixed at
    // 256000 with its coder options set, whatever the MP3 rate.
    case Format::wav: return {"wav", "pcm_s24le", 24, 0, "wav", -1, {}};
    case Format::flac: return {"flac", "flac", 24, 0, "flac", -1, {}};
    case Format::alac: return {"ipod", "alac", 24, 0, "m4a", -1, {}};
    case Format::aac:
        return {"ipod", "aac", 0, 256000, "m4a", -1,
                {{"aac_coder", "fast"}, {"aac_pns", "0"}, {"aac_tns", "0"}, {"aac_is", "0"}}};
    case Format::mp3: return {"mp3", mp3Codec, 0, std::int64_t(mp3Rate.rawValue()) * 1000, "mp3", 2, {}};
    }
    return {};
}

double carriedRate(Format format, double rate)
{
    if (format.isLossless())
        return rate;
    // AAC and MP3 ask their encoder which rates it takes; an empty answer keeps the rate as it is.
    const std::vector<int> rates = Media::supportedRates(format == Format::aac ? QByteArray("aac") : mp3Codec);
    if (rates.empty())
        return rate;
    int best = rates.front();
    // The nearest rate wins, and a tie goes to the higher. With 44100 and 48000 offered, 46050 is
    // 1950 from each and becomes 48000.
    for (int r : rates) {
        const double d = std::abs(r - rate), b = std::abs(best - rate);
        if (d < b || (d == b && r > best))
            best = r;
    }
    return double(best);
}

namespace {

// The mix is summed in double, a stretch at a time, and stored in the set's
// own precision.
template <typename Set>
Set downmix(Set channels, const std::vector<QByteArray>& names)
{
    using Sample = typename Set::value_type::value_type;
    // Mono and stereo sets come back unchanged.
    if (channels.size() <= 2)
        return channels;
    // The given names are used only when there is one per channel; otherwise the usual layout for
    // the count is used.
    const std::vector<QByteArray> places = names.size() == channels.size() ? names : usualNames(channels.size());
    const std::size_t frames = channels[0].size();
    Set stereo(2, typename Set::value_type(frames, Sample(0)));
    std::vector<std::pair<double, double>> weights;
    // For 5.1 (FL FR FC LFE BL BR) the left sum is FL + 0.707·FC + 0.707·BL and the right is FR +
    // 0.707·FC + 0.707·BR, with the LFE dropped.
    for (std::size_t c = 0; c < channels.size(); ++c)
        weights.push_back(stereoWeights(places[c]));
    constexpr std::size_t stretch = 4096;
    // Two 4096-sample double buffers on the stack, 64 KiB together, hold one stretch's partial
    // sums.
    double left[stretch], right[stretch];
    for (std::size_t start = 0; start < frames; start += stretch) {
        const std::size_t count = std::min(stretch, frames - start);
        std::fill(left, left + count, 0.0);
        std::fill(right, right + count, 0.0);
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const auto [l, r] = weights[c];
            const Sample* x = channels[c].data() + start;
            // A channel shorter than the first adds only the samples it has, and nothing past its
            // end.
            const std::size_t n = std::min(count, channels[c].size() > start ? channels[c].size() - start : 0);
            // A zero weight skips that side's loop for the channel, so an LFE costs no work.
            if (l != 0.0)
                for (std::size_t i = 0; i < n; ++i)
                    left[i] += l * x[i];
            if (r != 0.0)
                for (std::size_t i = 0; i < n; ++i)
                    right[i] += r * x[i];
        }
        for (std::size_t i = 0; i < count; ++i) {
            stereo[0][start + i] = Sample(left[i]);
            stereo[1][start + i] = Sample(right[i]);
        }
    }
    return stereo;
}

} // namespace

Channels downmixToStereo(Channels channels, const std::vector<QByteArray>& names)
{
    return downmix(std::move(channels), names);
}

FloatChannels downmixToStereo(FloatChannels channels, const std::vector<QByteArray>& names)
{
    return downmix(std::move(channels), names);
}

void write(const Channels& channels, double rate, Format format, const QString& target, const Tags& tags)
{
    // The MP3 rate comes from settings and matters only when the format is MP3.
    write(channels, rate, format, target, tags, MP3Rate::chosen());
}

namespace {

// Encodes into the target's temporary sibling: mixed down to two channels
// for MP3, at a rate the format carries.
template <typename Set>
Pending writePendingSet(const Set& channels, double rate, Format format, const QString& target, const Tags& tags,
                        MP3Rate mp3Rate, const StopToken* stop)
{
    if (!validSet(channels))
        throw format == Format::mp3 ? Error::veloran(4, L10n::t(L10n::Key::mp3NoAudio)) : cannotPrepare();
    // !(rate >= 1) also refuses NaN, and the upper bound keeps int(rate) within int.
    if (!(rate >= 1) || rate > 2147483647.0)
        throw cannotPrepare();
    Set mixed;
    const Set* set = &channels;
    // Only MP3 is mixed down; other formats keep all their channels.
    if (format == Format::mp3 && channels.size() > 2) {
        mixed = downmixToStereo(channels);
        set = &mixed;
    }
    Set resampled;
    set = &atCarriedRate(*set, &rate, format, resampled, stop);
    // Checked again after any conversion, so a stop skips the encode.
    checkStop(stop);
    return encodeToTemporary(*set, rate, format, target, tags, mp3Rate, stop);
}

template <typename Set>
void writeMP3Set(const Set& channels, double rate, const QString& target, const Tags& tags, MP3Rate mp3Rate,
                 const StopToken* stop = nullptr)
{
    if (!validSet(channels))
        throw Error::veloran(4, L10n::t(L10n::Key::mp3NoAudio));
    // Checked before anything is encoded, so a build without the libmp3lame encoder reports that
    // instead of failing during the write.
    if (!avcodec_find_encoder_by_name(mp3Codec.constData()))
        throw Error::veloran(5, L10n::t(L10n::Key::mp3NoEncoder));
    // A rate that is no usable number is refused like settings LAME refuses.
    if (!(rate >= 1) || rate > 2147483647.0)
        throw Error::veloran(6, L10n::t(L10n::Key::mp3BadSettings));
    Pending pending = writePendingSet(channels, rate, Format::mp3, target, tags, mp3Rate, stop);
    swapIntoPlace(*pending);
}

template <typename Set>
void writeSet(const Set& channels, double rate, Format format, const QString& target, const Tags& tags,
              MP3Rate mp3Rate, const StopToken* stop)
{
    if (format == Format::mp3) {
        // Through write(), an empty set or an unusable rate gives the general error; the MP3
        // wording of writeMP3Set is reached only through writeMP3.
        if (!validSet(channels) || !(rate >= 1) || rate > 2147483647.0)
            throw cannotPrepare();
        writeMP3Set(channels, rate, target, tags, mp3Rate, stop);
        return;
    }
    Pending pending = writePendingSet(channels, rate, format, target, tags, mp3Rate, stop);
    swapIntoPlace(*pending);
}

} // namespace

void write(const Channels& channels, double rate, Format format, const QString& target, const Tags& tags,
           MP3Rate mp3Rate, const StopToken* stop)
{
    writeSet(channels, rate, format, target, tags, mp3Rate, stop);
}

void write(const FloatChannels& channels, double rate, Format format, const QString& target, const Tags& tags,
           MP3Rate mp3Rate, const StopToken* stop)
{
    writeSet(channels, rate, format, target, tags, mp3Rate, stop);
}

void writeMP3(const Channels& channels, double rate, const QString& target)
{
    // No tags are written, and the MP3 rate comes from settings.
    writeMP3(channels, rate, target, {}, MP3Rate::chosen());
}

void writeMP3(const Channels& channels, double rate, const QString& target, const Tags& tags, MP3Rate mp3Rate)
{
    writeMP3Set(channels, rate, target, tags, mp3Rate);
}

Pending writePending(const Channels& channels, double rate, Format format, const QString& target, const Tags& tags,
                     MP3Rate mp3Rate, const StopToken* stop)
{
    return writePendingSet(channels, rate, format, target, tags, mp3Rate, stop);
}

Pending writePending(const FloatChannels& channels, double rate, Format format, const QString& target,
                     const Tags& tags, MP3Rate mp3Rate, const StopToken* stop)
{
    return writePendingSet(channels, rate, format, target, tags, mp3Rate, stop);
}

Reading checkPending(const Pending& pending, const StopToken* stop)
{
    // Measured as it is decoded, in single precision as a whole decode would
    // hold it: the peaks and the loudness side by side, nothing kept. Read
    // through the descriptor we hold: whatever has the temporary's name now
    // (a pipe, a link someone put there) is never opened.
    std::unique_ptr<LoudnessMeter> meter;
    std::unique_ptr<PeakCheck> peak;
    const Media::DecodeOutcome outcome = Media::decodeAudioBlocks(
        pending->fd(),
        [&](int rate, int channels, std::uint64_t, const float* const* planes, std::size_t frames) {
            if (!meter) {
                meter = std::make_unique<LoudnessMeter>(channels, double(rate));
                peak = std::make_unique<PeakCheck>(channels, double(rate));
            }
            meter->add(planes, frames);
            peak->add(planes, frames);
            // Returning false asks the decoder to stop as soon as the token fires.
            return !(stop && stop->isStopped());
        },
        stop);
    // The token is checked as well as the status, so a stop seen only by the callback still ends
    // as Stopped.
    if (outcome.status == Media::DecodeStatus::stopped || (stop && stop->isStopped()))
        throw Stopped();
    // With no decoded block there is no meter, and the result is the could-not-prepare error.
    if (outcome.status != Media::DecodeStatus::ok || !meter)
        throw cannotPrepare();
    Reading reading = meter->reading(stop);
    // The higher of the meter's true peak and PeakCheck's peak is kept, so the reading is never
    // below either one.
    reading.truePeak = std::max(reading.truePeak, peak->peakDB());
    return reading;
}

PendingWriter::PendingWriter(const QString& target, Format format, double rate, int channels, const Tags& tags,
                             MP3Rate mp3Rate)
    : m_target(target), m_format(format)
{
    // A writer for zero channels is refused before any file is created.
    if (channels < 1)
        throw format == Format::mp3 ? Error::veloran(4, L10n::t(L10n::Key::mp3NoAudio)) : cannotPrepare();
    if (!(rate >= 1) || rate > 2147483647.0)
        throw cannotPrepare();
    m_temp = std::make_unique<SafeWrite::Temporary>(target, QStringLiteral("master"));
    if (!m_temp->isOpen())
        throw writeError(m_temp->outcome().code, target);
    m_encoder = std::make_unique<Media::Encoder>();
    // A refused setup goes through fail(), which discards the temporary before throwing.
    if (!m_encoder->open(*m_temp, encodingFor(format, mp3Rate), int(rate), channels, tags))
        fail();
}

PendingWriter::~PendingWriter() = default;

void PendingWriter::fail()
{
    // The outcome is read while the encoder still exists, and the encoder is released before its
    // temporary is discarded.
    const Media::EncodeOutcome outcome = m_encoder->outcome();
    m_encoder.reset();
    m_temp->discard();
    if (m_format == Format::mp3)
        throwMP3Failure(outcome, m_target);
    throwWriteFailure(outcome, m_target);
}

void PendingWriter::write(const float* const* planes, std::size_t frames)
{
    if (!m_encoder->write(planes, frames))
        fail();
    // Frames are counted only after a successful write, and finish() uses the count to refuse an
    // empty master.
    m_frames += frames;
}

Pending PendingWriter::finish()
{
    // A master with no frames is discarded and refused, the same as an empty set in write().
    if (m_frames == 0) {
        m_encoder.reset();
        m_temp->discard();
        throw m_format == Format::mp3 ? Error::veloran(4, L10n::t(L10n::Key::mp3NoAudio)) : cannotPrepare();
    }
    if (!m_encoder->finish())
        fail();
    m_encoder.reset();
    // Ownership of the temporary passes to the caller, for commitPending or discardPending.
    return std::move(m_temp);
}

void commitPending(Pending& pending) { swapIntoPlace(*pending); }

void discardPending(Pending& pending) { pending->discard(); }

} // namespace Sound
