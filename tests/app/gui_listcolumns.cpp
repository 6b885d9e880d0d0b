// The lists' columns as the main window shows them at 1000 × 700, in English,
// German and Arabic (right to left): the DJ set's "#" column shows
// three-digit row numbers whole (read from the window's pixels: "100" is not
// cut to "1…"), and the Files list keeps its Name column at least 140 wide,
// with Have, Size and Added beside it inside the list's window, each wide
// enough for its marks, texts and head. The Files list shows tracks as a
// library holds them: from a few hundred bytes (lyrics only) through less
// than a megabyte to hundreds, dated over the last years, written by the
// "C" locale (as "17 Dec 2024") and by German's. The "#" column is read
// again at scale 2 on a 1920 × 1080 screen, by a child of this test (the
// scale is fixed when the application object is made).
//
// With VELORAN_SHOTS set to a folder, the two lists are saved there as
// columns-dj-<code>-<locale>.png and columns-files-<code>-<locale>.png.
#include "support/ScaleChild.h"
#include "support/Settle.h"
#include "support/TestMain.h"

#include "app/MainController.h"
#include "dj/DJSetModel.h"
#include "dj/DJTab.h"
#include "files/BrowserTab.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "service/Session.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

void shoot(QWidget* w, const QString& name)
{
    const QString folder = qEnvironmentVariable("VELORAN_SHOTS");
    if (!folder.isEmpty())
        QVERIFY(w->grab().save(folder + QLatin1Char('/') + name));
}

// The horizontal extent, in device pixels, of what is drawn in `cell` of
// `window`'s image: the pixels that stand out from the cell's ground (the
// colour most of its pixels have).
std::pair<int, int> inkAcross(const QImage& shot, const QRect& cell)
{
    QList<int> greys;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
        for (int x = cell.left(); x <= cell.right(); ++x)
            greys << qGray(shot.pixel(x, y));
    std::sort(greys.begin(), greys.end());
    const int ground = greys.at(greys.size() / 2);
    int left = cell.right() + 1, right = cell.left() - 1;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
        for (int x = cell.left(); x <= cell.right(); ++x)
            if (std::abs(qGray(shot.pixel(x, y)) - ground) > 35) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    return {left, right};
}

// A set of `count` tracks, in the order given.
std::vector<DJ::Analysis> tracks(int count)
{
    std::vector<DJ::Analysis> out;
    for (int i = 1; i <= count; ++i)
        out.emplace_back(QUrl::fromLocalFile(QStringLiteral("/box/%1.wav").arg(i)),
                         QStringLiteral("%1 - Night Drive").arg(i, 3, 10, QLatin1Char('0')), 120.0, DJ::Key{}, 0.5, 180.0);
    return out;
}

// What is wrong with the DJ set's "#" column in `window`: row 100's number
// must be drawn whole, as wide as "100" is in the cells' font.
QString numberColumnMisfit(MainController* controller, QWidget* window)
{
    int index = -1;
    for (int i = 0; i < controller->panes().size(); ++i)
        if (qobject_cast<DJTab*>(controller->panes().at(i).view))
            index = i;
    if (index < 0)
        return QStringLiteral("no DJ pane");
    controller->selectTab(index);
    auto* dj = static_cast<DJTab*>(controller->panes().at(index).view);
    dj->adopt(tracks(120));
    settle(window);
    QTableView* table = dj->table();
    if (table->model()->rowCount() != 120)
        return QStringLiteral("%1 rows in the set").arg(table->model()->rowCount());
    const QModelIndex hundred = table->model()->index(99, 0);
    if (hundred.data().toString() != QLatin1String("100"))
        return QStringLiteral("row 100 reads \"%1\"").arg(hundred.data().toString());
    dj->scrollArea()->ensureWidgetVisible(table);
    table->scrollTo(hundred, QAbstractItemView::PositionAtCenter);
    settle(window);
    const QRect r = table->visualRect(hundred);
    const QRect inWindow(table->viewport()->mapTo(window, r.topLeft()), r.size());
    const QImage shot = window->grab(inWindow).toImage();
    const qreal dpr = shot.devicePixelRatio();
    const auto [left, right] = inkAcross(shot, shot.rect());
    const QFontMetricsF metrics(DJSetModel::cellFont(0));
    const qreal whole = metrics.tightBoundingRect(QStringLiteral("100")).width() * dpr;
    const qreal drawn = right - left + 1;
    if (right < left || drawn < whole - 2 * dpr)
        return QStringLiteral("\"100\" drawn %1 px wide of %2 (the column is %3 wide)")
            .arg(drawn)
            .arg(whole)
            .arg(table->horizontalHeader()->sectionSize(0));
    return {};
}

} // namespace

class GuiListColumns : public QObject {
    Q_OBJECT
    QString save;

private Q_SLOTS:
    void initTestCase()
    {
        // No page needs to load: the web panes point at a loopback port where
        // nothing answers.
        qputenv("VELORAN_SERVICE_HOME", "http://127.0.0.1:9/");
        qputenv("VELORAN_SITE_ORIGIN", "http://127.0.0.1:9");
        // A save folder of tracks as the service names them (sparse files),
        // of the sizes a library holds, last changed on dates of the last
        // years, and a folder of its own.
        save = TestEnv::home() + QStringLiteral("/save");
        QVERIFY(QDir().mkpath(save + QStringLiteral("/Mastered")));
        const qint64 sizes[] = {812'000, 9'400'000, 640, 999'949, 48'600'000, 312'400'000,
                                3'412'345, 2'340, 87'654'321, 12'345'678, 530'000, 7'200'000};
        const QDate dates[] = {{2024, 12, 17}, {2025, 9, 28}, {2025, 3, 3}, {2024, 11, 30}};
        for (int i = 0; i < 12; ++i) {
            const QString suffix = sizes[i] < 10'000 ? QStringLiteral(".txt") : QStringLiteral(".mp3");
            QFile file(save + QStringLiteral("/%1 - Neon Skyline").arg(i + 1, 3, 10, QLatin1Char('0')) + suffix);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.resize(sizes[i]));
            QVERIFY(file.setFileTime(QDateTime(dates[i % 4], QTime(21, 45)), QFileDevice::FileModificationTime));
        }
        Session::shared().setDestination(QUrl::fromLocalFile(save));
    }

    void cleanup()
    {
        Settings::remove("appLanguage");
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        QLocale::setDefault(QLocale::system());
    }

    // The interface's language, and the system locale that writes the
    // sizes and dates ("C" writes "17 Dec 2024").
    void columnsShowAt1000x700_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("locale");
        QTest::newRow("en") << QStringLiteral("en") << QStringLiteral("C");
        QTest::newRow("de") << QStringLiteral("de") << QStringLiteral("C");
        QTest::newRow("de, de_DE") << QStringLiteral("de") << QStringLiteral("de_DE");
        QTest::newRow("ar") << QStringLiteral("ar") << QStringLiteral("C");
    }
    void columnsShowAt1000x700()
    {
        QFETCH(QString, code);
        QFETCH(QString, locale);
        QLocale::setDefault(QLocale(locale));
        L10n::setCode(code);
        QGuiApplication::setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
        MainController controller;
        controller.resize(1000, 700);
        controller.show();
        QVERIFY(QTest::qWaitForWindowExposed(&controller));
        settle(&controller);

        // Files, as a list.
        controller.selectTab(1);
        auto* files = qobject_cast<BrowserTab*>(controller.panes().at(1).view);
        QVERIFY(files);
        files->setMode(BrowserTab::Mode::list);
        QTRY_COMPARE(files->shown().size(), 13);
        settle(&controller);
        QTableView* list = files->table();
        const QHeaderView* heads = list->horizontalHeader();
        const int window = list->viewport()->width();
        QStringList misfits;
        if (heads->sectionSize(0) < BrowserTab::nameLeast)
            misfits << QStringLiteral("Name is %1 wide").arg(heads->sectionSize(0));
        // Every column inside the list's window, nothing to scroll sideways.
        for (int c = 0; c < 4; ++c) {
            const int from = heads->sectionViewportPosition(c);
            if (from < 0 || from + heads->sectionSize(c) > window)
                misfits << QStringLiteral("column %1 at %2..%3 of %4").arg(c).arg(from).arg(from + heads->sectionSize(c)).arg(window);
        }
        if (list->horizontalScrollBar()->maximum() != 0)
            misfits << QStringLiteral("the list scrolls sideways");
        // Have's six marks, every head, and every size and date, with the
        // cells' margins and the heads' padding.
        if (heads->sectionSize(1) < BrowserTab::haveMarksWidth())
            misfits << QStringLiteral("Have is %1 wide, its marks need %2").arg(heads->sectionSize(1)).arg(BrowserTab::haveMarksWidth());
        for (int c = 0; c < 4; ++c) {
            const QString head = list->model()->headerData(c, Qt::Horizontal).toString();
            const int need = QFontMetrics(heads->font()).horizontalAdvance(head) + 12;
            if (need > heads->sectionSize(c))
                misfits << QStringLiteral("head \"%1\" needs %2, has %3").arg(head).arg(need).arg(heads->sectionSize(c));
        }
        for (int row = 0; row < list->model()->rowCount(); ++row)
            for (int c : {2, 3}) {
                const QModelIndex at = list->model()->index(row, c);
                const int need = QFontMetrics(at.data(Qt::FontRole).value<QFont>()).horizontalAdvance(at.data().toString()) + 6;
                if (need > heads->sectionSize(c))
                    misfits << QStringLiteral("\"%1\" needs %2, has %3").arg(at.data().toString()).arg(need).arg(heads->sectionSize(c));
            }
        shoot(&controller, QStringLiteral("columns-files-%1-%2.png").arg(code, locale));
        misfits.removeDuplicates();
        QVERIFY2(misfits.isEmpty(), qPrintable(misfits.join(QLatin1Char('\n'))));

        // DJ: the set's row numbers to three digits.
        const QString dj = numberColumnMisfit(&controller, &controller);
        shoot(&controller, QStringLiteral("columns-dj-%1-%2.png").arg(code, locale));
        QVERIFY2(dj.isEmpty(), qPrintable(dj));
    }

    // At scale 2 on a 1920 × 1080 screen: a child of this test, on a screen
    // of exactly that size, reads the "#" column (numbersAtThisScale).
    void numbersShowAtDoubleScale_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("en") << QStringLiteral("en");
        QTest::newRow("ar") << QStringLiteral("ar");
    }
    void numbersShowAtDoubleScale()
    {
        QFETCH(QString, code);
        QProcessEnvironment env;
        env.insert(QStringLiteral("VELORAN_SCALE_CHILD"), code);
        const std::optional<QString> failed = ScaleChild::failure(QStringLiteral("GuiListColumns"), QStringLiteral("numbersAtThisScale"), env);
        QVERIFY2(!failed, qPrintable(failed.value_or(QString())));
    }
    void numbersAtThisScale()
    {
        const QString code = qEnvironmentVariable("VELORAN_SCALE_CHILD");
        if (code.isEmpty())
            QSKIP("measured in a child of numbersShowAtDoubleScale");
        QScreen* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        QCOMPARE(screen->devicePixelRatio(), 2.0);
        L10n::setCode(code);
        QGuiApplication::setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
        MainController controller;
        controller.resize(screen->availableGeometry().size());
        controller.show();
        QVERIFY(QTest::qWaitForWindowExposed(&controller));
        settle(&controller);
        const QString dj = numberColumnMisfit(&controller, &controller);
        shoot(&controller, QStringLiteral("columns-dj-scale2-%1.png").arg(code));
        QVERIFY2(dj.isEmpty(), qPrintable(dj));
    }
};

VELORAN_TEST_MAIN(GuiListColumns)
#include "gui_listcolumns.moc"
