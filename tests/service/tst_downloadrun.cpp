// A download run against the loopback fake, as the automation pipeline would
// drive it: a track keeps its stem across runs (the folder's record), no stem
// ever holds files of two clips, a folder filled before the record existed is
// adopted without a download, files deleted by hand come back under their
// stem, the run says it was stopped, and only our own leftovers of killed
// transfers are removed. (The write test of the folder: platform/tst_writablefolder.)
#include "support/CrashChild.h"
#include "support/FolderSyncFault.h"
#include "support/TestMain.h"
#include "support/Leftovers.h"

#include "EngineCheck.h"
#include "fakes/FakeService.h"
#include "files/TrackNamer.h"
#include "platform/DiskSync.h"
#include "platform/L10n.h"
#include "platform/SafeWrite.h"
#include "platform/SystemError.h"
#include "service/DownloadRun.h"
#include "service/StemRecord.h"
#include "support/OnThread.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <memory>
#include <tuple>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>

using L10n::Key;
using Response = FakeService::Response;

namespace {

QByteArray md5(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex(); }

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// One clip of the fake library with everything it serves.
struct Served {
    QString id;
    QString title;
    QByteArray audio, art;
    QString lyrics; // unique per clip, so its text files tell whose they are
};

// The Namer's renames of the three tracks of `folder` (audio, lyrics text
// and artwork each): "001 - Alpha" takes the stem "002 - Beta" leaves, so it
// waits for that track to move first.
QList<TrackNamer::Rename> namerPlan(const QString& folder)
{
    const auto track = [&folder](const QString& from, const QString& to) {
        QList<QUrl> files;
        for (const char* suffix : { " lyrics.txt", ".mp3", ".png" })
            files << QUrl::fromLocalFile(folder + "/" + from + QLatin1String(suffix));
        return TrackNamer::Rename { from, to, files };
    };
    return { track("001 - Alpha", "002 - Beta"), track("002 - Beta", "Beta"), track("003 - Gamma", "Gamma") };
}

// The Namer's run over namerPlan(), killed at its step `args[1]` (from 1):
// each write of the folder's record into place and each move of a file is a
// step, in the order taken. A step past the last lets the run end.
const CrashChild::Steps crashSteps({ { "namer", [](const QStringList& args) {
    static int step = 0;
    static int killAt = 0;
    killAt = args.value(1).toInt();
    const auto count = [] {
        if (++step == killAt)
            CrashChild::killHere();
    };
    SafeWrite::setRenamingHook([count](const QString&) { count(); });
    TrackNamer::setMoveFault([count](const QString&, const QString&) -> std::optional<QString> {
        count();
        return std::nullopt;
    });
    const TrackNamer::Outcome outcome = TrackNamer::perform(namerPlan(args.value(0)));
    std::printf("namer: %d files moved, %d problems\n", outcome.renamed, int(outcome.problems.size()));
} } });

} // namespace

class TestDownloadRun : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<QTemporaryDir> dir;
    QString save;
    EngineCheck::LogLines sink;
    QList<Served> served;

    Served add(const QString& id, const QString& title, quint32 seed)
    {
        Served s { id, title, FakeService::media("/media/" + id + ".mp3", 20000 + seed, seed),
                   FakeService::media("/img/" + id + ".png", 3000 + seed, seed + 1000), "line of " + id + "\nsecond " + id };
        fake->addFile("/media/" + id + ".mp3", s.audio);
        fake->addFile("/img/" + id + ".png", s.art);
        served << s;
        return s;
    }

    void publish(const QList<Served>& library)
    {
        QList<QJsonObject> clips;
        for (const Served& s : library)
            clips << FakeService::clip(s.id, s.title, fake->url("/media/" + s.id + ".mp3"), fake->url("/img/" + s.id + ".png"), s.lyrics);
        fake->setClips(clips);
    }

    DownloadRun::Result runOnce(StopToken cancel = StopToken(), DownloadRun::ProgressCallback onProgress = {},
                                QSet<Asset> assets = { Asset::audio, Asset::lyrics, Asset::lrc, Asset::artwork })
    {
        DownloadRun::Config config;
        config.assets = assets;
        config.token = "tok";
        config.destination = QUrl::fromLocalFile(save);
        DownloadRun run(*engine, config, cancel);
        run.onLog = [this](const QString& m, LogLevel l) { sink.record(m, l); };
        run.onProgress = std::move(onProgress);
        return run.exec();
    }

    // The run's log lines and counter lines in the order they came
    // ("counter: …" for the latter); each counter line also checks, at that
    // very moment, that the audio of every track before the one it names is
    // whole on disk (a track listed in `noAudio` is let off), noting any
    // that is not in `unwhole`.
    struct Watch {
        std::mutex lock;
        QStringList events;
        QStringList unwhole;
        qsizetype logged = 0; // log lines taken into events
    };
    DownloadRun::ProgressCallback watchCounter(Watch& watch, const QList<Served>& library, const QSet<int>& noAudio)
    {
        sink.clear();
        return [this, &watch, library, noAudio](double, const QString& counter) {
            if (counter.isEmpty())
                return;
            std::lock_guard l(watch.lock);
            const QStringList logged = sink.messages();
            for (; watch.logged < logged.size(); ++watch.logged)
                watch.events << "log: " + logged[watch.logged];
            watch.events << "counter: " + counter;
            const int position = counter.section(' ', 0, 0).toInt();
            for (int k = 1; k < position; ++k) {
                const QString audio = save + QString("/%1 - %2.mp3").arg(k, 3, 10, QChar('0')).arg(library[k - 1].title);
                if (!noAudio.contains(k) && readAll(audio) != library[k - 1].audio)
                    watch.unwhole << counter + ": track " + QString::number(k);
            }
        };
    }

    // Stems with a text or artwork file but no audio.
    QStringList wordsWithoutSound() const
    {
        QStringList out;
        for (const QString& name : QDir(save).entryList(QDir::Files)) {
            for (const char* suffix : { " lyrics.txt", ".lrc", ".png" }) {
                if (name.endsWith(QLatin1String(suffix))) {
                    const QString stem = name.chopped(qsizetype(strlen(suffix)));
                    if (!QFileInfo(save + "/" + stem + ".mp3").isFile())
                        out << name;
                }
            }
        }
        return out;
    }

    QStringList mediaRequested() const
    {
        QStringList out;
        for (const auto& r : fake->requests()) {
            if (r.path.startsWith("/media/") || r.path.startsWith("/img/"))
                out << r.path;
        }
        out.sort();
        return out;
    }

    // Which clip each file of the folder belongs to, by its content; fails
    // when a file matches no clip, and answers stem → clips.
    QHash<QString, QSet<QString>> owners()
    {
        QHash<QString, QSet<QString>> out;
        for (const QString& name : QDir(save).entryList(QDir::Files)) {
            const QByteArray bytes = readAll(save + "/" + name);
            QString owner;
            for (const Served& s : std::as_const(served)) {
                if (md5(bytes) == md5(s.audio) || md5(bytes) == md5(s.art) || QString::fromUtf8(bytes).contains(s.lyrics.section('\n', 0, 0)))
                    owner = s.id;
            }
            if (owner.isEmpty())
                qWarning() << "a file of no clip:" << name;
            QString stem = name;
            for (const char* suffix : { " lyrics.txt", ".lrc", ".mp3", ".png" }) {
                if (stem.endsWith(QLatin1String(suffix))) {
                    stem.chop(qsizetype(strlen(suffix)));
                    break;
                }
            }
            out[stem].insert(owner);
        }
        return out;
    }

    void checkOneClipPerStem()
    {
        const auto map = owners();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            QVERIFY2(it.value().size() == 1 && !it.value().contains(QString()),
                     qPrintable(it.key() + ": " + QStringList(it.value().values()).join(", ")));
        }
    }

    QHash<QString, QString> stemOf() const { return StemRecord(save).entries(); }

    // A record as one copied in or edited by hand: clip "a" under `stem`.
    bool writeRecord(const QString& stem) const
    {
        QFile record(save + "/" + StemRecord::fileName);
        return record.open(QIODevice::WriteOnly)
            && record.write(QJsonDocument(QJsonObject { { "version", 1 }, { "stems", QJsonObject { { "a", stem } } } }).toJson()) > 0;
    }

private Q_SLOTS:
    void init()
    {
        fake = std::make_unique<FakeService>();
        fake->setPageSize(3);
        engine = EngineCheck::engineOn(*fake);
        engine->pagePauseMs = 0;
        sink.attach(*engine);
        sink.clear();
        served.clear();
        dir = std::make_unique<QTemporaryDir>();
        save = dir->path() + "/Save";
    }

    void cleanup()
    {
        engine.reset();
        fake.reset();
    }

    void aTrackKeepsItsStemForGood()
    {
        const QList<Served> first { add("a", "Song", 1), add("b", "Song", 2), add("c", "Intro", 3), add("d", "...", 4) };
        publish(first);

        // 1. The library into an empty folder: numbered by feed position.
        QCOMPARE(runOnce().end, DownloadRun::End::done);
        const QHash<QString, QString> expected { { "a", "001 - Song" }, { "b", "002 - Song" }, { "c", "003 - Intro" }, { "d", "004 - track_4" } };
        QCOMPARE(stemOf(), expected);
        QCOMPARE(mediaRequested().size(), 8);
        checkOneClipPerStem();

        // 2. The same library: no media request at all.
        fake->clearLog();
        QCOMPARE(runOnce().end, DownloadRun::End::done);
        QCOMPARE(mediaRequested(), QStringList());
        QCOMPARE(stemOf(), expected);

        // 3. Two new same-titled clips and one without a title, on top.
        const Served n1 = add("n1", "Song", 11), n2 = add("n2", "Song", 12), n3 = add("n3", "...", 13);
        publish(QList<Served> { n1, n2, n3 } + first);
        fake->clearLog();
        QCOMPARE(runOnce().end, DownloadRun::End::done);
        QCOMPARE(mediaRequested(), QStringList({ "/img/n1.png", "/img/n2.png", "/img/n3.png", "/media/n1.mp3", "/media/n2.mp3", "/media/n3.mp3" }));
        QHash<QString, QString> now = expected;
        now.insert("n1", "005 - Song");
        now.insert("n2", "006 - Song");
        now.insert("n3", "007 - track_3");
        QCOMPARE(stemOf(), now);
        QCOMPARE(readAll(save + "/005 - Song.mp3"), n1.audio);
        QCOMPARE(readAll(save + "/006 - Song.mp3"), n2.audio);
        QCOMPARE(readAll(save + "/007 - track_3.png"), n3.art);
        QCOMPARE(readAll(save + "/001 - Song.mp3"), first[0].audio);
        QCOMPARE(readAll(save + "/004 - track_4.mp3"), first[3].audio);
        checkOneClipPerStem();
        QCOMPARE(sink.messages().last(), L10n::tf(Key::downloadDone, { "7" }));
    }

    void theRecordIsWrittenAfterEachTrack()
    {
        const Served a = add("a", "First", 1);
        const Served slow = add("s", "Slow", 2);
        Response dragging = Response::withStatus(200, FakeService::media("s.mp3", 4 << 20, 2));
        dragging.chunkDelayMs = 150;
        fake->script("/media/s.mp3", { dragging });
        publish({ a, slow });
        StopToken cancel;
        auto run = OnThread([this, cancel] { return runOnce(cancel); });
        QTRY_COMPARE_WITH_TIMEOUT(fake->count("/media/s.mp3"), 1, 30000);
        // The second track is under way; the first is on record already.
        QCOMPARE(StemRecord(save).stem("a"), std::optional<QString>("001 - First"));
        cancel.stop();
        QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), 30000);
        QCOMPARE(run.result().end, DownloadRun::End::stopped);
        QVERIFY(!QFile::exists(save + "/002 - Slow.mp3"));
    }

    // The Namer killed at any step of its run (before its record is written,
    // between any two moves, before the record is written again), then a
    // download: nothing on disk is fetched again, no file is left under the
    // name it left, and each clip's files are under the one stem the record
    // gives it. Once the Namer's first record is in place the rename is
    // finished; before it, the folder is as it was.
    void aNamerKilledAtAnyStepLeavesNothingToFetchAgain()
    {
        const QList<Served> library { add("a", "Alpha", 1), add("b", "Beta", 2), add("c", "Gamma", 3) };
        publish(library);
        const QSet<Asset> assets { Asset::audio, Asset::lyrics, Asset::artwork };
        QCOMPARE(runOnce({}, {}, assets).end, DownloadRun::End::done);
        const QStringList before = QDir(save).entryList(QDir::Files);
        QCOMPARE(before.size(), 9);
        const QHash<QString, QString> oldStems { { "a", "001 - Alpha" }, { "b", "002 - Beta" }, { "c", "003 - Gamma" } };
        const QHash<QString, QString> newStems { { "a", "002 - Beta" }, { "b", "Beta" }, { "c", "Gamma" } };
        QCOMPARE(stemOf(), oldStems);
        const QString pristine = dir->path() + "/Pristine";
        QVERIFY(QDir().rename(save, pristine));

        // The record noted, 6 moves ("002 - Beta" and "003 - Gamma"), the
        // record written again before "001 - Alpha" takes the stem "002 -
        // Beta" left, its 3 moves, the last write; 13 lets the run end.
        for (int step = 1; step <= 13; ++step) {
            QDir(save).removeRecursively();
            QVERIFY(QDir().mkpath(save));
            for (const QString& name : QDir(pristine).entryList(QDir::Files | QDir::Hidden))
                QVERIFY(QFile::copy(pristine + "/" + name, save + "/" + name));
            const bool killed = CrashChild::killedRunning("namer", { save, QString::number(step) });
            QCOMPARE(killed, step < 13);

            fake->clearLog();
            sink.clear();
            QCOMPARE(runOnce({}, {}, assets).end, DownloadRun::End::done);
            QVERIFY2(mediaRequested().isEmpty(), qPrintable(QString("step %1: %2").arg(step).arg(mediaRequested().join(", "))));
            const QHash<QString, QString> stems = step == 1 ? oldStems : newStems;
            QVERIFY2(stemOf() == stems, qPrintable(QString("step %1").arg(step)));
            QCOMPARE(StemRecord(save).moves(), (QHash<QString, QString> {}));
            QStringList expected;
            for (const Served& s : library)
                for (const char* suffix : { " lyrics.txt", ".mp3", ".png" })
                    expected << stems.value(s.id) + QLatin1String(suffix);
            expected.sort();
            QCOMPARE(QDir(save).entryList(QDir::Files), expected);
            for (const Served& s : library) {
                QCOMPARE(readAll(save + "/" + stems.value(s.id) + ".mp3"), s.audio);
                QCOMPARE(readAll(save + "/" + stems.value(s.id) + ".png"), s.art);
            }
            checkOneClipPerStem();
            QVERIFY2(!sink.levels().contains("warning"), qPrintable(sink.messages().join("\n")));
        }
    }

    void anOlderFolderIsAdoptedWithoutADownload()
    {
        const QList<Served> library { add("a", "Song", 1), add("b", "Song", 2), add("c", "Intro", 3) };
        publish(library);
        QCOMPARE(runOnce().end, DownloadRun::End::done);
        const QHash<QString, QString> stems = stemOf();
        // As if the folder was filled before the record existed.
        QVERIFY(QFile::remove(save + "/" + StemRecord::fileName));
        fake->clearLog();
        QCOMPARE(runOnce().end, DownloadRun::End::done);
        QCOMPARE(mediaRequested(), QStringList());
        QCOMPARE(stemOf(), stems);
        checkOneClipPerStem();
    }

    void filesGoneByHandComeBackUnderTheirStem()
    {
        const QList<Served> library { add("a", "Song", 1), add("b", "Song", 2), add("c", "Intro", 3) };
        publish(library);
        QCOMPARE(runOnce().end, DownloadRun::End::done);
        for (const QString& name : QDir(save).entryList({ "002 - Song*" }, QDir::Files))
            QVERIFY(QFile::remove(save + "/" + name));
        fake->clearLog();
        QCOMPARE(runOnce().end, DownloadRun::End::done);
        QCOMPARE(mediaRequested(), QStringList({ "/img/b.png", "/media/b.mp3" }));
        QCOMPARE(readAll(save + "/002 - Song.mp3"), library[1].audio);
        QCOMPARE(stemOf().value("b"), QString("002 - Song"));
        checkOneClipPerStem();
    }

    void freshNumbersPastFourDigits()
    {
        // A folder whose record already went past 9999: new clips count on.
        QDir().mkpath(save);
        {
            StemRecord record(save);
            QVERIFY(record.set("old", "10000 - K10000"));
            QVERIFY(!record.save());
        }
        QFile old(save + "/10000 - K10000.mp3");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(FakeService::media("x.mp3", 100, 1));
        old.close();
        TrackStems stems(save);
        QCOMPARE(stems.stemFor("old", "K10000", 0), QString("10000 - K10000"));
        QCOMPARE(stems.stemFor("new", "K10000", 1), QString("10001 - K10000"));
        QCOMPARE(stems.stemFor("newer", "Other", 2), QString("10002 - Other"));
        // Without a record the title rule takes the five-digit stem as it is.
        QVERIFY(QFile::remove(save + "/" + StemRecord::fileName));
        TrackStems adopting(save);
        QCOMPARE(adopting.stemFor("old", "K10000", 10002), QString("10000 - K10000"));
    }

    void theRecordIsNeverWrittenThroughALink()
    {
        QDir().mkpath(save);
        const QString outside = dir->path() + "/precious.txt";
        QFile precious(outside);
        QVERIFY(precious.open(QIODevice::WriteOnly));
        precious.write("keep me");
        precious.close();
        QVERIFY(QFile::link(outside, save + "/" + StemRecord::fileName));
        StemRecord record(save);
        QVERIFY(!record.existed());
        QVERIFY(record.set("a", "001 - A"));
        QCOMPARE(record.save(), std::nullopt);
        QCOMPARE(readAll(outside), QByteArray("keep me"));
        QVERIFY(!QFileInfo(save + "/" + StemRecord::fileName).isSymLink());
        QCOMPARE(StemRecord(save).stem("a"), std::optional<QString>("001 - A"));
        QCOMPARE(EngineCheck::entries(save), QStringList { StemRecord::fileName });
    }

    // A record copied in or edited by hand may name anything as a stem: a
    // stem that is no plain name of the folder is left out (with a log
    // line), the clip takes a fresh stem inside the folder, and the record
    // is written again without it. Nothing lands outside the save folder
    // or under a hidden name.
    void aHostileRecordNeverLeadsOutside_data()
    {
        QTest::addColumn<QString>("stem"); // {outside} is a folder beside the save folder
        QTest::newRow("climbing") << "../escaped";
        QTest::newRow("absolute") << "{outside}/x";
        QTest::newRow("deeper") << "sub/x";
        QTest::newRow("hidden") << ".hidden";
        QTest::newRow("the app's temporary form") << ".veloran-0123456789abcdef";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("over the byte limit") << QString(250, 'x');
    }

    void aHostileRecordNeverLeadsOutside()
    {
        QFETCH(QString, stem);
        const QString outside = dir->path() + "/outside";
        QVERIFY(QDir().mkpath(outside));
        QDir().mkpath(save + "/sub");
        stem.replace("{outside}", outside);
        QVERIFY(writeRecord(stem));
        const Served a = add("a", "Song", 1);
        publish({ a });

        QCOMPARE(runOnce().end, DownloadRun::End::done);
        const QStringList messages = sink.messages();
        const qsizetype told = messages.indexOf(QRegularExpression(
            QRegularExpression::escape(QString("Left out of the folder's track record: \"%1\" ").arg(stem)) + ".+"));
        QVERIFY2(told >= 0 && sink.levels().at(told) == "warning", qPrintable(messages.join('\n')));
        QCOMPARE(readAll(save + "/001 - Song.mp3"), a.audio);
        QCOMPARE(readAll(save + "/001 - Song.png"), a.art);
        QVERIFY(QFile::exists(save + "/001 - Song lyrics.txt"));
        QVERIFY(QFile::exists(save + "/001 - Song.lrc"));
        QCOMPARE(stemOf(), (QHash<QString, QString> { { "a", "001 - Song" } }));
        QCOMPARE(StemRecord(save).dropped(), QStringList()); // written again without it
        // Nothing beside the save folder, in the folder it names or in its subfolder.
        QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList({ "outside", "Save" }));
        QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(QDir(save + "/sub").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        for (const QString& name : QDir(save).entryList(QDir::Files | QDir::Hidden))
            QVERIFY2(!name.startsWith('.') || name == StemRecord::fileName, qPrintable(name));
    }

    // A stem in the record is cleaned as a title from the service is: the
    // characters that are not shown but change how a name reads (direction
    // controls, control bytes) never reach a file name. The clip keeps the
    // clean stem, and the record is written so.
    void aRecordStemLosesWhatIsNotShown_data()
    {
        QTest::addColumn<QString>("stem");
        QTest::addColumn<QString>("clean");
        QTest::newRow("right-to-left override") << QString::fromUtf8("Invoice \u202Eplm.exe") << "Invoice plm.exe";
        QTest::newRow("isolates") << QString::fromUtf8("001 - \u2067Song\u2069") << "001 - Song";
        QTest::newRow("control bytes") << QString::fromUtf8("001 - So\x1b[2Jng\x7f") << "001 - So[2Jng";
        QTest::newRow("a line break") << "001 - So\nng" << "001 - Song";
        QTest::newRow("C1 control") << QString::fromUtf8("001 - So\u0085ng") << "001 - Song";
    }
    void aRecordStemLosesWhatIsNotShown()
    {
        QFETCH(QString, stem);
        QFETCH(QString, clean);
        QVERIFY(QDir().mkpath(save));
        QVERIFY(writeRecord(stem));
        const Served a = add("a", "Song", 1);
        publish({ a });
        QCOMPARE(runOnce().end, DownloadRun::End::done);
        QCOMPARE(readAll(save + "/" + clean + ".mp3"), a.audio);
        QCOMPARE(readAll(save + "/" + clean + ".png"), a.art);
        QVERIFY(QFile::exists(save + "/" + clean + " lyrics.txt"));
        QVERIFY(QFile::exists(save + "/" + clean + ".lrc"));
        QCOMPARE(QDir(save).entryList(QDir::Files).size(), 4);
        // Written again as it is now, clean.
        const QJsonObject written = QJsonDocument::fromJson(readAll(save + "/" + StemRecord::fileName)).object();
        QCOMPARE(written.value("stems").toObject().value("a").toString(), clean);
    }

    // A title from the service names the track inside its lyrics file and
    // its timed lyrics too: there it loses the characters that are not
    // shown as its file name does, so a line break cannot end the "Title:"
    // line or the "[ti:]" tag and begin a line of its own.
    void aTitleLosesWhatIsNotShownInItsTexts_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("clean");
        QTest::newRow("a line break") << "Night\nTags: forged" << "NightTags: forged";
        QTest::newRow("a tag's end and a line") << "Night]\n[ar:Forged" << "Night][ar:Forged";
        QTest::newRow("escape bytes") << "Night\x1b[31m Drive\x7f" << "Night[31m Drive";
        QTest::newRow("direction controls") << QString::fromUtf8("Invoice \u202Eplm.exe") << "Invoice plm.exe";
    }
    void aTitleLosesWhatIsNotShownInItsTexts()
    {
        QFETCH(QString, title);
        QFETCH(QString, clean);
        const Served a = add("a", title, 1);
        publish({ a });
        QCOMPARE(runOnce().end, DownloadRun::End::done);
        const QStringList lyrics = QDir(save).entryList({ "* lyrics.txt" }, QDir::Files);
        const QStringList timed = QDir(save).entryList({ "*.lrc" }, QDir::Files);
        QCOMPARE(lyrics.size(), 1);
        QCOMPARE(timed.size(), 1);
        QCOMPARE(QString::fromUtf8(readAll(save + "/" + lyrics.first())),
                 "Title: " + clean + "\nTags: pop\n\n" + a.lyrics);
        QCOMPARE(QString::fromUtf8(readAll(save + "/" + timed.first())).section('\n', 0, 1),
                 "[ti:" + clean + "]\n[ar:Suno AI]");
    }

    // The direction marks (U+200E, U+200F, U+061C) leave a name, and the
    // line and paragraph separators (U+2028, U+2029) become a space in it,
    // whichever way the name comes: a title from the feed (the files' names,
    // the lyrics file's "Title:" line, the timed lyrics' "[ti:]"), a stem
    // from the folder's track record, or the style tags on the lyrics file's
    // "Tags:" line, which is cleaned as the title is. Read back, the lyrics
    // file gives that title and those tags, each on its one line.
    void marksAndSeparatorsLeaveNames_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("character");
        QTest::addColumn<QString>("becomes");
        const QList<std::tuple<const char*, char16_t, const char*>> characters {
            { "U+200E", u'\u200E', "" }, { "U+200F", u'\u200F', "" }, { "U+061C", u'\u061C', "" },
            { "U+2028", u'\u2028', " " }, { "U+2029", u'\u2029', " " },
        };
        for (const char* source : { "feed title", "stem record", "lrc [ti:]", "tags line" })
            for (const auto& [name, c, becomes] : characters)
                QTest::addRow("%s, %s", source, name) << source << QString(QChar(c)) << becomes;
        QTest::newRow("tags line, a line feed") << "tags line" << "\n" << "";
        QTest::newRow("tags line, a carriage return") << "tags line" << "\r" << "";
    }
    void marksAndSeparatorsLeaveNames()
    {
        QFETCH(QString, source);
        QFETCH(QString, character);
        QFETCH(QString, becomes);
        const QString raw = "Night" + character + "Drive";
        const QString clean = "Night" + becomes + "Drive";
        QVERIFY(QDir().mkpath(save));
        if (source == "stem record")
            QVERIFY(writeRecord("001 - " + raw));
        const bool titled = source == "feed title" || source == "lrc [ti:]";
        const Served a = add("a", titled ? raw : QStringLiteral("Song"), 1);
        QJsonObject clip = FakeService::clip(a.id, a.title, fake->url("/media/a.mp3"), fake->url("/img/a.png"), a.lyrics);
        QJsonObject meta = clip.value("metadata").toObject();
        meta.insert("tags", source == "tags line" ? "pop" + character + "Title: Injected" : QStringLiteral("pop"));
        clip.insert("metadata", meta);
        fake->setClips({ clip });
        QCOMPARE(runOnce().end, DownloadRun::End::done);

        const QString stem = source == "tags line" ? QStringLiteral("001 - Song") : "001 - " + clean;
        QCOMPARE(readAll(save + "/" + stem + ".mp3"), a.audio);
        QCOMPARE(readAll(save + "/" + stem + ".png"), a.art);
        QCOMPARE(QDir(save).entryList(QDir::Files).size(), 4);
        const QString title = titled ? clean : QStringLiteral("Song");
        const QString tags = source == "tags line" ? "pop" + becomes + "Title: Injected" : QStringLiteral("pop");
        const QString lyrics = QString::fromUtf8(readAll(save + "/" + stem + " lyrics.txt"));
        QCOMPARE(lyrics, "Title: " + title + "\nTags: " + tags + "\n\n" + a.lyrics);
        QCOMPARE(QString::fromUtf8(readAll(save + "/" + stem + ".lrc")).section('\n', 0, 1), "[ti:" + title + "]\n[ar:Suno AI]");
        const TrackNamer::Source back = TrackNamer::source(lyrics, stem);
        QCOMPARE(back.title, title);
        QCOMPARE(back.tags, tags);
        QCOMPARE(back.lyrics, a.lyrics);
    }

    // A record that is no record (cut short, written over by something
    // else) is kept aside under a name the user sees, the log says so, and
    // the run goes on with a new record. The clean-up never takes it.
    void aDamagedRecordIsKeptAside_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("cut short") << QByteArray("{\"version\":1,\"stems\":{\"x\":\"001 - Old");
        QTest::newRow("not JSON") << QByteArray("\x00\x01 garbage");
        QTest::newRow("another shape") << QByteArray("[\"001 - Old\"]");
    }
    void aDamagedRecordIsKeptAside()
    {
        QFETCH(QByteArray, bytes);
        QDir().mkpath(save);
        {
            QFile bad(save + "/" + StemRecord::fileName);
            QVERIFY(bad.open(QIODevice::WriteOnly));
            bad.write(bytes);
        }
        const StemRecord damaged(save);
        QVERIFY(damaged.isDamaged());
        QVERIFY(damaged.isReadable());
        QVERIFY(!damaged.existed());
        QVERIFY(damaged.isEmpty());

        const Served a = add("a", "Song", 1);
        publish({ a });
        QCOMPARE(runOnce().end, DownloadRun::End::done);
        const QStringList kept = QDir(save).entryList({ "Track record (damaged *).json" }, QDir::Files);
        QCOMPARE(kept.size(), 1);
        QVERIFY2(QRegularExpression("^Track record \\(damaged \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d\\)\\.json$")
                     .match(kept[0]).hasMatch(), qPrintable(kept[0]));
        QCOMPARE(readAll(save + "/" + kept[0]), bytes);
        const QStringList messages = sink.messages();
        const qsizetype told = messages.indexOf(QRegularExpression(
            "^The folder's track record was damaged \\(.+\\)\\. It is kept as \"" + QRegularExpression::escape(kept[0]) + "\", and a new one is started\\.$"));
        QVERIFY2(told >= 0 && sink.levels().at(told) == "warning", qPrintable(messages.join('\n')));
        QCOMPARE(stemOf(), (QHash<QString, QString> { { "a", "001 - Song" } }));
        QCOMPARE(readAll(save + "/001 - Song.mp3"), a.audio);
        // The next run's clean-up leaves it, and a second damaged record gets a name of its own.
        QCOMPARE(SafeWrite::sweep(save), 0);
        QVERIFY(QFile::exists(save + "/" + kept[0]));
        QCOMPARE(StemRecord::damagedName(QDateTime(QDate(2025, 3, 1), QTime(14, 5, 9))),
                 QString("Track record (damaged 2025-03-01 14-05-09).json"));
        QCOMPARE(StemRecord::damagedName(QDateTime(QDate(2025, 3, 1), QTime(14, 5, 9)), 2),
                 QString("Track record (damaged 2025-03-01 14-05-09 2).json"));
    }

    // Something at the record's name that cannot be read at all: what it
    // holds is unknown, so nothing is downloaded (the tracks on disk would
    // come again under new numbers). One line names the record and why.
    void anUnreadableRecordStopsTheRun_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("why");
        QTest::newRow("a pipe") << "pipe" << "not a regular file";
        QTest::newRow("too large") << "large" << "too large to be read";
        QTest::newRow("a folder") << "folder" << SystemError::describe(EISDIR);
    }
    void anUnreadableRecordStopsTheRun()
    {
        QFETCH(QString, kind);
        QFETCH(QString, why);
        QDir().mkpath(save);
        const QString record = save + "/" + StemRecord::fileName;
        if (kind == "pipe") {
            QCOMPARE(::mkfifo(QFile::encodeName(record).constData(), 0600), 0);
        } else if (kind == "large") {
            QFile big(record);
            QVERIFY(big.open(QIODevice::WriteOnly));
            QVERIFY(big.resize(qint64(300) * 1024 * 1024)); // sparse: nothing written
        } else {
            QVERIFY(QDir().mkdir(record));
        }
        QFile old(save + "/001 - Song.mp3");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(FakeService::media("x.mp3", 100, 1));
        old.close();
        publish({ add("a", "Song", 1), add("b", "Other", 2) });
        fake->clearLog();
        const DownloadRun::Result result = runOnce();
        QCOMPARE(result.end, DownloadRun::End::setupFailed);
        QCOMPARE(fake->requests().size(), 0); // not even the feed was read
        const QString line = QString("Can't read the folder's track record \"%1\": %2. Nothing is downloaded while it "
                                     "cannot be read, or tracks already here would be fetched again under new numbers.")
                                 .arg(record, why);
        QCOMPARE(sink.messages(), QStringList { line });
        QCOMPARE(sink.levels(), QStringList { "error" });
        QStringList left = EngineCheck::entries(save);
        QCOMPARE(left, QStringList({ StemRecord::fileName, "001 - Song.mp3" }));
    }

    // The files take their names, then every sync of the folder fails: the
    // run does not read "Done"; one line says the files are in place.
    void aFolderThatCannotBeSyncedIsNoCleanEnd()
    {
        QList<Served> library;
        for (int i = 1; i <= 3; ++i)
            library << add(QString("c%1").arg(i), QString("Song %1").arg(i), quint32(i));
        publish(library);
        QDir().mkpath(save);
        auto fault = FolderSyncFault::failing(save, EIO);
        const DownloadRun::Result result = runOnce(StopToken(), {}, { Asset::audio, Asset::artwork });
        DiskSync::setFault({});
        QCOMPARE(result.end, DownloadRun::End::problems);
        QCOMPARE(result.problems, 1);
        const QString line = "Save: " + SystemError::describe(EIO) + " (the files are in place, but their folder could not be synced)";
        const QStringList messages = sink.messages();
        const qsizetype told = messages.indexOf(line);
        QVERIFY2(told >= 0 && sink.levels().at(told) == "error", qPrintable(messages.join('\n')));
        QCOMPARE(messages.last(), L10n::tf(Key::downloadProblems, { "1" }));
        QVERIFY(!messages.contains(L10n::tf(Key::downloadDone, { "3" })));
        for (int i = 1; i <= 3; ++i) {
            QCOMPARE(readAll(save + QString("/00%1 - Song %1.mp3").arg(i)), library[i - 1].audio);
            QCOMPARE(readAll(save + QString("/00%1 - Song %1.png").arg(i)), library[i - 1].art);
        }
    }

    // Transfers of several tracks overlap, yet the counter only moves past a
    // track once its files are in: the first track's audio is held until the
    // third track's audio is asked for, the fourth track's audio and the
    // second track's artwork fail. Each failure line comes after the counter
    // line naming its track and before the next one.
    void theCounterCountsOnlyWholeTracks()
    {
        QList<Served> library;
        for (int i = 1; i <= 8; ++i)
            library << add(QString("c%1").arg(i), QString("Song %1").arg(i), quint32(i));
        publish(library);
        Response held = Response::withStatus(200, library[0].audio);
        held.heldUntil = "/media/c3.mp3";
        fake->script("/media/c1.mp3", { held });
        fake->script("/media/c4.mp3", { Response::withStatus(404) });
        fake->script("/img/c2.png", { Response::withStatus(404) });

        Watch watch;
        const DownloadRun::Result result = runOnce(StopToken(), watchCounter(watch, library, { 4 }));
        QCOMPARE(result.end, DownloadRun::End::problems);
        QCOMPARE(result.problems, 2);
        QCOMPARE(watch.unwhole, QStringList());
        QStringList counters;
        for (const QString& e : std::as_const(watch.events))
            if (e.startsWith("counter: "))
                counters << e;
        QCOMPARE(counters.size(), 8);
        for (int k = 1; k <= 8; ++k)
            QCOMPARE(counters[k - 1], "counter: " + DownloadRun::counterLine(k, 8, library[k - 1].title));
        const QString audioFailed = "log: " + L10n::tf(Key::trackMp3Failed, { L10n::isolated("Song 4"), "HTTP 404" });
        const QString artFailed = "log: " + L10n::tf(Key::trackArtworkFailed, { L10n::isolated("Song 2"), "HTTP 404" });
        QVERIFY2(watch.events.indexOf(counters[1]) < watch.events.indexOf(artFailed)
                     && watch.events.indexOf(artFailed) < watch.events.indexOf(counters[2]),
                 qPrintable(watch.events.join('\n')));
        QVERIFY2(watch.events.indexOf(counters[3]) < watch.events.indexOf(audioFailed)
                     && watch.events.indexOf(audioFailed) < watch.events.indexOf(counters[4]),
                 qPrintable(watch.events.join('\n')));
        // The failed audio's texts are still written, as when nothing overlaps.
        QVERIFY(QFileInfo(save + "/004 - Song 4 lyrics.txt").isFile());
        QVERIFY(QFileInfo(save + "/004 - Song 4.lrc").isFile());
    }

    // A stop with transfers of several tracks in flight: the fourth track's
    // audio hangs while the tracks after it are under way. Every track left
    // on disk has its sound; nothing of the fourth or later lands.
    void aStopLeavesNoWordsWithoutSound()
    {
        QList<Served> library;
        for (int i = 1; i <= 10; ++i)
            library << add(QString("c%1").arg(i), QString("Song %1").arg(i), quint32(i));
        publish(library);
        Response hanging = Response::withStatus(200, library[3].audio);
        hanging.heldUntil = "/never";
        fake->script("/media/c4.mp3", { hanging });

        auto stemOf = [this](int k) { return save + QString("/%1 - Song %2").arg(k, 3, 10, QChar('0')).arg(k); };
        // Stopped while the fourth track's sound hangs, once the sound and
        // artwork of the three before it are on disk (transfers run side by
        // side, so asking for the fourth does not mean the first three have
        // landed yet). Their words are not waited for: a track's texts are
        // written as its placement is reported to the run, which may come
        // only once the hanging transfer has ended, as the stop ends it.
        auto firstThreeLanded = [&] {
            for (int k = 1; k <= 3; ++k) {
                for (const char* ext : { ".mp3", ".png" }) {
                    if (!QFileInfo(stemOf(k) + ext).isFile())
                        return false;
                }
            }
            return true;
        };
        StopToken cancel;
        auto run = OnThread([this, cancel] { return runOnce(cancel); });
        QTRY_VERIFY_WITH_TIMEOUT(fake->count("/media/c4.mp3") == 1 && fake->count("/img/c5.png") == 1 && firstThreeLanded(), 30000);
        cancel.stop();
        QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), 30000);
        QCOMPARE(run.result().end, DownloadRun::End::stopped);
        QCOMPARE(sink.messages().last(), L10n::t(Key::downloadStopped));
        QCOMPARE(wordsWithoutSound(), QStringList());
        for (int k = 1; k <= 3; ++k) {
            const QString stem = stemOf(k);
            QCOMPARE(readAll(stem + ".mp3"), library[k - 1].audio);
            QCOMPARE(readAll(stem + ".png"), library[k - 1].art);
            QVERIFY(QFileInfo(stem + ".lrc").isFile());
        }
        for (const QString& name : EngineCheck::entries(save))
            QVERIFY2(name.startsWith("001 ") || name.startsWith("002 ") || name.startsWith("003 ") || name.startsWith("."),
                     qPrintable(name));
        for (const QString& name : EngineCheck::entries(save))
            QVERIFY2(!SafeWrite::isTemporaryName(name), qPrintable(name));
    }

    void aStopWhileTheFeedHangsSaysStopped()
    {
        Response hanging = Response::json(R"({"clips":[]})");
        hanging.delayMs = 600000;
        fake->script(FakeService::feedPath(), 1, { hanging });
        StopToken cancel;
        auto run = OnThread([this, cancel] { return runOnce(cancel); });
        QTRY_COMPARE_WITH_TIMEOUT(fake->count(FakeService::feedPath()), 1, 30000);
        cancel.stop();
        QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), 30000);
        QCOMPARE(run.result().end, DownloadRun::End::stopped);
        QCOMPARE(sink.messages().last(), L10n::t(Key::downloadStopped));
        QVERIFY(!sink.contains(L10n::t(Key::noTracksRead)));
        QCOMPARE(fake->count(FakeService::feedPath()), 1);
    }

    void onlyOurLeftoversGo()
    {
        QDir().mkpath(save);
        // Two dead leftovers of ours, one a transfer of another process still
        // holds, and names of the user's only shaped like ours.
        const QString dead1 = Leftovers::name(save, "download"), dead2 = Leftovers::name(save, "download");
        const QString held = Leftovers::name(save, "download");
        const QStringList names { dead1, dead2, held, ".veloran-notours.download", "song.download",
                                  ".veloran-0123456789abcdef.download.keep", ".veloran-0123456789abcdef.download" };
        for (const QString& name : names) {
            QFile f(save + "/" + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
        const int fd = ::open(QFile::encodeName(save + "/" + held).constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX), 0);
        QCOMPARE(SafeWrite::sweep(save), 2);
        ::close(fd);
        QStringList left { held, ".veloran-notours.download", "song.download", ".veloran-0123456789abcdef.download.keep",
                           ".veloran-0123456789abcdef.download" };
        left.sort();
        QCOMPARE(EngineCheck::entries(save), left);
    }
};

VELORAN_TEST_MAIN(TestDownloadRun)
#include "tst_downloadrun.moc"
