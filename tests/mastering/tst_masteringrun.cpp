// The mastering run as an engine, without a pane: the order of files, the
// output names and their clashes, failures counted and worded, stop between
// files, the texts of the summary; once with the real mastering of files.
#include "support/TestMain.h"

#include "audio/AudioFileCheck.h"

#include "mastering/MasteringRun.h"
#include "platform/L10n.h"

#include <QFileInfo>

#include <condition_variable>
#include <mutex>

using namespace AudioCheck;

namespace {

// Collects what a run reports, from its thread, and waits for its end.
struct Report {
    std::mutex mutex;
    std::condition_variable done;
    QStringList started;
    QStringList written;
    std::optional<Master::MasteringRun::Summary> summary;

    void attach(Master::MasteringRun& run)
    {
        run.onFile = [this](const Master::MasteringRun::Progress& p) {
            const std::lock_guard lock(mutex);
            started << QString("%1/%2 %3").arg(p.index + 1).arg(p.count).arg(p.stem);
        };
        run.onWritten = [this](const QString& output, const Master::Result&) {
            const std::lock_guard lock(mutex);
            written << QFileInfo(output).fileName();
        };
        run.onFinished = [this](const Master::MasteringRun::Summary& s) {
            const std::lock_guard lock(mutex);
            summary = s;
            done.notify_all();
        };
    }

    bool wait()
    {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, std::chrono::minutes(4), [this] { return summary.has_value(); });
    }
};

Master::Platform spotify() { return Master::platforms().front(); }

Master::Result limitedResult(bool limited)
{
    Master::Result r;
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
    void stopEndsAfterTheFileInHand();
    void mastersRealFiles();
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
                                << L10n::tf(L10n::Key::masterNotWritten, {"Song: Could not read Song.mp3."}) << 1;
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
    Master::MasteringRun run({files, spotify(), Master::Format::flac, folder.path("out"), {}},
                             [&](const QString& source, const QString&, const Master::Platform&, Master::Format,
                                 const Master::Watermark&, const StopToken&) {
                                 const QString stem = QFileInfo(source).completeBaseName();
                                 mastered << stem;
                                 if (failing.contains(stem))
                                     throw Master::Error::veloran(1, "Could not read " + QFileInfo(source).fileName() + ".");
                                 return limitedResult(true);
                             });
    Report report;
    report.attach(run);
    run.start();
    QVERIFY(report.wait());
    const auto& s = *report.summary;
    QCOMPARE(s.count, files.size());
    QCOMPARE(mastered.size(), files.size()); // every file tried, in order
    QCOMPARE(s.written, files.size() - failing.size());
    QCOMPARE(s.failures.size(), failing.size());
    QCOMPARE(s.summaryLine(), summaryLine);
    QCOMPARE(s.resultLine(), resultLine);
    QCOMPARE(s.failureLines().isEmpty() ? 0 : int(s.failureLines().split('\n').size()), failureLines);
    QCOMPARE(report.started.size(), files.size());
    QCOMPARE(report.started.constFirst(), QString("1/%1 %2").arg(files.size()).arg(QFileInfo(files[0]).completeBaseName()));
    QCOMPARE(s.shown(), files.size() == 1 && s.written == 1 ? folder.path("out") + "/Song (Spotify).flac" : folder.path("out"));
    QVERIFY(QFileInfo(folder.path("out")).isDir()); // made when the run starts
    QVERIFY(!run.isRunning());
}

void TestMasteringRun::clashesAreNotWrittenOver()
{
    // "Song.mp3" and "Song.wav" share one master; a master of "a" would land on
    // a source still waiting its turn.
    Folder folder;
    const QString out = folder.path("out");
    const QString waiting = out + "/a (Spotify).wav";
    const QStringList files{"/in/Song.mp3", "/in/Song.wav", "/in/a.wav", waiting};
    QStringList outputs;
    Master::MasteringRun run({files, spotify(), Master::Format::wav, out, {}},
                             [&](const QString&, const QString& output, const Master::Platform&, Master::Format,
                                 const Master::Watermark&, const StopToken&) {
                                 outputs << QFileInfo(output).fileName();
                                 return limitedResult(false);
                             });
    Report report;
    report.attach(run);
    run.start();
    QVERIFY(report.wait());
    const auto& s = *report.summary;
    QCOMPARE(outputs, (QStringList{"Song (Spotify).wav", "a (Spotify) (Spotify).wav"}));
    QCOMPARE(s.failures, (QStringList{"Song: an earlier file of this batch was already mastered to Song (Spotify).wav",
                                      "a: it would replace a (Spotify).wav"}));
    QCOMPARE(s.summaryLine(), QString("2 of 4 mastered · 2 failed"));
}

void TestMasteringRun::stopEndsAfterTheFileInHand()
{
    // Paced like the pane: the stop comes while the second file is reported,
    // so the second is mastered and the third never starts.
    Folder folder;
    const QStringList files{"/in/1.wav", "/in/2.wav", "/in/3.wav", "/in/4.wav", "/in/5.wav"};
    QStringList mastered;
    Master::MasteringRun run({files, spotify(), Master::Format::wav, folder.path("out"), {}},
                             [&](const QString& source, const QString&, const Master::Platform&, Master::Format,
                                 const Master::Watermark&, const StopToken&) {
                                 mastered << QFileInfo(source).completeBaseName();
                                 return limitedResult(false);
                             });
    Report report;
    report.attach(run);
    run.setPaced(true);
    run.onFile = [&](const Master::MasteringRun::Progress& p) {
        if (p.index == 1)
            run.stop();
        else
            run.proceed();
    };
    run.start();
    QVERIFY(report.wait());
    QCOMPARE(mastered, (QStringList{"1", "2"}));
    QVERIFY(report.summary->stopped);
    QCOMPARE(report.summary->summaryLine(), QString("2 of 5 mastered"));
}

void TestMasteringRun::mastersRealFiles()
{
    // The default job is Master::master at the platform's target and ceiling,
    // with the watermark asked before every file.
    Folder folder;
    const QString a = folder.path("a.wav"), b = folder.path("b.wav");
    Master::write(sine(2, 44100, 2.0, 0.05), 44100, Master::Format::wav, a);
    Master::write(sine(2, 44100, 2.0, 0.5), 44100, Master::Format::wav, b);
    int asked = 0;
    Master::MasteringRun run({{a, b}, spotify(), Master::Format::flac, folder.path("out"),
                              [&] {
                                  ++asked;
                                  return Master::Watermark();
                              }});
    Report report;
    report.attach(run);
    run.start();
    QVERIFY(report.wait());
    QCOMPARE(asked, 2);
    QCOMPARE(report.written, (QStringList{"a (Spotify).flac", "b (Spotify).flac"}));
    QCOMPARE(report.summary->written, 2);
    for (const QString& name : report.written) {
        const Decoded back = decodeWithFFmpeg(folder.path("out/" + name), 2);
        QVERIFY(back.ok);
        const Meter m = referenceMeter(back.channels, 44100);
        QVERIFY2(std::abs(m.integrated + 14) <= 0.1, qPrintable(QString::number(m.integrated)));
    }
}

VELORAN_TEST_MAIN(TestMasteringRun)
#include "tst_masteringrun.moc"
