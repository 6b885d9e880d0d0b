// The mastering pane while a batch works, in a real window: the button the
// user pressed stays where it was (the verdict keeps its room), which file and
// how far show right under it and stay in view, in English and in Arabic.
// With VELORAN_SHOT_DIR set, a picture of the window in the middle of the
// batch is saved there for a person to look at.
#include "support/TestMain.h"

#include "audio/AudioFileCheck.h"

#include "mastering/MasteringTab.h"
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/ElidedLabel.h"

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>

using namespace AudioCheck;

namespace {

constexpr int longWait = 90000;
constexpr double rate = 44100;

// Where a widget stands in the window.
QRect inWindow(const QWidget* w) { return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size()); }

} // namespace

class GuiMasteringBatch : public QObject {
    Q_OBJECT
    QTemporaryDir root{QDir::tempPath() + "/veloran-mbatch-XXXXXX"};
    QString batch;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(root.isValid());
        DesktopHook::install(std::make_unique<RecordingDesktopHook>());
        batch = root.filePath("My batch");
        QVERIFY(QDir().mkpath(batch));
        Session::shared().setDestination(QUrl::fromLocalFile(root.filePath("save")));
        // Loud, peaking tracks: the verdict says so in a few lines.
        for (const char* name : {"01 Opening", "02 Night drive", "03 Long way home", "04 Closing"})
            Sound::write(sine(2, rate, 20, 0.99, 220), rate, Sound::Format::wav, batch + "/" + name + ".wav");
    }

    void batchInProgress_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("English") << "en";
        QTest::newRow("Arabic") << "ar";
    }

    void batchInProgress()
    {
        QFETCH(QString, language);
        Settings::setValue("masteringOutputFolder", root.filePath("out " + language));
        L10n::setCode(language);
        QGuiApplication::setLayoutDirection(language == "ar" ? Qt::RightToLeft : Qt::LeftToRight);

        MasteringTab pane;
        pane.resize(420, 900);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        pane.takeFolder(batch);
        QTRY_VERIFY_WITH_TIMEOUT(!pane.isMeasuring(), longWait);
        QVERIFY(pane.masterButton()->isEnabled());
        QVERIFY(!pane.verdict()->text().isEmpty());
        // The user sees the pane settle, scrolls down to the button and
        // presses it there. Word-wrapped lines take a few layout passes, which
        // a busy machine hands out late: lay out until nothing is pending.
        const auto settle = [&] {
            for (int pass = 0; pass < 8; ++pass) {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                QCoreApplication::processEvents();
            }
        };
        settle();
        pane.scrollArea()->ensureWidgetVisible(pane.masterButton(), 0, 120);
        settle();
        const QRect before = inWindow(pane.masterButton());

        QSignalSpy finished(&pane, &MasteringTab::runFinished);
        QRect during;
        bool inView = false, named = false;
        QImage shot;
        connect(&pane, &MasteringTab::masteringFile, this, [&](int index, const QString&) {
            if (index != 1)
                return;
            settle(); // the layout settles as a user would see it
            during = inWindow(pane.masterButton());
            const QRect viewport = inWindow(pane.scrollArea()->viewport());
            inView = viewport.contains(inWindow(pane.progress())) && viewport.contains(inWindow(pane.runLabel()))
                  && pane.progress()->isVisible();
            named = pane.runLabel()->text() == "Mastering 2 of 4 — " + L10n::isolated("02 Night drive");
            shot = pane.window()->grab().toImage();
        });
        QTest::mouseClick(pane.masterButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, longWait);

        QVERIFY(during.isValid());
        QCOMPARE(during.topLeft(), before.topLeft()); // the Stop button stands where the button was pressed
        QVERIFY(inView);
        QVERIFY(named);
        const QByteArray shots = qgetenv("VELORAN_SHOT_DIR");
        if (!shots.isEmpty())
            QVERIFY(shot.save(QDir(QString::fromLocal8Bit(shots)).filePath("mastering-batch-" + language + ".png")));
        // Every platform name shows whole in its column.
        const QFontMetrics metrics(pane.table()->font());
        for (int row = 0; row < pane.table()->model()->rowCount(); ++row) {
            const QString name = pane.table()->model()->index(row, 0).data().toString();
            QVERIFY2(pane.table()->columnWidth(0) >= metrics.horizontalAdvance(name), qPrintable(name));
            QCOMPARE(pane.table()->model()->index(row, 2).data(Qt::ToolTipRole).toString(),
                     pane.table()->model()->index(row, 2).data().toString());
        }
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        L10n::setCode("en");
    }
};

VELORAN_TEST_MAIN(GuiMasteringBatch)
#include "gui_masteringbatch.moc"
