// The namer pane on small fixture folders: the count line and the buttons,
// the pattern picker, typed names through the table's own editor, the copied
// list, invented titles answered late and out of order through a scripted
// name source, a failed request, the refusal while a run is in progress, a
// rename carried out on disk and one that throws.
#include "support/InLanguage.h"
#include "support/RtlLine.h"
#include "support/TestMain.h"
#include "support/CompactLayout.h"
#include "support/PlainText.h"

#include "files/NamerTab.h"
#include "platform/L10n.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/Alerts.h"
#include "ui/Labels.h"
#include "ui/PaneChrome.h"
#include "ui/PopUpButton.h"
#include "ui/SegmentBar.h"
#include "ui/TextButton.h"
#include "ui/Theme.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLayout>
#include <QLineEdit>
#include <QHeaderView>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <atomic>
#include <optional>
#include <stdexcept>

using Rename = TrackNamer::Rename;

namespace {

// Creates the parent folders first, so a path into a subfolder still works, then writes the bytes.
// It returns true only if the file opened and every byte was written; a short write gives false.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Lists file names only, without folders or dot entries, sorted by name. The tests compare whole
// lists in that order, so "1 - Alpha lyrics.txt" comes before "1 - Alpha.mp3" because a space
// sorts before a dot.
QStringList listing(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

// Picks either the new stem (to) or the current stem (from) of each planned rename, keeping plan
// order, so a whole plan can be compared with one list.
QStringList stems(const QList<Rename>& plan, bool to)
{
    QStringList out;
    for (const Rename& r : plan)
        out << (to ? r.to : r.from);
    return out;
}

// Reads the active WindowText colour, which is what the count line's palette sets. The tests
// compare it with Theme colours to tell a normal count from an error.
QColor textColour(const QWidget* w) { return w->palette().color(QPalette::Active, QPalette::WindowText); }

// One request for invented titles, held until the test answers it.
struct Request {
    // The number of titles asked for. It equals the number of tracks in the folder when the
    // request was made.
    int count = 0;
    QString genre;
    QString pattern;
    // The pane's callback, kept so the test can answer later and in any order. Calling it with
    // titles and no failure, or with no titles and a failure, settles the request.
    NamerBridge::Done done;
};

// What happens between the first and the second request in onlyTheLatestAnswer: a click for new
// names, a genre change, or a switch to another folder.
enum class Between { regenerate, genre, folder };
// Which failure the scripted source reports in failedRequest.
enum class Failing { notLoaded, missingGenerator, badResult };

} // namespace

// QTest::addColumn and QFETCH need both enums registered as meta types to carry them through the
// data rows.
Q_DECLARE_METATYPE(Between)
Q_DECLARE_METATYPE(Failing)

class TestNamerTab : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Counts the save folders made so far, so each call to fresh gets a new folder (d1, d2, …)
    // under m_dir and no two tests share files.
    int m_counter = 0;
    // Requests made through the scripted source, in the order asked. Index 0 is the first, and
    // init empties the list before each test.
    QList<Request> m_requests;
    // Every alert the hook caught since init, in order, so a test can count them and read their
    // text.
    QList<Alert> m_alerts;

    // A fresh save folder holding `files` (a name ending in " lyrics.txt"
    // holds `sidecar`, anything else a few bytes).
    QString fresh(const QStringList& files, const QByteArray& sidecar = "Title: Sun Rise\nTags: x\n\nla")
    {
        // The counter is bumped before use, so the first folder is d1.
        const QString path = m_dir.filePath(QString("d%1").arg(++m_counter));
        // Made even when `files` is empty, so the "empty folder" rows still have a folder to point
        // at.
        QDir().mkpath(path);
        // The default sidecar holds the title "Sun Rise". This is why tests with a " lyrics.txt"
        // file expect "Sun Rise" as the planned name.
        for (const QString& f : files)
            writeFile(path + "/" + f, f.endsWith(" lyrics.txt") ? sidecar : QByteArray("data"));
        // Pointing the session at the new folder is what the pane follows. Calling fresh in the
        // middle of a test is therefore a folder change, as in onlyTheLatestAnswer.
        Session::shared().setDestination(QUrl::fromLocalFile(path));
        return path;
    }

    // Every request goes to m_requests and waits there for the test.
    void script(NamerTab& pane)
    {
        // Replaces the pane's name source, so nothing answers on its own. The callback is moved
        // into the stored request, and the test decides when and whether to call it.
        pane.setNameSource([this](int count, const QString& genre, const QString& pattern, NamerBridge::Done done) {
            m_requests << Request { count, genre, pattern, std::move(done) };
        });
    }

    // Clicks the segment of the source switch a user would.
    static void clickSource(NamerTab& pane, NamerTab::Source source)
    {
        // The click point comes from the bar's current size, so the pane must already be resized
        // and shown.
        SegmentBar* bar = pane.sourceSwitch();
        const int w = bar->width() / 2;
        // Clicks the middle of the left half for own titles and the middle of the right half for
        // any other source. For a bar 200 wide, w is 100, so the clicks land at x 50 or 150.
        QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(source == NamerTab::ownTitles ? w / 2 : w + w / 2, bar->height() / 2));
    }

    // Sets the index, then emits activated itself, as a user's pick would, so the pane's handler
    // runs. An index of -1 is passed on unchanged.
    static void choose(PopUpButton* picker, int index)
    {
        picker->setCurrentIndex(index);
        Q_EMIT picker->activated(index);
    }

    // Types `text` into row `row`'s new name through the table's editor and
    // confirms it with Return.
    static void type(NamerTab& pane, int row, const QString& text)
    {
        // Only column 1, the new name, is editable, so the editor is always opened there.
        QTableView* t = pane.table();
        const QModelIndex cell = t->model()->index(row, 1);
        t->edit(cell);
        // While an editor is open, indexWidget returns it. If the delegate made something other
        // than a line edit, the check fails and the helper returns early.
        auto* field = qobject_cast<QLineEdit*>(t->indexWidget(cell));
        QVERIFY(field);
        // Selecting all first makes setText replace the planned name, so the field holds exactly
        // `text`, even an empty one.
        field->selectAll();
        field->setText(text);
        QTest::keyClick(field, Qt::Key_Return);
        // The delegate commits and closes the editor after the key press;
        // the model hands the edit to the pane once the editor has closed.
        QTRY_VERIFY_WITH_TIMEOUT(!t->indexWidget(cell), 20000);
        // Delivers any queued call posted to the model. By the time type returns, the edit has
        // reached the pane and the plan can be checked without waiting.
        QCoreApplication::sendPostedEvents(t->model(), QEvent::MetaCall);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Every folder is made inside m_dir, so without it no test could write its fixtures.
        QVERIFY(m_dir.isValid());
        // Catches every alert instead of showing it, so no dialog waits for a user and each test
        // can check what was said.
        Alerts::setHook([this](const Alert& a) {
            m_alerts << a;
            return 0;
        });
    }

    void init()
    {
        // init runs before each test and each data row, so counts of requests and alerts start
        // from zero every time.
        m_requests.clear();
        m_alerts.clear();
        // Clears both run flags. refusedWhileRunning sets them, and a failed check there would
        // otherwise leave every later rename refused.
        Session::shared().setDownloadInProgress(false);
        Session::shared().setAutomationInProgress(false);
    }

    // Removes the hook, so alerts after the tests behave normally again.
    void cleanupTestCase() { Alerts::setHook({}); }

    void countLineAndButtons_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("count");
        QTest::addColumn<bool>("renameOn");
        QTest::addColumn<bool>("copyOn");

        // Nine numbered tracks and three plain ones. The numbering gives "001 - Song B.mp3" for i
        // = 1, because 'A' + 1 is 'B'. Only the nine numbered ones would be renamed.
        QStringList twelve;
        for (int i = 1; i <= 9; ++i)
            twelve << QString("%1 - Song %2.mp3").arg(i, 3, 10, QChar('0')).arg(QChar('A' + i));
        twelve << "Kept One.mp3" << "Kept Two.mp3" << "Kept Three.mp3";
        // "%1" stands for the folder's name, filled in by the test.
        const QString nothing = "Nothing in " + L10n::isolated("%1") + " yet.";
        QTest::newRow("12 tracks, 3 named already") << twelve << "12 track(s) \u00b7 9 would be renamed" << true << true;
        // Red.jpg is not counted as a track, so two tracks remain. Neither changes, so rename is
        // off while the list can still be copied.
        QTest::newRow("every name kept") << QStringList { "Blue.mp3", "Red.mp3", "Red.jpg" }
                                         << "2 track(s) \u00b7 0 would be renamed" << false << true;
        // With no tracks at all, both the rename and copy buttons are off and the count line names
        // the folder.
        QTest::newRow("empty folder") << QStringList {} << nothing << false << false;
        // A folder holding only a non-track file reads the same as an empty one.
        QTest::newRow("no tracks, other files") << QStringList { "notes.pdf" } << nothing << false << false;
    }

    // The count line and the column titles are fixed English in every
    // interface language, each read left to right.
    void fixedEnglishInEveryLanguage_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("de") << "de";
        QTest::newRow("ar") << "ar";
    }
    // Runs once per language in the data rows, restoring English afterwards through the scope
    // guard even when a check fails.
    void fixedEnglishInEveryLanguage()
    {
        QFETCH(QString, code);
        L10n::setCode(code);
        const auto english = qScopeGuard([] { L10n::setCode("en"); });
        // An empty folder first, so the "Nothing in … yet." line is checked before any tracks
        // exist.
        const QString empty = fresh({});
        NamerTab pane;
        // The folder name is isolated in the line, so a name in another script cannot reorder the
        // English around it.
        QCOMPARE(pane.countLabel()->text(), "Nothing in " + L10n::isolated(QFileInfo(empty).fileName()) + " yet.");
        QVERIFY(!pane.countLabel()->text().isRightToLeft());
        QCOMPARE(pane.table()->model()->headerData(0, Qt::Horizontal).toString(), QString("Now"));
        QCOMPARE(pane.table()->model()->headerData(1, Qt::Horizontal).toString(), QString("After renaming"));

        // Changing the folder after the pane exists makes it re-plan. The same pane then shows the
        // count for three tracks.
        fresh({ "1 - Alpha.mp3", "2 - Beta.mp3", "Kept.mp3" });
        QCOMPARE(pane.countLabel()->text(), QString("3 track(s) \u00b7 2 would be renamed"));
        QVERIFY(!pane.countLabel()->text().isRightToLeft());
        // Scripted before the click, so the request stays open and the pane stays on "Writing
        // names…".
        script(pane);
        // The pane needs a real size on screen before clickSource can compute where the segments
        // are.
        pane.resize(400, 600);
        pane.show();
        clickSource(pane, NamerTab::inventedTitles);
        QVERIFY(pane.isGenerating());
        QCOMPARE(pane.countLabel()->text(), QString("Writing names\u2026"));
    }

    // In a right-to-left pane the English count line is drawn left to right
    // (the count before its words), at the layout's start.
    void countLineReadsLeftToRightInArabic()
    {
        const auto language = InLanguage::set("ar");
        // Two of the three tracks carry a number and would be renamed.
        fresh({ "1 - Alpha.mp3", "2 - Beta.mp3", "Kept.mp3" });
        NamerTab pane;
        const QString text = pane.countLabel()->text();
        QCOMPARE(text, QString("3 track(s) \u00b7 2 would be renamed"));
        // Lays the line out as it would be drawn in the label's direction. A smaller x for the
        // first character than for "would" means the count stands left of its words.
        const RtlLine drawn(text, pane.countLabel()->layoutDirection());
        QVERIFY(drawn.x(0) < drawn.x(int(text.indexOf("would"))));
        QVERIFY(pane.countLabel()->alignment() & Qt::AlignRight);
    }

    // A pane too short for everything (a large interface scale) turns
    // compact: the explanation becomes the source switch's tool tip, the
    // format picker stands beside its label, and there is less air, so the
    // list keeps several rows; shorter still, the column scrolls rather than
    // squeeze the list. The rename button stays in view below the column. A
    // tall pane keeps the full layout and does not scroll.
    void shortPaneKeepsRowsOfTheList_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("compact");
        QTest::addColumn<bool>("scrolls");
        QTest::newRow("tall") << 900 << false << false;
        QTest::newRow("short") << 380 << true << false;
        QTest::newRow("shorter") << 300 << true << true;
    }
    void shortPaneKeepsRowsOfTheList()
    {
        QFETCH(int, height);
        QFETCH(bool, compact);
        QFETCH(bool, scrolls);
        QStringList files;
        for (int i = 1; i <= 12; ++i)
            files << QString("Song %1.mp3").arg(i);
        fresh(files);
        NamerTab pane;
        // The width is fixed and only the height varies, so the compact switch depends on height
        // alone.
        pane.resize(380, height);
        pane.show();
        // Waits until the window is exposed, so the layouts have run at the real size before
        // anything is measured.
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QCOMPARE(pane.isCompact(), compact);
        // Compact exactly when the height is below what the full layout needs, whichever data row
        // runs.
        QCOMPARE(pane.isCompact(), height < pane.fullHeight());
        auto* column = pane.findChild<QScrollArea*>();
        QVERIFY(column);
        // Retried because the scroll range is settled by layout events that may still be pending.
        QTRY_COMPARE(column->verticalScrollBar()->maximum() > 0, scrolls);
        QTableView* t = pane.table();
        // Counts whole rows in the visible table. For example, a viewport 250 high with rows 24
        // high shows 10 rows, since the division drops the remainder.
        const int rows = t->viewport()->height() / t->verticalHeader()->defaultSectionSize();
        QVERIFY2(rows >= NamerTab::listRows, qPrintable(QString("%1 rows shown").arg(rows)));
        // The scroll area's visible part and the rename button are both mapped into pane
        // coordinates, so the two rectangles can be compared.
        const QRect window(column->viewport()->mapTo(&pane, QPoint()), column->viewport()->size());
        const QRect button(pane.renameButton()->mapTo(&pane, QPoint()), pane.renameButton()->size());
        QVERIFY(pane.rect().contains(button));
        // The button lies wholly inside the pane and outside the scrolled column, so scrolling
        // never hides it.
        QVERIFY(!window.intersects(button));
        // What the compact layout gives up, and where the explanation went.
        QCOMPARE(pane.explain()->isVisible(), !compact);
        // In compact mode the hidden explanation's text becomes the switch's tool tip. In full
        // mode the tool tip is empty.
        QCOMPARE(pane.sourceSwitch()->toolTip(), compact ? pane.explain()->text() : QString());
        QVERIFY(!pane.explain()->text().isEmpty());
        // The format picker under its label spans the column; beside it, it
        // leaves the label room.
        const int card = t->parentWidget()->width();
        // Beside its label, the picker is narrower than the card by more than 30 pixels. Under its
        // label, it spans the card exactly.
        QVERIFY2(compact ? pane.patternPicker()->width() < card - 30 : pane.patternPicker()->width() == card,
                 qPrintable(QString("picker %1 wide in a column %2 wide").arg(pane.patternPicker()->width()).arg(card)));
    }

    // A pane turns compact below its full layout's height, and full again
    // only a little above it, so a height between the two keeps the layout
    // it had.
    void compactLayoutDoesNotFlip()
    {
        // Two tracks give the pane a list to lay out before the shared threshold check runs.
        fresh({ "Song 1.mp3", "Song 2.mp3" });
        checkCompactThreshold<NamerTab>();
    }

    void countLineAndButtons()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, count);
        QFETCH(bool, renameOn);
        QFETCH(bool, copyOn);
        const QString dir = fresh(files);
        NamerTab pane;
        // Fills the folder's name into the "Nothing in" rows only. The other rows already hold the
        // whole expected line.
        QCOMPARE(pane.countText(), count.contains("%1") ? count.arg(QFileInfo(dir).fileName()) : count);
        QCOMPARE(pane.countLabel()->text(), pane.countText());
        // A normal count line uses the secondary text colour. Only a failure turns it to
        // Theme::bad.
        QCOMPARE(textColour(pane.countLabel()), Theme::textSecond());
        QCOMPARE(pane.renameButton()->isEnabled(), renameOn);
        auto* look = qobject_cast<QGraphicsOpacityEffect*>(pane.renameButton()->graphicsEffect());
        // Without an opacity effect, or with one switched off, the button counts as fully opaque.
        // A disabled rename button must instead show PaneChrome::dimmed.
        QCOMPARE(look && look->isEnabled() ? look->opacity() : 1.0, renameOn ? 1.0 : PaneChrome::dimmed);
        QCOMPARE(pane.copyListButton()->isEnabled(), copyOn);
        // New names and the copied list both need at least one track, so their buttons are enabled
        // together.
        QCOMPARE(pane.regenerateButton()->isEnabled(), copyOn);
        QVERIFY(pane.regenerateButton()->isHidden()); // own titles: no genre, no new names
        QVERIFY(pane.genrePicker()->isHidden());
        QVERIFY(!pane.copyListButton()->isHidden());

        // One row per track; a changing row is green after, grey before; a kept one muted in both.
        QAbstractItemModel* m = pane.table()->model();
        // The model is checked against the pane's own plan, row by row, so the table and the plan
        // cannot drift apart.
        QCOMPARE(m->rowCount(), int(pane.plan().size()));
        for (int row = 0; row < m->rowCount(); ++row) {
            const Rename& r = pane.plan().at(row);
            // plain removes the direction marks that the display text carries, leaving the bare
            // stem.
            QCOMPARE(plain(m->index(row, 0).data().toString()), r.from);
            QCOMPARE(plain(m->index(row, 1).data().toString()), r.to);
            QCOMPARE(m->index(row, 0).data(Qt::ForegroundRole).value<QColor>(),
                     r.changes() ? Theme::textSecond() : Theme::textMuted());
            QCOMPARE(m->index(row, 1).data(Qt::ForegroundRole).value<QColor>(),
                     r.changes() ? Theme::ok() : Theme::textMuted());
            QVERIFY(!(m->flags(m->index(row, 0)) & Qt::ItemIsEditable));
            QVERIFY(m->flags(m->index(row, 1)) & Qt::ItemIsEditable);
        }
        QCOMPARE(m->headerData(0, Qt::Horizontal).toString(), QString("Now"));
        QCOMPARE(m->headerData(1, Qt::Horizontal).toString(), QString("After renaming"));

        // A new track in the folder is planned on the next notice.
        QVERIFY(writeFile(dir + "/zzz.mp3", "data"));
        // The sidecar's title makes the planned new name for the new track "Late", which proves
        // the sidecar was read on the notice.
        QVERIFY(writeFile(dir + "/zzz lyrics.txt", "Title: Late\n\nla la"));
        pane.show();
        // The plan is checked straight after the notice with no wait, so the pane re-plans within
        // this call.
        Session::shared().postFilesChanged();
        QCOMPARE(int(pane.plan().size()), m->rowCount());
        QCOMPARE(pane.plan().last().to, QString("Late"));
        // The new track changes its name, so even the "every name kept" row ends with rename
        // enabled.
        QVERIFY(pane.renameButton()->isEnabled());
    }

    void patternPicker_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QStringList>("after");

        // Picker indexes map to pattern ids. Index 0 is the default, which strips the leading
        // numbers.
        QTest::newRow("clean") << 0 << "clean" << QStringList { "Alpha", "Beta" };
        QTest::newRow("numbered") << 1 << "numbered" << QStringList { "01 - Alpha", "02 - Beta" };
        QTest::newRow("live") << 11 << "live" << QStringList { "Alpha (Live at Sunset)", "Beta (Live at Sunset)" };
        QTest::newRow("orchestral, the last") << 12 << "orchestral"
                                              << QStringList { "Alpha (Orchestral Version)", "Beta (Orchestral Version)" };
        // An index of -1 picks nothing, so the plan stays on the default pattern.
        QTest::newRow("nothing chosen") << -1 << "clean" << QStringList { "Alpha", "Beta" };
    }

    void patternPicker()
    {
        QFETCH(int, index);
        QFETCH(QString, id);
        QFETCH(QStringList, after);
        fresh({ "1 - Alpha.mp3", "2 - Beta.mp3" });
        NamerTab pane;
        // Before any choice the pattern is the default.
        QCOMPARE(pane.chosenPattern(), QString("clean"));
        QCOMPARE(pane.patternPicker()->count(), int(TrackNamer::patterns().size()));
        // One picker entry per pattern and one per genre, with Fusion preselected.
        QCOMPARE(pane.genrePicker()->count(), int(NamerBridge::genres().size()));
        QCOMPARE(pane.genrePicker()->currentText(), QString("Fusion (mixes genres)"));
        choose(pane.patternPicker(), index);
        QCOMPARE(pane.chosenPattern(), id);
        QCOMPARE(stems(pane.plan(), true), after);
    }

    void typedNames_data()
    {
        QTest::addColumn<QStringList>("typed"); // confirmed in this order into the first row
        QTest::addColumn<QString>("kept"); // the typed name kept, empty for none
        QTest::addColumn<QString>("to");

        // Each row lists the names confirmed in turn, which override is kept at the end, and the
        // new name row 0 ends with.
        QTest::newRow("a name") << QStringList { "My Name" } << "My Name" << "My Name";
        QTest::newRow("trimmed") << QStringList { "  My Name \t" } << "My Name" << "My Name";
        // A blank name trims to empty and sets no override, so the planned name stays.
        QTest::newRow("only spaces") << QStringList { "   " } << "" << "01 - Alpha";
        // Typing the name already planned adds nothing.
        QTest::newRow("the planned name") << QStringList { "01 - Alpha" } << "" << "01 - Alpha";
        // The second confirm equals the name then shown, so the override is dropped and the row
        // returns to "01 - Alpha".
        QTest::newRow("confirmed again unchanged") << QStringList { "My Name", "My Name" } << "" << "01 - Alpha";
        QTest::newRow("then emptied") << QStringList { "My Name", "" } << "" << "01 - Alpha";
        QTest::newRow("typed over twice") << QStringList { "My Name", "Other" } << "Other" << "Other";
    }

    void typedNames()
    {
        QFETCH(QStringList, typed);
        QFETCH(QString, kept);
        QFETCH(QString, to);
        fresh({ "1 - Alpha.mp3", "2 - Beta.mp3" });
        NamerTab pane;
        pane.resize(400, 600);
        pane.show();
        // With the numbered pattern, the planned name differs from a typed one, which shows that a
        // typed name is taken as typed, without a number.
        choose(pane.patternPicker(), 1); // "01 - Title": a typed name takes no number
        QCOMPARE(pane.plan().first().to, QString("01 - Alpha"));
        for (const QString& t : typed) {
            const QString before = pane.plan().first().to;
            type(pane, 0, t);
            // An edit is kept only when its trimmed text is not empty and differs from the name
            // shown before it. For example, "My Name" confirmed over "My Name" keeps nothing.
            const bool keeps = !t.trimmed().isEmpty() && t.trimmed() != before;
            // Overrides are keyed by the track's current stem, not by its row.
            QCOMPARE(pane.overrides().contains("1 - Alpha"), keeps);
            QCOMPARE(pane.plan().first().to, keeps ? t.trimmed() : QString("01 - Alpha"));
        }
        QCOMPARE(pane.overrides().value("1 - Alpha"), kept);
        QCOMPARE(pane.overrides().size(), kept.isEmpty() ? 0 : 1);
        QCOMPARE(pane.plan().first().to, to);
        QCOMPARE(plain(pane.table()->model()->index(0, 1).data().toString()), to);
        QCOMPARE(pane.plan().at(1).to, QString("02 - Beta")); // the other track keeps its number

        // An edit of a row outside the plan changes nothing.
        pane.nameEdited(7, "Nope");
        pane.nameEdited(-1, "Nope");
        QCOMPARE(pane.overrides().value("1 - Alpha"), kept);
    }

    void copiedList_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("text");

        // One line per track, with the current and new stems separated by a tab and lines joined
        // by a newline, with none after the last line.
        QTest::newRow("two tracks") << QStringList { "1 - Alpha.mp3", "Beta.mp3" } << "1 - Alpha\tAlpha\nBeta\tBeta";
        // Three files sharing one stem form a single track, so the copied list has one line.
        QTest::newRow("one track, three files") << QStringList { "07. Night Drive.mp3", "07. Night Drive.lrc", "07. Night Drive.jpg" }
                                                << "07. Night Drive\tNight Drive";
    }

    void copiedList()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, text);
        fresh(files);
        NamerTab pane;
        // The clipboard is set to something else first, so the comparison proves that the click
        // wrote the list.
        QGuiApplication::clipboard()->setText("something else");
        QTest::mouseClick(pane.copyListButton(), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
    }

    // Two requests in flight: only the one asked last is taken, whichever
    // answers first, and a genre or folder change drops the earlier one.
    void onlyTheLatestAnswer_data()
    {
        QTest::addColumn<Between>("between");
        QTest::addColumn<bool>("olderFirst");

        // Builds six rows: each kind of change, with the older answer arriving either first or
        // last.
        for (bool olderFirst : { true, false }) {
            const char* order = olderFirst ? "older answers first" : "older answers last";
            QTest::newRow(qPrintable(QString("new names again, %1").arg(order))) << Between::regenerate << olderFirst;
            QTest::newRow(qPrintable(QString("genre changed, %1").arg(order))) << Between::genre << olderFirst;
            QTest::newRow(qPrintable(QString("folder changed, %1").arg(order))) << Between::folder << olderFirst;
        }
    }

    void onlyTheLatestAnswer()
    {
        QFETCH(Between, between);
        QFETCH(bool, olderFirst);
        fresh({ "1 - Alpha.mp3", "2 - Beta.mp3" });
        NamerTab pane;
        pane.resize(400, 600);
        pane.show();
        script(pane);
        clickSource(pane, NamerTab::inventedTitles);
        // Switching to invented titles asks at once, for two titles in the chosen genre and
        // pattern.
        QVERIFY(pane.isInventing());
        QCOMPARE(m_requests.size(), 1);
        QCOMPARE(m_requests[0].count, 2);
        QCOMPARE(m_requests[0].genre, QString("fusion"));
        QCOMPARE(m_requests[0].pattern, QString("clean"));
        QVERIFY(pane.isGenerating());
        QCOMPARE(pane.countText(), QString("Writing names\u2026"));
        // While asking, rename and new names are off. The copy button stays on, so the current
        // list can still be copied.
        QVERIFY(!pane.renameButton()->isEnabled());
        QVERIFY(!pane.regenerateButton()->isEnabled());
        QVERIFY(pane.copyListButton()->isEnabled());
        QVERIFY(!pane.genrePicker()->isHidden());

        QString expectedGenre = "fusion";
        int expectedCount = 2;
        switch (between) {
        case Between::regenerate:
            // A click on the disabled button sends nothing, so the second request is made by
            // calling makeNewNames directly.
            QTest::mouseClick(pane.regenerateButton(), Qt::LeftButton); // disabled while asking: no request
            QCOMPARE(m_requests.size(), 1);
            pane.makeNewNames();
            break;
        case Between::genre:
            // Genre index 4 is the "rock" genre, and choosing it asks again.
            choose(pane.genrePicker(), 4);
            expectedGenre = "rock";
            break;
        case Between::folder:
            // Switching to a folder with three tracks asks again, now for three titles.
            fresh({ "a.mp3", "b.mp3", "c.mp3" });
            expectedCount = 3;
            break;
        }
        QCOMPARE(m_requests.size(), 2);
        QCOMPARE(m_requests[1].genre, expectedGenre);
        QCOMPARE(m_requests[1].count, expectedCount);
        QVERIFY(pane.isGenerating());

        const QStringList older { "Old One", "Old Two" };
        QStringList newer { "New One", "New Two", "New Three" };
        // Trims the newer titles to the number asked. For two tracks this leaves "New One" and
        // "New Two".
        newer = newer.mid(0, expectedCount);
        auto answerOlder = [&] { m_requests[0].done({ older, std::nullopt }); };
        auto answerNewer = [&] { m_requests[1].done({ newer, std::nullopt }); };
        if (olderFirst) {
            answerOlder();
            // The older answer is dropped, so the pane keeps waiting and holds no titles yet.
            QVERIFY(pane.isGenerating()); // still waiting for the newer one
            QVERIFY(!pane.invented());
            answerNewer();
        } else {
            answerNewer();
            answerOlder();
        }
        // Whichever order the answers came in, only the newer titles are taken.
        QVERIFY(!pane.isGenerating());
        QCOMPARE(pane.invented(), std::optional<QStringList>(newer));
        QCOMPARE(stems(pane.plan(), true), newer);
        // Every invented title differs from its current stem, so all tracks would be renamed.
        QCOMPARE(pane.countText(), QString("%1 track(s) \u00b7 %1 would be renamed").arg(expectedCount));
        QVERIFY(pane.renameButton()->isEnabled());
        // Neither answer starts another request.
        QCOMPARE(m_requests.size(), 2);
    }

    void receivedTitlesKept()
    {
        fresh({ "1 - Alpha.mp3", "2 - Beta.mp3" });
        NamerTab pane;
        pane.resize(400, 600);
        pane.show();
        script(pane);
        clickSource(pane, NamerTab::inventedTitles);
        QCOMPARE(m_requests.size(), 1);
        m_requests[0].done({ { "Neon Tide", "Glass Road" }, std::nullopt });
        // Pattern index 2 numbers titles as "01. Title", and it applies to invented titles as it
        // does to the track's own ones.
        choose(pane.patternPicker(), 2); // "01. Title" applies to invented titles too
        QCOMPARE(stems(pane.plan(), true), QStringList({ "01. Neon Tide", "02. Glass Road" }));

        clickSource(pane, NamerTab::ownTitles);
        // Back on own titles, the pattern now numbers the current titles.
        QCOMPARE(stems(pane.plan(), true), QStringList({ "01. Alpha", "02. Beta" }));
        QVERIFY(pane.genrePicker()->isHidden());
        clickSource(pane, NamerTab::inventedTitles);
        // The titles received earlier are reused, so returning to invented titles asks nothing
        // new.
        QCOMPARE(m_requests.size(), 1); // not asked again
        QCOMPARE(stems(pane.plan(), true), QStringList({ "01. Neon Tide", "02. Glass Road" }));

        // A file change keeps the titles and re-plans.
        Session::shared().postFilesChanged();
        // A file notice re-plans but keeps the received titles.
        QCOMPARE(pane.invented(), std::optional<QStringList>({ "Neon Tide", "Glass Road" }));

        // Genre index 7 is "phonk". A genre change drops the kept titles' basis and asks again.
        choose(pane.genrePicker(), 7);
        QCOMPARE(m_requests.size(), 2);
        QCOMPARE(m_requests[1].genre, QString("phonk"));
    }

    void failedRequest_data()
    {
        QTest::addColumn<Failing>("failing");
        QTest::addColumn<bool>("atOnce"); // answered before the request returns

        QTest::newRow("page not loaded, at once") << Failing::notLoaded << true;
        QTest::newRow("page not loaded, later") << Failing::notLoaded << false;
        QTest::newRow("generator missing") << Failing::missingGenerator << false;
        QTest::newRow("unusable answer") << Failing::badResult << false;
    }

    void failedRequest()
    {
        QFETCH(Failing, failing);
        QFETCH(bool, atOnce);
        // Each failure kind is built once and handed to the source. The badResult detail is the
        // text the count line must show later.
        const NamerBridge::Failure failure = failing == Failing::notLoaded ? NamerBridge::Failure::notLoaded()
            : failing == Failing::missingGenerator                            ? NamerBridge::Failure::missingGenerator()
                                                                              : NamerBridge::Failure::badResult("asked for 2 names, got 1");
        fresh({ "1 - Alpha.mp3", "2 - Beta.mp3" });
        NamerTab pane;
        pane.resize(400, 600);
        pane.show();
        // Titles received earlier do not outlive the failure.
        script(pane);
        clickSource(pane, NamerTab::inventedTitles);
        // Titles are received first, so the test can see them discarded when the next request
        // fails.
        m_requests[0].done({ { "Neon Tide", "Glass Road" }, std::nullopt });
        QVERIFY(pane.invented());

        if (atOnce) {
            // This source answers inside the call, before the request returns, to test a failure
            // that arrives at once.
            pane.setNameSource([failure](int, const QString&, const QString&, NamerBridge::Done done) {
                done({ {}, failure });
            });
        }
        QTest::mouseClick(pane.regenerateButton(), Qt::LeftButton);
        if (!atOnce) {
            // Otherwise the held second request is answered with the failure.
            QCOMPARE(m_requests.size(), 2);
            QVERIFY(pane.isGenerating());
            m_requests[1].done({ {}, failure });
        }
        // A failure returns the pane to own titles, hides the genre picker and the new-names
        // button, and forgets the received titles.
        QVERIFY(!pane.isGenerating());
        QVERIFY(!pane.isInventing());
        QCOMPARE(pane.sourceSwitch()->selectedTag(), int(NamerTab::ownTitles));
        QVERIFY(!pane.invented());
        QVERIFY(pane.genrePicker()->isHidden());
        QVERIFY(pane.regenerateButton()->isHidden());
        QCOMPARE(pane.countText(), failure.text());
        QVERIFY(pane.countIsError());
        // An error count line is drawn in Theme::bad instead of the secondary colour.
        QCOMPARE(textColour(pane.countLabel()), Theme::bad());
        // The table and the rename button show what a rename would do now.
        QCOMPARE(stems(pane.plan(), true), QStringList({ "Alpha", "Beta" }));
        QCOMPARE(plain(pane.table()->model()->index(0, 1).data().toString()), QString("Alpha"));
        QVERIFY(pane.renameButton()->isEnabled());

        // The next re-plan brings the count line back.
        pane.reload();
        QCOMPARE(pane.countText(), QString("2 track(s) \u00b7 2 would be renamed"));
        QCOMPARE(textColour(pane.countLabel()), Theme::textSecond());
    }

    void refusedWhileRunning_data()
    {
        QTest::addColumn<bool>("download");
        QTest::addColumn<bool>("automation");

        QTest::newRow("download") << true << false;
        QTest::newRow("pipeline") << false << true;
    }

    void refusedWhileRunning()
    {
        QFETCH(bool, download);
        QFETCH(bool, automation);
        // The sidecar gives the title "Sun Rise", and the companion file must move along with the
        // track.
        const QString dir = fresh({ "1 - Alpha.mp3", "1 - Alpha lyrics.txt" });
        NamerTab pane;
        pane.show();
        QVERIFY(pane.renameButton()->isEnabled());
        Session::shared().setDownloadInProgress(download);
        Session::shared().setAutomationInProgress(automation);
        // The spy proves that no rename reached the files while the run flags were set.
        QSignalSpy changed(&Session::shared(), &Session::filesChanged);
        QTest::mouseClick(pane.renameButton(), Qt::LeftButton);
        // The refusal is a single alert with one OK button, and it leaves the folder and the plan
        // as they were.
        QCOMPARE(m_alerts.size(), 1);
        QCOMPARE(m_alerts[0].message, L10n::t(L10n::Key::alertRunInProgress));
        QCOMPARE(m_alerts[0].buttons, QStringList { L10n::t(L10n::Key::ok) });
        QCOMPARE(listing(dir), QStringList({ "1 - Alpha lyrics.txt", "1 - Alpha.mp3" }));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(pane.plan().first().to, QString("Sun Rise"));

        // Once the run is over the same click renames.
        Session::shared().setDownloadInProgress(false);
        Session::shared().setAutomationInProgress(false);
        // The same button works again once both flags are cleared. The move happens on a worker,
        // hence the retried comparison.
        QTest::mouseClick(pane.renameButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(listing(dir), QStringList({ "Sun Rise lyrics.txt", "Sun Rise.mp3" }), 60000);
    }

    // The results are fixed English in every interface language.
    void rename_data()
    {
        QTest::addColumn<QString>("code"); // the interface language
        QTest::addColumn<QStringList>("taken"); // files already there before the rename
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("after");  // the current names then shown
        QTest::addColumn<QStringList>("onDisk");

        // Alpha's three files move to Neon Tide, Beta to Glass Road and Gamma to My Own, for five
        // files in all.
        const QStringList moved { "Glass Road.mp3", "My Own.mp3", "Neon Tide lyrics.txt", "Neon Tide.lrc", "Neon Tide.mp3" };
        // When Neon Tide.lrc is already there, Alpha's three files all stay put, and only Beta and
        // Gamma move.
        const QStringList kept { "1 - Alpha lyrics.txt", "1 - Alpha.lrc", "1 - Alpha.mp3", "Glass Road.mp3", "My Own.mp3",
                                 "Neon Tide.lrc" };
        // The same English results are expected whichever interface language is set.
        for (const QString code : { "en", "de", "ar" }) {
            QTest::addRow("every track moves, %s", qPrintable(code))
                << code << QStringList {} << "Renamed 5 file(s)." << QStringList { "Glass Road", "My Own", "Neon Tide" }
                << moved;
            QTest::addRow("a taken name keeps its track whole, %s", qPrintable(code))
                << code << QStringList { "Neon Tide.lrc" } << "Renamed 2 file(s), 1 could not move."
                << QStringList { "1 - Alpha", "Glass Road", "My Own", "Neon Tide" } << kept;
        }
    }

    void rename()
    {
        QFETCH(QString, code);
        // Sets the interface language for this row, and the scope guard restores English even when
        // a check fails.
        L10n::setCode(code);
        const auto english = qScopeGuard([] { L10n::setCode("en"); });
        QFETCH(QStringList, taken);
        QFETCH(QString, message);
        QFETCH(QStringList, after);
        QFETCH(QStringList, onDisk);
        const QString dir = fresh({ "1 - Alpha.mp3", "1 - Alpha.lrc", "1 - Alpha lyrics.txt", "2 - Beta.mp3", "3 - Gamma.mp3" });
        NamerTab pane;
        pane.resize(400, 600);
        pane.show();
        script(pane);
        clickSource(pane, NamerTab::inventedTitles);
        // Three titles for three tracks.
        m_requests[0].done({ { "Neon Tide", "Glass Road", "Wild Bloom" }, std::nullopt });
        // Row 2's typed name replaces its invented title in the plan.
        pane.nameEdited(2, "My Own");
        QCOMPARE(stems(pane.plan(), true), QStringList({ "Neon Tide", "Glass Road", "My Own" }));
        // The blocking files are written after planning, so they are in the way only when the
        // rename runs.
        for (const QString& f : taken)
            QVERIFY(writeFile(dir + "/" + f, "in the way"));

        QSignalSpy changed(&Session::shared(), &Session::filesChanged);
        QTest::mouseClick(pane.renameButton(), Qt::LeftButton);
        // Waits for the single file notice that follows the worker's moves, before the alert and
        // the folder are read.
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 60000); // the files move on a worker
        QCOMPARE(m_alerts.size(), 1);
        QCOMPARE(m_alerts[0].message, message);
        QCOMPARE(m_alerts[0].buttons, QStringList { L10n::t(L10n::Key::ok) });
        if (taken.isEmpty()) {
            // With nothing in the way there is no detail. Otherwise there is one line naming the
            // clash.
            QCOMPARE(m_alerts[0].informative, QString());
        } else {
            QCOMPARE(m_alerts[0].informative.count('\n'), 0);
            QVERIFY2(m_alerts[0].informative.contains(" already exists"), qPrintable(m_alerts[0].informative));
        }
        QCOMPARE(listing(dir), onDisk);

        // Back to own titles, the new names shown as the current ones.
        QVERIFY(!pane.isInventing());
        QVERIFY(!pane.invented());
        QVERIFY(pane.overrides().isEmpty());
        QVERIFY(pane.genrePicker()->isHidden());
        QCOMPARE(stems(pane.plan(), false), after);
        // The typed name is now a current stem, so it appears in column 0.
        QCOMPARE(plain(pane.table()->model()->index(int(after.indexOf("My Own")), 0).data().toString()), QString("My Own"));
        QCOMPARE(pane.countText(),
                 QString("%1 track(s) \u00b7 %2 would be renamed").arg(after.size()).arg(1)); // the sidecar's "Sun Rise" again
    }

    void aThrowingRenameLeavesThePaneUsable_data()
    {
        QTest::addColumn<bool>("standard"); // a std::exception, or anything else
        QTest::addColumn<QString>("shown");  // what the alert says broke

        QTest::newRow("a standard exception") << true << "disk on fire";
        QTest::newRow("something else") << false << "Unknown error.";
    }

    // A rename that throws on the worker is reported, and the pane takes the
    // next click: that rename runs and completes.
    void aThrowingRenameLeavesThePaneUsable()
    {
        // The fault hook replaces each file move. Its first call throws, either a std::exception
        // or an int; later calls return nullopt and the move goes ahead.
        QFETCH(bool, standard);
        QFETCH(QString, shown);
        const QString dir = fresh({ "1 - Alpha.mp3", "1 - Alpha lyrics.txt" });
        NamerTab pane;
        pane.show();
        QVERIFY(pane.renameButton()->isEnabled());
        // Atomic because the hook is called from the rename's worker thread while the test thread
        // reads the count.
        std::atomic<int> moves { 0 };
        TrackNamer::setMoveFault([&moves, standard](const QString&, const QString&) -> std::optional<QString> {
            if (moves++ == 0) {
                if (standard)
                    throw std::runtime_error("disk on fire");
                throw 7;
            }
            return std::nullopt;
        });
        // Clears the hook when the test ends, even after a failed check, so later renames move
        // files normally.
        const auto cleared = qScopeGuard([] { TrackNamer::setMoveFault({}); });

        QTest::mouseClick(pane.renameButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_alerts.size(), 1, 60000);
        // The alert names the folder and what broke: the exception's text, or "Unknown error." for
        // anything that is not a std::exception.
        QCOMPARE(m_alerts[0].message,
                 L10n::tf(L10n::Key::renameFailed, { L10n::isolated(QFileInfo(dir).fileName()), shown }));
        QCOMPARE(m_alerts[0].style, Alert::Style::warning);
        QCOMPARE(m_alerts[0].buttons, QStringList { L10n::t(L10n::Key::ok) });
        // The throw came at the first move, so no file was renamed and the plan still reads "Sun
        // Rise".
        QCOMPARE(listing(dir), QStringList({ "1 - Alpha lyrics.txt", "1 - Alpha.mp3" }));
        QCOMPARE(pane.plan().first().to, QString("Sun Rise"));
        QVERIFY(pane.renameButton()->isEnabled());

        QTest::mouseClick(pane.renameButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_alerts.size(), 2, 60000);
        QCOMPARE(m_alerts[1].message, QString("Renamed 2 file(s)."));
        QCOMPARE(listing(dir), QStringList({ "Sun Rise lyrics.txt", "Sun Rise.mp3" }));
        // Three calls: the first threw, then one each for the track and its sidecar on the second
        // click.
        QCOMPARE(moves.load(), 3); // the one that threw, then both files
    }

    // The switch stays under the pointer when the explanation changes with it.
    void switchStaysPut_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("the tools column") << 400;
        QTest::newRow("narrow") << 260;
        QTest::newRow("wide") << 900;
    }

    void switchStaysPut()
    {
        QFETCH(int, width);
        fresh({ "1 - Alpha.mp3" });
        NamerTab pane;
        pane.resize(width, 700);
        pane.show();
        script(pane);
        // Activates the layout so the switch's position is final before it is read.
        pane.layout()->activate();
        const int top = pane.sourceSwitch()->y();
        clickSource(pane, NamerTab::inventedTitles);
        QVERIFY(pane.isInventing());
        pane.layout()->activate();
        // Changing source changes the explanation's text, yet the switch keeps the same y.
        QCOMPARE(pane.sourceSwitch()->y(), top);
        clickSource(pane, NamerTab::ownTitles);
        QVERIFY(!pane.isInventing());
        pane.layout()->activate();
        QCOMPARE(pane.sourceSwitch()->y(), top);
    }

    void chosenPatternWithoutSideEffect()
    {
        fresh({ "1 - Alpha.mp3" });
        NamerTab pane;
        script(pane);
        // Index 3 is the "extended" pattern. With the scripted source set, any request would be
        // recorded.
        choose(pane.patternPicker(), 3);
        const QList<Rename> before = pane.plan();
        QCOMPARE(pane.chosenPattern(), QString("extended"));
        // Reading chosenPattern leaves the plan untouched and, on own titles, asks for no names.
        QCOMPARE(pane.plan(), before);
        QVERIFY(m_requests.isEmpty());
    }
};

VELORAN_TEST_MAIN(TestNamerTab)
#include "tst_namertab.moc"
