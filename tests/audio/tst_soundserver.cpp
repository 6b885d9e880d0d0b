// The track player on a real sound server: a private PulseAudio with a null
// sink, whose monitor the test records while the player plays a two-tone file
// (one tone a channel). After ten seeks and a replay the sound must still run
// without holes, at the right pitch, on the right channels. A server that
// stops answering (SIGSTOP) is named in the player bar, holds up neither the
// interface nor a quit, and the sound comes back once it answers; meanwhile
// the track holds its place, as it does while a server that went away is
// gone, and goes on from there once the sound is back. Skipped
// with a message where PulseAudio is not installed or cannot start.
#include "support/TestMain.h"

#include "audio/TrackPlayer.h"
#include "platform/L10n.h"
#include "ui/PlayerBar.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <cerrno>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int recordRate = 44100; // the null sink's and the recording's rate
constexpr double leftHz = 440;
constexpr double rightHz = 1200;

// A 16-bit stereo WAV: `leftHz` on the left, `rightHz` on the right, at half
// of full scale.
bool writeTwoTones(const QString& path, int rate, double seconds, double left = leftHz, double right = rightHz)
{
    const std::int64_t frames = std::llround(seconds * rate);
    QByteArray data;
    data.reserve(int(frames * 4));
    for (std::int64_t i = 0; i < frames; ++i)
        for (double hz : {left, right}) {
            const auto s = std::int16_t(std::lround(16384 * std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
            data.append(char(s & 0xff)).append(char((s >> 8) & 0xff));
        }
    auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
    QByteArray out = "RIFF" + le32(quint32(36 + data.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(2)
        + le32(quint32(rate)) + le32(quint32(rate * 4)) + le16(4) + le16(16) + "data" + le32(quint32(data.size()))
        + data;
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(out) == out.size();
}

// The largest step from one sample to the next in either channel, in
// frames [from, to), full scale 32768.
int largestStep(const std::vector<std::int16_t>& s, std::int64_t from, std::int64_t to)
{
    int largest = 0;
    for (std::int64_t i = std::max<std::int64_t>(from, 1); i < to; ++i)
        for (int c = 0; c < 2; ++c)
            largest = std::max(largest, std::abs(int(s[std::size_t(2 * i + c)]) - int(s[std::size_t(2 * i - 2 + c)])));
    return largest;
}

// The largest step a half-scale tone of `hz` makes by itself, as recorded.
int toneStepOf(double hz) { return int(std::ceil(16384 * 2 * std::numbers::pi * hz / recordRate)); }

// The largest step found in a recording of that tone, logged and checked:
// at most a fade's more than the tone's own (see pauseAndSeekFadeTheSound).
void verifyStepWithinFade(int step, double hz)
{
    const int toneStep = toneStepOf(hz);
    qInfo("largest step %d (the tone's own: %d)", step, toneStep);
    QVERIFY2(step < toneStep + 400, qPrintable(QString::number(step)));
}

// Power of `hz` in channel `c` of interleaved stereo frames [from, from + n).
double goertzel(const std::vector<std::int16_t>& s, std::int64_t from, std::int64_t n, int c, double hz)
{
    const double k = 2 * std::cos(2 * std::numbers::pi * hz / recordRate);
    double a = 0, b = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = s[std::size_t((from + i) * 2 + c)] / 32768.0;
        const double y = x + k * a - b;
        b = a;
        a = y;
    }
    return a * a + b * b - k * a * b;
}

// The strongest frequency in channel `c` of the window, searched from 200 to
// 2000 Hz in steps of 2 Hz.
double peakHz(const std::vector<std::int16_t>& s, std::int64_t from, std::int64_t n, int c)
{
    double best = 0, bestHz = 0;
    for (double hz = 200; hz <= 2000; hz += 2) {
        const double p = goertzel(s, from, n, c, hz);
        if (p > best) {
            best = p;
            bestHz = hz;
        }
    }
    return bestHz;
}

struct Run {
    std::int64_t from = 0; // frames
    std::int64_t length = 0;
};

// Stretches of sound, split wherever both channels stay below -40 dBFS for
// longer than `gapFrames`.
std::vector<Run> soundRuns(const std::vector<std::int16_t>& s, std::int64_t gapFrames)
{
    const std::int64_t frames = std::int64_t(s.size() / 2);
    std::vector<Run> runs;
    std::int64_t quietSince = -1;
    bool inRun = false;
    for (std::int64_t i = 0; i < frames; ++i) {
        const bool quiet = std::abs(int(s[std::size_t(2 * i)])) < 328 && std::abs(int(s[std::size_t(2 * i + 1)])) < 328;
        if (!quiet) {
            if (!inRun) {
                runs.push_back({i, 0});
                inRun = true;
            }
            quietSince = -1;
            runs.back().length = i + 1 - runs.back().from;
        } else if (inRun) {
            if (quietSince < 0)
                quietSince = i;
            if (i - quietSince + 1 > gapFrames)
                inRun = false;
        }
    }
    return runs;
}

// A timer on the main thread, and the longest it went without firing: how
// long the interface would have stood still.
class MainThreadWatch {
public:
    MainThreadWatch()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_since.restart());
        });
        m_since.start();
        m_timer.start();
    }
    qint64 longestMs() const { return std::max(m_longest, m_since.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

// The stretches' lengths in seconds at `rate`, written to the test's log and
// answered for failure messages.
QString logLengths(const std::vector<Run>& runs, int rate)
{
    QString lengths;
    for (const Run& r : runs)
        lengths += QString::number(double(r.length) / rate, 'f', 3) + " ";
    qInfo("stretches of sound (s): %s", qPrintable(lengths));
    return lengths;
}

} // namespace

class TestSoundServer : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_socket;
    std::unique_ptr<QProcess> m_server;

    QProcessEnvironment pulseEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", m_dir.filePath("home"));
        env.insert("XDG_RUNTIME_DIR", m_dir.filePath("run"));
        env.insert("PULSE_RUNTIME_PATH", m_dir.filePath("run"));
        env.insert("PULSE_STATE_PATH", m_dir.filePath("state"));
        env.insert("PULSE_SERVER", "unix:" + m_socket);
        return env;
    }

    // Runs pactl against the private server; true when it answers.
    bool serverAnswers() const
    {
        QProcess p;
        p.setProcessEnvironment(pulseEnvironment());
        p.start("pactl", {"info"});
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    // Starts the private server; false when it does not come up.
    bool startServer()
    {
        m_server = std::make_unique<QProcess>();
        m_server->setProcessEnvironment(pulseEnvironment());
        m_server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server->setStandardOutputFile(QProcess::nullDevice());
        m_server->start("pulseaudio", {"-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                                       "--disallow-exit", "--use-pid-file=no", "--log-level=error", "-F",
                                       m_dir.filePath("server.pa")});
        if (!m_server->waitForStarted(30000))
            return false;
        for (int i = 0; i < 600; ++i) {
            if (m_server->state() != QProcess::Running)
                return false;
            if (QFileInfo::exists(m_socket) && serverAnswers())
                return true;
            QTest::qWait(50);
        }
        return false;
    }

    // Waits until the monitor's recorder has written `seconds` more into `path`.
    static bool monitorRunsOn(const QString& path, double seconds)
    {
        auto frames = [&] { return QFileInfo(path).size() / 4; };
        const qint64 from = frames();
        return QTest::qWaitFor([&] { return frames() >= from + qint64(seconds * recordRate); }, 60000);
    }

    // Records the null sink's monitor into `path` until the process ends.
    void record(QProcess& recorder, const QString& path) const
    {
        recorder.setProcessEnvironment(pulseEnvironment());
        recorder.setStandardOutputFile(path);
        recorder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        recorder.start("parec", {"-d", "out.monitor", "--raw", "--format=s16le", QString("--rate=%1").arg(recordRate),
                                 "--channels=2", "--latency-msec=20"});
    }

    static std::vector<std::int16_t> samplesOf(const QString& path)
    {
        QFile raw(path);
        if (!raw.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = raw.readAll();
        std::vector<std::int16_t> s(std::size_t(bytes.size() / 4) * 2);
        std::memcpy(s.data(), bytes.constData(), s.size() * 2);
        return s;
    }

    // What the monitor took, once its recorder has stopped, and its stretches
    // of sound (split at 20 ms of quiet).
    struct Taken {
        std::vector<std::int16_t> samples;
        std::vector<Run> runs;
    };
    static bool stopRecording(QProcess& recorder, const QString& path, Taken& taken)
    {
        recorder.terminate();
        if (!recorder.waitForFinished(30000))
            return false;
        taken.samples = samplesOf(path);
        taken.runs = soundRuns(taken.samples, recordRate * 20 / 1000);
        return true;
    }

    // A stopped server (SIGSTOP) answers again: called after every test, so a
    // failed one leaves none stopped behind it.
    void letServerAnswer()
    {
        if (m_server && m_server->state() != QProcess::NotRunning)
            ::kill(pid_t(m_server->processId()), SIGCONT);
    }

    void stopServer()
    {
        letServerAnswer(); // a stopped process does not end on a request
        if (m_server && m_server->state() != QProcess::NotRunning) {
            m_server->terminate();
            if (!m_server->waitForFinished(30000))
                m_server->kill();
        }
        m_server.reset();
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("pulseaudio").isEmpty() || QStandardPaths::findExecutable("parec").isEmpty()
            || QStandardPaths::findExecutable("pactl").isEmpty())
            QSKIP("pulseaudio, parec or pactl is not installed (scripts/setup installs them)");
        QVERIFY(m_dir.isValid());
        for (const char* d : {"home", "run", "state"})
            QVERIFY(QDir(m_dir.path()).mkpath(d));
        m_socket = m_dir.filePath("native");
        const QString script = m_dir.filePath("server.pa");
        QFile f(script);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QString("load-module module-null-sink sink_name=out rate=%1 channels=2\n"
                        "set-default-sink out\n"
                        "load-module module-native-protocol-unix socket=%2 auth-anonymous=1\n")
                    .arg(recordRate)
                    .arg(m_socket)
                    .toUtf8());
        f.close();

        if (!startServer())
            QSKIP("pulseaudio cannot run a private server here");
        // Qt's sound output reaches the server from here on.
        qputenv("PULSE_SERVER", ("unix:" + m_socket).toUtf8());
        qputenv("PULSE_RUNTIME_PATH", m_dir.filePath("run").toUtf8());
    }

    void cleanup() { letServerAnswer(); }
    void cleanupTestCase() { stopServer(); }

    void seeksAndReplayKeepTheSoundWhole_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<TrackPlayer::Output>("output");
        QTest::newRow("44.1 kHz") << 44100 << TrackPlayer::Output::automatic;
        QTest::newRow("96 kHz") << 96000 << TrackPlayer::Output::automatic;
        QTest::newRow("44.1 kHz, Qt's output") << 44100 << TrackPlayer::Output::qt;
        QTest::newRow("96 kHz, Qt's output") << 96000 << TrackPlayer::Output::qt;
    }
    void seeksAndReplayKeepTheSoundWhole()
    {
        QFETCH(int, rate);
        QFETCH(TrackPlayer::Output, output);
        const double seconds = 4;
        const QString file = m_dir.filePath(QString("tones %1.wav").arg(rate));
        QVERIFY(writeTwoTones(file, rate, seconds));

        const QString recording = m_dir.filePath(QString("monitor %1.raw").arg(QTest::currentDataTag()));
        QProcess recorder;
        record(recorder, recording);
        QVERIFY(recorder.waitForStarted(30000));

        TrackPlayer player(output, {});
        int finished = 0;
        player.onFinish = [&] { ++finished; };
        player.play(QUrl::fromLocalFile(file));
        QVERIFY(player.isPlaying());
        QTRY_VERIFY2_WITH_TIMEOUT(!player.isSilent(), "the player found no sound output on the private server", 30000);
        QTRY_VERIFY_WITH_TIMEOUT(player.time() >= 0.3, 60000);

        // Ten seeks, each after the sound has run on a little from the last.
        const double fractions[] = {0.6, 0.1, 0.8, 0.3, 0.05, 0.7, 0.2, 0.35, 0.4, 0.5};
        for (double f : fractions) {
            // The clock lands on the place asked for and runs on from there, at
            // most as fast as the wall clock however long this thread waits.
            QElapsedTimer sinceSeek;
            sinceSeek.start();
            player.seekToFraction(f);
            const double landed = player.time();
            QVERIFY2(landed <= f * seconds + 0.05 + double(sinceSeek.elapsed()) / 1000,
                     qPrintable(QString::number(landed)));
            QTRY_VERIFY_WITH_TIMEOUT(player.time() >= f * seconds + 0.15 || finished > 0, 60000);
            QCOMPARE(finished, 0);
            QVERIFY(!player.isSilent());
        }
        const double afterSeeks = seconds * (1 - fractions[9]);
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 60000);
        QVERIFY(!player.isPlaying());

        // The same file again, from its start to its end.
        player.play(QUrl::fromLocalFile(file));
        QVERIFY(player.isPlaying());
        QTRY_COMPARE_WITH_TIMEOUT(finished, 2, 60000);
        QVERIFY(!player.isSoundLost());
        // Half a second more of the monitor, so the end of the sound is in.
        QVERIFY(monitorRunsOn(recording, 0.5));
        Taken taken;
        QVERIFY(stopRecording(recorder, recording, taken));
        const std::vector<std::int16_t>& s = taken.samples;
        const std::vector<Run>& runs = taken.runs;
        QVERIFY(runs.size() >= 2);
        auto secondsOf = [](const Run& r) { return double(r.length) / recordRate; };
        const QString lengths = logLengths(runs, recordRate);
        // The replay is whole: one stretch as long as the file.
        const Run& replay = runs.back();
        QVERIFY2(secondsOf(replay) >= seconds - 0.1, qPrintable(lengths));
        // The rest of the file after the last seek is whole too (it may run
        // into the replay when the pause between them is short).
        const bool joined = secondsOf(replay) >= seconds + afterSeeks - 0.2;
        if (!joined)
            QVERIFY2(secondsOf(runs[runs.size() - 2]) >= afterSeeks - 0.1, qPrintable(lengths));

        // Pitch and channels: the left tone on the left, the right on the right.
        const Run& tail = joined ? replay : runs[runs.size() - 2];
        for (const Run* r : {&tail, &replay}) {
            const std::int64_t from = r->from + r->length - recordRate * 3 / 2; // a second well inside
            QCOMPARE(peakHz(s, from, recordRate, 0), leftHz);
            QCOMPARE(peakHz(s, from, recordRate, 1), rightHz);
            QVERIFY(goertzel(s, from, recordRate, 0, rightHz) < goertzel(s, from, recordRate, 0, leftHz) / 100);
            QVERIFY(goertzel(s, from, recordRate, 1, leftHz) < goertzel(s, from, recordRate, 1, rightHz) / 100);
        }
    }

    void pauseAndSeekFadeTheSound_data();
    void pauseAndSeekFadeTheSound();
    void cutsFadeTheSound_data();
    void cutsFadeTheSound();
    void endOfAFileIsHeardInItsPlace_data();
    void endOfAFileIsHeardInItsPlace();
    void stallOfTheMainThreadDropsNothing_data();
    void stallOfTheMainThreadDropsNothing();
    void serverThatStopsAnsweringHoldsNothingUp_data();
    void serverThatStopsAnsweringHoldsNothingUp();
    void serverThatDoesNotAnswerIsNamed_data();
    void serverThatDoesNotAnswerIsNamed();
    void quitEndsAtOnceOnAStoppedServer_data();
    void quitEndsAtOnceOnAStoppedServer();

    // Last: the server goes away.
    void lostServerIsReported_data();
    void lostServerIsReported();
    void soundComesBackWithTheServer();
};

// Pauses, resumes and seeks on a low tone, where a cut of the waveform shows
// as a step far larger than the tone's own from one sample to the next: the
// sound fades out and in instead.
void TestSoundServer::pauseAndSeekFadeTheSound_data()
{
    QTest::addColumn<TrackPlayer::Output>("output");
    QTest::newRow("own output") << TrackPlayer::Output::automatic;
    QTest::newRow("Qt's output") << TrackPlayer::Output::qt;
}

void TestSoundServer::pauseAndSeekFadeTheSound()
{
    QFETCH(TrackPlayer::Output, output);
    const double hz = 150;
    const QString file = m_dir.filePath("low tone.wav");
    QVERIFY(writeTwoTones(file, recordRate, 20, hz, hz));
    const QString recording = m_dir.filePath(QString("monitor fades %1.raw").arg(QTest::currentDataTag()));
    QProcess recorder;
    record(recorder, recording);
    QVERIFY(recorder.waitForStarted(30000));

    TrackPlayer player(output, {});
    player.play(QUrl::fromLocalFile(file));
    QTRY_VERIFY_WITH_TIMEOUT(!player.isSilent(), 30000);
    // The tone is on the monitor, and has run a while.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const std::vector<std::int16_t> s = samplesOf(recording);
            return std::any_of(s.begin(), s.end(), [](std::int16_t v) { return std::abs(int(v)) > 1000; });
        },
        60000));
    QVERIFY(monitorRunsOn(recording, 0.4));
    // Seeks to places whose phase differs from where the tone was.
    const double fractions[] = {0.61237, 0.13331, 0.47119, 0.29983};
    for (double f : fractions) {
        player.pause();
        QVERIFY(!player.isPlaying());
        QVERIFY(monitorRunsOn(recording, 0.3));
        player.play(QUrl::fromLocalFile(file));
        QVERIFY(player.isPlaying());
        const double at = player.time();
        QTRY_VERIFY_WITH_TIMEOUT(player.time() >= at + 0.4, 60000);
        player.seekToFraction(f);
        QTRY_VERIFY_WITH_TIMEOUT(player.time() >= f * 20 + 0.4, 60000);
        QVERIFY(!player.isSilent());
    }
    player.pause();
    QVERIFY(monitorRunsOn(recording, 0.5));
    Taken taken;
    QVERIFY(stopRecording(recorder, recording, taken));
    const std::vector<std::int16_t>& s = taken.samples;
    const std::vector<Run>& runs = taken.runs;
    // Five stretches of sound, one between each pause and the next: the
    // seeks leave no gap.
    const QString lengths = logLengths(runs, recordRate);
    QVERIFY2(runs.size() == 5, qPrintable(lengths));
    // The tone at half scale moves at most 16384 × 2π × 150 / 44100 ≈ 350
    // from one sample to the next; a cut steps by up to 16384, a 5 ms fade by
    // about 75 more than the tone. Checked from just before each stretch to
    // 50 ms past its end: every resume, seek and pause.
    int step = 0;
    for (const Run& r : runs)
        step = std::max(step, largestStep(s, r.from - 5,
                                          std::min<std::int64_t>(r.from + r.length + recordRate / 20,
                                                                 std::int64_t(s.size() / 2))));
    verifyStepWithinFade(step, hz);
    // The bound is not loose: the tone itself comes close to it.
    QVERIFY(step > toneStepOf(hz) - 50);
}

void TestSoundServer::cutsFadeTheSound_data()
{
    QTest::addColumn<QString>("cut");
    QTest::addColumn<int>("nextRate"); // the file switched to; 0: none
    QTest::addColumn<int>("stretches"); // of sound, at most
    QTest::addColumn<double>("heard");  // seconds of sound, at least
    QTest::addColumn<TrackPlayer::Output>("output");
    const auto own = TrackPlayer::Output::automatic;
    const auto qt = TrackPlayer::Output::qt;
    QTest::newRow("stop") << "stop" << 0 << 1 << 0.3 << own;
    QTest::newRow("another file") << "switch" << recordRate << 2 << 0.7 << own;
    QTest::newRow("another file at 96 kHz") << "switch" << 96000 << 2 << 0.7 << own;
    QTest::newRow("resume after a long pause") << "long pause" << 0 << 2 << 0.7 << own;
    QTest::newRow("player goes away") << "destroy" << 0 << 1 << 0.3 << own;
    QTest::newRow("stop, Qt's output") << "stop" << 0 << 1 << 0.3 << qt;
    QTest::newRow("another file at 96 kHz, Qt's output") << "switch" << 96000 << 2 << 0.7 << qt;
    QTest::newRow("resume after a long pause, Qt's output") << "long pause" << 0 << 2 << 0.7 << qt;
    QTest::newRow("player goes away, Qt's output") << "destroy" << 0 << 1 << 0.3 << qt;
}

// Stops, switches to another file and resumes after a pause long enough for
// the player to let its output go, on a low tone (see above): each ends or
// starts the sound with a fade, never a cut.
void TestSoundServer::cutsFadeTheSound()
{
    QFETCH(QString, cut);
    QFETCH(int, nextRate);
    QFETCH(int, stretches);
    QFETCH(double, heard);
    QFETCH(TrackPlayer::Output, output);
    const double hz = 150;
    const QString file = m_dir.filePath("low tone.wav");
    QVERIFY(writeTwoTones(file, recordRate, 20, hz, hz));
    // The file switched to (its tone starts where it is steepest).
    const QString next = m_dir.filePath(QString("low tone %1.wav").arg(nextRate));
    if (nextRate)
        QVERIFY(writeTwoTones(next, nextRate, 20, hz, hz));
    const QString recording = m_dir.filePath(QString("monitor %1.raw").arg(QTest::currentDataTag()));
    QProcess recorder;
    record(recorder, recording);
    QVERIFY(recorder.waitForStarted(30000));
    // Waits until the player's clock has run `seconds` on.
    auto playerRuns = [](TrackPlayer& player, double seconds) {
        const double from = player.time();
        return QTest::qWaitFor([&] { return player.time() >= from + seconds; }, 60000);
    };

    const double pausedOutput = 1;
    auto player = std::make_unique<TrackPlayer>(output, TrackPlayer::Clock());
    player->setPausedOutputSeconds(pausedOutput);
    player->play(QUrl::fromLocalFile(file));
    QTRY_VERIFY_WITH_TIMEOUT(!player->isSilent(), 30000);
    QVERIFY(QTest::qWaitFor(
        [&] {
            const std::vector<std::int16_t> s = samplesOf(recording);
            return std::any_of(s.begin(), s.end(), [](std::int16_t v) { return std::abs(int(v)) > 1000; });
        },
        60000));
    QVERIFY(playerRuns(*player, 0.437));

    if (cut == "stop") {
        player->stop();
        QVERIFY(player->current().isEmpty());
    } else if (cut == "destroy") {
        player.reset();
    } else if (cut == "switch") {
        player->play(QUrl::fromLocalFile(next));
        QVERIFY(player->isPlaying());
        QCOMPARE(player->current(), QUrl::fromLocalFile(next));
        QTRY_VERIFY_WITH_TIMEOUT(!player->isSilent(), 30000);
        QVERIFY(playerRuns(*player, 0.4));
    } else if (cut == "long pause") {
        player->pause();
        // Well past the time the paused output is kept.
        QVERIFY(monitorRunsOn(recording, pausedOutput + 0.5));
        player->play(QUrl::fromLocalFile(file));
        QVERIFY(player->isPlaying());
        QTRY_VERIFY_WITH_TIMEOUT(!player->isSilent(), 30000);
        QVERIFY(!player->isSoundLost());
        QVERIFY(playerRuns(*player, 0.4));
    }
    if (player && player->isPlaying())
        player->pause();
    QVERIFY(monitorRunsOn(recording, 0.5));
    Taken taken;
    QVERIFY(stopRecording(recorder, recording, taken));
    const std::vector<std::int16_t>& s = taken.samples;
    const std::vector<Run>& runs = taken.runs;
    const QString lengths = logLengths(runs, recordRate);
    QVERIFY(!runs.empty());
    QVERIFY2(int(runs.size()) <= stretches, qPrintable(lengths));
    // Both files, or both sides of the pause, were heard.
    std::int64_t sound = 0;
    for (const Run& r : runs)
        sound += r.length;
    QVERIFY2(double(sound) / recordRate >= heard, qPrintable(lengths));
    // Every start and end of the sound, and any cut in between (see
    // pauseAndSeekFadeTheSound for the bound).
    const int step = largestStep(s, 0, std::int64_t(s.size() / 2));
    verifyStepWithinFade(step, hz);
    QVERIFY(step > toneStepOf(hz) - 50);
}

void TestSoundServer::endOfAFileIsHeardInItsPlace_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<TrackPlayer::Output>("output");
    QTest::newRow("96 kHz") << 96000 << TrackPlayer::Output::automatic;
    QTest::newRow("44.1 kHz") << 44100 << TrackPlayer::Output::automatic;
    QTest::newRow("96 kHz, Qt's output") << 96000 << TrackPlayer::Output::qt;
}

// A file played to its end and then again, on a low tone that ends where it
// crosses zero: where the server converts the rate, it holds the last frames
// of a stream back until more comes. Those frames must be heard at the end of
// the file, not dropped (the tone would stop short, mid-swing) and not played
// when the replay starts (a click of its own before it).
void TestSoundServer::endOfAFileIsHeardInItsPlace()
{
    QFETCH(int, rate);
    QFETCH(TrackPlayer::Output, output);
    const double hz = 150;
    const QString file = m_dir.filePath(QString("low tone to its end %1.wav").arg(rate));
    QVERIFY(writeTwoTones(file, rate, 1, hz, hz)); // 150 whole cycles
    const QString recording = m_dir.filePath(QString("monitor end %1.raw").arg(QTest::currentDataTag()));
    QProcess recorder;
    record(recorder, recording);
    QVERIFY(recorder.waitForStarted(30000));
    // The monitor is taken before the sound starts, so all of it is in.
    QVERIFY(monitorRunsOn(recording, 0.2));

    TrackPlayer player(output, {});
    int finished = 0;
    player.onFinish = [&] { ++finished; };
    player.play(QUrl::fromLocalFile(file));
    QTRY_VERIFY_WITH_TIMEOUT(!player.isSilent(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 60000);
    QVERIFY(monitorRunsOn(recording, 0.3));
    player.play(QUrl::fromLocalFile(file));
    QTRY_COMPARE_WITH_TIMEOUT(finished, 2, 60000);
    QVERIFY(!player.isSoundLost());
    QVERIFY(monitorRunsOn(recording, 0.5));
    Taken taken;
    QVERIFY(stopRecording(recorder, recording, taken));
    const QString lengths = logLengths(taken.runs, recordRate);
    // Two stretches, the play and the replay, each as long as the file: the
    // first play starts at the file's start however long its output took
    // to open.
    QVERIFY2(taken.runs.size() == 2, qPrintable(lengths));
    for (const Run& r : taken.runs)
        QVERIFY2(double(r.length) / recordRate >= 0.99, qPrintable(lengths));
    // No step anywhere beyond the tone's own and a fade's (see
    // pauseAndSeekFadeTheSound for the bound): the ends and starts included.
    const int step = largestStep(taken.samples, 0, std::int64_t(taken.samples.size() / 2));
    verifyStepWithinFade(step, hz);
    QVERIFY(step > toneStepOf(hz) - 50);
}

void TestSoundServer::lostServerIsReported_data()
{
    QTest::addColumn<TrackPlayer::Output>("output");
    // Qt's output first: it does not reach a server that restarted.
    QTest::newRow("Qt's output") << TrackPlayer::Output::qt;
    QTest::newRow("own output") << TrackPlayer::Output::automatic;
}

void TestSoundServer::lostServerIsReported()
{
    QFETCH(TrackPlayer::Output, output);
    if (!m_server)
        QVERIFY(startServer());
    const QString file = m_dir.filePath("long tones.wav");
    QVERIFY(writeTwoTones(file, 44100, 60));
    TrackPlayer player(output, {});
    player.play(QUrl::fromLocalFile(file));
    QTRY_VERIFY_WITH_TIMEOUT(!player.isSilent(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(player.time() >= 0.3, 60000);
    QVERIFY(!player.isSoundLost());
    stopServer();
    // The file holds its place where the sound stopped, and says why.
    QTRY_VERIFY_WITH_TIMEOUT(player.isSoundLost(), 60000);
    QVERIFY(player.isPlaying());
    QVERIFY(player.isSilent());
    const double at = player.time();
    QVERIFY(!QTest::qWaitFor([&] { return player.time() != at; }, 1000));
    QCOMPARE(player.time(), at);
    // Pausing and playing again tries a new output; with no server the loss
    // is still reported and the place still held (Qt's output may start and
    // fail a moment later).
    player.pause();
    QVERIFY(player.resume());
    QVERIFY(player.isPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(player.isSoundLost(), 60000);
    QVERIFY(!QTest::qWaitFor([&] { return player.time() != at; }, 1000));
    QCOMPARE(player.time(), at);
}

void TestSoundServer::stallOfTheMainThreadDropsNothing_data()
{
    QTest::addColumn<TrackPlayer::Output>("output");
    QTest::addColumn<int>("rate");
    QTest::newRow("own output") << TrackPlayer::Output::automatic << recordRate;
    QTest::newRow("own output, 96 kHz") << TrackPlayer::Output::automatic << 96000;
    QTest::newRow("Qt's output") << TrackPlayer::Output::qt << recordRate;
}

// The main thread stands still for two seconds while a low tone plays (see
// pauseAndSeekFadeTheSound): the sound runs on without a hole or a click.
void TestSoundServer::stallOfTheMainThreadDropsNothing()
{
    QFETCH(TrackPlayer::Output, output);
    QFETCH(int, rate);
    if (!m_server)
        QVERIFY(startServer());
    const double hz = 150;
    const QString file = m_dir.filePath(QString("low tone %1.wav").arg(rate));
    QVERIFY(writeTwoTones(file, rate, 20, hz, hz));
    const QString recording = m_dir.filePath(QString("monitor stall %1.raw").arg(QTest::currentDataTag()));
    QProcess recorder;
    record(recorder, recording);
    QVERIFY(recorder.waitForStarted(30000));

    TrackPlayer player(output, {});
    player.play(QUrl::fromLocalFile(file));
    QTRY_VERIFY_WITH_TIMEOUT(!player.isSilent(), 30000);
    QVERIFY(QTest::qWaitFor(
        [&] {
            const std::vector<std::int16_t> s = samplesOf(recording);
            return std::any_of(s.begin(), s.end(), [](std::int16_t v) { return std::abs(int(v)) > 1000; });
        },
        60000));
    QVERIFY(monitorRunsOn(recording, 0.5));
    // Held up: no event, no timer of this thread runs meanwhile.
    QTest::qSleep(2000);
    QVERIFY(monitorRunsOn(recording, 1));
    QVERIFY(!player.isSilent());
    player.pause();
    QVERIFY(monitorRunsOn(recording, 0.5));
    const int starved = player.starvedDropouts();
    Taken taken;
    QVERIFY(stopRecording(recorder, recording, taken));
    const QString lengths = logLengths(taken.runs, recordRate);
    // A dropout while sound waited in the player's buffer is the machine's
    // doing (the sound server or the output's thread went without the
    // processor longer than the device holds), which says nothing of the
    // stall; one with nothing waiting fails below.
    if (taken.runs.size() != 1 && starved > 0)
        QSKIP(qPrintable(QString("the machine left the sound unfed %1 time(s) with sound waiting: %2")
                             .arg(starved)
                             .arg(lengths)));
    // One stretch of sound, through the stall.
    QVERIFY2(taken.runs.size() == 1, qPrintable(lengths));
    QVERIFY2(double(taken.runs.front().length) / recordRate >= 3.4, qPrintable(lengths));
    verifyStepWithinFade(largestStep(taken.samples, 0, std::int64_t(taken.samples.size() / 2)), hz);
}

void TestSoundServer::serverThatStopsAnsweringHoldsNothingUp_data()
{
    QTest::addColumn<TrackPlayer::Output>("output");
    QTest::newRow("own output") << TrackPlayer::Output::automatic;
    QTest::newRow("Qt's output") << TrackPlayer::Output::qt;
}

// The server stops answering (SIGSTOP: its socket is still there) just as a
// track starts: the interface goes on, the file holds its place (a seek
// moves it), and once the server answers again the sound comes back by
// itself from there.
void TestSoundServer::serverThatStopsAnsweringHoldsNothingUp()
{
    QFETCH(TrackPlayer::Output, output);
    if (!m_server)
        QVERIFY(startServer());
    const QString file = m_dir.filePath("long tones.wav");
    QVERIFY(writeTwoTones(file, 44100, 60));
    const auto pid = pid_t(m_server->processId());

    MainThreadWatch watch;
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    auto answerAgain = qScopeGuard([pid] { ::kill(pid, SIGCONT); });
    TrackPlayer player(output, {});
    player.play(QUrl::fromLocalFile(file));
    QVERIFY(player.isPlaying());
    // Long enough for every way of opening an output to have been tried and
    // to wait on the server.
    QElapsedTimer waited;
    waited.start();
    QTRY_VERIFY_WITH_TIMEOUT(waited.elapsed() >= 8000 && player.isServerNotAnswering(), 60000);
    QVERIFY(player.isPlaying());
    QVERIFY(player.isSilent());
    QCOMPARE(player.time(), 0.0);
    // What a listener does meanwhile does not wait on the server either.
    player.pause();
    player.play(QUrl::fromLocalFile(file));
    player.seekToFraction(0.2);
    QVERIFY(player.isPlaying());
    QVERIFY(!QTest::qWaitFor([&] { return player.time() != 0.2 * 60; }, 1000));
    QCOMPARE(player.time(), 0.2 * 60);
    QVERIFY(player.isSilent());
    qInfo("the main thread's timer went at most %lld ms without firing", watch.longestMs());
    QVERIFY2(watch.longestMs() < 2000, qPrintable(QString::number(watch.longestMs())));

    // The server answers again: no key is pressed, and the sound is back.
    QCOMPARE(::kill(pid, SIGCONT), 0);
    answerAgain.dismiss();
    const QString recording = m_dir.filePath(QString("monitor answers %1.raw").arg(QTest::currentDataTag()));
    QProcess recorder;
    record(recorder, recording);
    QVERIFY(recorder.waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(!player.isSilent(), 30000);
    QVERIFY(!player.isSoundLost());
    QVERIFY(!player.hasNoSound());
    QVERIFY2(player.time() >= 0.2 * 60 && player.time() < 0.2 * 60 + 1, qPrintable(QString::number(player.time())));
    QVERIFY(monitorRunsOn(recording, 1.5));
    QVERIFY(player.isPlaying());
    Taken taken;
    QVERIFY(stopRecording(recorder, recording, taken));
    const std::vector<Run>& runs = taken.runs;
    const QString lengths = logLengths(runs, recordRate);
    QVERIFY(!runs.empty());
    const Run& longest = *std::max_element(runs.begin(), runs.end(),
                                           [](const Run& a, const Run& b) { return a.length < b.length; });
    QVERIFY2(longest.length >= recordRate, qPrintable(lengths));
    const std::int64_t at = longest.from + (longest.length - recordRate / 2) / 2;
    QCOMPARE(peakHz(taken.samples, at, recordRate / 2, 0), leftHz);
    QCOMPARE(peakHz(taken.samples, at, recordRate / 2, 1), rightHz);
}

void TestSoundServer::serverThatDoesNotAnswerIsNamed_data()
{
    QTest::addColumn<TrackPlayer::Output>("output");
    // The stopped server's queue of connections not yet taken in is full
    // (earlier outputs waited on it), so it refuses the player's.
    QTest::addColumn<bool>("queueFull");
    QTest::newRow("own output") << TrackPlayer::Output::automatic << false;
    QTest::newRow("own output, the server's queue full") << TrackPlayer::Output::automatic << true;
    QTest::newRow("Qt's output") << TrackPlayer::Output::qt << false;
}

// A track starts while the server is stopped: within three seconds the bar,
// wired as the panes wire theirs, says that the sound server is not answering
// (not that there is no sound output), and says nothing else while it stays
// stopped, past the times an opening used to be given up. Once the server
// answers the sound comes back by itself and the note goes.
void TestSoundServer::serverThatDoesNotAnswerIsNamed()
{
    QFETCH(TrackPlayer::Output, output);
    QFETCH(bool, queueFull);
    if (!m_server)
        QVERIFY(startServer());
    const QString file = m_dir.filePath("long tones.wav");
    QVERIFY(writeTwoTones(file, 44100, 60));
    const auto pid = pid_t(m_server->processId());

    TrackPlayer player(output, {});
    PlayerBar bar;
    QStringList told; // the status line after each report of the player
    player.onSoundChanged = [&] {
        bar.showSoundLost(player.isSoundLost());
        bar.showNoSound(player.hasNoSound());
        bar.showNotAnswering(player.isServerNotAnswering());
        told << bar.detail()->text();
    };
    const QString note = L10n::t(L10n::Key::serverNotAnswering);

    QCOMPARE(::kill(pid, SIGSTOP), 0);
    auto answerAgain = qScopeGuard([pid] { ::kill(pid, SIGCONT); });
    std::vector<int> queued; // connections the stopped server has not taken
    auto closeQueued = qScopeGuard([&queued] {
        for (int fd : queued)
            ::close(fd);
    });
    if (queueFull) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(m_socket);
        QVERIFY(std::size_t(path.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        for (int i = 0; i < 4096; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            QVERIFY(fd >= 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
                QCOMPARE(errno, EAGAIN);
                ::close(fd);
                break;
            }
            queued.push_back(fd);
        }
        qInfo("the stopped server's queue took %d connections", int(queued.size()));
    }
    QElapsedTimer sincePlay;
    sincePlay.start();
    player.play(QUrl::fromLocalFile(file));
    bar.show("Tones", QImage(), player.duration(), player.isPlaying());
    QCOMPARE(bar.detail()->text(), QString("Playing"));
    QTRY_COMPARE_WITH_TIMEOUT(bar.detail()->text(), note, 60000);
    const qint64 noteMs = sincePlay.elapsed();
    qInfo("the note came %lld ms after the track started", noteMs);
    // The bound the note is asked to keep; it comes after about a second.
    QVERIFY2(noteMs < 3000, qPrintable(QString::number(noteMs)));
    QCOMPARE(told, QStringList{note});
    QVERIFY(player.isPlaying());
    QVERIFY(player.isSilent());
    QVERIFY(player.isServerNotAnswering());
    QVERIFY(!player.hasNoSound());
    QVERIFY(!player.isSoundLost());

    // Past the times an opening was given up before (5 s for ours, 6 for
    // Qt's): the note stays, nothing else is told, and the track holds its
    // place.
    QTRY_VERIFY_WITH_TIMEOUT(sincePlay.elapsed() >= 8000, 60000);
    QCOMPARE(told, QStringList{note});
    QCOMPARE(bar.detail()->text(), note);
    QCOMPARE(player.time(), 0.0);
    QVERIFY(player.isPlaying());

    // The server answers: no key is pressed, and the sound is back.
    QCOMPARE(::kill(pid, SIGCONT), 0);
    answerAgain.dismiss();
    // The recorder starts once the server has taken in the connections that
    // waited for it: on a busy machine the server can still be at that when
    // the recorder knocks, and a full queue refuses the recorder.
    QVERIFY(QTest::qWaitFor([&] { return serverAnswers(); }, 60000));
    const QString recording = m_dir.filePath(QString("monitor named %1.raw").arg(QTest::currentDataTag()));
    QProcess recorder;
    record(recorder, recording);
    QVERIFY(recorder.waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(!player.isSilent(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(bar.detail()->text(), QString("Playing"), 30000);
    QVERIFY(!player.isServerNotAnswering());
    QCOMPARE(told, (QStringList{note, "Playing"}));
    // A second of the file on the monitor. (A machine that leaves the server
    // without the processor may cut it into pieces: that is not the player's
    // doing, and the whole of it is checked elsewhere.)
    auto soundSeconds = [&] {
        std::int64_t frames = 0;
        for (const Run& r : soundRuns(samplesOf(recording), recordRate * 20 / 1000))
            frames += r.length;
        return double(frames) / recordRate;
    };
    QVERIFY(QTest::qWaitFor([&] { return soundSeconds() >= 1; }, 60000));
    QVERIFY(player.isPlaying());
    QVERIFY(!player.isSilent());
    Taken taken;
    QVERIFY(stopRecording(recorder, recording, taken));
    const QString lengths = logLengths(taken.runs, recordRate);
    QVERIFY(!taken.runs.empty());
    const Run& longest = *std::max_element(taken.runs.begin(), taken.runs.end(),
                                           [](const Run& a, const Run& b) { return a.length < b.length; });
    // The file's tones, each on its channel, in the longest piece (up to
    // half a second of its middle).
    QVERIFY2(longest.length >= recordRate / 10, qPrintable(lengths));
    const std::int64_t window = std::min<std::int64_t>(longest.length, recordRate / 2);
    const std::int64_t at = longest.from + (longest.length - window) / 2;
    QCOMPARE(peakHz(taken.samples, at, window, 0), leftHz);
    QCOMPARE(peakHz(taken.samples, at, window, 1), rightHz);
}

void TestSoundServer::quitEndsAtOnceOnAStoppedServer_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("stopFirst"); // the server stops before the track starts, else while it plays
    QTest::newRow("own output, stopped as the track starts") << "automatic" << true;
    QTest::newRow("own output, stopped while it plays") << "automatic" << false;
    QTest::newRow("Qt's output, stopped as the track starts") << "qt" << true;
    QTest::newRow("Qt's output, stopped while it plays") << "qt" << false;
}

// A program playing with the track player (audio/player_probe.cpp, which
// quits as the application does) is asked to quit eight seconds after the
// server stopped, long enough for every way of opening an output to have
// been tried and to wait on it: the process ends within two seconds, however
// long the server stays stopped (it is let go only after the process ended).
void TestSoundServer::quitEndsAtOnceOnAStoppedServer()
{
    QFETCH(QString, output);
    QFETCH(bool, stopFirst);
    if (!m_server)
        QVERIFY(startServer());
    const QString file = m_dir.filePath("long tones.wav");
    QVERIFY(writeTwoTones(file, 44100, 60));
    const auto pid = pid_t(m_server->processId());

    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(PLAYER_PROBE, {file, output});
    QVERIFY2(probe.waitForStarted(30000), qPrintable(probe.errorString()));
    auto ended = qScopeGuard([&probe] {
        probe.kill();
        probe.waitForFinished(30000);
    });
    // Its last report: seconds played and the state of the sound.
    double played = -1;
    QByteArray sound;
    bool quitting = false;
    auto read = [&] {
        while (probe.canReadLine()) {
            const QList<QByteArray> words = probe.readLine().trimmed().split(' ');
            if (words == QList<QByteArray>{"quitting"})
                quitting = true;
            else if (words.size() == 2) {
                played = words[0].toDouble();
                sound = words[1];
            }
        }
        return probe.state() == QProcess::Running;
    };

    auto answerAgain = qScopeGuard([pid] { ::kill(pid, SIGCONT); });
    if (stopFirst) {
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        probe.write("play\n");
    } else {
        probe.write("play\n");
        QVERIFY(QTest::qWaitFor([&] { return !read() || (sound == "sound" && played >= 0.5); }, 60000));
        QCOMPARE(sound, QByteArray("sound"));
        QCOMPARE(::kill(pid, SIGSTOP), 0);
    }
    QElapsedTimer sinceStop;
    sinceStop.start();
    QVERIFY(QTest::qWaitFor([&] { return !read() || sinceStop.elapsed() >= 8000; }, 90000));
    QVERIFY(probe.state() == QProcess::Running);
    qInfo("before the quit: %.1f s played, sound %s", played, sound.constData());
    QVERIFY2(sound != "sound", sound.constData());

    QElapsedTimer sinceQuit;
    sinceQuit.start();
    probe.write("quit\n");
    QVERIFY(probe.waitForFinished(60000));
    const qint64 quitMs = sinceQuit.elapsed();
    ended.dismiss();
    qInfo("the process ended %lld ms after the quit was asked for", quitMs);
    read();
    QVERIFY(quitting); // it ended by quitting, not otherwise
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), 0);
    // The bound a quit is asked to keep, whatever the server does.
    QVERIFY2(quitMs < 2000, qPrintable(QString::number(quitMs)));
}

// A server that goes away for seconds and comes back: the sound comes back
// with it, with no key pressed.
void TestSoundServer::soundComesBackWithTheServer()
{
    if (!m_server)
        QVERIFY(startServer());
    const QString file = m_dir.filePath("long tones.wav");
    QVERIFY(writeTwoTones(file, 44100, 60));
    TrackPlayer player;
    player.play(QUrl::fromLocalFile(file));
    QTRY_VERIFY_WITH_TIMEOUT(!player.isSilent(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(player.time() >= 0.3, 60000);

    // Four seconds without a server: the track holds its place meanwhile.
    stopServer();
    QTRY_VERIFY_WITH_TIMEOUT(player.isSoundLost(), 60000);
    const double lostAt = player.time();
    QElapsedTimer gone;
    gone.start();
    QTRY_VERIFY_WITH_TIMEOUT(gone.elapsed() >= 4000, 60000);
    QVERIFY(player.isSoundLost());
    QCOMPARE(player.time(), lostAt);
    QVERIFY(startServer());

    const QString recording = m_dir.filePath("monitor back.raw");
    QProcess recorder;
    record(recorder, recording);
    QVERIFY(recorder.waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(!player.isSilent(), 30000);
    QVERIFY(player.isPlaying());
    QVERIFY(!player.isSoundLost());
    const double from = player.time();
    // On from where the sound stopped.
    QVERIFY2(from >= lostAt && from < lostAt + 1, qPrintable(QStringLiteral("%1 after %2").arg(from).arg(lostAt)));
    QTRY_VERIFY_WITH_TIMEOUT(player.time() >= from + 1.5, 60000);
    QVERIFY(!player.isSoundLost());
    Taken taken;
    QVERIFY(stopRecording(recorder, recording, taken));
    const std::vector<std::int16_t>& s = taken.samples;
    const std::vector<Run>& runs = taken.runs;
    QVERIFY(!runs.empty());
    const Run& longest = *std::max_element(runs.begin(), runs.end(),
                                           [](const Run& a, const Run& b) { return a.length < b.length; });
    QVERIFY2(longest.length >= recordRate, qPrintable(QString::number(double(longest.length) / recordRate)));
    const std::int64_t at = longest.from + (longest.length - recordRate / 2) / 2;
    QCOMPARE(peakHz(s, at, recordRate / 2, 0), leftHz);
    QCOMPARE(peakHz(s, at, recordRate / 2, 1), rightHz);
}

VELORAN_TEST_MAIN(TestSoundServer)
#include "tst_soundserver.moc"
