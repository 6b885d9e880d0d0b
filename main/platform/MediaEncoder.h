#pragma once
// Encoding audio over FFmpeg: planar doubles at full scale ±1.0 into one
// container with one codec, written to a path of the caller's choosing through
// our own file handle (so a full disk or a missing right is reported with its
// errno), synced before the call returns. On failure the file is removed: the
// path holds a whole encoded file or nothing. Blocking; safe to run on several
// threads at once.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace Media {

struct AudioEncoding {
    QByteArray container;   // libavformat muxer name: "wav", "flac", "ipod" (m4a), …
    QByteArray codec;       // libavcodec encoder name: "pcm_s24le", "flac", "alac", "aac", …
    int bitsPerSample = 0;  // integer codecs: significant bits (24); 0 for float codecs
    std::int64_t bitRate = 0; // lossy codecs: bits per second; 0 otherwise
    QByteArray extension;   // the extension the file will finally carry ("m4a"),
                            // for muxers that check it; the path may have another
};

enum class EncodeStatus {
    ok,
    cannotPrepare, // no such muxer/encoder, or it refused the rate, channels or settings
    writeFailed,   // the file system refused (systemError holds errno)
};

struct EncodeOutcome {
    EncodeStatus status = EncodeStatus::ok;
    int systemError = 0;
    QString detail; // FFmpeg's own words, for logs and tests
};

// Encodes every channel (all of the length of channel 0) at `rate` Hz.
// Integer codecs get samples rounded and clamped to their range, so
// overs never wrap around.
EncodeOutcome encodeAudio(const std::vector<std::vector<double>>& channels, int rate,
                          const AudioEncoding& encoding, const QString& path);

// Writes `bytes` as the whole content of a new file at `path`, synced; removes
// it again when anything fails.
EncodeOutcome writeFile(const QString& path, const QByteArray& bytes);

} // namespace Media
