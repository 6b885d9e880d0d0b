// The pipeline run against the loopback fake: a whole run over six clips and
// a second run that fetches and renames nothing, a refused session, a partial
// listing, a stop in the middle of the downloads, the two disk sources, and
// the rename stage's rules (whole tracks, clashes, stems the files really
// have), and stages whose outputs would take the place of the run's own
// tracks.
#include "support/AsNobody.h"
#include "support/BindMount.h"
#include "support/DrumTracks.h"
#include "support/Leftovers.h"
#include "support/LongWav.h"
#include "support/TestMain.h"

#include "PipelineFixture.h"
#include "automation/PipelineRun.h"
#include "files/TrackNamer.h"
#include "mastering/Platforms.h"
#include "platform/DiskSync.h"
#include "platform/FileName.h"
#include "platform/L10n.h"
#include "platform/SafeWrite.h"
#include "platform/SystemError.h"
#include "service/Library.h"
#include "service/StemRecord.h"
#include "video/VideoEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <memory>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>

using L10n::Key;
using State = PipelineRun::State;
using Response = FakeService::Response;

namespace {

struct Lines {
    std::mutex lock;
    QList<std::pair<QString, LogLevel>> lines;
    void add(const QString& m, LogLevel l)
    {
        std::lock_guard g(lock);
        lines.append({ m, l });
    }
    bool has(const QString& m, LogLevel l)
    {
        std::lock_guard g(lock);
        return lines.contains({ m, l });
    }
    QStringList errors()
    {
        std::lock_guard g(lock);
        QStringList out;
        for (const auto& [m, l] : lines)
            if (l == LogLevel::error)
                out << m;
        return out;
    }
};

void write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A link at `at` leading to `target` as written (`ln -s target at`).
bool makeLink(const QString& target, const QString& at)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
}

} // namespace

class TestPipeline : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<QTemporaryDir> dir;
    QTemporaryDir scratch;
    QString save;
    Lines lines;
    QList<std::pair<QString, State>> reports;
    QStringList notes;
    std::optional<TrackRef> selection;
    std::optional<QString> naming; // the naming pattern; none: "clean"
    // The run under way, for the fake's handlers that stop it. They run on the
    // fake's thread, possibly late (a retried request answered after its run
    // is gone): the pointer is read and cleared under its lock.
    std::mutex currentLock;
    PipelineRun* current = nullptr;

    void follow(PipelineRun* run)
    {
        std::lock_guard hold(currentLock);
        current = run;
    }
    // Stops the run under way; answers whether there was one.
    bool stopCurrent()
    {
        std::lock_guard hold(currentLock);
        if (current)
            current->stop();
        return current != nullptr;
    }

    PipelineRun::Settings settings(PipelineRun::Source source = PipelineRun::Source::download)
    {
        PipelineRun::Settings s;
        s.source = source;
        s.config = PipelineConfig { {}, { Asset::audio, Asset::lyrics, Asset::lrc, Asset::artwork }, QUrl::fromLocalFile(save), "tok" };
        return s;
    }

    PipelineRun::Result run(const PipelineRun::Settings& s, const std::function<void(PipelineRun&)>& prepare = {})
    {
        lines.lines.clear();
        reports.clear();
        notes.clear();
        PipelineRun::Providers providers;
        providers.selection = [this] { return selection; };
        providers.naming = [this] { return naming; };
        providers.saveFolder = [this] { return QUrl::fromLocalFile(save); };
        PipelineRun r(*engine, s, providers);
        r.onLog = [this](const QString& m, LogLevel l) { lines.add(m, l); };
        r.onStage = [this](const QString& name, State state, const QString& note) {
            reports.append({ name, state });
            notes << name + ": " + note;
        };
        if (prepare)
            prepare(r);
        const PipelineRun::Result result = r.exec();
        follow(nullptr);
        return result;
    }

    // The log's lines that hold `text`, in order.
    QStringList linesWith(const QString& text)
    {
        std::lock_guard g(lines.lock);
        QStringList out;
        for (const auto& [m, l] : lines.lines)
            if (m.contains(text))
                out << m;
        return out;
    }

    QString note(const QString& stage) const
    {
        for (qsizetype i = notes.size() - 1; i >= 0; --i)
            if (notes[i].startsWith(stage + ": "))
                return notes[i].sliced(stage.size() + 2);
        return "<none>";
    }

private Q_SLOTS:
    void initTestCase()
    {
        fake = std::make_unique<FakeService>();
        fake->becomeTheService();
        QVERIFY(PipelineFixture::publish(*fake, scratch.path()));
        engine = std::make_unique<Engine>();
        engine->waitScale = 0.01;
        engine->pagePauseMs = 0;
        engine->onLog = [this](const QString& m, LogLevel l) { lines.add(m, l); };
    }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        save = dir->path() + "/My Album";
        fake->clearLog();
        selection.reset();
        naming.reset();
    }

    void wholeRunThenASecondOne()
    {
        const PipelineRun::Result first = run(settings());
        QCOMPARE(PipelineRun::tally(first.outcomes).line(), QString("Finished — 5 done, 1 switched off."));
        QCOMPARE(note(PipelineRun::readStage), QString("6 tracks"));
        QCOMPARE(note(PipelineRun::downloadStage), QString("6 tracks"));
        QCOMPARE(note(PipelineRun::videoStage), QString("turned off"));
        QCOMPARE(note(PipelineRun::tagStage), QString("6 file(s)"));
        QCOMPARE(note(PipelineRun::masterStage), QString("6 for ") + Master::platforms().front().name);
        QCOMPARE(first.savedIDs, QStringList({ "c1", "c2", "c3", "c4", "c5", "c6" }));
        QVERIFY2(lines.errors().isEmpty(), qPrintable(lines.errors().join("\n")));
        // Every stage's end can be read in the log afterwards, with its note.
        for (const QString& stage : PipelineRun::stageOrder())
            QVERIFY2(lines.has(stage + " — " + note(stage), LogLevel::info), qPrintable(stage));

        // Names, the track list byte for byte, the clip record following the rename.
        QStringList expected { "Tracklist.txt" };
        const QStringList stems = PipelineFixture::cleanStems();
        for (int i = 0; i < stems.size(); ++i) {
            const auto& t = PipelineFixture::tracks()[i];
            expected << stems[i] + ".mp3" << stems[i] + ".lrc" << stems[i] + "." + (t.art == "jpeg" ? QString("jpg") : t.art);
            if (!t.lyrics.isEmpty())
                expected << stems[i] + " lyrics.txt";
        }
        expected.sort();
        QCOMPARE(PipelineFixture::files(save), expected);
        QCOMPARE(AudioCheck::readAll(save + "/Tracklist.txt"), PipelineFixture::tracklist());
        QCOMPARE(StemRecord(save).stem("c2"), std::optional<QString>("Night Drive (2)"));
        QCOMPARE(first.renamedStems.value("002 - Night Drive"), QString("Night Drive (2)"));
        QCOMPARE(note(PipelineRun::renameStage), QString("23 file(s) renamed"));
        QVERIFY(lines.has(L10n::tf(Key::namingFormat, { L10n::isolated("clean") }), LogLevel::info));
        QCOMPARE(PipelineFixture::files(save + "/Mastered").size(), 6);
        QVERIFY(QFile::exists(save + "/Mastered/Night Drive (2).wav"));

        // A second run: the record knows every clip under its new name.
        fake->clearLog();
        const PipelineRun::Result second = run(settings());
        QCOMPARE(PipelineRun::tally(second.outcomes).line(), QString("Finished — 5 done, 1 switched off."));
        QCOMPARE(PipelineFixture::mediaRequests(*fake), 0);
        QCOMPARE(note(PipelineRun::renameStage), QString("0 file(s) renamed"));
        QCOMPARE(PipelineFixture::files(save), expected);
    }

    // The download stage reads the folder's record as the Downloader does:
    // a hand-edited stem that is no plain name of the folder is left out
    // with a warning, and its clip lands inside the folder under a fresh stem.
    void aHostileRecordNeverLeadsOutside()
    {
        QVERIFY(QDir().mkpath(save));
        const QString outside = dir->path() + "/outside";
        QVERIFY(QDir().mkpath(outside));
        write(save + "/" + StemRecord::fileName,
              QJsonDocument(QJsonObject { { "version", 1 },
                                          { "stems", QJsonObject { { "c2", "../escaped" }, { "c3", outside + "/x" }, { "c4", ".hidden" } } } })
                  .toJson());
        PipelineRun::Settings s = settings();
        s.rename = false;
        s.tags = false;
        s.master = false;
        s.video = false;
        const PipelineRun::Result r = run(s);
        QCOMPARE(note(PipelineRun::downloadStage), QString("6 tracks"));
        for (const QString& bad : { QString("../escaped"), outside + "/x", QString(".hidden") })
            QVERIFY2(lines.has("Left out of the folder's track record: \"" + bad + "\" " + FileName::describe(FileName::fault(bad)) + ".",
                               LogLevel::warning), qPrintable(bad));
        QCOMPARE(r.savedIDs.size(), 6);
        QVERIFY(QFile::exists(save + "/002 - Night Drive.mp3"));
        QVERIFY(QFile::exists(save + "/003 - Blue Hour lyrics.txt"));
        QVERIFY(QFile::exists(save + "/004 - Morning Glass.png"));
        QCOMPARE(StemRecord(save).stem("c2"), std::optional<QString>("002 - Night Drive"));
        QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList({ "My Album", "outside" }));
        QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        for (const QString& name : QDir(save).entryList(QDir::Files | QDir::Hidden))
            QVERIFY2(!name.startsWith('.') || name == StemRecord::fileName, qPrintable(name));
    }

    void refusedSession()
    {
        fake->script(FakeService::feedPath(), 1, { Response::withStatus(401) });
        const PipelineRun::Result r = run(settings());
        // Nobody pressed Stop: the run failed, and says why.
        QVERIFY(!r.stopped);
        QCOMPARE(PipelineRun::tally(r).line(),
                 "Failed — 0 done, 1 failed, 5 not reached. Read the library: " + note(PipelineRun::readStage));
        QCOMPARE(reports.last().first, PipelineRun::readStage);
        QCOMPARE(reports.last().second, State::failed);
        QVERIFY(lines.has(note(PipelineRun::readStage), LogLevel::error));
        QCOMPARE(PipelineFixture::mediaRequests(*fake), 0);
    }

    // The session is refused on a later page: the stage's note says so, in
    // the words of the log line, not that Suno stopped responding.
    void sessionRefusedOnALaterPage()
    {
        fake->script(FakeService::feedPath(), 2, { Response::withStatus(401) });
        const PipelineRun::Result r = run(settings());
        const QString rejected = L10n::tf(Key::feedSessionRejected, { "2", "401", "4" });
        QCOMPARE(note(PipelineRun::readStage), rejected);
        QVERIFY(lines.has(rejected, LogLevel::error));
        QVERIFY(lines.has(L10n::t(Key::runPartialLibrary), LogLevel::error));
        QCOMPARE(PipelineRun::tally(r).line(), "Failed — 0 done, 1 failed, 5 not reached. Read the library: " + rejected);
        QCOMPARE(PipelineFixture::mediaRequests(*fake), 0);
    }

    // A record that cannot be read at all: nothing is downloaded, or the
    // tracks on disk would come again under new numbers.
    void anUnreadableRecordDownloadsNothing()
    {
        QVERIFY(QDir().mkpath(save));
        const QString record = save + "/" + StemRecord::fileName;
        QCOMPARE(::mkfifo(QFile::encodeName(record).constData(), 0600), 0);
        const PipelineRun::Result r = run(settings());
        QCOMPARE(note(PipelineRun::downloadStage), QString("the folder's track record cannot be read"));
        QVERIFY(lines.has(QString("Can't read the folder's track record \"%1\": not a regular file. Nothing is "
                                  "downloaded while it cannot be read, or tracks already here would be fetched again "
                                  "under new numbers.").arg(record),
                          LogLevel::error));
        QCOMPARE(PipelineRun::tally(r).line(), "Failed — 1 done, 1 failed, 4 not reached. Download assets: "
                                                   + note(PipelineRun::downloadStage));
        QCOMPARE(PipelineFixture::mediaRequests(*fake), 0);
    }

    void partialListingDownloadsNothing()
    {
        QList<Response> failures;
        for (int i = 0; i < engine->maxPageAttempts; ++i) // every attempt at page 2, and no more
            failures << Response::withStatus(500);
        fake->script(FakeService::feedPath(), 2, failures);
        const PipelineRun::Result r = run(settings());
        QCOMPARE(note(PipelineRun::readStage), QString("only 4 tracks read before Suno stopped responding"));
        QVERIFY(lines.has(L10n::t(Key::runPartialLibrary), LogLevel::error));
        QCOMPARE(PipelineRun::tally(r).line(), QString("Failed — 0 done, 1 failed, 5 not reached. "
                                                       "Read the library: only 4 tracks read before Suno stopped responding"));
        QCOMPARE(PipelineFixture::mediaRequests(*fake), 0);
        QVERIFY(!QFileInfo::exists(save + "/Tracklist.txt"));
    }

    void stopInTheMiddleOfTheDownloads()
    {
        // The third clip's audio is cut off by Stop while it transfers. (The
        // fake keeps every handler: once the run is over this one passes.)
        fake->route("/media/c3.mp3", [this](const FakeService::Request&) -> std::optional<Response> {
            if (!stopCurrent())
                return std::nullopt;
            Response slow = Response::withStatus(200, QByteArray(400000, 'x'));
            slow.chunkDelayMs = 200;
            return slow;
        });
        const PipelineRun::Result r = run(settings(), [this](PipelineRun& run) { follow(&run); });
        QCOMPARE(note(PipelineRun::downloadStage), QString("stopped after 2 of 6"));
        QCOMPARE(r.savedIDs, QStringList({ "c1", "c2" })); // the stopped track is not saved
        QVERIFY(!r.outcomes.contains(PipelineRun::renameStage));
        QVERIFY(r.stopped);
        QCOMPARE(PipelineRun::tally(r).line(), QString("Stopped — 1 done, 1 failed, 4 not reached."));
        QVERIFY(!QFileInfo::exists(save + "/003 - Blue Hour.mp3"));
        QCOMPARE(fake->count("/media/c4.mp3"), 0);
    }

    // A stop during a stage: the stage that it cut short says so, no later
    // stage starts, and the run's line reads "Stopped".
    void stopCutsAStageShort_data()
    {
        QTest::addColumn<QString>("stopAt"); // a stage's start, or "mastered one": the first master's report
        QTest::addColumn<QString>("cutShort");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("masters");
        QTest::newRow("renaming") << PipelineRun::renameStage << QString() << QString()
                                  << "Stopped — 3 done, 3 not reached." << 0;
        QTest::newRow("tagging") << PipelineRun::tagStage << PipelineRun::tagStage << "stopped after 0 of 6"
                                 << "Stopped — 3 done, 1 failed, 2 not reached." << 0;
        QTest::newRow("mastering") << "mastered one" << PipelineRun::masterStage << "stopped after 1 of 6"
                                   << "Stopped — 4 done, 1 failed, 1 not reached." << 1;
    }

    void stopCutsAStageShort()
    {
        QFETCH(QString, stopAt);
        QFETCH(QString, cutShort);
        QFETCH(QString, note);
        QFETCH(QString, line);
        QFETCH(int, masters);
        const PipelineRun::Result r = run(settings(), [stopAt](PipelineRun& run) {
            auto stage = run.onStage;
            run.onStage = [&run, stage, stopAt](const QString& name, State state, const QString& text) {
                stage(name, state, text);
                if (name == stopAt && state == State::running)
                    run.stop();
            };
            auto log = run.onLog;
            run.onLog = [&run, log, stopAt](const QString& text, LogLevel level) {
                log(text, level);
                if (stopAt == "mastered one" && text.contains(" LUFS, "))
                    run.stop();
            };
        });
        QVERIFY(r.stopped);
        QCOMPARE(PipelineRun::tally(r).line(), line);
        if (!cutShort.isEmpty()) {
            QCOMPARE(r.outcomes.value(cutShort), State::failed);
            QCOMPARE(this->note(cutShort), note);
        }
        // Nothing after the stop was started.
        const qsizetype last = PipelineRun::stageOrder().indexOf(cutShort.isEmpty() ? stopAt : cutShort);
        for (qsizetype i = last + 1; i < PipelineRun::stageOrder().size(); ++i)
            QVERIFY2(!r.outcomes.contains(PipelineRun::stageOrder()[i]), qPrintable(PipelineRun::stageOrder()[i]));
        QCOMPARE(PipelineFixture::files(save + "/Mastered").size(), masters);
    }

    void stopWhileReadingSaysStopped()
    {
        // Stop lands while the second page is on its way.
        fake->route(FakeService::feedPath(), [this](const FakeService::Request& request) -> std::optional<Response> {
            if (request.page() != 2 || !stopCurrent())
                return std::nullopt;
            Response slow = Response::withStatus(200, "{\"clips\": []}");
            slow.delayMs = 120000;
            return slow;
        });
        const PipelineRun::Result r = run(settings(), [this](PipelineRun& run) { follow(&run); });
        QVERIFY(r.stopped);
        QCOMPARE(note(PipelineRun::readStage), L10n::tf(Key::readStopped, { "4" }));
        QCOMPARE(PipelineRun::tally(r).line(), QString("Stopped — 0 done, 1 failed, 5 not reached."));
        // Neither a retry nor the service is blamed for a stop.
        QVERIFY(!lines.has(L10n::t(Key::runPartialLibrary), LogLevel::error));
        std::lock_guard hold(lines.lock);
        for (const auto& [text, level] : lines.lines) {
            QVERIFY2(!text.contains("retrying") && !text.contains("cancelled") && !text.contains("stopped responding"),
                     qPrintable(text));
        }
    }

    // A disk that fills up (here: a file-size limit) with nobody pressing
    // Stop: the run failed, and its line says why in the system's words.
    void fullDiskSaysWhy()
    {
        QDir().mkpath(save);
        const QByteArray mp3 = AudioCheck::readAll(scratch.path() + "/tone1.mp3");
        QVERIFY(mp3.size() > 20000);
        write(save + "/Alpha.mp3", mp3);
        write(save + "/Beta.mp3", mp3);
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.rename = false;

        struct rlimit before;
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &before) == 0);
        struct rlimit small = before;
        small.rlim_cur = 16384;
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0)
            QSKIP("the file-size limit cannot be set here");
        const auto previous = ::signal(SIGXFSZ, SIG_IGN);
        const PipelineRun::Result r = run(s);
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, previous);

        const QString tooLarge = QString::fromLocal8Bit(std::strerror(EFBIG));
        QVERIFY(!r.stopped);
        QCOMPARE(r.outcomes.value(PipelineRun::tagStage), State::failed);
        QCOMPARE(r.outcomes.value(PipelineRun::masterStage), State::failed);
        // The file once, then the system's own text.
        QVERIFY(lines.has(L10n::tf(Key::taggingFailed, { L10n::isolated("Alpha.mp3"), tooLarge }), LogLevel::error));
        QVERIFY(lines.has(L10n::tf(Key::taggingFailed, { L10n::isolated("Beta.mp3"), tooLarge }), LogLevel::error));
        const QString line = PipelineRun::tally(r).line();
        QCOMPARE(line, "Failed — 0 done, 4 switched off, 2 failed; 2 tracks failed. Write tags: "
                     + L10n::tf(Key::taggingFailed, { L10n::isolated("Alpha.mp3"), tooLarge }));
        // The files are as they were.
        QCOMPARE(AudioCheck::readAll(save + "/Alpha.mp3"), mp3);
    }

    // The disk or the folder refuses a stage's writes: the stage ends there
    // (the next tracks would fail the same way), fails with the system's
    // words, no later stage starts, and the run has failed — it does not
    // read "Finished". A master written before the disk filled stays.
    void aRefusingDiskEndsTheRun_data()
    {
        QTest::addColumn<bool>("tags"); // the refusing stage: "Write tags" in the folder, else "Master audio" in Mastered/
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("note"); // "%1": the system's words
        QTest::newRow("tags, read-only folder") << true << int(PipelineFixture::RefusingFolder::readOnlyFolder) << "0 of 3 tagged — %1";
        QTest::newRow("tags, read-only file system") << true << int(PipelineFixture::RefusingFolder::readOnlyFileSystem) << "0 of 3 tagged — %1";
        QTest::newRow("tags, full disk") << true << int(PipelineFixture::RefusingFolder::fullDisk) << "0 of 3 tagged — %1";
        QTest::newRow("master, read-only folder") << false << int(PipelineFixture::RefusingFolder::readOnlyFolder)
                                                  << "Can't write into the folder “<Mastered>”: %1";
        QTest::newRow("master, read-only file system") << false << int(PipelineFixture::RefusingFolder::readOnlyFileSystem)
                                                       << "Can't write into the folder “<Mastered>”: %1";
        QTest::newRow("master, the disk fills after one") << false << int(PipelineFixture::RefusingFolder::fullDisk) << "1 of 3 mastered — %1";
    }

    void aRefusingDiskEndsTheRun()
    {
        QFETCH(bool, tags);
        QFETCH(int, kind);
        QFETCH(QString, note);
        // Open to "nobody" on the way in.
        QVERIFY(::chmod(QFile::encodeName(dir->path()).constData(), 0755) == 0);
        QVERIFY(QDir().mkpath(save));
        const QString mastered = save + "/Mastered";
        PipelineFixture::RefusingFolder refusing(PipelineFixture::RefusingFolder::Kind(kind), tags ? save : mastered);
        if (!refusing.usable())
            QSKIP("mounting a small file system needs root");
        const QStringList names { "Alpha", "Beta", "Gamma" };
        QList<QByteArray> audio;
        for (int i = 0; i < names.size(); ++i) {
            audio << AudioCheck::readAll(scratch.path() + QString("/tone%1.mp3").arg(i));
            QVERIFY(audio.last().size() > 20000);
            write(save + "/" + names[i] + ".mp3", audio.last());
        }
        QVERIFY(refusing.refuse(tags));

        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.rename = s.video = false;
        s.tags = tags;
        PipelineRun::Result r;
        {
            AsNobody nobody; // only the folder's own rights refuse the writes
            r = run(s);
        }
        const QString reason = QString::fromLocal8Bit(std::strerror(refusing.error()));
        const QString stage = tags ? PipelineRun::tagStage : PipelineRun::masterStage;
        QVERIFY(!r.stopped);
        QCOMPARE(r.outcomes.value(stage), State::failed);
        QVERIFY2(this->note(stage) == QString(note).replace("<Mastered>", mastered).arg(reason), qPrintable(this->note(stage) + "\n" + lines.errors().join("\n")));
        // No later stage started.
        for (qsizetype i = PipelineRun::stageOrder().indexOf(stage) + 1; i < PipelineRun::stageOrder().size(); ++i)
            QVERIFY2(!r.outcomes.contains(PipelineRun::stageOrder()[i]), qPrintable(PipelineRun::stageOrder()[i]));
        // Failed, with the refused write as the reason; logged as it happened.
        const QString line = PipelineRun::tally(r).line();
        // The track whose write was refused failed; the others were not tried.
        const QString counts = (tags ? "0 done, 3 switched off, 1 failed, 2 not reached" : "0 done, 4 switched off, 1 failed, 1 not reached")
            + QString(refusing.kind == PipelineFixture::RefusingFolder::fullDisk || tags ? "; 1 track failed" : "");
        QVERIFY2(line.startsWith("Failed — " + counts + ". " + stage + ": "), qPrintable(line));
        const QString why = line.sliced(QString("Failed — " + counts + ". " + stage + ": ").size());
        QVERIFY2(why.endsWith(reason) || why.endsWith(reason + "."), qPrintable(why));
        QVERIFY2(lines.has(why, LogLevel::error), qPrintable(lines.errors().join("\n")));
        // One refused track is enough: the stage tried no other.
        QCOMPARE(lines.errors().size(), 2); // the refused write, the stage's end

        // The sources are as they were; nothing half-written stays.
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(AudioCheck::readAll(save + "/" + names[i] + ".mp3"), audio[i]);
        const QStringList left = QDir(tags ? save : mastered).entryList(QDir::Files | QDir::Hidden);
        if (tags) {
            QCOMPARE(left.filter(QRegularExpression("^\\.veloran-")), QStringList());
        } else if (refusing.kind == PipelineFixture::RefusingFolder::fullDisk) {
            QCOMPARE(left, QStringList { "Alpha.wav" });
            const QJsonObject probed = AudioCheck::probe(mastered + "/Alpha.wav");
            QCOMPARE(probed.value("stream").toObject().value("codec_name").toString(), QString("pcm_s24le"));
        } else {
            QCOMPARE(left, QStringList());
        }
    }

    void thisFolder()
    {
        QDir().mkpath(save);
        const QByteArray mp3 = AudioCheck::readAll(scratch.path() + "/tone1.mp3");
        write(save + "/01. night drive.mp3", mp3);
        write(save + "/01. night drive lyrics.txt", "Title: Night Drive\nTags: synthwave\n\nheadlights on\n");
        write(save + "/02. Morning.mp3", mp3);
        write(save + "/notes.txt", "not a track");
        const QList<SavedTrack> tracks = PipelineRun::tracksOnDisk(save, PipelineRun::Source::folder, std::nullopt);
        QCOMPARE(tracks.size(), 2);
        QCOMPARE(tracks[0].clip.title, QString("Night Drive")); // the sidecar's title
        QCOMPARE(tracks[0].clip.tags, QString("synthwave"));
        QCOMPARE(tracks[0].clip.id, QString("local:01. night drive"));
        QCOMPARE(tracks[1].clip.title, QString("Morning")); // the stem without its number

        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.master = false;
        const PipelineRun::Result r = run(s);
        QCOMPARE(PipelineRun::tally(r.outcomes).line(), QString("Finished — 2 done, 4 switched off."));
        QCOMPARE(note(PipelineRun::downloadStage), QString("2 already here"));
        QVERIFY(QFile::exists(save + "/Night Drive.mp3"));
        QVERIFY(QFile::exists(save + "/Night Drive lyrics.txt"));
        QVERIFY(QFile::exists(save + "/Morning.mp3"));
        if (PipelineFixture::hasMutagen()) {
            const QJsonObject tag = PipelineFixture::mutagen(save + "/Night Drive.mp3");
            QCOMPARE(tag.value("TIT2").toString(), QString("Night Drive"));
            QCOMPARE(tag.value("TALB").toString(), QString("My Album"));
            QCOMPARE(tag.value("TCON").toString(), QString("synthwave"));
            QCOMPARE(tag.value("TRCK").toString(), QString("1/2"));
        }
        QCOMPARE(PipelineFixture::mediaRequests(*fake), 0);
    }

    // "This folder" over tracks of every kind the folder listing takes as
    // tracks: the master and video stages find each one's audio (FLAC,
    // Vorbis and Opus in Ogg, raw AAC) and none is counted failed.
    void thisFolderOfEveryAudioKind()
    {
        QDir().mkpath(save);
        struct Made { QString name; QStringList codec; };
        const QList<Made> made {
            { "Alpha.flac", { "-ac", "2", "-c:a", "flac" } },
            { "Beta.ogg", { "-ac", "2", "-c:a", "libvorbis" } },
            { "Gamma.ogg", { "-ac", "2", "-c:a", "libopus" } },
            { "Delta.aac", { "-ac", "2", "-c:a", "aac" } },
        };
        for (int i = 0; i < made.size(); ++i)
            QVERIFY2(AudioCheck::make(save + "/" + made[i].name,
                                      QString("sine=frequency=%1:sample_rate=48000").arg(220 + 110 * i), made[i].codec, 3.0),
                     qPrintable(made[i].name));
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.rename = s.tags = false;
        VideoEngine renderer;
        const PipelineRun::Result r = run(s, [&](PipelineRun& pipeline) { pipeline.videoEngine = &renderer; });
        QVERIFY2(lines.errors().isEmpty(), qPrintable(lines.errors().join("\n")));
        QCOMPARE(PipelineRun::tally(r).line(), QString("Finished — 2 done, 4 switched off."));
        QCOMPARE(r.failedTracks, QStringList());
        QCOMPARE(note(PipelineRun::downloadStage), QString("4 already here"));
        QCOMPARE(note(PipelineRun::masterStage), "4 for " + Master::platforms().front().name);
        QCOMPARE(note(PipelineRun::videoStage), QString("4 video(s)"));
        // Each master and each video holds the whole track, by ffprobe.
        for (const Made& m : made) {
            const QString stem = QFileInfo(m.name).completeBaseName();
            for (const QString& out : { save + "/Mastered/" + stem + ".wav", save + "/Videos/" + stem + ".mp4" }) {
                const QJsonObject probed = AudioCheck::probe(out);
                const double seconds = probed.value("format").toObject().value("duration").toString().toDouble();
                QVERIFY2(std::abs(seconds - 3.0) < 0.15, qPrintable(out + ": " + QString::number(seconds)));
            }
        }
    }

    // A track's audio is found whatever kind it is; where it has two, the
    // kind a download gives (mp3, wav, m4a) is taken before the others,
    // in whichever order the folder lists them.
    void audioOfEveryKindIsFound()
    {
        QDir().mkpath(save);
        for (const char* name : { "Song.flac", "Song.mp3", "Song.ogg", "Solo.ogg", "Solo.jpg", "Raw.aac", "Take.FLAC",
                                  "Take.wav", "Notes.txt" })
            write(save + "/" + name, "x");
        const PipelineRun::Listing listing(save);
        QCOMPARE(listing.findAudio("Song"), std::optional<QString>(save + "/Song.mp3"));
        QCOMPARE(listing.findAudio("Solo"), std::optional<QString>(save + "/Solo.ogg"));
        QCOMPARE(listing.findAudio("Raw"), std::optional<QString>(save + "/Raw.aac"));
        QCOMPARE(listing.findAudio("Take"), std::optional<QString>(save + "/Take.wav"));
        QCOMPARE(listing.findAudio("Notes"), std::nullopt);
        const PipelineRun::Listing::Found solo = listing.findTrack("Solo");
        QCOMPARE(solo.audio, std::optional<QString>(save + "/Solo.ogg"));
        QCOMPARE(solo.artwork, std::optional<QString>(save + "/Solo.jpg"));
        // The kinds are those the folder listing takes as tracks.
        QCOMPARE(PipelineRun::audioExtensions(), Library::AssetInfo::extensions(Library::Asset::audio));
    }

    // A run over the whole folder keeps the order its list records, appends
    // a track the list does not have, and drops the line of one that is gone;
    // the tags number the tracks by that list.
    void thisFolderKeepsTheListOrder_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::newRow("Clean") << "clean";
        QTest::newRow("01 - Title") << "numbered";
    }
    void thisFolderKeepsTheListOrder()
    {
        QFETCH(QString, pattern);
        naming = pattern;
        QDir().mkpath(save);
        const QByteArray mp3 = AudioCheck::readAll(scratch.path() + "/tone1.mp3");
        for (const char* stem : { "Amber", "Blue Hour", "Harbor Lights", "Night Drive" })
            write(save + "/" + QString(stem) + ".mp3", mp3);
        write(save + "/Tracklist.txt", "01. Night Drive\n02. Harbor Lights\n03. Gone Song\n04. Blue Hour");
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.master = false;
        run(s);
        QVERIFY2(lines.errors().isEmpty(), qPrintable(lines.errors().join("\n")));
        const QStringList order { "Night Drive", "Harbor Lights", "Blue Hour", "Amber" };
        QStringList stems;
        QStringList listed;
        for (int i = 0; i < order.size(); ++i) {
            stems << (pattern == "numbered" ? QString("%1 - ").arg(i + 1, 2, 10, QChar('0')) + order[i] : order[i]);
            listed << QString("%1. ").arg(i + 1, 2, 10, QChar('0')) + stems[i];
        }
        QCOMPARE(AudioCheck::readAll(save + "/Tracklist.txt"), listed.join("\n").toUtf8());
        QStringList expectedFiles { "Tracklist.txt" };
        for (const QString& stem : stems)
            expectedFiles << stem + ".mp3";
        expectedFiles.sort();
        QCOMPARE(PipelineFixture::files(save), expectedFiles);
        if (PipelineFixture::hasMutagen()) {
            for (int i = 0; i < stems.size(); ++i)
                QCOMPARE(PipelineFixture::mutagen(save + "/" + stems[i] + ".mp3").value("TRCK").toString(),
                         QString("%1/4").arg(i + 1));
        }
    }

    // A track whose name is not valid UTF-8 is no track of the run (no path
    // could name it): the others are renamed and tagged without a fault, and
    // the log says what was left out, each name as far as it can be read,
    // as the files pane does.
    void thisFolderLeavesNamesThatAreNotUtf8Alone_data()
    {
        QTest::addColumn<QList<QByteArray>>("more"); // further names left out, besides "01 - Take \xE9.mp3"
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QStringList>("named"); // the readable part of each, in order
        QTest::newRow("one") << QList<QByteArray>() << "1 item left out: its name is not valid UTF-8"
                             << QStringList { "01 - Take \\xE9.mp3" };
        QTest::newRow("three, a sidecar among them")
            << QList<QByteArray> { "03 - Caf\xE9 \xFF\xFE.mp3", "03 - Caf\xE9 \xFF\xFE lyrics.txt" }
            << "3 items left out: their names are not valid UTF-8"
            << QStringList { "01 - Take \\xE9.mp3", "03 - Caf\\xE9 \\xFF\\xFE lyrics.txt", "03 - Caf\\xE9 \\xFF\\xFE.mp3" };
    }
    void thisFolderLeavesNamesThatAreNotUtf8Alone()
    {
        QFETCH(QList<QByteArray>, more);
        QFETCH(QString, summary);
        QFETCH(QStringList, named);
        QDir().mkpath(save);
        const QByteArray mp3 = AudioCheck::readAll(scratch.path() + "/tone1.mp3");
        write(save + "/02 - Good.mp3", mp3);
        const QByteArray bad = QFile::encodeName(save) + "/01 - Take \xE9.mp3";
        const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, mp3.constData(), size_t(mp3.size())), ssize_t(mp3.size()));
        ::close(fd);
        for (const QByteArray& name : more) {
            const int other = ::open((QFile::encodeName(save) + "/" + name).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            QVERIFY(other >= 0);
            ::close(other);
        }
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.master = false;
        const PipelineRun::Result r = run(s);
        QVERIFY2(lines.errors().isEmpty(), qPrintable(lines.errors().join("\n")));
        // How many, then each name, in the order the files pane lists them.
        QStringList warned;
        for (const auto& [line, level] : lines.lines)
            if (level == LogLevel::warning)
                warned << line;
        QStringList expected { summary };
        for (const QString& name : named)
            expected << L10n::isolated(name) + ": the name is not valid UTF-8";
        QCOMPARE(warned, expected);
        QCOMPARE(r.why, QString());
        QCOMPARE(note(PipelineRun::tagStage), QString("1 file(s)"));
        QVERIFY(QFile::exists(save + "/Good.mp3"));
        QVERIFY(!QFile::exists(save + "/02 - Good.mp3"));
        QCOMPARE(AudioCheck::readAll(save + "/Tracklist.txt"), QByteArray("01. Good"));
        QCOMPARE(AudioCheck::readAll(QFile::decodeName(bad)).size(), 0); // not readable through a QString path
        struct stat info;
        QCOMPARE(::stat(bad.constData(), &info), 0);
        QCOMPARE(qint64(info.st_size), qint64(mp3.size())); // untouched
    }

    // The tag stage syncs the save folder once for all its files, before it
    // reports its end; a folder sync that fails fails the stage as a refused
    // disk does, with the system's words, and the tracks stay tagged.
    void tagStageSyncsTheFolderOnceBeforeItsReport_data()
    {
        QTest::addColumn<bool>("failing");
        QTest::newRow("synced") << false;
        QTest::newRow("the folder's sync fails") << true;
    }
    void tagStageSyncsTheFolderOnceBeforeItsReport()
    {
        QFETCH(bool, failing);
        QVERIFY(QDir().mkpath(save));
        const QStringList names { "Alpha", "Beta", "Gamma", "Delta" };
        for (int i = 0; i < names.size(); ++i)
            write(save + "/" + names[i] + ".mp3", AudioCheck::readAll(scratch.path() + QString("/tone%1.mp3").arg(i % 3)));
        struct stat folder{};
        QCOMPARE(::stat(QFile::encodeName(save).constData(), &folder), 0);
        std::mutex lock;
        QStringList events; // the save folder's syncs and the tag stage's end, in order
        DiskSync::setFault([&](DiskSync::Call call, int fd, unsigned) {
            struct stat st{};
            if (call != DiskSync::Call::folder || ::fstat(fd, &st) != 0 || st.st_dev != folder.st_dev
                || st.st_ino != folder.st_ino)
                return 0;
            std::lock_guard hold(lock);
            events << "folder synced";
            return failing ? EIO : 0;
        });
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.rename = s.master = s.video = false;
        const PipelineRun::Result r = run(s, [&](PipelineRun& pipeline) {
            pipeline.onStage = [&, reported = pipeline.onStage](const QString& name, State state, const QString& text) {
                if (name == PipelineRun::tagStage && (state == State::done || state == State::failed)) {
                    std::lock_guard hold(lock);
                    events << "tag stage ended";
                }
                reported(name, state, text);
            };
        });
        DiskSync::setFault({});
        QCOMPARE(events, QStringList({ "folder synced", "tag stage ended" }));
        for (const QString& name : names) // tagged either way
            QCOMPARE(AudioCheck::readAll(save + "/" + name + ".mp3").left(4), QByteArray("ID3\x04", 4));
        if (!failing) {
            QCOMPARE(r.outcomes.value(PipelineRun::tagStage), State::done);
            QCOMPARE(note(PipelineRun::tagStage), QString("4 file(s)"));
            QVERIFY2(lines.errors().isEmpty(), qPrintable(lines.errors().join("\n")));
            return;
        }
        const QString reason = SystemError::describe(EIO);
        QCOMPARE(r.outcomes.value(PipelineRun::tagStage), State::failed);
        QCOMPARE(note(PipelineRun::tagStage), "4 of 4 tagged — " + reason);
        const QString line = L10n::tf(Key::taggingFailed, { L10n::isolated(QFileInfo(save).fileName()), reason });
        QVERIFY2(lines.has(line, LogLevel::error), qPrintable(lines.errors().join("\n")));
        QVERIFY2(PipelineRun::tally(r).line().startsWith("Failed — "), qPrintable(PipelineRun::tally(r).line()));
    }

    void wavOnlyFolderTagsNothing()
    {
        QDir().mkpath(save);
        QVERIFY(AudioCheck::make(save + "/Quiet.wav", "sine=frequency=300", { "-c:a", "pcm_s16le" }, 0.5));
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.rename = false;
        s.master = false;
        run(s);
        QCOMPARE(note(PipelineRun::tagStage), QString("0 file(s)"));
        QVERIFY(lines.errors().isEmpty());
    }

    void emptySources_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<bool>("withFiles");
        QTest::addColumn<QString>("note");
        QTest::newRow("empty folder") << 1 << false << "no tracks in My Album";
        QTest::newRow("nothing selected") << 2 << true << "no track is selected in Files";
    }

    void emptySources()
    {
        QFETCH(int, source);
        QFETCH(bool, withFiles);
        QFETCH(QString, note);
        QDir().mkpath(save);
        if (withFiles)
            write(save + "/Song.mp3", AudioCheck::readAll(scratch.path() + "/tone0.mp3"));
        const PipelineRun::Result r = run(settings(*PipelineRun::sourceFromRawValue(source)));
        QCOMPARE(this->note(PipelineRun::readStage), QString("using files already here"));
        QCOMPARE(this->note(PipelineRun::downloadStage), note);
        QCOMPARE(PipelineRun::tally(r.outcomes).summary(), QString("0 done, 1 switched off, 1 failed, 4 not reached"));
    }

    // The save folder is made as a run starts (the checklist before it only
    // looks), whatever the run then finds there.
    void aRunMakesTheSaveFolderAsItStarts_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<QString>("note");
        QTest::newRow("this folder") << 1 << "no tracks in My Album";
        QTest::newRow("the selected track") << 2 << "no track is selected in Files";
    }

    void aRunMakesTheSaveFolderAsItStarts()
    {
        QFETCH(int, source);
        QFETCH(QString, note);
        QVERIFY(!QFileInfo::exists(save));
        run(settings(*PipelineRun::sourceFromRawValue(source)));
        QVERIFY(QFileInfo(save).isDir());
        QCOMPARE(this->note(PipelineRun::downloadStage), note);
    }

    void selectedTrack()
    {
        QDir().mkpath(save);
        write(save + "/001 - One.mp3", AudioCheck::readAll(scratch.path() + "/tone0.mp3"));
        write(save + "/002 - Two.mp3", AudioCheck::readAll(scratch.path() + "/tone1.mp3"));
        selection = TrackRef { "002 - Two", QUrl::fromLocalFile(save + "/002 - Two.mp3"), {}, {} };
        PipelineRun::Settings s = settings(PipelineRun::Source::selection);
        s.master = false;
        run(s);
        QCOMPARE(note(PipelineRun::downloadStage), QString("1 already here"));
        QVERIFY(QFile::exists(save + "/Two.mp3"));
        QVERIFY(QFile::exists(save + "/001 - One.mp3"));
    }

    void belongs_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("belongs");
        QTest::newRow("audio") << "007 - Night.mp3" << true;
        QTest::newRow("lyrics") << "007 - Night lyrics.txt" << true;
        QTest::newRow("lyrics text") << "007 - Night lyrics.text" << true;
        QTest::newRow("bare stem") << "007 - Night" << true;
        QTest::newRow("partial download") << "007 - Night.mp3.part" << false;
        QTest::newRow("platform copy") << "007 - Night (Spotify).wav" << false;
        QTest::newRow("copy by the file manager") << "007 - Night 2.mp3" << false;
        QTest::newRow("other case") << "007 - night.mp3" << false;
    }

    void belongs()
    {
        QFETCH(QString, file);
        QFETCH(bool, belongs);
        QCOMPARE(PipelineRun::belongsTo(file, "007 - Night"), belongs);
    }

    void newStems_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("stems");
        QTest::newRow("letter case") << QStringList { "Blue Hour", "blue hour", "Blue Hour" }
                                     << QStringList { "Blue Hour", "blue hour (2)", "Blue Hour (3)" };
        QTest::newRow("nothing left") << QStringList { "A", "...", "/" } << QStringList { "A", "Track 2", "_" };
        QTest::newRow("slash") << QStringList { "Night/Day" } << QStringList { "Night_Day" };
    }

    void newStems()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, stems);
        QCOMPARE(PipelineRun::newStems(names), stems);
    }

    void renameClashKeepsTheWholeTrack()
    {
        // "b"'s lyrics would land on a file of an earlier run: none of its
        // files move, its recorded stem stays the one its files have, and the
        // tag stage still finds it.
        QDir().mkpath(save);
        const QByteArray mp3 = AudioCheck::readAll(scratch.path() + "/tone2.mp3");
        write(save + "/001 - a.mp3", mp3);
        write(save + "/001 - a lyrics.txt", "Title: Alpha\nTags: x\n\nla la\n");
        write(save + "/002 - b.mp3", mp3);
        write(save + "/002 - b.mp3.part", "partial");
        write(save + "/002 - b (Spotify).wav", "other");
        write(save + "/002 - b lyrics.txt", "Title: Beta\nTags: y\n\nba ba\n");
        write(save + "/Beta lyrics.txt", "someone else's");
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.master = false;
        const PipelineRun::Result r = run(s);
        QCOMPARE(r.renamedStems.value("001 - a"), QString("Alpha"));
        QCOMPARE(r.renamedStems.value("002 - b"), QString("002 - b"));
        QVERIFY(QFile::exists(save + "/Alpha.mp3"));
        QVERIFY(QFile::exists(save + "/002 - b.mp3"));
        QVERIFY(!QFile::exists(save + "/Beta.mp3"));
        QCOMPARE(AudioCheck::readAll(save + "/Beta lyrics.txt"), QByteArray("someone else's"));
        QVERIFY(QFile::exists(save + "/002 - b.mp3.part"));
        QVERIFY(QFile::exists(save + "/002 - b (Spotify).wav"));
        QVERIFY(lines.has(L10n::tf(Key::renameTargetExists, { L10n::isolated("002 - b lyrics.txt"), L10n::isolated("Beta lyrics.txt") }), LogLevel::error));
        QCOMPARE(note(PipelineRun::renameStage), QString("2 file(s) renamed"));
        QCOMPARE(note(PipelineRun::tagStage), QString("2 file(s)"));
        QCOMPARE(AudioCheck::readAll(save + "/Tracklist.txt"), QByteArray("01. Alpha\n02. Beta"));
    }

    // "Mastered" or "Videos" that leads back to the save folder (a link, as
    // a user may make one) holds no copies of its own: the tracks' files are
    // renamed once, by their own names, and nothing fails.
    void aFolderLinkedBackRenamesAsEver_data()
    {
        QTest::addColumn<QStringList>("links");
        QTest::newRow("Mastered") << QStringList{"Mastered"};
        QTest::newRow("Videos") << QStringList{"Videos"};
        QTest::newRow("both") << QStringList{"Mastered", "Videos"};
    }
    void aFolderLinkedBackRenamesAsEver()
    {
        QFETCH(QStringList, links);
        QDir().mkpath(save);
        const QByteArray mp3 = AudioCheck::readAll(scratch.path() + "/tone2.mp3");
        write(save + "/001 - a.mp3", mp3);
        write(save + "/001 - a lyrics.txt", "Title: Night Drive\nTags: x\n\nla la\n");
        write(save + "/001 - a.lrc", "[ti:Night Drive]\n");
        write(save + "/002 - b.mp3", mp3);
        write(save + "/002 - b lyrics.txt", "Title: Blue Hour\nTags: y\n\nba ba\n");
        for (const QString& link : links)
            QVERIFY(QFile::link(save, save + "/" + link));
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.tags = s.master = s.video = false;
        const PipelineRun::Result r = run(s);
        QCOMPARE(r.outcomes.value(PipelineRun::renameStage), State::done);
        QCOMPARE(note(PipelineRun::renameStage), QString("5 file(s) renamed"));
        QCOMPARE(lines.errors(), QStringList());
        QCOMPARE(r.failedTracks, QStringList());
        QStringList expected{"Blue Hour lyrics.txt", "Blue Hour.mp3", "Night Drive lyrics.txt", "Night Drive.lrc",
                             "Night Drive.mp3", "Tracklist.txt"};
        QCOMPARE(PipelineFixture::files(save), expected);
        QCOMPARE(AudioCheck::readAll(save + "/Night Drive.mp3"), mp3);
    }

    // A stage where every track that was to be renamed failed did nothing:
    // its light is not green. One track renamed keeps it done.
    void aRenameWhereEveryTrackFailedFails_data()
    {
        QTest::addColumn<bool>("oneFree");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("stageNote");
        QTest::newRow("every name taken") << false << int(State::failed) << "0 file(s) renamed, 2 failed";
        QTest::newRow("one name free") << true << int(State::done) << "2 file(s) renamed";
    }
    void aRenameWhereEveryTrackFailedFails()
    {
        QFETCH(bool, oneFree);
        QFETCH(int, state);
        QFETCH(QString, stageNote);
        QDir().mkpath(save);
        const QByteArray mp3 = AudioCheck::readAll(scratch.path() + "/tone2.mp3");
        write(save + "/001 - a.mp3", mp3);
        write(save + "/001 - a lyrics.txt", "Title: Alpha\nTags: x\n\nla la\n");
        write(save + "/002 - b.mp3", mp3);
        write(save + "/002 - b lyrics.txt", "Title: Beta\nTags: y\n\nba ba\n");
        // Lyrics of no track here, each where a track's own would go.
        if (!oneFree)
            write(save + "/Alpha lyrics.txt", "someone else's");
        write(save + "/Beta lyrics.txt", "someone else's");
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.tags = s.master = s.video = false;
        const PipelineRun::Result r = run(s);
        QCOMPARE(int(r.outcomes.value(PipelineRun::renameStage)), state);
        QCOMPARE(note(PipelineRun::renameStage), stageNote);
        QCOMPARE(r.failedTracks.size(), oneFree ? 1 : 2);
        QCOMPARE(AudioCheck::readAll(save + "/Beta lyrics.txt"), QByteArray("someone else's"));
        QCOMPARE(QFile::exists(save + "/001 - a.mp3"), !oneFree);
    }

    // The new list is complete beside its name before any track moves: when
    // it cannot be written nothing is renamed, the old list stays, and the
    // log says why once, in the stage's line.
    void failedListWriteRenamesNothing_data()
    {
        QTest::addColumn<QString>("blocker"); // what keeps the list from being read or written
        QTest::addColumn<QString>("why");     // the rename stage's note and the error line
        // What stands at the list's name and is no regular file is refused
        // as the list is read, before anything moves (a pipe would hold the
        // run for good); nothing of it is replaced.
        QTest::newRow("a folder at the list's name") << "folder" << "Tracklist.txt: " + QString::fromLocal8Bit(std::strerror(EISDIR));
        QTest::newRow("a pipe at the list's name") << "fifo" << "Tracklist.txt: not a regular file";
        QTest::newRow("a link at the list's name") << "link" << "Tracklist.txt: not a regular file";
        QTest::newRow("a file-size limit") << "limit" << QString::fromLocal8Bit(std::strerror(EFBIG));
    }
    void failedListWriteRenamesNothing()
    {
        QFETCH(QString, blocker);
        QFETCH(QString, why);
        QDir().mkpath(save);
        const QByteArray mp3 = AudioCheck::readAll(scratch.path() + "/tone1.mp3");
        write(save + "/001 - a.mp3", mp3);
        write(save + "/001 - a lyrics.txt", "Title: Alpha\nTags: x\n\nla la\n");
        write(save + "/002 - b.mp3", mp3);
        if (blocker == "folder")
            QVERIFY(QDir().mkpath(save + "/Tracklist.txt/kept"));
        if (blocker == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(save + "/Tracklist.txt").constData(), 0600), 0);
        const QString listElsewhere = scratch.path() + "/list-elsewhere.txt";
        if (blocker == "link") {
            write(listElsewhere, "01. Elsewhere");
            QVERIFY(QFile::link(listElsewhere, save + "/Tracklist.txt"));
        }
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.tags = false;
        s.master = false;
        s.video = false;

        struct rlimit before;
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &before) == 0);
        const auto previous = ::signal(SIGXFSZ, SIG_IGN);
        const PipelineRun::Result r = run(s, [&](PipelineRun&) {
            if (blocker != "limit")
                return;
            // Nothing the rename writes before the list is larger than a byte.
            struct rlimit tiny = before;
            tiny.rlim_cur = 1;
            ::setrlimit(RLIMIT_FSIZE, &tiny);
        });
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, previous);

        QCOMPARE(r.outcomes.value(PipelineRun::renameStage), State::failed);
        QCOMPARE(note(PipelineRun::renameStage), why);
        QCOMPARE(linesWith(why), QStringList { PipelineRun::renameStage + " — " + why });
        // A run over the folder downloaded nothing: no word of downloads.
        QVERIFY(!lines.has(L10n::tf(Key::namingKeptOriginal, { L10n::isolated("My Album") }), LogLevel::info));
        // Every track as it was, under its old stem for the later stages.
        QCOMPARE(AudioCheck::readAll(save + "/001 - a.mp3"), mp3);
        QVERIFY(QFile::exists(save + "/001 - a lyrics.txt"));
        QCOMPARE(AudioCheck::readAll(save + "/002 - b.mp3"), mp3);
        QVERIFY(!QFile::exists(save + "/Alpha.mp3"));
        QVERIFY(r.renamedStems.value("001 - a", "001 - a") == "001 - a");
        QVERIFY(!QFile::exists(save + "/" + StemRecord::fileName));
        if (blocker == "folder")
            QVERIFY(QFileInfo(save + "/Tracklist.txt/kept").isDir());
        else if (blocker == "fifo")
        {
            struct stat st{};
            QVERIFY(::lstat(QFile::encodeName(save + "/Tracklist.txt").constData(), &st) == 0 && S_ISFIFO(st.st_mode));
        }
        else if (blocker == "link")
            QVERIFY(QFileInfo(save + "/Tracklist.txt").isSymLink() && AudioCheck::readAll(listElsewhere) == "01. Elsewhere");
        else
            QVERIFY(!QFile::exists(save + "/Tracklist.txt"));
        for (const QString& name : QDir(save).entryList(QDir::Files | QDir::Hidden))
            QVERIFY2(!name.startsWith(".veloran-"), qPrintable(name));
    }

    // A list that cannot be read fails the rename stage, which says why once;
    // that the tracks keep their names is said after a run that downloaded
    // them, not after one over the folder or the selected track.
    void keptNamesOnlyAfterADownload_data()
    {
        QTest::addColumn<int>("source"); // a PipelineRun::Source
        QTest::addColumn<bool>("kept");
        QTest::newRow("Suno library") << int(PipelineRun::Source::download) << true;
        QTest::newRow("This folder") << int(PipelineRun::Source::folder) << false;
        QTest::newRow("Selected track") << int(PipelineRun::Source::selection) << false;
    }
    void keptNamesOnlyAfterADownload()
    {
        QFETCH(int, source);
        QFETCH(bool, kept);
        QDir().mkpath(save);
        write(save + "/001 - a.mp3", AudioCheck::readAll(scratch.path() + "/tone1.mp3"));
        QVERIFY(QDir().mkpath(save + "/Tracklist.txt/kept"));
        PipelineRun::Settings s = settings(PipelineRun::Source(source));
        s.tags = false;
        s.master = false;
        s.video = false;
        if (s.source == PipelineRun::Source::download) {
            // New in the library, as the watcher hands it over.
            const PipelineFixture::Track t { "c9", "Harbor Lights", "png", "harbor lights", "folk" };
            const auto clip = Clip::fromJson(PipelineFixture::serve(*fake, scratch.path(), t, 9));
            QVERIFY(clip);
            s.clips = QList<Clip> { *clip };
        } else if (s.source == PipelineRun::Source::selection) {
            selection = TrackRef { "001 - a", QUrl::fromLocalFile(save + "/001 - a.mp3"), {}, {} };
        }
        const PipelineRun::Result r = run(s);
        const QString why = "Tracklist.txt: " + QString::fromLocal8Bit(std::strerror(EISDIR));
        QCOMPARE(r.outcomes.value(PipelineRun::renameStage), State::failed);
        QCOMPARE(note(PipelineRun::renameStage), why);
        QCOMPARE(linesWith(why), QStringList { PipelineRun::renameStage + " — " + why });
        QCOMPARE(lines.has(L10n::tf(Key::namingKeptOriginal, { L10n::isolated("My Album") }), LogLevel::info), kept);
    }

    // A run over the tracks already here starts by clearing what interrupted
    // writes left in the folder (a tag write killed half way), never a
    // temporary another writer still holds.
    void diskRunsSweepLeftovers_data()
    {
        QTest::addColumn<int>("source");
        QTest::newRow("this folder") << 1;
        QTest::newRow("selected track") << 2;
    }
    void diskRunsSweepLeftovers()
    {
        QFETCH(int, source);
        QDir().mkpath(save);
        write(save + "/001 - One.mp3", AudioCheck::readAll(scratch.path() + "/tone0.mp3"));
        selection = TrackRef { "001 - One", QUrl::fromLocalFile(save + "/001 - One.mp3"), {}, {} };
        const QString stale = save + "/" + Leftovers::name(save, "tagging");
        const QString live = save + "/" + Leftovers::name(save, "tagging");
        for (const QString& path : { stale, live }) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(16 << 20));
        }
        // The user's own, only shaped like ours: they stay.
        const QString usersFolder = save + "/.veloran-0123456789abcdef.backup";
        const QString usersFile = save + "/.veloran-fedcba9876543210.keep";
        QVERIFY(QDir().mkpath(usersFolder));
        write(usersFolder + "/notes.txt", "my notes");
        write(usersFile, "kept");
        // Held the way a writer holds its temporary: a lock on the file.
        const int held = ::open(QFile::encodeName(live).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
        PipelineRun::Settings s = settings(*PipelineRun::sourceFromRawValue(source));
        s.rename = false;
        s.tags = false;
        s.master = false;
        s.video = false;
        run(s);
        ::close(held);
        QVERIFY(!QFile::exists(stale));
        QVERIFY(QFile::exists(live));
        QCOMPARE(AudioCheck::readAll(usersFolder + "/notes.txt"), QByteArray("my notes"));
        QCOMPARE(AudioCheck::readAll(usersFile), QByteArray("kept"));
        QCOMPARE(note(PipelineRun::downloadStage), QString("1 already here"));
    }

    void partialRunsKeepTheWholeList_data()
    {
        QTest::addColumn<bool>("watcher"); // else the selected track
        QTest::addColumn<QString>("pattern");
        QTest::newRow("selected track, Clean") << false << "clean";
        QTest::newRow("selected track, 01 - Title") << false << "numbered";
        QTest::newRow("watcher's new track, Clean") << true << "clean";
        QTest::newRow("watcher's new track, 01 - Title") << true << "numbered";
    }

    void partialRunsKeepTheWholeList()
    {
        QFETCH(bool, watcher);
        QFETCH(QString, pattern);
        naming = pattern;
        const bool numbered = pattern == "numbered";
        PipelineRun::Settings whole = settings();
        whole.master = false;
        run(whole);
        QVERIFY2(lines.errors().isEmpty(), qPrintable(lines.errors().join("\n")));
        QStringList names = PipelineFixture::cleanNames();
        QStringList stems = PipelineFixture::cleanStems();
        if (numbered) {
            for (int i = 0; i < names.size(); ++i) {
                names[i] = QString("%1 - ").arg(i + 1, 2, 10, QChar('0')) + names[i];
                stems[i] = names[i];
            }
        }
        QStringList lines6;
        for (int i = 0; i < names.size(); ++i)
            lines6 << QString("%1. ").arg(i + 1, 2, 10, QChar('0')) + names[i];
        QCOMPARE(AudioCheck::readAll(save + "/Tracklist.txt"), lines6.join("\n").toUtf8());
        const QStringList filesBefore = PipelineFixture::files(save);

        PipelineRun::Settings part = settings(watcher ? PipelineRun::Source::download : PipelineRun::Source::selection);
        part.master = false;
        QString handled; // the stem of the track the partial run handles
        if (watcher) {
            const PipelineFixture::Track t { "c7", "Harbor Lights", "png", "harbor lights on the bay\nharbor lights", "folk" };
            const auto clip = Clip::fromJson(PipelineFixture::serve(*fake, scratch.path(), t, 7));
            QVERIFY(clip);
            part.clips = QList<Clip> { *clip };
            handled = numbered ? "07 - Harbor Lights" : "Harbor Lights";
        } else {
            handled = stems[2]; // Blue Hour
            selection = TrackRef { handled, QUrl::fromLocalFile(save + "/" + handled + ".mp3"), {}, {} };
        }
        run(part);
        QVERIFY2(lines.errors().isEmpty(), qPrintable(lines.errors().join("\n")));
        QCOMPARE(part.clips.has_value(), watcher);

        // The list keeps every track; the watcher's new one comes last.
        QStringList expected = lines6;
        if (watcher)
            expected << "07. " + handled;
        QCOMPARE(AudioCheck::readAll(save + "/Tracklist.txt"), expected.join("\n").toUtf8());
        // The other tracks keep their names; the handled one is named for its place.
        QStringList filesNow = PipelineFixture::files(save);
        if (watcher) {
            for (const QString& name : { handled + ".mp3", handled + ".png", handled + ".lrc", handled + " lyrics.txt" })
                QVERIFY2(filesNow.removeOne(name), qPrintable(name));
        }
        QCOMPARE(filesNow, filesBefore);
        if (PipelineFixture::hasMutagen()) {
            const QJsonObject tag = PipelineFixture::mutagen(save + "/" + handled + ".mp3");
            QCOMPARE(tag.value("TRCK").toString(), watcher ? QString("7/7") : QString("3/6"));
            QCOMPARE(tag.value("TIT2").toString(), handled);
        }
    }

    void readTracklist()
    {
        QDir().mkpath(save);
        QCOMPARE(PipelineRun::readTracklist(save), std::nullopt);
        QCOMPARE(PipelineRun::writeTracklist({ "Night/Day", "Blue Hour", "07. Kept number", "" }, save), std::nullopt);
        QCOMPARE(PipelineRun::readTracklist(save), std::optional<QStringList>({ "Night/Day", "Blue Hour", "07. Kept number", "" }));
        write(save + "/Tracklist.txt", "01. A\r\n02. B\r\nno number\n100. C");
        QCOMPARE(PipelineRun::readTracklist(save), std::optional<QStringList>({ "A", "B", "no number", "C" }));
        write(save + "/Tracklist.txt", "");
        QCOMPARE(PipelineRun::readTracklist(save), std::optional<QStringList>(QStringList()));
    }

    void place_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("stems");
        QTest::addColumn<QStringList>("expected"); // the whole list after
        QTest::addColumn<QList<int>>("positions");
        const QStringList six = PipelineFixture::cleanNames();
        QTest::newRow("one of six") << six << QStringList { "Blue Hour" } << six << QList<int> { 2 };
        QTest::newRow("the second of a name") << six << QStringList { "Night Drive (2)" } << six << QList<int> { 1 };
        QTest::newRow("another letter case") << six << QStringList { "paper moon" } << six << QList<int> { 4 };
        QTest::newRow("made safe") << QStringList { "A", "Night/Day" } << QStringList { "Night_Day" }
                                   << QStringList { "A", "Night/Day" } << QList<int> { 1 };
        QTest::newRow("new ones appended") << six << QStringList { "Harbor", "Last Call", "Quay" }
                                           << six + QStringList { "Harbor", "Quay" } << QList<int> { 6, 5, 7 };
        QTest::newRow("no list yet") << QStringList() << QStringList { "B", "A" } << QStringList { "B", "A" } << QList<int> { 0, 1 };
    }

    void place()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, stems);
        QFETCH(QStringList, expected);
        QFETCH(QList<int>, positions);
        const PipelineRun::Placement p = PipelineRun::place(names, stems);
        QCOMPARE(p.names, expected);
        QCOMPARE(p.positions, positions);
    }

    void renameMovesMastersAndVideos()
    {
        // Alpha's master copies and video follow it; Beta's master would land
        // on another file, so none of Beta's files move and the line says why.
        QDir().mkpath(save + "/Mastered");
        QDir().mkpath(save + "/Videos");
        const QByteArray mp3 = AudioCheck::readAll(scratch.path() + "/tone2.mp3");
        write(save + "/001 - a.mp3", mp3);
        write(save + "/001 - a lyrics.txt", "Title: Alpha\nTags: x\n\nla la\n");
        write(save + "/Mastered/001 - a.wav", "master a");
        write(save + "/Mastered/001 - a (Spotify).wav", "spotify master a");
        write(save + "/Mastered/001 - ab.wav", "someone else's master");
        write(save + "/Videos/001 - a.mp4", "video a");
        write(save + "/002 - b.mp3", mp3);
        write(save + "/002 - b lyrics.txt", "Title: Beta\nTags: y\n\nba ba\n");
        write(save + "/Mastered/002 - b.wav", "master b");
        write(save + "/Mastered/Beta.wav", "an old master");
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.tags = s.master = false;
        const PipelineRun::Result r = run(s);
        QCOMPARE(r.renamedStems.value("001 - a"), QString("Alpha"));
        QCOMPARE(r.renamedStems.value("002 - b"), QString("002 - b"));
        QCOMPARE(note(PipelineRun::renameStage), QString("5 file(s) renamed"));
        QCOMPARE(PipelineFixture::files(save), QStringList({ "002 - b lyrics.txt", "002 - b.mp3", "Alpha lyrics.txt", "Alpha.mp3", "Tracklist.txt" }));
        QCOMPARE(PipelineFixture::files(save + "/Mastered"),
                 QStringList({ "001 - ab.wav", "002 - b.wav", "Alpha (Spotify).wav", "Alpha.wav", "Beta.wav" }));
        QCOMPARE(PipelineFixture::files(save + "/Videos"), QStringList({ "Alpha.mp4" }));
        QCOMPARE(AudioCheck::readAll(save + "/Mastered/Alpha.wav"), QByteArray("master a"));
        QCOMPARE(AudioCheck::readAll(save + "/Mastered/Alpha (Spotify).wav"), QByteArray("spotify master a"));
        QCOMPARE(AudioCheck::readAll(save + "/Videos/Alpha.mp4"), QByteArray("video a"));
        QCOMPARE(AudioCheck::readAll(save + "/Mastered/Beta.wav"), QByteArray("an old master"));
        QVERIFY(lines.has(L10n::tf(Key::renameTargetExists, { L10n::isolated("002 - b.wav"), L10n::isolated("Beta.wav") }), LogLevel::error));
        QCOMPARE(lines.errors().size(), 1);
        QCOMPARE(AudioCheck::readAll(save + "/Tracklist.txt"), QByteArray("01. Alpha\n02. Beta"));
        // Beta's rename failed: the run counts that track as failed.
        QCOMPARE(r.failedTracks, QStringList { "local:002 - b" });
    }

    void renameChain()
    {
        // The first track takes the second one's old name, which is free
        // only once the second has moved on: both end under their new names.
        QDir().mkpath(save);
        const QByteArray mp3 = AudioCheck::readAll(scratch.path() + "/tone3.mp3");
        write(save + "/001 - y.mp3", mp3);
        write(save + "/001 - y lyrics.txt", "Title: Beta\nTags: a\n\nla\n");
        write(save + "/Beta.mp3", mp3);
        write(save + "/Beta lyrics.txt", "Title: Gamma\nTags: b\n\nba\n");
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.tags = s.master = false;
        const PipelineRun::Result r = run(s);
        QCOMPARE(r.renamedStems.value("001 - y"), QString("Beta"));
        QCOMPARE(r.renamedStems.value("Beta"), QString("Gamma"));
        QCOMPARE(PipelineFixture::files(save), QStringList({ "Beta lyrics.txt", "Beta.mp3", "Gamma lyrics.txt", "Gamma.mp3", "Tracklist.txt" }));
        QCOMPARE(AudioCheck::readAll(save + "/Gamma lyrics.txt"), QByteArray("Title: Gamma\nTags: b\n\nba\n"));
        QVERIFY(lines.errors().isEmpty());
    }

    void aStageWhereEveryTrackFailsFails()
    {
        QDir().mkpath(save);
        write(save + "/One.mp3", QByteArray(4000, 'x'));
        write(save + "/Two.mp3", QByteArray(4000, 'y'));
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.rename = s.tags = s.video = false;
        const PipelineRun::Result r = run(s);
        QCOMPARE(r.outcomes.value(PipelineRun::masterStage), State::failed);
        QCOMPARE(note(PipelineRun::masterStage), QString("0 mastered, 2 failed"));
        QCOMPARE(PipelineRun::tally(r).line(), QString("Failed — 0 done, 5 switched off, 1 failed; 2 tracks failed. Master audio: ") + lines.errors().first());
        QCOMPARE(lines.errors().size(), 3); // each track, then the stage's end
    }

    // A track without audio on disk (the run did not download audio) cannot
    // be mastered: the stage says so for each, as the video stage does, and
    // counts them failed, so the stage and the run do not end as done.
    void tracksWithoutAudioFailTheirMaster()
    {
        QList<Clip> clips;
        const QStringList titles { "Slow Tide", "Quiet Shore" };
        for (int i = 0; i < titles.size(); ++i) {
            const PipelineFixture::Track t { QString("c2%1").arg(i), titles[i], "png", "waves on the shore\nslow tide", "ambient" };
            const auto clip = Clip::fromJson(PipelineFixture::serve(*fake, scratch.path(), t, 20 + i));
            QVERIFY(clip);
            clips << *clip;
        }
        PipelineRun::Settings s = settings();
        s.clips = clips;
        s.config.assets = { Asset::lyrics, Asset::artwork }; // no audio
        s.rename = s.video = false;
        const PipelineRun::Result r = run(s);
        QStringList noAudio;
        for (const QString& title : titles)
            noAudio << L10n::tf(Key::videoNoAudio, { L10n::isolated(title) });
        QCOMPARE(r.outcomes.value(PipelineRun::masterStage), State::failed);
        QCOMPARE(note(PipelineRun::masterStage), QString("0 mastered, 2 failed"));
        QCOMPARE(lines.errors(), noAudio + QStringList { PipelineRun::masterStage + " — 0 mastered, 2 failed" });
        QCOMPARE(r.failedTracks, QStringList({ "c20", "c21" }));
        QCOMPARE(PipelineRun::tally(r).line(),
                 "Failed — 3 done, 2 switched off, 1 failed; 2 tracks failed. " + PipelineRun::masterStage + ": " + noAudio.first());
        QCOMPARE(QDir(save + "/Mastered").entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // A track whose file does not download counts among the failed tracks:
    // the stage keeps its "problem(s)" note, the run's line counts the track.
    void aDownloadThatFailsCountsItsTrack()
    {
        const PipelineFixture::Track t { "c9", "Harbor Lights", "png", "harbor lights on the bay\nharbor lights", "folk" };
        auto clip = Clip::fromJson(PipelineFixture::serve(*fake, scratch.path(), t, 9));
        QVERIFY(clip);
        clip->imageURL = fake->url("/img/nowhere.png"); // the fake answers 404
        PipelineRun::Settings s = settings();
        s.clips = QList<Clip> { *clip };
        s.master = false;
        const PipelineRun::Result r = run(s);
        QCOMPARE(note(PipelineRun::downloadStage), QString("1 of 1, 1 problem(s)"));
        QCOMPARE(r.failedTracks, QStringList { "c9" });
        QCOMPARE(PipelineRun::tally(r).line(), QString("Finished — 4 done, 2 switched off; 1 track failed."));
        QVERIFY(QFile::exists(save + "/Harbor Lights.mp3"));
    }

    // Tracks that fail in any stage: each stage keeps its own count, and the
    // run's last line says how many tracks failed, each once however many
    // stages it failed in. A broken MP3 (noise with an .mp3 name) fails its
    // tag, its master and its video.
    void failedTracksAreCountedOnce_data()
    {
        QTest::addColumn<int>("broken");
        QTest::addColumn<bool>("video");
        QTest::addColumn<QString>("line");
        QTest::newRow("two broken, every stage") << 2 << true << "Finished — 4 done, 2 switched off; 2 tracks failed.";
        QTest::newRow("one broken, no videos") << 1 << false << "Finished — 3 done, 3 switched off; 1 track failed.";
        QTest::newRow("none broken") << 0 << false << "Finished — 3 done, 3 switched off.";
    }
    void failedTracksAreCountedOnce()
    {
        QFETCH(int, broken);
        QFETCH(bool, video);
        QFETCH(QString, line);
        QDir().mkpath(save);
        write(save + "/Good.mp3", AudioCheck::readAll(scratch.path() + "/tone1.mp3"));
        const QStringList brokenNames { "Broken A", "Broken B" };
        for (int i = 0; i < broken; ++i)
            write(save + "/" + brokenNames[i] + ".mp3", QByteArray(4000, char('x' + i)));
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.video = video;
        VideoEngine renderer;
        QList<int> counted; // what the run reported as it went
        const PipelineRun::Result r = run(s, [&](PipelineRun& pipeline) {
            pipeline.videoEngine = &renderer;
            pipeline.onTracksFailed = [&counted](int n) { counted << n; };
        });
        QCOMPARE(PipelineRun::tally(r).line(), line);
        QStringList ids;
        QList<int> growing;
        for (int i = 0; i < broken; ++i) {
            ids << "local:" + brokenNames[i];
            growing << i + 1;
        }
        QCOMPARE(r.failedTracks, ids);
        QCOMPARE(counted, growing);
        const QString failed = QString(", %1 failed").arg(broken);
        QCOMPARE(note(PipelineRun::tagStage), broken ? "1 tagged" + failed : QString("1 file(s)"));
        QCOMPARE(note(PipelineRun::masterStage), broken ? "1 mastered" + failed : QString("1 for ") + Master::platforms().front().name);
        if (video)
            QCOMPARE(note(PipelineRun::videoStage), "1 rendered" + failed);
        // Each stage's count is in the log before the next stage starts.
        QStringList ends;
        for (const auto& [text, level] : lines.lines)
            for (const QString& stage : { PipelineRun::tagStage, PipelineRun::masterStage, PipelineRun::videoStage })
                if (text.startsWith(stage + " — "))
                    ends << text;
        QStringList expected { PipelineRun::tagStage + " — " + note(PipelineRun::tagStage),
                               PipelineRun::masterStage + " — " + note(PipelineRun::masterStage) };
        expected << PipelineRun::videoStage + " — " + note(PipelineRun::videoStage);
        QCOMPARE(ends, expected);
        QCOMPARE(PipelineRun::tally(r).tracksFailed, broken);
    }

    // The disk or the folder refuses the videos (here a failing device that
    // answers the first video's sync with the error): the video stage fails
    // with the system's words, as the master and tag stages do, and the run
    // has failed — it does not read "Finished".
    void aRefusedVideoFailsTheRun_data()
    {
        QTest::addColumn<int>("error");
        QTest::newRow("no space") << ENOSPC;
        QTest::newRow("a read-only file system") << EROFS;
    }
    void aRefusedVideoFailsTheRun()
    {
        QFETCH(int, error);
        QDir().mkpath(save);
        for (const char* name : { "Alpha", "Beta" })
            write(save + "/" + name + ".mp3", AudioCheck::readAll(scratch.path() + "/tone1.mp3"));
        const QByteArray inVideos = QFile::encodeName(save) + "/Videos/";
        DiskSync::setFault([&](DiskSync::Call call, int fd, unsigned) {
            char target[4096] = {};
            const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
            const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
            return call == DiskSync::Call::file && n > 0 && QByteArray(target, int(n)).startsWith(inVideos) ? error : 0;
        });
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.rename = s.tags = s.master = false;
        VideoEngine renderer;
        const PipelineRun::Result r = run(s, [&](PipelineRun& pipeline) { pipeline.videoEngine = &renderer; });
        DiskSync::setFault({});
        const QString words = SystemError::describe(error);
        QCOMPARE(r.outcomes.value(PipelineRun::videoStage), State::failed);
        QCOMPARE(note(PipelineRun::videoStage), "0 of 2 rendered — " + words);
        const QString refused = L10n::tf(Key::videoFailed, { L10n::isolated("Alpha"), "The video could not be written: " + words });
        QCOMPARE(lines.errors(), QStringList({ refused, PipelineRun::videoStage + " — " + note(PipelineRun::videoStage) }));
        QCOMPARE(r.failedTracks, QStringList { "local:Alpha" });
        QCOMPARE(PipelineRun::tally(r).line(),
                 "Failed — 0 done, 5 switched off, 1 failed; 1 track failed. " + PipelineRun::videoStage + ": " + refused);
        QCOMPARE(QDir(save + "/Videos").entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // The disk or the folder refuses the rename stage's list: the run ends
    // there, as it does when it refuses the tags or the masters. Every
    // track keeps its name and the list is not written.
    void aRefusedRenameEndsTheRun_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("read-only folder") << int(PipelineFixture::RefusingFolder::readOnlyFolder);
        QTest::newRow("read-only file system") << int(PipelineFixture::RefusingFolder::readOnlyFileSystem);
        QTest::newRow("full disk") << int(PipelineFixture::RefusingFolder::fullDisk);
    }
    void aRefusedRenameEndsTheRun()
    {
        QFETCH(int, kind);
        QVERIFY(::chmod(QFile::encodeName(dir->path()).constData(), 0755) == 0);
        QVERIFY(QDir().mkpath(save));
        PipelineFixture::RefusingFolder refusing(PipelineFixture::RefusingFolder::Kind(kind), save);
        if (!refusing.usable())
            QSKIP("mounting a small file system needs root");
        const QByteArray mp3 = AudioCheck::readAll(scratch.path() + "/tone1.mp3");
        QVERIFY(mp3.size() > 20000);
        write(save + "/001 - a.mp3", mp3);
        write(save + "/001 - a lyrics.txt", "Title: Alpha\nTags: x\n\nla la\n");
        write(save + "/002 - b.mp3", mp3);
        QVERIFY(refusing.refuse(true));

        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.video = false;
        PipelineRun::Result r;
        {
            AsNobody nobody; // only the folder's own rights refuse the writes
            r = run(s);
        }
        const QString reason = QString::fromLocal8Bit(std::strerror(refusing.error()));
        QCOMPARE(r.outcomes.value(PipelineRun::renameStage), State::failed);
        QCOMPARE(note(PipelineRun::renameStage), reason);
        QVERIFY(!r.outcomes.contains(PipelineRun::tagStage));
        QVERIFY(!r.outcomes.contains(PipelineRun::masterStage));
        QCOMPARE(PipelineRun::tally(r).line(),
                 "Failed — 0 done, 2 switched off, 1 failed, 3 not reached. " + PipelineRun::renameStage + ": " + reason);
        QCOMPARE(AudioCheck::readAll(save + "/001 - a.mp3"), mp3);
        QCOMPARE(AudioCheck::readAll(save + "/002 - b.mp3"), mp3);
        QVERIFY(QFile::exists(save + "/001 - a lyrics.txt"));
        QVERIFY(!QFile::exists(save + "/Tracklist.txt"));
        QVERIFY(!QFileInfo::exists(save + "/Mastered"));
        for (const QString& name : QDir(save).entryList(QDir::Files | QDir::Hidden))
            QVERIFY2(!name.startsWith(".veloran-"), qPrintable(name));
    }

    // "Tracklist.txt" as editors leave it: a line break at the end ends the
    // last line and adds no entry; a blank line is no entry either.
    void tracklistLineEnds_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("names");
        const QStringList three { "One", "Two", "Three" };
        QTest::newRow("no line break at the end") << QByteArray("01. One\n02. Two\n03. Three") << three;
        QTest::newRow("LF at the end") << QByteArray("01. One\n02. Two\n03. Three\n") << three;
        QTest::newRow("CR LF throughout") << QByteArray("01. One\r\n02. Two\r\n03. Three\r\n") << three;
        QTest::newRow("blank lines between") << QByteArray("01. One\n\n02. Two\r\n \r\n03. Three\n") << three;
        QTest::newRow("a line break alone") << QByteArray("\n") << QStringList();
        QTest::newRow("two at the end") << QByteArray("01. One\n\n") << QStringList { "One" };
    }
    void tracklistLineEnds()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, names);
        QDir().mkpath(save);
        write(save + "/Tracklist.txt", text);
        QCOMPARE(PipelineRun::readTracklist(save), std::optional<QStringList>(names));
    }

    // A selected track of a three-track list that ends in a line break is
    // track 3 of 3, and the list gains no empty line.
    void selectedTrackOfAListEndingInALineBreak_data()
    {
        QTest::addColumn<QByteArray>("end");
        QTest::newRow("LF") << QByteArray("\n");
        QTest::newRow("CR LF") << QByteArray("\r\n");
    }
    void selectedTrackOfAListEndingInALineBreak()
    {
        QFETCH(QByteArray, end);
        QDir().mkpath(save);
        for (int i = 0; i < 3; ++i)
            write(save + "/" + QStringList { "One", "Two", "Three" }[i] + ".mp3", AudioCheck::readAll(scratch.path() + QString("/tone%1.mp3").arg(i)));
        write(save + "/Tracklist.txt", "01. One" + end + "02. Two" + end + "03. Three" + end);
        selection = TrackRef { "Three", QUrl::fromLocalFile(save + "/Three.mp3"), {}, {} };
        PipelineRun::Settings s = settings(PipelineRun::Source::selection);
        s.master = false;
        const PipelineRun::Result r = run(s);
        QVERIFY2(lines.errors().isEmpty(), qPrintable(lines.errors().join("\n")));
        QCOMPARE(PipelineRun::tally(r).line(), QString("Finished — 2 done, 4 switched off."));
        QCOMPARE(AudioCheck::readAll(save + "/Tracklist.txt"), QByteArray("01. One\n02. Two\n03. Three"));
        if (PipelineFixture::hasMutagen())
            QCOMPARE(PipelineFixture::mutagen(save + "/Three.mp3").value("TRCK").toString(), QString("3/3"));
    }

    // The master's working copy lives in the system's temporary folder; when
    // that folder refuses, it is the track's failure, named by that folder,
    // and not the disk rule of the output side: the stage goes on to the
    // next track (each fails the same way here) instead of ending the run
    // as if the Mastered folder had refused.
    void aRefusingWorkingFolderIsNotTheOutputs()
    {
        QDir().mkpath(save);
        for (int i = 0; i < 3; ++i)
            write(save + QString("/Track %1.mp3").arg(i), AudioCheck::readAll(scratch.path() + QString("/tone%1.mp3").arg(i)));
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.rename = s.tags = s.video = false;
        const QString working = dir->path() + "/no such folder";
        const QByteArray oldTmp = qgetenv("TMPDIR");
        const bool hadTmp = qEnvironmentVariableIsSet("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(working));
        const PipelineRun::Result r = run(s);
        if (hadTmp)
            qputenv("TMPDIR", oldTmp);
        else
            qunsetenv("TMPDIR");

        QCOMPARE(r.outcomes.value(PipelineRun::masterStage), State::failed);
        QCOMPARE(note(PipelineRun::masterStage), QString("0 mastered, 3 failed"));
        const QString why = L10n::tf(Key::workingCopyFailed, { L10n::isolated(working), L10n::ltr(QString::fromLocal8Bit(std::strerror(ENOENT))) });
        for (int i = 0; i < 3; ++i)
            QVERIFY2(lines.has(L10n::tf(Key::masteringFailed, { L10n::isolated(QString("Track %1").arg(i)), why }), LogLevel::error),
                     qPrintable(lines.errors().join(" | ")));
        QCOMPARE(lines.errors().size(), 4); // each track, then the stage's end
        QCOMPARE(PipelineRun::tally(r).line(), QString("Failed — 0 done, 5 switched off, 1 failed; 3 tracks failed. Master audio: ") + lines.errors().first());
        QCOMPARE(QDir(save + "/Mastered").entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // A stop while an hour-long track is being mastered ends its master at
    // once: the track's old master stays as it was, nothing half-written is
    // left, the stop is logged as no failure of the track, and the stage
    // says the stop cut it short, as a stop between tracks does.
    void stopDuringALongMaster()
    {
        QDir().mkpath(save + "/Mastered");
        QVERIFY(LongWav::write(save + "/Long.wav", 60.0));
        write(save + "/Mastered/Long.wav", "the old master");
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.rename = s.tags = s.video = false;
        bool asked = false;
        const PipelineRun::Result r = run(s, [&asked](PipelineRun& pipeline) {
            pipeline.onProgress = [&pipeline, &asked](const QString& line) {
                if (line.startsWith("mastering ")) {
                    asked = true;
                    pipeline.stop();
                }
            };
        });
        QVERIFY(asked);
        QVERIFY(r.stopped);
        QCOMPARE(r.outcomes.value(PipelineRun::masterStage), State::failed);
        QCOMPARE(note(PipelineRun::masterStage), QString("stopped after 0 of 1"));
        QCOMPARE(PipelineRun::tally(r).line(), QString("Stopped — 0 done, 4 switched off, 1 failed, 1 not reached."));
        QCOMPARE(AudioCheck::readAll(save + "/Mastered/Long.wav"), QByteArray("the old master"));
        QCOMPARE(QDir(save + "/Mastered").entryList(QDir::Files | QDir::Hidden), QStringList{"Long.wav"});
        // The stage's end is the only error line: the track is not logged as failed.
        QCOMPARE(lines.errors(), QStringList{ PipelineRun::masterStage + " — stopped after 0 of 1" });
    }

    // No stage writes over one of the run's own tracks, however its folder
    // leads back to them ("Mastered" a link to the save folder, or the save
    // folder bind-mounted on it) or a track is a link to the output's name:
    // the track fails with "it would replace …", the file keeps its bytes
    // and its inode, and the run has failed — it does not read "Finished".
    void aStageNeverReplacesTheRunsOwnTracks_data()
    {
        QTest::addColumn<QString>("stage"); // "master" or "video"
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("kept"); // the file the output would replace, in the save folder
        QTest::addColumn<double>("rate");
        QTest::newRow("Mastered a link to the folder") << "master" << "folder link" << "001 - Song.wav" << 44100.0;
        QTest::newRow("the folder bind-mounted on Mastered") << "master" << "bind mount" << "001 - Song.wav" << 96000.0;
        QTest::newRow("the track a link to its master's name") << "master" << "track link" << "Mastered/001 - Song.wav" << 44100.0;
        QTest::newRow("the track a link to its video's name") << "video" << "track link" << "Videos/001 - Song.mp4" << 44100.0;
    }
    void aStageNeverReplacesTheRunsOwnTracks()
    {
        QFETCH(QString, stage);
        QFETCH(QString, way);
        QFETCH(QString, kept);
        QFETCH(double, rate);
        const QString folder = stage == "master" ? "Mastered" : "Videos";
        const QString track = save + "/001 - Song.wav";
        const QString file = save + "/" + kept; // the user's own song, whatever leads to it
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        DrumTracks::Song song;
        song.seconds = 6;
        song.rate = rate;
        DrumTracks::writeStereo(file, song);
        std::unique_ptr<BindMount> bound;
        if (way == "folder link") {
            QVERIFY(makeLink(".", save + "/" + folder));
        } else if (way == "bind mount") {
            bound = std::make_unique<BindMount>(save, save + "/" + folder);
            if (!bound->usable())
                QSKIP(qPrintable(bound->why()));
        } else {
            QVERIFY(makeLink(kept, track));
        }
        const QByteArray bytes = AudioCheck::readAll(file);
        struct stat before;
        QVERIFY(::lstat(QFile::encodeName(file).constData(), &before) == 0);

        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.rename = s.tags = false;
        s.master = stage == "master";
        s.video = stage == "video";
        VideoEngine renderer;
        const PipelineRun::Result r = run(s, [&](PipelineRun& pipeline) { pipeline.videoEngine = &renderer; });

        const QString name = QFileInfo(file).fileName();
        const QString line = stage == "master"
            ? L10n::tf(Key::masteringFailed, { L10n::isolated("001 - Song"), "it would replace " + name })
            : L10n::tf(Key::videoFailed, { L10n::isolated("001 - Song"), "it would replace " + name });
        const QString stageName = stage == "master" ? PipelineRun::masterStage : PipelineRun::videoStage;
        QCOMPARE(r.outcomes.value(stageName), State::failed);
        QCOMPARE(note(stageName), stage == "master" ? QString("0 mastered, 1 failed") : QString("0 rendered, 1 failed"));
        QCOMPARE(lines.errors(), QStringList({ line, stageName + " — " + note(stageName) }));
        QCOMPARE(r.failedTracks, QStringList { "local:001 - Song" });
        // The master stage gives its first failure as the reason, the video stage its note.
        QCOMPARE(PipelineRun::tally(r).line(), "Failed — 0 done, 5 switched off, 1 failed; 1 track failed. " + stageName + ": "
                                                   + (stage == "master" ? line : note(stageName)));
        // The song is as it was: the same bytes in the same file.
        QCOMPARE(AudioCheck::readAll(file), bytes);
        struct stat after;
        QVERIFY(::lstat(QFile::encodeName(file).constData(), &after) == 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_dev, before.st_dev);
        QCOMPARE(QDir(save).entryList(QDir::Files | QDir::Hidden, QDir::Name).filter(QRegularExpression("^\\.veloran-")), QStringList());
    }

    void stagesOff()
    {
        QDir().mkpath(save);
        write(save + "/Song.mp3", AudioCheck::readAll(scratch.path() + "/tone0.mp3"));
        PipelineRun::Settings s = settings(PipelineRun::Source::folder);
        s.rename = s.tags = s.master = false;
        const PipelineRun::Result r = run(s);
        QStringList order;
        for (const auto& [name, state] : reports)
            if (state == State::skipped)
                order << name + ": " + note(name);
        QCOMPARE(order, QStringList({ "Read the library: using files already here", "Download assets: 1 already here",
                                      "Rename to your scheme: turned off", "Write tags: turned off",
                                      "Master audio: turned off", "Render videos: turned off" }));
        QCOMPARE(PipelineRun::tally(r.outcomes).line(), QString("Finished — 0 done, 6 switched off."));
        QVERIFY(!QFileInfo::exists(save + "/Mastered"));
    }
};

VELORAN_TEST_MAIN(TestPipeline)
#include "tst_pipeline.moc"
