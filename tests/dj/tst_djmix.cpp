// The mix renderer and its tools on audio made here: the bass-swap filters
// and edge fades, trimming a set, the cue sheet's lines, the streaming writer
// in all five formats (checked with ffprobe and the ffmpeg command line), and
// whole renders of short click-and-tone tracks with known beat grids: where
// every blend lands and how many frames come out, the blend's ends, the bass
// swap, tempo limits, rate changes, the voice tag, and stops and failures that
// must leave a previous mix as it was; a mix of near-mono drum tracks
// whose stereo image must survive the tempo match; and folders and links
// that would put the mix in the place of one of its own tracks.
#include "support/BindMount.h"
#include "support/ClickTracks.h"
#include "support/FolderSyncFault.h"
#include "support/LongWav.h"
#include "support/Spectrum.h"
#include "support/StereoTracks.h"
#include "support/TestMain.h"

#include "audio/AudioFileCheck.h"

#include "dj/Analyse.h"
#include "dj/Cue.h"
#include "dj/Filters.h"
#include "dj/Render.h"
#include "platform/MediaDecoder.h"
#include "dj/SetOrder.h"
#include "dj/Writer.h"
#include "audio/AudioFile.h"
#include "mastering/Master.h"
#include "audio/Resample.h"
#include "mastering/Watermark.h"
#include "platform/NoReplace.h"
#include "platform/SafeWrite.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <thread>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <tuple>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(Sound::Format)
Q_DECLARE_METATYPE(DJ::MixSettings)

using AudioCheck::decodeWithFFmpeg;
using AudioCheck::probe;
using AudioCheck::run;

namespace {

constexpr double pi = std::numbers::pi;
constexpr double rate = 44100;
// One step of 24-bit audio, and room for two roundings.
constexpr double quantum = 2.5 / 8388608.0;

struct Beats {
    double bpm = 120;
    double phase = 0;
    int downbeat = 0;
    double cueIn = 0;
};

// A tone with a click on every beat of the grid, the bar's first beat louder.
Sound::Channels toneTrack(double seconds, double fileRate, const Beats& beats, double tone = 220,
                           double level = 0.3)
{
    const auto n = std::size_t(seconds * fileRate);
    Sound::Channels ch(2, Sound::Channel(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / fileRate;
        ch[0][i] = level * std::sin(2 * pi * tone * t);
        ch[1][i] = level * std::sin(2 * pi * tone * 1.5 * t);
    }
    const double beat = 60.0 / beats.bpm;
    for (int k = 0;; ++k) {
        const double at = beats.phase + k * beat;
        const auto start = std::size_t(at * fileRate);
        if (start >= n)
            break;
        const double gain = (k - beats.downbeat) % 4 == 0 ? 0.4 : 0.15;
        for (std::size_t i = 0; i < std::size_t(0.01 * fileRate) && start + i < n; ++i)
            for (auto& c : ch)
                c[start + i] += gain * std::exp(-double(i) / (0.002 * fileRate));
    }
    return ch;
}

DJ::Analysis writeTrack(const QString& path, const QString& title, double seconds, const Beats& beats,
                        double fileRate = rate, double tone = 220, double level = 0.3)
{
    Sound::write(toneTrack(seconds, fileRate, beats, tone, level), fileRate, Sound::Format::wav, path);
    const DJ::Grid grid{beats.bpm, beats.phase, beats.downbeat, beats.cueIn};
    return DJ::Analysis(QUrl::fromLocalFile(path), title, beats.bpm, DJ::Key{0, true}, 0.5, seconds, grid);
}

// Every option that changes samples switched off; rows switch on what they test.
DJ::MixSettings plain()
{
    DJ::MixSettings s;
    s.crossfade = 4;
    s.matchTempo = false;
    s.filterSweep = false;
    s.levelMatch = false;
    s.fadeEdges = false;
    s.beatMatch = false;
    return s;
}

QStringList folderEntries(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The level of a `frequency` Hz component in frames [from, from + length) of a channel.
double toneLevel(const std::vector<double>& x, std::size_t from, std::size_t length, double frequency)
{
    double re = 0, im = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const double w = 2 * pi * frequency * double(i) / rate;
        re += x[from + i] * std::cos(w);
        im += x[from + i] * std::sin(w);
    }
    return 2 * std::hypot(re, im) / double(length);
}

// A stereo click track of `seconds` at `bpm`, its clicks on one side only
// (0: left, 1: right) from 0.5 s on, over the pad on both, with the grid
// that puts its first bar on the first click.
DJ::Analysis writeClickTrack(const QString& path, const QString& title, double seconds, double bpm, int side)
{
    std::vector<double> beats;
    Sound::Channels ch{ClickTracks::pad(seconds, rate), ClickTracks::pad(seconds, rate)};
    ClickTracks::addClicks(ch[std::size_t(side)], rate, bpm, 0.5, beats);
    Sound::write(ch, rate, Sound::Format::wav, path);
    const DJ::Grid grid{bpm, 0.5, 0, 0.0};
    return DJ::Analysis(QUrl::fromLocalFile(path), title, bpm, DJ::Key{0, true}, 0.5, seconds, grid);
}

// A drum track (kick, snare, hats, bass and chords, the same on both sides)
// of `seconds` at `bpm`, with a marker on every beat played on one side only
// (0: left, 1: right): a 15 ms burst of `markerHz`. In the side signal (left
// less right) the drums cancel and the markers stand alone, so each track's
// beats can be timed inside a mix. Written in `format` and analysed.
DJ::Analysis writeMarkedDrumTrack(const QString& path, Sound::Format format, double bpm, double fileRate,
                                  DrumTracks::Pattern pattern, int side, double markerHz, unsigned seed,
                                  double seconds = 270)
{
    DrumTracks::Song song;
    song.bpm = bpm;
    song.rate = fileRate;
    song.seconds = seconds;
    song.pattern = pattern;
    song.key = {9, true};
    song.seed = seed;
    const DrumTracks::Track track = DrumTracks::make(song);
    Sound::Channels ch{track.samples, track.samples};
    Sound::Channel& marked = ch[std::size_t(side)];
    const auto length = std::size_t(0.015 * fileRate);
    for (double at : track.beats) {
        const auto start = std::size_t(std::llround(at * fileRate));
        for (std::size_t i = 0; i < length && start + i < marked.size(); ++i)
            marked[start + i] += 0.3 * std::exp(-double(i) / (0.004 * fileRate))
                                 * std::sin(2 * pi * markerHz * double(i) / fileRate);
    }
    Sound::write(ch, fileRate, format, path);
    return DJ::analyse(QUrl::fromLocalFile(path));
}

// Where the marker of `hz` starts near `expected` (seconds) in a side signal:
// the signal brought down from `hz` and averaged over a millisecond (which
// leaves out a marker 1 kHz away), the first point within 40 ms of
// `expected` where that reaches half its largest value there.
double markerAt(const std::vector<double>& side, double hz, double expected)
{
    const auto width = std::int64_t(std::llround(rate / 1000));
    const auto centre = std::int64_t(std::llround(expected * rate));
    const std::int64_t lo = std::max<std::int64_t>(centre - std::int64_t(0.04 * rate), width);
    const std::int64_t hi = std::min<std::int64_t>(centre + std::int64_t(0.04 * rate), std::int64_t(side.size()));
    std::vector<double> level;
    for (std::int64_t n = lo; n < hi; ++n) {
        double re = 0, im = 0;
        for (std::int64_t j = n - width + 1; j <= n; ++j) {
            const double w = 2 * pi * hz * double(j) / rate;
            re += side[std::size_t(j)] * std::cos(w);
            im -= side[std::size_t(j)] * std::sin(w);
        }
        level.push_back(std::hypot(re, im));
    }
    if (level.empty())
        return -1;
    const double peak = *std::max_element(level.begin(), level.end());
    for (std::size_t i = 0; i < level.size(); ++i)
        if (level[i] >= 0.5 * peak)
            return (double(lo + std::int64_t(i)) - 0.5 * double(width)) / rate;
    return -1;
}

// The mix as the whole-channel toolkit calls make it: every track read whole
// and changed whole (rate, tempo, level, key nudge, cut), then laid down as
// the renderer lays tracks down. The renderer works in runs and holds its
// tracks in single precision; its samples must still be these. `starts`
// gets each blend's first frame.
Sound::Channels wholeTrackMix(const std::vector<DJ::Analysis>& set, const DJ::MixSettings& s,
                               std::vector<std::int64_t>& starts)
{
    const double target = DJ::medianBPM(set);
    const std::int64_t bar = DJ::barFrames(target);
    const std::int64_t blend = DJ::blendFrames(s.crossfade, target, s.beatMatch);
    const auto toBars = [&](std::int64_t f) { return s.beatMatch && bar >= 2 ? DJ::wholeBarFrames(f, target) : f; };
    Sound::Channels mix(2), held;
    std::optional<DJ::Key> previous;
    DJ::Pole outgoing[2], incoming[2];
    const auto put = [&](const Sound::Channels& from, std::int64_t a, std::int64_t b) {
        for (std::size_t c = 0; c < 2; ++c)
            mix[c].insert(mix[c].end(), from[c].begin() + a, from[c].begin() + b);
    };
    for (const DJ::Analysis& track : set) {
        Sound::Audio audio = Sound::read(track.url.toLocalFile());
        Sound::Channels ch{audio.channels[0], audio.channels[audio.channels.size() > 1 ? 1 : 0]};
        for (auto& c : ch)
            if (std::abs(audio.rate - rate) > 0.5)
                c = Sound::resample(c, audio.rate / rate);
        const double aligned = DJ::alignOctave(track.bpm, target);
        const double ratio = std::clamp(target / aligned, 1 - s.maxStretch, 1 + s.maxStretch);
        double late = 0;
        if (std::abs(ratio - 1) > 0.0001)
            ch = Sound::stretch(ch, ratio, nullptr, {track.grid.phase * rate, track.grid.beatSeconds() * rate},
                                &late);
        const auto even = [&] {
            const std::size_t n = std::min(ch[0].size(), ch[1].size());
            for (auto& c : ch)
                c.resize(n);
        };
        even();
        Sound::level(s.levelTarget, -1.0, ch, rate);
        if (previous)
            if (const auto shift = DJ::nudge(track.key, *previous, s.keyNudge); shift && *shift != 0) {
                ch = Sound::pitchShift(ch, *shift);
                even();
            }
        const auto cut = std::int64_t(track.grid.firstBar() / ratio * rate);
        std::int64_t begin = 0;
        if (std::abs(ratio * aligned - target) < 0.005 * target && cut >= 1
            && std::int64_t(ch[0].size()) > cut + 2 * bar)
            begin = cut;
        // Back onto the grid where the stretch held the beats late or early,
        // the length kept.
        if (const auto shift = std::int64_t(std::round(late)); shift > 0 && begin + shift < std::int64_t(ch[0].size())) {
            begin += shift;
            for (auto& c : ch)
                c.resize(c.size() + std::size_t(shift), 0.0);
        } else if (shift < 0) {
            const std::int64_t early = std::min(begin, -shift);
            begin -= early;
            for (auto& c : ch)
                c.resize(c.size() - std::size_t(early));
        }
        for (auto& c : ch)
            c.erase(c.begin(), c.begin() + begin);
        const auto n = std::int64_t(ch[0].size());
        const std::int64_t bodyEnd = toBars(std::max<std::int64_t>(n - blend, 0));
        if (!previous) {
            DJ::fadeIn(ch, 2.0, rate);
            put(ch, 0, bodyEnd);
            held = {{ch[0].begin() + bodyEnd, ch[0].end()}, {ch[1].begin() + bodyEnd, ch[1].end()}};
        } else {
            const std::int64_t L = toBars(std::min({n / 3, blend, std::int64_t(held[0].size()), n}));
            starts.push_back(std::int64_t(mix[0].size()));
            for (std::size_t c = 0; c < 2; ++c)
                for (std::int64_t j = 0; j < L; ++j) {
                    const double t = double(j) / double(std::max<std::int64_t>(L, 2) - 1);
                    const double o = DJ::highPassed(std::cos(t * pi / 2) * held[c][std::size_t(j)], t, outgoing[c], rate);
                    const double in = DJ::lowShelfIn(std::sin(t * pi / 2) * ch[c][std::size_t(j)], t, incoming[c], rate);
                    mix[c].push_back(o + in);
                }
            if (bodyEnd > L)
                put(ch, L, bodyEnd);
            const std::int64_t keep = std::max(bodyEnd, L);
            held = {{ch[0].begin() + keep, ch[0].end()}, {ch[1].begin() + keep, ch[1].end()}};
            for (auto* pole : {&outgoing[0], &outgoing[1], &incoming[0], &incoming[1]})
                pole->reset();
        }
        previous = track.key;
    }
    const std::int64_t rounded = toBars(std::int64_t(held[0].size()));
    if (rounded > 0 && rounded < std::int64_t(held[0].size()))
        for (auto& c : held)
            c.resize(std::size_t(rounded));
    DJ::fadeOut(held, rate);
    put(held, 0, std::int64_t(held[0].size()));
    return mix;
}

} // namespace

class TestDJMix : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString d = m_dir.path();
        m_a = writeTrack(d + "/a.wav", "Alpha", 24, {120, 0.25, 1, 0.0});
        m_b = writeTrack(d + "/b.wav", "Bravo", 24, {124, 0.1, 0, 0.5});
        m_c = writeTrack(d + "/c.wav", "Charlie", 24, {126, 0.013, 2, 0.0});
        m_short = writeTrack(d + "/short.wav", "Short", 9, {126, 0.013, 2, 0.0});
    }

    // ---- filters and fades ------------------------------------------------

    void highPassedLeavesSmallAmountsAlone()
    {
        DJ::Pole pole{0.25};
        QCOMPARE(DJ::highPassed(0.7, 0.02, pole, rate), 0.7);
        QCOMPARE(pole.state, 0.25);
        QCOMPARE(DJ::lowShelfIn(0.7, 0.98, pole, rate), 0.7);
        QCOMPARE(pole.state, 0.25);
    }

    void highPassedCornerFollowsAmount()
    {
        // At 0.5 the corner is 30 + 270 × 0.5 = 165 Hz; a pole tuned by hand to
        // 165 Hz gives the same state, one at 150 Hz does not.
        DJ::Pole pole;
        const double a = std::exp(-2 * pi * 165 / rate);
        double state = 0;
        for (double x : {0.5, -0.25, 0.8}) {
            const double y = DJ::highPassed(x, 0.5, pole, rate);
            state += (1 - a) * (x - state);
            QVERIFY(std::abs(pole.state - state) < 1e-15);
            QVERIFY(std::abs(y - (x - 0.5 * state)) < 1e-15);
        }
        DJ::Pole other;
        other.lowPass(0.5, 150, rate);
        QVERIFY(std::abs(other.state - (1 - a) * 0.5) > 1e-4);
        // The incoming side at 0.5 uses 300 - 135 = 165 Hz as well, weighted by 1 - t.
        DJ::Pole in;
        QVERIFY(std::abs(DJ::lowShelfIn(0.5, 0.5, in, rate) - (0.5 - 0.5 * (1 - a) * 0.5)) < 1e-15);
    }

    void fades_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("ramp"); // frames ramped by the fade-in, 0 for none
        QTest::newRow("2 s over 1000 frames ramps them all") << 1000 << 2.0 << 1000;
        QTest::newRow("10 ms over 1000 frames") << 1000 << 0.01 << 441;
        QTest::newRow("one frame") << 1 << 2.0 << 0;
    }
    void fades()
    {
        QFETCH(int, frames);
        QFETCH(double, seconds);
        QFETCH(int, ramp);
        Sound::Channels ch(2, Sound::Channel(std::size_t(frames), 0.8));
        DJ::fadeIn(ch, seconds, rate);
        for (int i = 0; i < frames; ++i) {
            const double expected = i < ramp ? 0.8 * i / ramp : 0.8;
            QCOMPARE(ch[0][std::size_t(i)], expected);
            QCOMPARE(ch[1][std::size_t(i)], expected);
        }
        Sound::Channels down(1, Sound::Channel(std::size_t(frames), 0.8));
        DJ::fadeOut(down, rate);
        for (int i = 0; i < frames; ++i)
            QCOMPARE(down[0][std::size_t(i)], frames < 2 ? 0.8 : 0.8 * (1.0 - double(i) / frames));
    }

    void trim_data()
    {
        QTest::addColumn<std::optional<int>>("minutes");
        QTest::addColumn<int>("kept");
        QTest::newRow("30 minutes") << std::optional<int>(30) << 2;
        QTest::newRow("35 minutes exactly") << std::optional<int>(35) << 2;
        QTest::newRow("36 minutes") << std::optional<int>(36) << 3;
        QTest::newRow("0 minutes") << std::optional<int>(0) << 3;
        QTest::newRow("no limit") << std::optional<int>() << 3;
    }
    void trim()
    {
        QFETCH(std::optional<int>, minutes);
        QFETCH(int, kept);
        std::vector<DJ::Analysis> set;
        for (double m : {20.0, 15.0, 10.0})
            set.push_back(DJ::Analysis(QUrl(), QString::number(m), 120, {}, 0, m * 60));
        const auto trimmed = DJ::trim(set, minutes);
        QCOMPARE(int(trimmed.size()), kept);
        for (int i = 0; i < kept; ++i)
            QCOMPARE(trimmed[std::size_t(i)], set[std::size_t(i)]);
    }

    void blendRounding_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("beatMatch");
        QTest::addColumn<qint64>("frames");
        QTest::newRow("8 s: 4 bars") << 8.0 << true << qint64(4 * 88200);
        QTest::newRow("5 s: 2.5 bars round up to 3") << 5.0 << true << qint64(3 * 88200);
        QTest::newRow("1 s: one bar") << 1.0 << true << qint64(88200);
        QTest::newRow("negative: one bar") << -3.0 << true << qint64(88200);
        QTest::newRow("5 s without bars") << 5.0 << false << qint64(220500);
    }
    void blendRounding()
    {
        QFETCH(double, seconds);
        QFETCH(bool, beatMatch);
        QFETCH(qint64, frames);
        QCOMPARE(DJ::barFrames(120), std::int64_t(88200));
        QCOMPARE(DJ::blendFrames(seconds, 120, beatMatch), std::int64_t(frames));
    }

    // The end of the last whole bar within a length: bar k ends at k bars'
    // exact length rounded to the frame. At 128 BPM a bar is 82 687.5
    // frames, so every odd bar end is rounded up; a length one frame short
    // of it ends at the bar before (it was taken for a bar end itself).
    void wholeBars_data()
    {
        QTest::addColumn<double>("bpm");
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<qint64>("end");
        QTest::newRow("128 BPM, a frame short of one bar") << 128.0 << qint64(82687) << qint64(0);
        QTest::newRow("128 BPM, one bar") << 128.0 << qint64(82688) << qint64(82688);
        QTest::newRow("128 BPM, two bars") << 128.0 << qint64(165375) << qint64(165375);
        QTest::newRow("128 BPM, a frame short of three bars") << 128.0 << qint64(248062) << qint64(165375);
        QTest::newRow("128 BPM, three bars") << 128.0 << qint64(248063) << qint64(248063);
        QTest::newRow("128 BPM, a frame past three bars") << 128.0 << qint64(248064) << qint64(248063);
        QTest::newRow("128 BPM, a frame short of five bars") << 128.0 << qint64(413437) << qint64(330750);
        QTest::newRow("128 BPM, 101 bars") << 128.0 << qint64(8351438) << qint64(8351438);
        QTest::newRow("128 BPM, a frame short of 101 bars") << 128.0 << qint64(8351437) << qint64(8268750);
        QTest::newRow("120 BPM, a frame short of three bars") << 120.0 << qint64(264599) << qint64(176400);
        QTest::newRow("123 BPM, three bars") << 123.0 << qint64(258146) << qint64(258146);
    }
    void wholeBars()
    {
        QFETCH(double, bpm);
        QFETCH(qint64, frames);
        QFETCH(qint64, end);
        QCOMPARE(DJ::wholeBarFrames(frames, bpm), std::int64_t(end));
        // Every bar end of the first hundred, and the frames either side of it.
        const double bar = DJ::barLength(bpm);
        for (int k = 1; k <= 100; ++k) {
            const std::int64_t at = std::llround(k * bar), before = std::llround((k - 1) * bar);
            QCOMPARE(DJ::wholeBarFrames(at, bpm), at);
            QCOMPARE(DJ::wholeBarFrames(at - 1, bpm), before);
            QCOMPARE(DJ::wholeBarFrames(at + 1, bpm), at);
        }
    }

    // ---- cue sheet --------------------------------------------------------

    void cueSheetLines()
    {
        const DJ::Analysis one(QUrl(), "Solo", 124, {0, true}, 0.5, 300);
        QCOMPARE(DJ::cueSheet(std::vector<DJ::Analysis>{one}, {}, 124),
                 QStringLiteral("Veloran DJ Mix\n1 tracks · around 124 BPM\n\n01. Solo  [5A · 124 BPM]  0:00"));

        // 5A is C minor (tonic 0); two semitones down is B♭ minor, 3A.
        const DJ::Analysis first(QUrl(), "Night Drive", 123.6, {0, true}, 0.5, 300);
        const DJ::Analysis second(QUrl(), "Late", 126.4, {0, true}, 0.5, 300);
        const std::vector<DJ::Move> moves{{"Night Drive", "Late", 75 * 60 + 23.9, "5A → 5A", 2.8}};
        const QString sheet = DJ::cueSheet({first, second}, moves, 125.2, {"Late"}, {{"Late", -2}});
        QCOMPARE(sheet.split('\n'),
                 QStringList({"Veloran DJ Mix", "2 tracks · around 125 BPM", "",
                              "01. Night Drive  [5A · 124 BPM]  0:00",
                              "02. Late  [3A · 126 BPM]  75:23  (tempo not matched)  (-2 semitones, from 5A)"}));
        QVERIFY(sheet.toUtf8().contains("\xc2\xb7")); // the middle dot as UTF-8
        QVERIFY(!sheet.endsWith('\n'));

        // One semitone up from C minor (5A) is C♯ minor (12A), in the singular; entries keyed by position keep their own marks.
        std::vector<DJ::CueEntry> entries{{second, 0, false, 1}, {second, 61.5, true, 0}};
        QCOMPARE(DJ::cueSheet(entries, 126).split('\n').mid(3),
                 QStringList({"01. Late  [12A · 126 BPM]  0:00  (+1 semitone, from 5A)",
                              "02. Late  [5A · 126 BPM]  1:01  (tempo not matched)"}));
    }

    // ---- writer -----------------------------------------------------------

    void writerFormats_data()
    {
        QTest::addColumn<Sound::Format>("format");
        QTest::addColumn<QString>("codec");
        QTest::addColumn<int>("bits");    // bits per raw sample, 0 when lossy
        QTest::addColumn<int>("kbps");    // bit rate of lossy formats
        QTest::newRow("wav") << Sound::Format(Sound::Format::wav) << "pcm_s24le" << 24 << 0;
        QTest::newRow("flac") << Sound::Format(Sound::Format::flac) << "flac" << 24 << 0;
        QTest::newRow("alac") << Sound::Format(Sound::Format::alac) << "alac" << 24 << 0;
        QTest::newRow("aac") << Sound::Format(Sound::Format::aac) << "aac" << 0 << 256;
        QTest::newRow("mp3 at the chosen 192") << Sound::Format(Sound::Format::mp3) << "mp3" << 0 << 192;
    }
    void writerFormats()
    {
        QFETCH(Sound::Format, format);
        QFETCH(QString, codec);
        QFETCH(int, bits);
        QFETCH(int, kbps);
        Sound::MP3Rate::setChosen(Sound::MP3Rate::v192);
        const QString path = m_dir.filePath("writer." + format.ext());
        {
            SafeWrite::Temporary file(path, QStringLiteral("mix"));
            DJ::Writer writer(file, rate, format);
            // A mono block: both channels must come back alike. A tone over
            // noise, so the lossy coders spend their whole bit rate.
            Sound::Channels mono(1, Sound::Channel(std::size_t(3 * rate)));
            std::mt19937 noise(7);
            std::uniform_real_distribution<double> uniform(-0.2, 0.2);
            for (std::size_t i = 0; i < mono[0].size(); ++i)
                mono[0][i] = 0.5 * std::sin(2 * pi * 440 * double(i) / rate) + uniform(noise);
            QVERIFY(writer.write(mono));
            QVERIFY(writer.ok());
            QVERIFY(writer.finish());
            QVERIFY(writer.ok());
            const SafeWrite::Outcome placed = file.commit();
            QVERIFY2(placed.ok(), qPrintable(placed.error));
        }
        Sound::MP3Rate::setChosen(Sound::MP3Rate::v320);
        const QJsonObject p = probe(path);
        const QJsonObject s = p.value("stream").toObject();
        QCOMPARE(s.value("codec_name").toString(), codec);
        QCOMPARE(s.value("sample_rate").toString(), QStringLiteral("44100"));
        QCOMPARE(s.value("channels").toInt(), 2);
        if (bits) {
            // PCM states its sample size, the lossless coders the bits they keep.
            const int raw = s.value("bits_per_raw_sample").toString().toInt();
            QCOMPARE(raw ? raw : s.value("bits_per_sample").toInt(), bits);
        }
        if (kbps) {
            const double measured = s.value("bit_rate").toString().toDouble() / 1000;
            QVERIFY2(std::abs(measured - kbps) <= kbps * 0.1, qPrintable(QString::number(measured)));
        }
        const auto decoded = decodeWithFFmpeg(path, 2);
        QVERIFY(decoded.ok);
        QVERIFY(decoded.channels[0].size() >= std::size_t(3 * rate));
        QCOMPARE(decoded.channels[0], decoded.channels[1]);
        QVERIFY(toneLevel(decoded.channels[0], 44100, 44100, 440) > 0.45);
        QVERIFY(QDir(m_dir.path()).entryList({ QStringLiteral(".veloran-*") }, QDir::Files | QDir::Hidden).isEmpty());
    }

    void writerClampsAndIgnoresLateWrites()
    {
        const QString path = m_dir.filePath("clamp.wav");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        SafeWrite::Temporary file(path, QStringLiteral("mix"));
        DJ::Writer writer(file, rate, Sound::Format::wav);
        QVERIFY(writer.write({{1.5, -3.0, nan, 0.25}, {-3.0, 1.5, 0.5, nan}}));
        QVERIFY(writer.write({{}, {}}));
        QVERIFY(writer.write({}));
        QCOMPARE(writer.frames(), std::int64_t(4));
        QVERIFY(writer.finish());
        QVERIFY(file.commit().ok());
        const QByteArray finished = contents(path);
        QVERIFY(!writer.write({{0.1, 0.1}})); // finished: nothing more goes in
        QVERIFY(writer.finish());             // and it stays whole
        QCOMPARE(writer.frames(), std::int64_t(4));
        QCOMPARE(contents(path), finished);
        const std::vector<int32_t> words = AudioCheck::decodeS32(path);
        const int32_t top = 8388607 * 256, bottom = std::numeric_limits<int32_t>::min();
        QCOMPARE(words, (std::vector<int32_t>{top, bottom, bottom, top, 0, 8388608 / 2 * 256, 8388608 / 4 * 256, 0}));
    }

    // The writer stops at its first failed write: write() answers false from
    // then on (its owner stops there), nothing more reaches the encoder, and
    // error() names the file with the system's words.
    void writerStopsAtTheFirstFailedWrite()
    {
        const QString path = m_dir.filePath("full.wav");
        SafeWrite::Temporary file(path, QStringLiteral("mix"));
        DJ::Writer writer(file, rate, Sound::Format::wav);
        const Sound::Channels block(2, Sound::Channel(std::size_t(1) << 16, 0.25));
        QVERIFY(writer.write(block));
        // Every descriptor of the temporary (the writer's own duplicate too)
        // now writes to a full device.
        struct stat ours{};
        QCOMPARE(::fstat(file.fd(), &ours), 0);
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        QVERIFY(full >= 0);
        int pointed = 0;
        for (const QString& entry : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            const int fd = entry.toInt();
            struct stat st{};
            if (fd != full && ::fstat(fd, &st) == 0 && st.st_dev == ours.st_dev && st.st_ino == ours.st_ino
                && ::dup2(full, fd) == fd)
                ++pointed;
        }
        ::close(full);
        QVERIFY(pointed >= 2);
        int accepted = 0;
        while (accepted < 100 && writer.write(block))
            ++accepted;
        QVERIFY(accepted < 100);
        const std::int64_t frames = writer.frames();
        QVERIFY(!writer.write(block));
        QVERIFY(!writer.write(block, 0, 10));
        QCOMPARE(writer.frames(), frames);
        QVERIFY(!writer.ok());
        QCOMPARE(writer.error()->description(), QStringLiteral("Could not write full.wav: No space left on device."));
        QVERIFY(!writer.finish()); // finishing does not make the file whole
        QVERIFY(!writer.ok());
        file.discard();
        QVERIFY(!QFile::exists(path));
        QVERIFY(QDir(m_dir.path()).entryList({ QStringLiteral(".veloran-*") }, QDir::Files | QDir::Hidden).isEmpty());
    }

    void writerRefusesWhatItCannotOpen()
    {
        try {
            const SafeWrite::Temporary file(m_dir.filePath("missing/folder/mix.wav"), QStringLiteral("mix"));
            DJ::Writer writer(file, rate, Sound::Format::wav);
            QFAIL("opened a file in a missing folder");
        } catch (const Sound::Error& e) {
            QCOMPARE(e.code(), ENOENT);
            QCOMPARE(e.description(), QStringLiteral("Could not write mix.wav: No such file or directory."));
        }
    }

    // ---- whole renders ----------------------------------------------------

    void placement_data()
    {
        QTest::addColumn<bool>("beatMatch");
        QTest::addColumn<double>("crossfade");
        QTest::addColumn<bool>("withShort");
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<QList<qint64>>("moves");
        // At the median 124 BPM a bar is 85354.84 frames, and bar k ends at
        // k bars rounded to the frame. Alpha starts on its first bar at 0.75 s
        // (33075 frames cut), Bravo at 2.0355 s (89764), Charlie at 0.9654 s
        // (42573). 4 s rounds to 2 bars (170710). Alpha: body to 10 bars
        // (853548), tail 171777. Bravo: blend 2 bars at 853548, body to 9 bars
        // (768194), tail 200442. Charlie: blend at 853548 + 768194 = 1621742,
        // body to 9 bars, tail 247633 kept to 2 bars: 1621742 + 768194 +
        // 170710 = 2560646.
        QTest::newRow("whole bars") << true << 4.0 << false << qint64(2560646)
                                    << QList<qint64>{853548, 1621742};
        // No cuts and no bars: bodies of 20 s, blends of 4 s, a 4 s tail: 64 s.
        QTest::newRow("free") << false << 4.0 << false << qint64(2822400) << QList<qint64>{882000, 1764000};
        // No blend: every track whole, one after the other, each change a move.
        QTest::newRow("cuts") << false << 0.0 << false << qint64(3175200) << QList<qint64>{1058400, 2116800};
        // 8 s rounds to 4 bars; Bravo's 968636 frames allow a third, 3 bars; the
        // 9 s track (354327 frames after its cut) a third again, 1 bar.
        QTest::newRow("short track, shorter blend") << true << 8.0 << true << qint64(1621743)
                                                    << QList<qint64>{682839, 1280323};
    }
    void placement()
    {
        QFETCH(bool, beatMatch);
        QFETCH(double, crossfade);
        QFETCH(bool, withShort);
        QFETCH(qint64, frames);
        QFETCH(QList<qint64>, moves);
        DJ::MixSettings s = plain();
        s.beatMatch = beatMatch;
        s.crossfade = crossfade;
        s.fadeEdges = true;
        s.filterSweep = true;
        const std::vector<DJ::Analysis> set{m_a, m_b, withShort ? m_short : m_c};
        const QString out = m_dir.filePath(QStringLiteral("placement-%1").arg(QTest::currentDataTag()));
        std::vector<double> told;
        const DJ::Mix mix = DJ::render(set, s, out, "mix", [&](double f, const QString&) { told.push_back(f); });
        QCOMPARE(int(mix.moves.size()), moves.size());
        for (int i = 0; i < moves.size(); ++i) {
            QCOMPARE(mix.moves[std::size_t(i)].atSeconds, double(moves[i]) / rate);
            QCOMPARE(mix.moves[std::size_t(i)].from, set[std::size_t(i)].title);
            QCOMPARE(mix.moves[std::size_t(i)].to, set[std::size_t(i) + 1].title);
            QCOMPARE(mix.moves[std::size_t(i)].keyMove, QStringLiteral("5A → 5A"));
            QCOMPARE(mix.moves[std::size_t(i)].tempoChange, set[std::size_t(i) + 1].bpm - set[std::size_t(i)].bpm);
        }
        QCOMPARE(mix.duration, double(frames) / rate);
        // Foretold to the frame: no tempo change here to add or take any.
        QCOMPARE(DJ::expectedSeconds(set, s), double(frames) / rate);
        QCOMPARE(mix.bpm, 124.0);
        QCOMPARE(told, (std::vector<double>{0.0, 1.0 / 3, 2.0 / 3, 1.0}));
        const auto decoded = decodeWithFFmpeg(mix.url.toLocalFile(), 2);
        QVERIFY(decoded.ok);
        QCOMPARE(qint64(decoded.channels[0].size()), frames);
        QCOMPARE(folderEntries(out), QStringList({"mix.txt", "mix.wav"}));
        const QStringList cue = QString::fromUtf8(contents(mix.cue.toLocalFile())).split('\n');
        QCOMPARE(cue.size(), 6);
        QCOMPARE(cue[1], QStringLiteral("3 tracks · around 124 BPM"));
        QVERIFY(cue[3].endsWith("  0:00"));
        const auto mmss = [](qint64 f) {
            const qint64 whole = f / 44100;
            return QStringLiteral("  %1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QChar('0'));
        };
        QVERIFY2(cue[4].endsWith(mmss(moves[0])), qPrintable(cue[4]));
        QVERIFY2(cue[5].endsWith(mmss(moves[1])), qPrintable(cue[5]));
    }

    // The length the DJ pane foretells for a set is the length of the mix
    // rendered from it, whatever the settings: blends, whole bars, first
    // bars cut, tempos pulled (kept key or record speed), a track whose
    // tempo cannot be matched, a file at another rate, a key nudge, and a
    // track too short for the whole blend. Held against the file's length as
    // ffprobe reads it.
    void expectedLengthIsTheMixLength_data()
    {
        QTest::addColumn<QStringList>("tracks"); // of m_a, m_b, m_c, m_short, "48k", "slow"
        QTest::addColumn<DJ::MixSettings>("settings");
        DJ::MixSettings pulled = plain();
        pulled.matchTempo = true;
        pulled.beatMatch = true;
        pulled.crossfade = 8;
        pulled.fadeEdges = true;
        pulled.filterSweep = true;
        DJ::MixSettings record = pulled;
        record.preservePitch = false;
        record.maxStretch = 0.2;
        DJ::MixSettings nudged = pulled;
        nudged.keyNudge = 2;
        nudged.levelMatch = true;
        DJ::MixSettings loose = plain();
        loose.crossfade = 6;
        QTest::newRow("pulled, whole bars") << QStringList{"a", "b", "c"} << pulled;
        QTest::newRow("record speed, one not matched") << QStringList{"slow", "a", "b"} << record;
        QTest::newRow("48 kHz, nudged, levelled") << QStringList{"48k", "c", "a"} << nudged;
        QTest::newRow("short track, free blends") << QStringList{"a", "short", "b"} << loose;
        QTest::newRow("one track") << QStringList{"b"} << pulled;
    }
    void expectedLengthIsTheMixLength()
    {
        QFETCH(QStringList, tracks);
        QFETCH(DJ::MixSettings, settings);
        const QString d = m_dir.filePath(QStringLiteral("expected-%1").arg(QTest::currentDataTag()));
        QDir().mkpath(d);
        std::vector<DJ::Analysis> set;
        for (const QString& t : tracks) {
            if (t == "a")
                set.push_back(m_a);
            else if (t == "b")
                set.push_back(m_b);
            else if (t == "c")
                set.push_back(m_c);
            else if (t == "short")
                set.push_back(m_short);
            else if (t == "48k")
                set.push_back(writeTrack(d + "/48k.wav", "Rate", 20, {118, 0.2, 1, 0.0}, 48000));
            else
                set.push_back(writeTrack(d + "/slow.wav", "Slow", 20, {100, 0.3, 1, 0.0}));
        }
        set.back().key = {11, true}; // a key the nudge moves
        const double foretold = DJ::expectedSeconds(set, settings);
        const DJ::Mix mix = DJ::render(set, settings, d, "mix");
        // To the frame, but for a frame per track a file at another rate may
        // round differently.
        QVERIFY2(std::abs(foretold - mix.duration) <= double(set.size()) / rate,
                 qPrintable(QString("%1 foretold, %2 rendered").arg(foretold).arg(mix.duration)));
        const QJsonObject format = probe(mix.url.toLocalFile()).value("format").toObject();
        const double probed = format.value("duration").toString().toDouble();
        QVERIFY2(std::abs(probed - foretold) < 0.01, qPrintable(QString("%1 probed").arg(probed)));
        // The sum of the tracks' lengths is not the mix's length once there are blends.
        double sum = 0;
        for (const DJ::Analysis& track : set)
            sum += track.duration;
        if (set.size() > 1)
            QVERIFY(foretold < sum - 2);
    }

    void oneTrack()
    {
        // Free placement: 24 s in, 24 s out; the first 2 s ramp up, the last
        // 4 s (one blend) ramp down, every other frame is the track's own.
        DJ::MixSettings s = plain();
        s.fadeEdges = true;
        const DJ::Mix mix = DJ::render({m_a}, s, m_dir.filePath("one"), "one");
        QVERIFY(mix.moves.empty());
        const Sound::Audio in = Sound::read(m_a.url.toLocalFile());
        const auto out = decodeWithFFmpeg(mix.url.toLocalFile(), 2);
        QCOMPARE(out.channels[0].size(), in.channels[0].size());
        const std::size_t n = in.channels[0].size(), fadeIn = 88200, tail = 176400;
        double worst = 0;
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < n; ++i) {
                double gain = 1;
                if (i < fadeIn)
                    gain = double(i) / fadeIn;
                else if (i >= n - tail)
                    gain = 1.0 - double(i - (n - tail)) / tail;
                worst = std::max(worst, std::abs(out.channels[c][i] - gain * in.channels[c][i]));
            }
        QVERIFY2(worst <= quantum, qPrintable(QString::number(worst)));
        const QStringList cue = QString::fromUtf8(contents(mix.cue.toLocalFile())).split('\n');
        QCOMPARE(cue.mid(1), QStringList({"1 tracks · around 120 BPM", "", "01. Alpha  [5A · 120 BPM]  0:00"}));
    }

    void blendEnds()
    {
        // Without the sweep the blend starts on the held tail and ends on the incoming track.
        const DJ::Mix mix = DJ::render({m_a, m_b}, plain(), m_dir.filePath("ends"), "ends");
        const auto out = decodeWithFFmpeg(mix.url.toLocalFile(), 2);
        const Sound::Audio a = Sound::read(m_a.url.toLocalFile());
        const Sound::Audio b = Sound::read(m_b.url.toLocalFile());
        const std::size_t at = 882000, length = 176400;
        QCOMPARE(mix.moves.at(0).atSeconds, 20.0);
        for (std::size_t c = 0; c < 2; ++c) {
            QVERIFY(std::abs(out.channels[c][at] - a.channels[c][at]) <= quantum);
            QVERIFY(std::abs(out.channels[c][at + length - 1] - b.channels[c][length - 1]) <= quantum);
            // Midway each side weighs cos 45° = sin 45°.
            const std::size_t j = 88200;
            const double t = double(j) / double(length - 1);
            const double expected = std::cos(t * pi / 2) * a.channels[c][at + j] + std::sin(t * pi / 2) * b.channels[c][j];
            QVERIFY(std::abs(out.channels[c][at + j] - expected) <= quantum);
        }
    }

    void bassSwap()
    {
        // A 40 Hz tone going out into silence: with the sweep its bass leaves
        // faster than the crossfade alone takes it, and is gone by the end.
        const QString d = m_dir.filePath("bass");
        QDir().mkpath(d);
        DJ::Analysis low = writeTrack(d + "/low.wav", "Low", 12, {120, 0, 0, 0}, rate, 40, 0.5);
        DJ::Analysis quiet = writeTrack(d + "/quiet.wav", "Quiet", 12, {120, 0, 0, 0}, rate, 2000, 0.0);
        DJ::MixSettings s = plain();
        s.crossfade = 4;
        std::vector<double> levels[2];
        for (bool sweep : {false, true}) {
            s.filterSweep = sweep;
            const DJ::Mix mix = DJ::render({low, quiet}, s, d + (sweep ? "/on" : "/off"), "m");
            const auto out = decodeWithFFmpeg(mix.url.toLocalFile(), 2);
            const std::size_t at = std::size_t(mix.moves.at(0).atSeconds * rate), window = 4410;
            for (std::size_t w = 0; w < 40; ++w)
                levels[sweep].push_back(toneLevel(out.channels[0], at + w * window, window, 40));
        }
        QVERIFY(levels[1][0] > 0.4);
        for (std::size_t w = 1; w < 40; ++w)
            QVERIFY2(levels[1][w] < levels[1][w - 1], qPrintable(QString::number(w)));
        QVERIFY(levels[1][20] < 0.8 * levels[0][20]);
        QVERIFY(levels[1][39] < 0.02);
    }

    void recordSpeedLimit()
    {
        // Keep-key off with a 20 % allowance: "Slow" (100 BPM toward the median
        // 124) would need 24 %, plays 8 % faster, is marked and not cut; both
        // entries carry one title and keep their own marks.
        const QString d = m_dir.filePath("speed");
        QDir().mkpath(d);
        DJ::Analysis slow = writeTrack(d + "/slow.wav", "Same", 12, {100, 0.3, 1, 0.0});
        DJ::Analysis fast = writeTrack(d + "/fast.wav", "Same", 12, {124, 0.0, 0, 0.0});
        DJ::MixSettings s = plain();
        s.matchTempo = true;
        s.preservePitch = false;
        s.maxStretch = 0.2;
        s.beatMatch = true;
        s.crossfade = 1;
        const DJ::Mix mix = DJ::render({slow, fast}, s, d, "speed");
        const Sound::Channel played = DJ::resample(Sound::read(slow.url.toLocalFile()).channels[0], 1.08);
        const auto out = decodeWithFFmpeg(mix.url.toLocalFile(), 2);
        double worst = 0;
        for (std::size_t i = 0; i < 44100; ++i)
            worst = std::max(worst, std::abs(out.channels[0][i] - played[i]));
        QVERIFY2(worst <= quantum, qPrintable(QString::number(worst)));
        const QStringList cue = QString::fromUtf8(contents(mix.cue.toLocalFile())).split('\n');
        QCOMPARE(cue.mid(3), QStringList({"01. Same  [5A · 100 BPM]  0:00  (tempo not matched)",
                                         QStringLiteral("02. Same  [5A · 124 BPM]  %1")
                                             .arg(QStringLiteral("%1:%2")
                                                      .arg(int(mix.moves.at(0).atSeconds) / 60)
                                                      .arg(int(mix.moves.at(0).atSeconds) % 60, 2, 10, QChar('0')))}));
    }

    void keyNudgeAndLevel()
    {
        // B minor (10A) after A minor (8A) with a nudge of up to 2 semitones:
        // two down makes it A minor, its 220 Hz tone plays at 196 Hz, and the
        // cue sheet says so. Levels come to the target.
        const QString d = m_dir.filePath("nudge");
        QDir().mkpath(d);
        DJ::Analysis first = writeTrack(d + "/first.wav", "First", 12, {120, 0, 0, 0}, rate, 330);
        DJ::Analysis second = writeTrack(d + "/second.wav", "Second", 12, {120, 0, 0, 0}, rate, 220);
        first.key = {9, true};
        second.key = {11, true};
        DJ::MixSettings s = plain();
        s.keyNudge = 2;
        s.levelMatch = true;
        s.levelTarget = -20;
        const DJ::Mix mix = DJ::render({first, second}, s, d, "nudged");
        QCOMPARE(mix.moves.at(0).keyMove, QStringLiteral("8A → 10A"));
        const QStringList cue = QString::fromUtf8(contents(mix.cue.toLocalFile())).split('\n');
        QCOMPARE(cue.at(4), QStringLiteral("02. Second  [8A · 120 BPM]  0:08  (-2 semitones, from 10A)"));
        const auto out = decodeWithFFmpeg(mix.url.toLocalFile(), 2);
        const std::size_t body = 12 * 44100 + 44100; // a second into Second's body
        const double moved = 220 * std::pow(2.0, -2.0 / 12);
        QVERIFY(toneLevel(out.channels[0], body, 44100, moved) > 5 * toneLevel(out.channels[0], body, 44100, 220));
        const auto meter = AudioCheck::referenceMeter(out.channels, rate);
        QVERIFY2(std::abs(meter.integrated - -20) < 1.0, qPrintable(QString::number(meter.integrated)));
        QVERIFY(meter.truePeak <= -0.9);
    }

    void tempoKeepsPitch()
    {
        // 120 BPM toward the median 124, keeping the key: about 24/25 of its
        // length (a ratio of 124/120), its 220 Hz tone still at 220 Hz.
        const QString d = m_dir.filePath("stretch");
        QDir().mkpath(d);
        const DJ::Analysis slow = writeTrack(d + "/slow.wav", "Slow", 12, {120, 0, 0, 0}, rate, 220);
        const DJ::Analysis fast = writeTrack(d + "/fast.wav", "Fast", 12, {124, 0, 0, 0}, rate, 220);
        DJ::MixSettings s = plain();
        s.matchTempo = true;
        s.crossfade = 1;
        const DJ::Mix mix = DJ::render({slow, fast}, s, d, "stretched");
        const double first = mix.duration - 12 + 1;
        QVERIFY2(std::abs(first - 12 * 120.0 / 124) < 0.05, qPrintable(QString::number(first)));
        QVERIFY(!QString::fromUtf8(contents(mix.cue.toLocalFile())).contains("not matched"));
        const auto out = decodeWithFFmpeg(mix.url.toLocalFile(), 2);
        QVERIFY(toneLevel(out.channels[0], 2 * 44100, 44100, 220) > 10 * toneLevel(out.channels[0], 2 * 44100, 44100, 227));
    }

    void streamedMatchesWholeTracks()
    {
        // Every step that changes samples at once: a 48 kHz file, a mono one,
        // tempo changes that keep the pitch, levelling that limits, a key
        // nudge, cuts to the first bar, bass swaps and fades. The renderer
        // never holds a file's audio whole, yet writes what the whole-track
        // steps make, within the rounding of single precision; ffmpeg decodes
        // the mix, and sox counts its frames.
        const QString d = m_dir.filePath("streamed");
        QDir().mkpath(d);
        std::vector<DJ::Analysis> set;
        set.push_back(writeTrack(d + "/one.wav", "One", 21, {120, 0.25, 1, 0.0}, 48000, 220, 0.45));
        set.push_back(writeTrack(d + "/two.wav", "Two", 19, {126, 0.1, 0, 0.5}, rate, 330, 0.2));
        {
            // Mono, at 117 BPM.
            Sound::Channels mono{toneTrack(18, rate, {117, 0.05, 0, 0}, 262, 0.5)[0]};
            Sound::write(mono, rate, Sound::Format::wav, d + "/three.wav");
            set.push_back(DJ::Analysis(QUrl::fromLocalFile(d + "/three.wav"), "Three", 117, DJ::Key{0, true}, 0.5, 18,
                                       DJ::Grid{117, 0.05, 0, 0}));
        }
        set[0].key = {9, true};
        set[1].key = {11, true}; // nudged two semitones down
        set[2].key = {4, false};
        DJ::MixSettings s;
        s.crossfade = 4;
        s.keyNudge = 2;
        s.levelTarget = -9; // loud enough that the limiter works
        const DJ::Mix mix = DJ::render(set, s, d, "streamed");
        std::vector<std::int64_t> starts;
        const Sound::Channels expected = wholeTrackMix(set, s, starts);

        QCOMPARE(mix.moves.size(), starts.size());
        for (std::size_t i = 0; i < starts.size(); ++i)
            QCOMPARE(mix.moves[i].atSeconds, double(starts[i]) / rate);
        QVERIFY(QString::fromUtf8(contents(mix.cue.toLocalFile())).contains("(-2 semitones, from 10A)"));
        const AudioCheck::Run frames = run("sox", {"--i", "-s", mix.url.toLocalFile()});
        QCOMPARE(frames.exitCode, 0);
        QCOMPARE(QString::fromUtf8(frames.out).trimmed().toLongLong(), qint64(expected[0].size()));
        const auto out = decodeWithFFmpeg(mix.url.toLocalFile(), 2);
        QCOMPARE(out.channels[0].size(), expected[0].size());
        double worst = 0;
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < expected[c].size(); ++i)
                worst = std::max(worst, std::abs(out.channels[c][i] - std::clamp(expected[c][i], -1.0, 1.0)));
        QVERIFY2(worst <= quantum, qPrintable(QString::number(worst * 8388608.0) + " steps of 24 bits"));
    }

    void mixKeepsTheStereoImage_data()
    {
        QTest::addColumn<double>("fileRate");
        QTest::newRow("44.1 kHz files") << 44100.0;
        QTest::newRow("96 kHz files") << 96000.0;
    }
    void mixKeepsTheStereoImage()
    {
        // Two near-mono tracks (drums, bass and chords in the middle, a pad
        // and hats 20 dB under it at the sides) at 120 and 126 BPM, mixed
        // with the defaults: the first stretched to the set's 126 BPM keeping
        // its pitch, both levelled, blended with the bass swap. The stretch
        // takes the channels together, so the mix is as near mono as its
        // tracks: its side-to-mid energy and its share of 50 ms windows whose
        // left/right correlation is below 0.9 stay near the tracks' own, and
        // its side-to-mid energy near what ffmpeg's atempo makes of the
        // tracks at that tempo. Stretched channel by channel, the channels
        // drifted apart: the side rose to about 8 dB under the mid, and half
        // the windows lost their correlation.
        QFETCH(double, fileRate);
        const QString d = m_dir.filePath(QStringLiteral("image%1").arg(fileRate));
        QDir().mkpath(d);
        std::vector<DJ::Analysis> set;
        std::vector<Sound::Channels> tracks;
        for (const auto& [bpm, pattern, seed] : {std::tuple(120.0, DrumTracks::Pattern::rock, 3u),
                                                 std::tuple(126.0, DrumTracks::Pattern::fourFloor, 4u)}) {
            DrumTracks::Song song;
            song.bpm = bpm;
            song.rate = fileRate;
            song.seconds = 30;
            song.pattern = pattern;
            song.key = {9, true};
            song.seed = seed;
            tracks.push_back(StereoTracks::nearMono(song));
            const QString path = d + QStringLiteral("/%1.wav").arg(bpm);
            Sound::write(tracks.back(), fileRate, Sound::Format::wav, path);
            const DJ::Grid grid{bpm, song.start, 0, song.start};
            set.push_back(DJ::Analysis(QUrl::fromLocalFile(path), QString::number(bpm), bpm, song.key, 0.5,
                                       song.seconds, grid));
        }
        // The tracks' own images, and what ffmpeg's atempo makes of the one
        // stretched, at the mix's tempo.
        const double target = DJ::medianBPM(set);
        QCOMPARE(target, 126.0);
        double worstSide = -1e9, worstLow = 0;
        for (const Sound::Channels& track : tracks) {
            const StereoTracks::Image own = StereoTracks::image(track, fileRate);
            worstSide = std::max(worstSide, own.sideToMidDb);
            worstLow = std::max(worstLow, own.lowCorrelation);
        }
        const auto peer = decodeWithFFmpeg(set[0].url.toLocalFile(), 2,
                                           QStringLiteral("atempo=%1").arg(target / set[0].bpm, 0, 'f', 6));
        QVERIFY(peer.ok);
        const double peerSide = StereoTracks::image(peer.channels, fileRate).sideToMidDb;
        const DJ::Mix mix = DJ::render(set, DJ::MixSettings(), d, "mix");
        QVERIFY(!QString::fromUtf8(contents(mix.cue.toLocalFile())).contains("not matched"));
        const auto out = decodeWithFFmpeg(mix.url.toLocalFile(), 2);
        QVERIFY(out.ok);
        QVERIFY2(std::abs(double(out.channels[0].size()) / rate - mix.duration) < 0.01,
                 qPrintable(QString::number(mix.duration)));
        const StereoTracks::Image image = StereoTracks::image(out.channels[0], out.channels[1], rate);
        const QString figures = QStringLiteral("side to mid %1 dB in the mix, %2 dB at most in a track, %3 dB in "
                                               "the first through atempo; low correlation %4 % in the mix, %5 % at "
                                               "most in a track")
                                    .arg(image.sideToMidDb, 0, 'f', 1)
                                    .arg(worstSide, 0, 'f', 1)
                                    .arg(peerSide, 0, 'f', 1)
                                    .arg(100 * image.lowCorrelation, 0, 'f', 1)
                                    .arg(100 * worstLow, 0, 'f', 1);
        QVERIFY2(image.sideToMidDb <= worstSide + 1.0, qPrintable(figures));
        QVERIFY2(image.lowCorrelation <= worstLow + 0.05, qPrintable(figures));
        QVERIFY2(image.sideToMidDb <= peerSide + 1.0, qPrintable(figures));
    }

    void longTracksAreMadeReadyFewerAtATime_data()
    {
        // The lengths the analyses declare, in seconds (0: the file's own).
        // Tracks declared an hour long each take more than the renderer
        // keeps ready ahead, so each is made ready only once the one before
        // is placed; a 0 declares nothing, which holds nothing back.
        // Held to one core, the render makes each track only when its turn
        // comes: the same mix again.
        QTest::addColumn<QList<double>>("declared");
        QTest::addColumn<bool>("oneCore");
        QTest::newRow("each longer than the budget") << QList<double>{3600, 3600, 3600, 3600} << false;
        QTest::newRow("one long among short ones") << QList<double>{0, 3600, 0, 0} << false;
        QTest::newRow("two that fit, then two that do not") << QList<double>{600, 600, 3600, 3600} << false;
        QTest::newRow("lengths unknown") << QList<double>{-1, -1, -1, -1} << false;
        QTest::newRow("held to one core") << QList<double>{0, 0, 0, 0} << true;
        QTest::newRow("held to one core, each longer than the budget") << QList<double>{3600, 3600, 3600, 3600}
                                                                         << true;
    }
    void longTracksAreMadeReadyFewerAtATime()
    {
        // The mix does not depend on how many tracks are made ready at once:
        // the same bytes, the same blends.
        QFETCH(QList<double>, declared);
        QFETCH(bool, oneCore);
        const QString d = m_dir.filePath("budget_" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        QDir().mkpath(d);
        std::vector<DJ::Analysis> set;
        const double bpms[] = {120, 124, 118, 126};
        for (int k = 0; k < 4; ++k)
            set.push_back(writeTrack(d + QStringLiteral("/t%1.wav").arg(k), QStringLiteral("T%1").arg(k), 7 + k,
                                     {bpms[k], 0.1, 0, 0}, k == 2 ? 48000 : rate, 200 + 60 * k, 0.4));
        DJ::MixSettings s;
        s.crossfade = 2;
        s.levelTarget = -10;
        const DJ::Mix reference = DJ::render(set, s, d, "reference");
        std::vector<DJ::Analysis> declaring = set;
        for (int k = 0; k < 4; ++k)
            if (declared[k] != 0)
                declaring[std::size_t(k)].duration = std::max(declared[k], 0.0);
        // The threads the render starts take this thread's cores.
        cpu_set_t cores;
        CPU_ZERO(&cores);
        QCOMPARE(sched_getaffinity(0, sizeof cores, &cores), 0);
        if (oneCore) {
            if (CPU_COUNT(&cores) < 2)
                QSKIP("this process has one core only: the other rows render with one core already");
            cpu_set_t one;
            CPU_ZERO(&one);
            int first = 0;
            while (!CPU_ISSET(first, &cores))
                ++first;
            CPU_SET(first, &one);
            QCOMPARE(sched_setaffinity(0, sizeof one, &one), 0);
        }
        DJ::Mix mix;
        {
            const auto restore = qScopeGuard([&] { sched_setaffinity(0, sizeof cores, &cores); });
            mix = DJ::render(declaring, s, d, "declared");
        }
        QCOMPARE(mix.moves.size(), std::size_t(3));
        QCOMPARE(mix.moves.size(), reference.moves.size());
        for (std::size_t i = 0; i < mix.moves.size(); ++i)
            QCOMPARE(mix.moves[i].atSeconds, reference.moves[i].atSeconds);
        const QByteArray a = contents(reference.url.toLocalFile()), b = contents(mix.url.toLocalFile());
        QVERIFY(a.size() > 44100 * 6 * 20);
        QVERIFY(a == b);
        // ffprobe reads the whole mix's length, which holds every track:
        // more than the three longest less a blend each.
        const double seconds = probe(mix.url.toLocalFile())["format"].toObject()["duration"].toString().toDouble();
        QVERIFY2(std::abs(seconds - mix.duration) < 0.01, qPrintable(QString::number(seconds)));
        QVERIFY2(seconds > 8 + 9 + 10 - 3 * 2, qPrintable(QString::number(seconds)));
    }

    // Two five-minute click tracks in a default mix (the key kept, tempos
    // matched, whole bars): the first track's clicks stay on the mix's beat
    // grid to its end, and inside the blend both tracks' clicks fall
    // together (the first's on the left, the second's on the right). With a
    // rounded stretch hop the first drifted a tenth of a second by its end,
    // a flam in every blend. The splice search of a stretch held every beat
    // up to 5 ms off its place, steadily: the stretched track is moved back
    // by as much, so its beats keep to their places on the whole (within a
    // millisecond) and wander only as far as the search takes each one.
    // Changed in speed like a record's, the beats meet to a
    // fraction of a millisecond (a bar rounded to the frame and multiplied
    // up put the blend 2.6 ms off the first track's bar line at 123 BPM).
    void blendsKeepTheBeatsTogether_data()
    {
        QTest::addColumn<double>("firstBpm");
        QTest::addColumn<double>("secondBpm");
        QTest::addColumn<bool>("keepPitch");
        QTest::addColumn<double>("within"); // ms: a beat off its place, and the two tracks apart
        QTest::newRow("120 into 123 BPM") << 120.0 << 123.0 << true << 8.0;
        QTest::newRow("120 into 126 BPM") << 120.0 << 126.0 << true << 8.0;
        QTest::newRow("record speed, 120 into 123 BPM") << 120.0 << 123.0 << false << 0.5;
    }
    void blendsKeepTheBeatsTogether()
    {
        QFETCH(double, firstBpm);
        QFETCH(double, secondBpm);
        QFETCH(bool, keepPitch);
        QFETCH(double, within);
        const QString d = m_dir.filePath(QStringLiteral("beats-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
        QDir().mkpath(d);
        const std::vector<DJ::Analysis> set{writeClickTrack(d + "/one.wav", "One", 300, firstBpm, 0),
                                            writeClickTrack(d + "/two.wav", "Two", 300, secondBpm, 1)};
        DJ::MixSettings s;
        s.preservePitch = keepPitch;
        const DJ::Mix mix = DJ::render(set, s, d, "mix");
        QCOMPARE(int(mix.moves.size()), 1);
        const auto out = decodeWithFFmpeg(mix.url.toLocalFile(), 2);
        QVERIFY(out.ok);
        const double beat = 60.0 / mix.bpm;
        const double start = mix.moves[0].atSeconds;
        const double blend = double(DJ::blendFrames(s.crossfade, mix.bpm, true)) / rate;

        // The first track from its first bar at 0: beat k at k beats, to the
        // end of the track.
        double worst = 0, firstSum = 0, lastSum = 0;
        int first = 0, last = 0;
        for (int k = 1; k * beat < start - beat; ++k) {
            const double off = ClickTracks::clickAt(out.channels[0], rate, k * beat) - k * beat;
            worst = std::max(worst, std::abs(off));
            if (k * beat < 60) {
                firstSum += off;
                ++first;
            } else if (k * beat > start - 60) {
                lastSum += off;
                ++last;
            }
        }
        // Inside the blend, where both are loud enough to find.
        double apart = 0, apartSum = 0;
        int pairs = 0;
        for (int m = 1; m * beat < blend; ++m) {
            const double t = m * beat / blend;
            if (t < 0.15 || t > 0.85)
                continue;
            const double expected = start + m * beat;
            const double one = ClickTracks::clickAt(out.channels[0], rate, expected);
            const double two = ClickTracks::clickAt(out.channels[1], rate, expected);
            apart = std::max(apart, std::abs(one - two));
            apartSum += std::abs(one - two);
            ++pairs;
        }
        QVERIFY(first > 100 && last > 100 && pairs >= 8);
        const double drift = lastSum / last - firstSum / first;
        const QString figures = QString("first track: %1 ms off its beats in its first minute, %2 ms in its last "
                                        "(%3 s), %4 ms at worst; blend: the two tracks' clicks %5 ms apart, %6 ms "
                                        "at worst, over %7 beats")
                                    .arg(firstSum / first * 1000, 0, 'f', 1)
                                    .arg(lastSum / last * 1000, 0, 'f', 1)
                                    .arg(start, 0, 'f', 0)
                                    .arg(worst * 1000, 0, 'f', 1)
                                    .arg(apartSum / pairs * 1000, 0, 'f', 1)
                                    .arg(apart * 1000, 0, 'f', 1)
                                    .arg(pairs);
        qInfo("%s", qPrintable(figures));
        QVERIFY2(std::abs(drift) < std::min(within, 1.5) / 1000, qPrintable(figures));
        QVERIFY2(std::abs(firstSum / first) < std::min(within, 1.0) / 1000
                     && std::abs(lastSum / last) < std::min(within, 1.0) / 1000,
                 qPrintable(figures));
        QVERIFY2(worst < within / 1000, qPrintable(figures));
        QVERIFY2(apartSum / pairs < within / 1000, qPrintable(figures));
        QVERIFY2(apart < 1.5 * within / 1000, qPrintable(figures));
    }

    // Sets of drum tracks as a DJ's box holds them (4.5 minutes each, FLAC,
    // WAV and MP3 at 44.1, 48 and 96 kHz), analysed and mixed with the
    // defaults (8 s blends in whole bars, ±6 %), keeping the pitch and at
    // tape speed. Each track's beats carry a marker of their own on one
    // side (2 kHz on the left for the first and third, 3 kHz on the right
    // for the second): in every blend the two tracks' markers meet, 5 ms
    // apart at the median and 10 ms at worst. A tempo read 0.015 BPM off
    // put the incoming track 10 to 40 ms behind, and the splice search of
    // the stretch held each stretched track up to 5.6 ms off its grid.
    void drumTrackBlendsMeet_data()
    {
        QTest::addColumn<int>("set");
        QTest::addColumn<bool>("keepPitch");
        QTest::newRow("118 FLAC 44.1 kHz, 123 MP3 48 kHz, 128 WAV 96 kHz, pitch kept") << 0 << true;
        QTest::newRow("118 FLAC 44.1 kHz, 123 MP3 48 kHz, 128 WAV 96 kHz, tape speed") << 0 << false;
        QTest::newRow("120 WAV 48 kHz, 126 FLAC 96 kHz, 128 MP3 44.1 kHz, pitch kept") << 1 << true;
        QTest::newRow("120 WAV 48 kHz, 126 FLAC 96 kHz, 128 MP3 44.1 kHz, tape speed") << 1 << false;
    }
    void drumTrackBlendsMeet()
    {
        QFETCH(int, set);
        QFETCH(bool, keepPitch);
        using P = DrumTracks::Pattern;
        const QString d = m_dir.filePath(QStringLiteral("drums%1").arg(set));
        struct Made {
            Sound::Format format;
            double bpm, rate;
            P pattern;
        };
        const std::vector<Made> made = set == 0
            ? std::vector<Made>{{Sound::Format::flac, 118, 44100, P::rock},
                                {Sound::Format::mp3, 123, 48000, P::fourFloor},
                                {Sound::Format::wav, 128, 96000, P::broken}}
            : std::vector<Made>{{Sound::Format::wav, 120, 48000, P::fourFloor},
                                {Sound::Format::flac, 126, 96000, P::rock},
                                {Sound::Format::mp3, 128, 44100, P::swing}};
        const double markers[] = {2000, 3000, 2000};
        std::vector<DJ::Analysis>& tracks = m_drumSets[set];
        if (tracks.empty()) {
            QDir().mkpath(d);
            for (std::size_t i = 0; i < made.size(); ++i)
                tracks.push_back(writeMarkedDrumTrack(
                    d + QStringLiteral("/%1.%2").arg(made[i].bpm).arg(made[i].format.ext()), made[i].format,
                    made[i].bpm, made[i].rate, made[i].pattern, int(i % 2), markers[i], unsigned(50 + 3 * set + i)));
        }
        QString read;
        for (std::size_t i = 0; i < made.size(); ++i)
            read += QStringLiteral("%1 read as %2; ").arg(made[i].bpm).arg(tracks[i].bpm, 0, 'f', 4);
        DJ::MixSettings s;
        s.preservePitch = keepPitch;
        const QString name = keepPitch ? QStringLiteral("kept") : QStringLiteral("tape");
        const DJ::Mix mix = DJ::render(tracks, s, d, name);
        QCOMPARE(int(mix.moves.size()), 2);
        QVERIFY(!QString::fromUtf8(contents(mix.cue.toLocalFile())).contains("not matched"));
        const auto out = decodeWithFFmpeg(mix.url.toLocalFile(), 2);
        QVERIFY(out.ok);
        std::vector<double> side(out.channels[0].size());
        for (std::size_t i = 0; i < side.size(); ++i)
            side[i] = out.channels[0][i] - out.channels[1][i];

        const double beat = 60.0 / mix.bpm;
        const double blend = double(DJ::blendFrames(s.crossfade, mix.bpm, true)) / rate;
        QString figures = read;
        bool met = true;
        for (std::size_t b = 0; b < mix.moves.size(); ++b) {
            const double start = mix.moves[b].atSeconds;
            std::vector<double> apart;
            for (int m = 1; m * beat < blend; ++m) {
                const double t = m * beat / blend;
                if (t < 0.15 || t > 0.85)
                    continue;
                const double outgoing = markerAt(side, markers[b], start + m * beat);
                const double incoming = markerAt(side, markers[b + 1], start + m * beat);
                QVERIFY(outgoing > 0 && incoming > 0);
                apart.push_back(incoming - outgoing);
            }
            QVERIFY(apart.size() >= 8);
            std::vector<double> sizes;
            for (double a : apart)
                sizes.push_back(std::abs(a));
            std::sort(sizes.begin(), sizes.end());
            std::vector<double> sorted = apart;
            std::sort(sorted.begin(), sorted.end());
            const double median = sorted[sorted.size() / 2];
            const double medianSize = sizes[sizes.size() / 2];
            const double worst = sizes.back();
            figures += QStringLiteral("blend %1: incoming %2 ms after the outgoing at the median, %3 ms apart "
                                      "at worst; ")
                           .arg(b + 1)
                           .arg(median * 1000, 0, 'f', 1)
                           .arg(worst * 1000, 0, 'f', 1);
            met = met && medianSize <= 0.005 && worst <= 0.010;
        }
        qInfo("%s", qPrintable(figures));
        QVERIFY2(met, qPrintable(figures));
    }

    // Files at 44.1, 48 and 96 kHz in one mix: each keeps its tones at their
    // levels, and nothing above the mix's limit folds back (the 96 kHz
    // file's 30 kHz component would land at 14.1 kHz, the 48 kHz file's
    // 16 kHz tone leave a spur at 12.1 kHz). Read back with ffmpeg.
    void mixOfThreeRates()
    {
        const QString d = m_dir.filePath("three-rates");
        QDir().mkpath(d);
        struct Source {
            double rate;
            QList<double> tones, levels;
        };
        const std::vector<Source> sources{{44100, {440}, {-10}}, {48000, {16000}, {-6}},
                                          {96000, {1000, 30000}, {-10, -17}}};
        std::vector<DJ::Analysis> set;
        for (const Source& source : sources) {
            const auto n = std::size_t(20 * source.rate);
            Sound::Channels ch(2, Sound::Channel(n, 0.0));
            for (int k = 0; k < source.tones.size(); ++k)
                for (std::size_t i = 0; i < n; ++i)
                    for (auto& c : ch)
                        c[i] += std::pow(10.0, source.levels[k] / 20)
                                * std::sin(2 * pi * source.tones[k] * double(i) / source.rate);
            const QString path = d + QStringLiteral("/%1.wav").arg(source.rate);
            Sound::write(ch, source.rate, Sound::Format::wav, path);
            set.emplace_back(QUrl::fromLocalFile(path), QString::number(source.rate), 120, DJ::Key{0, true}, 0.5, 20.0,
                             DJ::Grid{120, 0, 0, 0});
        }
        const DJ::Mix mix = DJ::render(set, plain(), d, "mix");
        // Foretold to the frame, but for a frame per track at another rate.
        QVERIFY(std::abs(mix.duration - DJ::expectedSeconds(set, plain())) <= 3 / rate);
        const auto out = decodeWithFFmpeg(mix.url.toLocalFile(), 2);
        QVERIFY(out.ok);
        // Each track alone: bodies of 16 s after a 4 s blend.
        const double alone[] = {2, 22, 38};
        for (std::size_t k = 0; k < sources.size(); ++k) {
            const auto from = std::size_t(alone[k] * rate);
            QList<double> present;
            for (int j = 0; j < sources[k].tones.size(); ++j) {
                if (sources[k].tones[j] > rate / 2)
                    continue;
                present << sources[k].tones[j];
                const double db = Spectrum::toneDb(out.channels[0], rate, sources[k].tones[j], from, 65536);
                QVERIFY2(std::abs(db - sources[k].levels[j]) < 0.5,
                         qPrintable(QString("%1 Hz of the %2 Hz file at %3 dBFS").arg(sources[k].tones[j])
                                        .arg(sources[k].rate).arg(db)));
            }
            const Spectrum::Loudest stray = Spectrum::loudestElsewhere(out.channels[0], rate, from, present);
            QVERIFY2(stray.db < -80, qPrintable(QString("the %1 Hz file: %2 dBFS at %3 Hz")
                                                    .arg(sources[k].rate).arg(stray.db).arg(stray.hz)));
        }
    }

    void rates_data()
    {
        QTest::addColumn<int>("fileRate");
        QTest::addColumn<qint64>("frames");
        // 96000 frames at the ratio 48000 / 44100: exactly 88200.
        QTest::newRow("48 kHz is resampled") << 48000 << qint64(88200);
        QTest::newRow("44.1 kHz is not") << 44100 << qint64(88200);
    }
    void rates()
    {
        QFETCH(int, fileRate);
        QFETCH(qint64, frames);
        const QString d = m_dir.filePath(QStringLiteral("rate%1").arg(fileRate));
        QDir().mkpath(d);
        const DJ::Analysis t = writeTrack(d + "/t.wav", "T", 2, {120, 0, 0, 0}, fileRate, 300);
        const DJ::Mix mix = DJ::render({t}, plain(), d, "r");
        const auto out = decodeWithFFmpeg(mix.url.toLocalFile(), 2);
        QCOMPARE(qint64(out.channels[0].size()), frames);
        // The 300 Hz tone keeps its pitch at the new rate.
        QVERIFY(toneLevel(out.channels[0], 4410, 44100, 300) > 0.28);
    }

    // How a render ended, as the tests compare it: a stop by its type and
    // text, a failure by its domain, code and text (a stop is never an
    // Error, so no failure can carry a stop's code).
    static QString outcomeOf(const std::function<void()>& render)
    {
        try {
            render();
        } catch (const Stopped& e) {
            return QString("stopped: ") + e.what();
        } catch (const DJ::Failure& e) {
            return "failed: " + e.description();
        } catch (const Sound::Error& e) {
            return "failed " + e.domain() + "/" + QString::number(e.code()) + ": " + e.description();
        }
        return "finished";
    }

    // A previous mix and cue sheet in `d`.
    static bool writePreviousPair(const QString& d)
    {
        QFile mix(d + "/mix.wav"), cue(d + "/mix.txt");
        return mix.open(QIODevice::WriteOnly) && cue.open(QIODevice::WriteOnly)
               && mix.write("the previous mix") > 0 && cue.write("the previous cue sheet") > 0;
    }

    // The render ends early (a stop, a track that cannot be read, a full
    // disk under the mix or under the cue sheet): the previous mix and cue
    // sheet both stay as they were, and nothing else is left.
    void failuresKeepThePreviousPair_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expected");
        QTest::newRow("stop at track two") << "stop" << "stopped: Stopped.";
        QTest::newRow("unreadable track two") << "unreadable" << "";
        QTest::newRow("full disk under the mix")
            << "full" << QString("failed POSIX/%1: Could not write mix.wav: No space left on device.").arg(ENOSPC);
        QTest::newRow("full disk under the cue sheet")
            << "full at the cue" << QString("failed POSIX/%1: Could not write mix.txt: No space left on device.").arg(ENOSPC);
        // Track two is at 48 kHz, brought to the mix's rate in runs; the
        // converter fails part way in (as it does when it runs out of
        // memory): the render fails, never padding the rest with silence.
        QTest::newRow("the rate converter fails")
            << "converter" << "failed Veloran/3: Could not change the audio's sample rate: the rate converter failed.";
    }
    void failuresKeepThePreviousPair()
    {
        QFETCH(QString, fault);
        QFETCH(QString, expected);
        QString d = m_dir.filePath("fail-" + QString(fault).replace(' ', '-'));
        QDir().mkpath(d);
        const std::vector<DJ::Analysis> whole{m_a, m_b, m_c};
        std::vector<DJ::Analysis> set = whole;
        qint64 tmpfsBytes = 0;
        if (fault == "full") {
            tmpfsBytes = 4 << 20;
        } else if (fault == "full at the cue") {
            // Room for the two previous files and the new mix to the page, so
            // the mix is written whole and the cue sheet finds no room.
            const QString reference = m_dir.filePath("fail-reference");
            const DJ::Mix mix = DJ::render(whole, plain(), reference, "mix");
            const qint64 page = 4096;
            tmpfsBytes = (QFileInfo(mix.url.toLocalFile()).size() + page - 1) / page * page + 2 * page;
        }
        bool mounted = false;
        if (tmpfsBytes > 0) {
            const auto r = run("mount", {"-t", "tmpfs", "-o", QString("size=%1").arg(tmpfsBytes), "tmpfs", d});
            if (r.exitCode != 0)
                QSKIP(qPrintable("cannot mount a tmpfs here: " + QString::fromUtf8(r.err)));
            mounted = true;
        }
        const auto unmount = qScopeGuard([&] {
            if (mounted)
                run("umount", {d});
        });
        QVERIFY(writePreviousPair(d));
        StopToken stop;
        DJ::Progress progress = [&](double, const QString& title) {
            if (fault == "stop" && title == m_b.title)
                stop.stop();
        };
        if (fault == "converter") {
            set[1] = writeTrack(m_dir.filePath("b48.wav"), "Bravo", 24, {124, 0.1, 0, 0.5}, 48000);
            Media::RateStream::failAfterForTesting(20);
        }
        const auto converts = qScopeGuard([] { Media::RateStream::failAfterForTesting(-1); });
        if (fault == "unreadable") {
            const QString bad = m_dir.filePath("bad.wav");
            QFile f(bad);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("this is no audio at all");
            f.close();
            set[1].url = QUrl::fromLocalFile(bad);
            const auto e = AudioCheck::errorOf([&] { Sound::read(bad); });
            QVERIFY(e);
            expected = "failed " + e->domain() + "/" + QString::number(e->code()) + ": " + e->description();
        }
        QCOMPARE(outcomeOf([&] { DJ::render(set, plain(), d, "mix", progress, &stop); }), expected);
        QCOMPARE(contents(d + "/mix.wav"), QByteArray("the previous mix"));
        QCOMPARE(contents(d + "/mix.txt"), QByteArray("the previous cue sheet"));
        QCOMPARE(folderEntries(d), QStringList({"mix.txt", "mix.wav"}));
    }

    // A stop wherever it lands in the render (as the first track is read, in
    // the middle of the set, on the last track, and once all is encoded,
    // before the pair takes its names) ends it with Stopped, the unfinished
    // mix thrown away: the previous mix and cue sheet stay, nothing else is
    // left. The stop is raised on the render's own thread, from its progress
    // reports, so it lands at the same point on every run.
    void stopsLeaveThePreviousPair_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<double>("stopAt"); // the progress fraction that raises the stop
        for (const Sound::Format f : {Sound::Format::wav, Sound::Format::mp3}) {
            const QByteArray name = f.rawValue().toUtf8();
            QTest::addRow("%s, early", name.constData()) << int(f) << 0.0;
            QTest::addRow("%s, mid", name.constData()) << int(f) << 0.25;
            QTest::addRow("%s, late", name.constData()) << int(f) << 0.75;
            QTest::addRow("%s, during the final flush", name.constData()) << int(f) << 1.0;
        }
    }
    void stopsLeaveThePreviousPair()
    {
        QFETCH(int, format);
        QFETCH(double, stopAt);
        const QString d = m_dir.filePath(QString("stop-%1-%2").arg(format).arg(stopAt));
        QDir().mkpath(d);
        DJ::MixSettings s = plain();
        s.format = Sound::Format(Sound::Format::Value(format));
        s.levelMatch = true;
        s.matchTempo = true;
        {
            QFile mix(d + "/mix." + s.format.ext()), cue(d + "/mix.txt");
            QVERIFY(mix.open(QIODevice::WriteOnly) && cue.open(QIODevice::WriteOnly));
            mix.write("the previous mix");
            cue.write("the previous cue sheet");
        }
        StopToken stop;
        bool raised = false;
        const DJ::Progress progress = [&](double fraction, const QString&) {
            if (std::abs(fraction - stopAt) < 1e-9) {
                stop.stop();
                raised = true;
            }
        };
        QCOMPARE(outcomeOf([&] { DJ::render({m_a, m_b, m_c, m_short}, s, d, "mix", progress, &stop); }),
                 QString("stopped: Stopped."));
        QVERIFY(raised);
        QCOMPARE(contents(d + "/mix." + s.format.ext()), QByteArray("the previous mix"));
        QCOMPARE(contents(d + "/mix.txt"), QByteArray("the previous cue sheet"));
        QStringList pair{"mix." + s.format.ext(), "mix.txt"};
        pair.sort();
        QCOMPARE(folderEntries(d), pair);
    }

    // A set of hour-long tracks: the stop token, set as the first track is
    // begun, ends the render inside its long steps (the first track read on
    // the caller's thread, the next ones on their own); the previous mix stays.
    void stopTokenEndsALongMix()
    {
        const QString d = m_dir.filePath("long");
        QDir().mkpath(d + "/in");
        const QString longTrack = m_dir.filePath("hour.wav");
        if (!QFile::exists(longTrack))
            QVERIFY(LongWav::write(longTrack, 60.0));
        {
            QFile mix(d + "/mix.wav");
            QVERIFY(mix.open(QIODevice::WriteOnly));
            mix.write("the previous mix");
        }
        std::vector<DJ::Analysis> set;
        for (const double bpm : {120.0, 126.0, 132.0})
            set.emplace_back(QUrl::fromLocalFile(longTrack), QString("Hour %1").arg(bpm), bpm, DJ::Key{0, true}, 0.5,
                             3600.0, DJ::Grid{bpm, 0, 0, 0});
        DJ::MixSettings s = plain();
        s.matchTempo = true;
        s.preservePitch = true;
        s.levelMatch = true;

        StopToken stop;
        std::atomic<bool> begun{false}, ended{false};
        QString got;
        std::thread worker([&] {
            got = outcomeOf([&] { DJ::render(set, s, d, "mix", [&](double, const QString&) { begun = true; }, &stop); });
            ended = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(begun.load(), 90000);
        stop.stop();
        QTRY_VERIFY_WITH_TIMEOUT(ended.load(), 90000);
        worker.join();
        QCOMPARE(got, QString("stopped: Stopped."));
        QCOMPARE(contents(d + "/mix.wav"), QByteArray("the previous mix"));
        QCOMPARE(folderEntries(d), QStringList({"mix.wav"}));
    }

    // The cue sheet cannot take its name (a folder is in the way) after the
    // new mix has taken its own: the mix is put back as it was, and the
    // render fails naming the sheet with the file system's error.
    void cueSheetFailureKeepsThePreviousMix()
    {
        const QString d = m_dir.filePath("cuefail");
        QDir().mkpath(d + "/mix.txt");
        {
            QFile old(d + "/mix.wav");
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("the previous mix");
        }
        QCOMPARE(outcomeOf([&] { DJ::render({m_a}, plain(), d, "mix"); }),
                 QString("failed POSIX/%1: Could not write mix.txt: %2.").arg(EISDIR).arg(strerror(EISDIR)));
        QCOMPARE(contents(d + "/mix.wav"), QByteArray("the previous mix"));
        QVERIFY(QFileInfo(d + "/mix.txt").isDir());
        QCOMPARE(folderEntries(d), QStringList({"mix.wav"}));
        // With no mix there before, none is left either.
        QVERIFY(QFile::remove(d + "/mix.wav"));
        QVERIFY(outcomeOf([&] { DJ::render({m_a}, plain(), d, "mix"); }).startsWith("failed POSIX/"));
        QCOMPARE(folderEntries(d), QStringList());
    }

    // The cue sheet cannot take its name (its rename fails) after the new
    // mix has taken its own. Where the drive kept the old mix aside (a
    // swap, a second name), it is put back; where it could keep nothing
    // (exFAT and FAT: no swap, no links) the old mix is gone already, so the
    // new one stays, and the failure says so. The old cue sheet stays.
    void cueSheetFailsAfterTheMixTookItsName_data()
    {
        QTest::addColumn<bool>("swap");
        QTest::addColumn<bool>("links");
        QTest::addColumn<bool>("newMixStays");
        QTest::newRow("the old mix swapped aside") << true << true << false;
        QTest::newRow("the old mix kept under a second name") << false << true << false;
        QTest::newRow("no swap, no links: the old mix is gone") << false << false << true;
    }
    void cueSheetFailsAfterTheMixTookItsName()
    {
        QFETCH(bool, swap);
        QFETCH(bool, links);
        QFETCH(bool, newMixStays);
        const QString d = m_dir.filePath(QString("cue-rename-%1-%2").arg(swap).arg(links));
        QDir().mkpath(d);
        QVERIFY(writePreviousPair(d));
        NoReplace::setSwapRefused(!swap);
        NoReplace::setLinksRefused(!links);
        SafeWrite::setRenamingHook([](const QString& path) {
            if (path.endsWith(".cue"))
                ::unlink(QFile::encodeName(path).constData());
        });
        const QString outcome = outcomeOf([&] { DJ::render({m_a}, plain(), d, "mix"); });
        SafeWrite::setRenamingHook({});
        NoReplace::setSwapRefused(false);
        NoReplace::setLinksRefused(false);

        QCOMPARE(outcome, QString("failed POSIX/%1: Could not write mix.txt: %2%3.")
                              .arg(ENOENT)
                              .arg(strerror(ENOENT))
                              .arg(newMixStays ? " (the new mix.wav is in place: this drive could not keep the old one to put back)" : ""));
        if (newMixStays)
            QCOMPARE(probe(d + "/mix.wav").value("stream").toObject().value("codec_name").toString(), QStringLiteral("pcm_s24le"));
        else
            QCOMPARE(contents(d + "/mix.wav"), QByteArray("the previous mix"));
        QCOMPARE(contents(d + "/mix.txt"), QByteArray("the previous cue sheet"));
        QCOMPARE(folderEntries(d), QStringList({"mix.txt", "mix.wav"}));
    }

    // The mix and its cue sheet took their names and only their folder's
    // sync failed (a failing device): the failure names that folder and
    // says both files are in place, and both are the new ones.
    void aFailedFolderSyncNamesTheFolder()
    {
        const QString d = m_dir.filePath("unsynced");
        QDir().mkpath(d);
        QVERIFY(writePreviousPair(d));
        QString outcome;
        {
            auto fault = FolderSyncFault::failing(d, EIO);
            outcome = outcomeOf([&] { DJ::render({m_a}, plain(), d, "mix"); });
        }
        QCOMPARE(outcome, QString("failed POSIX/%1: unsynced: %2 (the files are in place, but their folder could not be synced).")
                              .arg(EIO)
                              .arg(strerror(EIO)));
        QCOMPARE(probe(d + "/mix.wav").value("stream").toObject().value("codec_name").toString(), QStringLiteral("pcm_s24le"));
        QVERIFY(contents(d + "/mix.txt").startsWith("Veloran DJ Mix\n1 track"));
        QCOMPARE(folderEntries(d), QStringList({"mix.txt", "mix.wav"}));
    }

    // A finished render puts the mix and its sheet in place of the previous pair.
    void renderReplacesThePair()
    {
        const QString d = m_dir.filePath("replace");
        QDir().mkpath(d);
        QVERIFY(writePreviousPair(d));
        const DJ::Mix mix = DJ::render({m_a, m_b}, plain(), d, "mix");
        QCOMPARE(probe(d + "/mix.wav").value("stream").toObject().value("codec_name").toString(),
                 QStringLiteral("pcm_s24le"));
        QVERIFY(contents(d + "/mix.txt").startsWith("Veloran DJ Mix\n2 tracks"));
        QCOMPARE(folderEntries(d), QStringList({"mix.txt", "mix.wav"}));
        QCOMPARE(mix.cue.toLocalFile(), d + "/mix.txt");
    }

    // The mix and its cue sheet never take the place of a track of the set,
    // however the folder written leads back to the tracks (the box itself,
    // a link to it, the box bind-mounted on it) or a track is a link to one
    // of the pair's names: the render fails with "it would replace …" before
    // the mix is begun, nothing is written, and the track keeps its bytes
    // and its inode.
    void aMixNeverReplacesItsTracks_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("kept"); // the track's file the pair would take the place of
        QTest::newRow("into the box, an earlier mix among its tracks") << "box" << "Veloran DJ Mix.wav";
        QTest::newRow("into a link to the box") << "link" << "Veloran DJ Mix.wav";
        QTest::newRow("into the box bind-mounted elsewhere") << "bind mount" << "Veloran DJ Mix.wav";
        QTest::newRow("a track a link to the mix's name") << "track link" << "Veloran DJ Mix.wav";
        QTest::newRow("a track a link to the cue sheet's name") << "track link" << "Veloran DJ Mix.txt";
    }
    void aMixNeverReplacesItsTracks()
    {
        QFETCH(QString, way);
        QFETCH(QString, kept);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString box = dir.filePath("box");
        const QString out = way == "box" ? box : dir.filePath("out");
        QVERIFY(QDir().mkpath(box));
        const DJ::Analysis opening = writeTrack(box + "/Opening.wav", "Opening", 12, {120, 0.25, 1, 0.0});
        // The track's file: in the box, or in the folder written with a link to it in the box.
        const QString file = (way == "track link" ? out : box) + "/" + kept;
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        DJ::Analysis track = writeTrack(file, "Earlier Mix", 12, {124, 0.1, 0, 0.5}, rate, 330);
        std::unique_ptr<BindMount> bound;
        if (way == "link") {
            QVERIFY(QFile::link(box, out));
        } else if (way == "bind mount") {
            bound = std::make_unique<BindMount>(box, out);
            if (!bound->usable())
                QSKIP(qPrintable(bound->why()));
        } else if (way == "track link") {
            QVERIFY(QFile::link(file, box + "/Linked.wav"));
            track.url = QUrl::fromLocalFile(box + "/Linked.wav");
        }
        const QByteArray bytes = contents(file);
        struct stat before;
        QVERIFY(::lstat(QFile::encodeName(file).constData(), &before) == 0);
        const QStringList entries = folderEntries(QFileInfo(file).absolutePath());

        QCOMPARE(outcomeOf([&] { DJ::render({opening, track}, plain(), out); }),
                 QString("failed POSIX/%1: Veloran DJ Mix: it would replace %2").arg(EEXIST).arg(kept));
        QCOMPARE(contents(file), bytes);
        struct stat after;
        QVERIFY(::lstat(QFile::encodeName(file).constData(), &after) == 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(folderEntries(QFileInfo(file).absolutePath()), entries);
    }

    void emptySetTouchesNothing()
    {
        const QString d = m_dir.filePath("never");
        try {
            DJ::render({}, plain(), d);
            QFAIL("rendered nothing");
        } catch (const DJ::Failure& e) {
            QCOMPARE(e.description(), QStringLiteral("There are no tracks to mix."));
        }
        QVERIFY(!QFileInfo::exists(d));
    }

    void voiceTag()
    {
        // Quiet tracks and a 3 kHz burst every 5 s: the bursts start where
        // tagHits puts them in the estimated length, the same on two runs.
        const QString d = m_dir.filePath("tag");
        QDir().mkpath(d);
        Sound::Channels burst(1, Sound::Channel(std::size_t(0.2 * rate)));
        for (std::size_t i = 0; i < burst[0].size(); ++i)
            burst[0][i] = 0.5 * std::sin(2 * pi * 3000 * double(i) / rate);
        Sound::write(burst, rate, Sound::Format::wav, d + "/tag.wav");
        const DJ::Analysis one = writeTrack(d + "/one.wav", "One", 12, {120, 0, 0, 0}, rate, 200, 0.01);
        const DJ::Analysis two = writeTrack(d + "/two.wav", "Two", 12, {120, 0, 0, 0}, rate, 200, 0.01);
        DJ::MixSettings s = plain();
        s.watermark = {true, d + "/tag.wav", 0, Master::Placement::everySeconds(5)};
        const DJ::Mix first = DJ::render({one, two}, s, d + "/1", "tagged");
        const DJ::Mix second = DJ::render({one, two}, s, d + "/2", "tagged");
        QCOMPARE(contents(first.url.toLocalFile()), contents(second.url.toLocalFile()));
        // Estimated length: 12 + 12 - 4 s of crossfade.
        const Master::TagHits hits = Master::tagHits(s.watermark.placement, std::int64_t(20 * rate),
                                                     std::int64_t(burst[0].size()), rate,
                                                     Master::watermarkSeed("tagged"));
        QVERIFY(hits.size() >= 3);
        const auto out = decodeWithFFmpeg(first.url.toLocalFile(), 2);
        // Where 3 kHz is heard, in 10 ms steps.
        const std::size_t step = 441;
        std::vector<std::int64_t> starts;
        bool inside = false;
        for (std::size_t at = 0; at + step <= out.channels[0].size(); at += step) {
            const bool heard = toneLevel(out.channels[1], at, step, 3000) > 0.05;
            if (heard && !inside)
                starts.push_back(std::int64_t(at));
            inside = heard;
        }
        QCOMPARE(starts.size(), hits.size());
        for (std::size_t k = 0; k < hits.size(); ++k)
            QVERIFY2(std::abs(starts[k] - hits[k]) <= std::int64_t(2 * step),
                     qPrintable(QStringLiteral("%1 vs %2").arg(starts[k]).arg(hits[k])));
    }

private:
    QTemporaryDir m_dir;
    DJ::Analysis m_a, m_b, m_c, m_short;
    std::map<int, std::vector<DJ::Analysis>> m_drumSets; // analysed once for both speeds
};

VELORAN_TEST_MAIN(TestDJMix)
#include "tst_djmix.moc"
