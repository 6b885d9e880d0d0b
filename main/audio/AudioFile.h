#pragma once
// Audio files of the shared audio toolkit: decoding any file FFmpeg opens into a
// sample set, writing a sample set in one of the five output formats, and the
// two small enumerations the rest of the application shows (formats, MP3 rates).
//
// A sample set is a list of channels of doubles at full scale ±1.0, all of one
// length, plus a rate in Hz. Every call blocks on the caller's thread.
#include "audio/Loudness.h"
#include "audio/Samples.h"
#include "platform/DescribedFailure.h"
#include "platform/MediaEncoder.h"
#include "platform/SafeWrite.h"
#include "platform/StopToken.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace Sound {

// A failure with a domain, a code and a text meant for the user. The toolkit's
// own failures use the domain "Veloran" (codes 1 to 7); failures of the file
// system keep the system's domain ("POSIX") and errno. A stop is no failure:
// it is thrown as Stopped, which is not an Error.
class Error : public DescribedFailure {
public:
    // `fileName` is the name of the file the description names, if it names one.
    Error(QString domain, int code, QString description, QString fileName = {});
    static Error veloran(int code, const QString& description, const QString& fileName = {});
    // The file system refused the output (its temporary, a write, the rename
    // into place), as against the reading of the source.
    static Error writing(int err, QString description, const QString& fileName = {});
    // The file system refused, in its own words and naming the file:
    // "<verb> <file name>: <the system's words>." (domain "POSIX", code err).
    static Error system(int err, const QString& verb, const QString& path);
    // The output took its name, but its folder could not be synced (a crash
    // may still lose the name): "<file name>: <the system's words> (the file
    // is in place, but its folder could not be synced)." On the output,
    // code err, and inPlace().
    static Error unsyncedFolder(int err, const QString& path);

    const QString& domain() const { return m_domain; }
    int code() const { return m_code; }
    QString description() const override { return m_description; }
    QString fileName() const override { return m_fileName; }
    // Whether the output refused the write (writing()): code() is its errno.
    bool onOutput() const { return m_onOutput; }
    // Whether the output is whole and in place all the same (unsyncedFolder()).
    bool inPlace() const { return m_inPlace; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_domain;
    int m_code = 0;
    bool m_onOutput = false;
    bool m_inPlace = false;
    QString m_description;
    QString m_fileName;
    QByteArray m_what;
};

inline constexpr const char* errorDomain = "Veloran";

// Throws Stopped (platform/StopToken.h) when `stop` is set; nothing without
// a token. Every call below handed a token throws Stopped, never an Error,
// when it is set part way.
inline void checkStop(const StopToken* stop)
{
    if (stop)
        stop->throwIfStopped();
}

// The five output formats, in the order of every format menu.
class Format {
public:
    enum Value { wav, flac, alac, aac, mp3 };
    constexpr Format(Value v) : m_value(v) {}
    constexpr operator Value() const { return m_value; }

    QString rawValue() const;   // "WAV 24-bit", "FLAC", "ALAC (m4a)", "AAC (m4a)", "MP3"
    QString ext() const;        // "wav", "flac", "m4a", "m4a", "mp3"
    bool isLossless() const;    // wav, flac, alac

    static const std::array<Format, 5>& allCases();
    // Exactly one of the five raw values (letter case counts), else none.
    static std::optional<Format> fromRawValue(const QString& text);

    // The "outputAudioFormat" setting (the first-run sheet's choice): a raw
    // value; absent or anything else reads as WAV.
    static Format stored();
    static void setStored(Format format);

private:
    Value m_value;
};

// The four MP3 bit rates; the raw value is kbit/s.
class MP3Rate {
public:
    enum Value { v128 = 128, v192 = 192, v256 = 256, v320 = 320 };
    constexpr MP3Rate(Value v) : m_value(v) {}
    constexpr operator Value() const { return m_value; }

    int rawValue() const { return int(m_value); }
    QString title() const;              // "320 kbps"
    double megabytesPerMinute() const;  // 0.96, 1.44, 1.92, 2.4

    static const std::array<MP3Rate, 4>& allCases();
    static std::optional<MP3Rate> fromRawValue(int kbps);

    // The "mp3Bitrate" setting: one of the four rates, else 320.
    static MP3Rate chosen();
    static void setChosen(MP3Rate rate);

private:
    Value m_value;
};

// The tags of a file (title, artist, album, cover…), carried from a source
// into its masters.
using Tags = Media::AudioTags;

template <typename Sample>
struct BasicAudio {
    std::vector<std::vector<Sample>> channels;
    double rate = 0;
    // Each channel's place ("FL", "FR", "FC", "LFE", "SL", …); empty when the
    // file does not say.
    std::vector<QByteArray> channelNames;
    Tags tags;
};
using Audio = BasicAudio<double>;
// A file's audio in single precision, as a master holds it (FloatChannels).
using FloatAudio = BasicAudio<float>;

// Decodes the first audio stream of any file FFmpeg opens, at the file's own
// rate and channel count. Throws Error: code 1 (nothing to read, too large to
// hold in memory, or not a regular file: a pipe, a socket or a device is
// refused at once, never waited on), code 2 (not an audio format this can
// master), or the file system's error when the file cannot be opened. A set
// `stop` ends the decoding within a few dozen packets with Stopped.
Audio read(const QString& path, const StopToken* stop = nullptr);
// The same into floats, in half the memory.
FloatAudio readFloat(const QString& path, const StopToken* stop = nullptr);
// The same without holding the file: `take` is handed the decoded audio in
// runs as it comes (planar doubles at the file's own rate and channel count,
// with the length the file declares, 0 when it says none). Throws as read().
using RunTaker = std::function<void(double rate, int channels, std::uint64_t declaredFrames,
                                    const double* const* planes, std::size_t frames)>;
void readInRuns(const QString& path, const RunTaker& take, const StopToken* stop = nullptr);
// The same in single precision: the very floats readFloat() holds, in runs.
// `about`, when given, receives what readFloat() reports beside them (rate,
// channel places, tags), its channels left empty. An error `take` throws
// ends the reading and passes through.
using FloatRunTaker = std::function<void(double rate, int channels, const float* const* planes, std::size_t frames)>;
void readFloatInRuns(const QString& path, const FloatRunTaker& take, FloatAudio* about = nullptr,
                     const StopToken* stop = nullptr);
// measure() of what readFloat() holds, the very same reading, without
// holding the file: memory stays flat in its length. Throws as read(); a set
// `stop` ends it with Stopped.
Reading measureFile(const QString& path, const StopToken* stop = nullptr);

// Writes (or replaces) the target in the given format. The data goes to a
// hidden temporary beside it first (SafeWrite) and reaches the target name by
// one rename; a failure leaves the target untouched and no temporary behind.
// Throws Error: code 3 when there is nothing to write or the encoder cannot be
// prepared, MP3 codes 4 to 7, or the file system's error (full disk, no rights).
// The tags go in wherever the container holds them (WAV: text only). A rate
// the format cannot carry is converted to the nearest one it can.
void write(const Channels& channels, double rate, Format format, const QString& target,
           const Tags& tags = {});
// The same, at a given MP3 bit rate instead of the stored choice.
// A set `stop` ends the encoding (tested between blocks of a few thousand
// frames) with Stopped, the target untouched and no temporary behind.
void write(const Channels& channels, double rate, Format format, const QString& target,
           const Tags& tags, MP3Rate mp3Rate, const StopToken* stop = nullptr);
void write(const FloatChannels& channels, double rate, Format format, const QString& target,
           const Tags& tags, MP3Rate mp3Rate, const StopToken* stop = nullptr);

// MP3 through LAME at MP3Rate::chosen() (or `mp3Rate`), quality 2, joint
// stereo (mono for one channel); more than two channels are mixed down to
// two first (downmixToStereo).
void writeMP3(const Channels& channels, double rate, const QString& target);
void writeMP3(const Channels& channels, double rate, const QString& target, const Tags& tags,
              MP3Rate mp3Rate);

// A write in two steps, so a caller can check the file before it takes the
// target's place (a master checks every file it writes): writePending()
// encodes into a hidden temporary beside the target as write() would (mixed
// down and rate converted as needed) and throws as write(); checkPending()
// decodes that file and measures it (code 3 when it cannot be read back),
// its true peak the higher of the meter's and PeakCheck's (PeakCheck.h);
// commitPending() moves it onto the target; discardPending() removes it (as
// does dropping the pending write). A set `stop` ends the encoding or the
// check with Stopped, the temporary removed and the target untouched.
using Pending = std::unique_ptr<SafeWrite::Temporary>;
Pending writePending(const Channels& channels, double rate, Format format, const QString& target,
                     const Tags& tags, MP3Rate mp3Rate, const StopToken* stop = nullptr);
Pending writePending(const FloatChannels& channels, double rate, Format format, const QString& target,
                     const Tags& tags, MP3Rate mp3Rate, const StopToken* stop = nullptr);
Reading checkPending(const Pending& pending, const StopToken* stop = nullptr);

// writePending() for a set that arrives in runs, already mixed down and at a
// rate the format carries: the constructor prepares the temporary and the
// encoder, write() takes the runs in order, finish() answers the pending
// file. Each throws as writePending() does; dropping the writer before
// finish() removes the temporary.
class PendingWriter {
public:
    PendingWriter(const QString& target, Format format, double rate, int channels, const Tags& tags,
                  MP3Rate mp3Rate);
    ~PendingWriter();
    PendingWriter(const PendingWriter&) = delete;
    PendingWriter& operator=(const PendingWriter&) = delete;

    void write(const float* const* planes, std::size_t frames);
    Pending finish();

private:
    [[noreturn]] void fail();
    QString m_target;
    Format m_format;
    Pending m_temp;
    std::unique_ptr<Media::Encoder> m_encoder;
    std::size_t m_frames = 0;
};
void commitPending(Pending& pending);
void discardPending(Pending& pending);

// How a format is encoded: container, codec, bit rate and the encoder's own
// settings. The AAC settings are chosen so transients do not burst past the
// master (no noise substitution, no temporal noise shaping, no intensity
// stereo, the fast coder).
Media::AudioEncoding encodingFor(Format format, MP3Rate mp3Rate);

// The rate a format carries that is nearest `rate` (the rate itself when the
// format takes it): AAC and MP3 carry a fixed list, the lossless formats any.
double carriedRate(Format format, double rate);

// More than two channels mixed to two with the ITU coefficients (centre and
// surrounds at -3 dB, the LFE left out); `names` says each channel's place
// ("FL", "FR", "FC", "LFE", "SL", "BL", …) and, when empty, FFmpeg's usual
// order for the count is assumed. One or two channels come back as they are.
Channels downmixToStereo(Channels channels, const std::vector<QByteArray>& names = {});
FloatChannels downmixToStereo(FloatChannels channels, const std::vector<QByteArray>& names = {});

// Moves a finished temporary file onto its target in one rename (which
// replaces an existing target atomically), keeping the old target's
// permission bits, and makes the rename durable. On failure the temporary
// file is removed, the target is untouched, and the file system's error is
// thrown ("Could not write <name>: <reason>.").
void swapIntoPlace(SafeWrite::Temporary& temp);

} // namespace Sound
