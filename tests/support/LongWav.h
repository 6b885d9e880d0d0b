/*
 * Writes a synthetic 16-bit PCM WAV of any length without holding it in memory: a header giving
 * the full size up front, then samples made and written 65536 frames at a time. Every channel gets
 * the same sample, and the noise comes from a fixed-seed generator, so equal arguments give equal
 * bytes. False means the file could not be opened, the size overflows the header, or a write or
 * the flush failed.
 */
#pragma once
// A long track for tests of stopping: written a block at a time, never held
// whole. A drum-like pattern: a decaying noise hit every half second and a
// kick-like thump every second over a quiet low tone, as 16-bit PCM WAV.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace LongWav {

inline bool write(const QString& path, double minutes, int rate = 16000, int channels = 1)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const std::uint64_t frames = std::uint64_t(minutes * 60.0 * rate);
    const std::uint64_t dataBytes = frames * std::uint64_t(channels) * 2;
    // The RIFF size field holds 36 plus the data size in 32 bits, so larger data is refused; one
    // minute of 16000 Hz mono is 960000 frames, 1920000 bytes.
    if (dataBytes > 0xffffffffULL - 36)
        return false;
    auto le = [](QByteArray& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.append(char((v >> (8 * i)) & 0xff));
    };
    QByteArray header("RIFF");
    le(header, std::uint32_t(36 + dataBytes), 4);
    header.append("WAVEfmt ");
    le(header, 16, 4);
    le(header, 1, 2); // PCM
    le(header, std::uint32_t(channels), 2);
    le(header, std::uint32_t(rate), 4);
    le(header, std::uint32_t(rate * channels * 2), 4);
    le(header, std::uint32_t(channels * 2), 2);
    le(header, 16, 2);
    header.append("data");
    le(header, std::uint32_t(dataBytes), 4);
    if (file.write(header) != header.size())
        return false;

    std::uint32_t seed = 0x2545F491u;
    // Half a second in frames: the noise hit restarts at each multiple of it, the kick at every
    // second one (8000 and 16000 frames at 16000 Hz).
    const std::uint64_t half = std::uint64_t(rate / 2);
    QByteArray block;
    constexpr std::uint64_t blockFrames = 1 << 16;
    for (std::uint64_t start = 0; start < frames; start += blockFrames) {
        const std::uint64_t n = std::min(blockFrames, frames - start);
        block.resize(qsizetype(n * std::uint64_t(channels) * 2));
        char* out = block.data();
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t t = start + i;
            const double sinceHit = double(t % half) / rate;
            const double sinceBeat = double(t % (2 * half)) / rate;
            seed = seed * 1664525u + 1013904223u;
            // The state's top 24 bits, scaled to [0, 1), then to [-1, 1).
            const double noise = (double(seed >> 8) / double(1u << 24)) * 2.0 - 1.0;
            const double hit = 0.35 * noise * std::exp(-sinceHit * 30.0);
            const double kick = 0.5 * std::sin(2.0 * M_PI * 55.0 * sinceBeat) * std::exp(-sinceBeat * 8.0);
            const double tone = 0.05 * std::sin(2.0 * M_PI * 110.0 * double(t) / rate);
            const double v = std::clamp(hit + kick + tone, -1.0, 1.0);
            // The clamp keeps samples within ±32767, stored low byte first.
            const auto sample = std::int16_t(std::lround(v * 32767.0));
            for (int c = 0; c < channels; ++c) {
                *out++ = char(sample & 0xff);
                *out++ = char((sample >> 8) & 0xff);
            }
        }
        if (file.write(block) != block.size())
            return false;
    }
    return file.flush();
}

} // namespace LongWav
