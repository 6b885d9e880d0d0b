#pragma once
// The service's own web site, on the left of the main window. The user signs
// in and browses here; the pane captures the page's session token into
// Session (memory only), records which service page is open and reports the
// first finished or failed load once, so the launch splash can go.
#include <QUrl>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QTimer;
class QWebEngineView;
struct PageResult;

class SunoTab : public QWidget {
    Q_OBJECT
public:
    // When the web view is made: with the pane, or at makeWeb() (the main
    // window makes it after its first frame; the web engine starts with it).
    enum class Web { now, later };
    explicit SunoTab(QWidget* parent = nullptr, Web web = Web::now);
    ~SunoTab() override;

    static inline const QString zoomKey = QStringLiteral("sunoZoom");
    static constexpr std::array<double, 9> steps { 0.6, 0.7, 0.75, 0.8, 0.85, 0.9, 1.0, 1.1, 1.25 };
    static constexpr double defaultZoom = 0.8;
    static constexpr int captureIntervalMs = 20000;
    static constexpr int captureDelayMs = 1500;
    static constexpr int emptyCapturesToClear = 2;
    // Asks the page's sign-in library for the session token; '' when there is none.
    static inline const QString tokenScript =
        QStringLiteral("try { return await window.Clerk.session.getToken(); } catch (e) { return ''; }");

    // Called once, at the first finished or failed navigation. Settable by the owner.
    std::function<void()> onFirstLoad;

    // Makes the web view and loads the home page in it, once.
    void makeWeb();
    bool hasWeb() const { return m_web != nullptr; }

    // One capture attempt (the timer and each finished load call it).
    void captureToken();
    // Loads the service's home page again.
    void goHome();
    std::optional<QUrl> currentURL() const;

    // Moves the page zoom `delta` steps along `steps` and stores it.
    void nudgeZoom(int delta);
    // Sets the page zoom to `zoom` and stores it.
    void setZoom(double zoom);
    double zoom() const { return m_zoom; }

    // The web view, made now when it was not yet.
    QWebEngineView* web();
    int emptyCaptures() const { return m_emptyCaptures; }
    bool reportedFirstLoad() const { return m_reportedFirstLoad; }

    // The home page and its host. Only pages on the service's hosts
    // (Endpoints::isServiceHost) are asked for a token.
    static QUrl homeURL();
    static QString serviceHost();
    // The step index nearest to `zoom` (a tie keeps the lower step).
    static int nearestStep(double zoom);
    // The zoom stored under zoomKey, or the default when none is usable.
    static double storedZoom();
    // A page answer is only taken as a token when it holds no control characters.
    static bool isUsableToken(const QString& text);

    // Applies one capture outcome by the session rules (the page function's completion).
    void applyCapture(const PageResult& result);

Q_SIGNALS:
    // After each capture outcome was applied (tests wait on it).
    void captureApplied();
    // Once, after the first finished or failed load (after onFirstLoad ran).
    void firstLoadReported();

private:
    void onUrlChanged(const QUrl& url);
    void onLoadFinished(bool ok);
    void reportFirstLoad();
    void applyZoom();

    QWebEngineView* m_web = nullptr;
    QTimer* m_timer = nullptr;
    bool m_reportedFirstLoad = false;
    int m_emptyCaptures = 0;
    double m_zoom = defaultZoom;
};
