// Resampling, time-stretch and pitch shift of one channel: the no-op rules,
// the worked lengths, and what happens to pitch and duration.
#include "audio/Resample.h"
#include "support/TestMain.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <limits>

using namespace Sound;

namespace {

const double pi = 3.14159265358979323846;

Channel sine(double frequency, double rate, std::size_t n, double amplitude = 0.5)
{
    Channel out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = amplitude * std::sin(2.0 * pi * frequency * double(i) / rate);
    return out;
}

// Frequency from the upward zero crossings between two positions.
double frequencyOf(const Channel& x, double rate, std::size_t from, std::size_t to)
{
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if (x[i - 1] < 0.0 && x[i] >= 0.0) {
            const double at = double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0)
                first = at;
            else
                ++crossings;
            last = at;
        }
    return crossings > 0 ? rate * crossings / (last - first) : 0.0;
}

double rms(const Channel& x, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += x[i] * x[i];
    return std::sqrt(sum / double(to - from));
}

Channel ramp(std::size_t n)
{
    Channel out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = std::sin(0.37 * double(i)) + 0.01 * double(i);
    return out;
}

// The stretch written out plainly, one candidate at a time.
Channel literalStretch(const Channel& in, double ratio)
{
    const std::int64_t count = std::int64_t(in.size());
    const std::int64_t ha = std::llround(ratio * 1024.0);
    std::vector<double> w(2048);
    for (int n = 0; n < 2048; ++n)
        w[std::size_t(n)] = std::sqrt(2.0 / 3.0) * (1.0 - std::cos(2.0 * pi * n / 2048.0));
    const std::int64_t M = std::int64_t(double(count) / ratio) + 2048;
    std::vector<double> acc(std::size_t(M), 0.0), wsum(std::size_t(M), 0.0);
    std::int64_t k = 0;
    for (;; ++k) {
        const std::int64_t s = 1024 * k, a = ha * k;
        if (a + 2048 + 220 >= count || s + 2048 >= M)
            break;
        std::int64_t p = a;
        if (k > 0) {
            const std::int64_t lo = std::max<std::int64_t>(a - 220, 0), hi = std::min(a + 220, count - 2048);
            double best = -std::numeric_limits<double>::infinity();
            for (std::int64_t q = lo; q < hi; q += 8) {
                double score = 0.0;
                for (std::int64_t j = 0; j < 1024; j += 4)
                    score += acc[std::size_t(s + j)] * in[std::size_t(q + j)];
                if (score > best)
                    best = score, p = q;
            }
        }
        for (std::int64_t j = 0; j < 2048; ++j)
            if (s + j < M && p + j < count) {
                acc[std::size_t(s + j)] += in[std::size_t(p + j)] * w[std::size_t(j)];
                wsum[std::size_t(s + j)] += w[std::size_t(j)];
            }
    }
    const std::int64_t n = std::min(M, 1024 * k + 1024);
    Channel out(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        out[std::size_t(i)] = wsum[std::size_t(i)] > 0.0001 ? acc[std::size_t(i)] / wsum[std::size_t(i)]
                                                            : acc[std::size_t(i)];
    return out;
}

} // namespace

class TestResample : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void resampleNoOps_data();
    void resampleNoOps();
    void resampleWorkedExamples();
    void resampleChangesPitch();
    void noOpMovesTheBuffer();
    void stretchNoOps_data();
    void stretchNoOps();
    void stretchLengths_data();
    void stretchLengths();
    void stretchIsTheLiteralAlgorithm();
    void stretchHugeRatio();
    void stretchKeepsPitch_data();
    void stretchKeepsPitch();
    void pitchShift();
    void inRunsIsTheWholeCall_data();
    void inRunsIsTheWholeCall();
};

void TestResample::resampleNoOps_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<double>("ratio");
    QTest::newRow("1.00005") << 1000 << 1.00005;
    QTest::newRow("0.99995") << 1000 << 0.99995;
    QTest::newRow("1") << 1000 << 1.0;
    QTest::newRow("zero") << 1000 << 0.0;
    QTest::newRow("negative") << 1000 << -2.0;
    QTest::newRow("not a number") << 1000 << std::nan("");
    QTest::newRow("one sample") << 1 << 0.5;
    QTest::newRow("3 at 2: one would come out") << 3 << 2.0;
}

void TestResample::resampleNoOps()
{
    QFETCH(int, count);
    QFETCH(double, ratio);
    const Channel x = ramp(std::size_t(count));
    QCOMPARE(resample(x, ratio), x);
}

void TestResample::resampleWorkedExamples()
{
    // 10 samples at 0.5: 20 out, each input sample then the mean of two
    // neighbours; the last two stay 0.
    const Channel x = ramp(10);
    const Channel y = resample(x, 0.5);
    QCOMPARE(y.size(), std::size_t(20));
    for (std::size_t i = 0; i < 9; ++i) {
        QCOMPARE(y[2 * i], x[i]);
        QCOMPARE(y[2 * i + 1], 0.5 * x[i] + 0.5 * x[i + 1]);
    }
    QCOMPARE(y[18], 0.0);
    QCOMPARE(y[19], 0.0);

    // Just outside the no-op band something happens.
    QCOMPARE(resample(ramp(10000), 1.0002).size(), std::size_t(9998));
    QCOMPARE(resample(ramp(10000), 0.9998).size(), std::size_t(10002));
    QCOMPARE(resample(ramp(1000), 2.5).size(), std::size_t(400));
    QCOMPARE(resample(ramp(1000), 0.8).size(), std::size_t(1250));
    // Position 3 x 2.5 = 7.5: halfway between samples 7 and 8.
    const Channel r = ramp(1000);
    QCOMPARE(resample(r, 2.5)[3], 0.5 * r[7] + 0.5 * r[8]);
    // A ratio beyond all reason: fewer than 2 would come out.
    QCOMPARE(resample(r, 1e300), r);
}

void TestResample::resampleChangesPitch()
{
    const Channel x = sine(1000, 44100, 44100);
    const Channel up = resample(x, 2.0);
    QCOMPARE(up.size(), std::size_t(22050));
    QVERIFY(std::abs(frequencyOf(up, 44100, 0, up.size()) - 2000.0) < 1.0);
    // Between rates: 48 kHz material read at 44.1 kHz keeps its pitch.
    const Channel at48 = sine(440, 48000, 48000);
    const Channel at44 = resample(at48, 48000.0 / 44100.0);
    QVERIFY(std::abs(double(at44.size()) - 44100.0) <= 1.0);
    QVERIFY(std::abs(frequencyOf(at44, 44100, 0, at44.size() - 2) - 440.0) < 0.5);
}

void TestResample::noOpMovesTheBuffer()
{
    Channel x = ramp(5000);
    const double* data = x.data();
    Channel same = resample(std::move(x), 1.0);
    QCOMPARE(same.data(), data);
    Channel stretched = stretch(std::move(same), 1.00001);
    QCOMPARE(stretched.data(), data);
    Channel shifted = Sound::pitchShift(std::move(stretched), 0.0);
    QCOMPARE(shifted.data(), data);
}

void TestResample::stretchNoOps_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<double>("ratio");
    QTest::newRow("8192 samples") << 8192 << 1.5;
    QTest::newRow("1.00005") << 50000 << 1.00005;
    QTest::newRow("0.99995") << 50000 << 0.99995;
    QTest::newRow("zero") << 50000 << 0.0;
    QTest::newRow("negative") << 50000 << -1.0;
    QTest::newRow("hop under one sample") << 50000 << 0.0004;
}

void TestResample::stretchNoOps()
{
    QFETCH(int, count);
    QFETCH(double, ratio);
    const Channel x = ramp(std::size_t(count));
    QCOMPARE(stretch(x, ratio), x);
}

void TestResample::stretchLengths_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("length");
    QTest::newRow("100 000 at 2") << 100000 << 2.0 << 50176;
    QTest::newRow("100 000 at 0.5") << 100000 << 0.5 << 196608;
    // 4 frames (the fifth would start at 6 144 + 2 268 past the input's end).
    QTest::newRow("8193 at 1.5: processed") << 8193 << 1.5 << 5120;
    // Analysis hop rounds to 1 024, but the output is sized for 1.0002.
    QTest::newRow("1.0002: processed") << 100000 << 1.0002 << 99328;
}

void TestResample::stretchLengths()
{
    QFETCH(int, count);
    QFETCH(double, ratio);
    QFETCH(int, length);
    QCOMPARE(int(stretch(ramp(std::size_t(count)), ratio).size()), length);
}

void TestResample::stretchIsTheLiteralAlgorithm()
{
    Channel x = sine(331, 44100, 60000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += 0.2 * std::sin(0.91 * double(i)) * std::sin(double(i) / 3000.0);
    for (double ratio : {0.5, 0.77, 1.0002, 1.3, 2.0, 3.1})
        QCOMPARE(stretch(x, ratio), literalStretch(x, ratio));
}

void TestResample::stretchHugeRatio()
{
    // No frame fits after the first output block: one block of silence.
    const Channel y = stretch(ramp(10000), 1e300);
    QCOMPARE(y, Channel(1024, 0.0));
}

void TestResample::stretchKeepsPitch_data()
{
    QTest::addColumn<double>("ratio");
    QTest::newRow("faster") << 1.25;
    QTest::newRow("slower") << 0.8;
    QTest::newRow("much faster") << 1.9;
}

void TestResample::stretchKeepsPitch()
{
    QFETCH(double, ratio);
    const std::size_t n = 3 * 44100;
    const Channel x = sine(440, 44100, n);
    const Channel y = stretch(x, ratio);
    // About n / ratio long (the last frame's tail and the search margin).
    QVERIFY(std::abs(double(y.size()) - double(n) / ratio) < 3 * 1024);
    // Same pitch and level in the middle.
    const std::size_t from = y.size() / 4, to = y.size() * 3 / 4;
    QVERIFY2(std::abs(frequencyOf(y, 44100, from, to) - 440.0) < 2.0,
             qPrintable(QString::number(frequencyOf(y, 44100, from, to))));
    QVERIFY(std::abs(20.0 * std::log10(rms(y, from, to) / rms(x, from, to))) < 1.0);
}

void TestResample::pitchShift()
{
    const Channel x = sine(440, 44100, 2 * 44100);
    // Too small a shift, or too short a channel: unchanged.
    QCOMPARE(Sound::pitchShift(x, 0.005), x);
    QCOMPARE(Sound::pitchShift(x, -0.01), x);
    const Channel shortOne = sine(440, 44100, 8192);
    QCOMPARE(Sound::pitchShift(shortOne, 12.0), shortOne);
    QVERIFY(Sound::pitchShift(sine(440, 44100, 8193), 12.0) != sine(440, 44100, 8193));

    // An octave up: resampled at 2 (half as long, an octave up), then
    // stretched at 0.5 back to about the input's length.
    // (The stretch stops a frame and a search margin before the end of its
    // input, which the octave doubles: 88 200 samples come back as 84 992.)
    const Channel octave = Sound::pitchShift(x, 12.0);
    QCOMPARE(octave, stretch(resample(x, 2.0), 0.5));
    QCOMPARE(octave.size(), std::size_t(84992));
    const std::size_t from = octave.size() / 4, to = octave.size() * 3 / 4;
    QVERIFY(std::abs(frequencyOf(octave, 44100, from, to) - 880.0) < 4.0);

    // Three semitones down.
    const Channel down = Sound::pitchShift(x, -3.0);
    QVERIFY(std::abs(double(down.size()) - double(x.size())) < 4 * 1024);
    QVERIFY(std::abs(frequencyOf(down, 44100, down.size() / 4, down.size() * 3 / 4) -
                     440.0 * std::pow(2.0, -3.0 / 12.0)) < 2.0);
}

void TestResample::inRunsIsTheWholeCall_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<double>("amount");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("run");
    // Runs of one sample, of an odd size, of more than a stretch frame, and
    // one run with everything; lengths at the no-op edges and past them.
    for (const int run : {1, 333, 5000, 1 << 20}) {
        const QString r = QString::number(run);
        QTest::newRow(qPrintable("resample 48k/44.1k, runs of " + r)) << "resample" << 48000.0 / 44100.0 << 100000 << run;
        QTest::newRow(qPrintable("resample 0.94, runs of " + r)) << "resample" << 0.94 << 30011 << run;
        QTest::newRow(qPrintable("resample 4, short, runs of " + r)) << "resample" << 4.0 << 11 << run;
        QTest::newRow(qPrintable("resample 3, one out, runs of " + r)) << "resample" << 3.0 << 5 << run;
        QTest::newRow(qPrintable("resample 1, runs of " + r)) << "resample" << 1.0 << 5000 << run;
        QTest::newRow(qPrintable("stretch 1.06, runs of " + r)) << "stretch" << 1.06 << 120000 << run;
        QTest::newRow(qPrintable("stretch 0.94, runs of " + r)) << "stretch" << 0.94 << 99999 << run;
        QTest::newRow(qPrintable("stretch 0.5, runs of " + r)) << "stretch" << 0.5 << 50000 << run;
        QTest::newRow(qPrintable("stretch 2, runs of " + r)) << "stretch" << 2.0 << 70001 << run;
        QTest::newRow(qPrintable("stretch at 8192, runs of " + r)) << "stretch" << 1.05 << 8192 << run;
        QTest::newRow(qPrintable("stretch at 8193, runs of " + r)) << "stretch" << 1.05 << 8193 << run;
        QTest::newRow(qPrintable("stretch 1.00005, runs of " + r)) << "stretch" << 1.00005 << 20000 << run;
        QTest::newRow(qPrintable("pitch +2, runs of " + r)) << "pitch" << 2.0 << 90000 << run;
        QTest::newRow(qPrintable("pitch -5, runs of " + r)) << "pitch" << -5.0 << 60000 << run;
        QTest::newRow(qPrintable("pitch at 8192, runs of " + r)) << "pitch" << 3.0 << 8192 << run;
        QTest::newRow(qPrintable("pitch at 8193, runs of " + r)) << "pitch" << 3.0 << 8193 << run;
    }
}

void TestResample::inRunsIsTheWholeCall()
{
    QFETCH(QString, operation);
    QFETCH(double, amount);
    QFETCH(int, count);
    QFETCH(int, run);
    // A drum-like signal: decaying bursts over a tone, so the stretch's
    // similarity search has real choices to make.
    Channel x(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double t = double(i % 11025) / 44100.0;
        x[std::size_t(i)] = 0.6 * std::exp(-t * 30) * std::sin(2 * pi * 60 * t) + 0.2 * std::sin(0.0731 * i)
                            + 0.05 * std::sin(0.91 * i * i * 1e-5);
    }
    Channel whole, inRuns;
    const auto feed = [&](auto& stream) {
        for (int at = 0; at < count; at += run)
            stream.push(x.data() + at, std::size_t(std::min(run, count - at)), inRuns);
        stream.finish(inRuns);
    };
    if (operation == "resample") {
        whole = resample(x, amount);
        StreamResampler stream(amount);
        feed(stream);
    } else if (operation == "stretch") {
        whole = stretch(x, amount);
        StreamStretcher stream(amount);
        feed(stream);
    } else {
        whole = Sound::pitchShift(x, amount);
        StreamPitchShifter stream(amount, x.size());
        feed(stream);
    }
    QCOMPARE(inRuns.size(), whole.size());
    // Bit for bit: the same products and sums in the same order.
    QVERIFY(std::memcmp(inRuns.data(), whole.data(), whole.size() * sizeof(double)) == 0);
}

VELORAN_TEST_MAIN(TestResample)
#include "tst_resample.moc"
