/*
 * Qt Test cases for the application's themed controls: palette colours and design-point fonts,
 * cards and the slim scroll bar, accent buttons, dimmed controls, dark text fields, labels and
 * eliding, check boxes, hairlines, pop-up buttons, file panels, alerts, and keyboard activation of
 * buttons. Most cases draw a widget into an image through KitPixels, then either sample single
 * pixels within a colour tolerance or compare the whole image with a reference drawing and allow a
 * small number of colour levels of difference. Reference drawings come from plain Qt: a QPainter
 * path, a style-sheeted QScrollBar, or a QGraphicsOpacityEffect. Each slot ending in _data fills
 * the rows that the slot of the same name reads with QFETCH. Modals::answerNext is registered
 * before a modal call so that the dialog is inspected and answered once it opens.
 */
#include "support/TestMain.h"

#include "KitPixels.h"
#include "support/FileDialogs.h"
#include "support/Modals.h"
#include "ui/AccentButton.h"
#include "ui/ButtonKeys.h"
#include "ui/ChipButton.h"
#include "ui/Alerts.h"
#include "ui/CardView.h"
#include "ui/DarkField.h"
#include "ui/ElidedLabel.h"
#include "ui/FilePanel.h"
#include "ui/Hairline.h"
#include "ui/Labels.h"
#include "ui/OpacityEffect.h"
#include "ui/PaneChrome.h"
#include "ui/PopUpButton.h"
#include "ui/SlimScrollBar.h"
#include "ui/SymbolButton.h"
#include "ui/TextButton.h"
#include "ui/ToggleChip.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QBackingStore>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFontInfo>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTemporaryDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpontaneKeyEvent>
#include <QVBoxLayout>
#include <QWheelEvent>

using KitPixels::at;
using KitPixels::over;

namespace {
// Blends two colours channel by channel and rounds each result, so t = 0 gives a and t = 1 gives
// b. Alpha is not carried, so the result is always opaque. Example: accentTop (255, 122, 24) and
// accentEnd (175, 0, 45) at 0.5 give red 255 - 40 = 215, green 122 - 61 = 61, and blue 24 + 10.5 =
// 34.5, which qRound makes 35.
QColor mix(const QColor& a, const QColor& b, qreal t)
{
    return QColor(qRound(a.red() + (b.red() - a.red()) * t), qRound(a.green() + (b.green() - a.green()) * t),
                  qRound(a.blue() + (b.blue() - a.blue()) * t));
}
// An accent button at (10, 10) in `host`, dimmed our way (ours) or by Qt's
// own opacity effect.
AccentButton* dimmedButton(QWidget* host, bool ours)
{
    // The 200 x 40 button at (10, 10) is what dimmedControlDrawsOnlyWhatIsRepainted undoes when it
    // shifts the repainted rect by -10 and clips it to 200 x 40.
    auto* button = new AccentButton(QStringLiteral("Master a copy"), host);
    button->setGeometry(10, 10, 200, 40);
    if (ours) {
        // The path under test: the button is marked unusable through PaneChrome. The else branch
        // builds the reference look instead, a disabled button under Qt's opacity effect at
        // PaneChrome::dimmed.
        PaneChrome::setUsable(button, false);
    } else {
        button->setEnabled(false);
        auto* effect = new QGraphicsOpacityEffect(button);
        effect->setOpacity(PaneChrome::dimmed);
        button->setGraphicsEffect(effect);
    }
    return button;
}

} // namespace

// Each test slot below with a matching _data slot runs once per row added there. The other slots
// run once.
class ControlsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void palette_data();
    void palette();
    void fontPixelHeight_data();
    void fontPixelHeight();
    void monoIsFixedPitch();
    void cardDrawsFillAndStrokeInside();
    void cardPartsMatchTheWholeOutline_data();
    void cardPartsMatchTheWholeOutline();
    void titledCardGeometry_data();
    void titledCardGeometry();
    void plainCardGeometry();
    void accentButtonGradient();
    void slimScrollBarLooksAsItsSheetSays_data();
    void slimScrollBarLooksAsItsSheetSays();
    void accentButtonDangerPressedDisabled();
    void accentButtonTitle();
    void dimmedControlDrawsOnlyWhatIsRepainted_data();
    void dimmedControlDrawsOnlyWhatIsRepainted();
    void dimmedControlInWindow_data();
    void dimmedControlInWindow();
    void darkFieldBorders();
    void darkFieldTextInset();
    void sectionHeadingUpperCase_data();
    void sectionHeadingUpperCase();
    void labelsArePlainText();
    void elidedLabel_data();
    void elidedLabel();
    void elidedLabelCutsItsPartFirst_data();
    void elidedLabelCutsItsPartFirst();
    void themedCheckBox();
    void hairline();
    void popUpWheelNeedsFocus_data();
    void popUpWheelNeedsFocus();
    void popUpTextStandsAtTheLeadingEdge_data();
    void popUpTextStandsAtTheLeadingEdge();
    void filePanels_data();
    void filePanels();
    void alertRunIsApplicationModal();
    void alertSheet_data();
    void alertSheet();
    void alertSheetGoesWithItsWindow();
    void returnPressesTheFocusedButton_data();
    void returnPressesTheFocusedButton();
    void dialogsKeepTheirOwnReturn_data();
    void dialogsKeepTheirOwnReturn();
};

// Each row pairs a colour from a theme accessor with the opaque RGB value that the accessor must
// return.
void ControlsTest::palette_data()
{
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QColor>("expected");
    QTest::newRow("bg") << Theme::bg() << QColor(8, 9, 14);
    QTest::newRow("card") << Theme::card() << QColor(17, 20, 30);
    QTest::newRow("cardBorder") << Theme::cardBorder() << QColor(29, 35, 52);
    QTest::newRow("accent") << Theme::accent() << QColor(242, 102, 34);
    QTest::newRow("accentTop") << Theme::accentTop() << QColor(255, 122, 24);
    QTest::newRow("accentEnd") << Theme::accentEnd() << QColor(175, 0, 45);
    QTest::newRow("textPrimary") << Theme::textPrimary() << QColor(243, 244, 246);
    QTest::newRow("textSecond") << Theme::textSecond() << QColor(156, 163, 175);
    QTest::newRow("textMuted") << Theme::textMuted() << QColor(107, 114, 128);
    QTest::newRow("ok") << Theme::ok() << QColor(52, 211, 153);
    QTest::newRow("bad") << Theme::bad() << QColor(252, 165, 165);
    QTest::newRow("danger red") << AccentButton::dangerRed() << QColor(225, 29, 72);
    QTest::newRow("field background") << DarkField::background() << QColor(12, 16, 26);
    QTest::newRow("field idle border") << DarkField::idle() << QColor(35, 45, 64);
}

void ControlsTest::palette()
{
    QFETCH(QColor, colour);
    QFETCH(QColor, expected);
    // rgba() compares alpha together with the channels. The next check then states outright that
    // every palette colour is fully opaque.
    QCOMPARE(colour.rgba(), expected.rgba());
    QCOMPARE(colour.alpha(), 255);
}

void ControlsTest::fontPixelHeight_data()
{
    QTest::addColumn<qreal>("points");
    QTest::newRow("12") << 12.0;
    QTest::newRow("13") << 13.0;
    QTest::newRow("9.5") << 9.5;
    QTest::newRow("10.5") << 10.5;
    QTest::newRow("24") << 24.0;
}

// Theme fonts are sized in design points, where one point is one logical pixel. The stored point
// size is therefore points * 72 / 96. Example: 12 design points is 9 pt, and 9 * 96 / 72 gives
// back 12.
void ControlsTest::fontPixelHeight()
{
    QFETCH(qreal, points);
    // One design point is one logical pixel: the font's em is `points` px.
    const QFont f = Theme::font(points);
    const QFont m = Theme::mono(points);
    QCOMPARE(f.pointSizeF() * 96.0 / 72.0, points);
    QCOMPARE(m.pointSizeF() * 96.0 / 72.0, points);
    // Pixel sizes are whole numbers, so the pixel-size and metrics checks run only for whole
    // design sizes such as 12 or 24, not for 9.5 or 10.5.
    if (points == std::floor(points)) {
        QCOMPARE(QFontInfo(f).pixelSize(), int(points));
        QCOMPARE(QFontInfo(m).pixelSize(), int(points));
        // Same metrics as the same family asked for in pixels directly.
        QFont byPixels = f;
        byPixels.setPixelSize(int(points));
        QCOMPARE(QFontMetrics(f).ascent(), QFontMetrics(byPixels).ascent());
        QCOMPARE(QFontMetrics(f).horizontalAdvance("Veloran"), QFontMetrics(byPixels).horizontalAdvance("Veloran"));
    }
    // And it is much smaller than a Qt font of the same point size.
    QFont qtPoints = f;
    // A Qt font given the same number as real points comes out 96/72, about 1.33 times, taller at
    // 96 dpi. The check asks for more than 1.25 times so that font rounding leaves some margin.
    qtPoints.setPointSizeF(points);
    QVERIFY(QFontMetricsF(qtPoints).height() > QFontMetricsF(f).height() * 1.25);
    QCOMPARE(Theme::font(points, QFont::ExtraBold).weight(), QFont::ExtraBold);
    QCOMPARE(m.weight(), QFont::Normal);
}

void ControlsTest::monoIsFixedPitch()
{
    // In a fixed-pitch font, four narrow letters and four wide ones must have the same advance.
    const QFont m = Theme::mono(10.5);
    QVERIFY(QFontInfo(m).fixedPitch());
    const QFontMetricsF fm(m);
    QCOMPARE(fm.horizontalAdvance("iiii"), fm.horizontalAdvance("WWWW"));
}

void ControlsTest::cardDrawsFillAndStrokeInside()
{
    // The tolerance of 2 in these colour checks leaves room for antialiasing and premultiplication
    // rounding.
    CardView card;
    card.resize(120, 60);
    const QImage img = KitPixels::render(&card, Theme::bg());
    KitPixels::keep(img, "card");
    // The one-pixel outline lies inside the bounds, exactly on the edge pixels.
    KIT_COMPARE_COLOUR(at(img, 60, 0), Theme::cardBorder(), 2);
    KIT_COMPARE_COLOUR(at(img, 60, 59), Theme::cardBorder(), 2);
    KIT_COMPARE_COLOUR(at(img, 0, 30), Theme::cardBorder(), 2);
    KIT_COMPARE_COLOUR(at(img, 119, 30), Theme::cardBorder(), 2);
    // The surface: Theme::card at 0.85 over what lies beneath.
    KIT_COMPARE_COLOUR(at(img, 60, 30), over(Theme::card(), 0.85, Theme::bg()), 2);
    // Rounded corners of radius 12: the very corner shows the background.
    KIT_COMPARE_COLOUR(at(img, 0, 0), Theme::bg(), 2);
    // (2, 2) still lies outside an arc of radius 12, so it shows the background just as (0, 0)
    // does.
    KIT_COMPARE_COLOUR(at(img, 2, 2), Theme::bg(), 2);

    // Owners set their own fill, stroke and radius (the tab bar's card).
    card.fill = QColor(200, 0, 0);
    card.stroke = QColor(0, 200, 0);
    card.radius = 0;
    const QImage custom = KitPixels::render(&card, Theme::bg());
    KIT_COMPARE_COLOUR(at(custom, 0, 30), QColor(0, 200, 0), 2);
    // With radius 0 the corner is square, so (3, 0) on the top edge, which lies inside the rounded
    // arc before, now carries the stroke.
    KIT_COMPARE_COLOUR(at(custom, 3, 0), QColor(0, 200, 0), 2);
    KIT_COMPARE_COLOUR(at(custom, 60, 30), QColor(200, 0, 0), 2);

    // A card too narrow for its inset outline draws nothing at all.
    CardView sliver;
    // A 1 px wide card inset by half a pixel on each side leaves a rectangle of zero width.
    // Counting with tolerance 0 proves that all 40 pixels are untouched background.
    sliver.resize(1, 40);
    const QImage thin = KitPixels::render(&sliver, Theme::bg());
    QCOMPARE(thin.size(), QSize(1, 40));
    QCOMPARE(KitPixels::count(thin, thin.rect(), Theme::bg(), 0), 40);
}

void ControlsTest::cardPartsMatchTheWholeOutline_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<qreal>("radius");
    QTest::addColumn<QRegion>("repainted"); // empty: the whole card
    // Small sizes such as 200 x 29 and 29 x 300 leave barely more than the two corners of radius
    // 12 along one side. 20 x 20 leaves less than that.
    QTest::newRow("small card") << QSize(120, 60) << 12.0 << QRegion();
    QTest::newRow("tall card, edges longer than one stretch") << QSize(364, 324) << 12.0 << QRegion();
    QTest::newRow("just taller than its corners") << QSize(200, 29) << 12.0 << QRegion();
    QTest::newRow("narrow and tall") << QSize(29, 300) << 12.0 << QRegion();
    QTest::newRow("fractional radius") << QSize(150, 90) << 7.5 << QRegion();
    QTest::newRow("square corners") << QSize(150, 90) << 0.0 << QRegion();
    QTest::newRow("too small for its corners") << QSize(20, 20) << 12.0 << QRegion();
    QTest::newRow("a strip along the left edge") << QSize(364, 324) << 12.0 << QRegion(0, 40, 14, 200);
    QTest::newRow("a band across the middle") << QSize(364, 324) << 12.0 << QRegion(0, 150, 364, 12);
    QTest::newRow("the bottom-right corner") << QSize(364, 324) << 12.0 << QRegion(340, 300, 24, 24);
    // As the animated background repaints: tiles here and there, some side
    // by side on the same lines, some across an edge.
    QTest::newRow("scattered pieces")
        << QSize(364, 324) << 12.0
        << (QRegion(20, 30, 40, 150) + QRegion(90, 60, 24, 200) + QRegion(300, 0, 64, 40) + QRegion(150, 290, 100, 34));
}

// However a card is drawn, and whichever part of it is repainted, the pixels
// are those of its rounded outline filled and stroked in one go.
void ControlsTest::cardPartsMatchTheWholeOutline()
{
    // When repainted is empty, the card is rendered whole and compared everywhere. Otherwise only
    // that region is rendered and compared.
    QFETCH(QSize, size);
    QFETCH(qreal, radius);
    QFETCH(QRegion, repainted);
    CardView card;
    card.resize(size);
    card.radius = radius;
    const QColor beneath(40, 90, 160);
    QImage drawn(size, QImage::Format_ARGB32_Premultiplied);
    drawn.fill(beneath);
    // (A part of the widget is rendered at the offset given for its top left.)
    card.render(&drawn, repainted.boundingRect().topLeft(), repainted, QWidget::DrawChildren);

    // The reference card is drawn in one go with QPainter. The rect is inset by 0.5 so that a 1 px
    // pen centred on the path covers exactly the edge pixels. FlatCap with MiterJoin keeps the pen
    // from spilling past the corners of a square card.
    QImage expected(size, QImage::Format_ARGB32_Premultiplied);
    expected.fill(beneath);
    {
        QPainter p(&expected);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        p.fillPath(path, Theme::withAlpha(Theme::card(), 0.85));
        p.setPen(QPen(Theme::cardBorder(), 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        p.drawPath(path);
    }
    // worstLevels yields the largest difference in colour levels found inside the given region.
    // One level is allowed, which covers rounding differences between a partial repaint and
    // drawing the whole card.
    const int worst = KitPixels::worstLevels(drawn, expected, repainted.isEmpty() ? QRegion(drawn.rect()) : repainted);
    QVERIFY2(worst <= 1, qPrintable(QString("differs by %1 levels").arg(worst)));
    // Nothing outside the repainted part was touched.
    if (!repainted.isEmpty()) {
        // Every pixel outside the repainted region must still hold the fill colour exactly. Any
        // other value means the card painted outside the part it was given.
        QImage untouched(size, QImage::Format_ARGB32_Premultiplied);
        untouched.fill(beneath);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                if (!repainted.contains(QPoint(x, y)) && drawn.pixel(x, y) != untouched.pixel(x, y))
                    QFAIL(qPrintable(QString("painted outside the repainted part at %1,%2").arg(x).arg(y)));
    }
}

void ControlsTest::titledCardGeometry_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("width");
    // The short title fits within 300 - 28 px. The long one cannot fit in 180 px, so the heading
    // must be elided, as the check against width < 200 expects.
    QTest::newRow("short") << "Workspace" << 300;
    QTest::newRow("long title, narrow card")
        << "A very long heading that cannot possibly fit into this narrow card at all" << 180;
}

// The titled card lays out its heading 12 px from the top and 14 px from the left, the content 9
// px below the heading and 13 px above the bottom, and 14 px in from both sides. Example: width
// 300 gives content 272 px wide.
void ControlsTest::titledCardGeometry()
{
    QFETCH(QString, title);
    QFETCH(int, width);
    auto* content = new QWidget;
    content->setMinimumHeight(40);
    QScopedPointer<CardView> card(CardView::titled(title, content));
    card->resize(width, 120);
    card->show();
    QVERIFY(QTest::qWaitForWindowExposed(card.data()));
    QLabel* heading = card->heading();
    QVERIFY(heading);
    // The heading shows the title in capitals.
    QCOMPARE(heading->text(), title.toUpper());
    QCOMPARE(heading->geometry().top(), 12);
    QCOMPARE(heading->geometry().left(), 14);
    QVERIFY(heading->geometry().right() + 1 <= width - 14);
    QCOMPARE(content->geometry().left(), 14);
    QCOMPARE(content->width(), width - 28);
    QCOMPARE(content->geometry().top(), heading->geometry().bottom() + 1 + 9);
    QCOMPARE(content->geometry().bottom() + 1, card->height() - 13);
    // The heading must be an ElidedLabel, so that a long title is cut rather than widening the
    // card.
    auto* elided = qobject_cast<ElidedLabel*>(heading);
    QVERIFY(elided);
    QCOMPARE(elided->isElided(), width < 200);
    KitPixels::keep(KitPixels::render(card.data(), Theme::bg()), QStringLiteral("titled-card-%1").arg(width));
}

void ControlsTest::plainCardGeometry()
{
    auto* content = new QWidget;
    content->setMinimumHeight(20);
    // The content sits 14 px in from the sides and 10 px from the top and bottom, so a 200 x 80
    // card gives content (14, 10, 172, 60).
    QScopedPointer<CardView> card(CardView::plain(content, 10));
    QVERIFY(!card->heading());
    card->resize(200, 80);
    card->show();
    QVERIFY(QTest::qWaitForWindowExposed(card.data()));
    QCOMPARE(content->geometry(), QRect(14, 10, 200 - 28, 80 - 20));
}

void ControlsTest::slimScrollBarLooksAsItsSheetSays_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("length");
    QTest::addColumn<QRegion>("repainted"); // empty: the whole bar
    // The range is 0..1000 with a page step of 600, so the handle is long compared with the bar.
    // The 90 px bar checks the short case.
    QTest::newRow("at the top, long handle") << 0 << 700 << QRegion();
    QTest::newRow("in the middle") << 500 << 700 << QRegion();
    QTest::newRow("at the end") << 1000 << 700 << QRegion();
    QTest::newRow("a short bar") << 300 << 90 << QRegion();
    // Three pieces of the 8 px wide bar, one of them only half its width, as a partial repaint
    // might deliver them.
    QTest::newRow("pieces of a repaint")
        << 400 << 700 << (QRegion(0, 150, 8, 40) + QRegion(0, 300, 4, 130) + QRegion(4, 420, 4, 9));
}

// The bar paints its handle itself, in bands; what it shows is what the style
// sheet alone draws for a plain scroll bar, whichever part is repainted.
void ControlsTest::slimScrollBarLooksAsItsSheetSays()
{
    QFETCH(int, value);
    QFETCH(int, length);
    QFETCH(QRegion, repainted);
    // SlimScrollBar paints its handle itself. The plain QScrollBar, driven only by
    // Theme::scrollBarSheet(), is the reference for what it must look like.
    SlimScrollBar slim(Qt::Vertical);
    QScrollBar plain(Qt::Vertical);
    plain.setStyleSheet(Theme::scrollBarSheet());
    // Both bars get identical range, page step, value and size, so their handles must land at the
    // same place.
    for (QScrollBar* bar : { static_cast<QScrollBar*>(&slim), &plain }) {
        bar->setRange(0, 1000);
        bar->setPageStep(600);
        bar->setValue(value);
        bar->resize(8, length);
    }
    QCOMPARE(slim.sizeHint().width(), plain.sizeHint().width());
    const QRect handle = slim.handleRect();
    // Whatever the value and length, the handle is at least 24 px tall and has some width.
    QVERIFY(handle.height() >= 24 && handle.width() > 0);
    const QColor beneath(20, 24, 40);
    // Renders only the given region, placed at the region's top-left. An empty region renders the
    // whole bar.
    auto render = [&](QScrollBar& bar, const QRegion& region) {
        QImage image(bar.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(beneath);
        bar.render(&image, region.boundingRect().topLeft(), region, QWidget::DrawChildren);
        return image;
    };
    const QImage drawn = render(slim, repainted);
    // The reference is always rendered whole and compared only inside the area that the slim bar
    // repainted.
    const QImage expected = render(plain, QRegion());
    const QRegion area = repainted.isEmpty() ? QRegion(slim.rect()) : repainted;
    // lit counts pixels in the area whose red is more than 20 levels above the backdrop. If none
    // are lit, the bar drew nothing visible and the comparison would prove nothing.
    int lit = 0;
    for (int y = 0; y < length; ++y)
        for (int x = 0; x < 8; ++x) {
            const QRgb a = drawn.pixel(x, y);
            if (!area.contains(QPoint(x, y)))
                QVERIFY2(a == QColor(beneath).rgb(), qPrintable(QString("painted outside the repaint at %1,%2").arg(x).arg(y)));
            else
                lit += qRed(a) > beneath.red() + 20;
        }
    const int worst = KitPixels::worstLevels(drawn, expected, area);
    // Two levels of difference are allowed against the style-sheet rendering.
    QVERIFY2(worst <= 2, qPrintable(QString("differs by %1 levels").arg(worst)));
    QVERIFY(lit > 0);
}

void ControlsTest::accentButtonGradient()
{
    AccentButton b;
    b.resize(160, 36);
    const QImage img = KitPixels::render(&b, Theme::bg());
    KitPixels::keep(img, "accent-gradient");
    // From orange at the top-left to crimson at the bottom-right; the middle is
    // the even mix of both ends.
    const QColor topLeft = at(img, 10, 1);
    const QColor bottomRight = at(img, 149, 34);
    // The corner samples sit just inside the rounded ends. Because the gradient is still moving
    // there, the tolerance is 14 levels rather than 2.
    KIT_COMPARE_COLOUR(topLeft, Theme::accentTop(), 14);
    KIT_COMPARE_COLOUR(bottomRight, Theme::accentEnd(), 14);
    // The centre of the 160 x 36 button must match the even mix computed by mix(), within 4
    // levels.
    KIT_COMPARE_COLOUR(at(img, 80, 18), mix(Theme::accentTop(), Theme::accentEnd(), 0.5), 4);
    // The top-right corner is darker than the bottom-left one (300°: down-right).
    QVERIFY(at(img, 150, 2).red() < at(img, 10, 33).red());
    // Rounded: the extreme corners show the background.
    KIT_COMPARE_COLOUR(at(img, 0, 0), Theme::bg(), 2);
    // (159, 35) is the opposite extreme corner, outside the rounded outline.
    KIT_COMPARE_COLOUR(at(img, 159, 35), Theme::bg(), 2);
    // Empty title: only the fill, no white anywhere.
    QCOMPARE(KitPixels::count(img, img.rect(), Qt::white, 30), 0);
}

void ControlsTest::accentButtonDangerPressedDisabled()
{
    AccentButton b;
    b.resize(160, 36);
    // The plain accent colour at the centre is recorded before danger is switched on. It is needed
    // later as the base for the pressed look without danger.
    const QColor normal = at(KitPixels::render(&b, Theme::bg()), 80, 18);
    b.setDanger(true);
    QVERIFY(b.isDanger());
    const QImage danger = KitPixels::render(&b, Theme::bg());
    KitPixels::keep(danger, "accent-danger");
    // In danger mode the fill is flat red: the top-left sample matches it within 1 level, just as
    // the centre does.
    KIT_COMPARE_COLOUR(at(danger, 80, 18), AccentButton::dangerRed(), 1);
    KIT_COMPARE_COLOUR(at(danger, 10, 1), AccentButton::dangerRed(), 1);
    // Pressing darkens whichever fill it has by black at 0.18.
    b.setDown(true);
    const QImage pressedDanger = KitPixels::render(&b, Theme::bg());
    KitPixels::keep(pressedDanger, "accent-danger-pressed");
    KIT_COMPARE_COLOUR(at(pressedDanger, 80, 18), over(Qt::black, 0.18, AccentButton::dangerRed()), 2);
    b.setDanger(false);
    // Danger is switched off while the button is still down, so the centre must be the normal fill
    // darkened by black at 0.18.
    KIT_COMPARE_COLOUR(at(KitPixels::render(&b, Theme::bg()), 80, 18), over(Qt::black, 0.18, normal), 2);
    b.setDown(false);
    // Disabling leaves the look unchanged.
    b.setText("Start");
    const QImage enabled = KitPixels::render(&b, Theme::bg());
    b.setEnabled(false);
    // The images must be pixel-identical: disabling adds no greying.
    QCOMPARE(KitPixels::render(&b, Theme::bg()), enabled);
}

void ControlsTest::accentButtonTitle()
{
    AccentButton b("Download & tag");
    // An empty shortcut shows that "&" is taken as text, not as a mnemonic marker.
    QVERIFY(b.shortcut().isEmpty());
    b.resize(200, 36);
    b.setDanger(true);
    const QImage img = KitPixels::render(&b, Theme::bg());
    KitPixels::keep(img, "accent-title");
    // White title, centred: the white pixels' box is centred in the button.
    int left = 1000, right = -1, top = 1000, bottom = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (KitPixels::near(at(img, x, y), Qt::white, 40)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    QVERIFY(right > left);
    // The ink's horizontal centre must be within 2 px of 100, the middle of the 200 px button. Its
    // vertical centre must be within 3 px of 18.
    QVERIFY2(std::abs((left + right) / 2.0 - 100) <= 2, qPrintable(QString("%1..%2").arg(left).arg(right)));
    QVERIFY2(std::abs((top + bottom) / 2.0 - 18) <= 3, qPrintable(QString("%1..%2").arg(top).arg(bottom)));
    // 13 pt bold: the title spans its advance width ("&" drawn, not eaten).
    const QFontMetricsF fm(Theme::font(13, QFont::Bold));
    const qreal advance = fm.horizontalAdvance("Download & tag");
    // The ink spans the text's advance within 4 px. If "&" had been swallowed, the ink would be
    // narrower by a character.
    QVERIFY2(std::abs((right - left + 1) - advance) <= 4,
             qPrintable(QString("ink %1 px, advance %2 px").arg(right - left + 1).arg(advance)));
    // A title taller than the button is still centred on it.
    AccentButton small("Go");
    // At 8 px tall the button is shorter than its 13-point title. Some white must still show, so
    // the title stays centred rather than being pushed out.
    small.resize(60, 8);
    const QImage s = KitPixels::render(&small, Theme::bg());
    QVERIFY(KitPixels::count(s, s.rect(), Qt::white, 60) > 0);
}

void ControlsTest::dimmedControlDrawsOnlyWhatIsRepainted_data()
{
    QTest::addColumn<QRect>("repainted"); // in the host's coordinates
    QTest::addColumn<qreal>("scale");     // device pixels per point
    // The rects are in host coordinates, and the button covers (10, 10) to (209, 49). The strip at
    // x 190 starts inside the button and runs past its right end.
    QTest::newRow("a corner of the button") << QRect(4, 6, 30, 16) << 1.0;
    QTest::newRow("a band across the title") << QRect(60, 24, 90, 6) << 1.0;
    QTest::newRow("a strip past its right end") << QRect(190, 0, 40, 60) << 1.0;
    QTest::newRow("all of it") << QRect(0, 0, 240, 60) << 1.0;
    QTest::newRow("a band across the title, two pixels a point") << QRect(60, 24, 90, 6) << 2.0;
}

// A control dimmed while it cannot be used looks as Qt's opacity effect
// draws it, whichever part is repainted, and is asked to paint only
// that part (the animated background repaints small pieces under it all the
// time).
void ControlsTest::dimmedControlDrawsOnlyWhatIsRepainted()
{
    QFETCH(QRect, repainted);
    QFETCH(qreal, scale);
    // The filter unions the rect of every paint event that the button receives. It returns false
    // so that painting still goes ahead.
    struct PaintArea : QObject {
        QRect asked;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                asked |= static_cast<QPaintEvent*>(e)->rect();
            return false;
        }
    };
    // Each call builds its own host and button, so the two ways of dimming share no widget state.
    auto draw = [&](bool ours, QRect* asked) {
        QWidget host;
        host.resize(240, 60);
        AccentButton* button = dimmedButton(&host, ours);
        PaintArea area;
        button->installEventFilter(&area);
        // The image is sized in device pixels and marked with the device pixel ratio, so the
        // render works in logical coordinates at 1 or 2 device pixels per point.
        QImage image(host.size() * scale, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        image.fill(QColor(40, 90, 160));
        // Only the repainted rect is rendered, at its own top-left, over a flat blue backdrop.
        host.render(&image, repainted.topLeft(), QRegion(repainted), QWidget::DrawChildren);
        *asked = area.asked;
        return image;
    };
    QRect ourArea, qtArea;
    const QImage ours = draw(true, &ourArea);
    const QImage qts = draw(false, &qtArea);
    // The Qt effect path must have painted something, or matching it would prove nothing.
    QVERIFY(!qtArea.isEmpty());
    // (The accent gradient filled in part may round a level apart from the
    // whole, as it does when the button is repainted in part undimmed.)
    const int worst = KitPixels::worstLevels(ours, qts);
    QVERIFY2(worst <= 1, qPrintable(QString("differs by %1 levels").arg(worst)));
    // Our dimmed button must be asked to paint only the repainted rect, moved into button
    // coordinates and clipped to the button. Example: (4, 6, 30, 16) becomes (-6, -4, 30, 16),
    // which clips to (0, 0, 24, 12).
    QCOMPARE(ourArea, repainted.translated(-10, -10) & QRect(0, 0, 200, 40));
}

void ControlsTest::dimmedControlInWindow_data()
{
    QTest::addColumn<QRect>("repainted"); // in the window's coordinates
    QTest::newRow("a corner of the button") << QRect(4, 6, 30, 16);
    QTest::newRow("a band across the title") << QRect(60, 24, 90, 6);
    QTest::newRow("a strip past its right end") << QRect(190, 0, 40, 60);
    QTest::newRow("all of it") << QRect(0, 0, 240, 60);
}

// In a shown window, where a dimmed control is drawn straight into the
// window's backing store, it looks as Qt's opacity effect draws it over a
// backdrop with detail (a pattern of stripes), whichever part is repainted.
void ControlsTest::dimmedControlInWindow()
{
    QFETCH(QRect, repainted);
    // A backdrop with detail: 3 px bars every 6 px with red varying by x, and the top half
    // overlaid with a translucent dark fill. Any blending error in the dimmed button therefore
    // shows against changing colours.
    struct Striped : QWidget {
        void paintEvent(QPaintEvent*) override
        {
            QPainter p(this);
            for (int x = 0; x < width(); x += 6)
                p.fillRect(x, 0, 3, height(), QColor(40 + x % 120, 90, 160));
            p.fillRect(QRect(0, 0, width(), height()).adjusted(0, 0, 0, -height() / 2), QColor(30, 30, 40, 120));
        }
    };
    // WA_DeleteOnClose frees each window when the test closes it at the end.
    auto shown = [&](bool ours) {
        auto* host = new Striped;
        host->setAttribute(Qt::WA_DeleteOnClose);
        host->resize(240, 60);
        dimmedButton(host, ours);
        host->show();
        return host;
    };
    QWidget* ours = shown(true);
    QWidget* qts = shown(false);
    QVERIFY(QTest::qWaitForWindowExposed(ours));
    QVERIFY(QTest::qWaitForWindowExposed(qts));
    // This reads the window's backing store only when its paint device is a QImage. On any other
    // platform it yields a null image, and the test is skipped.
    auto store = [](QWidget* w) -> QImage {
        QPaintDevice* device = w->backingStore() ? w->backingStore()->paintDevice() : nullptr;
        return device && device->devType() == QInternal::Image ? *static_cast<QImage*>(device) : QImage();
    };
    QImage before = store(ours);
    if (before.isNull())
        QSKIP("this platform's backing store is not an image");
    before = before.copy();
    // The striped backdrop first, everywhere, then only the part.
    for (QWidget* w : { ours, qts }) {
        // A full repaint first lays the backdrop and button everywhere. The partial repaint then
        // redraws only the rect, so a fault in partial drawing is left visible in the store.
        w->repaint();
        w->repaint(repainted);
    }
    // copy() takes a deep copy of the store's pixels as they stand after the repaints.
    const QImage a = store(ours).copy(), b = store(qts).copy();
    QCOMPARE(a.size(), b.size());
    const int worst = KitPixels::worstLevels(a, b);
    QVERIFY2(worst <= 1, qPrintable(QString("differs by %1 levels").arg(worst)));
    // And the button was drawn dimmed, not left out: it differs from the
    // backdrop alone within the part.
    QWidget* plain = new Striped;
    plain->setAttribute(Qt::WA_DeleteOnClose);
    plain->resize(240, 60);
    plain->show();
    QVERIFY(QTest::qWaitForWindowExposed(plain));
    plain->repaint();
    const QImage c = store(plain).copy();
    // The scan covers the button's own area (x 10..209, y 10..49) inside the repaint. At least one
    // pixel must differ from the bare backdrop, so the dimmed button was really drawn.
    bool drawn = false;
    for (int y = 10; y < 50 && !drawn; ++y)
        for (int x = 10; x < 210 && !drawn; ++x)
            drawn = repainted.contains(x, y) && a.pixel(x, y) != c.pixel(x, y);
    QVERIFY(drawn);
    // Closing deletes each window, through WA_DeleteOnClose.
    for (QWidget* w : { ours, qts, plain })
        w->close();
}

void ControlsTest::darkFieldBorders()
{
    // Two fields in one window, so that focus can be moved off the field under test.
    QWidget window;
    auto* lay = new QVBoxLayout(&window);
    DarkField* field = DarkField::make("Search");
    auto* other = DarkField::make("Other");
    lay->addWidget(field);
    lay->addWidget(other);
    window.resize(240, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QCOMPARE(field->height(), DarkField::fixedHeight);
    QCOMPARE(field->placeholderText(), QStringLiteral("Search"));
    // The field font is 12 px.
    QCOMPARE(QFontInfo(field->font()).pixelSize(), 12);

    // Focus goes to the other field, so the field under test shows its idle border.
    other->setFocus();
    QTRY_VERIFY(other->hasFocus());
    QVERIFY(!field->isEditing());
    QImage idle = KitPixels::render(field, Theme::bg());
    KitPixels::keep(idle, "field-idle");
    const int mid = field->width() / 2;
    KIT_COMPARE_COLOUR(at(idle, mid, 0), DarkField::idle(), 2);
    KIT_COMPARE_COLOUR(at(idle, mid, field->height() - 1), DarkField::idle(), 2);
    // Sampled 40 px right of the centre at mid-height, a spot that holds field background rather
    // than text or border.
    KIT_COMPARE_COLOUR(at(idle, mid + 40, field->height() / 2), DarkField::background(), 2);
    // The placeholder in the muted colour.
    QVERIFY(KitPixels::count(idle, QRect(0, 0, 60, 30), Theme::textMuted(), 25) > 5);

    field->setFocus();
    QTRY_VERIFY(field->isEditing());
    const QImage editing = KitPixels::render(field, Theme::bg());
    KitPixels::keep(editing, "field-editing");
    // The accent at 0.7 over what lies under the edge (half field, half backdrop).
    const QColor under = mix(DarkField::background(), Theme::bg(), 0.5);
    KIT_COMPARE_COLOUR(at(editing, mid, 0), over(Theme::accent(), 0.7, under), 4);
    // borderColour() reports the editing colour exactly: the accent at alpha 0.7.
    QCOMPARE(field->borderColour(), Theme::withAlpha(Theme::accent(), 0.7));

    // Ending the edit restores the idle border.
    other->setFocus();
    QTRY_VERIFY(!field->isEditing());
    KIT_COMPARE_COLOUR(at(KitPixels::render(field, Theme::bg()), mid, 0), DarkField::idle(), 2);

    // A field that cannot take the focus keeps its idle border.
    field->setEnabled(false);
    field->setFocus();
    QCoreApplication::processEvents();
    QVERIFY(!field->isEditing());
    KIT_COMPARE_COLOUR(at(KitPixels::render(field, Theme::bg()), mid, 0), DarkField::idle(), 2);
}

void ControlsTest::darkFieldTextInset()
{
    // The field has no parent, so the scoped pointer deletes it at the end of the test.
    DarkField* field = DarkField::make("");
    QScopedPointer<DarkField> owner(field);
    field->resize(200, DarkField::fixedHeight);
    field->setText("WWWW");
    const QImage img = KitPixels::render(field, Theme::bg());
    KitPixels::keep(img, "field-text");
    // Typed text in Theme::textPrimary, starting 9 px inside the left edge and
    // centred vertically.
    int left = 1000, top = 1000, bottom = -1;
    // Two pixels are skipped at each edge, so the border cannot count as text ink.
    for (int y = 2; y < img.height() - 2; ++y)
        for (int x = 2; x < img.width() - 2; ++x)
            if (KitPixels::near(at(img, x, y), Theme::textPrimary(), 60)) {
                left = std::min(left, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    // The first ink column must fall 9 to 11 px from the left edge.
    QVERIFY2(left >= 9 && left <= 11, qPrintable(QString::number(left)));
    // The vertical centre of the ink must be within 2.5 px of y = 15.
    QVERIFY2(std::abs((top + bottom) / 2.0 - 15) <= 2.5, qPrintable(QString("%1..%2").arg(top).arg(bottom)));
}

void ControlsTest::sectionHeadingUpperCase_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("english") << "Download assets" << "DOWNLOAD ASSETS";
    QTest::newRow("already capitals") << "SUNO SESSION" << "SUNO SESSION";
    // Upper-casing uses full case mapping, so the sharp s becomes two letters, SS. The Greek row
    // checks that accented letters keep their accent in capitals.
    QTest::newRow("german sharp s") << "Größe" << "GRÖSSE";
    QTest::newRow("greek") << "Ρυθμίσεις" << "ΡΥΘΜΊΣΕΙΣ";
    // With plain text, "&" stays literal and only the letters change case.
    QTest::newRow("ampersand") << "R&b tags" << "R&B TAGS";
}

void ControlsTest::sectionHeadingUpperCase()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QScopedPointer<ElidedLabel> label(Labels::section(text));
    QCOMPARE(label->text(), shown);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->font().weight(), QFont::ExtraBold);
    // 9.5 design points: the label's point size times 96/72.
    QCOMPARE(label->font().pointSizeF() * 96 / 72, 9.5);
    QCOMPARE(label->palette().color(QPalette::WindowText), Theme::textMuted());
    label->resize(label->sizeHint());
    // Resized to its own size hint, the label shows the whole capitalised text, uncut.
    QCOMPARE(label->shownText(), shown);
}

void ControlsTest::labelsArePlainText()
{
    // The markup must not be interpreted. The themed defaults are the secondary text colour and 11
    // px.
    QScopedPointer<QLabel> label(Labels::themed("<b>Track</b> & mix"));
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->palette().color(QPalette::WindowText), Theme::textSecond());
    QCOMPARE(QFontInfo(label->font()).pixelSize(), 11);
    // The markup is shown literally: the label is as wide as the raw text.
    const int raw = QFontMetrics(label->font()).horizontalAdvance("<b>Track</b> & mix");
    // If the tags were rendered as markup, the label would be narrower than the raw text. Allowing
    // 2 px covers rounding.
    QVERIFY(std::abs(label->sizeHint().width() - raw) <= 2);

    // This overload of Labels::themed sets size, weight and colour explicitly.
    QScopedPointer<QLabel> custom(Labels::themed("x", 14, QFont::DemiBold, Theme::ok()));
    QCOMPARE(custom->palette().color(QPalette::WindowText), Theme::ok());
    QCOMPARE(custom->font().weight(), QFont::DemiBold);
    QCOMPARE(QFontInfo(custom->font()).pixelSize(), 14);
}

void ControlsTest::elidedLabel_data()
{
    // The elide mode is stored as an int and cast back to Qt::TextElideMode in the test.
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("expectation"); // full | tail | middle | head
    QTest::newRow("fits") << int(Qt::ElideRight) << 2000 << "full";
    QTest::newRow("tail") << int(Qt::ElideRight) << 80 << "tail";
    QTest::newRow("middle") << int(Qt::ElideMiddle) << 80 << "middle";
    QTest::newRow("head") << int(Qt::ElideLeft) << 80 << "head";
}

void ControlsTest::elidedLabel()
{
    QFETCH(int, mode);
    QFETCH(int, width);
    QFETCH(QString, expectation);
    const QString text = "/home/someone/Music/Suno/Very long album name/track.mp3";
    ElidedLabel label(text, Qt::TextElideMode(mode));
    // Only the width varies per row. The height comes from the size hint.
    label.resize(width, label.sizeHint().height());
    const QString shown = label.shownText();
    // The horizontal ellipsis character, which marks each cut.
    const QChar ellipsis(0x2026);
    if (expectation == "full") {
        QCOMPARE(shown, text);
        QVERIFY(!label.isElided());
    } else {
        QVERIFY(label.isElided());
        QVERIFY(QFontMetrics(label.font()).horizontalAdvance(shown) <= width);
        if (expectation == "tail") {
            QVERIFY(shown.endsWith(ellipsis));
            // Without its final ellipsis, the shown text must be an unbroken prefix of the full
            // text.
            QVERIFY(text.startsWith(shown.chopped(1)));
        } else if (expectation == "head") {
            QVERIFY(shown.startsWith(ellipsis));
            QVERIFY(text.endsWith(shown.mid(1)));
        } else {
            // Middle eliding leaves text on both sides of the ellipsis. The left side must be a
            // prefix of the full text and the right side a suffix.
            const int cut = shown.indexOf(ellipsis);
            QVERIFY(cut > 0 && cut < shown.size() - 1);
            QVERIFY(text.startsWith(shown.left(cut)));
            QVERIFY(text.endsWith(shown.mid(cut + 1)));
        }
    }
    // It never asks its owner for the full width.
    QVERIFY(label.minimumSizeHint().width() < 10);
    QCOMPARE(label.textFormat(), Qt::PlainText);
}

// A message naming a file, in a label too narrow for it: the name gives way
// first, in its middle, and the words around it stay whole; on two lines the
// text breaks between words before anything is cut. Only when the name is
// down to "…" is the rest cut as the label's mode says.
void ControlsTest::elidedLabelCutsItsPartFirst_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("room"); // what the label's width is made from
    // Each expectation is checked in the test: whole text, a middle cut inside the name, a cut of
    // the rest at its tail, or plain eliding by the label's mode.
    QTest::addColumn<QString>("expectation"); // whole | name cut | rest cut | as the mode
    const QString name = "014 - Neon Skyline (Extended Club Mix).wav";
    QTest::newRow("one line, the name cut") << 1 << name << "twelve letters of the name" << "name cut";
    QTest::newRow("one line, no room for the cause") << 1 << name << "half the cause" << "rest cut";
    QTest::newRow("two lines, whole") << 2 << name << "three fifths of the text" << "whole";
    QTest::newRow("two lines, the name cut") << 2 << name << "two fifths of the text" << "name cut";
    QTest::newRow("two lines, no room for the cause") << 2 << name << "half the cause" << "rest cut";
    // When the part to cut first does not occur in the text, the label falls back to its ordinary
    // right eliding.
    QTest::newRow("a part not in the text") << 1 << "Other.wav" << "twelve letters of the name" << "as the mode";
}

void ControlsTest::elidedLabelCutsItsPartFirst()
{
    QFETCH(int, lines);
    QFETCH(QString, part);
    QFETCH(QString, room);
    QFETCH(QString, expectation);
    // The message is the verb, then the file name, then the cause, so the name can be located in
    // what is shown by stripping the verb and the cause.
    const QString verb = "Could not read ", name = "014 - Neon Skyline (Extended Club Mix).wav",
                  cause = ": Input/output error.", text = verb + name + cause;
    const QChar ellipsis(0x2026);
    ElidedLabel label(text, Qt::ElideRight);
    label.setMaximumLines(lines);
    label.setCutFirst(part);
    const QFontMetrics metrics(label.font());
    // Widths per row: exactly verb + six letters + "…" + six letters + cause. Or half the cause's
    // advance, where even verb, "…" and cause cannot fit. Or 3/5 or 2/5 of the full text, spread
    // over two lines.
    const int width = room == "twelve letters of the name"
        ? metrics.horizontalAdvance(verb + name.left(6) + ellipsis + name.right(6) + cause)
        : room == "half the cause"   ? metrics.horizontalAdvance(cause) / 2
        : room == "three fifths of the text" ? metrics.horizontalAdvance(text) * 3 / 5
                                              : metrics.horizontalAdvance(text) * 2 / 5;
    // The height is taken from heightForWidth, so a two-line label really gets room for its second
    // line.
    label.resize(width, label.heightForWidth(width));
    const QStringList shownLines = label.shownText().split('\n');
    // Lines are separated by "\n" in shownText(). There may never be more than the maximum, and
    // each must fit in the width.
    QVERIFY(shownLines.size() <= lines);
    for (const QString& line : shownLines)
        QVERIFY2(metrics.horizontalAdvance(line) <= width, qPrintable(line));
    // The lines are joined with a space to rebuild the text, since each break falls between words.
    const QString shown = shownLines.join(' ');
    if (lines > 1)
        QCOMPARE(label.heightForWidth(width), metrics.height() + int(shownLines.size() - 1) * metrics.lineSpacing());
    if (expectation == "whole") {
        QCOMPARE(shownLines.size(), 2);
        QCOMPARE(shown, text);
        QVERIFY(!label.isElided());
        return;
    }
    QVERIFY(label.isElided());
    if (expectation == "as the mode") {
        QCOMPARE(shown, metrics.elidedText(text, Qt::ElideRight, width));
    } else if (expectation == "name cut") {
        QVERIFY2(shown.startsWith(verb) && shown.endsWith(cause), qPrintable(shown));
        // What lies between the verb and the cause is the name as shown.
        const QString cutName = shown.mid(verb.size(), shown.size() - verb.size() - cause.size());
        const int at = int(cutName.indexOf(ellipsis));
        // The ellipsis must sit strictly inside the cut name, with letters kept on both sides, and
        // those letters must be the name's own start and end.
        QVERIFY2(at > 0 && at < cutName.size() - 1, qPrintable(cutName));
        QVERIFY2(name.startsWith(cutName.left(at)) && name.endsWith(cutName.mid(at + 1)), qPrintable(cutName));
        // As little as the room asks: the name keeps at least the letters it was made for.
        if (lines == 1)
            QVERIFY2(cutName.size() >= 13, qPrintable(cutName));
    } else {
        // The name down to "…" alone, then the rest cut at its tail.
        QVERIFY2(shown.endsWith(ellipsis), qPrintable(shown));
        // Once the name is down to "…", what is shown, minus its final ellipsis, must be a prefix
        // of verb + "…" + cause.
        QVERIFY2((verb + ellipsis + cause).startsWith(shown.chopped(1)), qPrintable(shown));
    }
}

void ControlsTest::themedCheckBox()
{
    ThemedCheckBox box("Write tags & art");
    // An empty shortcut shows that "&" in the label is not taken as a mnemonic.
    QVERIFY(box.shortcut().isEmpty());
    box.resize(box.sizeHint());
    QCOMPARE(QFontInfo(box.font()).pixelSize(), 12); // 11.5 pt rounds to 12 px here
    QCOMPARE(box.font().pointSizeF() * 96 / 72, 11.5);
    // The weight is Medium, and the colour is the secondary text colour.
    QCOMPARE(box.font().weight(), QFont::Medium);
    QCOMPARE(box.palette().color(QPalette::WindowText), Theme::textSecond());
    const QImage off = KitPixels::render(&box, Theme::bg());
    box.setChecked(true);
    const QImage on = KitPixels::render(&box, Theme::bg());
    KitPixels::keep(on, "checkbox-on");
    KitPixels::keep(off, "checkbox-off");
    // The box occupies the first boxSize columns over the full height.
    const QRect boxArea(0, 0, ThemedCheckBox::boxSize, box.height());
    // Unchecked, the box has no accent pixels within tolerance 8. Checked, it has more than 40.
    QCOMPARE(KitPixels::count(off, boxArea, Theme::accent(), 8), 0);
    QVERIFY(KitPixels::count(on, boxArea, Theme::accent(), 8) > 40);
    // The label in the secondary text colour, to the right of the box.
    const QRect textArea(ThemedCheckBox::boxSize + 2, 0, box.width() - ThemedCheckBox::boxSize - 2, box.height());
    QVERIFY(KitPixels::count(on, textArea, Theme::textSecond(), 25) > 10);
    // Clicking the label toggles it, like the desktop's own check boxes.
    QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(box.width() - 5, box.height() / 2));
    QVERIFY(!box.isChecked());

    // Styling a check box made elsewhere.
    QCheckBox plain("Other");
    // themedCheckbox restyles an existing QCheckBox: the secondary text colour, with the accent as
    // its highlight.
    Labels::themedCheckbox(&plain);
    QCOMPARE(plain.palette().color(QPalette::WindowText), Theme::textSecond());
    QCOMPARE(plain.palette().color(QPalette::Highlight), Theme::accent());
}

void ControlsTest::hairline()
{
    Hairline line;
    // The line wants 1 px of height and no width, and grows horizontally.
    QCOMPARE(line.sizeHint(), QSize(0, 1));
    QCOMPARE(line.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    line.resize(50, 1);
    const QImage img = KitPixels::render(&line, Qt::white);
    // Drawn over white with tolerance 0, all 50 pixels must be exactly cardBorder, so the line is
    // opaque.
    QCOMPARE(KitPixels::count(img, img.rect(), Theme::cardBorder(), 0), 50);
    Hairline vertical(Qt::Vertical);
    QCOMPARE(vertical.sizeHint(), QSize(1, 0));
    // Clicks pass through the line to the widgets beneath.
    QVERIFY(line.testAttribute(Qt::WA_TransparentForMouseEvents));
}

void ControlsTest::popUpTextStandsAtTheLeadingEdge_data()
{
    QTest::addColumn<Qt::LayoutDirection>("direction");
    QTest::addColumn<QString>("item");
    QTest::newRow("left to right") << Qt::LeftToRight << QStringLiteral("Spotify");
    QTest::newRow("right to left, Latin") << Qt::RightToLeft << QStringLiteral("Spotify");
    // An Arabic item in a right-to-left layout, next to a Latin one, so both text directions are
    // placed at the leading edge.
    QTest::newRow("right to left, Arabic") << Qt::RightToLeft << QString::fromUtf8("عربي");
}

// The chosen item's text starts 10 in from the leading edge, far from the
// chevron at the trailing end, in either direction: read from the pixels.
void ControlsTest::popUpTextStandsAtTheLeadingEdge()
{
    QFETCH(Qt::LayoutDirection, direction);
    QFETCH(QString, item);
    PopUpButton box;
    box.setLayoutDirection(direction);
    box.addItem(item);
    box.setCurrentIndex(0);
    // Placement is read from the ink of a 220 px wide button, not from layout geometry.
    box.resize(220, PopUpButton::fixedHeight);
    const QImage shot = KitPixels::render(&box, Theme::bg());
    // The text's ink: pixels close to the text colour (the chevron is drawn
    // in a dimmer one).
    int left = shot.width(), right = -1;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (KitPixels::near(KitPixels::at(shot, x, y), Theme::textPrimary(), 40)) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    QVERIFY2(right >= left, "no text drawn");
    // The data tag, with spaces turned into hyphens, names the kept image.
    KitPixels::keep(shot, QStringLiteral("popup-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    if (direction == Qt::LeftToRight) {
        // Left to right: the ink starts 9 to 14 px from the left edge and ends before the middle,
        // away from the chevron.
        QVERIFY2(left >= 9 && left <= 14, qPrintable(QStringLiteral("text starts at x = %1").arg(left)));
        QVERIFY2(right < shot.width() / 2, qPrintable(QStringLiteral("text ends at x = %1").arg(right)));
    } else {
        // Right to left mirrors the check: the ink ends 9 to 14 px from the right edge and starts
        // past the middle.
        const int fromRight = shot.width() - 1 - right;
        QVERIFY2(fromRight >= 9 && fromRight <= 14,
                 qPrintable(QStringLiteral("text ends %1 from the right edge").arg(fromRight)));
        QVERIFY2(left > shot.width() / 2, qPrintable(QStringLiteral("text starts at x = %1").arg(left)));
    }
}

VELORAN_TEST_MAIN(ControlsTest)
void ControlsTest::popUpWheelNeedsFocus_data()
{
    QTest::addColumn<bool>("plainComboBox");
    QTest::newRow("pop-up button") << false;
    // The second row applies the same wheel rule to a plain QComboBox through wheelOnlyWithFocus.
    QTest::newRow("combo box given the rule") << true;
}

// Over a pop-up without focus the wheel scrolls the pane around it and leaves
// the choice alone; with focus it steps the choice and the pane stays put.
void ControlsTest::popUpWheelNeedsFocus()
{
    QFETCH(bool, plainComboBox);
    // 60 px above the box and 900 below make the content taller than the 160 px pane, so the pane
    // can scroll down from 0.
    QScrollArea pane;
    pane.resize(240, 160);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->addSpacing(60);
    QComboBox* box = nullptr;
    if (plainComboBox) {
        box = new QComboBox;
        PopUpButton::wheelOnlyWithFocus(box);
    } else {
        box = new PopUpButton;
    }
    for (const char* item : { "Spotify", "Apple Music", "YouTube", "Tidal", "Amazon Music", "Deezer" })
        box->addItem(QString::fromLatin1(item));
    // Index 2 leaves room to step in either direction, so any change is visible.
    box->setCurrentIndex(2);
    column->addWidget(box);
    column->addSpacing(900);
    pane.setWidget(content);
    pane.show();
    pane.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&pane));

    QScrollBar* bar = pane.verticalScrollBar();
    QCOMPARE(bar->value(), 0);
    auto turn = [box](int notches) {
        const QPointF inside(box->width() / 2.0, box->height() / 2.0);
        // An angle delta of -120 per notch turns the wheel down, which would move the choice
        // forward or scroll the pane down.
        QWheelEvent wheel(inside, box->mapToGlobal(inside), QPoint(), QPoint(0, -120 * notches), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // As from the window system: only such wheel events travel on to the
        // parents, and sendEvent() would clear the mark.
        QSpontaneKeyEvent::setSpontaneous(&wheel);
        qApp->notify(box, &wheel);
    };

    box->clearFocus(); // the window's first showing hands it the focus
    QVERIFY(!box->hasFocus());
    // Without focus, three notches must leave the choice at 2 and scroll the pane instead.
    turn(3);
    QCOMPARE(box->currentIndex(), 2);
    QVERIFY(bar->value() > 0);
    QVERIFY(!box->hasFocus()); // turning the wheel does not hand it the focus

    // The pane is reset to the top, so that a scroll by the focused box would show.
    bar->setValue(0);
    box->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(box->hasFocus());
    turn(1);
    // One notch down moves the choice from 2 to 3, and the pane stays at 0.
    QCOMPARE(box->currentIndex(), 3);
    QCOMPARE(bar->value(), 0);
}

void ControlsTest::filePanels_data()
{
    QTest::addColumn<QString>("kind"); // folder, file, files
    QTest::addColumn<QString>("startIn"); // relative to the temporary folder
    QTest::addColumn<QString>("opensIn");
    QTest::addColumn<QStringList>("pick"); // nothing: cancel
    QTest::addColumn<QStringList>("expected");
    // startIn and opensIn are relative to the temporary folder. An empty pick stands for a
    // cancelled panel and expects no answer.
    QTest::newRow("folder") << "folder" << "a" << "a" << QStringList { "a/b" } << QStringList { "a/b" };
    QTest::newRow("folder not made yet opens at its nearest parent")
        << "folder" << "a/missing/deeper" << "a" << QStringList { "a/b" } << QStringList { "a/b" };
    QTest::newRow("folder cancelled") << "folder" << "a" << "a" << QStringList {} << QStringList {};
    QTest::newRow("file") << "file" << "a/b" << "a/b" << QStringList { "a/b/one.wav" } << QStringList { "a/b/one.wav" };
    QTest::newRow("files") << "files" << "a/b" << "a/b" << QStringList { "a/b/one.wav", "a/b/two.wav" }
                           << QStringList { "a/b/one.wav", "a/b/two.wav" };
    QTest::newRow("files cancelled") << "files" << "a/b" << "a/b" << QStringList {} << QStringList {};
}

// The panels open at the nearest existing folder of where they are asked to,
// are the application's own, carry their name and label, and answer clean
// absolute paths (nothing when cancelled).
void ControlsTest::filePanels()
{
    QFETCH(QString, kind);
    QFETCH(QString, startIn);
    QFETCH(QString, opensIn);
    QFETCH(QStringList, pick);
    QFETCH(QStringList, expected);
    QTemporaryDir root;
    // The folder holds a/b with two empty files, one.wav and two.wav.
    QVERIFY(QDir(root.path()).mkpath("a/b"));
    for (const char* name : { "a/b/one.wav", "a/b/two.wav" }) {
        QFile f(root.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // Canonical paths resolve symlinks in the temporary folder's path, so the paths the panel
    // reports can be compared as strings.
    const QString base = QDir(root.path()).canonicalPath();

    FilePanel::Options options;
    options.title = QStringLiteral("Pick");
    options.name = QStringLiteral("testPanel");
    // The "/./" in the start path means the panel must clean the path before it opens there.
    options.startIn = base + "/./" + startIn;
    options.acceptLabel = QStringLiteral("Use It");
    QString shownIn, label;
    bool ownPanel = false;
    // Registered before the panel opens, and matched by the panel's name. The callback records the
    // folder shown, the accept label, and whether the dialog is Qt's own rather than native. When
    // the pick is empty, FileDialogs::answer is not called.
    Modals::answerNext<QFileDialog>(
        [&](QFileDialog* dialog) {
            shownIn = dialog->directory().canonicalPath();
            label = dialog->labelText(QFileDialog::Accept);
            ownPanel = dialog->testOption(QFileDialog::DontUseNativeDialog);
            QStringList paths;
            for (const QString& p : pick)
                paths << base + "/" + p;
            if (!paths.isEmpty())
                FileDialogs::answer(dialog, paths);
        },
        options.name);

    QStringList answered;
    // folder() and file() give back a value that tests false when nothing was picked. files()
    // gives back a list, empty when nothing was picked.
    if (kind == "folder") {
        if (const auto folder = FilePanel::folder(nullptr, options))
            answered << *folder;
    } else if (kind == "file") {
        if (const auto file = FilePanel::file(nullptr, options))
            answered << *file;
    } else {
        answered = FilePanel::files(nullptr, options);
    }
    // The panel must have opened in the nearest existing folder: for "a/missing/deeper" that is
    // "a".
    QCOMPARE(shownIn, base + "/" + opensIn);
    QCOMPARE(label, QStringLiteral("Use It"));
    QVERIFY(ownPanel);
    QStringList wanted;
    for (const QString& p : expected)
        wanted << base + "/" + p;
    // Answers are absolute paths under the canonical base, in the order picked.
    QCOMPARE(answered, wanted);
}

void ControlsTest::alertRunIsApplicationModal()
{
    QString text;
    QStringList buttons;
    Qt::WindowModality modality = Qt::NonModal;
    // The box is inspected while it is open: its text, modality and button texts. The "Stay"
    // button is then clicked, found by the position of its text in the recorded list.
    Modals::answerNext<QMessageBox>([&](QMessageBox* box) {
        text = box->text();
        modality = box->windowModality();
        for (QAbstractButton* b : box->buttons())
            buttons << b->text();
        // The first button listed in the alert, "Go", is the default.
        QCOMPARE(box->defaultButton()->text(), QStringLiteral("Go"));
        box->buttons().at(buttons.indexOf("Stay"))->click();
    });
    // run() blocks until the box is answered and gives back the index of the chosen button. "Stay"
    // is second, so the answer is 1.
    const int choice = Alerts::run({ "Leave?", "Nothing is lost.", { "Go", "Stay" }, Alert::Style::warning });
    QCOMPARE(choice, 1);
    QCOMPARE(text, QStringLiteral("Leave?"));
    QCOMPARE(modality, Qt::ApplicationModal);
    QVERIFY(buttons.contains("Go"));
}

void ControlsTest::alertSheet_data()
{
    QTest::addColumn<bool>("overAWindow");
    // A press of -1 rejects the box without a choice. The last row has no parent window, so the
    // sheet is application modal.
    QTest::addColumn<int>("press"); // -1: closed without a choice
    QTest::newRow("sheet, first button") << true << 0;
    QTest::newRow("sheet, second button") << true << 1;
    QTest::newRow("sheet, closed") << true << -1;
    QTest::newRow("no window, second button") << false << 1;
}

// A sheet returns at once, is modal to its window only, and answers once.
void ControlsTest::alertSheet()
{
    QFETCH(bool, overAWindow);
    QFETCH(int, press);
    QWidget window;
    window.resize(300, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The sheet is given a child widget. The box must nonetheless be parented to the child's
    // top-level window.
    QWidget* inside = new QWidget(&window);

    QList<int> answers;
    Alerts::sheet({ "Replace the file?", {}, { "Replace", "Keep" }, Alert::Style::info },
                  overAWindow ? inside : nullptr, [&](int choice) { answers << choice; });
    // sheet() gives back control before any answer, and the callback runs only later.
    QVERIFY(answers.isEmpty()); // not answered before the user does
    QMessageBox* box = nullptr;
    // The box shows asynchronously, so the test waits until it is the active modal widget.
    QTRY_VERIFY((box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())));
    QCOMPARE(box->windowModality(), overAWindow ? Qt::WindowModal : Qt::ApplicationModal);
    QCOMPARE(box->parentWidget(), overAWindow ? &window : nullptr);
    QCOMPARE(box->defaultButton()->text(), QStringLiteral("Replace"));
    if (press < 0) {
        // Rejecting closes the box without a choice, which answers -1.
        box->reject();
    } else {
        for (QAbstractButton* b : box->buttons())
            if (b->text() == (press == 0 ? "Replace" : "Keep"))
                b->click();
    }
    // The callback receives exactly the pressed index, or -1.
    QTRY_COMPARE(answers, QList<int>({ press }));
    QTRY_VERIFY(!QApplication::activeModalWidget());
    // Pending events are flushed after the box is gone, so that a late second answer would show up
    // in the count.
    QCoreApplication::processEvents();
    QCOMPARE(answers.size(), 1);
}

// A sheet whose window goes first answers "no choice", once.
void ControlsTest::alertSheetGoesWithItsWindow()
{
    auto* window = new QWidget;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QList<int> answers;
    Alerts::sheet({ "Stop?", {}, { "Stop", "Go On" }, Alert::Style::warning }, window, [&](int c) { answers << c; });
    QTRY_VERIFY(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
    // Deleting the window while its sheet is open must answer -1 at once, before any further event
    // processing.
    delete window;
    QCOMPARE(answers, QList<int>({ -1 }));

    // With a hook the answer comes at once.
    Alerts::setHook([](const Alert& alert) { return int(alert.buttons.size()) - 1; });
    Alerts::sheet({ "Stop?", {}, { "Stop", "Go On" }, Alert::Style::warning }, nullptr, [&](int c) { answers << c; });
    // The empty hook removes the override, so later alerts show real boxes.
    Alerts::setHook({});
    QCOMPARE(answers, QList<int>({ -1, 1 }));
}

#include "tst_controls.moc"

void ControlsTest::returnPressesTheFocusedButton_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("key");
    // Seven button kinds times two keys give fourteen rows.
    for (const char* kind : { "accent", "text", "chip", "symbol", "toggle chip", "check box", "push button" }) {
        QTest::newRow(qPrintable(QStringLiteral("%1, Return").arg(kind))) << kind << int(Qt::Key_Return);
        QTest::newRow(qPrintable(QStringLiteral("%1, keypad Enter").arg(kind))) << kind << int(Qt::Key_Enter);
    }
}

// Return and Enter press the focused button once, as Space does; a held key
// (auto-repeat) presses nothing more, and a disabled button stays unpressed.
void ControlsTest::returnPressesTheFocusedButton()
{
    QFETCH(QString, kind);
    QFETCH(int, key);
    // The key handling is installed before the window is built.
    ButtonKeys::install();
    QWidget window;
    auto* rows = new QVBoxLayout(&window);
    QAbstractButton* button = nullptr;
    if (kind == QLatin1String("accent"))
        button = new AccentButton(QStringLiteral("Start"));
    else if (kind == QLatin1String("text"))
        button = new TextButton(QStringLiteral("Choose…"));
    else if (kind == QLatin1String("chip"))
        button = new ChipButton(QStringLiteral("Partner"), Theme::accent());
    else if (kind == QLatin1String("symbol"))
        button = new SymbolButton(Symbols::Name::backwardFill, 10, Theme::textPrimary(), QSize(30, 30));
    else if (kind == QLatin1String("toggle chip"))
        button = new ToggleChip(QStringLiteral("Fades"));
    else if (kind == QLatin1String("check box"))
        button = new ThemedCheckBox(QStringLiteral("Open the folder"));
    else
        button = new QPushButton(QStringLiteral("Plain"));
    button->setFocusPolicy(Qt::TabFocus);
    // A line edit comes first, so the button gets focus only because it is given focus explicitly.
    rows->addWidget(new QLineEdit);
    rows->addWidget(button);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    button->setFocus(Qt::TabFocusReason);
    QVERIFY(button->hasFocus());
    QSignalSpy clicked(button, &QAbstractButton::clicked);
    // Keypad Enter arrives with the keypad modifier. Return comes with none.
    const Qt::KeyboardModifiers mods = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;

    QTest::keyClick(button, Qt::Key(key), mods);
    // The generous 30 s timeouts allow for a click that completes only after a delayed release.
    QTRY_COMPARE_WITH_TIMEOUT(clicked.count(), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!button->isDown(), 30000);
    // A held key's repeats press nothing (a press shows at once: the button goes down).
    QKeyEvent repeat(QEvent::KeyPress, key, mods, QString(), true);
    QApplication::sendEvent(button, &repeat);
    // The repeat must not put the button down, and so cannot lead to a second click.
    QVERIFY(!button->isDown());
    // Space still presses the button, bringing the click count to 2.
    QTest::keyClick(button, Qt::Key_Space);
    QTRY_COMPARE_WITH_TIMEOUT(clicked.count(), 2, 30000);

    button->setEnabled(false);
    // A disabled button ignores the key, and after pending events the count is still 2.
    QTest::keyClick(button, Qt::Key(key), mods);
    QVERIFY(!button->isDown());
    QCoreApplication::processEvents();
    QCOMPARE(clicked.count(), 2);
}

void ControlsTest::dialogsKeepTheirOwnReturn_data()
{
    QTest::addColumn<bool>("onButton");
    QTest::newRow("on a button: that button, once") << true;
    QTest::newRow("in a field: the default button") << false;
}

// In a dialog Return follows the dialog's rules: the focused button is
// pressed once (not twice), and from a text field the default button.
void ControlsTest::dialogsKeepTheirOwnReturn()
{
    QFETCH(bool, onButton);
    // The same key handling as returnPressesTheFocusedButton is installed. The dialog's own Return
    // rules must still win.
    ButtonKeys::install();
    QDialog dialog;
    auto* rows = new QVBoxLayout(&dialog);
    auto* field = new QLineEdit;
    auto* other = new QPushButton(QStringLiteral("Other"));
    auto* ok = new QPushButton(QStringLiteral("OK"));
    // OK is the default button, so Return from the text field must press it.
    ok->setDefault(true);
    rows->addWidget(field);
    rows->addWidget(other);
    rows->addWidget(ok);
    QSignalSpy otherClicked(other, &QAbstractButton::clicked);
    QSignalSpy okClicked(ok, &QAbstractButton::clicked);
    dialog.show();
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QWidget* focus = onButton ? static_cast<QWidget*>(other) : field;
    focus->setFocus(Qt::TabFocusReason);
    // Return goes to a focused "Other" button or to the field. The expected click is Other's or
    // OK's respectively.
    QTest::keyClick(focus, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(onButton ? otherClicked.count() : okClicked.count(), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!other->isDown() && !ok->isDown(), 30000);
    // Exactly one click in total over both buttons: the focused button is not pressed twice, and
    // the default button does not also fire.
    QCOMPARE(otherClicked.count() + okClicked.count(), 1);
}
