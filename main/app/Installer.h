#pragma once
// Downloads a release package, proves it is the one the product site published
// (a trusted https link, the SHA-256 from the site's feed, a detached OpenPGP
// signature checked against the release key shipped in the build), checks the
// version its signed manifest carries, and swaps it in place of the installed
// folder, but only when that folder is a package tree of our own.
#include "app/Updates.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QTemporaryDir;

class Installer : public QObject {
    Q_OBJECT
public:
    struct Failure {
        enum Kind { notSigned, cannotReplace, notOurs, badHash, noApp, notOwnFolder, wrongVersion, transfer };
        Kind kind = transfer;
        QString detail; // the verifier's output, a path, a version, or a transfer error
        QString description() const;
    };

    // success: the verified package and its signature inside the private work folder.
    struct Result {
        bool ok = false;
        QString package;
        QString signature;
        Failure failure;
    };

    // The most each download may hold, in MB. A package (the program, about
    // 100 MB with its debugging data, and its icons, compressed) is some
    // tens of MB, its detached signature a few hundred bytes. An answer that
    // announces more fails with "too large (more than <cap> MB)" before any
    // of it is written, and one that brings more is cut off there, its file
    // removed with the download's private folder.
    static constexpr int packageCapMB = 1000;
    static constexpr int signatureCapMB = 1;

    explicit Installer(QObject* parent = nullptr);
    ~Installer() override;

    void fetch(const Updates::Release& release, std::function<void(double)> progress,
        std::function<void(const Result&)> then);
    // Abandons the download; neither callback runs afterwards.
    void cancel();

    // The mark of a package tree: a file at the tree's root listing every file
    // of the package with its SHA-256, and the package's version. Only the
    // package made by `make package` carries it.
    static constexpr const char* manifestName = "veloran.manifest";
    struct Manifest {
        QString version;
        QHash<QString, QString> files; // path relative to the root -> lower-case SHA-256
    };
    // The manifest at `root`, or none when it is missing or malformed (a path
    // that is absolute, empty or climbs with "..", a bad digest, no version).
    static std::optional<Manifest> readManifest(const QString& root);
    // True when `root` holds a manifest and nothing but the files it lists (and
    // the folders on their way): a folder the updater may replace as a whole.
    // A shared prefix such as ~/.local or /usr/local never is.
    static bool isOwnTree(const QString& root);

    // Checks the signature, unpacks beside `installFolder`, checks the unpacked
    // tree against its manifest and the manifest's version against `offeredVersion`
    // (equal) and the running version (newer), puts the new tree on the disk
    // (every file and folder synced), then swaps it in with renames; the old
    // tree is kept until the swap succeeded and has reached the disk, and
    // afterwards only the files its manifest lists are deleted. Answers the
    // installed folder, or throws Failure (a failed sync: the system's words
    // for it, after the folder). Nothing in `installFolder` changes on
    // failure, and a folder that is not our own tree is never touched.
    static QString install(const QString& package, const QString& signature, const QString& installFolder,
        const QString& offeredVersion);

    // The old tree of an update that a crash cut short once the new tree had
    // taken its name (PendingMoves::recover()): removed as a finished update
    // removes it, only the files its manifest lists, and only when it is a
    // package tree of our own.
    static void removeReplaced(const QString& oldTree);

    // The trust anchor is the release key compiled into the program; no setting
    // replaces it. Tests sign with a key of their own and name its file here;
    // an empty path restores the shipped key.
    static void useReleaseKeyForTests(const QString& keyFile);

private:
    void getNext();
    void finish(const Result& result);
    void finishFailure(Failure::Kind kind, const QString& detail = {});
    // The cap of the download under way.
    qint64 capMB() const;
    // Fails the download when its headers announce more than the cap;
    // false then.
    bool screen(QNetworkReply* reply);
    // Writes what the reply holds to the file, failing the download when it
    // would pass the cap or cannot be written; false then.
    bool save(QNetworkReply* reply);

    std::function<void(double)> m_onProgress;
    std::function<void(const Result&)> m_onDone;
    QString m_expected;
    Updates::Release m_release;
    std::unique_ptr<QTemporaryDir> m_work;
    QNetworkAccessManager* m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    std::unique_ptr<QFile> m_file;
    QString m_package;
    QString m_signature;
    int m_step = 0; // 0 package, 1 signature
    qint64 m_received = 0; // body bytes of the download under way
};
