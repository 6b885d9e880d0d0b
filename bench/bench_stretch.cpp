// Time-stretching four minutes of stereo at 44.1 kHz to 1.25 x the tempo:
// ours (waveform-similarity overlap-add, per channel, in memory) beside
// SoundTouch (a WSOLA-class stretcher) in this same process on the same
// samples, in its own interleaved float form, output gathered in memory.
// Neither side's time includes start-up or file input and output. The
// peer's output buffer is advised for huge pages as ours is (HugePages.h).
// Last line: ours ÷ SoundTouch.
#include "BenchMachine.h"
#include "BenchSignal.h"
#include "audio/Resample.h"
#include "platform/HugePages.h"

#include <soundtouch/SoundTouch.h>

#include <algorithm>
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
            ours.clear();
            for (const Sound::Channel& c : signal)
                ours.push_back(Sound::stretch(c, ratio));
        });
    };

    std::vector<soundtouch::SAMPLETYPE> interleaved(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        interleaved[2 * i] = soundtouch::SAMPLETYPE(signal[0][i]);
        interleaved[2 * i + 1] = soundtouch::SAMPLETYPE(signal[1][i]);
    }
    std::size_t peerFrames = 0;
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
        });
    };

    // The sides take turns, so a change in the machine's load falls on both;
    // each keeps its fastest run.
    double oursTime = 1e300, peerTime = 1e300;
    for (int run = 0; run < 5; ++run) {
        oursTime = std::min(oursTime, oursOnce());
        peerTime = std::min(peerTime, peerOnce());
    }

    std::printf("signal: 240 s stereo at 44100 Hz, tempo x %.2f\n", ratio);
    std::printf("ours:        %zu frames  %.3f s\n", ours[0].size(), oursTime);
    std::printf("SoundTouch:  %zu frames  %.3f s (in process, same samples)\n", peerFrames, peerTime);
    std::printf("%.3f\n", oursTime / peerTime);
    return 0;
}
