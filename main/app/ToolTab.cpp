#include "app/ToolTab.h"

#include "ui/Alerts.h"
#include "platform/DesktopHook.h"
#include "platform/FileName.h"
#include "platform/L10n.h"
#include "platform/PageFunction.h"
#include "platform/SafeWrite.h"
#include "platform/TrackRef.h"
#include "platform/WebProfile.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/Labels.h"
#include "ui/Theme.h"
#include "ui/WebTabStop.h"
#include "ui/WebPanels.h"
#include "platform/FileHandover.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <chrono>
#include <memory>
#include <utility>

#include <unistd.h>

namespace {

// Drops what a page download claimed. The web engine writes a download
// under its name + ".download" until it is complete, and keeps that file
// after an interruption for a resume the pane never asks for.
// Room a page's file name keeps for the " <n>" of a taken name, in bytes.
constexpr qsizetype numberRoom = 11;

void dropDownload(const QString& temporary)
{
    SafeWrite::release(temporary);
    ::unlink(QFile::encodeName(temporary + QStringLiteral(".download")).constData());
}

} // namespace

// The pane's page: its navigation rules, and no new windows (links that ask
// for one open in the user's browser instead).
class ToolPage : public WebPanelPage {
public:
    ToolPage(QWebEngineProfile* profile, ToolTab* tab)
        : WebPanelPage(profile, tab)
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
    {
        switch (SiteRules::navigationDecision(url, isMainFrame)) {
        case SiteRules::Decision::allow:
            return true;
        case SiteRules::Decision::cancel:
            return false;
        case SiteRules::Decision::openOutside:
            DesktopHook::open(url);
            return false;
        }
        return false;
    }

    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

namespace {

constexpr std::chrono::milliseconds pushTimeout { 120000 };
constexpr std::chrono::milliseconds readTimeout { 15000 };

// The tinted band that carries the pane's note.
class NoteBand : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::withAlpha(Theme::accent(), 0.1)); }
};

QString initialChromeCSS()
{
    return QStringLiteral(
        "/* The site's header, tab strip, footer, affiliate note and support card. */\n"
        ".header, .tabs, .footer, .affiliate-note, .support-card { display: none !important; }\n"
        "/* The notice the site shows to narrow windows, which the pane is. */\n"
        "#mobileNoticeBanner { display: none !important; }\n"
        "/* Unclassed children of the container: the affiliate and advertising blocks. */\n"
        ".container > div:not([class]) { display: none !important; }\n"
        "/* Donation button and partner block of the render-waiting dialog. */\n"
        "#renderLoungeModal .render-modal-card > .coffee-btn, "
        "#renderLoungeModal .render-modal-card > div:nth-child(4) { display: none !important; }\n"
        ".adsbygoogle, ins.adsbygoogle { display: none !important; }\n"
        "body { padding: 12px 12px 20px !important; }\n"
        ".container { max-width: none !important; gap: 14px !important; }\n");
}

} // namespace

// ---- The style sheet -------------------------------------------------------

QString& ToolTab::chromeCSS()
{
    static QString css = initialChromeCSS();
    return css;
}

const QString& ToolTab::appStyleCSS()
{
    static const QString css = QStringLiteral(
        "/* The tool's own heading and intro: the pane's tab already names it. */\n"
        ".tab-content > .card > div:first-child h2, .tab-content > .card > div:first-child p "
        "{ display: none !important; }\n"
        ".tab-content .card { background: #11141e !important; border: 1px solid #1d2334 !important; "
        "border-radius: 12px !important; box-shadow: none !important; backdrop-filter: none !important; "
        "padding: 14px !important; }\n"
        ".tab-content .card div[style*=\"border-radius: 14px\"], "
        ".tab-content .card div[style*=\"border-radius: 16px\"] { background: #0c101a !important; "
        "border: 1px solid #1d2334 !important; border-radius: 10px !important; }\n"
        ".tab-content label { font-size: 9.5px !important; font-weight: 800 !important; "
        "letter-spacing: 0.4px !important; text-transform: uppercase !important; color: #6b7280 !important; }\n"
        ".tab-content select, .tab-content input[type=\"text\"] { background: #0c101a !important; "
        "border: 1px solid #232d40 !important; border-radius: 8px !important; color: #f3f4f6 !important; "
        "font-size: 12px !important; font-weight: 500 !important; height: 30px !important; }\n"
        ".tab-content .btn-primary { background: linear-gradient(300deg, #ff7a18 0%, #af002d 100%) !important; "
        "border: none !important; color: #ffffff !important; }\n"
        ".tab-content .btn { border-radius: 9px !important; font-size: 12px !important; "
        "font-weight: 700 !important; box-shadow: none !important; }\n"
        ".tab-content div[style*=\"dashed\"] { border: 1px dashed #232d40 !important; "
        "border-radius: 10px !important; background: #0c101a !important; }\n");
    return css;
}

QString ToolTab::styleSheet() { return chromeCSS() + appStyleCSS(); }

QString ToolTab::scriptString(const QString& text)
{
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '"': out += QStringLiteral("\\\""); break;
        case '\n': out += QStringLiteral("\\n"); break;
        // Line terminators a string literal cannot hold either.
        case '\r': out += QStringLiteral("\\r"); break;
        case 0x2028: out += QStringLiteral("\\u2028"); break;
        case 0x2029: out += QStringLiteral("\\u2029"); break;
        default: out += c;
        }
    }
    return out;
}

QString ToolTab::chromeScript()
{
    return QStringLiteral("(function () {\n"
                          "  var css = \"") +
           scriptString(styleSheet()) +
           QStringLiteral("\";\n"
                          "  function inject() {\n"
                          "    if (document.getElementById('veloran-app-chrome')) return true;\n"
                          "    var root = document.head || document.documentElement;\n"
                          "    if (!root) return false;\n"
                          "    var style = document.createElement('style');\n"
                          "    style.id = 'veloran-app-chrome';\n"
                          "    style.textContent = css;\n"
                          "    root.appendChild(style);\n"
                          "    return true;\n"
                          "  }\n"
                          "  if (!inject()) {\n"
                          "    // Nothing to attach to yet: add the sheet as soon as the root\n"
                          "    // element exists, before the page first paints.\n"
                          "    var watch = new MutationObserver(function () { if (inject()) watch.disconnect(); });\n"
                          "    watch.observe(document, { childList: true });\n"
                          "  }\n"
                          "  document.addEventListener('DOMContentLoaded', inject);\n"
                          "})();\n");
}

// ---- Page downloads --------------------------------------------------------

QString ToolTab::safeFileName(const QString& suggested)
{
    QString name = suggested;
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    if (cut >= 0)
        name = name.mid(cut + 1);
    QString clean = FileName::withoutLeadingDots(FileName::withoutControls(name)).trimmed();
    // A file name holds at most 255 bytes, with room for " <n>" when the name
    // is taken; shorten the stem, keep the extension.
    while (QFile::encodeName(clean).size() > FileName::maxBytes - numberRoom) {
        const qsizetype dot = clean.lastIndexOf(QLatin1Char('.'));
        const qsizetype at = dot > 0 && clean.size() - dot <= 16 ? dot - 1 : clean.size() - 1;
        clean.remove(at, 1);
    }
    if (!FileName::isPlain(clean, numberRoom))
        return QStringLiteral("download");
    return clean;
}

QString ToolTab::uniquePath(const QString& folder, const QString& name, const QSet<QString>& taken)
{
    const QDir dir(folder);
    const auto occupied = [&taken](const QString& path) {
        const QFileInfo info(path);
        return info.exists() || info.isSymLink() || taken.contains(path);
    };
    const QString first = dir.filePath(name);
    if (!occupied(first))
        return first;
    // The stem is the name without its last extension; a leading dot alone
    // does not start one (".env" has none).
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > 0;
    const QString stem = hasExtension ? name.left(dot) : name;
    const QString extension = hasExtension ? name.mid(dot + 1) : QString();
    for (int n = 2;; ++n) {
        QString candidate = stem + QLatin1Char(' ') + QString::number(n);
        if (hasExtension)
            candidate += QLatin1Char('.') + extension;
        const QString path = dir.filePath(candidate);
        if (!occupied(path))
            return path;
    }
}

// ---- The pane --------------------------------------------------------------

ToolTab::ToolTab(const QString& route, const std::optional<QString>& note, QWidget* parent)
    : QWidget(parent)
    , m_route(route)
    , m_note(note)
{
    setObjectName(QStringLiteral("ToolTab"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::bg());
    setPalette(pal);

    m_web = new QWebEngineView(this);
    m_page = new ToolPage(WebProfile::shared(), this);
    m_page->setBackgroundColor(Theme::bg());
    // A failed load keeps what the pane showed and gets the pane's own
    // message and button, not the browser's error page.
    m_page->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    m_page->setParent(m_web);
    m_web->setPage(m_page);

    QWebEngineScript chrome;
    chrome.setName(QStringLiteral("veloran-app-chrome"));
    chrome.setInjectionPoint(QWebEngineScript::DocumentCreation);
    chrome.setRunsOnSubFrames(false);
    chrome.setWorldId(QWebEngineScript::ApplicationWorld);
    chrome.setSourceCode(chromeScript());
    m_page->scripts().insert(chrome);

    // Tab passes the view by until it shows the tool.
    WebTabStop::set(m_web, false);
    connect(m_page, &QWebEnginePage::loadingChanged, this, &ToolTab::onLoadingChanged);
    connect(m_page, &QWebEnginePage::newWindowRequested, this, &ToolTab::onNewWindow);
    connect(WebProfile::shared(), &QWebEngineProfile::downloadRequested, this, &ToolTab::onDownload);

    m_band = new NoteBand;
    m_band->setObjectName(QStringLiteral("noteBand"));
    if (m_note) {
        auto* bandLayout = new QVBoxLayout(m_band);
        bandLayout->setContentsMargins(14, 8, 14, 8);
        auto* label = Labels::themed(*m_note, 11, QFont::Medium, Theme::textSecond());
        label->setWordWrap(true);
        bandLayout->addWidget(label);
    } else {
        m_band->setFixedHeight(0);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_band);
    layout->addWidget(m_web, 1);

    m_status = Labels::themed(QString(), 12, QFont::Normal, Theme::textSecond(), this);
    m_status->setObjectName(QStringLiteral("toolStatus"));
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);
    m_status->hide();
    m_retry = new AccentButton(L10n::t(L10n::Key::tryAgain), this);
    m_retry->setObjectName(QStringLiteral("toolRetry"));
    setTrying(false);
    m_retry->hide();
    connect(m_retry, &QPushButton::clicked, this, &ToolTab::tryAgain);
}

ToolTab::~ToolTab()
{
    // The page goes before the view and the profile outlives both.
    disconnect(WebProfile::shared(), nullptr, this, nullptr);
    // Downloads still running end with the pane, leaving nothing behind.
    for (const auto& [download, temporary] : std::as_const(m_claims)) {
        if (download) {
            download->disconnect(this);
            download->cancel();
        }
        dropDownload(temporary);
    }
}

void ToolTab::activate()
{
    if (m_loaded)
        return;
    m_loaded = true;
    reload();
}

void ToolTab::reload()
{
    const std::optional<QUrl> address = SiteRules::pageAddress(m_route);
    if (!address)
        return;
    m_status->hide();
    m_retry->hide();
    setTrying(false);
    m_pageLoading = true; // until this load has ended
    m_web->load(*address);
}

void ToolTab::tryAgain()
{
    if (!SiteRules::pageAddress(m_route))
        return;
    setTrying(true);
    m_pageLoading = true; // until this load has ended
    m_web->load(*SiteRules::pageAddress(m_route));
}

void ToolTab::setTrying(bool trying)
{
    m_trying = trying;
    m_retry->setText(L10n::t(trying ? L10n::Key::toolTrying : L10n::Key::tryAgain));
    m_retry->setEnabled(!trying);
    Labels::setColour(m_status, trying ? Theme::textMuted() : Theme::textSecond());
    // At least 120 wide, and wide enough for either title in every language.
    const QFontMetrics fm(m_retry->font());
    const int title = std::max(fm.horizontalAdvance(L10n::t(L10n::Key::tryAgain)),
                               fm.horizontalAdvance(L10n::t(L10n::Key::toolTrying)));
    m_retry->setFixedSize(std::max(120, title + 32), 32);
    placeOverlays();
}

QString ToolTab::failureText(int domain, int code)
{
    using Info = QWebEngineLoadingInfo;
    using L10n::Key;
    // The network error numbers of the web engine (Chromium's net::Error).
    Key why = Key::toolWhyOther;
    switch (code) {
    case -105: // name not resolved
    case -137: // name resolution failed
        why = Key::toolWhyAddress;
        break;
    case -106: // internet disconnected
    case -109: // address unreachable
    case -21: // network changed
        why = Key::toolWhyOffline;
        break;
    case -7: // timed out
    case -118: // connection timed out
        why = Key::toolWhyTimeout;
        break;
    case -100: // connection closed
    case -101: // connection reset
    case -102: // connection refused
    case -103: // connection aborted
    case -104: // connection failed
    case -130: // proxy connection failed
    case -324: // empty response
        why = Key::toolWhyRefused;
        break;
    default:
        if (domain == Info::CertificateErrorDomain || (code <= -200 && code > -300))
            why = Key::toolWhySecure;
        else if (domain == Info::DnsErrorDomain)
            why = Key::toolWhyAddress;
        break;
    }
    const bool reaching = domain == Info::ConnectionErrorDomain || domain == Info::DnsErrorDomain
        || domain == Info::CertificateErrorDomain;
    const QString head = reaching ? L10n::tf(Key::toolNoReach, { L10n::ltr(SiteRules::siteHost()) }) : L10n::t(Key::toolNoLoad);
    return head + QLatin1Char('\n') + L10n::t(why);
}

void ToolTab::showFailure(const QString& text)
{
    setTrying(false);
    m_status->setText(text);
    m_status->show();
    m_retry->show();
    placeOverlays();
    m_status->raise();
    m_retry->raise();
}

void ToolTab::onLoadingChanged(const QWebEngineLoadingInfo& info)
{
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        m_pageLoading = true;
        return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        m_lastLoadOk = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus;
        // Trying again worked: the message and the button go.
        if (m_trying && !m_page->isLoading()) {
            setTrying(false);
            m_status->hide();
            m_retry->hide();
        }
        break;
    case QWebEngineLoadingInfo::LoadFailedStatus: {
        // A cancelled request (our own navigation rules, a newer load) and an
        // HTTP error page are not failures of the pane.
        constexpr int aborted = -3;
        if (info.errorCode() == aborted)
            break;
        // An error page is not the tool either, though the pane shows it as it is.
        m_lastLoadOk = false;
        if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain)
            break;
        showFailure(failureText(int(info.errorDomain()), info.errorCode()));
        break;
    }
    }
    // A load that ended because a newer one took over leaves the wait to that one.
    if (m_page->isLoading())
        return;
    m_pageLoading = false;
    WebTabStop::set(m_web, m_lastLoadOk && m_status->isHidden());
    // Pushes that arrived while the page was loading go now, into the page
    // that is there.
    const auto waiting = std::exchange(m_afterLoad, {});
    for (const auto& run : waiting)
        run();
}

void ToolTab::onNewWindow(QWebEngineNewWindowRequest& request)
{
    // No window is ever opened in the application: web links that ask for one
    // go to the user's browser, unless they lead to an advertising host.
    const QUrl url = request.requestedUrl();
    if (SiteRules::navigationDecision(url, true) == SiteRules::Decision::cancel)
        return;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto"))
        DesktopHook::open(url);
}

void ToolTab::onDownload(QWebEngineDownloadRequest* download)
{
    // The profile is shared: only this pane's page's downloads are ours.
    if (!download || download->page() != m_page || download->state() != QWebEngineDownloadRequest::DownloadRequested)
        return;
    const QString folder = Session::shared().destination().toLocalFile();
    QDir().mkpath(folder);
    const QString path = uniquePath(folder, safeFileName(download->suggestedFileName()), m_downloading);
    m_lastDownload = QUrl::fromLocalFile(path);
    m_downloading.insert(path);
    // The web engine writes a hidden temporary beside the name; the file
    // takes the name only once it is whole and on the disk, and never in
    // place of a file that appeared there meanwhile.
    const QString temporary = SafeWrite::claim(path, QStringLiteral("download"));
    m_claims.append({ download, temporary });
    download->setDownloadDirectory(QFileInfo(temporary).absolutePath());
    download->setDownloadFileName(QFileInfo(temporary).fileName());

    const auto couldNotSave = [](const QString& reason) {
        Alerts::run({ L10n::t(L10n::Key::couldNotSave), reason, { QStringLiteral("OK") }, Alert::Style::warning });
    };
    connect(download, &QWebEngineDownloadRequest::stateChanged, this,
            [this, download, path, temporary, couldNotSave](QWebEngineDownloadRequest::DownloadState state) {
                if (state != QWebEngineDownloadRequest::DownloadCompleted
                    && state != QWebEngineDownloadRequest::DownloadInterrupted
                    && state != QWebEngineDownloadRequest::DownloadCancelled)
                    return;
                m_downloading.remove(path);
                m_claims.removeIf([download](const auto& claim) { return claim.first == download; });
                switch (state) {
                case QWebEngineDownloadRequest::DownloadCompleted:
                    if (const SafeWrite::Outcome placed
                        = SafeWrite::place(temporary, path, SafeWrite::Place::keepExisting);
                        !placed.ok()) {
                        couldNotSave(placed.error);
                        return;
                    }
                    Session::shared().postFilesChanged();
                    Q_EMIT downloadSaved(path);
                    DesktopHook::show(QUrl::fromLocalFile(path));
                    return;
                case QWebEngineDownloadRequest::DownloadInterrupted:
                    dropDownload(temporary);
                    couldNotSave(download->interruptReasonString());
                    return;
                default:
                    dropDownload(temporary);
                    return;
                }
            });
    download->accept();
}

const QString& ToolTab::pushScript()
{
    // The same file hand-over as the visualizer bridge's (FileHandover).
    static const QString script = QStringLiteral(R"JS(
await push('vizImageInput', artUrl, 'cover.jpg', 'image/jpeg');
await push('vizAudioInput', audioUrl, filename, 'audio/mpeg');
const title_ = document.getElementById('vizTitle');
if (title_) title_.value = title;
return true;
)JS");
    return script;
}

void ToolTab::loadSelection(std::function<void()> done)
{
    const auto finish = [done] {
        if (done)
            done();
    };
    if (!m_loaded || !isVisualizer())
        return finish();
    const std::optional<TrackRef> track = Session::shared().selection();
    if (!track || !track->audio)
        return finish();
    if (m_loadedSelection && *m_loadedSelection == track->name)
        return finish();
    m_loadedSelection = track->name;

    // The first showing asks right after the page started loading: the track
    // goes in once the page is there.
    const TrackRef chosen = *track;
    QPointer<ToolTab> self(this);
    auto run = [self, chosen, done] {
        if (!self) {
            if (done)
                done();
            return;
        }
        // The files are opened now and handed over as the page reads them.
        const QUrl page = self->m_page->url();
        const FileHandover::Offer audio = FileHandover::offer(chosen.audio->toLocalFile(), page, pushTimeout);
        if (!audio.ok()) {
            if (done)
                done();
            return;
        }
        const FileHandover::Offer art = chosen.artwork
            ? FileHandover::offerPicture(chosen.artwork->toLocalFile(), page, pushTimeout)
            : FileHandover::Offer {};
        const QJsonObject args {
            { QStringLiteral("filename"), QFileInfo(chosen.audio->toLocalFile()).fileName() },
            { QStringLiteral("title"), chosen.name },
        };
        FileHandover::push(
            self->m_page, pushScript(), args,
            { { QStringLiteral("audioUrl"), audio }, { QStringLiteral("artUrl"), art } }, self,
            [done](const PageResult&) {
                if (done)
                    done();
            },
            pushTimeout);
    };
    if (m_pageLoading)
        m_afterLoad.append(run);
    else
        run();
}

bool ToolTab::isVisualizer() const { return isRoute(m_route, visualizerRoute()); }

bool ToolTab::isRoute(const QString& route, const QString& tool)
{
    // The path alone, without a query or fragment, and with or without the
    // slashes around it.
    const auto bare = [](const QString& r) {
        QString path = QUrl(r).path();
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        while (path.startsWith(QLatin1Char('/')))
            path.remove(0, 1);
        return path;
    };
    return bare(route) == bare(tool);
}

bool ToolTab::hasLoadedPage() const { return m_loaded && m_lastLoadOk && !m_pageLoading; }

void ToolTab::readVisualizerStyle(std::function<void(std::optional<VisualizerStyle>)> done)
{
    // A pane still loading, or showing a failed load, holds no choice of the
    // user's: its document answers only defaults.
    if (!isVisualizer() || !hasLoadedPage())
        return done(std::nullopt);
    PageFunction::call(
        m_page, VisualizerStyle::readJS(), {}, this,
        [done](const PageResult& r) {
            done(VisualizerStyle::fromJson(r.ok() ? std::optional<QJsonValue>(r.value) : std::nullopt));
        },
        readTimeout);
}

void ToolTab::readNamerSettings(std::function<void(std::optional<QString>)> done)
{
    if (!isRoute(m_route, namerRoute()) || !hasLoadedPage())
        return done(std::nullopt);
    PageFunction::call(
        m_page, QStringLiteral("return (document.getElementById('namerPatternFormat') || {}).value || '';"), {},
        this,
        [done](const PageResult& r) {
            if (r.ok() && r.value.isString() && !r.value.toString().isEmpty())
                return done(r.value.toString());
            done(std::nullopt);
        },
        readTimeout);
}

void ToolTab::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    placeOverlays();
}

void ToolTab::placeOverlays()
{
    // The message sits centred, 18 above the middle, at least 24 from either
    // side; the button 14 below it.
    const int maxWidth = std::max(0, width() - 48);
    const int textWidth = std::min(maxWidth, m_status->sizeHint().width());
    const int textHeight = m_status->heightForWidth(textWidth) > 0 ? m_status->heightForWidth(textWidth)
                                                                  : m_status->sizeHint().height();
    const int centreY = height() / 2 - 18;
    m_status->setGeometry((width() - textWidth) / 2, centreY - textHeight / 2, textWidth, textHeight);
    m_retry->move((width() - m_retry->width()) / 2, m_status->geometry().bottom() + 1 + 14);
}
