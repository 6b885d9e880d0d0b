#pragma once
// Renders a track into a video with the look of the product web site's
// visualizer page: a view holding that page (origin + "/visualizer/", on the
// shared web profile, loaded once on first need), driven by script. It sets
// the page's look from a VisualizerStyle, hands the page the track's audio
// and artwork as if the user had chosen them, starts the page's own export,
// watches it, and catches the video the page downloads at the end.
//
// The page draws its frames only while the view is on screen, so a render
// neither starts nor goes on while the bridge cannot render (Failure hidden).
// canRender() knows a hidden or minimised window and one the window system
// does not expose; X11 does not report a window covered by another, so a
// covered window still counts as renderable there.
//
// One export per render: after a failed, hidden or timed-out export the page
// is loaded again (and the style applied again), so a late download of one
// render never completes the next one's; a download counts only while its
// render waits for it. The video is written to a hidden temporary in the
// target folder and renamed onto its name only when whole, so an earlier
// video of the same name stays until then.
//
// Main thread only.
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/RunInputs.h"
#include "video/VisualizerStyle.h"

class HiddenPage;
class QTimer;
class QWebEngineDownloadRequest;
class QWebEngineView;
class VisualizerPage;

class VisualizerBridge : public QWidget {
    Q_OBJECT
public:
    struct Failure {
        enum class Kind {
            renderFailed,         // detail: the reason
            timedOut,             // seconds: the time allowed
            notLoaded,
            hidden,
            noOutput,
            settledWithoutOutput,
            unreadableAudio,      // detail: why the audio file could not be read
            pageError,            // detail: the page script's error
        };
        Kind kind = Kind::renderFailed;
        QString detail;
        double seconds = 0;

        // The readable description.
        QString text() const;
    };

    struct Outcome {
        std::optional<QString> file; // the written video
        std::optional<Failure> failure;
        bool ok() const { return file.has_value(); }
    };
    using Done = std::function<void(const Outcome&)>;

    static QString path() { return QStringLiteral("/visualizer/"); }
    static constexpr std::chrono::milliseconds defaultGrace { 90000 };

    explicit VisualizerBridge(QWidget* parent = nullptr);
    ~VisualizerBridge() override;

    // Starts loading the page once; does nothing after that.
    void warmUp();
    // True when the view, its ancestors and its window are shown, the window
    // is not minimised and the window system exposes it.
    bool canRender() const;
    // Sets the page's look once the page has loaded (and again after every
    // later load); never fails, reports nothing.
    void apply(const VisualizerStyle& style);
    // Renders `audio` with the optional artwork, title and artist line into
    // the folder `into`. `done` runs once on the main thread with the file,
    // or the failure; never after the bridge is gone. One render at a time:
    // a render asked for while one runs fails at once. The video never takes
    // the place of one of `inputs` (the run's own files): that render fails
    // with "it would replace …" and leaves nothing behind.
    void render(const QString& audio, const QString& title, const QString& artist,
                const std::optional<QString>& artwork, const QString& into, Done done, RunInputs inputs = {});
    bool isRendering() const { return bool(m_done); }

    // Time allowed beyond the track's length (90 s; tests shorten it).
    void setGrace(std::chrono::milliseconds grace) { m_grace = grace; }
    // The text of the page's last alert (cleared when an export starts).
    std::optional<QString> lastAlert() const { return m_lastAlert; }

    QWebEngineView* web() const { return m_web; }
    HiddenPage* hiddenPage() const { return m_hidden; }

    // The page scripts, bodies of async functions. The push script runs
    // after FileHandover::pushFunction(), with the arguments audioUrl, artUrl,
    // filename, title and artist.
    static const QString& applyScript();
    static const QString& pushScript();
    static const QString& wrapScript();
    static const QString& stateScript();

private:
    friend class VisualizerPage;
    void applyNow();
    void onLoaded(bool ok);
    void startExport(const QString& audio, const QString& title, const QString& artist,
                     const std::optional<QString>& artwork, const QString& into);
    void exportStarted(double duration);
    void watch();
    void onDownload(QWebEngineDownloadRequest* download);
    // Ends the render under way with `outcome` (the first end only). After
    // an export had started, a failed end loads the page again.
    void finish(const Outcome& outcome);

    QWebEngineView* m_web = nullptr;
    VisualizerPage* m_page = nullptr;
    HiddenPage* m_hidden = nullptr;
    QTimer* m_watch = nullptr;
    std::optional<VisualizerStyle> m_style;
    std::optional<QString> m_lastAlert;
    std::chrono::milliseconds m_grace = defaultGrace;

    // The render under way.
    Done m_done;
    bool m_exporting = false;
    QString m_target;  // where the video goes
    QString m_folder;  // the folder `into`
    RunInputs m_inputs; // what the video must not replace
    double m_duration = 0;
    QElapsedTimer m_clock;
    qint64 m_deadlineMs = 0;
    bool m_settling = false; // the page said 'settled'; the download has a little longer
    bool m_stateAsked = false;
    QPointer<QWebEngineDownloadRequest> m_download;
    QString m_temporary; // the download's hidden temporary
    quint64 m_render = 0; // counts renders, so late answers of an earlier one are dropped
};
