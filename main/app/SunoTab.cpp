#include "app/SunoTab.h"

#include "platform/Endpoints.h"
#include "platform/PageFunction.h"
#include "platform/Settings.h"
#include "platform/WebProfile.h"
#include "service/Session.h"
#include "ui/Theme.h"
#include "ui/WebTabStop.h"

#include <QScopeGuard>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>

namespace {
// Longer than any sign-in library needs, shorter than the capture interval.
constexpr std::chrono::milliseconds captureTimeout { 15000 };
}

SunoTab::SunoTab(QWidget* parent, Web web)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("SunoTab"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_zoom = storedZoom();
    if (web == Web::now)
        makeWeb();
}

void SunoTab::makeWeb()
{
    if (m_web)
        return;
    // Sign-out needs the service's cookies followed from before the first
    // page loads.
    WebProfile::watchServiceCookies();
    m_web = new QWebEngineView(this);
    auto* page = WebProfile::newPage(m_web);
    page->setBackgroundColor(Theme::bg());
    m_web->setPage(page);
    // Tab passes the view by until a page shows in it.
    WebTabStop::set(m_web, false);
    layout()->addWidget(m_web);

    connect(page, &QWebEnginePage::urlChanged, this, &SunoTab::onUrlChanged);
    connect(page, &QWebEnginePage::loadFinished, this, &SunoTab::onLoadFinished);

    applyZoom();
    goHome();

    m_timer = new QTimer(this);
    m_timer->setInterval(captureIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &SunoTab::captureToken);
    m_timer->start();
}

QWebEngineView* SunoTab::web()
{
    makeWeb();
    return m_web;
}

SunoTab::~SunoTab()
{
    if (m_timer)
        m_timer->stop();
}

QUrl SunoTab::homeURL() { return QUrl(Endpoints::serviceHome()); }

QString SunoTab::serviceHost() { return homeURL().host().toLower(); }


bool SunoTab::isUsableToken(const QString& text)
{
    // A token travels in a request header: a line break or any other control
    // character would let a page answer reshape the request.
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

void SunoTab::goHome()
{
    if (m_web)
        m_web->load(homeURL());
    else
        makeWeb(); // which loads the home page
}

std::optional<QUrl> SunoTab::currentURL() const
{
    if (!m_web)
        return std::nullopt;
    const QUrl url = m_web->url();
    if (url.isEmpty())
        return std::nullopt;
    return url;
}

void SunoTab::captureToken()
{
    if (!m_web)
        return;
    const QUrl url = m_web->url();
    if (!url.isValid() || url.host().isEmpty())
        return;
    if (!Endpoints::isServiceHost(url.host()))
        return;
    // Never read a session out of a page that arrived in the clear.
    if (!Endpoints::isSecureForCredentials(url))
        return;
    PageFunction::call(
        m_web->page(), tokenScript, {}, this, [this](const PageResult& r) { applyCapture(r); }, captureTimeout);
}

void SunoTab::applyCapture(const PageResult& result)
{
    const auto done = qScopeGuard([this] { Q_EMIT captureApplied(); });
    if (!result.ok() || !result.value.isString())
        return;
    const QString token = result.value.toString();
    if (!token.isEmpty()) {
        if (!isUsableToken(token))
            return;
        if (token != Session::shared().token())
            Session::shared().setToken(token);
        m_emptyCaptures = 0;
        return;
    }
    ++m_emptyCaptures;
    if (m_emptyCaptures >= emptyCapturesToClear && !Session::shared().token().isEmpty())
        Session::shared().setToken(QString());
}

void SunoTab::onUrlChanged(const QUrl& url)
{
    Session::shared().setOpenSunoURL(url.isEmpty() ? std::nullopt : std::optional<QUrl>(url));
    applyZoom();
}

void SunoTab::onLoadFinished(bool ok)
{
    WebTabStop::set(m_web, ok);
    if (!ok) {
        reportFirstLoad();
        return;
    }
    Session::shared().setOpenSunoURL(currentURL());
    applyZoom();
    reportFirstLoad();
    QTimer::singleShot(captureDelayMs, this, &SunoTab::captureToken);
}

void SunoTab::reportFirstLoad()
{
    if (m_reportedFirstLoad)
        return;
    m_reportedFirstLoad = true;
    auto callback = std::move(onFirstLoad);
    onFirstLoad = nullptr;
    if (callback)
        callback();
    Q_EMIT firstLoadReported();
}

double SunoTab::storedZoom()
{
    const double z = Settings::number(zoomKey, defaultZoom);
    return std::isfinite(z) && z > 0 ? z : defaultZoom;
}

int SunoTab::nearestStep(double zoom)
{
    int best = 0;
    for (int i = 1; i < int(steps.size()); ++i) {
        if (std::abs(steps[i] - zoom) < std::abs(steps[best] - zoom))
            best = i;
    }
    return best;
}

void SunoTab::nudgeZoom(int delta)
{
    const int index = std::clamp(nearestStep(m_zoom) + delta, 0, int(steps.size()) - 1);
    setZoom(steps[index]);
}

void SunoTab::setZoom(double zoom)
{
    if (!std::isfinite(zoom) || zoom <= 0)
        return;
    m_zoom = zoom;
    Settings::setValue(zoomKey, zoom);
    applyZoom();
}

void SunoTab::applyZoom()
{
    // The engine accepts 25 % to 500 %; it keeps the factor per page, but set
    // it again after navigations so a new site never resets it.
    const double z = std::clamp(m_zoom, 0.25, 5.0);
    if (m_web && !qFuzzyCompare(m_web->zoomFactor(), z))
        m_web->setZoomFactor(z);
}
