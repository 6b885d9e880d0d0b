// Mastering one file end to end, re-measured from the written file with
// libebur128 on ffmpeg's decode; the voice tag from the stored watermark; the
// stored watermark values, placement codes and the migration of old keys.
#include "support/TestMain.h"

#include "audio/AudioFileCheck.h"

#include "audio/PeakCheck.h"
#include "mastering/Master.h"
#include "mastering/Platforms.h"
#include "mastering/WatermarkSettings.h"
#include "platform/L10n.h"
#include "platform/MediaDecoder.h"
#include "platform/Settings.h"
#include "support/LongWav.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/resource.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

using namespace AudioCheck;

namespace {

// Something like a track: a bed of noise, a few tones, and (when `peaky`)
// drum-like hits much louder than the rest.
Sound::Channels track(double seconds, double rate, double bed, bool peaky, unsigned seed = 3)
{
    auto set = noise(2, rate, seconds, bed, seed);
    const std::size_t n = set[0].size();
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.25 * t);
        set[0][i] = set[0][i] * swell + 2 * bed * std::sin(2 * M_PI * 220 * t);
        set[1][i] = set[1][i] * swell + 2 * bed * std::sin(2 * M_PI * 330 * t);
        if (peaky) {
            const double beat = std::fmod(t, 0.5);
            if (beat < 0.03) {
                const double hit = 0.7 * std::exp(-beat * 120) * std::sin(2 * M_PI * 90 * beat);
                set[0][i] += hit;
                set[1][i] += hit;
            }
        }
    }
    return set;
}

void clearWatermarkKeys()
{
    for (const char* id : {"master", "dj", "auto"})
        for (const char* field : {"on", "file", "level", "placement"})
            Settings::remove(QString("watermark.") + id + "." + field);
    for (const char* key : {"watermarkLastFile", "watermarkOn", "watermarkFile", "watermarkLevel",
                            "watermarkPlacement"})
        Settings::remove(key);
}

double windowRMS(const std::vector<double>& x, double rate, double from, double to)
{
    const std::size_t a = std::size_t(from * rate), b = std::min(x.size(), std::size_t(to * rate));
    double sum = 0;
    for (std::size_t i = a; i < b; ++i)
        sum += x[i] * x[i];
    return std::sqrt(sum / double(std::max<std::size_t>(b - a, 1)));
}

// The master as a chain of calls on the whole track held in memory: read,
// mixed down and converted as the format needs, the voice tag, gain and
// limiting (a lossy master 0.3 dB lower), trimmed under that limit where
// PeakCheck finds it over, written; every master checked from its file and
// lowered until it holds the ceiling (at most four encodes). *checked is
// false when a check of a file differs from measuring its whole decode.
Sound::Result wholeTrackMaster(const QString& source, const QString& target, double targetLUFS, double ceiling,
                                Sound::Format format, const Master::Watermark& watermark, bool* checked)
{
    using namespace Master;
    using namespace Sound;
    *checked = true;
    double lowered = 0;
    for (int round = 0; round < 4; ++round) {
        FloatAudio audio = readFloat(source);
        if (format == Format::mp3 && audio.channels.size() > 2)
            audio.channels = downmixToStereo(std::move(audio.channels), audio.channelNames);
        if (const double carried = carriedRate(format, audio.rate); carried != audio.rate) {
            if (!Media::convertRate(audio.channels, int(audio.rate), int(carried)))
                return {};
            audio.rate = carried;
        }
        applyWatermark(watermark, audio.channels, audio.rate, watermarkSeed(source));
        const double limitAt = format.isLossless() ? ceiling : ceiling - 0.3;
        Result result = level(targetLUFS, limitAt, audio.channels, audio.rate);
        if (round == 0) {
            const double peak = checkedPeakDB(audio.channels, audio.rate);
            lowered = peak > limitAt ? peak - limitAt + 0.005 : 0.0;
        }
        const double gain = std::pow(10.0, -lowered / 20.0);
        if (lowered > 0)
            for (FloatChannel& channel : audio.channels)
                for (float& sample : channel)
                    sample = float(sample * gain);
        Pending pending = writePending(audio.channels, audio.rate, format, target, audio.tags, MP3Rate::chosen());
        const Reading written = checkPending(pending);
        const FloatAudio back = readFloat(pending->path());
        Reading whole = measure(back.channels, back.rate);
        whole.truePeak = std::max(whole.truePeak, checkedPeakDB(back.channels, back.rate));
        *checked = *checked && written == whole;
        const double over = written.truePeak - ceiling;
        if (!(over > 0.0)) {
            commitPending(pending);
            result.after = written;
            return result;
        }
        discardPending(pending);
        lowered += over + 0.02 * std::pow(4.0, round);
    }
    return {};
}

// Drum-machine material whose peaks fall between its samples: kicks, a
// snare, hats of bright noise, and bursts of 17 to 19.5 kHz (a cymbal's
// sheen, an AAC's top band) whose samples straddle their crests, so the
// true peak stands well above the sample peak and above what a four-times
// oversampler with a short filter finds. 10 seconds at `rate`.
Sound::Channels brightDrums(double rate)
{
    const std::size_t n = std::size_t(10.0 * rate);
    Sound::Channels set(2, Sound::Channel(n, 0.0));
    std::mt19937 gen(11);
    std::normal_distribution<double> g(0.0, 1.0);
    double last[2] = {0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double tb = std::fmod(t, 0.5);
        const double kick = 0.5 * std::sin(2 * M_PI * (48 * tb + 90 * (1 - std::exp(-tb * 25)) / 25)) * std::exp(-tb * 7);
        const double ts = std::fmod(t + 0.5, 1.0);
        const double snare = ts < 0.15 ? 0.25 * std::exp(-ts * 30) : 0.0;
        const double th = std::fmod(t, 0.125);
        const double hat = th < 0.04 ? 0.3 * std::exp(-th * 90) : 0.0;
        const double tq = std::fmod(t + 0.07, 0.75);
        const double burst = tq < 0.02 ? 0.5 * std::sin(M_PI * tq / 0.02) : 0.0;
        const double hz = 17000 + 2500 * std::fmod(t * 0.37, 1.0);
        for (int c = 0; c < 2; ++c) {
            const double white = g(gen);
            const double bright = white - last[c]; // differenced: the top octave
            last[c] = white;
            set[std::size_t(c)][i] = kick + snare * white + hat * bright
                                   + burst * std::sin(2 * M_PI * hz * t + M_PI / 4 + c);
        }
    }
    return set;
}

} // namespace

class TestMaster : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { clearWatermarkKeys(); }

    void mastersEachFormat_data();
    void mastersEachFormat();
    void silenceIsWrittenUntouched();
    void errorsPassThroughAndLeaveFilesAlone_data();
    void errorsPassThroughAndLeaveFilesAlone();
    void platformNamesWithSlashStayInTheFolder();
    void aRefusingWorkingFolderIsNamed_data();
    void aRefusingWorkingFolderIsNamed();
    void aSmallOutputVolumeNeedsRoomForTheOutputOnly_data();
    void aSmallOutputVolumeNeedsRoomForTheOutputOnly();
    void sameAsTheWholeTrackChain_data();
    void sameAsTheWholeTrackChain();
    void everyFormatHoldsItsCeiling_data();
    void everyFormatHoldsItsCeiling();

    void storedWatermarkIsMixedIn();
    void unusableTagMastersWithoutIt();

    void storedDefaults();
    void storeAndReadBack();
    void lastFileIsSharedButEmptyEntryIsNot();
    void missingTagFileReadsAsNone();
    void migrationOfLegacyKeys();
    void placementCodes_data();
    void placementCodes();
    void placementRows();
};

// ---- Mastering ---------------------------------------------------------------

void TestMaster::mastersEachFormat_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("peaky");
    QTest::addColumn<double>("target");
    QTest::addColumn<double>("ceiling");
    QTest::addColumn<QString>("codec");

    using F = Sound::Format;
    // A quiet, peaky track brought up hard: the limiter has to work.
    QTest::newRow("wav limited") << int(F::wav) << true << -14.0 << -1.0 << "pcm_s24le";
    QTest::newRow("flac limited") << int(F::flac) << true << -14.0 << -1.0 << "flac";
    QTest::newRow("alac limited") << int(F::alac) << true << -14.0 << -1.0 << "alac";
    // A dense track turned down for broadcast: gain only.
    QTest::newRow("wav gain only") << int(F::wav) << false << -23.0 << -1.0 << "pcm_s24le";
    QTest::newRow("flac gain only, ATSC") << int(F::flac) << false << -24.0 << -2.0 << "flac";
    QTest::newRow("aac") << int(F::aac) << true << -14.0 << -1.0 << "aac";
    QTest::newRow("mp3") << int(F::mp3) << true << -14.0 << -1.0 << "mp3";
}

void TestMaster::mastersEachFormat()
{
    QFETCH(int, format);
    QFETCH(bool, peaky);
    QFETCH(double, target);
    QFETCH(double, ceiling);
    QFETCH(QString, codec);
    const Sound::Format f = Sound::Format::allCases()[std::size_t(format)];

    // The source is an MP3, as most downloaded tracks are.
    Folder folder;
    const QString wav = folder.path("source.wav");
    Sound::write(track(20.0, 44100, peaky ? 0.03 : 0.2, peaky), 44100, Sound::Format::wav, wav);
    const QString source = folder.path("My Song.mp3");
    QVERIFY(run("ffmpeg", {"-v", "error", "-i", wav, "-c:a", "libmp3lame", "-b:a", "256k", source}).exitCode == 0);
    const QByteArray sourceBytes = readAll(source);

    const QString out = Master::masteredPath(source, folder.path("Mastered"), "Spotify", f);
    QVERIFY(QDir().mkpath(folder.path("Mastered")));
    QCOMPARE(QFileInfo(out).fileName(), "My Song (Spotify)." + f.ext());
    const Sound::Result result = Master::master(source, out, target, ceiling, f);

    QCOMPARE(readAll(source), sourceBytes); // the source is never touched
    QCOMPARE(entries(folder.path("Mastered")), QStringList{QFileInfo(out).fileName()});
    QCOMPARE(result.limited, peaky);
    QVERIFY(std::isfinite(result.before.integrated));
    QVERIFY(std::abs(result.gainApplied - (target - result.before.integrated)) < 1e-9);
    QVERIFY(result.after.truePeak <= ceiling + 0.011);

    const QJsonObject stream = probe(out).value("stream").toObject();
    QCOMPARE(stream.value("codec_name").toString(), codec);
    QCOMPARE(stream.value("channels").toInt(), 2);
    QCOMPARE(stream.value("sample_rate").toString(), QString("44100"));

    // Re-measured from the file by an independent decoder and meter.
    const Decoded back = decodeWithFFmpeg(out, 2);
    QVERIFY(back.ok);
    const Meter meter = referenceMeter(back.channels, 44100);
    QVERIFY(meter.ok);
    const QString figures = QString("reported %1 LUFS %2 dBTP, file %3 LUFS %4 dBTP")
                                .arg(result.after.integrated, 0, 'f', 4).arg(result.after.truePeak, 0, 'f', 4)
                                .arg(meter.integrated, 0, 'f', 4).arg(meter.truePeak, 0, 'f', 4);
    qInfo("%s", qPrintable(figures));
    if (f.isLossless()) {
        QVERIFY2(std::abs(meter.integrated - result.after.integrated) <= 0.05, qPrintable(figures));
        if (!result.limited)
            QVERIFY2(std::abs(meter.integrated - target) <= 0.01, qPrintable(figures));
        QVERIFY2(meter.truePeak <= ceiling + 0.01, qPrintable(figures));
        QCOMPARE(back.channels[0].size(), std::size_t(20 * 44100));
    } else {
        // Lossy coding moves the level a little and the peaks more.
        QVERIFY2(std::abs(meter.integrated - result.after.integrated) <= 0.3, qPrintable(figures));
    }
}

void TestMaster::silenceIsWrittenUntouched()
{
    Folder folder;
    const QString source = folder.path("quiet.wav");
    Sound::write(Sound::Channels(2, std::vector<double>(44100 * 2, 0.0)), 44100, Sound::Format::wav, source);
    const QString out = folder.path("quiet (Spotify).flac");
    const Sound::Result r = Master::master(source, out, -14, -1, Sound::Format::flac);
    QCOMPARE(r.gainApplied, 0.0);
    QVERIFY(!r.limited);
    QVERIFY(r.after == r.before);
    QVERIFY(std::isinf(r.before.integrated));
    const std::vector<int32_t> words = decodeS32(out);
    QCOMPARE(words.size(), std::size_t(2 * 44100 * 2));
    QVERIFY(std::all_of(words.begin(), words.end(), [](int32_t w) { return w == 0; }));
}

void TestMaster::errorsPassThroughAndLeaveFilesAlone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<int>("code");
    QTest::newRow("missing source") << "missing" << "POSIX" << ENOENT;
    QTest::newRow("empty source") << "empty" << "Veloran" << 1;
    QTest::newRow("text source") << "text" << "Veloran" << 2;
    QTest::newRow("unwritable output folder") << "readonly" << "POSIX" << EACCES;
}

void TestMaster::errorsPassThroughAndLeaveFilesAlone()
{
    QFETCH(QString, kind);
    QFETCH(QString, domain);
    QFETCH(int, code);
    Folder folder;
    QString source = folder.path("song.wav");
    if (kind == "empty")
        QVERIFY(writeAll(source, {}));
    else if (kind == "text")
        QVERIFY(writeAll(source, QByteArray("not a song\n").repeated(100)));
    else if (kind == "readonly")
        Sound::write(track(3, 44100, 0.1, false), 44100, Sound::Format::wav, source);
    const QString outFolder = folder.path("out");
    QVERIFY(QDir().mkdir(outFolder));
    const QString out = outFolder + "/song (Spotify).wav";
    QVERIFY(writeAll(out, "yesterday's master"));
    if (kind == "readonly")
        ::chmod(QFile::encodeName(outFolder).constData(), 0555);

    std::optional<Sound::Error> e;
    {
        std::optional<AsNobody> nobody; // the rights case runs as nobody
        if (kind == "readonly")
            nobody.emplace();
        e = errorOf([&] { Master::master(source, out, -14, -1, Sound::Format::wav); });
    }
    ::chmod(QFile::encodeName(outFolder).constData(), 0755);
    QVERIFY(e.has_value());
    QCOMPARE(e->domain(), domain);
    QCOMPARE(e->code(), code);
    QCOMPARE(readAll(out), QByteArray("yesterday's master"));
    QCOMPARE(entries(outFolder), QStringList{"song (Spotify).wav"});
}

// The working copy lives in the system's temporary folder. When that folder
// is missing, is no folder, or refuses the bytes, the error names that
// folder and the system's words, and is not the output's (the output folder
// refused nothing, so a run does not end as for a full output disk). The old
// master stays and nothing is left beside it.
void TestMaster::aRefusingWorkingFolderIsNamed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("missing") << "missing" << ENOENT;
    QTest::newRow("a file in its place") << "file" << ENOTDIR;
    QTest::newRow("full (a file-size limit)") << "full" << EFBIG;
}

void TestMaster::aRefusingWorkingFolderIsNamed()
{
    QFETCH(QString, kind);
    QFETCH(int, code);
    Folder folder;
    const QString source = folder.path("song.wav");
    Sound::write(track(5.0, 44100, 0.2, false), 44100, Sound::Format::wav, source);
    const QString out = folder.path("Mastered/song (Spotify).wav");
    QVERIFY(QDir().mkpath(folder.path("Mastered")));
    QVERIFY(writeAll(out, "the old master"));
    QString working = folder.path(kind == "full" ? "scratch" : "gone");
    if (kind == "file") {
        working = folder.path("plain");
        QVERIFY(writeAll(working, "not a folder"));
    } else if (kind == "full") {
        QVERIFY(QDir().mkpath(working));
    }

    const QByteArray oldTmp = qgetenv("TMPDIR");
    const bool hadTmp = qEnvironmentVariableIsSet("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(working));
    struct rlimit saved{};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    if (kind == "full") {
        // Less than the working copy of five seconds needs (4 bytes a
        // sample), more than anything written before it.
        struct rlimit tight = saved;
        tight.rlim_cur = 64 * 1024;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &tight) == 0);
    }
    const std::optional<Sound::Error> e = errorOf([&] { Master::master(source, out, -14, -1, Sound::Format::wav); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    if (hadTmp)
        qputenv("TMPDIR", oldTmp);
    else
        qunsetenv("TMPDIR");

    QVERIFY(e.has_value());
    QCOMPARE(e->code(), code);
    QVERIFY(!e->onOutput());
    QCOMPARE(e->description(), L10n::tf(L10n::Key::workingCopyFailed,
                                        {L10n::isolated(working), L10n::ltr(QString::fromLocal8Bit(std::strerror(code)))}));
    QVERIFY2(e->description().contains(working), qPrintable(e->description()));
    QCOMPARE(readAll(out), QByteArray("the old master"));
    QCOMPARE(entries(folder.path("Mastered")), QStringList{"song (Spotify).wav"});
}

void TestMaster::platformNamesWithSlashStayInTheFolder()
{
    Folder folder;
    const QString source = folder.path("Night Drive.wav");
    Sound::write(track(3, 48000, 0.1, false), 48000, Sound::Format::wav, source);
    const QString out = folder.path("Mastered");
    QVERIFY(QDir().mkdir(out));
    for (const Master::Platform& p : Master::platforms()) {
        const QString path = Master::masteredPath(source, out, p.name, Sound::Format::mp3);
        QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(out).absoluteFilePath());
    }
    const QString youtube = Master::masteredPath(source, out, "YouTube / YouTube Music", Sound::Format::wav);
    QCOMPARE(QFileInfo(youtube).fileName(), QString("Night Drive (YouTube _ YouTube Music).wav"));
    const QString atsc = Master::masteredPath(source, out, "Broadcast (ATSC A/85)", Sound::Format::alac);
    QCOMPARE(QFileInfo(atsc).fileName(), QString("Night Drive (Broadcast (ATSC A_85)).m4a"));
    Master::master(source, youtube, -14, -1, Sound::Format::wav);
    Master::master(source, atsc, -24, -2, Sound::Format::alac);
    QCOMPARE(entries(out), (QStringList{"Night Drive (Broadcast (ATSC A_85)).m4a",
                                         "Night Drive (YouTube _ YouTube Music).wav"}));
}

// ---- The voice tag -------------------------------------------------------------

// A master written onto a volume with room for the output and a little more:
// the working copy of the track lives elsewhere, so the output folder needs
// only the output (as its temporary, renamed into place).
void TestMaster::aSmallOutputVolumeNeedsRoomForTheOutputOnly_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<double>("minutes");
    QTest::newRow("44.1 kHz, 1 minute") << 44100 << 1.0;
    QTest::newRow("96 kHz, half a minute") << 96000 << 0.5;
}

void TestMaster::aSmallOutputVolumeNeedsRoomForTheOutputOnly()
{
    QFETCH(int, rate);
    QFETCH(double, minutes);
    if (::geteuid() != 0)
        QSKIP("mounting a small volume for the output needs root");
    Folder folder;
    const QString source = folder.path("drums.wav");
    QVERIFY(LongWav::write(source, minutes, rate, 2));
    const auto frames = std::int64_t(minutes * 60.0 * rate);
    const std::int64_t outputBytes = frames * 2 * 3; // WAV 24-bit, stereo
    // A quarter more than the output: a working copy in single precision
    // (4/3 of the output) beside it would not fit.
    const std::int64_t room = (outputBytes + outputBytes / 4) / 1024 + 64;
    const QString volume = folder.path("volume");
    QVERIFY(QDir().mkpath(volume));
    const QByteArray options = "size=" + QByteArray::number(room) + "k,mode=0700";
    if (::mount("tmpfs", QFile::encodeName(volume).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0)
        QSKIP(qPrintable("could not mount a small volume: " + QString::fromLocal8Bit(std::strerror(errno))));
    const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(volume).constData(), MNT_DETACH); });

    const QString out = volume + "/drums (Spotify).wav";
    std::optional<Sound::Result> result;
    const std::optional<Sound::Error> error
        = errorOf([&] { result = Master::master(source, out, -14, -1, Sound::Format::wav); });
    QVERIFY2(!error, error ? error->what() : "");
    QVERIFY(std::isfinite(result->after.integrated));
    QCOMPARE(entries(volume), QStringList({"drums (Spotify).wav"}));
    const QJsonObject stream = probe(out).value("stream").toObject();
    QCOMPARE(stream.value("codec_name").toString(), QString("pcm_s24le"));
    QCOMPARE(stream.value("sample_rate").toString().toInt(), rate);
    QCOMPARE(stream.value("duration_ts").toVariant().toLongLong(), frames);
}

// Every master, in every format, ends at or under its ceiling by two
// independent meters (libebur128 on ffmpeg's decode, and ffmpeg's own
// ebur128 filter), on material whose inter-sample peaks stand above its
// sample peaks: bright drums written as WAV, and the same drums as an AAC
// (m4a) a user downloads, decoded. What the master reports is under the
// ceiling too, so "limited to hold the ceiling" is told of a file that
// holds it.
void TestMaster::everyFormatHoldsItsCeiling_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("source"); // "wav" or "aac"
    QTest::addColumn<int>("rate");
    QTest::addColumn<double>("target");
    QTest::addColumn<double>("ceiling");
    using F = Sound::Format;
    for (const auto& [source, rate] : {std::pair<QString, int>{"wav", 44100}, {"aac", 48000}})
        for (Sound::Format f : Sound::Format::allCases())
            QTest::addRow("%s %s %d, Spotify", qPrintable(f.rawValue()), qPrintable(source), rate)
                << int(f) << source << rate << -14.0 << -1.0;
    QTest::addRow("FLAC aac 44100, loud") << int(F::flac) << "aac" << 44100 << -9.0 << -1.0;
    QTest::addRow("WAV wav 96000, -2 dBTP") << int(F::wav) << "wav" << 96000 << -14.0 << -2.0;
}

void TestMaster::everyFormatHoldsItsCeiling()
{
    QFETCH(int, format);
    QFETCH(QString, source);
    QFETCH(int, rate);
    QFETCH(double, target);
    QFETCH(double, ceiling);
    const Sound::Format f = Sound::Format::allCases()[std::size_t(format)];

    Folder folder;
    const QString wav = folder.path("drums.wav");
    Sound::write(brightDrums(rate), rate, Sound::Format::wav, wav);
    QString input = wav;
    if (source == "aac") {
        // Quiet, as the downloads that need the most gain are.
        input = folder.path("Song Four.m4a");
        QVERIFY(run("ffmpeg", {"-v", "error", "-i", wav, "-af", "volume=-10dB", "-c:a", "aac", "-b:a", "192k", input})
                    .exitCode == 0);
    }
    const Decoded in = decodeWithFFmpeg(input, 2);
    QVERIFY(in.ok);
    Sound::Channels inSet(in.channels.begin(), in.channels.end());
    const double inSample = Sound::samplePeakDB(inSet), inTrue = Sound::checkedPeakDB(inSet, rate);
    // The material is what the row says: peaks between the samples.
    QVERIFY2(inTrue > inSample + 0.3, qPrintable(QString("sample %1, true %2").arg(inSample).arg(inTrue)));

    const QString out = folder.path("Song Four (Spotify)." + f.ext());
    const Sound::Result result = Master::master(input, out, target, ceiling, f);
    QVERIFY(result.limited);

    const Decoded back = decodeWithFFmpeg(out, 2);
    QVERIFY(back.ok);
    const Meter meter = referenceMeter(back.channels, rate);
    QVERIFY(meter.ok);
    const double ffmpeg = ffmpegTruePeak(out);
    Sound::Channels backSet(back.channels.begin(), back.channels.end());
    const double fourTimes = Sound::peakDB(backSet);
    const QString figures = QString("file: libebur128 %1 dBTP, ffmpeg %2 dBTP, 4x meter %3 dBTP, sample peak %4 "
                                    "dBFS; reported %5 dBTP; %6 LUFS")
                                .arg(meter.truePeak, 0, 'f', 3).arg(ffmpeg, 0, 'f', 3).arg(fourTimes, 0, 'f', 3)
                                .arg(Sound::samplePeakDB(backSet), 0, 'f', 3).arg(result.after.truePeak, 0, 'f', 3)
                                .arg(meter.integrated, 0, 'f', 2);
    qInfo("%s", qPrintable(figures));
    QVERIFY2(meter.truePeak <= ceiling, qPrintable(figures));
    QVERIFY2(ffmpeg <= ceiling + 0.005, qPrintable(figures)); // its three decimals
    QVERIFY2(result.after.truePeak <= ceiling, qPrintable(figures));
    QVERIFY2(result.after.truePeak >= meter.truePeak - 0.01 && result.after.truePeak >= ffmpeg - 0.01,
             qPrintable(figures));
    QCOMPARE(entries(folder.path("")).size(), source == "aac" ? 3 : 2); // nothing left beside the master
}

void TestMaster::sameAsTheWholeTrackChain_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("source"); // "mp3", or "wav" at the rate below
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("peaky");
    QTest::addColumn<bool>("tagged"); // the voice tag every 5 s

    using F = Sound::Format;
    QTest::newRow("WAV from MP3, limited") << int(F::wav) << "mp3" << 44100 << 2 << true << false;
    QTest::newRow("FLAC from MP3, gain only") << int(F::flac) << "mp3" << 44100 << 2 << false << false;
    QTest::newRow("ALAC from 96 kHz, tagged") << int(F::alac) << "wav" << 96000 << 2 << true << true;
    QTest::newRow("WAV from 48 kHz mono, tagged") << int(F::wav) << "wav" << 48000 << 1 << false << true;
    QTest::newRow("MP3 from 96 kHz 5.1: mixed down, 48 kHz") << int(F::mp3) << "wav" << 96000 << 6 << true << false;
    QTest::newRow("AAC from MP3, limited, tagged") << int(F::aac) << "mp3" << 44100 << 2 << true << true;
    QTest::newRow("MP3 from 22.05 kHz, gain only") << int(F::mp3) << "wav" << 22050 << 2 << false << false;
}

void TestMaster::sameAsTheWholeTrackChain()
{
    // A master streams its track through a file beside the target: the same
    // result and the very same file as the chain of whole-track calls.
    QFETCH(int, format);
    QFETCH(QString, source);
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(bool, peaky);
    QFETCH(bool, tagged);
    const Sound::Format f = Sound::Format::allCases()[std::size_t(format)];

    Folder folder;
    Sound::Channels set = track(17.3, rate, peaky ? 0.03 : 0.2, peaky);
    set.reserve(std::size_t(channels));
    for (int c = 2; c < channels; ++c) // more channels: the stereo pair shifted
        set.emplace_back(set[std::size_t(c % 2)].begin() + 97 * c, set[std::size_t(c % 2)].end()).resize(set[0].size());
    set.resize(std::size_t(channels));
    const QString wav = folder.path("source.wav");
    Sound::write(set, rate, Sound::Format::wav, wav);
    QString input = wav;
    if (source == "mp3") {
        input = folder.path("Song.mp3");
        QVERIFY(run("ffmpeg", {"-v", "error", "-i", wav, "-c:a", "libmp3lame", "-b:a", "256k", input}).exitCode == 0);
    }
    Master::Watermark watermark;
    if (tagged) {
        const QString tag = folder.path("tag.wav");
        Sound::write(noise(1, 44100, 1.2, 0.3, 9), 44100, Sound::Format::wav, tag);
        watermark = {true, tag, -12, Master::Placement::everySeconds(5)};
    }

    QVERIFY(QDir().mkpath(folder.path("ours")) && QDir().mkpath(folder.path("chain")));
    const QString ours = folder.path("ours/Song." + f.ext()), chain = folder.path("chain/Song." + f.ext());
    const Sound::Result result = Master::master(input, ours, -14, -1, f, watermark);
    bool checked = false;
    const Sound::Result expected = wholeTrackMaster(input, chain, -14, -1, f, watermark, &checked);
    QVERIFY(checked);
    QVERIFY(std::isfinite(expected.before.integrated));
    QCOMPARE(result.limited, expected.limited);
    QCOMPARE(result.gainApplied, expected.gainApplied);
    QCOMPARE(result.before, expected.before);
    QCOMPARE(result.after, expected.after);
    QCOMPARE(entries(folder.path("ours")), QStringList{"Song." + f.ext()}); // nothing else left beside it
    const QByteArray bytes = readAll(ours);
    QVERIFY(bytes.size() > 10000);
    QVERIFY(bytes == readAll(chain));
    // An independent look at what was written.
    const QJsonObject stream = probe(ours).value("stream").toObject();
    QCOMPARE(stream.value("channels").toInt(), f == Sound::Format::mp3 ? 2 : channels);
    QCOMPARE(stream.value("sample_rate").toString().toInt(),
             int(Sound::carriedRate(f, rate)));
}

void TestMaster::storedWatermarkIsMixedIn()
{
    Folder folder;
    const double rate = 44100;
    // Music with a gap in the high band; the tag is a 5 kHz tone, so its
    // copies show up where they were placed and nowhere else.
    const QString source = folder.path("bed.wav");
    Sound::Channels music(2, std::vector<double>(std::size_t(12 * rate)));
    for (std::size_t i = 0; i < music[0].size(); ++i)
        music[0][i] = music[1][i] = 0.3 * std::sin(2 * M_PI * 110 * double(i) / rate);
    Sound::write(music, rate, Sound::Format::wav, source);
    const QString tag = folder.path("my tag.wav");
    Sound::write(sine(1, 48000, 1.0, 0.5, 5000), 48000, Sound::Format::wav, tag); // resampled on the way

    Master::Watermark wm;
    wm.isOn = true;
    wm.file = tag;
    wm.level = -12;
    wm.placement = Master::Placement::startAndEnd();
    WatermarkSettings::store("master", wm);
    const Master::Watermark stored = WatermarkSettings::stored("master");
    QVERIFY(stored == wm);
    QVERIFY(stored.isUsable());

    const QString plain = folder.path("plain.wav"), tagged = folder.path("tagged.wav");
    const Sound::Result a = Master::master(source, plain, -14, -1, Sound::Format::wav);
    const Sound::Result b = Master::master(source, tagged, -14, -1, Sound::Format::wav, stored);
    QVERIFY(b.before.integrated > a.before.integrated); // the tag sits in what was measured

    const Decoded x = decodeWithFFmpeg(plain, 2), y = decodeWithFFmpeg(tagged, 2);
    QVERIFY(x.ok && y.ok);
    // High-pass by a second difference: the 110 Hz bed almost vanishes, 5 kHz stays.
    auto band = [&](const Decoded& d, double from, double to) {
        const std::vector<double>& s = d.channels[0];
        std::vector<double> diff(s.size());
        for (std::size_t i = 2; i < diff.size(); ++i)
            diff[i] = s[i] - 2 * s[i - 1] + s[i - 2];
        return windowRMS(diff, rate, from, to);
    };
    // startAndEnd on a 12 s track and a 1 s tag: copies at 1 s and 10 s.
    const double atStart = band(y, 1.1, 1.9), atEnd = band(y, 10.1, 10.9), between = band(y, 3, 9);
    QVERIFY2(atStart > 10 * between && atEnd > 10 * between,
             qPrintable(QString("%1 %2 %3").arg(atStart).arg(atEnd).arg(between)));
    QVERIFY(band(x, 1.1, 1.9) < 2 * band(x, 3, 9));
    QCOMPARE(Master::watermarkSeed(source), Master::watermarkSeed(folder.path("other/bed.wav")));
}

void TestMaster::unusableTagMastersWithoutIt()
{
    Folder folder;
    const QString source = folder.path("song.wav");
    Sound::write(track(4, 44100, 0.1, false), 44100, Sound::Format::wav, source);
    const QString plain = folder.path("plain.wav");
    Master::master(source, plain, -14, -1, Sound::Format::wav);
    const QByteArray expected = readAll(plain);

    const QString empty = folder.path("empty tag.wav");
    QVERIFY(writeAll(empty, {}));
    const QString text = folder.path("text tag.mp3");
    QVERIFY(writeAll(text, "hello"));
    for (const QString& file : {empty, text, folder.path("gone.wav"), QString()}) {
        Master::Watermark wm{true, file, -18, Master::Placement::everySeconds(1)};
        const QString out = folder.path("out.wav");
        Master::master(source, out, -14, -1, Sound::Format::wav, wm);
        QCOMPARE(readAll(out), expected);
    }
    // Asked for directly, the reading error comes through.
    const auto direct = errorOf([&] { Master::prepareTag(empty, 44100, 2, -18, -14); });
    QVERIFY(direct.has_value());
    QCOMPARE(direct->code(), 1); // a zero-byte file cannot be read at all
}

// ---- Stored watermark values ----------------------------------------------------

void TestMaster::storedDefaults()
{
    for (const char* id : {"master", "dj", "auto"}) {
        const Master::Watermark wm = WatermarkSettings::stored(id);
        QVERIFY(!wm.isOn);
        QVERIFY(wm.file.isEmpty());
        QCOMPARE(wm.level, -18.0);
        QVERIFY(wm.placement == Master::Placement::everySeconds(60));
        QVERIFY(!wm.isUsable());
        QVERIFY(wm == Master::Watermark());
    }
}

void TestMaster::storeAndReadBack()
{
    Folder folder;
    const QString tag = folder.path("tag.wav");
    QVERIFY(writeAll(tag, "x"));
    const Master::Watermark dj{true, tag, -24, Master::Placement::scattered(120)};
    const Master::Watermark pipeline{false, QString(), -6, Master::Placement::timesAcross(8)};
    WatermarkSettings::store("dj", dj);
    WatermarkSettings::store("auto", pipeline);
    QVERIFY(WatermarkSettings::stored("dj") == dj);
    QVERIFY(WatermarkSettings::stored("auto") == pipeline);
    QCOMPARE(Settings::value("watermark.dj.placement").toInt(), -120);
    QCOMPARE(Settings::value("watermark.auto.placement").toInt(), 1008);
    QCOMPARE(Settings::string("watermark.auto.file"), QString(""));
    QCOMPARE(Settings::number("watermark.dj.level", 0), -24.0);
    QCOMPARE(Settings::boolean("watermark.dj.on", false), true);
    // Unchecking keeps the file.
    Master::Watermark off = dj;
    off.isOn = false;
    WatermarkSettings::store("dj", off);
    QCOMPARE(WatermarkSettings::stored("dj").file, tag);
    QVERIFY(!WatermarkSettings::stored("dj").isUsable());
}

void TestMaster::lastFileIsSharedButEmptyEntryIsNot()
{
    Folder folder;
    const QString tag = folder.path("drop.wav");
    QVERIFY(writeAll(tag, "x"));
    WatermarkSettings::store("dj", {true, tag, -18, Master::Placement::everySeconds(60)});
    QCOMPARE(Settings::string("watermarkLastFile"), tag);
    // The mastering pane has no file of its own: it starts from the last one, still off.
    const Master::Watermark master = WatermarkSettings::stored("master");
    QCOMPARE(master.file, tag);
    QVERIFY(!master.isOn);
    // An empty entry of its own means "no file" and does not fall back.
    WatermarkSettings::store("master", {false, QString(), -18, Master::Placement::everySeconds(60)});
    QVERIFY(Settings::contains("watermark.master.file"));
    QVERIFY(WatermarkSettings::stored("master").file.isEmpty());
    QCOMPARE(Settings::string("watermarkLastFile"), tag);
}

void TestMaster::missingTagFileReadsAsNone()
{
    Folder folder;
    const QString tag = folder.path("moved.wav");
    QVERIFY(writeAll(tag, "x"));
    WatermarkSettings::store("auto", {true, tag, -18, Master::Placement::startAndEnd()});
    QVERIFY(WatermarkSettings::stored("auto").isUsable());
    QFile::remove(tag);
    const Master::Watermark wm = WatermarkSettings::stored("auto");
    QVERIFY(wm.file.isEmpty());
    QVERIFY(wm.isOn);
    QVERIFY(!wm.isUsable());
    QCOMPARE(Settings::string("watermark.auto.file"), tag); // storage keeps it
}

void TestMaster::migrationOfLegacyKeys()
{
    Folder folder;
    const QString tag = folder.path("old tag.wav");
    QVERIFY(writeAll(tag, "x"));
    Settings::setValue("watermarkFile", tag);
    Settings::setValue("watermarkOn", true);
    Settings::setValue("watermarkLevel", -12.0);
    Settings::setValue("watermarkPlacement", -120);

    // The first read of any use copies them to the mastering watermark.
    const Master::Watermark dj = WatermarkSettings::stored("dj");
    QCOMPARE(dj.file, tag); // through "watermarkLastFile"
    QVERIFY(!dj.isOn);
    const Master::Watermark master = WatermarkSettings::stored("master");
    QVERIFY(master == (Master::Watermark{true, tag, -12, Master::Placement::scattered(120)}));
    QVERIFY(Settings::contains("watermarkFile")); // the legacy keys stay

    // Once the mastering watermark has a file entry, old keys are not copied again.
    WatermarkSettings::store("master", {false, QString(), -18, Master::Placement::everySeconds(30)});
    Settings::setValue("watermarkPlacement", 1004);
    QVERIFY(WatermarkSettings::stored("master").placement == Master::Placement::everySeconds(30));

    // An empty legacy file means there is nothing to migrate.
    clearWatermarkKeys();
    Settings::setValue("watermarkFile", "");
    Settings::setValue("watermarkOn", true);
    WatermarkSettings::migrateIfNeeded();
    QVERIFY(!Settings::contains("watermark.master.file"));
    QVERIFY(!Settings::contains("watermark.master.on"));
}

void TestMaster::placementCodes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("count");
    using K = Master::Placement::Kind;
    QTest::newRow("0") << 0 << int(K::startAndEnd) << 0;
    QTest::newRow("45") << 45 << int(K::everySeconds) << 45;
    QTest::newRow("60") << 60 << int(K::everySeconds) << 60;
    QTest::newRow("-60") << -60 << int(K::scattered) << 60;
    QTest::newRow("1004") << 1004 << int(K::timesAcross) << 4;
    QTest::newRow("1000") << 1000 << int(K::timesAcross) << 0;
    QTest::newRow("999") << 999 << int(K::everySeconds) << 999;
}

void TestMaster::placementCodes()
{
    QFETCH(int, code);
    QFETCH(int, kind);
    QFETCH(int, count);
    const Master::Placement p = WatermarkSettings::placement(code);
    QCOMPARE(int(p.kind), kind);
    if (p.kind != Master::Placement::Kind::startAndEnd)
        QCOMPARE(p.count, count);
    QCOMPARE(WatermarkSettings::tag(p), code);
}

void TestMaster::placementRows()
{
    Settings::setValue("appLanguage", "en");
    const auto rows = WatermarkSettings::placements();
    const QList<int> codes{0, 30, 60, 120, 300, -60, -120, 1004, 1008};
    QCOMPARE(rows.size(), codes.size());
    for (int i = 0; i < rows.size(); ++i)
        QCOMPARE(rows[i].code, codes[i]);
    QCOMPARE(rows[0].title, QString("Start and end only"));
    QCOMPARE(rows[2].title, QString("Every 60 seconds"));
    QCOMPARE(rows[6].title, QString("Scattered, about every 120 seconds"));
    QCOMPARE(rows[7].title, QString("4 times across the track"));
    QCOMPARE(WatermarkSettings::placementName(Master::Placement::scattered(60)),
             QString("Scattered, about every 60 seconds"));
    QCOMPARE(WatermarkSettings::placementName(Master::Placement::everySeconds(45)), QString());
    QCOMPARE(WatermarkSettings::levels(), (QList<int>{-30, -24, -18, -12, -6}));
    Settings::remove("appLanguage");
}

VELORAN_TEST_MAIN(TestMaster)
#include "tst_master.moc"
