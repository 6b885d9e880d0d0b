// The files pane: browsing (back, up, the save folder, search, status and
// warning lines, sorting) and selection with playback (publishing the
// selected track, playing, stepping with wrap-around, playing on at the end
// of a file, opening through the desktop hook), on small fixture folders.
#include "FileTree.h"
#include "audio/AudioFileCheck.h"
#include "support/RtlLine.h"
#include "support/AsNobody.h"
#include "support/TestMain.h"
#include "support/CompactLayout.h"

#include "automation/PipelineRun.h"
#include "files/BrowserTab.h"
#include "files/KeyedCollectionView.h"
#include "files/TileView.h"
#include "ui/PlayerBar.h"
#include "files/TrackNamer.h"
#include "platform/DesktopHook.h"
#include "platform/FileIdentity.h"
#include "platform/L10n.h"
#include "platform/TrackRef.h"
#include "service/Engine.h"
#include "service/Session.h"
#include "service/Tags.h"
#include "ui/CardView.h"
#include "ui/ElidedLabel.h"
#include "ui/SegmentBar.h"
#include "ui/SymbolButton.h"
#include "ui/TextButton.h"
#include "ui/Theme.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QTableView>
#include <QTextLayout>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FileTree::names;
using FileTree::url;
using FileTree::writeWav;

// Makes `paths` under `root`: "x/" a folder, "a.wav" a playable file,
// anything else a file of `size` bytes.
bool makeTree(const QString& root, const QStringList& paths, int size = 100)
{
    QDir().mkpath(root);
    for (const QString& p : paths) {
        const QString full = root + "/" + p;
        if (p.endsWith('/')) {
            if (!QDir().mkpath(full))
                return false;
        } else if (p.endsWith(".wav")) {
            if (!writeWav(full, 60))
                return false;
        } else {
            QDir().mkpath(QFileInfo(full).path());
            QFile f(full);
            if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(size, 'x')) != size)
                return false;
        }
    }
    return true;
}

// Makes `count` empty audio files "Track 00001.mp3" … in `root`, in an
// order unlike their names'.
bool makeManyTracks(const QString& root, int count)
{
    if (!QDir().mkpath(root))
        return false;
    for (int i = 0; i < count; ++i) {
        const int n = int((qint64(i) * 7919) % count) + 1; // 7919 is prime: every number once
        QFile f(root + QString("/Track %1.mp3").arg(n, 5, 10, QChar('0')));
        if (!f.open(QIODevice::WriteOnly))
            return false;
    }
    return true;
}

// Makes files and folders ("…/") whose names are raw bytes in `root`.
bool makeRaw(const QString& root, const QList<QByteArray>& raw)
{
    for (const QByteArray& name : raw) {
        const QByteArray path = QFile::encodeName(root) + "/" + name;
        if (name.endsWith('/')) {
            if (::mkdir(path.chopped(1).constData(), 0755) != 0)
                return false;
        } else {
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0)
                return false;
            ::close(fd);
        }
    }
    return true;
}

} // namespace

class TestBrowserTab : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_counter = 0;
    RecordingDesktopHook* m_hook = nullptr;

    QString fresh(const QStringList& paths = {})
    {
        const QString path = m_dir.filePath(QString("d%1").arg(++m_counter));
        makeTree(path, paths);
        return path;
    }
    void useAsSaveFolder(const QString& path) { Session::shared().setDestination(url(path)); }

    // A pane on a fresh save folder holding `paths` (its path in `dest`),
    // shown in the active window.
    std::unique_ptr<BrowserTab> shownPane(const QStringList& paths, QString& dest)
    {
        dest = fresh(paths);
        useAsSaveFolder(dest);
        auto pane = std::make_unique<BrowserTab>();
        pane->resize(420, 600);
        pane->show();
        if (!QTest::qWaitForWindowActive(pane.get()))
            qWarning("the pane's window is not active");
        return pane;
    }

    // Selects the row of `name` in the pane's list as a user would.
    void clickRow(BrowserTab& pane, const QString& name)
    {
        const int row = int(names(pane.shown()).indexOf(name));
        QVERIFY2(row >= 0, qPrintable(name));
        QTableView* t = pane.table();
        const QRect r = t->visualRect(t->model()->index(row, 0));
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, r.center());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        auto hook = std::make_unique<RecordingDesktopHook>();
        m_hook = hook.get();
        DesktopHook::install(std::move(hook));
    }

    void newPaneShowsTheSaveFolder()
    {
        const QString dest = fresh({"Live/", "Song.wav", "Song.jpg"});
        useAsSaveFolder(dest);
        BrowserTab pane;
        QCOMPARE(pane.here(), url(dest));
        QCOMPARE(pane.mode(), BrowserTab::Mode::grid);
        QVERIFY(pane.backList().isEmpty());
        QVERIFY(!pane.backButton()->isEnabled());
        QVERIFY(pane.useHere()->isHidden());
        QVERIFY(!pane.workingHere()->isHidden());
        QVERIFY(!pane.grid()->isHidden());
        QVERIFY(pane.table()->isHidden());
        QCOMPARE(names(pane.shown()), QStringList({"Live", "Song"}));
        QCOMPARE(pane.playerBar()->title()->text(), L10n::t(L10n::Key::nothingPlaying));
    }

    // Right to left, a file's name still reads left to right in the list:
    // "001 - Song 1", not "Song 1 - 001".
    void namesKeepTheirOrderRightToLeft_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("number first") << "001 - Song 1.wav" << "001" << "Song";
        QTest::newRow("folder") << "2024 (Live)/" << "2024" << "(Live)";
    }
    void namesKeepTheirOrderRightToLeft()
    {
        QFETCH(QString, file);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
        useAsSaveFolder(fresh({ file }));
        BrowserTab pane;
        QTRY_COMPARE(pane.table()->model()->rowCount(), 1);
        const QString shown = pane.table()->model()->index(0, 0).data(Qt::DisplayRole).toString();
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        const RtlLine line(shown);
        const int a = int(shown.indexOf(first)), b = int(shown.indexOf(second, a + 1));
        QVERIFY2(a >= 0 && b > a, qPrintable(shown));
        QVERIFY2(line.x(a) < line.x(b), qPrintable(first + " is drawn right of " + second));
    }

    // In a narrow right-to-left list with its scroll bar on the left, the
    // Added and Size columns lie whole inside the list's window and their
    // texts are drawn whole: "16 Dec 2026" never loses its first digit under
    // the scroll bar. Read from the list's pixels against the same text
    // drawn with room to spare.
    void listColumnsStayInsideRightToLeft_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::addColumn<int>("width");
        // The pane fills the tools column, 400 wide at every window size.
        QTest::newRow("rtl, tools column") << Qt::RightToLeft << 400;
        QTest::newRow("rtl, wider") << Qt::RightToLeft << 420;
        QTest::newRow("ltr, tools column") << Qt::LeftToRight << 400;
        QTest::newRow("ltr, wider") << Qt::LeftToRight << 420;
    }
    void listColumnsStayInsideRightToLeft()
    {
        QFETCH(Qt::LayoutDirection, direction);
        QFETCH(int, width);
        const QString dest = fresh({});
        QVERIFY(makeManyTracks(dest, 40));
        // Every file dated the 16th of December (two digits in the day).
        const QDateTime day(QDate(2026, 12, 16), QTime(12, 0));
        for (const QFileInfo& f : QDir(dest).entryInfoList(QDir::Files)) {
            QFile file(f.filePath());
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(day, QFileDevice::FileModificationTime));
        }
        useAsSaveFolder(dest);
        QWidget window;
        window.setLayoutDirection(direction);
        auto* pane = new BrowserTab(&window);
        pane->setGeometry(0, 0, width, 640);
        window.resize(width, 640);
        pane->setMode(BrowserTab::Mode::list);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTableView* t = pane->table();
        QTRY_COMPARE(t->model()->rowCount(), 40);
        QTRY_VERIFY(t->verticalScrollBar()->isVisible());
        QCoreApplication::processEvents();
        const QRect viewport = t->viewport()->geometry(); // in the table's coordinates
        const QRect bar = QRect(t->verticalScrollBar()->mapTo(t, QPoint()), t->verticalScrollBar()->size());
        QVERIFY2(!viewport.intersects(bar), "the scroll bar lies over the list");
        QCOMPARE(direction == Qt::RightToLeft, bar.center().x() < viewport.center().x());
        const QImage shot = t->grab().toImage();
        const qreal dpr = shot.devicePixelRatio();
        for (const int column : { 2, 3 }) {
            const QModelIndex cell = t->model()->index(1, column);
            const QRect r = t->visualRect(cell).translated(viewport.topLeft());
            QVERIFY2(viewport.contains(r), qPrintable(QString("column %1 at %2…%3, the list's window %4…%5 (scrolled %6 of %7)")
                                                          .arg(column).arg(r.left()).arg(r.right())
                                                          .arg(viewport.left()).arg(viewport.right())
                                                          .arg(t->horizontalScrollBar()->value()).arg(t->horizontalScrollBar()->maximum())));
            const QString text = cell.data(Qt::DisplayRole).toString();
            QVERIFY(!text.isEmpty());
            // The ink of the cell's row across the whole table.
            const auto ink = [](const QImage& img, const QRect& band, const QColor& ground) {
                int left = img.width(), right = -1;
                for (int y = band.top(); y <= band.bottom(); ++y)
                    for (int x = band.left(); x <= band.right(); ++x) {
                        const QColor c = img.pixelColor(x, y);
                        if (std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green())
                                + std::abs(c.blue() - ground.blue()) > 120) {
                            left = std::min(left, x);
                            right = std::max(right, x);
                        }
                    }
                return std::pair(left, right);
            };
            const QRect band(int(r.left() * dpr), int(r.top() * dpr), int(r.width() * dpr), int(r.height() * dpr));
            const QColor ground = shot.pixelColor(int((viewport.left() + 2) * dpr), int((r.top() + 2) * dpr));
            const auto [left, right] = ink(shot, band.intersected(shot.rect()), ground);
            QVERIFY2(right > left, qPrintable(QString("nothing drawn in column %1").arg(column)));
            QImage free(QSize(int(r.width() * 3 * dpr), band.height()), QImage::Format_ARGB32_Premultiplied);
            free.setDevicePixelRatio(dpr);
            free.fill(ground);
            {
                QPainter p(&free);
                p.setLayoutDirection(direction);
                p.setFont(cell.data(Qt::FontRole).value<QFont>());
                p.setPen(Qt::white);
                p.drawText(QRectF(0, 0, r.width() * 3, r.height()), Qt::AlignCenter | Qt::TextDontClip, text);
            }
            const auto [freeLeft, freeRight] = ink(free, free.rect(), ground);
            QVERIFY2(left >= viewport.left() * dpr && right <= (viewport.right() + 1) * dpr,
                     qPrintable(QString("column %1 drawn at %2…%3, outside the list's window").arg(column).arg(left).arg(right)));
            QVERIFY2(std::abs((right - left) - (freeRight - freeLeft)) <= 1,
                     qPrintable(QString("\"%1\" drawn %2 wide, %3 with room: cut")
                                    .arg(text).arg(right - left + 1).arg(freeRight - freeLeft + 1)));
        }
        shot.save(QDir::tempPath() + QString("/veloran-list-%1.png").arg(QTest::currentDataTag()).replace(' ', '-').replace(',', ""));
    }

    // A pane too short for its cards (a large interface scale) drops the
    // cards' headings and some air, keeps a whole row of tiles with their
    // names and scrolls its column rather than squeeze the grid; the player
    // bar stays in view below it. A tall pane keeps its headings, gives the
    // grid all its height and does not scroll.
    void shortPaneScrollsInsteadOfSqueezing_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("scrolls");
        QTest::addColumn<bool>("compact");
        QTest::newRow("short") << 360 << true << true;
        QTest::newRow("tall") << 900 << false << false;
    }
    void shortPaneScrollsInsteadOfSqueezing()
    {
        QFETCH(int, height);
        QFETCH(bool, scrolls);
        QFETCH(bool, compact);
        QStringList files;
        for (int i = 1; i <= 12; ++i)
            files << QString("%1 - Song %2.wav").arg(i, 3, 10, QChar('0')).arg(i);
        useAsSaveFolder(fresh(files));
        BrowserTab pane;
        pane.resize(380, height);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QTRY_COMPARE(pane.shown().size(), 12);
        auto* column = pane.findChild<QScrollArea*>();
        QVERIFY(column);
        QTRY_COMPARE(column->verticalScrollBar()->maximum() > 0, scrolls);
        QCOMPARE(pane.isCompact(), compact);
        QCOMPARE(pane.isCompact(), height < pane.fullHeight());
        int headings = 0;
        for (const CardView* card : pane.findChildren<CardView*>())
            if (card->heading()) {
                ++headings;
                QCOMPARE(card->heading()->isVisible(), !compact);
            }
        QCOMPARE(headings, 2); // the folder's and the contents' cards
        // One row of tiles, names and marks included, fits the grid's window.
        const int tile = BrowserTab::tileSize(pane.gridWidth()).height();
        QVERIFY2(pane.grid()->viewport()->height() >= tile,
                 qPrintable(QString("grid %1 high, a tile %2").arg(pane.grid()->viewport()->height()).arg(tile)));
        if (!scrolls)
            QVERIFY(pane.grid()->viewport()->height() > BrowserTab::contentsMinimum);
        // Scrolled to, the grid lies whole in the column's window.
        column->ensureWidgetVisible(pane.grid(), 0, 0);
        const QRect window(column->viewport()->mapTo(&pane, QPoint()), column->viewport()->size());
        const QRect grid(pane.grid()->mapTo(&pane, QPoint()), pane.grid()->size());
        QTRY_VERIFY2(window.contains(grid.adjusted(0, 0, 0, -1)), "the grid is cut by the column's window");
        // The player bar stands whole in the pane, outside the scrolling column.
        const QRect bar(pane.playerBar()->mapTo(&pane, QPoint()), pane.playerBar()->size());
        QVERIFY(pane.rect().contains(bar));
        QVERIFY(!window.intersects(bar));
    }

    // A pane turns compact below its full layout's height, and full again
    // only a little above it, so a height between the two keeps the layout
    // it had.
    void compactLayoutDoesNotFlip()
    {
        useAsSaveFolder(fresh({"001 - Song 1.wav", "001 - Song 1.jpg"}));
        checkCompactThreshold<BrowserTab>();
    }

    // The list's four columns share its width in proportion, none below its
    // least width; below the sum of those the name keeps its 140 and the
    // others give way first (Size, then Added, then Have) down to their
    // floors, and only below what is left then does the list scroll sideways.
    void columnWidths_data()
    {
        QTest::addColumn<int>("available");
        QTest::addColumn<QList<int>>("least");
        QTest::addColumn<QList<int>>("floor");
        QTest::addColumn<QList<int>>("expected");
        const QList<int> least{140, 90, 64, 80};
        // Have's marks closed up, a size and a date as their texts need.
        const QList<int> floor{140, 62, 50, 77};
        QTest::newRow("natural") << 618 << least << least << QList<int>{300, 120, 88, 110};
        QTest::newRow("wide") << 1236 << least << least << QList<int>{600, 240, 176, 220};
        QTest::newRow("narrow column") << 450 << least << floor << QList<int>{216, 90, 64, 80};
        QTest::newRow("between") << 520 << least << floor << QList<int>{254, 100, 74, 92};
        QTest::newRow("minimums") << 374 << least << floor << QList<int>{140, 90, 64, 80};
        QTest::newRow("the tools column: Size gives way") << 364 << least << floor << QList<int>{140, 90, 54, 80};
        QTest::newRow("then Added") << 358 << least << floor << QList<int>{140, 90, 50, 78};
        QTest::newRow("then Have closes up") << 340 << least << floor << QList<int>{140, 73, 50, 77};
        QTest::newRow("every floor") << 329 << least << floor << QList<int>{140, 62, 50, 77};
        QTest::newRow("below every floor") << 200 << least << floor << QList<int>{140, 62, 50, 77};
        QTest::newRow("none yet") << 0 << least << floor << QList<int>{140, 62, 50, 77};
        // Dates or sizes wider than the least widths hold the room they need.
        QTest::newRow("long dates") << 450 << QList<int>{140, 90, 64, 96} << QList<int>{140, 90, 64, 96}
                                    << QList<int>{200, 90, 64, 96};
        QTest::newRow("long dates, narrow") << 320 << QList<int>{140, 90, 70, 96} << QList<int>{140, 70, 70, 96}
                                            << QList<int>{140, 70, 70, 96};
    }

    void columnWidths()
    {
        QFETCH(int, available);
        QFETCH(QList<int>, least);
        QFETCH(QList<int>, floor);
        QFETCH(QList<int>, expected);
        BrowserTab::ColumnLeast room;
        int leastSum = 0, floorSum = 0;
        for (std::size_t c = 0; c < 4; ++c) {
            room.least[c] = least[qsizetype(c)];
            room.floor[c] = floor[qsizetype(c)];
            leastSum += room.least[c];
            floorSum += room.floor[c];
        }
        const auto widths = BrowserTab::columnWidths(available, room);
        int sum = 0;
        for (std::size_t c = 0; c < 4; ++c) {
            QVERIFY2(widths[c] >= room.floor[c], qPrintable(QString::number(widths[c])));
            sum += widths[c];
        }
        // The name never narrows below its least.
        QVERIFY(widths[0] >= BrowserTab::nameLeast);
        QCOMPARE(sum, std::max(available, available >= leastSum ? leastSum : floorSum));
        for (std::size_t c = 0; c < 4; ++c)
            QCOMPARE(widths[c], expected[qsizetype(c)]);
    }

    // In a narrow window the toolbar stays inside its card: the search field
    // shrinks, then takes a row of its own; the list's columns fit the list.
    void toolbarAndListFitTheColumn_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("wide") << 900;
        QTest::newRow("wider column") << 520;
        // The tools column is 400 wide at every window size.
        QTest::newRow("the tools column") << 400;
        QTest::newRow("narrow") << 380;
    }

    void toolbarAndListFitTheColumn()
    {
        QFETCH(int, width);
        const QString dest = fresh({"Sub/", "A long name of a song.wav"});
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.resize(width, 600);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        pane.goTo(url(dest + "/Sub"), true); // away from the save folder: "Use here" shows
        QTRY_VERIFY(!pane.useHere()->isHidden());
        QWidget* card = pane.search()->parentWidget();
        auto inside = [&](QWidget* w) {
            const QRect r(w->mapTo(card, QPoint()), w->size());
            return card->rect().contains(r);
        };
        QTRY_VERIFY2(inside(pane.search()), qPrintable(QString::number(pane.search()->width())));
        QVERIFY(inside(pane.useHere()));
        QVERIFY(inside(pane.modeSwitch()));
        QVERIFY(pane.useHere()->width() >= pane.useHere()->sizeHint().width());
        QVERIFY(pane.search()->width() >= BrowserTab::searchMinimum);
        // No two controls overlap, once the column's layout has settled (the
        // field's row is chosen again when the scrolling column takes its
        // width, which can come a turn after the pane's).
        const QList<QWidget*> controls{pane.backButton(), pane.useHere(), pane.modeSwitch(), pane.search()};
        auto overlapping = [&]() -> QString {
            for (qsizetype i = 0; i < controls.size(); ++i)
                for (qsizetype j = i + 1; j < controls.size(); ++j) {
                    const QRect a(controls[i]->mapTo(card, QPoint()), controls[i]->size());
                    const QRect b(controls[j]->mapTo(card, QPoint()), controls[j]->size());
                    if (a.intersects(b))
                        return controls[i]->objectName() + " / " + controls[j]->objectName();
                }
            return {};
        };
        QTRY_VERIFY2_WITH_TIMEOUT(overlapping().isEmpty(), qPrintable(overlapping()), 10000);
        // Grid and List are symbols, named for those who cannot see them.
        for (const auto& item : pane.modeSwitch()->items())
            QVERIFY(item.symbol.has_value());
        QCOMPARE(pane.modeSwitch()->items().at(0).title, QString("Grid"));

        pane.setMode(BrowserTab::Mode::list);
        QTRY_VERIFY(pane.table()->isVisible());
        int sum = 0;
        for (int c = 0; c < 4; ++c)
            sum += pane.table()->columnWidth(c);
        const int viewport = pane.table()->viewport()->width();
        QCOMPARE(sum, viewport);
        // All four columns show: no sideways scrolling, "Added" in view.
        QCOMPARE(pane.table()->horizontalScrollBar()->maximum(), 0);
        QVERIFY(!pane.table()->horizontalScrollBar()->isVisible());
        const QHeaderView* head = pane.table()->horizontalHeader();
        QVERIFY(head->sectionViewportPosition(3) + head->sectionSize(3) <= viewport);
        for (int c = 0; c < 4; ++c) {
            const QString title = pane.table()->model()->headerData(c, Qt::Horizontal).toString();
            QVERIFY2(QFontMetrics(head->font()).horizontalAdvance(title) + 12 <= head->sectionSize(c), qPrintable(title));
        }
    }

    void backAndUp()
    {
        const QString dest = fresh({"Sub/Deeper/"});
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.goTo(url(dest + "/Sub"), true);
        QCOMPARE(pane.backList(), QList<QUrl>{url(dest)});
        QVERIFY(pane.backButton()->isEnabled());
        QVERIFY(!pane.useHere()->isHidden());
        QVERIFY(pane.workingHere()->isHidden());
        pane.goTo(url(dest + "/Sub"), true); // the same folder: nothing pushed
        QCOMPARE(pane.backList().size(), 1);
        pane.goTo(url(dest + "/Sub/Deeper"), true);
        pane.goUp();
        QCOMPARE(pane.here(), url(dest + "/Sub"));
        QCOMPARE(pane.backList(), QList<QUrl>({url(dest), url(dest + "/Sub"), url(dest + "/Sub/Deeper")}));
        pane.goBack();
        pane.goBack();
        pane.goBack();
        QCOMPARE(pane.here(), url(dest));
        QVERIFY(!pane.backButton()->isEnabled());
        QVERIFY(pane.useHere()->isHidden());
        pane.goBack(); // nothing left: nothing happens
        QCOMPARE(pane.here(), url(dest));

        // Directly under the root, up does nothing; two levels under, it goes up.
        pane.goTo(url("/tmp"), false);
        pane.goUp();
        QCOMPARE(pane.here(), url("/tmp"));
        pane.goTo(url("/usr/share"), false);
        pane.goUp();
        QCOMPARE(pane.here(), url("/usr"));
    }

    void destinationChangedJumps()
    {
        const QString dest = fresh({"Sub/"});
        const QString other = fresh({"x.wav"});
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.goTo(url(dest + "/Sub"), true);
        useAsSaveFolder(other);
        QCOMPARE(pane.here(), url(other));
        QCOMPARE(pane.backList(), QList<QUrl>{url(dest)}); // history kept, the left folder not pushed
        QVERIFY(!pane.workingHere()->isHidden());
        pane.goBack();
        QCOMPARE(pane.here(), url(dest));
    }

    void workHereSetsTheSaveFolder()
    {
        const QString dest = fresh({"Sub/"});
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.goTo(url(dest + "/Sub"), true);
        QTest::mouseClick(pane.useHere(), Qt::LeftButton);
        QCOMPARE(Session::shared().destination(), url(dest + "/Sub"));
        QVERIFY(pane.useHere()->isHidden());
        QVERIFY(!pane.workingHere()->isHidden());
    }

    void search()
    {
        const QString dest = fresh({"Songs/", "My Song.wav", "other.wav", "SONG two.wav"});
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.search()->setText("  \tsOnG  ");
        QCOMPARE(pane.needle(), QString("song"));
        QCOMPARE(names(pane.shown()), QStringList({"Songs", "My Song", "SONG two"}));
        pane.goTo(url(dest + "/Songs"), true); // the search stays with the folder it was typed in
        QCOMPARE(pane.needle(), QString());
        pane.goBack();
        QCOMPARE(names(pane.shown()), QStringList({"Songs", "My Song", "other", "SONG two"}));
    }

    void statusLines_data()
    {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("warning");
        auto size = [](qint64 bytes) { return L10n::ltr(QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat)); };
        QTest::newRow("empty") << QStringList{} << "" << "This folder is empty." << "";
        QTest::newRow("three subfolders") << QStringList{"a/", "b/", "c/"} << "" << "3 folders · 0 tracks" << "";
        QTest::newRow("one of each") << QStringList{"a/", "t.txt"} << "" << "1 folder · 1 track · " + size(100)
                                     << "⚠ no audio or art here";
        QTest::newRow("nothing found keeps the size")
            << QStringList{"a.txt", "b.txt"} << "zzz" << "0 tracks · " + size(200) << "⚠ no audio or art here";
        QTest::newRow("art without audio") << QStringList{"a.jpg", "b.png"} << "" << "2 tracks · " + size(200)
                                           << "⚠ no audio here";
    }
    void statusLines()
    {
        QFETCH(QStringList, tree);
        QFETCH(QString, search);
        QFETCH(QString, status);
        QFETCH(QString, warning);
        const QString dest = fresh(tree);
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.setSearch(search);
        QCOMPARE(pane.status()->text(), status);
        QCOMPARE(pane.warning()->text(), warning);
    }

    // The status line, the warning, the folders' counts in the list and on
    // the tiles and the toolbar's names are fixed English in every interface
    // language. Each reads left to right on its own; an English warning
    // followed by the interface's own words is a left-to-right run of its own.
    void fixedEnglishInEveryLanguage_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("de") << "de";
        QTest::newRow("ar") << "ar";
        QTest::newRow("ja") << "ja";
    }
    void fixedEnglishInEveryLanguage()
    {
        QFETCH(QString, code);
        const QString dest = fresh({"One/inside.txt", "None/", "a.jpg", "b.png"});
        const QString leftOut = fresh({"a.mp3"});
        QVERIFY(makeRaw(leftOut, {"Take \xE9.mp3"}));
        useAsSaveFolder(dest);
        L10n::setCode(code);
        const auto english = qScopeGuard([] { L10n::setCode("en"); });
        BrowserTab pane;
        const QString size = L10n::ltr(QLocale().formattedDataSize(200, 1, QLocale::DataSizeSIFormat));
        QCOMPARE(pane.status()->text(), "2 folders · 2 tracks · " + size);
        QCOMPARE(pane.warning()->text(), QString("⚠ no audio here"));
        QVERIFY(!pane.status()->text().isRightToLeft());
        QVERIFY(!pane.warning()->text().isRightToLeft());
        // A folder of one item reads "1 items", as every count does.
        QCOMPARE(names(pane.shown()), QStringList({"None", "One", "a", "b"}));
        const QAbstractItemModel* rows = pane.table()->model();
        QCOMPARE(rows->index(0, 2).data().toString(), L10n::ltr("0 items"));
        QCOMPARE(rows->index(1, 2).data().toString(), L10n::ltr("1 items"));
        QCOMPARE(TileView::itemFor(pane.grid()->model()->index(0, 0)).detail, QString("empty"));
        QCOMPARE(TileView::itemFor(pane.grid()->model()->index(1, 0)).detail, QString("1 items"));
        QCOMPARE(pane.modeSwitch()->items().at(0).title, QString("Grid"));
        QCOMPARE(pane.modeSwitch()->items().at(1).title, QString("List"));
        QCOMPARE(pane.modeSwitch()->accessibleName(), QString("Grid, List"));
        QCOMPARE(pane.workingHere()->accessibleDescription(), QString("This is your working folder"));

        pane.setSearch("zzz");
        QCOMPARE(pane.status()->text(), "0 tracks · " + size);
        pane.setSearch("");
        pane.goTo(url(dest + "/None"), true);
        QCOMPARE(pane.status()->text(), QString("This folder is empty."));
        pane.goTo(url(leftOut), true);
        QCOMPARE(pane.status()->text(), "1 track · " + L10n::ltr(QLocale().formattedDataSize(100, 1, QLocale::DataSizeSIFormat)));
        QCOMPARE(pane.warning()->text(), L10n::ltr("⚠ no art here") + "  ⚠ " + L10n::t(L10n::Key::leftOutOne));
        // In Arabic the line is read from the right, the English first.
        if (code == "ar") {
            const QString shown = pane.warning()->text();
            QVERIFY(shown.isRightToLeft());
            const RtlLine line(shown);
            const int fixed = int(shown.indexOf("no")), own = int(shown.lastIndexOf("⚠"));
            QVERIFY2(line.x(fixed) > line.x(own), qPrintable(shown));
            QVERIFY(line.x(fixed) < line.x(int(shown.indexOf("here"))));
        }
    }

    // Names Qt cannot carry as paths are no rows (nothing could open, rename,
    // tag or master them): the warning line says they are there and why.
    void namesThatAreNotUtf8_data()
    {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QList<QByteArray>>("raw"); // names as bytes; a trailing "/" makes a folder
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("toolTip");
        QTest::newRow("one file") << QStringList{"Good.mp3", "Good.jpg"} << QList<QByteArray>{"Take \xE9.mp3"}
                                  << "⚠ 1 item left out: its name is not valid UTF-8"
                                  << L10n::isolated("Take \\xE9.mp3") + ": the name is not valid UTF-8";
        QTest::newRow("a folder and a file, no art")
            << QStringList{"Good.mp3"} << QList<QByteArray>{"Take \xE9.mp3", "Live \xFF/"}
            << L10n::ltr("⚠ no art here") + "  ⚠ 2 items left out: their names are not valid UTF-8"
            << L10n::isolated("Live \\xFF") + ": the name is not valid UTF-8\n" + L10n::isolated("Take \\xE9.mp3") + ": the name is not valid UTF-8";
    }
    void namesThatAreNotUtf8()
    {
        QFETCH(QStringList, tree);
        QFETCH(QList<QByteArray>, raw);
        QFETCH(QString, warning);
        QFETCH(QString, toolTip);
        const QString dest = fresh(tree);
        QVERIFY(makeRaw(dest, raw));
        useAsSaveFolder(dest);
        BrowserTab pane;
        QCOMPARE(names(pane.shown()), QStringList{"Good"});
        QCOMPARE(pane.warning()->text(), warning);
        QCOMPARE(pane.warning()->toolTip(), toolTip);
    }

    // The warning line wraps inside the folder card however narrow the pane:
    // every word of it is laid out within the label, the label lies within
    // the card, and a narrow pane gives it more lines.
    void aLongWarningWraps_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wraps");
        QTest::newRow("wide") << 1400 << false;
        QTest::newRow("narrow") << 520 << true;
        QTest::newRow("narrowest") << 380 << true;
    }
    void aLongWarningWraps()
    {
        QFETCH(int, width);
        QFETCH(bool, wraps);
        const QString dest = fresh({"Good.mp3"});
        QVERIFY(makeRaw(dest, {"Take \xE9.mp3", "Live \xFF/"}));
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.resize(width, 700);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QLabel* warning = pane.warning();
        const QString text = warning->text();
        QCOMPARE(text, L10n::ltr("⚠ no art here") + "  ⚠ 2 items left out: their names are not valid UTF-8");
        QTRY_VERIFY(warning->isVisible() && warning->width() > 0);
        // Inside the card: the label's rectangle within its parent's, the
        // parent's within the pane.
        QWidget* header = warning->parentWidget();
        QVERIFY2(header->rect().contains(warning->geometry()),
                 qPrintable(QString("%1 in %2").arg(warning->geometry().right()).arg(header->width())));
        QVERIFY(pane.rect().contains(QRect(header->mapTo(&pane, QPoint()), header->size())));
        // The whole text, wrapped at the label's width, fits its height.
        const QRect needed = warning->fontMetrics().boundingRect(QRect(0, 0, warning->width(), 10000),
                                                                   Qt::TextWordWrap, text);
        QVERIFY2(needed.width() <= warning->width() && needed.height() <= warning->height(),
                 qPrintable(QString("%1×%2 in %3×%4").arg(needed.width()).arg(needed.height())
                                .arg(warning->width()).arg(warning->height())));
        const int lines = needed.height() / warning->fontMetrics().lineSpacing();
        QCOMPARE(lines > 1, wraps);
        // Nothing under the label is covered: the contents card starts below it.
        QVERIFY(warning->mapTo(&pane, QPoint(0, warning->height())).y() <= pane.grid()->mapTo(&pane, QPoint()).y());
    }

    void unreadableFolder_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("en") << "en";
        QTest::newRow("de") << "de";
        QTest::newRow("ar") << "ar";
    }
    void unreadableFolder()
    {
        QFETCH(QString, code);
        L10n::setCode(code);
        const auto english = qScopeGuard([] { L10n::setCode("en"); });
        // Under /tmp and open to all, so that "nobody" reaches it when the test runs as root.
        QTemporaryDir open(QDir::rootPath() + "tmp/veloran-files-XXXXXX");
        QVERIFY(open.isValid());
        const QFileDevice::Permissions everyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner
            | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
            | QFileDevice::ExeOther;
        QVERIFY(QFile::setPermissions(open.path(), everyone));
        const QString dest = open.filePath("save");
        QVERIFY(makeTree(dest, {"Locked/inside.wav"}));
        QVERIFY(QFile::setPermissions(dest, everyone));
        QVERIFY(QFile::setPermissions(dest + "/Locked", QFileDevice::Permissions()));
        useAsSaveFolder(dest);
        BrowserTab pane;
        {
            AsNobody nobody;
            pane.goTo(url(dest + "/Locked"), true);
        }
        QFile::setPermissions(dest + "/Locked", everyone);
        QCOMPARE(pane.status()->text(), QString("That folder cannot be read."));
        QVERIFY(pane.warning()->text().isEmpty());
        QVERIFY(pane.shown().isEmpty());
        pane.goBack(); // back still works
        QCOMPARE(pane.here(), url(dest));
        QCOMPARE(pane.status()->text(), QString("1 folder · 0 tracks"));
    }

    void sortKeepsFoldersOnTop()
    {
        const QString dest = fresh({"B/", "a/", "C/"});
        makeTree(dest, {"x.txt"}, 300);
        makeTree(dest, {"y.txt"}, 100);
        makeTree(dest, {"z.txt"}, 300);
        makeTree(dest, {"w.txt"}, 200);
        useAsSaveFolder(dest);
        BrowserTab pane;
        QCOMPARE(names(pane.shown()), QStringList({"a", "B", "C", "w", "x", "y", "z"}));
        pane.sortBy("size", true);
        QCOMPARE(names(pane.shown()), QStringList({"a", "B", "C", "y", "w", "x", "z"}));
        pane.sortBy("size", false); // the exact reverse within each kind
        QCOMPARE(names(pane.shown()), QStringList({"C", "B", "a", "z", "x", "w", "y"}));
        pane.sortBy("name", true);
        QCOMPARE(names(pane.shown()), QStringList({"a", "B", "C", "w", "x", "y", "z"}));
        pane.setSearch(""); // rebuilding the rows restores listing order
        pane.sortBy("size", false);
        pane.setSearch("");
        QCOMPARE(names(pane.shown()), QStringList({"a", "B", "C", "w", "x", "y", "z"}));
    }

    void headerClicksSort()
    {
        const QString dest = fresh({"b/", "a/"});
        makeTree(dest, {"big.txt"}, 500);
        makeTree(dest, {"small.txt"}, 10);
        makeTree(dest, {"mid.txt"}, 100);
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.setMode(BrowserTab::Mode::list);
        pane.resize(900, 600);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QHeaderView* header = pane.table()->horizontalHeader();
        auto clickColumn = [&](int column) {
            const QPoint at(header->sectionViewportPosition(column) + 20, header->height() / 2);
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
        };
        clickColumn(2);
        QCOMPARE(names(pane.shown()), QStringList({"a", "b", "small", "mid", "big"}));
        clickColumn(2);
        QCOMPARE(names(pane.shown()), QStringList({"b", "a", "big", "mid", "small"}));
        pane.reload(); // showing the pane again restores listing order
        QCOMPARE(names(pane.shown()), QStringList({"a", "b", "big", "mid", "small"}));
    }

    void sortByKindsPresent()
    {
        const QString dest = fresh({"two.wav", "two.jpg", "three.wav", "three.jpg", "three.txt", "one.wav"});
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.sortBy("have", false);
        QCOMPARE(names(pane.shown()), QStringList({"three", "two", "one"}));
    }

    void clickPlaysAndPublishes()
    {
        const QString dest = fresh({"Folder/", "A.wav", "B.wav", "B.jpg", "B lyrics.txt"});
        useAsSaveFolder(dest);
        Session::shared().setSelection(std::nullopt);
        BrowserTab pane;
        pane.setMode(BrowserTab::Mode::list);
        pane.resize(900, 700);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QSignalSpy published(&Session::shared(), &Session::selectionChanged);

        clickRow(pane, "B");
        QCOMPARE(published.size(), 1);
        const TrackRef expected{"B", url(dest + "/B.wav"), url(dest + "/B.jpg"), url(dest + "/B lyrics.txt")};
        QCOMPARE(Session::shared().selection(), std::optional<TrackRef>(expected));
        QCOMPARE(pane.player()->current(), url(dest + "/B.wav"));
        QVERIFY(pane.player()->isPlaying());
        QCOMPARE(pane.playerBar()->title()->text(), L10n::isolated("B"));
        QCOMPARE(pane.playerBar()->detail()->text(), QString("Playing"));
        QCOMPARE(pane.playerBar()->total()->text(), QString("1:00"));

        clickRow(pane, "B"); // the same track: nothing new
        QCOMPARE(published.size(), 1);

        clickRow(pane, "A"); // another track starts from its beginning
        QCOMPARE(published.size(), 2);
        QCOMPARE(pane.player()->current(), url(dest + "/A.wav"));
        QVERIFY(pane.player()->time() < 5);

        clickRow(pane, "Folder"); // a folder clears the published track, the music plays on
        QCOMPARE(published.size(), 3);
        QCOMPARE(Session::shared().selection(), std::nullopt);
        QVERIFY(pane.player()->isPlaying());
        clickRow(pane, "Folder");
        QCOMPARE(published.size(), 3);

        // Space in the grid pauses and plays on.
        pane.togglePlay();
        QVERIFY(!pane.player()->isPlaying());
        QCOMPARE(pane.playerBar()->detail()->text(), QString("Paused"));
        pane.togglePlay();
        QVERIFY(pane.player()->isPlaying());
    }

    void aRenameCarriesTheSelectionAndThePlayer_data()
    {
        QTest::addColumn<bool>("removed"); // else renamed by the naming engine
        QTest::newRow("renamed") << false;
        QTest::newRow("removed") << true;
    }

    void aRenameCarriesTheSelectionAndThePlayer()
    {
        QFETCH(bool, removed);
        const QString dest = fresh({"001 - Night Drive.wav", "001 - Night Drive.jpg", "002 - Other.wav", "Tracklist.txt"});
        useAsSaveFolder(dest);
        Session::shared().setSelection(std::nullopt);
        BrowserTab pane;
        pane.setMode(BrowserTab::Mode::list);
        pane.resize(900, 700);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        QCOMPARE(names(pane.shown()), QStringList({"001 - Night Drive", "002 - Other"})); // the track list is no track
        clickRow(pane, "001 - Night Drive");
        QCOMPARE(pane.player()->current(), url(dest + "/001 - Night Drive.wav"));

        if (removed) {
            QVERIFY(QFile::remove(dest + "/001 - Night Drive.wav"));
        } else {
            const TrackNamer::Outcome outcome = TrackNamer::perform(TrackNamer::plan(dest, "clean"));
            QCOMPARE(outcome.lines(), QStringList());
            QCOMPARE(outcome.renamed, 3);
        }
        Session::shared().postFilesChanged();

        if (removed) {
            QCOMPARE(Session::shared().selection(), std::nullopt);
            QVERIFY(pane.player()->current().isEmpty());
            QCOMPARE(pane.playerBar()->title()->text(), L10n::isolated("001 - Night Drive"));
            QCOMPARE(pane.playerBar()->detail()->text(), L10n::t(L10n::Key::trackGone));
            QCOMPARE(names(pane.shown()), QStringList({"001 - Night Drive", "002 - Other"}));
            return;
        }
        const TrackRef expected{"Night Drive", url(dest + "/Night Drive.wav"), url(dest + "/Night Drive.jpg"), {}};
        QCOMPARE(Session::shared().selection(), std::optional<TrackRef>(expected));
        QCOMPARE(pane.player()->current(), url(dest + "/Night Drive.wav"));
        QVERIFY(pane.player()->isPlaying());
        QCOMPARE(pane.playerBar()->title()->text(), L10n::isolated("Night Drive"));
        QCOMPARE(names(pane.shown()), QStringList({"Night Drive", "Other"}));
    }

    // The playing track renamed while it is selected (by the naming engine
    // over the folder, or by a "Selected track" run of the pipeline) stays
    // selected under its new name, in the list and in the grid, also when
    // the folder is large enough to be listed off the main thread.
    void aRenamedTrackStaysSelected_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("by"); // "namer" or "pipeline"
        QTest::addColumn<int>("more");   // further tracks in the folder
        QTest::newRow("list, naming engine") << "list" << "namer" << 0;
        QTest::newRow("grid, naming engine") << "grid" << "namer" << 0;
        QTest::newRow("list, selected-track run") << "list" << "pipeline" << 0;
        QTest::newRow("grid, selected-track run") << "grid" << "pipeline" << 0;
        QTest::newRow("grid, selected-track run, listed off the main thread")
            << "grid" << "pipeline" << BrowserTab::listingSlice + 200;
    }

    void aRenamedTrackStaysSelected()
    {
        QFETCH(QString, mode);
        QFETCH(QString, by);
        QFETCH(int, more);
        const QString dest = fresh({"001 - Night Drive.wav", "001 - Night Drive.jpg", "002 - Other.wav"});
        if (more > 0)
            QVERIFY(makeManyTracks(dest, more));
        useAsSaveFolder(dest);
        Session::shared().setSelection(std::nullopt);
        BrowserTab pane;
        QSignalSpy listed(&pane, &BrowserTab::listed);
        if (pane.isListing())
            QVERIFY(listed.wait(90000));
        pane.setMode(mode == "list" ? BrowserTab::Mode::list : BrowserTab::Mode::grid);
        pane.resize(900, 700);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));

        // A click on the track, as a user makes it, in the view shown.
        const int row = int(names(pane.shown()).indexOf("001 - Night Drive"));
        QVERIFY(row >= 0);
        QAbstractItemView* view = mode == "list" ? static_cast<QAbstractItemView*>(pane.table())
                                                 : static_cast<QAbstractItemView*>(pane.grid());
        view->scrollTo(view->model()->index(row, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(row, 0)).center());
        QCOMPARE(names(pane.selection()), QStringList{"001 - Night Drive"});
        QCOMPARE(pane.player()->current(), url(dest + "/001 - Night Drive.wav"));
        QVERIFY(Session::shared().selection());

        QString stem;
        if (by == "namer") {
            const TrackNamer::Outcome outcome = TrackNamer::perform(TrackNamer::plan(dest, "clean"));
            QCOMPARE(outcome.lines(), QStringList());
            stem = "Night Drive";
        } else {
            Engine engine;
            PipelineRun::Settings settings;
            settings.source = PipelineRun::Source::selection;
            settings.config.destination = url(dest);
            settings.tags = settings.master = settings.video = false;
            PipelineRun::Providers providers;
            providers.naming = [] { return std::optional<QString>("clean"); };
            providers.selection = [] { return Session::shared().selection(); };
            providers.saveFolder = [dest] { return url(dest); };
            PipelineRun run(engine, settings, providers);
            const PipelineRun::Result result = run.exec();
            QCOMPARE(result.why, QString());
            QCOMPARE(result.outcomes.value(PipelineRun::renameStage), PipelineRun::State::done);
            QCOMPARE(result.renamedStems.size(), 1);
            stem = result.renamedStems.begin().value();
            QVERIFY2(stem != "001 - Night Drive", qPrintable(stem));
        }
        QVERIFY(QFileInfo::exists(dest + "/" + stem + ".wav"));
        QVERIFY(!QFileInfo::exists(dest + "/001 - Night Drive.wav"));
        Session::shared().postFilesChanged();
        if (pane.isListing())
            QVERIFY(listed.wait(90000));

        QCOMPARE(pane.player()->current(), url(dest + "/" + stem + ".wav"));
        QVERIFY(pane.player()->isPlaying());
        QCOMPARE(names(pane.selection()), QStringList{stem});
        // The view itself marks that row (the grid its tile), and that row only.
        const int now = int(names(pane.shown()).indexOf(stem));
        QVERIFY(now >= 0);
        const QModelIndexList marked = view->selectionModel()->selectedIndexes();
        QVERIFY(!marked.isEmpty());
        for (const QModelIndex& index : marked)
            QCOMPARE(index.row(), now);
        QCOMPARE(Session::shared().selection()->name, stem);
    }

    // A tag write replaces the whole file (a new inode at the same path):
    // the track is still selected, the player still has it and plays on, a
    // "Selected track" run finds it, and a rename after it is still followed.
    void aTagWriteKeepsTheTrack()
    {
        const QString dest = fresh({"Night Drive.jpg"});
        for (const QString stem : {"Night Drive", "Other"})
            QVERIFY(AudioCheck::make(dest + "/" + stem + ".mp3", "sine=frequency=220:sample_rate=44100",
                                     {"-c:a", "libmp3lame", "-b:a", "128k"}, 20));
        useAsSaveFolder(dest);
        Session::shared().setSelection(std::nullopt);
        BrowserTab pane;
        pane.setMode(BrowserTab::Mode::list);
        pane.resize(900, 700);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        clickRow(pane, "Night Drive");
        const QString audio = dest + "/Night Drive.mp3";
        const TrackRef selected{"Night Drive", url(audio), url(dest + "/Night Drive.jpg"), {}};
        QCOMPARE(Session::shared().selection(), std::optional<TrackRef>(selected));
        QVERIFY(pane.player()->isPlaying());

        const std::optional<FileIdentity> before = FileIdentity::of(audio);
        Tags::Metadata meta;
        meta.title = "Night Drive";
        QCOMPARE(Tags::write(meta, audio), std::nullopt);
        QVERIFY(FileIdentity::of(audio) != before); // the write made a new file
        QSignalSpy lost(&Session::shared(), &Session::selectionLost);
        Session::shared().postFilesChanged();
        QCOMPARE(lost.size(), 0);
        QCOMPARE(Session::shared().selection(), std::optional<TrackRef>(selected));
        QCOMPARE(pane.player()->current(), url(audio));
        QVERIFY(pane.player()->isPlaying());
        QCOMPARE(pane.playerBar()->detail()->text(), QString("Playing"));

        // The pipeline's "Selected track" run: its tag stage writes the file again.
        Engine engine;
        PipelineRun::Settings settings;
        settings.source = PipelineRun::Source::selection;
        settings.config.destination = url(dest);
        settings.rename = settings.master = settings.video = false;
        PipelineRun::Providers providers;
        providers.selection = [] { return Session::shared().selection(); };
        providers.saveFolder = [dest] { return url(dest); };
        PipelineRun run(engine, settings, providers);
        const PipelineRun::Result result = run.exec();
        QCOMPARE(result.why, QString());
        QCOMPARE(result.outcomes.value(PipelineRun::downloadStage), PipelineRun::State::skipped);
        QCOMPARE(result.outcomes.value(PipelineRun::tagStage), PipelineRun::State::done);
        Session::shared().postFilesChanged();
        QCOMPARE(lost.size(), 0);
        QCOMPARE(Session::shared().selection(), std::optional<TrackRef>(selected));
        QVERIFY(pane.player()->isPlaying());

        // A rename after the rewrites is still followed, by the new file's identity.
        for (const QString ext : {".mp3", ".jpg"})
            QVERIFY(QFile::rename(dest + "/Night Drive" + ext, dest + "/Night Ride" + ext));
        Session::shared().postFilesChanged();
        const TrackRef renamed{"Night Ride", url(dest + "/Night Ride.mp3"), url(dest + "/Night Ride.jpg"), {}};
        QCOMPARE(Session::shared().selection(), std::optional<TrackRef>(renamed));
        QCOMPARE(pane.player()->current(), url(dest + "/Night Ride.mp3"));
        QVERIFY(pane.player()->isPlaying());
        QCOMPARE(lost.size(), 0);
    }

    void stepping_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("list") << "list";
        QTest::newRow("grid") << "grid";
    }
    void stepping()
    {
        QFETCH(QString, mode);
        const QString dest = fresh({"Folder/", "A.wav", "B.wav", "C.wav", "D.txt"});
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.setMode(mode == "list" ? BrowserTab::Mode::list : BrowserTab::Mode::grid);
        // Nothing loaded: previous and next both start A.
        pane.step(-1);
        QCOMPARE(pane.player()->current(), url(dest + "/A.wav"));
        pane.player()->stop();
        pane.step(+1);
        QCOMPARE(pane.player()->current(), url(dest + "/A.wav"));
        pane.step(+1);
        QCOMPARE(pane.player()->current(), url(dest + "/B.wav"));
        pane.step(+1);
        QCOMPARE(pane.player()->current(), url(dest + "/C.wav"));
        pane.step(+1); // D has no audio: wrap to A
        QCOMPARE(pane.player()->current(), url(dest + "/A.wav"));
        pane.step(-1);
        QCOMPARE(pane.player()->current(), url(dest + "/C.wav"));
        QCOMPARE(names(pane.selection()), QStringList{"C"});
        if (mode == "list")
            QCOMPARE(Session::shared().selection()->name, QString("C")); // the list publishes the stepped track
        else
            QCOMPARE(Session::shared().selection(), std::nullopt); // the grid leaves none published
    }

    void masteredCopyPlaysButIsNotStepped()
    {
        const QString dest = fresh({"A.wav", "B.wav", "Mastered/A (Spotify).wav", "Mastered/B (Spotify).wav"});
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.setMode(BrowserTab::Mode::list);
        pane.goTo(url(dest + "/Mastered"), true);
        pane.selectRow(1);
        QCOMPARE(pane.player()->current(), url(dest + "/Mastered/B (Spotify).wav"));
        QCOMPARE(pane.playerBar()->title()->text(), L10n::isolated("B (Spotify)"));
        pane.step(+1); // nothing to step to in a folder of mastered copies
        QCOMPARE(pane.player()->current(), url(dest + "/Mastered/B (Spotify).wav"));
        pane.goBack();
        pane.step(-1); // the loaded copy is not in the list: start at the first track
        QCOMPARE(pane.player()->current(), url(dest + "/A.wav"));
    }

    void onlyFoldersStepsNowhere()
    {
        const QString dest = fresh({"a/", "b/"});
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.step(+1);
        pane.step(-1);
        QVERIFY(pane.player()->current().isEmpty());
        QVERIFY(pane.selection().isEmpty());
    }

    void silentTrack()
    {
        const QString dest = fresh({"A.wav", "Words lyrics.txt"});
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.setMode(BrowserTab::Mode::list);
        pane.selectRow(1); // nothing loaded, none playable: nothing changes
        QCOMPARE(pane.playerBar()->title()->text(), L10n::t(L10n::Key::nothingPlaying));
        pane.selectRow(0);
        QVERIFY(pane.player()->isPlaying());
        pane.selectRow(1);
        QVERIFY(pane.player()->current().isEmpty());
        QCOMPARE(pane.playerBar()->title()->text(), L10n::isolated("Words"));
        QCOMPARE(pane.playerBar()->detail()->text(), QString("No audio file for this track"));
        QVERIFY(!pane.playerBar()->playPause()->isEnabled());
    }

    void playsOnAtTheEnd()
    {
        const QString dest = fresh();
        QVERIFY(writeWav(dest + "/A.wav", 0.3));
        QVERIFY(writeWav(dest + "/B.wav", 60));
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.setMode(BrowserTab::Mode::list);
        pane.selectRow(0);
        QCOMPARE(pane.player()->current(), url(dest + "/A.wav"));
        QTRY_COMPARE_WITH_TIMEOUT(pane.player()->current(), url(dest + "/B.wav"), 60000);
        QVERIFY(pane.player()->isPlaying());
        QCOMPARE(names(pane.selection()), QStringList{"B"});
    }

    void listKeysKeepTheCurrentRowSelected_data()
    {
        QTest::addColumn<QList<int>>("keys"); // pressed in the list after Tab brought the keyboard there
        QTest::addColumn<bool>("playOn"); // then the track played runs out and the next one starts
        QTest::addColumn<QString>("current");
        const QList<int> two{Qt::Key_Down, Qt::Key_Down};
        QTest::newRow("Down from the folder row") << QList<int>{Qt::Key_Down} << false << "001 - Midnight Drive";
        QTest::newRow("Down twice") << two << false << "002 - Neon Rain";
        QTest::newRow("Down twice, the track plays on") << two << true << "003 - City Lights";
        QTest::newRow("Up") << QList<int>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Up} << false
                            << "002 - Neon Rain";
        QTest::newRow("End") << QList<int>{Qt::Key_End} << false << "008 - Sea Stars";
        QTest::newRow("Home") << QList<int>{Qt::Key_End, Qt::Key_Home} << false << "Night Rides";
        QTest::newRow("Home, Down") << QList<int>{Qt::Key_End, Qt::Key_Home, Qt::Key_Down} << false
                                    << "001 - Midnight Drive";
    }
    // In the list the row the keyboard is on (its outline) and the selected
    // row (the highlight) are one row, also when the selected track runs out
    // and the list plays on to the next.
    void listKeysKeepTheCurrentRowSelected()
    {
        QFETCH(QList<int>, keys);
        QFETCH(bool, playOn);
        QFETCH(QString, current);
        QString dest;
        const auto pane = shownPane({"Night Rides/"}, dest);
        for (const char* name : {"001 - Midnight Drive", "003 - City Lights", "007 - Night Song", "008 - Sea Stars"})
            QVERIFY(writeWav(dest + "/" + name + ".wav", 60));
        QVERIFY(writeWav(dest + "/002 - Neon Rain.wav", playOn ? 0.3 : 60));
        pane->reload();
        QTRY_COMPARE(pane->shown().size(), 6);
        pane->setMode(BrowserTab::Mode::list);
        QTableView* t = pane->table();
        t->setFocus(Qt::TabFocusReason);
        QVERIFY(t->hasFocus());
        for (int key : keys)
            QTest::keyClick(t, Qt::Key(key));
        if (playOn)
            QTRY_COMPARE_WITH_TIMEOUT(pane->player()->current(), url(dest + "/003 - City Lights.wav"), 60000);
        const QModelIndexList selected = t->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(t->currentIndex().row(), selected.first().row());
        QCOMPARE(names(pane->shown()).value(t->currentIndex().row()), current);
        QCOMPARE(names(pane->selection()), QStringList{current});
    }

    void openReachesTheDesktop()
    {
        const QString dest = fresh({"Sub/", "A.wav", "A.mp4", "B.wav", "C.txt"});
        useAsSaveFolder(dest);
        BrowserTab pane;
        m_hook->opened.clear();
        pane.setMode(BrowserTab::Mode::list);
        pane.table()->selectAll();
        pane.openSelection(); // the folder is entered, each track goes to the desktop
        QCOMPARE(m_hook->opened, QList<QUrl>({url(dest + "/A.mp4"), url(dest + "/B.wav"), url(dest + "/C.txt")}));
        QCOMPARE(pane.here(), url(dest + "/Sub"));
        QCOMPARE(pane.backList(), QList<QUrl>{url(dest)});
    }

    void gridKeys()
    {
        const QString dest = fresh({"Sub/", "A.wav"});
        useAsSaveFolder(dest);
        BrowserTab pane;
        pane.resize(900, 700);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        pane.grid()->setFocus();
        pane.selectRow(1);
        QTest::keyClick(pane.grid(), Qt::Key_Space); // plays the selected track
        QVERIFY(pane.player()->isPlaying());
        QTest::keyClick(pane.grid(), Qt::Key_Space);
        QVERIFY(!pane.player()->isPlaying());
        pane.selectRow(0);
        QTest::keyClick(pane.grid(), Qt::Key_Return);
        QCOMPARE(pane.here(), url(dest + "/Sub"));
        QTest::keyClick(pane.grid(), Qt::Key_Up, Qt::ControlModifier);
        QCOMPARE(pane.here(), url(dest));
        if (qEnvironmentVariableIsSet("VELORAN_SHOTS")) {
            pane.selectRow(1);
            pane.togglePlay();
            pane.grab().save(qEnvironmentVariable("VELORAN_SHOTS") + "/files-grid.png");
            pane.setMode(BrowserTab::Mode::list);
            pane.grab().save(qEnvironmentVariable("VELORAN_SHOTS") + "/files-list.png");
        }
    }

    void goKeys_data()
    {
        QTest::addColumn<QString>("where"); // the control the keyboard is on
        QTest::addColumn<QKeyCombination>("keys");
        QTest::addColumn<QString>("goesTo"); // "up", "back" or "" (stays)
        const QKeyCombination altUp(Qt::AltModifier, Qt::Key_Up), backspace(Qt::Key_Backspace),
            altLeft(Qt::AltModifier, Qt::Key_Left);
        for (const char* where : { "grid", "list", "up button", "new folder button" }) {
            QTest::addRow("Alt+Up, %s", where) << where << altUp << "up";
            QTest::addRow("Backspace, %s", where) << where << backspace << "up";
            QTest::addRow("Alt+Left, %s", where) << where << altLeft << "back";
        }
        QTest::newRow("Alt+Up, search") << "search" << altUp << "up";
        QTest::newRow("Alt+Left, search") << "search" << altLeft << "back";
        // In the search field Backspace deletes a letter of the search.
        QTest::newRow("Backspace, search") << "search" << backspace << "";
    }
    // Back, up and new folder are stops of Tab; Alt+Up and Backspace go up a
    // folder and Alt+Left goes back from anywhere in the pane, as in a file
    // manager, and the buttons' tool tips say so.
    void goKeys()
    {
        QFETCH(QString, where);
        QFETCH(QKeyCombination, keys);
        QFETCH(QString, goesTo);
        QString dest;
        const auto pane = shownPane({"Sub/Deeper/", "Sub/A.wav"}, dest);
        pane->goTo(url(dest + "/Sub"), true);
        pane->goTo(url(dest + "/Sub/Deeper"), true);
        pane->setSearch(QString());
        QWidget* on = nullptr;
        if (where == QLatin1String("grid")) {
            on = pane->grid();
        } else if (where == QLatin1String("list")) {
            pane->setMode(BrowserTab::Mode::list);
            on = pane->table();
        } else if (where == QLatin1String("up button")) {
            on = pane->upButton();
        } else if (where == QLatin1String("new folder button")) {
            on = pane->newFolderButton();
        } else {
            on = pane->search();
            pane->search()->setText(QStringLiteral("ab"));
        }
        on->setFocus(Qt::TabFocusReason);
        QVERIFY(on->hasFocus());
        pane->search()->end(false); // Tab selected the search: nothing selected now
        QTest::keyClick(on, keys.key(), keys.keyboardModifiers());
        if (goesTo == QLatin1String("up"))
            QCOMPARE(pane->here(), url(dest + "/Sub"));
        else if (goesTo == QLatin1String("back"))
            QCOMPARE(pane->here(), url(dest + "/Sub"));
        else
            QCOMPARE(pane->here(), url(dest + "/Sub/Deeper"));
        if (goesTo == QLatin1String("up"))
            QCOMPARE(pane->backList().last(), url(dest + "/Sub/Deeper")); // up remembers the folder left
        else if (goesTo == QLatin1String("back"))
            QCOMPARE(pane->backList(), QList<QUrl>{url(dest)}); // back takes it off the list
        if (on == pane->search()) // leaving the folder ends its search
            QCOMPARE(pane->search()->text(), goesTo.isEmpty() ? QStringLiteral("a") : QString());
    }

    void leavingAFolderEndsItsSearch_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Alt+Up in the search field") << "up";
        QTest::newRow("Alt+Left in the search field") << "back";
        QTest::newRow("Return on a folder found") << "into";
    }
    // A search belongs to the folder it was typed in, as in the file managers
    // people use: leaving the folder (up, back, into another) clears the
    // field, and the next folder shows whole, its status counting all it
    // holds (not "0 tracks" for a parent the search hides).
    void leavingAFolderEndsItsSearch()
    {
        QFETCH(QString, how);
        QString dest;
        const auto pane = shownPane({"Songs/", "Songs/Blue.wav", "Songs/Lime.wav", "Red.wav", "Green.wav"}, dest);
        if (how != QLatin1String("into"))
            pane->goTo(url(dest + "/Songs"), true);
        pane->search()->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(pane->search(), how == QLatin1String("into") ? "song" : "blue");
        QCOMPARE(pane->shown().size(), 1);
        if (how == QLatin1String("into")) {
            pane->selectRow(0);
            pane->grid()->setFocus(Qt::TabFocusReason);
            QTest::keyClick(pane->grid(), Qt::Key_Return);
        } else {
            QTest::keyClick(pane->search(), how == QLatin1String("up") ? Qt::Key_Up : Qt::Key_Left, Qt::AltModifier);
        }
        QCOMPARE(pane->here(), url(how == QLatin1String("into") ? dest + "/Songs" : dest));
        QCOMPARE(pane->search()->text(), QString());
        QCOMPARE(pane->needle(), QString());
        if (how == QLatin1String("into")) {
            QCOMPARE(names(pane->shown()), QStringList({"Blue", "Lime"}));
            QVERIFY2(pane->status()->text().startsWith("2 tracks"), qPrintable(pane->status()->text()));
        } else {
            QCOMPARE(names(pane->shown()), QStringList({"Songs", "Green", "Red"}));
            QVERIFY2(pane->status()->text().startsWith("1 folder · 2 tracks"), qPrintable(pane->status()->text()));
        }
        QCOMPARE(pane->grid()->model()->rowCount(), pane->shown().size());
    }

    void folderChangeMarksTheCurrentTile_data()
    {
        QTest::addColumn<QKeyCombination>("keys");
        QTest::addColumn<QString>("marked"); // the tile that shows the keyboard's mark after it
        QTest::newRow("Return on a folder") << QKeyCombination(Qt::Key_Return) << "Deeper";
        QTest::newRow("Backspace") << QKeyCombination(Qt::Key_Backspace) << "Sub";
        QTest::newRow("Alt+Up") << QKeyCombination(Qt::AltModifier, Qt::Key_Up) << "Sub";
        QTest::newRow("Alt+Left") << QKeyCombination(Qt::AltModifier, Qt::Key_Left) << "Sub";
    }
    // A key that changes the folder leaves the grid with the keyboard and its
    // mark on a tile: the first of a folder entered, the folder come from
    // going up or back. Nothing is selected (no track starts). The tile was
    // clicked before the key, so the mark is the key's doing. Read from the
    // grid's pixels.
    void folderChangeMarksTheCurrentTile()
    {
        QFETCH(QKeyCombination, keys);
        QFETCH(QString, marked);
        QString dest;
        const auto pane = shownPane({"Alpha/", "Sub/", "Sub/Deeper/", "Sub/Inner/", "Zed/"}, dest);
        pane->resize(700, 600);
        if (keys.key() != Qt::Key_Return)
            pane->goTo(url(dest + "/Sub"), true);
        KeyedCollectionView* grid = pane->grid();
        QTRY_VERIFY(grid->visualRect(grid->model()->index(1, 0)).isValid());
        // A click on the second tile ("Sub", or "Inner" inside it).
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(1, 0)).center());
        QVERIFY(grid->hasFocus());
        QVERIFY(!grid->showsFocusRing());
        QTest::keyClick(grid, keys.key(), keys.keyboardModifiers());
        QCOMPARE(pane->here(), url(keys.key() == Qt::Key_Return ? dest + "/Sub" : dest));
        QVERIFY(grid->hasFocus());
        QVERIFY(grid->selectionModel()->selectedIndexes().isEmpty());
        const int row = int(names(pane->shown()).indexOf(marked));
        QVERIFY(row >= 0);
        QCOMPARE(grid->currentIndex().row(), row);
        QVERIFY(grid->showsFocusRing());
        // The ring stands 3 inside the current tile's edge, and on no other tile.
        const QImage shot = grid->viewport()->grab().toImage();
        const qreal dpr = shot.devicePixelRatio();
        const auto ringAt = [&](int r) {
            const QRect tile = grid->visualRect(grid->model()->index(r, 0));
            const QColor c = shot.pixelColor(QPoint(int(tile.center().x() * dpr), int((tile.top() + 3) * dpr)));
            const QColor a = Theme::accent();
            return std::abs(c.red() - a.red()) <= 60 && std::abs(c.green() - a.green()) <= 60
                && std::abs(c.blue() - a.blue()) <= 60;
        };
        for (int r = 0; r < pane->shown().size(); ++r)
            QVERIFY2(ringAt(r) == (r == row), qPrintable(pane->shown().at(r).name));
    }

    void toolbarButtonsAreStops()
    {
        QString dest;
        const auto pane = shownPane({"Sub/"}, dest);
        pane->goTo(url(dest + "/Sub"), true);
        // Tab goes back, up, then on to the new folder button.
        pane->backButton()->setFocus(Qt::TabFocusReason);
        QVERIFY(pane->backButton()->hasFocus());
        QVERIFY(pane->backButton()->showsFocusRing());
        QTest::keyClick(pane->backButton(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(pane->upButton()));
        QVERIFY(pane->upButton()->showsFocusRing());
        for (int i = 0; i < 10 && QApplication::focusWidget() != pane->newFolderButton(); ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(pane->newFolderButton()));
        QVERIFY(pane->newFolderButton()->showsFocusRing());
        // Space on a focused button presses it.
        pane->upButton()->setFocus(Qt::BacktabFocusReason);
        QTest::keyClick(pane->upButton(), Qt::Key_Space);
        QCOMPARE(pane->here(), url(dest));
        // The tool tips name the keys as the desktop writes them.
        const QString back = QKeySequence(Qt::AltModifier | Qt::Key_Left).toString(QKeySequence::NativeText);
        const QString up = QKeySequence(Qt::AltModifier | Qt::Key_Up).toString(QKeySequence::NativeText);
        const QString backspace = QKeySequence(Qt::Key_Backspace).toString(QKeySequence::NativeText);
        QVERIFY2(pane->backButton()->toolTip().startsWith(L10n::t(L10n::Key::goBack)), qPrintable(pane->backButton()->toolTip()));
        QVERIFY2(pane->backButton()->toolTip().contains(back), qPrintable(pane->backButton()->toolTip()));
        QVERIFY2(pane->upButton()->toolTip().startsWith(L10n::t(L10n::Key::goUp)), qPrintable(pane->upButton()->toolTip()));
        QVERIFY2(pane->upButton()->toolTip().contains(up), qPrintable(pane->upButton()->toolTip()));
        QVERIFY2(pane->upButton()->toolTip().contains(backspace), qPrintable(pane->upButton()->toolTip()));
        QCOMPARE(pane->newFolderButton()->toolTip(), L10n::t(L10n::Key::newFolder));
    }

    void tabGoesTopToBottom_data()
    {
        QTest::addColumn<bool>("list");
        QTest::newRow("grid") << false;
        QTest::newRow("list") << true;
    }
    // Tab goes through the pane as it reads, top to bottom: back, up, the
    // folder's buttons, the search, the tiles or the list, then the player
    // bar under them.
    void tabGoesTopToBottom()
    {
        QFETCH(bool, list);
        QString dest;
        const auto pane = shownPane({"Sub/", "Sub/A.wav"}, dest);
        pane->goTo(url(dest + "/Sub"), true);
        if (list)
            pane->setMode(BrowserTab::Mode::list);
        QWidget* contents = list ? static_cast<QWidget*>(pane->table()) : pane->grid();
        // The stops in the order Tab comes to them, entering the pane (as
        // from the tab strip above it in the window).
        QList<QWidget*> order;
        for (QWidget* w = pane->nextInFocusChain(); w && w != pane.get(); w = w->nextInFocusChain())
            if ((w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled() && pane->isAncestorOf(w))
                order << w;
        const QList<QWidget*> reading{pane->backButton(), pane->upButton(), pane->useHere(), pane->newFolderButton(),
                                      pane->modeSwitch(), pane->search(), contents, pane->playerBar()->previous(),
                                      pane->playerBar()->next()};
        qsizetype last = -1;
        for (QWidget* w : reading) {
            const qsizetype at = order.indexOf(w);
            QVERIFY2(at > last, qPrintable(QStringLiteral("%1 at %2, after %3").arg(w->metaObject()->className()).arg(at).arg(last)));
            last = at;
        }
    }

    // Shift+F10 opens the context menu from the keyboard, in the grid and in
    // the list, for what is selected; Escape closes it and gives the grid
    // back with its focus ring.
    void shiftF10OpensTheMenu_data()
    {
        QTest::addColumn<bool>("list");
        QTest::newRow("grid") << false;
        QTest::newRow("list") << true;
    }
    void shiftF10OpensTheMenu()
    {
        QFETCH(bool, list);
        QString dest;
        const auto pane = shownPane({"A.wav", "B.wav"}, dest);
        if (list)
            pane->setMode(BrowserTab::Mode::list);
        QAbstractItemView* view = list ? static_cast<QAbstractItemView*>(pane->table()) : pane->grid();
        QTRY_COMPARE(view->model()->rowCount(), 2);
        pane->selectRow(1);
        view->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(view->hasFocus());
        QMenu* menu = list ? pane->listMenu() : pane->gridMenu();
        QVERIFY(!menu->isVisible());
        QTest::keyClick(view, Qt::Key_F10, Qt::ShiftModifier);
        QTRY_VERIFY(menu->isVisible());
        QTest::keyClick(menu, Qt::Key_Escape);
        QTRY_VERIFY(!menu->isVisible());
        QTRY_VERIFY(view->hasFocus());
        if (!list)
            QVERIFY(pane->grid()->showsFocusRing());
        // A plain F10 is not the menu's key.
        QTest::keyClick(view, Qt::Key_F10);
        QVERIFY(!menu->isVisible());
    }

    // A folder of 20,000 files is read off the main thread: the event loop
    // keeps turning while the rows arrive batch by batch, and the listing
    // that lands is whole and in order.
    void bigFolderFillsInWhileTheLoopTurns()
    {
        constexpr int count = 20000;
        const QString big = m_dir.filePath("big");
        QVERIFY(makeManyTracks(big, count));
        useAsSaveFolder(fresh({"Song.wav"}));
        BrowserTab pane;
        QSignalSpy listed(&pane, &BrowserTab::listed);
        int turns = 0;
        QList<int> partialSizes; // rows shown at each turn while the listing runs
        QTimer turn;
        turn.setInterval(0);
        connect(&turn, &QTimer::timeout, &pane, [&] {
            ++turns;
            if (pane.isListing())
                partialSizes << int(pane.shown().size());
        });
        turn.start();
        pane.goTo(url(big), true);
        QVERIFY(pane.isListing());
        QVERIFY(pane.shown().size() > 0 && pane.shown().size() < count);
        QVERIFY(listed.wait(90000));
        turn.stop();
        QVERIFY(!pane.isListing());

        // One batch per turn: the loop turned between the batches, and the
        // rows grew while it did.
        const int batches = count / BrowserTab::listingSlice - 1;
        QVERIFY2(partialSizes.size() >= batches / 2, qPrintable(QString::number(partialSizes.size())));
        QVERIFY(std::is_sorted(partialSizes.begin(), partialSizes.end()));
        const QSet<int> distinct(partialSizes.begin(), partialSizes.end());
        QVERIFY2(distinct.size() >= 3, qPrintable(QString::number(distinct.size())));
        QVERIFY(turns >= partialSizes.size());

        QCOMPARE(pane.shown().size(), qsizetype(count));
        QCOMPARE(pane.grid()->model()->rowCount(), count);
        for (int i = 0; i < count; ++i)
            QCOMPARE(pane.shown().at(i).name, QString("Track %1").arg(i + 1, 5, 10, QChar('0')));
        QCOMPARE(pane.status()->text().left(12), QString("20000 tracks"));
    }

    // A refresh while a listing is being read gives the newer listing: the
    // older one never lands over it, also when it finishes later. The
    // selection survives a refresh.
    void newerListingWins()
    {
        constexpr int count = 5000;
        const QString big = m_dir.filePath("newer");
        QVERIFY(makeManyTracks(big, count));
        useAsSaveFolder(fresh({"Song.wav"}));
        BrowserTab pane;
        QSignalSpy listed(&pane, &BrowserTab::listed);
        pane.goTo(url(big), true);
        QVERIFY(pane.isListing());
        // Files change before the first listing has landed.
        QVERIFY(QFile::remove(big + "/Track 00001.mp3"));
        QFile extra(big + "/Another.mp3");
        QVERIFY(extra.open(QIODevice::WriteOnly));
        extra.close();
        pane.reload();
        QVERIFY(listed.wait(90000));
        QCOMPARE(listed.count(), 1);
        QCOMPARE(pane.shown().size(), qsizetype(count));
        QCOMPARE(pane.shown().first().name, QString("Another"));
        QCOMPARE(pane.shown().at(1).name, QString("Track 00002"));

        pane.selectRow(3);
        const QString chosen = pane.selection().value(0).name;
        QCOMPARE(chosen, QString("Track 00004"));
        QVERIFY(QFile::remove(big + "/Another.mp3"));
        pane.reload();
        QVERIFY(listed.wait(90000));
        QCOMPARE(pane.shown().size(), qsizetype(count - 1));
        QCOMPARE(names(pane.selection()), QStringList({chosen}));
        QCOMPARE(listed.count(), 2);
    }
};

VELORAN_TEST_MAIN(TestBrowserTab)
#include "tst_browsertab.moc"
