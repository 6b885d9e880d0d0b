#pragma once
// A tool page of the product's own web site in a pane of the tools column,
// made to feel like part of the application: a style sheet injected at
// document creation hides the site's navigation, advertising and partner
// blocks and restyles the tool's cards in the application's colours; every
// navigation stays on the site (advertising hosts are blocked, links to other
// sites open in the user's browser); the page's file, alert and confirm
// requests get the application's panels; files the page offers for download
// are saved into the save folder; and the track selected in the files pane is
// handed to the visualizer page.
//
// The page lives on the one shared web profile. Nothing loads until the pane
// is first activated.
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

#include "platform/SiteRules.h"
#include "video/VisualizerStyle.h"

class AccentButton;
class QLabel;
class QWebEngineDownloadRequest;
class QWebEngineLoadingInfo;
class QWebEngineNewWindowRequest;
class QWebEngineView;
class ToolPage;

class ToolTab : public QWidget {
    Q_OBJECT
public:
    // `route` is the tool page's path on the site ("/visualizer/"); `note`,
    // when given, shows in a tinted band above the page.
    explicit ToolTab(const QString& route, const std::optional<QString>& note = std::nullopt,
                     QWidget* parent = nullptr);
    ~ToolTab() override;

    // ---- The style sheet ---------------------------------------------------
    // Rules that hide the site's own page chrome (may be replaced before a
    // pane is made).
    static QString& chromeCSS();
    // Rules that restyle the tool's cards in the application's colours.
    static const QString& appStyleCSS();
    // chromeCSS() directly followed by appStyleCSS().
    static QString styleSheet();
    // `text` as the inside of a double-quoted script string: backslashes
    // doubled, double quotes escaped, line breaks as \n (and the other line
    // terminators a script string cannot hold, escaped the same way).
    static QString scriptString(const QString& text);
    // The document-creation script that adds the style sheet once, as a
    // <style id="veloran-app-chrome"> in the head.
    static QString chromeScript();

    // ---- Page downloads ----------------------------------------------------
    // The page's suggested name made safe as one file name inside a folder:
    // only its last path component, without control or direction characters
    // (FileName::withoutControls) and without the dots and white space it
    // begins with (FileName::withoutLeadingDots: never a hidden name, which
    // could take the form of the app's own records and temporaries), short
    // enough for uniquePath's number. A name the gate still refuses
    // (FileName) becomes "download".
    static QString safeFileName(const QString& suggested);
    // The first free path in `folder` for `name`: the name itself, else
    // "stem 2.ext", "stem 3.ext", … (no extension: "name 2"). Paths listed in
    // `taken` count as occupied.
    static QString uniquePath(const QString& folder, const QString& name, const QSet<QString>& taken = {});

    // ---- The pane ----------------------------------------------------------
    // First call: marks the pane loaded and loads the page; later calls do nothing.
    void activate();
    // Loads the tool page (hides any failure message first).
    void reload();
    // "Try again": loads the page again while the failure message stays and
    // the button, greyed to "Trying again…", shows that it is trying; both go
    // when the page loads, and a new failure takes their place.
    void tryAgain();
    bool isTrying() const { return m_trying; }

    // The failure message for a load that ended with `code` (the web engine's
    // network error number) in `domain`, in the interface's words: whether the
    // site could not be reached (its host named) or the tool could not be
    // loaded, and on the next line what went wrong.
    static QString failureText(int domain, int code);
    // Hands the selected track (audio, artwork, file name, title) to the
    // visualizer page; a track already handed over is not sent again. `done`
    // (when given) runs once on the main thread when the push finished, failed
    // or was skipped.
    void loadSelection(std::function<void()> done = {});
    // The look chosen on the visualizer page; none on another page, unless
    // the last load succeeded and none is under way, or when the page does
    // not answer.
    void readVisualizerStyle(std::function<void(std::optional<VisualizerStyle>)> done);
    // The naming pattern chosen on a namer page; none likewise, or when empty.
    void readNamerSettings(std::function<void(std::optional<QString>)> done);

    // The routes of the site's tools the pane knows by name.
    static QString visualizerRoute() { return QStringLiteral("/visualizer/"); }
    static QString namerRoute() { return QStringLiteral("/namer/"); }
    // True when `route` names the same page as `tool` (the path alone, slashes
    // around it not counted).
    static bool isRoute(const QString& route, const QString& tool);
    // True when the pane shows the visualizer page.
    bool isVisualizer() const;
    // True when the last load of the page succeeded and none is under way.
    bool hasLoadedPage() const;

    QString route() const { return m_route; }
    std::optional<QString> note() const { return m_note; }
    bool isLoaded() const { return m_loaded; }
    std::optional<QString> loadedSelection() const { return m_loadedSelection; }
    std::optional<QUrl> lastDownload() const { return m_lastDownload; }

    QWebEngineView* web() const { return m_web; }
    QLabel* status() const { return m_status; }
    AccentButton* retryButton() const { return m_retry; }
    QWidget* band() const { return m_band; }

    // The page script that puts the track into the visualizer's inputs (run
    // after FileHandover::pushFunction(), with audioUrl, artUrl, filename, title).
    static const QString& pushScript();

Q_SIGNALS:
    // A page download was saved (its path): whole and on the disk, at a
    // name it took without replacing anything.
    void downloadSaved(const QString& path);

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    friend class ToolPage;
    void placeOverlays();
    void showFailure(const QString& text);
    void setTrying(bool trying);
    void onLoadingChanged(const QWebEngineLoadingInfo& info);
    void onNewWindow(QWebEngineNewWindowRequest& request);
    void onDownload(QWebEngineDownloadRequest* download);

    QWebEngineView* m_web = nullptr;
    ToolPage* m_page = nullptr;
    QString m_route;
    bool m_loaded = false;
    QLabel* m_status = nullptr;
    AccentButton* m_retry = nullptr;
    bool m_trying = false;
    QWidget* m_band = nullptr;
    std::optional<QString> m_note;
    std::optional<QString> m_loadedSelection;
    std::optional<QUrl> m_lastDownload;
    QSet<QString> m_downloading; // targets of downloads still running
    // Downloads still running, each with the temporary it writes.
    QList<std::pair<QPointer<QWebEngineDownloadRequest>, QString>> m_claims;
    bool m_pageLoading = false;
    bool m_lastLoadOk = false; // the last load of the page ended in success
    QList<std::function<void()>> m_afterLoad; // pushes waiting for the page to finish loading
};
