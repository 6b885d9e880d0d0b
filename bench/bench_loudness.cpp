// Full loudness measurement (integrated, range, true peak) of four minutes of
// stereo at 44.1 kHz: ours beside libebur128 in EBUR128_MODE_I | LRA |
// TRUE_PEAK on the same signal. Last line: our time ÷ libebur128's.
#include "BenchSignal.h"
#include "mastering/Loudness.h"

#include <ebur128.h>

#include <cstdio>

int main()
{
    const double rate = 44100.0;
    const Master::Channels signal = Bench::programme(rate);
    const std::size_t n = signal[0].size();
    std::vector<double> interleaved(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        interleaved[2 * i] = signal[0][i];
        interleaved[2 * i + 1] = signal[1][i];
    }

    Master::Reading ours;
    const double oursTime = Bench::fastest(3, [&] { ours = Master::measure(signal, rate); });

    double integrated = 0, range = 0, peak = 0;
    const double peerTime = Bench::fastest(3, [&] {
        ebur128_state* st = ebur128_init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
        ebur128_add_frames_double(st, interleaved.data(), n);
        ebur128_loudness_global(st, &integrated);
        ebur128_loudness_range(st, &range);
        double p0 = 0, p1 = 0;
        ebur128_true_peak(st, 0, &p0);
        ebur128_true_peak(st, 1, &p1);
        peak = std::max(p0, p1);
        ebur128_destroy(&st);
    });

    std::printf("signal: 240 s stereo at 44100 Hz\n");
    std::printf("ours:       %.4f LUFS  %.3f LU  %.3f dBTP  %.3f s\n", ours.integrated, ours.range, ours.truePeak,
                oursTime);
    std::printf("libebur128: %.4f LUFS  %.3f LU  %.3f dBTP  %.3f s\n", integrated, range, 20.0 * std::log10(peak),
                peerTime);
    std::printf("%.3f\n", oursTime / peerTime);
    return 0;
}
