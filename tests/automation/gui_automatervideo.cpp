// The video stage with the site's look, through the Automater pane's
// visualizer bridge against the scripted visualizer page: the bridge view
// shows only while the stage runs; a window out of sight pauses the stage
// ("Paused — …"), bringing it back resumes it and the paused track is
// rendered after the others; Stop while paused ends the stage.
//
// Without a window manager an X server cannot minimise a window, so the test
// takes the window off the screen (hides it), which the bridge treats the
// same way.
#include "support/TestMain.h"
#include "support/VisualizerFixture.h"

#include "automation/AutomaterTab.h"
#include "fakes/FakeService.h"
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "service/Session.h"
#include "ui/Labels.h"
#include "ui/SegmentBar.h"
#include "video/VisualizerBridge.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextBlock>

#include <memory>
#include <mutex>

using L10n::Key;

class TestAutomaterVideo : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    // The export the page makes, for pages loaded from now on.
    struct Mode {
        std::mutex lock;
        QByteArray mode = "mp4";
    };
    std::shared_ptr<Mode> pageMode = std::make_shared<Mode>();
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AutomaterTab> pane;
    // The bridge view shown or hidden, with the log as it stood then.
    QList<std::pair<QString, QString>> visibility;

    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (pane && watched == pane->visualizer() && (e->type() == QEvent::Show || e->type() == QEvent::Hide))
            visibility.append({ e->type() == QEvent::Show ? "shown" : "hidden", logText() });
        return false;
    }

    QString save() const { return dir->path() + "/Album"; }
    QString logText() const { return pane->logView()->toPlainText(); }

    void addTrack(const QString& stem)
    {
        QFile f(save() + "/" + stem + ".mp3");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(3000, 'a'));
    }

    // Lines of the log that begin with `prefix` after the time stamp, in order.
    QStringList lines(const QString& prefix) const
    {
        QStringList out;
        for (const QString& line : logText().split('\n')) {
            // "[time] text", the time stamp kept left to right by marks around it
            const qsizetype at = line.indexOf(' ', line.indexOf(']'));
            if (at >= 0 && line.mid(at + 1).startsWith(prefix))
                out << line.mid(at + 1);
        }
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        fake = std::make_unique<FakeService>();
        auto mode = pageMode;
        fake->routePrefix("/visualizer/", [mode](const FakeService::Request&) {
            QByteArray now;
            {
                std::lock_guard hold(mode->lock);
                now = mode->mode;
            }
            return std::optional(FakeService::Response::withStatus(200, VisualizerFixture::visualizerPage(now))
                                     .header("Content-Type", "text/html")
                                     .header("Cache-Control", "no-store"));
        });
        fake->routePrefix("/out/", [](const FakeService::Request& r) {
            return std::optional(FakeService::Response::withStatus(200, "VIDEO:" + r.path.mid(5).toUtf8())
                                     .header("Content-Type", "application/octet-stream")
                                     .header("Cache-Control", "no-store"));
        });
        qputenv("VELORAN_SITE_ORIGIN", fake->origin().toUtf8());
        DesktopHook::install(std::make_unique<RecordingDesktopHook>());
    }

    void cleanupTestCase() { DesktopHook::install(nullptr); }

    void init()
    {
        {
            std::lock_guard hold(pageMode->lock);
            pageMode->mode = "mp4";
        }
        Settings::remove("visualizerStyle");
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(save()));
        Session::shared().setDestination(QUrl::fromLocalFile(save()));
        for (const char* stem : { "01 - Alpha", "02 - Beta", "03 - Gamma" })
            addTrack(stem);
        pane = std::make_unique<AutomaterTab>();
        pane->resize(420, 1000);
        pane->configProvider = [] { return PipelineConfig { {}, { Asset::audio }, Session::shared().destination(), {} }; };
        pane->openWhenDone()->setChecked(false);
        for (QCheckBox* box : std::initializer_list<QCheckBox*> { pane->renameToggle(), pane->tagToggle(), pane->masterToggle() })
            box->setChecked(false);
        pane->sourcePicker()->setSelectedTag(1); // this folder
        QMetaObject::invokeMethod(pane->sourcePicker(), "activated", Q_ARG(int, 1));
        pane->rendererPicker()->setSelectedTag(1); // the site's look
        QMetaObject::invokeMethod(pane->rendererPicker(), "activated", Q_ARG(int, 1));
        QVERIFY(pane->visualizer());
        visibility.clear();
        pane->visualizer()->installEventFilter(this);
        pane->show();
        QVERIFY(QTest::qWaitForWindowExposed(pane.get(), 60000));
    }

    void cleanup() { pane.reset(); }

    void theViewShowsOnlyWhileTheStageRuns()
    {
        QVERIFY(!pane->visualizer()->isVisible());
        QSignalSpy finished(pane.get(), &AutomaterTab::finished);
        pane->toggleRun();
        QVERIFY(finished.wait(90000));
        QCOMPARE(pane->outcomes().value("Render videos"), StageState::done("3 video(s)"));
        QVERIFY(!pane->visualizer()->isVisible());
        for (const QString name : { "01 - Alpha.mp4", "02 - Beta.mp4", "03 - Gamma.mp4" }) {
            QFile f(save() + "/Videos/" + name);
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(name));
            QCOMPARE(f.readAll(), QByteArray("VIDEO:clip.mp4"));
        }
        // Shown once, before the stage's look line, and hidden once, after the
        // last render and before the summary.
        QCOMPARE(visibility.size(), 2);
        QCOMPARE(visibility[0].first, QString("shown"));
        QVERIFY(!visibility[0].second.contains(L10n::tf(Key::videoLook, { VisualizerStyle().summary() })));
        QCOMPARE(visibility[1].first, QString("hidden"));
        QVERIFY(visibility[1].second.contains(L10n::tf(Key::videoRendered, { L10n::isolated("03 - Gamma.mp4") })));
        QVERIFY(!visibility[1].second.contains("Finished — "));
        QCOMPARE(lines(L10n::tf(Key::videosToRender, { 3, "9m" })).size(), 1); // files with no audio in them count their clips' 180 s each, in real time
    }

    void outOfSightPausesAndThePausedTrackComesLast()
    {
        pane->hide(); // off the screen before the first render
        QSignalSpy finished(pane.get(), &AutomaterTab::finished);
        pane->toggleRun();
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains(L10n::t(Key::videoPaused)), 90000);
        QCOMPARE(pane->outcomes().value("Render videos"), StageState::running());
        QVERIFY(lines("Rendered").isEmpty());
        pane->show();
        QVERIFY(finished.wait(90000));
        QVERIFY(logText().contains(L10n::t(Key::videoResuming)));
        QVERIFY2(lines("Rendered").size() == 3, qPrintable(logText()));
        QCOMPARE(lines("Rendered"), QStringList({ L10n::tf(Key::videoRendered, { L10n::isolated("02 - Beta.mp4") }), L10n::tf(Key::videoRendered, { L10n::isolated("03 - Gamma.mp4") }),
                                                  L10n::tf(Key::videoRendered, { L10n::isolated("01 - Alpha.mp4") }) }));
        QCOMPARE(pane->outcomes().value("Render videos"), StageState::done("3 video(s)"));
    }

    // A stop in the middle of a render leaves the page exporting; the next
    // run waits for it instead of failing its first track.
    void aRunAfterAStoppedRenderRendersEverything()
    {
        pane.reset();
        {
            std::lock_guard hold(pageMode->lock);
            pageMode->mode = "slowMp4";
        }
        init();
        QSignalSpy finished(pane.get(), &AutomaterTab::finished);
        pane->toggleRun();
        QTRY_VERIFY_WITH_TIMEOUT(pane->visualizer()->isRendering(), 90000);
        pane->toggleRun(); // Stop
        QVERIFY(finished.wait(90000));
        QCOMPARE(pane->outcomes().value("Render videos"), StageState::failed("stopped after 0 of 3"));
        // Right after a stopped run the button starts nothing (a double
        // click's second half); once it can, a new run starts.
        QTRY_VERIFY_WITH_TIMEOUT(pane->canStartRun(), 30000);
        pane->toggleRun();
        QVERIFY(pane->isRunning());
        QVERIFY(finished.wait(90000));
        QCOMPARE(pane->outcomes().value("Render videos").kind(), StageState::Kind::done);
        QVERIFY2(lines(L10n::tf(Key::videoFailed, { "", "" }).section(' ', 0, 1)).isEmpty(), qPrintable(logText()));
        for (const char* name : { "01 - Alpha.mp4", "02 - Beta.mp4", "03 - Gamma.mp4" })
            QVERIFY2(QFileInfo::exists(save() + "/Videos/" + name), name);
    }

    void stopWhilePausedEndsTheStage()
    {
        pane->hide();
        QSignalSpy finished(pane.get(), &AutomaterTab::finished);
        pane->toggleRun();
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains(L10n::t(Key::videoPaused)), 90000);
        pane->toggleRun(); // Stop
        QVERIFY(finished.wait(90000));
        QCOMPARE(pane->outcomes().value("Render videos"), StageState::failed("stopped after 0 of 3"));
        QVERIFY(!logText().contains(L10n::t(Key::videoResuming)));
        QVERIFY(!QFileInfo::exists(save() + "/Videos/01 - Alpha.mp4"));
        QVERIFY(!pane->visualizer()->isVisible());
    }
};

VELORAN_TEST_MAIN(TestAutomaterVideo)
#include "gui_automatervideo.moc"
