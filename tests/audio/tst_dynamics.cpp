// Gain to a target loudness and the look-ahead limiter: the worked examples
// (click, pass stepping), untouched inputs, and masters checked with
// libebur128.
#include "audio/Dynamics.h"
#include "support/TestMain.h"

#include "audio/AudioFileCheck.h"

#include <QtTest>

#include <cmath>
#include <limits>
#include <random>

using namespace Sound;
using AudioCheck::referenceMeter;

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double pi = 3.14159265358979323846;

// Band-limited stereo noise at a given loudness (a programme-like signal).
Channels programme(double rate, double seconds, unsigned seed)
{
    const std::size_t n = std::size_t(seconds * rate);
    Channels out(2, Channel(n));
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 0.1);
    for (Channel& c : out) {
        double y = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            y = 0.7 * y + 0.3 * normal(rng); // gentle low-pass
            const double envelope = 0.6 + 0.4 * std::sin(2.0 * pi * double(i) / (rate * 3.0));
            c[i] = y * envelope;
        }
    }
    return out;
}

void scale(Channels& channels, double dB)
{
    const double g = std::pow(10.0, dB / 20.0);
    for (Channel& c : channels)
        for (double& v : c)
            v *= g;
}

// A track at `integrated` LUFS whose true peak is `truePeak` dBTP: quiet
// programme with a few short bursts on top.
Channels peakyTrack(double rate, double integrated, double truePeak)
{
    Channels track = programme(rate, 12.0, 21);
    scale(track, integrated - measure(track, rate).integrated);
    for (std::size_t at : {std::size_t(2 * rate), std::size_t(7 * rate), std::size_t(10 * rate)})
        for (std::size_t i = 0; i < 64; ++i)
            for (Channel& c : track)
                c[at + i] += 0.5 * std::sin(2.0 * pi * 1000.0 * double(i) / rate);
    // Set the peak by scaling the bursts' part only, then re-level the whole.
    for (int round = 0; round < 4; ++round) {
        const Reading r = measure(track, rate);
        scale(track, integrated - r.integrated);
        const double over = truePeak - measure(track, rate).truePeak;
        for (std::size_t at : {std::size_t(2 * rate), std::size_t(7 * rate), std::size_t(10 * rate)})
            for (std::size_t i = 0; i < 64; ++i)
                for (Channel& c : track)
                    c[at + i] *= std::pow(10.0, over / 20.0);
    }
    return track;
}

} // namespace

class TestDynamics : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void silentOrShortTrackUntouched_data();
    void silentOrShortTrackUntouched();
    void alreadyAtTarget();
    void quietPeakyTrack();
    void loudTrackTurnedDown();
    void passStepping_data();
    void passStepping();
    void heavyBoostStaysUnderCeiling();
    void levelIsApplyWithoutReadingTheOutput_data();
    void levelIsApplyWithoutReadingTheOutput();
    void levelSamplesIsLevel_data();
    void levelSamplesIsLevel();
    void limiterClick();
    void limiterAboveSignalChangesNothing();
    void limiterHoldsThreshold();
    void limiterWithoutAudio();
    void limiterIsItsDefinition_data();
    void limiterIsItsDefinition();
    void singlePrecisionTrack();
    void inRunsAsWhole_data();
    void inRunsAsWhole();
};

void TestDynamics::silentOrShortTrackUntouched_data()
{
    QTest::addColumn<Channels>("channels");
    QTest::newRow("silence") << Channels(2, Channel(88200, 0.0));
    Channel burst(8820); // 0.2 s at full scale and beyond: shorter than a block
    for (std::size_t i = 0; i < burst.size(); ++i)
        burst[i] = 1.5 * std::sin(2.0 * pi * 440.0 * double(i) / 44100.0);
    QTest::newRow("shorter than a block") << Channels{burst, burst};
    QTest::newRow("empty") << Channels{};
}

void TestDynamics::silentOrShortTrackUntouched()
{
    QFETCH(Channels, channels);
    Channels work = channels;
    const Result r = apply(-14, -1, work, 44100);
    QCOMPARE(r.gainApplied, 0.0);
    QCOMPARE(r.limited, false);
    QCOMPARE(r.after, r.before);
    QCOMPARE(r.before.integrated, -inf);
    QCOMPARE(work, channels);
}

void TestDynamics::alreadyAtTarget()
{
    Channels track = programme(44100, 8, 3);
    scale(track, -20.0 - measure(track, 44100).integrated);
    const Reading before = measure(track, 44100);
    QVERIFY(before.truePeak < -1.0);
    Channels work = track;
    const Result r = apply(before.integrated, -1, work, 44100);
    QVERIFY(std::abs(r.gainApplied) < 1e-9);
    QVERIFY(!r.limited);
    QVERIFY(std::abs(r.after.integrated - before.integrated) < 1e-9);
    for (std::size_t i = 0; i < work[0].size(); i += 97)
        QVERIFY(std::abs(work[0][i] - track[0][i]) <= 1e-12);
}

void TestDynamics::quietPeakyTrack()
{
    const double rate = 44100;
    Channels track = peakyTrack(rate, -20.0, -3.0);
    const Reading before = measure(track, rate);
    QVERIFY2(std::abs(before.integrated + 20.0) < 0.01, qPrintable(QString::number(before.integrated)));
    QVERIFY2(std::abs(before.truePeak + 3.0) < 0.05, qPrintable(QString::number(before.truePeak)));

    const Result r = apply(-14, -1, track, rate);
    QCOMPARE(r.before, before);
    QVERIFY(std::abs(r.gainApplied - 6.0) < 0.02);
    QVERIFY(r.limited);
    QVERIFY2(r.after.truePeak <= -0.99, qPrintable(QString::number(r.after.truePeak)));
    QCOMPARE(r.after, measure(track, rate));
    // Independently: the reference meter sees the ceiling held and the
    // target reached (the limiter only touched the bursts).
    const AudioCheck::Meter ref = referenceMeter(track, rate);
    QVERIFY2(ref.truePeak <= -0.9, qPrintable(QString::number(ref.truePeak)));
    QVERIFY2(std::abs(ref.integrated + 14.0) < 0.1, qPrintable(QString::number(ref.integrated)));
}

void TestDynamics::loudTrackTurnedDown()
{
    Channels track = programme(48000, 8, 5);
    scale(track, -8.0 - measure(track, 48000).integrated);
    const Result r = apply(-16, -1, track, 48000);
    QVERIFY(std::abs(r.gainApplied + 8.0) < 1e-9);
    QVERIFY(!r.limited);
    QVERIFY(std::abs(r.after.integrated + 16.0) < 1e-6);
    QVERIFY(std::abs(referenceMeter(track, 48000).integrated + 16.0) < 0.01);
}

void TestDynamics::passStepping_data()
{
    QTest::addColumn<double>("peak");
    QTest::addColumn<int>("pass");
    QTest::addColumn<bool>("done");
    QTest::addColumn<double>("next");
    // Ceiling -1 and a threshold of -1.5 in every row.
    QTest::newRow("0.015 over: minimum step") << -0.985 << 0 << false << -1.52;
    QTest::newRow("1 dB over: 1 dB lower") << 0.0 << 1 << false << -2.5;
    QTest::newRow("within 0.01 over: done") << -0.995 << 0 << true << -1.5;
    QTest::newRow("exactly 0.01 over: done") << -1.0 + 0.01 << 2 << true << -1.5;
    QTest::newRow("under the ceiling: done") << -3.0 << 0 << true << -1.5;
    QTest::newRow("fourth pass stands") << 0.5 << 3 << true << -1.5;
}

void TestDynamics::passStepping()
{
    QFETCH(double, peak);
    QFETCH(int, pass);
    QFETCH(bool, done);
    QFETCH(double, next);
    const LimiterStep step = limiterStep(-1.5, peak, -1.0, pass);
    QCOMPARE(step.done, done);
    if (!done)
        QVERIFY(std::abs(step.nextThreshold - next) < 1e-12);
}

void TestDynamics::heavyBoostStaysUnderCeiling()
{
    // 14 dB of boost on dynamic material: one pass is rarely enough.
    Channels track = programme(44100, 10, 9);
    scale(track, -24.0 - measure(track, 44100).integrated);
    const Result r = apply(-10, -1, track, 44100);
    QVERIFY(r.limited);
    QVERIFY(std::abs(r.gainApplied - 14.0) < 1e-9);
    QVERIFY2(r.after.truePeak <= -0.99, qPrintable(QString::number(r.after.truePeak)));
    double largest = 0.0;
    for (const Channel& c : track)
        for (double v : c)
            largest = std::max(largest, std::abs(v));
    QVERIFY(largest <= std::pow(10.0, -1.0 / 20.0));
}

namespace {

// Three tracks for the levelling tables, each with the columns they fill: a
// loud one, a quiet and dynamic one, and one whose peak, brought to the
// target, lands just under -1 (the gained set is scanned and found under the
// ceiling).
struct LevelCases {
    Channels loud, dynamic, near;
    double nearTarget = 0;
};

LevelCases levelCases()
{
    QTest::addColumn<Channels>("track");
    QTest::addColumn<double>("target");
    QTest::addColumn<bool>("limited");
    LevelCases c;
    c.loud = programme(48000, 10, 5);
    scale(c.loud, -8.0 - measure(c.loud, 48000).integrated);
    c.dynamic = programme(48000, 10, 9);
    scale(c.dynamic, -24.0 - measure(c.dynamic, 48000).integrated);
    c.near = programme(48000, 10, 13);
    scale(c.near, -14.0 - measure(c.near, 48000).integrated);
    const double headroom = -1.0 - measure(c.near, 48000).truePeak;
    scale(c.near, -headroom + 0.001);
    c.nearTarget = -14.0 + headroom - 0.002;
    return c;
}

} // namespace

void TestDynamics::levelIsApplyWithoutReadingTheOutput_data()
{
    const LevelCases cases = levelCases();
    QTest::newRow("turned down") << cases.loud << -16.0 << false;
    QTest::newRow("boosted far over the ceiling") << cases.dynamic << -10.0 << true;
    QTest::newRow("peak just under the ceiling") << cases.near << cases.nearTarget << false;
    QTest::newRow("silence") << Channels(2, Channel(48000, 0.0)) << -14.0 << false;
}

void TestDynamics::levelSamplesIsLevel_data()
{
    const LevelCases cases = levelCases();
    // 12 kHz at 48 kHz, sampled 45 degrees off its crests: every sample 3 dB
    // under the true peak. Gained so that the samples stay under the ceiling
    // and the true peak does not: only the scan of the gained set finds it.
    Channel between(48000 * 8);
    for (std::size_t i = 0; i < between.size(); ++i)
        between[i] = 0.3 * std::sin(pi / 2 * double(i) + pi / 4);
    const Channels crests{between, between};
    const Reading r = measure(crests, 48000);
    QVERIFY(r.truePeak - r.samplePeak > 2.9);
    QTest::newRow("turned down") << cases.loud << -16.0 << false;
    QTest::newRow("samples bound to be over the ceiling") << cases.dynamic << -10.0 << true;
    QTest::newRow("peak just under the ceiling") << cases.near << cases.nearTarget << false;
    QTest::newRow("only the true peak over the ceiling") << crests << r.integrated + (-1.5 - r.samplePeak) << true;
    QTest::newRow("silence") << Channels(2, Channel(48000, 0.0)) << -14.0 << false;
    QTest::newRow("shorter than a block") << Channels{Channel(4800, 0.9), Channel(4800, -0.9)} << -14.0 << false;
}

// levelSamples() leaves the same single-precision samples as level(), which
// also reads the input's true peak.
void TestDynamics::levelSamplesIsLevel()
{
    QFETCH(Channels, track);
    QFETCH(double, target);
    QFETCH(bool, limited);
    FloatChannels a(track.size());
    for (std::size_t c = 0; c < track.size(); ++c)
        a[c].assign(track[c].begin(), track[c].end());
    FloatChannels b = a;
    const Result levelled = level(target, -1, a, 48000);
    QCOMPARE(levelled.limited, limited);
    levelSamples(target, -1, b, 48000);
    QCOMPARE(b, a);
}

// level() leaves the same samples and the same reading of the input, gain
// and limiting as apply(); only the reading of the output is skipped.
void TestDynamics::levelIsApplyWithoutReadingTheOutput()
{
    QFETCH(Channels, track);
    QFETCH(double, target);
    QFETCH(bool, limited);
    Channels a = track, b = track;
    const Result applied = apply(target, -1, a, 48000);
    const Result levelled = level(target, -1, b, 48000);
    QCOMPARE(applied.limited, limited);
    QVERIFY(a == b); // bit for bit
    QVERIFY(levelled.before == applied.before);
    QCOMPARE(levelled.gainApplied, applied.gainApplied);
    QCOMPARE(levelled.limited, applied.limited);
    if (std::isfinite(applied.before.integrated))
        QVERIFY(levelled.after == Reading());
    else
        QVERIFY(levelled.after == applied.after);
}

// A full-scale click in near-silence (a floor of 0.001 makes the gain
// visible), limited at -1 dB at 44.1 kHz.
void TestDynamics::limiterClick()
{
    const double rate = 44100;
    const std::size_t click = 20000;
    Channel x(40000, 0.001);
    x[click] = 1.0;
    Channels work{x};
    limit(work, -1.0, rate);
    const Channel& y = work[0];
    const double c = std::pow(10.0, -1.0 / 20.0);
    const double step = std::pow(2.0, 1.0 / 2205.0);
    const auto gain = [&](std::size_t i) { return y[i] / x[i]; };

    // Untouched until the look-ahead window (220 samples) first holds the click.
    for (std::size_t i = 0; i < click - 219; ++i)
        QCOMPARE(y[i], x[i]);
    // Down at once, 219 samples ahead of it, then within one release step.
    QCOMPARE(y[click - 219], x[click - 219] * c);
    for (std::size_t i = click - 219; i < click; ++i) {
        QVERIFY(gain(i) >= c * (1 - 1e-12));
        QVERIFY(gain(i) <= c * step * (1 + 1e-12));
    }
    // The click comes out at exactly the threshold.
    QCOMPARE(y[click], c);
    // Then the release from there (the gain at the click is the threshold
    // gain or one step above it): doubling every 2 205 samples, back at 1
    // after about 2 205 x log2(1 / c) = 366 samples.
    const double atClick = gain(click + 1) / step;
    QVERIFY(atClick >= c * (1 - 1e-12) && atClick <= c * step * (1 + 1e-12));
    std::size_t k = 1;
    for (; atClick * std::pow(2.0, double(k) / 2205.0) < 1.0 - 1e-9; ++k)
        QVERIFY(std::abs(gain(click + k) - atClick * std::pow(2.0, double(k) / 2205.0)) < 1e-9);
    QVERIFY(k >= 365 && k <= 367);
    for (std::size_t i = click + k + 1; i < x.size(); ++i)
        QCOMPARE(y[i], x[i]);
}

void TestDynamics::limiterAboveSignalChangesNothing()
{
    Channels track = programme(44100, 3, 4);
    const Channels original = track;
    limit(track, 0.0, 44100); // the programme peaks well under 0 dBFS
    QCOMPARE(track, original);
}

void TestDynamics::limiterHoldsThreshold()
{
    // The look-ahead gain on its own, before limit()'s final clamp: every
    // position comes out at most one release step above the threshold (a
    // held reduction alternates between the target and one step above it).
    Channels track = programme(48000, 4, 6);
    scale(track, 20.0); // well over the threshold for much of the time
    const double c = std::pow(10.0, -3.0 / 20.0);
    const double releaseStep = std::pow(2.0, 1.0 / std::floor(0.05 * 48000));
    const std::vector<double> gain = limiterGain(track, -3.0, 48000);
    QCOMPARE(gain.size(), track[0].size());
    int over = 0;
    double worst = 0;
    for (std::size_t i = 0; i < gain.size(); ++i) {
        const double peak = std::max(std::abs(track[0][i]), std::abs(track[1][i]));
        if (peak > c)
            ++over;
        QVERIFY(gain[i] > 0 && gain[i] <= 1.0);
        worst = std::max(worst, peak * gain[i] / c);
    }
    QVERIFY2(over > 10000, qPrintable(QString("only %1 samples over the threshold").arg(over)));
    QVERIFY2(worst <= releaseStep * (1 + 1e-12), qPrintable(QString::number(worst, 'g', 12)));
    // And it does not reduce further than the loudest sample asks for.
    const double peak = std::pow(10.0, samplePeakDB(track) / 20.0);
    QVERIFY(*std::min_element(gain.begin(), gain.end()) >= c / peak * (1 - 1e-12));

    // limit() applies exactly that gain, then clamps.
    Channels limited = track;
    limit(limited, -3.0, 48000);
    for (std::size_t ch = 0; ch < track.size(); ++ch)
        for (std::size_t i = 0; i < gain.size(); i += 7)
            QCOMPARE(limited[ch][i], std::clamp(track[ch][i] * gain[i], -c, c));
}

void TestDynamics::limiterWithoutAudio()
{
    Channels none;
    limit(none, -1, 44100);
    QVERIFY(none.empty());
    Channels empty{Channel{}, Channel{}};
    limit(empty, -1, 44100);
    QCOMPARE(empty, (Channels{Channel{}, Channel{}}));
    // A channel shorter than channel 0 is limited over its own length.
    Channels ragged{Channel(1000, 0.5), Channel(10, 0.5)};
    ragged[0][500] = 2.0;
    ragged[1][5] = 2.0;
    limit(ragged, 0.0, 44100);
    QCOMPARE(ragged[1].size(), std::size_t(10));
    QCOMPARE(ragged[0][500], 1.0);
    QCOMPARE(ragged[1][5], 1.0);
    // Very low rates still give a look-ahead and a release of one sample.
    Channels tiny{{0.0, 2.0, 0.0}};
    limit(tiny, 0.0, 10);
    QCOMPARE(tiny[0][1], 1.0);
    Channels noRate{{0.0, 2.0, 0.0}};
    limit(noRate, 0.0, std::nan(""));
    QCOMPARE(noRate[0][1], 1.0);
}

// The limiter as it is defined, one position at a time: the target gain of
// the loudest sample in the look-ahead window (cut at the end), falling at
// once and released by one step per sample, then the gain and the clamp.
std::vector<double> definedGain(const Channels& channels, double c, double rate)
{
    const auto L = std::int64_t(0.005 * rate);
    const double step = std::pow(2.0, -1.0 / std::floor(0.05 * rate));
    const auto n = std::int64_t(channels[0].size());
    std::vector<double> gain(static_cast<std::size_t>(n));
    double previous = 1.0;
    for (std::int64_t i = 0; i < n; ++i) {
        double m = 0.0;
        for (const Channel& channel : channels)
            for (std::int64_t j = i; j < std::min(n, i + L); ++j)
                m = std::max(m, std::abs(channel[std::size_t(j)]));
        const double g = m > c ? c / m : 1.0;
        const double s = previous == 1.0 ? std::min(g, 1.0) : (g < previous ? g : std::min(previous / step, 1.0));
        gain[std::size_t(i)] = previous = s;
    }
    return gain;
}

void TestDynamics::limiterIsItsDefinition_data()
{
    QTest::addColumn<double>("boost");   // dB over the programme
    QTest::addColumn<double>("ceiling"); // dB
    QTest::addColumn<int>("clicks");     // single samples a little over the ceiling
    // Rare overs: long stretches at full gain between them, skipped whole;
    // overs by a hair: targets within a release step of 1, where the gain
    // comes back to 1 while the target is still below it (those samples are
    // clamped); overs most of the time: the gain hardly ever reaches 1.
    QTest::newRow("rare overs") << 6.0 << -1.0 << 0;
    QTest::newRow("clicks a hair over") << 0.0 << -6.0 << 40;
    QTest::newRow("over most of the time") << 20.0 << -3.0 << 0;
    QTest::newRow("under throughout") << 0.0 << 0.0 << 0;
}

void TestDynamics::limiterIsItsDefinition()
{
    QFETCH(double, boost);
    QFETCH(double, ceiling);
    QFETCH(int, clicks);
    const double rate = 44100;
    Channels track = programme(rate, 1.5, 9);
    scale(track, boost);
    const double c = std::pow(10.0, ceiling / 20.0);
    std::mt19937 rng(3);
    for (int k = 0; k < clicks; ++k) {
        const auto at = std::size_t(rng() % track[0].size());
        track[k % 2][at] = (k % 3 ? 1.0 : -1.0) * c * (1.0 + 1e-4 * double(k % 5 + 1));
    }
    const std::vector<double> defined = definedGain(track, c, rate);
    QCOMPARE(limiterGain(track, ceiling, rate), defined);

    Channels limited = track;
    limit(limited, ceiling, rate);
    FloatChannels single(2);
    for (std::size_t ch = 0; ch < 2; ++ch)
        single[ch].assign(track[ch].begin(), track[ch].end());
    FloatChannels singleLimited = single;
    limit(singleLimited, ceiling, rate);
    for (std::size_t ch = 0; ch < 2; ++ch)
        for (std::size_t i = 0; i < defined.size(); ++i) {
            QCOMPARE(limited[ch][i], std::clamp(track[ch][i] * defined[i], -c, c));
            QCOMPARE(singleLimited[ch][i], float(std::clamp(double(single[ch][i]) * defined[i], -c, c)));
        }
}

VELORAN_TEST_MAIN(TestDynamics)
void TestDynamics::singlePrecisionTrack()
{
    // A master holds its track in floats: the same decisions as for the same
    // samples held in doubles (reading before, gain, limiting), an output
    // that differs only by the rounding to float, and the ceiling held.
    const Channels source = peakyTrack(44100, -20, -4); // brought to -14 it needs the limiter
    FloatChannels single(source.size());
    Channels wide(source.size());
    for (std::size_t c = 0; c < source.size(); ++c) {
        single[c].assign(source[c].begin(), source[c].end());
        wide[c].assign(single[c].begin(), single[c].end());
    }
    const Result expected = apply(-14, -1, wide, 44100);
    const Result r = apply(-14, -1, single, 44100);
    QVERIFY(expected.limited);
    QCOMPARE(r.before, expected.before);
    QCOMPARE(r.gainApplied, expected.gainApplied);
    QCOMPARE(r.limited, expected.limited);
    QVERIFY(std::abs(r.after.integrated - expected.after.integrated) < 1e-4);
    QVERIFY(std::abs(r.after.truePeak - expected.after.truePeak) < 1e-4);
    QVERIFY(r.after.truePeak <= -1.0 + 0.01);
    double worst = 0.0;
    for (std::size_t c = 0; c < wide.size(); ++c)
        for (std::size_t i = 0; i < wide[c].size(); ++i)
            worst = std::max(worst, std::abs(double(single[c][i]) - wide[c][i]));
    QVERIFY2(worst < 1e-6, qPrintable(QString::number(worst)));
    // level() makes the same samples without reading them back.
    FloatChannels again(source.size());
    for (std::size_t c = 0; c < source.size(); ++c)
        again[c].assign(source[c].begin(), source[c].end());
    const Result quick = level(-14, -1, again, 44100);
    QCOMPARE(again, single);
    QCOMPARE(quick.before, r.before);
    QCOMPARE(quick.after, Reading());
}

namespace {

// `channels` channels of programme with loud bursts (over -1 dBTP once
// brought to -14 LUFS), in floats.
FloatChannels burstyFloats(double rate, int channels, double seconds)
{
    FloatChannels out;
    for (int c = 0; c < channels; ++c) {
        Channels pair = programme(rate, seconds, 40u + unsigned(c));
        Channel& x = pair[std::size_t(c % 2)];
        for (double at = 0.3; at + 0.01 < seconds; at += 0.77)
            for (std::size_t i = 0; i < std::size_t(0.004 * rate); ++i)
                x[std::size_t(at * rate) + i] += 0.9 * std::sin(2.0 * pi * 300.0 * double(i) / rate);
        out.emplace_back(x.begin(), x.end());
    }
    return out;
}

// Hands the set on in runs of `run` frames: `take(planes, frames)`.
template <typename Take>
void inRuns(const FloatChannels& set, std::size_t run, Take&& take)
{
    std::vector<const float*> planes(set.size());
    for (std::size_t at = 0; at < set[0].size(); at += run) {
        for (std::size_t c = 0; c < set.size(); ++c)
            planes[c] = set[c].data() + at;
        take(planes.data(), std::min(run, set[0].size() - at));
    }
}

} // namespace

void TestDynamics::inRunsAsWhole_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("run");
    QTest::newRow("44.1 kHz stereo, runs of 1000") << 44100.0 << 2 << 1000;
    QTest::newRow("44.1 kHz stereo, runs of 65536") << 44100.0 << 2 << 65536;
    QTest::newRow("48 kHz mono, runs of 16383") << 48000.0 << 1 << 16383;
    QTest::newRow("96 kHz stereo, runs of 100003") << 96000.0 << 2 << 100003;
    QTest::newRow("44.1 kHz 5.1, runs of 4410") << 44100.0 << 6 << 4410;
    QTest::newRow("22.05 kHz 3 channels, runs of 131072") << 22050.0 << 3 << 131072;
}

void TestDynamics::inRunsAsWhole()
{
    // A master streams its track from disk: the meter and the limiter fed in
    // runs of any size give the very values of the calls on the whole track.
    QFETCH(double, rate);
    QFETCH(int, channels);
    QFETCH(int, run);
    const FloatChannels source = burstyFloats(rate, channels, 9.3);

    LoudnessMeter meter(channels, rate);
    inRuns(source, std::size_t(run), [&](const float* const* p, std::size_t n) { meter.add(p, n); });
    const Reading whole = measure(source, rate);
    QVERIFY(std::isfinite(whole.integrated) && whole.range > 0.0);
    QCOMPARE(meter.reading(), whole);

    // The same gain as a master would give, then one limiter pass.
    FloatChannels gained = source;
    const double gain = std::pow(10.0, (-14.0 - whole.integrated) / 20.0);
    for (FloatChannel& c : gained)
        for (float& x : c)
            x = float(x * gain);
    FloatChannels limited = gained;
    limit(limited, -1.0, rate);
    QVERIFY(limited != gained); // the limiter had work to do

    LimiterStream limiter(channels, -1.0, rate);
    FloatChannels streamed(source.size());
    const LimiterStream::Emit keep = [&](const float* const* p, std::size_t n) {
        for (std::size_t c = 0; c < streamed.size(); ++c)
            streamed[c].insert(streamed[c].end(), p[c], p[c] + n);
    };
    inRuns(gained, std::size_t(run), [&](const float* const* p, std::size_t n) { limiter.add(p, n, keep); });
    limiter.finish(keep);
    QVERIFY(streamed == limited);

    // Known true peak and loudness alone, as a master reads its output.
    LoudnessMeter after(channels, rate, LoudnessMeter::loudness);
    inRuns(limited, std::size_t(run), [&](const float* const* p, std::size_t n) { after.add(p, n); });
    const double peak = peakDB(limited, rate);
    QCOMPARE(after.reading(peak), measure(limited, rate, peak));
    LoudnessMeter peaks(channels, rate, LoudnessMeter::truePeak);
    inRuns(limited, std::size_t(run), [&](const float* const* p, std::size_t n) { peaks.add(p, n); });
    QCOMPARE(peaks.peakDB(), peak);
}

#include "tst_dynamics.moc"
