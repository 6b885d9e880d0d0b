// Tiles of the files grid: what a tile shows for a folder or a track (marks,
// details, tool tips, pictures), that a reused tile keeps nothing of the row
// before, how the card is drawn, and the grid's keys.
#include "support/NumberSide.h"
#include "support/TestMain.h"

#include "files/KeyedCollectionView.h"
#include "files/TileItem.h"
#include "files/TileView.h"
#include "platform/Graphemes.h"
#include "platform/L10n.h"
#include "ui/Theme.h"

#include <QDir>
#include <QLineEdit>
#include <QRegularExpression>

#include <QPainter>
#include <cmath>
#include <QStandardItemModel>

using Library::Asset;

namespace {

// Builds a folder entry from a path: the name is the path's last component (e.g. "/music/Live
// sets" gives "Live sets"), the url is the path's local-file url, and children goes into
// childCount, which folderTile expects the tile to turn into its detail text.
Library::Entry folder(const QString& path, int children)
{
    Library::Entry e;
    e.kind = Library::Entry::Kind::folder;
    e.name = QFileInfo(path).fileName();
    e.url = QUrl::fromLocalFile(path);
    e.childCount = children;
    return e;
}

// Builds a track entry at /music/<name>.mp3. For each listed kind it appends one url whose suffix
// is the kind's integer value, so a listed kind is present whatever order the list has; a kind
// listed twice gets two urls in the same list.
Library::Entry track(const QString& name, const QList<Asset>& kinds)
{
    Library::Entry e;
    e.kind = Library::Entry::Kind::track;
    e.name = name;
    e.url = QUrl::fromLocalFile("/music/" + name + ".mp3");
    for (Asset k : kinds)
        e.files[k] << QUrl::fromLocalFile("/music/" + name + "." + QString::number(int(k)));
    return e;
}

// Expected marks, always six, in the fixed order the tile shows them: each symbol paired with
// whether the digit at the same position of present is '1'. present must hold at least six
// characters; e.g. "101000" marks the first and third symbols as present.
QList<TileItem::Mark> marks(const QString& present)
{
    // The data rows tie these positions to kinds: "010001" is art and video, so art sits second
    // and video sixth whatever order apply received them in.
    const QStringList symbols{"♪", "▦", "¶", "◷", "◎", "▶"};
    QList<TileItem::Mark> out;
    for (int i = 0; i < 6; ++i)
        out << TileItem::Mark{symbols[i], present[i] == '1'};
    return out;
}

// True when red, green and blue each differ by at most tolerance; alpha is never compared. E.g.
// (100,100,100) and (108,95,100) are near at the default 10, but not at tolerance 1, which
// cardLooks uses to notice any tint at all.
bool near(const QColor& a, const QColor& b, int tolerance = 10)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

// Registers QList<Asset> so that QTest::addColumn and QFETCH can carry it in trackTile_data.
Q_DECLARE_METATYPE(QList<Asset>)

class TestTiles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Zero children must read "empty"; any other count reads as the number followed by "items", so
    // 1 gives "1 items", not a singular form.
    void folderTile_data()
    {
        QTest::addColumn<int>("children");
        QTest::addColumn<QString>("detail");
        QTest::newRow("empty") << 0 << "empty";
        QTest::newRow("one") << 1 << "1 items";
        QTest::newRow("twelve") << 12 << "12 items";
    }
    // A single apply of a folder entry must fill every field: the name from the path's last part,
    // the url as token, the full local path as tool tip, no marks or picture, and the folder
    // symbol at 42 points in the accent tint.
    void folderTile()
    {
        QFETCH(int, children);
        QFETCH(QString, detail);
        TileItem t;
        t.apply(folder("/music/Live sets", children));
        QCOMPARE(t.detail, detail);
        QCOMPARE(t.name, QString("Live sets"));
        QCOMPARE(t.token, QUrl::fromLocalFile("/music/Live sets"));
        QCOMPARE(t.toolTip, QString("/music/Live sets"));
        QVERIFY(t.marks.isEmpty());
        QVERIFY(t.picture.isNull());
        QCOMPARE(t.symbol, QString("folder.fill"));
        QCOMPARE(t.symbolPoints, 42.0);
        QCOMPARE(t.tint, TileItem::Tint::accent);
    }

    // The tool tip lists the present kinds by display name in one fixed order, independent of the
    // order given (lyrics then audio still reads "Audio, Lyrics"); with no kinds it falls back to
    // the entry's name, "Song".
    void trackTile_data()
    {
        QTest::addColumn<QList<Asset>>("kinds");
        QTest::addColumn<QString>("present"); // one digit per kind, in the kinds' order
        QTest::addColumn<QString>("toolTip");
        QTest::newRow("audio and lyrics") << QList<Asset>{Asset::lyrics, Asset::audio} << "101000" << "Audio, Lyrics";
        QTest::newRow("nothing") << QList<Asset>{} << "000000" << "Song";
        QTest::newRow("everything")
            << QList<Asset>{Asset::video, Asset::mastered, Asset::timed, Asset::lyrics, Asset::artwork, Asset::audio}
            << "111111" << "Art, Audio, Lyrics, Mastered, Timed lyrics, Video";
        QTest::newRow("art and video") << QList<Asset>{Asset::video, Asset::artwork} << "010001" << "Art, Video";
    }
    // Marks are compared as a whole list, so symbol text, presence flags and order must all match.
    // A track never gets detail text and shows the note symbol at 30 points, smaller than a
    // folder's 42, in the muted tint.
    void trackTile()
    {
        QFETCH(QList<Asset>, kinds);
        QFETCH(QString, present);
        QFETCH(QString, toolTip);
        TileItem t;
        t.apply(track("Song", kinds));
        QCOMPARE(t.marks, marks(present));
        QCOMPARE(t.toolTip, toolTip);
        QVERIFY(t.detail.isEmpty());
        QCOMPARE(t.symbol, QString("music.note"));
        QCOMPARE(t.symbolPoints, 30.0);
        QCOMPARE(t.tint, TileItem::Tint::muted);
    }

    // Passing an image as apply's second argument makes it the picture and clears both the symbol
    // and the tint, so nothing is painted over the thumbnail.
    void thumbnailReplacesTheSymbol()
    {
        QImage thumb(20, 20, QImage::Format_RGB32);
        thumb.fill(Qt::blue);
        TileItem t;
        t.apply(track("Song", {Asset::audio, Asset::artwork}), thumb);
        QCOMPARE(t.picture, thumb);
        QVERIFY(t.symbol.isEmpty());
        QCOMPARE(t.tint, TileItem::Tint::none);
    }

    // A picture is drawn as large as the tile allows: a cover fills the
    // square, a video's wide frame the tile's width at the square's height.
    void picturesFitTheTile_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<int>("tileWidth");
        QTest::newRow("16:9 frame, narrow tile") << QSize(216, 122) << 120;
        QTest::newRow("16:9 frame, wide tile") << QSize(216, 122) << 180;
        QTest::newRow("4:3 frame") << QSize(216, 162) << 150;
        QTest::newRow("cover") << QSize(216, 216) << 150;
        QTest::newRow("portrait") << QSize(81, 108) << 150;
    }

    // The thumbnail is pure red so its drawn extent can be found by scanning pixels. The test then
    // checks four things: it stays inside the picture band, it fills that band's height or its
    // width, it keeps its aspect ratio, and it is centred.
    void picturesFitTheTile()
    {
        QFETCH(QSize, picture);
        QFETCH(int, tileWidth);
        QImage thumb(picture, QImage::Format_RGB32);
        thumb.fill(QColor(255, 0, 0));
        TileItem t;
        t.apply(track("Song", {Asset::audio, Asset::video}), thumb);
        // Tile height follows the card's proportions, e.g. width 120 gives int(103.2) + 44 = 147.
        const QSize tile(tileWidth, int(tileWidth * 0.86) + 44);
        QImage drawn(tile, QImage::Format_RGB32);
        drawn.fill(Qt::black);
        {
            QPainter p(&drawn);
            // Not selected and not hovered, so no outline or tint can add red pixels of its own.
            TileView::paintCard(&p, QRectF(QPointF(0, 0), QSizeF(tile)), t, false, false);
        }
        // Accumulates a bounding box of single-pixel rects; a default QRect is null, so the first
        // |= simply takes that pixel's rect.
        QRect red;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) {
                const QColor c = drawn.pixelColor(x, y);
                // Strong red with little green picks out the thumbnail against the black
                // background and grey card colours. Smoothed edge pixels can fall below the
                // threshold, which the 3-pixel and ratio tolerances below absorb.
                if (c.red() > 200 && c.green() < 60)
                    red |= QRect(x, y, 1, 1);
            }
        // Worked case: width 120 gives side round(55.2) = 55 and a band 104 wide. A 216×122 frame
        // limited by that height comes out about 97 wide, which is at most 104, so it must reach
        // full height. A 216×216 cover at width 150 becomes a 69×69 square.
        const double side = std::round(tileWidth * 0.46);
        const double bandWidth = tileWidth - 16;
        QVERIFY(!red.isEmpty());
        // Inside the band: 8 in from the sides, the square's height from 14 down.
        QVERIFY2(red.left() >= 8 && red.right() <= tileWidth - 9, qPrintable(QString::number(red.width())));
        QVERIFY(red.top() >= 14 && red.bottom() <= 14 + side);
        // As large as it can be: it meets the band's height or its width.
        const bool fullHeight = red.height() >= side - 3;
        const bool fullWidth = red.width() >= bandWidth - 3;
        QVERIFY2(fullHeight || fullWidth, qPrintable(QStringLiteral("%1x%2").arg(red.width()).arg(red.height())));
        // Its shape kept, centred.
        QVERIFY(std::abs(double(red.width()) / red.height() - double(picture.width()) / picture.height()) < 0.08);
        QVERIFY(std::abs(red.center().x() - tileWidth / 2.0) <= 1.5);
    }

    // A tile is reused for other rows, so every apply must overwrite every field. The sequence
    // folder-with-picture → track → folder checks each direction of change, then prepareForReuse
    // must clear everything.
    void reuseKeepsNothing()
    {
        QImage thumb(20, 20, QImage::Format_RGB32);
        thumb.fill(Qt::blue);
        TileItem t;
        t.apply(folder("/music/Old", 3), thumb);
        // This apply has no thumbnail, so the folder's picture must not survive, and the track's
        // symbol and tint must come back.
        t.apply(track("New", {Asset::audio}));
        QVERIFY(t.picture.isNull());
        QCOMPARE(t.symbol, QString("music.note"));
        QCOMPARE(t.tint, TileItem::Tint::muted);
        QVERIFY(t.detail.isEmpty());
        QCOMPARE(t.toolTip, QString("Audio"));

        // Back to a folder: the track's audio mark must go, and zero children must give "empty".
        t.apply(folder("/music/Again", 0));
        QVERIFY(t.marks.isEmpty());
        QCOMPARE(t.detail, QString("empty"));

        t.prepareForReuse();
        QVERIFY(t.token.isEmpty());
        QVERIFY(t.picture.isNull());
        QVERIFY(t.name.isEmpty());
        QVERIFY(t.detail.isEmpty());
        QVERIFY(t.marks.isEmpty());
    }

    // The card: accent outline when selected, the hover tint only when not.
    void cardLooks_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::addColumn<bool>("hovered");
        QTest::addColumn<bool>("accentEdge");
        QTest::addColumn<bool>("lighter");
        QTest::newRow("plain") << false << false << false << false;
        QTest::newRow("hovered") << false << true << false << true;
        QTest::newRow("selected") << true << false << true << false;
        QTest::newRow("hovered and selected") << true << true << true << false;
    }
    // The top edge is sampled at its middle, the fill at x = 10 halfway down. The edge must be
    // within 40 of the accent exactly when selected. The fill must differ from the card colour
    // only in the hovered-but-unselected row, and even then by at most 12 per channel.
    void cardLooks()
    {
        QFETCH(bool, selected);
        QFETCH(bool, hovered);
        QFETCH(bool, accentEdge);
        QFETCH(bool, lighter);
        QImage img(TileItem::size, QImage::Format_ARGB32);
        img.fill(Qt::black);
        {
            QPainter p(&img);
            TileItem t;
            t.apply(track("Song", {Asset::audio}));
            TileView::paintCard(&p, QRectF(QPointF(0, 0), QSizeF(TileItem::size)), t, selected, hovered);
        }
        const QColor edge = img.pixelColor(TileItem::size.width() / 2, 0);
        QCOMPARE(near(edge, Theme::accent(), 40), accentEdge);
        const QColor fill = img.pixelColor(10, TileItem::size.height() / 2);
        // "lighter" is checked only as any channel differing by more than 1 from the card colour;
        // direction of change is not tested.
        QCOMPARE(!near(fill, Theme::card(), 1), lighter);
        QVERIFY(near(fill, Theme::card(), 12)); // only a faint tint
    }

    // A long name keeps its track number whole and as much of its end as
    // fits, so two tiles side by side still read apart.
    void namesKeepNumberAndEnd_data()
    {
        QTest::addColumn<QString>("name");
        // Rows with an empty expected value rely on starts and ends. In "room only for the number"
        // both are empty and always match, so that row checks only that the result fits and, if it
        // holds an ellipsis, that the cut is whole.
        QTest::addColumn<QString>("room");     // the name is cut to the width of this text
        QTest::addColumn<QString>("expected"); // empty: only fits, starts and ends as checked below
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QString>("ends");
        const QString e = QString(QChar(0x2026));
        QTest::newRow("fits") << "002 - Song" << "002 - Song" << "002 - Song" << "002 - " << "Song";
        // The room here is the expected text plus a trailing space, so the expected text fits with
        // a space's width to spare.
        QTest::newRow("japanese") << QString::fromUtf8("002 - 夜明けの歌") << QString::fromUtf8("002 - …けの歌 ")
                                  << QString::fromUtf8("002 - …けの歌") << "002 - " << QString::fromUtf8("けの歌");
        QTest::newRow("remix") << "002 - Morning Song of the Desert (Remix)" << "002 - Morning Song"
                               << "" << "002 - " << "(Remix)";
        QTest::newRow("live") << "002 - Morning Song of the Desert (Live)" << "002 - Morning Song"
                              << "" << "002 - " << "(Live)";
        QTest::newRow("no separator") << "17 Morning Song of the Desert" << "17 Morning Song" << "" << "17 " << "Desert";
        QTest::newRow("no number") << "Morning Song of the Desert" << "Morning Song" << "" << "Mo" << "rt";
        QTest::newRow("whole emoji") << QString::fromUtf8("001 - A long song title 👨‍👩‍👧")
                                     << "001 - A long song" << "" << "001 - " << QString::fromUtf8("👨‍👩‍👧");
        QTest::newRow("room only for the number") << "001 - Song" << "001" << "" << "" << "";
    }
    // Width is the advance of the room text in the card's 11.5-point medium font. The result must
    // never be wider, and where an exact result is given it must match.
    void namesKeepNumberAndEnd()
    {
        QFETCH(QString, name);
        QFETCH(QString, room);
        QFETCH(QString, expected);
        QFETCH(QString, starts);
        QFETCH(QString, ends);
        const QFontMetricsF fm(Theme::font(11.5, QFont::Medium));
        const qreal width = fm.horizontalAdvance(room);
        const QString shown = TileView::elidedName(name, fm, width);
        QVERIFY2(fm.horizontalAdvance(shown) <= width, qPrintable(shown));
        if (!expected.isEmpty())
            QCOMPARE(shown, expected);
        QVERIFY2(shown.startsWith(starts), qPrintable(shown));
        QVERIFY2(shown.endsWith(ends), qPrintable(shown));
        // Cut only between characters: what is kept of the end is whole.
        const qsizetype cut = shown.indexOf(QChar(0x2026));
        if (cut >= 0) {
            const QString tail = shown.mid(cut + 1);
            QVERIFY(name.endsWith(tail));
            const QString before = name.left(name.size() - tail.size());
            QCOMPARE(Graphemes::count(before) + Graphemes::count(tail), Graphemes::count(name));
        }
    }
    // Uses the same width as the remix and live rows. The names differ only after the cut point,
    // so keeping the end is what makes the two results differ.
    void neighboursReadApart()
    {
        const QFontMetricsF fm(Theme::font(11.5, QFont::Medium));
        const qreal width = fm.horizontalAdvance(QStringLiteral("002 - Morning Song"));
        const QString a = TileView::elidedName("002 - Morning Song of the Desert (Remix)", fm, width);
        const QString b = TileView::elidedName("002 - Morning Song of the Desert (Live)", fm, width);
        QVERIFY2(a != b, qPrintable(a + " / " + b));
    }

    // A name in a right-to-left script is drawn whole inside its tile, in
    // either interface direction: its number and its end both show, nothing
    // is cut off at the tile's sides. Read from the tile's pixels against the
    // same text drawn with room to spare.
    void namesInAnyScriptAreDrawnWhole_data()
    {
        // Three scripts × two interface directions × two widths give twelve rows. Every name must
        // be too long for both widths, which the test checks first.
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("tileWidth");
        QTest::addColumn<Qt::LayoutDirection>("direction");
        const QString arabic = QString::fromUtf8("003 - أغنية الصحراء في الليل الطويل");
        const QString hebrew = QString::fromUtf8("004 - שיר המדבר בלילה הארוך מאוד");
        const QString latin = QStringLiteral("005 - Morning Song of the Desert (Remix)");
        for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
            const char* d = direction == Qt::LeftToRight ? "ltr" : "rtl";
            for (const int width : { 134, 178 }) {
                QTest::addRow("arabic, %s, %d", d, width) << arabic << width << direction;
                QTest::addRow("hebrew, %s, %d", d, width) << hebrew << width << direction;
                QTest::addRow("latin, %s, %d", d, width) << latin << width << direction;
            }
        }
    }
    // The name's rectangle is rebuilt from the card layout. Worked case: width 134 gives height
    // floor(115.24) + 44 = 159 and side round(61.64) = 62, so the name's row starts at 14 + 62 +
    // 11 = 87 and spans x 8 to 126.
    void namesInAnyScriptAreDrawnWhole()
    {
        QFETCH(QString, name);
        QFETCH(int, tileWidth);
        QFETCH(Qt::LayoutDirection, direction);
        // floor here and int() in picturesFitTheTile give the same height for positive widths.
        const QSize size(tileWidth, int(std::floor(tileWidth * 0.86)) + 44);
        const QFont font = Theme::font(11.5, QFont::Medium);
        const QFontMetricsF nm(font);
        // Where the card puts the name: 11 below the picture, 8 in from the sides.
        const qreal side = std::round(size.width() * 0.46);
        const QRectF nameRect(8, 14 + side + 11, size.width() - 16, nm.height());
        const QString shown = TileView::elidedName(name, nm, nameRect.width());
        QVERIFY2(shown != name, "the name must be too long for the tile");
        // The first six characters are the number and its separator.
        QVERIFY2(shown.startsWith(name.left(6)), qPrintable(shown)); // "003 - "
        QVERIFY2(name.endsWith(shown.mid(shown.indexOf(QChar(0x2026)) + 1)), qPrintable(shown));
        // The count from the ellipsis to the end includes the ellipsis itself, so more than 3
        // means at least three characters of the end are kept.
        QVERIFY2(shown.size() - shown.indexOf(QChar(0x2026)) > 3, qPrintable("too little of the end: " + shown));

        // The ink of the name's line: columns that differ from the card's fill.
        const auto inkColumns = [](const QImage& img, int top, int bottom, const QColor& ground) {
            int left = img.width(), right = -1;
            for (int y = std::max(top, 0); y <= std::min(bottom, img.height() - 1); ++y)
                for (int x = 0; x < img.width(); ++x)
                    if (!near(img.pixelColor(x, y), ground, 60)) {
                        left = std::min(left, x);
                        right = std::max(right, x);
                    }
            return std::pair(left, right);
        };
        QImage tile(size, QImage::Format_ARGB32_Premultiplied);
        tile.fill(Theme::bg());
        {
            QPainter p(&tile);
            p.setLayoutDirection(direction);
            TileItem t;
            t.apply(track(name, {Asset::audio}));
            TileView::paintCard(&p, QRectF(QPointF(0, 0), QSizeF(size)), t, false, false);
        }
        const auto [left, right] = inkColumns(tile, int(nameRect.top()), int(std::ceil(nameRect.bottom())), Theme::card());
        QVERIFY2(right > left, "no name drawn");
        // The same text drawn unclipped with room on both sides.
        QImage free(QSize(size.width() * 3, size.height()), QImage::Format_ARGB32_Premultiplied);
        free.fill(Theme::card());
        {
            QPainter p(&free);
            p.setLayoutDirection(direction);
            p.setFont(font);
            p.setPen(Theme::textPrimary());
            p.drawText(QRectF(0, nameRect.top(), free.width(), nameRect.height()),
                       Qt::AlignHCenter | Qt::AlignTop | Qt::TextDontClip, L10n::isolated(shown));
        }
        const auto [freeLeft, freeRight] = inkColumns(free, int(nameRect.top()), int(std::ceil(nameRect.bottom())), Theme::card());
        const QString tag = QTest::currentDataTag();
        // Saves each case's tile to the temp directory, the data tag turned into a file name by
        // replacing runs of spaces and commas with '-'; e.g. "arabic, rtl, 134" becomes
        // "...arabic-rtl-134.png".
        tile.save(QDir::tempPath() + "/veloran-tile-" + tag.simplified().replace(QRegularExpression("[ ,]+"), "-") + ".png");
        // Ink may spill one pixel past the name's rectangle on either side for antialiasing, no
        // more.
        QVERIFY2(left >= nameRect.left() - 1 && right <= nameRect.right() + 1,
                 qPrintable(QStringLiteral("ink %1…%2 outside the name's room %3…%4")
                                .arg(left).arg(right).arg(nameRect.left()).arg(nameRect.right())));
        // If the card clipped the text at either side, the tile's ink would come out narrower than
        // the unclipped drawing; a difference of one pixel is allowed.
        QVERIFY2(std::abs((right - left) - (freeRight - freeLeft)) <= 1,
                 qPrintable(QStringLiteral("drawn %1 wide in the tile, %2 with room: cut off")
                                .arg(right - left + 1).arg(freeRight - freeLeft + 1)));
    }

    // A track's name reads on its tile as in the list, the Namer and the
    // player bar, in either direction of the interface: its number first,
    // at the left, whole or cut. Tiles as wide as the grid's at first sight,
    // as narrow as at 1000 × 700 (every name here cut), and as wide as the
    // name of 007 needs, where the slightly longer one of 008 is cut beside a
    // whole one. Read from the tile's pixels.
    void nameReadsNumberFirst_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("width");
        QTest::addColumn<Qt::LayoutDirection>("direction");
        const QString night = QString::fromUtf8("007 - أغنية الليل");
        const QString stars = QString::fromUtf8("008 - نجوم البحر");
        // The width at which 007 is whole and 008 is cut.
        const QFontMetricsF nm(Theme::font(11.5, QFont::Medium));
        // The 16 is the two 8-pixel side insets, so at this tile width the name's room is exactly
        // what 007 needs. The two checks below confirm 007 fits there whole while 008 is cut;
        // otherwise these rows would not test a whole name beside a cut one.
        const int between = int(std::ceil(nm.horizontalAdvance(L10n::isolated(night)))) + 16;
        QVERIFY(TileView::elidedName(night, nm, between - 16) == night);
        QVERIFY2(TileView::elidedName(stars, nm, between - 16) != stars, "the name of 008 must be cut there");
        for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
            const char* d = direction == Qt::LeftToRight ? "ltr" : "rtl";
            // Five names × three widths × two directions give thirty rows; at width 90 every name
            // here is cut.
            for (const int width : { TileItem::size.width(), between, 90 }) {
                QTest::addRow("arabic, %s, %d", d, width) << night << width << direction;
                QTest::addRow("arabic 008, %s, %d", d, width) << stars << width << direction;
                QTest::addRow("arabic long, %s, %d", d, width) << QString::fromUtf8("003 - أغنية الصحراء في الليل الطويل") << width << direction;
                QTest::addRow("hebrew, %s, %d", d, width) << QString::fromUtf8("004 - שיר המדבר") << width << direction;
                QTest::addRow("latin, %s, %d", d, width) << QStringLiteral("002 - Night Drive") << width << direction;
            }
        }
    }
    // draw paints a card of the row's width at the standard tile height for whatever text it is
    // handed. NumberSide::of receives both draw and the name, and must report Side::left.
    void nameReadsNumberFirst()
    {
        QFETCH(QString, name);
        QFETCH(int, width);
        QFETCH(Qt::LayoutDirection, direction);
        const auto draw = [&](const QString& shown) {
            QImage tile(QSize(width, TileItem::size.height()), QImage::Format_ARGB32_Premultiplied);
            tile.fill(Theme::bg());
            QPainter p(&tile);
            p.setLayoutDirection(direction);
            TileItem t;
            t.apply(track(shown, {Asset::audio}));
            TileView::paintCard(&p, QRectF(QPointF(0, 0), QSizeF(tile.size())), t, false, false);
            return tile;
        };
        QCOMPARE(NumberSide::of(draw, name), NumberSide::Side::left);
    }

    // The tile the keyboard stands on shows a focus ring inside its edge,
    // apart from the selection's outline; a click takes it away again.
    void focusRing_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::newRow("plain") << false;
        QTest::newRow("selected") << true;
    }
    // The ring is sampled three pixels below the top edge at the middle column. It must be near
    // the accent when focused and not when unfocused, including in the selected row, so the
    // selection outline must not cover that pixel.
    void focusRing()
    {
        QFETCH(bool, selected);
        TileItem t;
        t.apply(track("Song", {Asset::audio}));
        auto ringAt = [&](bool focused) {
            QImage img(TileItem::size, QImage::Format_ARGB32);
            img.fill(Qt::black);
            QPainter p(&img);
            TileView::paintCard(&p, QRectF(QPointF(0, 0), QSizeF(TileItem::size)), t, selected, false, focused);
            p.end();
            return img.pixelColor(TileItem::size.width() / 2, 3);
        };
        QVERIFY(near(ringAt(true), Theme::accent(), 60));
        QVERIFY(!near(ringAt(false), Theme::accent(), 60));
    }
    // Follows one sequence: focus on the line edit shows no ring, Tab into the grid shows it, a
    // mouse click keeps focus but hides it, and an arrow key brings it back.
    void focusRingFollowsTheKeyboard()
    {
        QStandardItemModel model;
        for (const char* name : {"A", "B"}) {
            auto* item = new QStandardItem(name);
            // The delegate takes each tile's entry from this role; the item's display text is only
            // a label.
            item->setData(QVariant::fromValue(track(name, {Asset::audio})), TileView::entryRole);
            model.appendRow(item);
        }
        QWidget window;
        window.resize(400, 300);
        auto* other = new QLineEdit(&window);
        auto* grid = new KeyedCollectionView(&window);
        grid->setGeometry(0, 40, 400, 260);
        grid->setItemDelegate(new TileView(grid));
        grid->setModel(&model);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        other->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(other->hasFocus());
        QVERIFY(!grid->showsFocusRing());
        // The key goes to the line edit, and Tab moves focus to the next widget, which is the
        // grid.
        QTest::keyClick(other, Qt::Key_Tab); // into the grid
        QTRY_VERIFY(grid->hasFocus());
        QVERIFY(grid->showsFocusRing());
        const QRect first = grid->visualRect(model.index(0, 0));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, first.center());
        QVERIFY(grid->hasFocus());
        QVERIFY(!grid->showsFocusRing());
        QTest::keyClick(grid, Qt::Key_Right);
        QVERIFY(grid->showsFocusRing());
        // Drawn on the current tile only.
        const QImage shot = grid->viewport()->grab().toImage();
        const QRect current = grid->visualRect(grid->currentIndex());
        const QRect otherTile = grid->visualRect(model.index(0, 0));
        QVERIFY(current != otherTile);
        // On high-DPI screens the grabbed image is in device pixels, so logical view coordinates
        // are scaled by the device pixel ratio before sampling.
        const qreal dpr = shot.devicePixelRatio();
        auto at = [&](const QRect& r) {
            return shot.pixelColor(QPoint(int((r.center().x()) * dpr), int((r.top() + 3) * dpr)));
        };
        QVERIFY(near(at(current), Theme::accent(), 60));
        QVERIFY(!near(at(otherTile), Theme::accent(), 60));
    }

    void arrowsGoTheWayTheyPoint_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::newRow("left to right") << Qt::LeftToRight;
        QTest::newRow("right to left") << Qt::RightToLeft;
    }
    // Left and Right go to the tile on the side they point to, in either
    // direction of the interface; at a row's end they go on the way the grid
    // reads: along it to the first tile of the next row, against it to the
    // last tile of the row before. Read from where the tiles stand.
    void arrowsGoTheWayTheyPoint()
    {
        // The grid is 3 × 134 + 60 pixels wide so that rows hold several tiles, which the check
        // after layout confirms. Otherwise no press would stay within a row.
        QFETCH(Qt::LayoutDirection, direction);
        QStandardItemModel model;
        const int count = 8;
        for (int i = 0; i < count; ++i) {
            auto* item = new QStandardItem;
            item->setData(QVariant::fromValue(track(QString("Song %1").arg(i), {Asset::audio})), TileView::entryRole);
            model.appendRow(item);
        }
        KeyedCollectionView grid;
        grid.setLayoutDirection(direction);
        TileView delegate;
        grid.setItemDelegate(&delegate);
        grid.setModel(&model);
        grid.resize(3 * 134 + 60, 600);
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        const auto rect = [&](int row) { return grid.visualRect(model.index(row, 0)); };
        QVERIFY(rect(1).top() == rect(0).top() && rect(count - 1).top() > rect(0).top()); // rows of several tiles
        // The tile an arrow should reach from `from`, found from the layout.
        const auto expected = [&](int from, bool right) {
            const QRect at = rect(from);
            int best = -1;
            for (int i = 0; i < count; ++i) { // the nearest on that side in the row
                const QRect r = rect(i);
                if (r.top() != at.top() || (right ? r.left() <= at.left() : r.left() >= at.left()))
                    continue;
                if (best < 0 || std::abs(r.left() - at.left()) < std::abs(rect(best).left() - at.left()))
                    best = i;
            }
            if (best >= 0)
                return best;
            // Past the row's end: along the reading, the next row's first
            // tile (at the side rows start); against it, the row before's
            // last (at the side rows end).
            const bool along = right == (direction == Qt::LeftToRight);
            int rowTop = -1;
            for (int i = 0; i < count; ++i) {
                const int top = rect(i).top();
                // Along the reading picks the smallest top below the current row; against it picks
                // the largest top above it, rowTop starting at -1 so any real top wins first.
                if (along ? top > at.top() && (rowTop < 0 || top < rowTop) : top < at.top() && top > rowTop)
                    rowTop = top;
            }
            // Against the reading in the first row, or along it in the last, there is no row to
            // wrap to.
            if (rowTop < 0)
                return from; // no row there: it stays
            // The row's tiles at its left and right ends.
            int leftEnd = -1, rightEnd = -1;
            for (int i = 0; i < count; ++i) {
                if (rect(i).top() != rowTop)
                    continue;
                if (leftEnd < 0 || rect(i).left() < rect(leftEnd).left())
                    leftEnd = i;
                if (rightEnd < 0 || rect(i).left() > rect(rightEnd).left())
                    rightEnd = i;
            }
            const bool startsLeft = direction == Qt::LeftToRight;
            return along == startsLeft ? leftEnd : rightEnd;
        };
        for (int from = 0; from < count; ++from)
            for (const bool right : {false, true}) {
                // The current index is reset before each press so every case starts from its own
                // tile.
                grid.setCurrentIndex(model.index(from, 0));
                QTest::keyClick(&grid, right ? Qt::Key_Right : Qt::Key_Left);
                QVERIFY2(grid.currentIndex().row() == expected(from, right),
                         qPrintable(QStringLiteral("%1 from tile %2 reached %3, not %4")
                                        .arg(right ? "Right" : "Left")
                                        .arg(from)
                                        .arg(grid.currentIndex().row())
                                        .arg(expected(from, right))));
            }
    }

    void keys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("call"); // empty: none, the key moves the selection
        QTest::newRow("ctrl+up") << int(Qt::Key_Up) << int(Qt::ControlModifier) << "up";
        QTest::newRow("space") << int(Qt::Key_Space) << int(Qt::NoModifier) << "space";
        QTest::newRow("shift+space") << int(Qt::Key_Space) << int(Qt::ShiftModifier) << "space";
        QTest::newRow("return") << int(Qt::Key_Return) << int(Qt::NoModifier) << "open";
        // Keypad Enter arrives with KeypadModifier, so the row sends it that way.
        QTest::newRow("enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "open";
        QTest::newRow("up alone") << int(Qt::Key_Up) << int(Qt::NoModifier) << "";
    }
    // Twelve tracks with the current index at 7, so an Up press has a row above to move to.
    // Without callbacks, a key that maps to one must still be consumed and leave the current at 7.
    // With callbacks set, it must call exactly its callback once. Plain Up calls nothing and moves
    // the current to an earlier row.
    void keys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, call);
        QStandardItemModel model;
        for (int i = 0; i < 12; ++i) {
            auto* item = new QStandardItem;
            item->setData(QVariant::fromValue(track(QString("Song %1").arg(i), {Asset::audio})), TileView::entryRole);
            model.appendRow(item);
        }
        KeyedCollectionView grid;
        TileView delegate;
        grid.setItemDelegate(&delegate);
        grid.setModel(&model);
        grid.resize(3 * 134 + 60, 600);
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        // The current index is set again after the first press because plain Up has moved it.
        grid.setCurrentIndex(model.index(7, 0));
        QStringList calls;
        // Without callbacks the keys are still taken.
        QTest::keyClick(&grid, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        if (!call.isEmpty())
            QCOMPARE(grid.currentIndex().row(), 7);
        grid.setCurrentIndex(model.index(7, 0));
        grid.onGoUp = [&] { calls << "up"; };
        grid.onSpace = [&] { calls << "space"; };
        grid.onOpen = [&] { calls << "open"; };
        QTest::keyClick(&grid, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        if (call.isEmpty()) {
            QVERIFY(calls.isEmpty());
            QVERIFY(grid.currentIndex().row() < 7); // the selection moved up a line
        } else {
            QCOMPARE(calls, QStringList{call});
            QCOMPARE(grid.currentIndex().row(), 7);
        }
    }

    // A single click selects tile 2. The double click at the same point must call onDoubleClick
    // once for row 2 and leave exactly that one tile selected.
    void doubleClickOpensOnce()
    {
        QStandardItemModel model;
        for (int i = 0; i < 4; ++i) {
            auto* item = new QStandardItem;
            item->setData(QVariant::fromValue(folder(QString("/music/F%1").arg(i), i)), TileView::entryRole);
            model.appendRow(item);
        }
        KeyedCollectionView grid;
        TileView delegate;
        grid.setItemDelegate(&delegate);
        grid.setModel(&model);
        grid.resize(600, 400);
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        QList<int> opened;
        grid.onDoubleClick = [&](const QModelIndex& index) { opened << index.row(); };
        const QPoint at = grid.visualRect(model.index(2, 0)).center();
        QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(grid.selectionModel()->selectedIndexes().size(), 1);
        QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(opened, QList<int>{2});
        QCOMPARE(grid.selectionModel()->selectedIndexes().size(), 1);
        QCOMPARE(grid.selectionModel()->selectedIndexes().first().row(), 2);
        // If the environment variable named here is set, the grid's image is saved as grid.png in
        // the directory it names.
        if (qEnvironmentVariableIsSet("VELORAN_SHOTS"))
            grid.grab().save(qEnvironmentVariable("VELORAN_SHOTS") + "/grid.png");
    }
};

VELORAN_TEST_MAIN(TestTiles)
#include "tst_tiles.moc"
