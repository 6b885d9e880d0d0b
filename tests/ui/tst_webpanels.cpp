// The panels a web page opens: each request is answered exactly once, on
// every path; confirmations answer true only for the first button; file
// panels honour multiple and folder requests and start where they are told;
// the page's text is never read as markup.
#include "PanelButtons.h"
#include "support/FileDialogs.h"
#include "support/TestMain.h"

#include "platform/L10n.h"
#include "ui/WebPanels.h"

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <memory>

namespace {

// Polls for up to 10 seconds until a visible T exists: under parent when one is given, otherwise
// among top-level widgets, where the last visible match wins. It returns nullptr on timeout, which
// callers check with QVERIFY.
template <typename T>
T* waitForChild(QWidget* parent)
{
    T* found = nullptr;
    auto look = [&] {
        if (parent)
            found = parent->findChild<T*>();
        else
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
                    found = t;
        // A widget that is found but not yet visible keeps the poll going, so callers get a panel
        // that is shown and ready for clicks and keys.
        return found != nullptr && found->isVisible();
    };
    if (!QTest::qWaitFor(look, 10000))
        return nullptr;
    return found;
}

} // namespace

class TestWebPanels : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void alertIsAnsweredOnce()
    {
        QWidget window;
        window.resize(500, 400);
        window.show();
        int answers = 0;
        // A tag and an ampersand, so reading the text as markup would change what the box shows.
        const QString message = "<b>Saved</b> & done";
        WebPanels::alert(message, &window, [&] { ++answers; });
        QMessageBox* box = waitForChild<QMessageBox>(&window);
        QVERIFY(box);
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        // The box's main text is the application name; the page's message goes into the
        // informative text.
        QCOMPARE(box->text(), "Veloran");
        QCOMPARE(box->informativeText(), message);
        // QMessageBox gives its informative label this object name, and finding it lets the
        // label's own text format be checked.
        auto* info = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        QVERIFY(info);
        QCOMPARE(info->textFormat(), Qt::PlainText);
        QCOMPARE(box->buttons().size(), 1);
        QCOMPARE(box->buttons()[0]->text(), L10n::t(L10n::Key::ok));
        QCOMPARE(answers, 0);
        box->buttons()[0]->click();
        // The answer may arrive after the click returns, hence the retry.
        QTRY_COMPARE(answers, 1);
        QTRY_VERIFY(!window.findChild<QMessageBox*>());
        // Still one after the box has gone, so closing the box gives no second answer.
        QCOMPARE(answers, 1);
    }

    void confirm_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("answer");
        QTest::newRow("OK") << "ok" << true;
        QTest::newRow("Cancel") << "cancel" << false;
        QTest::newRow("Escape") << "escape" << false;
        // Deleting the parent window while the box is open must still answer, with false.
        QTest::newRow("window closed under it") << "destroy" << false;
    }
    void confirm()
    {
        QFETCH(QString, how);
        QFETCH(bool, answer);
        // Held by pointer so the destroy row can delete the window while the question is open.
        auto window = std::make_unique<QWidget>();
        window->resize(500, 400);
        window->show();
        QList<bool> answers;
        WebPanels::confirm("Delete it?", window.get(), [&](bool ok) { answers << ok; });
        QMessageBox* box = waitForChild<QMessageBox>(window.get());
        QVERIFY(box);
        QCOMPARE(box->text(), "Veloran");
        QCOMPARE(box->buttons().size(), 2);
        QPushButton* ok = buttonTitled(box, L10n::t(L10n::Key::ok));
        QPushButton* cancel = buttonTitled(box, L10n::t(L10n::Key::cancel));
        QVERIFY(ok && cancel);
        // OK is the default button, the one Enter picks.
        QCOMPARE(box->defaultButton(), ok);
        if (how == "ok")
            ok->click();
        else if (how == "cancel")
            cancel->click();
        else if (how == "escape")
            QTest::keyClick(box, Qt::Key_Escape);
        else
            window.reset();
        QTRY_COMPARE(answers.size(), 1);
        QCOMPARE(answers[0], answer);
        // Lets any queued second answer arrive before the count is checked again.
        QCoreApplication::processEvents();
        QCOMPARE(answers.size(), 1);
    }

    void withoutAWindowItIsApplicationModal()
    {
        int answers = 0;
        WebPanels::alert("Hello", nullptr, [&] { ++answers; });
        // With no parent, the box is looked for among top-level widgets.
        QMessageBox* box = waitForChild<QMessageBox>(nullptr);
        QVERIFY(box);
        QCOMPARE(box->windowModality(), Qt::ApplicationModal);
        box->buttons()[0]->click();
        QTRY_COMPARE(answers, 1);
    }

    void filePanel_data()
    {
        QTest::addColumn<bool>("multiple");
        QTest::addColumn<bool>("directories");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QStringList>("chosen");
        QTest::newRow("one file") << false << false << true << QStringList { "a.wav" };
        QTest::newRow("several files") << true << false << true << QStringList { "a.wav", "b.wav" };
        QTest::newRow("a folder") << false << true << true << QStringList { "sub" };
        // A cancelled panel answers with no value, which differs from an empty list.
        QTest::newRow("cancelled") << true << false << false << QStringList {};
    }
    void filePanel()
    {
        QFETCH(bool, multiple);
        QFETCH(bool, directories);
        QFETCH(bool, accept);
        QFETCH(QStringList, chosen);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Two empty files and one folder give both file and folder modes something to pick.
        for (const char* name : { "a.wav", "b.wav" }) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir(dir.path()).mkdir("sub"));

        QWidget window;
        window.resize(700, 500);
        window.show();
        // Each answer is appended, so the list's size shows how often the callback ran.
        QList<std::optional<QList<QUrl>>> answers;
        WebPanels::OpenRequest request;
        request.allowsMultipleSelection = multiple;
        request.allowsDirectories = directories;
        WebPanels::openPanel(request, QUrl::fromLocalFile(dir.path()), &window,
            [&](std::optional<QList<QUrl>> urls) { answers << urls; });
        QFileDialog* dialog = waitForChild<QFileDialog>(&window);
        QVERIFY(dialog);
        // The panel must be Qt's own widget dialog, the kind this test drives through the
        // QFileDialog it finds.
        QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
        // Canonical paths are compared, so a temporary folder reached through a symbolic link
        // still matches.
        QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(dir.path()).canonicalPath());
        if (directories) {
            QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
            QVERIFY(dialog->testOption(QFileDialog::ShowDirsOnly));
        } else {
            // Multiple selection maps to ExistingFiles and single selection to ExistingFile; both
            // accept only files that exist.
            QCOMPARE(dialog->fileMode(), multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        }
        if (accept) {
            FileDialogs::answer(dialog, chosen);
        } else {
            dialog->reject();
        }
        QTRY_COMPARE(answers.size(), 1);
        if (!accept) {
            QVERIFY(!answers[0].has_value());
            return;
        }
        QVERIFY(answers[0].has_value());
        QStringList names;
        // Each URL must be a local file directly inside the temporary folder, and the names are
        // compared in the order they were returned.
        for (const QUrl& u : *answers[0]) {
            QVERIFY(u.isLocalFile());
            QCOMPARE(QFileInfo(u.toLocalFile()).canonicalPath(), QDir(dir.path()).canonicalPath());
            names << QFileInfo(u.toLocalFile()).fileName();
        }
        QCOMPARE(names, chosen);
    }
};

VELORAN_TEST_MAIN(TestWebPanels)
#include "tst_webpanels.moc"
