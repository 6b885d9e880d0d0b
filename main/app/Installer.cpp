#include "app/Installer.h"

#include "platform/L10n.h"
#include "platform/Settings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

namespace {

QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Runs a tool with an argument list; answers exit status and combined output.
struct ToolRun {
    bool started = false;
    int exitCode = -1;
    QString output;
    QString status; // what the tool wrote on its status channel (stdout here)
};

ToolRun runTool(const QString& program, const QStringList& args, int timeoutMs = 120000)
{
    ToolRun r;
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return r;
    r.started = true;
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.status = QString::fromUtf8(p.readAllStandardOutput());
    r.output = (r.status + QString::fromUtf8(p.readAllStandardError())).trimmed();
    return r;
}

// gpgv's machine-readable verdict: a good, valid signature and no bad news.
bool signatureAccepted(const ToolRun& run)
{
    if (!run.started || run.exitCode != 0)
        return false;
    bool good = false, valid = false;
    for (const QString& line : run.status.split('\n')) {
        const QStringList words = line.trimmed().split(' ', Qt::SkipEmptyParts);
        if (words.size() < 2 || words[0] != "[GNUPG:]")
            continue;
        const QString& what = words[1];
        if (what == "GOODSIG")
            good = true;
        else if (what == "VALIDSIG")
            valid = true;
        else if (what == "BADSIG" || what == "ERRSIG" || what == "EXPSIG" || what == "EXPKEYSIG"
            || what == "REVKEYSIG" || what == "NO_PUBKEY")
            return false;
    }
    return good && valid;
}

Installer::Failure failure(Installer::Failure::Kind kind, const QString& detail = {})
{
    return Installer::Failure { kind, detail };
}

// The root of the unpacked tree: the folder holding bin/veloran.
QString findAppRoot(const QString& staging)
{
    auto isRoot = [](const QString& dir) { return QFileInfo(dir + "/bin/veloran").isFile(); };
    if (isRoot(staging))
        return staging;
    const QStringList entries = QDir(staging).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& e : entries) {
        const QString candidate = staging + "/" + e;
        if (!QFileInfo(candidate).isSymLink() && isRoot(candidate))
            return candidate;
    }
    return {};
}

} // namespace

QString Installer::Failure::description() const
{
    switch (kind) {
    case notSigned: return L10n::format(L10n::t(L10n::Key::instNotSigned), { detail });
    case cannotReplace: return L10n::format(L10n::t(L10n::Key::instCannotReplace), { detail });
    case notOurs: return L10n::t(L10n::Key::instNotOurs);
    case badHash: return L10n::t(L10n::Key::instBadHash);
    case noApp: return L10n::t(L10n::Key::instNoApp);
    case transfer: return detail;
    }
    return detail;
}

Installer::Installer(QObject* parent)
    : QObject(parent)
{
}

Installer::~Installer() { cancel(); }

QString Installer::workFolder() const { return m_work ? m_work->path() : QString(); }

void Installer::fetch(const Updates::Release& release, std::function<void(double)> progress,
    std::function<void(const Result&)> then)
{
    m_onProgress = std::move(progress);
    m_onDone = std::move(then);
    m_release = release;
    if (!release.tarball || !release.tarballSig || !Updates::trusted(*release.tarball) || !Updates::trusted(*release.tarballSig)) {
        finishFailure(Failure::notOurs);
        return;
    }
    m_expected = release.tarballSha256.value_or(QString());
    m_work = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/Veloran-update-XXXXXX");
    if (!m_work->isValid()) {
        finishFailure(Failure::transfer, m_work->errorString());
        return;
    }
    m_package = m_work->filePath("Veloran-update-" + uuid() + ".tar.gz");
    m_signature = m_package + ".sig";
    m_network = new QNetworkAccessManager(this);
    m_network->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
    m_step = 0;
    getNext();
}

void Installer::getNext()
{
    const QUrl url = m_step == 0 ? *m_release.tarball : *m_release.tarballSig;
    m_file = std::make_unique<QFile>(m_step == 0 ? m_package : m_signature);
    if (!m_file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        finishFailure(Failure::transfer, m_file->errorString());
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(600000);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setRawHeader("Accept-Encoding", "identity");
    m_reply = m_network->get(request);
    QNetworkReply* reply = m_reply;
    connect(reply, &QNetworkReply::redirected, this, [this, reply](const QUrl& to) {
        if (Updates::trusted(to))
            Q_EMIT reply->redirectAllowed();
        else
            finishFailure(Failure::notOurs);
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (m_file && m_file->write(reply->readAll()) < 0)
            finishFailure(Failure::transfer, m_file->errorString());
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 got, qint64 total) {
        if (m_step == 0 && total >= 1 && m_onProgress)
            m_onProgress(double(got) / double(total));
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (reply != m_reply)
            return;
        reply->deleteLater();
        if (!m_file)
            return;
        m_file->write(reply->readAll());
        const bool flushed = m_file->flush();
        m_file->close();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status >= 400 || !flushed) {
            finishFailure(Failure::transfer, reply->error() != QNetworkReply::NoError ? reply->errorString()
                                                                                      : QString("HTTP %1").arg(status));
            return;
        }
        if (m_step == 0) {
            QFile f(m_package);
            QCryptographicHash hash(QCryptographicHash::Sha256);
            if (!f.open(QIODevice::ReadOnly) || !hash.addData(&f)) {
                finishFailure(Failure::noApp);
                return;
            }
            const QString digest = QString::fromLatin1(hash.result().toHex());
            if (m_expected.isEmpty() || digest != m_expected) {
                QFile::remove(m_package);
                finishFailure(Failure::badHash);
                return;
            }
            m_step = 1;
            getNext();
            return;
        }
        finish(Result { true, m_package, m_signature, {} });
    });
}

void Installer::finishFailure(Failure::Kind kind, const QString& detail)
{
    finish(Result { false, {}, {}, failure(kind, detail) });
}

void Installer::finish(const Result& result)
{
    auto done = std::move(m_onDone);
    const QString partial = !result.ok && m_file ? m_file->fileName() : QString();
    cancel();
    if (!partial.isEmpty())
        QFile::remove(partial);
    if (done)
        QMetaObject::invokeMethod(this, [done, result] { done(result); }, Qt::QueuedConnection);
}

void Installer::cancel()
{
    m_onDone = nullptr;
    m_onProgress = nullptr;
    if (m_reply) {
        QNetworkReply* r = m_reply;
        m_reply = nullptr;
        r->disconnect(this);
        r->abort();
        r->deleteLater();
    }
    m_file.reset();
}

QString Installer::publicKeyFile()
{
    const QString configured = Settings::string("updatePublicKey");
    if (!configured.isEmpty())
        return QFileInfo(configured).absoluteFilePath();
    // gpgv needs a real file: copy the shipped key out of the resources once.
    static const QString extracted = [] {
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir().mkpath(dir);
        const QString path = dir + "/release-key.gpg";
        QFile::remove(path);
        QFile::copy(":/release-key.gpg", path);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return path;
    }();
    return extracted;
}

QString Installer::install(const QString& package, const QString& signature, const QString& installFolder)
{
    // 1. The signature, judged by gpgv's exit status and its status lines.
    const QString key = publicKeyFile();
    const ToolRun verdict = runTool("gpgv", { "--status-fd", "1", "--keyring", key, signature, package });
    if (!signatureAccepted(verdict))
        throw failure(Failure::notSigned, verdict.started ? verdict.output : QString("gpgv could not be started"));

    // 2. Both the installed folder and the folder around it must be writable.
    const QFileInfo installed(installFolder);
    const QString parent = installed.absolutePath();
    if (!installed.isDir() || !QFileInfo(parent).isWritable() || !installed.isWritable())
        throw failure(Failure::cannotReplace, installed.isDir() && !installed.isWritable() ? installed.absoluteFilePath() : parent);

    // 3. Unpack beside it.
    const QString name = installed.fileName();
    const QString staging = parent + "/." + name + "-new-" + uuid();
    if (!QDir().mkdir(staging))
        throw failure(Failure::cannotReplace, parent);
    auto dropStaging = [&] { QDir(staging).removeRecursively(); };
    const ToolRun unpack = runTool("tar", { "-xzf", package, "-C", staging, "--no-same-owner" });
    const QString root = unpack.exitCode == 0 ? findAppRoot(staging) : QString();
    if (root.isEmpty()) {
        dropStaging();
        throw failure(Failure::noApp);
    }

    // 4. Swap with renames; the old tree stays until the new one is in place.
    const QString old = parent + "/." + name + "-old-" + uuid();
    if (!QDir().rename(installed.absoluteFilePath(), old)) {
        dropStaging();
        throw failure(Failure::cannotReplace, installed.absoluteFilePath());
    }
    if (!QDir().rename(root, installed.absoluteFilePath())) {
        QDir().rename(old, installed.absoluteFilePath());
        dropStaging();
        throw failure(Failure::cannotReplace, installed.absoluteFilePath());
    }
    QDir(old).removeRecursively();
    dropStaging();
    return installed.absoluteFilePath();
}
