// The Linux self-update against a loopback https site with a test CA and a
// release key made at test time: a good package is swapped in and the restart
// is asked for; every bad case ends in the failure alert and leaves the
// installed folder byte-identical.
#include "support/TestMain.h"

#include "ui/Alerts.h"
#include "app/Installer.h"
#include "app/Updates.h"
#include "platform/DesktopHook.h"
#include "platform/Settings.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>

namespace {

bool run(const QString& program, const QStringList& args, const QString& dir = {}, QByteArray* out = nullptr)
{
    QProcess p;
    if (!dir.isEmpty())
        p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(120000))
        return false;
    if (out)
        *out = p.readAll();
    else
        p.readAll();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A digest of every file's relative path, mode and bytes: "byte-identical".
QByteArray treeDigest(const QString& root)
{
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        QByteArray bytes;
        if (QFileInfo(path).isFile() && f.open(QIODevice::ReadOnly))
            bytes = f.readAll();
        lines << QDir(root).relativeFilePath(path) + " " + QString::number(int(QFileInfo(path).permissions()), 16) + " "
                + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    }
    lines.sort();
    return lines.join('\n').toUtf8();
}

// https on 127.0.0.1 with a certificate for "localhost" signed by a test CA.
class Site : public QObject {
public:
    struct Route {
        int status = 200;
        QByteArray body {};
        bool stall = false; // headers, then nothing
        QByteArray location {};
    };
    QSslServer server;
    QHash<QString, Route> routes;

    bool start(const QString& certDir)
    {
        QFile certFile(certDir + "/server.crt"), keyFile(certDir + "/server.key");
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            return false;
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setLocalCertificate(QSslCertificate(certFile.readAll()));
        conf.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
        server.setSslConfiguration(conf);
        connect(&server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (auto* s = qobject_cast<QSslSocket*>(server.nextPendingConnection())) {
                auto buffer = std::make_shared<QByteArray>();
                connect(s, &QSslSocket::readyRead, s, [this, s, buffer] {
                    buffer->append(s->readAll());
                    if (!buffer->contains("\r\n\r\n"))
                        return;
                    const QString path = QString::fromLatin1(buffer->split(' ').value(1));
                    const Route r = routes.value(path, Route { 404, "missing", false, {} });
                    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + " X\r\nContent-Length: "
                        + QByteArray::number(r.stall ? r.body.size() + 1000000 : r.body.size()) + "\r\n";
                    if (!r.location.isEmpty())
                        head += "Location: " + r.location + "\r\n";
                    s->write(head + "Connection: close\r\n\r\n");
                    if (r.stall)
                        return;
                    s->write(r.body);
                    s->disconnectFromHost();
                });
                connect(s, &QSslSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        return server.listen(QHostAddress::LocalHost);
    }
    QString origin() const { return QString("https://localhost:%1").arg(server.serverPort()); }
};

} // namespace

class TestInstaller : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void goodPackageInstallsAndRestarts();
    void badCases_data();
    void badCases();
    void unwritableFolder();
    void watchdog();

private:
    QTemporaryDir m_work;
    Site m_site;
    QString m_installed;
    QByteArray m_before;
    QByteArray m_package, m_goodSig, m_otherSig;
    QList<Alert> m_alerts;
    RecordingDesktopHook* m_desktop = nullptr;
    int m_restarts = 0;
    Updates::Release release(const QString& tarPath, const QString& sigPath, const QString& sha) const;
    void runDownload(const Updates::Release& r);
};

void TestInstaller::initTestCase()
{
    const QString w = m_work.path();
    // Test CA and a server certificate for localhost.
    QVERIFY(run("openssl", { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Veloran Test CA",
                               "-keyout", "ca.key", "-out", "ca.crt" }, w));
    QFile ext(w + "/ext.cnf");
    QVERIFY(ext.open(QIODevice::WriteOnly));
    ext.write("subjectAltName=DNS:localhost\n");
    ext.close();
    QVERIFY(run("openssl", { "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key", "-out", "server.csr" }, w));
    QVERIFY(run("openssl", { "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
                               "-extfile", "ext.cnf", "-out", "server.crt" }, w));
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(w + "/ca.crt");
    QSslConfiguration::setDefaultConfiguration(conf);
    QVERIFY(m_site.start(w));

    // A release key and a stranger's key.
    for (const char* who : { "release", "other" }) {
        const QString home = w + "/gnupg-" + who;
        QVERIFY(QDir().mkpath(home));
        QFile::setPermissions(home, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(run("gpg", { "--homedir", home, "--batch", "--passphrase", "", "--quick-gen-key", QString("Test %1 <t@example.invalid>").arg(who),
                               "ed25519", "sign", "never" }));
    }
    QByteArray key;
    QVERIFY(run("gpg", { "--homedir", w + "/gnupg-release", "--export" }, {}, &key));
    QFile keyFile(w + "/release-key.gpg");
    QVERIFY(keyFile.open(QIODevice::WriteOnly));
    keyFile.write(key);
    keyFile.close();

    // A package of a new install tree.
    QVERIFY(QDir().mkpath(w + "/pkg/Veloran-9.9.9-Linux/bin"));
    QFile exe(w + "/pkg/Veloran-9.9.9-Linux/bin/veloran");
    QVERIFY(exe.open(QIODevice::WriteOnly));
    exe.write("#!/bin/sh\necho new\n");
    exe.close();
    exe.setPermissions(exe.permissions() | QFileDevice::ExeOwner);
    QVERIFY(run("tar", { "-czf", w + "/package.tar.gz", "-C", w + "/pkg", "Veloran-9.9.9-Linux" }));
    QVERIFY(run("gpg", { "--homedir", w + "/gnupg-release", "--batch", "--yes", "--detach-sign", "-o", w + "/good.sig", w + "/package.tar.gz" }));
    QVERIFY(run("gpg", { "--homedir", w + "/gnupg-other", "--batch", "--yes", "--detach-sign", "-o", w + "/other.sig", w + "/package.tar.gz" }));
    auto read = [](const QString& p) { QFile f(p); f.open(QIODevice::ReadOnly); return f.readAll(); };
    m_package = read(w + "/package.tar.gz");
    m_goodSig = read(w + "/good.sig");
    m_otherSig = read(w + "/other.sig");
    QVERIFY(!m_package.isEmpty() && !m_goodSig.isEmpty());

    qputenv("VELORAN_SITE_ORIGIN", m_site.origin().toUtf8());
    Settings::setValue("updatePublicKey", w + "/release-key.gpg");
}

void TestInstaller::init()
{
    // The installed tree, fresh for every case.
    m_installed = m_work.path() + "/opt/veloran";
    QDir(m_installed).removeRecursively();
    QVERIFY(QDir().mkpath(m_installed + "/bin"));
    QFile old(m_installed + "/bin/veloran");
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("#!/bin/sh\necho old\n");
    old.close();
    m_before = treeDigest(m_installed);
    Updates::setInstallFolder(m_installed);
    Updates::setWatchdogMilliseconds(60000);

    m_site.routes.clear();
    m_site.routes["/v.tar.gz"] = { 200, m_package, false, {} };
    m_site.routes["/v.tar.gz.sig"] = { 200, m_goodSig, false, {} };
    m_site.routes["/other.sig"] = { 200, m_otherSig, false, {} };
    m_site.routes["/stall.tar.gz"] = { 200, "", true, {} };
    m_site.routes["/moved.tar.gz"] = { 302, "", false, "https://127.0.0.1:1/v.tar.gz" };

    m_alerts.clear();
    m_restarts = 0;
    Alerts::setHook([this](const Alert& a) {
        m_alerts << a;
        return 0; // "Get it" / "Restart now"
    });
    m_desktop = new RecordingDesktopHook;
    DesktopHook::install(std::unique_ptr<DesktopHook>(m_desktop));
    Updates::setRestartHook([this] { ++m_restarts; });
}

void TestInstaller::cleanup()
{
    Alerts::setHook({});
    DesktopHook::install(nullptr);
    Updates::setRestartHook({});
}

Updates::Release TestInstaller::release(const QString& tarPath, const QString& sigPath, const QString& sha) const
{
    Updates::Release r;
    r.version = "9.9.9";
    r.page = QUrl(m_site.origin() + "/daw/");
    r.tarball = QUrl(tarPath.startsWith("http") ? tarPath : m_site.origin() + tarPath);
    r.tarballSig = QUrl(sigPath.startsWith("http") ? sigPath : m_site.origin() + sigPath);
    r.tarballSha256 = sha;
    return r;
}

void TestInstaller::runDownload(const Updates::Release& r)
{
    Updates::download(r, nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(!m_alerts.isEmpty(), 60000);
}

void TestInstaller::goodPackageInstallsAndRestarts()
{
    const QString sha = QCryptographicHash::hash(m_package, QCryptographicHash::Sha256).toHex();
    runDownload(release("/v.tar.gz", "/v.tar.gz.sig", sha));
    QCOMPARE(m_alerts.size(), 1);
    QVERIFY2(m_alerts[0].message.contains("9.9.9"), qPrintable(m_alerts[0].message + " / " + m_alerts[0].informative));
    QCOMPARE(m_restarts, 1);
    QFile exe(m_installed + "/bin/veloran");
    QVERIFY(exe.open(QIODevice::ReadOnly));
    QCOMPARE(exe.readAll(), QByteArray("#!/bin/sh\necho new\n"));
    // No staging or old tree left beside it.
    QCOMPARE(QDir(m_work.path() + "/opt").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList { "veloran" });
}

void TestInstaller::badCases_data()
{
    QTest::addColumn<QString>("tar");
    QTest::addColumn<QString>("sig");
    QTest::addColumn<bool>("rightHash");
    QTest::addColumn<QString>("reasonContains");
    QTest::newRow("wrong hash") << "/v.tar.gz" << "/v.tar.gz.sig" << false << "did not match the hash";
    QTest::newRow("signed by a stranger") << "/v.tar.gz" << "/other.sig" << true << "not signed with the Veloran release key";
    QTest::newRow("signature missing") << "/v.tar.gz" << "/none.sig" << true << "none.sig";
    QTest::newRow("package over http") << "http://localhost:1/v.tar.gz" << "/v.tar.gz.sig" << true << "did not come from";
    QTest::newRow("look-alike host") << "https://localhost@evil.invalid/v.tar.gz" << "/v.tar.gz.sig" << true << "did not come from";
    QTest::newRow("redirect off the site") << "/moved.tar.gz" << "/v.tar.gz.sig" << true << "did not come from";
}

void TestInstaller::badCases()
{
    QFETCH(QString, tar);
    QFETCH(QString, sig);
    QFETCH(bool, rightHash);
    QFETCH(QString, reasonContains);
    const QString sha = rightHash ? QString(QCryptographicHash::hash(m_package, QCryptographicHash::Sha256).toHex()) : QString(64, 'a');
    const Updates::Release r = release(tar, sig, sha);
    runDownload(r);
    QCOMPARE(m_alerts.size(), 1);
    QCOMPARE(m_alerts[0].message, QString("That update could not be installed."));
    QVERIFY2(m_alerts[0].informative.contains(reasonContains), qPrintable(m_alerts[0].informative));
    QVERIFY(m_alerts[0].informative.endsWith("Nothing was changed. You can get it from the website instead."));
    QCOMPARE(m_desktop->opened, QList<QUrl> { r.page }); // "Get it" opens the release page
    QCOMPARE(m_restarts, 0);
    QCOMPARE(treeDigest(m_installed), m_before);
}

void TestInstaller::unwritableFolder()
{
    // root can write anywhere, so the folder goes on a read-only mount.
    const QString ro = m_work.path() + "/ro";
    QVERIFY(QDir().mkpath(ro));
    if (!run("mount", { "-t", "tmpfs", "-o", "size=4m", "tmpfs", ro }))
        QSKIP("cannot mount a tmpfs here");
    QVERIFY(QDir().mkpath(ro + "/veloran/bin"));
    QFile exe(ro + "/veloran/bin/veloran");
    QVERIFY(exe.open(QIODevice::WriteOnly));
    exe.write("old");
    exe.close();
    QVERIFY(run("mount", { "-o", "remount,ro", ro }));
    const QByteArray before = treeDigest(ro + "/veloran");
    Updates::setInstallFolder(ro + "/veloran");
    const QString sha = QCryptographicHash::hash(m_package, QCryptographicHash::Sha256).toHex();
    runDownload(release("/v.tar.gz", "/v.tar.gz.sig", sha));
    const QString informative = m_alerts.value(0).informative;
    const QByteArray after = treeDigest(ro + "/veloran");
    run("umount", { ro });
    QCOMPARE(after, before);
    QVERIFY2(informative.contains("Veloran cannot write to " + m_work.path() + "/ro"), qPrintable(informative));
    QCOMPARE(m_restarts, 0);
}

void TestInstaller::watchdog()
{
    Updates::setWatchdogMilliseconds(700);
    const QString sha = QCryptographicHash::hash(m_package, QCryptographicHash::Sha256).toHex();
    runDownload(release("/stall.tar.gz", "/v.tar.gz.sig", sha));
    QCOMPARE(m_alerts.size(), 1);
    QVERIFY(m_alerts[0].informative.startsWith("The download did not finish in a minute."));
    QTest::qWait(500); // a late completion must not add a second alert
    QCOMPARE(m_alerts.size(), 1);
    QCOMPARE(treeDigest(m_installed), m_before);
}

VELORAN_TEST_MAIN(TestInstaller)
#include "tst_installer.moc"
