// The files grid's tiles and thumbnails: tile sizes, which file gives a
// track its picture, which rows a pass asks for (the first 120 with nothing
// visible, the visible tiles ±40 once scrolling has settled), pictures made
// at the reduced size on worker threads, a revisit served from the cache,
// every kind of artwork (WebP too) in the grid and the player bar, and one
// video frame through FFmpeg.
#include "support/TestMain.h"

#include "files/BrowserTab.h"
#include "files/KeyedCollectionView.h"
#include "files/Thumbnailer.h"
#include "files/TileView.h"
#include "platform/VideoPicture.h"
#include "service/Session.h"
#include "ui/PlayerBar.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <numeric>

namespace {

QList<int> range(int from, int to) // from … to, the end excluded
{
    QList<int> out(std::max(0, to - from));
    std::iota(out.begin(), out.end(), from);
    return out;
}

bool writeImage(const QString& path, QSize size, const QColor& color, const char* format = "JPG")
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QDir().mkpath(QFileInfo(path).path());
    return image.save(path, format, 90);
}

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A one-second H.264 video of one flat colour, made by the ffmpeg tool.
bool writeVideo(const QString& path, const QString& color, QSize size)
{
    QDir().mkpath(QFileInfo(path).path());
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                            QString("color=c=%1:s=%2x%3:d=1:r=10").arg(color).arg(size.width()).arg(size.height()),
                            "-c:v", "libx264", "-pix_fmt", "yuv420p", path});
    return ffmpeg.waitForFinished(90000) && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
}

// Whether `c` is near `want` in each channel (JPEG and YUV round the colour).
bool near(const QColor& c, const QColor& want, int slack = 24)
{
    return std::abs(c.red() - want.red()) <= slack && std::abs(c.green() - want.green()) <= slack
        && std::abs(c.blue() - want.blue()) <= slack;
}

QUrl url(const QString& path) { return QUrl::fromLocalFile(path); }

} // namespace

class TestThumbnails : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_counter = 0;

    QString fresh()
    {
        const QString path = m_dir.filePath(QString("d%1").arg(++m_counter));
        QDir().mkpath(path);
        return path;
    }
    // A folder of `count` tracks, each with a small JPEG as its artwork.
    QString artFolder(int count)
    {
        const QString path = fresh();
        for (int i = 0; i < count; ++i)
            if (!writeImage(QString("%1/Track %2.jpg").arg(path).arg(i, 4, 10, QChar('0')), QSize(24, 24),
                            QColor::fromHsv(i % 360, 200, 200)))
                return {};
        return path;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void tileSize_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QSize>("size");
        QTest::newRow("600") << 600 << QSize(178, 197);
        QTest::newRow("100 (the 120 floor)") << 100 << QSize(30, 69);
        QTest::newRow("156 (exactly the floor)") << 156 << QSize(30, 69);
        QTest::newRow("1000") << 1000 << QSize(312, 312 * 86 / 100 + 44);
    }
    void tileSize()
    {
        QFETCH(int, width);
        QFETCH(QSize, size);
        QCOMPARE(BrowserTab::tileSize(width), size);
    }

    void threeTilesToARow_data()
    {
        QTest::addColumn<int>("width");
        for (int w : {640, 760, 900, 901, 902, 1234, 1600})
            QTest::addRow("%d", w) << w;
    }
    void threeTilesToARow()
    {
        QFETCH(int, width);
        const QString dir = artFolder(7);
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        pane.resize(width, 700);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        KeyedCollectionView* grid = pane.grid();
        const QSize tile = BrowserTab::tileSize(pane.gridWidth());
        QTRY_COMPARE(grid->visualRect(grid->model()->index(0, 0)).size(), tile);
        const QRect first = grid->visualRect(grid->model()->index(0, 0));
        const QRect third = grid->visualRect(grid->model()->index(2, 0));
        const QRect fourth = grid->visualRect(grid->model()->index(3, 0));
        QCOMPARE(third.top(), first.top());
        QVERIFY2(fourth.top() > first.bottom(), "the fourth tile starts a new row");
        QCOMPARE(fourth.left(), first.left());
        // 18 from the grid's edges to the outer tiles (4 outside the viewport).
        QCOMPARE(first.left() + 4, 18);
        QCOMPARE(grid->gridSize().isValid(), false);
        QVERIFY(grid->layoutWidth() - (third.right() + 1) >= 14); // room for the right margin
        QCOMPARE(grid->visualRect(grid->model()->index(1, 0)).left() - first.right() - 1, 14);
    }

    void pictureSources_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("source"); // file name, empty for none
        QTest::addColumn<bool>("video");
        QTest::newRow("artwork and video: the artwork") << QStringList{"Song.jpg", "Song.mp4"} << "Song.jpg" << false;
        QTest::newRow("video only") << QStringList{"Song.mp4", "Song.mp3"} << "Song.mp4" << true;
        QTest::newRow("neither") << QStringList{"Song.mp3", "Song.txt"} << QString() << false;
        QTest::newRow("first artwork by name") << QStringList{"Song.png", "Song.jpg"} << "Song.jpg" << false;
    }
    void pictureSources()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, source);
        QFETCH(bool, video);
        const QString dir = fresh();
        for (const QString& f : files)
            QVERIFY(writeBytes(dir + "/" + f, "x"));
        const Library::Contents contents = Library::read(dir);
        QCOMPARE(contents.entries.size(), 1);
        bool isVideo = !video;
        const QUrl got = BrowserTab::pictureSource(contents.entries.first(), &isVideo);
        QCOMPARE(got, source.isEmpty() ? QUrl() : url(dir + "/" + source));
        QCOMPARE(isVideo, video);
    }

    // Artwork wins over a video, a video alone gives its first frame, a track
    // with neither asks nothing; each picture comes back made at the size
    // asked, and lands on its own tile only.
    void picturesArriveOnTheirTiles()
    {
        const QString dir = fresh();
        QVERIFY(writeImage(dir + "/A both.jpg", QSize(600, 300), QColor(220, 30, 30)));
        QVERIFY(writeVideo(dir + "/A both.mp4", "0x1E1EDC", QSize(320, 240)));
        QVERIFY(writeVideo(dir + "/B clip.mp4", "0x1EDC1E", QSize(320, 240)));
        QVERIFY(writeBytes(dir + "/C plain.mp3", "x"));
        QVERIFY(QDir().mkpath(dir + "/Folder"));
        Session::shared().setDestination(url(dir));

        BrowserTab pane; // in no window: pictures at twice 108 points
        QAbstractItemModel* model = pane.grid()->model();
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        QCOMPARE(pane.lastThumbnailPass(), QList<int>({1, 2}));
        QTRY_COMPARE_WITH_TIMEOUT(pane.thumbnailer()->outstanding(), 0, 60000);

        const QImage art = pane.cachedThumbnail(url(dir + "/A both.jpg"));
        QCOMPARE(art.size(), QSize(216, 108)); // scaled down, aspect kept
        QVERIFY(near(art.pixelColor(100, 50), QColor(220, 30, 30)));
        QVERIFY(pane.cachedThumbnail(url(dir + "/A both.mp4")).isNull());
        const QImage frame = pane.cachedThumbnail(url(dir + "/B clip.mp4"));
        QCOMPARE(frame.size(), QSize(216, 162));
        QVERIFY(near(frame.pixelColor(100, 80), QColor(0x1E, 0xDC, 0x1E), 30));

        // One reload per picture, each for its own tile only.
        QCOMPARE(changed.size(), 2);
        QSet<int> rows;
        for (const QList<QVariant>& call : changed) {
            const QModelIndex from = call[0].value<QModelIndex>(), to = call[1].value<QModelIndex>();
            QCOMPARE(from, to);
            QCOMPARE(call[2].value<QList<int>>(), QList<int>{TileView::thumbnailRole});
            rows << from.row();
        }
        QCOMPARE(rows, QSet<int>({1, 2}));
        QVERIFY(!model->index(1, 0).data(TileView::thumbnailRole).value<QImage>().isNull());
        QVERIFY(!model->index(3, 0).data(TileView::thumbnailRole).isValid()); // neither: the placeholder
        QVERIFY(TileView::itemFor(model->index(3, 0)).picture.isNull());
        QVERIFY(!TileView::itemFor(model->index(1, 0)).picture.isNull());
    }

    void firstPassWithNothingVisible()
    {
        const QString dir = artFolder(500);
        QVERIFY(!dir.isEmpty());
        Session::shared().setDestination(url(dir));
        BrowserTab pane; // never shown: no tile is visible
        QCOMPARE(pane.visibleEntries(), range(0, 120));
        QCOMPARE(pane.lastThumbnailPass(), range(0, 120));
        QCOMPARE(pane.thumbnailer()->asked(), 120);
        // A pass before the answers came asks again: requests are not merged.
        pane.reload();
        QVERIFY(pane.thumbnailer()->asked() >= 120);
        QTRY_COMPARE_WITH_TIMEOUT(pane.thumbnailer()->outstanding(), 0, 60000);
        for (int row : {0, 119})
            QVERIFY(!pane.cachedThumbnail(pane.shown()[row].url).isNull());
        QVERIFY(pane.cachedThumbnail(pane.shown()[120].url).isNull());
        // In list mode the grid shows nothing: the first 120 again.
        pane.setMode(BrowserTab::Mode::list);
        QCOMPARE(pane.visibleEntries(), range(0, 120));
    }

    // A scroll that stops with rows 300 to 320 visible gives one pass, 0.12 s
    // after the last movement, for rows 260 to 359.
    void passAfterScrollingSettles()
    {
        const QString dir = artFolder(500);
        QVERIFY(!dir.isEmpty());
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        pane.resize(760, 700);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        KeyedCollectionView* grid = pane.grid();
        QAbstractItemModel* model = grid->model();
        QTRY_COMPARE(grid->visualRect(model->index(0, 0)).size(),
                     BrowserTab::tileSize(pane.gridWidth()));
        grid->doItemsLayout();

        // Seven rows of tiles in view: the viewport is made 10 short of eight.
        const int pitch = grid->visualRect(model->index(3, 0)).top() - grid->visualRect(model->index(0, 0)).top();
        const int want = 7 * pitch - 10;
        pane.resize(pane.width(), pane.height() + want - grid->viewport()->height());
        QTRY_COMPARE(grid->viewport()->height(), want);
        grid->doItemsLayout();

        QElapsedTimer sinceLastMove;
        qint64 passedAfter = -1;
        pane.onThumbnailPass = [&] { passedAfter = sinceLastMove.elapsed(); };
        const int before = pane.thumbnailPasses();
        QScrollBar* bar = grid->verticalScrollBar();
        const int target = bar->value() + grid->visualRect(model->index(300, 0)).top();
        // Started before the last move, so however long the machine takes
        // between the move and the pass, the measure never exceeds the real
        // wait: a pass sooner than the settle time after the move shows.
        sinceLastMove.start();
        for (int step : {9000, 3000, 400, 0}) // a movement in several steps, no event loop between
            bar->setValue(std::max(0, target - step));
        QCOMPARE(bar->value(), target);
        QCOMPARE(pane.thumbnailPasses(), before); // nothing while scrolling

        // What is visible, measured tile by tile.
        int first = -1, last = -1;
        for (int row = 0; row < model->rowCount(); ++row)
            if (grid->visualRect(model->index(row, 0)).intersects(grid->viewport()->rect())) {
                if (first < 0)
                    first = row;
                last = row;
            }
        QCOMPARE(first, 300);
        QCOMPARE(last, 320);

        QTRY_COMPARE_WITH_TIMEOUT(pane.thumbnailPasses(), before + 1, 20000);
        QVERIFY2(passedAfter >= 119, qPrintable(QString::number(passedAfter)));
        QCOMPARE(pane.visibleEntries(), range(260, 360));
        QCOMPARE(pane.lastThumbnailPass(), range(260, 360));
        QTRY_COMPARE_WITH_TIMEOUT(pane.thumbnailer()->outstanding(), 0, 60000);
        // The events queued meanwhile started no second pass.
        QCOMPARE(pane.thumbnailPasses(), before + 1);

        // A search that brings uncached tiles into view fetches nothing.
        pane.setSearch("track 04");
        QCOMPARE(pane.thumbnailPasses(), before + 1);
        QVERIFY(pane.cachedThumbnail(pane.shown().first().url).isNull());
    }

    void revisitAsksNothing()
    {
        const QString dir = artFolder(6);
        QVERIFY(QDir().mkpath(dir + "/Other"));
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        QCOMPARE(pane.lastThumbnailPass(), range(1, 7)); // row 0 is the folder
        QTRY_COMPARE_WITH_TIMEOUT(pane.thumbnailer()->outstanding(), 0, 60000);
        const int asked = pane.thumbnailer()->asked();

        pane.goTo(url(dir + "/Other"), true);
        pane.goBack();
        QVERIFY(pane.lastThumbnailPass().isEmpty());
        QCOMPARE(pane.thumbnailer()->asked(), asked);
        // The pictures are there at once.
        for (int row = 1; row < 7; ++row)
            QVERIFY(!pane.grid()->model()->index(row, 0).data(TileView::thumbnailRole).value<QImage>().isNull());
    }

    // A click on empty space in the grid deselects, and that is published
    // like a selection: the published track is cleared, the music plays on.
    void gridDeselectionIsPublished()
    {
        const QString dir = fresh();
        QVERIFY(writeImage(dir + "/Song.jpg", QSize(32, 32), Qt::red));
        { // a playable file: twenty seconds of silence
            const quint32 frames = 8000 * 20;
            auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
            auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
            QVERIFY(writeBytes(dir + "/Song.wav",
                               "RIFF" + le32(36 + frames * 2) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(8000)
                                   + le32(16000) + le16(2) + le16(16) + "data" + le32(frames * 2)
                                   + QByteArray(int(frames * 2), '\0')));
        }
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        pane.resize(800, 700);
        pane.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pane));
        KeyedCollectionView* grid = pane.grid();
        QTRY_VERIFY(grid->visualRect(grid->model()->index(0, 0)).isValid());
        QSignalSpy published(&Session::shared(), &Session::selectionChanged);
        const QRect tile = grid->visualRect(grid->model()->index(0, 0));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, tile.center());
        QCOMPARE(published.size(), 1);
        QVERIFY(Session::shared().selection());
        QTRY_VERIFY(pane.player()->isPlaying());

        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(tile.center().x(), tile.bottom() + 60));
        QVERIFY(grid->selectionModel()->selectedIndexes().isEmpty());
        QCOMPARE(published.size(), 2);
        QVERIFY(!Session::shared().selection());
        QVERIFY(pane.player()->isPlaying());
    }

    // Every kind of artwork a track may have (a download saves covers as
    // WebP too) gives its thumbnail in the grid and its cover in the player
    // bar. The pictures are made by the ffmpeg tool, not by the readers
    // under test.
    void everyArtworkKindShows_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("codec");
        for (const auto& [extension, codec] : QList<std::pair<QString, QString>>{
                 {"jpg", "mjpeg"}, {"jpeg", "mjpeg"}, {"png", "png"}, {"webp", "libwebp"}, {"gif", "gif"}})
            QTest::newRow(qPrintable(extension)) << extension << codec;
    }
    void everyArtworkKindShows()
    {
        QFETCH(QString, extension);
        QFETCH(QString, codec);
        const QString dir = fresh();
        const QString art = dir + "/Song." + extension;
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x1E64DC:s=600x300", "-frames:v", "1",
                                "-c:v", codec, "-pix_fmt", codec == "gif" ? "pal8" : codec == "mjpeg" ? "yuvj420p" : "rgb24",
                                "-f", "image2", art});
        QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitStatus() == QProcess::NormalExit);
        QVERIFY2(ffmpeg.exitCode() == 0, ffmpeg.readAllStandardError().constData());
        QVERIFY(writeBytes(dir + "/Song.mp3", "x"));
        Session::shared().setDestination(url(dir));

        BrowserTab pane; // in no window: pictures at twice 108 points
        QCOMPARE(pane.lastThumbnailPass(), QList<int>({0}));
        QTRY_COMPARE_WITH_TIMEOUT(pane.thumbnailer()->outstanding(), 0, 60000);
        const QImage thumbnail = pane.cachedThumbnail(url(art));
        QVERIFY2(!thumbnail.isNull(), "the tile keeps the placeholder");
        QCOMPARE(thumbnail.size(), QSize(216, 108));
        QVERIFY(near(thumbnail.pixelColor(100, 50), QColor(0x1E, 0x64, 0xDC)));
        QVERIFY(!TileView::itemFor(pane.grid()->model()->index(0, 0)).picture.isNull());

        PlayerBar bar;
        const QImage cover = bar.cover(art);
        QVERIFY2(!cover.isNull(), "the player bar shows the placeholder");
        QVERIFY(near(cover.pixelColor(cover.width() / 2, cover.height() / 2), QColor(0x1E, 0x64, 0xDC)));
    }

    void unreadablePictureKeepsThePlaceholder()
    {
        const QString dir = fresh();
        QVERIFY(writeBytes(dir + "/Broken.jpg", "not a picture at all"));
        QVERIFY(writeBytes(dir + "/Broken clip.mp4", QByteArray(4096, 'z')));
        Session::shared().setDestination(url(dir));
        BrowserTab pane;
        QCOMPARE(pane.lastThumbnailPass().size(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(pane.thumbnailer()->outstanding(), 0, 60000);
        QVERIFY(pane.cachedThumbnail(url(dir + "/Broken.jpg")).isNull());
        QVERIFY(pane.cachedThumbnail(url(dir + "/Broken clip.mp4")).isNull());
        QVERIFY(TileView::itemFor(pane.grid()->model()->index(0, 0)).picture.isNull());
    }

    // The reduced size is decoded directly: with an allocation limit far
    // below the whole picture, the thumbnail still comes, the whole does not.
    void scaledDecodeNeverWhole()
    {
        const QString path = fresh() + "/Big.jpg";
        QVERIFY(writeImage(path, QSize(2400, 1600), QColor(40, 90, 200)));
        const int limit = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(2); // MB: the whole picture needs 15
        const QImage whole = QImageReader(path).read();
        const QImage small = Thumbnailer::make(path, Thumbnailer::Kind::image, QSize(216, 216));
        QImageReader::setAllocationLimit(limit);
        QVERIFY(whole.isNull());
        QCOMPARE(small.size(), QSize(216, 144));
        QVERIFY(near(small.pixelColor(100, 70), QColor(40, 90, 200)));
        // Never enlarged.
        const QString tiny = fresh() + "/Tiny.png";
        QVERIFY(writeImage(tiny, QSize(40, 20), Qt::white, "PNG"));
        QCOMPARE(Thumbnailer::make(tiny, Thumbnailer::Kind::image, QSize(216, 216)).size(), QSize(40, 20));
    }

    void videoFrame_data()
    {
        QTest::addColumn<QSize>("video");
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QSize>("picture");
        QTest::newRow("landscape into 216") << QSize(640, 360) << QSize(216, 216) << QSize(216, 121);
        QTest::newRow("portrait into 108") << QSize(240, 320) << QSize(108, 108) << QSize(81, 108);
        QTest::newRow("smaller than the box") << QSize(64, 48) << QSize(216, 216) << QSize(64, 48);
    }
    void videoFrame()
    {
        QFETCH(QSize, video);
        QFETCH(QSize, box);
        QFETCH(QSize, picture);
        const QString path = fresh() + "/clip.mp4";
        QVERIFY(writeVideo(path, "0xD0A020", video));
        QString error;
        const QImage frame = Media::firstVideoFrame(path, box, &error);
        QVERIFY2(!frame.isNull(), qPrintable(error));
        QCOMPARE(frame.size(), picture);
        QVERIFY(near(frame.pixelColor(picture.width() / 2, picture.height() / 2), QColor(0xD0, 0xA0, 0x20), 30));
    }

    void videoFrameFailures_data()
    {
        QTest::addColumn<QByteArray>("bytes"); // empty: no file at all
        QTest::newRow("missing file") << QByteArray();
        QTest::newRow("not a container") << QByteArray(2048, 'q');
        QTest::newRow("audio only") << QByteArray("wav");
    }
    void videoFrameFailures()
    {
        QFETCH(QByteArray, bytes);
        const QString dir = fresh();
        QString path = dir + "/clip.mp4";
        if (bytes == "wav") {
            path = dir + "/tone.wav";
            QProcess ffmpeg;
            ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.5", path});
            QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
        } else if (!bytes.isEmpty()) {
            QVERIFY(writeBytes(path, bytes));
        }
        QString error;
        QVERIFY(Media::firstVideoFrame(path, QSize(216, 216), &error).isNull());
        QVERIFY(!error.isEmpty());
    }
};

VELORAN_TEST_MAIN(TestThumbnails)
#include "tst_thumbnails.moc"
