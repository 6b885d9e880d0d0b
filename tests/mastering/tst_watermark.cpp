// The voice tag's signal work: where copies go, how they are mixed in, and
// how a decoded tag is readied for a track.
#include "audio/Loudness.h"
#include "mastering/Watermark.h"
#include "support/TestMain.h"

#include "audio/AudioFileCheck.h"

#include <QtTest>

#include <cmath>
#include <limits>
#include <random>

using namespace Master;
using namespace Sound;

// Lets Placement travel in a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(Master::Placement)

namespace {

const double pi = 3.14159265358979323846;

// Deterministic test audio: Gaussian noise of standard deviation 0.2 whose envelope swings between
// 0 and 1 four times a second, and the same seed always gives the same samples.
Channel voice(double rate, double seconds, unsigned seed)
{
    // Noise bursts shaped like syllables: enough for a finite loudness.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 0.2);
    // The length truncates rate times seconds, so one second at 44100 gives 44100 frames.
    Channel out(std::size_t(rate * seconds));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = normal(rng) * (0.5 + 0.5 * std::sin(2.0 * pi * 4.0 * double(i) / rate));
    return out;
}

} // namespace

class TestWatermark : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void hits_data();
    void hits();
    void scatteredStaysNearItsPositions();
    void placementEquality();
    void stampPartOfACopy();
    void stampRamps();
    void stampInBlocksEqualsStampAtOnce();
    void stampChannels();
    void stampNothing();
    void prepareResamples();
    void prepareMatchesChannels();
    void prepareSetsLevel();
    void prepareLeavesSilentTagUnscaled();
};

void TestWatermark::hits_data()
{
    QTest::addColumn<Placement>("placement");
    QTest::addColumn<qint64>("track");
    QTest::addColumn<qint64>("tag");
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<QList<qint64>>("expected");

    // A 3-minute track at 44.1 kHz with a 2-second tag.
    const qint64 T = 7938000, G = 88200;
    // T is 180 s and G 2 s at 44.1 kHz; copies fall at 60 s and 120 s (2646000, 5292000) but not
    // at 180 s, since a copy must start by T - G = 7849800.
    QTest::newRow("every 60 s") << Placement::everySeconds(60) << T << G << quint64(0)
                                << QList<qint64>{2646000, 5292000};
    // One second in (44100), and one second before the last frame a copy can start on: 7938000 -
    // 88200 - 44100 = 7805700.
    QTest::newRow("start and end") << Placement::startAndEnd() << T << G << quint64(0)
                                   << QList<qint64>{44100, 7805700};
    // The free span T - G = 7849800 is cut into five equal parts, giving 1569960 and its
    // multiples.
    QTest::newRow("4 times across") << Placement::timesAcross(4) << T << G << quint64(0)
                                    << QList<qint64>{1569960, 3139920, 4709880, 6279840};
    // Positions of the 64-bit generator, worked out independently with
    // arbitrary-precision integers.
    QTest::newRow("scattered 60, seed 12345") << Placement::scattered(60) << T << G << quint64(12345)
                                              << QList<qint64>{2273526, 5904216};
    QTest::newRow("scattered 30, seed 0") << Placement::scattered(30) << T << G << quint64(0)
                                          << QList<qint64>{1006829, 2729605, 3890586, 5199623, 6663310};
    QTest::newRow("scattered 60, seed 2^63 + 5") << Placement::scattered(60) << T << G
                                                 << quint64(9223372036854775813ULL)
                                                 << QList<qint64>{2868648, 5007032};
    // Back to back, the first one tag-length in.
    QTest::newRow("every 0 s") << Placement::everySeconds(0) << qint64(1000) << qint64(100) << quint64(0)
                               << QList<qint64>{100, 200, 300, 400, 500, 600, 700, 800, 900};
    // Three copies in a span of only three free frames come out as the one position 1.
    QTest::newRow("few frames free") << Placement::timesAcross(3) << qint64(103) << qint64(100) << quint64(0)
                                     << QList<qint64>{1};
    // With no room for the one-second margins, start and end become one copy in the middle of the
    // 900 free frames, at 450.
    QTest::newRow("short track, start and end") << Placement::startAndEnd() << qint64(1000) << qint64(100)
                                                << quint64(0) << QList<qint64>{450};
    // With one free frame, the two copies take its two ends, 0 and 1, with no margin.
    QTest::newRow("start and end, tiny span") << Placement::startAndEnd() << qint64(101) << qint64(100)
                                              << quint64(0) << QList<qint64>{0, 1};
    // A tag filling the track, an empty tag, zero copies and a scatter interval longer than the
    // 180 s track each give no positions.
    QTest::newRow("tag as long as the track") << Placement::everySeconds(1) << qint64(100) << qint64(100)
                                              << quint64(0) << QList<qint64>{};
    QTest::newRow("empty tag") << Placement::startAndEnd() << qint64(1000) << qint64(0) << quint64(0)
                               << QList<qint64>{};
    QTest::newRow("0 times across") << Placement::timesAcross(0) << T << G << quint64(0) << QList<qint64>{};
    QTest::newRow("scattered, track under one interval") << Placement::scattered(300) << T << G << quint64(1)
                                                         << QList<qint64>{};
}

void TestWatermark::hits()
{
    QFETCH(Placement, placement);
    QFETCH(qint64, track);
    QFETCH(qint64, tag);
    QFETCH(quint64, seed);
    QFETCH(QList<qint64>, expected);
    const TagHits hits = tagHits(placement, track, tag, 44100, seed);
    QCOMPARE(QList<qint64>(hits.begin(), hits.end()), expected);
    // A rate that is no number gives intervals of one tag length and no
    // one-second margin, and never undefined arithmetic.
    for (double rate : {std::nan(""), -1.0, std::numeric_limits<double>::infinity()})
        for (std::int64_t hit : tagHits(placement, track, tag, rate, seed))
            QVERIFY(hit >= 0 && hit <= track - tag);
}

void TestWatermark::scatteredStaysNearItsPositions()
{
    const std::int64_t T = 13230000, G = 66150; // 5 minutes, 1.5 s tag
    // The nominal interval in frames: 20 s at 44.1 kHz is 882000.
    const std::int64_t interval = 20 * 44100;
    QSet<QList<qint64>> distinct;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        const TagHits hits = tagHits(Placement::scattered(20), T, G, 44100, seed);
        // The same seed must give the same positions.
        QCOMPARE(hits, tagHits(Placement::scattered(20), T, G, 44100, seed));
        // One copy per whole interval in the free span: (13230000 - 66150) / 882000 is about 14.9,
        // so 14.
        QCOMPARE(int(hits.size()), int((T - G) / interval));
        QVERIFY(std::is_sorted(hits.begin(), hits.end()));
        for (std::size_t k = 0; k < hits.size(); ++k) {
            const std::int64_t nominal = std::int64_t(k + 1) * interval;
            // Each copy may stray at most 30% of an interval, 264600 frames or 6 s, from its
            // nominal place k + 1 intervals in.
            QVERIFY(std::abs(hits[k] - nominal) <= interval * 3 / 10);
            QVERIFY(hits[k] >= 0 && hits[k] <= T - G);
        }
        distinct.insert(QList<qint64>(hits.begin(), hits.end()));
    }
    // More than 30 distinct lists from 40 seeds shows that the seed really moves the copies.
    QVERIFY(distinct.size() > 30);
}

void TestWatermark::placementEquality()
{
    QCOMPARE(Placement::everySeconds(60), Placement::everySeconds(60));
    QVERIFY(Placement::everySeconds(60) != Placement::everySeconds(45));
    QVERIFY(Placement::everySeconds(60) != Placement::scattered(60));
    QVERIFY(Placement::timesAcross(4) != Placement::everySeconds(4));
    // startAndEnd carries 7 as its second field, and a default Placement equals every 60 s.
    QCOMPARE(Placement::startAndEnd(), (Placement{Placement::Kind::startAndEnd, 7}));
    QCOMPARE(Placement(), Placement::everySeconds(60));
}

// A 5-second buffer from frame 200 000, a copy at 190 000 of a 20 000-frame
// tag: only tag frames 10 000 to 19 999 land, at buffer positions 0 to 9 999.
void TestWatermark::stampPartOfACopy()
{
    Channels buffer{Channel(220500, 0.0)};
    const Channels tag{Channel(20000, 1.0)};
    stamp(buffer, tag, {190000}, 200000);
    for (std::size_t k = 0; k < 10000; ++k) {
        const double j = double(k + 10000);
        // The ramp rises and falls over 220 frames at each end of the copy and is 0 on its first
        // and last frame: tag frame 19999 gives 0, and frame 19000 gives 999/220, capped at 1.
        const double ramp = std::min(std::min(19999.0 - j, j) / 220.0, 1.0);
        QCOMPARE(buffer[0][k], ramp);
    }
    QCOMPARE(buffer[0][9999], 0.0);  // the copy's last frame adds nothing
    QCOMPARE(buffer[0][9000], 1.0);
    for (std::size_t k = 10000; k < buffer[0].size(); ++k)
        QCOMPARE(buffer[0][k], 0.0);
}

void TestWatermark::stampRamps()
{
    // The tag is added onto what the buffer already holds, 0.25, not written over it.
    Channels buffer{Channel(3000, 0.25)};
    const Channels tag{Channel(1000, 0.5)};
    stamp(buffer, tag, {1000}, 0);
    const Channel& b = buffer[0];
    QCOMPARE(b[999], 0.25);
    QCOMPARE(b[1000], 0.25); // first frame: ramp 0
    QCOMPARE(b[1001], 0.25 + 0.5 / 220.0);
    QCOMPARE(b[1110], 0.25 + 0.5 * 110.0 / 220.0);
    QCOMPARE(b[1220], 0.75);
    QCOMPARE(b[1779], 0.75);
    // Frame 1780 is tag frame 780, which is 219 frames before the copy's last, so its ramp is
    // 219/220.
    QCOMPARE(b[1780], 0.25 + 0.5 * 219.0 / 220.0);
    QCOMPARE(b[1999], 0.25); // last frame: ramp 0
    QCOMPARE(b[2000], 0.25);
}

void TestWatermark::stampInBlocksEqualsStampAtOnce()
{
    const Channels tag{voice(44100, 0.5, 1), voice(44100, 0.5, 2)};
    const std::int64_t frames = 441000;
    // Back-to-back half-second copies over 10 s, so many copies straddle the block edges chosen
    // below.
    const TagHits hits = tagHits(Placement::everySeconds(0), frames, std::int64_t(tag[0].size()), 44100, 0);
    QVERIFY(hits.size() > 10);
    Channels whole(2, Channel(std::size_t(frames), 0.1));
    stamp(whole, tag, hits, 0);

    Channels joined(2);
    // A fixed seed keeps the block lengths, between 1000 and 30999 frames, the same on every run.
    std::mt19937 rng(5);
    for (std::int64_t start = 0; start < frames;) {
        const std::int64_t length = std::min<std::int64_t>(frames - start, 1000 + rng() % 30000);
        Channels block(2, Channel(std::size_t(length), 0.1));
        // Each block is stamped with its own start frame, so it takes only the parts of copies
        // that fall inside it.
        stamp(block, tag, hits, start);
        for (int c = 0; c < 2; ++c)
            joined[std::size_t(c)].insert(joined[std::size_t(c)].end(), block[std::size_t(c)].begin(),
                                          block[std::size_t(c)].end());
        start += length;
    }
    // Exact equality: stamping in pieces must give the very same samples as stamping the whole
    // buffer at once.
    QCOMPARE(joined, whole);
}

void TestWatermark::stampChannels()
{
    // A mono tag reaches every channel of a stereo buffer.
    Channels stereo(2, Channel(2000, 0.0));
    stamp(stereo, {Channel(1000, 1.0)}, {500}, 0);
    QCOMPARE(stereo[0], stereo[1]);
    QCOMPARE(stereo[0][1000], 1.0);
    // Three buffer channels over a stereo tag: channel 2 takes tag channel 0.
    Channels three(3, Channel(2000, 0.0));
    // Buffer channels take the tag's channels in turn, wrapping round.
    stamp(three, {Channel(1000, 1.0), Channel(1000, -1.0)}, {500}, 0);
    QCOMPARE(three[0][1000], 1.0);
    QCOMPARE(three[1][1000], -1.0);
    QCOMPARE(three[2][1000], 1.0);
}

void TestWatermark::stampNothing()
{
    const Channels original(2, Channel(1000, 0.3));
    Channels buffer = original;
    // None of these calls touch the buffer: no tag channels, an empty tag channel, no positions,
    // copies starting after the 1000-frame buffer, and a copy at 10 that ends at 110, before the
    // buffer's start at 500.
    stamp(buffer, {}, {10}, 0);
    stamp(buffer, {Channel{}}, {10}, 0);
    stamp(buffer, {Channel(100, 1.0)}, {}, 0);
    stamp(buffer, {Channel(100, 1.0)}, {2000, 5000}, 0); // copies after the buffer
    stamp(buffer, {Channel(100, 1.0)}, {10}, 500);        // a copy before it
    QCOMPARE(buffer, original);
    Channels none;
    // An empty buffer stays empty rather than being given channels.
    stamp(none, {Channel(100, 1.0)}, {10}, 0);
    QVERIFY(none.empty());
}

void TestWatermark::prepareResamples()
{
    const Channel oneSecond = voice(48000, 1.0, 3);
    // The tag, its rate, the track's rate, the channel count, then two dB figures; going from
    // 48000 to 44100 turns one second into about 44100 frames.
    const Channels at44 = prepareTag({oneSecond}, 48000, 44100, 1, -18, -14);
    QVERIFY(std::abs(double(at44[0].size()) - 44100.0) <= 1.0);
    // Within half a hertz: not resampled.
    const Channels close = prepareTag({oneSecond}, 44100.3, 44100, 1, -18, -14);
    QCOMPARE(close[0].size(), oneSecond.size());
}

void TestWatermark::prepareMatchesChannels()
{
    const Channel a = voice(44100, 1.0, 4), b = voice(44100, 1.0, 5), c = voice(44100, 1.0, 6);
    const double nan = std::nan("");
    // No finite reference: the tag comes back unscaled, so the channels show.
    QCOMPARE(prepareTag({a}, 44100, 44100, 2, -18, nan), (Channels{a, a}));
    QCOMPARE(prepareTag({a, b}, 44100, 44100, 1, -18, nan), (Channels{a}));
    QCOMPARE(prepareTag({a, b, c}, 44100, 44100, 2, -18, nan), (Channels{a, b}));
    QCOMPARE(prepareTag({a, b}, 44100, 44100, 3, -18, nan), (Channels{a, b, a}));
    // Fewer channels keep the first ones, more repeat the tag's channels in turn (a, b, a), and a
    // request for 0 still yields one channel.
    QCOMPARE(prepareTag({a, b}, 44100, 44100, 0, -18, nan), (Channels{a}));
}

void TestWatermark::prepareSetsLevel()
{
    const Channels tag{voice(48000, 2.0, 7), voice(48000, 2.0, 8)};
    // With -18 and -14 the tag lands at -32 LUFS, their sum: 18 dB under a -14 reference.
    const Channels ready = prepareTag(tag, 48000, 44100, 2, -18, -14);
    QCOMPARE(ready.size(), std::size_t(2));
    // Checked to 1e-9 with the program's own meter and to 0.01 with an independent reference
    // meter.
    QVERIFY(std::abs(measure(ready, 44100).integrated - (-32.0)) < 1e-9);
    QVERIFY(std::abs(AudioCheck::referenceMeter(ready, 44100).integrated - (-32.0)) < 0.01);
}

void TestWatermark::prepareLeavesSilentTagUnscaled()
{
    const Channels silent{Channel(44100, 0.0)};
    // A silent tag has no finite loudness to scale from, so it comes back as it was.
    QCOMPARE(prepareTag(silent, 44100, 44100, 1, -18, -14), silent);
    // Shorter than one 400 ms block: no loudness, no scaling.
    const Channels blip{Channel(1000, 0.5)};
    // 1000 frames is well under the 17640 frames of one 400 ms block at 44.1 kHz.
    QCOMPARE(prepareTag(blip, 44100, 44100, 1, -18, -14), blip);
}

VELORAN_TEST_MAIN(TestWatermark)
#include "tst_watermark.moc"
