// The video stage with the app's own renderer: one MP4 per track in Videos/
// (checked by ffprobe), the frame shape from the style, videos already there
// skipped, the time estimate, tracks that fail or have no audio, a disk that
// refuses the videos, a stop, the stems the rename stage gave, and a Videos
// folder that leads back to the tracks or a track that leads to its video's
// name.
#include <algorithm>
#include "support/BindMount.h"
#include "support/DrumTracks.h"
#include "support/TestMain.h"

#include "automation/VideoStage.h"
#include "audio/AudioFileCheck.h"
#include "platform/DiskSync.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "platform/SystemError.h"
#include "video/VisualizerStyle.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <atomic>
#include <mutex>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using L10n::Key;
using State = PipelineRun::State;

namespace {

// ffprobe's video stream and duration of a file: "1080x1920 h264 aac".
QString probeVideo(const QString& path)
{
    const auto r = AudioCheck::run("ffprobe", { "-v", "error", "-show_streams", "-of", "json", path });
    QString video;
    QString audio;
    for (const QJsonValue& v : QJsonDocument::fromJson(r.out).object().value("streams").toArray()) {
        const QJsonObject s = v.toObject();
        if (s.value("codec_type").toString() == "video")
            video = QString("%1x%2 %3").arg(s.value("width").toInt()).arg(s.value("height").toInt()).arg(s.value("codec_name").toString());
        else if (s.value("codec_type").toString() == "audio")
            audio = s.value("codec_name").toString();
    }
    return video + " " + audio;
}

Clip clip(const QString& id, const QString& title, double seconds = 1.0, const QString& tags = {})
{
    Clip c;
    c.id = id;
    c.title = title;
    c.durationSeconds = seconds;
    c.tags = tags;
    return c;
}

} // namespace

class TestVideoStage : public QObject {
    Q_OBJECT

    QTemporaryDir scratch;
    QString tone; // one second of a tone as MP3
    QString longTone; // three minutes of a tone as a small MP3
    QString eightSeconds; // eight seconds of a tone as MP3
    std::unique_ptr<QTemporaryDir> dir;
    QString root;
    VideoEngine video;
    StopToken stop;
    std::mutex lock;
    QList<std::pair<QString, LogLevel>> lines;
    QStringList progress;
    QList<std::pair<State, QString>> states;
    int filesChanged = 0;

    std::unique_ptr<VideoStage> makeStage()
    {
        auto s = std::make_unique<VideoStage>(video, stop, nullptr);
        s->onLog = [this](const QString& m, LogLevel l) {
            std::lock_guard g(lock);
            lines.append({ m, l });
        };
        s->onProgress = [this](const QString& line) {
            std::lock_guard g(lock);
            progress << line;
        };
        s->onStage = [this](const QString& name, State state, const QString& note) {
            QCOMPARE(name, PipelineRun::videoStage);
            states.append({ state, note });
        };
        s->onFilesChanged = [this] { ++filesChanged; };
        return s;
    }

    // A track's audio in the run folder (a copy of `source`, the one-second tone unless given).
    void addAudio(const QString& stem, const QString& ext = "mp3", const QString& source = {})
    {
        QVERIFY(QFile::copy(source.isEmpty() ? tone : source, QDir(root).filePath(stem + "." + ext)));
    }
    void write(const QString& path, const QByteArray& bytes)
    {
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QString videos() const { return QDir(root).filePath("Videos"); }
    QStringList logged(LogLevel level)
    {
        QStringList out;
        for (const auto& [m, l] : lines)
            if (l == level)
                out << m;
        return out;
    }
    std::pair<State, QString> last() const { return states.isEmpty() ? std::pair(State::waiting, QString("<none>")) : states.last(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        tone = scratch.filePath("tone.mp3");
        QVERIFY(AudioCheck::make(tone, "sine=frequency=440:sample_rate=44100", { "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k" }, 1.0));
        longTone = scratch.filePath("long.mp3");
        QVERIFY(AudioCheck::make(longTone, "sine=frequency=440:sample_rate=8000", { "-ac", "1", "-c:a", "libmp3lame", "-b:a", "8k" }, 180.0));
        eightSeconds = scratch.filePath("eight.mp3");
        QVERIFY(AudioCheck::make(eightSeconds, "sine=frequency=440:sample_rate=44100", { "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k" }, 8.0));
    }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        root = dir->filePath("My Album");
        QVERIFY(QDir().mkpath(root));
        stop.reset();
        lines.clear();
        progress.clear();
        states.clear();
        filesChanged = 0;
        Settings::remove("visualizerStyle");
    }

    void oneVideoPerTrackInTheStylesShape_data()
    {
        QTest::addColumn<QString>("aspect");
        QTest::addColumn<QString>("frame");
        QTest::newRow("4:5 is none of the three: portrait") << "4:5" << "1080x1920";
        QTest::newRow("16:9") << "16:9" << "1920x1080";
        QTest::newRow("1:1") << "1:1" << "1080x1080";
    }

    void oneVideoPerTrackInTheStylesShape()
    {
        QFETCH(QString, aspect);
        QFETCH(QString, frame);
        addAudio("Night Drive");
        addAudio("Blue Hour");
        write(QDir(root).filePath("Blue Hour.png"), QByteArray()); // unreadable artwork draws none
        auto stage = makeStage();
        VisualizerStyle style;
        style.aspect = aspect;
        style.theme = "ice";
        stage->styleProvider = [style](std::function<void(std::optional<VisualizerStyle>)> done) { done(style); };
        QList<double> fractions;
        stage->onFraction = [&fractions](double f) { fractions << f; };
        const QList<SavedTrack> saved { { clip("c1", "Night Drive", 1.0, "synthwave, retro"), "Night Drive" },
                                        { clip("c2", "Blue Hour"), "Blue Hour" } };
        QCOMPARE(stage->exec(saved, root), qint64(1));
        // The stage's share advances with each video's own progress, not only between videos.
        QVERIFY(!fractions.isEmpty());
        QCOMPARE(fractions.first(), 0.0);
        QCOMPARE(fractions.last(), 1.0);
        QVERIFY(std::is_sorted(fractions.begin(), fractions.end()));
        QVERIFY(fractions.contains(0.5)); // the second video begins halfway
        QVERIFY2(std::any_of(fractions.begin(), fractions.end(), [](double f) { return f > 0 && f < 0.5; }),
                 qPrintable(QString::number(fractions.size())));
        QVERIFY(std::any_of(fractions.begin(), fractions.end(), [](double f) { return f > 0.5 && f < 1; }));

        QCOMPARE(last(), std::pair(State::done, QString("2 video(s)")));
        QCOMPARE(states.first().first, State::running);
        for (const char* name : { "Night Drive.mp4", "Blue Hour.mp4" })
            QCOMPARE(probeVideo(QDir(videos()).filePath(name)), frame + " h264 aac");
        QCOMPARE(QDir(videos()).entryList(QDir::Files | QDir::Hidden), QStringList({ "Blue Hour.mp4", "Night Drive.mp4" }));
        // The run's style becomes the remembered one.
        QCOMPARE(VisualizerStyle::remembered(), style);
        QCOMPARE(logged(LogLevel::info).first(), L10n::tf(Key::videoEngineAt, { aspect }));
        QCOMPARE(logged(LogLevel::success), QStringList({ L10n::tf(Key::videoRendered, { L10n::isolated("Night Drive.mp4") }), L10n::tf(Key::videoRendered, { L10n::isolated("Blue Hour.mp4") }) }));
        QVERIFY(logged(LogLevel::error).isEmpty());
        // Each track's line, then its progress after " · ", ending at 100%.
        QCOMPARE(progress.first(), QString("video 1 of 2 — Night Drive"));
        QVERIFY2(progress.contains("video 1 of 2 — Night Drive · 100%"), qPrintable(progress.join('\n')));
        QVERIFY(progress.contains("video 2 of 2 — Blue Hour · 100%"));
        QCOMPARE(progress.last(), QString("video 2 of 2 — Blue Hour · 100%"));
        QCOMPARE(filesChanged, 1);
    }

    void withoutAProviderTheRememberedStyle()
    {
        VisualizerStyle stored;
        stored.aspect = "1:1";
        VisualizerStyle::setRemembered(stored);
        addAudio("Solo");
        auto stage = makeStage();
        QCOMPARE(stage->exec({ { clip("c1", "Solo"), "Solo" } }, root), qint64(1));
        QCOMPARE(probeVideo(QDir(videos()).filePath("Solo.mp4")), QString("1080x1080 h264 aac"));
    }

    void videosAlreadyThereAreSkipped()
    {
        addAudio("Night Drive");
        addAudio("Blue Hour");
        write(QDir(videos()).filePath("Night Drive.mp4"), "OLD");
        write(QDir(videos()).filePath("notes.txt"), "unrelated");
        write(QDir(videos()).filePath(".hidden"), "x");
        auto stage = makeStage();
        const QList<SavedTrack> saved { { clip("c1", "Night Drive"), "Night Drive" }, { clip("c2", "Blue Hour"), "Blue Hour" } };
        QCOMPARE(stage->exec(saved, root), qint64(1));
        // The run's own tracks with a video count, not what else the folder holds.
        QVERIFY2(logged(LogLevel::info).contains(L10n::tf(Key::videosAlreadyRendered, { 1 })), qPrintable(logged(LogLevel::info).join('\n')));
        QVERIFY(!logged(LogLevel::info).contains(L10n::tf(Key::videosAlreadyRendered, { 3 })));
        QVERIFY(logged(LogLevel::info).contains(L10n::tf(Key::videosToRender, { 1, "0s" }) + " " + L10n::t(Key::videoMayMinimise)));
        QCOMPARE(last(), std::pair(State::done, QString("1 video(s)")));
        QCOMPARE(AudioCheck::readAll(QDir(videos()).filePath("Night Drive.mp4")), QByteArray("OLD"));
        QCOMPARE(probeVideo(QDir(videos()).filePath("Blue Hour.mp4")), QString("1080x1920 h264 aac"));

        // A second stage finds all of them.
        states.clear();
        lines.clear();
        QCOMPARE(makeStage()->exec(saved, root), qint64(1));
        QCOMPARE(last(), std::pair(State::done, QString("all 2 already rendered")));
        for (const QString& line : logged(LogLevel::info))
            QVERIFY2(!line.contains("to render"), qPrintable(line));
    }

    void anEmptyListIsAllRendered()
    {
        QCOMPARE(makeStage()->exec({}, root), qint64(1));
        QCOMPARE(last(), std::pair(State::done, QString("all 0 already rendered")));
        QVERIFY(QFileInfo(videos()).isDir());
    }

    void failuresAreCountedAndTheRestGoOn_data()
    {
        QTest::addColumn<bool>("audioMissing");
        QTest::newRow("audio that does not decode") << false;
        QTest::newRow("no audio on disk") << true;
    }

    void failuresAreCountedAndTheRestGoOn()
    {
        QFETCH(bool, audioMissing);
        addAudio("One");
        if (!audioMissing)
            write(QDir(root).filePath("Two.mp3"), QByteArray(2000, 'x'));
        addAudio("Three", "wav");
        auto stage = makeStage();
        const QList<SavedTrack> saved { { clip("c1", "One"), "One" }, { clip("c2", "Two"), "Two" }, { clip("c3", "Three"), "Three" } };
        QCOMPARE(stage->exec(saved, root), qint64(1));
        QCOMPARE(last(), std::pair(State::done, QString("2 rendered, 1 failed")));
        const QStringList errors = logged(LogLevel::error);
        QCOMPARE(errors.size(), 1);
        if (audioMissing)
            QCOMPARE(errors.first(), L10n::tf(Key::videoNoAudio, { L10n::isolated("Two") }));
        else
            QVERIFY2(errors.first().startsWith(L10n::tf(Key::videoFailed, { L10n::isolated("Two"), "" })), qPrintable(errors.first()));
        // A WAV's video is named after the WAV.
        QCOMPARE(QDir(videos()).entryList(QDir::Files | QDir::Hidden), QStringList({ "One.mp4", "Three.mp4" }));
    }

    void aStageWhereEveryTrackFailsFails()
    {
        write(QDir(root).filePath("One.mp3"), QByteArray(2000, 'x'));
        const QList<SavedTrack> saved { { clip("c1", "One"), "One" }, { clip("c2", "Two"), "Two" } };
        QCOMPARE(makeStage()->exec(saved, root), qint64(0));
        QCOMPARE(last(), std::pair(State::failed, QString("0 rendered, 2 failed")));
        QCOMPARE(logged(LogLevel::error).size(), 2);
    }

    void renamedTracksAreFoundUnderTheirNewStem()
    {
        addAudio("Night Drive (2)");
        auto stage = makeStage();
        stage->stemOf = [](const SavedTrack& t) { return t.base == "002 - Night Drive" ? QString("Night Drive (2)") : t.base; };
        QCOMPARE(stage->exec({ { clip("c2", "Night Drive"), "002 - Night Drive" } }, root), qint64(1));
        QVERIFY(QFile::exists(QDir(videos()).filePath("Night Drive (2).mp4")));
    }

    void aStopEndsTheStage()
    {
        for (const char* s : { "A", "B", "C" })
            addAudio(s);
        auto stage = makeStage();
        // Stop as soon as the first video is written.
        stage->onLog = [this](const QString& m, LogLevel l) {
            lines.append({ m, l });
            if (m.startsWith("Rendered"))
                stop.stop();
        };
        const QList<SavedTrack> saved { { clip("a", "A"), "A" }, { clip("b", "B"), "B" }, { clip("c", "C"), "C" } };
        QCOMPARE(stage->exec(saved, root), qint64(0));
        QCOMPARE(last(), std::pair(State::failed, QString("stopped after 1 of 3")));
        QCOMPARE(QDir(videos()).entryList(QDir::Files | QDir::Hidden), QStringList({ "A.mp4" }));
        QCOMPARE(filesChanged, 1);
    }

    // A stop that lands inside a render gives the video up: nothing of it is
    // left, the track is not logged as failed, and the stage says the stop
    // cut it short.
    void aStopInsideARenderIsNoFailure()
    {
        addAudio("A");
        addAudio("B");
        auto stage = makeStage();
        bool inside = false;
        stage->onProgress = [this, &inside](const QString& line) {
            std::lock_guard g(lock);
            progress << line;
            if (line.contains(" · ") && !line.endsWith("100%")) {
                inside = true;
                stop.stop();
            }
        };
        const QList<SavedTrack> saved { { clip("a", "A"), "A" }, { clip("b", "B"), "B" } };
        QCOMPARE(stage->exec(saved, root), qint64(0));
        QVERIFY(inside);
        QCOMPARE(last(), std::pair(State::failed, QString("stopped after 0 of 2")));
        QVERIFY2(logged(LogLevel::error).isEmpty(), qPrintable(logged(LogLevel::error).join('\n')));
        QCOMPARE(QDir(videos()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // Forty three-minute tracks: 7200 s of music, an estimate of 7200 / 6.5 s
    // (the files' length counts, not the clips' 60 s).
    void theEstimateForALibrary()
    {
        QList<SavedTrack> saved;
        for (int i = 1; i <= 40; ++i) {
            const QString name = QString("Track %1").arg(i);
            addAudio(name, "mp3", longTone);
            saved << SavedTrack { clip(name, name, 60.0), name };
        }
        auto stage = makeStage();
        stage->onLog = [this](const QString& m, LogLevel l) {
            lines.append({ m, l });
            if (m.contains("to render"))
                stop.stop(); // nothing needs rendering for this test
        };
        QCOMPARE(stage->exec(saved, root), qint64(0));
        QVERIFY2(logged(LogLevel::info).contains(L10n::tf(Key::videosToRender, { 40, "18m" }) + " " + L10n::t(Key::videoMayMinimise)),
                 qPrintable(logged(LogLevel::info).join('\n')));
        QCOMPARE(last(), std::pair(State::failed, QString("stopped after 0 of 40")));
    }

    // Each track counts by its audio file's length: a track read from disk
    // carries a stand-in of 180 s as its clip's length, which must not count.
    // A file that cannot be read counts its clip's length.
    void theEstimateCountsEachTrackByItsFile_data()
    {
        QTest::addColumn<QString>("audio"); // "eight": an 8-second file; "junk": no audio in it
        QTest::addColumn<double>("clipSeconds");
        QTest::addColumn<bool>("website");
        QTest::addColumn<QString>("text");
        QTest::newRow("8 s from disk, Fast") << "eight" << 180.0 << false << "1s";
        QTest::newRow("8 s from disk, website") << "eight" << 180.0 << true << "8s";
        QTest::newRow("8 s, the clip says 600 s") << "eight" << 600.0 << false << "1s";
        QTest::newRow("unreadable file: the clip's 65 s") << "junk" << 65.0 << false << "10s";
    }
    void theEstimateCountsEachTrackByItsFile()
    {
        QFETCH(QString, audio);
        QFETCH(double, clipSeconds);
        QFETCH(bool, website);
        QFETCH(QString, text);
        if (audio == "eight")
            addAudio("Short Take", "mp3", eightSeconds);
        else
            write(QDir(root).filePath("Short Take.mp3"), QByteArray(3000, 'a'));
        auto stage = makeStage();
        stage->renderer = website ? VideoStage::Renderer::website : VideoStage::Renderer::fast;
        stage->onLog = [this](const QString& m, LogLevel l) {
            lines.append({ m, l });
            if (m.contains("to render"))
                stop.stop(); // only the estimate is wanted
        };
        const QList<SavedTrack> saved { { clip("local:Short Take", "Short Take", clipSeconds), "Short Take" } };
        QCOMPARE(stage->exec(saved, root), qint64(0));
        const QString expected = L10n::tf(Key::videosToRender, { 1, text }) + " "
            + L10n::t(website ? Key::videoKeepOnScreen : Key::videoMayMinimise);
        QVERIFY2(logged(LogLevel::info).contains(expected), qPrintable(logged(LogLevel::info).join('\n')));
    }

    void estimates_data()
    {
        QTest::addColumn<double>("total");
        QTest::addColumn<bool>("website");
        QTest::addColumn<QString>("text");
        QTest::newRow("fast, 40 × 180 s") << 7200.0 << false << "18m";
        QTest::newRow("website, 40 × 180 s") << 7200.0 << true << "2h 0m";
        QTest::newRow("fast, 65 s") << 65.0 << false << "10s";
        QTest::newRow("not a number counts nothing") << qQNaN() << false << "0s";
        QTest::newRow("negative counts nothing") << -50.0 << true << "0s";
    }

    void estimates()
    {
        QFETCH(double, total);
        QFETCH(bool, website);
        QFETCH(QString, text);
        QCOMPARE(PipelineRun::humanTime(VideoStage::estimate(total, website ? VideoStage::Renderer::website : VideoStage::Renderer::fast)), text);
    }

    // The disk or the folder refuses a video (here its sync, answered by a
    // failing device): the stage ends there, failed with the system's words,
    // and tells the run why; no other track is tried and nothing is left
    // behind. Any other write error fails the track alone.
    void aRefusingDiskEndsTheStage_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("refuses");
        QTest::newRow("no space") << ENOSPC << true;
        QTest::newRow("a quota") << EDQUOT << true;
        QTest::newRow("a read-only file system") << EROFS << true;
        QTest::newRow("no permission") << EACCES << true;
        QTest::newRow("not permitted") << EPERM << true;
        QTest::newRow("an I/O error") << EIO << true;
        QTest::newRow("a file too large: that track alone") << EFBIG << false;
    }

    void aRefusingDiskEndsTheStage()
    {
        QFETCH(int, error);
        QFETCH(bool, refuses);
        for (const char* s : { "A", "B", "C" })
            addAudio(s);
        // The first sync of a file in Videos/ fails.
        const QByteArray inVideos = QFile::encodeName(videos()) + "/";
        std::atomic<int> faults { 0 };
        DiskSync::setFault([&](DiskSync::Call call, int fd, unsigned) {
            char target[4096] = {};
            const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
            const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
            if (call != DiskSync::Call::file || n <= 0 || !QByteArray(target, int(n)).startsWith(inVideos))
                return 0;
            return faults.fetch_add(1) == 0 ? error : 0;
        });
        const auto unset = qScopeGuard([] { DiskSync::setFault({}); });
        auto stage = makeStage();
        QStringList failedTracks, refusals;
        stage->onTrackFailed = [&failedTracks](const SavedTrack& t) { failedTracks << t.base; };
        stage->onRefused = [&refusals](const QString& line) { refusals << line; };
        const QList<SavedTrack> saved { { clip("a", "A"), "A" }, { clip("b", "B"), "B" }, { clip("c", "C"), "C" } };
        const qint64 answer = stage->exec(saved, root);
        DiskSync::setFault({});

        const QString words = SystemError::describe(error);
        const QStringList errors = logged(LogLevel::error);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first(), L10n::tf(Key::videoFailed, { L10n::isolated("A"), "The video could not be written: " + words }));
        QCOMPARE(failedTracks, QStringList { "A" });
        QCOMPARE(filesChanged, 1);
        if (!refuses) {
            QCOMPARE(answer, qint64(1));
            QCOMPARE(last(), std::pair(State::done, QString("2 rendered, 1 failed")));
            QVERIFY(refusals.isEmpty());
            QCOMPARE(QDir(videos()).entryList(QDir::Files | QDir::Hidden), QStringList({ "B.mp4", "C.mp4" }));
            return;
        }
        QCOMPARE(answer, qint64(0));
        QCOMPARE(last(), std::pair(State::failed, "0 of 3 rendered — " + words));
        QCOMPARE(refusals, errors);
        QCOMPARE(faults.load(), 1);
        QVERIFY2(!progress.join('\n').contains("video 2 of 3"), qPrintable(progress.join('\n')));
        QCOMPARE(QDir(videos()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // A Videos folder that leads back to the run folder (a link to it, or
    // the folder bind-mounted on it) holds the tracks' own audio, which is
    // no video of theirs: the track's video is made and goes beside its
    // audio, which keeps its bytes and its inode.
    void aVideosFolderThatLeadsBackToTheTracks_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<double>("rate");
        QTest::newRow("Videos a link to the folder") << "link" << 44100.0;
        QTest::newRow("the folder bind-mounted on Videos") << "bind mount" << 96000.0;
    }
    void aVideosFolderThatLeadsBackToTheTracks()
    {
        QFETCH(QString, way);
        QFETCH(double, rate);
        const QString audio = QDir(root).filePath("Night Drive.wav");
        DrumTracks::Song song;
        song.seconds = 2;
        song.rate = rate;
        DrumTracks::writeStereo(audio, song);
        std::unique_ptr<BindMount> bound;
        if (way == "link") {
            QVERIFY(::symlink(".", QFile::encodeName(videos()).constData()) == 0);
        } else {
            bound = std::make_unique<BindMount>(root, videos());
            if (!bound->usable())
                QSKIP(qPrintable(bound->why()));
        }
        const QByteArray bytes = AudioCheck::readAll(audio);
        struct stat before;
        QVERIFY(::lstat(QFile::encodeName(audio).constData(), &before) == 0);

        auto stage = makeStage();
        QCOMPARE(stage->exec({ { clip("c1", "Night Drive", 2.0), "Night Drive" } }, root), qint64(1));
        QCOMPARE(last(), std::pair(State::done, QString("1 video(s)")));
        QVERIFY2(logged(LogLevel::error).isEmpty(), qPrintable(logged(LogLevel::error).join('\n')));
        QCOMPARE(probeVideo(QDir(root).filePath("Night Drive.mp4")), QString("1080x1920 h264 aac"));
        QCOMPARE(AudioCheck::readAll(audio), bytes);
        struct stat after;
        QVERIFY(::lstat(QFile::encodeName(audio).constData(), &after) == 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(QDir(root).entryList(QDir::Files | QDir::Hidden, QDir::Name), QStringList({ "Night Drive.mp4", "Night Drive.wav" }));
    }

    // A track whose audio is a link to its video's name (the user's song
    // kept in Videos/): the website renderer is not even asked, the track
    // fails with "it would replace …", and the song keeps its bytes and its
    // inode.
    void theWebsiteNeverReplacesATrack()
    {
        const QString song = videos() + "/Night Drive.mp4";
        QVERIFY(QDir().mkpath(videos()));
        DrumTracks::writeStereo(song, DrumTracks::Song { .seconds = 2 });
        QVERIFY(::symlink("Videos/Night Drive.mp4", QFile::encodeName(QDir(root).filePath("Night Drive.wav")).constData()) == 0);
        const QByteArray bytes = AudioCheck::readAll(song);
        struct stat before;
        QVERIFY(::lstat(QFile::encodeName(song).constData(), &before) == 0);

        auto stage = makeStage();
        stage->renderer = VideoStage::Renderer::website;
        int asked = 0;
        stage->website.canRender = [] { return true; };
        stage->website.render = [&asked](const VideoStage::WebJob& job, std::function<void(const VideoStage::WebOutcome&)> done) {
            ++asked;
            done({ QDir(job.into).filePath("Night Drive.mp4"), false, {} });
        };
        QStringList failedTracks;
        stage->onTrackFailed = [&failedTracks](const SavedTrack& t) { failedTracks << t.base; };
        QCOMPARE(stage->exec({ { clip("c1", "Night Drive", 2.0), "Night Drive" } }, root), qint64(0));
        QCOMPARE(asked, 0);
        QCOMPARE(last(), std::pair(State::failed, QString("0 rendered, 1 failed")));
        QCOMPARE(logged(LogLevel::error),
                 QStringList { L10n::tf(Key::videoFailed, { L10n::isolated("Night Drive"), "it would replace Night Drive.mp4" }) });
        QCOMPARE(failedTracks, QStringList { "Night Drive" });
        QCOMPARE(AudioCheck::readAll(song), bytes);
        struct stat after;
        QVERIFY(::lstat(QFile::encodeName(song).constData(), &after) == 0);
        QCOMPARE(after.st_ino, before.st_ino);
    }

    void theFolderCannotBeMade()
    {
        write(videos(), "a file where the folder belongs");
        auto stage = makeStage();
        QCOMPARE(stage->exec({ { clip("a", "A"), "A" } }, root), qint64(0));
        QCOMPARE(last().first, State::failed);
        QVERIFY2(last().second.contains("Videos"), qPrintable(last().second));
        QCOMPARE(AudioCheck::readAll(videos()), QByteArray("a file where the folder belongs"));
    }
};

VELORAN_TEST_MAIN(TestVideoStage)
#include "tst_videostage.moc"
