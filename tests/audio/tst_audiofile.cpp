// Reading any audio file into a sample set and writing the five output
// formats, checked with ffprobe, the ffmpeg command line and mutagen; the
// errors of broken inputs, missing rights and a full disk.
#include "support/TestMain.h"
#include "support/Leftovers.h"

#include "audio/AudioFileCheck.h"

#include "audio/AudioFile.h"
#include "platform/SafeWrite.h"
#include "platform/Settings.h"
#include "platform/StopToken.h"
#include "support/LongWav.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

using namespace AudioCheck;

namespace {

// The lavfi source of a sine of amplitude 0.5 on each channel.
QString sineSource(int channels, int rate)
{
    // One expression per channel, each a sine of amplitude 0.5 at 440 + 110 × c Hz (440, 550, 660
    // …), so no two channels carry the same signal.
    QStringList exprs;
    for (int c = 0; c < channels; ++c)
        exprs << QString("0.5*sin(2*PI*%1*t)").arg(440 + 110 * c);
    // aevalsrc takes the per-channel expressions separated by '|', and s sets the sample rate.
    return QString("aevalsrc=exprs=%1:s=%2").arg(exprs.join('|')).arg(rate);
}

double rms(const std::vector<double>& x, std::size_t from, std::size_t to)
{
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += x[i] * x[i];
    // The divisor is at least 1, so an empty range gives 0 instead of a division by zero.
    return std::sqrt(sum / double(std::max<std::size_t>(to - from, 1)));
}

// Mutagen's reading of an MP3 header. The defaults of −1 and 0 remain when the script fails or
// prints anything other than three fields.
struct MP3Info {
    int mode = -1; // mutagen: 0 stereo, 1 joint stereo, 2 dual, 3 mono
    int bitrate = 0;
    int channels = 0;
};

MP3Info mutagenMP3(const QString& path)
{
    // Runs a short Python script that prints mode, bit rate and channel count on one line,
    // separated by spaces.
    const Run r = run("/usr/bin/python3", {"-c",
                                           "import sys, mutagen.mp3\n"
                                           "i = mutagen.mp3.MP3(sys.argv[1]).info\n"
                                           "print(i.mode, i.bitrate, i.channels)",
                                           path});
    MP3Info info;
    const QStringList parts = QString::fromUtf8(r.out).split(' ', Qt::SkipEmptyParts);
    if (r.exitCode == 0 && parts.size() == 3) {
        info.mode = parts[0].toInt();
        info.bitrate = parts[1].toInt();
        // The last field still carries the script's newline, so it is trimmed before toInt.
        info.channels = parts[2].trimmed().toInt();
    }
    return info;
}

} // namespace

// Checks Sound's format tables, reading, measuring and writing against ffprobe, ffmpeg, mutagen
// and libebur128. The rights tests act as nobody and restore folder rights before they assert.
class TestAudioFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void formatTable();
    void mp3RateTable();
    void mp3RateChosen_data();
    void mp3RateChosen();

    void readsWhatFFmpegOpens_data();
    void readsWhatFFmpegOpens();
    void truncatedMP3KeepsWhatIsThere();
    void measuringAFileAsItIsRead_data();
    void measuringAFileAsItIsRead();
    void readErrors_data();
    void readErrors();
    void tooLargeIsRefusedBeforeDecoding();

    void writesEachFormat_data();
    void writesEachFormat();
    void losslessKeeps24Bits_data();
    void losslessKeeps24Bits();
    void oversAreClampedNotWrapped_data();
    void oversAreClampedNotWrapped();
    void nothingToWrite();
    void mp3RefusesARateItCannotTake();
    void oddRateBecomesTheNearestCarriedRate();
    void replacesInPlaceAndClearsLeftovers();
    void unwritableFolderLeavesTargetAlone_data();
    void unwritableFolderLeavesTargetAlone();
    void fullDiskLeavesTargetAlone_data();
    void fullDiskLeavesTargetAlone();
};

// ---- Tables -------------------------------------------------------------------

void TestAudioFile::formatTable()
{
    using F = Sound::Format;
    // The expected raw names, extensions and lossless flags, in the order of allCases. ALAC and
    // AAC share the m4a extension.
    const QStringList raw{"WAV 24-bit", "FLAC", "ALAC (m4a)", "AAC (m4a)", "MP3"};
    const QStringList ext{"wav", "flac", "m4a", "m4a", "mp3"};
    const QList<bool> lossless{true, true, true, false, false};
    QCOMPARE(int(F::allCases().size()), 5);
    for (int i = 0; i < 5; ++i) {
        const F f = F::allCases()[std::size_t(i)];
        // Each format's integer value equals its place in allCases. The data-driven tests below
        // rely on this when they carry a format as an int and look it up with allCases()[format].
        QCOMPARE(int(f), i);
        QCOMPARE(f.rawValue(), raw[i]);
        QCOMPARE(f.ext(), ext[i]);
        QCOMPARE(f.isLossless(), lossless[i]);
        QVERIFY(F::fromRawValue(raw[i]).has_value());
        QCOMPARE(int(*F::fromRawValue(raw[i])), i);
    }
    // fromRawValue accepts only the full raw name as written. Extensions, a different case and the
    // empty string are all refused.
    QVERIFY(!F::fromRawValue("wav").has_value());
    QVERIFY(!F::fromRawValue("WAV").has_value());
    QVERIFY(!F::fromRawValue("flac").has_value());
    QVERIFY(!F::fromRawValue("").has_value());
}

void TestAudioFile::mp3RateTable()
{
    using R = Sound::MP3Rate;
    const QList<int> kbps{128, 192, 256, 320};
    // Megabytes per minute is kbps × 60 / 8 / 1000, so 128 gives 0.96 and 320 gives 2.4. The
    // values are doubles, hence the 1e-12 tolerance.
    const QList<double> mb{0.96, 1.44, 1.92, 2.4};
    QCOMPARE(int(R::allCases().size()), 4);
    for (int i = 0; i < 4; ++i) {
        const R r = R::allCases()[std::size_t(i)];
        QCOMPARE(r.rawValue(), kbps[i]);
        QCOMPARE(r.title(), QString::number(kbps[i]) + " kbps");
        QVERIFY(std::abs(r.megabytesPerMinute() - mb[i]) < 1e-12);
        QCOMPARE(R::fromRawValue(kbps[i])->rawValue(), kbps[i]);
    }
    // Only the four listed rates parse. 200 falls between two of them and is refused, just like 0,
    // 64, 321 and a negative value.
    for (int bad : {0, 64, 200, 321, -128})
        QVERIFY(!R::fromRawValue(bad).has_value());
}

void TestAudioFile::mp3RateChosen_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expected");
    // Any stored value other than one of the four integer rates, including no setting at all,
    // falls back to 320. A fraction such as 192.5 is not read as 192.
    QTest::newRow("absent") << QVariant() << 320;
    QTest::newRow("192") << QVariant(192) << 192;
    QTest::newRow("128") << QVariant(128) << 128;
    QTest::newRow("200") << QVariant(200) << 320;
    QTest::newRow("text") << QVariant("fast") << 320;
    QTest::newRow("fraction") << QVariant(192.5) << 320;
}

void TestAudioFile::mp3RateChosen()
{
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    // Cleared first so that a value stored by an earlier row cannot decide this one.
    Settings::remove("mp3Bitrate");
    if (stored.isValid())
        Settings::setValue("mp3Bitrate", stored);
    QCOMPARE(Sound::MP3Rate::chosen().rawValue(), expected);

    // setChosen stores the rate under the same key as the integer 256, and chosen reads it back
    // from there.
    Sound::MP3Rate::setChosen(Sound::MP3Rate::v256);
    QCOMPARE(Settings::integer("mp3Bitrate", 0), 256);
    QCOMPARE(Sound::MP3Rate::chosen().rawValue(), 256);
    // Removed again so that later tests start without a stored rate.
    Settings::remove("mp3Bitrate");
}

// ---- Reading -----------------------------------------------------------------

void TestAudioFile::readsWhatFFmpegOpens_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("codecArgs");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");
    // lossless selects the sample-exact comparison below; lossy rows get a frame-count and level
    // tolerance instead.
    QTest::addColumn<bool>("lossless");

    QTest::newRow("wav 16-bit stereo") << "a.wav" << QStringList{"-c:a", "pcm_s16le"} << 2 << 44100 << true;
    QTest::newRow("wav float mono 48k") << "b.wav" << QStringList{"-c:a", "pcm_f32le"} << 1 << 48000 << true;
    QTest::newRow("wav 24-bit 5.1") << "c.wav" << QStringList{"-c:a", "pcm_s24le"} << 6 << 44100 << true;
    QTest::newRow("flac 24-bit 96k") << "d.flac" << QStringList{"-c:a", "flac", "-sample_fmt", "s32"} << 2 << 96000 << true;
    QTest::newRow("alac m4a") << "e.m4a" << QStringList{"-c:a", "alac"} << 2 << 44100 << true;
    QTest::newRow("aac m4a") << "f.m4a" << QStringList{"-c:a", "aac", "-b:a", "192k"} << 2 << 44100 << false;
    QTest::newRow("aac adts") << "g.aac" << QStringList{"-c:a", "aac"} << 2 << 48000 << false;
    QTest::newRow("mp3") << "h.mp3" << QStringList{"-c:a", "libmp3lame", "-b:a", "192k"} << 2 << 44100 << false;
    QTest::newRow("mp3 mono 22k") << "i.mp3" << QStringList{"-c:a", "libmp3lame"} << 1 << 22050 << false;
    QTest::newRow("ogg vorbis") << "j.ogg" << QStringList{"-c:a", "libvorbis"} << 2 << 44100 << false;
    QTest::newRow("opus") << "k.opus" << QStringList{"-c:a", "libopus"} << 2 << 48000 << false;
    QTest::newRow("aiff") << "l.aiff" << QStringList{"-c:a", "pcm_s16be"} << 2 << 32000 << true;
}

void TestAudioFile::readsWhatFFmpegOpens()
{
    QFETCH(QString, name);
    QFETCH(QStringList, codecArgs);
    QFETCH(int, channels);
    QFETCH(int, rate);
    QFETCH(bool, lossless);
    Folder folder;
    const QString path = folder.path(name);
    const double seconds = 2.0;
    // The row is skipped, not failed, when ffmpeg cannot make its input, for instance when the
    // build lacks the encoder the row names.
    if (!make(path, sineSource(channels, rate), codecArgs, seconds))
        QSKIP("this ffmpeg cannot make the input");

    const Sound::Audio audio = Sound::read(path);
    QCOMPARE(audio.rate, double(rate));
    QCOMPARE(int(audio.channels.size()), channels);
    // Channel 0's length is the frame count that every other channel must share.
    const std::size_t frames = audio.channels[0].size();
    for (const auto& ch : audio.channels)
        QCOMPARE(ch.size(), frames);

    // ffmpeg's own decode of the same file is the reference the samples are checked against.
    const Decoded reference = decodeWithFFmpeg(path, channels);
    QVERIFY(reference.ok);
    if (lossless) {
        // Lossless inputs keep every frame: 2 s at 44 100 Hz must read as exactly 88 200 frames,
        // and each sample must lie within 1e-7 of ffmpeg's.
        QCOMPARE(frames, std::size_t(seconds * rate));
        QCOMPARE(reference.channels[0].size(), frames);
        double worst = 0;
        for (int c = 0; c < channels; ++c)
            for (std::size_t i = 0; i < frames; ++i)
                worst = std::max(worst, std::abs(audio.channels[std::size_t(c)][i] - reference.channels[std::size_t(c)][i]));
        QVERIFY2(worst < 1e-7, qPrintable(QString("largest difference %1").arg(worst)));
    } else {
        // Encoder delay is trimmed where the container says how much it is.
        const double expected = seconds * rate;
        // A lossy length may be off by up to 0.03 s worth of frames, which is 1323 frames at 44
        // 100 Hz.
        QVERIFY2(std::abs(double(frames) - expected) < 0.03 * rate,
                 qPrintable(QString("%1 frames for %2").arg(frames).arg(expected)));
    }
    // The level arrives intact: a sine of amplitude 0.5 has an RMS of 0.3536.
    const std::size_t from = frames / 4, to = 3 * frames / 4;
    // Only the middle half of each channel is measured, so any fade or padding at the ends does
    // not count. The tolerance is 1e-4 for lossless and 0.02 for lossy inputs.
    for (int c = 0; c < channels; ++c) {
        const double level = rms(audio.channels[std::size_t(c)], from, to);
        QVERIFY2(std::abs(level - 0.5 / std::sqrt(2.0)) < (lossless ? 1e-4 : 0.02),
                 qPrintable(QString("channel %1 RMS %2").arg(c).arg(level)));
    }
}

void TestAudioFile::truncatedMP3KeepsWhatIsThere()
{
    Folder folder;
    const QString whole = folder.path("whole.mp3");
    // Six seconds are encoded at 128 kbit/s, and then only the first half of the file's bytes is
    // written to a second file, cutting the stream in the middle.
    QVERIFY(make(whole, sineSource(2, 44100), {"-c:a", "libmp3lame", "-b:a", "128k"}, 6.0));
    QByteArray bytes = readAll(whole);
    const QString cut = folder.path("cut.mp3");
    QVERIFY(writeAll(cut, bytes.left(bytes.size() / 2)));

    const Sound::Audio audio = Sound::read(cut);
    QCOMPARE(audio.channels.size(), std::size_t(2));
    // Half the bytes of a 6 s file should still give about 3 s, hence the window from 2.5 to 3.5
    // s.
    const double seconds = double(audio.channels[0].size()) / audio.rate;
    QVERIFY2(seconds > 2.5 && seconds < 3.5, qPrintable(QString::number(seconds)));
    // (LAME at 128 kbit/s loses about 0.3 dB on a pure tone.)
    QVERIFY(std::abs(rms(audio.channels[0], 4410, 88200) - 0.3536) < 0.02);
}

// A file measured as it is decoded reads exactly as the file held whole and
// measured, and agrees with libebur128 on ffmpeg's decode.
void TestAudioFile::measuringAFileAsItIsRead_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<double>("minutes");
    QTest::addColumn<QStringList>("codecArgs"); // empty: the drums as written

    QTest::newRow("drums 44.1 kHz wav") << "a.wav" << 44100 << 2 << 0.5 << QStringList();
    QTest::newRow("drums 96 kHz flac") << "b.flac" << 96000 << 2 << 0.25 << QStringList{"-c:a", "flac"};
    QTest::newRow("drums mp3") << "c.mp3" << 44100 << 2 << 0.5 << QStringList{"-c:a", "libmp3lame", "-b:a", "192k"};
    QTest::newRow("drums mono 48 kHz") << "d.wav" << 48000 << 1 << 0.25 << QStringList();
    // 0.005 minutes is 0.3 s of audio.
    QTest::newRow("shorter than a block") << "e.wav" << 44100 << 2 << 0.005 << QStringList();
}

void TestAudioFile::measuringAFileAsItIsRead()
{
    QFETCH(QString, name);
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(double, minutes);
    QFETCH(QStringList, codecArgs);
    Folder folder;
    const QString path = folder.path(name);
    // With an empty codec list the drums are written straight to the target. Otherwise they are
    // written as a WAV first and ffmpeg encodes that into the target.
    if (codecArgs.isEmpty()) {
        QVERIFY(LongWav::write(path, minutes, rate, channels));
    } else {
        const QString wav = folder.path("drums.wav");
        QVERIFY(LongWav::write(wav, minutes, rate, channels));
        const Run made = run("ffmpeg", QStringList{"-v", "error", "-y", "-i", wav} + codecArgs + QStringList{path});
        if (made.exitCode != 0)
            QSKIP("this ffmpeg cannot make the input");
    }

    // The reading taken while decoding must be exactly equal, not merely close, to readFloat
    // followed by measure on the whole sample set.
    const Sound::Reading streamed = Sound::measureFile(path);
    const Sound::FloatAudio whole = Sound::readFloat(path);
    const Sound::Reading held = Sound::measure(whole.channels, whole.rate);
    QCOMPARE(streamed, held);

    const Decoded reference = decodeWithFFmpeg(path, channels);
    QVERIFY(reference.ok);
    // The reference meter gets ffmpeg's decode and the row's rate, so it shares neither the
    // decoder nor the meter with the code under test.
    const Meter meter = referenceMeter(reference.channels, rate);
    // A finite reference reading above −70 LUFS must agree within 0.1. Otherwise, as in the 0.3 s
    // row, our integrated loudness must be infinite too.
    if (std::isfinite(meter.integrated) && meter.integrated > -70)
        QVERIFY2(std::abs(streamed.integrated - meter.integrated) < 0.1,
                 qPrintable(QString("%1 LUFS, libebur128 %2").arg(streamed.integrated).arg(meter.integrated)));
    else
        QVERIFY(std::isinf(streamed.integrated));

    // A token that is already stopped before the call: measureFile must throw Stopped instead of
    // returning a reading.
    StopToken stopped;
    stopped.stop();
    bool stop = false;
    try {
        Sound::measureFile(path, &stopped);
    } catch (const Stopped&) {
        stop = true;
    }
    QVERIFY(stop);
}

void TestAudioFile::readErrors_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    // Veloran code 1 marks input that cannot be read, and code 2 a file that opens but is not a
    // format it can master. The POSIX rows carry the errno. Every message names only the file,
    // never its folder.
    QTest::newRow("empty file") << "empty" << "Veloran" << 1 << "Could not read Empty Song.wav.";
    QTest::newRow("text renamed .wav") << "text" << "Veloran" << 2
                                       << "notes.wav is not in a format this can master.";
    QTest::newRow("mp3 cut in its first frame") << "stub" << "Veloran" << 1 << "Could not read stub.mp3.";
    QTest::newRow("text renamed .mp3") << "textmp3" << "Veloran" << 2
                                       << "notes.mp3 is not in a format this can master.";
    QTest::newRow("video without sound") << "video" << "Veloran" << 2
                                         << "clip.mp4 is not in a format this can master.";
    QTest::newRow("missing file") << "missing" << "POSIX" << ENOENT
                                  << "Could not open gone.wav: No such file or directory.";
    QTest::newRow("unreadable folder") << "locked" << "POSIX" << EACCES
                                       << "Could not open song.wav: Permission denied.";
    QTest::newRow("a folder") << "folder" << "POSIX" << EISDIR << "Could not open album.wav: Is a directory.";
}

void TestAudioFile::readErrors()
{
    QFETCH(QString, kind);
    QFETCH(QString, domain);
    QFETCH(int, code);
    QFETCH(QString, text);
    Folder folder;
    QString path;
    // Each kind builds its input inside the temporary folder; the missing kind builds nothing at
    // all.
    if (kind == "empty") {
        path = folder.path("Empty Song.wav");
        QVERIFY(writeAll(path, {}));
    } else if (kind == "text") {
        path = folder.path("notes.wav");
        QVERIFY(writeAll(path, QByteArray("These are my lyrics, not a song.\n").repeated(200)));
    } else if (kind == "textmp3") {
        path = folder.path("notes.mp3");
        QVERIFY(writeAll(path, QByteArray("Verse one, verse two, chorus.\n").repeated(200)));
    } else if (kind == "stub") {
        const QString whole = folder.path("whole.mp3");
        // Without an ID3v2 tag the file begins with MPEG data, so the 200 bytes kept are the start
        // of the stream rather than tag bytes.
        QVERIFY(make(whole, sineSource(2, 44100), {"-c:a", "libmp3lame", "-id3v2_version", "0"}, 1.0));
        path = folder.path("stub.mp3");
        QVERIFY(writeAll(path, readAll(whole).left(200)));
    } else if (kind == "video") {
        path = folder.path("clip.mp4");
        QVERIFY(run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=s=64x64:d=1", "-c:v", "mpeg4", path})
                    .exitCode == 0);
    } else if (kind == "missing") {
        path = folder.path("gone.wav");
    } else if (kind == "locked") {
        const QString inner = folder.path("private");
        QVERIFY(QDir().mkdir(inner));
        path = inner + "/song.wav";
        QVERIFY(make(path, sineSource(2, 44100), {"-c:a", "pcm_s16le"}, 1.0));
        // Mode 0 on the enclosing folder makes song.wav unreachable except for root, which is why
        // the read below runs as nobody.
        QVERIFY(::chmod(QFile::encodeName(inner).constData(), 0) == 0);
    } else if (kind == "folder") {
        path = folder.path("album.wav");
        QVERIFY(QDir().mkdir(path));
    }
    // The bytes as they were before the read, so the check at the end can show the read changed
    // nothing. For a missing file or a folder, this is empty both times.
    const QByteArray before = readAll(path);

    std::optional<Sound::Error> error;
    {
        AsNobody nobody;
        error = errorOf([&] { Sound::read(path); });
    }
    // Rights are restored before any check, because a failing QVERIFY returns at once and the
    // temporary folder must still be removable.
    if (kind == "locked")
        ::chmod(QFile::encodeName(folder.path("private")).constData(), 0755);

    QVERIFY(error.has_value());
    QCOMPARE(error->domain(), domain);
    QCOMPARE(error->code(), code);
    QCOMPARE(error->description(), text);
    // what() carries the same text as description().
    QCOMPARE(QString::fromUtf8(error->what()), text);
    QCOMPARE(readAll(path), before); // reading never touches the file
}

void TestAudioFile::tooLargeIsRefusedBeforeDecoding()
{
    // An AIFF whose header declares 2 147 483 647 frames of 32 channels: about
    // 550 GB once decoded, with one second of real sound behind it.
    Folder folder;
    const QString path = folder.path("huge.aiff");
    // AIFF stores its numbers big-endian, so these helpers append the high byte first.
    auto be16 = [](QByteArray& b, quint16 v) { b.append(char(v >> 8)).append(char(v)); };
    auto be32 = [](QByteArray& b, quint32 v) {
        b.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
    };
    const int channels = 32;
    // One second of 16-bit sound for 32 channels is 44 100 × 32 × 2 = 2 822 400 bytes, far fewer
    // than the header's frame count claims.
    const QByteArray sound(44100 * channels * 2, '\x10');
    QByteArray comm;
    // COMM holds the channel count, the frame count, the bits per sample and the rate, in that
    // order.
    be16(comm, channels);
    be32(comm, 0x7FFFFFFFu);
    be16(comm, 16);
    comm.append(QByteArray::fromHex("400EAC44000000000000")); // 44100 as an 80-bit float
    QByteArray ssnd;
    // SSND begins with an offset and a block size, both zero here, before the sample bytes.
    be32(ssnd, 0);
    be32(ssnd, 0);
    ssnd.append(sound);
    QByteArray form("AIFF");
    form.append("COMM");
    be32(form, quint32(comm.size()));
    form.append(comm);
    form.append("SSND");
    be32(form, quint32(ssnd.size()));
    form.append(ssnd);
    // The FORM size covers everything after its own size field: the AIFF tag and both chunks.
    QByteArray file("FORM");
    be32(file, quint32(form.size()));
    file.append(form);
    QVERIFY(writeAll(path, file));
    // ffprobe opens the file and sees 32 channels, so the refusal below is about size, not about a
    // malformed header.
    QCOMPARE(probe(path).value("stream").toObject().value("channels").toInt(), channels);

    const auto error = errorOf([&] { Sound::read(path); });
    QVERIFY(error.has_value());
    QCOMPARE(error->domain(), QString("Veloran"));
    QCOMPARE(error->code(), 1);
    // Only the start and the end of the message are fixed; the amount of memory named in between
    // is not checked.
    QVERIFY2(error->description().startsWith("Could not read huge.aiff: its audio would take ")
                 && error->description().endsWith("of memory, more than this computer can spare."),
             qPrintable(error->description()));
}

// ---- Writing -----------------------------------------------------------------

void TestAudioFile::writesEachFormat_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("mp3Rate");
    QTest::addColumn<QString>("codec");
    // mp3Rate 0 means no rate is stored, and codec is ffprobe's codec_name. outChannels is the
    // channel count the file must hold, which is two for the 5.1 MP3 row.
    QTest::addColumn<int>("outChannels");

    using F = Sound::Format;
    QTest::newRow("wav mono 44.1k") << int(F::wav) << 1 << 44100 << 0 << "pcm_s24le" << 1;
    QTest::newRow("wav stereo 48k") << int(F::wav) << 2 << 48000 << 0 << "pcm_s24le" << 2;
    QTest::newRow("wav 5.1") << int(F::wav) << 6 << 44100 << 0 << "pcm_s24le" << 6;
    QTest::newRow("flac stereo 44.1k") << int(F::flac) << 2 << 44100 << 0 << "flac" << 2;
    QTest::newRow("flac mono 96k") << int(F::flac) << 1 << 96000 << 0 << "flac" << 1;
    QTest::newRow("alac stereo 44.1k") << int(F::alac) << 2 << 44100 << 0 << "alac" << 2;
    QTest::newRow("alac 5.1 48k") << int(F::alac) << 6 << 48000 << 0 << "alac" << 6;
    QTest::newRow("aac stereo 44.1k") << int(F::aac) << 2 << 44100 << 0 << "aac" << 2;
    QTest::newRow("aac mono 48k") << int(F::aac) << 1 << 48000 << 0 << "aac" << 1;
    QTest::newRow("mp3 stereo 320") << int(F::mp3) << 2 << 44100 << 320 << "mp3" << 2;
    QTest::newRow("mp3 mono 128") << int(F::mp3) << 1 << 44100 << 128 << "mp3" << 1;
    QTest::newRow("mp3 5.1 mixed down to two") << int(F::mp3) << 6 << 48000 << 192 << "mp3" << 2;
}

void TestAudioFile::writesEachFormat()
{
    QFETCH(int, format);
    QFETCH(int, channels);
    QFETCH(int, rate);
    QFETCH(int, mp3Rate);
    QFETCH(QString, codec);
    QFETCH(int, outChannels);
    const Sound::Format f = Sound::Format::allCases()[std::size_t(format)];
    // A rate is stored only for the MP3 rows; for every other row the setting is cleared.
    if (mp3Rate)
        Sound::MP3Rate::setChosen(*Sound::MP3Rate::fromRawValue(mp3Rate));
    else
        Settings::remove("mp3Bitrate");

    Folder folder;
    const QString target = folder.path("Song (Spotify)." + f.ext());
    // Noise keeps the lossy encoders busy enough to reach their bit rate; a
    // tone on channel 0 lets the level be checked after decoding.
    auto set = noise(channels, rate, 8.0, 0.25);
    // Channel 0 becomes the 0.5 tone plus 0.6 times noise of ±0.25, so its peaks reach at most
    // 0.65.
    const auto tone = sine(1, rate, 8.0, 0.5);
    for (std::size_t i = 0; i < set[0].size(); ++i)
        set[0][i] = tone[0][i] + 0.6 * set[0][i];
    Sound::write(set, rate, f, target);
    // Removed right after the write so the stored rate cannot leak into other tests.
    Settings::remove("mp3Bitrate");

    // The folder holds only the target, so the write left no temporary file beside it.
    QCOMPARE(entries(folder.dir.path()), QStringList{QFileInfo(target).fileName()});
    const QJsonObject info = probe(target);
    const QJsonObject stream = info.value("stream").toObject();
    const QString container = info.value("format").toObject().value("format_name").toString();
    QCOMPARE(stream.value("codec_name").toString(), codec);
    // ffprobe reports sample_rate and bit_rate as JSON strings, hence toString before toInt.
    QCOMPARE(stream.value("sample_rate").toString().toInt(), rate);
    QCOMPARE(stream.value("channels").toInt(), outChannels);
    switch (f) {
    case Sound::Format::wav:
        QCOMPARE(container, QString("wav"));
        QCOMPARE(stream.value("bits_per_sample").toInt(), 24);
        // A WAV file starts with the bytes RIFF.
        QCOMPARE(readAll(target).left(4), QByteArray("RIFF"));
        break;
    case Sound::Format::flac:
        QCOMPARE(container, QString("flac"));
        QCOMPARE(stream.value("bits_per_raw_sample").toString(), QString("24"));
        break;
    case Sound::Format::alac:
        QVERIFY2(container.contains("m4a"), qPrintable(container));
        QCOMPARE(stream.value("bits_per_raw_sample").toString(), QString("24"));
        // An MP4-family file has ftyp at bytes 4 to 7, right after the first box's size.
        QCOMPARE(readAll(target).mid(4, 4), QByteArray("ftyp"));
        break;
    case Sound::Format::aac: {
        QVERIFY2(container.contains("m4a"), qPrintable(container));
        QCOMPARE(stream.value("profile").toString(), QString("LC"));
        // A stereo bit rate must lie within 10 % of 256 000, that is between 230 400 and 281 600;
        // a mono one within 20 %.
        const int bitRate = stream.value("bit_rate").toString().toInt();
        // The encoder spends up to 256 kbit/s; a mono track needs less.
        QVERIFY2(std::abs(bitRate - 256000) < 256000 * (outChannels == 1 ? 0.2 : 0.1),
                 qPrintable(QString("bit rate %1").arg(bitRate)));
        break;
    }
    case Sound::Format::mp3: {
        QCOMPARE(container, QString("mp3"));
        // ffprobe must report exactly the chosen rate, for example 192 000 for the 5.1 row.
        QCOMPARE(stream.value("bit_rate").toString().toInt(), mp3Rate * 1000);
        const MP3Info mp3 = mutagenMP3(target);
        QCOMPARE(mp3.channels, outChannels);
        // Mutagen's reading of the bit rate may differ from the chosen rate by up to 1000 bit/s.
        QVERIFY2(std::abs(mp3.bitrate - mp3Rate * 1000) <= 1000, qPrintable(QString::number(mp3.bitrate)));
        QCOMPARE(mp3.mode, outChannels == 1 ? 3 : 1); // mono, or joint stereo
        break;
    }
    }

    // Decoded by ffmpeg, not by us: the length and the level survive.
    const Decoded back = decodeWithFFmpeg(target, outChannels);
    QVERIFY(back.ok);
    const double frames = double(back.channels[0].size());
    // Lossless formats keep the exact frame count. Lossy ones may be off by 0.02 s worth of
    // frames, which is 882 frames at 44 100 Hz.
    QVERIFY2(std::abs(frames - double(set[0].size())) <= (f.isLossless() ? 0 : 0.02 * rate),
             qPrintable(QString("%1 frames for %2").arg(frames).arg(set[0].size())));
    const std::size_t n = std::min(back.channels[0].size(), set[0].size());
    const double level = rms(back.channels[0], n / 4, 3 * n / 4);
    // Over the middle half, the decoded RMS of channel 0 must match the original's within 0.001 dB
    // for lossless and 0.6 dB for lossy formats.
    QVERIFY2(std::abs(20 * std::log10(level / rms(set[0], n / 4, 3 * n / 4))) < (f.isLossless() ? 0.001 : 0.6),
             qPrintable(QString("RMS %1").arg(level)));
    if (outChannels == 2 && channels > 2) {
        // Channel 1 came through, not a copy of channel 0 or a downmix.
        double diff = 0;
        for (std::size_t i = n / 4; i < 3 * n / 4; ++i)
            diff += std::abs(back.channels[1][i] - back.channels[0][i]);
        // Summed over n / 2 samples, a threshold of 0.01 × n means the two channels must differ by
        // more than 0.02 per sample on average.
        QVERIFY(diff > 0.01 * double(n));
    }
}

void TestAudioFile::losslessKeeps24Bits_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("wav") << int(Sound::Format::wav);
    QTest::newRow("flac") << int(Sound::Format::flac);
    QTest::newRow("alac") << int(Sound::Format::alac);
}

void TestAudioFile::losslessKeeps24Bits()
{
    QFETCH(int, format);
    const Sound::Format f = Sound::Format::allCases()[std::size_t(format)];
    Folder folder;
    const QString target = folder.path("exact." + f.ext());
    // Three seconds of stereo noise up to ±0.9, seeded with 11 so every run writes the same
    // samples.
    const auto set = noise(2, 44100, 3.0, 0.9, 11);
    Sound::write(set, 44100, f, target);

    const std::vector<int32_t> words = decodeS32(target);
    QCOMPARE(words.size(), set[0].size() * 2);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < set[0].size(); ++i)
        for (int c = 0; c < 2; ++c) {
            // 24-bit full scale is 2^23 = 8 388 608, so 0.5 must become 4 194 304. decodeS32
            // leaves the value in the top 24 bits, so the low byte must be zero and word >> 8 must
            // equal the rounded value.
            const int32_t expected = int32_t(std::lrint(set[std::size_t(c)][i] * 8388608.0));
            const int32_t word = words[i * 2 + std::size_t(c)];
            if ((word & 0xFF) != 0 || (word >> 8) != expected)
                ++wrong;
        }
    QCOMPARE(wrong, std::size_t(0));

    // And our own reader gets back the same values.
    const Sound::Audio back = Sound::read(target);
    QCOMPARE(back.channels.size(), std::size_t(2));
    QCOMPARE(back.channels[1].size(), set[1].size());
    // Every 97th sample of channel 1 must read back as the value rounded to the 24-bit grid,
    // lrint(x × 2^23) / 2^23.
    for (std::size_t i = 0; i < set[1].size(); i += 97)
        QCOMPARE(back.channels[1][i], double(std::lrint(set[1][i] * 8388608.0)) / 8388608.0);
}

void TestAudioFile::oversAreClampedNotWrapped_data()
{
    // The same three lossless formats as losslessKeeps24Bits.
    losslessKeeps24Bits_data();
}

void TestAudioFile::oversAreClampedNotWrapped()
{
    QFETCH(int, format);
    const Sound::Format f = Sound::Format::allCases()[std::size_t(format)];
    Folder folder;
    const QString target = folder.path("hot." + f.ext());
    // The last four lie halfway between two steps: halves go to the even one.
    const double step = 1.0 / 8388608.0;
    const std::vector<double> values{1.0, -1.0, 1.5, -1.5, 3.0, -7.0, 0.99999999, NAN, 0.5, -0.5,
                                     0.5 * step, 1.5 * step, 2.5 * step, -2.5 * step};
    // Overs become 8 388 607 and −8 388 608 instead of wrapping around, and NaN writes as 0.
    // 0.99999999 × 2^23 ≈ 8 388 607.9 still ends at the top value, not past it.
    const std::vector<int32_t> expected{8388607, -8388608, 8388607, -8388608, 8388607,
                                        -8388608, 8388607, 0, 4194304, -4194304, 0, 2, 2, -2};
    Sound::Channels set(1);
    // The fourteen values are repeated 500 times, 7000 samples in all, but only the first fourteen
    // are checked.
    for (int rep = 0; rep < 500; ++rep)
        set[0].insert(set[0].end(), values.begin(), values.end());
    Sound::write(set, 44100, f, target);
    const std::vector<int32_t> words = decodeS32(target);
    QCOMPARE(words.size(), set[0].size());
    for (std::size_t i = 0; i < values.size(); ++i)
        QCOMPARE(words[i] >> 8, expected[i]);
}

void TestAudioFile::nothingToWrite()
{
    Folder folder;
    for (Sound::Format f : Sound::Format::allCases()) {
        const QString target = folder.path("none." + f.ext());
        // No channels, one empty channel and two empty channels are each refused with code 3, in
        // every format.
        for (const Sound::Channels& set : {Sound::Channels{}, Sound::Channels{{}}, Sound::Channels{{}, {}}}) {
            const auto e = errorOf([&] { Sound::write(set, 44100, f, target); });
            QVERIFY(e.has_value());
            QCOMPARE(e->domain(), QString("Veloran"));
            QCOMPARE(e->code(), 3);
            QCOMPARE(e->description(), QString("Could not prepare the mastered audio."));
        }
    }
    // writeMP3 given no channels reports code 4 with its own message.
    const auto e = errorOf([&] { Sound::writeMP3({}, 44100, folder.path("none.mp3")); });
    QVERIFY(e.has_value());
    QCOMPARE(e->code(), 4);
    QCOMPARE(e->description(), QString("There is no audio to encode."));
    // No refused write leaves any file, temporary or final, in the folder.
    QVERIFY(entries(folder.dir.path()).isEmpty());
}

void TestAudioFile::mp3RefusesARateItCannotTake()
{
    Folder folder;
    const QString target = folder.path("zero.mp3");
    // With a rate of 0 the MP3 encoder refuses the settings with code 6, and nothing is written.
    const auto e = errorOf([&] { Sound::writeMP3(sine(2, 44100, 1, 0.5), 0, target); });
    QVERIFY(e.has_value());
    QCOMPARE(e->code(), 6);
    QCOMPARE(e->description(), QString("The MP3 encoder would not take those settings."));
    QVERIFY(entries(folder.dir.path()).isEmpty());
}

void TestAudioFile::oddRateBecomesTheNearestCarriedRate()
{
    // AAC has a fixed list of rates; 37 800 Hz is not on it, 32 000 Hz is the
    // nearest that is. The old master is replaced, nothing else is left.
    Folder folder;
    const QString target = folder.path("odd.m4a");
    // A previous master already sits at the target, so the test shows the write replaces it.
    QVERIFY(writeAll(target, "previous master"));
    Sound::write(sine(2, 37800, 1, 0.5), 37800, Sound::Format::aac, target);
    QCOMPARE(entries(folder.dir.path()), QStringList{"odd.m4a"});
    const QJsonObject stream = probe(target).value("stream").toObject();
    QCOMPARE(stream.value("codec_name").toString(), QString("aac"));
    QCOMPARE(stream.value("sample_rate").toString(), QString("32000"));
    const Decoded back = decodeWithFFmpeg(target, 2);
    QVERIFY(back.ok);
    // One second of input at the new rate is about 32 000 frames, and up to 2048 frames either way
    // are allowed.
    QVERIFY2(std::abs(double(back.channels[0].size()) - 32000) <= 2048, qPrintable(QString::number(back.channels[0].size())));
}

void TestAudioFile::replacesInPlaceAndClearsLeftovers()
{
    Folder folder;
    for (Sound::Format f : Sound::Format::allCases()) {
        // ALAC and AAC write to the same .m4a name, one reason each round removes its target at
        // the end.
        const QString target = folder.path("Song (Spotify)." + f.ext());
        // A name of the kind an interrupted run leaves behind.
        const QString leftover = Leftovers::name(folder.dir.path(), "master");

        // A leftover of an interrupted run stays through a write and goes
        // with the sweep where a run starts; the write leaves nothing else.
        QVERIFY(writeAll(folder.path(leftover), "half a file from a crash"));
        Sound::write(sine(2, 44100, 1.0, 0.25), 44100, f, target);
        // The write neither removes the leftover nor leaves anything of its own beside the target.
        QCOMPARE(entries(folder.dir.path()), QStringList({leftover, QFileInfo(target).fileName()}));
        // The sweep removes exactly that one leftover.
        QCOMPARE(SafeWrite::sweep(folder.dir.path()), 1);
        const QByteArray first = readAll(target);
        QVERIFY(first.size() > 1000);

        // Writing again replaces the file in one rename; its rights stay.
        QVERIFY(::chmod(QFile::encodeName(target).constData(), 0640) == 0);
        struct stat before{};
        ::stat(QFile::encodeName(target).constData(), &before);
        Sound::write(sine(2, 44100, 2.0, 0.25), 44100, f, target);
        struct stat after{};
        ::stat(QFile::encodeName(target).constData(), &after);
        // A new inode shows the target was replaced by another file rather than rewritten in
        // place. The 0640 rights set on the old file still hold on the new one.
        QVERIFY(before.st_ino != after.st_ino);
        QCOMPARE(after.st_mode & 0777, mode_t(0640));
        QVERIFY(readAll(target) != first);
        QCOMPARE(entries(folder.dir.path()), QStringList{QFileInfo(target).fileName()});
        QCOMPARE(probe(target).value("stream").toObject().value("channels").toInt(), 2);
        // Removed so the next format starts from an empty folder, which the final check expects.
        QFile::remove(target);
    }
    QVERIFY(entries(folder.dir.path()).isEmpty());
}

void TestAudioFile::unwritableFolderLeavesTargetAlone_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("wav") << int(Sound::Format::wav);
    QTest::newRow("mp3") << int(Sound::Format::mp3);
}

void TestAudioFile::unwritableFolderLeavesTargetAlone()
{
    QFETCH(int, format);
    const Sound::Format f = Sound::Format::allCases()[std::size_t(format)];
    Folder folder;
    // The target sits in its own folder so that this folder's rights can be taken away on their
    // own.
    const QString inner = folder.path("Mastered");
    QVERIFY(QDir().mkdir(inner));
    const QString target = inner + "/Song (Spotify)." + f.ext();
    QVERIFY(writeAll(target, "the master from yesterday"));
    // Mode 0555 lets the folder be listed and entered but not written, so no file can be created
    // or renamed inside it.
    QVERIFY(::chmod(QFile::encodeName(inner).constData(), 0555) == 0);

    std::optional<Sound::Error> e;
    {
        AsNobody nobody;
        e = errorOf([&] { Sound::write(sine(2, 44100, 1.0, 0.25), 44100, f, target); });
    }
    ::chmod(QFile::encodeName(inner).constData(), 0755);
    // The folder's rights were restored just above, before any check, so a failure cannot leave it
    // undeletable.
    QVERIFY(e.has_value());
    QCOMPARE(e->domain(), QString("POSIX"));
    QCOMPARE(e->code(), EACCES);
    QCOMPARE(e->description(), "Could not write Song (Spotify)." + f.ext() + ": Permission denied.");
    QCOMPARE(readAll(target), QByteArray("the master from yesterday"));
    // Nothing but the old target remains in the folder.
    QCOMPARE(entries(inner), QStringList{QFileInfo(target).fileName()});
}

void TestAudioFile::fullDiskLeavesTargetAlone_data()
{
    QTest::addColumn<int>("format");
    for (Sound::Format f : Sound::Format::allCases())
        QTest::newRow(qPrintable(f.rawValue())) << int(f);
}

void TestAudioFile::fullDiskLeavesTargetAlone()
{
    QFETCH(int, format);
    const Sound::Format f = Sound::Format::allCases()[std::size_t(format)];
    // Mounting needs root. The sandbox may still refuse it, and then the test is skipped.
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    Folder folder;
    const QString mount = folder.path("small");
    QVERIFY(QDir().mkdir(mount));
    const Run mounted = run("mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", mount});
    if (mounted.exitCode != 0)
        QSKIP(qPrintable("this sandbox does not allow mounting a tmpfs: " + QString::fromUtf8(mounted.err)));
    // Unmounts when the test leaves, whether it passes, fails or skips, and tries a lazy unmount
    // if the plain one fails.
    struct Unmount {
        QString at;
        ~Unmount()
        {
            if (run("umount", {at}).exitCode != 0)
                run("umount", {"-l", at});
        }
    } unmount{mount};

    const QString target = mount + "/Song (Spotify)." + f.ext();
    // 31 bytes repeated 64 times, 1984 bytes of old content that must survive the failed write.
    const QByteArray old = QByteArray("an earlier master, kept whole. ").repeated(64);
    QVERIFY(writeAll(target, old));

    // 40 s of stereo noise: every format needs well over the 1 MB the disk holds.
    Sound::MP3Rate::setChosen(Sound::MP3Rate::v320);
    // At 320 kbit/s, 40 s of MP3 alone takes 40 × 320 000 / 8 = 1 600 000 bytes, more than the 1
    // MB tmpfs holds.
    const auto set = noise(2, 44100, 40.0, 0.5);
    const auto e = errorOf([&] { Sound::write(set, 44100, f, target); });
    // The stored rate is removed before the checks, so a failing check cannot leave it behind.
    Settings::remove("mp3Bitrate");
    QVERIFY(e.has_value());
    QCOMPARE(e->domain(), QString("POSIX"));
    QCOMPARE(e->code(), ENOSPC);
    QCOMPARE(e->description(), "Could not write Song (Spotify)." + f.ext() + ": No space left on device.");
    // The failed write leaves the old master exactly as it was, with no partial file beside it.
    QCOMPARE(readAll(target), old);
    QCOMPARE(entries(mount), QStringList{QFileInfo(target).fileName()});
}

VELORAN_TEST_MAIN(TestAudioFile)
#include "tst_audiofile.moc"
