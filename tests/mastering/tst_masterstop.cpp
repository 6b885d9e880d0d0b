// Stopping a master of a long track (an hour of a drum pattern): the decode,
// the measuring and limiting, the encode and the check of a lossy encode each
// notice the stop token; the master ends as stopped, the old master stays as
// it was and no temporary file is left. The mastering run, on a run host as
// the pane runs it, abandons the file in hand on the host's stop and when the
// host goes. The stop latency is logged, not asserted.
#include "audio/AudioFileCheck.h"
#include "support/LongWav.h"
#include "support/TestMain.h"

#include "audio/Dynamics.h"
#include "mastering/Master.h"
#include "mastering/MasteringRun.h"
#include "mastering/Platforms.h"
#include "platform/MediaDecoder.h"
#include "platform/SafeWrite.h"
#include "platform/StopToken.h"
#include "ui/RunHost.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <atomic>
#include <thread>

using namespace AudioCheck;

namespace {

constexpr int longWait = 90000;

// What a master on a thread of its own came to.
struct Outcome {
    std::atomic<bool> done{false};
    QString how; // "finished", "stopped" or "failed: …"; read once done
};

QStringList temporaries(const QString& folder)
{
    QStringList out;
    for (const QString& name : entries(folder))
        if (name.startsWith(".veloran-"))
            out << name;
    return out;
}

} // namespace

class TestMasterStop : public QObject {
    Q_OBJECT

    Folder m_folder;
    QString m_long;

private Q_SLOTS:
    void initTestCase()
    {
        m_long = m_folder.path("Long.wav");
        QVERIFY(LongWav::write(m_long, 60.0));
        // An independent look at the fixture: an hour of audio.
        const QJsonObject format = probe(m_long).value("format").toObject();
        QVERIFY2(std::abs(format.value("duration").toString().toDouble() - 3600.0) < 1.0,
                 qPrintable(format.value("duration").toString()));
    }

    void stopEndsTheMaster_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<bool>("whileWriting"); // else at once
        for (const Sound::Format f : Sound::Format::allCases()) {
            QTest::addRow("%s, at once", qPrintable(f.rawValue())) << int(f) << false;
            QTest::addRow("%s, while writing", qPrintable(f.rawValue())) << int(f) << true;
        }
    }
    void stopEndsTheMaster()
    {
        QFETCH(int, format);
        QFETCH(bool, whileWriting);
        const Sound::Format f = Sound::Format(Sound::Format::Value(format));
        const QString out = m_folder.path("out-" + QString::number(format) + (whileWriting ? "w" : "s")) + "/Long (Spotify)." + f.ext();
        QDir().mkpath(QFileInfo(out).path());
        QVERIFY(writeAll(out, "the old master"));

        StopToken stop;
        Outcome outcome;
        QElapsedTimer sinceStop;
        std::thread worker([&] {
            try {
                Master::master(m_long, out, -14, -1, f, Master::Watermark(), &stop);
                outcome.how = "finished";
            } catch (const Stopped& e) {
                outcome.how = QString::fromUtf8(e.what()) == "Stopped." ? "stopped" : "stopped, worded wrongly";
            } catch (const Sound::Error& e) {
                outcome.how = "failed: " + e.domain() + "/" + QString::number(e.code()) + ": " + e.description();
            } catch (const std::exception& e) {
                outcome.how = QString("failed: ") + e.what();
            }
            outcome.done = true;
        });
        if (whileWriting) // the encode has begun once its temporary file is there
            QTRY_VERIFY_WITH_TIMEOUT(outcome.done || !temporaries(QFileInfo(out).path()).isEmpty(), longWait);
        sinceStop.start();
        stop.stop();
        QTRY_VERIFY_WITH_TIMEOUT(outcome.done, longWait);
        const qint64 latency = sinceStop.elapsed();
        worker.join();
        QCOMPARE(outcome.how, QString("stopped"));
        qInfo("stop latency (%s): %lld ms", qPrintable(QTest::currentDataTag()), latency);
        QCOMPARE(readAll(out), QByteArray("the old master"));
        QCOMPARE(temporaries(QFileInfo(out).path()), QStringList());
    }

    // Each long step of the toolkit, handed a token that is already set,
    // gives up with Stopped instead of working through the hour.
    void stepsGiveUp_data()
    {
        QTest::addColumn<QString>("step");
        QTest::newRow("read") << "read";
        QTest::newRow("measure") << "measure";
        QTest::newRow("peak") << "peak";
        QTest::newRow("apply") << "apply";
        QTest::newRow("level") << "level";
        QTest::newRow("write") << "write";
        QTest::newRow("check") << "check";
        QTest::newRow("rate change") << "rate";
    }
    void stepsGiveUp()
    {
        QFETCH(QString, step);
        static const Sound::FloatAudio track = Sound::readFloat(m_long);
        QCOMPARE(track.channels.size(), std::size_t(1));
        StopToken stop;
        stop.stop();
        Sound::FloatChannels copy;
        if (step == "rate") { // answers false and leaves the channels as they were
            copy = track.channels;
            QVERIFY(!Media::convertRate(copy, int(track.rate), 48000, &stop));
            QVERIFY(copy == track.channels);
            return;
        }
        const QString target = m_folder.path("steps/" + step + ".flac");
        QDir().mkpath(QFileInfo(target).path());
        Sound::Pending pending;
        if (step == "check") { // a whole pending file to check
            pending = std::make_unique<SafeWrite::Temporary>(target, QStringLiteral("master"));
            QVERIFY(pending->isOpen() && pending->write(readAll(m_long)));
        }
        QString ended = "finished";
        const auto error = errorOf([&] {
            try {
                if (step == "read") {
                    Sound::readFloat(m_long, &stop);
                } else if (step == "measure") {
                    Sound::measure(track.channels, track.rate, &stop);
                } else if (step == "peak") {
                    Sound::peakDB(track.channels, track.rate, &stop);
                } else if (step == "apply" || step == "level") {
                    copy = track.channels;
                    if (step == "apply")
                        Sound::apply(-14, -1, copy, track.rate, &stop);
                    else
                        Sound::level(-14, -1, copy, track.rate, &stop);
                } else if (step == "write") {
                    Sound::write(track.channels, track.rate, Sound::Format::flac, target, track.tags,
                                  Sound::MP3Rate::v320, &stop);
                } else if (step == "check") {
                    Sound::checkPending(pending, &stop);
                }
            } catch (const Stopped& e) {
                ended = QString::fromUtf8(e.what());
            }
        });
        // A stop, never a failure (no Sound::Error, whatever its code).
        QVERIFY2(!error, qPrintable(error ? error->description() : QString()));
        QCOMPARE(ended, QString("Stopped."));
        QVERIFY(!QFileInfo::exists(target));
        // Without a set token the same steps work (measured as a reference).
        if (step == "measure") {
            const Sound::Reading reading = Sound::measure(track.channels, track.rate);
            QVERIFY(std::isfinite(reading.integrated));
        }
    }

    void runAbandonsTheFileInHand_data()
    {
        QTest::addColumn<bool>("destroyed"); // else the host's stop()
        QTest::newRow("the host's stop") << false;
        QTest::newRow("the host destroyed") << true;
    }
    void runAbandonsTheFileInHand()
    {
        QFETCH(bool, destroyed);
        const QString folder = m_folder.path(destroyed ? "run-destroyed" : "run-stopnow");
        QDir().mkpath(folder);
        const QString short_ = m_folder.path("Short.wav");
        Sound::write(sine(2, 44100, 2.0, 0.3), 44100, Sound::Format::wav, short_);
        const Master::Platform spotify = Master::platforms().front();
        const QString old = Master::masteredPath(m_long, folder, spotify.name, Sound::Format::flac);
        QVERIFY(writeAll(old, "the old master"));

        std::atomic<int> started{0};
        std::atomic<bool> finished{false};
        Master::MasteringRun::Summary summary; // written by the run's worker, read once it has ended
        const StopToken stop;
        Master::MasteringRun run({{m_long, short_}, spotify, Sound::Format::flac, folder, {}}, stop);
        run.onFile = [&](const Master::MasteringRun::Progress&) { ++started; };
        run.onFinished = [&](const Master::MasteringRun::Summary& s) {
            summary = s;
            finished = true;
        };
        auto host = std::make_unique<RunHost>();
        bool ended = false; // the host delivered the run's end
        host->start([&run](const RunHost::Run&) { return run.exec(); },
                    [&ended](const Master::MasteringRun::Summary&) { ended = true; }, {}, stop);
        QTRY_COMPARE_WITH_TIMEOUT(started.load(), 1, longWait);
        QElapsedTimer sinceStop;
        sinceStop.start();
        if (destroyed) {
            host.reset(); // returns once the file in hand is given up
            QVERIFY(finished);
            QVERIFY(!ended); // a host that goes delivers nothing more
        } else {
            host->stop();
            QTRY_VERIFY_WITH_TIMEOUT(ended, longWait);
            QVERIFY(finished);
        }
        qInfo("run stop latency (%s): %lld ms", qPrintable(QTest::currentDataTag()), sinceStop.elapsed());
        QCOMPARE(started.load(), 1); // the next file never starts
        QVERIFY(summary.stopped);
        QVERIFY(summary.abandoned);
        QCOMPARE(summary.written, 0);
        QCOMPARE(summary.failures, QStringList());
        QCOMPARE(summary.summaryLine(), QString("0 of 2 mastered"));
        QCOMPARE(readAll(old), QByteArray("the old master"));
        QCOMPARE(entries(folder), QStringList{QFileInfo(old).fileName()});
    }
};

VELORAN_TEST_MAIN(TestMasterStop)
#include "tst_masterstop.moc"
