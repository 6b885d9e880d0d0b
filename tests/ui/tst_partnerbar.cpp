// The partner bar and its chips, and the drag bar: the partner list, chips
// hidden from the end of the row as the bar narrows (never out of order), links
// opened only when they are real web addresses, the disclosure's fixed width.
#include "support/TestMain.h"

#include "ui/AppInfo.h"
#include "ui/ChipButton.h"
#include "ui/DragBar.h"
#include "ui/PartnerBar.h"
#include "ui/Theme.h"
#include "platform/L10n.h"
#include "platform/Settings.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QLabel>
#include <QTextLayout>
#include <QToolTip>
#include <QWindow>

#include <algorithm>
#include <cmath>

// Records what would have been opened in the browser.
class LinkRecorder : public QObject {
    Q_OBJECT
public:
    // URLs handed to record, in order; init clears the list before every test function.
    QList<QUrl> opened;
public Q_SLOTS:
    // Must be a slot, because QDesktopServices calls it by the name "record".
    void record(const QUrl& url) { opened << url; }
};

class TestPartnerBar : public QObject {
    Q_OBJECT
private:
    // A member, so it outlives every test that can trigger the URL handlers registered in
    // initTestCase.
    LinkRecorder recorder;

private Q_SLOTS:
    void initTestCase()
    {
        // With these handlers set, opening an http or https URL calls recorder.record instead of
        // reaching a browser. Other schemes are not routed here.
        QDesktopServices::setUrlHandler("https", &recorder, "record");
        QDesktopServices::setUrlHandler("http", &recorder, "record");
    }
    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("http");
    }
    void init() { recorder.opened.clear(); }

    void partnerList()
    {
        // The seven entries are checked in order, by title, tint, affiliate flag and link. Only
        // the last entry is not an affiliate, and every link must parse strictly as https with a
        // host.
        const auto& list = PartnerBar::partners();
        QCOMPARE(list.size(), 7);
        const QStringList titles { QString::fromUtf8("DistroKid — 7% off"), QString::fromUtf8("Ditto — 30 days free"),
            QString::fromUtf8("TikTok — ad credits"), QString::fromUtf8("Suno — free credits"),
            QString::fromUtf8("ElevenLabs — trial"), "Studio headphones", QString::fromUtf8("☕ Buy me a coffee") };
        const QList<QColor> tints { { 96, 165, 250 }, { 52, 211, 153 }, { 244, 114, 182 }, { 167, 139, 250 },
            { 34, 211, 238 }, { 255, 164, 28 }, { 251, 191, 36 } };
        for (int i = 0; i < 7; ++i) {
            QCOMPARE(list[i].title, titles[i]);
            QCOMPARE(list[i].tint, tints[i]);
            QCOMPARE(list[i].isAffiliate, i != 6);
            const QUrl url(list[i].url, QUrl::StrictMode);
            QVERIFY2(url.isValid() && url.scheme() == "https" && !url.host().isEmpty(), qPrintable(list[i].url));
        }
        PartnerBar bar;
        // The bar builds one chip per partner, in list order, with the title as text and the link
        // as tool tip.
        QCOMPARE(bar.chips().size(), 7);
        for (int i = 0; i < 7; ++i) {
            QCOMPARE(bar.chips()[i]->toolTip(), list[i].url);
            QCOMPARE(bar.chips()[i]->text(), list[i].title);
        }
        QCOMPARE(bar.versionLabel()->text(), AppInfo::version());
        QCOMPARE(bar.versionLabel()->accessibleName(), "Veloran version " + AppInfo::version());
    }

    void chipSize()
    {
        ChipButton chip("Some chip", QColor(96, 165, 250));
        const QFontMetricsF fm(chip.font());
        QCOMPARE(chip.sizeHint().height(), 24);
        // Width is the text's advance rounded up, plus 24; for example, an advance of 60.3 gives
        // 61 + 24 = 85.
        QCOMPARE(chip.sizeHint().width(), int(std::ceil(fm.horizontalAdvance("Some chip"))) + 24);
        QCOMPARE(chip.cursor().shape(), Qt::PointingHandCursor);
    }

    void fitting_data()
    {
        QTest::addColumn<int>("width");
        for (int w : { 200, 420, 640, 800, 1000, 1200, 1600, 2400 })
            QTest::newRow(qPrintable(QString::number(w))) << w;
    }
    void fitting()
    {
        QFETCH(int, width);
        QWidget window;
        window.resize(2600, 44);
        auto* bar = new PartnerBar(&window);
        // Start wide and narrow down, then widen again: the chips must follow both ways.
        bar->setGeometry(0, 0, 2600, 44);
        window.show();
        bar->resize(width, 44);
        QCoreApplication::processEvents();

        // What must fit, worked out from the widths alone.
        const QLabel* note = bar->noteLabel();
        // Chips start after a 14 margin, the version label and a gap of 10; for example, a 50-wide
        // label gives 74.
        const int rowLeft = 14 + bar->versionLabel()->sizeHint().width() + 10;
        // Space from the first chip's left edge to 14 px before the disclosure.
        const int room = note->geometry().left() - 14 - rowLeft;
        int used = 0, expected = 0;
        // The first chip always counts, even if too wide. Each later chip adds its width plus an 8
        // gap, and counting stops at the first that does not fit, so hidden chips are always a run
        // at the end. Example: room 300 with chips 100, 120 and 90 gives 100, then 228, then 326 >
        // 300, so 2 are shown.
        for (int i = 0; i < bar->chips().size(); ++i) {
            const int w = bar->chips()[i]->sizeHint().width();
            const int candidate = i == 0 ? w : used + w + 8;
            if (i > 0 && candidate > room)
                break;
            used = candidate;
            ++expected;
        }
        QVERIFY(expected >= 1);
        for (int i = 0; i < bar->chips().size(); ++i)
            QCOMPARE(bar->chips()[i]->isVisible(), i < expected);
        // At 2400 all seven must fit.
        if (width == 2400)
            QCOMPARE(expected, 7);
        // Visible chips sit in order, 8 apart, clear of the disclosure (except a lone first chip).
        int x = rowLeft;
        for (int i = 0; i < expected; ++i) {
            const QRect g = bar->chips()[i]->geometry();
            QCOMPARE(g.left(), x);
            QCOMPARE(g.height(), 24);
            QCOMPARE(g.center().y(), bar->rect().center().y());
            // The next chip's left edge is this chip's right edge plus 1 plus the 8 gap.
            x = g.right() + 1 + 8;
            // A lone first chip is exempt and may run into the disclosure.
            if (expected > 1)
                QVERIFY(g.right() < note->geometry().left() - 14 + 1);
        }

        bar->grab().save(QString("/tmp/veloran-partnerbar-%1.png").arg(width));
        bar->resize(2600, 44);
        QCoreApplication::processEvents();
        for (ChipButton* chip : bar->chips())
            QVERIFY(chip->isVisible());
    }

    void disclosure_data()
    {
        QTest::addColumn<QString>("code");
        // One row per language that L10n lists, tagged with its code.
        for (const L10n::Language& language : L10n::languages())
            QTest::newRow(qPrintable(language.code)) << language.code;
    }
    // In every language the disclosure keeps its width, takes at most two
    // lines and shows them whole (CJK and Devanagari lines stand taller than
    // Latin ones), 5 clear of the bar's top and bottom.
    void disclosure()
    {
        QFETCH(QString, code);
        L10n::setCode(code);
        PartnerBar bar;
        bar.resize(1200, 44);
        bar.show();
        QCoreApplication::processEvents();
        const QLabel* note = bar.noteLabel();
        QCOMPARE(note->text(), L10n::t(L10n::Key::partnerDisclosure));
        // Fixed width 272, with its right edge at 1200 - 14 - 1 = 1185, and kept between 5 and 39
        // on a 44-high bar.
        QCOMPARE(note->width(), 272);
        QCOMPARE(note->geometry().right(), 1200 - 14 - 1);
        QVERIFY(note->wordWrap());
        QVERIFY(note->alignment() & Qt::AlignRight);
        QVERIFY(note->geometry().top() >= 5 && note->geometry().bottom() <= 44 - 5);

        // Lays out the text again at 272 to count its lines and add up their heights, independent
        // of the label's own layout.
        QTextLayout layout(note->text(), note->font());
        layout.beginLayout();
        int lines = 0;
        qreal height = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(272);
            ++lines;
            height += line.height();
        }
        layout.endLayout();
        QVERIFY2(lines <= 2, qPrintable(QString::number(lines) + " lines"));
        // The 0.01 absorbs float error: a sum of 33.004 rounds up to 34, but 32.994 rounds up to
        // 33.
        QVERIFY2(note->height() >= std::ceil(height - 0.01),
                 qPrintable(QStringLiteral("%1 px for %2 px of text").arg(note->height()).arg(height)));
        // Runs only when every check above has passed, since a failing QCOMPARE returns from the
        // function early.
        Settings::remove("appLanguage");
    }

    // Tool tips are drawn in the theme: light text on the card colour.
    void toolTipsAreThemed()
    {
        Theme::applyToolTipLook();
        PartnerBar bar;
        bar.resize(1200, 44);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        QWidget* chip = bar.chips().first();
        QToolTip::showText(chip->mapToGlobal(QPoint(4, 4)), PartnerBar::partners().first().url, chip);
        QWidget* tip = nullptr;
        // Searches the top-level widgets for a visible QTipLabel and retries until the tip
        // appears.
        QTRY_VERIFY((tip = [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->inherits("QTipLabel") && w->isVisible())
                    return w;
            return static_cast<QWidget*>(nullptr);
        }()));
        const QImage img = tip->grab().toImage();
        QVERIFY(!img.isNull());
        // Most of the tip is the card colour; some of it is the light text.
        int card = 0, light = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                // A pixel counts as card colour when each channel is within 3 of Theme::card().
                // Otherwise it counts as light when its lightness is over 200. More than half must
                // be card colour, and more than 10 pixels light.
                if (std::abs(c.red() - Theme::card().red()) <= 3 && std::abs(c.green() - Theme::card().green()) <= 3
                    && std::abs(c.blue() - Theme::card().blue()) <= 3)
                    ++card;
                else if (c.lightness() > 200)
                    ++light;
            }
        const int all = img.width() * img.height();
        QVERIFY2(card > all / 2, qPrintable(QStringLiteral("%1 of %2 pixels are the card colour").arg(card).arg(all)));
        QVERIFY(light > 10);
        QCOMPARE(QToolTip::palette().color(QPalette::ToolTipText), Theme::textPrimary());
        QToolTip::hideText();
    }

    void clickingAChipOpensItsLink()
    {
        QWidget window;
        // At 2400 wide all seven chips are shown. The bar sits at the window's origin, so chip
        // geometry is already in window coordinates for the click.
        window.resize(2400, 44);
        auto* bar = new PartnerBar(&window);
        bar->setGeometry(window.rect());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        ChipButton* chip = bar->chips()[3];
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, chip->geometry().center());
        QCOMPARE(recorder.opened, QList<QUrl> { QUrl(PartnerBar::partners()[3].url) });
        // An index with no chip opens nothing; the list still holds only the one URL.
        bar->open(99); // no such chip
        QCOMPARE(recorder.opened.size(), 1);
    }

    // Only the first row, an https address with a host and no broken characters, opens. Empty
    // text, plain words, a bare scheme, non-web schemes and a space inside the host are all
    // refused.
    void onlyRealAddressesOpen_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opens");
        QTest::newRow("web address") << "https://example.com/x?y=1" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("words") << "not a link" << false;
        QTest::newRow("no host") << "https://" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
        QTest::newRow("local file") << "file:///etc/passwd" << false;
        QTest::newRow("broken") << "https://exa mple.com/" << false;
    }
    void onlyRealAddressesOpen()
    {
        QFETCH(QString, link);
        QFETCH(bool, opens);
        QCOMPARE(PartnerBar::openLink(link), opens);
        // The return value and what the recorder saw must agree: one URL when opened, none
        // otherwise.
        QCOMPARE(recorder.opened.size(), opens ? 1 : 0);
    }

    void dragBar()
    {
        DragBar bar;
        bar.resize(600, 100);
        bar.show();
        QCoreApplication::processEvents();
        // Stays 38 high even though it was resized to 100.
        QCOMPARE(bar.height(), 38);
        QCOMPARE(bar.wordmark()->text(), "Veloran");
        QCOMPARE(bar.wordmark()->x(), 84);
        QCOMPARE(bar.wordmark()->geometry().center().y(), bar.rect().center().y());
        const QImage shot = bar.grab().toImage();
        // A hairline along the bottom edge.
        QCOMPARE(shot.pixelColor(300, 37), QColor(29, 35, 52));
        QCOMPARE(shot.pixelColor(300, 30), QColor(8, 9, 14));
    }
};

VELORAN_TEST_MAIN(TestPartnerBar)
#include "tst_partnerbar.moc"
