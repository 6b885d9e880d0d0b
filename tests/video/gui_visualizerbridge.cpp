// The visualizer bridge against a small visualizer page on a loopback
// "site" whose export is scripted per test: videos caught as mp4 or webm
// beside an earlier video that stays until the new one is whole, each way an
// export fails, a render refused while the bridge is out of sight, a site
// that cannot be reached, a page loaded afresh after a timed-out export, and
// a look applied before the page has loaded, and a video that would take the
// place of one of the run's own files.
#include "fakes/FakeService.h"
#include "platform/FileHandover.h"
#include "platform/HiddenPage.h"
#include "platform/PageFunction.h"
#include "platform/RunInputs.h"
#include "support/TestMain.h"
#include "support/VisualizerFixture.h"
#include "video/VisualizerBridge.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <memory>
#include <mutex>
#include <optional>

#include <sys/stat.h>

namespace {

// The modes of the page's export for successive page requests; the last
// one stays.
struct Fixture {
    // Guards modes, because next() runs in the page route's handler while setModes replaces the
    // list from the test.
    std::mutex lock;
    QList<QByteArray> modes { "mp4" };
    // Takes the front mode while more than one is left, then keeps returning the last. With {
    // "lateAfterTimeOut", "slowMp4" }, the first page load gets lateAfterTimeOut and every later
    // load gets slowMp4.
    QByteArray next()
    {
        std::lock_guard hold(lock);
        return modes.size() > 1 ? modes.takeFirst() : modes.first();
    }
};

using Kind = VisualizerBridge::Failure::Kind;

QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// Lists the dot-named files in the folder. QDir::Hidden is needed for entryList to list them at
// all, and a render is expected to leave none behind.
QStringList hiddenFiles(const QString& folder)
{
    QStringList hidden;
    for (const QString& name : QDir(folder).entryList(QDir::Hidden | QDir::Files | QDir::System))
        if (name.startsWith(QLatin1Char('.')))
            hidden << name;
    return hidden;
}

} // namespace

// Drives VisualizerBridge against pages served by a FakeService whose page route hands out the
// modes set by setMode or setModes. Each test waits for the bridge's outcome, then checks the
// files in a temporary output folder and counters read from the page.
class VisualizerBridgeTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    // Shared with the route handler, which holds its own copy of the pointer.
    std::shared_ptr<Fixture> fixture = std::make_shared<Fixture>();
    // The fake service's origin, kept so init and aSiteThatCannotBeReached can point
    // VELORAN_SITE_ORIGIN back at it.
    QByteArray origin;
    // Holds the audio and artwork inputs for the whole run; each test renders into its own folder.
    QTemporaryDir work;

    void setMode(const QByteArray& mode) { setModes({ mode }); }
    void setModes(const QList<QByteArray>& modes)
    {
        std::lock_guard hold(fixture->lock);
        fixture->modes = modes;
    }

    // Returns an empty path when the file cannot be created.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = QDir(work.path()).filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        f.write(bytes);
        return path;
    }

    // Runs a script in the page's main world and waits up to 60 s for its value. The QTRY macro
    // sits in a void lambda because on failure it records the failure and returns, which a
    // function returning QVariant could not do. After a timeout, an invalid QVariant comes back.
    static QVariant evaluate(QWebEnginePage* page, const QString& script)
    {
        // Held by shared pointer so a callback that comes late still writes into live memory
        // rather than a finished stack frame.
        auto answer = std::make_shared<std::optional<QVariant>>();
        page->runJavaScript(script, QWebEngineScript::MainWorld, [answer](const QVariant& v) { *answer = v; });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answer->has_value(), 60000); }();
        return answer->value_or(QVariant());
    }

    // Starts one render with the artist fixed, then waits up to 90 s for its outcome using the
    // same lambda wrapping as evaluate. If no outcome arrives, it returns a default Outcome.
    static VisualizerBridge::Outcome render(VisualizerBridge& bridge, const QString& audio, const QString& title,
                                            const std::optional<QString>& artwork, const QString& into,
                                            const RunInputs& inputs = {})
    {
        auto outcome = std::make_shared<std::optional<VisualizerBridge::Outcome>>();
        bridge.render(audio, title, QStringLiteral("The Band"), artwork, into,
                      [outcome](const VisualizerBridge::Outcome& o) { *outcome = o; }, inputs);
        [&] { QTRY_VERIFY_WITH_TIMEOUT(outcome->has_value(), 90000); }();
        return outcome->value_or(VisualizerBridge::Outcome {});
    }

    // A shown window holding the bridge.
    struct Host {
        QWidget window;
        VisualizerBridge* bridge;
        Host()
        {
            auto* layout = new QVBoxLayout(&window);
            bridge = new VisualizerBridge;
            // Adding the bridge to the layout reparents it to the window, so the window deletes it
            // along with the Host.
            layout->addWidget(bridge);
            window.resize(480, 800);
        }
        // Returns true once the window is exposed within 60 s; tests that need the bridge visible
        // check this with QVERIFY.
        bool show()
        {
            window.show();
            return QTest::qWaitForWindowExposed(&window, 60000);
        }
    };

private Q_SLOTS:
    // Sets up two routes: every request under /visualizer/ gets a page built for the next mode,
    // and /out/ serves the page's video downloads.
    void initTestCase()
    {
        QVERIFY(work.isValid());
        fake = std::make_unique<FakeService>();
        std::shared_ptr<Fixture> f = fixture;
        fake->routePrefix(QStringLiteral("/visualizer/"), [f](const FakeService::Request&) {
            // no-store makes each reload reach the fake service again, so a page loaded afresh
            // takes the next mode rather than a cached copy.
            return std::optional(FakeService::Response::withStatus(200, VisualizerFixture::visualizerPage(f->next()))
                                     .header("Content-Type", "text/html")
                                     .header("Cache-Control", "no-store"));
        });
        fake->routePrefix(QStringLiteral("/out/"), [](const FakeService::Request& r) {
            // Strips the five characters of "/out/", so "/out/clip.mp4" gives "clip.mp4".
            const QString name = r.path.mid(5);
            // broken.mp4 gets its connection reset, a download that never completes.
            if (name == QLatin1String("broken.mp4"))
                return std::optional(FakeService::Response::reset());
            // Any other name answers "VIDEO:" followed by that name, so a saved file's bytes show
            // which download it came from.
            return std::optional(FakeService::Response::withStatus(200, "VIDEO:" + name.toUtf8())
                                     .header("Content-Type", "application/octet-stream")
                                     .header("Cache-Control", "no-store"));
        });
        origin = fake->origin().toUtf8();
    }

    // Each test starts against the fake service with plain mp4 export, whatever the previous test
    // changed.
    void init()
    {
        qputenv("VELORAN_SITE_ORIGIN", origin);
        setMode("mp4");
    }

    // file is the name the video is expected under, and bytes is what /out/ sends for the name the
    // page downloads. In the MP4 and exe rows the page downloads clip.MP4 or clip.exe, yet the
    // video is still expected as Night Drive.mp4 with those bytes.
    void rendersAndKeepsThePagesVideo_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<bool>("withArtwork");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("audioSize");
        QTest::newRow("mp4 over an earlier video") << QByteArray("mp4") << true << QStringLiteral("Night Drive.mp4")
                                                   << QByteArray("VIDEO:clip.mp4") << qint64(5000);
        QTest::newRow("webm") << QByteArray("webm") << false << QStringLiteral("Night Drive.webm")
                              << QByteArray("VIDEO:clip.webm") << qint64(5000);
        QTest::newRow("upper-case MP4") << QByteArray("MP4") << false << QStringLiteral("Night Drive.mp4")
                                        << QByteArray("VIDEO:clip.MP4") << qint64(5000);
        QTest::newRow("not a video extension") << QByteArray("exe") << false << QStringLiteral("Night Drive.mp4")
                                               << QByteArray("VIDEO:clip.exe") << qint64(5000);
        QTest::newRow("download just after the export settled")
            << QByteArray("late") << false << QStringLiteral("Night Drive.mp4") << QByteArray("VIDEO:clip.mp4")
            << qint64(5000);
        // The audio is streamed to the page, not sent as text: a long track
        // arrives whole.
        QTest::newRow("a 40 MB track") << QByteArray("mp4") << true << QStringLiteral("Night Drive.mp4")
                                       << QByteArray("VIDEO:clip.mp4") << qint64(40) * 1000 * 1000;
    }

    void rendersAndKeepsThePagesVideo()
    {
        QFETCH(QByteArray, mode);
        QFETCH(bool, withArtwork);
        QFETCH(QString, file);
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, audioSize);
        setMode(mode);
        QTemporaryDir into;
        QVERIFY(into.isValid());
        const QString target = QDir(into.path()).filePath(file);
        {
            // An earlier video sits at the target name, and the new one must replace it.
            QFile old(target);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("OLD");
        }
        // The count is rounded up to whole 4-byte words: 5000 bytes need 1250 words and 40,000,000
        // bytes need 10,000,000. A size such as 5001 would take 1251 words, of which only the
        // first 5001 bytes are used.
        QList<quint32> words((audioSize + 3) / 4);
        // A fixed seed gives the same audio bytes each run.
        QRandomGenerator(104).fillRange(words.data(), words.size());
        const QByteArray audioBytes(reinterpret_cast<const char*>(words.constData()), audioSize);
        const QString audio = writeFile(QStringLiteral("night drive.mp3"), audioBytes);
        const QString art = writeFile(QStringLiteral("art.png"), FakeService::media(QStringLiteral("/art.png"), 300, 7)); // a PNG by its head
        Host host;
        QVERIFY(host.show());
        const VisualizerBridge::Outcome outcome = render(*host.bridge, audio, QStringLiteral("Night Drive"),
                                                         withArtwork ? std::optional(art) : std::nullopt, into.path());
        QVERIFY2(outcome.ok(), qPrintable(outcome.failure ? outcome.failure->text() : QString()));
        QCOMPARE(*outcome.file, target);
        QCOMPARE(contents(target), bytes);
        // The leftover names are passed as the message, so a failure shows which dot files remain.
        QVERIFY2(hiddenFiles(into.path()).isEmpty(), qPrintable(hiddenFiles(into.path()).join(',')));
        QWebEnginePage* page = host.bridge->web()->page();
        // These are counters the fixture page keeps: one audio handed over, and one image only
        // when artwork was passed.
        QCOMPARE(evaluate(page, "window.pushes").toInt(), 1);
        QCOMPARE(evaluate(page, "window.images").toInt(), withArtwork ? 1 : 0);
        QCOMPARE(evaluate(page, "window.audioName").toString(), QStringLiteral("night drive.mp3"));
        QCOMPARE(evaluate(page, "window.audioSize").toLongLong(), audioSize);
        // The page hashes the audio on its own schedule, so this retries until the SHA-256 of what
        // the page received equals that of the bytes written.
        QTRY_COMPARE_WITH_TIMEOUT(evaluate(page, "window.audioSha").toString(),
                                  QString::fromLatin1(QCryptographicHash::hash(audioBytes, QCryptographicHash::Sha256).toHex()),
                                  60000);
        QCOMPARE(evaluate(page, "window.imageSize").toInt(), withArtwork ? 300 : 0);
        QCOMPARE(FileHandover::openOffers(), 0);
        // Title and artist are set after the page named the track itself.
        QCOMPARE(evaluate(page, "window.exportTitle").toString(), QStringLiteral("Night Drive"));
        QCOMPARE(evaluate(page, "window.exportArtist").toString(), QStringLiteral("The Band"));
        QCOMPARE(evaluate(page, "window.lengthMode").toString(), QStringLiteral("full"));
        QCOMPARE(evaluate(page, "window.exports").toInt(), 1);
        // Once the outcome has come, the bridge no longer reports itself as rendering.
        QVERIFY(!host.bridge->isRendering());
    }

    // The page's video would take the place of one of the run's own files
    // (the user's song kept under the name the video gets, whichever
    // extension the page gives it): the render fails with "it would replace
    // …", the song keeps its bytes and its inode, and nothing is left behind.
    void neverReplacesAnInputOfTheRun_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<QString>("file");
        QTest::newRow("mp4") << QByteArray("mp4") << QStringLiteral("Night Drive.mp4");
        QTest::newRow("webm, the page's own extension") << QByteArray("webm") << QStringLiteral("Night Drive.webm");
    }

    void neverReplacesAnInputOfTheRun()
    {
        QFETCH(QByteArray, mode);
        QFETCH(QString, file);
        setMode(mode);
        QTemporaryDir into;
        QVERIFY(into.isValid());
        const QString song = QDir(into.path()).filePath(file);
        {
            QFile own(song);
            QVERIFY(own.open(QIODevice::WriteOnly));
            own.write("the user's own song");
        }
        struct stat before;
        // Records the song's inode before the render. The same inode afterwards shows that no
        // other file took its name, not even one with identical bytes.
        QVERIFY(::lstat(QFile::encodeName(song).constData(), &before) == 0);
        const QString audio = writeFile(QStringLiteral("night drive.mp3"), QByteArray(3000, 'n'));
        Host host;
        QVERIFY(host.show());
        const VisualizerBridge::Outcome outcome = render(*host.bridge, audio, QStringLiteral("Night Drive"), std::nullopt,
                                                         into.path(), RunInputs(QStringList { song }));
        QVERIFY(!outcome.ok());
        QCOMPARE(int(outcome.failure->kind), int(Kind::renderFailed));
        QCOMPARE(outcome.failure->text(), "it would replace " + file);
        QCOMPARE(contents(song), QByteArray("the user's own song"));
        struct stat after;
        QVERIFY(::lstat(QFile::encodeName(song).constData(), &after) == 0);
        QCOMPARE(after.st_ino, before.st_ino);
        // Only the song may remain. The check is retried because files made during the render may
        // be removed after the outcome arrives.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(into.path()).entryList(QDir::Files | QDir::Hidden), QStringList { file }, 60000);
    }

    void failuresOfTheExport_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text"); // empty: any
        QTest::newRow("export throws") << QByteArray("throws") << int(Kind::renderFailed)
                                       << QStringLiteral("encoder crashed");
        QTest::newRow("alert, then an error without a message")
            << QByteArray("alert") << int(Kind::renderFailed) << QStringLiteral("Not enough memory");
        QTest::newRow("an error without a message or alert")
            << QByteArray("silent") << int(Kind::renderFailed) << QStringLiteral("the visualizer reported an error");
        QTest::newRow("settles without a download")
            << QByteArray("nothing") << int(Kind::settledWithoutOutput)
            << QStringLiteral("The visualizer stopped without producing a video.");
        QTest::newRow("alert, then settles without a download")
            << QByteArray("alertSettled") << int(Kind::renderFailed) << QStringLiteral("Export blocked");
        // The web engine keeps a broken transfer waiting to resume: the
        // deadline ends it.
        QTest::newRow("the download never completes")
            << QByteArray("broken") << int(Kind::timedOut)
            << QStringLiteral("The render did not finish within 5s and was abandoned.");
        // With the grace set below to 1000 ms for never and 3000 ms for broken, these rows expect
        // 3 s and 5 s in the message.
        QTest::newRow("never settles") << QByteArray("never") << int(Kind::timedOut)
                                       << QStringLiteral("The render did not finish within 3s and was abandoned.");
        // The noTitle and noExport rows check only the kind; their text just has to be non-empty.
        QTest::newRow("no title field") << QByteArray("noTitle") << int(Kind::pageError) << QString();
        QTest::newRow("no export function") << QByteArray("noExport") << int(Kind::renderFailed) << QString();
    }

    void failuresOfTheExport()
    {
        QFETCH(QByteArray, mode);
        QFETCH(int, kind);
        QFETCH(QString, text);
        setMode(mode);
        QTemporaryDir into;
        QVERIFY(into.isValid());
        // An earlier video under the name this render would use; every failure must leave it as it
        // was.
        const QString target = QDir(into.path()).filePath(QStringLiteral("Song.mp4"));
        {
            QFile old(target);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("OLD");
        }
        const QString audio = writeFile(QStringLiteral("song.mp3"), QByteArray(3000, 's'));
        Host host;
        QVERIFY(host.show());
        // Time enough for every end but the deadline's, which "never" reaches.
        host.bridge->setGrace(std::chrono::milliseconds(mode == "never" ? 1000 : mode == "broken" ? 3000 : 60000));
        const VisualizerBridge::Outcome outcome = render(*host.bridge, audio, QStringLiteral("Song"), std::nullopt,
                                                         into.path());
        QVERIFY(!outcome.ok());
        QCOMPARE(int(outcome.failure->kind), kind);
        if (!text.isEmpty())
            QCOMPARE(outcome.failure->text(), text);
        QVERIFY(!outcome.failure->text().isEmpty());
        // The earlier video is untouched and nothing is left behind.
        QCOMPARE(contents(target), QByteArray("OLD"));
        // Retried, since leftovers may be removed only after the outcome; the one file allowed is
        // the earlier video.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(into.path()).entryList(QDir::Files | QDir::Hidden).size(), 1, 60000);
        // A failed export leaves a fresh page for the next render.
        if (mode != "noTitle")
            QTRY_COMPARE_WITH_TIMEOUT(host.bridge->hiddenPage()->loadsStarted(), 2, 60000);
    }

    // The nodecode page cannot decode the audio, and the failure names the audio file.
    void audioTheVisualizerCannotDecode()
    {
        setMode("nodecode");
        QTemporaryDir into;
        const QString audio = writeFile(QStringLiteral("track.mp3"), QByteArray(1000, 't'));
        Host host;
        QVERIFY(host.show());
        const VisualizerBridge::Outcome outcome = render(*host.bridge, audio, QStringLiteral("Track"), std::nullopt,
                                                         into.path());
        QVERIFY(!outcome.ok());
        QCOMPARE(int(outcome.failure->kind), int(Kind::renderFailed));
        QCOMPARE(outcome.failure->text(), QStringLiteral("track.mp3 did not decode in the visualizer"));
    }

    // For audio that does not exist, the failure text starts with the file name and a colon, and
    // nothing reaches the page.
    void unreadableAudio()
    {
        QTemporaryDir into;
        Host host;
        QVERIFY(host.show());
        const VisualizerBridge::Outcome outcome =
            render(*host.bridge, QDir(work.path()).filePath(QStringLiteral("missing.mp3")), QStringLiteral("X"),
                   std::nullopt, into.path());
        QVERIFY(!outcome.ok());
        QCOMPARE(int(outcome.failure->kind), int(Kind::unreadableAudio));
        QVERIFY2(outcome.failure->text().startsWith(QStringLiteral("missing.mp3: ")), qPrintable(outcome.failure->text()));
        QCOMPARE(evaluate(host.bridge->web()->page(), "window.pushes").toInt(), 0);
    }

    // A bridge out of sight, whether its window was never shown or the bridge itself was hidden,
    // refuses to render.
    void outOfSightNothingIsPushed_data()
    {
        QTest::addColumn<bool>("windowShown");
        QTest::newRow("window never shown") << false;
        QTest::newRow("bridge hidden in a shown window") << true;
    }

    void outOfSightNothingIsPushed()
    {
        QFETCH(bool, windowShown);
        QTemporaryDir into;
        const QString audio = writeFile(QStringLiteral("hidden.mp3"), QByteArray(1000, 'h'));
        Host host;
        if (windowShown) {
            QVERIFY(host.show());
            // In a shown window it could render; hiding only the bridge takes that away.
            QVERIFY(host.bridge->canRender());
            host.bridge->hide();
        }
        QVERIFY(!host.bridge->canRender());
        const VisualizerBridge::Outcome outcome = render(*host.bridge, audio, QStringLiteral("Hidden"), std::nullopt,
                                                         into.path());
        QVERIFY(!outcome.ok());
        QCOMPARE(int(outcome.failure->kind), int(Kind::hidden));
        QCOMPARE(outcome.failure->text(),
                 QStringLiteral("The window was hidden or covered, which freezes the video frames. Bring the "
                                "Automater back on screen to carry on."));
        // The page itself has loaded; only the push of audio is refused.
        QCOMPARE(host.bridge->hiddenPage()->state(), HiddenPage::State::loaded);
        QCOMPARE(evaluate(host.bridge->web()->page(), "window.pushes").toInt(), 0);
    }

    // Hiding the window in the middle of an export that never settles ends the render with a
    // hidden failure.
    void hiddenWhileExporting()
    {
        setMode("never");
        QTemporaryDir into;
        const QString audio = writeFile(QStringLiteral("away.mp3"), QByteArray(1000, 'w'));
        Host host;
        QVERIFY(host.show());
        auto outcome = std::make_shared<std::optional<VisualizerBridge::Outcome>>();
        host.bridge->render(audio, QStringLiteral("Away"), QStringLiteral("B"), std::nullopt, into.path(),
                            [outcome](const VisualizerBridge::Outcome& o) { *outcome = o; });
        QWebEnginePage* page = host.bridge->web()->page();
        // Waits until the page's export has started, so the hide comes during the export.
        QTRY_COMPARE_WITH_TIMEOUT(evaluate(page, "window.exports").toInt(), 1, 60000);
        // No outcome yet while the window is shown.
        QVERIFY(!outcome->has_value());
        host.window.hide();
        QTRY_VERIFY_WITH_TIMEOUT(outcome->has_value(), 60000);
        QCOMPARE(int((*outcome)->failure->kind), int(Kind::hidden));
    }

    void aSiteThatCannotBeReached()
    {
        // Listening and then closing picks a local port with nothing behind it, so the page load
        // is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        qputenv("VELORAN_SITE_ORIGIN", "http://127.0.0.1:" + QByteArray::number(port));
        QTemporaryDir into;
        const QString audio = writeFile(QStringLiteral("x.mp3"), QByteArray(100, 'x'));
        Host host;
        QVERIFY(host.show());
        const VisualizerBridge::Outcome outcome = render(*host.bridge, audio, QStringLiteral("X"), std::nullopt,
                                                         into.path());
        QVERIFY(!outcome.ok());
        QCOMPARE(int(outcome.failure->kind), int(Kind::notLoaded));
        QCOMPARE(outcome.failure->text(), QStringLiteral("Could not load the visualizer from 127.0.0.1."));
        // Not tried again: the next render fails at once.
        const int loads = host.bridge->hiddenPage()->loadsStarted();
        QCOMPARE(loads, 1);
        // Pointing back at the working site shows that the failure is remembered and not caused by
        // the address.
        qputenv("VELORAN_SITE_ORIGIN", origin);
        std::optional<VisualizerBridge::Outcome> again;
        host.bridge->render(audio, QStringLiteral("X"), QStringLiteral("B"), std::nullopt, into.path(),
                            [&](const VisualizerBridge::Outcome& o) { again = o; });
        QVERIFY(again.has_value());
        QCOMPARE(int(again->failure->kind), int(Kind::notLoaded));
        QCOMPARE(host.bridge->hiddenPage()->loadsStarted(), loads);
    }

    // After a render that timed out, the page's late download must not
    // complete the next track's render: the page is loaded afresh, with the
    // style applied again.
    void afterATimeOutTheNextTrackGetsItsOwnFile()
    {
        // The first page's export never ends but hands over a video late; the
        // page loaded after it exports normally.
        setModes({ "lateAfterTimeOut", "slowMp4" });
        QTemporaryDir into;
        const QString first = writeFile(QStringLiteral("first.mp3"), QByteArray(1000, '1'));
        const QString second = writeFile(QStringLiteral("second.mp3"), QByteArray(1000, '2'));
        Host host;
        // The style is applied before the first page loads, so the fresh page after the time-out
        // must receive it again.
        VisualizerStyle style;
        style.aspect = QStringLiteral("16:9");
        style.theme = QStringLiteral("ice");
        host.bridge->apply(style);
        QVERIFY(host.show());
        // A 1 s grace makes the first render time out; the next render gets 60 s.
        host.bridge->setGrace(std::chrono::milliseconds(1000));
        const VisualizerBridge::Outcome timedOut = render(*host.bridge, first, QStringLiteral("First"), std::nullopt,
                                                          into.path());
        QVERIFY(!timedOut.ok());
        QCOMPARE(int(timedOut.failure->kind), int(Kind::timedOut));
        host.bridge->setGrace(std::chrono::milliseconds(60000));
        const VisualizerBridge::Outcome next = render(*host.bridge, second, QStringLiteral("Second"), std::nullopt,
                                                      into.path());
        QVERIFY2(next.ok(), qPrintable(next.failure ? next.failure->text() : QString()));
        QCOMPARE(QFileInfo(*next.file).fileName(), QStringLiteral("Second.mp4"));
        QCOMPARE(contents(*next.file), QByteArray("VIDEO:clip.mp4"));
        QVERIFY(!QFileInfo::exists(QDir(into.path()).filePath(QStringLiteral("First.mp4"))));
        // Neither the first page's late video nor any other file besides Second.mp4 is in the
        // folder.
        QCOMPARE(QDir(into.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("Second.mp4") });
        // The fresh page has the style again.
        QWebEnginePage* page = host.bridge->web()->page();
        // vizAspect and vizTheme are globals of the fixture page.
        QCOMPARE(evaluate(page, "vizAspect + '|' + vizTheme").toString(), QStringLiteral("16:9|ice"));
        QCOMPARE(evaluate(page, "window.exports").toInt(), 1);
    }

    // The page receives the user's audio: its main frame never leaves the site.
    void theMainFrameStaysOnTheSite()
    {
        Host host;
        // Spied before warmUp so the first settled signal is not missed.
        QSignalSpy settled(host.bridge->hiddenPage(), &HiddenPage::settled);
        host.bridge->warmUp();
        QTRY_VERIFY_WITH_TIMEOUT(!settled.isEmpty(), 60000);
        QWebEnginePage* page = host.bridge->web()->page();
        // The page's address once it has loaded, used to compare the host at the end.
        const QUrl site = page->url();
        // "localhost" is this computer but not the site's host.
        const QString elsewhere = fake->originAt(QStringLiteral("localhost")) + QStringLiteral("/visualizer/?away=1");
        // A little later the same document goes on to another site page,
        // which it can only do when the first navigation was refused.
        evaluate(page, QStringLiteral("location.href = '%1';"
                                      "setTimeout(() => { location.href = '/visualizer/?next=1'; }, 1500); true")
                           .arg(elsewhere));
        QTRY_COMPARE_WITH_TIMEOUT(page->url().query(), QStringLiteral("next=1"), 60000);
        // No request carrying away ever reached the fake service, so the navigation elsewhere was
        // refused before it was sent.
        for (const FakeService::Request& r : fake->requests())
            QVERIFY2(!r.query.hasQueryItem(QStringLiteral("away")), r.target.constData());
        QCOMPARE(page->url().host(), site.host());
    }

    void aStyleAppliedBeforeTheLoadTakesEffect()
    {
        Host host;
        VisualizerStyle style;
        style.aspect = QStringLiteral("1:1");
        style.theme = QStringLiteral("neon");
        style.wave = QStringLiteral("mirror");
        style.background = QStringLiteral("blur");
        style.branding = QStringLiteral("none");
        host.bridge->apply(style);
        QSignalSpy settled(host.bridge->hiddenPage(), &HiddenPage::settled);
        host.bridge->warmUp();
        // warmUp is called twice, yet only one load starts: the second call does not load the page
        // again.
        host.bridge->warmUp();
        QTRY_VERIFY_WITH_TIMEOUT(!settled.isEmpty(), 60000);
        QCOMPARE(host.bridge->hiddenPage()->loadsStarted(), 1);
        auto read = std::make_shared<std::optional<PageResult>>();
        QWebEnginePage* page = host.bridge->web()->page();
        // Reads the style back until it matches, since applying it to the page may finish after
        // settled.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                *read = std::nullopt;
                // The result is cleared on each attempt, so an earlier reading is not taken for a
                // new one.
                PageFunction::call(page, VisualizerStyle::readJS(), {}, page, [read](const PageResult& r) { *read = r; });
                [&] { QTRY_VERIFY_WITH_TIMEOUT(read->has_value(), 60000); }();
                const auto got = VisualizerStyle::fromJson((*read)->value);
                return got && got->aspect == style.aspect && got->theme == style.theme && got->wave == style.wave
                    && got->background == style.background && got->branding == style.branding;
            }(),
            60000);
        QCOMPARE(evaluate(page, "window.changes").toInt(), 2);
    }
};

VELORAN_TEST_MAIN(VisualizerBridgeTest)
#include "gui_visualizerbridge.moc"
