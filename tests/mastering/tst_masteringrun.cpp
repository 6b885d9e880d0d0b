// The mastering run as an engine, without a pane: the order of files, the
// output names and their clashes (a source of the batch is never replaced), failures counted and worded, stop between
// files, the texts of the summary; once with the real mastering of files.
// Each run goes as the pane's does: exec() on a run host's worker under the
// host's token, its reports posted to this thread in order.
#include "support/FolderSyncFault.h"
#include "support/TestMain.h"

#include "audio/AudioFileCheck.h"
#include "support/DrumTracks.h"

#include "mastering/MasteringRun.h"
#include "platform/DiskSync.h"
#include "platform/L10n.h"
#include "platform/SystemError.h"
#include "service/Library.h"
#include "ui/RunHost.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include <sys/stat.h>

using namespace AudioCheck;

namespace {

constexpr int longWait = 240000;

// A run on a host, and what it reported, as the pane sees it.
struct Hosted {
    StopToken stop; // the run's token: its host's, and the run's own
    std::unique_ptr<Master::MasteringRun> run;
    QStringList started;
    QStringList written;
    QStringList failed;
    std::optional<Master::MasteringRun::Summary> summary; // delivered by the host, last
    // Called on this thread as each file is reported, before it is mastered.
    std::function<void(Master::MasteringRun&, const Master::MasteringRun::Progress&)> onFile;

    RunHost host; // last, so it goes first: it waits for the run's worker

    void start(Master::MasteringRun::Job job, Master::MasteringRun::MasterFunction master = {}, bool paced = false)
    {
        run = std::make_unique<Master::MasteringRun>(std::move(job), stop, std::move(master));
        run->setPaced(paced);
        host.start(
            [this, &run = *run](const RunHost::Run& hosted) {
                run.onFile = [this, &run, &hosted](const Master::MasteringRun::Progress& p) {
                    hosted.post([this, &run, p] {
                        started << QString("%1/%2 %3").arg(p.index + 1).arg(p.count).arg(p.stem);
                        if (onFile)
                            onFile(run, p);
                    });
                };
                run.onWritten = [this, &hosted](const QString& output, const Sound::Result&) {
                    const QString name = QFileInfo(output).fileName();
                    hosted.post([this, name] { written << name; });
                };
                run.onFailed = [this, &hosted](const QString& failure, bool) {
                    hosted.post([this, failure] { failed << failure; });
                };
                return run.exec();
            },
            [this](const Master::MasteringRun::Summary& s) { summary = s; }, {}, stop);
    }

    // The run's end has been delivered: every report came before it.
    bool ended() const { return summary.has_value() && !host.isRunning(); }
};

Master::Platform spotify() { return Master::platforms().front(); }

Sound::Result limitedResult(bool limited)
{
    Sound::Result r;
    r.before.integrated = -20;
    r.after.integrated = -14;
    r.after.truePeak = -1.04;
    r.limited = limited;
    return r;
}

} // namespace

class TestMasteringRun : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void countsAndWording_data();
    void countsAndWording();
    void clashesAreNotWrittenOver();
    void aBatchNeverReplacesItsOwnSources_data();
    void aBatchNeverReplacesItsOwnSources();
    void aLinkedSourceKeepsWhatItLeadsTo();
    void stopEndsAfterTheFileInHand();
    void mastersRealFiles();
    void aMasterWhoseFolderCannotBeSyncedIsInPlace();
};

void TestMasteringRun::countsAndWording_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("failing");
    QTest::addColumn<QString>("summaryLine");
    QTest::addColumn<QString>("resultLine");
    QTest::addColumn<int>("failureLines");
    QTest::newRow("one written") << QStringList{"/in/Song.mp3"} << QStringList{} << "1 of 1 mastered · 1 limited to hold the ceiling"
                                 << "Wrote Song (Spotify).flac — -20.0 → -14.0 LUFS at -1.0 dBTP, limited to hold the ceiling."
                                 << 0;
    QTest::newRow("one failed") << QStringList{"/in/Song.mp3"} << QStringList{"Song"} << "0 of 1 mastered · 1 failed"
                                << "Could not write the master: Song: Could not read Song.mp3." << 1;
    QStringList ten;
    for (int i = 1; i <= 10; ++i)
        ten << QString("/in/t%1.wav").arg(i);
    QTest::newRow("ten, six failed") << ten << QStringList{"t1", "t2", "t4", "t6", "t8", "t9"}
                                     << "4 of 10 mastered · 4 limited to hold the ceiling · 6 failed"
                                     << "Wrote t10 (Spotify).flac — -20.0 → -14.0 LUFS at -1.0 dBTP, limited to hold the ceiling."
                                     << 4;
}

void TestMasteringRun::countsAndWording()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, failing);
    QFETCH(QString, summaryLine);
    QFETCH(QString, resultLine);
    QFETCH(int, failureLines);

    Folder folder;
    QStringList mastered;
    Hosted hosted;
    hosted.start({files, spotify(), Sound::Format::flac, folder.path("out"), {}},
                 [&](const QString& source, const QString&, const Master::Platform&, Sound::Format,
                     const Master::Watermark&, const StopToken&) {
                     const QString stem = QFileInfo(source).completeBaseName();
                     mastered << stem;
                     if (failing.contains(stem))
                         throw Sound::Error::veloran(1, "Could not read " + QFileInfo(source).fileName() + ".");
                     return limitedResult(true);
                 });
    QTRY_VERIFY_WITH_TIMEOUT(hosted.ended(), longWait);
    const auto& s = *hosted.summary;
    QCOMPARE(s.count, files.size());
    QCOMPARE(mastered.size(), files.size()); // every file tried, in order
    QCOMPARE(s.written, files.size() - failing.size());
    QCOMPARE(s.failures.size(), failing.size());
    QCOMPARE(s.summaryLine(), summaryLine);
    QCOMPARE(s.resultLine(), resultLine);
    QCOMPARE(s.failureLines().isEmpty() ? 0 : int(s.failureLines().split('\n').size()), failureLines);
    QCOMPARE(hosted.started.size(), files.size());
    QCOMPARE(hosted.started.constFirst(), QString("1/%1 %2").arg(files.size()).arg(QFileInfo(files[0]).completeBaseName()));
    QCOMPARE(hosted.failed, s.failures); // each reported as it happened, in order
    QCOMPARE(hosted.written.size(), s.written);
    QCOMPARE(s.shown(), files.size() == 1 && s.written == 1 ? folder.path("out") + "/Song (Spotify).flac" : folder.path("out"));
    QVERIFY(QFileInfo(folder.path("out")).isDir()); // made when the run starts
    QVERIFY(!s.stopped);
}

void TestMasteringRun::clashesAreNotWrittenOver()
{
    // "Song.mp3" and "Song.wav" share one master; a master of "a" would land on
    // a source still waiting its turn.
    Folder folder;
    const QString out = folder.path("out");
    const QString waiting = out + "/a (Spotify).wav";
    QVERIFY(QDir().mkpath(out));
    Sound::write(sine(2, 44100, 0.5, 0.1), 44100, Sound::Format::wav, waiting);
    const QStringList files{"/in/Song.mp3", "/in/Song.wav", "/in/a.wav", waiting};
    QStringList outputs;
    Hosted hosted;
    hosted.start({files, spotify(), Sound::Format::wav, out, {}},
                 [&](const QString&, const QString& output, const Master::Platform&, Sound::Format,
                     const Master::Watermark&, const StopToken&) {
                     outputs << QFileInfo(output).fileName();
                     return limitedResult(false);
                 });
    QTRY_VERIFY_WITH_TIMEOUT(hosted.ended(), longWait);
    const auto& s = *hosted.summary;
    QCOMPARE(outputs, (QStringList{"Song (Spotify).wav", "a (Spotify) (Spotify).wav"}));
    QCOMPARE(s.failures, (QStringList{"Song: an earlier file of this batch was already mastered to Song (Spotify).wav",
                                      "a: it would replace a (Spotify).wav"}));
    QCOMPARE(s.summaryLine(), QString("2 of 4 mastered · 2 failed"));
}

void TestMasteringRun::aBatchNeverReplacesItsOwnSources_data()
{
    QTest::addColumn<bool>("linked");  // the output folder is a link to the source folder, else the folder itself
    QTest::addColumn<bool>("asListed"); // the pane's order, else the other way round
    QTest::newRow("into the folder itself, as listed") << false << true;
    QTest::newRow("through a link to it, as listed") << true << true;
    QTest::newRow("through a link to it, the source still waiting") << true << false;
}

void TestMasteringRun::aBatchNeverReplacesItsOwnSources()
{
    // A folder mastered into itself: the pane lists "Song (Spotify).wav"
    // before "Song.wav", so the user's own "Song (Spotify).wav" is mastered
    // first, and then the master of "Song.wav" would take its name.
    QFETCH(bool, linked);
    QFETCH(bool, asListed);
    Folder folder;
    const QString in = folder.path("in");
    QVERIFY(QDir().mkpath(in));
    Sound::write(sine(2, 44100, 2.0, 0.05), 44100, Sound::Format::wav, in + "/Song.wav");
    Sound::write(sine(2, 44100, 2.0, 0.3), 44100, Sound::Format::wav, in + "/Song (Spotify).wav");
    const QByteArray song = readAll(in + "/Song.wav"), own = readAll(in + "/Song (Spotify).wav");
    QVERIFY(!song.isEmpty() && !own.isEmpty());
    QString out = in;
    if (linked) {
        out = folder.path("out");
        QVERIFY(QFile::link(in, out));
    }
    QStringList files = Library::audioFilesIn(in); // as the pane lists a chosen folder
    QCOMPARE(files, (QStringList{in + "/Song (Spotify).wav", in + "/Song.wav"}));
    if (!asListed)
        std::reverse(files.begin(), files.end());

    Hosted hosted;
    hosted.start({files, spotify(), Sound::Format::wav, out, {}});
    QTRY_VERIFY_WITH_TIMEOUT(hosted.ended(), longWait);
    const auto& s = *hosted.summary;
    QCOMPARE(hosted.written, QStringList{"Song (Spotify) (Spotify).wav"});
    QCOMPARE(s.failures, QStringList{"Song: it would replace Song (Spotify).wav"});
    QCOMPARE(hosted.failed, s.failures);
    QCOMPARE(s.summaryLine(), QString("1 of 2 mastered · 1 failed"));
    // The user's files are as they were; the one master stands beside them.
    QCOMPARE(readAll(in + "/Song.wav"), song);
    QCOMPARE(readAll(in + "/Song (Spotify).wav"), own);
    QCOMPARE(QDir(in).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             (QStringList{"Song (Spotify) (Spotify).wav", "Song (Spotify).wav", "Song.wav"}));
}

void TestMasteringRun::aLinkedSourceKeepsWhatItLeadsTo()
{
    // "Mine.wav" is a link to "out/Song (Spotify).wav", the very file the
    // master of "Song.wav" would replace.
    Folder folder;
    const QString in = folder.path("in"), out = folder.path("out");
    QVERIFY(QDir().mkpath(in) && QDir().mkpath(out));
    Sound::write(sine(2, 44100, 0.5, 0.1), 44100, Sound::Format::wav, out + "/Song (Spotify).wav");
    QVERIFY(QFile::link(out + "/Song (Spotify).wav", in + "/Mine.wav"));
    QStringList outputs;
    Hosted hosted;
    hosted.start({{in + "/Mine.wav", in + "/Song.wav"}, spotify(), Sound::Format::wav, out, {}},
                 [&](const QString&, const QString& output, const Master::Platform&, Sound::Format,
                     const Master::Watermark&, const StopToken&) {
                     outputs << QFileInfo(output).fileName();
                     return limitedResult(false);
                 });
    QTRY_VERIFY_WITH_TIMEOUT(hosted.ended(), longWait);
    QCOMPARE(outputs, QStringList{"Mine (Spotify).wav"});
    QCOMPARE(hosted.summary->failures, QStringList{"Song: it would replace Song (Spotify).wav"});
}

void TestMasteringRun::stopEndsAfterTheFileInHand()
{
    // Paced like the pane: the host's stop after the file in hand comes
    // while the second file is reported, so the second is mastered and the
    // third never starts.
    Folder folder;
    const QStringList files{"/in/1.wav", "/in/2.wav", "/in/3.wav", "/in/4.wav", "/in/5.wav"};
    QStringList mastered;
    Hosted hosted;
    hosted.onFile = [&](Master::MasteringRun& paced, const Master::MasteringRun::Progress& p) {
        if (p.index == 1)
            hosted.host.stopAfterCurrent();
        else
            paced.proceed();
    };
    hosted.start({files, spotify(), Sound::Format::wav, folder.path("out"), {}},
                 [&](const QString& source, const QString&, const Master::Platform&, Sound::Format,
                     const Master::Watermark&, const StopToken&) {
                     mastered << QFileInfo(source).completeBaseName();
                     return limitedResult(false);
                 },
                 true);
    QTRY_VERIFY_WITH_TIMEOUT(hosted.ended(), longWait);
    QCOMPARE(mastered, (QStringList{"1", "2"}));
    QCOMPARE(hosted.started, (QStringList{"1/5 1", "2/5 2"}));
    QVERIFY(hosted.summary->stopped);
    QVERIFY(!hosted.summary->abandoned);
    QCOMPARE(hosted.summary->summaryLine(), QString("2 of 5 mastered"));
}

void TestMasteringRun::mastersRealFiles()
{
    // The default job is Master::master at the platform's target and ceiling,
    // with the watermark asked before every file.
    Folder folder;
    const QString a = folder.path("a.wav"), b = folder.path("b.wav");
    Sound::write(sine(2, 44100, 2.0, 0.05), 44100, Sound::Format::wav, a);
    Sound::write(sine(2, 44100, 2.0, 0.5), 44100, Sound::Format::wav, b);
    int asked = 0;
    Hosted hosted;
    hosted.start({{a, b}, spotify(), Sound::Format::flac, folder.path("out"), [&] {
                      ++asked;
                      return Master::Watermark();
                  }});
    QTRY_VERIFY_WITH_TIMEOUT(hosted.ended(), longWait);
    QCOMPARE(asked, 2);
    QCOMPARE(hosted.written, (QStringList{"a (Spotify).flac", "b (Spotify).flac"}));
    QCOMPARE(hosted.summary->written, 2);
    for (const QString& name : hosted.written) {
        const Decoded back = decodeWithFFmpeg(folder.path("out/" + name), 2);
        QVERIFY(back.ok);
        const Meter m = referenceMeter(back.channels, 44100);
        QVERIFY2(std::abs(m.integrated + 14) <= 0.1, qPrintable(QString::number(m.integrated)));
    }
}

// The master takes its name, then its folder's sync fails: it is not told as
// written, and not as "Could not write …" either: its words say it is there.
void TestMasteringRun::aMasterWhoseFolderCannotBeSyncedIsInPlace()
{
    Folder folder;
    const QString song = folder.path("Song.wav");
    DrumTracks::Song drums;
    drums.rate = 48000;
    drums.seconds = 6;
    drums.pattern = DrumTracks::Pattern::fourFloor;
    const DrumTracks::Track track = DrumTracks::make(drums);
    Sound::Channel right = track.samples;
    std::rotate(right.begin(), right.begin() + 240, right.end()); // a little width
    Sound::write(Sound::Channels { track.samples, right }, drums.rate, Sound::Format::wav, song);
    const QString out = folder.path("out");
    QVERIFY(QDir().mkpath(out));
    auto fault = FolderSyncFault::failing(out, EIO);
    Hosted hosted;
    hosted.start({ { song }, spotify(), Sound::Format::wav, out, {} });
    QTRY_VERIFY_WITH_TIMEOUT(hosted.ended(), longWait);
    DiskSync::setFault({});
    const QString line = "Song: Song (Spotify).wav: " + SystemError::describe(EIO)
        + " (the file is in place, but its folder could not be synced).";
    QCOMPARE(hosted.summary->failures, QStringList { line });
    QCOMPARE(hosted.summary->inPlace, QList<bool> { true });
    QCOMPARE(hosted.summary->resultLine(), line);
    QCOMPARE(hosted.summary->written, 0);
    // The master is whole at its name.
    const Decoded back = decodeWithFFmpeg(out + "/Song (Spotify).wav", 2);
    QVERIFY(back.ok);
    const Meter m = referenceMeter(back.channels, 48000);
    QVERIFY2(std::abs(m.integrated + 14) <= 0.5, qPrintable(QString::number(m.integrated)));
    // Any other failure keeps its "Could not write the master: ".
    QCOMPARE(Master::MasteringRun::failedLine("Song: Could not read Song.mp3.", false),
             QString("Could not write the master: Song: Could not read Song.mp3."));
}

VELORAN_TEST_MAIN(TestMasteringRun)
#include "tst_masteringrun.moc"
