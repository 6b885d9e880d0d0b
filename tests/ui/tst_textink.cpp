// Labels, section headings, check boxes and tabs leave out a repaint that does not reach
// their text: whatever part of them is repainted, the pixels come out as a
// whole repaint draws them (accents above the line, right-to-left text,
// wrapped lines, cut titles, every alignment).
#include "support/TestMain.h"

#include "ui/ElidedLabel.h"
#include "ui/Labels.h"
#include "ui/TabButton.h"
#include "ui/TextInk.h"

#include <QPainter>
#include <QRandomGenerator>

namespace {

// `w` drawn over an opaque backdrop, only inside `region` (the rest stays the backdrop).
QImage drawn(QWidget* w, const QRegion& region)
{
    // Sized to the whole widget, not to the region, so a pixel at (x, y) in any returned image is
    // the widget's pixel (x, y) and images of different regions compare without offsets.
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    // Every pixel starts as the same opaque colour, so outside the region all images agree and a
    // difference inside can only come from what the widget painted.
    image.fill(QColor(20, 24, 40));
    QPainter p(&image);
    // The region is drawn where it lies in the widget.
    w->render(&p, region.boundingRect().topLeft(), region, QWidget::DrawChildren);
    return image;
}

} // namespace

// One data-driven pixel comparison per widget case, and one check of TextInk::box against changed
// inputs.
class TestTextInk : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The align column is read only by label rows; tab and check box rows pass 0. The cut rows are
    // narrower than their text needs, and the wrapped rows are tall enough for several lines.
    void partialRepaintsMatchTheWhole_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("align");
        QTest::addColumn<QSize>("size");
        QTest::newRow("label, left") << "label" << "Ready to download" << int(Qt::AlignLeft | Qt::AlignVCenter) << QSize(300, 30);
        QTest::newRow("label, right") << "label" << "Ready to download" << int(Qt::AlignRight | Qt::AlignVCenter) << QSize(300, 30);
        QTest::newRow("label, marks above") << "label" << "Tải xuống Ấn Ễ" << int(Qt::AlignLeft | Qt::AlignTop) << QSize(260, 22);
        QTest::newRow("label, right to left") << "label" << "جاهز للتنزيل" << int(Qt::AlignLeft | Qt::AlignVCenter) << QSize(260, 28);
        QTest::newRow("label, empty") << "label" << "" << int(Qt::AlignLeft | Qt::AlignVCenter) << QSize(120, 20);
        QTest::newRow("wrapped") << "wrapped" << "A longer text that wraps onto a second and a third line in this label"
                                 << int(Qt::AlignLeft | Qt::AlignTop) << QSize(180, 70);
        QTest::newRow("section, cut") << "section" << "A heading far too long for its place" << int(Qt::AlignLeft | Qt::AlignVCenter) << QSize(120, 20);
        QTest::newRow("tab") << "tab" << "Downloader" << 0 << QSize(110, 30);
        QTest::newRow("check box") << "check" << "Ready to download" << 0 << QSize(220, 24);
        QTest::newRow("check box, wrapped") << "wrapped check" << "Tải xuống the timed lyrics with every word as it is sung"
                                            << 0 << QSize(170, 80);
        QTest::newRow("tab, cut") << "tab" << "Mastering and more" << 0 << QSize(60, 30);
    }
    // Builds the row's widget and paints it whole once. It then paints many small pieces alone and
    // compares each piece's pixels with the same pixels of the whole image.
    void partialRepaintsMatchTheWhole()
    {
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(int, align);
        QFETCH(QSize, size);
        std::unique_ptr<QWidget> w;
        if (kind == "label" || kind == "wrapped") {
            QLabel* label = kind == "label" ? Labels::themed(text, 12) : Labels::wrapped(text, 12);
            // Qt::AlignAbsolute makes AlignLeft and AlignRight mean the physical sides even in a
            // right-to-left layout, so each row's alignment is drawn as written.
            label->setAlignment(Qt::AlignAbsolute | Qt::Alignment(align));
            w.reset(label);
        } else if (kind == "section") {
            w.reset(Labels::section(text));
        } else if (kind == "check" || kind == "wrapped check") {
            auto* box = new ThemedCheckBox(text);
            Labels::themedCheckbox(box);
            box->setWraps(kind == "wrapped check");
            box->setChecked(true);
            w.reset(box);
        } else {
            w.reset(new TabButton(text));
        }
        // Lets show() polish, lay out and mark the widget visible without a window appearing on
        // screen, so render() paints it as a shown widget.
        w->setAttribute(Qt::WA_DontShowOnScreen);
        w->resize(size);
        w->show();
        const QImage whole = drawn(w.get(), QRegion(w->rect()));
        // Every small square of the widget, repainted alone, and random
        // pieces of the sizes a mote's repaint has.
        QRandomGenerator random(7);
        QList<QRect> pieces;
        // These are 8-by-8 squares from the top-left corner. The last row and column may reach
        // past the widget: a 110-pixel-wide tab gets a last square spanning x 104 to 111, which
        // the clipping below cuts to 104 to 109.
        for (int y = 0; y < size.height(); y += 8)
            for (int x = 0; x < size.width(); x += 8)
                pieces << QRect(x, y, 8, 8);
        // Each random piece starts inside the widget and is 4 to 43 pixels wide and 4 to 27 high,
        // since bounded(n) returns 0 to n-1. Many of them reach past the edge.
        for (int i = 0; i < 200; ++i)
            pieces << QRect(random.bounded(size.width()), random.bounded(size.height()), 4 + random.bounded(40), 4 + random.bounded(24));
        for (const QRect& piece : std::as_const(pieces)) {
            const QImage part = drawn(w.get(), QRegion(piece));
            // Only pixels inside both the piece and the widget are compared, because outside the
            // piece the partial image keeps the backdrop.
            const QRect r = piece & w->rect();
            // QRect's right() and bottom() are the last pixels inside, hence the inclusive bounds.
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    if (part.pixel(x, y) != whole.pixel(x, y))
                        QFAIL(qPrintable(QStringLiteral("pixel %1,%2 differs when %3,%4 %5x%6 is repainted alone")
                                             .arg(x).arg(y).arg(piece.x()).arg(piece.y()).arg(piece.width()).arg(piece.height())));
        }
    }

    // The box is measured again only when what it depends on changes.
    void boxFollowsItsInputs()
    {
        QWidget device;
        TextInk ink;
        const QFont font = QFont(QStringLiteral("DejaVu Sans"), 12);
        const QRect first = ink.box(font, &device, QRectF(0, 0, 300, 30), Qt::AlignLeft | Qt::AlignVCenter, "Ready");
        QVERIFY(!first.isEmpty());
        QCOMPARE(ink.box(font, &device, QRectF(0, 0, 300, 30), Qt::AlignLeft | Qt::AlignVCenter, "Ready"), first);
        const QRect right = ink.box(font, &device, QRectF(0, 0, 300, 30), Qt::AlignRight | Qt::AlignVCenter, "Ready");
        // Right-aligned in 300 pixels, the five letters must start near or past where the
        // left-aligned ones ended; an overlap of up to 10 pixels is allowed.
        QVERIFY(right.left() > first.right() - 10);
        const QRect longer = ink.box(font, &device, QRectF(0, 0, 300, 30), Qt::AlignLeft | Qt::AlignVCenter, "Ready to go now");
        QVERIFY(longer.width() > first.width());
        QVERIFY(ink.box(font, &device, QRectF(0, 0, 300, 30), Qt::AlignLeft, QString()).isEmpty());
    }
};

VELORAN_TEST_MAIN(TestTextInk)
#include "tst_textink.moc"
