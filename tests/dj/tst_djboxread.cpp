// Reading a record box as one run: files one after another in box order, a
// report before each, unreadable files left out and listed with their
// reason, "Stop" (stopAfterCurrent) letting the file in hand finish, the full
// stop reaching the analysis of the file in hand, and a fault that is no
// file's failure ending the read instead of being swallowed.
#include "dj/BoxRead.h"
#include "support/LongWav.h"
#include "support/TestMain.h"

#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

namespace {

QList<QUrl> box(int n)
{
    QList<QUrl> files;
    for (int i = 0; i < n; ++i)
        files << QUrl::fromLocalFile(QStringLiteral("/box/%1.wav").arg(i));
    return files;
}

} // namespace

class TestDJBoxRead : public QObject {
    Q_OBJECT

    QTemporaryDir root { QDir::tempPath() + "/veloran-boxread-XXXXXX" };

private Q_SLOTS:
    // Four files, the third unreadable; "Stop" raised when the given file is
    // reported (-1: never, -2: before the read begins).
    void stopsBetweenFiles_data()
    {
        QTest::addColumn<int>("stopAt");
        QTest::addColumn<int>("started");
        QTest::addColumn<QStringList>("found");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("read to the end") << -1 << 4 << QStringList { "0", "1", "3" } << false;
        QTest::newRow("stop during the first") << 0 << 1 << QStringList { "0" } << true;
        QTest::newRow("stop during the unreadable") << 2 << 3 << QStringList { "0", "1" } << true;
        QTest::newRow("stop during the last") << 3 << 4 << QStringList { "0", "1", "3" } << false;
        QTest::newRow("stopped before the read") << -2 << 0 << QStringList {} << true;
    }
    void stopsBetweenFiles()
    {
        QFETCH(int, stopAt);
        QFETCH(int, started);
        QFETCH(QStringList, found);
        QFETCH(bool, stopped);
        StopToken stop;
        if (stopAt == -2)
            stop.stopAfterCurrent();
        QList<int> reported;
        QStringList analysed;
        const DJ::BoxRead read = DJ::readBox(
            box(4), stop,
            [&](int index, int count, const QUrl& file) {
                QCOMPARE(count, 4);
                QCOMPARE(file.fileName(), QStringLiteral("%1.wav").arg(index));
                QCOMPARE(analysed.size(), index); // reported before its analysis
                reported << index;
                if (index == stopAt)
                    stop.stopAfterCurrent();
            },
            [&](const QUrl& file, const StopToken& given) {
                // The weaker stop never reaches the analysis of the file in hand.
                if (given.isStopped())
                    throw Stopped();
                const QString name = file.fileName().chopped(4);
                analysed << name;
                if (name == "2")
                    throw DJ::Failure::unreadable(file.fileName());
                return DJ::Analysis(file, name, 120, DJ::Key { 0, false }, 0.5, 180);
            });
        QCOMPARE(read.count, 4);
        QCOMPARE(read.started, started);
        QCOMPARE(read.stopped, stopped);
        QCOMPARE(reported.size(), started);
        QCOMPARE(analysed.size(), started); // the file in hand finished, no further file began
        QStringList titles;
        for (const DJ::Analysis& a : read.found)
            titles << a.title;
        QCOMPARE(titles, found);
        // The unreadable file, when begun, is listed with its reason.
        if (started >= 3) {
            QCOMPARE(read.failed.size(), std::size_t(1));
            QCOMPARE(read.failed[0].file.fileName(), QString("2.wav"));
            QCOMPARE(read.failed[0].reason, QString("2.wav could not be read as audio."));
        } else {
            QVERIFY(read.failed.empty());
        }
    }

    // What an analysis throws: a failure of its file (kept out, listed), a
    // stop (the read ends, the file is no failure), or a fault that is
    // neither, which ends the read with it.
    void whatAnAnalysisThrows_data()
    {
        QTest::addColumn<QString>("thrown");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("unreadable") << "unreadable" << "read 2, failed 1";
        QTest::newRow("reader's error") << "reader" << "read 2, failed 1";
        QTest::newRow("stopped") << "stopped" << "read 1, failed 0, stopped";
        QTest::newRow("a fault") << "fault" << "threw: a fault in the analysis";
    }
    void whatAnAnalysisThrows()
    {
        QFETCH(QString, thrown);
        QFETCH(QString, outcome);
        QString got;
        try {
            const DJ::BoxRead read = DJ::readBox(box(3), StopToken(), {}, [&](const QUrl& file, const StopToken&) {
                if (file.fileName() == "1.wav") {
                    if (thrown == "unreadable")
                        throw DJ::Failure::unreadable(file.fileName());
                    if (thrown == "reader")
                        throw Sound::Error::veloran(2, "Not audio.");
                    if (thrown == "stopped")
                        throw Stopped();
                    throw std::logic_error("a fault in the analysis");
                }
                return DJ::Analysis(file, file.fileName(), 120, DJ::Key { 0, false }, 0.5, 180);
            });
            got = QString("read %1, failed %2").arg(read.found.size()).arg(read.failed.size())
                + (read.stopped ? ", stopped" : "");
        } catch (const std::logic_error& e) {
            got = QString("threw: ") + e.what();
        }
        QCOMPARE(got, outcome);
    }

    // The real analysis: a readable file and one that is no audio; then the
    // run's stop raised as the first file begins ends its analysis at once.
    void realFiles()
    {
        const QString good = root.filePath("beat.wav");
        const QString bad = root.filePath("broken.wav");
        QVERIFY(LongWav::write(good, 0.5));
        QFile broken(bad);
        QVERIFY(broken.open(QIODevice::WriteOnly) && broken.write("RIFF") == 4);
        broken.close();
        const QList<QUrl> files { QUrl::fromLocalFile(good), QUrl::fromLocalFile(bad) };

        const DJ::BoxRead read = DJ::readBox(files, StopToken());
        QCOMPARE(read.found.size(), std::size_t(1));
        QCOMPARE(read.found[0].title, QString("beat"));
        QVERIFY(read.found[0].bpm > 0);
        QVERIFY(!read.stopped);

        QCOMPARE(read.failed.size(), std::size_t(1));
        QCOMPARE(read.failed[0].file, QUrl::fromLocalFile(bad));

        StopToken stop;
        const DJ::BoxRead cut = DJ::readBox(files, stop, [&](int, int, const QUrl&) { stop.stop(); });
        QCOMPARE(cut.started, 1);
        QVERIFY(cut.stopped);
        QVERIFY(cut.found.empty()); // the file stopped part way is not in the set
        QVERIFY(cut.failed.empty()); // and no failure
    }
};

VELORAN_TEST_MAIN(TestDJBoxRead)
#include "tst_djboxread.moc"
