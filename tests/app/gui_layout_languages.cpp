// Every text of every interface language fits its place: the main window (each
// pane as built), the settings window (General and About), the first-run
// sheet and the About box are laid out in each of the 15 languages, Arabic
// right to left, and every shown label and button is measured against the
// room it was given. The active tab's title lies clear of the strip's
// chevrons, the DJ readout is not cut, and the About box is wide enough for
// its title bar's title. The DJ and Automater cards, and every control in
// them, lie inside the visible column and show their texts whole.
#include "app/AppDelegate.h"
#include "app/MainController.h"
#include "app/SettingsWindow.h"
#include "app/ToolTab.h"
#include "app/WelcomeSheet.h"
#include "app/WindowPlacement.h"
#include "automation/AutomaterTab.h"
#include "dj/DJTab.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "support/ScaleChild.h"
#include "support/Settle.h"
#include "support/TestMain.h"
#include "ui/AccentButton.h"
#include "ui/CardView.h"
#include "ui/ElidedLabel.h"
#include "ui/Labels.h"
#include "ui/SegmentBar.h"
#include "ui/TabBar.h"
#include "ui/TabButton.h"
#include "ui/Theme.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QHeaderView>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QFile>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QScrollArea>
#include <QTextDocument>
#include <QTextLayout>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// Where a widget sits, for the failure message: its class and object names up
// to the window.
QString where(const QWidget* w, const QWidget* top)
{
    QStringList parts;
    for (const QWidget* p = w; p && p != top; p = p->parentWidget()) {
        QString part = QString::fromLatin1(p->metaObject()->className());
        if (!p->objectName().isEmpty())
            part += QLatin1Char('#') + p->objectName();
        parts.prepend(part);
        if (parts.size() >= 4)
            break;
    }
    return parts.join(QLatin1String(" > "));
}

template <typename T>
bool hasAncestor(const QWidget* w, const QWidget* top)
{
    for (const QWidget* p = w->parentWidget(); p && p != top; p = p->parentWidget())
        if (qobject_cast<const T*>(p))
            return true;
    return false;
}

QString shown(const QString& text)
{
    QString t = text;
    t.replace(QLatin1Char('\n'), QLatin1String(" / "));
    return t.size() > 60 ? t.left(57) + QStringLiteral("...") : t;
}

// The room a label's text takes: wrapped at the label's width when it wraps,
// on one line otherwise. Rich text is measured as the label lays it out.
QSize labelNeeds(const QLabel* label)
{
    const QRect room = label->contentsRect();
    const int indent = label->indent() > 0 ? label->indent() : 0;
    if (label->textFormat() == Qt::RichText || Qt::mightBeRichText(label->text())) {
        QTextDocument doc;
        doc.setDefaultFont(label->font());
        doc.setDocumentMargin(0);
        doc.setHtml(label->text());
        if (label->wordWrap())
            doc.setTextWidth(room.width() - indent);
        return doc.size().toSize() + QSize(indent, 0);
    }
    // Plain text, laid out line by line as the label draws it: each line as
    // tall as the tallest font it uses (fallback fonts included).
    const qreal width = label->wordWrap() ? room.width() - indent : 1e6;
    qreal height = 0, widest = 0;
    for (const QString& paragraph : label->text().split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, label->font());
        QTextOption option;
        option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::NoWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            height += line.height();
            widest = std::max(widest, line.naturalTextWidth());
        }
        layout.endLayout();
    }
    return QSize(int(std::ceil(widest - 0.01)) + indent, int(std::ceil(height - 0.01)));
}

// What does not fit in `top`: labels whose text needs more room than they
// have, buttons whose title is wider or taller than the button, and texts
// that reach past the window's edge. Labels that elide by design are exempt,
// as is what a scroll area shows in part by design (the tab strip).
QStringList misfits(QWidget* top)
{
    QStringList out;
    for (QWidget* w : top->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(top) || w->width() <= 0 || hasAncestor<QWebEngineView>(w, top))
            continue;
        QString text;
        QSize need;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            // Elided labels and labels named "mayTruncate" shorten their text by design.
            if (qobject_cast<ElidedLabel*>(label) || label->objectName() == QLatin1String("mayTruncate")
                || label->text().isEmpty())
                continue;
            text = label->text();
            need = labelNeeds(label);
            const QRect room = label->contentsRect();
            if (need.width() > room.width() || need.height() > room.height())
                out << QStringLiteral("%1 \"%2\": needs %3×%4, has %5×%6")
                           .arg(where(w, top), shown(label->accessibleName().isEmpty() ? text : label->accessibleName()))
                           .arg(need.width())
                           .arg(need.height())
                           .arg(room.width())
                           .arg(room.height());
        } else if (auto* box = qobject_cast<ThemedCheckBox*>(w); box && box->wraps()) {
            // Its title wraps: each line fits beside the box, all lines in its height.
            text = box->text();
            if (text.isEmpty())
                continue;
            const int room = box->width() - ThemedCheckBox::boxSize - ThemedCheckBox::gap - 1;
            QTextLayout layout(text, box->font());
            QTextOption option;
            option.setWrapMode(QTextOption::WordWrap);
            layout.setTextOption(option);
            qreal widest = 0, height = 0;
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(std::max(room, 1));
                widest = std::max(widest, line.naturalTextWidth());
                height += QFontMetricsF(box->font()).height();
            }
            layout.endLayout();
            need = QSize(int(std::ceil(widest - 0.01)), int(std::ceil(height - 0.01)));
            if (need.width() > room || need.height() > box->height())
                out << QStringLiteral("%1 \"%2\": needs %3×%4, has %5×%6")
                           .arg(where(w, top), shown(text))
                           .arg(need.width())
                           .arg(need.height())
                           .arg(room)
                           .arg(box->height());
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            text = button->text();
            text.remove(QLatin1Char('&'));
            if (text.isEmpty())
                continue;
            const QFontMetrics fm(button->font());
            int room = button->width();
            if (qobject_cast<QCheckBox*>(button))
                room -= 14 + 6; // the box and the gap beside it
            need = QSize(fm.horizontalAdvance(text), fm.height());
            if (need.width() > room || need.height() > button->height())
                out << QStringLiteral("%1 \"%2\": needs %3×%4, has %5×%6")
                           .arg(where(w, top), shown(text))
                           .arg(need.width())
                           .arg(need.height())
                           .arg(room)
                           .arg(button->height());
        } else {
            continue;
        }
        // Inside the window (a scroll area's contents may lie partly outside it).
        if (hasAncestor<QAbstractScrollArea>(w, top))
            continue;
        const QRect inTop(w->mapTo(top, QPoint(0, 0)), w->size());
        if (!top->rect().contains(inTop))
            out << QStringLiteral("%1 \"%2\": reaches past the window's edge (%3,%4 %5×%6 in %7×%8)")
                       .arg(where(w, top), shown(text))
                       .arg(inTop.x())
                       .arg(inTop.y())
                       .arg(inTop.width())
                       .arg(inTop.height())
                       .arg(top->width())
                       .arg(top->height());
    }
    return out;
}

// The active tab of `bar`: wholly inside the strip's window and under
// neither fade (each carries a chevron over its outer half).
QStringList activeTabMisfits(TabBar* bar)
{
    QStringList out;
    const int i = bar->selected();
    if (i < 0 || i >= bar->buttons().size())
        return out;
    const TabButton* tab = bar->buttons().at(i);
    const QRect r(tab->mapTo(bar->card(), QPoint(0, 0)), tab->size());
    const QWidget* viewport = bar->scroller()->viewport();
    const QRect strip(viewport->mapTo(bar->card(), QPoint(0, 0)), viewport->size());
    if (!strip.contains(r))
        out << QStringLiteral("tab \"%1\": cut by the strip's edge").arg(tab->text());
    for (const QWidget* fade : { bar->fadeLeading(), bar->fadeTrailing() })
        if (fade->isVisible() && fade->geometry().intersects(r))
            out << QStringLiteral("tab \"%1\": under the chevron").arg(tab->text());
    return out;
}

// The DJ readout's two lines, shown whole.
QStringList readoutMisfits(DJTab* dj)
{
    QStringList out;
    for (const ElidedLabel* label : { dj->specLabel(), dj->subLabel() })
        if (label->isVisible() && label->isElided())
            out << QStringLiteral("DJ readout \"%1\": cut to \"%2\" at %3 wide")
                       .arg(shown(label->text()), shown(label->shownText()))
                       .arg(label->width());
    return out;
}

// Where the cards of a pane's column may be seen: its scroll area's window,
// in `top`'s coordinates.
QRect columnWindow(QWidget* pane, QWidget* top)
{
    auto* scroll = pane->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
    if (!scroll)
        return {};
    const QWidget* viewport = scroll->viewport();
    return QRect(viewport->mapTo(top, QPoint(0, 0)), viewport->size());
}

// The texts of one pane's cards and controls that do not fit: every card and
// every control in them lies across the column's visible width (a card or
// control reaching past it loses its edge), every elided label that is not
// cut by design shows its text whole, every segment of a segment bar its
// title, every list column head its title, and no control is narrower than
// the least room it asks for.
QStringList columnMisfits(QWidget* pane, QWidget* top)
{
    QStringList out;
    const QRect window = columnWindow(pane, top);
    if (!window.isValid()) {
        out << QStringLiteral("%1: no scrolling column").arg(where(pane, top));
        return out;
    }
    auto* scroll = pane->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
    QWidget* document = scroll->widget();
    for (QWidget* w : document->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(top) || w->width() <= 0 || w->height() <= 0)
            continue;
        // What a list inside the cards scrolls is its own business; the list is checked.
        bool nested = false;
        for (const QWidget* p = w->parentWidget(); p && p != document; p = p->parentWidget())
            if (qobject_cast<const QAbstractScrollArea*>(p))
                nested = true;
        if (nested)
            continue;
        const QRect r(w->mapTo(top, QPoint(0, 0)), w->size());
        if (r.left() < window.left() || r.right() > window.right())
            out << QStringLiteral("%1: %2..%3 reaches past the column's visible %4..%5 (it asks for at least %6)")
                       .arg(where(w, top))
                       .arg(r.left())
                       .arg(r.right())
                       .arg(window.left())
                       .arg(window.right())
                       .arg(w->minimumSizeHint().width());
        if (auto* label = qobject_cast<ElidedLabel*>(w)) {
            if (label->objectName() != QLatin1String("mayTruncate") && label->isElided())
                out << QStringLiteral("%1 \"%2\": cut to \"%3\" at %4 wide")
                           .arg(where(w, top), shown(label->text()), shown(label->shownText()))
                           .arg(label->width());
        } else if (auto* bar = qobject_cast<SegmentBar*>(w)) {
            // Each title is drawn 2 in from the edges of its segment's cell.
            const QFontMetricsF fm(Theme::font(10.5, QFont::DemiBold));
            for (int i = 0; i < bar->items().size(); ++i) {
                const SegmentBar::Item& item = bar->items().at(i);
                const qreal room = bar->segmentRect(i).width() - 4;
                if (!item.symbol && fm.horizontalAdvance(item.title) > room)
                    out << QStringLiteral("%1 \"%2\": needs %3, has %4")
                               .arg(where(w, top), item.title)
                               .arg(std::ceil(fm.horizontalAdvance(item.title)))
                               .arg(room);
            }
        } else if (auto* header = qobject_cast<QHeaderView*>(w)) {
            const QFontMetrics fm(header->font());
            for (int i = 0; i < header->count(); ++i) {
                if (header->isSectionHidden(i))
                    continue;
                const QString title = header->model()->headerData(i, header->orientation()).toString();
                // 4 of padding before the title, as the lists' heads are styled.
                const int need = fm.horizontalAdvance(title) + 4;
                if (need > header->sectionSize(i))
                    out << QStringLiteral("%1 \"%2\": needs %3, has %4")
                               .arg(where(w, top), title)
                               .arg(need)
                               .arg(header->sectionSize(i));
            }
        } else if (qobject_cast<QAbstractButton*>(w) && w->width() < w->minimumSizeHint().width()) {
            out << QStringLiteral("%1 \"%2\": %3 wide, needs %4")
                       .arg(where(w, top), shown(static_cast<QAbstractButton*>(w)->text()))
                       .arg(w->width())
                       .arg(w->minimumSizeHint().width());
        }
    }
    return out;
}

// The chevrons of the tab strip as the screen shows them: each shown fade's
// chevron, read from the pixels in the outer half of the fade, points out of
// the strip (its tip nearer the card's edge than its arms). Empty when every
// shown chevron points out; `ready` is false while a shown fade has no
// chevron on screen yet.
QStringList chevronMisfits(TabBar* bar, bool* ready)
{
    QStringList out;
    *ready = true;
    QWidget* card = bar->card();
    const QPoint origin = card->mapToGlobal(QPoint(0, 0));
    const QImage shot = card->screen()
                            ->grabWindow(0, origin.x() - card->screen()->geometry().x(),
                                         origin.y() - card->screen()->geometry().y(), card->width(), card->height())
                            .toImage()
                            .convertToFormat(QImage::Format_RGB32);
    if (shot.size() != card->size()) {
        *ready = false;
        return out;
    }
    const auto lit = [&](int x, int y) { return qGray(shot.pixel(x, y)) > 90; };
    for (QWidget* fade : { bar->fadeLeading(), bar->fadeTrailing() }) {
        if (!fade->isVisible())
            continue;
        const QRect f = fade->geometry();
        const bool atLeft = f.center().x() < card->width() / 2;
        // The outer half of the fade, where it is opaque over the tabs.
        const int from = atLeft ? f.left() : f.left() + f.width() / 2;
        const int to = atLeft ? f.left() + f.width() / 2 : f.right();
        const int cy = f.top() + f.height() / 2;
        double tipSum = 0, armSum = 0;
        int tips = 0, arms = 0;
        for (int x = from; x <= to; ++x) {
            for (int y = cy - 1; y <= cy + 1; ++y)
                if (lit(x, y)) {
                    tipSum += x;
                    ++tips;
                }
            for (int dy = 3; dy <= 5; ++dy)
                for (int y : { cy - dy, cy + dy })
                    if (lit(x, y)) {
                        armSum += x;
                        ++arms;
                    }
        }
        if (tips == 0 || arms == 0) {
            *ready = false;
            continue;
        }
        const double tip = tipSum / tips, arm = armSum / arms;
        const bool pointsLeft = tip < arm;
        if (pointsLeft != atLeft)
            out << QStringLiteral("the chevron at the %1 edge points %2 (tip at %3, arms at %4)")
                       .arg(atLeft ? QStringLiteral("left") : QStringLiteral("right"),
                            pointsLeft ? QStringLiteral("left") : QStringLiteral("right"))
                       .arg(tip, 0, 'f', 1)
                       .arg(arm, 0, 'f', 1);
    }
    return out;
}

// Shows the window, then lets word-wrapped texts, flow rows and scrolling
// columns settle over their layout passes.
void showSettled(QWidget* window)
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    settle(window);
}

} // namespace

class GuiLayoutLanguages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // No page needs to load for the layout: the web panes point at a
        // loopback port where nothing answers.
        qputenv("VELORAN_SERVICE_HOME", "http://127.0.0.1:9/");
        qputenv("VELORAN_SITE_ORIGIN", "http://127.0.0.1:9");
        QCOMPARE(L10n::languages().size(), 15);
    }

    void cleanup()
    {
        Settings::remove("appLanguage");
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }

    // The DJ and Automater cards in every language, at the two window sizes
    // the window is used at: each card and each control inside the column,
    // each text whole.
    void cardsFitTheColumn_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QSize>("size");
        for (const L10n::Language& language : L10n::languages())
            for (const QSize size : { QSize(1000, 700), QSize(1920, 1080) })
                QTest::addRow("%s %dx%d", qPrintable(language.code), size.width(), size.height())
                    << language.code << size;
    }
    void cardsFitTheColumn()
    {
        QFETCH(QString, code);
        QFETCH(QSize, size);
        L10n::setCode(code);
        QGuiApplication::setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
        MainController controller;
        controller.resize(size);
        showSettled(&controller);
        QStringList found;
        int checked = 0;
        for (int i = 0; i < controller.panes().size(); ++i) {
            QWidget* pane = controller.panes().at(i).view;
            if (!qobject_cast<DJTab*>(pane) && !qobject_cast<AutomaterTab*>(pane))
                continue;
            controller.selectTab(i);
            showSettled(&controller);
            ++checked;
            for (const QString& misfit : columnMisfits(pane, &controller))
                found << controller.panes().at(i).title + QLatin1String(": ") + misfit;
            for (const QString& misfit : misfits(&controller))
                found << controller.panes().at(i).title + QLatin1String(": ") + misfit;
        }
        QCOMPARE(checked, 2);
        found.removeDuplicates();
        QVERIFY2(found.isEmpty(), qPrintable(QLatin1Char('\n') + found.join(QLatin1Char('\n'))));
    }

    // At twice the scale on a 1920×1080 screen (960×540 logical) the main
    // window's least size and the first-run sheet fit the screen's available
    // area with their frames. The scale is fixed when the application object
    // is made, so a child of this test measures it (measureAtThisScale).
    void fitsTheScreenAtDoubleScale()
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("VELORAN_SCALE_CHILD"), QStringLiteral("1"));
        const std::optional<QString> failed = ScaleChild::failure(QStringLiteral("GuiLayoutLanguages"), QStringLiteral("measureAtThisScale"), env);
        QVERIFY2(!failed, qPrintable(failed.value_or(QString())));
    }
    void measureAtThisScale()
    {
        if (!qEnvironmentVariableIsSet("VELORAN_SCALE_CHILD"))
            QSKIP("measured in a child of fitsTheScreenAtDoubleScale");
        QScreen* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        QCOMPARE(screen->devicePixelRatio(), 2.0);
        const QRect room = screen->availableGeometry();
        QCOMPARE(room.size(), QSize(960, 540));
        const QMargins frame = WindowPlacement::assumedFrame();
        const QSize inside = room.marginsRemoved(frame).size();

        // The window as the program opens it, menu and all, with the
        // first-run sheet over it (no choice stored yet).
        AppDelegate delegate;
        delegate.applicationDidFinishLaunching();
        QMainWindow* window = delegate.window();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        showSettled(window);
        const auto fits = [&](const QWidget* w) {
            return QStringLiteral("%1 at %2,%3 %4×%5 (least %6×%7) on %8×%9")
                .arg(w->objectName())
                .arg(w->frameGeometry().x())
                .arg(w->frameGeometry().y())
                .arg(w->frameGeometry().width())
                .arg(w->frameGeometry().height())
                .arg(w->minimumSize().width())
                .arg(w->minimumSize().height())
                .arg(room.width())
                .arg(room.height());
        };
        const QSize least = window->minimumSizeHint().expandedTo(window->minimumSize());
        QVERIFY2(least.width() <= inside.width() && least.height() <= inside.height(), qPrintable(fits(window)));
        QVERIFY2(room.contains(window->frameGeometry()), qPrintable(fits(window)));
        // Every pane can be shown at that size.
        MainController* controller = delegate.controller();
        for (int i = 0; i < controller->panes().size(); ++i) {
            controller->selectTab(i);
            showSettled(window);
            QVERIFY2(room.contains(window->frameGeometry()), qPrintable(controller->panes().at(i).title + ": " + fits(window)));
        }

        QPointer<WelcomeSheet> sheet;
        QTRY_VERIFY_WITH_TIMEOUT((sheet = window->findChild<WelcomeSheet*>()) && sheet->isVisible(), 30000);
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        QVERIFY2(room.contains(sheet->frameGeometry()), qPrintable(fits(sheet)));
        // Its start button can still be reached: scrolled to, it shows.
        auto* scroll = sheet->findChild<QScrollArea*>();
        QVERIFY(scroll);
        scroll->ensureWidgetVisible(sheet->startButton());
        const QRect start(sheet->startButton()->mapTo(sheet, QPoint(0, 0)), sheet->startButton()->size());
        QVERIFY(sheet->rect().contains(start));
        sheet->close();
    }

    // The tab strip's chevrons point out of the strip, to where more tabs lie,
    // on every pane: read from the screen's pixels, right to left as well.
    void chevronsPointOutward_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("ar") << QStringLiteral("ar");
        QTest::newRow("en") << QStringLiteral("en");
        QTest::newRow("de") << QStringLiteral("de");
    }
    void chevronsPointOutward()
    {
        QFETCH(QString, code);
        L10n::setCode(code);
        QGuiApplication::setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
        MainController controller;
        controller.resize(1000, 700);
        showSettled(&controller);
        QStringList found;
        int seen = 0;
        for (int i = 0; i < controller.panes().size(); ++i) {
            controller.selectTab(i);
            showSettled(&controller);
            TabBar* bar = controller.tabs();
            if (!bar->fadeLeading()->isVisible() && !bar->fadeTrailing()->isVisible())
                continue;
            bool ready = false;
            QStringList misfits;
            // The strip reaches the screen after its paint is flushed, and on
            // a busy machine the fades can reach it after the tabs under
            // them: read until the chevrons show as they should, or for 10 s.
            // A chevron that points the wrong way stays wrong throughout.
            const QDeadlineTimer deadline(10000);
            for (;;) {
                misfits = chevronMisfits(bar, &ready);
                if ((ready && misfits.isEmpty()) || deadline.hasExpired())
                    break;
                QTest::qWait(20);
            }
            QVERIFY2(ready, qPrintable(controller.panes().at(i).title + QLatin1String(": no chevron on screen")));
            ++seen;
            for (const QString& misfit : misfits)
                found << controller.panes().at(i).title + QLatin1String(": ") + misfit;
        }
        QVERIFY(seen > 0); // at 1000 wide the strip always scrolls
        QVERIFY2(found.isEmpty(), qPrintable(QLatin1Char('\n') + found.join(QLatin1Char('\n'))));
    }

    void everyTextFits_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("window");
        for (const L10n::Language& language : L10n::languages())
            for (const char* window : { "main", "main large", "settings", "sheet", "about" })
                QTest::newRow(qPrintable(language.code + QLatin1Char(' ') + QLatin1String(window)))
                    << language.code << QString::fromLatin1(window);
    }

    void everyTextFits()
    {
        QFETCH(QString, code);
        QFETCH(QString, window);
        L10n::setCode(code);
        QCOMPARE(L10n::code(), code);
        QGuiApplication::setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
        // The sheet with MP3 chosen shows its rate row too.
        Settings::setValue("outputAudioFormat", "MP3");

        QStringList found;
        if (window.startsWith(QLatin1String("main"))) {
            // The two sizes the window is used at.
            MainController controller;
            if (window == QLatin1String("main"))
                controller.resize(1000, 700);
            else
                controller.resize(1600, 1000);
            showSettled(&controller);
            for (int i = 0; i < controller.panes().size(); ++i) {
                controller.selectTab(i);
                showSettled(&controller);
                // The tool pane's page cannot load here: its failure message
                // and button are measured too, also while trying again.
                if (auto* tool = qobject_cast<ToolTab*>(controller.panes().at(i).view)) {
                    QTRY_VERIFY_WITH_TIMEOUT(tool->status()->isVisible(), 30000);
                    showSettled(&controller);
                    for (const QString& misfit : misfits(&controller))
                        found << controller.panes().at(i).title + QLatin1String(": ") + misfit;
                    tool->tryAgain();
                    QVERIFY(tool->isTrying());
                    showSettled(&controller);
                }
                for (const QString& misfit : misfits(&controller))
                    found << controller.panes().at(i).title + QLatin1String(": ") + misfit;
                for (const QString& misfit : activeTabMisfits(controller.tabs()))
                    found << controller.panes().at(i).title + QLatin1String(": ") + misfit;
                if (auto* dj = qobject_cast<DJTab*>(controller.panes().at(i).view))
                    found << readoutMisfits(dj);
            }
        } else if (window == QLatin1String("settings")) {
            SettingsWindow::show(nullptr);
            std::unique_ptr<SettingsWindow> settings(SettingsWindow::instance()); // built anew for each language
            QVERIFY(settings);
            showSettled(settings.get());
            for (int pane : { 0, 1 }) {
                settings->tabs()->select(pane);
                settings->showPane(pane);
                showSettled(settings.get());
                found << misfits(settings.get());
            }
        } else if (window == QLatin1String("about")) {
            std::unique_ptr<QMessageBox> box(AppDelegate::makeAboutBox(nullptr));
            showSettled(box.get());
            found << misfits(box.get());
            // The title bar shows the window's title in a bold font beside its
            // buttons and icon.
            QFont titleFont = box->font();
            titleFont.setBold(true);
            const int need = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + AppDelegate::titleBarRoom;
            if (box->width() < need)
                found << QStringLiteral("About box \"%1\": %2 wide, its title bar needs %3")
                             .arg(box->windowTitle())
                             .arg(box->width())
                             .arg(need);
        } else {
            WelcomeSheet sheet(true);
            showSettled(&sheet);
            found << misfits(&sheet);
        }
        Settings::remove("outputAudioFormat");
        found.removeDuplicates();
        QVERIFY2(found.isEmpty(), qPrintable(QLatin1Char('\n') + found.join(QLatin1Char('\n'))));
    }
};

VELORAN_TEST_MAIN(GuiLayoutLanguages)
#include "gui_layout_languages.moc"
