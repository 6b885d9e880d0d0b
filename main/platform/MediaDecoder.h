#pragma once
// Decoding audio over FFmpeg: the first (best) audio stream of any file
// libavformat opens, decoded whole into planar doubles at full scale ±1.0, at
// the stream's own rate and channel count. Blocking; safe to run on several
// threads at once (every call has its own contexts). A file is taken by its
// path as FFmpeg::openInput() takes it (MediaFFmpeg.h): a regular file only,
// opened without waiting and read through its descriptor, never through its
// name again.
#include "platform/StopToken.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace Media {

// What a file says about itself: text entries by FFmpeg's generic key
// ("title", "artist", "album", …) and one cover picture.
struct AudioTags {
    std::vector<std::pair<QByteArray, QString>> entries;
    QByteArray cover;          // the picture's encoded bytes, empty when none
    QByteArray coverCodec;     // libavcodec name of its format: "mjpeg", "png"
    int coverWidth = 0, coverHeight = 0; // its size in pixels, 0 when unknown
    QByteArray coverType;      // its ID3 picture type by FFmpeg's name ("Cover (front)"), empty when unsaid

    bool isEmpty() const { return entries.empty() && cover.isEmpty(); }
    // The entry's text, empty when there is none.
    QString value(const QByteArray& key) const;
};

template <typename Sample>
struct BasicDecodedAudio {
    std::vector<std::vector<Sample>> channels; // all of one length
    double rate = 0;
    // Each channel's place in FFmpeg's short words ("FL", "FR", "FC", "LFE",
    // "SL", …), empty when the file does not say; and the tags worth carrying
    // into a copy of it (title, artist, album, cover…).
    std::vector<QByteArray> channelNames;
    AudioTags tags;
};
using DecodedAudio = BasicDecodedAudio<double>;
// The same in single precision: half the memory, for a caller that holds a
// whole track (most codecs decode to float, so nothing is lost for them).
using FloatDecodedAudio = BasicDecodedAudio<float>;

enum class DecodeStatus {
    ok,
    cannotOpen,   // the file system refused (systemError holds errno; EISDIR for a folder)
    notRegular,   // a pipe, a socket or a device (or a link to one): never read;
                  // detail holds ReadFile's words for it
    empty,        // nothing to read: a zero-byte file, a header cut short, no frame decoded
    notAudio,     // not a container/codec FFmpeg knows, or no audio stream in it
    tooLarge,     // the decoded audio would exceed the memory budget
    readFailed,   // an input/output error part way through (systemError holds errno)
    stopped,      // the stop token was set: nothing is kept
};

struct DecodeOutcome {
    DecodeStatus status = DecodeStatus::ok;
    int systemError = 0;           // errno for cannotOpen / readFailed
    std::uint64_t neededBytes = 0; // tooLarge: the estimated size of the decoded audio
    QString detail;                // FFmpeg's own words, for logs and tests
};

// Decodes `path` into `out` (cleared first). `memoryBudget` is the largest
// number of bytes the decoded doubles may take; a file whose duration says it
// needs more is refused before any decoding, and a file that turns out larger
// than it said is refused as soon as it passes the budget. A set `stop` ends
// the decoding within a few dozen packets (outcome stopped, `out` empty).
[[nodiscard]] DecodeOutcome decodeAudio(const QString& path, DecodedAudio& out, std::uint64_t memoryBudget,
                          const StopToken* stop = nullptr);
// The same into floats; the budget counts the floats' bytes.
[[nodiscard]] DecodeOutcome decodeAudio(const QString& path, FloatDecodedAudio& out, std::uint64_t memoryBudget,
                          const StopToken* stop = nullptr);

// Decodes `path` as decodeAudio() does, but hands the samples on as they come
// instead of keeping them: `take` gets runs of `frames` planar doubles at the
// stream's own rate and channel count, with the length the file declares
// (0 when it says none). The planes are good only during the call (they may
// be the decoder's own). When `take` answers false the decoding stops there
// and the outcome is tooLarge.
template <typename Sample>
using BasicAudioBlockTaker = std::function<bool(int rate, int channels, std::uint64_t declaredFrames,
                                                const Sample* const* planes, std::size_t frames)>;
using AudioBlockTaker = BasicAudioBlockTaker<double>;
[[nodiscard]] DecodeOutcome decodeAudioBlocks(const QString& path, const AudioBlockTaker& take,
                                const StopToken* stop = nullptr);
// The same in single precision: the very floats decodeAudio() into floats
// keeps. When `about` is given, it receives what decodeAudio() reports
// beside the samples (rate, channel places, tags), its channels left empty.
// With `threads` aside, a file whose codec allows it (MP3) is decoded in runs
// of a few seconds on two threads of its own, side by side: the very samples,
// in the same order, still handed to `take` on this thread, which then does
// nothing but read the file and run `take`. `*aside` is set before the first
// samples are handed on: whether the decoding runs aside.
using FloatAudioBlockTaker = BasicAudioBlockTaker<float>;
enum class DecodeThreads { one, aside };
[[nodiscard]] DecodeOutcome decodeAudioBlocks(const QString& path, const FloatAudioBlockTaker& take,
                                FloatDecodedAudio* about, const StopToken* stop = nullptr,
                                DecodeThreads threads = DecodeThreads::one, bool* aside = nullptr);
// The same for the file open as `fd` (a temporary we hold, checked after it
// is written): read through the descriptor at a position of its own (its
// offset is left alone), never through a name, so whatever another process
// puts at the file's name meanwhile (a pipe, a link) is never read.
[[nodiscard]] DecodeOutcome decodeAudioBlocks(int fd, const FloatAudioBlockTaker& take, const StopToken* stop = nullptr);

// Converts every channel from `fromRate` to `toRate` Hz with FFmpeg's
// resampler (band-limited, so nothing above the new Nyquist folds back).
// False, and the channels untouched, when the resampler cannot be set up.
// A set `stop` (asked every 65 536 samples) ends it the same way.
[[nodiscard]] bool convertRate(std::vector<std::vector<double>>& channels, int fromRate, int toRate,
                 const StopToken* stop = nullptr);
[[nodiscard]] bool convertRate(std::vector<std::vector<float>>& channels, int fromRate, int toRate,
                 const StopToken* stop = nullptr);

// The rate conversion of convertRate() for one channel of doubles that
// arrives in runs: the same resampler and settings, so over a whole signal it
// gives the samples convertRate() gives for it, whatever the runs.
class RateStream {
public:
    // `singlePrecision`: the conversion of convertRate() for floats, pushed
    // and appended as floats.
    RateStream(int fromRate, int toRate, bool singlePrecision = false);
    // The resampler with its own default filter rather than convertRate()'s:
    // what ffmpeg's loudness meter (its ebur128 filter) oversamples with to
    // find a true peak.
    enum class DefaultFilter { used };
    RateStream(int fromRate, int toRate, bool singlePrecision, DefaultFilter);
    ~RateStream();
    RateStream(const RateStream&) = delete;
    RateStream& operator=(const RateStream&) = delete;

    // False when the resampler could not be set up (or a run failed).
    bool isValid() const { return m_context != nullptr; }
    // Converts `count` samples and appends what is ready to `out`.
    [[nodiscard]] bool push(const double* in, std::size_t count, std::vector<double>& out);
    [[nodiscard]] bool push(const float* in, std::size_t count, std::vector<float>& out);
    // Appends what the resampler still holds; then the length convertRate()
    // gives the whole signal, which may differ from what was appended by a
    // few samples (the caller cuts or pads to it).
    [[nodiscard]] bool finish(std::vector<double>& out, std::size_t* length);
    [[nodiscard]] bool finish(std::vector<float>& out, std::size_t* length);

    // For tests: counted over every RateStream of the process, the push()
    // or finish() after the next `calls` ones and every one after it fail as
    // the resampler failing inside (out of memory) would; a negative count
    // (the start) fails none.
    static void failAfterForTesting(int calls);

private:
    template <typename Sample>
    [[nodiscard]] bool pushSamples(const Sample* in, std::size_t count, std::vector<Sample>& out);
    void open(bool singlePrecision, bool bandLimited);
    void* m_context = nullptr; // SwrContext
    int m_fromRate = 0, m_toRate = 0;
    std::size_t m_taken = 0;
};

// Bytes this process can still take without swapping or hitting a limit: the
// smallest of the system's available memory (plus free swap), the cgroup's
// remaining allowance and the address-space/data limits.
std::uint64_t availableMemory();

} // namespace Media
