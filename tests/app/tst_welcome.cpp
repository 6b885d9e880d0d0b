// The output sheet: what it selects from the stored settings, the size notes
// for every format, MP3 rate and video shape, choices stored the moment they
// are clicked, and the notice that only the start button sends.
#include "app/WelcomeSheet.h"
#include "platform/DesktopHook.h"
#include "platform/Settings.h"
#include "service/Session.h"
#include "support/TestMain.h"
#include "video/StoredAspect.h"
#include "ui/AccentButton.h"
#include "ui/ChipButton.h"
#include "ui/FlowStack.h"
#include "ui/PartnerBar.h"
#include "ui/SegmentBar.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>

#include <memory>

namespace {

// Separator between a size and its explanation in both notes: a middle dot with two spaces on each
// side.
const QString dot = QStringLiteral("  \u00B7  ");

// A click in the middle of segment `index` of `bar`.
void clickSegment(SegmentBar* bar, int index)
{
    // Segments are taken as equal in width: with width 500 and 5 items, index 4 clicks at x = 500
    // × 4.5 / 5 = 450.
    const int n = bar->items().size();
    const int x = int(bar->width() * (index + 0.5) / n);
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(x, bar->height() / 2));
}

// The flag is passed to the sheet's constructor; an unexposed window only logs a warning, so the
// test goes on and fails on its own checks.
std::unique_ptr<WelcomeSheet> openSheet(bool partners)
{
    auto sheet = std::make_unique<WelcomeSheet>(partners);
    sheet->show();
    if (!QTest::qWaitForWindowExposed(sheet.get()))
        qWarning("sheet not exposed");
    return sheet;
}

} // namespace

class WelcomeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test, clearing the first-run flag and the three output choices so every
    // sheet opens as on a first run.
    void init()
    {
        for (const char* key : { "welcomeShown", "outputAudioFormat", "outputVideoAspect", "mp3Bitrate" })
            Settings::remove(QString::fromLatin1(key));
    }

    void defaultsWithNothingStored()
    {
        auto sheet = openSheet(true);
        // Tag 0 is the first segment of each bar, WAV and portrait, and the rate bar's tags are
        // kilobits per second, 320 by default.
        QCOMPARE(sheet->audioBar()->selectedTag(), 0);
        QCOMPARE(sheet->videoBar()->selectedTag(), 0);
        QCOMPARE(sheet->rateBar()->selectedTag(), 320);
        // The rate row is shown only while MP3 is selected.
        QVERIFY(sheet->rateRow()->isHidden());
        QCOMPARE(sheet->audioNote()->text(),
                 QStringLiteral("about 64 MB for a four-minute track") + dot + "lossless: nothing is thrown away");
        QCOMPARE(sheet->videoNote()->text(),
                 QString::fromUtf8("1080 × 1920, about 240 MB for four minutes") + dot + "for Reels, Shorts and TikTok");
        // With nothing stored, stored() reads as WAV and the aspect as portrait.
        QCOMPARE(Sound::Format::stored(), Sound::Format(Sound::Format::wav));
        QCOMPARE(StoredAspect::read(), VideoEngine::Look::Aspect(VideoEngine::Look::Aspect::portrait));
        // Opening the sheet alone does not mark the first run as seen.
        QVERIFY(!WelcomeSheet::hasBeenSeen());
    }

    void pickingAFormatStoresItAtOnce_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("note");
        QTest::addColumn<bool>("rateShown");
        const QString lossless = dot + "lossless: nothing is thrown away";
        const QString lossy = dot + "smaller, and a little is thrown away";
        // Audio segments in order: WAV 0, FLAC 1, ALAC 2, AAC 3, MP3 4; `raw` is the exact string
        // written to settings.
        QTest::newRow("FLAC") << 1 << "FLAC" << "about 36 MB for a four-minute track" + lossless << false;
        QTest::newRow("ALAC") << 2 << "ALAC (m4a)" << "about 38 MB for a four-minute track" + lossless << false;
        QTest::newRow("AAC") << 3 << "AAC (m4a)" << "about 8 MB for a four-minute track" + lossy << false;
        // MP3 at the default 320 kbps, 10 MB.
        QTest::newRow("MP3") << 4 << "MP3" << "about 10 MB for a four-minute track" + lossy << true;
    }

    void pickingAFormatStoresItAtOnce()
    {
        QFETCH(int, index);
        QFETCH(QString, raw);
        QFETCH(QString, note);
        QFETCH(bool, rateShown);
        auto sheet = openSheet(true);
        // Clicks store a choice at once but post no notice; only the start button posts one.
        QSignalSpy notices(&Session::shared(), &Session::outputSettingsChanged);
        clickSegment(sheet->audioBar(), index);
        QCOMPARE(Settings::string("outputAudioFormat"), raw);
        QCOMPARE(Sound::Format::stored().rawValue(), raw);
        QCOMPARE(sheet->audioNote()->text(), note);
        QCOMPARE(sheet->rateRow()->isVisible(), rateShown);
        QCOMPARE(notices.size(), 0);
        // The start button stays inside the window, also with the rate row shown.
        QVERIFY(sheet->startButton()->geometry().bottom() <= sheet->height());
        QVERIFY(sheet->height() >= WelcomeSheet::minimumWindowHeight);
    }

    void eachMP3RateSizesTheNote_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("kbps");
        QTest::addColumn<int>("megabytes");
        // Each size equals kbps × 240 seconds ÷ 8 in thousands of kilobytes, rounded: 128 gives
        // 3840, so 4; 192 gives 5760, so 6.
        QTest::newRow("128") << 0 << 128 << 4;
        QTest::newRow("192") << 1 << 192 << 6;
        QTest::newRow("256") << 2 << 256 << 8;
        QTest::newRow("320") << 3 << 320 << 10;
    }

    void eachMP3RateSizesTheNote()
    {
        QFETCH(int, index);
        QFETCH(int, kbps);
        QFETCH(int, megabytes);
        // Start from another rate so that every row is a change.
        Settings::setValue("mp3Bitrate", kbps == 320 ? 128 : 320);
        // Opened without partners; the rate bar works the same either way.
        auto sheet = openSheet(false);
        // Index 4 is MP3, which reveals the rate row.
        clickSegment(sheet->audioBar(), 4);
        QVERIFY(sheet->rateRow()->isVisible());
        clickSegment(sheet->rateBar(), index);
        QCOMPARE(Settings::integer("mp3Bitrate", 0), kbps);
        QCOMPARE(sheet->audioNote()->text(),
                 QStringLiteral("about %1 MB for a four-minute track").arg(megabytes) + dot
                     + "smaller, and a little is thrown away");
        // The static size text follows the stored rate, so it matches the note just shown.
        QCOMPARE(WelcomeSheet::audioSize(Sound::Format::mp3),
                 QStringLiteral("about %1 MB for a four-minute track").arg(megabytes));
    }

    void eachVideoShapeSizesTheNote_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("note");
        // Video segments: 0 portrait (stored as 9:16), 1 square, 2 wide; 240 MB is the same for
        // every shape, so only the pixel size and use change.
        QTest::newRow("1:1") << 1 << "1:1"
                             << QString::fromUtf8("1080 × 1080, about 240 MB for four minutes") + dot + "for a feed post";
        QTest::newRow("16:9") << 2 << "16:9"
                              << QString::fromUtf8("1920 × 1080, about 240 MB for four minutes") + dot + "for YouTube";
    }

    void eachVideoShapeSizesTheNote()
    {
        QFETCH(int, index);
        QFETCH(QString, raw);
        QFETCH(QString, note);
        auto sheet = openSheet(true);
        clickSegment(sheet->videoBar(), index);
        QCOMPARE(Settings::string("outputVideoAspect"), raw);
        QCOMPARE(sheet->videoNote()->text(), note);
        // And back to portrait.
        clickSegment(sheet->videoBar(), 0);
        QCOMPARE(Settings::string("outputVideoAspect"), QStringLiteral("9:16"));
        QCOMPARE(sheet->videoNote()->text(),
                 QString::fromUtf8("1080 × 1920, about 240 MB for four minutes") + dot + "for Reels, Shorts and TikTok");
    }

    void storedChoicesAreSelectedWhenOpened()
    {
        // Stored values select their segments when the sheet opens: AAC is audio tag 3, 16:9 is
        // video tag 2, and 192 is the rate tag itself.
        Settings::setValue("outputAudioFormat", "AAC (m4a)");
        Settings::setValue("outputVideoAspect", "16:9");
        Settings::setValue("mp3Bitrate", 192);
        auto sheet = openSheet(false);
        QCOMPARE(sheet->audioBar()->selectedTag(), 3);
        QCOMPARE(sheet->videoBar()->selectedTag(), 2);
        QCOMPARE(sheet->rateBar()->selectedTag(), 192);
        // The note follows the stored AAC choice without any click.
        QCOMPARE(sheet->audioNote()->text(), "about 8 MB for a four-minute track" + dot + "smaller, and a little is thrown away");
    }

    void unknownStoredValuesReadAsDefaultsAndStay()
    {
        Settings::setValue("outputAudioFormat", "mp3"); // letter case counts
        // 4:3 is not one of the three shapes offered, and 160 is not one of the four rates, so
        // both read as the defaults.
        Settings::setValue("outputVideoAspect", "4:3");
        Settings::setValue("mp3Bitrate", 160);
        auto sheet = openSheet(false);
        QCOMPARE(sheet->audioBar()->selectedTag(), 0);
        QCOMPARE(sheet->videoBar()->selectedTag(), 0);
        QCOMPARE(sheet->rateBar()->selectedTag(), 320);
        QCOMPARE(Sound::Format::stored(), Sound::Format(Sound::Format::wav));
        // Nothing is rewritten until the user picks.
        QCOMPARE(Settings::string("outputAudioFormat"), QStringLiteral("mp3"));
        QCOMPARE(Settings::string("outputVideoAspect"), QStringLiteral("4:3"));
    }

    void onlyTheStartButtonEndsTheFirstRun()
    {
        // One spy spans the whole test, so its count accumulates across the close and both start
        // rounds.
        QSignalSpy notices(&Session::shared(), &Session::outputSettingsChanged);

        // Closed with the window's close button: choices kept, nothing posted.
        {
            auto sheet = openSheet(true);
            // Index 1 stores 1:1 at once, and closing keeps it.
            clickSegment(sheet->videoBar(), 1);
            sheet->close();
            QVERIFY(!sheet->isVisible());
            QCOMPARE(notices.size(), 0);
            QVERIFY(!Settings::contains("welcomeShown"));
            QCOMPARE(Settings::string("outputVideoAspect"), QStringLiteral("1:1"));
        }

        // The start button, twice over two openings: each time it marks the
        // first run over, posts the notice and closes.
        for (int round = 1; round <= 2; ++round) {
            auto sheet = openSheet(true);
            QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
            // The count equals the round, so each press of the start button posts exactly one
            // notice.
            QCOMPARE(notices.size(), round);
            QVERIFY(WelcomeSheet::hasBeenSeen());
            QVERIFY(!sheet->isVisible());
        }
    }

    // From the keyboard: Return is the start button, Escape the close button;
    // the arrows on the first choice pick a format and store it.
    void keyboard_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<bool>("seen");
        QTest::addColumn<QString>("format");
        QTest::newRow("Return starts") << int(Qt::Key_Return) << true << true << QString();
        QTest::newRow("keypad Enter starts") << int(Qt::Key_Enter) << true << true << QString();
        QTest::newRow("Escape closes") << int(Qt::Key_Escape) << true << false << QString();
        // Right moves one segment from WAV to FLAC; End moves to the last segment, MP3.
        QTest::newRow("Right picks FLAC") << int(Qt::Key_Right) << false << false << QStringLiteral("FLAC");
        QTest::newRow("End picks MP3") << int(Qt::Key_End) << false << false << QStringLiteral("MP3");
    }
    void keyboard()
    {
        QFETCH(int, key);
        QFETCH(bool, closes);
        QFETCH(bool, seen);
        QFETCH(QString, format);
        QSignalSpy notices(&Session::shared(), &Session::outputSettingsChanged);
        auto sheet = openSheet(true);
        // The sheet must be the active window for key clicks to reach it.
        sheet->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(sheet.get()));
        // The keyboard starts on the first choice.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(sheet->audioBar()));
        // Keypad Enter is sent with the keypad modifier, as a key on the numeric keypad arrives.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QTRY_COMPARE(sheet->isVisible(), !closes);
        QCOMPARE(WelcomeSheet::hasBeenSeen(), seen);
        QCOMPARE(notices.size(), seen ? 1 : 0);
        // Rows that pick nothing expect an empty string, since init removed the key.
        QCOMPARE(Settings::string("outputAudioFormat"), format);
        if (!format.isEmpty())
            QCOMPARE(sheet->rateRow()->isVisibleTo(sheet.get()), format == QLatin1String("MP3"));
    }

    void everyStopIsAControl_data()
    {
        QTest::addColumn<bool>("partners");
        QTest::newRow("with partner links") << true;
        QTest::newRow("without") << false;
    }
    // Tab goes round the sheet's controls only, each of which draws its
    // focus ring: from "Start using Veloran" straight back to the audio
    // formats, with no stop between that shows nothing.
    void everyStopIsAControl()
    {
        QFETCH(bool, partners);
        auto sheet = openSheet(partners);
        sheet->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(sheet.get()));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(sheet->audioBar()));
        QList<QWidget*> stops;
        // At most 40 presses, so a Tab order that never returns to the audio bar ends the loop
        // instead of running forever.
        for (int i = 0; i < 40; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* at = QApplication::focusWidget();
            QVERIFY(at);
            // The audio bar is where the round started, so it ends the walk and is not recorded as
            // a stop.
            if (at == sheet->audioBar())
                break;
            stops << at;
        }
        QVERIFY(!stops.isEmpty());
        // The last stop before wrapping is the start button.
        QCOMPARE(stops.last(), static_cast<QWidget*>(sheet->startButton()));
        for (QWidget* stop : stops)
            QVERIFY2(qobject_cast<SegmentBar*>(stop) || qobject_cast<ChipButton*>(stop) || qobject_cast<AccentButton*>(stop),
                     stop->metaObject()->className());
        // And back the other way.
        QTest::keyClick(sheet->audioBar(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(sheet->startButton()));
    }

    // After a click on the window it was opened over (which the window
    // manager answers by activating that window, though the sheet blocks its
    // input), the sheet takes the keyboard back: Return and Escape reach it.
    void keysReachTheSheetAfterAClickOnItsWindow_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("seen");
        QTest::newRow("Return starts") << int(Qt::Key_Return) << true;
        QTest::newRow("Escape closes") << int(Qt::Key_Escape) << false;
    }
    void keysReachTheSheetAfterAClickOnItsWindow()
    {
        QFETCH(int, key);
        QFETCH(bool, seen);
        QWidget main;
        main.setGeometry(50, 50, 700, 500);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        auto* sheet = new WelcomeSheet(true, &main);
        // Cleared so the sheet object survives its own close and hasBeenSeen can be checked before
        // it is deleted by hand.
        sheet->setAttribute(Qt::WA_DeleteOnClose, false);
        sheet->show();
        sheet->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(sheet));
        // Activating the main window stands in for a click on it.
        main.activateWindow(); // what a click on it brings
        // The sheet takes activation back, and the focus window below is the sheet's own.
        QTRY_VERIFY(sheet->isActiveWindow());
        QVERIFY(QGuiApplication::focusWindow() == sheet->windowHandle());
        QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key(key));
        QTRY_VERIFY(!sheet->isVisible());
        QCOMPARE(WelcomeSheet::hasBeenSeen(), seen);
        // Deleted by hand before `main` leaves scope.
        delete sheet;
    }

    // Opened over a window it is that window's modal dialog, centred over it.
    void sheetOfTheWindowItOpensOver()
    {
        QWidget main;
        main.setGeometry(50, 50, 700, 500);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        auto* sheet = new WelcomeSheet(true, &main);
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        QVERIFY(sheet->isWindow());
        // A dialog-type window modal only to its parent window.
        QCOMPARE(sheet->window()->windowType(), Qt::Dialog);
        sheet->show();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        QVERIFY(QApplication::activeModalWidget() == sheet);
        // Across: centred over it (down, the screen may be too short for that).
        QVERIFY(qAbs(sheet->frameGeometry().center().x() - main.frameGeometry().center().x()) <= 2);
        sheet->close();

        // Without a window it stands alone.
        auto alone = openSheet(true);
        // Without a parent window it is not modal at all.
        QCOMPARE(alone->windowModality(), Qt::NonModal);
    }

    void partnerLinksOnlyWhenAsked()
    {
        // install owns the hook; the raw pointer is used only to read the URLs it recorded.
        auto* hook = new RecordingDesktopHook;
        DesktopHook::install(std::unique_ptr<DesktopHook>(hook));

        auto withPartners = openSheet(true);
        QVERIFY(withPartners->partnerChips());
        const QList<QWidget*> chips = withPartners->partnerChips()->views();
        QCOMPARE(chips.size(), PartnerBar::partners().size());
        // A click on the second chip opens that partner's URL through the hook.
        QTest::mouseClick(chips.at(1), Qt::LeftButton, {}, chips.at(1)->rect().center());
        QCOMPARE(hook->opened, QList<QUrl>({ QUrl(PartnerBar::partners().at(1).url) }));
        // Indexes -1 and one past the end open nothing, so exactly one URL stays recorded.
        withPartners->openPartner(-1);
        withPartners->openPartner(int(PartnerBar::partners().size()));
        QCOMPARE(hook->opened.size(), 1);
        // The disclosure label exists only when partners are shown.
        QVERIFY(withPartners->findChild<QLabel*>("partnerDisclosure"));

        auto plain = openSheet(false);
        QVERIFY(!plain->partnerChips());
        QVERIFY(!plain->findChild<QLabel*>("partnerDisclosure"));
        // The width is fixed at windowWidth, and the start button stays inside the window even
        // without partners.
        QCOMPARE(plain->width(), WelcomeSheet::windowWidth);
        QVERIFY(plain->height() >= WelcomeSheet::minimumWindowHeight);
        QVERIFY(plain->startButton()->geometry().bottom() <= plain->height());
        // A fresh recording hook replaces the one inspected here, so no later test opens real
        // URLs.
        DesktopHook::install(std::make_unique<RecordingDesktopHook>());
    }
};

VELORAN_TEST_MAIN(WelcomeTest)
#include "tst_welcome.moc"
