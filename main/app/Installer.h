#pragma once
// Downloads a release package, proves it is the one the product site published
// (a trusted https link, the SHA-256 from the site's feed, a detached OpenPGP
// signature checked against the release key), and swaps it in place of the
// installed folder.
#include "app/Updates.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QTemporaryDir;

class Installer : public QObject {
    Q_OBJECT
public:
    struct Failure {
        enum Kind { notSigned, cannotReplace, notOurs, badHash, noApp, transfer };
        Kind kind = transfer;
        QString detail; // the verifier's output, a path, or a transfer error
        QString description() const;
    };

    // success: the verified package and its signature inside the private work folder.
    struct Result {
        bool ok = false;
        QString package;
        QString signature;
        Failure failure;
    };

    explicit Installer(QObject* parent = nullptr);
    ~Installer() override;

    void fetch(const Updates::Release& release, std::function<void(double)> progress,
        std::function<void(const Result&)> then);
    // Abandons the download; neither callback runs afterwards.
    void cancel();
    // The private folder (mode 0700) that holds the download; removed with the installer.
    QString workFolder() const;

    // Checks the signature, unpacks beside `installFolder` and swaps the new tree
    // in with renames; the old tree is kept until the swap succeeded. Answers the
    // installed folder, or throws Failure. Nothing in `installFolder` changes on failure.
    static QString install(const QString& package, const QString& signature, const QString& installFolder);

    // The release public key file gpgv checks against: setting "updatePublicKey",
    // else the key shipped with the application.
    static QString publicKeyFile();

private:
    void getNext();
    void finish(const Result& result);
    void finishFailure(Failure::Kind kind, const QString& detail = {});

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
};
