// The track player and the streaming reader under it: playing, pausing,
// resuming, seeking and the end of a file on the silent clock (a clock the
// test moves by hand, so nothing depends on how busy the machine is), and
// the reader's samples against a file whose every sample the test wrote.
#include "support/TestMain.h"

#include "audio/TrackPlayer.h"
#include "platform/MediaReader.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sample `i` of channel `c` in the test's own WAV files, as 16-bit PCM.
std::int16_t sampleAt(std::int64_t i, int c)
{
    // Values stay in -10000..9999, so every sample fits int16 and divided by 32768 is an exact
    // float; channel 1 is shifted by 1000 so swapped channels would show. Example: i=3, c=1 gives
    // 21+1000=1021, minus 10000 is -8979.
    return std::int16_t(((i * 7 + c * 1000) % 20000) - 10000);
}

// A 16-bit PCM WAV of `frames` frames at `rate` with `channels` channels.
bool writeWav(const QString& path, int rate, int channels, std::int64_t frames)
{
    QByteArray data;
    // Bytes needed are frames × channels × 2; the 2-second stereo file needs 88200×2×2 = 352800.
    data.reserve(int(frames * channels * 2));
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            const std::int16_t s = sampleAt(i, c);
            // Low byte first, then high byte, as WAV's little-endian PCM requires.
            data.append(char(s & 0xff)).append(char((s >> 8) & 0xff));
        }
    auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
    // A 44-byte header: the RIFF size is 36 plus the data size (all but the first 8 bytes), then a
    // 16-byte fmt chunk with format 1 (PCM), the byte rate rate×channels×2 and the block align
    // channels×2. For 44100 Hz stereo that is 176400 and 4.
    QByteArray out = "RIFF" + le32(quint32(36 + data.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(quint16(channels))
        + le32(quint32(rate)) + le32(quint32(rate * channels * 2)) + le16(quint16(channels * 2)) + le16(16) + "data"
        + le32(quint32(data.size())) + data;
    QFile f(path);
    // True only when the file opened and every byte of header and data was written.
    return f.open(QIODevice::WriteOnly) && f.write(out) == out.size();
}

// The container's length as ffprobe reads it.
double probeDuration(const QString& path)
{
    QProcess p;
    // "csv=p=0" prints the bare number and "-v error" keeps warnings out.
    p.start("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
    if (!p.waitForFinished(60000))
        return -1;
    return p.readAllStandardOutput().trimmed().toDouble();
}

// Writes a 440 Hz sine of `seconds` as 128 kbit/s stereo MP3, overwriting any file at `path`; true
// only when ffmpeg exits with 0 within a minute.
bool makeMp3(const QString& path, double seconds)
{
    QProcess p;
    p.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", QString("sine=frequency=440:duration=%1").arg(seconds),
                       "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", path});
    return p.waitForFinished(60000) && p.exitCode() == 0;
}

} // namespace

// The files in m_dir are made once in initTestCase and shared by every test, while m_ns, the
// hand-moved clock, is reset before each one.
class TestTrackPlayer : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_wav;  // 2 s, 44100 Hz stereo
    QString m_mono; // 1 s, 22050 Hz mono
    QString m_mp3;  // 1.5 s
    QString m_junk; // text under an audio name
    // Nanoseconds on the silent clock: silentPlayer reads it through a lambda and advance moves
    // it.
    std::int64_t m_ns = 0;

    QUrl url(const QString& path) const { return QUrl::fromLocalFile(path); }
    // The clock lambda captures `this`, so a player made here must not outlive the test object;
    // each test keeps its player as a local.
    std::unique_ptr<TrackPlayer> silentPlayer()
    {
        return std::make_unique<TrackPlayer>(TrackPlayer::Output::silent, [this] { return m_ns; });
    }
    // Example: advance(0.5) adds 500000000 ns.
    void advance(double seconds) { m_ns += std::int64_t(seconds * 1e9); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_wav = m_dir.filePath("two seconds.wav");
        m_mono = m_dir.filePath("mono.wav");
        m_mp3 = m_dir.filePath("tone.mp3");
        m_junk = m_dir.filePath("junk.mp3");
        // 88200 frames at 44100 Hz make 2 s, and 22050 frames at 22050 Hz make 1 s.
        QVERIFY(writeWav(m_wav, 44100, 2, 88200));
        QVERIFY(writeWav(m_mono, 22050, 1, 22050));
        QVERIFY(makeMp3(m_mp3, 1.5));
        QFile junk(m_junk);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        // Readable bytes that are not audio, for the refusal tests.
        junk.write("this is not audio at all, only words\n");
    }

    // The clock starts at 1 s, not 0, so a time() of 0 right after play shows the player measures
    // from when it started rather than from the clock's zero.
    void init() { m_ns = 1'000'000'000; }

    // ---- the reader ----

    void readerReadsEverySample_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<qint64>("frames");
        QTest::newRow("stereo 44100") << "two seconds.wav" << 44100 << 2 << qint64(88200);
        QTest::newRow("mono 22050") << "mono.wav" << 22050 << 1 << qint64(22050);
    }
    void readerReadsEverySample()
    {
        QFETCH(QString, file);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(qint64, frames);
        Media::AudioReader r;
        // On failure the reader's own error text is printed.
        QVERIFY2(r.open(m_dir.filePath(file)), qPrintable(r.error()));
        QCOMPARE(r.rate(), rate);
        QCOMPARE(r.channels(), channels);
        // Exact equality with the duration ffprobe prints for the same file.
        QCOMPARE(r.duration(), probeDuration(m_dir.filePath(file)));
        // Interleaved floats: 1000 frames times the channel count.
        std::vector<float> block(std::size_t(1000 * channels));
        std::int64_t total = 0;
        int wrong = 0;
        for (;;) {
            // read counts frames, not samples, and 0 means the end.
            const std::int64_t got = r.read(block.data(), 1000);
            QVERIFY(got >= 0);
            if (got == 0)
                break;
            for (std::int64_t i = 0; i < got; ++i)
                for (int c = 0; c < channels; ++c)
                    if (block[std::size_t(i * channels + c)] != float(sampleAt(total + i, c)) / 32768.0f)
                        ++wrong;
            total += got;
        }
        QCOMPARE(total, frames);
        QCOMPARE(wrong, 0);
        // Reading after the end keeps returning 0.
        QCOMPARE(r.read(block.data(), 1000), std::int64_t(0));
    }

    void readerSeeksToTheFrame_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<qint64>("frame"); // the first frame read after the seek; -1: none left
        QTest::newRow("middle") << 0.5 << qint64(22050);
        // 1.2345 × 44100 = 54441.45, which llround makes frame 54441.
        QTest::newRow("odd place") << 1.2345 << qint64(std::llround(1.2345 * 44100));
        QTest::newRow("start") << 0.0 << qint64(0);
        // Negative and NaN times land on the start, and a time past the end leaves nothing to
        // read.
        QTest::newRow("negative") << -0.2 << qint64(0);
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << qint64(0);
        QTest::newRow("past the end") << 5.0 << qint64(-1);
    }
    void readerSeeksToTheFrame()
    {
        QFETCH(double, seconds);
        QFETCH(qint64, frame);
        Media::AudioReader r;
        QVERIFY(r.open(m_wav));
        std::vector<float> block(2 * 64);
        // Reading 64 frames first means the seek starts away from the beginning.
        QCOMPARE(r.read(block.data(), 64), std::int64_t(64)); // somewhere else first
        // seek returns true even for the out-of-range and NaN rows.
        QVERIFY(r.seek(seconds));
        const std::int64_t got = r.read(block.data(), 64);
        if (frame < 0) {
            QCOMPARE(got, std::int64_t(0));
            return;
        }
        QCOMPARE(got, std::int64_t(64));
        // Even indexes hold channel 0 and odd ones channel 1 of the same frame.
        for (int i = 0; i < 64; ++i) {
            QCOMPARE(block[std::size_t(2 * i)], float(sampleAt(frame + i, 0)) / 32768.0f);
            QCOMPARE(block[std::size_t(2 * i + 1)], float(sampleAt(frame + i, 1)) / 32768.0f);
        }
    }

    void readerRefusesWhatIsNotAudio_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("text named .mp3") << "junk.mp3";
        QTest::newRow("missing") << "no such file.wav";
        // "." is m_dir itself, a folder.
        QTest::newRow("a folder") << ".";
    }
    void readerRefusesWhatIsNotAudio()
    {
        QFETCH(QString, path);
        Media::AudioReader r;
        // After a failed open the reader is closed, has an error, reports 0 s and reads 0 frames.
        QVERIFY(!r.open(m_dir.filePath(path)));
        QVERIFY(!r.isOpen());
        QVERIFY(!r.error().isEmpty());
        QCOMPARE(r.duration(), 0.0);
        float f[2];
        QCOMPARE(r.read(f, 1), std::int64_t(0));
    }

    // The player opens its file again for the rate and channels of a sound
    // device: through the descriptor the reader holds, so a pipe put at the
    // file's name meanwhile (which would hold the window for good) is never
    // opened, and the file it has is read whole at the new rate.
    void readerReopensTheFileItHolds()
    {
        // A copy, so renaming it leaves m_wav for the other tests.
        const QString path = m_dir.filePath("held.wav");
        QVERIFY(QFile::copy(m_wav, path));
        Media::AudioReader r;
        QVERIFY2(r.open(path), qPrintable(r.error()));
        std::vector<float> block(2 * 1000);
        QCOMPARE(r.read(block.data(), 1000), std::int64_t(1000));
        // The open descriptor still refers to the renamed file; mkfifo then puts a pipe at the old
        // name.
        QVERIFY(QFile::rename(path, m_dir.filePath("held elsewhere.wav")));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        // The new rate and channels apply while sourceRate stays the file's 44100, and the
        // position goes back to 0.
        QVERIFY2(r.reopen(48000, 1), qPrintable(r.error()));
        QCOMPARE(r.rate(), 48000);
        QCOMPARE(r.channels(), 1);
        QCOMPARE(r.sourceRate(), 44100);
        QCOMPARE(r.position(), 0.0);
        std::int64_t total = 0;
        for (std::int64_t got; (got = r.read(block.data(), 1000)) > 0;)
            total += got;
        // 88200 frames at 44100 Hz are 2 s, which at 48000 Hz is 96000 frames; 64 frames of slack
        // are allowed for resampling at the edges.
        QVERIFY2(std::abs(total - 96000) <= 64, qPrintable(QString::number(total))); // 2 s at 48000 Hz
        // Nobody ever opened the pipe: opening its write end finds no reader.
        QCOMPARE(::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
        // A write-only, non-blocking open of a FIFO fails with ENXIO when no descriptor holds its
        // read end.
        QCOMPARE(errno, ENXIO);
        // Removes the pipe so the temporary folder holds only regular files.
        QVERIFY(QFile::remove(path));
    }

    void readerLengthMatchesProbe()
    {
        Media::AudioReader r;
        QVERIFY(r.open(m_mp3));
        // For MP3 only 1 ms of agreement with ffprobe is required, not equality.
        QVERIFY(std::abs(r.duration() - probeDuration(m_mp3)) < 1e-3);
    }

    // ---- the player ----

    void emptyPlayerIsHarmless()
    {
        // With nothing loaded, seeking, pausing and resuming change nothing and resume returns
        // false.
        auto p = silentPlayer();
        QVERIFY(!p->isPlaying());
        QCOMPARE(p->time(), 0.0);
        QCOMPARE(p->duration(), 0.0);
        QVERIFY(p->current().isEmpty());
        p->seekToFraction(0.5);
        p->pause();
        QVERIFY(!p->resume());
        QVERIFY(!p->isPlaying());
        QCOMPARE(p->time(), 0.0);
    }

    void playPauseResume()
    {
        auto p = silentPlayer();
        p->play(url(m_wav));
        QVERIFY(p->isPlaying());
        QCOMPARE(p->current(), url(m_wav));
        QCOMPARE(p->duration(), probeDuration(m_wav));
        // The clock reads 1 s, yet the time is 0.
        QCOMPARE(p->time(), 0.0);
        advance(0.5);
        QCOMPARE(p->time(), 0.5);

        p->pause();
        QVERIFY(!p->isPlaying());
        advance(1.0);
        QCOMPARE(p->time(), 0.5); // the clock stands while paused

        // Playing the loaded URL again resumes rather than restarting.
        p->play(url(m_wav)); // the same file continues where it stopped
        QVERIFY(p->isPlaying());
        QCOMPARE(p->time(), 0.5);
        advance(0.25);
        QCOMPARE(p->time(), 0.75);

        p->pause();
        // resume is true here because a file is loaded and paused.
        QVERIFY(p->resume());
        QVERIFY(p->isPlaying());
        advance(0.25);
        QCOMPARE(p->time(), 1.0);

        // A different URL replaces the file and restarts at 0 while still playing.
        p->play(url(m_mp3)); // another file starts from its beginning
        QCOMPARE(p->current(), url(m_mp3));
        QCOMPARE(p->time(), 0.0);
        QVERIFY(std::abs(p->duration() - probeDuration(m_mp3)) < 1e-3);
        QVERIFY(p->isPlaying());
    }

    void seek_data()
    {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<bool>("playing");
        QTest::addColumn<double>("expected"); // seconds of the 2-second file
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (bool playing : {true, false}) {
            const char* how = playing ? "playing" : "paused";
            // Times are the fraction of the 2-second file: 0.25 gives 0.5 s, 1.5 is held at 2.0 s,
            // and -0.2, NaN and infinity all give 0.
            QTest::addRow("quarter, %s", how) << 0.25 << playing << 0.5;
            QTest::addRow("1.5, %s", how) << 1.5 << playing << 2.0;
            QTest::addRow("-0.2, %s", how) << -0.2 << playing << 0.0;
            QTest::addRow("NaN, %s", how) << nan << playing << 0.0;
            QTest::addRow("infinity, %s", how) << std::numeric_limits<double>::infinity() << playing << 0.0;
        }
    }
    void seek()
    {
        QFETCH(double, fraction);
        QFETCH(bool, playing);
        QFETCH(double, expected);
        auto p = silentPlayer();
        p->play(url(m_wav));
        // At 1.2 s every row's target is a real move away from where it is.
        advance(1.2);
        if (!playing)
            p->pause();
        p->seekToFraction(fraction);
        QCOMPARE(p->time(), expected);
        QCOMPARE(p->isPlaying(), playing); // seeking neither starts nor stops
        // A seek to 2.0 ends the file, so only earlier targets are checked to keep running; the
        // 1e-9 slack absorbs rounding in the nanosecond clock.
        if (playing && expected < 2.0) {
            advance(0.1);
            QVERIFY(std::abs(p->time() - (expected + 0.1)) < 1e-9);
        }
    }

    void finishesOnce()
    {
        auto p = silentPlayer();
        int finished = 0;
        bool playingInCallback = true;
        // Records whether the player still called itself playing while the callback ran.
        p->onFinish = [&] {
            ++finished;
            playingInCallback = p->isPlaying();
        };
        p->play(url(m_wav));
        advance(1.9);
        // Lets any queued end notice run; at 1.9 s of 2 s none may.
        QCoreApplication::processEvents();
        QCOMPARE(finished, 0);
        advance(0.2);
        // At 2.1 s the end has passed; QTRY keeps processing events for up to 20 s until the
        // callback has run.
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 20000);
        QVERIFY(!playingInCallback);
        QVERIFY(!p->isPlaying());
        QCOMPARE(p->current(), url(m_wav)); // still loaded
        // After the end the time goes back to 0 and, as the next lines show, stays there however
        // far the clock moves.
        QCOMPARE(p->time(), 0.0);           // back at the start
        advance(5);
        QCoreApplication::processEvents();
        QCOMPARE(p->time(), 0.0);

        // Playing it again plays it from the start, and ends once more.
        p->play(url(m_wav));
        QVERIFY(p->isPlaying());
        advance(0.5);
        QCOMPARE(p->time(), 0.5);
        // 0.5 + 2 = 2.5 s passes the 2-second end again.
        advance(2);
        QTRY_COMPARE_WITH_TIMEOUT(finished, 2, 20000);
        QCOMPARE(finished, 2);
    }

    void seekingToTheEndWhilePlayingFinishes()
    {
        auto p = silentPlayer();
        int finished = 0;
        p->onFinish = [&] { ++finished; };
        p->play(url(m_wav));
        p->seekToFraction(1.5);
        // onFinish comes later from the event loop, never while seekToFraction is running.
        QCOMPARE(finished, 0); // never from inside the call
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 20000);
        QVERIFY(!p->isPlaying());
    }

    void unreadableFileEmptiesThePlayer_data()
    {
        QTest::addColumn<QString>("path");
        // Both rows hold full paths, unlike the reader's rows.
        QTest::newRow("text named .mp3") << m_junk;
        QTest::newRow("missing") << m_dir.filePath("gone.wav");
    }
    void unreadableFileEmptiesThePlayer()
    {
        QFETCH(QString, path);
        auto p = silentPlayer();
        int finished = 0;
        p->onFinish = [&] { ++finished; };
        p->play(url(m_wav));
        advance(0.5);
        // Failing on a new file unloads the one that was playing.
        p->play(url(path));
        QVERIFY(!p->isPlaying());
        QVERIFY(p->current().isEmpty());
        QCOMPARE(p->failed(), url(path));
        QVERIFY(!p->failure().isEmpty());
        QCOMPARE(p->time(), 0.0);
        QCOMPARE(p->duration(), 0.0);
        // Ten seconds on the clock bring no end, since nothing is loaded.
        advance(10);
        QCoreApplication::processEvents();
        QCOMPARE(finished, 0);
        QVERIFY(!p->resume());
        p->play(url(m_wav)); // a file that plays clears what the failed one said
        QVERIFY(p->isPlaying());
        QVERIFY(p->failed().isEmpty());
        QVERIFY(p->failure().isEmpty());
    }

    void followsItsFile_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QString>("now"); // the loaded file's name after
        // In `change`, "" leaves the file alone, a bare name renames it in the folder, a trailing
        // "+" also copies the mono file in under the old name, "-" removes it, and "sub/..." moves
        // it into the subfolder.
        QTest::newRow("untouched") << "" << true << "001 - Tone.wav";
        QTest::newRow("renamed") << "Tone.wav" << true << "Tone.wav";
        QTest::newRow("renamed, another file under the old name") << "Tone (2).wav+" << true << "Tone (2).wav";
        QTest::newRow("removed") << "-" << false << "";
        QTest::newRow("moved to another folder") << "sub/001 - Tone.wav" << false << "";
    }

    void followsItsFile()
    {
        QFETCH(QString, change);
        QFETCH(bool, kept);
        QFETCH(QString, now);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(dir.filePath("sub")));
        const QString loaded = dir.filePath("001 - Tone.wav");
        QVERIFY(QFile::copy(m_wav, loaded));
        auto p = silentPlayer();
        p->play(url(loaded));
        advance(0.5);
        if (change == "-") {
            QVERIFY(QFile::remove(loaded));
        } else if (change.endsWith('+')) {
            QVERIFY(QFile::rename(loaded, dir.filePath(change.chopped(1))));
            QVERIFY(QFile::copy(m_mono, loaded));
        } else if (!change.isEmpty()) {
            QVERIFY(QFile::rename(loaded, dir.filePath(change)));
        }
        // follow returns whether the player still has its file: renamed in the same folder it is
        // kept under the new name, while removed or moved to the subfolder it is dropped.
        QCOMPARE(p->follow(), kept);
        if (!kept) {
            QVERIFY(p->current().isEmpty());
            QVERIFY(!p->isPlaying());
            return;
        }
        QCOMPARE(p->current(), url(dir.filePath(now)));
        QVERIFY(p->isPlaying()); // it played on, from where it was
        QVERIFY(std::abs(p->time() - 0.5) < 1e-6);
        // A 2-second duration shows it is the stereo file it opened, not the 1-second mono file
        // now at the old name.
        QVERIFY(std::abs(p->duration() - 2.0) < 0.01);
    }

    void stopEmptiesThePlayer()
    {
        auto p = silentPlayer();
        p->play(url(m_wav));
        advance(0.3);
        // Unlike pause, stop unloads the file, so the next play starts at 0.
        p->stop();
        QVERIFY(!p->isPlaying());
        QVERIFY(p->current().isEmpty());
        QCOMPARE(p->time(), 0.0);
        p->play(url(m_wav));
        QCOMPARE(p->time(), 0.0);
    }

    // The default player: the sound device when there is one, the system's
    // monotonic clock otherwise. Either way time moves and the end arrives.
    void defaultPlayerRunsToTheEnd()
    {
        const QString shortFile = m_dir.filePath("short.wav");
        // 13230 frames at 44100 Hz are 0.3 s.
        QVERIFY(writeWav(shortFile, 44100, 2, 13230)); // 0.3 s
        TrackPlayer p;
        int finished = 0;
        p.onFinish = [&] { ++finished; };
        p.play(url(shortFile));
        QVERIFY(p.isPlaying());
        QCOMPARE(p.duration(), 0.3);
        // Either time has moved or the short file has already ended.
        QTRY_VERIFY_WITH_TIMEOUT(p.time() > 0 || finished > 0, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 60000);
        QVERIFY(!p.isPlaying());
        // Running to the end leaves the file loaded.
        QCOMPARE(p.current(), url(shortFile));
    }
};

VELORAN_TEST_MAIN(TestTrackPlayer)
#include "tst_trackplayer.moc"
