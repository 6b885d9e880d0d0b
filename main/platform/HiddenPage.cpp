#include "platform/HiddenPage.h"

#include "platform/SiteRules.h"
#include "platform/WebProfile.h"

#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <utility>

HiddenPage::HiddenPage(const QString& path, QWebEnginePage* page, QObject* parent)
    : QObject(parent)
    , m_path(path)
    , m_page(page ? page : new QWebEnginePage(WebProfile::shared(), this))
    , m_timer(new QTimer(this))
{
    m_page->setParent(this);
    // A failed load is reported to the owner, never shown as an error page
    // whose own load would pass for the tool.
    m_page->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        if (m_state != State::loading)
            return;
        // Stopping ends the navigation as cancelled, which is ignored below:
        // the time-out is the outcome.
        settle(false);
        m_page->triggerAction(QWebEnginePage::Stop);
    });
    connect(m_page, &QWebEnginePage::loadingChanged, this, &HiddenPage::onLoadingChanged);
}

HiddenPage::~HiddenPage()
{
    // Waiters are not called while this object is going.
    m_waiters.clear();
    disconnect(m_page, nullptr, this, nullptr);
}

void HiddenPage::warmUp()
{
    if (m_state != State::idle)
        return;
    start();
}

void HiddenPage::reload() { start(); }

void HiddenPage::start()
{
    m_address = SiteRules::address(m_path);
    m_state = State::loading;
    if (!m_address) {
        // No address to load: fail now rather than wait for nothing.
        QTimer::singleShot(0, this, [this] {
            if (m_state == State::loading && !m_address)
                settle(false);
        });
        return;
    }
    ++m_loadsStarted;
    m_timer->start(m_timeout);
    m_page->load(*m_address);
}

void HiddenPage::whenLoaded(QObject* context, Done done)
{
    if (m_state == State::loaded || m_state == State::failed) {
        done(m_state == State::loaded);
        return;
    }
    m_waiters.append({ QPointer<QObject>(context), context != nullptr, std::move(done) });
    warmUp();
}

void HiddenPage::onLoadingChanged(const QWebEngineLoadingInfo& info)
{
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        settle(true);
        return;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        // Stopped or replaced by a newer navigation: not an outcome.
        return;
    case QWebEngineLoadingInfo::LoadFailedStatus: {
        constexpr int aborted = -3; // cancelled, by a newer navigation or our own stop
        if (info.errorCode() == aborted && info.errorDomain() != QWebEngineLoadingInfo::HttpStatusCodeDomain)
            return;
        settle(false);
        return;
    }
    }
}

void HiddenPage::settle(bool loaded)
{
    m_timer->stop();
    m_state = loaded ? State::loaded : State::failed;
    const QList<Waiter> waiting = std::exchange(m_waiters, {});
    QPointer<HiddenPage> self(this);
    for (const Waiter& w : waiting) {
        if (!self)
            return;
        if (w.hasContext && !w.context)
            continue;
        w.done(loaded);
    }
    if (self)
        Q_EMIT settled(loaded);
}
