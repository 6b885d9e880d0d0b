// The Linux self-update against a loopback https site with a test CA and a
// release key made at test time: a good package is swapped in and the restart
// is asked for; every bad case ends in the failure alert and leaves the
// installed folder byte-identical; the new tree is on the disk before the old
// one goes, and a failed sync leaves the old one in place; an install into a
// shared prefix is never replaced and nothing beside it is touched.
#include "support/Immutable.h"
#include "support/TestMain.h"
#include "support/UnwritableSettings.h"

#include "ui/Alerts.h"
#include "app/Installer.h"
#include "app/Updates.h"
#include "platform/DesktopHook.h"
#include "platform/DiskSync.h"
#include "platform/NoReplace.h"
#include "platform/PendingMoves.h"
#include "platform/Settings.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <optional>

namespace {

bool run(const QString& program, const QStringList& args, const QString& dir = {}, QByteArray* out = nullptr)
{
    QProcess p;
    if (!dir.isEmpty())
        p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(90000))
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

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes, bool executable = false)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    return !executable || f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

// A tree as `make package` lays it out: the files, and the manifest listing
// them with their digests under `version` (none when `version` is empty).
// `unlisted` files are written but left out of the manifest.
bool writeTree(const QString& root, const QMap<QString, QByteArray>& files, const QString& version,
    const QMap<QString, QByteArray>& unlisted = {})
{
    QByteArray manifest = "veloran-manifest 1\nversion " + version.toUtf8() + "\n";
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!writeFile(root + "/" + it.key(), it.value(), it.key().startsWith("bin/")))
            return false;
        manifest += "file " + QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256).toHex() + " " + it.key().toUtf8() + "\n";
    }
    for (auto it = unlisted.cbegin(); it != unlisted.cend(); ++it)
        if (!writeFile(root + "/" + it.key(), it.value()))
            return false;
    return version.isEmpty() || writeFile(root + "/veloran.manifest", manifest);
}

const QMap<QString, QByteArray> oldFiles {
    { "bin/veloran", "#!/bin/sh\necho old\n" },
    { "share/applications/veloran.desktop", "[Desktop Entry]\nName=Veloran\n" },
    { "share/icons/hicolor/512x512/apps/veloran.png", "old icon" },
};
const QMap<QString, QByteArray> newFiles {
    { "bin/veloran", "#!/bin/sh\necho new\n" },
    { "share/applications/veloran.desktop", "[Desktop Entry]\nName=Veloran\nExec=veloran\n" },
    { "share/icons/hicolor/512x512/apps/veloran.png", "new icon" },
};

// https on 127.0.0.1 with a certificate for "localhost" signed by a test CA.
class Site : public QObject {
public:
    struct Route {
        int status = 200;
        QByteArray body {};
        bool stall = false; // headers, then nothing
        QByteArray location {};
        qint64 announced = -1; // ≥ 0: the Content-Length sent (with stall)
        bool endless = false;  // a body without a length that never ends
    };
    QSslServer server;
    QHash<QString, Route> routes;
    int stalledClosedByClient = 0; // stalled answers whose connection the client gave up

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
                    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + " X\r\n";
                    if (!r.endless)
                        head += "Content-Length: "
                            + QByteArray::number(r.announced >= 0 ? r.announced : r.stall ? r.body.size() + 1000000 : r.body.size())
                            + "\r\n";
                    if (!r.location.isEmpty())
                        head += "Location: " + r.location + "\r\n";
                    s->write(head + "Connection: close\r\n\r\n");
                    if (r.endless) {
                        // As much as the client takes, until it hangs up.
                        const auto more = [s] {
                            while (s->state() == QAbstractSocket::ConnectedState && s->encryptedBytesToWrite() + s->bytesToWrite() < 256 * 1024)
                                s->write(QByteArray(16 * 1024, 'x'));
                        };
                        connect(s, &QSslSocket::encryptedBytesWritten, s, more);
                        more();
                        return;
                    }
                    if (r.stall) {
                        connect(s, &QSslSocket::disconnected, this, [this] { ++stalledClosedByClient; });
                        return;
                    }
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
    void packageManifestIsWhatTheUpdaterReads();
    void malformedManifest_data();
    void malformedManifest();
    void goodPackageInstallsAndRestarts();
    void badCases_data();
    void badCases();
    void newTreeIsOnTheDiskBeforeTheOldGoes_data();
    void newTreeIsOnTheDiskBeforeTheOldGoes();
    void failedSyncKeepsTheOldTree_data();
    void failedSyncKeepsTheOldTree();
    void unstoredNoteKeepsTheOldTree();
    void oldTreeThatCannotGoBackKeepsItsNote();
    void cutOffAfterTheNewTreeTookItsName_data();
    void cutOffAfterTheNewTreeTookItsName();
    void sharedPrefixIsNeverReplaced_data();
    void sharedPrefixIsNeverReplaced();
    void settingCannotReplaceTheReleaseKey();
    void unwritableFolder();
    void watchdog();

private:
    QTemporaryDir m_work;
    Site m_site;
    QString m_installed;
    QByteArray m_before;
    QHash<QString, QByteArray> m_packages; // name -> .tar.gz bytes, each with "<name>.sig" beside it on the site
    QList<Alert> m_alerts;
    RecordingDesktopHook* m_desktop = nullptr;
    int m_restarts = 0;
    bool makePackage(const QString& name, const QString& version, const QMap<QString, QByteArray>& files,
        const QMap<QString, QByteArray>& unlisted = {});
    QString sha(const QString& name) const;
    Updates::Release release(const QString& tarPath, const QString& sigPath, const QString& sha, const QString& version = "9.9.9") const;
    void runDownload(const Updates::Release& r);
};

// A signed package of a tree, served as /<name>.tar.gz with /<name>.tar.gz.sig.
bool TestInstaller::makePackage(const QString& name, const QString& version, const QMap<QString, QByteArray>& files,
    const QMap<QString, QByteArray>& unlisted)
{
    const QString w = m_work.path();
    const QString top = "Veloran-" + (version.isEmpty() ? QString("x") : version) + "-Linux";
    const QString stage = w + "/pkg-" + name;
    QDir(stage).removeRecursively();
    if (!writeTree(stage + "/" + top, files, version, unlisted))
        return false;
    const QString tar = w + "/" + name + ".tar.gz";
    if (!run("tar", { "-czf", tar, "-C", stage, top })
        || !run("gpg", { "--homedir", w + "/gnupg-release", "--batch", "--yes", "--detach-sign", "-o", tar + ".sig", tar }))
        return false;
    m_packages[name] = readAll(tar);
    return !m_packages[name].isEmpty();
}

QString TestInstaller::sha(const QString& name) const
{
    return QCryptographicHash::hash(m_packages.value(name), QCryptographicHash::Sha256).toHex();
}

void TestInstaller::initTestCase()
{
    const QString w = m_work.path();
    // Test CA and a server certificate for localhost.
    QVERIFY(run("openssl", { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Veloran Test CA",
                               "-keyout", "ca.key", "-out", "ca.crt" }, w));
    QVERIFY(writeFile(w + "/ext.cnf", "subjectAltName=DNS:localhost\n"));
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
    QVERIFY(writeFile(w + "/release-key.gpg", key));

    // The packages the cases fetch.
    QVERIFY(makePackage("v", "9.9.9", newFiles));
    QVERIFY(makePackage("older", "0.0.9", newFiles));         // genuine, but older than the running one
    QVERIFY(makePackage("v998", "9.9.8", newFiles));          // genuine, but not the version offered
    QVERIFY(makePackage("unlisted", "9.9.9", newFiles, { { "bin/extra", "not in the manifest" } }));
    QVERIFY(makePackage("nomanifest", "", newFiles));
    QVERIFY(run("gpg", { "--homedir", w + "/gnupg-other", "--batch", "--yes", "--detach-sign", "-o", w + "/other.sig", w + "/v.tar.gz" }));
    // The package's bytes altered after signing (its own digest published, so only the signature can tell).
    QByteArray altered = m_packages["v"];
    altered[altered.size() / 2] = char(altered[altered.size() / 2] ^ 0x01);
    m_packages["altered"] = altered;

    qputenv("VELORAN_SITE_ORIGIN", m_site.origin().toUtf8());
    Installer::useReleaseKeyForTests(w + "/release-key.gpg");
}

void TestInstaller::init()
{
    // The installed package tree, fresh for every case.
    m_installed = m_work.path() + "/opt/veloran";
    QDir(m_work.path() + "/opt").removeRecursively();
    QVERIFY(writeTree(m_installed, oldFiles, "0.1.0"));
    QVERIFY(Installer::isOwnTree(m_installed));
    m_before = treeDigest(m_installed);
    Updates::setInstallFolder(m_installed);
    Updates::setWatchdogMilliseconds(60000);
    Updates::overrideCurrent("0.1.0");

    m_site.routes.clear();
    for (auto it = m_packages.cbegin(); it != m_packages.cend(); ++it)
        m_site.routes["/" + it.key() + ".tar.gz"] = { 200, it.value(), false, {} };
    for (const char* name : { "v", "older", "v998", "unlisted", "nomanifest" })
        m_site.routes[QString("/%1.tar.gz.sig").arg(name)] = { 200, readAll(m_work.path() + QString("/%1.tar.gz.sig").arg(name)), false, {} };
    m_site.routes["/other.sig"] = { 200, readAll(m_work.path() + "/other.sig"), false, {} };
    m_site.routes["/stall.tar.gz"] = { 200, "", true, {} };
    m_site.routes["/huge.tar.gz"] = { 200, "", true, {}, qint64(Installer::packageCapMB) * 1000000 + 1 };
    m_site.routes["/endless.sig"] = { 200, "", false, {}, -1, true };
    m_site.routes["/moved.tar.gz"] = { 302, "", false, "https://127.0.0.1:1/v.tar.gz" };
    m_site.stalledClosedByClient = 0;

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
    DiskSync::setFault({});
    Updates::setRestartHook({});
    Updates::overrideCurrent({});
    Installer::useReleaseKeyForTests(m_work.path() + "/release-key.gpg");
}

Updates::Release TestInstaller::release(const QString& tarPath, const QString& sigPath, const QString& sha, const QString& version) const
{
    Updates::Release r;
    r.version = version;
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

void TestInstaller::packageManifestIsWhatTheUpdaterReads()
{
    // `make package` writes the manifest with scripts/package_manifest.cmake while
    // CPack stages the tree; run it the same way over a staged tree of our own.
    const QString stage = m_work.path() + "/cpack";
    QDir(stage).removeRecursively();
    QMap<QString, QByteArray> files = newFiles;
    files.insert("share/doc/veloran/read me.txt", "a name with a space");
    QVERIFY(writeTree(stage + "/Veloran-3.2.1-Linux", files, {}));
    QByteArray out;
    QVERIFY2(run("cmake", { "-DCPACK_TEMPORARY_INSTALL_DIRECTORY=" + stage, "-DCPACK_PACKAGE_VERSION=3.2.1",
                              "-DCPACK_PACKAGE_FILE_NAME=Veloran-3.2.1-Linux", "-P",
                              QStringLiteral(VELORAN_SOURCE_DIR) + "/scripts/package_manifest.cmake" }, {}, &out),
        out.constData());

    const QString root = stage + "/Veloran-3.2.1-Linux";
    const auto manifest = Installer::readManifest(root);
    QVERIFY(manifest);
    QCOMPARE(manifest->version, QString("3.2.1"));
    QStringList listed = manifest->files.keys();
    listed.sort();
    QCOMPARE(listed, QStringList(files.keys()));
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(manifest->files.value(it.key()), QString(QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256).toHex()));
    QVERIFY(Installer::isOwnTree(root));
    // One file more than the package holds, and the folder is no longer ours alone.
    QVERIFY(writeFile(root + "/share/doc/veloran/notes.txt", "mine"));
    QVERIFY(!Installer::isOwnTree(root));
}

void TestInstaller::malformedManifest_data()
{
    const QByteArray exe = "file " + QByteArray(64, 'a') + " bin/veloran\n";
    const QByteArray head = "veloran-manifest 1\nversion 1.0\n";
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("well formed") << head + exe + "file " + QByteArray(64, 'b') + " share/a b.txt\n" << true;
    QTest::newRow("another format") << "veloran-manifest 2\nversion 1.0\n" + exe << false;
    QTest::newRow("no version") << "veloran-manifest 1\n" + exe << false;
    QTest::newRow("empty version") << "veloran-manifest 1\nversion \n" + exe << false;
    QTest::newRow("no program") << head + "file " + QByteArray(64, 'b') + " share/x\n" << false;
    QTest::newRow("climbs out") << head + exe + "file " + QByteArray(64, 'b') + " share/../../x\n" << false;
    QTest::newRow("absolute") << head + exe + "file " + QByteArray(64, 'b') + " /etc/passwd\n" << false;
    QTest::newRow("empty piece") << head + exe + "file " + QByteArray(64, 'b') + " share//x\n" << false;
    QTest::newRow("lists itself") << head + exe + "file " + QByteArray(64, 'b') + " veloran.manifest\n" << false;
    QTest::newRow("listed twice") << head + exe + exe << false;
    QTest::newRow("short digest") << head + "file " + QByteArray(63, 'a') + " bin/veloran\n" << false;
    QTest::newRow("upper-case digest") << head + "file " + QByteArray(64, 'A') + " bin/veloran\n" << false;
    QTest::newRow("unknown line") << head + exe + "link bin/x bin/veloran\n" << false;
}

void TestInstaller::malformedManifest()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, accepted);
    const QString root = m_work.path() + "/manifest-case";
    QDir(root).removeRecursively();
    QVERIFY(writeFile(root + "/veloran.manifest", text));
    QCOMPARE(Installer::readManifest(root).has_value(), accepted);
}

void TestInstaller::goodPackageInstallsAndRestarts()
{
    runDownload(release("/v.tar.gz", "/v.tar.gz.sig", sha("v")));
    QCOMPARE(m_alerts.size(), 1);
    QVERIFY2(m_alerts[0].message.contains("9.9.9"), qPrintable(m_alerts[0].message + " / " + m_alerts[0].informative));
    QCOMPARE(m_restarts, 1);
    for (auto it = newFiles.cbegin(); it != newFiles.cend(); ++it)
        QCOMPARE(readAll(m_installed + "/" + it.key()), it.value());
    // The new tree is a package tree in turn, so the next update can replace it.
    QVERIFY(Installer::isOwnTree(m_installed));
    QCOMPARE(Installer::readManifest(m_installed)->version, QString("9.9.9"));
    // No staging or old tree left beside it.
    QCOMPARE(QDir(m_work.path() + "/opt").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList { "veloran" });
}

void TestInstaller::badCases_data()
{
    QTest::addColumn<QString>("tar");
    QTest::addColumn<QString>("sig");
    QTest::addColumn<QString>("digestOf"); // the package whose SHA-256 the feed publishes; empty = a wrong one
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("running");
    QTest::addColumn<QString>("reasonContains");
    QTest::newRow("wrong hash") << "/v.tar.gz" << "/v.tar.gz.sig" << "" << "9.9.9" << "0.1.0" << "did not match the hash";
    QTest::newRow("signed by a stranger") << "/v.tar.gz" << "/other.sig" << "v" << "9.9.9" << "0.1.0" << "not signed with the Veloran release key";
    QTest::newRow("altered after signing (BADSIG)") << "/altered.tar.gz" << "/v.tar.gz.sig" << "altered" << "9.9.9" << "0.1.0"
                                                    << "BADSIG";
    QTest::newRow("signature missing") << "/v.tar.gz" << "/none.sig" << "v" << "9.9.9" << "0.1.0" << "none.sig";
    QTest::newRow("package over http") << "http://localhost:1/v.tar.gz" << "/v.tar.gz.sig" << "v" << "9.9.9" << "0.1.0" << "did not come from";
    QTest::newRow("look-alike host") << "https://localhost@evil.invalid/v.tar.gz" << "/v.tar.gz.sig" << "v" << "9.9.9" << "0.1.0"
                                     << "did not come from";
    QTest::newRow("redirect off the site") << "/moved.tar.gz" << "/v.tar.gz.sig" << "v" << "9.9.9" << "0.1.0" << "did not come from";
    QTest::newRow("older package offered as newer") << "/older.tar.gz" << "/older.tar.gz.sig" << "older" << "9.9.9" << "0.1.0"
                                                    << "holds Veloran 0.0.9, not the newer version";
    QTest::newRow("older than the running one") << "/older.tar.gz" << "/older.tar.gz.sig" << "older" << "0.0.9" << "0.1.0"
                                                << "holds Veloran 0.0.9, not the newer version";
    QTest::newRow("other version than offered") << "/v998.tar.gz" << "/v998.tar.gz.sig" << "v998" << "9.9.9" << "0.1.0"
                                                << "holds Veloran 9.9.8, not the newer version";
    QTest::newRow("not newer than the running one") << "/v.tar.gz" << "/v.tar.gz.sig" << "v" << "9.9.9" << "9.9.9"
                                                    << "holds Veloran 9.9.9, not the newer version";
    QTest::newRow("a file the manifest does not list") << "/unlisted.tar.gz" << "/unlisted.tar.gz.sig" << "unlisted" << "9.9.9" << "0.1.0"
                                                       << "no application inside";
    QTest::newRow("no manifest") << "/nomanifest.tar.gz" << "/nomanifest.tar.gz.sig" << "nomanifest" << "9.9.9" << "0.1.0"
                                 << "no application inside";
    // Refused by its headers: not a byte of it is written.
    QTest::newRow("package announced past its cap") << "/huge.tar.gz" << "/v.tar.gz.sig" << "v" << "9.9.9" << "0.1.0"
                                                    << "too large (more than 1000 MB)";
    QTest::newRow("signature without an end") << "/v.tar.gz" << "/endless.sig" << "v" << "9.9.9" << "0.1.0"
                                              << "too large (more than 1 MB)";
}

void TestInstaller::badCases()
{
    QFETCH(QString, tar);
    QFETCH(QString, sig);
    QFETCH(QString, digestOf);
    QFETCH(QString, offered);
    QFETCH(QString, running);
    QFETCH(QString, reasonContains);
    Updates::overrideCurrent(running);
    const Updates::Release r = release(tar, sig, digestOf.isEmpty() ? QString(64, 'a') : sha(digestOf), offered);
    const auto downloads = [] { return QDir::temp().entryList({ "Veloran-update-*" }, QDir::AllEntries | QDir::Hidden); };
    const QStringList downloadsBefore = downloads();
    runDownload(r);
    QCOMPARE(m_alerts.size(), 1);
    QCOMPARE(m_alerts[0].message, QString("That update could not be installed."));
    QVERIFY2(m_alerts[0].informative.contains(reasonContains), qPrintable(m_alerts[0].informative));
    QVERIFY(m_alerts[0].informative.endsWith("Nothing was changed. You can get it from the website instead."));
    QCOMPARE(m_desktop->opened, QList<QUrl> { r.page }); // "Get it" opens the release page
    QCOMPARE(m_restarts, 0);
    QCOMPARE(treeDigest(m_installed), m_before);
    QCOMPARE(QDir(m_work.path() + "/opt").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList { "veloran" });
    // The download's private folder goes with the installer.
    QTRY_COMPARE_WITH_TIMEOUT(downloads(), downloadsBefore, 20000);
}

// What a sync is about: the path its descriptor stands for.
QString syncedPath(int fd) { return QFile::symLinkTarget(QString("/proc/self/fd/%1").arg(fd)); }

void TestInstaller::newTreeIsOnTheDiskBeforeTheOldGoes_data()
{
    // The file system swaps the two trees' names in one step, or the old one
    // is set aside first (noted, so that a crash between the two renames has
    // the next start put it back).
    QTest::addColumn<bool>("swap");
    QTest::newRow("swapped") << true;
    QTest::newRow("set aside") << false;
}

void TestInstaller::newTreeIsOnTheDiskBeforeTheOldGoes()
{
    QFETCH(bool, swap);
    // Every sync under the installed folder's parent, with what lay there
    // at that moment.
    struct Sync {
        DiskSync::Call call;
        QString path;
        bool oldInPlace;  // the old tree whole at the installed name
        bool oldAside;    // ... or whole beside it, under a hidden name
        bool noted;       // a note says where to put it back
    };
    const QString opt = m_work.path() + "/opt";
    QList<Sync> syncs;
    DiskSync::setFault([&](DiskSync::Call call, int fd, unsigned) {
        const QString path = syncedPath(fd);
        if (path != opt && !path.startsWith(opt + "/"))
            return 0;
        bool aside = false;
        QString hidden;
        for (const QString& e : QDir(opt).entryList({ ".veloran-old-*" }, QDir::Dirs | QDir::Hidden))
            if (treeDigest(opt + "/" + e) == m_before)
                hidden = opt + "/" + e;
        for (const QString& e : QDir(opt).entryList({ ".veloran-new-*" }, QDir::Dirs | QDir::Hidden))
            for (const QString& root : QDir(opt + "/" + e).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                aside = aside || treeDigest(opt + "/" + e + "/" + root) == m_before;
        const QStringList notes = Settings::value("pendingMoves").toStringList();
        const bool noted = !hidden.isEmpty() && notes.size() == 1 && notes.first().contains(hidden)
            && notes.first().contains(m_installed);
        syncs << Sync { call, path, treeDigest(m_installed) == m_before, aside || !hidden.isEmpty(), noted };
        return 0;
    });
    NoReplace::setSwapRefused(!swap);
    runDownload(release("/v.tar.gz", "/v.tar.gz.sig", sha("v")));
    NoReplace::setSwapRefused(false);
    DiskSync::setFault({});
    QVERIFY(!Settings::contains("pendingMoves"));
    QCOMPARE(m_restarts, 1);
    QCOMPARE(readAll(m_installed + "/bin/veloran"), newFiles.value("bin/veloran"));

    // Each file and folder of the new tree, while the old one was still in
    // place; then the folder that holds both, once the new one had its name
    // and the old one was still whole beside it.
    const auto synced = [&](DiskSync::Call call, const QString& rel) {
        for (const Sync& s : std::as_const(syncs))
            if (s.call == call && s.path.contains("/.veloran-new-") && s.path.endsWith("-Linux" + rel))
                return s.oldInPlace;
        return false;
    };
    QStringList files = newFiles.keys();
    files << "veloran.manifest";
    for (const QString& file : std::as_const(files))
        QVERIFY2(synced(DiskSync::Call::file, "/" + file), qPrintable(file));
    for (const char* folder : { "", "/bin", "/share", "/share/applications", "/share/icons/hicolor/512x512/apps" })
        QVERIFY2(synced(DiskSync::Call::folder, folder), folder);
    QVERIFY(!syncs.isEmpty());
    const Sync& last = syncs.last();
    QCOMPARE(last.path, opt);
    QCOMPARE(last.call, DiskSync::Call::folder);
    QVERIFY(!last.oldInPlace);
    QVERIFY(last.oldAside);
    QCOMPARE(last.noted, !swap);
}

void TestInstaller::failedSyncKeepsTheOldTree_data()
{
    QTest::addColumn<int>("call");    // DiskSync::Call that fails
    QTest::addColumn<QString>("what"); // where: "new" (the new tree's, ending so) or "parent"
    QTest::newRow("a file of the new tree") << int(DiskSync::Call::file) << "new:/bin/veloran";
    QTest::newRow("a folder of the new tree") << int(DiskSync::Call::folder) << "new:/share";
    QTest::newRow("the folder after the swap") << int(DiskSync::Call::folder) << "parent";
}

void TestInstaller::failedSyncKeepsTheOldTree()
{
    QFETCH(int, call);
    QFETCH(QString, what);
    const QString opt = m_work.path() + "/opt";
    int failed = 0;
    DiskSync::setFault([&](DiskSync::Call c, int fd, unsigned) {
        const QString path = syncedPath(fd);
        const bool hit = what == "parent" ? path == opt
                                          : path.startsWith(opt + "/.veloran-new-") && path.endsWith(what.mid(4));
        if (int(c) != call || !hit)
            return 0;
        ++failed;
        return EIO;
    });
    const Updates::Release r = release("/v.tar.gz", "/v.tar.gz.sig", sha("v"));
    runDownload(r);
    DiskSync::setFault({});
    QCOMPARE(failed, 1);
    QCOMPARE(m_alerts.size(), 1);
    QCOMPARE(m_alerts[0].message, QString("That update could not be installed."));
    QVERIFY2(m_alerts[0].informative.startsWith(opt + ": " + QString::fromLocal8Bit(std::strerror(EIO))),
             qPrintable(m_alerts[0].informative));
    QVERIFY(m_alerts[0].informative.endsWith("Nothing was changed. You can get it from the website instead."));
    QCOMPARE(m_restarts, 0);
    // The old tree whole at its name, and nothing of the new one beside it.
    QCOMPARE(treeDigest(m_installed), m_before);
    QCOMPARE(QDir(opt).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList { "veloran" });
}

// The two trees are moved in two renames (no swap here) and the settings
// cannot be written: the note that would let a later start put the old tree
// back cannot be stored, so nothing moves.
void TestInstaller::unstoredNoteKeepsTheOldTree()
{
    const QString w = m_work.path();
    std::optional<Installer::Failure> failure;
    QString blocker;
    NoReplace::setSwapRefused(true);
    {
        UnwritableSettings unwritable;
        blocker = unwritable.blocker;
        try {
            Installer::install(w + "/v.tar.gz", w + "/v.tar.gz.sig", m_installed, "9.9.9");
        } catch (const Installer::Failure& f) {
            failure = f;
        }
    }
    NoReplace::setSwapRefused(false);
    QVERIFY(failure);
    QCOMPARE(failure->kind, Installer::Failure::transfer);
    QCOMPARE(failure->description(), blocker + "/Veloran: " + QString::fromLocal8Bit(std::strerror(ENOTDIR)));
    QCOMPARE(treeDigest(m_installed), m_before);
    QCOMPARE(QDir(w + "/opt").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList { "veloran" });
    QVERIFY(!Settings::contains("pendingMoves"));
}

// The two trees are moved in two renames (no swap here), the sync of their
// folder then fails, and the folder refuses the renames that would put the
// old tree back (it became immutable): the note is kept, so the old tree is
// never left under its hidden name without one. The next start finds both
// trees in place and finishes the update.
void TestInstaller::oldTreeThatCannotGoBackKeepsItsNote()
{
    const QString w = m_work.path();
    const QString opt = w + "/opt";
    if (!setImmutable(opt, true) || !setImmutable(opt, false))
        QSKIP("the immutable flag needs root and a file system that has it");
    bool frozen = false;
    DiskSync::setFault([&](DiskSync::Call c, int fd, unsigned) {
        if (c != DiskSync::Call::folder || syncedPath(fd) != opt)
            return 0;
        frozen = setImmutable(opt, true);
        return EIO;
    });
    NoReplace::setSwapRefused(true);
    std::optional<Installer::Failure> failure;
    try {
        Installer::install(w + "/v.tar.gz", w + "/v.tar.gz.sig", m_installed, "9.9.9");
    } catch (const Installer::Failure& f) {
        failure = f;
    }
    NoReplace::setSwapRefused(false);
    DiskSync::setFault({});
    QVERIFY(setImmutable(opt, false));
    QVERIFY(frozen);
    QVERIFY(failure);
    QCOMPARE(failure->kind, Installer::Failure::transfer);
    const QStringList left = QDir(opt).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    const QStringList old = left.filter(QRegularExpression("^\\.veloran-old-"));
    QCOMPARE(old.size(), 1);
    QCOMPARE(treeDigest(opt + "/" + old.first()), m_before);
    QCOMPARE(Settings::value("pendingMoves").toStringList().size(), 1);

    const QByteArray updated = treeDigest(m_installed);
    QVERIFY(updated != m_before);
    QCOMPARE(PendingMoves::recover(&Installer::removeReplaced), QStringList());
    QCOMPARE(treeDigest(m_installed), updated);
    QCOMPARE(QDir(opt).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList { "veloran" });
    QVERIFY(!Settings::contains("pendingMoves"));
}

// An update cut off after the new tree had taken the installed name, the
// old one still beside it under its hidden name and the note still there:
// the next start finds both trees in place, which means the update
// finished. Nothing is told, the old tree goes as after an update, and the
// note is forgotten, whichever build wrote it.
void TestInstaller::cutOffAfterTheNewTreeTookItsName_data()
{
    QTest::addColumn<bool>("olderNote");
    QTest::newRow("noted by this build") << false;
    QTest::newRow("noted by the build that was updated") << true;
}

void TestInstaller::cutOffAfterTheNewTreeTookItsName()
{
    QFETCH(bool, olderNote);
    const QString opt = m_work.path() + "/opt";
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString old = opt + "/.veloran-old-" + id;
    QVERIFY(QDir().rename(m_installed, old));
    QVERIFY(writeTree(m_installed, newFiles, "9.9.9"));
    QVERIFY(QDir().mkpath(opt + "/.veloran-new-" + id)); // where the new tree was unpacked, empty now
    const QByteArray updated = treeDigest(m_installed);
    if (olderNote) {
        Settings::setValue("pendingMoves", QStringList { QStringList { QUuid::createUuid().toString(QUuid::WithoutBraces), old,
                                                                       m_installed, m_installed }
                                                             .join(QChar(0x1f)) });
    } else {
        int error = -1;
        QVERIFY(!PendingMoves::setAside(old, m_installed, error).isEmpty());
    }

    QCOMPARE(PendingMoves::recover(&Installer::removeReplaced), QStringList());
    QCOMPARE(treeDigest(m_installed), updated);
    QCOMPARE(QDir(opt).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList { "veloran" });
    QVERIFY(!Settings::contains("pendingMoves"));
    QCOMPARE(PendingMoves::recover(&Installer::removeReplaced), QStringList());
}

void TestInstaller::sharedPrefixIsNeverReplaced_data()
{
    QTest::addColumn<bool>("withManifest");
    // `cmake --install --prefix ~/.local`: our files among other programs', no manifest.
    QTest::newRow("installed into a prefix") << false;
    // The package unpacked straight into the prefix: its manifest is there, and so are files it does not list.
    QTest::newRow("package unpacked into a prefix") << true;
}

void TestInstaller::sharedPrefixIsNeverReplaced()
{
    QFETCH(bool, withManifest);
    const QString prefix = m_work.path() + "/home/.local";
    QDir(m_work.path() + "/home").removeRecursively();
    QVERIFY(writeTree(prefix, oldFiles, withManifest ? "0.1.0" : QString(),
        { { "bin/other-tool", "#!/bin/sh\n" }, { "share/applications/other.desktop", "[Desktop Entry]\n" },
            { "share/other/data.db", "someone else's" }, { "lib/python3/site.py", "x = 1\n" } }));
    const QByteArray before = treeDigest(m_work.path() + "/home");
    Updates::setInstallFolder(prefix);

    const Updates::Release r = release("/v.tar.gz", "/v.tar.gz.sig", sha("v"));
    runDownload(r);
    QCOMPARE(m_alerts.size(), 1);
    QCOMPARE(m_alerts[0].message, QString("That update could not be installed."));
    QVERIFY2(m_alerts[0].informative.contains("nothing else, and " + prefix + " is not one."), qPrintable(m_alerts[0].informative));
    QCOMPARE(m_desktop->opened, QList<QUrl> { r.page });
    QCOMPARE(m_restarts, 0);

    // The installer refuses it on its own too, given a genuine package.
    const QString w = m_work.path();
    try {
        Installer::install(w + "/v.tar.gz", w + "/v.tar.gz.sig", prefix, "9.9.9");
        QFAIL("a shared prefix was replaced");
    } catch (const Installer::Failure& f) {
        QCOMPARE(f.kind, Installer::Failure::notOwnFolder);
    }
    QCOMPARE(treeDigest(m_work.path() + "/home"), before);
    QCOMPARE(QDir(m_work.path() + "/home").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList { ".local" });
    QVERIFY(!Installer::isOwnTree(prefix));
}

void TestInstaller::settingCannotReplaceTheReleaseKey()
{
    // A stored key is not a trust anchor: with the shipped key in force, a
    // package signed by a key named in the settings is refused.
    Installer::useReleaseKeyForTests({});
    Settings::setValue("updatePublicKey", m_work.path() + "/release-key.gpg");
    runDownload(release("/v.tar.gz", "/v.tar.gz.sig", sha("v")));
    Settings::remove("updatePublicKey");
    QCOMPARE(m_alerts.size(), 1);
    QVERIFY2(m_alerts[0].informative.contains("not signed with the Veloran release key"), qPrintable(m_alerts[0].informative));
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
    QVERIFY(writeTree(ro + "/veloran", oldFiles, "0.1.0"));
    QVERIFY(run("mount", { "-o", "remount,ro", ro }));
    const QByteArray before = treeDigest(ro + "/veloran");
    Updates::setInstallFolder(ro + "/veloran");
    runDownload(release("/v.tar.gz", "/v.tar.gz.sig", sha("v")));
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
    runDownload(release("/stall.tar.gz", "/v.tar.gz.sig", sha("v")));
    QCOMPARE(m_alerts.size(), 1);
    QVERIFY(m_alerts[0].informative.startsWith("The download did not finish in a minute."));
    // The abandoned transfer is cut: the site sees its connection closed.
    QTRY_COMPARE_WITH_TIMEOUT(m_site.stalledClosedByClient, 1, 60000);
    // Whatever was under way has ended: a later download runs to its own end
    // with no second word from the abandoned one.
    Updates::setWatchdogMilliseconds(60000);
    runDownload(release("/v.tar.gz", "/v.tar.gz.sig", QString(64, 'a')));
    QTRY_COMPARE_WITH_TIMEOUT(m_alerts.size(), 2, 60000);
    QVERIFY2(m_alerts[1].informative.contains("did not match the hash"), qPrintable(m_alerts[1].informative));
    QCOMPARE(treeDigest(m_installed), m_before);
}

VELORAN_TEST_MAIN(TestInstaller)
#include "tst_installer.moc"
