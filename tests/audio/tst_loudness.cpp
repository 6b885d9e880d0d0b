// The loudness meter against libebur128 (the reference meter) on the EBU test
// tones and on enveloped noise, plus the meter's own rules: gates, channel
// weights, filter coefficients, the oversampler and the edge cases.
#include "audio/Loudness.h"
#include "audio/PeakCheck.h"
#include "support/TestMain.h"

#include "audio/AudioFileCheck.h"

#include <QtTest>

#include <ebur128.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

using namespace Sound;
using AudioCheck::referenceMeter;

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double pi = 3.14159265358979323846;

struct Segment {
    double seconds;
    std::vector<double> dBFS; // per channel
};

// A 1 kHz sine in every channel, at the segments' levels (EBU Tech 3341/3342
// test signals).
Channels tones(double rate, const std::vector<Segment>& segments)
{
    const std::size_t count = segments.front().dBFS.size();
    Channels out(count);
    std::int64_t frame = 0;
    for (const Segment& s : segments) {
        const std::int64_t frames = std::llround(s.seconds * rate);
        for (std::size_t c = 0; c < count; ++c) {
            const double a = std::pow(10.0, s.dBFS[c] / 20.0);
            for (std::int64_t i = 0; i < frames; ++i)
                out[c].push_back(a * std::sin(2.0 * pi * 1000.0 * double(frame + i) / rate));
        }
        frame += frames;
    }
    return out;
}

// Gaussian noise low-passed at 0.18 x rate (programme-like spectrum, nothing
// near Nyquist), under an envelope of 8 s plateaus joined by 1 s ramps.
Channels envelopedNoise(double rate, double seconds, int channels, unsigned seed)
{
    const std::size_t n = std::size_t(seconds * rate);
    Channels out(static_cast<std::size_t>(channels), Channel(n));
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    const double w0 = 2.0 * pi * 0.18, alpha = std::sin(w0) / (2.0 * 0.7071), cw = std::cos(w0);
    const double a0 = 1.0 + alpha;
    const double b0 = (1.0 - cw) / 2.0 / a0, b1 = (1.0 - cw) / a0, b2 = b0, a1 = -2.0 * cw / a0,
                 a2 = (1.0 - alpha) / a0;
    const double levels[] = {-30, -22, -14, -26, -18, -10, -24, -16};
    for (int c = 0; c < channels; ++c) {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = normal(rng);
            const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = x, y2 = y1, y1 = y;
            const double t = double(i) / rate;
            const int k = int(t / 8.0) % 8;
            const double f = std::fmod(t, 8.0);
            double dB = levels[k];
            if (f > 7.0)
                dB += (levels[(k + 1) % 8] - levels[k]) * (f - 7.0);
            out[std::size_t(c)][i] = 0.3 * y * std::pow(10.0, dB / 20.0) * (c % 2 ? 0.8 : 1.0);
        }
    }
    return out;
}

// The oversampler written out the long way: zero-stuff, then convolve with the
// kernel built from its definition.
Channel literalOversample(const Channel& x)
{
    double h[129];
    double sum = 0.0;
    for (int n = 0; n <= 128; ++n) {
        const double arg = (n - 64) * pi / 4.0;
        const double s = n == 64 ? 1.0 : std::sin(arg) / arg;
        h[n] = (0.42 - 0.5 * std::cos(2.0 * pi * n / 128.0) + 0.08 * std::cos(4.0 * pi * n / 128.0)) * s;
        sum += h[n];
    }
    for (double& v : h)
        v *= 4.0 / sum;
    const std::size_t n = x.size();
    Channel stuffed(4 * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        stuffed[4 * i] = x[i];
    Channel out(4 * n, 0.0);
    for (std::int64_t j = 0; j < std::int64_t(4 * n) - 129; ++j) {
        double acc = 0.0;
        for (int p = 0; p <= 128; ++p)
            acc += stuffed[std::size_t(j + p)] * h[128 - p];
        out[std::size_t(j)] = acc;
    }
    return out;
}

// The chunked scan written out the long way.
double literalScan(const Channel& x)
{
    const std::int64_t n = std::int64_t(x.size());
    double best = 0.0;
    for (std::int64_t start = 0; start < n; start += 65536) {
        const std::int64_t lo = std::max<std::int64_t>(0, start - 64);
        const std::int64_t hi = std::min<std::int64_t>(start + 65536 + 64, n);
        const Channel chunk(x.begin() + lo, x.begin() + hi);
        for (double v : literalOversample(chunk))
            best = std::max(best, std::abs(v));
    }
    return best;
}

Channel noise(std::size_t n, unsigned seed, double amplitude = 0.5)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-amplitude, amplitude);
    Channel out(n);
    for (double& v : out)
        v = u(rng);
    return out;
}

} // namespace

class TestLoudness : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void matchesReferenceMeter_data();
    void matchesReferenceMeter();
    void ebuExpectedValues_data();
    void ebuExpectedValues();
    void emptyAndShortSets();
    void silence();
    void raggedChannels();
    void unusableRates();
    void gates();
    void channelWeights_data();
    void channelWeights();
    void weightsInMeasurement();
    void filterCoefficients();
    void biquadCarriesState();
    void oversamplerIsTheLiteralConvolution();
    void scanMatchesChunkedOversampling_data();
    void scanMatchesChunkedOversampling();
    void scanExactOnHardSignals_data();
    void scanExactOnHardSignals();
    void interSamplePeakFound();
    void peakCheckReadsWhatTheMetersRead_data();
    void peakCheckReadsWhatTheMetersRead();
    void shortTermWindows();
    void singlePrecisionSetsMeasureAlike_data();
    void singlePrecisionSetsMeasureAlike();
    void rangeBesideReferenceMeter_data();
    void rangeBesideReferenceMeter();
    void watchedPeakFollowsChanges_data();
    void watchedPeakFollowsChanges();
};

void TestLoudness::matchesReferenceMeter_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<Channels>("channels");

    const auto stereo = [](double dB) { return std::vector<double>{dB, dB}; };
    for (double rate : {48000.0, 44100.0}) {
        const QByteArray at = rate == 48000.0 ? " @48k" : " @44.1k";
        // EBU Tech 3341, cases 1-6.
        QTest::newRow("3341/1" + at) << rate << tones(rate, {{20, stereo(-23)}});
        QTest::newRow("3341/2" + at) << rate << tones(rate, {{20, stereo(-33)}});
        QTest::newRow("3341/3" + at) << rate << tones(rate, {{10, stereo(-36)}, {60, stereo(-23)}, {10, stereo(-36)}});
        QTest::newRow("3341/4" + at) << rate
                                     << tones(rate, {{10, stereo(-72)}, {10, stereo(-36)}, {60, stereo(-23)},
                                                     {10, stereo(-36)}, {10, stereo(-72)}});
        QTest::newRow("3341/5" + at) << rate << tones(rate, {{20, stereo(-26)}, {20.1, stereo(-20)}, {20, stereo(-26)}});
        QTest::newRow("3341/6" + at) << rate << tones(rate, {{20, {-28, -28, -24, -30, -30}}});
        // EBU Tech 3342, cases 1-4.
        QTest::newRow("3342/1" + at) << rate << tones(rate, {{20, stereo(-20)}, {20, stereo(-30)}});
        QTest::newRow("3342/2" + at) << rate << tones(rate, {{20, stereo(-20)}, {20, stereo(-15)}});
        QTest::newRow("3342/3" + at) << rate << tones(rate, {{20, stereo(-40)}, {20, stereo(-20)}});
        QTest::newRow("3342/4" + at) << rate
                                     << tones(rate, {{20, stereo(-50)}, {20, stereo(-35)}, {20, stereo(-20)},
                                                     {20, stereo(-35)}, {20, stereo(-50)}});
        QTest::newRow("noise" + at) << rate << envelopedNoise(rate, 60, 2, 11);
    }
    // Other rates run the designed filters and other block framings.
    QTest::newRow("noise @96k") << 96000.0 << envelopedNoise(96000.0, 30, 2, 12);
    QTest::newRow("noise @22.05k") << 22050.0 << envelopedNoise(22050.0, 30, 2, 13);
    QTest::newRow("noise 5.1 @48k") << 48000.0 << envelopedNoise(48000.0, 30, 6, 14);
}

void TestLoudness::matchesReferenceMeter()
{
    QFETCH(double, rate);
    QFETCH(Channels, channels);
    const Reading ours = measure(channels, rate);
    const AudioCheck::Meter ref = referenceMeter(channels, rate);
    QCOMPARE(integratedLoudness(channels, rate), ours.integrated); // the loudness alone is the same value

    QVERIFY2(std::abs(ours.integrated - ref.integrated) <= 0.01,
             qPrintable(QString("integrated %1, reference %2").arg(ours.integrated).arg(ref.integrated)));
    QVERIFY2(std::abs(ours.range - ref.range) <= 0.3,
             qPrintable(QString("range %1, reference %2").arg(ours.range).arg(ref.range)));
    // libebur128 oversamples by 2 only at 96 kHz; its peak is then a coarser
    // lower bound.
    if (rate < 96000.0)
        QVERIFY2(std::abs(ours.truePeak - ref.truePeak) <= 0.1,
                 qPrintable(QString("true peak %1, reference %2").arg(ours.truePeak).arg(ref.truePeak)));
    else
        QVERIFY(ours.truePeak >= ref.truePeak - 0.1);
    QVERIFY(ours.truePeak >= ours.samplePeak);

    double largest = 0.0;
    for (const Channel& c : channels)
        for (double v : c)
            largest = std::max(largest, std::abs(v));
    QCOMPARE(ours.samplePeak, 20.0 * std::log10(largest));
}

void TestLoudness::ebuExpectedValues_data()
{
    QTest::addColumn<Channels>("channels");
    QTest::addColumn<double>("integrated"); // NaN: not checked
    QTest::addColumn<double>("range");      // NaN: not checked
    const double none = std::nan("");
    const auto stereo = [](double dB) { return std::vector<double>{dB, dB}; };
    const double r = 48000.0;
    QTest::newRow("3341/1") << tones(r, {{20, stereo(-23)}}) << -23.0 << none;
    QTest::newRow("3341/2") << tones(r, {{20, stereo(-33)}}) << -33.0 << none;
    QTest::newRow("3341/5") << tones(r, {{20, stereo(-26)}, {20.1, stereo(-20)}, {20, stereo(-26)}}) << -23.0 << none;
    QTest::newRow("3341/6") << tones(r, {{20, {-28, -28, -24, -30, -30}}}) << -23.0 << none;
    QTest::newRow("3342/1") << tones(r, {{20, stereo(-20)}, {20, stereo(-30)}}) << none << 10.0;
    QTest::newRow("3342/2") << tones(r, {{20, stereo(-20)}, {20, stereo(-15)}}) << none << 5.0;
    QTest::newRow("3342/3") << tones(r, {{20, stereo(-40)}, {20, stereo(-20)}}) << none << 20.0;
    QTest::newRow("3342/4") << tones(r, {{20, stereo(-50)}, {20, stereo(-35)}, {20, stereo(-20)}, {20, stereo(-35)},
                                         {20, stereo(-50)}})
                            << none << 15.0;
}

// The published expectations of the EBU test cases (±0.1 LU integrated,
// ±1 LU range).
void TestLoudness::ebuExpectedValues()
{
    QFETCH(Channels, channels);
    QFETCH(double, integrated);
    QFETCH(double, range);
    const Reading reading = measure(channels, 48000.0);
    if (!std::isnan(integrated))
        QVERIFY2(std::abs(reading.integrated - integrated) <= 0.1, qPrintable(QString::number(reading.integrated)));
    if (!std::isnan(range))
        QVERIFY2(std::abs(reading.range - range) <= 1.0, qPrintable(QString::number(reading.range)));
}

void TestLoudness::emptyAndShortSets()
{
    const Reading nothing{-inf, -inf, 0.0, -inf};
    QCOMPARE(measure(Channels{}, 44100), nothing);
    QCOMPARE(measure({Channel{}, Channel{}}, 44100), nothing);
    QCOMPARE(integratedLoudness(Channels{}, 44100), -inf);
    QCOMPARE(integratedLoudness({Channel{}, Channel{}}, 44100), -inf);
    QCOMPARE(peakDB(Channels{}), -inf);
    QCOMPARE(samplePeakDB({}), -inf);

    // 0.3 s of a full-scale sine: no block, but both peaks.
    Channels sine(1);
    for (int i = 0; i < 13230; ++i)
        sine[0].push_back(std::sin(2.0 * pi * 997.0 * i / 44100.0));
    const Reading r = measure(sine, 44100);
    QCOMPARE(r.integrated, -inf);
    QCOMPARE(integratedLoudness(sine, 44100), -inf);
    QCOMPARE(r.range, 0.0);
    QVERIFY(std::abs(r.samplePeak) < 0.01);
    QVERIFY(std::abs(r.truePeak) < 0.05);
    QVERIFY(r.truePeak >= r.samplePeak);

    // Runs too short for the oversampler still get a true peak, never below
    // the sample peak.
    for (int n : {1, 2, 5, 32, 33, 34}) {
        const Channels c{noise(std::size_t(n), unsigned(n))};
        const double tp = peakDB(c);
        QVERIFY(std::isfinite(tp));
        QVERIFY(tp >= samplePeakDB(c));
    }
    QCOMPARE(scanTruePeak({}), 0.0);
    QVERIFY(scanTruePeak({0.5}) > 0.0);
}

void TestLoudness::silence()
{
    const Reading r = measure(Channels(2, Channel(44100, 0.0)), 44100);
    QCOMPARE(r, (Reading{-inf, -inf, 0.0, -inf}));
}

// A channel shorter than channel 0 is read as silence past its end, not past
// its storage.
void TestLoudness::raggedChannels()
{
    const Channels full = envelopedNoise(44100, 5, 2, 15);
    Channels ragged = full;
    ragged[1].resize(ragged[1].size() / 2);
    Channels padded = ragged;
    padded[1].resize(full[1].size(), 0.0);
    QCOMPARE(measure(ragged, 44100), measure(padded, 44100));
    ragged[1].clear();
    padded[1].assign(full[1].size(), 0.0);
    QCOMPARE(measure(ragged, 44100), measure(padded, 44100));
    QCOMPARE(shortTerm(ragged, 44100), shortTerm(padded, 44100));
}

void TestLoudness::unusableRates()
{
    const Channels x = envelopedNoise(44100, 2, 1, 16);
    for (double rate : {0.0, -44100.0, std::nan(""), inf, 5.0}) {
        const Reading r = measure(x, rate);
        QCOMPARE(r.integrated, -inf);
        QCOMPARE(r.range, 0.0);
        QCOMPARE(r.samplePeak, samplePeakDB(x));
        QVERIFY(shortTerm(x, rate).empty());
    }
}

void TestLoudness::gates()
{
    // Range gate: -70 itself passes, lower values do not.
    QCOMPARE(loudnessRange({-70.0, -69.0}), 1.0);
    QCOMPARE(loudnessRange({-70.0000001, -69.0}), 0.0);
    // One value left after the gates: no range.
    QCOMPARE(loudnessRange({-20.0}), 0.0);
    QCOMPARE(loudnessRange({-20.0, -80.0, -75.0}), 0.0);
    QCOMPARE(loudnessRange({}), 0.0);
    // The relative gate sits 20 LU under the power mean and includes its edge.
    QCOMPARE(loudnessRange({-10.0, -10.0, -60.0}), 0.0);
    // Percentiles at the nearest index: 11 values -20..-10, P10 = index 1,
    // P95 = index 9.5 rounded away from zero = 10.
    std::vector<double> ramp;
    for (int i = 0; i <= 10; ++i)
        ramp.push_back(-20.0 + i);
    QCOMPARE(loudnessRange(ramp), 9.0);

    // Integrated gates: a loud second with a quiet stretch under the relative
    // gate reads as the loud part alone.
    // (Only the few blocks straddling the step pull it down a little; the
    // ungated power mean would be 3 LU lower.)
    Channels loud = tones(48000, {{10, {-20}}});
    Channels mixed = tones(48000, {{10, {-20}}, {10, {-45}}});
    const double difference = measure(loud, 48000).integrated - measure(mixed, 48000).integrated;
    QVERIFY2(difference >= 0.0 && difference < 0.3, qPrintable(QString::number(difference)));
    // Everything under the absolute gate: no integrated loudness, but peaks.
    const Reading faint = measure(tones(48000, {{2, {-80}}}), 48000);
    QCOMPARE(faint.integrated, -inf);
    QCOMPARE(faint.range, 0.0);
    QVERIFY(std::abs(faint.samplePeak + 80.0) < 0.01);
}

void TestLoudness::channelWeights_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<double>>("weights");
    QTest::newRow("1") << 1 << QList<double>{1.0};
    QTest::newRow("2") << 2 << QList<double>{1.0, 1.0};
    QTest::newRow("3") << 3 << QList<double>{1.0, 1.0, 1.0};
    QTest::newRow("4") << 4 << QList<double>{1.0, 1.0, 1.41, 1.41};
    QTest::newRow("5") << 5 << QList<double>{1.0, 1.0, 1.0, 1.41, 1.41};
    QTest::newRow("6") << 6 << QList<double>{1.0, 1.0, 1.0, 0.0, 1.41, 1.41};
    QTest::newRow("8") << 8 << QList<double>{1.0, 1.0, 1.0, 0.0, 1.41, 1.41, 1.41, 1.41};
}

void TestLoudness::channelWeights()
{
    QFETCH(int, count);
    QFETCH(QList<double>, weights);
    for (int c = 0; c < count; ++c)
        QCOMPARE(weight(c, count), weights[c]);
    QCOMPARE(weight(count, count), 0.0);
    QCOMPARE(weight(-1, count), 0.0);
}

void TestLoudness::weightsInMeasurement()
{
    const double rate = 48000;
    const Channel signal = envelopedNoise(rate, 10, 1, 3)[0];
    const Channel silent(signal.size(), 0.0);
    const double mono = measure({signal}, rate).integrated;

    // Powers add up: the same signal in two channels is 3.01 LU louder.
    QVERIFY(std::abs(measure({signal, signal}, rate).integrated - mono - 10.0 * std::log10(2.0)) < 1e-6);

    // Channel 3 of a six-channel set is not measured at all.
    const Channels six{signal, silent, silent, silent, silent, silent};
    Channels sixWithLfe = six;
    sixWithLfe[3] = envelopedNoise(rate, 10, 1, 4)[0];
    QCOMPARE(measure(sixWithLfe, rate).integrated, measure(six, rate).integrated);
    QCOMPARE(measure(sixWithLfe, rate).range, measure(six, rate).range);

    // Channel 3 of a four-channel set counts 1.41 times.
    const Channels four{silent, silent, silent, signal};
    QVERIFY(std::abs(measure(four, rate).integrated - mono - 10.0 * std::log10(1.41)) < 1e-6);
}

void TestLoudness::filterCoefficients()
{
    const auto same = [](const Biquad& a, const Biquad& b, double tolerance) {
        return std::abs(a.b0 - b.b0) <= tolerance && std::abs(a.b1 - b.b1) <= tolerance &&
               std::abs(a.b2 - b.b2) <= tolerance && std::abs(a.a1 - b.a1) <= tolerance &&
               std::abs(a.a2 - b.a2) <= tolerance;
    };
    const Biquad table1 = Biquad::kWeightingStage1(48000);
    const Biquad table2 = Biquad::kWeightingStage2(48000);
    QCOMPARE(table1.b0, 1.53512485958697);
    QCOMPARE(table1.b1, -2.69169618940638);
    QCOMPARE(table1.b2, 1.19839281085285);
    QCOMPARE(table1.a1, -1.69065929318241);
    QCOMPARE(table1.a2, 0.73248077421585);
    QCOMPARE(table2.b0, 1.0);
    QCOMPARE(table2.b1, -2.0);
    QCOMPARE(table2.b2, 1.0);
    QCOMPARE(table2.a1, -1.99004745483398);
    QCOMPARE(table2.a2, 0.99007225036621);
    // Within 1 Hz of 48 kHz the table; the design agrees with it there.
    QVERIFY(same(Biquad::kWeightingStage1(48000.9), table1, 0.0));
    QVERIFY(same(Biquad::kWeightingStage2(47999.1), table2, 0.0));
    QVERIFY(same(Biquad::designedKWeightingStage1(48000), table1, 1e-12));
    QVERIFY(same(Biquad::designedKWeightingStage2(48000), table2, 1e-12));
    // Elsewhere the design.
    QVERIFY(!same(Biquad::kWeightingStage1(44100), table1, 1e-3));
    QVERIFY(same(Biquad::kWeightingStage1(44100), Biquad::designedKWeightingStage1(44100), 0.0));
    QVERIFY(same(Biquad::kWeightingStage2(47999), Biquad::designedKWeightingStage2(47999), 0.0));
    // Zero state.
    QCOMPARE(table1.x1 + table1.x2 + table1.y1 + table1.y2, 0.0);

    // The K-weighting's response at 48 kHz: about +4 dB at high frequencies,
    // 0 dB at 1 kHz, a steep cut under 38 Hz.
    const auto gainAt = [](double frequency) {
        Biquad s1 = Biquad::kWeightingStage1(48000), s2 = Biquad::kWeightingStage2(48000);
        Channel x(48000 * 4);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = std::sin(2.0 * pi * frequency * double(i) / 48000.0);
        const Channel y = s2.process(s1.process(x));
        double in = 0, out = 0;
        for (std::size_t i = 48000; i < x.size(); ++i)
            in += x[i] * x[i], out += y[i] * y[i];
        return 10.0 * std::log10(out / in);
    };
    QVERIFY(std::abs(gainAt(1000)) < 0.7);
    QVERIFY(std::abs(gainAt(10000) - 4.0) < 0.3);
    QVERIFY(gainAt(20) < -3.0);
}

void TestLoudness::biquadCarriesState()
{
    const Channel x = noise(1000, 5);
    Biquad whole = Biquad::kWeightingStage1(44100);
    const Channel all = whole.process(x);
    Biquad halves = Biquad::kWeightingStage1(44100);
    Channel first = halves.process(Channel(x.begin(), x.begin() + 400));
    const Channel second = halves.process(Channel(x.begin() + 400, x.end()));
    first.insert(first.end(), second.begin(), second.end());
    QCOMPARE(first, all);
    QCOMPARE(halves.y1, whole.y1);
    QCOMPARE(halves.x2, whole.x2);

    // Direct form I, by hand, for three samples.
    Biquad f;
    f.b0 = 0.5, f.b1 = 0.25, f.b2 = 0.125, f.a1 = -0.5, f.a2 = 0.25;
    const Channel y = f.process({1.0, 0.0, 0.0});
    QCOMPARE(y[0], 0.5);
    QCOMPARE(y[1], 0.25 + 0.5 * 0.5);
    QCOMPARE(y[2], 0.125 + 0.5 * y[1] - 0.25 * y[0]);

    f.reset();
    QCOMPARE(f.x1 + f.x2 + f.y1 + f.y2, 0.0);
    QCOMPARE(f.b0, 0.5);
}

void TestLoudness::oversamplerIsTheLiteralConvolution()
{
    for (std::size_t n : {std::size_t(33), std::size_t(34), std::size_t(100), std::size_t(4097)}) {
        const Channel x = noise(n, unsigned(n));
        const Channel ours = oversample4x(x);
        const Channel literal = literalOversample(x);
        QCOMPARE(ours.size(), 4 * n);
        QCOMPARE(ours, literal);
        // The last 129 outputs are 0.
        for (std::size_t j = 4 * n - 129; j < 4 * n; ++j)
            QCOMPARE(ours[j], 0.0);
    }
    // Output 4m sits on input m + 16 and passes it through: the centre tap
    // is 4 / (sum of the unscaled taps), 1 - 8.7e-6, and the other stuffed
    // positions meet the sinc's zeros.
    const Channel x = noise(200, 9);
    const Channel y = oversample4x(x);
    for (std::size_t m = 0; m + 33 <= x.size(); ++m)
        QVERIFY(std::abs(y[4 * m] - x[m + 16] * 0.9999913039790685) < 1e-12);
    QCOMPARE(oversample4x({}).size(), std::size_t(0));
    QCOMPARE(oversample4x(Channel(10, 1.0)), Channel(40, 0.0));
}

void TestLoudness::scanMatchesChunkedOversampling_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("33") << 33;
    QTest::newRow("1000") << 1000;
    QTest::newRow("one chunk") << 65536;
    QTest::newRow("one chunk and margin") << 65600;
    QTest::newRow("three chunks") << 140000;
}

// The single-pass scan gives exactly what oversampling every 65 536-sample
// chunk with its 64-sample margins gives, bit for bit.
void TestLoudness::scanMatchesChunkedOversampling()
{
    QFETCH(int, length);
    Channel x = noise(std::size_t(length), unsigned(length), 0.3);
    // Put the loudest inter-sample peak right at the chunk seams.
    for (std::size_t seam : {std::size_t(65536), std::size_t(131072)})
        if (seam + 2 < x.size()) {
            x[seam - 1] = 0.9;
            x[seam] = -0.9;
            x[seam + 1] = 0.9;
        }
    const double literal = literalScan(x);
    QCOMPARE(scanTruePeak(x), literal);
    double largest = 0.0;
    for (double v : x)
        largest = std::max(largest, std::abs(v));
    QCOMPARE(peakDB({x}), 20.0 * std::log10(std::max(literal, largest)));
}

void TestLoudness::scanExactOnHardSignals_data()
{
    // Long runs are first scanned in float and only the blocks that may hold
    // the maximum are computed again in double; signals whose peaks nearly
    // tie everywhere, sit on a clamp, or are too small or too large for
    // float must still give the double scan's value bit for bit.
    QTest::addColumn<Channel>("x");
    const std::size_t n = 70000;
    Channel sine(n), clamped = noise(n, 21, 0.9), square(n), tiny = noise(n, 22, 1e-40), huge = noise(n, 23, 1e120),
                     quiet = noise(n, 24, 1e-9);
    for (std::size_t i = 0; i < n; ++i) {
        sine[i] = 0.89 * std::sin(0.05 * double(i));
        square[i] = (i / 700) % 2 ? 0.5 : -0.5;
        clamped[i] = std::clamp(clamped[i] * 3.0, -0.89, 0.89);
    }
    // One loud click far from the start, behind a long quiet stretch.
    quiet[60001] = 0.7;
    QTest::newRow("sine, every crest alike") << sine;
    QTest::newRow("clamped noise") << clamped;
    QTest::newRow("square") << square;
    QTest::newRow("subnormal in float") << tiny;
    QTest::newRow("beyond float") << huge;
    QTest::newRow("one click") << quiet;
}

void TestLoudness::scanExactOnHardSignals()
{
    QFETCH(Channel, x);
    const double ours = scanTruePeak(x), literal = literalScan(x);
    QVERIFY2(ours == literal, qPrintable(QString("%1 against %2").arg(ours, 0, 'g', 17).arg(literal, 0, 'g', 17)));
}

void TestLoudness::interSamplePeakFound()
{
    // A sine at a quarter of the rate, sampled 45 degrees off its crests:
    // samples at 0.707, true peak 1.0 (+3 dB over the sample peak).
    Channel x(48000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::sin(2.0 * pi * 12000.0 * double(i) / 48000.0 + pi / 4.0);
    const Reading r = measure({x}, 48000);
    QVERIFY(std::abs(r.samplePeak - 20.0 * std::log10(std::sqrt(0.5))) < 1e-9);
    QVERIFY2(std::abs(r.truePeak) < 0.1, qPrintable(QString::number(r.truePeak)));
}

// The check a master is held to reads a tone's crest within 0.02 dB, its
// samples on the crest or straddling it (a tone at a simple fraction of the
// rate, its samples degrees either side of every crest), never below what
// libebur128 or ffmpeg's ebur128 filter read.
void TestLoudness::peakCheckReadsWhatTheMetersRead_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("hz");
    QTest::addColumn<double>("offset"); // degrees between the nearest samples and a crest
    QTest::newRow("1 kHz at 44.1 kHz") << 44100.0 << 1000.0 << 0.0;
    QTest::newRow("11.025 kHz at 44.1 kHz, 45 degrees off") << 44100.0 << 11025.0 << 45.0;
    QTest::newRow("16.5375 kHz at 44.1 kHz, 22.5 degrees off") << 44100.0 << 16537.5 << 22.5;
    QTest::newRow("17.64 kHz at 44.1 kHz, 18 degrees off") << 44100.0 << 17640.0 << 18.0;
    QTest::newRow("20 kHz at 48 kHz, 15 degrees off") << 48000.0 << 20000.0 << 15.0;
    QTest::newRow("30 kHz at 96 kHz, 11.25 degrees off") << 96000.0 << 30000.0 << 11.25;
}

void TestLoudness::peakCheckReadsWhatTheMetersRead()
{
    QFETCH(double, rate);
    QFETCH(double, hz);
    QFETCH(double, offset);
    const double amplitude = 0.5, crest = 20.0 * std::log10(amplitude);
    // Faded in and out over 50 ms: a tone that starts at once rings past
    // its crest in any band-limited reading.
    Channel x(std::size_t(2 * rate));
    const double fade = 0.05 * rate;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double edge = std::min({double(i), double(x.size() - 1 - i), fade}) / fade;
        x[i] = amplitude * std::cos(2.0 * pi * hz * double(i) / rate + offset * pi / 180.0)
             * (0.5 - 0.5 * std::cos(pi * edge));
    }
    const double ours = checkedPeakDB(Channels{x}, rate);
    AudioCheck::Folder folder;
    const QString file = folder.path("tone.wav");
    write(Channels{x}, rate, Format::wav, file);
    const double ffmpeg = AudioCheck::ffmpegTruePeak(file);
    const AudioCheck::Meter reference = referenceMeter({x}, rate);
    const double fourTimes = peakDB(Channels{x});
    const QString figures = QString("ours %1, crest %2, ffmpeg %3, libebur128 %4, 4x meter %5 dBTP, samples %6 dBFS")
                                .arg(ours, 0, 'f', 3).arg(crest, 0, 'f', 3).arg(ffmpeg, 0, 'f', 3)
                                .arg(reference.truePeak, 0, 'f', 3).arg(fourTimes, 0, 'f', 3)
                                .arg(samplePeakDB(Channels{x}), 0, 'f', 3);
    qInfo("%s", qPrintable(figures));
    QVERIFY2(std::abs(ours - crest) <= 0.02, qPrintable(figures));
    QVERIFY2(ours >= ffmpeg - 0.01 && ours >= reference.truePeak - 0.01, qPrintable(figures));
    // Samples off the crest really are: the peak lies between them.
    if (offset > 0)
        QVERIFY2(samplePeakDB(Channels{x}) < crest - 0.1, qPrintable(figures));
}

void TestLoudness::shortTermWindows()
{
    // 5 s at 10 kHz: windows of 30 000 samples every 1 000, 21 of them.
    const double rate = 10000;
    Channels weighted{Channel(50000, 0.1)};
    const std::vector<double> values = shortTerm(weighted, rate);
    QCOMPARE(values.size(), std::size_t(21));
    for (double v : values)
        QVERIFY(std::abs(v - (-0.691 + 10.0 * std::log10(0.01))) < 1e-9);
    // A step shows in the windows that reach it.
    weighted[0].assign(50000, 0.0);
    std::fill(weighted[0].begin() + 40000, weighted[0].end(), 0.1);
    const std::vector<double> step = shortTerm(weighted, rate);
    QCOMPARE(step.front(), -inf);
    QVERIFY(std::abs(step.back() - (-0.691 + 10.0 * std::log10(0.01 / 3.0))) < 1e-9);
    QVERIFY(shortTerm(Channels{Channel(29999, 0.1)}, rate).empty());
    QVERIFY(shortTerm({}, rate).empty());
    // At rates whose window and hop share no large divisor.
    const Channels odd{envelopedNoise(11025, 10, 1, 8)[0]};
    const std::vector<double> st = shortTerm(odd, 11025);
    QCOMPARE(st.size(), std::size_t((odd[0].size() - 33075) / 1102 + 1));
    double direct = 0.0;
    for (std::size_t i = 1102 * 5; i < 1102 * 5 + 33075; ++i)
        direct += odd[0][i] * odd[0][i];
    QVERIFY(std::abs(st[5] - (-0.691 + 10.0 * std::log10(direct / 33075.0))) < 1e-9);
}

VELORAN_TEST_MAIN(TestLoudness)
void TestLoudness::singlePrecisionSetsMeasureAlike_data()
{
    // A track held in floats is measured in double, its long channels a
    // stretch of 65 536 positions at a time: every figure must be exactly
    // that of the same samples held as doubles, whatever the length (short
    // runs, a run just under two stretches, several stretches) and wherever
    // the loudest interpolated peak falls (on a stretch's last positions,
    // whose outputs read into the next).
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("clickAt"); // -1: none
    QTest::newRow("10 frames") << 10 << 2 << -1;
    QTest::newRow("40 frames") << 40 << 1 << 20;
    QTest::newRow("just under two stretches") << 131071 << 2 << 65530;
    QTest::newRow("click on a stretch's end") << 300000 << 2 << 65535;
    QTest::newRow("click across a stretch's end") << 300000 << 2 << 131060;
    QTest::newRow("click in the last stretch") << 300000 << 1 << 299900;
    QTest::newRow("5.1, 10 s") << 441000 << 6 << 200000;
}

void TestLoudness::singlePrecisionSetsMeasureAlike()
{
    QFETCH(int, frames);
    QFETCH(int, channels);
    QFETCH(int, clickAt);
    auto single = FloatChannels(std::size_t(channels), FloatChannel(std::size_t(frames)));
    auto wide = Channels(std::size_t(channels));
    for (int c = 0; c < channels; ++c) {
        const Channel x = noise(std::size_t(frames), unsigned(40 + c), 0.3);
        for (int i = 0; i < frames; ++i)
            single[std::size_t(c)][std::size_t(i)] = float(x[std::size_t(i)]);
        if (clickAt >= 0) // an alternating burst: its interpolated peak is far above its samples
            for (int i = clickAt; i < std::min(frames, clickAt + 6); ++i)
                single[std::size_t(c)][std::size_t(i)] = (i % 2 ? 0.95f : -0.95f);
        wide[std::size_t(c)].assign(single[std::size_t(c)].begin(), single[std::size_t(c)].end());
    }
    const Reading expected = measure(wide, 44100);
    QCOMPARE(measure(single, 44100), expected);
    QCOMPARE(peakDB(single), peakDB(wide));
    QCOMPARE(integratedLoudness(single, 44100), expected.integrated);
    QCOMPARE(measure(single, 44100, -3.0), measure(wide, 44100, -3.0));
    if (clickAt >= 0)
        QVERIFY(expected.truePeak > expected.samplePeak + 1.0);
}

namespace {
// A value's bits: the same value, not a close one.
quint64 bitsOf(double value)
{
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
} // namespace

void TestLoudness::watchedPeakFollowsChanges_data()
{
    // A set scanned, changed in spans, and scanned again, as a limiter's
    // passes do: each scan must be exactly peakDB() of the set as it stands,
    // wherever the spans fall (inside one block of the screen, across block
    // edges, in the last positions past the blocks, within the 32 samples a
    // block reads past its end), and also when a change makes the set one
    // the screen does not take (a NaN) or when it is too short for it.
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QList<int>>("spans"); // from, length; each span made louder in turn
    QTest::newRow("spans here and there") << 200000 << 2 << QList<int>{1000, 50, 64 * 700 + 60, 10, 150000, 3000, 3, 1};
    QTest::newRow("one sample past a block's end") << 100000 << 2 << QList<int>{64 * 100 + 64 + 20, 1, 64 * 101, 1};
    QTest::newRow("the last positions") << 100000 << 1 << QList<int>{100000 - 40, 40, 100000 - 100, 10};
    QTest::newRow("everything") << 70000 << 2 << QList<int>{0, 70000};
    QTest::newRow("a NaN, then gone") << 50000 << 2 << QList<int>{-1, 0, 3000, 20};
    QTest::newRow("too short to screen") << 30 << 2 << QList<int>{5, 5};
}

void TestLoudness::watchedPeakFollowsChanges()
{
    QFETCH(int, frames);
    QFETCH(int, channels);
    QFETCH(QList<int>, spans);
    FloatChannels set(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        const Channel x = noise(std::size_t(frames), unsigned(60 + c), 0.2);
        set[std::size_t(c)].assign(x.begin(), x.end());
    }
    TruePeakWatch watch(set);
    QCOMPARE(bitsOf(watch.peakDB()), bitsOf(peakDB(set)));
    for (qsizetype k = 0; k + 1 < spans.size(); k += 2) {
        if (spans[k] < 0) { // a NaN in the middle of channel 0, found and taken out again
            set[0][std::size_t(frames / 2)] = std::numeric_limits<float>::quiet_NaN();
            watch.changed(frames / 2, frames / 2 + 1);
            QCOMPARE(bitsOf(watch.peakDB()), bitsOf(peakDB(set)));
            set[0][std::size_t(frames / 2)] = 0.1f;
            watch.changed(frames / 2, frames / 2 + 1);
            QCOMPARE(bitsOf(watch.peakDB()), bitsOf(peakDB(set)));
            continue;
        }
        const int from = spans[k], to = std::min(frames, from + spans[k + 1]);
        for (FloatChannel& channel : set)
            for (int i = from; i < to; ++i) // an alternating burst, louder than the rest
                channel[std::size_t(i)] = (i % 2 ? 0.9f : -0.9f) * float(1 + k) / float(spans.size());
        watch.changed(from, to);
        const double expected = peakDB(set);
        QCOMPARE(bitsOf(watch.peakDB()), bitsOf(expected));
        // A second scan with nothing changed finds the same.
        QCOMPARE(bitsOf(watch.peakDB()), bitsOf(expected));
    }
    // Every sample changed at once.
    for (FloatChannel& channel : set)
        for (float& x : channel)
            x *= 0.5f;
    watch.changedAll();
    QCOMPARE(bitsOf(watch.peakDB()), bitsOf(peakDB(set)));
}

#include "tst_loudness.moc"

void TestLoudness::rangeBesideReferenceMeter_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<Channels>("channels");
    QTest::newRow("noise 60 s @44.1k") << 44100.0 << envelopedNoise(44100.0, 60, 2, 21);
    QTest::newRow("noise 60 s @48k") << 48000.0 << envelopedNoise(48000.0, 60, 2, 22);
    QTest::newRow("noise 90 s @96k") << 96000.0 << envelopedNoise(96000.0, 90, 2, 23);
    QTest::newRow("3342/4 @44.1k") << 44100.0
                                   << tones(44100.0, {{20, {-50, -50}}, {20, {-35, -35}}, {20, {-20, -20}},
                                                      {20, {-35, -35}}, {20, {-50, -50}}});
}

// Our loudness range and libebur128's differ by how many short-term values
// they rank: libebur128 takes one 3 s window a second, we take one every
// 100 ms. libebur128's own short-term loudness, read every 100 ms and ranked
// by our rule, gives our range; the same values read once a second and ranked
// by libebur128's rule give libebur128's range. So the two meters hear alike.
void TestLoudness::rangeBesideReferenceMeter()
{
    QFETCH(double, rate);
    QFETCH(Channels, channels);
    const std::size_t frames = channels[0].size();
    const auto hop = std::size_t(std::llround(rate / 10));
    ebur128_state* st = ebur128_init(unsigned(channels.size()), unsigned(rate), EBUR128_MODE_S | EBUR128_MODE_LRA);
    QVERIFY(st);
    std::vector<double> interleaved(hop * channels.size());
    std::vector<double> everyTenth; // libebur128's short-term loudness every 100 ms
    for (std::size_t at = 0; at + hop <= frames; at += hop) {
        for (std::size_t i = 0; i < hop; ++i)
            for (std::size_t c = 0; c < channels.size(); ++c)
                interleaved[i * channels.size() + c] = channels[c][at + i];
        QCOMPARE(ebur128_add_frames_double(st, interleaved.data(), hop), EBUR128_SUCCESS);
        double value = 0;
        if (at + hop >= std::size_t(3 * rate)) {
            QCOMPARE(ebur128_loudness_shortterm(st, &value), EBUR128_SUCCESS);
            everyTenth.push_back(value);
        }
    }
    double referenceRange = 0;
    QCOMPARE(ebur128_loudness_range(st, &referenceRange), EBUR128_SUCCESS);
    ebur128_destroy(&st);

    // Our windows are libebur128's, value for value.
    const std::vector<double> ours = shortTerm(kWeight(channels, rate), rate);
    QCOMPARE(ours.size(), everyTenth.size());
    for (std::size_t i = 0; i < ours.size(); ++i)
        if (std::isfinite(ours[i]) || std::isfinite(everyTenth[i]))
            QVERIFY2(std::abs(ours[i] - everyTenth[i]) < 1e-6,
                     qPrintable(QString("window %1: %2 against %3").arg(i).arg(ours[i]).arg(everyTenth[i])));

    // Our rule on every value is our range.
    const double range = measure(channels, rate).range;
    QVERIFY2(std::abs(loudnessRange(everyTenth) - range) < 1e-6,
             qPrintable(QString("%1 against %2").arg(loudnessRange(everyTenth)).arg(range)));

    // libebur128's rule on one value a second is libebur128's range: gates on
    // energy (absolute -70 LUFS, relative 20 LU below the mean energy), then
    // the values at (n - 1) × p + 0.5, truncated.
    std::vector<double> energies;
    for (std::size_t i = 0; i < everyTenth.size(); i += 10)
        energies.push_back(std::pow(10.0, (everyTenth[i] + 0.691) / 10.0));
    const double absolute = std::pow(10.0, (-70.0 + 0.691) / 10.0);
    std::erase_if(energies, [&](double e) { return !(e >= absolute); });
    QVERIFY(energies.size() > 2);
    double mean = 0;
    for (double e : energies)
        mean += e;
    mean /= double(energies.size());
    std::erase_if(energies, [&](double e) { return !(e >= mean * 0.01); });
    std::sort(energies.begin(), energies.end());
    const auto at = [&](double p) { return energies[std::size_t(double(energies.size() - 1) * p + 0.5)]; };
    const double theirRule = 10.0 * std::log10(at(0.95) / at(0.10));
    QVERIFY2(std::abs(theirRule - referenceRange) < 1e-6,
             qPrintable(QString("%1 against %2").arg(theirRule).arg(referenceRange)));
    qInfo("range: ours %.4f, libebur128 %.4f", range, referenceRange);
}
