// The downloader pane and its run against the loopback fake of the service:
// the files a run writes (names, contents, sources), what a second run skips,
// a stop in the middle of a slow file, the refusals and the errors the user
// sees in the log (a run that fails on an exception too), what Stop and a
// quit end, and the pane's workspace menu and folder label.
#include "DownloadFixture.h"
#include "service/DownloadRun.h"
#include "app/DownloaderTab.h"
#include "fakes/FakeService.h"
#include "platform/L10n.h"
#include "service/Engine.h"
#include "service/Session.h"
#include "service/StemRecord.h"
#include "service/TrackFiles.h"
#include "support/PlainText.h"
#include "support/RtlLine.h"
#include "support/TestMain.h"
#include "ui/AccentButton.h"
#include "ui/DarkField.h"
#include "ui/ElidedLabel.h"
#include "ui/FocusMark.h"
#include "ui/PopUpButton.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLineEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include <memory>
#include <stdexcept>

using L10n::Key;

using namespace DownloadFixture;

namespace {

// One generous limit for every QTRY wait in this file: 90 seconds.
constexpr int longWait = 90000;

// Reads a written file and decodes it as UTF-8.
QString text(const QString& path) { return QString::fromUtf8(readAll(path)); }

// The lines a pane logged as errors, in order.
QStringList errorsIn(const QSignalSpy& logged)
{
    // Walks a spy on DownloaderTab::logged, whose first argument is the message and second its
    // LogLevel, keeping only the error messages.
    QStringList errors;
    for (const auto& call : logged) {
        if (call.at(1).value<LogLevel>() == LogLevel::error)
            errors << call.at(0).toString();
    }
    return errors;
}

} // namespace

// init gives each test a fresh fake service and a fresh temporary save folder; panes are built per
// test through pane().
class DownloaderTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    // A new temporary directory per test. The old one and its files are removed when the pointer
    // is replaced.
    std::unique_ptr<QTemporaryDir> dir;
    QString save; // the save folder

    // Every pane used here comes from this method. The engine's page pause is set to 0 and its
    // wait scale to 0.01, so runs against the fake do not sit through full delays.
    std::unique_ptr<DownloaderTab> pane()
    {
        auto tab = std::make_unique<DownloaderTab>();
        tab->engine().pagePauseMs = 0;
        tab->engine().waitScale = 0.01;
        tab->resize(400, 900);
        return tab;
    }

    // Starts a run and waits for the pane to be idle again.
    void runToEnd(DownloaderTab& tab)
    {
        // The spy is made before the run starts so that a quick finish is not missed.
        QSignalSpy finished(&tab, &DownloaderTab::runFinished);
        tab.toggleRun();
        // Running is reported at once after toggleRun, by the pane and by the shared session
        // alike.
        QVERIFY(tab.isRunning());
        QVERIFY(Session::shared().downloadInProgress());
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), longWait);
        QVERIFY(!tab.isRunning());
        QVERIFY(!Session::shared().downloadInProgress());
    }

    // The standard library: two same-titled variants, an instrumental, a track
    // whose title is only dots and that has no audio address.
    struct Library {
        // The bytes served for each track's audio and artwork, kept so the written files can be
        // compared byte for byte.
        QByteArray a1, b2, c3, d4, artA, artB, artC, artD;
    };

    Library standardLibrary()
    {
        Library l;
        l.a1 = serve(*fake, "/media/a1.mp3", 40000, 1);
        l.b2 = serve(*fake, "/media/b2.mp3", 50000, 2);
        l.c3 = serve(*fake, "/media/c3.mp3", 30000, 3);
        // d4's audio is served under /cdn/, the media base set in init. Its clip has no audio
        // address, so this is the only place the run can get it.
        l.d4 = serve(*fake, "/cdn/d4.mp3", 20000, 4);
        l.artA = serve(*fake, "/img/a1.png", 3000, 11);
        l.artB = serve(*fake, "/img/b2.webp", 3000, 12);
        l.artC = serve(*fake, "/img/c3.jpeg", 3000, 13);
        l.artD = serve(*fake, "/img/d4.webp", 3000, 14);
        // Four clips at a page size of three, so the feed spans two pages. The art URLs exercise
        // extension picking: a1.png?x=1 gives png, b2.webp?size=large gives webp, c3.jpeg gives
        // jpg, and d4.webp?fmt=.png gives png.
        fake->setClips({
            FakeService::clip("a1", "Morning Light", fake->url("/media/a1.mp3"), fake->url("/img/a1.png?x=1"),
                              "[Verse]\nHello sun\nGood day", 120),
            FakeService::clip("b2", "Morning Light", fake->url("/media/b2.mp3"), fake->url("/img/b2.webp?size=large"),
                              "Other words", 90),
            FakeService::clip("c3", "Quiet Room", fake->url("/media/c3.mp3"), fake->url("/img/c3.jpeg"), "", 60),
            FakeService::clip("d4", "...", QString(), fake->url("/img/d4.webp?fmt=.png"), "x", 30),
        });
        return l;
    }

private Q_SLOTS:
    void init()
    {
        // A page size of 3 makes the four-clip library split across pages.
        fake = std::make_unique<FakeService>();
        fake->setPageSize(3);
        // From here on, the app's service requests go to this fake.
        fake->becomeTheService();
        // The media base points at the fake's /cdn/ path. fileSetHelpers overrides it, and this
        // line restores it before every test.
        qputenv("VELORAN_MEDIA_BASE", fake->url("/cdn/").toUtf8());
        dir = std::make_unique<QTemporaryDir>();
        save = dir->path() + "/Save";
        // Session is one object shared by all tests, so each of its settings is reset here before
        // every test.
        Session::shared().setDestination(QUrl::fromLocalFile(save));
        Session::shared().setToken(QString());
        Session::shared().setAutomationInProgress(false);
        Session::shared().setOpenSunoURL(std::nullopt);
    }

    void cleanup()
    {
        Session::shared().setToken(QString());
        // The token is cleared before the fake is destroyed.
        fake.reset();
    }

    void writesTheFileSetOfEveryTrack()
    {
        const Library l = standardLibrary();
        auto tab = pane();
        Session::shared().setToken("tok");
        QSignalSpy filesChanged(&Session::shared(), &Session::filesChanged);
        runToEnd(*tab);

        // Numbers follow feed order and have three digits. The two "Morning Light" clips differ
        // only by number, the "..." title becomes track_4, and Quiet Room gets no lyrics file
        // because its lyrics are empty.
        QCOMPARE(filesIn(save), QStringList({
                                    StemRecord::fileName, "001 - Morning Light lyrics.txt", "001 - Morning Light.lrc", "001 - Morning Light.mp3",
                                    "001 - Morning Light.png", "002 - Morning Light lyrics.txt", "002 - Morning Light.lrc",
                                    "002 - Morning Light.mp3", "002 - Morning Light.webp", "003 - Quiet Room.jpg",
                                    "003 - Quiet Room.lrc", "003 - Quiet Room.mp3", "004 - track_4 lyrics.txt",
                                    "004 - track_4.lrc", "004 - track_4.mp3", "004 - track_4.png",
                                }));
        // The audio exactly as served, nothing added (no tag written here).
        QVERIFY(!l.a1.startsWith("ID3"));
        // Each file is compared byte for byte with what was served.
        QCOMPARE(readAll(save + "/001 - Morning Light.mp3"), l.a1);
        QCOMPARE(readAll(save + "/002 - Morning Light.mp3"), l.b2);
        QCOMPARE(readAll(save + "/003 - Quiet Room.mp3"), l.c3);
        QCOMPARE(readAll(save + "/004 - track_4.mp3"), l.d4); // from the media base
        QCOMPARE(readAll(save + "/001 - Morning Light.png"), l.artA);
        QCOMPARE(readAll(save + "/002 - Morning Light.webp"), l.artB);
        QCOMPARE(readAll(save + "/003 - Quiet Room.jpg"), l.artC);
        QCOMPARE(readAll(save + "/004 - track_4.png"), l.artD);

        // The lyrics file carries the clip's own title, not the safe name.
        QCOMPARE(text(save + "/001 - Morning Light lyrics.txt"), QString("Title: Morning Light\nTags: pop\n\n[Verse]\nHello sun\nGood day"));
        // Title and Tags lines, a blank line, then the lyrics. The Tags value comes from the
        // fake's clips, and the title stays "..." while the file is named track_4.
        QCOMPARE(text(save + "/004 - track_4 lyrics.txt"), QString("Title: ...\nTags: pop\n\nx"));
        const QStringList lrc = text(save + "/001 - Morning Light.lrc").split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lrc.mid(0, 3), QStringList({ "[ti:Morning Light]", "[ar:Suno AI]", "[al:Suno AI]" }));
        // Three header lines plus "Hello sun" and "Good day" make five.
        QCOMPARE(lrc.size(), 5); // the section heading is not a sung line
        // The fourth line is a time tag followed by the first sung line.
        QVERIFY(lrc[3].endsWith("]Hello sun"));
        // Empty lyrics still give an .lrc, with one line at time zero in place of sung lines.
        QCOMPARE(text(save + "/003 - Quiet Room.lrc"),
                 QString("[ti:Quiet Room]\n[ar:Suno AI]\n[al:Suno AI]\n[00:00.00]Instrumental / No Lyrics\n"));

        // No partial or temporary files stay behind after a finished run.
        QVERIFY(leftovers(save).isEmpty());
        // The audio from the media base is fetched exactly once.
        QCOMPARE(fake->count("/cdn/d4.mp3"), 1);
        QCOMPARE(tab->logMessages().last(), L10n::tf(Key::downloadDone, { "4" }));
        QVERIFY(tab->logMessages().contains(L10n::tf(Key::tracksFound, { "4" })));
        // One filesChanged per run, not one per written file.
        QCOMPARE(filesChanged.size(), 1);
        // The pane returns to idle: full bar, empty label, start text, no danger look and an idle
        // badge.
        QCOMPARE(tab->progressBar()->value(), tab->progressBar()->maximum());
        QCOMPARE(tab->progressLabel()->text(), QString());
        QCOMPARE(tab->startButton()->text(), L10n::t(Key::startExport));
        QVERIFY(!tab->startButton()->isDanger());
        QCOMPARE(tab->stateBadge()->text(), L10n::t(Key::idle));
    }

    void aSecondRunFetchesNothing()
    {
        standardLibrary();
        auto tab = pane();
        Session::shared().setToken("tok");
        runToEnd(*tab);
        const QStringList first = filesIn(save);
        QVERIFY(mediaRequests(*fake) > 0);
        // Request counts restart so the second run is judged on its own.
        fake->clearLog();

        QSignalSpy filesChanged(&Session::shared(), &Session::filesChanged);
        runToEnd(*tab);
        // Every file already exists, so the second run asks for no media at all, while still
        // reading the feed.
        QCOMPARE(mediaRequests(*fake), 0);
        QVERIFY(fake->count(FakeService::feedPath()) > 0);
        QCOMPARE(filesIn(save), first);
        QCOMPARE(tab->logMessages().last(), L10n::tf(Key::downloadDone, { "4" }));
        // A run that writes nothing still emits filesChanged once.
        QCOMPARE(filesChanged.size(), 1);
    }

    void aTitleOnDiskKeepsItsNumber()
    {
        const Library l = standardLibrary();
        QDir().mkpath(save);
        // A lower-case "quiet room" file numbered 009 stands for the Quiet Room track already on
        // disk.
        QFile kept(save + "/009 - quiet room.mp3");
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("earlier");
        kept.close();

        auto tab = pane();
        Session::shared().setToken("tok");
        runToEnd(*tab);
        // The existing audio is kept as it is and its missing .lrc is written beside it under 009.
        // No 003 copy appears, and the c3 audio is never requested.
        QCOMPARE(readAll(save + "/009 - quiet room.mp3"), QByteArray("earlier")); // left alone
        QVERIFY(QFile::exists(save + "/009 - quiet room.lrc"));
        QVERIFY(!QFile::exists(save + "/003 - Quiet Room.mp3"));
        QCOMPARE(fake->count("/media/c3.mp3"), 0);
        // The other tracks keep their own numbers.
        QCOMPARE(readAll(save + "/004 - track_4.mp3"), l.d4);
    }

    void stopDuringASlowFile()
    {
        // A 4 MiB body (4 << 20 = 4,194,304 bytes), sent with 150 ms between chunks so that Stop
        // lands mid-transfer.
        const QByteArray slow = serve(*fake, "/media/slow.mp3", 4 << 20, 7);
        const QByteArray fast = serve(*fake, "/media/fast.mp3", 10000, 8);
        FakeService::Response dragging;
        dragging.body = slow;
        dragging.chunkDelayMs = 150;
        fake->script("/media/slow.mp3", { dragging });
        fake->setClips({ FakeService::clip("s", "Slow", fake->url("/media/slow.mp3"), {}, "la"),
                         FakeService::clip("f", "Fast", fake->url("/media/fast.mp3"), {}, "la") });
        auto tab = pane();
        Session::shared().setToken("tok");

        QSignalSpy finished(tab.get(), &DownloaderTab::runFinished);
        QSignalSpy filesChanged(&Session::shared(), &Session::filesChanged);
        tab->toggleRun();
        // Waits until the slow file's request has reached the fake before stopping.
        QTRY_VERIFY_WITH_TIMEOUT(fake->count("/media/slow.mp3") == 1, longWait);
        tab->toggleRun(); // Stop
        // Stop is not immediate: the pane stays running until the run winds down and finishes.
        QVERIFY(tab->isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(tab->logMessages().contains(L10n::t(Key::stopping)), longWait);
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), longWait);

        QCOMPARE(tab->logMessages().last(), L10n::t(Key::downloadStopped));
        // A stopped run still emits filesChanged once.
        QCOMPARE(filesChanged.size(), 1);
        // A stop resets the bar to zero rather than leaving it at its last value.
        QCOMPARE(tab->progressBar()->value(), 0);
        QVERIFY2(!QFile::exists(save + "/001 - Slow.mp3"), "a stopped file never takes its name");
        QVERIFY2(leftovers(save).isEmpty(), qPrintable(leftovers(save).join(", ")));
        // The next track's transfer ran beside the slow one: it is whole at
        // its name, or not there at all.
        QVERIFY(!QFile::exists(save + "/002 - Fast.mp3") || readAll(save + "/002 - Fast.mp3") == fast);

        // Starting again picks up from here.
        runToEnd(*tab);
        // The second run fetches what the stop left out and ends with both files whole.
        QCOMPARE(readAll(save + "/001 - Slow.mp3"), slow);
        QCOMPARE(readAll(save + "/002 - Fast.mp3"), fast);
        QCOMPARE(tab->logMessages().last(), L10n::tf(Key::downloadDone, { "2" }));
        QVERIFY(leftovers(save).isEmpty());
    }

    void errorsInTheLog_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("refused session") << "refused";
        QTest::newRow("unwritable folder") << "unwritable";
        QTest::newRow("truncated transfer") << "truncated";
    }

    void errorsInTheLog()
    {
        QFETCH(QString, fault);
        standardLibrary();
        // A 401 on the feed.
        if (fault == "refused")
            fake->script(FakeService::feedPath(), 1, { FakeService::Response::withStatus(401) });
        // Three connection resets for a1's audio. The count of three requests checked below shows
        // the audio is tried three times before the track fails.
        if (fault == "truncated")
            fake->script("/media/a1.mp3", { FakeService::Response::reset(), FakeService::Response::reset(), FakeService::Response::reset() });
        if (fault == "unwritable") {
            // A file where the folder should be: no one, not even root, can write there.
            QFile blocker(dir->path() + "/Blocked");
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            blocker.close();
            // A destination below a plain file makes creating the folder fail with "Not a
            // directory".
            Session::shared().setDestination(QUrl::fromLocalFile(dir->path() + "/Blocked/Save"));
        }
        auto tab = pane();
        Session::shared().setToken("tok");
        QSignalSpy filesChanged(&Session::shared(), &Session::filesChanged);
        QSignalSpy logged(tab.get(), &DownloaderTab::logged);
        runToEnd(*tab);

        const QStringList errors = errorsIn(logged);
        if (fault == "refused") {
            // The only error is the session message: no media is asked for and no files change.
            QCOMPARE(errors, QStringList({ "Suno rejected the session (HTTP 401). Open the Suno tab and sign in again." }));
            QCOMPARE(filesChanged.size(), 0);
            QCOMPARE(mediaRequests(*fake), 0);
        } else if (fault == "unwritable") {
            QCOMPARE(errors.size(), 1);
            QVERIFY2(errors[0].contains("Not a directory"), qPrintable(errors[0]));
            // The folder is checked before the feed is read, so the feed is never requested.
            QCOMPARE(fake->count(FakeService::feedPath()), 0);
            QCOMPARE(filesChanged.size(), 0);
        } else {
            // Two errors: the track's failure, then the run's summary counting one problem.
            QCOMPARE(errors.size(), 2);
            // startsWith, because the message may continue after the failure's reason.
            QVERIFY2(errors[0].startsWith(L10n::tf(Key::trackMp3Failed, { L10n::isolated("Morning Light"), "truncated transfer" })), qPrintable(errors[0]));
            QCOMPARE(errors[1], L10n::tf(Key::downloadProblems, { "1" }));
            QCOMPARE(fake->count("/media/a1.mp3"), 3);
            QVERIFY(!QFile::exists(save + "/001 - Morning Light.mp3"));
            // The rest of the track and the other tracks are still fetched.
            QVERIFY(QFile::exists(save + "/001 - Morning Light.png"));
            QVERIFY(QFile::exists(save + "/004 - track_4.mp3"));
            QVERIFY(leftovers(save).isEmpty());
            // The run still ends with one filesChanged, since other files were written.
            QCOMPARE(filesChanged.size(), 1);
        }
    }

    void refusalsAndEmptySelection_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("automation");
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<QStringList>("lines"); // after the ready line
        // No session and a busy pipeline both refuse at once. Nothing ticked gets as far as
        // reading the library (four tracks found) and then refuses.
        QTest::newRow("no session") << "" << false << true << QStringList({ L10n::t(Key::noSession) });
        QTest::newRow("pipeline busy") << "tok" << true << true << QStringList({ L10n::t(Key::automaterBusy) });
        QTest::newRow("nothing ticked") << "tok" << false << false
                                        << QStringList({ L10n::tf(Key::tracksFound, { "4" }), L10n::t(Key::nothingTicked) });
    }

    void refusalsAndEmptySelection()
    {
        QFETCH(QString, token);
        QFETCH(bool, automation);
        QFETCH(bool, ticked);
        QFETCH(QStringList, lines);
        standardLibrary();
        auto tab = pane();
        // Every asset box is set the same way for the row.
        for (Asset a : AssetInfo::allCases())
            tab->toggle(a)->setChecked(ticked);
        QCOMPARE(tab->hasAssetSelection(), ticked);
        Session::shared().setToken(token);
        Session::shared().setAutomationInProgress(automation);
        QSignalSpy filesChanged(&Session::shared(), &Session::filesChanged);
        QSignalSpy finished(tab.get(), &DownloaderTab::runFinished);
        // Waits for the workspace listing and the ready line, so the log holds exactly one line
        // before the run.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->isLoadingWorkspaces(), longWait);
        QTRY_COMPARE_WITH_TIMEOUT(tab->logMessages().size(), 1, longWait); // "Ready…"
        tab->toggleRun();
        // One-line rows are refusals: nothing runs, and the refusal is the second log line.
        if (lines.size() == 1) {
            QVERIFY(!tab->isRunning());
            QVERIFY(!Session::shared().downloadInProgress());
            QTRY_COMPARE_WITH_TIMEOUT(tab->logMessages().size(), 2, longWait);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), longWait);
        }
        QStringList seen;
        // Reading and page lines are skipped, leaving only the lines the rows list.
        for (const QString& m : tab->logMessages().mid(1)) {
            if (!m.startsWith("Reading") && !m.contains("page", Qt::CaseInsensitive))
                seen << m;
        }
        QCOMPARE(seen, lines);
        // None of the rows writes a file.
        QCOMPARE(filesChanged.size(), 0);
        QVERIFY(filesIn(save).isEmpty());
        // init resets this too, but clearing it here keeps a busy flag from outliving this test.
        Session::shared().setAutomationInProgress(false);
    }

    void workspaceMenuAndListedRun()
    {
        const QString idA = "aaaaaaaa-1111-2222-3333-444444444444";
        const QString idB = "bbbbbbbb-1111-2222-3333-444444444444";
        // The listing answers with two projects: Demos (idA) and Album (idB).
        fake->setWorkspaceAnswer("/api/project/me",
                                 FakeService::Response::json(QJsonDocument(QJsonObject {
                                     { "projects", QJsonArray { QJsonObject { { "id", idA }, { "name", "Demos" } },
                                                                QJsonObject { { "id", idB }, { "name", "Album" } } } } })));
        serve(*fake, "/media/w.mp3", 1000, 5);
        // The one clip is served only for idB's project.
        fake->setClips({ FakeService::clip("w", "In Album", fake->url("/media/w.mp3")) }, idB);
        auto tab = pane();
        QComboBox* menu = tab->workspacePicker();
        auto items = [menu] {
            QStringList out;
            for (int i = 0; i < menu->count(); ++i)
                out << plain(menu->itemText(i));
            return out;
        };
        // Before any listing: whole library, separator, open page, manual entry.
        QCOMPARE(items(), QStringList({ L10n::t(Key::wholeLibrary), "", "Use the workspace open in Suno", "Enter an ID manually…" }));
        // The English items are left-to-right runs: laid out right to left,
        // "Enter an ID manually…" keeps its "…" at its end.
        const QString manual = menu->itemText(menu->count() - 1);
        const RtlLine line(manual);
        // Compares x positions from RtlLine by character index: the ellipsis must sit at a greater
        // x than the "E".
        QVERIFY2(line.x(int(manual.indexOf(QChar(0x2026)))) > line.x(int(manual.indexOf(QLatin1Char('E')))), qPrintable(manual));

        QSignalSpy loaded(tab.get(), &DownloaderTab::workspacesLoaded);
        Session::shared().setToken("tok");
        // The status line changes as soon as the token is set, before the listing arrives.
        QCOMPARE(tab->statusLine()->text(), QString("● Signed in — token captured automatically"));
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), longWait);
        // The listed names replace the separator, in the order the service gave them.
        QCOMPARE(items(), QStringList({ L10n::t(Key::wholeLibrary), "Demos", "Album", "Use the workspace open in Suno", "Enter an ID manually…" }));
        QTRY_VERIFY_WITH_TIMEOUT(tab->logMessages().contains(L10n::tf(Key::workspacesLoaded, { "2" })), longWait);

        // Manual entry: the field shows, spaces around the identifier go.
        menu->setCurrentIndex(4);
        QVERIFY(!tab->manualField()->isHidden());
        // Whitespace alone is no identifier.
        tab->manualField()->setText("  \t ");
        QCOMPARE(tab->selectedWorkspaceID(), std::nullopt);
        tab->manualField()->setText("  " + idA + "\t");
        // The spaces and the tab around the identifier are trimmed.
        QCOMPARE(tab->selectedWorkspaceID(), std::optional<QString>(idA));
        // The page open in the service pane.
        menu->setCurrentIndex(3);
        QVERIFY(tab->manualField()->isHidden());
        QCOMPARE(tab->selectedWorkspaceID(), std::nullopt);
        Session::shared().setOpenSunoURL(QUrl("http://127.0.0.1/project/" + idB));
        // The identifier comes from the /project/ path of the open page.
        QCOMPARE(tab->selectedWorkspaceID(), std::optional<QString>(idB));

        // A listed workspace is what the run reads.
        menu->setCurrentIndex(2);
        // Index 2 is Album, whose id the config takes.
        QCOMPARE(tab->pipelineConfig().workspace, idB);
        fake->clearLog();
        runToEnd(*tab);
        const auto pages = fake->requests(FakeService::feedPath());
        QVERIFY(!pages.isEmpty());
        // The first feed page carries Album's id as project_id.
        QCOMPARE(pages.first().query.queryItemValue("project_id"), idB);
        QVERIFY(QFile::exists(save + "/001 - In Album.mp3"));

        // The token leaves: the line follows, the menu stays.
        Session::shared().setToken(QString());
        QCOMPARE(tab->statusLine()->text(), QString("○ Sign in on the left; the token is picked up on its own"));
        // Still five items: the listing stays after sign-out.
        QCOMPARE(menu->count(), 5);
    }

    void folderLabelFollowsTheSaveFolder()
    {
        auto tab = pane();
        // The label shows the save folder set in init.
        QCOMPARE(tab->destinationLabel()->text(), save);
        const QString other = dir->path() + "/Elsewhere";
        Session::shared().setDestination(QUrl::fromLocalFile(other)); // as the menu or settings would
        // The label follows a change made on the shared session, with no call on the pane.
        QCOMPARE(tab->destinationLabel()->text(), other);
    }

    void pipelineConfigFollowsTheBoxes()
    {
        auto tab = pane();
        Session::shared().setToken("tok");
        // Only audio is left ticked.
        for (Asset a : { Asset::lyrics, Asset::lrc, Asset::artwork })
            tab->toggle(a)->setChecked(false);
        const PipelineConfig config = tab->pipelineConfig();
        // The whole library gives an empty workspace.
        QCOMPARE(config.workspace, QString());
        QCOMPARE(config.assets, QSet<Asset>({ Asset::audio }));
        QCOMPARE(config.destination, QUrl::fromLocalFile(save));
        QCOMPARE(config.token, QString("tok"));
        tab->toggle(Asset::audio)->setChecked(false);
        QVERIFY(!tab->hasAssetSelection());
        // With nothing ticked, the config's asset set is empty too.
        QVERIFY(tab->pipelineConfig().assets.isEmpty());
    }

    void fileSetHelpers_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("extension");
        QTest::newRow("png") << "https://x/a.png" << "png";
        QTest::newRow("webp with query") << "https://x/a.webp?w=1" << "webp";
        // A .png anywhere in the URL wins over a .webp path.
        QTest::newRow("png beats webp") << "https://x/a.webp?f=.png" << "png";
        // Anything else, jpeg included, becomes jpg.
        QTest::newRow("other") << "https://x/a.jpeg" << "jpg";
    }

    void fileSetHelpers()
    {
        QFETCH(QString, url);
        QFETCH(QString, extension);
        QCOMPARE(TrackFiles::artworkExtension(url), extension);
        Clip dots;
        dots.title = "...";
        // A title of only dots gives track_ plus the track's number.
        QCOMPARE(TrackFiles::name(dots, 12), QString("track_12"));
        // An identifier from the feed never leaves the media base.
        Clip odd;
        odd.id = "../../x?y";
        // Overrides the media base for this test only; init sets it again before the next test.
        qputenv("VELORAN_MEDIA_BASE", "http://127.0.0.1:9/m/");
        const QUrl source(TrackFiles::audioSource(odd));
        // The id is percent-encoded into one file name under /m/, so "../" and "?" can neither
        // climb out of the base nor add a query.
        QCOMPARE(source.path(QUrl::FullyEncoded), QString("/m/..%2F..%2Fx%3Fy.mp3"));
        QVERIFY(!source.hasQuery());
        // Lyrics written with CRLF line ends keep line feeds only.
        Clip crlf;
        crlf.title = "T";
        crlf.tags = "pop";
        crlf.lyrics = "[Verse]\r\nHi\r\nthere\r\n";
        // CRLF line ends become line feeds, and the trailing one is kept.
        QCOMPARE(TrackFiles::lyricsText(crlf), QString("Title: T\nTags: pop\n\n[Verse]\nHi\nthere\n"));
    }

    void doItDoesNothingHere()
    {
        standardLibrary();
        auto tab = pane();
        Session::shared().setToken("tok");
        // Waits for the listing, so the run below is the only thing reading the fake's feed.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->isLoadingWorkspaces(), longWait);
        QSignalSpy logged(tab.get(), &DownloaderTab::logged);
        // performPrimaryAction starts nothing on this pane.
        tab->performPrimaryAction();
        QVERIFY(!tab->isRunning());
        QVERIFY(!Session::shared().downloadInProgress());
        // The pane's button is what starts a run.
        QSignalSpy finished(tab.get(), &DownloaderTab::runFinished);
        // A real click on the start button does start a run.
        QTest::mouseClick(tab->startButton(), Qt::LeftButton);
        QVERIFY(tab->isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), longWait);
        QCOMPARE(tab->logMessages().last(), L10n::tf(Key::downloadDone, { "4" }));
        // Four clips in pages of three give a page of three, a page of one, then an empty page:
        // three feed requests.
        QCOMPARE(fake->count(FakeService::feedPath()), 3); // one run: pages of three, then the empty end
    }

    // The log is a stop of the keyboard, which scrolls it; it shows its
    // focus mark while it has the keyboard, and none after a click.
    void logShowsWhereTheKeyboardIs()
    {
        auto tab = pane();
        tab->show();
        // Waits for activation so that focus changes take effect.
        QVERIFY(QTest::qWaitForWindowActive(tab.get()));
        QTextEdit* log = tab->logView();
        QVERIFY(log->focusPolicy() & Qt::TabFocus);
        tab->startButton()->setFocus(Qt::TabFocusReason);
        // At most ten Tab presses from the start button must reach the log.
        for (int i = 0; i < 10 && QApplication::focusWidget() != log; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(log));
        // Reached by keyboard, the log shows its focus mark.
        QVERIFY(FocusMark::isShown(log));
        tab->startButton()->setFocus(Qt::BacktabFocusReason);
        // Once focus moves away, the mark goes.
        QVERIFY(!FocusMark::isShown(log));
        log->setFocus(Qt::MouseFocusReason);
        // Focus given by mouse does not show the mark.
        QVERIFY(!FocusMark::isShown(log));
    }

    void logIsolatesTimesNumbersAndPaths()
    {
        // The Unicode left-to-right isolate and pop directional isolate marks.
        const QChar lri(0x2066), pdi(0x2069);
        // English lines read left to right as a whole.
        QCOMPARE(DownloaderTab::isolated("Page 3 returned HTTP 503."), L10n::ltr("Page 3 returned HTTP 503."));
        // Inside right-to-left text: each number and path on its own.
        const QString arabic = QString::fromUtf8("تعذّر الحفظ في “/tmp/My Music”: 12 مقطعًا، 1.5 ث");
        // The path, "12" and "1.5" each get their own isolate; the surrounding text and
        // punctuation stay outside.
        QCOMPARE(DownloaderTab::isolated(arabic),
                 QString::fromUtf8("تعذّر الحفظ في “") + L10n::ltr("/tmp/My Music") + QString::fromUtf8("”: ") + L10n::ltr("12")
                     + QString::fromUtf8(" مقطعًا، ") + L10n::ltr("1.5") + QString::fromUtf8(" ث"));
        // Right-to-left text with no numbers or paths comes back unchanged.
        QCOMPARE(DownloaderTab::isolated(QString::fromUtf8("بلا أرقام")), QString::fromUtf8("بلا أرقام"));
        auto tab = pane();
        // Waits for the ready line so the counts start at one.
        QTRY_COMPARE_WITH_TIMEOUT(tab->logMessages().size(), 1, longWait);
        // The line shown: the time stamp and the message's runs isolated; the
        // message itself, as logged, unchanged.
        tab->log("Found 12 tracks.", LogLevel::success);
        QTRY_COMPARE_WITH_TIMEOUT(tab->logMessages().size(), 2, longWait);
        // logMessages keeps the message as logged, without isolates.
        QCOMPARE(tab->logMessages().last(), QString("Found 12 tracks."));
        const QString shown = tab->logView()->document()->lastBlock().text();
        // The shown line opens with an isolate for the time stamp and includes the "]" that closes
        // it.
        QVERIFY2(shown.startsWith(lri) && shown.contains(QString("]") ), qPrintable(shown));
        QVERIFY2(shown.contains(QString(lri)) && shown.contains(QString(pdi)), qPrintable(shown));
        QVERIFY2(shown.endsWith(L10n::ltr("Found 12 tracks.")), qPrintable(shown));
        // In a right-to-left interface the line runs right to left, time first.
        tab->setLayoutDirection(Qt::RightToLeft);
        // Another line, logged after the switch, to check its block direction.
        tab->log("x", LogLevel::info);
        QTRY_COMPARE_WITH_TIMEOUT(tab->logMessages().size(), 3, longWait);
        // The new block takes the pane's right-to-left direction.
        QCOMPARE(tab->logView()->document()->lastBlock().blockFormat().layoutDirection(), Qt::RightToLeft);
    }

    void closingThePaneCutsAHangingListing()
    {
        FakeService::Response hanging = FakeService::Response::json(R"({"projects":[]})");
        // Ten minutes, longer than any wait here, so the listing only ends if the pane cuts it.
        hanging.delayMs = 600000;
        fake->setWorkspaceAnswer("/api/project/me", hanging);
        auto tab = pane();
        Session::shared().setToken("tok");
        QTRY_COMPARE_WITH_TIMEOUT(fake->count("/api/project/me"), 1, longWait);
        // The pane is loading while the listing request hangs.
        QVERIFY(tab->isLoadingWorkspaces());
        // Going away waits for the listing, which the pane cuts off at once.
        tab.reset();
        // Destroying the pane ended the hanging listing, and no follow-up project requests went
        // out.
        QCOMPARE(fake->count("/api/project/"), 0);
        QCOMPARE(fake->count("/api/projects"), 0);
    }

    // Stop ends the download alone, through its run's host: a workspace
    // listing hanging beside it goes on. Quitting ends both at once (the
    // listing's request is closed unanswered) and starts nothing after it.
    // Either way the pane stays whole: its menu and its log work on.
    void aStopEndsOnlyItsOwnRuns_data()
    {
        QTest::addColumn<bool>("quitting");
        QTest::newRow("Stop during a download") << false;
        QTest::newRow("the application quitting") << true;
    }

    void aStopEndsOnlyItsOwnRuns()
    {
        QFETCH(bool, quitting);
        FakeService::Response hanging = FakeService::Response::json(R"({"projects":[]})");
        hanging.delayMs = 600000;
        // The listing hangs for ten minutes, as in the previous test.
        fake->setWorkspaceAnswer("/api/project/me", hanging);
        FakeService::Response dragging;
        // The same slow 4 MiB transfer as in stopDuringASlowFile.
        dragging.body = serve(*fake, "/media/slow.mp3", 4 << 20, 7);
        dragging.chunkDelayMs = 150;
        fake->script("/media/slow.mp3", { dragging });
        fake->setClips({ FakeService::clip("s", "Slow", fake->url("/media/slow.mp3"), {}, "la") });
        auto tab = pane();
        QSignalSpy loaded(tab.get(), &DownloaderTab::workspacesLoaded);
        QSignalSpy finished(tab.get(), &DownloaderTab::runFinished);
        Session::shared().setToken("tok");
        QTRY_COMPARE_WITH_TIMEOUT(fake->count("/api/project/me"), 1, longWait);
        QVERIFY(tab->isLoadingWorkspaces());
        // The run starts while the listing is still pending.
        tab->toggleRun();
        QTRY_COMPARE_WITH_TIMEOUT(fake->count("/media/slow.mp3"), 1, longWait);

        QElapsedTimer timer;
        timer.start();
        // Invoking the aboutToQuit signal directly emits it, running its connected slots as a real
        // quit would, without ending the test's event loop.
        if (quitting)
            QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
        else
            tab->toggleRun(); // Stop
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), longWait);
        // Elapsed time is logged for information only, not asserted.
        qInfo("the download ended %lld ms after the stop", timer.elapsed());
        QCOMPARE(tab->logMessages().last(), L10n::t(Key::downloadStopped));
        QVERIFY(!Session::shared().downloadInProgress());
        QVERIFY(!QFile::exists(save + "/001 - Slow.mp3"));
        if (quitting) {
            QTRY_VERIFY_WITH_TIMEOUT(!tab->isLoadingWorkspaces(), longWait);
            qInfo("the listing ended %lld ms after the quit", timer.elapsed());
            // workspacesLoaded still fires once, for the listing that was cut.
            QCOMPARE(loaded.size(), 1);
            // The fake saw the listing's request closed without an answer.
            QTRY_COMPARE_WITH_TIMEOUT(fake->dropped("/api/project/me"), 1, longWait);
            QCOMPARE(fake->count("/api/project/"), 0);
            QCOMPARE(fake->count("/api/projects"), 0);
            // Nothing starts after the quit: a new session lists nothing, the
            // button starts no run.
            Session::shared().setToken("tok2");
            // After the quit, neither a new token nor the button starts anything, and the listing
            // count stays at one.
            QVERIFY(!tab->isLoadingWorkspaces());
            tab->toggleRun();
            QVERIFY(!tab->isRunning());
            QCOMPARE(fake->count("/api/project/me"), 1);
        } else {
            // The listing was no part of the download's run.
            QVERIFY(tab->isLoadingWorkspaces());
            // After a Stop the listing is still pending and unanswered.
            QVERIFY(loaded.isEmpty());
            QCOMPARE(fake->dropped("/api/project/me"), 0);
        }
        QComboBox* menu = tab->workspacePicker();
        // Four items: no listing arrived, so the menu has its default entries, with manual entry
        // at index 3.
        QCOMPARE(menu->count(), 4);
        menu->setCurrentIndex(3);
        QVERIFY(!tab->manualField()->isHidden());
        // The log still takes lines.
        tab->log("still here", LogLevel::info);
        QTRY_COMPARE_WITH_TIMEOUT(tab->logMessages().last(), QString("still here"), longWait);
    }

    // A run that ends on an exception says so in the log, in the exception's
    // words, as an error; the pane is idle again and the next run works.
    void aRunThatFailsSaysWhy_data()
    {
        QTest::addColumn<bool>("withWords");
        QTest::newRow("a failure with words") << true;
        QTest::newRow("a failure without") << false;
    }

    void aRunThatFailsSaysWhy()
    {
        QFETCH(bool, withWords);
        const QByteArray audio = serve(*fake, "/media/w.mp3", 1000, 5);
        fake->setClips({ FakeService::clip("w", "Whole", fake->url("/media/w.mp3")) });
        auto tab = pane();
        Session::shared().setToken("tok");
        QTRY_VERIFY_WITH_TIMEOUT(!tab->isLoadingWorkspaces(), longWait);
        // The client's first line of the run throws on the run's thread.
        tab->engine().onLog = [withWords](const QString&, LogLevel) {
            // onLog throws on the run's thread at the run's first log line. One row throws a
            // std::runtime_error with words; the other throws an int, which carries none.
            if (withWords)
                throw std::runtime_error("the disk caught fire");
            throw 42;
        };
        QSignalSpy logged(tab.get(), &DownloaderTab::logged);
        runToEnd(*tab);
        const QStringList errors = errorsIn(logged);
        // The failure is logged once, as an error, with "Unknown error." for an exception without
        // words.
        QCOMPARE(errors, QStringList({ L10n::tf(Key::downloadFailed, { withWords ? "the disk caught fire" : "Unknown error." }) }));
        QCOMPARE(tab->logMessages().last(), errors.first());
        QCOMPARE(tab->startButton()->text(), L10n::t(Key::startExport));
        QCOMPARE(tab->stateBadge()->text(), L10n::t(Key::idle));
        // Nothing is written before the failure.
        QVERIFY(!QFile::exists(save + "/001 - Whole.mp3"));

        // With the throwing client removed, the same pane completes a normal run.
        tab->engine().onLog = {};
        runToEnd(*tab);
        QCOMPARE(tab->logMessages().last(), L10n::tf(Key::downloadDone, { "1" }));
        QCOMPARE(readAll(save + "/001 - Whole.mp3"), audio);
    }

    void theWorkspaceFieldShowsItsBox()
    {
        auto tab = pane();
        tab->show();
        QVERIFY(QTest::qWaitForWindowExposed(tab.get()));
        tab->workspacePicker()->setCurrentIndex(tab->workspacePicker()->count() - 1);
        DarkField* field = tab->manualField();
        QTRY_VERIFY(field->isVisible());
        // A tolerance of 12 per channel allows for anti-aliasing and rounding.
        auto near = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12 && std::abs(a.blue() - b.blue()) <= 12;
        };
        // Idle: the dark fill inside, the slate border on the edge.
        field->clearFocus();
        QTRY_VERIFY(!field->isEditing());
        // The grab is in device pixels, so the inside sample point is 4 logical pixels scaled by
        // the device pixel ratio.
        QImage idle = field->grab().toImage();
        const int y = idle.height() / 2;
        const qreal dpr = idle.devicePixelRatio();
        const int inside = int(4 * dpr);
        QVERIFY2(near(idle.pixelColor(inside, y), DarkField::background()), qPrintable(idle.pixelColor(inside, y).name()));
        // The leftmost column is the border.
        QVERIFY2(near(idle.pixelColor(0, y), DarkField::idle()), qPrintable(idle.pixelColor(0, y).name()));
        // Editing: the border takes the accent.
        tab->activateWindow();
        // The window was activated just before so that the field can take focus.
        field->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(field->isEditing());
        QImage editing = field->grab().toImage();
        const QColor edge = editing.pixelColor(0, y);
        // The edge differs from the idle border and has more red than blue.
        QVERIFY2(!near(edge, DarkField::idle()) && edge.red() > edge.blue(), qPrintable(edge.name()));
    }

    void thePaneIsClear()
    {
        auto tab = pane();
        tab->resize(400, 1400); // room below the last card
        tab->show();
        QVERIFY(QTest::qWaitForWindowExposed(tab.get()));
        // Painted over pure magenta without its own background: the backdrop
        // shows between the cards and below them.
        QImage image(tab->size(), QImage::Format_ARGB32_Premultiplied);
        // The image is filled magenta before the pane is painted over it.
        image.fill(QColor(255, 0, 255));
        // DrawChildren without DrawWindowBackground, so the pane's own background is not painted.
        tab->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // Near the bottom and at the left edge the magenta shows through, so nothing is painted
        // there.
        QCOMPARE(image.pixelColor(tab->width() / 2, tab->height() - 20), QColor(255, 0, 255));
        QCOMPARE(image.pixelColor(3, tab->height() / 2), QColor(255, 0, 255));
    }
};

VELORAN_TEST_MAIN(DownloaderTest)
#include "tst_downloader.moc"
