// A real page asking its host: alert() and confirm() get our panels over the
// view's window and the page receives their answers; file choices start in the
// given folder and come back as local paths (nothing for a cancelled panel).
#include "PanelButtons.h"
#include "support/FileDialogs.h"
#include "support/Modals.h"
#include "support/TestMain.h"

#include "ui/WebPanels.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <functional>

namespace {

// The using declaration makes QWebEnginePage's protected chooseFiles public here, so the test can
// call the picker directly instead of having a page ask for it.
class Probe : public WebPanelPage {
public:
    using WebPanelPage::WebPanelPage;
    using WebPanelPage::chooseFiles;
};

// Runs `answer` on the next dialog of type T once it shows up; any other modal
// window is turned away, so a missing dialog fails the test instead of hanging it.
template <typename T>
void answerWhenShown(std::function<void(T*)> answer)
{
    Modals::answerNext<T>(std::move(answer));
}

} // namespace

// Every case shows a real view and has Modals answer the panel the page opens, so each needs a
// display and a working web engine.
class GuiWebPanels : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pageGetsTheAnswers_data()
    {
        // Each row holds the page script, the button to press, the title the page must end up with
        // and the text the panel must show; the title is how the page reports confirm()'s answer
        // back to the test.
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::newRow("confirm OK") << "document.title = 'c:' + confirm('Sure?')" << "OK" << "c:true" << "Sure?";
        QTest::newRow("confirm Cancel") << "document.title = 'c:' + confirm('Sure?')" << "Cancel" << "c:false"
                                        << "Sure?";
        // The markup in the alert text must come back character for character as the panel's
        // informative text.
        QTest::newRow("alert") << "alert('<i>Hi</i>'); document.title = 'a:done'" << "OK" << "a:done" << "<i>Hi</i>";
    }
    void pageGetsTheAnswers()
    {
        QFETCH(QString, script);
        QFETCH(QString, button);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QWebEngineView view;
        auto* page = new WebPanelPage(QWebEngineProfile::defaultProfile(), &view);
        view.setPage(page);
        view.resize(600, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QString seenMessage;
        Qt::WindowModality modality = Qt::NonModal;
        // Registered before the page loads, so the panel raised by the script is caught; the
        // handler records what it saw, then presses the row's button only if one with that title
        // exists.
        answerWhenShown<QMessageBox>([&](QMessageBox* box) {
            seenMessage = box->informativeText();
            modality = box->windowModality();
            if (QPushButton* b = buttonTitled(box, button))
                b->click();
        });
        // setTimeout with 0 runs the row's script only after the inline script block has finished.
        view.setHtml("<html><body><script>setTimeout(function(){" + script + "}, 0)</script></body></html>");
        QTRY_COMPARE_WITH_TIMEOUT(view.title(), title, 60000);
        // WindowModal blocks only the view's window rather than the whole application.
        QCOMPARE(modality, Qt::WindowModal);
        QCOMPARE(seenMessage, message);
    }

    void fileChoices_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("pick");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("several") << int(QWebEnginePage::FileSelectOpenMultiple) << QStringList { "a.txt", "b.txt" }
                                 << QStringList { "a.txt", "b.txt" };
        QTest::newRow("one") << int(QWebEnginePage::FileSelectOpen) << QStringList { "b.txt" } << QStringList { "b.txt" };
        QTest::newRow("folder") << int(QWebEnginePage::FileSelectUploadFolder) << QStringList { "sub" }
                                << QStringList { "sub" };
        QTest::newRow("cancelled") << int(QWebEnginePage::FileSelectOpen) << QStringList {} << QStringList {};
    }
    void fileChoices()
    {
        QFETCH(int, mode);
        QFETCH(QStringList, pick);
        QFETCH(QStringList, expected);
        // Two empty files and a subfolder give every row something to pick; QTemporaryDir removes
        // them when the case ends.
        QTemporaryDir dir;
        for (const char* name : { "a.txt", "b.txt" }) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        QWebEngineView view;
        auto* page = new Probe(QWebEngineProfile::defaultProfile(), &view);
        // startFolder supplies the dialog's first directory; the check below compares both sides
        // as canonical paths, so links inside the temporary path do not make them differ.
        page->startFolder = [&] { return QUrl::fromLocalFile(dir.path()); };
        view.setPage(page);
        view.show();
        QString startedIn;
        QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
        answerWhenShown<QFileDialog>([&](QFileDialog* d) {
            startedIn = d->directory().canonicalPath();
            fileMode = d->fileMode();
            // An empty pick list stands for the user cancelling, which must yield no paths.
            if (pick.isEmpty()) {
                d->reject();
                return;
            }
            FileDialogs::answer(d, pick);
        });
        // chooseFiles returns only once the handler above has answered or rejected the dialog, so
        // the recorded folder and mode are ready for the checks that follow.
        const QStringList chosen = page->chooseFiles(QWebEnginePage::FileSelectionMode(mode), {}, {});
        QCOMPARE(startedIn, QDir(dir.path()).canonicalPath());
        // Only the folder row requires the dialog to be in Directory mode.
        if (mode == QWebEnginePage::FileSelectUploadFolder)
            QCOMPARE(fileMode, QFileDialog::Directory);
        // Only file names are compared, because the full paths depend on where the temporary
        // folder was created.
        QStringList names;
        for (const QString& path : chosen)
            names << QFileInfo(path).fileName();
        QCOMPARE(names, expected);
    }
};

VELORAN_TEST_MAIN(GuiWebPanels)
#include "gui_webpanels.moc"
