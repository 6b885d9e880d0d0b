// The Automater pane: the checklist by source, its readiness line and fix
// buttons, the dimmed run button that stays live while a run goes, the step
// lights for reported stages, the run's summary line and the folder opened
// at the end, the refusals before a run, Stop, and the two text helpers of
// the video stage.
#include "support/PaneLook.h"
#include "support/RtlLine.h"
#include "support/TestMain.h"
#include "support/PlainText.h"

#include "support/AsNobody.h"
#include "support/FileDialogs.h"
#include "support/LongWav.h"
#include "support/Modals.h"

#include "PipelineFixture.h"

#include "fakes/FakeService.h"
#include "automation/AutomaterTab.h"
#include "automation/PrereqRow.h"
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "service/Engine.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/CardView.h"
#include "ui/ElidedLabel.h"
#include "ui/Labels.h"
#include "ui/LightView.h"
#include "ui/PaneChrome.h"
#include "ui/PopUpButton.h"
#include "ui/SegmentBar.h"
#include "ui/SlimScrollBar.h"
#include "ui/StepsView.h"
#include "ui/TextButton.h"
#include "ui/Theme.h"
#include "platform/Settings.h"

#include <QRegularExpression>
#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QTextBlock>
#include <QTextLayout>

#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <memory>
#include <cstring>
#include <stdexcept>

using L10n::Key;
using Response = FakeService::Response;

namespace {

// Three checklist items shaped as the main window's: signed in and
// something to download only matter when downloading.
struct Checklist {
    bool signedIn = false;
    bool somewhere = true;
    bool something = false;
    int detailAsked = 0;
    QString folderName = "Out";

    QList<Prerequisite> items()
    {
        return {
            Prerequisite { "Signed in to Suno", "Sign in on the left", std::nullopt, [this] { return signedIn; },
                           [this] { return signedIn ? QString("session captured") : QString("no session yet"); }, true },
            Prerequisite { "Somewhere to save", "Choose a folder", 0, [this] { return somewhere; },
                           [this] { ++detailAsked; return folderName; }, false },
            Prerequisite { "Something to download", "Pick assets", 0, [this] { return something; },
                           [] { return QString("nothing ticked"); }, true },
        };
    }
};

// Points the service at `fake` and gives it one clip whose 4 MiB of
// audio come slowly (a chunk every 300 ms).
void serveSlowClip(FakeService& fake)
{
    qputenv("VELORAN_API_BASE", fake.origin().toUtf8());
    qputenv("VELORAN_SERVICE_DOMAIN", "127.0.0.1");
    fake.setClips({ FakeService::clip("a", "Slow One", fake.url("/media/a.mp3")) });
    Response slow = Response::withStatus(200, FakeService::media("/media/a.mp3", 4 << 20, 1));
    slow.chunkDelayMs = 300;
    fake.script("/media/a.mp3", { slow });
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
}

} // namespace

class TestAutomaterTab : public QObject {
    Q_OBJECT

    std::unique_ptr<AutomaterTab> pane;
    Checklist checklist;
    QList<int> wentTo;
    RecordingDesktopHook* desktop = nullptr;
    std::unique_ptr<QTemporaryDir> dir;

    QString logText() const { return pane->logView()->toPlainText(); }
    // An album folder of one track as the source, with mastering and video
    // switched off; its path.
    QString quietAlbumWithoutMasterOrVideo()
    {
        const QString folder = dir->path() + "/Album";
        QDir().mkpath(folder);
        writeFile(folder + "/001 - Quiet Song.wav", QByteArray("RIFF"));
        selectSource(1);
        pane->masterToggle()->setChecked(false);
        pane->videoToggle()->setChecked(false);
        return folder;
    }
    void selectSource(int tag) { pane->sourcePicker()->setSelectedTag(tag); QMetaObject::invokeMethod(pane->sourcePicker(), "activated", Q_ARG(int, tag)); }

private Q_SLOTS:
    void init()
    {
        auto hook = std::make_unique<RecordingDesktopHook>();
        desktop = hook.get();
        DesktopHook::install(std::move(hook));
        dir = std::make_unique<QTemporaryDir>();
        Session::shared().setDestination(QUrl::fromLocalFile(dir->path() + "/Album"));
        Session::shared().setSelection(std::nullopt);
        Session::shared().setDownloadInProgress(false);
        checklist = Checklist();
        wentTo.clear();
        pane = std::make_unique<AutomaterTab>();
        pane->resize(400, 900);
        pane->goToTab = [this](int tab) { wentTo << tab; };
        pane->configProvider = [] {
            return PipelineConfig { {}, { Asset::audio }, Session::shared().destination(), Session::shared().token() };
        };
        pane->setPrerequisites(checklist.items());
    }

    void cleanup()
    {
        pane.reset();
        DesktopHook::install(nullptr);
    }

    void startsAsTheDesignSays()
    {
        QCOMPARE(PipelineRun::stageOrder(), QStringList({ "Read the library", "Download assets", "Rename to your scheme",
                                                   "Write tags", "Master audio", "Render videos" }));
        QVERIFY(pane->renameToggle()->isChecked() && pane->tagToggle()->isChecked() && pane->masterToggle()->isChecked());
        QVERIFY(pane->videoToggle()->isChecked() && pane->videoToggle()->isEnabled());
        QVERIFY(!pane->videoCard()->isHidden());
        QCOMPARE(pane->source(), AutomaterTab::Source::download);
        QCOMPARE(pane->sourceNote()->text(), AutomaterTab::sourceNoteText(AutomaterTab::Source::download));
        QCOMPARE(pane->runButton()->text(), L10n::t(Key::runEverything));
        QCOMPARE(plain(pane->outputLabel()->text()), dir->path() + "/Album");
        Session::shared().setDestination(QUrl::fromLocalFile(dir->path() + "/Elsewhere")); // chosen in another pane
        QCOMPARE(plain(pane->outputLabel()->text()), dir->path() + "/Elsewhere");
        Session::shared().setDestination(QUrl::fromLocalFile(dir->path() + "/Album"));
        QVERIFY(pane->openWhenDone()->isChecked());
        pane->openWhenDone()->setChecked(false);
        QCOMPARE(Settings::boolean(AutomaterTab::opensFolderKey, true), false);
        pane->openWhenDone()->setChecked(true);
    }

    void chooseOutput()
    {
        const QString chosen = QDir(dir->path()).canonicalPath() + "/Chosen";
        QDir().mkpath(chosen);
        QString shownIn;
        Modals::answerNext<QFileDialog>([&](QFileDialog* dialog) {
            shownIn = dialog->directory().absolutePath();
            FileDialogs::answer(dialog, { chosen });
        }, "automaterOutput");
        pane->chooseOutput();
        QCOMPARE(QDir(shownIn).canonicalPath(), QDir(dir->path()).canonicalPath()); // the save folder's nearest existing folder
        QCOMPARE(Session::shared().destination(), QUrl::fromLocalFile(chosen));
        QCOMPARE(plain(pane->outputLabel()->text()), chosen);

        // Cancelled: nothing changes.
        Modals::answerNext<QFileDialog>([](QFileDialog*) {}, "automaterOutput");
        pane->chooseOutput();
        QCOMPARE(Session::shared().destination(), QUrl::fromLocalFile(chosen));
        QCOMPARE(plain(pane->outputLabel()->text()), chosen);
    }

    void rowsPerSource_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<QList<bool>>("shown");
        QTest::addColumn<QString>("readiness");
        QTest::newRow("Suno library") << 0 << QList<bool> { true, true, true } << "2 things to set up first.";
        QTest::newRow("This folder") << 1 << QList<bool> { false, true, false } << "Ready.";
        QTest::newRow("Selected track") << 2 << QList<bool> { false, true, false } << "Ready.";
    }

    void rowsPerSource()
    {
        QFETCH(int, source);
        QFETCH(QList<bool>, shown);
        QFETCH(QString, readiness);
        selectSource(source);
        QCOMPARE(pane->checklistRows().size(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(!pane->checklistRows()[i]->isHidden(), shown[i]);
        QCOMPARE(pane->progressLabel()->text(), readiness);
        QCOMPARE(pane->checklistCard()->isHidden(), readiness == "Ready.");
        QCOMPARE(pane->runButton()->isEnabled(), readiness == "Ready.");
        QCOMPARE(opacityOf(pane->runButton()), readiness == "Ready." ? 1.0 : PaneChrome::dimmed);
        QCOMPARE(pane->sourceNote()->text(), AutomaterTab::sourceNoteText(*PipelineRun::sourceFromRawValue(source)));
    }

    void readinessCounts_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("something");
        QTest::addColumn<QString>("line");
        QTest::newRow("none") << true << true << "Ready.";
        QTest::newRow("one") << true << false << "One thing to set up first.";
        QTest::newRow("two") << false << false << "2 things to set up first.";
    }

    void readinessCounts()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, something);
        QFETCH(QString, line);
        checklist.signedIn = signedIn;
        checklist.something = something;
        pane->refresh();
        QCOMPARE(pane->progressLabel()->text(), line);
    }

    void emptyChecklist()
    {
        pane->setPrerequisites({});
        QVERIFY(pane->checklistRows().isEmpty());
        QVERIFY(pane->checklistCard()->isHidden());
        QVERIFY(pane->runButton()->isEnabled());
        QCOMPARE(pane->progressLabel()->text(), QString("Ready."));
    }

    void fixButtons()
    {
        PrereqRow* signedIn = pane->checklistRows()[0];
        PrereqRow* something = pane->checklistRows()[2];
        QCOMPARE(signedIn->mark()->text(), QString("○"));
        QCOMPARE(signedIn->detail()->text(), QString("no session yet"));
        QVERIFY(signedIn->fixButton()->isHidden()); // no pane to open
        QVERIFY(!something->fixButton()->isHidden());
        QCOMPARE(something->fixButton()->text(), QString("Pick assets"));
        QTest::mouseClick(something->fixButton(), Qt::LeftButton);
        QCOMPARE(wentTo, QList<int>({ 0 }));

        checklist.something = true;
        checklist.folderName = "Elsewhere";
        const int asked = checklist.detailAsked;
        pane->refresh();
        QCOMPARE(something->mark()->text(), QString("●"));
        QVERIFY(something->fixButton()->isHidden());
        QCOMPARE(something->fixButton()->text(), QString());
        QCOMPARE(pane->checklistRows()[1]->detail()->text(), QString("Elsewhere"));
        QVERIFY(checklist.detailAsked > asked); // asked on every update
    }

    void stageShowsOnTheLights()
    {
        pane->stage("Master audio", StageState::running());
        QCOMPARE(pane->stepsView()->lights()[4]->state(), LightView::State::running);
        QCOMPARE(pane->stepsView()->progress(), 4.0 / 6.0);
        QCOMPARE(pane->stepsView()->caption()->text(), QString("Master audio — running…"));
        pane->stage("Render videos", StageState::done("3 videos"));
        QCOMPARE(pane->stepsView()->progress(), 1.0);
        QCOMPARE(pane->stepsView()->caption()->text(), QString("Render videos — 3 videos"));
        QCOMPARE(pane->stepsView()->lights()[4]->state(), LightView::State::done); // an earlier running light is done
        pane->stage("Read the library", StageState::skipped("using files already here"));
        QCOMPARE(pane->stepsView()->lights()[0]->state(), LightView::State::skipped);
        QCOMPARE(pane->stepsView()->progress(), 1.0 / 6.0);
        pane->stage("Polish", StageState::done("x"));
        QCOMPARE(pane->outcomes().value("Polish"), StageState::done("x"));
        QCOMPARE(pane->stepsView()->caption()->text(), QString("Read the library — using files already here"));
    }

    void logColours_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("error") << int(LogLevel::error) << Theme::bad();
        QTest::newRow("success") << int(LogLevel::success) << Theme::ok();
        QTest::newRow("info") << int(LogLevel::info) << Theme::textSecond();
    }

    void logColours()
    {
        QFETCH(int, level);
        QFETCH(QColor, colour);
        pane->log("a line", LogLevel(level));
        QTRY_VERIFY(logText().endsWith(" a line"));
        QTextCursor cursor(pane->logView()->document()->lastBlock());
        cursor.movePosition(QTextCursor::EndOfBlock);
        QCOMPARE(cursor.charFormat().foreground().color(), colour);
        QVERIFY(logText().contains("]"));
    }

    // The log scrolls with the app's slim scroll bar, as the other panes do.
    void logHasTheSlimScrollBar()
    {
        QVERIFY(qobject_cast<SlimScrollBar*>(pane->logView()->verticalScrollBar()));
        QCOMPARE(pane->logView()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    }

    void logWrapsAtSpaces_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("file names") << "Renamed " + L10n::isolated("001 - Neon Dreams-final_mix(2).mp3") + " to "
                + L10n::isolated("001 - Neon-Dreams/remaster.mp3") + " (kept its artwork)";
        QTest::newRow("watermark") << "Watermark on: " + L10n::isolated("my-long-watermark-file_name.wav") + " at -18 dB";
        QTest::newRow("path longer than a line")
            << "Mastering 3 of 12 — /home/someone/Music/Suno/2024-05-01/Neon-Dreams-remaster-final.wav done";
    }

    // At any width a log line breaks only after a space, unless a run without
    // spaces is wider than a whole line: then it breaks anywhere, and each
    // piece fits. The log reads back the line as it was written.
    void logWrapsAtSpaces()
    {
        QFETCH(QString, line);
        RunLogView view;
        view.appendLine(line, LogLevel::info);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.toPlainText(), line);
        view.selectAll();
        view.copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), line);
        const QFontMetricsF metrics(view.font());
        // A run's width as drawn, without the marks that draw nothing.
        const auto runWidth = [&metrics](QString run) {
            static const QRegularExpression invisible(QStringLiteral("[\\x{200E}\\x{2060}\\x{2066}-\\x{2069}]"));
            return metrics.horizontalAdvance(run.remove(invisible));
        };
        int wrapped = 0;
        for (int width = 200; width <= 480; width += 3) {
            view.resize(width, 160);
            const QTextBlock block = view.document()->lastBlock();
            view.document()->documentLayout()->blockBoundingRect(block); // lays the block out
            const QTextLayout* layout = block.layout();
            const QString text = block.text();
            QVERIFY(layout && layout->lineCount() > 0);
            if (layout->lineCount() > 1)
                ++wrapped;
            for (int i = 0; i < layout->lineCount(); ++i) {
                const QTextLine shown = layout->lineAt(i);
                QVERIFY2(shown.naturalTextWidth() <= shown.width() + 0.5,
                         qPrintable(QString("width %1, line %2 overflows").arg(width).arg(i)));
                const int end = shown.textStart() + shown.textLength();
                if (i == layout->lineCount() - 1 || text.at(end - 1).isSpace())
                    continue;
                // A break inside a run: only where the run cannot fit on a line.
                int from = end, to = end;
                while (from > 0 && !text.at(from - 1).isSpace())
                    --from;
                while (to < text.size() && !text.at(to).isSpace())
                    ++to;
                const QString run = text.mid(from, to - from);
                QVERIFY2(runWidth(run) > shown.width(),
                         qPrintable(QString("width %1 breaks \"%2\" after \"%3\"")
                                        .arg(width).arg(run, text.mid(from, end - from))));
            }
        }
        QVERIFY(wrapped > 20);
    }

    void refusalsBeforeARun()
    {
        // No configuration: nothing happens, nothing is said.
        auto provider = pane->configProvider;
        pane->configProvider = nullptr;
        pane->toggleRun();
        QCoreApplication::processEvents();
        QVERIFY(!pane->isRunning());
        QCOMPARE(logText(), QString());
        pane->configProvider = provider;

        // An unmet item (reached from the menu command while the button is dimmed).
        pane->performPrimaryAction();
        QTRY_VERIFY(logText().endsWith(L10n::t(Key::runNotReady)));
        QVERIFY(!pane->isRunning());

        checklist.signedIn = checklist.something = true;
        Session::shared().setDownloadInProgress(true);
        pane->toggleRun();
        QTRY_VERIFY(logText().endsWith(L10n::t(Key::runDownloaderBusy)));
        QVERIFY(!pane->isRunning());
        QVERIFY(!Session::shared().automationInProgress());
        Session::shared().setDownloadInProgress(false);
    }

    void notReadyShowsWhatIsMissing_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("somewhere");
        QTest::addColumn<bool>("something");
        QTest::newRow("not signed in") << false << true << true;
        QTest::newRow("nowhere to save") << true << false << true;
        QTest::newRow("nothing to download") << true << true << false;
        QTest::newRow("two missing") << false << true << false;
    }

    // "Do It" while something is missing, with the log out of view: the
    // missing items come into view, marked in the failure colour; the items
    // that are met are not; the next check takes the marks away.
    void notReadyShowsWhatIsMissing()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, somewhere);
        QFETCH(bool, something);
        checklist.signedIn = signedIn;
        checklist.somewhere = somewhere;
        checklist.something = something;
        pane->resize(400, 300);
        pane->show();
        QVERIFY(QTest::qWaitForWindowExposed(pane.get()));
        pane->refresh();
        QScrollArea* scroll = pane->scrollArea();
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        const QList<bool> met = { signedIn, somewhere, something };
        auto inView = [&](QWidget* w) {
            const QRect r(w->mapTo(scroll->viewport(), QPoint()), w->size());
            return scroll->viewport()->rect().contains(r);
        };
        auto marked = [](PrereqRow* row) { return row->title()->palette().color(QPalette::WindowText) == Theme::bad(); };
        QVERIFY(!inView(pane->checklistRows().at(met.indexOf(false))));

        pane->performPrimaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(logText().endsWith(L10n::t(Key::runNotReady)), 30000);
        for (int i = 0; i < 3; ++i) {
            PrereqRow* row = pane->checklistRows().at(i);
            QCOMPARE(marked(row), !met.at(i));
            QCOMPARE(row->mark()->palette().color(QPalette::WindowText) == Theme::bad(), !met.at(i));
            if (!met.at(i))
                QVERIFY2(inView(row), qPrintable(row->title()->text() + " is out of view"));
        }
        pane->refresh();
        for (PrereqRow* row : pane->checklistRows())
            QVERIFY(!marked(row));
    }

    void nothingSelected()
    {
        selectSource(2);
        QSignalSpy done(pane.get(), &AutomaterTab::finished);
        pane->toggleRun();
        QVERIFY(pane->isRunning());
        QVERIFY(Session::shared().automationInProgress());
        QCOMPARE(pane->runButton()->text(), L10n::t(Key::stop));
        QVERIFY(pane->runButton()->isDanger());
        QVERIFY(done.wait(60000));
        QVERIFY(!pane->isRunning());
        QVERIFY(!Session::shared().automationInProgress());
        QCOMPARE(pane->runButton()->text(), L10n::t(Key::runEverything));
        QVERIFY(!pane->runButton()->isDanger());
        QCOMPARE(pane->progressLabel()->text(), QString("0 done, 1 switched off, 1 failed, 4 not reached"));
        // Nobody stopped it: it failed, and the line says why.
        QTRY_VERIFY(logText().endsWith("Failed — 0 done, 1 switched off, 1 failed, 4 not reached. "
                                       "Download assets: no track is selected in Files"));
        QCOMPARE(pane->outcomes().value("Download assets"), StageState::failed("no track is selected in Files"));
        QVERIFY(desktop->opened.isEmpty()); // nothing done: nothing opened
    }

    void selectedTrackFromFiles()
    {
        const QString folder = dir->path() + "/Album";
        QDir().mkpath(folder);
        writeFile(folder + "/001 - One.wav", QByteArray("RIFF"));
        writeFile(folder + "/002 - Two.wav", QByteArray("RIFF"));
        Session::shared().setSelection(TrackRef { "002 - Two", QUrl::fromLocalFile(folder + "/002 - Two.wav"), {}, {} });
        selectSource(2);
        pane->masterToggle()->setChecked(false);
        QSignalSpy done(pane.get(), &AutomaterTab::finished);
        pane->toggleRun();
        QVERIFY(done.wait(60000));
        QCOMPARE(pane->outcomes().value("Download assets"), StageState::skipped("1 already here"));
        QCOMPARE(pane->outcomes().value("Rename to your scheme"), StageState::done("1 file(s) renamed"));
        QVERIFY(QFile::exists(folder + "/Two.wav"));
        QVERIFY(QFile::exists(folder + "/001 - One.wav"));
        Session::shared().setSelection(std::nullopt);
    }

    void folderRunOpensTheFolder()
    {
        const QString folder = quietAlbumWithoutMasterOrVideo();
        // An unmet item that does not count for this source leaves the line and button alone.
        checklist.signedIn = false;
        pane->refresh();
        QCOMPARE(pane->progressLabel()->text(), QString("Ready."));
        QSignalSpy done(pane.get(), &AutomaterTab::finished);
        pane->toggleRun();
        QVERIFY(done.wait(60000));
        QCOMPARE(pane->progressLabel()->text(), QString("2 done, 4 switched off"));
        QTRY_VERIFY(logText().endsWith("Finished — 2 done, 4 switched off."));
        QCOMPARE(pane->outcomes().value("Write tags"), StageState::done("0 file(s)"));
        QCOMPARE(pane->renamedStems().value("001 - Quiet Song"), QString("Quiet Song"));
        QVERIFY(QFile::exists(folder + "/Quiet Song.wav"));
        QCOMPARE(desktop->opened, QList<QUrl>({ QUrl::fromLocalFile(folder) }));
        QCOMPARE(pane->stepsView()->progress(), 1.0);
    }

    // However the run is started (the button, the keyboard command), its card
    // comes into view in a short window scrolled to the top; the bar moves
    // within a stage as its work goes on.
    void runCardComesIntoView()
    {
        const QString folder = quietAlbumWithoutMasterOrVideo();
        pane->resize(700, 420);
        pane->show();
        QVERIFY(QTest::qWaitForWindowExposed(pane.get()));
        QScrollArea* scroll = pane->scrollArea();
        QVERIFY(scroll);
        scroll->verticalScrollBar()->setValue(0);
        auto inView = [&] {
            const QRect card(pane->runCard()->mapTo(scroll->viewport(), QPoint()), pane->runCard()->size());
            return scroll->viewport()->rect().contains(QRect(card.topLeft(), QSize(card.width(), std::min(card.height(), scroll->viewport()->height()))));
        };
        QVERIFY(!inView()); // below the fold at first
        QSignalSpy done(pane.get(), &AutomaterTab::finished);
        pane->performPrimaryAction();
        QVERIFY(inView());
        // Halfway through the last stage the bar stands between five and six sixths.
        pane->stageFraction("Render videos", 0.5);
        QCOMPARE(pane->stepsView()->progress(), 5.5 / 6.0);
        QVERIFY(done.wait(60000));
    }

    void buttonStaysLiveWhileRunning()
    {
        // A run over a library that answers slowly; one item becomes unmet meanwhile.
        FakeService fake;
        serveSlowClip(fake);
        checklist.signedIn = checklist.something = true;
        Session::shared().setToken("tok");
        pane->refresh();
        QSignalSpy done(pane.get(), &AutomaterTab::finished);
        pane->toggleRun();
        QTRY_VERIFY_WITH_TIMEOUT(fake.count("/media/a.mp3") > 0, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(pane->progressLabel()->text() == "1 of 1 — Slow One", 60000);
        checklist.something = false;
        pane->refresh();
        QVERIFY(pane->runButton()->isEnabled());
        QCOMPARE(opacityOf(pane->runButton()), 1.0);
        QCOMPARE(pane->progressLabel()->text(), QString("1 of 1 — Slow One")); // left to the run

        // Stop twice: two lines, one run, one summary.
        pane->toggleRun();
        pane->toggleRun();
        QVERIFY(done.wait(60000));
        QCOMPARE(done.size(), 1);
        QTRY_VERIFY(logText().contains("Stopped — "));
        QCOMPARE(logText().count(L10n::t(Key::stopping)), 2);
        QCOMPARE(logText().count("Stopped — "), 1);
        QCOMPARE(pane->outcomes().value("Download assets"), StageState::failed("stopped after 0 of 1"));
        QCOMPARE(pane->progressLabel()->text(), QString("1 done, 1 failed, 4 not reached")); // the summary, not the readiness
        QVERIFY(!QFile::exists(dir->path() + "/Album/001 - Slow One.mp3"));
        Session::shared().setToken(QString());
    }

    // A double-clicked Stop: the run ends, and the second click (landing
    // right after it ended) starts nothing; a stopped run opens no folder.
    void aStoppedRunStartsNoNewOne()
    {
        FakeService fake;
        serveSlowClip(fake);
        checklist.signedIn = checklist.something = true;
        Session::shared().setToken("tok");
        pane->openWhenDone()->setChecked(true);
        pane->refresh();
        QSignalSpy done(pane.get(), &AutomaterTab::finished);
        pane->toggleRun();
        QTRY_VERIFY_WITH_TIMEOUT(fake.count("/media/a.mp3") > 0, 60000);

        // The second click of the pair arrives the moment the run has ended.
        bool startedAgain = false;
        connect(pane.get(), &AutomaterTab::finished, this, [&] {
            pane->toggleRun();
            startedAgain = pane->isRunning();
        }, Qt::SingleShotConnection);
        pane->toggleRun();
        QVERIFY(pane->isStopping());
        QCOMPARE(pane->runButton()->text(), L10n::t(Key::stopping));
        QVERIFY(!pane->runButton()->isEnabled()); // it cannot start anything while the run ends
        QVERIFY(done.wait(60000));
        QVERIFY(!startedAgain);
        QVERIFY(!pane->isRunning());
        QCOMPARE(fake.feedListings(), 1);
        QVERIFY(!pane->runButton()->isEnabled());
        QTRY_VERIFY(logText().contains("Stopped — "));
        QVERIFY(desktop->opened.isEmpty()); // stopped: the folder stays closed

        // A moment later the button starts runs again.
        QTRY_VERIFY_WITH_TIMEOUT(pane->runButton()->isEnabled(), 30000);
        QCOMPARE(pane->runButton()->text(), L10n::t(Key::runEverything));
        pane->toggleRun();
        QVERIFY(pane->isRunning());
        pane->toggleRun();
        QVERIFY(done.wait(60000));
        Session::shared().setToken(QString());
    }

    // The checklist is checked again after Choose… and after a refused run,
    // so "see the list above" has a list above.
    void checklistChecksAgain_data()
    {
        QTest::addColumn<bool>("byChoosing");
        QTest::newRow("after Choose…") << true;
        QTest::newRow("after a refused run") << false;
    }

    void checklistChecksAgain()
    {
        QFETCH(bool, byChoosing);
        checklist.signedIn = checklist.something = true;
        pane->refresh();
        QCOMPARE(pane->progressLabel()->text(), QString("Ready."));
        QVERIFY(pane->checklistCard()->isHidden());
        QVERIFY(pane->runButton()->isEnabled());

        if (byChoosing) {
            const QString chosen = QDir(dir->path()).canonicalPath() + "/Locked";
            QDir().mkpath(chosen);
            Modals::answerNext<QFileDialog>([&](QFileDialog* dialog) {
                checklist.somewhere = false; // a folder no run can write to
                FileDialogs::answer(dialog, { chosen });
            }, "automaterOutput");
            pane->chooseOutput();
            QCOMPARE(Session::shared().destination(), QUrl::fromLocalFile(chosen));
        } else {
            checklist.somewhere = false; // lost meanwhile, nothing refreshed the pane
            pane->toggleRun();
            QVERIFY(!pane->isRunning());
            QTRY_VERIFY(logText().endsWith(L10n::t(Key::runNotReady)));
        }
        QVERIFY(!pane->checklistCard()->isHidden());
        QCOMPARE(pane->checklistRows()[1]->mark()->text(), QString("○"));
        QVERIFY(!pane->checklistRows()[1]->fixButton()->isHidden());
        QCOMPARE(pane->progressLabel()->text(), QString("One thing to set up first."));
        QVERIFY(!pane->runButton()->isEnabled());
    }

    // However a run ends, the quit question stops hearing of it: the
    // session's flag goes down with the run, also for a run whose job threw
    // (here a provider of another pane), which ends as failed and says why.
    void theSessionHearsTheRunEnd_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("line");
        QTest::newRow("finished") << "finished" << "Finished — 2 done, 4 switched off.";
        QTest::newRow("stopped") << "stopped" << "Stopped — 1 done, 2 switched off, 3 not reached.";
        QTest::newRow("broke") << "broke"
                               << "Failed — 0 done, 2 switched off, 4 not reached. The run ended on an unexpected error: the namer is gone";
    }

    void theSessionHearsTheRunEnd()
    {
        QFETCH(QString, end);
        QFETCH(QString, line);
        quietAlbumWithoutMasterOrVideo();
        if (end == "stopped")
            pane->namingProvider = [this]() -> std::optional<QString> {
                pane->toggleRun(); // Stop while the rename stage asks for its pattern
                return std::nullopt;
            };
        if (end == "broke")
            pane->namingProvider = []() -> std::optional<QString> { throw std::runtime_error("the namer is gone"); };
        QSignalSpy done(pane.get(), &AutomaterTab::finished);
        pane->toggleRun();
        QCOMPARE(pane->runState(), AutomaterTab::RunState::running);
        QVERIFY(Session::shared().automationInProgress());
        QVERIFY(done.wait(60000));
        QCOMPARE(pane->runState(), AutomaterTab::RunState::idle);
        QVERIFY(!Session::shared().automationInProgress());
        QCOMPARE(pane->runButton()->text(), L10n::t(Key::runEverything));
        QVERIFY(!pane->runButton()->isDanger());
        QTRY_VERIFY2(logText().endsWith(line), qPrintable(logText()));
    }

    // The summary stays on the progress line after the run: not replaced by
    // the readiness text when the double-click guard of a stopped run runs
    // out, when the pane is shown again, or when the session changes.
    void theSummaryStays_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("summary");
        QTest::newRow("finished") << "finished" << "2 done, 4 switched off";
        QTest::newRow("stopped") << "stopped" << "1 done, 2 switched off, 3 not reached";
        QTest::newRow("broke") << "broke" << "0 done, 2 switched off, 4 not reached";
    }

    void theSummaryStays()
    {
        QFETCH(QString, end);
        QFETCH(QString, summary);
        quietAlbumWithoutMasterOrVideo();
        if (end == "stopped")
            pane->namingProvider = [this]() -> std::optional<QString> {
                pane->toggleRun();
                return std::nullopt;
            };
        if (end == "broke")
            pane->namingProvider = []() -> std::optional<QString> { throw std::runtime_error("the namer is gone"); };
        QSignalSpy done(pane.get(), &AutomaterTab::finished);
        pane->toggleRun();
        QVERIFY(done.wait(60000));
        QCOMPARE(pane->progressLabel()->text(), summary);
        // The button comes back once the guard against a double-clicked
        // Stop has run out; the line does not change with it.
        QTRY_VERIFY_WITH_TIMEOUT(pane->runButton()->isEnabled(), 30000);
        QCOMPARE(pane->progressLabel()->text(), summary);
        pane->refresh();
        Session::shared().setToken("another");
        Session::shared().setToken(QString());
        QCOMPARE(pane->progressLabel()->text(), summary);
        // The next run takes the line over.
        pane->namingProvider = nullptr;
        pane->toggleRun();
        QVERIFY(pane->progressLabel()->text() != summary);
        QVERIFY(done.wait(60000));
        QCOMPARE(pane->progressLabel()->text(), QString("2 done, 4 switched off"));
    }

    // One good MP3 and two broken ones: the stages keep their own counts,
    // the step line keeps the failed tracks in sight while later stages run,
    // each light's tool tip keeps its stage's count, and the run's last line
    // and the progress line say how many tracks failed.
    void failedTracksShow()
    {
        const QString folder = dir->path() + "/Album";
        QDir().mkpath(folder);
        const QByteArray mp3 = PipelineFixture::makeMP3(dir->path(), 1);
        QVERIFY(!mp3.isEmpty());
        writeFile(folder + "/Good.mp3", mp3);
        writeFile(folder + "/Broken A.mp3", QByteArray(4000, 'x'));
        writeFile(folder + "/Broken B.mp3", QByteArray(4000, 'y'));
        selectSource(1);
        pane->videoToggle()->setChecked(false);
        // The master stage asks for its settings once it shows as running,
        // after everything the tag stage reported: the step line then.
        QString atMaster;
        pane->masteringProvider = [&]() -> std::optional<MasteringTab::Choice> {
            atMaster = pane->stepsView()->caption()->text();
            return std::nullopt;
        };
        QSignalSpy done(pane.get(), &AutomaterTab::finished);
        pane->toggleRun();
        QVERIFY(done.wait(120000));
        const QString tracks = L10n::tf(Key::tracksFailedMany, { "2" });
        QCOMPARE(pane->outcomes().value("Write tags"), StageState::done("1 tagged, 2 failed"));
        QCOMPARE(pane->outcomes().value("Master audio"), StageState::done("1 mastered, 2 failed"));
        QCOMPARE(pane->progressLabel()->text(), "3 done, 3 switched off; " + tracks);
        QTRY_VERIFY2(logText().endsWith("Finished — 3 done, 3 switched off; " + tracks + "."), qPrintable(logText()));
        {
            // Tracks failed: the end is never told in the colour of a success.
            QTextCursor cursor(pane->logView()->document()->lastBlock());
            cursor.movePosition(QTextCursor::EndOfBlock);
            QCOMPARE(cursor.charFormat().foreground().color(), Theme::bad());
        }
        QVERIFY(logText().contains("Write tags — 1 tagged, 2 failed"));
        QCOMPARE(pane->stepsView()->lights()[3]->toolTip(), QString("Write tags — 1 tagged, 2 failed"));
        QCOMPARE(pane->stepsView()->lights()[4]->toolTip(), QString("Master audio — 1 mastered, 2 failed"));
        QCOMPARE(pane->stepsView()->caption()->text(), "Render videos — turned off · " + tracks);
        // The master stage began with the tag stage's failures in sight.
        QCOMPARE(atMaster, "Master audio — running… · " + tracks);
        for (LightView* light : pane->stepsView()->lights())
            QVERIFY(light->state() != LightView::State::failed);
        // A new run starts with clean notes.
        pane->renameToggle()->setChecked(false);
        pane->tagToggle()->setChecked(false);
        pane->masterToggle()->setChecked(false);
        pane->toggleRun();
        QCOMPARE(pane->stepsView()->lights()[3]->toolTip(), QString("Write tags"));
        QVERIFY(done.wait(60000));
        QCOMPARE(pane->progressLabel()->text(), QString("0 done, 6 switched off"));
    }

    // The disk or the folder refuses the masters: the run failed, says so
    // and opens nothing, even with a master written before the disk filled.
    void aRefusingDiskOpensNothing_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("read-only Mastered") << int(PipelineFixture::RefusingFolder::readOnlyFolder);
        QTest::newRow("the disk fills after one") << int(PipelineFixture::RefusingFolder::fullDisk);
    }

    void aRefusingDiskOpensNothing()
    {
        QFETCH(int, kind);
        const QString folder = dir->path() + "/Album";
        QVERIFY(::chmod(QFile::encodeName(dir->path()).constData(), 0755) == 0);
        QVERIFY(QDir().mkpath(folder));
        PipelineFixture::RefusingFolder refusing(PipelineFixture::RefusingFolder::Kind(kind), folder + "/Mastered");
        if (!refusing.usable())
            QSKIP("mounting a small file system needs root");
        // A drum pattern of 3 s at 44.1 kHz, then 2 s at 96 kHz, in stereo:
        // the first master fits the small disk, the second no longer does.
        QVERIFY(LongWav::write(folder + "/One.wav", 0.05, 44100, 2));
        QVERIFY(LongWav::write(folder + "/Two.wav", 2.0 / 60.0, 96000, 2));
        QVERIFY(refusing.refuse(false));
        selectSource(1);
        pane->renameToggle()->setChecked(false);
        pane->videoToggle()->setChecked(false);
        pane->openWhenDone()->setChecked(true);
        QSignalSpy done(pane.get(), &AutomaterTab::finished);
        {
            AsNobody nobody; // only the folder's own rights refuse the writes
            pane->toggleRun();
            QVERIFY(done.wait(90000));
        }
        QCOMPARE(pane->outcomes().value("Master audio").kind(), StageState::Kind::failed);
        // With a full disk the second track's master was refused: that track failed.
        const QString tracks = kind == int(PipelineFixture::RefusingFolder::fullDisk) ? "; " + L10n::t(Key::tracksFailedOne) : QString();
        QTRY_VERIFY2(logText().contains("Failed — 1 done, 3 switched off, 1 failed, 1 not reached" + tracks + ". Master audio: "), qPrintable(logText()));
        QVERIFY(logText().trimmed().endsWith(QString::fromLocal8Bit(std::strerror(refusing.error())) + ".")
                || logText().trimmed().endsWith(QString::fromLocal8Bit(std::strerror(refusing.error()))));
        QVERIFY(desktop->opened.isEmpty());
        QVERIFY(!Session::shared().automationInProgress());
    }

    void destroyedWhileRunning()
    {
        FakeService fake;
        serveSlowClip(fake);
        checklist.signedIn = checklist.something = true;
        pane->refresh();
        pane->toggleRun();
        QTRY_VERIFY_WITH_TIMEOUT(fake.count("/media/a.mp3") > 0, 60000);
        pane.reset(); // stops the run and waits for it
        QVERIFY(!Session::shared().automationInProgress());
    }

    void humanTime_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("45") << 45.0 << "45s";
        QTest::newRow("59.5") << 59.5 << "1m";
        QTest::newRow("125") << 125.0 << "2m";
        QTest::newRow("3599") << 3599.0 << "59m";
        QTest::newRow("3600") << 3600.0 << "1h 0m";
        QTest::newRow("3725") << 3725.0 << "1h 2m";
        QTest::newRow("7200") << 7200.0 << "2h 0m";
        QTest::newRow("nan") << qQNaN() << "0s";
    }

    void humanTime()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(PipelineRun::humanTime(seconds), text);
    }

    void subtitle_data()
    {
        QTest::addColumn<QString>("tags");
        QTest::addColumn<QString>("text");
        QTest::newRow("two spaces") << "  " << "Veloran";
        QTest::newRow("empty pieces") << "synthwave,,retro , 80s, dark" << "synthwave · retro · 80s";
        QTest::newRow("blank piece") << "a, ,b" << "a ·  · b";
        QTest::newRow("tab and line break") << "\n\tfolk ,\tpop\n" << "folk · pop";
        QTest::newRow("one") << "jazz" << "jazz";
    }

    void subtitle()
    {
        QFETCH(QString, tags);
        QFETCH(QString, text);
        SavedTrack track;
        track.clip.tags = tags;
        QCOMPARE(PipelineRun::subtitle(track.clip.tags), text);
    }

    void summaries_data()
    {
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<QString>("why");
        QTest::addColumn<QString>("line");
        QTest::newRow("all done") << QStringList { "d", "d", "d", "d", "d", "d" } << false << QString() << "Finished — 6 done.";
        QTest::newRow("two off") << QStringList { "d", "d", "d", "d", "s", "s" } << false << QString() << "Finished — 4 done, 2 switched off.";
        QTest::newRow("all done, Stop too late") << QStringList { "d", "d", "d", "d", "d", "d" } << true << QString() << "Finished — 6 done.";
        QTest::newRow("stopped") << QStringList { "d", "d", "d", "d", "s", "f" } << true << QString() << "Stopped — 4 done, 1 switched off, 1 failed.";
        QTest::newRow("failed") << QStringList { "d", "d", "d", "d", "s", "f" } << false << "Render videos: no space"
                                << "Failed — 4 done, 1 switched off, 1 failed. Render videos: no space";
        QTest::newRow("refused") << QStringList { "f" } << false << "Read the library: HTTP 401"
                                 << "Failed — 0 done, 1 failed, 5 not reached. Read the library: HTTP 401";
        QTest::newRow("stopped while reading") << QStringList { "f" } << true << QString() << "Stopped — 0 done, 1 failed, 5 not reached.";
        QTest::newRow("running counts nowhere") << QStringList { "d", "r", "w" } << true << QString() << "Stopped — 1 done, 5 not reached.";
    }

    void summaries()
    {
        QFETCH(QStringList, states);
        QFETCH(bool, stopped);
        QFETCH(QString, why);
        QFETCH(QString, line);
        QHash<QString, StageState> outcomes;
        for (int i = 0; i < states.size(); ++i) {
            const QString& s = states[i];
            outcomes.insert(PipelineRun::stageOrder()[i], s == "d" ? StageState::done("n") : s == "s" ? StageState::skipped("n")
                                                          : s == "f" ? StageState::failed("n") : s == "r" ? StageState::running()
                                                                                                        : StageState::waiting());
        }
        PipelineRun::Tally tally = AutomaterTab::tally(outcomes);
        tally.stopped = stopped;
        tally.why = why;
        // Fixed English texts, whatever the interface language.
        for (const char* code : { "en", "de", "ar" }) {
            L10n::setCode(code);
            const QString shown = tally.line();
            Settings::remove("appLanguage");
            QCOMPARE(shown, line);
        }
    }

    // In Arabic the save folder reads left to right: "007 - Set" never
    // comes out as "Set - 007".
    void outputFolderReadsLeftToRightInArabic()
    {
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
        Session::shared().setDestination(QUrl::fromLocalFile(dir->path() + "/007 - Set"));
        const QString shown = pane->outputLabel()->text();
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        const RtlLine line(shown);
        const int a = int(shown.indexOf("007")), b = int(shown.indexOf("Set", a + 1));
        QVERIFY2(a >= 0 && b > a, qPrintable(shown));
        QVERIFY2(line.x(a) < line.x(b), qPrintable("007 is drawn right of Set in " + shown));
        // And it stands in a left-to-right isolate of its own, so the text
        // around it cannot reorder it either.
        QVERIFY2(shown.left(a).count(QChar(0x2066)) > shown.left(a).count(QChar(0x2069)), qPrintable(shown));
    }

    // "Check every" reads number then unit in Arabic: each interval is a
    // left-to-right run of its own, "15 minutes" never "minutes 15".
    void intervalsReadNumberThenUnitInArabic()
    {
        PopUpButton* intervals = pane->watchInterval();
        QCOMPARE(intervals->count(), 4);
        for (int i = 0; i < intervals->count(); ++i) {
            const QString shown = intervals->itemText(i);
            const RtlLine line(shown);
            const int number = int(shown.indexOf(QRegularExpression("\\d")));
            const int unit = int(shown.indexOf(QRegularExpression("[a-z]")));
            QVERIFY2(number >= 0 && unit > number, qPrintable(shown));
            QVERIFY2(line.x(number) < line.x(unit), qPrintable("the unit is drawn left of the number in " + shown));
        }
    }
};

VELORAN_TEST_MAIN(TestAutomaterTab)
#include "tst_automatertab.moc"
