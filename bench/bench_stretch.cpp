// Time-stretching four minutes of stereo at 44.1 kHz to 1.25 x the tempo:
// ours (waveform-similarity overlap-add, in memory) beside SoundTouch (a
// WSOLA-class stretcher) in this same process on the same samples, in its
// own interleaved float form, output gathered in memory. Both sides make
// outputs of one kind: each splices its two channels together at one set of
// points, so the stereo image holds (ours searches on the channels' sum,
// SoundTouch on both channels' samples side by side); the side-to-mid energy
// of the input and of both outputs is printed to show it. Neither side's
// time includes start-up or file input and output. The peer's output buffer
// is advised for huge pages as ours is (HugePages.h).
// Last line: ours ÷ SoundTouch.
#include "BenchMachine.h"
#include "BenchSignal.h"
#include "audio/Resample.h"
#include "platform/HugePages.h"

#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

int main()
{
    Bench::printMachine("bench_stretch");
    const double rate = 44100.0, ratio = 1.25;
    const Sound::Channels signal = Bench::programme(rate);
    const std::size_t n = signal[0].size();

    Sound::Channels ours;
    const auto oursOnce = [&] {
        return Bench::fastest(1, [&] {
            ours = Sound::stretch(signal, ratio);
        });
    };

    std::vector<soundtouch::SAMPLETYPE> interleaved(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        interleaved[2 * i] = soundtouch::SAMPLETYPE(signal[0][i]);
        interleaved[2 * i + 1] = soundtouch::SAMPLETYPE(signal[1][i]);
    }
    std::size_t peerFrames = 0;
    std::vector<soundtouch::SAMPLETYPE> peerOut;
    const auto peerOnce = [&] {
        return Bench::fastest(1, [&] {
            soundtouch::SoundTouch st;
            st.setSampleRate(unsigned(rate));
            st.setChannels(2);
            st.setTempo(ratio);
            std::vector<soundtouch::SAMPLETYPE> out
                = HugePages::reserved<soundtouch::SAMPLETYPE>(std::size_t(double(2 * n) / ratio) + 65536);
            std::vector<soundtouch::SAMPLETYPE> block(2 * 8192);
            auto drain = [&] {
                for (;;) {
                    const unsigned got = st.receiveSamples(block.data(), 8192);
                    if (got == 0)
                        break;
                    out.insert(out.end(), block.begin(), block.begin() + 2 * std::ptrdiff_t(got));
                }
            };
            constexpr std::size_t chunk = 65536;
            for (std::size_t start = 0; start < n; start += chunk) {
                const std::size_t count = std::min(chunk, n - start);
                st.putSamples(interleaved.data() + 2 * start, unsigned(count));
                drain();
            }
            st.flush();
            drain();
            peerFrames = out.size() / 2;
            peerOut = std::move(out);
        });
    };

    // The sides take turns, so a change in the machine's load falls on both;
    // each keeps its fastest run.
    double oursTime = 1e300, peerTime = 1e300;
    for (int run = 0; run < 5; ++run) {
        oursTime = std::min(oursTime, oursOnce());
        peerTime = std::min(peerTime, peerOnce());
    }

    // Side energy under the mid's, dB: (L - R) / 2 against (L + R) / 2.
    const auto sideToMid = [](auto left, auto right, std::size_t frames) {
        double mid = 0, side = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const double l = left(i), r = right(i);
            mid += (l + r) * (l + r);
            side += (l - r) * (l - r);
        }
        return 10 * std::log10(side / mid);
    };
    const double imageIn = sideToMid([&](std::size_t i) { return signal[0][i]; },
                                     [&](std::size_t i) { return signal[1][i]; }, n);
    const double imageOurs = sideToMid([&](std::size_t i) { return ours[0][i]; },
                                       [&](std::size_t i) { return ours[1][i]; }, ours[0].size());
    const double imagePeer = sideToMid([&](std::size_t i) { return double(peerOut[2 * i]); },
                                       [&](std::size_t i) { return double(peerOut[2 * i + 1]); }, peerFrames);

    std::printf("signal: 240 s stereo at 44100 Hz, tempo x %.2f, side to mid %.1f dB\n", ratio, imageIn);
    std::printf("ours:        %zu frames  %.3f s  side to mid %.1f dB\n", ours[0].size(), oursTime, imageOurs);
    std::printf("SoundTouch:  %zu frames  %.3f s  side to mid %.1f dB (in process, same samples)\n", peerFrames,
                peerTime, imagePeer);
    std::printf("%.3f\n", oursTime / peerTime);
    return 0;
}
