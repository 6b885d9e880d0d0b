#pragma once
// Asks the product web site whether a newer release exists, throttles the
// automatic check made at launch, and offers a newer release to the user.
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QWidget;

namespace Updates {

struct Release {
    QString version;
    QUrl page;
    std::optional<QUrl> dmg;       // the macOS image; kept for the record, never fetched here
    std::optional<QString> sha256; // lower-case hex of the image
    // The Linux package: a .tar.gz of the install tree, its SHA-256 and a
    // detached OpenPGP signature, each under the same trust rules as above.
    std::optional<QUrl> tarball;
    std::optional<QString> tarballSha256;
    std::optional<QUrl> tarballSig;

    bool canInstallHere() const { return tarball && tarballSha256 && tarballSig; }
    friend bool operator==(const Release&, const Release&) = default;
};

struct Answer {
    enum Kind { newer, upToDate, couldNotReach };
    Kind kind = couldNotReach;
    Release release; // for newer
    // For couldNotReach, when the site answered but its answer was refused:
    // why, in fixed English ("too large (more than 1 MB)", "HTTP 404", "not
    // JSON", "its version cannot be read"). Empty when no answer came.
    QString reason {};
};

// The most the feed's answer may hold, in MB. The feed is a small JSON object
// (a few hundred bytes; a few kB with every link it may carry): 1 MB is
// thousands of times that, and an answer that never ends stops there.
constexpr int feedCapMB = 1;

QUrl feed();               // site origin + "/dist/latest.json"
QUrl defaultReleasePage(); // site origin + "/daw/"
QString current();         // the running version without a leading "v"; "dev" for a development build
void overrideCurrent(const QString& version); // tests; empty restores the build's own

// The release the feed's body gives; nothing, with `why` (when given) saying
// why in fixed English, when it gives none.
std::optional<Release> parse(const QByteArray& body, QString* why = nullptr);
bool isNewer(const QString& a, const QString& than);
bool trusted(const QUrl& url);
bool shouldCheck(const QDateTime& now);
bool wasSkipped(const QString& version);
void skip(const QString& version);
bool isEnabled();
void setEnabled(bool on);

// Runs the check; an automatic one (force false) that is not due never calls back.
// A feed that is not https (plain http only to a loopback host) is not asked:
// the answer is couldNotReach. The answer arrives on the main thread.
void check(bool force, std::function<void(const Answer&)> then);

// What the application shows for an answer: automatic checks show only a newer release.
void showAnswer(const Answer& answer, bool forced, QWidget* window);

// The offer of a newer release: "Get it", "Not now", "Skip this one".
void present(const Release& release, QWidget* over);
// Gets and installs the release (or opens its page when it cannot be installed here).
void download(const Release& release, QWidget* over);
// The failure alert that offers the release page instead.
void offerTheSite(const QString& reason, const Release& release);

// Hooks the application sets (and tests replace).
void setRestartHook(std::function<void()> restart); // "Restart now": relaunch after a guarded quit
void openURL(const QUrl& url); // through the desktop hook

// The folder the running program was installed into (the parent of its bin/);
// empty when it does not run from a bin/ folder. It is replaced by an update
// only when it is a package tree of our own (Installer::isOwnTree). Tests point it elsewhere.
QString installFolder();
void setInstallFolder(const QString& folder);

// How long the whole download may take before it is abandoned (60 s).
void setWatchdogMilliseconds(int ms);

} // namespace Updates
