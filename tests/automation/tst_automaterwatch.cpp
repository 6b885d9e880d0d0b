// The Automater pane's KEEP IT CURRENT card and the watcher it owns, against
// the loopback fake: the card's controls and status, switching on (the
// library marked, nothing fetched), a clip added to the library downloaded
// and run through the ticked stages by the next check with a notice, nothing
// ticked to download (nothing processed), a new interval (no listing), and
// the pane torn down in the middle of a check.
#include "support/TestMain.h"

#include "PipelineFixture.h"
#include "automation/AutomaterTab.h"
#include "automation/Watcher.h"
#include "fakes/FakeService.h"
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "service/Session.h"
#include "ui/PopUpButton.h"
#include "ui/Labels.h"

#include <QCheckBox>
#include <QLabel>
#include <QTemporaryDir>

#include <memory>

using Response = FakeService::Response;

class TestAutomaterWatch : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    QTemporaryDir scratch;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AutomaterTab> pane;
    RecordingDesktopHook* desktop = nullptr;
    QSet<Asset> assets { Asset::audio };

    QString save() const { return dir->path() + "/Album"; }
    QString logText() const { return pane->logView()->toPlainText(); }
    int listings() const { return fake->feedListings(); }
    static QSet<QString> set(const QStringList& ids) { return QSet<QString>(ids.cbegin(), ids.cend()); }

    // Publishes the first `count` clips of the fixture.
    void publish(int count)
    {
        QList<QJsonObject> clips;
        for (int i = 0; i < count; ++i) {
            const PipelineFixture::Track& t = PipelineFixture::tracks()[i];
            clips << FakeService::clip(t.id, t.title, fake->url("/media/" + t.id + ".mp3"), {}, t.lyrics, 3.0);
        }
        fake->setClips(clips);
    }

    void makePane()
    {
        pane = std::make_unique<AutomaterTab>();
        pane->resize(400, 1400);
        pane->configProvider = [this] { return PipelineConfig { {}, assets, QUrl::fromLocalFile(save()), Session::shared().token() }; };
        pane->watcher().engine().pagePauseMs = 0;
        pane->watcher().engine().waitScale = 0.01;
        pane->engine().pagePauseMs = 0;
        pane->engine().waitScale = 0.01;
        pane->openWhenDone()->setChecked(false);
    }

    void tick(bool on)
    {
        pane->watchToggle()->setChecked(on);
    }

private Q_SLOTS:
    void initTestCase()
    {
        fake = std::make_unique<FakeService>();
        fake->becomeTheService();
        for (int i = 0; i < PipelineFixture::tracks().size(); ++i) {
            const QByteArray mp3 = PipelineFixture::makeMP3(scratch.path(), i);
            QVERIFY(!mp3.isEmpty());
            fake->addFile("/media/" + PipelineFixture::tracks()[i].id + ".mp3", mp3);
        }
        fake->setPageSize(20);
    }

    void init()
    {
        for (const QString& key : { Watcher::enabledKey, Watcher::intervalKey, Watcher::seenKey })
            Settings::remove(key);
        auto hook = std::make_unique<RecordingDesktopHook>();
        desktop = hook.get();
        DesktopHook::install(std::move(hook));
        dir = std::make_unique<QTemporaryDir>();
        Session::shared().setDestination(QUrl::fromLocalFile(save()));
        Session::shared().setToken("tok");
        Session::shared().setDownloadInProgress(false);
        assets = { Asset::audio };
        publish(3);
        fake->clearLog();
        makePane();
    }

    void cleanup()
    {
        pane.reset();
        DesktopHook::install(nullptr);
        Settings::remove(Watcher::enabledKey);
    }

    void theCard()
    {
        QVERIFY(!pane->watchToggle()->isChecked());
        QCOMPARE(pane->watchToggle()->text(), QString("Watch my library and run on new tracks"));
        QStringList items;
        for (int i = 0; i < pane->watchInterval()->count(); ++i)
            items << pane->watchInterval()->itemText(i);
        QCOMPARE(items, QStringList({ L10n::ltr("15 minutes"), L10n::ltr("30 minutes"), L10n::ltr("1h"), L10n::ltr("3h") }));
        QCOMPARE(pane->watchInterval()->selectedTag(), std::optional<int>(15));
        pane->refresh();
        QCOMPARE(pane->watchStatus()->text(), QString("Not watching."));
        QVERIFY(!pane->watchInterval()->isEnabled());
        QCOMPARE(listings(), 0);
        // An interval set by hand matches no item.
        pane.reset();
        Settings::setValue(Watcher::intervalKey, 45);
        makePane();
        QVERIFY(!pane->watchInterval()->selectedTag().has_value());
        QCOMPARE(Watcher::intervalMinutes(), 45);
    }

    void switchingOnMarksTheLibraryAndWatches()
    {
        tick(true);
        QTRY_VERIFY_WITH_TIMEOUT(pane->watcher().isWatching(), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(pane->watchStatus()->text(), QString("Watching — no new tracks · checked just now"), 60000);
        QVERIFY(Watcher::isEnabled());
        QCOMPARE(Watcher::seen(), set({ "c1", "c2", "c3" }));
        QTRY_VERIFY(logText().contains("3 existing track(s) marked as already handled. From now on only new ones are picked up."));
        QCOMPARE(PipelineFixture::mediaRequests(*fake), 0);
        QVERIFY(pane->watchInterval()->isEnabled());
        QVERIFY(!pane->isRunning());

        tick(false);
        QVERIFY(!pane->watcher().isWatching());
        QVERIFY(!Watcher::isEnabled());
        QCOMPARE(pane->watchStatus()->text(), QString("Not watching."));
    }

    void aNewClipIsFetchedAndRunThroughTheStages()
    {
        Watcher::setSeen(set({ "c1", "c2", "c3" }));
        publish(4);
        pane->masterToggle()->setChecked(false);
        pane->videoToggle()->setChecked(true);
        QSignalSpy finished(pane.get(), &AutomaterTab::finished);
        pane->watcher().checkNow();
        QVERIFY(finished.wait(90000));
        QTRY_COMPARE_WITH_TIMEOUT(Watcher::seen(), set({ "c1", "c2", "c3", "c4" }), 60000);
        QCOMPARE(pane->outcomes().value("Read the library"), StageState::done("1 new"));
        QCOMPARE(pane->outcomes().value("Download assets"), StageState::done("1 tracks"));
        QCOMPARE(pane->outcomes().value("Render videos"), StageState::done("1 video(s)"));
        QTRY_VERIFY(logText().contains("Finished — 5 done, 1 switched off."));
        QVERIFY(logText().contains("1 new track(s) found."));
        // Only the new clip was fetched; it was renamed and has its video.
        QCOMPARE(fake->count("/media/c4.mp3"), 1);
        QCOMPARE(PipelineFixture::mediaRequests(*fake), 1);
        QVERIFY(QFile::exists(save() + "/Morning Glass.mp3"));
        QVERIFY(QFile::exists(save() + "/Videos/Morning Glass.mp4"));
        QTRY_COMPARE_WITH_TIMEOUT(desktop->notices.size(), 1, 60000);
        QCOMPARE(desktop->notices.first(), std::pair(QString("Veloran"), QString("1 new track(s) processed")));
        QVERIFY(!Session::shared().automationInProgress());
    }

    void nothingTickedToDownloadProcessesNothing()
    {
        assets.clear();
        Watcher::setSeen(set({ "c1", "c2" }));
        pane->watcher().checkNow();
        QTRY_COMPARE_WITH_TIMEOUT(pane->watcher().lastResult(), QString("0 of 1 processed — the rest will be retried"), 60000);
        QTRY_VERIFY(logText().contains("nothing is ticked to download"));
        QCOMPARE(Watcher::seen(), set({ "c1", "c2" }));
        QCOMPARE(PipelineFixture::mediaRequests(*fake), 0);
        QVERIFY(!pane->isRunning());
        QVERIFY(pane->outcomes().isEmpty());
    }

    void aRunGoingTakesNothing()
    {
        Watcher::setSeen(set({ "c1" }));
        // The pane's own run reads the library slowly, so it is still going
        // when the watcher hands its tracks over.
        Response slow = Response::json(QJsonDocument(QJsonObject { { "clips", QJsonArray {} } }));
        slow.delayMs = 120000; // Stop cuts it short
        fake->script(FakeService::feedPath(), 1, { slow });
        QSignalSpy finished(pane.get(), &AutomaterTab::finished);
        pane->toggleRun();
        QVERIFY(pane->isRunning());
        QTRY_COMPARE_WITH_TIMEOUT(listings(), 1, 60000);
        pane->watcher().checkNow();
        // Nothing was tried, so nothing is reported as failed or announced.
        QTRY_COMPARE_WITH_TIMEOUT(pane->watcher().lastResult(), L10n::t(L10n::Key::watchBusy), 60000);
        QTRY_VERIFY(logText().contains(L10n::t(L10n::Key::watchBusy)));
        QCOMPARE(Watcher::seen(), set({ "c1" }));
        QVERIFY(desktop->notices.isEmpty());
        QVERIFY(pane->isRunning());
        pane->toggleRun(); // Stop
        QVERIFY(finished.wait(90000));
        QCOMPARE(PipelineFixture::mediaRequests(*fake), 0);
    }

    // The tracks a run of the user's saved are handled: the watcher takes
    // none of them up again. Only that run opens the folder, not the
    // watcher's own.
    void aManualRunsTracksAreHandled()
    {
        Watcher::setSeen(set({ "c1" }));
        pane->masterToggle()->setChecked(false);
        pane->videoToggle()->setChecked(false);
        pane->openWhenDone()->setChecked(true);
        QSignalSpy finished(pane.get(), &AutomaterTab::finished);
        pane->toggleRun();
        QVERIFY(finished.wait(90000));
        QTRY_VERIFY(logText().contains("Finished — 4 done, 2 switched off."));
        QCOMPARE(Watcher::seen(), set({ "c1", "c2", "c3" }));
        QCOMPARE(desktop->opened, QList<QUrl>({ QUrl::fromLocalFile(save()) }));
        const int fetched = PipelineFixture::mediaRequests(*fake);
        QCOMPARE(fetched, 3);

        // The next check finds nothing new.
        pane->watcher().checkNow();
        QTRY_COMPARE_WITH_TIMEOUT(pane->watcher().lastResult(), QString("no new tracks"), 60000);
        QCOMPARE(PipelineFixture::mediaRequests(*fake), fetched);
        QCOMPARE(finished.size(), 1);

        // A track added later is the watcher's; its run opens no folder.
        publish(4);
        pane->watcher().checkNow();
        QVERIFY(finished.wait(90000));
        QTRY_COMPARE_WITH_TIMEOUT(pane->watcher().lastResult(), QString("1 new track(s) processed"), 60000);
        QCOMPARE(Watcher::seen(), set({ "c1", "c2", "c3", "c4" }));
        QCOMPARE(desktop->opened.size(), 1);
    }

    void aNewIntervalOnlyReschedules()
    {
        Watcher::setSeen(set({ "c1", "c2", "c3" }));
        Watcher::setEnabled(true);
        pane.reset();
        makePane(); // watching since the last launch: it starts without marking
        QVERIFY(pane->watchToggle()->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(pane->watcher().lastCheck().has_value(), 60000);
        pane->watcher().waitForWorker();
        fake->clearLog();
        publish(4); // a new track the next check must still find
        pane->watchInterval()->setCurrentIndex(2);
        Q_EMIT pane->watchInterval()->activated(2);
        QCOMPARE(Watcher::intervalMinutes(), 60);
        QCOMPARE(pane->watcher().period(), 60 * 60000);
        QCoreApplication::processEvents();
        pane->watcher().waitForWorker();
        QCOMPARE(listings(), 0);
        QCOMPARE(Watcher::seen(), set({ "c1", "c2", "c3" }));
    }

    void tearingDownDuringACheckReturns()
    {
        // An answer long in coming: a teardown that waited for it would see
        // it arrive; one that stops the check closes the request unanswered.
        Response late = Response::json(QByteArray("{\"clips\":[]}"));
        late.delayMs = 90000;
        fake->script(FakeService::feedPath(), 1, { late });
        pane->watcher().checkNow();
        QTRY_COMPARE_WITH_TIMEOUT(listings(), 1, 60000);
        pane.reset();
        QTRY_COMPARE_WITH_TIMEOUT(fake->dropped(FakeService::feedPath()), 1, 30000);
    }
};

VELORAN_TEST_MAIN(TestAutomaterWatch)
#include "tst_automaterwatch.moc"
