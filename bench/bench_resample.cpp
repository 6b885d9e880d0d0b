// Resampling four minutes of stereo from 44.1 to 48 kHz: ours (FFmpeg's
// band-limited resampler per channel, through Sound::resample) beside
// libsamplerate's SRC_SINC_MEDIUM_QUALITY converter on the same signal (its
// own interleaved float form), a band-limited sinc converter of at least our
// quality: its stop band lies further down and its pass band reaches as far
// (both are measured below on one test signal and printed, so the pairing
// can be checked). Each run of either gets its output in fresh memory, as a
// caller of either would; the peer's buffer is advised for huge pages as ours
// is (HugePages.h), since on a machine where page faults are dear the first
// touch of 90 MB outweighs the arithmetic. The peer's time with a plain
// buffer is printed above. Last line: our time ÷ libsamplerate's, both on
// huge pages.
#include "BenchMachine.h"
#include "BenchSignal.h"
#include "audio/Resample.h"
#include "platform/HugePages.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

constexpr int converter = SRC_SINC_MEDIUM_QUALITY;

// libsamplerate's conversion of one channel at `ratio` (output rate ÷ input rate).
Sound::Channel theirs(const Sound::Channel& in, double ratio)
{
    std::vector<float> x(in.begin(), in.end());
    std::vector<float> out(std::size_t(double(in.size()) * ratio) + 16);
    SRC_DATA data{};
    data.data_in = x.data();
    data.input_frames = long(x.size());
    data.data_out = out.data();
    data.output_frames = long(out.size());
    data.src_ratio = ratio;
    if (src_simple(&data, converter, 1) != 0)
        std::fprintf(stderr, "libsamplerate failed\n");
    return Sound::Channel(out.begin(), out.begin() + data.output_frames_gen);
}

// The level in dBFS of a `frequency` Hz component of x, through a
// Blackman-Harris window over 65 536 samples from its middle.
double levelDb(const Sound::Channel& x, double rate, double frequency)
{
    const std::size_t n = 65536, from = x.size() / 2 - n / 2;
    double re = 0, im = 0, sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * double(i) / double(n);
        const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
        const double p = 2 * std::numbers::pi * frequency * double(i) / rate;
        re += w * x[from + i] * std::cos(p);
        im += w * x[from + i] * std::sin(p);
        sum += w;
    }
    return 20 * std::log10(2 * std::hypot(re, im) / sum + 1e-30);
}

// 96 to 44.1 kHz of a -6 dBFS 18 kHz tone and a -6 dBFS 30 kHz one: what the
// pass-band tone keeps (dB) and where the other's fold-back at 14.1 kHz lies.
void printQuality()
{
    const double from = 96000, to = 44100;
    Sound::Channel x(std::size_t(4 * from));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 0.5 * std::sin(2 * std::numbers::pi * 18000 * double(i) / from)
               + 0.5 * std::sin(2 * std::numbers::pi * 30000 * double(i) / from);
    const Sound::Channel ours = Sound::resample(x, from / to);
    const Sound::Channel peer = theirs(x, to / from);
    const double reference = 20 * std::log10(0.5);
    std::printf("quality, 96 -> 44.1 kHz: 18 kHz tone kept at %+.2f dB (ours), %+.2f dB (libsamplerate); "
                "30 kHz folded to 14.1 kHz at %.1f dBFS (ours), %.1f dBFS (libsamplerate)\n",
                levelDb(ours, to, 18000) - reference, levelDb(peer, to, 18000) - reference,
                levelDb(ours, to, 14100), levelDb(peer, to, 14100));
}

} // namespace

int main()
{
    Bench::printMachine("bench_resample");
    printQuality();
    const double from = 44100.0, to = 48000.0;
    const Sound::Channels signal = Bench::programme(from);
    const std::size_t n = signal[0].size();
    std::vector<float> interleaved(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        interleaved[2 * i] = float(signal[0][i]);
        interleaved[2 * i + 1] = float(signal[1][i]);
    }

    Sound::Channels ours;
    const auto oursOnce = [&] {
        return Bench::fastest(1, [&] {
            ours.clear();
            for (const Sound::Channel& c : signal)
                ours.push_back(Sound::resample(c, from / to));
        });
    };

    const std::size_t outFrames = std::size_t(double(n) * to / from) + 16;
    long produced = 0;
    const auto peer = [&](bool huge) {
        return Bench::fastest(1, [&] {
            std::vector<float> out = huge ? HugePages::reserved<float>(2 * outFrames) : std::vector<float>();
            out.resize(2 * outFrames);
            SRC_DATA data{};
            data.data_in = interleaved.data();
            data.input_frames = long(n);
            data.data_out = out.data();
            data.output_frames = long(outFrames);
            data.src_ratio = to / from;
            if (src_simple(&data, converter, 2) != 0)
                std::fprintf(stderr, "libsamplerate failed\n");
            produced = data.output_frames_gen;
        });
    };
    // The sides take turns, so a change in the machine's load falls on both;
    // each keeps its fastest run.
    double oursTime = 1e300, peerTime = 1e300, plainTime = 1e300;
    for (int run = 0; run < 5; ++run) {
        oursTime = std::min(oursTime, oursOnce());
        peerTime = std::min(peerTime, peer(true));
        plainTime = std::min(plainTime, peer(false));
    }

    std::printf("signal: 240 s stereo, 44100 -> 48000 Hz\n");
    std::printf("ours:           %zu frames  %.4f s\n", ours[0].size(), oursTime);
    std::printf("libsamplerate:  %ld frames  %.4f s (SRC_SINC_MEDIUM_QUALITY; %.4f s into a plain buffer, ours ÷ that %.3f)\n",
                produced, peerTime, plainTime, oursTime / plainTime);
    std::printf("%.3f\n", oursTime / peerTime);
    return 0;
}
