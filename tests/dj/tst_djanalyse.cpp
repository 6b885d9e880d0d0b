// Track analysis on signals made here: click tracks at six tempos and two
// rates (tempo, every grid beat, the downbeat and the cue-in point against
// the clicks that were placed), songs with drum patterns as records have
// them (kick on one and three, snare on two and four, four on the floor,
// half-time, swing, shuffle, broken beats, off-grid tempos, quiet intros and
// breaks, chords with a bass line) at 44.1, 48 and 96 kHz, the tempo beside
// bpm-tools, chord progressions in all 24 keys, the silent track, short
// inputs, the channel mix, the errors of files that cannot be read or hold
// nothing, stops at every stage, and analyses on four threads at once.
#include "support/TestMain.h"

#include "support/DrumTracks.h"

#include "dj/Analyse.h"
#include "audio/AudioFile.h"
#include "platform/StopToken.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <thread>

Q_DECLARE_METATYPE(DJ::Key)
Q_DECLARE_METATYPE(DrumTracks::Song)
Q_DECLARE_METATYPE(Sound::Format)

namespace {

constexpr double pi = std::numbers::pi;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// A metronome: a kick (a falling 150 → 50 Hz sweep) and a click (a short
// burst of noise) on every beat, the first beat of each bar more than three times as loud.
struct ClickTrack {
    Sound::Channel samples;
    std::vector<double> clicks; // seconds
    std::vector<bool> loud;
};

ClickTrack clickTrack(double bpm, double rate, double seconds, double firstClick)
{
    ClickTrack t;
    t.samples.assign(std::size_t(seconds * rate), 0.0);
    std::mt19937 noise(12345);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const double beat = 60.0 / bpm;
    for (int k = 0;; ++k) {
        const double at = firstClick + k * beat;
        const auto start = std::size_t(std::llround(at * rate));
        if (start >= t.samples.size())
            break;
        const bool loud = k % 4 == 0;
        t.clicks.push_back(double(start) / rate);
        t.loud.push_back(loud);
        const double gain = loud ? 0.9 : 0.27;
        const std::size_t length = std::min(std::size_t(0.15 * rate), t.samples.size() - start);
        double phase = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const double s = double(i) / rate;
            phase += 2 * pi * (50 + 100 * std::exp(-s / 0.03)) / rate;
            const double kick = std::sin(phase) * std::exp(-s / 0.05);
            const double click = uniform(noise) * std::exp(-s / 0.004);
            t.samples[start + i] += gain * (0.6 * kick + 0.4 * click);
        }
    }
    return t;
}

// Notes as sines of amplitude 0.15 with `partials` harmonics (amplitude 1/h each).
void addNote(Sound::Channel& out, double rate, double frequency, double from, double to, int partials)
{
    const auto a = std::size_t(from * rate);
    const auto b = std::min(out.size(), std::size_t(to * rate));
    for (std::size_t i = a; i < b; ++i) {
        const double t = double(i) / rate;
        for (int h = 1; h <= partials; ++h)
            out[i] += 0.15 / h * std::sin(2 * pi * frequency * h * t);
    }
}

double noteFrequency(int semitonesAboveC4) { return 261.6255653005986 * std::pow(2.0, semitonesAboveC4 / 12.0); }

// I–IV–V–I (major) or i–iv–V–i (minor), root position, from the tonic in the
// octave above C4, two seconds a chord.
Sound::Channel progression(const DJ::Key& key, double rate, int partials)
{
    const int third = key.isMinor ? 3 : 4;
    const std::vector<std::vector<int>> chords {
        { 0, third, 7 },
        { 5, 5 + third, 12 },
        { 7, 11, 14 },
        { 0, third, 7 },
    };
    Sound::Channel out(std::size_t(8 * rate), 0.0);
    for (std::size_t c = 0; c < chords.size(); ++c)
        for (int note : chords[c])
            addNote(out, rate, noteFrequency(int(key.tonic) + note), 2.0 * c, 2.0 * (c + 1), partials);
    return out;
}

QUrl writeWav(const QTemporaryDir& dir, const QString& name, const Sound::Channels& channels, double rate)
{
    const QString path = dir.filePath(name);
    Sound::write(channels, rate, Sound::Format::wav, path);
    return QUrl::fromLocalFile(path);
}

QString describe(const DJ::Grid& g)
{
    return QString("bpm %1 phase %2 downbeat %3 cueIn %4").arg(g.bpm, 0, 'f', 4).arg(g.phase, 0, 'f', 4).arg(g.downbeat).arg(g.cueIn, 0, 'f', 4);
}

std::size_t nearest(const std::vector<double>& times, double t)
{
    const auto it = std::lower_bound(times.begin(), times.end(), t);
    std::size_t i = std::size_t(it - times.begin());
    if (i == times.size() || (i > 0 && t - times[i - 1] < times[i] - t))
        --i;
    return i;
}

DrumTracks::Song song(DrumTracks::Pattern pattern, double bpm, double rate, const DJ::Key& key, int intro,
                      bool breakdown, bool chords = true, unsigned seed = 3)
{
    DrumTracks::Song s;
    s.pattern = pattern;
    s.bpm = bpm;
    s.rate = rate;
    s.key = key;
    s.introBars = intro;
    s.breakdown = breakdown;
    s.chords = chords;
    s.seed = seed;
    s.seconds = 24;
    return s;
}

} // namespace

class TestDJAnalyse : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void clickTracks_data();
    void clickTracks();
    void songs_data();
    void songs();
    void rateTwins_data();
    void rateTwins();
    void fileReadsAsItsDecodedAudio_data();
    void fileReadsAsItsDecodedAudio();
    void gridHoldsOverWholeTracks_data();
    void gridHoldsOverWholeTracks();
    void tempoBesideBpmTools_data();
    void tempoBesideBpmTools();
    void keysOfProgressions_data();
    void keysOfProgressions();
    void scaleOverHeldTriadIsCMajor();
    void keyTiesKeepTheLowerTonicMajorFirst_data();
    void keyTiesKeepTheLowerTonicMajorFirst();
    void rotatedEqualProfilesKeepTheLowerTonic();
    void chromaWithoutSpreadIsCMajor();
    void silentTrack();
    void shortInputs();
    void fallbacksOfBadArguments();
    void energy_data();
    void energy();
    void channelMix();
    void titles();
    void unreadableFilesFailWithTheReadersText_data();
    void unreadableFilesFailWithTheReadersText();
    void emptyAudioIsUnreadable_data();
    void emptyAudioIsUnreadable();
    void fourThreadsEqualSerial();
    void stagesStopWhenAsked_data();
    void stagesStopWhenAsked();
    void stopEndsALongAnalysis();
};

void TestDJAnalyse::clickTracks_data()
{
    QTest::addColumn<double>("bpm");
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("leadIn");

    for (double bpm : { 72.0, 90.0, 120.0, 128.0, 140.0, 174.0 })
        for (double rate : { 44100.0, 48000.0 })
            QTest::addRow("%g BPM at %g Hz", bpm, rate) << bpm << rate << 0.0;
    QTest::newRow("128 BPM after 3 s of silence") << 128.0 << 44100.0 << 3.0;
}

void TestDJAnalyse::clickTracks()
{
    QFETCH(double, bpm);
    QFETCH(double, rate);
    QFETCH(double, leadIn);

    const ClickTrack track = clickTrack(bpm, rate, 60.0, leadIn + 0.25);
    QTemporaryDir dir;
    const QUrl file = writeWav(dir, "clicks.wav", { track.samples, track.samples }, rate);
    const DJ::Analysis a = DJ::analyse(file);
    const DJ::Grid& g = a.grid;
    const QString seen = describe(g);

    QCOMPARE(a.bpm, g.bpm);
    QVERIFY2(std::abs(a.bpm - bpm) <= 0.05, qPrintable(seen));
    QCOMPARE(a.duration, 60.0);

    // Every beat of the grid from the first click to the end lies on a click.
    const double first = track.clicks.front();
    int checked = 0;
    for (int k = 0;; ++k) {
        const double beat = g.phase + k * g.beatSeconds();
        if (beat >= a.duration)
            break;
        if (beat < first - 0.01)
            continue;
        const double off = beat - track.clicks[nearest(track.clicks, beat)];
        QVERIFY2(std::abs(off) <= 0.010, qPrintable(QString("beat %1 at %2 s is %3 ms off; %4").arg(k).arg(beat).arg(off * 1000).arg(seen)));
        ++checked;
    }
    QVERIFY(checked >= int(track.clicks.size()) - 1);

    // Bars start on the loud clicks.
    for (int m = 0;; ++m) {
        const double bar = g.phase + (g.downbeat + 4 * m) * g.beatSeconds();
        if (bar >= a.duration)
            break;
        if (bar < first - 0.01)
            continue;
        QVERIFY2(track.loud[nearest(track.clicks, bar)], qPrintable(QString("bar %1 at %2 s; %3").arg(m).arg(bar).arg(seen)));
    }
    QVERIFY(std::abs(g.firstBar() - first) <= 0.010);

    // The cue-in point comes at most two hops before the first click.
    QVERIFY2(g.cueIn <= first && g.cueIn >= first - 2.0 * DJ::hop / rate, qPrintable(seen));
}

void TestDJAnalyse::songs_data()
{
    using P = DrumTracks::Pattern;
    QTest::addColumn<DrumTracks::Song>("song");

    // Tempos that a plain autocorrelation reads at two thirds (the snare on
    // two and four against the kick), swung and shuffled hats, off-grid
    // tempos, quiet intros and breaks; and drums alone, with no chord change
    // to mark the bar.
    QTest::newRow("rock 124, A minor") << song(P::rock, 124, 44100, { 9, true }, 0, false);
    QTest::newRow("rock 128 with a break, 96 kHz") << song(P::rock, 128, 96000, { 0, false }, 0, true);
    QTest::newRow("four on the floor 124 after an intro") << song(P::fourFloor, 124, 48000, { 2, true }, 4, false);
    QTest::newRow("four on the floor 136, 96 kHz") << song(P::fourFloor, 136, 96000, { 4, false }, 0, false);
    QTest::newRow("half-time 140") << song(P::halfTime, 140, 44100, { 4, true }, 0, false);
    QTest::newRow("swing 118") << song(P::swing, 118, 44100, { 5, false }, 0, false);
    QTest::newRow("shuffle 118 after an intro, 96 kHz") << song(P::shuffle, 118, 96000, { 11, true }, 2, false);
    QTest::newRow("broken 102") << song(P::broken, 102, 48000, { 3, false }, 0, false);
    QTest::newRow("rock 127.3") << song(P::rock, 127.3, 44100, { 6, true }, 0, false);
    QTest::newRow("swing 136 with a break") << song(P::swing, 136, 44100, { 2, false }, 0, true);
    QTest::newRow("chords alone 110") << song(P::none, 110, 44100, { 3, true }, 0, false);
    // Drums alone tell beat one from beat three only by the crash, the fill
    // and where the track starts: they get eight bars more.
    DrumTracks::Song drumsAlone = song(P::rock, 124, 44100, { 0, false }, 0, false, false);
    drumsAlone.seconds = 32;
    QTest::newRow("rock drums alone 124") << drumsAlone;
    drumsAlone = song(P::fourFloor, 128, 96000, { 0, false }, 2, true, false);
    drumsAlone.seconds = 32;
    QTest::newRow("four on the floor drums alone 128") << drumsAlone;
}

void TestDJAnalyse::songs()
{
    QFETCH(DrumTracks::Song, song);
    const DrumTracks::Track track = DrumTracks::make(song);
    QTemporaryDir dir;
    const QUrl file = writeWav(dir, "song.wav", { track.samples, track.samples }, song.rate);
    const DJ::Analysis a = DJ::analyse(file);
    const DJ::Grid& g = a.grid;
    const QString seen = describe(g);

    // The tempo, or an octave of it; never two thirds or three quarters.
    QVERIFY2(DrumTracks::tempoRight(a.bpm, song.bpm), qPrintable(seen));
    QVERIFY(a.bpm >= 70 && a.bpm <= 180);

    // Every beat of the grid over the music lies within 20 ms of a beat played.
    int checked = 0;
    for (int k = 0;; ++k) {
        const double beat = g.phase + k * g.beatSeconds();
        if (beat > track.beats.back())
            break;
        if (beat < track.beats.front() - 0.02)
            continue;
        const double off = beat - track.beats[nearest(track.beats, beat)];
        QVERIFY2(std::abs(off) <= 0.020,
                 qPrintable(QString("beat %1 at %2 s is %3 ms off; %4").arg(k).arg(beat).arg(off * 1000).arg(seen)));
        ++checked;
    }
    QVERIFY(checked >= int(track.beats.size()) / 2 - 1);

    // The first bar starts on beat one, so a mix cut there starts on the bar.
    const double bar = g.firstBar();
    const double off = bar - track.bars[nearest(track.bars, bar)];
    QVERIFY2(std::abs(off) <= 0.020, qPrintable(QString("first bar at %1 s (%2 ms from a bar line); %3")
                                                    .arg(bar).arg(off * 1000).arg(seen)));
    if (song.chords)
        QVERIFY2(a.key == song.key, qPrintable(song.key.name() + " read as " + a.key.name()));
}

void TestDJAnalyse::rateTwins_data()
{
    using P = DrumTracks::Pattern;
    QTest::addColumn<DrumTracks::Song>("song");
    QTest::newRow("rock 126, F minor") << song(P::rock, 126, 44100, { 5, true }, 0, false, true, 11);
    QTest::newRow("shuffle 100, G major") << song(P::shuffle, 100, 44100, { 7, false }, 2, false, true, 12);
    QTest::newRow("chords alone 96, B♭ minor") << song(P::none, 96, 44100, { 10, true }, 0, false, true, 13);
}

void TestDJAnalyse::rateTwins()
{
    // The same music at 44.1, 48 and 96 kHz reads alike: the analysis hears
    // every rate through frames of the same length in seconds.
    QFETCH(DrumTracks::Song, song);
    std::vector<DJ::Analysis> found;
    for (double rate : { 44100.0, 48000.0, 96000.0 }) {
        DrumTracks::Song at = song;
        at.rate = rate;
        const DrumTracks::Track track = DrumTracks::make(at);
        found.push_back(DJ::analyse(Sound::Channels { track.samples }, rate, QUrl::fromLocalFile("/m/twin.wav")));
    }
    for (const DJ::Analysis& a : found) {
        QVERIFY2(a.key == song.key, qPrintable(song.key.name() + " read as " + a.key.name()));
        QVERIFY2(std::abs(a.bpm - found[0].bpm) <= 0.1, qPrintable(describe(a.grid)));
        QVERIFY2(std::abs(a.grid.firstBar() - found[0].grid.firstBar()) <= 0.010, qPrintable(describe(a.grid)));
        QVERIFY(std::abs(a.duration - found[0].duration) <= 1e-3);
        QVERIFY(std::abs(a.energy - found[0].energy) <= 0.01);
    }
}

void TestDJAnalyse::fileReadsAsItsDecodedAudio_data()
{
    using P = DrumTracks::Pattern;
    QTest::addColumn<DrumTracks::Song>("song");
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        QTest::addRow("rock 124 at %g Hz", rate) << song(P::rock, 124, rate, { 9, true }, 1, false, true, 31);
}

void TestDJAnalyse::fileReadsAsItsDecodedAudio()
{
    // The analysis of a file hears it in the decoder's runs as they come;
    // the same audio decoded first and handed over whole reads the same, to
    // the last bit.
    QFETCH(DrumTracks::Song, song);
    const DrumTracks::Track track = DrumTracks::make(song);
    QTemporaryDir dir;
    const QUrl file = writeWav(dir, "song.wav", { track.samples, track.samples }, song.rate);
    const DJ::Analysis streamed = DJ::analyse(file);
    Sound::Audio audio = Sound::read(file.toLocalFile());
    QCOMPARE(audio.rate, song.rate);
    QCOMPARE(DJ::analyse(std::move(audio.channels), audio.rate, file), streamed);
    QVERIFY2(std::abs(streamed.bpm - 124) <= 0.5, qPrintable(describe(streamed.grid)));
}

void TestDJAnalyse::gridHoldsOverWholeTracks_data()
{
    using P = DrumTracks::Pattern;
    QTest::addColumn<DrumTracks::Song>("song");
    QTest::addColumn<Sound::Format>("format");
    const auto whole = [](DrumTracks::Song s) {
        s.seconds = 270;
        return s;
    };
    QTest::newRow("rock 118, FLAC, 44.1 kHz") << whole(song(P::rock, 118, 44100, { 9, true }, 0, false, true, 41))
                                              << Sound::Format(Sound::Format::flac);
    QTest::newRow("four on the floor 120, WAV, 48 kHz")
        << whole(song(P::fourFloor, 120, 48000, { 2, false }, 2, true, true, 42)) << Sound::Format(Sound::Format::wav);
    QTest::newRow("rock 123, MP3, 48 kHz") << whole(song(P::rock, 123, 48000, { 5, true }, 0, true, true, 43))
                                           << Sound::Format(Sound::Format::mp3);
    QTest::newRow("broken 126, FLAC, 96 kHz") << whole(song(P::broken, 126, 96000, { 7, false }, 0, false, true, 44))
                                              << Sound::Format(Sound::Format::flac);
    QTest::newRow("four on the floor 128, MP3, 44.1 kHz")
        << whole(song(P::fourFloor, 128, 44100, { 0, true }, 4, false, true, 45)) << Sound::Format(Sound::Format::mp3);
    QTest::newRow("rock 128, WAV, 96 kHz") << whole(song(P::rock, 128, 96000, { 11, false }, 0, true, true, 46))
                                           << Sound::Format(Sound::Format::wav);
}

void TestDJAnalyse::gridHoldsOverWholeTracks()
{
    // Four and a half minutes of drums, bass and chords at a whole tempo: the
    // grid must hold to the track's end, since a blend sits minutes after
    // where it was found. A tempo 0.015 BPM off is 37 ms off by then.
    QFETCH(DrumTracks::Song, song);
    QFETCH(Sound::Format, format);
    const DrumTracks::Track track = DrumTracks::make(song);
    QTemporaryDir dir;
    const QString path = dir.filePath("song." + format.ext());
    Sound::write(Sound::Channels { track.samples, track.samples }, song.rate, format, path);
    const DJ::Analysis a = DJ::analyse(QUrl::fromLocalFile(path));
    const DJ::Grid& g = a.grid;
    const double beat = 60.0 / song.bpm;
    // The grid's first beat against the beats played (a grid may start a
    // beat before the music does).
    const double first = std::remainder(g.phase - track.beats.front(), beat);
    // Where the grid puts the last beat played.
    const double k = std::round((track.beats.back() - g.phase) / g.beatSeconds());
    const double last = g.phase + k * g.beatSeconds() - track.beats.back();
    const QString seen = QString("%1 BPM read as %2 (%3 off); first beat %4 ms off, last beat %5 ms off; %6")
                             .arg(song.bpm)
                             .arg(a.bpm, 0, 'f', 4)
                             .arg(a.bpm - song.bpm, 0, 'f', 4)
                             .arg(first * 1000, 0, 'f', 2)
                             .arg(last * 1000, 0, 'f', 2)
                             .arg(describe(g));
    qInfo("%s", qPrintable(seen));
    QVERIFY2(std::abs(a.bpm - song.bpm) <= 0.002, qPrintable(seen));
    QVERIFY2(std::abs(first) <= 0.003, qPrintable(seen));
    QVERIFY2(std::abs(last) <= 0.005, qPrintable(seen));
}

void TestDJAnalyse::tempoBesideBpmTools_data()
{
    using P = DrumTracks::Pattern;
    QTest::addColumn<DrumTracks::Song>("song");
    QTest::newRow("rock 124") << song(P::rock, 124, 44100, { 9, true }, 0, false, true, 21);
    QTest::newRow("four on the floor 128, 96 kHz") << song(P::fourFloor, 128, 96000, { 7, false }, 0, true, true, 22);
    QTest::newRow("swing 118") << song(P::swing, 118, 44100, { 5, false }, 0, false, true, 23);
    QTest::newRow("shuffle 100") << song(P::shuffle, 100, 48000, { 7, true }, 2, false, true, 24);
}

void TestDJAnalyse::tempoBesideBpmTools()
{
    if (QStandardPaths::findExecutable("bpm").isEmpty() || QStandardPaths::findExecutable("sox").isEmpty())
        QSKIP("bpm-tools or sox is not installed");
    QFETCH(DrumTracks::Song, song);
    const DrumTracks::Track track = DrumTracks::make(song);
    QTemporaryDir dir;
    const QUrl file = writeWav(dir, "song.wav", { track.samples, track.samples }, song.rate);
    const double peer = DrumTracks::bpmToolsTempo(file.toLocalFile());
    // The material holds the tempo it was made with, by an outside reading...
    QVERIFY2(DrumTracks::tempoRight(peer, song.bpm), qPrintable(QString::number(peer)));
    // ...and ours agrees with it, an octave aside.
    const double ours = DJ::analyse(file).bpm;
    QVERIFY2(DrumTracks::tempoRight(ours, peer), qPrintable(QString("ours %1, bpm-tools %2").arg(ours).arg(peer)));
}

void TestDJAnalyse::keysOfProgressions_data()
{
    QTest::addColumn<int>("partials");

    QTest::newRow("pure") << 1;
    QTest::newRow("four harmonics") << 4;
}

void TestDJAnalyse::keysOfProgressions()
{
    QFETCH(int, partials);
    const double rate = 44100;
    int right = 0;
    QStringList wrong;
    for (int i = 0; i < 24; ++i) {
        const DJ::Key truth { i / 2, i % 2 == 1 };
        const DJ::Key found = DJ::key(progression(truth, rate, partials), rate);
        if (found == truth)
            ++right;
        else
            wrong << truth.name() + " read as " + found.name();
    }
    QVERIFY2(right >= 23, qPrintable(wrong.join("; ")));
    if (!wrong.isEmpty())
        qInfo("%s", qPrintable(wrong.join("; ")));
}

void TestDJAnalyse::scaleOverHeldTriadIsCMajor()
{
    for (double rate : { 44100.0, 48000.0 }) {
        Sound::Channel signal(std::size_t(4 * rate), 0.0);
        const int scale[] = { 0, 2, 4, 5, 7, 9, 11, 12 };
        for (int i = 0; i < 8; ++i)
            addNote(signal, rate, noteFrequency(scale[i]), 0.5 * i, 0.5 * (i + 1), 1);
        for (int note : { 0, 4, 7 })
            addNote(signal, rate, noteFrequency(note), 0, 4, 1);
        QCOMPARE(DJ::key(signal, rate), (DJ::Key { 0, false }));
    }
}

void TestDJAnalyse::keyTiesKeepTheLowerTonicMajorFirst_data()
{
    QTest::addColumn<QList<int>>("best");  // score indices holding the top score
    QTest::addColumn<DJ::Key>("key");

    QTest::newRow("two tonics, same mode") << QList<int> { 2 * 9, 2 * 4 } << DJ::Key { 4, false };
    QTest::newRow("major and minor of one tonic") << QList<int> { 2 * 7 + 1, 2 * 7 } << DJ::Key { 7, false };
    QTest::newRow("minor of a lower tonic") << QList<int> { 2 * 5 + 1, 2 * 6 } << DJ::Key { 5, true };
    QTest::newRow("last key alone") << QList<int> { 23 } << DJ::Key { 11, true };
    QTest::newRow("every key") << QList<int> { 23, 0, 12 } << DJ::Key { 0, false };
}

void TestDJAnalyse::keyTiesKeepTheLowerTonicMajorFirst()
{
    QFETCH(QList<int>, best);
    QFETCH(DJ::Key, key);
    std::array<double, 24> scores;
    for (std::size_t i = 0; i < 24; ++i)
        scores[i] = -0.5 + 0.01 * double(i % 5);
    for (int i : best)
        scores[std::size_t(i)] = 0.75;
    QCOMPARE(DJ::bestKey(scores), key);
}

void TestDJAnalyse::rotatedEqualProfilesKeepTheLowerTonic()
{
    // A profile that repeats every six semitones scores every key exactly as
    // the key a tritone up: the lower tonic must win.
    std::array<double, 12> chroma { 0.16, 0.01, 0.05, 0.02, 0.06, 0.03, 0.16, 0.01, 0.05, 0.02, 0.06, 0.03 };
    const std::array<double, 24> scores = DJ::keyScores(chroma);
    for (std::size_t i = 0; i < 12; ++i)
        QCOMPARE(scores[i], scores[i + 12]);
    const DJ::Key k = DJ::bestKey(scores);
    QVERIFY(k.tonic < 6);
    // The same profile turned by three semitones moves the answer with it.
    std::array<double, 12> turned;
    for (std::size_t i = 0; i < 12; ++i)
        turned[(i + 3) % 12] = chroma[i];
    QCOMPARE(DJ::bestKey(DJ::keyScores(turned)), k.shifted(3));
}

void TestDJAnalyse::chromaWithoutSpreadIsCMajor()
{
    std::array<double, 12> flat;
    flat.fill(1.0 / 12);
    for (double s : DJ::keyScores(flat))
        QCOMPARE(s, -inf);
    QCOMPARE(DJ::bestKey(DJ::keyScores(flat)), (DJ::Key { 0, false }));

    // A full-spectrum signal (white noise) spreads over every pitch class; its
    // key is whatever it is, but the scores are correlations in [-1, 1].
    std::array<double, 12> uneven { 0.2, 0, 0.1, 0, 0.15, 0.1, 0, 0.2, 0, 0.15, 0, 0.1 };
    for (double s : DJ::keyScores(uneven))
        QVERIFY(s >= -1 && s <= 1);
    QCOMPARE(DJ::bestKey(DJ::keyScores(uneven)), (DJ::Key { 0, false }));
}

void TestDJAnalyse::silentTrack()
{
    const double rate = 44100;
    const DJ::Analysis a = DJ::analyse(Sound::Channels { Sound::Channel(std::size_t(30 * rate), 0.0) }, rate,
                                       QUrl::fromLocalFile("/music/silence.wav"));
    // Nothing to hear: the fallback tempo and no grid to place.
    QCOMPARE(a.bpm, 120.0);
    QCOMPARE(a.grid, (DJ::Grid { 120, 0, 0, 0 }));
    QCOMPARE(a.key, (DJ::Key { 0, false }));
    QCOMPARE(a.energy, 0.0);
    QCOMPARE(a.duration, 30.0);
    QCOMPARE(a.playedBPM, 0.0);
    QCOMPARE(DJ::tempo(DJ::onsetEnvelope(Sound::Channel(std::size_t(30 * rate), 0.0), rate), rate), 120.0);
}

void TestDJAnalyse::shortInputs()
{
    const double rate = 44100;
    const ClickTrack clicks = clickTrack(128, rate, 10, 0.05);

    // 1024 samples or fewer: no envelope, tempo 120, the plain grid.
    for (std::size_t n : { std::size_t(1), std::size_t(1000), std::size_t(1024) }) {
        const Sound::Channel piece(clicks.samples.begin(), clicks.samples.begin() + std::ptrdiff_t(n));
        QVERIFY(DJ::onsetEnvelope(piece, rate).empty());
        const DJ::Analysis a = DJ::analyse(Sound::Channels { piece }, rate, QUrl::fromLocalFile("/m/short.wav"));
        QCOMPARE(a.bpm, 120.0);
        QCOMPARE(a.grid, (DJ::Grid { 120, 0, 0, 0 }));
        QCOMPARE(a.key, (DJ::Key { 0, false }));
    }
    // The envelope has one value per DJ::hop samples of 44.1 kHz audio at
    // every rate: ten seconds make as many values at 22.05, 44.1, 48 and 96 kHz.
    for (double r : { 22050.0, 44100.0, 48000.0, 96000.0 }) {
        const std::size_t size = DJ::onsetEnvelope(Sound::Channel(std::size_t(10 * r), 0.1), r).size();
        QVERIFY2(std::abs(double(size) - 10 * 44100.0 / DJ::hop) <= 1, qPrintable(QString::number(size)));
    }

    // An envelope of 17 to 64 values: tempo 120, the grid refined around it.
    for (std::size_t frames : { std::size_t(17), std::size_t(40), std::size_t(64) }) {
        const Sound::Channel piece(clicks.samples.begin(), clicks.samples.begin() + std::ptrdiff_t(512 * frames));
        const Sound::Channel envelope = DJ::onsetEnvelope(piece, rate);
        QCOMPARE(envelope.size(), frames);
        QCOMPARE(envelope.front(), 0.0);
        QCOMPARE(DJ::tempo(envelope, rate), 120.0);
        const DJ::Grid g = DJ::grid(envelope, 120, rate);
        QVERIFY2(g.bpm >= 120 / 1.02 - 1e-9 && g.bpm <= 120 / 0.98 + 1e-9, qPrintable(describe(g)));
        QVERIFY(g.downbeat >= 0 && g.downbeat <= 3);
    }
    // Sixteen values are too few for a grid.
    QCOMPARE(DJ::grid(Sound::Channel(16, 1.0), 128, rate), (DJ::Grid { 128, 0, 0, 0 }));

    // Shorter than one key frame (0.74 s): C major, although it is an E major chord.
    Sound::Channel chord(std::size_t(rate), 0.0);
    for (int note : { 4, 8, 11 })
        addNote(chord, rate, noteFrequency(note), 0, 1, 1);
    QCOMPARE(DJ::key(chord, rate), (DJ::Key { 4, false }));
    QCOMPARE(DJ::key(Sound::Channel(chord.begin(), chord.begin() + std::ptrdiff_t(0.7 * rate)), rate),
             (DJ::Key { 0, false }));
}

void TestDJAnalyse::fallbacksOfBadArguments()
{
    const double rate = 44100;
    const Sound::Channel envelope = DJ::onsetEnvelope(clickTrack(120, rate, 20, 0.1).samples, rate);
    QVERIFY(envelope.size() > 1000);

    // Rates and tempos that no conversion to a count could take.
    for (double badRate : { 0.0, -44100.0, kNaN, inf, 1e300 }) {
        const QByteArray label = QByteArray::number(badRate);
        QVERIFY2(DJ::tempo(envelope, badRate) == 120.0, label);
        QVERIFY2(DJ::grid(envelope, 120, badRate) == (DJ::Grid { 120, 0, 0, 0 }), label);
        QVERIFY2(DJ::key(Sound::Channel(8192, 0.5), badRate) == (DJ::Key { 0, false }), label);
    }
    for (double badBPM : { 0.0, -120.0, inf, 1e-300 }) {
        const DJ::Grid g = DJ::grid(envelope, badBPM, rate);
        QCOMPARE(g, (DJ::Grid { badBPM, 0, 0, 0 }));
    }
    const DJ::Grid notANumber = DJ::grid(envelope, kNaN, rate);
    QVERIFY(std::isnan(notANumber.bpm));
    QCOMPARE(notANumber.phase, 0.0);
    QCOMPARE(notANumber.downbeat, 0);

    // A tempo so slow that its beat outlasts the envelope still gives a grid.
    const DJ::Grid slow = DJ::grid(envelope, 1.0, rate);
    QVERIFY(slow.bpm > 0.97 && slow.bpm < 1.03);
    QCOMPARE(DJ::tempo(Sound::Channel(64, 1.0), rate), 120.0);
}

void TestDJAnalyse::energy_data()
{
    QTest::addColumn<double>("dB");     // mean power of a square wave
    QTest::addColumn<double>("energy");

    QTest::newRow("-40 dB") << -40.0 << 0.0;
    QTest::newRow("-30 dB") << -30.0 << 0.0;
    QTest::newRow("-18 dB") << -18.0 << 0.5;
    QTest::newRow("-12 dB") << -12.0 << 0.75;
    QTest::newRow("-6 dB") << -6.0 << 1.0;
    QTest::newRow("0 dB") << 0.0 << 1.0;
}

void TestDJAnalyse::energy()
{
    QFETCH(double, dB);
    QFETCH(double, energy);
    const double a = std::pow(10.0, dB / 20);
    Sound::Channel square(44100);
    for (std::size_t i = 0; i < square.size(); ++i)
        square[i] = (i / 50) % 2 ? a : -a;
    QVERIFY2(std::abs(DJ::energy(square) - energy) < 1e-9, qPrintable(QString::number(DJ::energy(square), 'g', 17)));
    QCOMPARE(DJ::energy(Sound::Channel(100, 0.0)), 0.0);
    QCOMPARE(DJ::energy(Sound::Channel()), 0.0);
}

void TestDJAnalyse::channelMix()
{
    const double rate = 48000;
    const ClickTrack clicks = clickTrack(140, rate, 20, 0.3);
    Sound::Channel chord(clicks.samples.size(), 0.0);
    for (int note : { 2, 6, 9 })
        addNote(chord, rate, noteFrequency(note), 0, 20, 3);
    std::mt19937 random(9);
    std::normal_distribution<double> normal(0, 0.5);
    Sound::Channel loudNoise(chord.size());
    for (double& v : loudNoise)
        v = normal(random);
    Sound::Channel mono(chord.size());
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = (clicks.samples[i] + chord[i]) / 2;

    const QUrl url = QUrl::fromLocalFile("/music/mix.wav");
    const DJ::Analysis fromMono = DJ::analyse(Sound::Channels { mono }, rate, url);
    QCOMPARE(DJ::analyse(Sound::Channels { clicks.samples, chord }, rate, url), fromMono);
    QCOMPARE(DJ::analyse(Sound::Channels { clicks.samples, chord, loudNoise }, rate, url), fromMono);
    QCOMPARE(DJ::analyse(Sound::Channels { clicks.samples, chord, loudNoise, loudNoise }, rate, url), fromMono);
    // The mix is not the left channel alone.
    QVERIFY(!(DJ::analyse(Sound::Channels { clicks.samples }, rate, url) == fromMono));
    QVERIFY(std::abs(fromMono.bpm - 140) <= 0.05);
}

void TestDJAnalyse::titles()
{
    QTemporaryDir dir;
    const ClickTrack clicks = clickTrack(120, 44100, 3, 0.1);
    const QUrl file = writeWav(dir, "Night.drive.v2.wav", { clicks.samples }, 44100);
    const DJ::Analysis named = DJ::analyse(file);
    QCOMPARE(named.title, QString("Night.drive.v2"));
    QCOMPARE(named.url, file);
    QCOMPARE(named.duration, 3.0);
    const DJ::Analysis titled = DJ::analyse(file, QString("Given ♯ title"));
    QCOMPARE(titled.title, QString("Given ♯ title"));
    DJ::Analysis same = titled;
    same.title = named.title;
    QCOMPARE(same, named);
}

void TestDJAnalyse::unreadableFilesFailWithTheReadersText_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("missing file") << false << QByteArray();
    QTest::newRow("zero-byte file") << true << QByteArray();
    QTest::newRow("text named .mp3") << true << QByteArray("these are not the sounds you are looking for\n");
    // A RIFF/WAVE header of 16-bit mono at 8 kHz whose data chunk is empty.
    QTest::newRow("wav header without frames") << true << QByteArray::fromHex(
        "524946462400000057415645666d74201000000001000100401f0000803e0000020010006461746100000000");
}

void TestDJAnalyse::unreadableFilesFailWithTheReadersText()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath("broken.mp3");
    if (exists) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(content), content.size());
    }
    QString expected;
    try {
        Sound::read(path);
        QFAIL("the reader took the file");
    } catch (const Sound::Error& e) {
        expected = e.domain() + "/" + QString::number(e.code()) + ": " + e.description();
    }
    QVERIFY(!expected.isEmpty());
    try {
        DJ::analyse(QUrl::fromLocalFile(path));
        QFAIL("the analysis took the file");
    } catch (const Sound::Error& e) {
        QCOMPARE(e.domain() + "/" + QString::number(e.code()) + ": " + e.description(), expected);
    }
    QCOMPARE(QFile::exists(path), exists);
}

void TestDJAnalyse::emptyAudioIsUnreadable_data()
{
    QTest::addColumn<int>("channels");
    QTest::newRow("no channels") << 0;
    QTest::newRow("one empty channel") << 1;
    QTest::newRow("two empty channels") << 2;
}

void TestDJAnalyse::emptyAudioIsUnreadable()
{
    QFETCH(int, channels);
    try {
        DJ::analyse(Sound::Channels(std::size_t(channels)), 44100, QUrl::fromLocalFile("/music/beats/kick.wav"));
        QFAIL("no failure");
    } catch (const DJ::Failure& f) {
        QCOMPARE(f.kind(), DJ::Failure::Kind::unreadable);
        QCOMPARE(f.name(), QString("kick.wav"));
        QCOMPARE(f.description(), QString("kick.wav could not be read as audio."));
    }
}

void TestDJAnalyse::fourThreadsEqualSerial()
{
    QTemporaryDir dir;
    QList<QUrl> files;
    const double tempos[] = { 90, 128, 174 };
    for (int i = 0; i < 3; ++i) {
        const double rate = i == 1 ? 48000 : 44100;
        const ClickTrack t = clickTrack(tempos[i], rate, 30, 0.2 + 0.1 * i);
        files << writeWav(dir, QString("clicks%1.wav").arg(i), { t.samples, t.samples }, rate);
    }
    Sound::Channel chords = progression(DJ::Key { 9, true }, 44100, 4);
    files << writeWav(dir, "chords.wav", { chords }, 44100);

    QList<DJ::Analysis> serial;
    for (const QUrl& f : files)
        serial << DJ::analyse(f);

    // Plain threads, started together and joined, so that a race detector
    // sees every hand-over.
    std::vector<DJ::Analysis> parallel(std::size_t(files.size()));
    std::vector<std::thread> threads;
    std::atomic<int> ready { 0 };
    for (qsizetype i = 0; i < files.size(); ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < int(files.size()))
                std::this_thread::yield();
            parallel[std::size_t(i)] = DJ::analyse(files[i]);
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (qsizetype i = 0; i < files.size(); ++i)
        QCOMPARE(parallel[std::size_t(i)], serial[i]);
    QCOMPARE(serial[3].key, (DJ::Key { 9, true }));
}

void TestDJAnalyse::stagesStopWhenAsked_data()
{
    QTest::addColumn<QString>("stage");
    for (const char* stage : { "onsets", "tempo", "grid", "decoded audio", "file" })
        QTest::newRow(stage) << QString(stage);
}

void TestDJAnalyse::stagesStopWhenAsked()
{
    // Every long step asks the stop token; a set token ends it with
    // "Stopped." instead of a result.
    QFETCH(QString, stage);
    const double rate = 44100;
    const ClickTrack clicks = clickTrack(120, rate, 20, 0.1);
    const Sound::Channel signal = DJ::analysisSignal(clicks.samples, rate);
    const DJ::Onsets bands = DJ::onsets(signal);
    QVERIFY(bands.size() > 1000);
    QTemporaryDir dir;
    const QUrl file = writeWav(dir, "clicks.wav", { clicks.samples }, rate);
    StopToken stop;
    stop.stop();
    try {
        if (stage == "onsets")
            DJ::onsets(signal, &stop);
        else if (stage == "tempo")
            DJ::tempo(bands, &stop);
        else if (stage == "grid")
            DJ::grid(bands, 120, {}, &stop);
        else if (stage == "decoded audio")
            DJ::analyse(Sound::Channels { clicks.samples }, rate, file, std::nullopt, &stop);
        else
            DJ::analyse(file, std::nullopt, &stop);
        QFAIL("the stage ran to its end");
    } catch (const Stopped& s) {
        QCOMPARE(QString::fromUtf8(s.what()), QString("Stopped."));
    }
    // Without a stop the same stages give their results.
    QVERIFY(std::abs(DJ::tempo(bands) - 120) <= 0.5);
    QVERIFY(std::abs(DJ::analyse(file).bpm - 120) <= 0.5);
}

void TestDJAnalyse::stopEndsALongAnalysis()
{
    // Ten minutes of music (sox makes it): a stop raised while it is being
    // analysed ends the analysis with "Stopped.", not with a result.
    if (QStandardPaths::findExecutable("sox").isEmpty())
        QSKIP("sox is not installed");
    QTemporaryDir dir;
    const QString path = dir.filePath("long.flac");
    QProcess sox;
    sox.start("sox", { "-n", "-r", "22050", "-c", "1", "-b", "16", path, "synth", "600", "pluck", "220" });
    QVERIFY(sox.waitForFinished(-1));
    QCOMPARE(sox.exitCode(), 0);

    StopToken stop;
    std::atomic<int> outcome { 0 }; // 1 a result, 2 stopped, 3 another failure
    std::atomic<bool> started { false };
    std::thread worker([&] {
        started = true;
        try {
            DJ::analyse(QUrl::fromLocalFile(path), std::nullopt, &stop);
            outcome = 1;
        } catch (const Stopped&) {
            outcome = 2;
        } catch (...) {
            outcome = 3;
        }
    });
    QTRY_VERIFY_WITH_TIMEOUT(started.load(), 60000);
    stop.stop();
    QTRY_VERIFY_WITH_TIMEOUT(outcome.load() != 0, 90000);
    worker.join();
    QCOMPARE(outcome.load(), 2);
}

VELORAN_TEST_MAIN(TestDJAnalyse)
#include "tst_djanalyse.moc"
