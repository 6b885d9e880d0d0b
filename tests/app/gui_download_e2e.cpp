// The main road, end to end: the real veloran program on a display of its own,
// every outside address pointing at the loopback fake. The program captures
// the session from the fake's sign-in page, a click on the downloader's start
// button (found on a screenshot of the window, clicked with xdotool) starts
// the download, and the save folder is checked file by file. "Do It"
// (Ctrl+Return) does nothing on this pane. A second run fetches no media; a
// stop during a slow file leaves nothing half-written, and the next run
// completes the library.
//
// The program mirrors its run log on standard error; the test follows the
// runs there.
#include "DownloadFixture.h"
#include "service/DownloadRun.h"
#include "service/StemRecord.h"
#include "fakes/FakeService.h"
#include "fakes/FakeSignIn.h"
#include "platform/L10n.h"
#include "support/OwnDisplay.h"
#include "support/TestMain.h"

#include <QDir>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

using L10n::Key;

using namespace DownloadFixture;

namespace {

constexpr int longWait = 90000;

using OwnDisplay::run;

} // namespace

class DownloadEndToEnd : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    std::unique_ptr<FakeSignIn> signIn;
    QTemporaryDir home { QDir::tempPath() + "/veloran-e2e-XXXXXX" };
    QString save;
    QProcess xserver; // the program's own display: typed keys reach no one else
    QString display;
    QProcess app;
    QByteArray output; // the program's standard error so far
    QString windowID;

    // The program's lines of one kind so far.
    int linesWith(const QString& text)
    {
        output += app.readAllStandardError();
        return QString::fromUtf8(output).count(text);
    }

    QPoint startButton; // in the window, found once: the button never moves

    // The window as it is on the display.
    QImage screenshot()
    {
        const QString file = home.path() + "/window.png";
        QFile::remove(file);
        int code = 0;
        run(display, "import", { "-window", windowID, "png:" + file }, &code);
        return code == 0 ? QImage(file) : QImage();
    }

    // The centre of the start button: the one block 34 to 46 pixels tall
    // whose rows hold hundreds of pixels of a saturated colour (the accent
    // gradient behind the white title).
    static QPoint findStartButton(const QImage& image)
    {
        const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
        QList<int> spanFrom(rgb.height(), -1), spanTo(rgb.height(), -1);
        for (int y = 0; y < rgb.height(); ++y) {
            int count = 0, from = -1, to = -1;
            for (int x = 0; x < rgb.width(); ++x) {
                const QColor c = QColor::fromRgb(rgb.pixel(x, y));
                if (c.hsvSaturationF() > 0.45 && c.valueF() > 0.45) {
                    ++count;
                    if (from < 0)
                        from = x;
                    to = x;
                }
            }
            if (count >= 200) {
                spanFrom[y] = from;
                spanTo[y] = to;
            }
        }
        for (int y = 0; y < rgb.height();) {
            if (spanFrom[y] < 0) {
                ++y;
                continue;
            }
            int end = y;
            while (end + 1 < rgb.height() && spanFrom[end + 1] >= 0)
                ++end;
            const int height = end - y + 1;
            if (height >= 34 && height <= 46) {
                const int mid = (y + end) / 2;
                return QPoint((spanFrom[mid] + spanTo[mid]) / 2, mid);
            }
            y = end + 1;
        }
        return {};
    }

    // A click on the downloader's start (or stop) button.
    void pressStart()
    {
        if (startButton.isNull())
            QTRY_VERIFY_WITH_TIMEOUT(!(startButton = findStartButton(screenshot())).isNull(), longWait);
        int code = 0;
        run(display, "xdotool", { "mousemove", "--window", windowID, QString::number(startButton.x()), QString::number(startButton.y()), "click", "1" }, &code);
        QCOMPARE(code, 0);
    }

    // Clicks start and waits for the run to end with `summary`.
    void runOnce(const QString& summary)
    {
        const int before = linesWith(summary);
        pressStart();
        QTRY_VERIFY_WITH_TIMEOUT(linesWith(summary) == before + 1, longWait);
        QVERIFY(leftovers(save).isEmpty());
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("xdotool").isEmpty() || QStandardPaths::findExecutable("Xvfb").isEmpty())
            QSKIP("xdotool and Xvfb are needed (scripts/setup installs them)");

        // A display of its own, whose number the server reports once it is ready.
        xserver.start("Xvfb", { "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp" });
        QVERIFY(xserver.waitForStarted(60000));
        QTRY_VERIFY_WITH_TIMEOUT((xserver.waitForReadyRead(100), xserver.canReadLine()), longWait);
        display = ":" + QString::fromLatin1(xserver.readLine()).trimmed();
        QVERIFY(display.size() > 1);
        QVERIFY(home.isValid());
        save = home.path() + "/Music/Suno";

        fake = std::make_unique<FakeService>();
        fake->setPageSize(2);
        signIn = std::make_unique<FakeSignIn>(*fake);
        signIn->setToken("tok-e2e");

        // The program's own home: the welcome sheet already seen, no update
        // check, the save folder in the temporary home.
        const QString config = OwnDisplay::prepareHome(home.path(), save);
        QVERIFY(!config.isEmpty());

        app.setProcessEnvironment(OwnDisplay::environment(home.path(), config, display, { signIn->pageURL(), fake->origin(), fake->url("/cdn/") }));
        app.setProgram(VELORAN_BINARY);
        app.start();
        QVERIFY2(app.waitForStarted(60000), qPrintable(app.errorString()));

        // The window, once it is on the display.
        windowID.clear();
        QTRY_VERIFY_WITH_TIMEOUT(OwnDisplay::findWindow(display, app.processId(), windowID), longWait);
    }

    void capturesTheSessionFromThePage()
    {
        // The downloader lists the workspaces with the captured token.
        auto listedWithToken = [this] {
            for (const auto& r : fake->requests("/api/project/me")) {
                if (r.header("authorization") == "Bearer tok-e2e")
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(listedWithToken(), longWait);
        QVERIFY(signIn->tokenRequests() >= 1);
        // The session itself is never written to disk.
        QVERIFY(!readAll(home.path() + "/config/Veloran/Veloran.ini").contains("tok-e2e"));
    }

    void doItDoesNothingOnTheDownloader()
    {
        serve(*fake, "/media/z.mp3", 1000, 9);
        fake->setClips({ FakeService::clip("z", "Never", fake->url("/media/z.mp3")) });
        fake->clearLog();
        int code = 0;
        run(display, "xdotool", { "windowfocus", "--sync", windowID }, &code);
        QCOMPARE(code, 0);
        run(display, "xdotool", { "key", "--clearmodifiers", "ctrl+Return" }, &code);
        QCOMPARE(code, 0);
        // Events are handled in order: had the shortcut started a run, the
        // click would stop it or start a second one. One run reads two pages.
        runOnce(L10n::tf(Key::downloadDone, { "1" }));
        QCOMPARE(linesWith(L10n::tf(Key::downloadDone, { "1" })), 1);
        QCOMPARE(fake->count(FakeService::feedPath()), 2);
        QVERIFY(QFile::remove(save + "/001 - Never.mp3"));
        for (const QString& name : filesIn(save))
            QVERIFY(QFile::remove(save + "/" + name));
    }

    void downloadsTheLibraryWithTheStartButton()
    {
        const QByteArray a1 = serve(*fake, "/media/a1.mp3", 48000, 1);
        const QByteArray b2 = serve(*fake, "/media/b2.mp3", 36000, 2);
        const QByteArray c3 = serve(*fake, "/media/c3.mp3", 24000, 3);
        const QByteArray d4 = serve(*fake, "/cdn/d4.mp3", 12000, 4);
        const QByteArray artA = serve(*fake, "/img/a1.png", 2000, 11);
        const QByteArray artB = serve(*fake, "/img/b2.webp", 2000, 12);
        const QByteArray artC = serve(*fake, "/img/c3.jpeg", 2000, 13);
        fake->setClips({
            FakeService::clip("a1", "Night Drive", fake->url("/media/a1.mp3"), fake->url("/img/a1.png"),
                              "[Chorus]\nLights on the road\nWe ride", 150),
            FakeService::clip("b2", "Night Drive", fake->url("/media/b2.mp3"), fake->url("/img/b2.webp?w=1024"),
                              "Second take", 140),
            FakeService::clip("c3", "Tide: Out/In", fake->url("/media/c3.mp3"), fake->url("/img/c3.jpeg"), "", 100),
            FakeService::clip("d4", "Sketch", QString(), QString(), "hum", 60),
        });

        runOnce(L10n::tf(Key::downloadDone, { "4" }));

        QCOMPARE(filesIn(save), QStringList({
                                    StemRecord::fileName, "001 - Night Drive lyrics.txt", "001 - Night Drive.lrc", "001 - Night Drive.mp3",
                                    "001 - Night Drive.png", "002 - Night Drive lyrics.txt", "002 - Night Drive.lrc",
                                    "002 - Night Drive.mp3", "002 - Night Drive.webp", "003 - Tide_ Out_In.jpg",
                                    "003 - Tide_ Out_In.lrc", "003 - Tide_ Out_In.mp3", "004 - Sketch lyrics.txt",
                                    "004 - Sketch.lrc", "004 - Sketch.mp3",
                                }));
        // Audio and artwork byte for byte as served; no tag was added.
        for (const auto& [name, bytes] : QList<std::pair<QString, QByteArray>> {
                 { "001 - Night Drive.mp3", a1 }, { "002 - Night Drive.mp3", b2 }, { "003 - Tide_ Out_In.mp3", c3 },
                 { "004 - Sketch.mp3", d4 }, { "001 - Night Drive.png", artA }, { "002 - Night Drive.webp", artB },
                 { "003 - Tide_ Out_In.jpg", artC } }) {
            const QByteArray got = readAll(save + "/" + name);
            QVERIFY2(got == bytes, qPrintable(name));
            QVERIFY(!got.startsWith("ID3"));
        }
        QCOMPARE(QString::fromUtf8(readAll(save + "/001 - Night Drive lyrics.txt")),
                 QString("Title: Night Drive\nTags: pop\n\n[Chorus]\nLights on the road\nWe ride"));
        QCOMPARE(QString::fromUtf8(readAll(save + "/002 - Night Drive lyrics.txt")), QString("Title: Night Drive\nTags: pop\n\nSecond take"));
        QCOMPARE(QString::fromUtf8(readAll(save + "/004 - Sketch lyrics.txt")), QString("Title: Sketch\nTags: pop\n\nhum"));
        const QStringList lrc = QString::fromUtf8(readAll(save + "/001 - Night Drive.lrc")).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lrc, QStringList({ "[ti:Night Drive]", "[ar:Suno AI]", "[al:Suno AI]", "[00:50.00]Lights on the road", "[01:40.00]We ride" }));
        QCOMPARE(QString::fromUtf8(readAll(save + "/003 - Tide_ Out_In.lrc")),
                 QString("[ti:Tide: Out/In]\n[ar:Suno AI]\n[al:Suno AI]\n[00:00.00]Instrumental / No Lyrics\n"));
        QVERIFY(leftovers(save).isEmpty());
        // Every request to the service carried the captured session.
        for (const auto& r : fake->requests(FakeService::feedPath()))
            QCOMPARE(r.header("authorization"), QByteArray("Bearer tok-e2e"));
    }

    void aSecondRunMakesNoMediaRequests()
    {
        const QStringList before = filesIn(save);
        fake->clearLog();
        runOnce(L10n::tf(Key::downloadDone, { "4" }));
        QCOMPARE(mediaRequests(*fake), 0);
        QVERIFY(fake->count(FakeService::feedPath()) > 0);
        QCOMPARE(filesIn(save), before);
    }

    void aStopDuringASlowFileThenTheRestArrives()
    {
        // A new track whose audio trickles in.
        const QByteArray slow = serve(*fake, "/media/e5.mp3", 6 << 20, 5);
        FakeService::Response dragging;
        dragging.body = slow;
        dragging.chunkDelayMs = 200;
        fake->script("/media/e5.mp3", { dragging });
        fake->setClips({
            FakeService::clip("a1", "Night Drive", fake->url("/media/a1.mp3"), fake->url("/img/a1.png"), "[Chorus]\nLights on the road\nWe ride", 150),
            FakeService::clip("b2", "Night Drive", fake->url("/media/b2.mp3"), fake->url("/img/b2.webp?w=1024"), "Second take", 140),
            FakeService::clip("c3", "Tide: Out/In", fake->url("/media/c3.mp3"), fake->url("/img/c3.jpeg"), "", 100),
            FakeService::clip("d4", "Sketch", QString(), QString(), "hum", 60),
            FakeService::clip("e5", "Slow Burn", fake->url("/media/e5.mp3"), QString(), "embers", 200),
        });
        fake->clearLog();
        const int stopped = linesWith(L10n::t(Key::downloadStopped));
        pressStart();
        QTRY_VERIFY_WITH_TIMEOUT(fake->count("/media/e5.mp3") == 1, longWait);
        // The transfer is under way: a temporary file is growing in the folder.
        QTRY_VERIFY_WITH_TIMEOUT(!leftovers(save).isEmpty(), longWait);
        pressStart(); // Stop
        QTRY_VERIFY_WITH_TIMEOUT(linesWith(L10n::t(Key::downloadStopped)) == stopped + 1, longWait);
        QTRY_VERIFY_WITH_TIMEOUT(leftovers(save).isEmpty(), longWait);
        QVERIFY(!QFile::exists(save + "/005 - Slow Burn.mp3"));
        QCOMPARE(linesWith(L10n::t(Key::stopping)), 1);

        // Started again, the run fetches only what is missing.
        fake->clearLog();
        runOnce(L10n::tf(Key::downloadDone, { "5" }));
        QCOMPARE(readAll(save + "/005 - Slow Burn.mp3"), slow);
        QCOMPARE(QString::fromUtf8(readAll(save + "/005 - Slow Burn lyrics.txt")), QString("Title: Slow Burn\nTags: pop\n\nembers"));
        QCOMPARE(mediaRequests(*fake), 1);
        QVERIFY(leftovers(save).isEmpty());
    }

    // Last: the program ends here.
    void quittingCutsAHangingListing()
    {
        FakeService::Response hanging = FakeService::Response::json(R"({"projects":[]})");
        hanging.delayMs = 600000;
        fake->setWorkspaceAnswer("/api/project/me", hanging);
        const int listed = fake->count("/api/project/me");
        const int second = fake->count("/api/project/");
        const int third = fake->count("/api/projects");
        // A new session makes the downloader list the workspaces again; the
        // first endpoint never answers.
        signIn->setToken("tok-e2e-2");
        QTRY_VERIFY_WITH_TIMEOUT(fake->count("/api/project/me") > listed, longWait);
        int code = 0;
        run(display, "xdotool", { "windowfocus", "--sync", windowID }, &code);
        QCOMPARE(code, 0);
        run(display, "xdotool", { "key", "--clearmodifiers", "ctrl+q" }, &code);
        QCOMPARE(code, 0);
        // The program ends long before the listing would, and asks nothing more.
        QTRY_VERIFY_WITH_TIMEOUT(app.state() == QProcess::NotRunning, longWait);
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(fake->count("/api/project/"), second);
        QCOMPARE(fake->count("/api/projects"), third);
    }

    void cleanupTestCase()
    {
        OwnDisplay::stop(app);
        OwnDisplay::stop(xserver);
    }
};

VELORAN_TEST_MAIN(DownloadEndToEnd)
#include "gui_download_e2e.moc"
