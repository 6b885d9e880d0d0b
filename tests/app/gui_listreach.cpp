// The lists the panes show more of than fits, as the keyboard reaches them in
// the main window at 1000 × 700, in English and in Arabic (right to left):
// the DJ set, the Mastering platforms and the Automater log are each a stop
// of the window's Tab order, Tab from the active tab comes to each, the list
// then shows its focus mark, and Page Down, Down and Page Up scroll it (and
// not the pane around it, also past its last row).
//
// With VELORAN_SHOTS set to a folder, each pane is saved there, its list
// focused, as reach-<pane>-<code>.png.
#include "support/Settle.h"
#include "support/TestMain.h"

#include "app/MainController.h"
#include "audio/AudioFileCheck.h"
#include "audio/AudioFile.h"
#include "automation/AutomaterTab.h"
#include "dj/DJTab.h"
#include "dj/Records.h"
#include "mastering/MasteringTab.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "service/Session.h"
#include "ui/FocusMark.h"

#include <QAbstractScrollArea>
#include <QDir>
#include <QGuiApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>

namespace {

constexpr int longWait = 60000;

void shoot(QWidget* w, const QString& name)
{
    const QString folder = qEnvironmentVariable("VELORAN_SHOTS");
    if (!folder.isEmpty())
        QVERIFY(w->grab().save(folder + QLatin1Char('/') + name));
}

template <typename Pane>
int indexOf(MainController& controller)
{
    for (int i = 0; i < controller.panes().size(); ++i)
        if (qobject_cast<Pane*>(controller.panes().at(i).view))
            return i;
    return -1;
}

} // namespace

class GuiListReach : public QObject {
    Q_OBJECT
    QString save;

private Q_SLOTS:
    void initTestCase()
    {
        // No page needs to load: the web panes point at a loopback port where
        // nothing answers.
        qputenv("VELORAN_SERVICE_HOME", "http://127.0.0.1:9/");
        qputenv("VELORAN_SITE_ORIGIN", "http://127.0.0.1:9");
        save = TestEnv::home() + QStringLiteral("/save");
        QVERIFY(QDir().mkpath(save));
        Sound::write(AudioCheck::sine(2, 44100, 1, 0.1, 440), 44100, Sound::Format::wav, save + "/Night Drive.wav");
        Session::shared().setDestination(QUrl::fromLocalFile(save));
    }

    void cleanup()
    {
        Settings::remove("appLanguage");
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }

    void listsTakeTheKeyboard_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("pane");
        for (const char* code : { "en", "ar" })
            for (const char* pane : { "dj", "mastering", "automater" })
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(pane, code))) << code << pane;
    }
    void listsTakeTheKeyboard()
    {
        QFETCH(QString, code);
        QFETCH(QString, pane);
        L10n::setCode(code);
        QGuiApplication::setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
        MainController controller;
        controller.resize(1000, 700);
        controller.show();
        QVERIFY(QTest::qWaitForWindowExposed(&controller));
        QApplication::setActiveWindow(&controller);
        settle(&controller);

        // Each pane with more in its list than the list shows.
        QAbstractScrollArea* list = nullptr;
        int index = -1;
        if (pane == QLatin1String("dj")) {
            index = indexOf<DJTab>(controller);
            controller.selectTab(index);
            auto* dj = static_cast<DJTab*>(controller.panes().at(index).view);
            std::vector<DJ::Analysis> set;
            for (int i = 1; i <= 13; ++i)
                set.emplace_back(QUrl::fromLocalFile(save + QStringLiteral("/%1.wav").arg(i)),
                                 QStringLiteral("%1 - A Long Night Drive Through Neon Rain").arg(i, 3, 10, QLatin1Char('0')),
                                 118.0 + i, DJ::Key { 8, false }, 0.5, 180.0);
            dj->adopt(set);
            list = dj->table();
        } else if (pane == QLatin1String("mastering")) {
            index = indexOf<MasteringTab>(controller);
            controller.selectTab(index);
            auto* mastering = static_cast<MasteringTab*>(controller.panes().at(index).view);
            QSignalSpy measured(mastering, &MasteringTab::measured);
            mastering->takeFile(save + "/Night Drive.wav");
            QTRY_COMPARE_WITH_TIMEOUT(measured.count(), 1, longWait);
            list = mastering->table();
        } else {
            index = indexOf<AutomaterTab>(controller);
            controller.selectTab(index);
            auto* automater = static_cast<AutomaterTab*>(controller.panes().at(index).view);
            for (int i = 1; i <= 24; ++i)
                automater->log(QStringLiteral("Line %1 of the run").arg(i), i == 24 ? LogLevel::error : LogLevel::info);
            list = automater->logView();
            QTRY_COMPARE_WITH_TIMEOUT(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum(), longWait);
        }
        QVERIFY(list);
        settle(&controller);
        QScrollBar* bar = list->verticalScrollBar();
        QVERIFY2(bar->maximum() > 0, "the list shows all it holds: nothing to reach");

        // The list is a stop of the window's Tab order, and Tab from the
        // active tab comes to it.
        const QList<QWidget*> stops = controller.tabStops();
        QVERIFY2(stops.contains(list), "the list is no Tab stop");
        stops.first()->setFocus(Qt::TabFocusReason);
        for (qsizetype i = 0; i < stops.size() && QApplication::focusWidget() != list; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(list));
        QVERIFY2(FocusMark::isShown(list), "the focused list shows no mark");
        settle(&controller);
        // In view in its pane, mark and all.
        QRect inWindow(list->mapTo(&controller, QPoint(0, 0)), list->size());
        QVERIFY2(controller.rect().contains(inWindow), "the focused list is out of view");

        // The keys scroll it: from the end (the log) back to the start, or
        // from the start onwards.
        if (bar->value() == bar->maximum()) {
            QTest::keyClick(list, Qt::Key_PageUp);
            QTRY_VERIFY_WITH_TIMEOUT(bar->value() < bar->maximum(), longWait);
            QTest::keyClick(list, Qt::Key_Home, Qt::ControlModifier);
            QTest::keyClick(list, Qt::Key_Home);
            QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 0, longWait);
        }
        QTest::keyClick(list, Qt::Key_PageDown);
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() > 0, longWait);
        const int afterPage = bar->value();
        for (int i = 0; i < 30; ++i)
            QTest::keyClick(list, Qt::Key_Down);
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), longWait);
        QVERIFY(bar->value() >= afterPage);
        QTest::keyClick(list, Qt::Key_PageUp);
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() < bar->maximum(), longWait);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(list));
        settle(&controller);
        // The keys stayed in the list: the pane did not scroll it away.
        inWindow = QRect(list->mapTo(&controller, QPoint(0, 0)), list->size());
        QVERIFY2(controller.rect().contains(inWindow), "the keys scrolled the pane, not the list");
        shoot(&controller, QStringLiteral("reach-%1-%2.png").arg(pane, code));

        // Tab goes on to the next stop.
        QTest::keyClick(list, Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget() != list);
        QVERIFY(!FocusMark::isShown(list));
    }
};

VELORAN_TEST_MAIN(GuiListReach)
#include "gui_listreach.moc"
