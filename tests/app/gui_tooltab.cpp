// The web tool pane against a fixture page on a loopback "site": the injected
// style sheet, the navigation rules (outside links reach the desktop hook,
// advertising hosts are blocked, site links stay), page downloads saved into
// the save folder under a unique safe name (and only this page's) through a
// hidden temporary, never over a file and leaving nothing when they fail, the
// selected track handed to the page (whole, whatever its size), the page's
// style read, and a failed load.
#include "app/MainController.h"
#include "app/ToolTab.h"
#include "fakes/FakeService.h"
#include "platform/DesktopHook.h"
#include "platform/DiskSync.h"
#include "platform/FileHandover.h"
#include "platform/L10n.h"
#include "platform/PageFunction.h"
#include "platform/SafeWrite.h"
#include "platform/WebProfile.h"
#include "service/Session.h"
#include "support/TestMain.h"
#include "ui/AccentButton.h"
#include "ui/Alerts.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLabel>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace {

// The tool page the fake site serves (defined at the end of the file: moc
// cannot read a raw string that holds "//").
QByteArray fixturePage(quint16 port);

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray allByteValues()
{
    QByteArray bytes;
    for (int round = 0; round < 40; ++round)
        for (int b = 0; b < 256; ++b)
            bytes.append(char(b));
    return bytes;
}

} // namespace

class ToolTabTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> fake;
    QTemporaryDir saveFolder;
    RecordingDesktopHook* hook = nullptr;

    QVariant evaluate(ToolTab& tab, const QString& script)
    {
        // The answer outlives this call: a page torn down later still calls back.
        auto answer = std::make_shared<std::optional<QVariant>>();
        tab.web()->page()->runJavaScript(script, QWebEngineScript::MainWorld,
                                         [answer](const QVariant& v) { *answer = v; });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answer->has_value(), 60000); }();
        return answer->value_or(QVariant());
    }

    // A real mouse click on the page element with that id (links a script
    // clicks carry no user gesture, which mailto links need).
    void click(ToolTab& tab, const QString& id)
    {
        const QVariantList centre = evaluate(tab, QStringLiteral("(function () {"
                                                                 "  const e = document.getElementById('%1');"
                                                                 "  e.scrollIntoView({ block: 'center' });"
                                                                 "  const b = e.getBoundingClientRect();"
                                                                 "  return [b.left + b.width / 2, b.top + b.height / 2];"
                                                                 "})()")
                                                      .arg(id))
                                        .toList();
        QCOMPARE(centre.size(), 2);
        QWidget* target = tab.web()->focusProxy();
        QVERIFY(target);
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(qRound(centre[0].toDouble()), qRound(centre[1].toDouble())));
    }

    // Points the site's pages at `origin` until restore() or the end of the
    // scope, whichever comes first.
    class SiteOrigin {
    public:
        explicit SiteOrigin(const QByteArray& origin)
            : m_before(qgetenv("VELORAN_SITE_ORIGIN"))
        {
            qputenv("VELORAN_SITE_ORIGIN", origin);
        }
        ~SiteOrigin() { restore(); }
        void restore()
        {
            if (std::exchange(m_set, false))
                qputenv("VELORAN_SITE_ORIGIN", m_before);
        }

    private:
        QByteArray m_before;
        bool m_set = true;
    };

    // A shown pane with its page loaded.
    void open(ToolTab& tab)
    {
        tab.resize(400, 700);
        tab.show();
        QSignalSpy loaded(tab.web()->page(), &QWebEnginePage::loadFinished);
        tab.activate();
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 60000);
        QVERIFY(loaded.first().first().toBool());
    }

    // With VELORAN_SHOT_DIR set, saves what the screen shows of the pane there.
    void shoot(ToolTab& tab, const QString& name)
    {
        const QString dir = qEnvironmentVariable("VELORAN_SHOT_DIR");
        if (dir.isEmpty())
            return;
        QTest::qWait(500);
        const QRect r(tab.mapToGlobal(QPoint(0, 0)), tab.size());
        tab.screen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).save(dir + "/" + name + ".png");
    }

    // Where Tab stops in `window`, in turn, from its first control: Tab is
    // pressed until the keyboard comes back round or enters a web page (which
    // keeps Tab for its own elements).
    QList<QWidget*> tabStops(QWidget& window)
    {
        QList<QWidget*> stops;
        window.activateWindow();
        // A loaded machine can take seconds to hand the window the keyboard.
        if (!QTest::qWaitForWindowActive(&window, 30000))
            return stops;
        for (int i = 0; i < 12; ++i) {
            QWidget* from = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
            QTest::keyClick(from, Qt::Key_Tab);
            QWidget* now = QApplication::focusWidget();
            if (!now || stops.contains(now))
                break;
            stops << now;
            if (qobject_cast<QWebEngineView*>(now->parentWidget()))
                break;
        }
        return stops;
    }

    // Every entry of `folder`, hidden ones included.
    static QStringList entries(const QString& folder)
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    }

    // The pane's page downloads the site's `path` (a link with the download
    // attribute, clicked by the page).
    void startDownload(ToolTab& tab, const QString& path)
    {
        evaluate(tab, QStringLiteral("(function () {"
                                     "  const a = document.createElement('a');"
                                     "  a.href = '%1'; a.download = '';"
                                     "  document.body.appendChild(a); a.click(); return 1;"
                                     "})()")
                          .arg(path));
    }

    QStringList hostsAsked() const
    {
        QStringList hosts;
        for (const FakeService::Request& r : fake->requests())
            hosts << QString::fromUtf8(r.header("host"));
        return hosts;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(saveFolder.isValid());
        fake = std::make_unique<FakeService>();
        // Every request for a host other than this computer goes to our own
        // fake as a proxy, so even a navigation the pane failed to stop never
        // leaves the machine (nor asks a name server). Set before the first
        // web page starts the browser engine.
        QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        flags += " --proxy-server=http://127.0.0.1:" + QByteArray::number(fake->port());
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
        const QByteArray page = fixturePage(fake->port());
        fake->routePrefix(QStringLiteral("/visualizer/"), [page](const FakeService::Request&) {
            return std::optional(FakeService::Response::withStatus(200, page).header("Content-Type", "text/html"));
        });
        fake->addFile(QStringLiteral("/files/mix.mp3"), QByteArray("ID3 fake mix bytes"));
        // A body cut off before its announced end, every time it is asked
        // for; its validators make the web engine keep what came for a resume.
        fake->route(QStringLiteral("/files/cut.bin"), [](const FakeService::Request&) {
            return std::optional(FakeService::Response::reset()
                                     .header("Content-Type", "application/octet-stream")
                                     .header("ETag", "\"cut-1\"")
                                     .header("Last-Modified", "Mon, 02 Jan 2023 10:00:00 GMT")
                                     .header("Accept-Ranges", "bytes"));
        });
        // 16 KiB every 100 ms: minutes for the whole file.
        fake->route(QStringLiteral("/files/slow.bin"), [](const FakeService::Request&) {
            FakeService::Response slow;
            slow.generatedSize = 4 * 1024 * 1024;
            slow.chunkDelayMs = 100;
            return std::optional(slow.header("Content-Type", "application/octet-stream"));
        });
        fake->route(QStringLiteral("/files/other.bin"), [](const FakeService::Request&) {
            return std::optional(FakeService::Response::withStatus(200, "other")
                                     .header("Content-Type", "application/octet-stream")
                                     .header("Content-Disposition", "attachment; filename=\"other.bin\""));
        });
        qputenv("VELORAN_SITE_ORIGIN", fake->origin().toUtf8());
        Session::shared().setDestination(QUrl::fromLocalFile(saveFolder.path()));
    }

    void init()
    {
        auto recorder = std::make_unique<RecordingDesktopHook>();
        hook = recorder.get();
        DesktopHook::install(std::move(recorder));
        fake->clearLog();
        Session::shared().setSelection(std::nullopt);
    }

    void cleanup() { DesktopHook::install(nullptr); }

    void loadsOnlyWhenActivatedWithTheLanguageAndTheStyleSheet()
    {
        ToolTab tab(QStringLiteral("/visualizer/"));
        QVERIFY(!tab.isLoaded());
        QCOMPARE(fake->count(QStringLiteral("/visualizer/")), 0);
        open(tab);
        QVERIFY(tab.isLoaded());
        const QList<FakeService::Request> asked = fake->requests(QStringLiteral("/visualizer/"));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().query.queryItemValue(QStringLiteral("lang")), L10n::code());

        // The sheet is there once, and it hides and restyles what it should.
        QCOMPARE(evaluate(tab, "document.querySelectorAll('#veloran-app-chrome').length").toInt(), 1);
        QCOMPARE(evaluate(tab, "getComputedStyle(document.getElementById('hdr')).display").toString(),
                 QStringLiteral("none"));
        QCOMPARE(evaluate(tab, "getComputedStyle(document.getElementById('adblock')).display").toString(),
                 QStringLiteral("none"));
        QCOMPARE(evaluate(tab, "getComputedStyle(document.getElementById('heading')).display").toString(),
                 QStringLiteral("none"));
        QCOMPARE(evaluate(tab, "getComputedStyle(document.getElementById('card')).backgroundColor").toString(),
                 QStringLiteral("rgb(17, 20, 30)"));
        QCOMPARE(evaluate(tab, "getComputedStyle(document.body).paddingBottom").toString(), QStringLiteral("20px"));
        shoot(tab, QStringLiteral("tooltab-page"));

        // A second activation loads nothing: the pane still holds its loaded
        // page right after it, and the reload after it is the only load the
        // page starts and finishes, asking the site once more.
        QSignalSpy started(tab.web()->page(), &QWebEnginePage::loadStarted);
        QSignalSpy finished(tab.web()->page(), &QWebEnginePage::loadFinished);
        QVERIFY(tab.hasLoadedPage());
        tab.activate();
        QVERIFY(tab.hasLoadedPage());
        tab.reload();
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() && finished.last().first().toBool(), 60000);
        QCOMPARE(started.size(), 1);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(fake->count(QStringLiteral("/visualizer/")), 2);
    }

    void outsideLinksGoToTheDesktopAndAdvertisingIsBlocked()
    {
        ToolTab tab(QStringLiteral("/visualizer/"));
        open(tab);
        const QUrl start = tab.web()->url();

        click(tab, QStringLiteral("out"));
        QTRY_COMPARE_WITH_TIMEOUT(hook->opened.size(), 1, 60000);
        QCOMPARE(hook->opened.first(), QUrl(fake->originAt(QStringLiteral("localhost")) + "/elsewhere"));
        click(tab, QStringLiteral("mail"));
        QTRY_COMPARE_WITH_TIMEOUT(hook->opened.size(), 2, 60000);
        QCOMPARE(hook->opened.last().scheme(), QStringLiteral("mailto"));
        click(tab, QStringLiteral("ad"));
        // A link of the site itself does navigate; once it has, the clicks
        // before it were decided too.
        click(tab, QStringLiteral("site"));
        QTRY_COMPARE_WITH_TIMEOUT(tab.web()->url().path(), QStringLiteral("/visualizer/next.html"), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(fake->count(QStringLiteral("/visualizer/next.html")), 1, 60000);
        QCOMPARE(start.path(), QStringLiteral("/visualizer/"));

        QCOMPARE(hook->opened.size(), 2); // the advertising link went nowhere
        const QStringList hosts = hostsAsked();
        for (const QString& host : hosts) {
            QVERIFY2(!host.contains(QStringLiteral("doubleclick")), qPrintable(host));
            QVERIFY2(!host.startsWith(QStringLiteral("localhost")), qPrintable(host));
        }
        QVERIFY(!tab.status()->isVisible());
    }

    void newWindowLinksOpenOutside()
    {
        ToolTab tab(QStringLiteral("/visualizer/"));
        open(tab);
        evaluate(tab, "var a = document.getElementById('site'); a.target = '_blank'; a.click(); 1");
        QTRY_COMPARE_WITH_TIMEOUT(hook->opened.size(), 1, 60000);
        QCOMPARE(hook->opened.first().path(), QStringLiteral("/visualizer/next.html"));
        QCOMPARE(tab.web()->url().path(), QStringLiteral("/visualizer/"));
    }

    void navigationRules_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("mainFrame");
        QTest::addColumn<int>("decision");
        const int allow = int(SiteRules::Decision::allow), cancel = int(SiteRules::Decision::cancel),
                  outside = int(SiteRules::Decision::openOutside);
        QTest::newRow("site") << "https://veloran.app/daw/" << true << allow;
        QTest::newRow("site subdomain") << "https://docs.veloran.app/" << true << allow;
        QTest::newRow("look-alike") << "https://evilveloran.app/" << true << outside;
        QTest::newRow("suffix trick") << "https://veloran.app.evil.net/" << true << outside;
        QTest::newRow("other site") << "https://example.com/" << true << outside;
        QTest::newRow("mailto") << "mailto:a@b.c" << true << outside;
        QTest::newRow("ad host") << "https://doubleclick.net/x" << true << cancel;
        QTest::newRow("ad subdomain") << "https://a.b.googlesyndication.com/x" << true << cancel;
        QTest::newRow("ad in a subframe") << "https://doubleclick.net/x" << false << allow;
        QTest::newRow("outside in a subframe") << "https://example.com/" << false << allow;
        QTest::newRow("about") << "about:blank" << true << allow;
        QTest::newRow("blob") << "blob:https://veloran.app/1234" << true << allow;
        QTest::newRow("empty") << "" << true << allow;
    }

    void navigationRules()
    {
        QFETCH(QString, url);
        QFETCH(bool, mainFrame);
        QFETCH(int, decision);
        const QByteArray before = qgetenv("VELORAN_SITE_ORIGIN");
        qputenv("VELORAN_SITE_ORIGIN", "https://veloran.app");
        const int got = int(SiteRules::navigationDecision(QUrl(url), mainFrame));
        qputenv("VELORAN_SITE_ORIGIN", before);
        QCOMPARE(got, decision);
    }

    void pageAddressNeedsASafeOrigin_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("loads");
        QTest::newRow("https") << "https://veloran.app" << true;
        QTest::newRow("loopback http") << "http://127.0.0.1:9" << true;
        QTest::newRow("plain http elsewhere") << "http://veloran.app" << false;
        QTest::newRow("not an address") << "veloran" << false;
    }

    void pageAddressNeedsASafeOrigin()
    {
        QFETCH(QString, origin);
        QFETCH(bool, loads);
        const QByteArray before = qgetenv("VELORAN_SITE_ORIGIN");
        qputenv("VELORAN_SITE_ORIGIN", origin.toUtf8());
        const std::optional<QUrl> address = SiteRules::pageAddress(QStringLiteral("/visualizer/"));
        qputenv("VELORAN_SITE_ORIGIN", before);
        QCOMPARE(address.has_value(), loads);
        if (loads)
            QCOMPARE(address->toString(), origin + "/visualizer/?lang=" + L10n::code());
    }

    void pageDownloadGetsAUniqueNameInTheSaveFolder()
    {
        QDir folder(saveFolder.path());
        for (const char* name : { "mix.mp3", "mix 2.mp3" }) {
            QFile f(folder.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("keep me");
        }
        ToolTab tab(QStringLiteral("/visualizer/"));
        open(tab);
        QSignalSpy saved(&tab, &ToolTab::downloadSaved);
        QSignalSpy filesChanged(&Session::shared(), &Session::filesChanged);
        evaluate(tab, "document.getElementById('dl').click(); 1");
        QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 60000);
        const QString path = saved.first().first().toString();
        QCOMPARE(path, folder.filePath(QStringLiteral("mix 3.mp3")));
        QFile got(path);
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(got.readAll(), QByteArray("ID3 fake mix bytes"));
        for (const char* name : { "mix.mp3", "mix 2.mp3" }) {
            QFile kept(folder.filePath(name));
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), QByteArray("keep me"));
        }
        QVERIFY(filesChanged.size() >= 1);
        QCOMPARE(tab.lastDownload().value_or(QUrl()), QUrl::fromLocalFile(path));
        QCOMPARE(hook->revealed, QList<QUrl> { QUrl::fromLocalFile(path) });

        // A download of another page on the same profile is not the pane's.
        std::optional<QWebEngineDownloadRequest::DownloadState> otherState;
        auto* other = WebProfile::newPage(this);
        QObject::connect(WebProfile::shared(), &QWebEngineProfile::downloadRequested, this,
                         [&](QWebEngineDownloadRequest* d) {
                             if (d->page() == other)
                                 otherState = d->state();
                         });
        other->load(QUrl(fake->url("/files/other.bin")));
        QTRY_VERIFY_WITH_TIMEOUT(otherState.has_value(), 60000);
        QCOMPARE(*otherState, QWebEngineDownloadRequest::DownloadRequested); // nobody accepted it
        // The pane's own next download is saved after it, and it is the only
        // other one the pane saved.
        evaluate(tab, "document.getElementById('dl').click(); 1");
        QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 2, 60000);
        QCOMPARE(saved.last().first().toString(), folder.filePath(QStringLiteral("mix 4.mp3")));
        QVERIFY(!folder.exists(QStringLiteral("other.bin")));
        disconnect(WebProfile::shared(), &QWebEngineProfile::downloadRequested, this, nullptr);
        delete other;
    }

    // The file takes its name only whole, from a hidden temporary beside
    // it; the name was free until then.
    void pageDownloadLandsWholeThroughATemporary()
    {
        QTemporaryDir folder;
        Session::shared().setDestination(QUrl::fromLocalFile(folder.path()));
        const QString target = QDir(folder.path()).filePath(QStringLiteral("mix.mp3"));
        QStringList renamed;
        QByteArray heldAtRename;
        bool targetFreeAtRename = false;
        SafeWrite::setRenamingHook([&](const QString& temporary) {
            renamed << temporary;
            QFile f(temporary);
            heldAtRename = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
            targetFreeAtRename = !QFileInfo::exists(target);
        });
        ToolTab tab(QStringLiteral("/visualizer/"));
        open(tab);
        QSignalSpy saved(&tab, &ToolTab::downloadSaved);
        evaluate(tab, "document.getElementById('dl').click(); 1");
        QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 60000);
        SafeWrite::setRenamingHook({});
        Session::shared().setDestination(QUrl::fromLocalFile(saveFolder.path()));
        QCOMPARE(saved.first().first().toString(), target);
        QCOMPARE(renamed.size(), 1);
        QCOMPARE(QFileInfo(renamed.first()).absolutePath(), QFileInfo(folder.path()).absoluteFilePath());
        QVERIFY2(SafeWrite::isTemporaryName(QFileInfo(renamed.first()).fileName()), qPrintable(renamed.first()));
        QVERIFY(QFileInfo(renamed.first()).fileName().startsWith(QStringLiteral(".veloran-")));
        QCOMPARE(heldAtRename, QByteArray("ID3 fake mix bytes"));
        QVERIFY(targetFreeAtRename);
        QFile got(target);
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(got.readAll(), QByteArray("ID3 fake mix bytes"));
        QCOMPARE(entries(folder.path()), QStringList { "mix.mp3" });
        QCOMPARE(hook->revealed, QList<QUrl> { QUrl::fromLocalFile(target) });
    }

    // A file put at the chosen name while the download ran stays as it is:
    // the download is not saved over it, the user is told, and nothing of
    // the download is left.
    void fileAtTheNameIsNeverReplaced()
    {
        QTemporaryDir folder;
        Session::shared().setDestination(QUrl::fromLocalFile(folder.path()));
        const QString target = QDir(folder.path()).filePath(QStringLiteral("mix.mp3"));
        SafeWrite::setRenamingHook([&](const QString&) {
            QFile racer(target);
            if (racer.open(QIODevice::NewOnly))
                racer.write("someone else's");
        });
        QList<Alert> alerts;
        Alerts::setHook([&alerts](const Alert& a) {
            alerts << a;
            return 0;
        });
        ToolTab tab(QStringLiteral("/visualizer/"));
        open(tab);
        QSignalSpy saved(&tab, &ToolTab::downloadSaved);
        evaluate(tab, "document.getElementById('dl').click(); 1");
        QTRY_COMPARE_WITH_TIMEOUT(alerts.size(), 1, 60000);
        SafeWrite::setRenamingHook({});
        Alerts::setHook({});
        Session::shared().setDestination(QUrl::fromLocalFile(saveFolder.path()));
        QCOMPARE(alerts[0].message, L10n::t(L10n::Key::couldNotSave));
        QCOMPARE(alerts[0].informative, QString::fromLocal8Bit(std::strerror(EEXIST)));
        QCOMPARE(saved.size(), 0);
        QFile kept(target);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("someone else's"));
        QCOMPARE(entries(folder.path()), QStringList { "mix.mp3" });
        QVERIFY(hook->revealed.isEmpty());
    }

    // A download that fails or is cancelled leaves nothing in the folder;
    // a failure is told, a cancel is not.
    void failedDownloadsLeaveNothingBehind_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("reason"); // the alert's text; empty: no alert
        QTest::newRow("the sync fails") << "sync" << QString::fromLocal8Bit(std::strerror(EIO));
        QTest::newRow("the transfer is cut off") << "cut" << "*";
        QTest::newRow("cancelled while it runs") << "cancel" << "";
    }

    void failedDownloadsLeaveNothingBehind()
    {
        QFETCH(QString, how);
        QFETCH(QString, reason);
        QTemporaryDir folder;
        Session::shared().setDestination(QUrl::fromLocalFile(folder.path()));
        const QString inFolder = QFileInfo(folder.path()).canonicalFilePath() + "/";
        if (how == "sync")
            DiskSync::setFault([inFolder](DiskSync::Call call, int fd, unsigned) {
                const QString path = QFile::symLinkTarget(QString("/proc/self/fd/%1").arg(fd));
                return call == DiskSync::Call::file && path.startsWith(inFolder) ? EIO : 0;
            });
        QList<Alert> alerts;
        Alerts::setHook([&alerts](const Alert& a) {
            alerts << a;
            return 0;
        });
        QPointer<QWebEngineDownloadRequest> download;
        connect(WebProfile::shared(), &QWebEngineProfile::downloadRequested, this,
                [&download](QWebEngineDownloadRequest* d) { download = d; });
        ToolTab tab(QStringLiteral("/visualizer/"));
        open(tab);
        QSignalSpy saved(&tab, &ToolTab::downloadSaved);
        if (how == "sync")
            evaluate(tab, "document.getElementById('dl').click(); 1");
        else
            startDownload(tab, how == "cut" ? QStringLiteral("/files/cut.bin") : QStringLiteral("/files/slow.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(download, 60000);
        if (how == "cancel") {
            // Cancelled once its bytes flow into the folder.
            const auto flowing = [&] {
                for (const QString& name : entries(folder.path()))
                    if (QFileInfo(QDir(folder.path()).filePath(name)).size() > 0)
                        return true;
                return false;
            };
            QTRY_VERIFY_WITH_TIMEOUT(flowing(), 60000);
            download->cancel();
        }
        // Ended (an interrupted download could still be resumed, which the
        // pane never asks for); the pane has had its say when the state changed.
        QTRY_VERIFY_WITH_TIMEOUT(download->state() == QWebEngineDownloadRequest::DownloadCompleted
                                     || download->state() == QWebEngineDownloadRequest::DownloadCancelled
                                     || download->state() == QWebEngineDownloadRequest::DownloadInterrupted,
                                 60000);
        disconnect(WebProfile::shared(), &QWebEngineProfile::downloadRequested, this, nullptr);
        DiskSync::setFault({});
        Alerts::setHook({});
        Session::shared().setDestination(QUrl::fromLocalFile(saveFolder.path()));
        QCOMPARE(saved.size(), 0);
        if (reason.isEmpty()) {
            QCOMPARE(alerts.size(), 0);
        } else {
            QCOMPARE(alerts.size(), 1);
            QCOMPARE(alerts[0].message, L10n::t(L10n::Key::couldNotSave));
            if (reason != "*")
                QCOMPARE(alerts[0].informative, reason);
        }
        QCOMPARE(entries(folder.path()), QStringList {});
        QVERIFY(hook->revealed.isEmpty());
    }

    void downloadNames_data()
    {
        QTest::addColumn<QString>("suggested");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << "mix.mp3" << QStringList {} << "mix.mp3";
        QTest::newRow("taken twice") << "mix.mp3" << QStringList { "mix.mp3", "mix 2.mp3" } << "mix 3.mp3";
        QTest::newRow("no extension") << "notes" << QStringList { "notes" } << "notes 2";
        QTest::newRow("last extension only") << "a.tar.gz" << QStringList { "a.tar.gz" } << "a.tar 2.gz";
        // A page's name never starts with a dot: it would hide the file, or
        // land as one of the app's own records or temporaries.
        QTest::newRow("leading dot") << ".env" << QStringList { "env" } << "env 2";
        QTest::newRow("the folder's track record") << ".veloran-stems.json" << QStringList {} << "veloran-stems.json";
        QTest::newRow("a temporary's form") << ".veloran-0123456789abcdef.mp4" << QStringList {}
                                            << "veloran-0123456789abcdef.mp4";
        QTest::newRow("dot file") << ".dotfile.txt" << QStringList {} << "dotfile.txt";
        QTest::newRow("ideographic space, dot") << QString::fromUtf8("\u3000.ideo-dot.txt") << QStringList {}
                                                << "ideo-dot.txt";
        QTest::newRow("space, dot") << " .space-dot.txt" << QStringList {} << "space-dot.txt";
        QTest::newRow("dots and spaces only") << ". . ." << QStringList {} << "download";
        // No character that shows another extension than the name's own.
        QTest::newRow("right-to-left override") << QString::fromUtf8("020 - \u202Egnp.3pm.mp3") << QStringList {}
                                                << "020 - gnp.3pm.mp3";
        QTest::newRow("isolates") << QString::fromUtf8("\u2067mix\u2069.mp3") << QStringList {} << "mix.mp3";
        // Direction marks go; a line or paragraph separator is a space.
        QTest::newRow("U+200E") << QString::fromUtf8("mix\u200E.mp3") << QStringList {} << "mix.mp3";
        QTest::newRow("U+200F") << QString::fromUtf8("\u200Fmix.mp3") << QStringList {} << "mix.mp3";
        QTest::newRow("U+061C") << QString::fromUtf8("mi\u061Cx.mp3") << QStringList {} << "mix.mp3";
        QTest::newRow("U+2028") << QString::fromUtf8("night\u2028mix.mp3") << QStringList {} << "night mix.mp3";
        QTest::newRow("U+2029") << QString::fromUtf8("night\u2029mix.mp3") << QStringList {} << "night mix.mp3";
        QTest::newRow("parent path") << "../../escape.txt" << QStringList {} << "escape.txt";
        QTest::newRow("absolute path") << "/etc/passwd" << QStringList {} << "passwd";
        QTest::newRow("backslashes") << "..\\..\\win.txt" << QStringList {} << "win.txt";
        QTest::newRow("dot dot") << ".." << QStringList {} << "download";
        QTest::newRow("dot") << "." << QStringList {} << "download";
        QTest::newRow("empty") << "" << QStringList {} << "download";
        QTest::newRow("ends in a slash") << "folder/" << QStringList {} << "download";
        QTest::newRow("control characters") << QString("a\nb\tc\x01.txt") << QStringList {} << "abc.txt";
        QTest::newRow("names stay as written") << "Ünïcødé ♫.flac" << QStringList {} << "Ünïcødé ♫.flac";
    }

    void downloadNames()
    {
        QFETCH(QString, suggested);
        QFETCH(QStringList, existing);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        for (const QString& name : existing) {
            QFile f(QDir(dir.path()).filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        const QString path = ToolTab::uniquePath(dir.path(), ToolTab::safeFileName(suggested));
        QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(dir.path()).absoluteFilePath());
        QCOMPARE(QFileInfo(path).fileName(), expected);
    }

    void longNamesFitOneFileName()
    {
        const QString name = ToolTab::safeFileName(QString(300, QChar(u'é')) + ".mp3");
        QVERIFY(name.toUtf8().size() <= 255);
        QVERIFY(name.endsWith(QStringLiteral(".mp3")));
    }

    void theSelectedTrackReachesThePageOnce()
    {
        QTemporaryDir dir;
        const QByteArray audioBytes = allByteValues();
        const QByteArray artBytes = QByteArray("\xff\xd8\xff\xe0 fake jpeg", 14);
        const auto write = [&](const QString& name, const QByteArray& bytes) {
            QFile f(QDir(dir.path()).filePath(name));
            [&] { QVERIFY(f.open(QIODevice::WriteOnly)); }();
            f.write(bytes);
            return QUrl::fromLocalFile(f.fileName());
        };
        TrackRef track { QStringLiteral("Night Drive \"live\""), write("Night Drive.flac", audioBytes),
                         write("Night Drive.jpg", artBytes), std::nullopt };
        Session::shared().setSelection(track);

        ToolTab tab(QStringLiteral("/visualizer/"));
        tab.resize(400, 700);
        tab.show();
        // As the main window does on the first showing: load, then hand over at once.
        tab.activate();
        bool pushed = false;
        tab.loadSelection([&] { pushed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(pushed, 90000);
        QCOMPARE(tab.loadedSelection().value_or(QString()), track.name);
        QTRY_VERIFY_WITH_TIMEOUT(evaluate(tab, "Boolean(window.audio && window.image)").toBool(), 60000);
        QCOMPARE(evaluate(tab, "window.audio.name").toString(), QStringLiteral("Night Drive.flac"));
        QCOMPARE(evaluate(tab, "window.audio.type").toString(), QStringLiteral("audio/mpeg"));
        QCOMPARE(evaluate(tab, "window.audio.sha").toString(), sha256(audioBytes));
        QCOMPARE(evaluate(tab, "window.image.name").toString(), QStringLiteral("cover.jpg"));
        QCOMPARE(evaluate(tab, "window.image.type").toString(), QStringLiteral("image/jpeg"));
        QCOMPARE(evaluate(tab, "window.image.sha").toString(), sha256(artBytes));
        QCOMPARE(evaluate(tab, "document.getElementById('vizTitle').value").toString(), track.name);

        // Showing the pane again with the same track sends nothing.
        pushed = false;
        tab.loadSelection([&] { pushed = true; });
        QVERIFY(pushed);
        QCOMPARE(evaluate(tab, "window.pushes").toInt(), 1);

        // Another track (without artwork) is sent; the page keeps its image.
        TrackRef second { QStringLiteral("Second"), write("second.mp3", QByteArray("second audio")), std::nullopt,
                          std::nullopt };
        Session::shared().setSelection(second);
        pushed = false;
        tab.loadSelection([&] { pushed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(pushed, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(evaluate(tab, "window.pushes").toInt(), 2, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(evaluate(tab, "window.audio.name").toString(), QStringLiteral("second.mp3"), 60000);
        QCOMPARE(evaluate(tab, "window.image.name").toString(), QStringLiteral("cover.jpg"));
        QCOMPARE(evaluate(tab, "document.getElementById('vizTitle').value").toString(), QStringLiteral("Second"));
    }

    // The track goes through the application's own scheme, streamed from the
    // file: whatever its size, the page gets a File of the same bytes; a
    // track whose audio cannot be opened sends nothing.
    void theTrackReachesThePageWhole_data()
    {
        QTest::addColumn<qint64>("size"); // -1: the audio file is missing
        QTest::newRow("every byte value") << qint64(allByteValues().size());
        QTest::newRow("a 40 MB WAV") << qint64(40) * 1000 * 1000;
        QTest::newRow("an empty file") << qint64(0);
        QTest::newRow("a missing file") << qint64(-1);
    }

    void theTrackReachesThePageWhole()
    {
        QFETCH(qint64, size);
        QTemporaryDir dir;
        QByteArray audioBytes;
        if (size == allByteValues().size()) {
            audioBytes = allByteValues();
        } else if (size > 0) {
            QList<quint32> words((size + 3) / 4);
            QRandomGenerator(107).fillRange(words.data(), words.size());
            audioBytes = QByteArray(reinterpret_cast<const char*>(words.constData()), size);
        }
        const QString path = QDir(dir.path()).filePath(QStringLiteral("Long Set.wav"));
        if (size >= 0) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(audioBytes), qint64(audioBytes.size()));
        }
        Session::shared().setSelection(
            TrackRef { QStringLiteral("Long Set"), QUrl::fromLocalFile(path), std::nullopt, std::nullopt });
        ToolTab tab(QStringLiteral("/visualizer/"));
        open(tab);
        bool pushed = false;
        tab.loadSelection([&] { pushed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(pushed, 90000);
        // Settled: the page's one-time address is gone.
        QCOMPARE(FileHandover::openOffers(), 0);
        if (size < 0) {
            QCOMPARE(evaluate(tab, "window.pushes").toInt(), 0);
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(evaluate(tab, "Boolean(window.audio)").toBool(), 90000);
        QCOMPARE(evaluate(tab, "window.pushes").toInt(), 1);
        QCOMPARE(evaluate(tab, "window.audio.name").toString(), QStringLiteral("Long Set.wav"));
        QCOMPARE(evaluate(tab, "window.audio.size").toLongLong(), size);
        QCOMPARE(evaluate(tab, "window.audio.sha").toString(), sha256(audioBytes));
        QCOMPARE(evaluate(tab, "window.image").toString(), QString()); // no artwork, nothing pushed
    }

    void readsTheStyleFromThePage()
    {
        ToolTab tab(QStringLiteral("/visualizer/"));
        std::optional<std::optional<VisualizerStyle>> before;
        tab.readVisualizerStyle([&](std::optional<VisualizerStyle> s) { before = s; });
        QVERIFY(before.has_value() && !before->has_value()); // not loaded yet
        open(tab);
        std::optional<std::optional<VisualizerStyle>> style;
        tab.readVisualizerStyle([&](std::optional<VisualizerStyle> s) { style = s; });
        QTRY_VERIFY_WITH_TIMEOUT(style.has_value(), 60000);
        QVERIFY(style->has_value());
        VisualizerStyle expected;
        expected.aspect = QStringLiteral("16:9");
        expected.artist = QStringLiteral("Night Band");
        QVERIFY(**style == expected);
        // The namer read belongs to a namer page.
        std::optional<std::optional<QString>> pattern;
        tab.readNamerSettings([&](std::optional<QString> p) { pattern = p; });
        QVERIFY(pattern.has_value() && !pattern->has_value());
    }

    void aFailedLoadOffersToTryAgain()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        // Put back however the test ends: a failed check must not leave the
        // tests after it pointed at a site that does not answer.
        SiteOrigin dead("http://127.0.0.1:" + QByteArray::number(port));
        ToolTab tab(QStringLiteral("/visualizer/"));
        tab.resize(400, 700);
        tab.show();
        tab.activate();
        QTRY_VERIFY_WITH_TIMEOUT(tab.status()->isVisible(), 60000);
        QVERIFY(tab.retryButton()->isVisible());
        shoot(tab, QStringLiteral("tooltab-failed"));
        // The interface's words, not the engine's error code.
        QCOMPARE(tab.status()->text(),
                 QStringLiteral("Could not reach \u2066\u200E127.0.0.1\u200E\u2069.\nThe site did not answer. It may be down "
                                "for a moment."));
        QVERIFY(!tab.status()->text().contains(QLatin1String("ERR_")));
        QCOMPARE(tab.retryButton()->text(), QStringLiteral("Try again"));
        // Tab goes round the pane's controls and never into the empty web
        // view behind the message, where it would be lost from sight.
        const QList<QWidget*> failedStops = tabStops(tab);
        QVERIFY(failedStops.contains(tab.retryButton()));
        for (QWidget* w : failedStops)
            QVERIFY2(w != tab.web() && !tab.web()->isAncestorOf(w), w->metaObject()->className());

        // Trying again against a site that still does not answer: the button
        // shows that it is trying, then the failure comes back.
        QSignalSpy failedAgain(tab.web()->page(), &QWebEnginePage::loadFinished);
        tab.retryButton()->click();
        QVERIFY(tab.isTrying());
        QCOMPARE(tab.retryButton()->text(), QStringLiteral("Trying again\u2026"));
        QVERIFY(!tab.retryButton()->isEnabled());
        QVERIFY(tab.status()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!failedAgain.isEmpty(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab.isTrying(), 60000);
        QVERIFY(tab.retryButton()->isEnabled());
        QCOMPARE(tab.retryButton()->text(), QStringLiteral("Try again"));
        QVERIFY(tab.status()->isVisible());

        // Trying again against the working site: once the page has loaded the
        // message and the button go.
        dead.restore();
        QSignalSpy loaded(tab.web()->page(), &QWebEnginePage::loadFinished);
        tab.retryButton()->click();
        QVERIFY(tab.isTrying());
        QCOMPARE(tab.retryButton()->text(), QStringLiteral("Trying again\u2026"));
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty() && loaded.last().first().toBool(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab.status()->isVisible(), 60000);
        QVERIFY(!tab.retryButton()->isVisible());
        QVERIFY(!tab.isTrying());
        // With the tool shown, Tab goes into the page. The engine can give the
        // view a new widget to draw through once the page is in; Tab reaches
        // whichever it draws through.
        QVERIFY(tab.web()->focusProxy());
        QTRY_VERIFY_WITH_TIMEOUT(tabStops(tab).contains(tab.web()->focusProxy()), 30000);
    }

    // The style is read only from the visualizer page once it has loaded:
    // a pane still loading or showing a failed load holds only the defaults
    // of whatever document is there, which must not pass for the user's choice.
    void theStyleComesOnlyFromALoadedVisualizer()
    {
        const auto read = [](ToolTab& tab) {
            auto answer = std::make_shared<std::optional<std::optional<VisualizerStyle>>>();
            tab.readVisualizerStyle([answer](std::optional<VisualizerStyle> s) { *answer = s; });
            [&] { QTRY_VERIFY_WITH_TIMEOUT(answer->has_value(), 60000); }();
            return answer->value_or(std::nullopt);
        };
        {
            // While the first load is under way.
            ToolTab tab(ToolTab::visualizerRoute());
            tab.resize(400, 700);
            tab.show();
            QSignalSpy loaded(tab.web()->page(), &QWebEnginePage::loadFinished);
            tab.activate();
            QVERIFY(!read(tab).has_value());
            QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 60000);
            QTRY_VERIFY_WITH_TIMEOUT(tab.hasLoadedPage(), 60000);
            QVERIFY(read(tab).has_value());
            // A reload is under way again.
            tab.reload();
            QVERIFY(!read(tab).has_value());
        }
        {
            // Another page under the same folder is not the visualizer, though
            // its route names it.
            ToolTab tab(QStringLiteral("/visualizer/next.html"));
            QVERIFY(!tab.isVisualizer());
            open(tab);
            QTRY_VERIFY_WITH_TIMEOUT(tab.hasLoadedPage(), 60000);
            QVERIFY(!read(tab).has_value());
        }
        {
            // After a failed load.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            const quint16 port = probe.serverPort();
            probe.close();
            SiteOrigin dead("http://127.0.0.1:" + QByteArray::number(port));
            ToolTab tab(ToolTab::visualizerRoute());
            tab.resize(400, 700);
            tab.show();
            tab.activate();
            QTRY_VERIFY_WITH_TIMEOUT(tab.status()->isVisible(), 60000);
            dead.restore();
            QTRY_VERIFY_WITH_TIMEOUT(!tab.web()->page()->isLoading(), 60000);
            QVERIFY(!tab.hasLoadedPage());
            QVERIFY(!read(tab).has_value());
        }
    }

    void routesByName_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("visualizer");
        QTest::newRow("the route") << QStringLiteral("/visualizer/") << true;
        QTest::newRow("no trailing slash") << QStringLiteral("/visualizer") << true;
        QTest::newRow("with a query") << QStringLiteral("/visualizer/?x=1") << true;
        QTest::newRow("a page below it") << QStringLiteral("/visualizer/next.html") << false;
        QTest::newRow("a longer name") << QStringLiteral("/old-visualizer/") << false;
        QTest::newRow("the namer") << QStringLiteral("/namer/") << false;
    }

    void routesByName()
    {
        QFETCH(QString, route);
        QFETCH(bool, visualizer);
        QCOMPARE(ToolTab::isRoute(route, ToolTab::visualizerRoute()), visualizer);
        QCOMPARE(ToolTab(route).isVisualizer(), visualizer);
    }

    // The style script on small pages: the three globals are taken as they
    // are when defined, the three fields fall back when missing or empty.
    void theStyleScriptReadsThePage_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing on the page") << QString() << QStringLiteral("9:16|amber|bars|none|logo|Suno AI");
        QTest::newRow("everything chosen")
            << QStringLiteral("<input id='vizBgStyle' value='blur'><input id='vizBranding' value='none'>"
                              "<input id='vizArtist' value='Night Band'>"
                              "<script>let vizAspect = '1:1'; var vizTheme = 'ice'; const vizWaveStyleVal = 'mirror';</script>")
            << QStringLiteral("1:1|ice|mirror|blur|none|Night Band");
        QTest::newRow("empty field and empty global")
            << QStringLiteral("<input id='vizBgStyle' value=''><script>let vizAspect = '';</script>")
            << QStringLiteral("|amber|bars|none|logo|Suno AI");
        QTest::newRow("element without a value")
            << QStringLiteral("<div id='vizArtist'></div><select id='vizBranding'></select>")
            << QStringLiteral("9:16|amber|bars|none|logo|Suno AI");
        QTest::newRow("a global that is not a text")
            << QStringLiteral("<script>let vizTheme = 3; let vizWaveStyleVal = null;</script>")
            << QStringLiteral("9:16|amber|bars|none|logo|Suno AI");
    }

    void theStyleScriptReadsThePage()
    {
        QFETCH(QString, body);
        QFETCH(QString, expected);
        QWebEnginePage page(WebProfile::shared());
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        page.setHtml(QStringLiteral("<!doctype html><html><body>") + body + QStringLiteral("</body></html>"),
                     QUrl(fake->origin() + QStringLiteral("/visualizer/")));
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 60000);
        auto result = std::make_shared<std::optional<PageResult>>();
        PageFunction::call(&page, VisualizerStyle::readJS(), {}, &page,
                           [result](const PageResult& r) { *result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result->has_value(), 60000);
        QVERIFY2((*result)->ok(), qPrintable((*result)->error));
        const auto style = VisualizerStyle::fromJson((*result)->value);
        QVERIFY(style.has_value());
        QCOMPARE(QStringList({ style->aspect, style->theme, style->wave, style->background, style->branding,
                               style->artist })
                     .join(QLatin1Char('|')),
                 expected);
    }

    void failureWords_data()
    {
        QTest::addColumn<int>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("expected");
        using Info = QWebEngineLoadingInfo;
        const QString reach = QStringLiteral("Could not reach ") + L10n::ltr(SiteRules::siteHost()) + QStringLiteral(".\n");
        const QString load = QStringLiteral("Could not load this tool.\n");
        QTest::newRow("name not resolved") << int(Info::ConnectionErrorDomain) << -105
                                           << reach + "The address could not be found. Check that this computer is online.";
        QTest::newRow("dns domain") << int(Info::DnsErrorDomain) << -999
                                    << reach + "The address could not be found. Check that this computer is online.";
        QTest::newRow("offline") << int(Info::ConnectionErrorDomain) << -106
                                 << reach + "This computer seems to be offline.";
        QTest::newRow("timed out") << int(Info::ConnectionErrorDomain) << -118
                                   << reach + "The site took too long to answer.";
        QTest::newRow("reset") << int(Info::ConnectionErrorDomain) << -101
                               << reach + "The site did not answer. It may be down for a moment.";
        QTest::newRow("certificate") << int(Info::CertificateErrorDomain) << -202
                                     << reach + QString::fromUtf8("The site’s security certificate could not be trusted, "
                                                                  "so the page was not opened.");
        QTest::newRow("other") << int(Info::InternalErrorDomain) << -2
                               << load + "Something went wrong while loading the page.";
    }
    void failureWords()
    {
        QFETCH(int, domain);
        QFETCH(int, code);
        QFETCH(QString, expected);
        QCOMPARE(ToolTab::failureText(domain, code), expected);
    }

    void theMainWindowLoadsOnFirstShowingAndHandsOverOnEach()
    {
        qputenv("VELORAN_SERVICE_HOME", fake->url("/visualizer/service").toUtf8());
        QTemporaryDir dir;
        QFile audio(QDir(dir.path()).filePath("first.mp3"));
        QVERIFY(audio.open(QIODevice::WriteOnly));
        audio.write("first audio");
        audio.close();
        Session::shared().setSelection(TrackRef { QStringLiteral("First"), QUrl::fromLocalFile(audio.fileName()),
                                                  std::nullopt, std::nullopt });
        MainController controller;
        controller.resize(1200, 800);
        controller.show();
        int visualizerIndex = -1;
        for (int i = 0; i < controller.panes().size(); ++i)
            if (qobject_cast<ToolTab*>(controller.panes()[i].view))
                visualizerIndex = i;
        QVERIFY(visualizerIndex >= 0);
        QCOMPARE(controller.panes()[visualizerIndex].title, L10n::t(L10n::Key::tabVisualizer));
        auto* tool = qobject_cast<ToolTab*>(controller.panes()[visualizerIndex].view);
        QCOMPARE(tool->route(), QStringLiteral("/visualizer/"));
        QVERIFY(!tool->isLoaded());

        controller.selectTab(visualizerIndex);
        QVERIFY(tool->isLoaded());
        QCOMPARE(tool->loadedSelection().value_or(QString()), QStringLiteral("First"));
        QTRY_COMPARE_WITH_TIMEOUT(fake->count(QStringLiteral("/visualizer/")), 1, 60000);
        // Asked while the page is still being parsed, window.audio is not yet
        // even null: wait for the file itself.
        QTRY_COMPARE_WITH_TIMEOUT(evaluate(*tool, "window.audio ? window.audio.name : ''").toString(),
                                  QStringLiteral("first.mp3"), 60000);

        // Away and back: no second load, the new selection is handed over.
        controller.selectTab(0);
        Session::shared().setSelection(TrackRef { QStringLiteral("Again"), QUrl::fromLocalFile(audio.fileName()),
                                                  std::nullopt, std::nullopt });
        controller.selectTab(visualizerIndex);
        QTRY_COMPARE_WITH_TIMEOUT(evaluate(*tool, "document.getElementById('vizTitle').value").toString(),
                                  QStringLiteral("Again"), 60000);
        QCOMPARE(fake->count(QStringLiteral("/visualizer/")), 1);

        // Reload on this pane reloads the tool page.
        controller.reloadCurrent();
        QTRY_COMPARE_WITH_TIMEOUT(fake->count(QStringLiteral("/visualizer/")), 2, 60000);
    }

    void aNoteShowsInABand()
    {
        ToolTab plain(QStringLiteral("/visualizer/"));
        ToolTab noted(QStringLiteral("/visualizer/"), QStringLiteral("Pick a track in Files first."));
        for (ToolTab* t : { &plain, &noted }) {
            t->resize(400, 600);
            t->show();
        }
        QVERIFY(QTest::qWaitForWindowExposed(&noted));
        QCOMPARE(plain.band()->height(), 0);
        QCOMPARE(plain.web()->geometry().top(), 0);
        QVERIFY(noted.band()->height() > 16);
        QCOMPARE(noted.web()->geometry().top(), noted.band()->geometry().bottom() + 1);
        shoot(noted, QStringLiteral("tooltab-note"));
    }
};

VELORAN_TEST_MAIN(ToolTabTest)
#include "gui_tooltab.moc"

namespace {
QByteArray fixturePage(quint16 port)
{
    QByteArray page = R"HTML(<!doctype html><html><head><title>tool</title></head><body>
<div class="header" id="hdr">Site header</div>
<div class="container">
  <div id="adblock">advertising</div>
  <div class="tab-content"><div class="card" id="card">
    <div><h2 id="heading">Visualizer</h2><p>intro</p></div>
    <input type="file" id="vizAudioInput"><input type="file" id="vizImageInput">
    <input type="text" id="vizTitle"><input type="text" id="vizArtist" value="Night Band">
    <a id="site" href="/visualizer/next.html">next</a>
    <a id="out" href="http://localhost:PORT/elsewhere">elsewhere</a>
    <a id="mail" href="mailto:hello@example.com">mail</a>
    <a id="ad" href="http://pagead.doubleclick.net:PORT/ad">ad</a>
    <a id="dl" href="/files/mix.mp3" download>mix</a>
  </div></div>
</div>
<script>
let vizAspect = '16:9';
window.pushes = 0;
window.audio = null;
window.image = null;
const read = async (input) => {
  const f = input.files[0];
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', await f.arrayBuffer()));
  const sha = Array.from(digest).map((b) => b.toString(16).padStart(2, '0')).join('');
  return { name: f.name, type: f.type, size: f.size, sha };
};
document.getElementById('vizAudioInput').addEventListener('change', async (e) => {
  window.pushes++;
  window.audio = await read(e.target);
});
document.getElementById('vizImageInput').addEventListener('change', async (e) => {
  window.image = await read(e.target);
});
</script></body></html>)HTML";
    page.replace("PORT", QByteArray::number(port));
    return page;
}
} // namespace
