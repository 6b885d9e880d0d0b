// The menu bar from the keyboard: every menu and item has a mnemonic that is
// unique within its menu, F10 opens the first menu on its first item (the
// highlight drawn is where the keyboard is) and Escape gives the
// keyboard back to the control it was on, Ctrl+Tab and Ctrl+PgDown step the
// panes, and in Arabic the shortcuts keep their order.
#include "app/MainMenu.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "support/RtlLine.h"
#include "support/TestMain.h"
#include "ui/SymbolButton.h"
#include "ui/Theme.h"

#include <QAction>
#include <QGuiApplication>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

class Recorder : public MainMenu::Receiver {
public:
    QList<MainMenu::Command> sent;
    void perform(MainMenu::Command command, QAction*) override { sent << command; }
};

const QStringList paneTitles = { "Downloader", "Files", "Namer", "Mastering", "Visualizer", "Automater", "DJ",
                                 "Dadide Zorida" };

// The letter after the single "&" of `text` (an "&&" is a literal ampersand).
QChar mnemonicOf(const QString& text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&'))
            continue;
        if (text[i + 1] == QLatin1Char('&')) {
            ++i;
            continue;
        }
        return text[i + 1].toLower();
    }
    return {};
}

// The items of `menu` drawn highlighted, as the screen shows them: at least
// a third of the item filled with the highlight colour.
QList<QAction*> drawnHighlighted(QMenu* menu)
{
    const QImage image = menu->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    const QColor highlight = menu->palette().color(QPalette::Active, QPalette::Highlight);
    QList<QAction*> drawn;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() || !a->isVisible())
            continue;
        const QRect r = menu->actionGeometry(a);
        int filled = 0, all = 0;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            for (int x = r.left(); x <= r.right(); ++x, ++all) {
                const QColor c = image.pixelColor(QPoint(int(x * ratio), int(y * ratio)));
                if (std::abs(c.red() - highlight.red()) <= 8 && std::abs(c.green() - highlight.green()) <= 8
                    && std::abs(c.blue() - highlight.blue()) <= 8)
                    ++filled;
            }
        }
        if (all > 0 && filled * 3 >= all)
            drawn << a;
    }
    return drawn;
}

} // namespace

class MainMenuTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        Settings::remove("appLanguage");
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }

    void withMnemonic_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("used");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("usedAfter");
        QTest::newRow("first letter") << "File" << "File" << "" << "&File" << "f";
        QTest::newRow("first letter taken") << "Fenster" << "Window" << "f" << "F&enster" << "fe";
        QTest::newRow("case does not matter") << "View" << "View" << "v" << "V&iew" << "vi";
        QTest::newRow("ampersand is kept as text") << "Sound & Vision" << "" << "" << "&Sound && Vision" << "s";
        QTest::newRow("ampersand with letters taken") << "S&V" << "" << "s" << "S&&&V" << "sv";
        QTest::newRow("Cyrillic") << QString::fromUtf8("Файл") << "File" << "" << QString::fromUtf8("&Файл")
                                  << QString::fromUtf8("ф");
        // Letters that join are never underlined alone: the Latin letter in brackets.
        QTest::newRow("Arabic takes the English letter")
            << QString::fromUtf8("ملف") << "File" << "" << QString::fromUtf8("ملف(&F)") << "f";
        QTest::newRow("Arabic before the ellipsis, letter taken")
            << QString::fromUtf8("الإعدادات…") << "Settings…" << "s" << QString::fromUtf8("الإعدادات(&E)…") << "se";
        QTest::newRow("Japanese long vowel mark is no letter")
            << QString::fromUtf8("コピー") << "Copy" << "c" << QString::fromUtf8("コピー(&O)") << "co";
        QTest::newRow("Hindi takes the English letter")
            << QString::fromUtf8("फ़ाइल") << "File" << "" << QString::fromUtf8("फ़ाइल(&F)") << "f";
        QTest::newRow("Japanese takes the English letter")
            << QString::fromUtf8("ファイル") << "File" << "" << QString::fromUtf8("ファイル(&F)") << "f";
        QTest::newRow("Chinese, English letter taken")
            << QString::fromUtf8("编辑") << "Edit" << "e" << QString::fromUtf8("编辑(&D)") << "ed";
        QTest::newRow("Korean before the ellipsis")
            << QString::fromUtf8("설정…") << "Settings…" << "" << QString::fromUtf8("설정(&S)…") << "s";
        QTest::newRow("no English: first free letter")
            << QString::fromUtf8("表示") << "" << "ab" << QString::fromUtf8("表示(&C)") << "abc";
        QTest::newRow("digits count") << "1080p" << "" << "" << "&1080p" << "1";
        QTest::newRow("all letters taken: bracketed letter")
            << "Ab" << "Ab" << "ab" << "Ab(&C)" << "abc";
        QTest::newRow("empty") << "" << "" << "" << "" << "";
    }
    void withMnemonic()
    {
        QFETCH(QString, title);
        QFETCH(QString, english);
        QFETCH(QString, used);
        QFETCH(QString, expected);
        QFETCH(QString, usedAfter);
        QCOMPARE(MainMenu::withMnemonic(title, english, used), expected);
        QCOMPARE(used, usedAfter);
    }

    void everyMenuHasUniqueMnemonics_data()
    {
        QTest::addColumn<QString>("code");
        for (const L10n::Language& language : L10n::languages())
            QTest::newRow(qPrintable(language.code)) << language.code;
    }
    void everyMenuHasUniqueMnemonics()
    {
        QFETCH(QString, code);
        L10n::setCode(code);
        Recorder receiver;
        std::unique_ptr<QMenuBar> bar(MainMenu::build(&receiver, "Veloran", paneTitles));
        // Where letters join (Arabic, Devanagari) or are not letters of an
        // alphabet (CJK), the marked letter is a Latin one in brackets.
        const bool latinOnly = QStringList({ "ar", "hi", "ja", "ko", "zh" }).contains(code);
        auto check = [latinOnly](const QList<QAction*>& actions, const QString& where) {
            QString seen;
            for (QAction* a : actions) {
                if (a->isSeparator())
                    continue;
                const QString title = a->text().section(QLatin1Char('\t'), 0, 0);
                const QChar m = mnemonicOf(title);
                QVERIFY2(!m.isNull(), qPrintable(where + ": no mnemonic in " + title));
                QVERIFY2(!seen.contains(m), qPrintable(where + ": " + QString(m) + " twice, again in " + title));
                QVERIFY2(!latinOnly || m.unicode() < 128, qPrintable(where + ": " + QString(m) + " underlined in " + title));
                seen += m;
            }
        };
        check(bar->actions(), QStringLiteral("menu bar"));
        for (QAction* top : bar->actions())
            check(top->menu()->actions(), top->text());
        // The usual letters where the language is English.
        if (code == QLatin1String("en")) {
            QStringList tops;
            for (QAction* top : bar->actions())
                tops << top->text();
            QCOMPARE(tops, QStringList({ "Ve&loran", "&Edit", "&File", "&View", "&Help", "&Window" }));
        }
    }

    // A plain window with the app's menu bar, shown and asked to be active.
    static QMenuBar* showWithMenu(QMainWindow& window, Recorder& receiver)
    {
        QMenuBar* bar = MainMenu::build(&receiver, "Veloran", paneTitles);
        window.setMenuBar(bar);
        window.setCentralWidget(new QWidget);
        window.resize(600, 400);
        window.show();
        window.activateWindow();
        return bar;
    }

    void keyboardOpensTheMenus()
    {
        Recorder receiver;
        QMainWindow window;
        QMenuBar* bar = showWithMenu(window, receiver);
        QVERIFY(QTest::qWaitForWindowActive(&window));

        // F10: the first menu opens on its first item, and Return runs it.
        QTest::keyClick(&window, Qt::Key_F10);
        QMenu* first = bar->actions().first()->menu();
        QTRY_VERIFY(first->isVisible());
        QTRY_VERIFY(first->activeAction());
        QTest::keyClick(first, Qt::Key_Return);
        QTRY_VERIFY(!first->isVisible());
        QTRY_COMPARE(receiver.sent, QList<MainMenu::Command>({ MainMenu::Command::showAbout }));

        // Alt and a menu's letter: that menu opens.
        QAction* file = nullptr;
        for (QAction* top : bar->actions())
            if (top->text() == QLatin1String("&File"))
                file = top;
        QVERIFY(file);
        QTest::keyClick(&window, Qt::Key_F, Qt::AltModifier);
        QTRY_VERIFY(file->menu()->isVisible());
        file->menu()->close();
    }

    void f10HighlightIsWhereTheKeyboardIs_data()
    {
        QTest::addColumn<QList<int>>("keys"); // pressed in the menu F10 opened, before Return
        QTest::addColumn<int>("command");     // what Return then does
        const int about = int(MainMenu::Command::showAbout);
        QTest::newRow("F10, Return") << QList<int>() << about;
        QTest::newRow("F10, Down, Up, Return") << QList<int>({ Qt::Key_Down, Qt::Key_Up }) << about;
        QTest::newRow("F10, Down, Return") << QList<int>({ Qt::Key_Down }) << int(MainMenu::Command::checkForUpdates);
        QTest::newRow("F10, Up, Return") << QList<int>({ Qt::Key_Up }) << int(MainMenu::Command::quit);
    }
    // The item F10 and the arrows bring the keyboard to is the one drawn
    // highlighted, the only one, and the one Return acts on: Quit only when
    // Quit is shown highlighted.
    void f10HighlightIsWhereTheKeyboardIs()
    {
        QFETCH(QList<int>, keys);
        QFETCH(int, command);
        Recorder receiver;
        QMainWindow window;
        QMenuBar* bar = showWithMenu(window, receiver);
        QVERIFY(QTest::qWaitForWindowActive(&window));

        QTest::keyClick(&window, Qt::Key_F10);
        QMenu* first = bar->actions().first()->menu();
        QTRY_VERIFY(first->isVisible());
        QTRY_VERIFY(!drawnHighlighted(first).isEmpty());
        for (int key : keys)
            QTest::keyClick(first, Qt::Key(key));
        QAction* current = first->activeAction();
        QVERIFY(current);
        const std::optional<MainMenu::Command> shown = MainMenu::commandOf(current);
        QVERIFY(shown);
        QCOMPARE(int(*shown), command);
        QTRY_COMPARE(drawnHighlighted(first), QList<QAction*>({ current }));
        QTest::keyClick(first, Qt::Key_Return);
        QTRY_VERIFY(!first->isVisible());
        QTRY_COMPARE(receiver.sent, QList<MainMenu::Command>({ MainMenu::Command(command) }));
    }

    void escapeGivesTheKeyboardBack_data()
    {
        QTest::addColumn<bool>("withLetter");   // opened with Alt and the File menu's letter, else with F10
        QTest::addColumn<bool>("fromKeyboard"); // the control had the focus from Tab, else from a click
        QTest::newRow("F10 after Tab") << false << true;
        QTest::newRow("F10 after a click") << false << false;
        QTest::newRow("Alt+F after Tab") << true << true;
        QTest::newRow("Alt+F after a click") << true << false;
    }
    // A menu opened from the keyboard, then Escape: the menu closes, the
    // keyboard is back on the control it was on, which shows its mark, and
    // Tab goes on from there.
    void escapeGivesTheKeyboardBack()
    {
        QFETCH(bool, withLetter);
        QFETCH(bool, fromKeyboard);
        Recorder receiver;
        QMainWindow window;
        QMenuBar* bar = MainMenu::build(&receiver, "Veloran", paneTitles);
        window.setMenuBar(bar);
        auto* central = new QWidget;
        auto* column = new QVBoxLayout(central);
        QList<SymbolButton*> buttons;
        for (int i = 0; i < 3; ++i) {
            auto* b = new SymbolButton(Symbols::Name::chevronUp, 12, Theme::textSecond(), QSize(24, 24));
            b->setFocusPolicy(Qt::TabFocus);
            column->addWidget(b);
            buttons << b;
        }
        window.setCentralWidget(central);
        window.resize(600, 400);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        SymbolButton* middle = buttons.at(1);
        middle->setFocus(fromKeyboard ? Qt::TabFocusReason : Qt::MouseFocusReason);
        QCOMPARE(middle->showsFocusRing(), fromKeyboard);

        QMenu* menu = bar->actions().first()->menu();
        if (withLetter) {
            for (QAction* top : bar->actions())
                if (top->text() == QLatin1String("&File"))
                    menu = top->menu();
            QTest::keyClick(&window, Qt::Key_F, Qt::AltModifier);
        } else {
            QTest::keyClick(&window, Qt::Key_F10);
        }
        QTRY_VERIFY(menu->isVisible());
        QTest::keyClick(menu, Qt::Key_Escape);
        QTRY_VERIFY(!menu->isVisible());
        QVERIFY(!QApplication::activePopupWidget());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(middle));
        QVERIFY(middle->showsFocusRing());
        QVERIFY(!bar->activeAction());
        QTest::keyClick(middle, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(buttons.at(2)));
        QVERIFY(buttons.at(2)->showsFocusRing());
    }

    void paneSteppingKeys_data()
    {
        QTest::addColumn<QKeyCombination>("keys");
        QTest::addColumn<int>("command");
        QTest::newRow("Ctrl+Tab") << QKeyCombination(Qt::ControlModifier, Qt::Key_Tab) << int(MainMenu::Command::nextTab);
        QTest::newRow("Ctrl+PgDown") << QKeyCombination(Qt::ControlModifier, Qt::Key_PageDown)
                                     << int(MainMenu::Command::nextTab);
        QTest::newRow("Ctrl+Shift+]") << QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_BracketRight)
                                      << int(MainMenu::Command::nextTab);
        QTest::newRow("Ctrl+Shift+Tab") << QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Backtab)
                                        << int(MainMenu::Command::previousTab);
        QTest::newRow("Ctrl+PgUp") << QKeyCombination(Qt::ControlModifier, Qt::Key_PageUp)
                                   << int(MainMenu::Command::previousTab);
    }
    void paneSteppingKeys()
    {
        QFETCH(QKeyCombination, keys);
        QFETCH(int, command);
        Recorder receiver;
        QMainWindow window;
        window.setMenuBar(MainMenu::build(&receiver, "Veloran", paneTitles));
        auto* field = new QWidget;
        field->setFocusPolicy(Qt::StrongFocus);
        window.setCentralWidget(field);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        field->setFocus();
        QTest::keyClick(field, keys.key(), keys.keyboardModifiers());
        QCOMPARE(receiver.sent, QList<MainMenu::Command>({ MainMenu::Command(command) }));
    }

    // In Arabic an item whose title is all Latin ("veloran.app…") reads as
    // one left-to-right run: laid out right to left, its "…" stands at its
    // end, right of its letters, not before them.
    void rightToLeftLatinTitlesEndOnTheirSide()
    {
        L10n::setCode("ar");
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
        Recorder receiver;
        std::unique_ptr<QMenuBar> bar(MainMenu::build(&receiver, "Veloran", paneTitles));
        int checked = 0;
        for (QAction* top : bar->actions())
            for (QAction* a : top->menu()->actions()) {
                const QString title = a->text().section(QLatin1Char('\t'), 0, 0);
                const qsizetype dots = title.lastIndexOf(QChar(0x2026));
                if (dots < 0)
                    continue;
                const bool latin = std::none_of(title.begin(), title.end(), [](QChar c) {
                    return c.direction() == QChar::DirR || c.direction() == QChar::DirAL;
                });
                if (!latin)
                    continue;
                const qsizetype first = std::find_if(title.begin(), title.end(), [](QChar c) { return c.isLetter(); }) - title.begin();
                const RtlLine line(title);
                QVERIFY2(line.x(int(dots)) > line.x(int(first)), qPrintable(title + " shows its \u2026 first"));
                ++checked;
            }
        QVERIFY(checked > 0); // the Help menu's site item
    }

    // In Arabic the shortcut of an item is a left-to-right run: laid out right
    // to left, "Ctrl" still stands left of "Shift" and "Shift" left of "[".
    void rightToLeftShortcutsKeepTheirOrder()
    {
        L10n::setCode("ar");
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
        Recorder receiver;
        std::unique_ptr<QMenuBar> bar(MainMenu::build(&receiver, "Veloran", paneTitles));
        QAction* previous = MainMenu::command(bar.get(), MainMenu::Command::previousTab);
        QVERIFY(previous);
        const QString text = previous->text();
        QVERIFY2(text.contains(QLatin1Char('\t')), qPrintable(text));
        const QString keys = text.section(QLatin1Char('\t'), 1);
        QCOMPARE(keys, L10n::ltr(previous->shortcut().toString(QKeySequence::NativeText)));

        const RtlLine line(keys);
        const int ctrl = int(keys.indexOf("Ctrl")), shift = int(keys.indexOf("Shift")), bracket = int(keys.indexOf('['));
        QVERIFY(ctrl >= 0 && shift > ctrl && bracket > shift);
        QVERIFY(line.x(ctrl) < line.x(shift));
        QVERIFY(line.x(shift) < line.x(bracket));

        // Left to right the shortcut is Qt's own column: no tab in the title.
        L10n::setCode("en");
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        std::unique_ptr<QMenuBar> plain(MainMenu::build(&receiver, "Veloran", paneTitles));
        QVERIFY(!MainMenu::command(plain.get(), MainMenu::Command::previousTab)->text().contains(QLatin1Char('\t')));
    }
};

VELORAN_TEST_MAIN(MainMenuTest)
#include "tst_mainmenu.moc"
