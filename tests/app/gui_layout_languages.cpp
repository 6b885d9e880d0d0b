// Every text of every interface language fits its place: the main window (each
// pane as built), the settings window (General and About), the first-run
// sheet and the About box are laid out in each of the 15 languages, Arabic
// right to left, and every shown label and button is measured against the
// room it was given. The active tab's title lies clear of the strip's
// chevrons, the DJ readout is not cut, and the About box is wide enough for
// its title bar's title.
#include "app/AppDelegate.h"
#include "app/MainController.h"
#include "app/SettingsWindow.h"
#include "app/ToolTab.h"
#include "app/WelcomeSheet.h"
#include "dj/DJTab.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "support/TestMain.h"
#include "ui/CardView.h"
#include "ui/ElidedLabel.h"
#include "ui/Labels.h"
#include "ui/TabBar.h"
#include "ui/TabButton.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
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

void settle(QWidget* window)
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Word-wrapped texts and flow rows settle over a few layout passes.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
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
            settle(&controller);
            for (int i = 0; i < controller.panes().size(); ++i) {
                controller.selectTab(i);
                settle(&controller);
                // The tool pane's page cannot load here: its failure message
                // and button are measured too, also while trying again.
                if (auto* tool = qobject_cast<ToolTab*>(controller.panes().at(i).view)) {
                    QTRY_VERIFY_WITH_TIMEOUT(tool->status()->isVisible(), 30000);
                    settle(&controller);
                    for (const QString& misfit : misfits(&controller))
                        found << controller.panes().at(i).title + QLatin1String(": ") + misfit;
                    tool->tryAgain();
                    QVERIFY(tool->isTrying());
                    settle(&controller);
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
            settle(settings.get());
            for (int pane : { 0, 1 }) {
                settings->tabs()->select(pane);
                settings->showPane(pane);
                settle(settings.get());
                found << misfits(settings.get());
            }
        } else if (window == QLatin1String("about")) {
            std::unique_ptr<QMessageBox> box(AppDelegate::makeAboutBox(nullptr));
            settle(box.get());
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
            settle(&sheet);
            found << misfits(&sheet);
        }
        Settings::remove("outputAudioFormat");
        found.removeDuplicates();
        QVERIFY2(found.isEmpty(), qPrintable(QLatin1Char('\n') + found.join(QLatin1Char('\n'))));
    }
};

VELORAN_TEST_MAIN(GuiLayoutLanguages)
#include "gui_layout_languages.moc"
