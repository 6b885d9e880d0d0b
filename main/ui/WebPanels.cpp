/*
 * Shows Qt file dialogs and message boxes for a web page and reports the outcome through
 * callbacks. openPanel, alert and confirm each build a self-deleting dialog, wrap their callback
 * with once(), and connect it both to finished and to destroyed. The callback therefore runs a
 * single time, on whichever of the two comes first. WebPanelPage's file-chooser and JavaScript
 * overrides must return synchronously, so they run a local event loop in waitForAnswer until that
 * callback fires.
 */
#include "ui/WebPanels.h"

#include "platform/L10n.h"
#include "service/Session.h"

#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWebEngineView>

#include <memory>

namespace {

// Wraps a callback so that it runs at most once, whichever path gets there first.
template <typename... Args>
std::function<void(Args...)> once(std::function<void(Args...)> f)
{
    // Every copy of the returned function shares this callback, so copies held by different
    // connections see the same emptied state.
    auto pending = std::make_shared<std::function<void(Args...)>>(std::move(f));
    return [pending](Args... args) {
        if (!*pending)
            return;
        // The callback is moved out and cleared before the call, so a second invocation, even one
        // reached from inside the call, finds it empty and returns.
        auto call = std::move(*pending);
        *pending = nullptr;
        call(args...);
    };
}

QMessageBox* makeBox(const QString& message, QWidget* over)
{
    // The box is parented to the top-level window rather than to the widget itself, so it sits
    // over the whole window.
    QWidget* parent = over ? over->window() : nullptr;
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("Veloran"));
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral("Veloran"));
    box->setInformativeText(message);
    // The page's words are text, never markup.
    if (auto* info = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        info->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::NoIcon);
    return box;
}

// Window-modal over a window (a sheet), application-modal without one.
void present(QDialog* dialog)
{
    if (dialog->parentWidget()) {
        // open() shows the dialog window-modal over its parent and returns without blocking.
        dialog->open();
    } else {
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->show();
    }
}

} // namespace

namespace WebPanels {

void openPanel(const OpenRequest& request, const std::optional<QUrl>& startIn, QWidget* over,
    std::function<void(std::optional<QList<QUrl>>)> done)
{
    auto answer = once(std::move(done));
    QWidget* parent = over ? over->window() : nullptr;
    auto* dialog = new QFileDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (request.allowsDirectories) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog->setFileMode(request.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    // A start URL that is not a local file is ignored, and the dialog opens in its default
    // directory.
    if (startIn && startIn->isLocalFile())
        dialog->setDirectory(startIn->toLocalFile());
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer](int result) {
        if (result == QDialog::Accepted) {
            QList<QUrl> urls = dialog->selectedUrls();
            answer(urls);
        } else {
            answer(std::nullopt);
        }
    });
    // Covers a dialog deleted without finishing. After a normal finish, once() has already spent
    // the callback, so this call does nothing.
    QObject::connect(dialog, &QObject::destroyed, [answer] { answer(std::nullopt); });
    present(dialog);
}

void alert(const QString& message, QWidget* over, std::function<void()> done)
{
    auto answer = once(std::move(done));
    QMessageBox* box = makeBox(message, over);
    QPushButton* ok = box->addButton(L10n::t(L10n::Key::ok), QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    // Any way the box ends counts as acknowledged.
    QObject::connect(box, &QMessageBox::finished, box, [answer](int) { answer(); });
    QObject::connect(box, &QObject::destroyed, [answer] { answer(); });
    present(box);
}

void confirm(const QString& message, QWidget* over, std::function<void(bool)> done)
{
    auto answer = once(std::move(done));
    QMessageBox* box = makeBox(message, over);
    QPushButton* ok = box->addButton(L10n::t(L10n::Key::ok), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(L10n::t(L10n::Key::cancel), QMessageBox::RejectRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(cancel);
    // Only a click on OK confirms; Cancel, Escape or closing the window all give false.
    QObject::connect(box, &QMessageBox::finished, box, [box, ok, answer](int) { answer(box->clickedButton() == ok); });
    QObject::connect(box, &QObject::destroyed, [answer] { answer(false); });
    present(box);
}

} // namespace WebPanels

// ---- The page -------------------------------------------------------------------

WebPanelPage::WebPanelPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent)
{
}

QWidget* WebPanelPage::hostWidget() const { return QWebEngineView::forPage(this); }

namespace {

// The page waits for its answer: run the panel and a local event loop until
// the answer has come.
template <typename Start>
void waitForAnswer(Start start)
{
    QEventLoop loop;
    // The flag catches an answer given synchronously inside start. Calling quit() before exec()
    // would not stop the loop, so exec is skipped in that case.
    auto answered = std::make_shared<bool>(false);
    start([answered, &loop] {
        *answered = true;
        loop.quit();
    });
    if (!*answered)
        loop.exec();
}

} // namespace

QStringList WebPanelPage::chooseFiles(FileSelectionMode mode, const QStringList&, const QStringList&)
{
    WebPanels::OpenRequest request;
    // FileSelectUploadFolder picks a directory; any other mode picks existing files, and several
    // are allowed only for FileSelectOpenMultiple.
    request.allowsMultipleSelection = mode == FileSelectOpenMultiple;
    request.allowsDirectories = mode == FileSelectUploadFolder;
    std::optional<QUrl> start;
    // The page's startFolder hook is used when it is set; otherwise the session's destination
    // folder is.
    const QUrl folder = startFolder ? startFolder() : Session::shared().destination();
    if (folder.isValid() && !folder.isEmpty())
        start = folder;
    QStringList chosen;
    waitForAnswer([&](std::function<void()> finished) {
        WebPanels::openPanel(request, start, hostWidget(), [&chosen, finished](std::optional<QList<QUrl>> urls) {
            // A cancelled panel leaves chosen empty.
            if (urls)
                for (const QUrl& u : *urls)
                    chosen << u.toLocalFile();
            finished();
        });
    });
    return chosen;
}

void WebPanelPage::javaScriptAlert(const QUrl&, const QString& msg)
{
    waitForAnswer([&](std::function<void()> finished) { WebPanels::alert(msg, hostWidget(), finished); });
}

bool WebPanelPage::javaScriptConfirm(const QUrl&, const QString& msg)
{
    bool result = false;
    waitForAnswer([&](std::function<void()> finished) {
        WebPanels::confirm(msg, hostWidget(), [&result, finished](bool ok) {
            result = ok;
            finished();
        });
    });
    return result;
}
