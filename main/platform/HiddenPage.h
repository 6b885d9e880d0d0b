#pragma once
// A page of the product web site that works out of sight for a bridge (the
// namer, the visualizer): on the one shared web profile, loaded once on first
// need, with everyone who asked before the load settled told its outcome
// together.
//
// The web engine has no load time-out of its own, so a load that has not
// settled after loadTimeout() counts as failed. A navigation cancelled by a
// newer one is not a result: its waiters wait for the newer one. A later
// navigation of the page by itself replaces the stored outcome.
//
// Main thread only.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;
class QWebEngineLoadingInfo;
class QWebEnginePage;

class HiddenPage : public QObject {
    Q_OBJECT
public:
    enum class State { idle, loading, loaded, failed };

    static constexpr std::chrono::milliseconds defaultLoadTimeout { 60000 };

    // `path` on the site (SiteRules::address, read when the load starts).
    // `page`, when given, is the page to load (a subclass with its owner's
    // rules; it must be on WebProfile::shared()), and becomes this object's
    // child; otherwise a plain page on the shared profile is made.
    explicit HiddenPage(const QString& path, QWebEnginePage* page = nullptr, QObject* parent = nullptr);
    ~HiddenPage() override;

    QWebEnginePage* page() const { return m_page; }
    State state() const { return m_state; }
    // The address the page was asked to load; none before the first load,
    // or when the site's origin gives no valid address for the path.
    std::optional<QUrl> address() const { return m_address; }
    // How many loads were started.
    int loadsStarted() const { return m_loadsStarted; }

    void setLoadTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    std::chrono::milliseconds loadTimeout() const { return m_timeout; }

    // Starts the load when nothing was loaded yet; does nothing otherwise.
    // An origin that gives no valid address fails at once.
    void warmUp();
    // Loads the page again (after a fault the owner cannot undo in place),
    // whatever state it is in; waiters of an unsettled load wait for this one.
    void reload();

    using Done = std::function<void(bool loaded)>;
    // `done` runs on the main thread with the load's outcome: at once when
    // the page has settled and no load is under way, else when the load
    // under way (started here when none was) settles. It never runs after
    // `context` (when given) or this object is gone. Waiters run in the
    // order they arrived.
    void whenLoaded(QObject* context, Done done);

Q_SIGNALS:
    // A load settled (every settling, also a later navigation of the page).
    void settled(bool loaded);

private:
    void start();
    void onLoadingChanged(const QWebEngineLoadingInfo& info);
    void settle(bool loaded);

    struct Waiter {
        QPointer<QObject> context;
        bool hasContext = false;
        Done done;
    };

    QString m_path;
    QWebEnginePage* m_page = nullptr;
    QTimer* m_timer = nullptr;
    State m_state = State::idle;
    std::optional<QUrl> m_address;
    int m_loadsStarted = 0;
    std::chrono::milliseconds m_timeout = defaultLoadTimeout;
    QList<Waiter> m_waiters;
};
