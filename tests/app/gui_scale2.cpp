// The interface at scale 2 (QT_SCALE_FACTOR=2, a full-HD screen then has
// about 960 × 540 points): the Settings window opens inside the screen's free
// area with its tab bar and its bottom edge on screen, and its sections
// scroll what does not fit, so every control, About included, can be reached.
// In English and in Arabic (right to left).
#include "support/TestMain.h"

#include "app/SettingsWindow.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "ui/TabBar.h"
#include "ui/TabButton.h"

#include <QApplication>
#include <QDir>
#include <QScopeGuard>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <memory>

namespace {

QRect globalRect(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

QString describe(const QRect& r)
{
    return QStringLiteral("%1×%2 at (%3, %4)").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

} // namespace

class GuiScale2 : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void settingsFitsTheScreen_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("en") << "en";
        QTest::newRow("ar") << "ar";
    }
    void settingsFitsTheScreen()
    {
        QFETCH(QString, code);
        QCOMPARE(qApp->devicePixelRatio(), 2.0);
        L10n::setCode(code);
        QGuiApplication::setLayoutDirection(code == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
        const auto restore = qScopeGuard([] {
            delete SettingsWindow::instance();
            Settings::remove("appLanguage");
            QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        });
        SettingsWindow::show(nullptr);
        SettingsWindow* w = SettingsWindow::instance();
        QVERIFY(w);
        QVERIFY(QTest::qWaitForWindowExposed(w));
        const QRect room = w->screen()->availableGeometry();
        // The sections are taller than the screen: what this test is about.
        const int wanted = TabBar::fixedHeight + w->generalPane()->sizeHint().height();
        QVERIFY2(wanted > room.height(), qPrintable(QStringLiteral("General needs %1 of %2").arg(wanted).arg(room.height())));

        // The window, frame included, lies inside the free area.
        QTRY_VERIFY2(room.contains(w->frameGeometry()),
                     qPrintable(describe(w->frameGeometry()) + " outside " + describe(room)));
        QVERIFY(room.contains(w->geometry()));
        QCOMPARE(w->width(), int(SettingsWindow::windowWidth));
        // The tab bar and the bottom of the sections are on screen.
        QVERIFY2(room.contains(globalRect(w->tabs())), qPrintable(describe(globalRect(w->tabs()))));
        QScrollArea* scroll = w->sectionsScroll();
        QVERIFY(room.contains(globalRect(scroll->viewport())));
        QVERIFY(scroll->verticalScrollBar()->maximum() > 0);

        // Every control of General can be scrolled into view, the last one too.
        for (QWidget* control : { static_cast<QWidget*>(w->languagePicker()), static_cast<QWidget*>(w->zoomLabel()) }) {
            scroll->ensureWidgetVisible(control);
            QTRY_VERIFY2(globalRect(scroll->viewport()).contains(globalRect(control)),
                         qPrintable(describe(globalRect(control)) + " not in " + describe(globalRect(scroll->viewport()))));
            QVERIFY(room.contains(globalRect(control)));
        }

        // About is reached by its tab, and its last line by scrolling.
        TabButton* about = w->tabs()->buttons().value(1);
        QVERIFY(about);
        QVERIFY(room.contains(globalRect(about)));
        QTest::mouseClick(about, Qt::LeftButton, Qt::NoModifier, about->rect().center());
        QTRY_VERIFY(w->aboutPane()->isVisible());
        QVERIFY(!w->generalPane()->isVisible());
        auto* legal = w->aboutPane()->findChild<QLabel*>(QStringLiteral("aboutLegal"));
        QVERIFY(legal);
        if (legal->isVisibleTo(w->aboutPane())) {
            scroll->ensureWidgetVisible(legal);
            QTRY_VERIFY2(globalRect(scroll->viewport()).intersects(globalRect(legal)), qPrintable(describe(globalRect(legal))));
        }
        w->grab().save(QDir::tempPath() + QStringLiteral("/veloran-settings-scale2-%1.png").arg(code));
    }
};

// The scale is read when the application object is made.
int main(int argc, char** argv)
{
    qputenv("QT_SCALE_FACTOR", "2");
    TestEnv::isolate();
    FileHandover::registerScheme();
    QApplication::setOrganizationName("Veloran");
    QApplication::setApplicationName("Veloran");
    QApplication app(argc, argv);
    GuiScale2 tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "gui_scale2.moc"
