// The Files pane's rows as a model: the list's four columns for folders and
// tracks, the entry and thumbnail the grid's tiles read, what a dragged row
// carries, and rows that follow a new listing (a filter, a sort) while one
// tile's new thumbnail touches only that tile.
#include "support/RtlLine.h"
#include "support/TestMain.h"
#include "platform/L10n.h"

#include "files/BrowserModel.h"
#include "files/TileView.h"

#include <QAbstractItemModelTester>
#include <QMimeData>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using Library::Asset;
using Library::Entry;

namespace {

Entry folder(const QString& name, int children)
{
    Entry e;
    e.kind = Entry::Kind::folder;
    e.name = name;
    e.url = QUrl::fromLocalFile("/save/" + name);
    e.childCount = children;
    return e;
}

Entry track(const QString& name, QList<Asset> kinds, qint64 bytes, QDateTime modified = Library::distantPast())
{
    Entry e;
    e.name = name;
    for (Asset kind : kinds) {
        const QString ext = kind == Asset::audio ? "mp3" : kind == Asset::artwork ? "jpg" : kind == Asset::video ? "mp4" : "txt";
        e.files[kind] << QUrl::fromLocalFile("/save/" + name + "." + ext);
    }
    e.url = e.allFiles().value(0);
    e.bytes = bytes;
    e.modified = modified;
    return e;
}

QString text(const BrowserModel& model, int row, int column, int role = Qt::DisplayRole)
{
    return model.data(model.index(row, column), role).toString();
}

} // namespace

class TestBrowserModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void columns_data()
    {
        QTest::addColumn<Entry>("entry");
        QTest::addColumn<QStringList>("shown"); // name, have, size, added
        QTest::addColumn<QString>("haveTip");
        const QDateTime when(QDate(2024, 3, 9), QTime(12, 0), Qt::UTC);
        QTest::newRow("folder") << folder("Old", 7) << QStringList { L10n::ltr("Old"), "—", L10n::ltr("7 items"), "—" } << "";
        QTest::newRow("track") << track("Song", { Asset::audio, Asset::artwork }, 1234567, when)
                               << QStringList { L10n::ltr("Song"), "",
                                                L10n::ltr(QLocale().formattedDataSize(1234567, 1, QLocale::DataSizeSIFormat)),
                                                L10n::ltr(QLocale().toString(when.toLocalTime().date(), QLocale::ShortFormat)) }
                               << "Art, Audio";
        QTest::newRow("track never dated") << track("Bare", { Asset::audio }, 10)
                                           << QStringList { L10n::ltr("Bare"), "", L10n::ltr("10 bytes"), "—" } << "Audio";
    }
    void columns()
    {
        QFETCH(Entry, entry);
        QFETCH(QStringList, shown);
        QFETCH(QString, haveTip);
        BrowserModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setRows({ entry });
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.columnCount(), 4);
        for (int column = 0; column < 4; ++column)
            QCOMPARE(text(model, 0, column), shown[column]);
        QCOMPARE(text(model, 0, 1, Qt::ToolTipRole), haveTip);
        QCOMPARE(model.data(model.index(0, 0), TileView::entryRole).value<Entry>().name, entry.name);
        QVERIFY(!model.data(model.index(0, 0), Qt::DecorationRole).isNull());
        QCOMPARE(model.headerData(3, Qt::Horizontal).toString(), QString("Added"));
        QVERIFY(model.flags(model.index(0, 0)) & Qt::ItemIsDragEnabled);
    }

    // Sizes and counts keep the number before the unit inside a right-to-left
    // list: "1.9 MB", not "MB 1.9"; "2 items", not "items 2".
    void sizesReadLeftToRightInArabic_data()
    {
        QTest::addColumn<Entry>("entry");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("megabytes") << track("Song", { Asset::audio }, 1900000) << QLocale().toString(1.9, 'f', 1) << "MB";
        QTest::newRow("kilobytes") << track("Song", { Asset::audio }, 841500) << QLocale().toString(841.5, 'f', 1) << "kB";
        QTest::newRow("folder") << folder("Old", 2) << "2" << "items";
    }
    void sizesReadLeftToRightInArabic()
    {
        QFETCH(Entry, entry);
        QFETCH(QString, first);
        QFETCH(QString, second);
        L10n::setCode("ar");
        const auto english = qScopeGuard([] { L10n::setCode("en"); });
        BrowserModel model;
        model.setRows({ entry });
        const QString shown = text(model, 0, 2);
        const RtlLine line(shown);
        const int a = int(shown.indexOf(first)), b = int(shown.indexOf(second, a + 1));
        QVERIFY2(a >= 0 && b > a, qPrintable(shown));
        QVERIFY2(line.x(a) < line.x(b), qPrintable(first + " is drawn right of " + second));
    }

    // A dragged row carries one file: a folder itself, a track's first file;
    // rows in view order, each once.
    void dragCarriesOneFileARow()
    {
        BrowserModel model;
        model.setRows({ folder("Old", 1), track("Song", { Asset::audio, Asset::lyrics }, 1) });
        std::unique_ptr<QMimeData> data(model.mimeData({ model.index(1, 0), model.index(0, 2), model.index(1, 3) }));
        QVERIFY(data);
        QCOMPARE(data->urls(), (QList<QUrl> { QUrl::fromLocalFile("/save/Old"), QUrl::fromLocalFile("/save/Song.mp3") }));
        QCOMPARE(model.mimeTypes(), QStringList { "text/uri-list" });
        QVERIFY(!model.mimeData({}));
    }

    void thumbnailsAndNewRows()
    {
        BrowserModel model;
        QImage picture(4, 4, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QHash<QUrl, QImage> made;
        model.thumbnail = [&made](const QUrl& source) { return made.contains(source) ? &made[source] : nullptr; };
        model.setRows({ track("A", { Asset::audio }, 1), track("B", { Asset::audio, Asset::artwork }, 1) });
        QVERIFY(model.data(model.index(1, 0), TileView::thumbnailRole).isNull()); // not made yet
        QVERIFY(model.data(model.index(0, 0), TileView::thumbnailRole).isNull()); // no picture at all
        made.insert(QUrl::fromLocalFile("/save/B.jpg"), picture);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        model.thumbnailChanged(1);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed[0][0].toModelIndex(), model.index(1, 0));
        QCOMPARE(changed[0][1].toModelIndex(), model.index(1, 0));
        QCOMPARE(changed[0][2].value<QList<int>>(), QList<int> { TileView::thumbnailRole });
        QCOMPARE(model.data(model.index(1, 0), TileView::thumbnailRole).value<QImage>(), picture);

        // A new listing (filtered, sorted the other way) replaces the rows.
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setRows({ track("B", { Asset::audio, Asset::artwork }, 1) });
        QCOMPARE(reset.size(), 1);
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(text(model, 0, 0), L10n::isolated("B")); // a name is isolated in every layout
        QCOMPARE(model.data(model.index(0, 0), TileView::thumbnailRole).value<QImage>(), picture);
    }
};

VELORAN_TEST_MAIN(TestBrowserModel)
#include "tst_browsermodel.moc"
