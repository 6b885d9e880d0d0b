// Themed labels in both directions: they start at the layout direction's
// start whatever their text, and paragraphs keep their text plain and their
// lines apart.
#include "support/TestMain.h"

#include "KitPixels.h"
#include "platform/L10n.h"
#include "ui/Labels.h"
#include "ui/Theme.h"

#include <QLabel>
#include <QTextLayout>

#include <cmath>

namespace {

// The leftmost and rightmost columns where `img` differs from `bg`.
std::pair<int, int> inkColumns(const QImage& img, const QColor& bg)
{
    int left = img.width(), right = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (std::abs(c.red() - bg.red()) + std::abs(c.green() - bg.green()) + std::abs(c.blue() - bg.blue()) > 60) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    return { left, right };
}

} // namespace

class LabelsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { QGuiApplication::setLayoutDirection(Qt::LeftToRight); }

    void startsAtTheLayoutStart_data()
    {
        QTest::addColumn<bool>("rtl");
        QTest::addColumn<QString>("text");
        QTest::newRow("english, left to right") << false << "SAVE LOCATION";
        QTest::newRow("english in a right-to-left window") << true << "SAVE LOCATION";
        QTest::newRow("path in a right-to-left window") << true << L10n::ltr("/tmp/a/Veloran");
        QTest::newRow("arabic in a right-to-left window") << true << QString::fromUtf8("مكان الحفظ");
    }
    void startsAtTheLayoutStart()
    {
        QFETCH(bool, rtl);
        QFETCH(QString, text);
        QGuiApplication::setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        QWidget host;
        QLabel* label = Labels::themed(text, 11, QFont::Normal, Theme::textPrimary(), &host);
        label->setGeometry(0, 0, 400, 24);
        const QImage img = KitPixels::render(label, Theme::bg());
        KitPixels::keep(img, QStringLiteral("label-") + QTest::currentDataTag());
        const auto [left, right] = inkColumns(img, Theme::bg());
        QVERIFY2(right > left, "nothing drawn");
        if (rtl) {
            QVERIFY2(right >= 400 - 4, qPrintable(QStringLiteral("text ends at %1 of 400").arg(right)));
            QVERIFY(left > 100);
        } else {
            QVERIFY2(left <= 3, qPrintable(QStringLiteral("text starts at %1").arg(left)));
            QVERIFY(right < 300);
        }
    }

    // A paragraph is plain text (markup characters show as they are), wraps,
    // stands its lines further apart than a plain label, adds nothing above
    // its first line or below its last, and draws every line it measured.
    void paragraph()
    {
        const QString text = QStringLiteral("<b>not bold</b> & a long enough text to wrap over several lines of the "
                                            "label at this width, and then some more words");
        QLabel* plain = Labels::themed(text, 12);
        plain->setWordWrap(true);
        ParagraphLabel* spaced = Labels::paragraph(text, 12, Theme::textPrimary(), 1.5);
        ParagraphLabel* single = Labels::paragraph(QStringLiteral("short"), 12, Theme::textPrimary(), 1.5);
        QVERIFY(spaced->wordWrap());
        QCOMPARE(spaced->text(), text);
        QCOMPARE(spaced->textFormat(), Qt::PlainText);
        const int width = 200;
        const int plainHeight = plain->heightForWidth(width);
        const int spacedHeight = spaced->heightForWidth(width);
        QVERIFY2(spacedHeight > plainHeight * 1.25,
                 qPrintable(QStringLiteral("%1 vs %2").arg(spacedHeight).arg(plainHeight)));
        // One line: no extra room at all.
        QCOMPARE(single->heightForWidth(width), int(std::ceil(QFontMetricsF(single->font()).height() - 0.01)));

        spaced->resize(width, spacedHeight);
        const QImage img = KitPixels::render(spaced, Theme::bg());
        KitPixels::keep(img, QStringLiteral("paragraph"));
        // Ink reaches into the last line's band.
        int lowest = -1;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixelColor(x, y).lightness() > 120)
                    lowest = y;
        QVERIFY2(lowest > spacedHeight - QFontMetrics(spaced->font()).height(),
                 qPrintable(QStringLiteral("lowest ink at %1 of %2").arg(lowest).arg(spacedHeight)));
        delete plain;
        delete spaced;
        delete single;
    }
};

VELORAN_TEST_MAIN(LabelsTest)
#include "tst_labels.moc"
