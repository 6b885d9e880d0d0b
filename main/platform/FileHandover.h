#pragma once
// Hands files on disk to a page of the product web site as if the user had
// chosen them, without sending their bytes through a script.
//
// A file is offered under a one-time address of the application's own
// scheme ("veloran-file:" + 128 random bits in hex). The page's script reads
// that address with XMLHttpRequest as a Blob (the web engine of Qt 6.4
// refuses fetch() for schemes of an application), makes a File of it and puts
// it into a file input. The shared web profile answers the request from the
// file itself, streamed, never read whole into memory.
//
// What an address gives, and to whom:
// - only a file offered under its token, opened when it was offered; nothing
//   in the address is ever read as a path;
// - only to a request from the origin of the page the file was offered to,
//   and only when that origin is a site page (SiteRules::isSitePage);
//   a request from anywhere else fails and leaves the offer in place;
// - once: the first request that is answered ends the offer;
// - until the push that offered it settles, or its lifetime passes.
// Every refused request fails (the page's request reports an error).
//
// Main thread only. registerScheme() runs before the QApplication exists
// (the web engine reads the scheme table once, at its start).
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/PageFunction.h"

class QObject;
class QWebEnginePage;
class QWebEngineProfile;

namespace FileHandover {

// "veloran-file".
QByteArray scheme();

// Registers the scheme with the web engine: CORS-enabled (so a site page may
// read it) and secure (so an https page may load it). Before the QApplication
// exists; calling it again does nothing.
void registerScheme();

// Installs the handler on `profile`; WebProfile::shared() does so as it
// makes the shared profile, before any page of it exists (a page's frames
// only see the handlers installed when they were made).
void install(QWebEngineProfile* profile);

struct Offer {
    QUrl address;  // valid when the file could be opened
    QString error; // otherwise why not (ReadFile's words: "not a regular file", the system's)
    bool ok() const { return address.isValid(); }
};

// Opens `path` as ReadFile::open does (a regular file only, never waited
// on; a link at its name followed) and offers it to requests from the origin
// of the page at `page` for at most `lifetime`.
[[nodiscard]] Offer offer(const QString& path, const QUrl& page, std::chrono::milliseconds lifetime);
// offer() of a picture: only one PictureFile reads (of a kind it reads and
// holding that kind, PictureFile::refusal(); otherwise the error says why).
[[nodiscard]] Offer offerPicture(const QString& path, const QUrl& page, std::chrono::milliseconds lifetime);
// Ends an offer (closing its file); an address no longer offered is ignored.
void withdraw(const QUrl& address);
// How many offers are open (for tests).
int openOffers();

// The script function every hand-over uses:
//   await push(inputId, address, name, mime)
// reads the address as a Blob, puts one File of it with that name and type
// into the file input with that id, and fires the input's bubbling "change"
// event. It answers 1; 0 when the address is empty or there is no such
// input; and throws when the file could not be read.
const QString& pushFunction();

// A file handed to push(): the script parameter that carries its address,
// and its offer (a failed offer passes the empty text).
struct Handed {
    QString argument;
    Offer offer;
};

// Runs `body` (the body of an async function, after pushFunction(), with
// `args` plus one address argument per handed file) in `page` through
// PageFunction, and withdraws every offer once the call has settled or
// failed. The page must be a site page: otherwise the script does not run,
// the offers are withdrawn and `done` gets a failed result. `done` runs once
// on the main thread, unless `context` is gone by then.
void push(QWebEnginePage* page, const QString& body, QJsonObject args, const QList<Handed>& files, QObject* context,
          PageFunction::Done done, std::chrono::milliseconds timeout);

} // namespace FileHandover
