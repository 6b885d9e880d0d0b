// Masters in the lossy formats keep what they promise, measured from the
// written file with ffmpeg's decoder and libebur128: the true peak under the
// ceiling at every bit rate and sample rate, no block bursting above the
// lossless master of the same source, and the reported figures being the
// file's own. Also what a master carries over from its source (rate, channels
// mixed down, tags and cover).
#include "support/TestMain.h"

#include "audio/AudioFileCheck.h"

#include "mastering/Master.h"
#include "platform/SafeWrite.h"
#include "platform/Settings.h"
#include "platform/StopToken.h"
#include "platform/SystemError.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <future>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace AudioCheck;

namespace {

// Drum-machine material that lossy coders find hard: kicks, snares and hats
// with instant attacks, square-wave bursts in opposite phase, single-sample
// clicks and a sawtooth bass, 8 seconds of it.
Sound::Channels transients(double rate)
{
    const std::size_t n = std::size_t(8.0 * rate);
    Sound::Channels set(2, Sound::Channel(n));
    std::mt19937 gen(7);
    std::normal_distribution<double> g(0.0, 1.0);
    constexpr double beat = 0.5;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double tb = std::fmod(t, beat);
        double l = 0, r = 0;
        const double kick = std::sin(2 * M_PI * (50 * tb + 100 * (1 - std::exp(-tb * 30)) / 30)) * std::exp(-tb * 8);
        l += 0.8 * kick;
        r += 0.8 * kick;
        const double ts = std::fmod(t + beat / 2, beat * 2);
        if (ts < 0.2) {
            const double e = std::exp(-ts * 40);
            l += 0.6 * e * g(gen) + 0.3 * e * std::sin(2 * M_PI * 190 * ts);
            r += 0.6 * e * g(gen) + 0.3 * e * std::sin(2 * M_PI * 190 * ts);
        }
        const double th = std::fmod(t, beat / 4);
        if (th < 0.01) {
            const double e = std::exp(-th * 600);
            l += 0.35 * e * g(gen);
            r += 0.35 * e * g(gen);
        }
        const double tq = std::fmod(t + 0.13, 1.7);
        if (tq < 0.012) {
            const double s = std::sin(2 * M_PI * 1250 * tq) > 0 ? 1.0 : -1.0;
            l += 0.7 * s;
            r -= 0.7 * s;
        }
        if (i % std::size_t(rate * 1.5) == std::size_t(rate / 3)) {
            l += 0.95;
            r -= 0.95;
        }
        const double saw = 2 * std::fmod(t * 55, 1.0) - 1;
        l += 0.15 * saw;
        r += 0.15 * saw;
        set[0][i] = 0.5 * l;
        set[1][i] = 0.5 * r;
    }
    return set;
}

// Level in dB (RMS over both channels) of each 512-sample block.
std::vector<double> blockLevels(const std::vector<std::vector<double>>& set)
{
    const std::size_t blocks = set[0].size() / 512;
    std::vector<double> out(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        double sum = 0;
        for (const auto& ch : set)
            for (std::size_t i = b * 512; i < b * 512 + 512; ++i)
                sum += ch[i] * ch[i];
        out[b] = 10 * std::log10(sum / double(512 * set.size()) + 1e-20);
    }
    return out;
}

struct Burst {
    double worst = -INFINITY; // dB the loudest block stands above the master
    std::size_t block = 0;
};

// How far any block of the lossy decode stands above the lossless master.
// A coder spreads a transient over its transform window, so each block is
// held against the loudest master block among itself and its two
// neighbours; blocks 40 dB under full scale are coding noise, not bursts.
Burst burstAbove(const std::vector<std::vector<double>>& master, const std::vector<std::vector<double>>& lossy)
{
    const std::vector<double> a = blockLevels(master), b = blockLevels(lossy);
    Burst burst;
    const std::size_t blocks = std::min(a.size(), b.size());
    for (std::size_t i = 1; i + 1 < blocks; ++i) {
        if (b[i] < -40)
            continue;
        const double reference = std::max({a[i - 1], a[i], a[i + 1]});
        if (b[i] - reference > burst.worst) {
            burst.worst = b[i] - reference;
            burst.block = i;
        }
    }
    return burst;
}

} // namespace

class TestLossyMaster : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { Settings::remove("mp3Bitrate"); }
    void cleanup() { Settings::remove("mp3Bitrate"); }

    void lossyMastersHoldTheCeiling_data();
    void lossyMastersHoldTheCeiling();
    void ratesTheFormatCannotCarry_data();
    void ratesTheFormatCannotCarry();
    void surroundIsMixedDownForMP3_data();
    void surroundIsMixedDownForMP3();
    void tagsAreCarriedOver_data();
    void tagsAreCarriedOver();
    void strangerAtTheTemporaryNameIsNeverRead_data();
    void strangerAtTheTemporaryNameIsNeverRead();
};

// Another process puts something else at a lossy master's temporary name
// right after it is made: a pipe (reading it by name would wait forever,
// and Stop could not end that wait) or a link to another audio file (read
// by name, its figures would be taken for the master's). The master's check
// reads the file it wrote through its own descriptor, so the master ends
// (finished with its own bytes, or failed because its name was taken) and
// a Stop pressed meanwhile ends it too; the old master stays unless the new
// one took its place, and nothing is left beside it.
void TestLossyMaster::strangerAtTheTemporaryNameIsNeverRead_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("stranger"); // "pipe" or "link"
    QTest::addColumn<bool>("stop");        // Stop is pressed once the stranger is there
    using F = Sound::Format;
    for (int f : {int(F::aac), int(F::mp3)}) {
        const QString name = f == int(F::aac) ? "aac" : "mp3";
        QTest::newRow(qPrintable(name + ", a pipe")) << f << "pipe" << false;
        QTest::newRow(qPrintable(name + ", a link")) << f << "link" << false;
        QTest::newRow(qPrintable(name + ", a pipe, then Stop")) << f << "pipe" << true;
    }
}

void TestLossyMaster::strangerAtTheTemporaryNameIsNeverRead()
{
    QFETCH(int, format);
    QFETCH(QString, stranger);
    QFETCH(bool, stop);
    const Sound::Format f = Sound::Format::allCases()[std::size_t(format)];
    Folder folder;
    const QString source = folder.path("beat.wav");
    Sound::write(transients(44100), 44100, Sound::Format::wav, source);
    const QString out = folder.path("beat (Spotify)." + f.ext());
    QVERIFY(writeAll(out, "the old master"));

    std::atomic<int> planted{0};
    QString plantedAt;
    SafeWrite::setCreatedHook([&](const QString& path) {
        if (!path.startsWith(folder.path("")) || planted.load() > 0)
            return;
        const QByteArray at = QFile::encodeName(path);
        ::unlink(at.constData());
        if (stranger == "pipe")
            ::mkfifo(at.constData(), 0600);
        else
            ::symlink(QFile::encodeName(source).constData(), at.constData());
        plantedAt = path;
        planted.store(1);
    });
    StopToken token;
    std::future<QString> ended = std::async(std::launch::async, [&] {
        try {
            Master::master(source, out, -14, -1, f, Master::Watermark(), &token);
            return QStringLiteral("finished");
        } catch (const Stopped&) {
            return QStringLiteral("stopped");
        } catch (const Sound::Error& e) {
            return e.description();
        }
    });
    if (stop) {
        QTRY_VERIFY_WITH_TIMEOUT(planted.load() == 1, 120000);
        token.stop();
    }
    // A reader stuck on the pipe is let go (so the test can end) and the
    // row fails; a master that reads only its own file never waits here.
    if (ended.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        const int unblock = ::open(QFile::encodeName(plantedAt).constData(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0)
            ::close(unblock);
        ended.wait();
        SafeWrite::setCreatedHook({});
        QFAIL("the master waited on what was put at its temporary's name");
    }
    SafeWrite::setCreatedHook({});
    const QString outcome = ended.get();
    QCOMPARE(planted.load(), 1);
    QStringList allowed{"finished", "Could not write " + QFileInfo(out).fileName() + ": " + SystemError::describe(ESTALE) + "."};
    if (stop)
        allowed << "stopped";
    QVERIFY2(allowed.contains(outcome), qPrintable(outcome));
    if (outcome == "finished") {
        const Decoded back = decodeWithFFmpeg(out, 2);
        QVERIFY(back.ok);
        QVERIFY(back.channels[0].size() > std::size_t(7 * 44100));
    } else {
        QCOMPARE(readAll(out), QByteArray("the old master"));
    }
    QCOMPARE(entries(folder.path("")), (QStringList{"beat (Spotify)." + f.ext(), "beat.wav"}));
}

void TestLossyMaster::lossyMastersHoldTheCeiling_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("kbps");
    QTest::addColumn<int>("rate");
    QTest::addColumn<double>("target");
    QTest::addColumn<double>("ceiling");
    using F = Sound::Format;
    for (int rate : {44100, 48000}) {
        QTest::addRow("aac %d Spotify", rate) << int(F::aac) << 0 << rate << -14.0 << -1.0;
        QTest::addRow("aac %d loud", rate) << int(F::aac) << 0 << rate << -9.0 << -1.0;
        for (int kbps : {128, 192, 256, 320})
            QTest::addRow("mp3 %d at %d", rate, kbps) << int(F::mp3) << kbps << rate << -14.0 << -1.0;
        QTest::addRow("mp3 %d loud", rate) << int(F::mp3) << 128 << rate << -9.0 << -1.0;
    }
    QTest::addRow("aac 22050 Apple") << int(F::aac) << 0 << 22050 << -16.0 << -1.0;
    QTest::addRow("aac 96000 Spotify") << int(F::aac) << 0 << 96000 << -14.0 << -1.0;
    QTest::addRow("mp3 32000 at 128") << int(F::mp3) << 128 << 32000 << -14.0 << -2.0;
}

void TestLossyMaster::lossyMastersHoldTheCeiling()
{
    QFETCH(int, format);
    QFETCH(int, kbps);
    QFETCH(int, rate);
    QFETCH(double, target);
    QFETCH(double, ceiling);
    const Sound::Format f = Sound::Format::allCases()[std::size_t(format)];
    if (kbps)
        Sound::MP3Rate::setChosen(*Sound::MP3Rate::fromRawValue(kbps));

    Folder folder;
    const QString source = folder.path("beat.wav");
    Sound::write(transients(rate), rate, Sound::Format::wav, source);
    const QString lossless = folder.path("beat (Spotify).wav");
    const QString lossy = folder.path("beat (Spotify)." + f.ext());
    Master::master(source, lossless, target, ceiling, Sound::Format::wav);
    const Sound::Result result = Master::master(source, lossy, target, ceiling, f);
    QVERIFY(result.limited);

    const Decoded master = decodeWithFFmpeg(lossless, 2);
    const Decoded back = decodeWithFFmpeg(lossy, 2);
    QVERIFY(master.ok && back.ok);
    const Meter meter = referenceMeter(back.channels, rate);
    QVERIFY(meter.ok);
    const Burst burst = burstAbove(master.channels, back.channels);
    const QString figures = QString("file %1 LUFS %2 dBTP, reported %3 LUFS %4 dBTP, block %5 at %6 dB")
                                .arg(meter.integrated, 0, 'f', 2).arg(meter.truePeak, 0, 'f', 2)
                                .arg(result.after.integrated, 0, 'f', 2).arg(result.after.truePeak, 0, 'f', 2)
                                .arg(burst.block).arg(burst.worst, 0, 'f', 2);
    qInfo("%s", qPrintable(figures));
    QVERIFY2(meter.truePeak <= ceiling + 0.1, qPrintable(figures));
    QVERIFY2(burst.worst <= 1.0, qPrintable(figures));
    // What the result says is what the file measures: the same loudness, and
    // a true peak never below the reference meter's (ours oversamples with a
    // longer filter, so it may find a little more between the samples).
    QVERIFY2(result.after.truePeak >= meter.truePeak - 0.1, qPrintable(figures));
    QVERIFY2(result.after.truePeak <= ceiling + 0.1, qPrintable(figures));
    QVERIFY2(std::abs(result.after.integrated - meter.integrated) <= 0.1, qPrintable(figures));
    QCOMPARE(entries(folder.path("")).size(), 3); // no temporary file left behind
}

void TestLossyMaster::ratesTheFormatCannotCarry_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("written");
    using F = Sound::Format;
    QTest::newRow("aac 192000") << int(F::aac) << 192000 << 96000;
    QTest::newRow("aac 44056") << int(F::aac) << 44056 << 44100;
    QTest::newRow("aac 50000") << int(F::aac) << 50000 << 48000;
    QTest::newRow("mp3 96000") << int(F::mp3) << 96000 << 48000;
    QTest::newRow("mp3 44056") << int(F::mp3) << 44056 << 44100;
    QTest::newRow("flac 192000 stays") << int(F::flac) << 192000 << 192000;
}

void TestLossyMaster::ratesTheFormatCannotCarry()
{
    QFETCH(int, format);
    QFETCH(int, rate);
    QFETCH(int, written);
    const Sound::Format f = Sound::Format::allCases()[std::size_t(format)];

    Folder folder;
    const QString source = folder.path("tone.wav");
    // A tone with a swell, quiet enough to need gain and no limiting.
    auto set = sine(2, rate, 4.0, 0.05, 1000);
    Sound::write(set, rate, Sound::Format::wav, source);
    const QString out = folder.path("tone (Spotify)." + f.ext());
    const Sound::Result result = Master::master(source, out, -14, -1, f);

    const QJsonObject stream = probe(out).value("stream").toObject();
    QCOMPARE(stream.value("sample_rate").toString().toInt(), written);
    const Decoded back = decodeWithFFmpeg(out, 2);
    QVERIFY(back.ok);
    // The whole length at the new rate (give or take the coder's last
    // frames), at the target loudness.
    QVERIFY2(std::abs(double(back.channels[0].size()) - 4.0 * written) <= 2048,
             qPrintable(QString::number(back.channels[0].size())));
    const Meter meter = referenceMeter(back.channels, written);
    QVERIFY2(std::abs(meter.integrated + 14) <= 0.2, qPrintable(QString::number(meter.integrated)));
    QVERIFY2(std::abs(result.after.integrated - meter.integrated) <= 0.1,
             qPrintable(QString::number(result.after.integrated)));
}

void TestLossyMaster::surroundIsMixedDownForMP3_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("centre");
    QTest::addColumn<int>("surround");
    // FFmpeg's channel order: 5.1 is FL FR FC LFE BL BR; 7.1 adds SL SR.
    QTest::newRow("5.1") << "5.1" << 6 << 2 << 4;
    QTest::newRow("7.1") << "7.1" << 8 << 2 << 6;
}

void TestLossyMaster::surroundIsMixedDownForMP3()
{
    QFETCH(QString, layout);
    QFETCH(int, channels);
    QFETCH(int, centre);
    QFETCH(int, surround);

    // Sound only in the centre (a 440 Hz voice) and one surround (a 3 kHz
    // tone); the front pair and the LFE are silent.
    constexpr int rate = 48000;
    Sound::Channels set(std::size_t(channels), Sound::Channel(std::size_t(rate * 4), 0.0));
    for (std::size_t i = 0; i < set[0].size(); ++i) {
        set[std::size_t(centre)][i] = 0.1 * std::sin(2 * M_PI * 440 * double(i) / rate);
        set[std::size_t(surround)][i] = 0.1 * std::sin(2 * M_PI * 3000 * double(i) / rate);
    }
    Folder folder;
    const QString wav = folder.path("film.wav");
    Sound::write(set, rate, Sound::Format::wav, wav);
    const QString source = folder.path("film.flac");
    QVERIFY(run("ffmpeg", {"-v", "error", "-i", wav, "-channel_layout", layout, "-c:a", "flac", source}).exitCode
            == 0);
    const QString out = folder.path("film (Spotify).mp3");
    const Sound::Result result = Master::master(source, out, -14, -1, Sound::Format::mp3);

    QCOMPARE(probe(out).value("stream").toObject().value("channels").toInt(), 2);
    const Decoded back = decodeWithFFmpeg(out, 2);
    QVERIFY(back.ok);
    const Meter meter = referenceMeter(back.channels, rate);
    QVERIFY2(std::abs(meter.integrated + 14) <= 0.3, qPrintable(QString::number(meter.integrated)));
    QVERIFY2(std::abs(result.after.integrated - meter.integrated) <= 0.1,
             qPrintable(QString::number(result.after.integrated)));
    // The centre sits in both channels alike; the surround on its own side only.
    auto toneLevel = [&](const std::vector<double>& x, double hz) {
        double re = 0, im = 0;
        const std::size_t from = std::size_t(rate), to = std::size_t(3 * rate);
        for (std::size_t i = from; i < to; ++i) {
            re += x[i] * std::cos(2 * M_PI * hz * double(i) / rate);
            im += x[i] * std::sin(2 * M_PI * hz * double(i) / rate);
        }
        return 2 * std::hypot(re, im) / double(to - from);
    };
    const double cl = toneLevel(back.channels[0], 440), cr = toneLevel(back.channels[1], 440);
    const double sl = toneLevel(back.channels[0], 3000), sr = toneLevel(back.channels[1], 3000);
    const QString levels = QString("centre %1 %2, surround %3 %4").arg(cl).arg(cr).arg(sl).arg(sr);
    QVERIFY2(cl > 0.01 && std::abs(cl - cr) <= 0.02 * cl, qPrintable(levels));
    QVERIFY2(sl > 0.01 && sr < 0.01 * sl, qPrintable(levels));
    // Centre and surround both at -3 dB in the mix: equal levels on the left.
    QVERIFY2(std::abs(20 * std::log10(sl / cl)) <= 0.5, qPrintable(levels));
}

// A master carries the source's tags: title, artist, album, its lyrics (an
// ID3 USLT frame in the source) and its front cover as a front cover, in
// each format as far as the container holds them. Read back by mutagen.
void TestLossyMaster::tagsAreCarriedOver_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("cover");
    QTest::addColumn<bool>("lyrics");
    QTest::addColumn<int>("pictureType"); // -1: the container gives a picture no type
    using F = Sound::Format;
    QTest::newRow("wav") << int(F::wav) << false << false << -1; // RIFF INFO holds text only
    QTest::newRow("flac") << int(F::flac) << true << true << 3;
    QTest::newRow("alac") << int(F::alac) << true << true << -1;
    QTest::newRow("aac") << int(F::aac) << true << true << -1;
    QTest::newRow("mp3") << int(F::mp3) << true << true << 3;
}

void TestLossyMaster::tagsAreCarriedOver()
{
    QFETCH(int, format);
    QFETCH(bool, cover);
    QFETCH(bool, lyrics);
    QFETCH(int, pictureType);
    const Sound::Format f = Sound::Format::allCases()[std::size_t(format)];

    Folder folder;
    const QString wav = folder.path("plain.wav");
    Sound::write(sine(2, 44100, 3.0, 0.05), 44100, Sound::Format::wav, wav);
    const QString picture = folder.path("cover.jpg");
    QVERIFY(run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x64:duration=0.04", "-frames:v", "1",
                           picture})
                .exitCode
            == 0);
    const QByteArray pictureBytes = readAll(picture);
    const QString source = folder.path("Täglich.mp3");
    QVERIFY(run("ffmpeg", {"-v", "error", "-i", wav, "-i", picture, "-map", "0", "-map", "1", "-c:a", "libmp3lame",
                           "-c:v", "copy", "-disposition:v", "attached_pic", "-metadata", "title=Täglich Brot",
                           "-metadata", "artist=Ösel & Co", "-metadata", "album=Ufer", source})
                .exitCode
            == 0);
    // The lyrics as a USLT frame and the picture as the front cover, the
    // way a tagger leaves them (ffmpeg writes neither).
    const QString words = QStringLiteral("Erste Zeile\nZweite Zeile — über den Fluss 夜");
    const Run tagged = run("/usr/bin/python3",
                           {"-c",
                            "import sys\n"
                            "from mutagen.id3 import ID3, USLT\n"
                            "t = ID3(sys.argv[1])\n"
                            "for p in t.getall('APIC'): p.type = 3\n"
                            "t.add(USLT(encoding=3, lang='eng', desc='', text=sys.argv[2]))\n"
                            "t.save(sys.argv[1])\n",
                            source, words});
    QVERIFY2(tagged.exitCode == 0, tagged.err.constData());

    const QString out = folder.path("Täglich (Spotify)." + f.ext());
    Master::master(source, out, -14, -1, f);
    if (f == Sound::Format::wav) {
        // RIFF INFO, read by ffprobe (mutagen reads WAV tags from an ID3 chunk only).
        const QJsonObject tags = probe(out).value("format").toObject().value("tags").toObject();
        QCOMPARE(tags.value("title").toString(), QString("Täglich Brot"));
        QCOMPARE(tags.value("artist").toString(), QString("Ösel & Co"));
        QCOMPARE(tags.value("album").toString(), QString("Ufer"));
        QCOMPARE(probe(out).value("format").toObject().value("nb_streams").toInt(), 1);
        return;
    }

    // mutagen reads the tags as players do, each container in its own way.
    const Run r = run("/usr/bin/python3",
                      {"-c",
                       "import sys, json, mutagen\n"
                       "f = mutagen.File(sys.argv[1])\n"
                       "t = f.tags\n"
                       "def first(*keys):\n"
                       "    for k in keys:\n"
                       "        try:\n"
                       "            v = t[k] if t is not None and k in t else None\n"
                       "        except ValueError:\n"
                       "            v = None\n"
                       "        if v is not None:\n"
                       "            v = v.text if hasattr(v, 'text') else v\n"
                       "            return str(v[0]) if isinstance(v, list) else str(v)\n"
                       "    return ''\n"
                       "uslt = [t[k].text for k in t.keys() if k.startswith('USLT')] if t is not None else []\n"
                       "pics, types = [], []\n"
                       "if hasattr(f, 'pictures'): pics, types = [p.data for p in f.pictures], [p.type for p in f.pictures]\n"
                       "elif t is not None and 'covr' in t: pics = [bytes(c) for c in t['covr']]\n"
                       "elif t is not None:\n"
                       "    apic = [t[k] for k in t.keys() if k.startswith('APIC')]\n"
                       "    pics, types = [p.data for p in apic], [int(p.type) for p in apic]\n"
                       "print(json.dumps({'title': first('TIT2', '\\xa9nam', 'title', 'TITLE'),\n"
                       "                  'artist': first('TPE1', '\\xa9ART', 'artist', 'ARTIST'),\n"
                       "                  'album': first('TALB', '\\xa9alb', 'album', 'ALBUM'),\n"
                       "                  'lyrics': uslt[0] if uslt else first('\\xa9lyr', 'lyrics', 'LYRICS'),\n"
                       "                  'cover': len(pics[0]) if pics else 0,\n"
                       "                  'type': int(types[0]) if types else -1}))\n",
                       out});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const QJsonObject read = QJsonDocument::fromJson(r.out).object();
    QCOMPARE(read.value("title").toString(), QString("Täglich Brot"));
    QCOMPARE(read.value("artist").toString(), QString("Ösel & Co"));
    QCOMPARE(read.value("album").toString(), QString("Ufer"));
    QCOMPARE(read.value("lyrics").toString(), lyrics ? words : QString());
    QCOMPARE(read.value("cover").toInt(), cover ? int(pictureBytes.size()) : 0);
    QCOMPARE(read.value("type").toInt(), pictureType);
}

VELORAN_TEST_MAIN(TestLossyMaster)
#include "tst_lossymaster.moc"
