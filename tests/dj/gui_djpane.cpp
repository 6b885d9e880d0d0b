// The DJ pane on a real display at the tools column's width: a box of five
// songs read, then mixed with the render held on its second track. Checks
// what a user sees: every card inside the column, the mix card's rows side by
// side without overlapping, the count and status lines whole, the deck
// visibly turning while it works (its drawn pixels change), and the player
// bar inside the pane at the end.
//
// With VELORAN_SHOTS set to a folder, the three states are saved there as
// dj-analysed.png, dj-rendering.png and dj-finished.png.
#include "support/Gate.h"
#include "support/TestMain.h"

#include "dj/DJTab.h"
#include "dj/SetCurveView.h"
#include "dj/TurntableView.h"
#include "ui/PlayerBar.h"
#include "audio/AudioFile.h"
#include "platform/DesktopHook.h"
#include "platform/Settings.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/CardView.h"
#include "ui/ElidedLabel.h"
#include "ui/MenuChip.h"
#include "ui/Theme.h"
#include "ui/ToggleChip.h"

#include <QPainter>
#include <QScrollArea>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>

namespace {

constexpr int longWait = 90000;
constexpr double rate = 44100;

void writeSong(const QString& path, int tonic, bool minor, double bpm, double seconds, double level)
{
    const double pi = std::numbers::pi;
    const int third = minor ? 3 : 4;
    const std::vector<std::vector<int>> chords{{0, third, 7}, {5, 5 + third, 12}, {7, 11, 14}, {0, third, 7}};
    Sound::Channel mono(std::size_t(seconds * rate), 0.0);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        const double t = double(i) / rate;
        double v = 0;
        for (int note : chords[std::size_t(t / 2) % chords.size()]) {
            const double f = 261.6255653005986 * std::pow(2.0, (tonic + note) / 12.0);
            v += level * 0.08 * std::sin(2 * pi * f * t);
        }
        const double sinceBeat = std::fmod(t, 60.0 / bpm);
        v += level * 0.5 * std::sin(2 * pi * 45 * sinceBeat) * std::exp(-sinceBeat / 0.05);
        mono[i] = v;
    }
    Sound::write({mono, mono}, rate, Sound::Format::wav, path);
}

// The pane on the window's background, as the main window shows it.
class Column : public QWidget {
public:
    explicit Column(QWidget* child)
    {
        child->setParent(this);
        setFixedSize(400, 1500);
        child->setGeometry(rect());
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::bg()); }
};

void shoot(QWidget* w, const QString& name)
{
    const QString folder = qEnvironmentVariable("VELORAN_SHOTS");
    if (!folder.isEmpty())
        QVERIFY(w->grab().save(folder + "/" + name));
}

QRect inside(QWidget* w, QWidget* ancestor) { return QRect(w->mapTo(ancestor, QPoint(0, 0)), w->size()); }

} // namespace

class GuiDJPane : public QObject {
    Q_OBJECT
    QTemporaryDir root{QDir::tempPath() + "/veloran-djgui-XXXXXX"};

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(root.isValid());
        DesktopHook::install(std::make_unique<RecordingDesktopHook>());
        Session::shared().setDestination(QUrl::fromLocalFile(root.filePath("save")));
        Settings::setValue("djOutputFolder", root.filePath("mixes"));
    }

    void analysedThenMixing()
    {
        const QString box = root.filePath("box");
        QVERIFY(QDir().mkpath(box));
        writeSong(box + "/01 Night Drive.wav", 9, true, 122, 30, 0.5);
        writeSong(box + "/02 Harbour Lights.wav", 0, false, 124, 30, 0.9);
        writeSong(box + "/03 Glass Stairs.wav", 4, true, 120, 30, 0.3);
        writeSong(box + "/04 Solar Wind.wav", 7, false, 126, 30, 1.2);
        writeSong(box + "/05 Last Tram.wav", 11, true, 121, 30, 0.7);

        auto* pane = new DJTab;
        Column column(pane);
        column.show();
        QVERIFY(QTest::qWaitForWindowExposed(&column));
        pane->takeFolder(box);
        QSignalSpy analysed(pane, &DJTab::analysisFinished);
        pane->analyseOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(analysed.size(), 1, longWait);
        QCOMPARE(pane->set().size(), std::size_t(5));

        // Every card inside the column, 16 px in from its sides.
        QWidget* document = pane->scrollArea()->widget();
        for (CardView* card : document->findChildren<CardView*>(Qt::FindDirectChildrenOnly)) {
            const QRect r = inside(card, pane);
            QVERIFY2(r.left() >= 16 && r.right() <= pane->scrollArea()->viewport()->width() - 16 + 1,
                     qPrintable(QString("card at %1..%2").arg(r.left()).arg(r.right())));
        }
        // The mix card's chips stand side by side inside the card without overlapping.
        const QList<QWidget*> chips{pane->orderChip(), pane->lengthChip(), pane->formatChip()};
        for (int i = 1; i < chips.size(); ++i)
            QVERIFY(inside(chips[i - 1], pane).right() < inside(chips[i], pane).left());
        QVERIFY(inside(chips.last(), pane).right() < inside(pane->renderButton(), pane).right());
        for (QWidget* toggle : {static_cast<QWidget*>(pane->levelChip()), static_cast<QWidget*>(pane->keyChip())})
            QVERIFY(inside(toggle, pane).right() <= inside(pane->renderButton(), pane).right());
        // The lines a user reads whole.
        QVERIFY(!pane->statusLabel()->isElided());
        QVERIFY(!pane->specLabel()->isElided());
        QVERIFY(!pane->subLabel()->isElided());
        QVERIFY(pane->countLabel()->width() >= pane->countLabel()->sizeHint().width());
        // The longest count line, after a stopped read, still shows whole (wrapped when it must).
        const std::vector<DJ::Analysis> whole = pane->set();
        pane->adopt(whole, 10);
        QCOMPARE(pane->countLabel()->text(), QString("5 of 10 read — a part of the box"));
        QTRY_VERIFY_WITH_TIMEOUT(pane->countLabel()->heightForWidth(pane->countLabel()->width())
                                     <= pane->countLabel()->height(), longWait);
        pane->adopt(whole);
        QVERIFY(!pane->curve()->showsHint());
        shoot(&column, "dj-analysed.png");

        // Mixing, held on the second track: the deck turns and the arm has moved in.
        auto gate = std::make_shared<Gate>();
        // Let go of the worker whatever happens, before the pane waits for it.
        const auto letGo = qScopeGuard([gate] { gate->release(); });
        const DJTab::Renderer real = DJTab::defaultRenderer();
        pane->setRenderer([gate, real](const std::vector<DJ::Analysis>& set, const DJ::MixSettings& settings,
                                       const QString& folder, const DJ::Progress& progress,
                                       const StopToken& stop) {
            return real(set, settings, folder, [gate, progress](double fraction, const QString& title) {
                progress(fraction, title);
                if (fraction > 0.35 && fraction < 0.45)
                    gate->pass();
            }, stop);
        });
        QSignalSpy rendered(pane, &DJTab::renderFinished);
        pane->renderOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(gate->arrivals.load(), 1, longWait);
        TurntableView* deck = pane->deck();
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(deck->progress() - 0.4) < 1e-9, longWait);
        QTRY_COMPARE_WITH_TIMEOUT(deck->armAnimation()->state(), QAbstractAnimation::Stopped, longWait);
        QVERIFY(deck->isSpinning());
        const QImage first = deck->grab().toImage();
        const double at = deck->angle();
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(deck->angle() - at) > 0.5, longWait);
        const QImage second = deck->grab().toImage();
        QVERIFY(first != second); // the record is drawn turned
        shoot(&column, "dj-rendering.png");

        gate->release();
        QTRY_COMPARE_WITH_TIMEOUT(rendered.size(), 1, longWait);
        QVERIFY(pane->finished());
        QTRY_VERIFY_WITH_TIMEOUT(pane->playerBar()->isVisible(), longWait);
        const QRect bar = inside(pane->playerBar(), pane);
        QCOMPARE(bar.left(), 14);
        QCOMPARE(pane->width() - 1 - bar.right(), 14);
        QCOMPARE(pane->height() - 1 - bar.bottom(), 14);
        QTRY_COMPARE_WITH_TIMEOUT(deck->spinDownAnimation()->state(), QAbstractAnimation::Stopped, longWait);
        shoot(&column, "dj-finished.png");
    }
};

VELORAN_TEST_MAIN(GuiDJPane)
#include "gui_djpane.moc"
