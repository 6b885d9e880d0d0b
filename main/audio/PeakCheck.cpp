#include "audio/PeakCheck.h"

#include "audio/AudioFile.h"
#include "audio/Simd.h"
#include "platform/MediaDecoder.h"
#include "platform/StopToken.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace Sound {

namespace {

constexpr int kPhases = 8;      // points between two samples, the sample itself included
constexpr int kTaps = 48;       // samples each point is made of
constexpr int kBefore = 23;     // of them before the point's sample, 24 after
constexpr double kBeta = 6.5;   // the window's Kaiser parameter
constexpr std::size_t kRun = 1 << 16;
constexpr int kMeterRate = 192000; // where ffmpeg's loudness meter looks for peaks

[[noreturn]] void resamplerFailed()
{
    throw Error::veloran(3, QStringLiteral("Could not measure the true peak: the rate converter failed."));
}

double besselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

// taps[r][j]: the weight of sample i - 23 + j in the point i + r / 8, a
// Kaiser-windowed sinc at the rate's limit, each phase scaled to a gain of 1
// at 0 Hz. Phase 0 is the sample itself and is never worked out.
struct Kernel {
    float taps[kPhases][kTaps];
    Kernel()
    {
        const double pi = 3.14159265358979323846;
        const double half = kTaps / 2.0;
        for (int r = 0; r < kPhases; ++r) {
            double w[kTaps];
            double sum = 0.0;
            for (int j = 0; j < kTaps; ++j) {
                const double t = double(r) / kPhases - double(j - kBefore); // distance from sample i - 23 + j
                const double sinc = t == 0.0 ? 1.0 : std::sin(pi * t) / (pi * t);
                const double u = t / half;
                const double window = std::abs(u) < 1.0 ? besselI0(kBeta * std::sqrt(1.0 - u * u)) / besselI0(kBeta)
                                                        : 0.0;
                w[j] = sinc * window;
                sum += w[j];
            }
            for (int j = 0; j < kTaps; ++j)
                taps[r][j] = float(w[j] / sum);
        }
    }
};

const Kernel& kernel()
{
    static const Kernel k;
    return k;
}

typedef float F8 __attribute__((vector_size(32)));

// out[i] = sum over j of taps[j] x[i + j], for i < n (n a multiple of 8;
// x holds n + 47 samples).
VELORAN_SIMD_CLONES
void interpolate(const float* x, std::size_t n, const float* taps, float* out)
{
    for (std::size_t i = 0; i < n; i += 8) {
        F8 acc = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int j = 0; j < kTaps; ++j) {
            F8 v;
            std::memcpy(&v, x + i + std::size_t(j), sizeof v);
            acc += taps[j] * v;
        }
        std::memcpy(out + i, &acc, sizeof acc);
    }
}

VELORAN_SIMD_CLONES
float largestMagnitude(const float* y, std::size_t n)
{
    float m = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        m = std::max(m, std::abs(y[i]));
    return m;
}

} // namespace

struct PeakCheck::State {
    struct Channel {
        std::vector<float> x;  // 47 samples of history, then the run
        float before2 = 0.0f, before1 = 0.0f; // the last two points worked out
        std::unique_ptr<Media::RateStream> meter; // to 192 kHz as ffmpeg's meter; none at that rate
    };
    std::vector<float> raised; // one run at 192 kHz
    std::vector<Channel> channels;
    std::vector<float> points[kPhases]; // one run's points, phase by phase
    double best = 0.0;

    // Points for the samples x[kBefore .. kBefore + n) of `c`, its history
    // and `n` new samples in c.x.
    void scan(Channel& c, std::size_t n)
    {
        const Kernel& k = kernel();
        const std::size_t padded = (n + 7) / 8 * 8;
        c.x.resize(kTaps - 1 + padded, 0.0f);
        points[0].assign(c.x.begin() + kBefore, c.x.begin() + kBefore + std::ptrdiff_t(n));
        float largest = largestMagnitude(points[0].data(), n);
        for (int r = 1; r < kPhases; ++r) {
            points[r].resize(padded);
            interpolate(c.x.data(), padded, k.taps[r], points[r].data());
            largest = std::max(largest, largestMagnitude(points[r].data(), n));
        }
        // A parabola through a point and its neighbours stands at most
        // 0.2 dB above the largest of them at eight points a sample.
        if (double(largest) * 1.03 > best) {
            for (std::size_t i = 0; i < n; ++i)
                for (int r = 0; r < kPhases; ++r) {
                    const float y = points[r][i];
                    const double a = std::abs(double(c.before2)), b = std::abs(double(c.before1)),
                                 e = std::abs(double(y));
                    if (b >= a && b >= e && b * 1.03 > best) {
                        const double bend = a - 2.0 * b + e;
                        double peak = b;
                        if (bend < 0.0) {
                            const double p = std::clamp(0.5 * (a - e) / bend, -0.5, 0.5);
                            peak = b - 0.25 * (a - e) * p;
                        }
                        best = std::max(best, peak);
                    }
                    c.before2 = c.before1;
                    c.before1 = y;
                }
        } else {
            c.before2 = points[kPhases - 2][n - 1];
            c.before1 = points[kPhases - 1][n - 1];
        }
        best = std::max(best, double(largest));
        // The last 47 samples are the next run's history.
        c.x.resize(kTaps - 1 + n);
        c.x.erase(c.x.begin(), c.x.begin() + std::ptrdiff_t(n));
    }
};

PeakCheck::PeakCheck(int channels, double rate) : d(std::make_unique<State>())
{
    d->channels.resize(std::size_t(std::max(channels, 0)));
    const int from = int(std::lround(rate));
    for (State::Channel& c : d->channels) {
        c.x.assign(kTaps - 1, 0.0f);
        if (from != kMeterRate) {
            c.meter = std::make_unique<Media::RateStream>(from, kMeterRate, true,
                                                          Media::RateStream::DefaultFilter::used);
            if (!c.meter->isValid())
                resamplerFailed();
        }
    }
}

PeakCheck::~PeakCheck() = default;

void PeakCheck::add(const float* const* planes, std::size_t frames, const StopToken* stop)
{
    for (std::size_t done = 0; done < frames;) {
        if (stop)
            stop->throwIfStopped();
        const std::size_t n = std::min(kRun, frames - done);
        for (std::size_t ch = 0; ch < d->channels.size(); ++ch) {
            State::Channel& c = d->channels[ch];
            c.x.insert(c.x.end(), planes[ch] + done, planes[ch] + done + n);
            d->scan(c, n);
            if (c.meter) {
                d->raised.clear();
                if (!c.meter->push(planes[ch] + done, n, d->raised))
                    resamplerFailed();
                d->best = std::max(d->best, double(largestMagnitude(d->raised.data(), d->raised.size())));
            }
        }
        done += n;
    }
}

double PeakCheck::peakDB()
{
    // The last samples' points, and the ringing after them, against silence.
    for (State::Channel& c : d->channels) {
        c.x.insert(c.x.end(), std::size_t(kTaps), 0.0f);
        d->scan(c, kTaps);
        if (c.meter) {
            d->raised.clear();
            std::size_t length = 0;
            if (!c.meter->finish(d->raised, &length))
                resamplerFailed();
            d->best = std::max(d->best, double(largestMagnitude(d->raised.data(), d->raised.size())));
            c.meter.reset();
        }
    }
    return d->best > 0.0 ? 20.0 * std::log10(d->best) : -std::numeric_limits<double>::infinity();
}

double checkedPeakDB(const FloatChannels& channels, double rate)
{
    PeakCheck check(int(channels.size()), rate);
    std::vector<const float*> planes;
    std::size_t n = std::numeric_limits<std::size_t>::max();
    for (const FloatChannel& c : channels) {
        planes.push_back(c.data());
        n = std::min(n, c.size());
    }
    if (!channels.empty())
        check.add(planes.data(), n);
    return check.peakDB();
}

double checkedPeakDB(const Channels& channels, double rate)
{
    FloatChannels set;
    for (const Channel& c : channels)
        set.emplace_back(c.begin(), c.end());
    return checkedPeakDB(set, rate);
}

} // namespace Sound
