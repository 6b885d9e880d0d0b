// The automation pipeline end to end: the real veloran program on a display
// of its own, every outside address pointing at the loopback fake. The
// session is captured from the fake's sign-in page; Ctrl+6 shows the
// Automater and Ctrl+Return ("Do It") runs every stage over six clips (two
// variants titled "Night Drive"; png, webp and jpeg artwork; an
// instrumental). The folder is then checked with independent tools: file
// names, "Tracklist.txt" byte for byte, the tags by mutagen, the masters and
// the videos by ffprobe and one master by libebur128. The finished run opens the folder
// through the desktop (a stand-in xdg-open records it). A second run makes no
// media request, renames nothing and renders no video again.
//
// Then the program starts again with the library watcher on and every clip
// but a seventh one handled: the watcher's check, once the session is
// captured, downloads the seventh and runs it through every stage.
//
// The program mirrors the Automater's log on standard error; the test
// follows the run there.
#include "PipelineFixture.h"
#include "fakes/FakeService.h"
#include "fakes/FakeSignIn.h"
#include "mastering/Platforms.h"
#include "service/StemRecord.h"
#include "support/OwnDisplay.h"
#include "support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

namespace {

constexpr int longWait = 90000;

using OwnDisplay::run;

} // namespace

class AutomationEndToEnd : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    std::unique_ptr<FakeSignIn> signIn;
    QTemporaryDir home { QDir::tempPath() + "/veloran-auto-e2e-XXXXXX" };
    QTemporaryDir scratch;
    QString save;
    QString opened; // what the stand-in xdg-open was asked to open, one line each
    QProcess xserver;
    QString display;
    QProcess app;
    QByteArray output;
    QString windowID;
    QProcessEnvironment env;
    QString config;

    int linesWith(const QString& text)
    {
        output += app.readAllStandardError();
        return QString::fromUtf8(output).count(text);
    }

    void keys(const QString& combo)
    {
        int code = 0;
        run(display, "xdotool", { "windowfocus", "--sync", windowID }, &code);
        QCOMPARE(code, 0);
        run(display, "xdotool", { "key", "--clearmodifiers", combo }, &code);
        QCOMPARE(code, 0);
    }

    // Shows the Automater and runs it; waits for the run's summary line.
    void runOnce(const QString& summary)
    {
        const int before = linesWith(summary);
        keys("ctrl+6");
        keys("ctrl+Return");
        QTRY_VERIFY_WITH_TIMEOUT(linesWith(summary) == before + 1, longWait);
    }

    // Starts the program and waits for its window and the captured session.
    void launch()
    {
        output.clear();
        app.setProcessEnvironment(env);
        app.setProgram(VELORAN_BINARY);
        app.start();
        QVERIFY2(app.waitForStarted(60000), qPrintable(app.errorString()));
        windowID.clear();
        QTRY_VERIFY_WITH_TIMEOUT(OwnDisplay::findWindow(display, app.processId(), windowID), longWait);
        // The session is captured once the downloader lists the workspaces with it.
        auto captured = [this] {
            for (const auto& r : fake->requests("/api/project/me"))
                if (r.header("authorization") == "Bearer tok-auto")
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(captured(), longWait);
    }

    void quitApp() { OwnDisplay::stop(app); }

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("xdotool").isEmpty() || QStandardPaths::findExecutable("Xvfb").isEmpty())
            QSKIP("xdotool and Xvfb are needed (scripts/setup installs them)");
        QVERIFY(PipelineFixture::hasMutagen());

        xserver.start("Xvfb", { "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp" });
        QVERIFY(xserver.waitForStarted(60000));
        QTRY_VERIFY_WITH_TIMEOUT((xserver.waitForReadyRead(100), xserver.canReadLine()), longWait);
        display = ":" + QString::fromLatin1(xserver.readLine()).trimmed();
        QVERIFY(display.size() > 1);
        QVERIFY(home.isValid());
        save = home.path() + "/Music/Night Sessions";

        fake = std::make_unique<FakeService>();
        QVERIFY(PipelineFixture::publish(*fake, scratch.path()));
        signIn = std::make_unique<FakeSignIn>(*fake);
        signIn->setToken("tok-auto");

        config = OwnDisplay::prepareHome(home.path(), save, { "bin" });
        QVERIFY(!config.isEmpty());
        // The desktop's opener, recording instead of opening.
        opened = home.path() + "/opened.txt";
        {
            QFile opener(home.path() + "/bin/xdg-open");
            QVERIFY(opener.open(QIODevice::WriteOnly));
            opener.write(QString("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(opened).toUtf8());
            opener.close();
            QVERIFY(opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        }

        env = OwnDisplay::environment(home.path(), config, display, { signIn->pageURL(), fake->origin(), fake->url("/cdn/") });
        env.insert("PATH", home.path() + "/bin:" + env.value("PATH"));
        env.remove("XDG_CURRENT_DESKTOP");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        launch();
        if (QTest::currentTestFailed())
            return;
    }

    void everyStage()
    {
        fake->clearLog();
        runOnce("success: Finished — 6 done.");

        // Names and the track list.
        QStringList expected { "Tracklist.txt" };
        const QStringList stems = PipelineFixture::cleanStems();
        for (int i = 0; i < stems.size(); ++i) {
            const PipelineFixture::Track& t = PipelineFixture::tracks()[i];
            expected << stems[i] + ".mp3" << stems[i] + ".lrc" << stems[i] + "." + (t.art == "jpeg" ? QString("jpg") : t.art);
            if (!t.lyrics.isEmpty())
                expected << stems[i] + " lyrics.txt";
        }
        expected.sort();
        QCOMPARE(PipelineFixture::files(save), expected);
        QStringList videos;
        for (const QString& stem : stems)
            videos << stem + ".mp4";
        videos.sort();
        QCOMPARE(PipelineFixture::files(save + "/Videos"), videos);
        QCOMPARE(AudioCheck::readAll(save + "/Tracklist.txt"), PipelineFixture::tracklist());
        QCOMPARE(StemRecord(save).stem("c2"), std::optional<QString>("Night Drive (2)"));

        // Tags, as mutagen reads them.
        for (int i = 0; i < stems.size(); ++i) {
            const PipelineFixture::Track& t = PipelineFixture::tracks()[i];
            const QJsonObject tag = PipelineFixture::mutagen(save + "/" + stems[i] + ".mp3");
            QCOMPARE(tag.value("version").toString(), QString("2.4"));
            QCOMPARE(tag.value("TIT2").toString(), stems[i]);
            QCOMPARE(tag.value("TPE1").toString(), QString("Suno AI"));
            QCOMPARE(tag.value("TALB").toString(), QString("Night Sessions"));
            QCOMPARE(tag.value("TCON").toString(), t.tags);
            QCOMPARE(tag.value("TRCK").toString(), QString("%1/6").arg(i + 1));
            QCOMPARE(tag.value("USLT").toString(), t.lyrics);
            const QString cover = t.art == "png" ? "image/png" : t.art == "jpeg" ? "image/jpeg" : "";
            QCOMPARE(tag.value("APIC").toString(), cover);
        }

        // Masters: WAV, one per track; the first measured by libebur128.
        for (const QString& stem : stems) {
            const QJsonObject probe = AudioCheck::probe(save + "/Mastered/" + stem + ".wav");
            QCOMPARE(probe.value("format").toObject().value("format_name").toString(), QString("wav"));
            QCOMPARE(probe.value("stream").toObject().value("codec_name").toString(), QString("pcm_s24le"));
        }
        const AudioCheck::Decoded decoded = AudioCheck::decodeWithFFmpeg(save + "/Mastered/Night Drive.wav", 2);
        QVERIFY(decoded.ok);
        const AudioCheck::Meter meter = AudioCheck::referenceMeter(decoded.channels, 44100);
        QVERIFY(meter.ok);
        QVERIFY2(std::abs(meter.integrated - Master::platforms().front().target) <= 0.1, qPrintable(QString::number(meter.integrated)));

        // Videos: H.264 in the shape the settings keep (portrait unless chosen), with the track's sound.
        for (const QString& stem : stems) {
            const auto r = AudioCheck::run("ffprobe", { "-v", "error", "-show_streams", "-of", "json", save + "/Videos/" + stem + ".mp4" });
            QStringList streams;
            for (const QJsonValue& v : QJsonDocument::fromJson(r.out).object().value("streams").toArray()) {
                const QJsonObject st = v.toObject();
                streams << st.value("codec_name").toString()
                        + (st.value("codec_type").toString() == "video"
                               ? QString(" %1x%2").arg(st.value("width").toInt()).arg(st.value("height").toInt())
                               : QString());
            }
            streams.sort();
            QCOMPARE(streams, QStringList({ "aac", "h264 1080x1920" }));
        }

        // The finished run opened the folder.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(opened), longWait);
        QCOMPARE(QUrl(QString::fromUtf8(AudioCheck::readAll(opened)).trimmed()).toLocalFile(), save);
    }

    void aSecondRunFetchesAndRenamesNothing()
    {
        const QStringList before = PipelineFixture::files(save);
        fake->clearLog();
        runOnce("success: Finished — 6 done.");
        QCOMPARE(PipelineFixture::mediaRequests(*fake), 0);
        QCOMPARE(linesWith("info: 6 video(s) already rendered — skipping those."), 1);
        QVERIFY(fake->count(FakeService::feedPath()) > 0);
        QCOMPARE(PipelineFixture::files(save), before);
        QCOMPARE(linesWith("Not renaming"), 0);
    }

    void theWatcherPicksUpASeventhClip()
    {
        quitApp();
        {
            QSettings ini(config + "/Veloran/Veloran.ini", QSettings::IniFormat);
            ini.setValue("watcherEnabled", true);
            QStringList seen;
            for (const PipelineFixture::Track& t : PipelineFixture::tracks())
                seen << t.id;
            ini.setValue("watcherSeenClipIDs", seen);
            ini.sync();
            QCOMPARE(ini.status(), QSettings::NoError);
        }
        const PipelineFixture::Track seventh { "c7", "Harbour Lights", "png", "lights on the harbour\nboats come home", "folk" };
        QVERIFY(PipelineFixture::publish(*fake, scratch.path(), { seventh }));
        fake->clearLog();
        launch();
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(linesWith("success: Finished — 6 done.") == 1, longWait);
        QCOMPARE(linesWith("success: 1 new track(s) found."), 1);
        // Only the seventh was fetched; it has its files, master and video.
        QCOMPARE(PipelineFixture::mediaRequests(*fake), 2);
        QCOMPARE(fake->count("/media/c7.mp3"), 1);
        for (const char* file : { "Harbour Lights.mp3", "Harbour Lights.png", "Mastered/Harbour Lights.wav", "Videos/Harbour Lights.mp4" })
            QVERIFY2(QFile::exists(save + "/" + file), file);
        // The six videos of the folder are not the run's: none of its tracks
        // was rendered before, so nothing is said to be skipped.
        QCOMPARE(linesWith("video(s) already rendered"), 0);
        // The watcher marks the track handled once the run it handed over
        // has answered, a moment after the run's last line.
        QTRY_VERIFY_WITH_TIMEOUT(QSettings(config + "/Veloran/Veloran.ini", QSettings::IniFormat)
                                     .value("watcherSeenClipIDs")
                                     .toStringList()
                                     .contains("c7"),
                                 longWait);
        quitApp();
        QSettings ini(config + "/Veloran/Veloran.ini", QSettings::IniFormat);
        QVERIFY(ini.value("watcherSeenClipIDs").toStringList().contains("c7"));
    }

    void cleanupTestCase()
    {
        quitApp();
        OwnDisplay::stop(xserver);
    }
};

VELORAN_TEST_MAIN(AutomationEndToEnd)
#include "gui_automation_e2e.moc"
