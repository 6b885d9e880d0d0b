#pragma once
// Decoding audio over FFmpeg: the first (best) audio stream of any file
// libavformat opens, decoded whole into planar doubles at full scale ±1.0, at
// the stream's own rate and channel count. Blocking; safe to run on several
// threads at once (every call has its own contexts).
#include <QString>

#include <cstdint>
#include <vector>

namespace Media {

struct DecodedAudio {
    std::vector<std::vector<double>> channels; // all of one length
    double rate = 0;
};

enum class DecodeStatus {
    ok,
    cannotOpen,   // the file system refused (systemError holds errno)
    empty,        // nothing to read: a zero-byte file, a header cut short, no frame decoded
    notAudio,     // not a container/codec FFmpeg knows, or no audio stream in it
    tooLarge,     // the decoded audio would exceed the memory budget
    readFailed,   // an input/output error part way through (systemError holds errno)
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
// than it said is refused as soon as it passes the budget.
DecodeOutcome decodeAudio(const QString& path, DecodedAudio& out, std::uint64_t memoryBudget);

// Bytes this process can still take without swapping or hitting a limit: the
// smallest of the system's available memory (plus free swap), the cgroup's
// remaining allowance and the address-space/data limits.
std::uint64_t availableMemory();

} // namespace Media
