// The prompt pane offscreen: rolling and the history (its limit, order and
// duplicates, across a reload of the settings), the chips and their locks,
// the count line, copying, clearing, and saving the history to a file.
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "prompt/PromptTab.h"
#include "service/Session.h"
#include "support/AsNobody.h"
#include "support/FileDialogs.h"
#include "support/Modals.h"
#include "support/TestMain.h"
#include "ui/Alerts.h"
#include "ui/ElidedLabel.h"
#include "ui/MenuChip.h"
#include "ui/ToggleChip.h"

#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QListView>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>

// Registers Locks as a metatype so a QTest data column can carry it.
Q_DECLARE_METATYPE(Prompt::Locks)

using namespace Prompt;

namespace {

// A reproducible random source for a pane.
Source seeded(quint32 seed)
{
    // The closure holds the shared generator, so each call draws the next double from one seeded
    // sequence and a pane's rolls repeat from run to run.
    auto generator = std::make_shared<QRandomGenerator>(seed);
    return [generator] { return generator->generateDouble(); };
}

Source zero()
{
    // Every draw is 0.0, so a pane given this source rolls the same prompt each time, which
    // sameTextAfterReloadAddsASecondEntry relies on.
    return [] { return 0.0; };
}

TempoSource lowest()
{
    // Ignores the upper bound and always returns the low end of the tempo range.
    return [](qint64 low, qint64) { return low; };
}

// One stored history entry in the shape kept in settings: a map with "style" and "idea".
QVariantMap entry(const QString& style, const QString& idea)
{
    return { { "style", style }, { "idea", idea } };
}

// Counts the entries whose full text matches; each match adds true as 1, so a result of 1 shows a
// prompt was kept once, not duplicated.
int countOf(const QList<Result>& list, const QString& full)
{
    int n = 0;
    for (const Result& r : list)
        n += r.full() == full;
    return n;
}

} // namespace

class TestPane : public QObject {
    Q_OBJECT

    RecordingDesktopHook* desktop_ = nullptr;
    // Every alert the hook receives, in order, for tests that check what was asked.
    QList<Alert> alerts_;
    // The button index the hook reports as pressed; 0 is the first button, Clear in
    // clearAsksFirst.
    int alertAnswer_ = 0;

private Q_SLOTS:
    // Runs before each test: drops the stored history so a pane starts empty unless the test
    // writes one, installs a recording desktop hook and sends alerts to alerts_.
    void init()
    {
        Settings::remove(PromptTab::historyKey);
        auto hook = std::make_unique<RecordingDesktopHook>();
        // The raw pointer is taken before the move, because after install the unique_ptr no longer
        // holds the hook.
        desktop_ = hook.get();
        DesktopHook::install(std::move(hook));
        alerts_.clear();
        alertAnswer_ = 0;
        Alerts::setHook([this](const Alert& a) {
            alerts_.append(a);
            return alertAnswer_;
        });
        // Clearing the clipboard means a copy test cannot pass on text left by an earlier test.
        QGuiApplication::clipboard()->clear();
    }

    // Removes both hooks so no later test reaches this object's lambda or the hook desktop_
    // pointed at.
    void cleanup()
    {
        Alerts::setHook({});
        DesktopHook::install({});
        desktop_ = nullptr;
    }

    void opensWithAPromptAndAnEmptyHistory()
    {
        PromptTab pane;
        QVERIFY(!pane.current().style.isEmpty());
        QCOMPARE(pane.styleText()->text(), pane.current().style);
        QCOMPARE(pane.ideaText()->text(), pane.current().idea);
        QVERIFY(pane.kept().isEmpty());
        QVERIFY(!pane.emptyHistory()->isHidden());
        QCOMPARE(pane.historyCount()->text(), QString());
        const Result before = pane.current();
        pane.refresh(); // a prompt is on show: nothing happens
        QCOMPARE(pane.current(), before);
        QVERIFY(pane.kept().isEmpty());
        // The primary action keeps the prompt on show, so the history gains exactly that one
        // entry.
        pane.performPrimaryAction();
        QCOMPARE(pane.kept().size(), 1);
        QCOMPARE(pane.kept().first(), before);
    }

    void twoHundredAndOneRollsKeepTwoHundred()
    {
        PromptTab pane;
        // A fixed seed and the lowest tempo make the same 202 prompts come out on every run.
        pane.setRandomSources(seeded(2026), lowest());
        QStringList made;
        // i runs from 0 to 201, so there are 202 rolls. Each roll keeps the prompt on show before
        // drawing a new one, so the constructor's prompt and made[0…200] compete for 200 slots;
        // the two oldest fall off and made[201] is only on show.
        for (int i = 0; i <= 201; ++i) {
            pane.roll();
            made.append(pane.current().full()); // made[i] is remembered by roll i + 1
        }
        // All prompts made are distinct, so no move-to-top merge reduces the count.
        QCOMPARE(QSet<QString>(made.begin(), made.end()).size(), made.size());
        // Roll 0 remembered the prompt of the constructor; rolls 1…201 remembered made[0…200].
        QCOMPARE(pane.kept().size(), PromptTab::historyLimit);
        QCOMPARE(pane.kept().first().full(), made[200]);
        QCOMPARE(pane.kept().last().full(), made[1]);
        for (int i = 0; i < 200; ++i)
            QCOMPARE(pane.kept()[i].full(), made[200 - i]);
        // The stored settings list holds the same 200, so keeping writes through to settings.
        QCOMPARE(Settings::value(PromptTab::historyKey).toList().size(), 200);
        QCOMPARE(pane.historyCount()->text(), L10n::tf(L10n::Key::pmHistoryCount, { 200 }));
        QVERIFY(pane.emptyHistory()->isHidden());
        QCOMPARE(pane.keptList()->model()->rowCount(), 200);
    }

    void copyThenRollKeepsOneEntry()
    {
        PromptTab pane;
        const Result shown = pane.current();
        // Copying keeps the prompt on show; the roll that follows keeps the same prompt again, and
        // the test expects the history to stay at one entry.
        pane.copyCurrent();
        QCOMPARE(QGuiApplication::clipboard()->text(), shown.full());
        QCOMPARE(pane.kept().size(), 1);
        pane.roll();
        QCOMPARE(pane.kept().size(), 1);
        QCOMPARE(pane.kept().first(), shown);
    }

    void restoredEntryRolledPastMovesToTop()
    {
        PromptTab pane;
        pane.setRandomSources(seeded(7), lowest());
        // Four rolls keep four prompts: the constructor's and the first three drawn.
        for (int i = 0; i < 4; ++i)
            pane.roll();
        QCOMPARE(pane.kept().size(), 4);
        const Result onShow = pane.current();
        const Result chosen = pane.kept()[2];
        // Restoring first keeps the prompt on show at the top, which shifts the selected row down;
        // the test checks the entry selected before that shift is the one restored.
        pane.selectRow(2);
        pane.restoreSelected();
        // The entry selected is the one restored, even though remembering
        // the prompt on show moved every row down by one.
        QCOMPARE(pane.current(), chosen);
        QCOMPARE(pane.styleText()->text(), chosen.style);
        QCOMPARE(pane.kept().first(), onShow);
        QCOMPARE(pane.kept().size(), 5);
        // This roll keeps the restored prompt, which is already in the history; it moves to the
        // top instead of being added again, so the size stays 5.
        pane.roll();
        QCOMPARE(pane.kept().first(), chosen);
        QCOMPARE(countOf(pane.kept(), chosen.full()), 1);
        QCOMPARE(pane.kept().size(), 5);
    }

    void restoreWithoutSelectionDoesNothing()
    {
        PromptTab pane;
        pane.roll();
        const Result before = pane.current();
        // Row -1 leaves nothing selected, so restoring must change neither the prompt nor the
        // history.
        pane.selectRow(-1);
        pane.restoreSelected();
        QCOMPARE(pane.current(), before);
        QCOMPARE(pane.kept().size(), 1);
    }

    void sameTextAfterReloadAddsASecondEntry()
    {
        QString text;
        {
            PromptTab first;
            first.setRandomSources(zero(), lowest());
            first.roll();
            text = first.current().full();
            first.roll(); // the same prompt again: still one entry for it
            QCOMPARE(countOf(first.kept(), text), 1);
        }
        PromptTab second; // reads the history back: text only, no used values
        QCOMPARE(countOf(second.kept(), text), 1);
        second.setRandomSources(zero(), lowest());
        second.roll();
        QCOMPARE(second.current().full(), text);
        second.roll();
        // One entry read back carries no locks while the one just rolled has its genre set, and
        // the test expects two entries for the one text.
        QCOMPARE(countOf(second.kept(), text), 2);
        QCOMPARE(second.kept().first().full(), text);
        QVERIFY(second.kept().first().locks.genre.has_value());
    }

    void relaxedLocksEndUnlitAndOpen_data()
    {
        QTest::addColumn<Locks>("locks");
        QTest::addColumn<QString>("relaxed");
        // Each row sets locks that a roll cannot keep together, and names the one lock the roll is
        // expected to bend.
        QTest::newRow("genre no scene lists") << Locks { "polka", {}, {}, {}, {} } << "genre";
        QTest::newRow("era after the genre") << Locks { "chicago house", {}, "1990s", {}, {} } << "era";
        QTest::newRow("tempo after the genre") << Locks { "chicago house", {}, {}, {}, "over 140 BPM" } << "tempo";
        QTest::newRow("mood of another scene") << Locks { "chicago house", "yearning", {}, {}, {} } << "mood";
    }
    void relaxedLocksEndUnlitAndOpen()
    {
        QFETCH(Locks, locks);
        QFETCH(QString, relaxed);
        PromptTab pane;
        pane.setLocks(locks);
        pane.roll();
        // Exactly the named lock is bent, and no other.
        QCOMPARE(pane.current().bent, QSet<QString> { relaxed });
        const std::map<QString, std::pair<ToggleChip*, bool>> chips {
            { "genre", { pane.genreChip(), pane.locks().genre.has_value() } },
            { "era", { pane.eraChip(), pane.locks().era.has_value() } },
            { "mood", { pane.moodChip(), pane.locks().mood.has_value() } },
            { "tempo", { pane.tempoChip(), pane.locks().tempo.has_value() } },
        };
        // at() throws for an unknown name; the data rows use only these four keys.
        const auto& [chip, on] = chips.at(relaxed);
        // A bent lock ends cleared, with its chip unlit and open for a new value.
        QVERIFY(!on);
        QVERIFY(!chip->isLit());
        QVERIFY(chip->isOpen());
        if (relaxed != "genre") { // the genre lock itself held
            QCOMPARE(pane.locks().genre.value_or(QString()), QStringLiteral("chicago house"));
            QVERIFY(pane.genreChip()->isLit());
            QVERIFY(!pane.genreChip()->isOpen());
            QCOMPARE(pane.genreChip()->text(), QStringLiteral("chicago house"));
        } else {
            // When the genre itself was bent, the chip shows the genre the roll picked.
            QCOMPARE(pane.genreChip()->text(), pane.current().locks.genre.value_or(QString()));
        }
    }

    void chipsLockTheValuesOnShow()
    {
        PromptTab pane;
        pane.setRandomSources(zero(), lowest());
        pane.roll(); // row 1: house, hypnotic, 1980s, spoken or rapped, 90–120 BPM
        QCOMPARE(pane.eraChip()->text(), QStringLiteral("1980s"));
        QCOMPARE(pane.moodChip()->text(), QStringLiteral("hypnotic"));
        QCOMPARE(pane.voiceChip()->text(), QStringLiteral("spoken or rapped"));
        QCOMPARE(pane.tempoChip()->text(), pane.current().locks.tempo.value_or(QString()));
        QCOMPARE(pane.genreChip()->text(), QStringLiteral("house"));
        // With no locks, all five values are free.
        QVERIFY(pane.countLabel()->text().startsWith("5 of 5"));
        for (ToggleChip* chip : { pane.eraChip(), pane.moodChip(), pane.voiceChip(), pane.tempoChip() }) {
            QVERIFY(!chip->isLit());
            QVERIFY(chip->isOpen());
            // Clicking an unlit chip locks the value it shows, turning it lit and closed.
            chip->click();
            QVERIFY(chip->isLit());
            QVERIFY(!chip->isOpen());
        }
        QCOMPARE(pane.locks().era.value_or(QString()), QStringLiteral("1980s"));
        QCOMPARE(pane.locks().mood.value_or(QString()), QStringLiteral("hypnotic"));
        const int house = int(genres().indexOf("house"));
        // With era, mood, voice and tempo locked, picking the index of "house" adds the genre lock
        // and rolls; all five locks hold together, so nothing is bent.
        pane.genreChip()->pick(house); // picks and rolls
        QCOMPARE(pane.locks().genre.value_or(QString()), QStringLiteral("house"));
        QVERIFY(pane.current().bent.isEmpty());
        QCOMPARE(pane.locks().count(), 5);
        QVERIFY2(pane.countLabel()->text().startsWith("0 of 5"), qPrintable(pane.countLabel()->text()));
        // The whole label: the free count and the number of combinations in readable form.
        QCOMPARE(pane.countLabel()->text(),
                 L10n::tf(L10n::Key::pmFreeCount, { 0, PromptTab::readable(combinations()) }));
        // Switching a lit chip frees it; "Any" frees the genre.
        pane.moodChip()->click();
        QVERIFY(!pane.locks().mood.has_value());
        QVERIFY(pane.countLabel()->text().startsWith("1 of 5"));
        // Index -1 picks "Any", which frees the genre.
        pane.genreChip()->pick(-1);
        QVERIFY(!pane.locks().genre.has_value());
        QVERIFY(!pane.genreChip()->isLit());
        // A call whose sender is not one of the chips is ignored, so era, voice and tempo stay
        // locked: three.
        pane.chipToggled(nullptr); // another sender: nothing changes
        QCOMPARE(pane.locks().count(), 3);
    }

    void chipOnRestoredPromptStaysOff_data()
    {
        // which indexes the chips array built in the test.
        QTest::addColumn<int>("which");
        QTest::newRow("era") << 0;
        QTest::newRow("mood") << 1;
        QTest::newRow("voice") << 2;
        QTest::newRow("tempo") << 3;
    }
    void chipOnRestoredPromptStaysOff()
    {
        QFETCH(int, which);
        // A stored entry holds only the style and the idea, so a restored prompt carries no values
        // to lock.
        Settings::setValue(PromptTab::historyKey, QVariantList { entry("Stored style", "Stored idea.") });
        PromptTab pane;
        pane.selectRow(0);
        pane.restoreSelected();
        QCOMPARE(pane.current().style, QStringLiteral("Stored style"));
        ToggleChip* chips[] = { pane.eraChip(), pane.moodChip(), pane.voiceChip(), pane.tempoChip() };
        // With no value behind it the chip shows a dash, and clicking it locks nothing.
        QCOMPARE(chips[which]->text(), QStringLiteral("\u2014"));
        chips[which]->click();
        QVERIFY(pane.locks().isEmpty());
        QVERIFY(!chips[which]->isLit());
        QVERIFY(chips[which]->isOpen());
        QCOMPARE(pane.genreChip()->text(), L10n::t(L10n::Key::pmAny));
    }

    void readable_data()
    {
        QTest::addColumn<qint64>("n");
        QTest::addColumn<QString>("text");
        const QString million = L10n::t(L10n::Key::pmMillion), billion = L10n::t(L10n::Key::pmBillion),
                      trillion = L10n::t(L10n::Key::pmTrillion);
        // Below a million the number stays plain digits; from a million up it is scaled to one
        // decimal with the localized word, so 2500000000 gives "2.5" and a billion.
        QTest::newRow("0") << qint64(0) << "0";
        QTest::newRow("999999") << qint64(999999) << "999999";
        QTest::newRow("1000000") << qint64(1000000) << "1.0 " + million;
        QTest::newRow("2500000000") << qint64(2500000000) << "2.5 " + billion;
        QTest::newRow("the crate") << qint64(2448848640) << "2.4 " + billion;
        QTest::newRow("1000000000000") << qint64(1000000000000) << "1.0 " + trillion;
        // Negatives are not scaled and keep their plain digits.
        QTest::newRow("negative") << qint64(-5) << "-5";
    }
    void readable()
    {
        QFETCH(qint64, n);
        QFETCH(QString, text);
        QCOMPARE(PromptTab::readable(n), text);
    }

    void historyShapes_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QStringList>("styles");
        QTest::newRow("missing") << QVariant() << QStringList {};
        QTest::newRow("not a list") << QVariant("text") << QStringList {};
        // Anything in the list that is not a map, or a style that is not text, makes the test
        // expect no history at all, not even the valid "A".
        QTest::newRow("a list with a number") << QVariant(QVariantList { entry("A", "a"), 5 }) << QStringList {};
        QTest::newRow("a map with a number") << QVariant(QVariantList { entry("A", "a"), QVariantMap { { "style", 3 } } }) << QStringList {};
        // Maps without a style or with an empty one are skipped one by one, and the rest load in
        // order.
        QTest::newRow("entries without a style skipped")
            << QVariant(QVariantList { entry("A", "a"), QVariantMap { { "idea", "x" } }, entry("", "y"), entry("B", "") })
            << QStringList { "A", "B" };
        QTest::newRow("idea missing") << QVariant(QVariantList { QVariantMap { { "style", "C" } } }) << QStringList { "C" };
        QVariantList many;
        QStringList manyStyles;
        for (int i = 0; i < 230; ++i) {
            many.append(entry(QString::number(i), {}));
            manyStyles.append(QString::number(i));
        }
        // 230 entries, more than the 200 a roll keeps, are all read back; the limit applies only
        // when keeping.
        QTest::newRow("no limit on reading") << QVariant(many) << manyStyles;
    }
    void historyShapes()
    {
        QFETCH(QVariant, stored);
        QFETCH(QStringList, styles);
        // For "missing" nothing is written, and init has already removed the key.
        if (stored.isValid())
            Settings::setValue(PromptTab::historyKey, stored);
        PromptTab pane;
        QStringList read;
        for (const Result& r : pane.kept()) {
            read.append(r.style);
            // Entries read from settings carry no bent values and no locks.
            QVERIFY(r.bent.isEmpty());
            QVERIFY(r.locks.isEmpty());
        }
        QCOMPARE(read, styles);
        if (styles.contains("C"))
            QCOMPARE(pane.kept().first().idea, QString());
    }

    void copyKeptAndCopyAll()
    {
        Settings::setValue(PromptTab::historyKey, QVariantList { entry("A", "a") });
        PromptTab pane;
        pane.copyEverything();
        // The full text of a row is its style, a blank line and its idea.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("A\n\na"));
        QGuiApplication::clipboard()->setText("untouched");
        // No row is selected, so copyKept must leave the clipboard as it was.
        pane.copyKept(); // no row selected
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
        Settings::setValue(PromptTab::historyKey, QVariantList { entry("A", "a"), entry("B", "") });
        PromptTab two;
        two.selectRow(1);
        two.copyKept();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("B"));
        two.copyEverything();
        // Entries are joined with a separator line between blank lines, and an entry with an empty
        // idea gives its style alone.
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromUtf8("A\n\na\n\n\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\n\nB"));
        Settings::remove(PromptTab::historyKey);
        PromptTab none;
        QGuiApplication::clipboard()->setText("untouched");
        // With no history, copyEverything leaves the clipboard untouched.
        none.copyEverything();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
    }

    void clearAsksFirst()
    {
        Settings::setValue(PromptTab::historyKey, QVariantList { entry("A", "a"), entry("B", "b") });
        PromptTab pane;
        // Answer 1 is the second button, Cancel, so the history must survive.
        alertAnswer_ = 1; // Cancel
        pane.clearKept();
        QCOMPARE(alerts_.size(), 1);
        QCOMPARE(alerts_[0].message, L10n::tf(L10n::Key::pmClearAsk, { 2 }));
        QCOMPARE(alerts_[0].informative, L10n::t(L10n::Key::pmClearBody));
        QCOMPARE(alerts_[0].buttons, (QStringList { L10n::t(L10n::Key::pmClear), L10n::t(L10n::Key::cancel) }));
        QCOMPARE(pane.kept().size(), 2);
        alertAnswer_ = 0;
        pane.clearKept();
        QVERIFY(pane.kept().isEmpty());
        QVERIFY(Settings::value(PromptTab::historyKey).toList().isEmpty());
        QVERIFY(!pane.emptyHistory()->isHidden());
        QCOMPARE(pane.historyCount()->text(), QString());
        pane.clearKept(); // asked even when empty
        // Three alerts in all: the cancelled one, the accepted one and this one, which shows a
        // count of 0.
        QCOMPARE(alerts_.size(), 3);
        QCOMPARE(alerts_[2].message, L10n::tf(L10n::Key::pmClearAsk, { 0 }));
    }

    void saveWritesTheHistoryAndReveals()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // The save panel is expected to open in the session's destination folder.
        Session::shared().setDestination(QUrl::fromLocalFile(folder.path()));
        Settings::setValue(PromptTab::historyKey, QVariantList { entry("A", "a"), entry("B", "") });
        PromptTab pane;
        QString shownIn, proposed;
        const QString target = folder.filePath(PromptTab::fileName);
        // Handles the next file dialog named "promptSavePanel", recording where it opened and the
        // name it proposed before answering with the default file name.
        Modals::answerNext<QFileDialog>([&](QFileDialog* dialog) {
            shownIn = dialog->directory().absolutePath();
            proposed = dialog->selectedFiles().value(0);
            FileDialogs::answer(dialog, { PromptTab::fileName });
        }, QStringLiteral("promptSavePanel"));
        pane.saveToFile();
        QCOMPARE(shownIn, QDir(folder.path()).absolutePath());
        QCOMPARE(QFileInfo(proposed).fileName(), PromptTab::fileName);
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Entries are numbered from 1, the idea goes on the next line indented by three spaces,
        // and a blank line separates entries; an empty idea still writes its indent.
        QCOMPARE(file.readAll(), QByteArray("1. A\n   a\n\n2. B\n   "));
        QCOMPARE(desktop_->revealed, QList<QUrl> { QUrl::fromLocalFile(target) });
        QVERIFY(alerts_.isEmpty());
        // The saved file is the only file in the folder, hidden ones included.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList { PromptTab::fileName });
    }

    void saveCancelledOrEmptyWritesNothing()
    {
        QTemporaryDir folder;
        Session::shared().setDestination(QUrl::fromLocalFile(folder.path()));
        PromptTab empty;
        // With no history, saving shows no panel at all, and the check below finds no modal widget
        // open.
        empty.saveToFile(); // no history: no panel at all
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        Settings::setValue(PromptTab::historyKey, QVariantList { entry("A", "a") });
        PromptTab pane;
        bool asked = false;
        Modals::answerNext<QFileDialog>([&](QFileDialog* dialog) {
            asked = true;
            // Rejecting the panel must write no file and reveal nothing.
            dialog->reject();
        }, QStringLiteral("promptSavePanel"));
        pane.saveToFile();
        QVERIFY(asked);
        QVERIFY(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
        QVERIFY(desktop_->revealed.isEmpty());
    }

    void saveIntoReadOnlyFolderReportsAndRevealsNothing()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        // The root stays open to others for reading and entering, so the folder inside it can be
        // reached.
        QFile::setPermissions(root.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                               | QFileDevice::ReadOther | QFileDevice::ExeOther);
        const QString locked = root.filePath("locked");
        QVERIFY(QDir().mkpath(locked));
        // No write bit for anyone on this folder, so creating a file in it should fail.
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther);
        Settings::setValue(PromptTab::historyKey, QVariantList { entry("A", "a") });
        PromptTab pane;
        const QString target = locked + "/" + PromptTab::fileName;
        bool saved = true;
        {
            AsNobody nobody;
            // saveTo reports failure by returning false instead of throwing.
            saved = pane.saveTo(target);
        }
        QVERIFY(!saved);
        QVERIFY(!QFile::exists(target));
        // No partial or leftover file stays behind in the folder.
        QVERIFY(QDir(locked).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
        QVERIFY(desktop_->revealed.isEmpty());
        QCOMPARE(alerts_.size(), 1);
        QCOMPARE(alerts_[0].message, L10n::t(L10n::Key::couldNotSave));
        // The alert's detail text must mention the permission problem; the check leaves out the
        // first letter so either case matches.
        QVERIFY2(alerts_[0].informative.contains("ermission"), qPrintable(alerts_[0].informative));
        // Gives the owner write access back so QTemporaryDir can remove the folder at the end of
        // the scope.
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void saveReplacesAnOlderFile()
    {
        QTemporaryDir folder;
        const QString target = folder.filePath(PromptTab::fileName);
        {
            QFile old(target);
            QVERIFY(old.open(QIODevice::WriteOnly));
            // Old content longer than the new text: any leftover tail would show in the comparison
            // below.
            old.write("older text that is longer than the new one, by a good margin");
        }
        Settings::setValue(PromptTab::historyKey, QVariantList { entry("A", "") });
        PromptTab pane;
        QVERIFY(pane.saveTo(target));
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Only the new text remains, so saving replaces the older file as a whole.
        QCOMPARE(file.readAll(), QByteArray("1. A\n   "));
    }

    void historyRowsAreDrawnByTheDelegate()
    {
        Settings::setValue(PromptTab::historyKey, QVariantList { entry("A style", "an idea"), entry("B", "") });
        PromptTab pane;
        pane.resize(400, 900);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QListView* list = pane.keptList();
        // 62 is the height the test expects the delegate to give a row holding both a style and an
        // idea.
        QCOMPARE(list->sizeHintForRow(0), 62);
        QCOMPARE(list->model()->data(list->model()->index(0, 0)).toString(), QStringLiteral("A style"));
        QCOMPARE(list->model()->data(list->model()->index(0, 0), Qt::UserRole).toString(), QStringLiteral("an idea"));
        // A double click on a row puts it back on screen.
        const QRect second = list->visualRect(list->model()->index(1, 0));
        // A single click selects the row before the double click restores it.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.center());
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, second.center());
        // Polls for up to 10 seconds, since the restore arrives through the event loop after the
        // double click.
        QTRY_COMPARE_WITH_TIMEOUT(pane.current().style, QStringLiteral("B"), 10000);
    }
};

VELORAN_TEST_MAIN(TestPane)
#include "tst_pane.moc"
