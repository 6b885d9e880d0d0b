// The watermark panel: what it shows from the stored settings, what the
// user's changes store, per-use ids sharing the last chosen tag file.
#include "support/PaneLook.h"
#include "support/TestMain.h"

#include "audio/AudioFileCheck.h"

#include "ui/PopUpButton.h"
#include "mastering/WatermarkPanel.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "ui/ElidedLabel.h"
#include "ui/Labels.h"

#include <QGraphicsOpacityEffect>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace {

// Tests WatermarkPanel for the "master", "dj" and "auto" uses, starting each test from cleared
// settings. Each test builds a panel and checks what its toggle, file label, level and placement
// pickers and note show, and what Settings holds after useFile, picker activations or toggle
// clicks. A file chosen in one panel is stored as watermarkLastFile, and a panel with no file of
// its own then shows that file while staying off. onChange calls are counted to check one call per
// stored change. While the toggle is off, both pickers are disabled and dimmed to 0.45 opacity.
void clearWatermarkSettings()
{
    for (const char* id : {"master", "dj", "auto"})
        for (const char* field : {"on", "file", "level", "placement"})
            Settings::remove(QString("watermark.%1.%2").arg(id, field));
    for (const char* key : {"watermarkLastFile", "watermarkOn", "watermarkFile", "watermarkLevel", "watermarkPlacement"})
        Settings::remove(key);
}

} // namespace

// One temporary folder and one tag file serve every test; QTemporaryDir deletes the folder when
// the test object goes.
class TestWatermarkPanel : public QObject {
    Q_OBJECT
    QTemporaryDir dir{QDir::tempPath() + "/veloran-wmpanel-XXXXXX"};
    // The file name contains a space; panels show only this name, not the folder path.
    QString tagFile;

private Q_SLOTS:
    void initTestCase()
    {
        tagFile = dir.filePath("my tag.wav");
        // A missing tag file reads as no tag (see storedValuesShown), so the file must exist
        // before any panel is built.
        QVERIFY(AudioCheck::writeAll(tagFile, "RIFF"));
    }
    // Runs before every test so that no stored value, above all the shared watermarkLastFile,
    // carries over from an earlier test.
    void init() { clearWatermarkSettings(); }

    // With nothing stored: off, the -18 level item of five, the "every 60" placement of nine, and
    // both pickers dimmed.
    void firstLaunch()
    {
        WatermarkPanel panel("master", L10n::t(L10n::Key::wmNoteMaster));
        QVERIFY(!panel.toggle()->isChecked());
        QCOMPARE(panel.toggle()->text(), L10n::t(L10n::Key::wmUseTag));
        QCOMPARE(panel.fileLabel()->text(), L10n::t(L10n::Key::wmNoTag));
        QCOMPARE(panel.levelPicker()->count(), 5);
        QCOMPARE(panel.levelPicker()->currentText(), L10n::tf(L10n::Key::wmUnderMusic, {-18}));
        QCOMPARE(panel.placePicker()->count(), 9);
        QCOMPARE(panel.placePicker()->currentText(), L10n::tf(L10n::Key::wmEvery, {60}));
        QCOMPARE(panel.note()->text(), L10n::t(L10n::Key::wmNoteMaster));
        for (PopUpButton* picker : {panel.levelPicker(), panel.placePicker()}) {
            QVERIFY(!picker->isEnabled());
            QCOMPARE(opacityOf(picker), 0.45);
        }
    }

    void choosingAFileShares()
    {
        WatermarkPanel dj("dj", L10n::t(L10n::Key::wmNoteDJ));
        int calls = 0;
        // useFile calls this synchronously, and the check inside it proves the file is already
        // stored when the callback runs.
        dj.onChange = [&] {
            ++calls;
            // Called after the change is stored.
            QCOMPARE(Settings::string("watermark.dj.file"), tagFile);
        };
        // One call both stores the file and turns the panel on, firing onChange exactly once.
        dj.useFile(tagFile);
        QCOMPARE(calls, 1);
        QVERIFY(Settings::boolean("watermark.dj.on", false));
        QCOMPARE(Settings::string("watermarkLastFile"), tagFile);
        QVERIFY(dj.toggle()->isChecked());
        QCOMPARE(dj.fileLabel()->text(), QString("my tag.wav"));
        QVERIFY(dj.levelPicker()->isEnabled());
        QCOMPARE(opacityOf(dj.levelPicker()), 1.0);

        // The mastering panel, with no file of its own, starts from that file, still off.
        WatermarkPanel master("master", L10n::t(L10n::Key::wmNoteMaster));
        QCOMPARE(master.fileLabel()->text(), QString("my tag.wav"));
        QVERIFY(!master.toggle()->isChecked());
        QVERIFY(!master.placePicker()->isEnabled());
        // Showing the shared file does not store "on" for master.
        QVERIFY(!WatermarkSettings::stored("master").isOn);
    }

    void userChangesAreStored()
    {
        WatermarkPanel panel("auto", L10n::t(L10n::Key::wmNoteAuto));
        panel.useFile(tagFile);
        int calls = 0;
        // Set after useFile so that its call is not counted; calls counts only the two picks and
        // the click below.
        panel.onChange = [&] { ++calls; };

        panel.levelPicker()->setCurrentIndex(panel.levelPicker()->findData(-6));
        // Only activated is treated as the user's pick, so the test emits it after selecting the
        // item; each emission stores and calls onChange.
        Q_EMIT panel.levelPicker()->activated(panel.levelPicker()->currentIndex());
        // Item data 1008 is stored as the integer 1008 and read back as Placement::timesAcross(8).
        panel.placePicker()->setCurrentIndex(panel.placePicker()->findData(1008));
        Q_EMIT panel.placePicker()->activated(panel.placePicker()->currentIndex());
        QCOMPARE(calls, 2);
        Master::Watermark wm = WatermarkSettings::stored("auto");
        QCOMPARE(wm.level, -6.0);
        QVERIFY(wm.placement == Master::Placement::timesAcross(8));
        QCOMPARE(Settings::integer("watermark.auto.placement", 0), 1008);

        // Unchecking stores "off", keeps the file and disables both menus.
        panel.toggle()->click();
        QCOMPARE(calls, 3);
        QVERIFY(!Settings::boolean("watermark.auto.on", true));
        QCOMPARE(Settings::string("watermark.auto.file"), tagFile);
        QVERIFY(!panel.levelPicker()->isEnabled());
        QCOMPARE(opacityOf(panel.placePicker()), 0.45);
    }

    void storedValuesShown()
    {
        Settings::setValue("watermark.master.on", true);
        Settings::setValue("watermark.master.file", tagFile);
        // -24.7 selects the -24 item, so the level is cut toward zero rather than rounded
        // (rounding would give -25).
        Settings::setValue("watermark.master.level", -24.7);
        // A stored -120 selects the "scattered 120" item.
        Settings::setValue("watermark.master.placement", -120);
        WatermarkPanel panel("master", QString());
        QVERIFY(panel.toggle()->isChecked());
        QCOMPARE(panel.levelPicker()->currentData().toInt(), -24); // truncated to whole dB
        QCOMPARE(panel.placePicker()->currentText(), L10n::tf(L10n::Key::wmScattered, {120}));

        // A level no item carries shows no item; the next change stores -18.
        Settings::setValue("watermark.master.level", -20.0);
        WatermarkPanel other("master", QString());
        // No item carries -20, so nothing is selected.
        QCOMPARE(other.levelPicker()->currentIndex(), -1);
        // The click turns the panel off and stores every field; with no level item selected, -18
        // is stored.
        other.toggle()->click();
        QCOMPARE(WatermarkSettings::stored("master").level, -18.0);

        // A removed tag file reads as none.
        Settings::setValue("watermark.master.file", dir.filePath("gone.wav"));
        // The stored path names a file that was never written.
        WatermarkPanel gone("master", QString());
        QCOMPARE(gone.fileLabel()->text(), L10n::t(L10n::Key::wmNoTag));
        QVERIFY(!gone.levelPicker()->isEnabled());
    }
};

VELORAN_TEST_MAIN(TestWatermarkPanel)
#include "tst_watermarkpanel.moc"
