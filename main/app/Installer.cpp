#include "app/Installer.h"

#include "platform/DiskSync.h"
#include "platform/PendingMoves.h"
#include "platform/L10n.h"
#include "platform/NetworkBody.h"
#include "platform/NoReplace.h"
#include "platform/ReadFile.h"
#include "platform/Settings.h"
#include "platform/SystemError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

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

// The root of the unpacked tree: the folder holding the manifest and bin/veloran,
// either the staging folder itself or one real folder directly inside it.
QString findAppRoot(const QString& staging)
{
    auto isRoot = [](const QString& dir) {
        return QFileInfo(dir + "/bin/veloran").isFile() && QFileInfo(dir + "/" + Installer::manifestName).isFile();
    };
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

bool isHexDigest(const QString& s)
{
    if (s.size() != 64)
        return false;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

// A manifest path: relative, no empty, "." or ".." pieces, no backslash games.
bool isPlainRelativePath(const QString& path)
{
    if (path.isEmpty() || path.startsWith('/') || path.contains('\\') || path == Installer::manifestName)
        return false;
    for (const QString& piece : path.split('/'))
        if (piece.isEmpty() || piece == "." || piece == "..")
            return false;
    return true;
}

QString sha256Of(const QString& path)
{
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!f.open(QIODevice::ReadOnly) || !hash.addData(&f))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

// True when `root` holds exactly the manifest and the files it lists (as plain
// files, with their digests when `checkDigests`), and no other entry except the
// folders on the way to them.
bool treeMatches(const QString& root, const Installer::Manifest& manifest, bool checkDigests)
{
    QSet<QString> folders;
    for (auto it = manifest.files.cbegin(); it != manifest.files.cend(); ++it) {
        const QStringList pieces = it.key().split('/');
        for (qsizetype n = 1; n < pieces.size(); ++n)
            folders.insert(pieces.mid(0, n).join('/'));
    }
    qsizetype filesSeen = 0;
    QDirIterator walk(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QFileInfo info = walk.fileInfo();
        const QString rel = QDir(root).relativeFilePath(path);
        if (info.isDir() && !info.isSymLink()) {
            if (!folders.contains(rel))
                return false;
            continue;
        }
        if (rel == Installer::manifestName)
            continue;
        const auto listed = manifest.files.constFind(rel);
        if (listed == manifest.files.cend() || info.isSymLink() || !info.isFile())
            return false;
        if (checkDigests && sha256Of(path) != listed.value())
            return false;
        ++filesSeen;
    }
    return !checkDigests || filesSeen == manifest.files.size();
}

// Puts the tree at `root` on the disk: the bytes of every file, and the
// entries of every folder (the root's own included). 0, or the errno of the
// first sync that failed.
[[nodiscard]] int syncTree(const QString& root)
{
    QStringList folders { root };
    QDirIterator walk(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QFileInfo info = walk.fileInfo();
        if (info.isSymLink())
            continue; // a checked tree holds none
        if (info.isDir()) {
            folders << path;
            continue;
        }
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno;
        const int error = DiskSync::file(fd);
        ::close(fd);
        if (error != 0)
            return error;
    }
    for (const QString& folder : std::as_const(folders))
        if (const int error = DiskSync::folder(QFile::encodeName(folder).constData()))
            return error;
    return 0;
}

// Deletes what a replaced tree's manifest lists, then the folders left empty;
// anything else in it stays where it is.
void removeOwnFiles(const QString& root, const Installer::Manifest& manifest)
{
    QSet<QString> folders;
    for (auto it = manifest.files.cbegin(); it != manifest.files.cend(); ++it) {
        const QString file = root + "/" + it.key();
        if (!QFileInfo(file).isDir())
            QFile::remove(file);
        const QStringList pieces = it.key().split('/');
        for (qsizetype n = 1; n < pieces.size(); ++n)
            folders.insert(pieces.mid(0, n).join('/'));
    }
    QFile::remove(root + "/" + Installer::manifestName);
    QStringList deepestFirst = folders.values();
    std::sort(deepestFirst.begin(), deepestFirst.end(), [](const QString& a, const QString& b) { return a.count('/') > b.count('/'); });
    for (const QString& folder : deepestFirst)
        QDir(root).rmdir(folder); // only when empty
    QDir().rmdir(root);
}

QString& releaseKeyForTests()
{
    static QString path;
    return path;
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
    case notOwnFolder: return L10n::format(L10n::t(L10n::Key::instNotOwnFolder), { detail });
    case wrongVersion: return L10n::format(L10n::t(L10n::Key::instWrongVersion), { detail });
    case transfer: return detail;
    }
    return detail;
}

Installer::Installer(QObject* parent)
    : QObject(parent)
{
}

Installer::~Installer() { cancel(); }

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
    // The body streams into the file a piece at a time, never past its cap.
    reply->setReadBufferSize(512 * 1024);
    m_received = 0;
    connect(reply, &QNetworkReply::redirected, this, [this, reply](const QUrl& to) {
        if (Updates::trusted(to))
            Q_EMIT reply->redirectAllowed();
        else
            finishFailure(Failure::notOurs);
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { screen(reply); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (screen(reply))
            save(reply);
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
        // Whatever order the reply's signals came in, its end sees its
        // headers and the rest of its body.
        if (!screen(reply) || !save(reply))
            return;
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

qint64 Installer::capMB() const { return m_step == 0 ? packageCapMB : signatureCapMB; }

bool Installer::screen(QNetworkReply* reply)
{
    // A redirect's own headers say nothing of what is fetched.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300 && status < 400)
        return true;
    if (const auto length = NetworkBody::announced(reply); length && *length > NetworkBody::bytesOf(capMB())) {
        finishFailure(Failure::transfer, NetworkBody::tooLarge(capMB()));
        return false;
    }
    return true;
}

bool Installer::save(QNetworkReply* reply)
{
    if (!m_file)
        return false;
    const QByteArray piece = reply->readAll();
    if (m_received + piece.size() > NetworkBody::bytesOf(capMB())) {
        finishFailure(Failure::transfer, NetworkBody::tooLarge(capMB()));
        return false;
    }
    m_received += piece.size();
    if (m_file->write(piece) < 0) {
        finishFailure(Failure::transfer, m_file->errorString());
        return false;
    }
    return true;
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

void Installer::useReleaseKeyForTests(const QString& keyFile) { releaseKeyForTests() = keyFile; }

std::optional<Installer::Manifest> Installer::readManifest(const QString& root)
{
    // A regular file only: never through a link, never a pipe that would wait.
    const ReadFile::Result file = ReadFile::regular(root + "/" + manifestName, 4 * 1024 * 1024);
    if (!file.ok())
        return std::nullopt;
    const QStringList lines = QString::fromUtf8(file.bytes).split('\n', Qt::SkipEmptyParts);
    if (lines.size() < 2 || lines[0] != "veloran-manifest 1" || !lines[1].startsWith("version "))
        return std::nullopt;
    Manifest m;
    m.version = lines[1].mid(8);
    if (m.version.isEmpty())
        return std::nullopt;
    for (qsizetype i = 2; i < lines.size(); ++i) {
        const QString& line = lines[i];
        // "file <digest> <path>"; the path may hold spaces.
        if (!line.startsWith("file ") || line.size() < 5 + 64 + 2 || line[5 + 64] != ' ')
            return std::nullopt;
        const QString digest = line.mid(5, 64);
        const QString path = line.mid(5 + 64 + 1);
        if (!isHexDigest(digest) || !isPlainRelativePath(path) || m.files.contains(path))
            return std::nullopt;
        m.files.insert(path, digest);
    }
    if (!m.files.contains("bin/veloran"))
        return std::nullopt;
    return m;
}

void Installer::removeReplaced(const QString& oldTree)
{
    const auto manifest = readManifest(oldTree);
    if (!manifest || !isOwnTree(oldTree))
        return;
    removeOwnFiles(oldTree, *manifest);
    // The folder the new tree was unpacked in, empty since the tree took its name.
    const QString hidden = QFileInfo(oldTree).fileName();
    const qsizetype at = hidden.lastIndexOf(QLatin1String("-old-"));
    if (at > 0)
        QDir().rmdir(QFileInfo(oldTree).path() + "/" + hidden.left(at) + "-new-" + hidden.mid(at + 5));
}

bool Installer::isOwnTree(const QString& root)
{
    const QFileInfo info(root);
    if (root.isEmpty() || !info.isDir() || info.isSymLink())
        return false;
    const auto manifest = readManifest(root);
    return manifest && treeMatches(root, *manifest, false);
}

QString Installer::install(const QString& package, const QString& signature, const QString& installFolder,
    const QString& offeredVersion)
{
    // 1. The signature, judged by gpgv's exit status and its status lines, against
    // the key compiled into the program (gpgv needs it as a file of its own).
    QTemporaryDir keyDir(QDir::tempPath() + "/Veloran-key-XXXXXX");
    const QString key = keyDir.filePath("release-key.gpg");
    const QString source = releaseKeyForTests().isEmpty() ? QStringLiteral(":/release-key.gpg") : releaseKeyForTests();
    if (!keyDir.isValid() || !QFile::copy(source, key))
        throw failure(Failure::notSigned, QString("the release key could not be read"));
    const ToolRun verdict = runTool("gpgv", { "--status-fd", "1", "--keyring", key, signature, package });
    if (!signatureAccepted(verdict))
        throw failure(Failure::notSigned, verdict.started ? verdict.output : QString("gpgv could not be started"));

    // 2. Only a tree of our own is replaced as a whole, and both it and the folder
    // around it must be writable.
    const QFileInfo installed(installFolder);
    const QString parent = installed.absolutePath();
    if (!isOwnTree(installFolder))
        throw failure(Failure::notOwnFolder, installed.absoluteFilePath());
    const Manifest oldManifest = *readManifest(installFolder);
    if (!QFileInfo(parent).isWritable() || !installed.isWritable())
        throw failure(Failure::cannotReplace, installed.isWritable() ? parent : installed.absoluteFilePath());

    // 3. Unpack beside it, and check the new tree against its own (signed) manifest.
    const QString name = installed.fileName();
    // The new tree is unpacked under one hidden name and the old one set
    // aside under another, both of one id (a later start that finds the old
    // one finds the other by it).
    const QString id = uuid();
    const QString staging = parent + "/." + name + "-new-" + id;
    if (!QDir().mkdir(staging))
        throw failure(Failure::cannotReplace, parent);
    auto dropStaging = [&] { QDir(staging).removeRecursively(); };
    const ToolRun unpack = runTool("tar", { "-xzf", package, "-C", staging, "--no-same-owner" });
    const QString root = unpack.exitCode == 0 ? findAppRoot(staging) : QString();
    const auto manifest = root.isEmpty() ? std::nullopt : readManifest(root);
    if (!manifest || !treeMatches(root, *manifest, true)) {
        dropStaging();
        throw failure(Failure::noApp);
    }
    // The signature covers the manifest, so its version is the package's own:
    // it must be the version offered, and newer than the running one.
    if (manifest->version != offeredVersion || !Updates::isNewer(manifest->version, Updates::current())) {
        dropStaging();
        throw failure(Failure::wrongVersion, manifest->version);
    }

    // 4. The new tree on the disk before anything of the old one moves: a
    // crash from here on finds one of the two whole at the installed name.
    auto diskFailure = [&](int error) { return failure(Failure::transfer, parent + ": " + SystemError::describe(error)); };
    if (const int error = syncTree(root)) {
        dropStaging();
        throw diskFailure(error);
    }

    // 5. The new tree takes the installed name; the old one stays until the
    // new one is in place. Swapped in one step where the file system can;
    // else in two renames, noted first, so that a crash between them has the
    // next start put the old tree back under its name.
    const QString target = installed.absoluteFilePath();
    const QByteArray rootName = QFile::encodeName(root), targetName = QFile::encodeName(target);
    QString old;
    QString note;
    if (NoReplace::swap(AT_FDCWD, rootName.constData(), AT_FDCWD, targetName.constData()) == 0) {
        old = root; // the old tree, inside the staging folder now
    } else {
        old = parent + "/." + name + "-old-" + id;
        // The note names the folder as it is, with no link on the way; the
        // trees move only once it is on the disk.
        const QString real = QFileInfo(parent).canonicalFilePath();
        int error = 0;
        note = PendingMoves::setAside(real + "/." + name + "-old-" + id, real + "/" + name, error);
        if (note.isEmpty()) {
            dropStaging();
            throw failure(Failure::transfer, PendingMoves::unstored(error));
        }
        if (!QDir().rename(target, old)) {
            PendingMoves::done(note);
            dropStaging();
            throw failure(Failure::cannotReplace, target);
        }
        if (!QDir().rename(root, target)) {
            // The old tree back under its name; where it cannot go, its note
            // stays, and the next start puts it back (or tells where it is).
            if (QDir().rename(old, target))
                PendingMoves::done(note);
            dropStaging();
            throw failure(Failure::cannotReplace, target);
        }
    }
    // The swap itself on the disk before the old tree goes; when it cannot
    // be, the old tree takes its name back.
    if (const int error = DiskSync::folder(QFile::encodeName(parent).constData())) {
        if (old == root) {
            // Swapped back, the old tree has its name and the new one goes;
            // where it cannot be, the old tree stays where it is (in the
            // folder it was unpacked beside), never removed.
            if (NoReplace::swap(AT_FDCWD, rootName.constData(), AT_FDCWD, targetName.constData()) == 0)
                dropStaging();
            throw diskFailure(error);
        }
        // Only once the old tree has its name back is its note done: else
        // the next start finds it by the note (the new tree in place, the
        // update finished; nothing in place, the old tree put back).
        if (QDir().rename(target, root) && QDir().rename(old, target))
            PendingMoves::done(note);
        dropStaging();
        throw diskFailure(error);
    }
    if (!note.isEmpty())
        PendingMoves::done(note);
    removeOwnFiles(old, oldManifest);
    dropStaging();
    return installed.absoluteFilePath();
}
