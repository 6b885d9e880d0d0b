// Resampling four minutes of stereo from 44.1 to 48 kHz: ours (linear
// interpolation, per channel) beside libsamplerate's SRC_LINEAR converter on
// the same signal (its own interleaved float form). Each run of either gets
// its output in fresh memory, as a caller of either would; the peer's buffer
// is advised for huge pages as ours is (HugePages.h), since on a machine where
// page faults are dear the first touch of 90 MB outweighs the arithmetic.
// The peer's time with a plain buffer is printed above. Last line: our time ÷
// libsamplerate's, both on huge pages.
#include "BenchMachine.h"
#include "BenchSignal.h"
#include "audio/Resample.h"
#include "platform/HugePages.h"

#include <samplerate.h>

#include <algorithm>
#include <cstdio>

int main()
{
    Bench::printMachine("bench_resample");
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
            if (src_simple(&data, SRC_LINEAR, 2) != 0)
                std::fprintf(stderr, "libsamplerate failed\n");
            produced = data.output_frames_gen;
        });
    };
    // The sides take turns, so a change in the machine's load falls on both;
    // each keeps its fastest run.
    double oursTime = 1e300, peerTime = 1e300, plainTime = 1e300;
    for (int run = 0; run < 7; ++run) {
        oursTime = std::min(oursTime, oursOnce());
        peerTime = std::min(peerTime, peer(true));
        plainTime = std::min(plainTime, peer(false));
    }

    std::printf("signal: 240 s stereo, 44100 -> 48000 Hz\n");
    std::printf("ours:           %zu frames  %.4f s\n", ours[0].size(), oursTime);
    std::printf("libsamplerate:  %ld frames  %.4f s (SRC_LINEAR; %.4f s into a plain buffer, ours ÷ that %.3f)\n", produced,
                peerTime, plainTime, oursTime / plainTime);
    std::printf("%.3f\n", oursTime / peerTime);
    return 0;
}
