// Resampling, time-stretch and pitch shift: the no-op rules, the worked
// lengths, and what happens to pitch and duration; rate changes that keep
// the pass band and fold nothing back (held against an FFTW spectrum);
// beats of five-minute click tracks that stay on their grid to the end,
// stretched and pitch-shifted; several channels stretched and pitch-shifted
// together keep their stereo image (against the input, and beside ffmpeg's
// atempo on the same input).
#include "audio/Resample.h"
#include "platform/MediaDecoder.h"
#include "support/ClickTracks.h"
#include "support/Spectrum.h"
#include "support/StereoTracks.h"
#include "support/TestMain.h"

#include "AudioFileCheck.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>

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

// The stretch written out plainly, one candidate at a time, of channels taken
// as one signal: each candidate is scored on the channels' sums (the output's
// and the input's, in channel order), and every channel takes the winner.
Channels literalStretch(const Channels& in, double ratio)
{
    const std::size_t C = in.size();
    const std::int64_t count = std::int64_t(in[0].size());
    std::vector<double> w(2048);
    for (int n = 0; n < 2048; ++n)
        w[std::size_t(n)] = std::sqrt(2.0 / 3.0) * (1.0 - std::cos(2.0 * pi * n / 2048.0));
    const std::int64_t M = std::int64_t(double(count) / ratio) + 2048;
    Channels acc(C, Channel(std::size_t(M), 0.0));
    std::vector<double> wsum(std::size_t(M), 0.0);
    const auto sum = [&](const Channels& x, std::int64_t i) {
        double v = x[0][std::size_t(i)];
        for (std::size_t c = 1; c < C; ++c)
            v += x[c][std::size_t(i)];
        return v;
    };
    std::int64_t k = 0;
    for (;; ++k) {
        // Each frame's place from the exact ratio, rounded on its own.
        const std::int64_t s = 1024 * k, a = std::llround(ratio * 1024.0 * double(k));
        if (a + 2048 + 220 >= count || s + 2048 >= M)
            break;
        std::int64_t p = a;
        if (k > 0) {
            const std::int64_t lo = std::max<std::int64_t>(a - 220, 0), hi = std::min(a + 220, count - 2048);
            double best = -std::numeric_limits<double>::infinity();
            for (std::int64_t q = lo; q < hi; q += 8) {
                double score = 0.0;
                for (std::int64_t j = 0; j < 1024; j += 4)
                    score += sum(acc, s + j) * sum(in, q + j);
                if (score > best)
                    best = score, p = q;
            }
        }
        for (std::int64_t j = 0; j < 2048; ++j)
            if (s + j < M && p + j < count) {
                for (std::size_t c = 0; c < C; ++c)
                    acc[c][std::size_t(s + j)] += in[c][std::size_t(p + j)] * w[std::size_t(j)];
                wsum[std::size_t(s + j)] += w[std::size_t(j)];
            }
    }
    const std::int64_t n = std::min(M, 1024 * k + 1024);
    Channels out(C, Channel(static_cast<std::size_t>(n)));
    for (std::size_t c = 0; c < C; ++c)
        for (std::int64_t i = 0; i < n; ++i)
            out[c][std::size_t(i)] = wsum[std::size_t(i)] > 0.0001 ? acc[c][std::size_t(i)] / wsum[std::size_t(i)]
                                                                   : acc[c][std::size_t(i)];
    return out;
}

Channel literalStretch(const Channel& in, double ratio)
{
    return literalStretch(Channels{in}, ratio)[0];
}

// A drum-like signal: decaying bursts over a tone, so the stretch's
// similarity search has real choices to make; `voice` moves its parts, so
// channels made with different voices differ.
Channel drumLike(int count, int voice = 0)
{
    Channel x(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double t = double((i + 977 * voice) % 11025) / 44100.0;
        x[std::size_t(i)] = 0.6 * std::exp(-t * 30) * std::sin(2 * pi * (60 + 7 * voice) * t)
                            + 0.2 * std::sin((0.0731 + 0.011 * voice) * i) + 0.05 * std::sin(0.91 * i * i * 1e-5);
    }
    return x;
}

// The test tracks, made once each: 10 s of a near-mono or a wide track at
// `rate`, and the same written as a WAV file for ffmpeg.
struct Material {
    Channels lr;
    QString wav;
};

const Material& material(const QString& kind, double rate)
{
    static QTemporaryDir dir;
    static std::map<std::pair<QString, double>, Material> made;
    const auto key = std::make_pair(kind, rate);
    auto found = made.find(key);
    if (found == made.end()) {
        DrumTracks::Song song;
        song.bpm = 120;
        song.rate = rate;
        song.seconds = 10;
        song.pattern = DrumTracks::Pattern::rock;
        song.key = {2, true};
        song.seed = 5;
        Material m;
        m.lr = kind == "wide" ? StereoTracks::wide(song) : StereoTracks::nearMono(song);
        m.wav = dir.filePath(QStringLiteral("%1-%2.wav").arg(kind).arg(rate));
        Sound::write(m.lr, rate, Sound::Format::wav, m.wav);
        found = made.emplace(key, std::move(m)).first;
    }
    return found->second;
}

} // namespace

class TestResample : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void resampleNoOps_data();
    void resampleNoOps();
    void resampleWorkedExamples();
    void resampleChangesPitch();
    void rateChangesAreBandLimited_data();
    void rateChangesAreBandLimited();
    void beatsStayOnTheirGrid_data();
    void beatsStayOnTheirGrid();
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
    void exactConversionLengths_data();
    void exactConversionLengths();
    void aFailedConverterFailsTheWork_data();
    void aFailedConverterFailsTheWork();
    void passBand_data();
    void passBand();
    void channelsTogetherIsTheLiteralAlgorithm();
    void channelsTogetherKeepTheStereoImage_data();
    void channelsTogetherKeepTheStereoImage();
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
    // The whole part of count / ratio comes out.
    QCOMPARE(resample(ramp(10), 0.5).size(), std::size_t(20));
    QCOMPARE(resample(ramp(10000), 1.0002).size(), std::size_t(9998));
    QCOMPARE(resample(ramp(10000), 0.9998).size(), std::size_t(10002));
    QCOMPARE(resample(ramp(1000), 2.5).size(), std::size_t(400));
    QCOMPARE(resample(ramp(1000), 0.8).size(), std::size_t(1250));
    // A ratio beyond all reason: fewer than 2 would come out.
    const Channel r = ramp(1000);
    QCOMPARE(resample(r, 1e300), r);

    // No delay: output i is the input's tone at the place i x ratio, so a
    // resampled track keeps its time (a one-sample delay at 1 kHz would miss
    // by 0.07).
    const Channel x = sine(1000, 44100, 88200);
    for (double ratio : {0.5, 2.5, 48000.0 / 44100.0, 1.025, std::pow(2.0, -2.0 / 12)}) {
        const Channel y = resample(x, ratio);
        double worst = 0;
        for (std::size_t i = 2000; i + 2000 < y.size(); ++i)
            worst = std::max(worst, std::abs(y[i] - 0.5 * std::sin(2.0 * pi * 1000 * double(i) * ratio / 44100)));
        QVERIFY2(worst < 1e-3, qPrintable(QString("ratio %1: %2 off").arg(ratio).arg(worst)));
    }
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

// A change of rate keeps what the new rate can carry and takes away what it
// cannot: nothing above -80 dBFS where the source had no sound (an
// interpolator folds what lies above the new limit back into the audible
// band: a 30 kHz component of a 96 kHz file becomes a 14.1 kHz tone), and a
// tone of the pass band within 0.5 dB of its level.
void TestResample::rateChangesAreBandLimited_data()
{
    QTest::addColumn<double>("fromRate");
    QTest::addColumn<double>("toRate");       // the same rate: a tape-speed change
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QList<double>>("tones");  // Hz at the source
    QTest::addColumn<QList<double>>("levels"); // dBFS
    QTest::addColumn<QList<bool>>("kept");     // inside the new pass band
    QTest::newRow("96 kHz: a 30 kHz component") << 96000.0 << 44100.0 << 96000.0 / 44100 << QList<double>{1000, 30000}
                                                 << QList<double>{-10, -17} << QList<bool>{true, false};
    QTest::newRow("48 kHz: a 16 kHz tone") << 48000.0 << 44100.0 << 48000.0 / 44100 << QList<double>{16000}
                                           << QList<double>{-6} << QList<bool>{true};
    // Just past the new limit: it would fold back to 21.6 kHz.
    QTest::newRow("48 kHz: 22.5 kHz, just past the limit")
        << 48000.0 << 44100.0 << 48000.0 / 44100 << QList<double>{1000, 22500} << QList<double>{-10, -6}
        << QList<bool>{true, false};
    QTest::newRow("44.1 kHz up to 48 kHz") << 44100.0 << 48000.0 << 44100.0 / 48000 << QList<double>{440, 19000}
                                           << QList<double>{-10, -12} << QList<bool>{true, true};
    // A record sped up by 8 %: 21 kHz moves past the limit and goes.
    QTest::newRow("tape speed +8 %") << 44100.0 << 44100.0 << 1.08 << QList<double>{1000, 21000}
                                     << QList<double>{-10, -12} << QList<bool>{true, false};
    QTest::newRow("tape speed -6 %") << 44100.0 << 44100.0 << 0.94 << QList<double>{5000, 20000}
                                     << QList<double>{-10, -12} << QList<bool>{true, true};
}

void TestResample::rateChangesAreBandLimited()
{
    QFETCH(double, fromRate);
    QFETCH(double, toRate);
    QFETCH(double, ratio);
    QFETCH(QList<double>, tones);
    QFETCH(QList<double>, levels);
    QFETCH(QList<bool>, kept);
    const auto n = std::size_t(4 * fromRate);
    Channel x(n, 0.0);
    for (int k = 0; k < tones.size(); ++k) {
        const Channel tone = sine(tones[k], fromRate, n, std::pow(10.0, levels[k] / 20));
        for (std::size_t i = 0; i < n; ++i)
            x[i] += tone[i];
    }
    const Channel y = resample(x, ratio);
    // The whole part of n / ratio, taken exactly (96 / 44.1 kHz of 384 000
    // samples: 176 400).
    QCOMPARE(y.size(), std::size_t(std::floor(double(n) / ratio + 1e-9)));
    // A change of rate keeps every frequency; a change of speed at the same
    // rate moves them all by the ratio.
    const double move = toRate == fromRate ? ratio : 1.0;
    QList<double> present;
    for (int k = 0; k < tones.size(); ++k)
        if (kept[k]) {
            present << tones[k] * move;
            const double db = Spectrum::toneDb(y, toRate, tones[k] * move, y.size() / 4, 65536);
            QVERIFY2(std::abs(db - levels[k]) < 0.5,
                     qPrintable(QString("%1 Hz at %2 dBFS, was %3").arg(tones[k] * move).arg(db).arg(levels[k])));
        }
    const Spectrum::Loudest stray = Spectrum::loudestElsewhere(y, toRate, y.size() / 4, present);
    qInfo("loudest elsewhere: %.1f dBFS at %.0f Hz", stray.db, stray.hz);
    QVERIFY2(stray.db < -80, qPrintable(QString("%1 dBFS at %2 Hz").arg(stray.db).arg(stray.hz)));
}

// Five minutes of clicks at 120 BPM, stretched or pitch-shifted: every beat
// lies within a few milliseconds of its exact place, and they stay there to
// the last one: the beats of the last 20 s sit where those of the first
// minute do, within a millisecond and a half. (A rounded analysis hop
// multiplied up drifts by a tenth of a second over the track. The splice
// search, which may take a frame up to 5 ms from its place, keeps a steady
// offset of its own on a track like this, the same all through; given the
// track's beat grid, a stretch tells how large, so its caller can move the
// beats back onto their places.)
void TestResample::beatsStayOnTheirGrid_data()
{
    QTest::addColumn<double>("ratio");     // the stretch's (0: a pitch shift)
    QTest::addColumn<double>("semitones"); // the pitch shift's
    QTest::addColumn<bool>("grid");        // the stretch given the track's beat grid
    QTest::addColumn<double>("within");    // ms, the worst beat
    QTest::newRow("stretch 1.025") << 1.025 << 0.0 << false << 10.0;
    QTest::newRow("stretch 1.05") << 1.05 << 0.0 << false << 10.0;
    QTest::newRow("stretch 0.97") << 0.97 << 0.0 << false << 10.0;
    QTest::newRow("pitch +2") << 0.0 << 2.0 << false << 10.0;
    QTest::newRow("pitch -2") << 0.0 << -2.0 << false << 10.0;
    // Given the grid, the stretch tells how far it holds the beats off their
    // places: moved back by as much, the beats sit on their places on the
    // whole (within 1.5 ms; the splice search still moves each a little).
    QTest::newRow("stretch 1.06, moved back onto its grid") << 1.06 << 0.0 << true << 8.0;
    QTest::newRow("stretch 1.025, moved back onto its grid") << 1.025 << 0.0 << true << 8.0;
    QTest::newRow("stretch 0.97, moved back onto its grid") << 0.97 << 0.0 << true << 8.0;
    QTest::newRow("stretch 0.94, moved back onto its grid") << 0.94 << 0.0 << true << 8.0;
}

void TestResample::beatsStayOnTheirGrid()
{
    QFETCH(double, ratio);
    QFETCH(double, semitones);
    QFETCH(bool, grid);
    QFETCH(double, within);
    std::vector<double> beats;
    const Channel x = ClickTracks::clickTrack(120, 300, 44100, beats);
    double late = 0;
    const Channel y = grid ? stretch(Channels{x}, ratio, nullptr, BeatGrid{beats[0] * 44100, 0.5 * 44100}, &late)[0]
                      : ratio > 0 ? stretch(x, ratio)
                                  : Sound::pitchShift(x, semitones);
    if (grid)
        QCOMPARE(stretch(x, ratio), y); // measuring changes nothing
    const double scale = ratio > 0 ? 1.0 / ratio : 1.0;
    double worst = 0, firstSum = 0, lastSum = 0;
    int found = 0, first = 0, last = 0;
    for (std::size_t k = 0; k < beats.size(); ++k) {
        const double expected = beats[k] * scale + late / 44100;
        if (expected * 44100 + 2048 > double(y.size()))
            break;
        const double at = ClickTracks::clickAt(y, 44100, expected);
        QVERIFY2(at >= 0, qPrintable(QString("beat %1 at %2 s not found").arg(k).arg(expected)));
        const double off = at - expected;
        worst = std::max(worst, std::abs(off));
        ++found;
        if (beats[k] > 2 && beats[k] < 60) {
            firstSum += off;
            ++first;
        } else if (beats[k] > 280) {
            lastSum += off;
            ++last;
        }
    }
    QVERIFY(found > 580);
    QVERIFY(first > 100 && last > 30);
    const double drift = lastSum / last - firstSum / first;
    const QString figures = QString("worst %1 ms off; mean %2 ms in the first minute, %3 ms in the last 20 s")
                                .arg(worst * 1000, 0, 'f', 2)
                                .arg(firstSum / first * 1000, 0, 'f', 2)
                                .arg(lastSum / last * 1000, 0, 'f', 2);
    qInfo("%s", qPrintable(figures));
    QVERIFY2(worst < within / 1000, qPrintable(figures));
    QVERIFY2(std::abs(drift) < 0.0015, qPrintable(figures));
    if (grid) {
        QVERIFY2(std::abs(firstSum / first) < 0.0015 && std::abs(lastSum / last) < 0.0015, qPrintable(figures));
        QVERIFY2(std::abs(late) > 44, qPrintable(figures)); // more than a millisecond to move back
    }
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

// A change between two rates gives the whole part of count x to / from,
// worked out exactly: the quotient of doubles falls a hair short of a whole
// number and would truncate to one sample less. The same in runs.
void TestResample::exactConversionLengths_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("expected");
    QTest::newRow("48 to 44.1 kHz, 4 s") << 192000 << 48000 << 44100 << 176400;
    QTest::newRow("44.1 to 48 kHz, 4 s") << 176400 << 44100 << 48000 << 192000;
    QTest::newRow("96 to 44.1 kHz, 4 s") << 384000 << 96000 << 44100 << 176400;
    QTest::newRow("44.1 to 96 kHz, 10 s") << 441000 << 44100 << 96000 << 960000;
    QTest::newRow("48 to 44.1 kHz, 3 min and a sample") << 8640001 << 48000 << 44100 << 7938000;
    QTest::newRow("22.05 to 44.1 kHz, 7 s") << 154350 << 22050 << 44100 << 308700;
}

void TestResample::exactConversionLengths()
{
    QFETCH(int, count);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(int, expected);
    const double ratio = double(from) / double(to);
    QCOMPARE(resampledLength(count, ratio), std::int64_t(expected));
    const Channel x = sine(440, from, std::size_t(count));
    const Channel whole = resample(x, ratio);
    QCOMPARE(whole.size(), std::size_t(expected));
    StreamResampler stream(ratio);
    Channel runs;
    for (std::size_t at = 0; at < x.size(); at += 30001)
        stream.push(x.data() + at, std::min<std::size_t>(30001, x.size() - at), runs);
    stream.finish(runs);
    QCOMPARE(runs.size(), std::size_t(expected));
    QVERIFY(runs == whole);
}

// The converter fails part way (as it does when it runs out of memory):
// the work fails with words a job can show, rather than going on with the
// rest of the channel silent. Whole, in runs, and inside a pitch shift.
void TestResample::aFailedConverterFailsTheWork_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<int>("after"); // calls the converter answers before it fails
    QTest::newRow("whole, at once") << "whole" << 0;
    QTest::newRow("whole, part way") << "whole" << 40;
    QTest::newRow("in runs, part way") << "runs" << 25;
    QTest::newRow("in runs, at the finish") << "runs" << 118;
    QTest::newRow("pitch shift, part way") << "pitch" << 30;
    QTest::newRow("stereo pitch shift in runs, part way") << "pitch runs" << 50;
}

void TestResample::aFailedConverterFailsTheWork()
{
    QFETCH(QString, way);
    QFETCH(int, after);
    // Ten seconds at 48 kHz: 118 runs of the converter, then its finish.
    const Channel x = sine(440, 48000, 480000);
    const double ratio = 48000.0 / 44100.0;
    Media::RateStream::failAfterForTesting(after);
    const auto reset = qScopeGuard([] { Media::RateStream::failAfterForTesting(-1); });
    QString failure;
    Channel out;
    try {
        if (way == "whole") {
            out = resample(x, ratio);
        } else if (way == "runs") {
            StreamResampler stream(ratio);
            for (std::size_t at = 0; at < x.size(); at += 4096)
                stream.push(x.data() + at, std::min<std::size_t>(4096, x.size() - at), out);
            stream.finish(out);
        } else if (way == "pitch") {
            out = Sound::pitchShift(x, 3.0);
        } else {
            StreamPitchShifter shifter(-2.0, x.size(), nullptr, 2);
            Channels both(2);
            const double* planes[2] = {x.data(), x.data()};
            for (std::size_t at = 0; at < x.size(); at += 65536) {
                shifter.push(planes, std::min<std::size_t>(65536, x.size() - at), both);
                planes[0] += 65536;
                planes[1] += 65536;
            }
            shifter.finish(both);
            out = both[0];
        }
    } catch (const Sound::Error& e) {
        failure = e.description();
    }
    QCOMPARE(failure, QString("Could not change the audio's sample rate: the rate converter failed."));
}

// What a change of rate keeps of the band under the new limit, measured
// with a tone at each frequency: the figures Resample.h states.
void TestResample::passBand_data()
{
    QTest::addColumn<double>("fromRate");
    QTest::addColumn<double>("toRate");
    QTest::addColumn<double>("hz");
    QTest::addColumn<double>("db"); // the tone's level after the change, against before
    QTest::addColumn<double>("within");
    // Flat within 0.01 dB to 20.5 kHz, 0.9 dB down at 21 kHz when the band
    // is cut to 44.1 kHz's limit (22.05 kHz), flat to 21 kHz when it is not.
    for (const auto& [from, to] : {std::pair{48000.0, 44100.0}, {44100.0, 48000.0}, {96000.0, 44100.0}}) {
        const QString name = QString("%1 to %2 kHz, ").arg(from / 1000).arg(to / 1000);
        for (double hz : {1000.0, 10000.0, 18000.0, 19000.0, 20000.0, 20500.0})
            QTest::newRow(qPrintable(name + QString::number(hz / 1000) + " kHz")) << from << to << hz << 0.0 << 0.01;
        QTest::newRow(qPrintable(name + "21 kHz")) << from << to << 21000.0 << (to < from ? -0.95 : 0.0)
                                                   << (to < from ? 0.05 : 0.01);
    }
}

void TestResample::passBand()
{
    QFETCH(double, fromRate);
    QFETCH(double, toRate);
    QFETCH(double, hz);
    QFETCH(double, db);
    QFETCH(double, within);
    const auto n = std::size_t(2 * fromRate);
    const Channel x = sine(hz, fromRate, n, 0.5);
    const Channel y = resample(x, fromRate / toRate);
    const double before = Spectrum::toneDb(x, fromRate, hz, n / 4, 65536);
    const double after = Spectrum::toneDb(y, toRate, hz, y.size() / 4, 65536);
    qInfo("%.0f Hz: %.3f dB", hz, after - before);
    QVERIFY2(std::abs(after - before - db) <= within,
             qPrintable(QString("%1 Hz: %2 dB, stated %3").arg(hz).arg(after - before).arg(db)));
}

void TestResample::inRunsIsTheWholeCall_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<double>("amount");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("run");
    QTest::addColumn<int>("channels");
    // Runs of one sample, of an odd size, of more than a stretch frame, and
    // one run with everything; lengths at the no-op edges and past them; one
    // channel, and two stretched together.
    for (const int run : {1, 333, 5000, 1 << 20}) {
        const QString r = QString::number(run);
        QTest::newRow(qPrintable("resample 48k/44.1k, runs of " + r)) << "resample" << 48000.0 / 44100.0 << 100000 << run << 1;
        QTest::newRow(qPrintable("resample 0.94, runs of " + r)) << "resample" << 0.94 << 30011 << run << 1;
        QTest::newRow(qPrintable("resample 4, short, runs of " + r)) << "resample" << 4.0 << 11 << run << 1;
        QTest::newRow(qPrintable("resample 3, one out, runs of " + r)) << "resample" << 3.0 << 5 << run << 1;
        QTest::newRow(qPrintable("resample 1, runs of " + r)) << "resample" << 1.0 << 5000 << run << 1;
        QTest::newRow(qPrintable("stretch 1.06, runs of " + r)) << "stretch" << 1.06 << 120000 << run << 1;
        QTest::newRow(qPrintable("stretch 0.94, runs of " + r)) << "stretch" << 0.94 << 99999 << run << 1;
        QTest::newRow(qPrintable("stretch 0.5, runs of " + r)) << "stretch" << 0.5 << 50000 << run << 1;
        QTest::newRow(qPrintable("stretch 2, runs of " + r)) << "stretch" << 2.0 << 70001 << run << 1;
        QTest::newRow(qPrintable("stretch at 8192, runs of " + r)) << "stretch" << 1.05 << 8192 << run << 1;
        QTest::newRow(qPrintable("stretch at 8193, runs of " + r)) << "stretch" << 1.05 << 8193 << run << 1;
        QTest::newRow(qPrintable("stretch 1.00005, runs of " + r)) << "stretch" << 1.00005 << 20000 << run << 1;
        QTest::newRow(qPrintable("pitch +2, runs of " + r)) << "pitch" << 2.0 << 90000 << run << 1;
        QTest::newRow(qPrintable("pitch -5, runs of " + r)) << "pitch" << -5.0 << 60000 << run << 1;
        QTest::newRow(qPrintable("pitch at 8192, runs of " + r)) << "pitch" << 3.0 << 8192 << run << 1;
        QTest::newRow(qPrintable("pitch at 8193, runs of " + r)) << "pitch" << 3.0 << 8193 << run << 1;
        QTest::newRow(qPrintable("stereo stretch 1.06, runs of " + r)) << "stretch" << 1.06 << 120000 << run << 2;
        QTest::newRow(qPrintable("stereo stretch 0.94, runs of " + r)) << "stretch" << 0.94 << 99999 << run << 2;
        QTest::newRow(qPrintable("stereo stretch at 8192, runs of " + r)) << "stretch" << 1.05 << 8192 << run << 2;
        QTest::newRow(qPrintable("stereo stretch 1.00005, runs of " + r)) << "stretch" << 1.00005 << 20000 << run << 2;
        QTest::newRow(qPrintable("stereo pitch +2, runs of " + r)) << "pitch" << 2.0 << 90000 << run << 2;
        QTest::newRow(qPrintable("stretch 1.06 on beats, runs of " + r)) << "beats" << 1.06 << 120000 << run << 1;
        QTest::newRow(qPrintable("stereo stretch 0.94 on beats, runs of " + r)) << "beats" << 0.94 << 99999 << run << 2;
        QTest::newRow(qPrintable("stereo pitch at 8192, runs of " + r)) << "pitch" << 3.0 << 8192 << run << 2;
    }
}

void TestResample::inRunsIsTheWholeCall()
{
    QFETCH(QString, operation);
    QFETCH(double, amount);
    QFETCH(int, count);
    QFETCH(int, run);
    QFETCH(int, channels);
    Channels x;
    for (int c = 0; c < channels; ++c)
        x.push_back(drumLike(count, c));
    const auto n = static_cast<std::size_t>(channels);
    Channels whole, inRuns(n);
    std::vector<const double*> planes(n);
    // One channel through the one-channel calls, several through the others.
    const auto feed = [&](auto& stream) {
        for (int at = 0; at < count; at += run) {
            const std::size_t length = std::size_t(std::min(run, count - at));
            if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, StreamResampler>) {
                stream.push(x[0].data() + at, length, inRuns[0]);
            } else if (n == 1) {
                stream.push(x[0].data() + at, length, inRuns[0]);
            } else {
                for (std::size_t c = 0; c < n; ++c)
                    planes[c] = x[c].data() + at;
                stream.push(planes.data(), length, inRuns);
            }
        }
        if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, StreamResampler>)
            stream.finish(inRuns[0]);
        else if (n == 1)
            stream.finish(inRuns[0]);
        else
            stream.finish(inRuns);
    };
    if (operation == "resample") {
        whole = {resample(x[0], amount)};
        StreamResampler stream(amount);
        feed(stream);
    } else if (operation == "beats") {
        // A beat every 10 337.3 samples from 1 000.5 on.
        const BeatGrid grid{1000.5, 10337.3};
        double late = 0;
        whole = stretch(x, amount, nullptr, grid, &late);
        StreamStretcher stream(amount, nullptr, n, grid);
        feed(stream);
        QCOMPARE(stream.beatLag(), late);
    } else if (operation == "stretch") {
        whole = n == 1 ? Channels{stretch(x[0], amount)} : stretch(x, amount);
        StreamStretcher stream(amount, nullptr, n);
        feed(stream);
    } else {
        whole = n == 1 ? Channels{Sound::pitchShift(x[0], amount)} : Sound::pitchShift(x, amount);
        StreamPitchShifter stream(amount, x[0].size(), nullptr, n);
        feed(stream);
    }
    QCOMPARE(inRuns.size(), whole.size());
    for (std::size_t c = 0; c < n; ++c) {
        QCOMPARE(inRuns[c].size(), whole[c].size());
        // Bit for bit: the same products and sums in the same order.
        QVERIFY(std::memcmp(inRuns[c].data(), whole[c].data(), whole[c].size() * sizeof(double)) == 0);
    }
}

void TestResample::channelsTogetherIsTheLiteralAlgorithm()
{
    // The no-op rules of one channel, by the channels' length; the channels
    // come back as they are (an rvalue without a copy).
    const Channels tooShort{ramp(8192), drumLike(8192)};
    QCOMPARE(stretch(tooShort, 1.5), tooShort);
    QCOMPARE(Sound::pitchShift(tooShort, 3.0), tooShort);
    const Channels longer{ramp(50000), drumLike(50000)};
    QCOMPARE(stretch(longer, 1.00005), longer);
    QCOMPARE(stretch(longer, -1.0), longer);
    QCOMPARE(Sound::pitchShift(longer, 0.005), longer);
    QCOMPARE(stretch(Channels(), 1.5), Channels());
    Channels moved = longer;
    const double* data = moved[1].data();
    Channels same = stretch(std::move(moved), 1.0);
    QCOMPARE(same[1].data(), data);
    Channels shifted = Sound::pitchShift(std::move(same), 0.0);
    QCOMPARE(shifted[1].data(), data);
    // Past the rules something happens, to every channel alike in length.
    const Channels done = stretch(Channels{ramp(8193), drumLike(8193)}, 1.5);
    QCOMPARE(done.size(), std::size_t(2));
    QCOMPARE(done[0].size(), std::size_t(5120));
    QCOMPARE(done[1].size(), std::size_t(5120));

    // One channel taken alone is the one-channel stretch; two and three are
    // spliced where their sum matches best.
    Channel x = sine(331, 44100, 60000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += 0.2 * std::sin(0.91 * double(i)) * std::sin(double(i) / 3000.0);
    const Channels pair{x, drumLike(60000, 1)};
    const Channels three{x, drumLike(60000, 1), drumLike(60000, 2)};
    for (double ratio : {0.5, 0.94, 1.0002, 1.25, 2.0}) {
        QCOMPARE(stretch(Channels{x}, ratio), Channels{stretch(x, ratio)});
        QCOMPARE(stretch(pair, ratio), literalStretch(pair, ratio));
        QCOMPARE(stretch(three, ratio), literalStretch(three, ratio));
    }
    // A pitch shift resamples each channel, then stretches them together.
    const double down = std::pow(2.0, -2.0 / 12);
    QCOMPARE(Sound::pitchShift(pair, -2.0),
             stretch(Channels{resample(pair[0], down), resample(pair[1], down)}, 1 / down));
}

void TestResample::channelsTogetherKeepTheStereoImage_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<double>("amount");
    for (const QString kind : {"near-mono", "wide"})
        for (const double rate : {44100.0, 96000.0}) {
            const QString k = kind + QStringLiteral(" at %1 Hz, ").arg(rate);
            for (const double ratio : {0.94, 1.06, 1.25})
                QTest::newRow(qPrintable(k + "stretch " + QString::number(ratio)))
                    << kind << rate << "stretch" << ratio;
            QTest::newRow(qPrintable(k + "pitch +2")) << kind << rate << "pitch" << 2.0;
            QTest::newRow(qPrintable(k + "pitch -2")) << kind << rate << "pitch" << -2.0;
        }
}

void TestResample::channelsTogetherKeepTheStereoImage()
{
    // Every channel spliced at the same points: the side-to-mid energy stays
    // within 1 dB of the input's, the share of 50 ms windows whose
    // left/right correlation falls below 0.9 within 8 points (it moves by up
    // to 7 as frames are laid anew: ffmpeg's moves by 4). Stretched channel
    // by channel, each channel's search picks its own splices and the
    // channels drift apart: the near-mono track's side rose by 11 to 18 dB
    // and 40 to 70 points more of its windows lost their correlation; the
    // wide one's side rose by 2.4 to 7 dB, by 22 points and more. ffmpeg's
    // atempo, which also splices the channels together, keeps the image
    // within a few tenths of a dB on this material; ours must keep it about
    // as well. (For a pitch shift, ffmpeg's graph is asetrate, aresample,
    // atempo.)
    QFETCH(QString, kind);
    QFETCH(double, rate);
    QFETCH(QString, operation);
    QFETCH(double, amount);
    const Material& in = material(kind, rate);
    const Channels out = operation == "stretch" ? stretch(in.lr, amount) : Sound::pitchShift(in.lr, amount);
    QCOMPARE(out.size(), std::size_t(2));
    const double expected = operation == "stretch" ? double(in.lr[0].size()) / amount : double(in.lr[0].size());
    QVERIFY(std::abs(double(out[0].size()) - expected) < 4 * 1024 * rate / 44100);

    const StereoTracks::Image before = StereoTracks::image(in.lr, rate);
    const StereoTracks::Image after = StereoTracks::image(out, rate);

    const double f = std::pow(2.0, amount / 12);
    const QString graph = operation == "stretch"
                              ? QStringLiteral("atempo=%1").arg(amount)
                              : QStringLiteral("asetrate=%1,aresample=%2,atempo=%3").arg(rate * f).arg(rate).arg(1 / f);
    const AudioCheck::Decoded theirs = AudioCheck::decodeWithFFmpeg(in.wav, 2, graph);
    QVERIFY(theirs.ok);
    const StereoTracks::Image reference = StereoTracks::image(theirs.channels, rate);

    const QString figures = QStringLiteral("side to mid %1 dB in, %2 dB out, %3 dB from ffmpeg; low correlation "
                                           "%4 % in, %5 % out, %6 % from ffmpeg")
                                .arg(before.sideToMidDb, 0, 'f', 1)
                                .arg(after.sideToMidDb, 0, 'f', 1)
                                .arg(reference.sideToMidDb, 0, 'f', 1)
                                .arg(100 * before.lowCorrelation, 0, 'f', 1)
                                .arg(100 * after.lowCorrelation, 0, 'f', 1)
                                .arg(100 * reference.lowCorrelation, 0, 'f', 1);
    QVERIFY2(std::abs(after.sideToMidDb - before.sideToMidDb) <= 1.0, qPrintable(figures));
    QVERIFY2(std::abs(after.lowCorrelation - before.lowCorrelation) <= 0.08, qPrintable(figures));
    QVERIFY2(after.sideToMidDb <= reference.sideToMidDb + 1.0, qPrintable(figures));
    QVERIFY2(after.lowCorrelation <= reference.lowCorrelation + 0.05, qPrintable(figures));
}

VELORAN_TEST_MAIN(TestResample)
#include "tst_resample.moc"
