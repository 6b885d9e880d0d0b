#pragma once
// Native panels for what a web page asks its host for: a file choice (an HTML
// file input), a plain alert and a confirmation. Each request is answered
// exactly once on every path, including a cancelled or destroyed panel. The
// page's text is always shown as plain text, never interpreted as markup.
//
// WebPanelPage is the page class for web views that want these panels (the
// web tool pane); the helpers below are its building blocks and can be called
// directly.
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>

#include <functional>
#include <optional>

class QWidget;

namespace WebPanels {

// What the page's file input asks for.
struct OpenRequest {
    bool allowsMultipleSelection = false;
    bool allowsDirectories = false; // a folder request: folders only, no files
};

// A window-modal file panel over `over`'s window (application-modal without
// one), starting in `startIn` (the default folder when none). `done` receives
// the chosen files, in the panel's order, or nothing when it was cancelled.
void openPanel(const OpenRequest& request, const std::optional<QUrl>& startIn, QWidget* over,
    std::function<void(std::optional<QList<QUrl>>)> done);

// An alert titled "Veloran" showing `message`, with one button "OK";
// window-modal over `over`'s window, application-modal without one. `done`
// runs once it is closed.
void alert(const QString& message, QWidget* over, std::function<void()> done);

// A confirmation titled "Veloran" showing `message`, with the buttons "OK"
// (first, default) and "Cancel". `done` receives true only when "OK" closed it.
void confirm(const QString& message, QWidget* over, std::function<void(bool)> done);

} // namespace WebPanels

class WebPanelPage : public QWebEnginePage {
    Q_OBJECT
public:
    explicit WebPanelPage(QWebEngineProfile* profile, QObject* parent = nullptr);

    // The folder file choices start in; the save folder unless set.
    std::function<QUrl()> startFolder;

protected:
    QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
        const QStringList& acceptedMimeTypes) override;
    void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;

private:
    QWidget* hostWidget() const;
};
