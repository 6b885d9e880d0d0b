// Resampling four minutes of stereo from 44.1 to 48 kHz: ours (linear
// interpolation, per channel) beside libsamplerate's SRC_LINEAR converter on
// the same signal (its own interleaved float form). Each run of either gets
// its output in fresh memory, as a caller of either would. Last line: our
// time ÷ libsamplerate's.
#include "BenchMachine.h"
#include "BenchSignal.h"
#include "audio/Resample.h"

#include <samplerate.h>

#include <cstdio>

int main()
{
    Bench::printMachine("bench_resample");
    const double from = 44100.0, to = 48000.0;
    const Master::Channels signal = Bench::programme(from);
    const std::size_t n = signal[0].size();
    std::vector<float> interleaved(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        interleaved[2 * i] = float(signal[0][i]);
        interleaved[2 * i + 1] = float(signal[1][i]);
    }

    Master::Channels ours;
    const double oursTime = Bench::fastest(5, [&] {
        ours.clear();
        for (const Master::Channel& c : signal)
            ours.push_back(Master::resample(c, from / to));
    });

    const std::size_t outFrames = std::size_t(double(n) * to / from) + 16;
    long produced = 0;
    const double peerTime = Bench::fastest(5, [&] {
        std::vector<float> out(2 * outFrames);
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

    std::printf("signal: 240 s stereo, 44100 -> 48000 Hz\n");
    std::printf("ours:           %zu frames  %.4f s\n", ours[0].size(), oursTime);
    std::printf("libsamplerate:  %ld frames  %.4f s (SRC_LINEAR)\n", produced, peerTime);
    std::printf("%.3f\n", oursTime / peerTime);
    return 0;
}
