#pragma once
// Encoding audio over FFmpeg: planar doubles at full scale ±1.0 into one
// container with one codec, written through our own file handle (so a full
// disk or a missing right is reported with its errno), synced before the file
// is finished. The file is always a SafeWrite temporary, written through its
// descriptor and never opened by a name here; a failed or abandoned
// temporary is its owner's to discard.
//
// Encoder streams: open, write blocks of any length, finish. Masters, mixes
// and videos use it alike; encodeAudio() is the whole-buffer form. Blocking;
// one Encoder per thread, any number of them at once.
#include "platform/MediaDecoder.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace SafeWrite {
class Temporary;
}

namespace Media {

struct AudioEncoding {
    QByteArray container;   // libavformat muxer name: "wav", "flac", "ipod" (m4a), "mp3", …
    QByteArray codec;       // libavcodec encoder name: "pcm_s24le", "flac", "alac", "aac", "libmp3lame", …
    int bitsPerSample = 0;  // integer codecs: significant bits (24); 0 for float codecs
    std::int64_t bitRate = 0; // lossy codecs: bits per second; 0 otherwise
    QByteArray extension;   // the extension the file will finally carry ("m4a"),
                            // for muxers that check it; the path may have another
    int quality = -1;       // the codec's compression level (LAME's quality); -1: its default
    // The encoder's own options by name ("aac_coder" = "fast"), set before it opens.
    std::vector<std::pair<QByteArray, QByteArray>> options;
};

enum class EncodeStatus {
    ok,
    cannotPrepare, // no such muxer/encoder, or it refused the rate, channels or settings
    writeFailed,   // the file system refused (systemError holds errno)
    encodeFailed,  // the encoder failed part way through
    stopped,       // the stop token was set: the file is removed
};

struct EncodeOutcome {
    EncodeStatus status = EncodeStatus::ok;
    int systemError = 0;
    QString detail; // FFmpeg's own words, for logs and tests
};

// One file being encoded. Every call after the first failure does nothing and
// answers false; outcome() keeps that first failure. A file that is not
// finished (a failure, or the Encoder destroyed early) is left to the
// temporary's owner, who discards it.
class Encoder {
public:
    Encoder();
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Writes the container's header into a temporary through its own
    // descriptor (never by its name), emptied first. Tags the container
    // cannot hold are left out (a WAV file holds text but no picture). The
    // temporary stays its owner's: a failure leaves it in place for the
    // owner to discard.
    [[nodiscard]] bool open(const SafeWrite::Temporary& file, const AudioEncoding& encoding, int rate, int channels,
              const AudioTags& tags = {});
    // Appends `frames` samples of each channel: channels[c][0 .. frames).
    [[nodiscard]] bool write(const double* const* channels, std::size_t frames);
    [[nodiscard]] bool write(const float* const* channels, std::size_t frames);
    // Flushes the encoder, writes the trailer, syncs and closes the file.
    [[nodiscard]] bool finish();
    // Gives the file up at once: nothing more is encoded, flushed, written
    // or synced (the outcome becomes `stopped`); its owner discards it.
    // For a writer whose file is about to be thrown away; nothing after a
    // finish() that succeeded.
    void abandon();

    const EncodeOutcome& outcome() const;
    bool ok() const { return outcome().status == EncodeStatus::ok; }

private:
    template <typename Sample>
    [[nodiscard]] bool writeSamples(const Sample* const* channels, std::size_t frames);
    struct State;
    std::unique_ptr<State> d;
};

// Encodes every channel (all of the length of channel 0) at `rate` Hz in one
// go, into a temporary through its descriptor. Integer codecs get samples
// rounded and clamped to their range, so overs never wrap around. A set
// `stop` is seen between blocks of 16 384 frames: the outcome is then
// `stopped`. On any failure the temporary is left for its owner to discard.
[[nodiscard]] EncodeOutcome encodeAudio(const std::vector<std::vector<double>>& channels, int rate,
                          const AudioEncoding& encoding, const SafeWrite::Temporary& file,
                          const AudioTags& tags = {}, const StopToken* stop = nullptr);
[[nodiscard]] EncodeOutcome encodeAudio(const std::vector<std::vector<float>>& channels, int rate,
                          const AudioEncoding& encoding, const SafeWrite::Temporary& file,
                          const AudioTags& tags = {}, const StopToken* stop = nullptr);

// The sample rates an encoder carries, empty when it takes any (or is unknown).
std::vector<int> supportedRates(const QByteArray& codec);

} // namespace Media
