// Renders sample interface texts in Arabic (mirrored), Japanese, Hindi and
// Russian on a real display, saves the window to a PNG under the temporary
// folder, and checks that every glyph drawn is a real one (no missing-glyph box).
#include "platform/L10n.h"
#include "support/TestMain.h"

#include <QCheckBox>
#include <QDir>
#include <QFrame>
#include <QGlyphRun>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRawFont>
#include <QTextLayout>
#include <QVBoxLayout>

using L10n::Key;

namespace {

// Builds one window with a panel per language (Arabic, Japanese, Hindi and Russian) filled with
// the stored translations, shows it, and saves a screenshot to the temporary folder. For each
// panel it then checks that the row's direction suits the language and that every text lays out to
// at least one glyph, none of them glyph index 0. text returns the stored translation, or an empty
// string when none is stored, which the non-empty check then fails. shape lays a string out with
// QTextLayout, font fallback included, and counts glyphs across all runs. detectsMissingGlyphs
// shows that this count can be non-zero.
QString text(const QString& code, Key key)
{
    const auto stored = L10n::storedText(code, key);
    return stored ? *stored : QString();
}

// The glyphs Qt lays out for `s` in `font`, font fallback included; each entry
// names the font that supplies it and whether the glyph is .notdef (index 0).
struct Shaped {
    // Each font family once, in the order first met; used only in the failure and log messages.
    QStringList families;
    int glyphs = 0;
    // Glyphs with index 0, counted across every font that supplied the text.
    int missing = 0;
};
Shaped shape(const QString& s, const QFont& font)
{
    Shaped out;
    QTextLayout layout(s, font);
    layout.beginLayout();
    // Creates lines until createLine returns an invalid line, meaning all text is placed; the very
    // wide line width keeps wrapping from splitting it.
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(100000);
    }
    layout.endLayout();
    // Each run comes from one font, so fallback fonts show up as separate runs and families.
    for (const QGlyphRun& run : layout.glyphRuns()) {
        const QString family = run.rawFont().familyName();
        if (!out.families.contains(family))
            out.families << family;
        for (quint32 index : run.glyphIndexes()) {
            ++out.glyphs;
            if (index == 0)
                ++out.missing;
        }
    }
    return out;
}

} // namespace

class GuiL10nShot : public QObject {
    Q_OBJECT

    struct Panel {
        QString code;
        QFrame* frame = nullptr;
        QLabel* first = nullptr;   // first widget of the row
        // Compared with first's position to tell whether the row is mirrored.
        QPushButton* second = nullptr;
        // The six widgets whose text is shaped and checked in render.
        QList<QWidget*> texts;
    };

    Panel makePanel(const QString& code, QWidget* parent)
    {
        Panel p;
        p.code = code;
        p.frame = new QFrame(parent);
        p.frame->setFrameShape(QFrame::StyledPanel);
        // Set on the frame so its children inherit right-to-left, which reverses the order of
        // widgets in the row.
        if (code == "ar")
            p.frame->setLayoutDirection(Qt::RightToLeft);
        auto* v = new QVBoxLayout(p.frame);
        QString name;
        // The title's name stays empty if the code is not among L10n::languages().
        for (const auto& l : L10n::languages())
            if (l.code == code)
                name = l.name;
        auto* title = new QLabel(name + " · " + text(code, Key::language));
        QFont big = title->font();
        big.setPointSizeF(big.pointSizeF() * 1.4);
        big.setBold(true);
        title->setFont(big);
        v->addWidget(title);

        auto* row = new QHBoxLayout;
        p.first = new QLabel(text(code, Key::tabDownloader));
        p.second = new QPushButton(text(code, Key::cancel));
        auto* check = new QCheckBox(text(code, Key::openWhenDone));
        row->addWidget(p.first);
        row->addWidget(p.second);
        row->addWidget(check);
        row->addStretch(1);
        v->addLayout(row);

        auto* blurb = new QLabel(text(code, Key::aboutBlurb));
        blurb->setWordWrap(true);
        v->addWidget(blurb);
        // Sample values fill the placeholders, so the formatted text, not the raw pattern, gets
        // checked.
        auto* log = new QLabel(L10n::format(text(code, Key::feedPageTracks), {"3", "100", "1 234"}) + "\n"
                               + L10n::format(text(code, Key::pmFreeCount), {2, "1 200"}) + "\n"
                               + L10n::format(text(code, Key::outVideoSize), {1080, 1920, 41.6}));
        v->addWidget(log);
        p.texts = {title, p.first, p.second, check, blurb, log};
        return p;
    }

private slots:
    void render()
    {
        const QStringList codes{"ar", "ja", "hi", "ru"};
        // Stops before building anything if a language has no table.
        for (const QString& code : codes)
            if (!L10n::codesWithTables().contains(code))
                QFAIL(qPrintable(code + " has no table"));

        QWidget window;
        window.setWindowTitle("Veloran localisation sample");
        auto* layout = new QVBoxLayout(&window);
        QList<Panel> panels;
        for (const QString& code : codes) {
            panels << makePanel(code, &window);
            layout->addWidget(panels.back().frame);
        }
        window.resize(720, 760);
        window.show();
        // Waits up to 30 s for the window to be shown, so grab and widget positions reflect the
        // real layout.
        QVERIFY(QTest::qWaitForWindowExposed(&window, 30000));

        const QString path = QDir::tempPath() + "/veloran-l10n-shot.png";
        QVERIFY(window.grab().save(path));
        qInfo("screenshot: %s", qPrintable(path));

        for (const Panel& p : panels) {
            // The row runs right to left in Arabic only.
            const int a = p.first->mapTo(&window, QPoint(0, 0)).x();
            const int b = p.second->mapTo(&window, QPoint(0, 0)).x();
            if (p.code == "ar")
                QVERIFY2(a > b, "the Arabic row is not mirrored");
            else
                QVERIFY2(a < b, qPrintable(p.code + " row is mirrored"));

            for (QWidget* w : p.texts) {
                QString s;
                if (auto* l = qobject_cast<QLabel*>(w))
                    s = l->text();
                else if (auto* button = qobject_cast<QAbstractButton*>(w))
                    s = button->text();
                QVERIFY(!s.isEmpty());
                // The log label's three lines become one string before shaping.
                s.remove('\n');
                const Shaped shaped = shape(s, w->font());
                QVERIFY2(shaped.glyphs > 0, qPrintable(p.code + ": nothing laid out for " + s));
                QVERIFY2(shaped.missing == 0, qPrintable(QString("%1: %2 missing glyph(s) in \"%3\" (fonts %4)")
                                                             .arg(p.code).arg(shaped.missing).arg(s,
                                                                  shaped.families.join(", "))));
                qInfo("%s: %d glyphs from %s", qPrintable(p.code), shaped.glyphs,
                      qPrintable(shaped.families.join(", ")));
            }
        }
    }

    // The check itself must be able to fail: a code point no installed font has
    // comes out as a missing glyph.
    void detectsMissingGlyphs()
    {
        // Two code points that no installed font is expected to cover; every glyph laid out must
        // be index 0.
        const Shaped shaped = shape(QString(QChar(0xE000)) + QChar(0xE001), QFont());
        QVERIFY(shaped.glyphs > 0);
        QCOMPARE(shaped.missing, shaped.glyphs);
    }
};

VELORAN_TEST_MAIN(GuiL10nShot)
#include "gui_l10n_shot.moc"
