#pragma once
// The program's client of the service's studio API: the library feed, the
// workspace listing and file downloads, with retries, rate-limit waits and a
// run's stop token; plus the static helpers that name and write a track's files.
//
// Every component that talks to the service owns one Engine. Its operations
// block the calling thread until they are done, so owners call them from a
// worker thread (QThread, QtConcurrent). The network work itself happens on a
// private thread of the Engine with its own QNetworkAccessManager, so calls may
// come from any thread, and calls from several threads may overlap.
//
// Stopping is per operation: every operation takes the stop token of the run
// it belongs to (the one the run's host hands the run), and nothing else
// stops it. Every loop and wait of the client sees a stop at once; a listing
// page, a workspace request or a download in flight is cut off too and ends
// like a cancelled request, so a stopped download answers
// DownloadOutcome::stopped. Nothing of an operation is kept in the Engine
// (what a listing found, whether it read everything): it is all in the
// answer, so operations of several runs may overlap.
//
// Typical owner (a download run on a run host's worker):
//   engine.onLog = [](const QString& line, LogLevel level) { post to the UI };
//   engine.tokenProvider = [] { return Session::shared().token(); };
//   const Engine::Listing listing = engine.fetchAllClips(workspaceID, token, run.stop());
//   if (!listing.ok()) { log(listing.error->description); return; }
//   if (!listing.complete) { say it is only part of the library }
//   for each clip: engine.downloadFile(url, folder + "/" + stem + ".mp3", token, run.stop(), 3, Engine::Expect::audio);
//
// Addresses come from platform/Endpoints.h. Credentials go only to the
// service's hosts, and only over https or plain http to a loopback host.
#include "platform/Log.h"
#include "platform/StopToken.h"
#include "service/Records.h"

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QThread;
class EngineWorker;
namespace SafeWrite {
class Placer;
class Temporary;
struct Outcome;
}

class Engine {
public:
    // An error an operation hands back instead of a result.
    struct Error {
        QString domain;      // "Veloran" for a refused session, "Network", "JSON", "File"
        int code = 0;        // the HTTP status for a refused session
        QString description; // English, ready for the log
        friend bool operator==(const Error&, const Error&) = default;
    };

    // The answer of fetchAllClips: the clips read, or the error that ended the
    // listing before it had anything to keep; and whether the clips are the
    // whole library. A listing cut short (a later page's error, kept in the
    // log, the page limit or a stop) keeps what it read and is not complete.
    struct Listing {
        QList<Clip> clips;
        std::optional<Error> error;
        bool complete = true;
        // A listing cut short because the service refused the session on a
        // later page: the line logged for it.
        std::optional<QString> sessionRejected;
        bool ok() const { return !error.has_value(); }
    };

    using TokenProvider = std::function<QString()>;

    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- Settings and callbacks (set by the owner while no operation runs) ----
    int pagePauseMs = 250;   // pause after each page of the listing
    int maxPageAttempts = 4; // attempts per page; below 1 counts as 1
    LogSink onLog;           // every log line, called on the operation's thread
    TokenProvider tokenProvider; // when set, its answer wins over the token argument

    // Test knobs: the inactivity time-out of one request (60 s), and a factor
    // applied to every retry wait (1.0). Only tests and benchmarks change them.
    int requestTimeoutMs = 60000;
    double waitScale = 1.0;

    // The most one downloaded file may hold, in MB (10^6 bytes). A service
    // track is a few minutes of audio (an MP3 of 8 minutes at 320 kbit/s is
    // about 20 MB, a WAV of it about 140 MB), its artwork a few MB; 2000 MB
    // is over ten times any of them and still keeps an answer that never
    // ends (a body without a length) from filling the disk. An answer that
    // announces more is cut off as soon as its headers are in, none of its
    // bytes written (also when its connection ends before any of them); one
    // that brings more is cut off there. Tests lower it.
    int maxFileMB = 2000;

    // The most one answer kept in memory (a page of the library, a list of
    // workspaces) may hold, in MB. A page of 20 tracks with their lyrics is
    // tens of kB, a list of workspaces a few kB; 16 MB is hundreds of times
    // either and still keeps an answer that never ends from filling the
    // memory. An answer beyond it fails with "too large (more than 16 MB)",
    // refused by its announced length before any of its bytes, or cut off
    // when its bytes pass the cap; it is not asked for again.
    static constexpr int maxAnswerMB = 16;

    // ---- Addresses ----
    static QString apiBase();                   // the library feed
    static constexpr int maxPages = 2000;       // the last page the listing reads
    static QStringList workspaceEndpoints();    // tried in this order
    static const QByteArray userAgent;

    // ---- Library ----
    // Reads the library (empty workspace identifier) or one workspace, page by
    // page, without duplicate identifiers, until `stop`. See Listing for the
    // answer.
    Listing fetchAllClips(const QString& workspaceID, const QString& token, const StopToken& stop,
                          const QString& apiBase = Engine::apiBase());
    // The user's workspaces; empty when no endpoint gave any or when stopped.
    // An endpoint's answer beyond maxAnswerMB is logged (a warning) and the
    // next endpoint asked.
    QList<Workspace> fetchWorkspaces(const QString& token, const StopToken& stop);
    // The workspaces in a JSON value, searched down to depth 3.
    static QList<Workspace> workspaces(const QJsonValue& json, int depth = 0);

    // ---- Files ----
    // What a downloaded file must begin as.
    enum class Expect { anything, audio, image };

    // Fetches one http(s) address into `target` (a local file path), never
    // replacing a non-empty file. The body streams into a hidden temporary
    // file beside the target (SafeWrite, ".veloran-<16 hex>.download"), is
    // checked (not empty, of the announced length, not an HTML page, not
    // compressed, and beginning as `expect` says), synced and renamed to the
    // target, which it replaces only when that is an empty file; then the
    // folder is synced. A failed sync there fails the download with the file
    // in place (the system's words, then " (the file is in place, but its
    // folder could not be synced)"), and it is not fetched again. Other
    // failures and stops leave the target as it was and no temporary
    // file. The folder is not created. Reasons of failed: "bad URL", "HTTP
    // <status>", "empty response body", "truncated transfer (<n> of <m>
    // bytes)", "not media (<type>)", "compressed answer (<encoding>)", "not
    // an audio file", "not an image", "too large (more than <maxFileMB> MB)"
    // (never retried), or a transport or file error's description (the
    // system's text, e.g. "No space left on device").
    DownloadOutcome downloadFile(const QString& source, const QString& target, const QString& token, const StopToken& stop,
                                 int maxAttempts = 3, Expect expect = Expect::anything);

    // Downloads made a few at a time, whose files are synced and renamed by
    // a stage of their own while the next transfers run; their folders are
    // synced after every few dozen files and by finish(), which tells when
    // any such sync failed (unsynced()). Each file behaves as
    // with downloadFile (same checks, retries, log lines and outcome; a file
    // takes its name only once its bytes are synced), but its transfer may
    // still run when download() returns, and its outcome is reported after
    // its placement: through the `report` given with it, on the caller's
    // thread, from a later download() or from finish(), always in the order
    // the downloads were made. Checks, retries and their log lines too come
    // in that order. A placement that fails is retried as downloadFile
    // retries it. Files land in order too: once a transfer has ended
    // stopped, every later download ends stopped, its bytes never placed, so
    // a stop does not leave a file without the ones asked for before it. A
    // batch belongs to one run, whose stop it is given; one thread uses a
    // batch at a time.
    class Batch {
    public:
        using Report = std::function<void(const DownloadOutcome&)>;
        // Transfers running at once, at most: as many as a browser opens to
        // one host.
        static constexpr int inFlight = 6;
        // Downloads asked for beyond those, whose transfers wait their turn
        // on the Engine's network thread: each starts there as soon as a
        // transfer ends, not once the batch's thread has come round to it.
        static constexpr int queued = inFlight;

        Batch(Engine& engine, StopToken stop);
        // finish()
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        // Fetches as downloadFile does, handing the checked file to the
        // stage; waits first for the oldest transfer while `inFlight` run
        // and `queued` more wait their turn.
        // Answers false once a stop has reached the batch's downloads (each
        // of them reports `stopped` in turn).
        bool download(const QString& source, const QString& target, const QString& token, Report report,
                      int maxAttempts = 3, Expect expect = Expect::anything);
        // Waits for every transfer and every file handed over, reports
        // whatever is left, then syncs each folder the batch's files took
        // their names in (once). Answers false when a stop reached the
        // batch's downloads.
        bool finish();
        // After finish(): for each folder whose sync failed, a line with its
        // name and the system's words, saying that its files are in place
        // ("Save: Input/output error (the files are in place, but their
        // folder could not be synced)"). Those downloads were reported as
        // downloaded, yet a crash may still lose their names.
        QStringList unsynced() const { return m_unsynced; }
        Engine& engine() const { return m_engine; }

    private:
        struct Entry;
        // Checks the entry's first attempt once its reply is in (waiting
        // for it), retrying or handing the file over.
        void settle(Entry& entry);
        // Sets the entry's outcome, noting a stop.
        void conclude(Entry& entry, const DownloadOutcome& outcome);
        void deliver(bool wait);

        Engine& m_engine;
        StopToken m_stop;
        std::unique_ptr<SafeWrite::Placer> m_placer;
        std::deque<std::unique_ptr<Entry>> m_entries;
        int m_running = 0; // entries whose first transfer is not settled
        bool m_stopped = false;
        // The folders files were placed in by the stage and not yet synced,
        // in the order first used, with how many files each took.
        // Syncs the folders of the files placed since the last time, noting a failure.
        void syncPlaced();
        static constexpr int syncEvery = 64; // files placed between two syncs of their folders
        std::vector<std::pair<QString, int>> m_toSync;
        int m_placedSinceSync = 0;
        QStringList m_unsynced;
    };

    // Whether the first bytes of a file fit the kind.
    static bool beginsAs(const QByteArray& head, Expect expect);
    // Writes `contents` as UTF-8 unless anything exists at `path`; answers the
    // error description, or nothing on success (also when nothing was written).
    static std::optional<QString> writeIfAbsent(const QString& path, const QString& contents);
    // A title made fit to be a file-name stem; `fallback` when nothing is left.
    static QString safeName(const QString& text, const QString& fallback);
    // The text of a timed-lyrics file. The title loses the characters that
    // are not shown (FileName::withoutControls): a line break in it would
    // end its "[ti:]" tag and begin a line of its own.
    static QString lrc(const QString& title, const QString& artist, const QString& lyrics, double duration);

    // ---- Building blocks, public so that their rules can be tested alone ----
    // Adds the credentials header to a request bound for the service.
    void authorize(QNetworkRequest& request, const QString& token) const;
    // The header (name, value) a token gives for a URL, or nothing.
    static std::optional<std::pair<QByteArray, QByteArray>> credentialHeader(const QUrl& url, const QString& token);
    // Whether credentials sent to `from` may travel on to `to` after a
    // redirect: same scheme, host and port.
    static bool sameOrigin(const QUrl& from, const QUrl& to);
    // The wait before retrying after attempt `attempt` (from 0), for a response
    // status (nothing = no HTTP response) and its Retry-After header; nothing
    // when the attempt must not be retried.
    static std::optional<qint64> retryDelay(int attempt, std::optional<int> status, const QByteArray& retryAfter = {});
    // 800 × 2^attempt, saturating.
    static qint64 backoff(int attempt);
    // The seconds a delay shows in the log: rounded down, at least 1.
    static qint64 shownSeconds(qint64 delayMs);

    // What one request came back with (internal, shared with the worker).
    struct Reply;

private:
    struct Job;
    struct Fetch;
    enum class Failure { transport, status, empty, truncated, refused, tooLarge, placement };
    friend class EngineWorker;

    void log(const QString& message, LogLevel level) const;
    qint64 scaled(qint64 delayMs) const; // a retry wait times waitScale
    QNetworkRequest buildRequest(const QUrl& url, const QString& token) const;
    // Sends a request (following redirects) and blocks until it is done; a
    // cancel cuts it off. With a `saveTo` descriptor (a temporary's, kept
    // open by the caller until the reply is in) the body of a 200 answer
    // streams into that file, emptied first; otherwise it is collected.
    Reply perform(const QNetworkRequest& request, const QString& token, const StopToken& cancel, int saveTo = -1);
    // One request without its redirects: sent at once, its reply waited for
    // later (a cancel of the job's token cuts it off then). A `queued` one
    // (a batch's first attempt) waits on the network thread while
    // Batch::inFlight queued ones run, and starts there as soon as one of
    // them ends; its inactivity time-out runs from its start.
    std::shared_ptr<Job> startOnce(const QNetworkRequest& request, const StopToken& cancel, int saveTo,
                                   bool queued = false);
    Reply waitOnce(const std::shared_ptr<Job>& job);
    static bool isOver(const Job& job); // whether its reply is in; never blocks
    // The rest of perform() once `reply` came back for `request`.
    Reply followRedirects(QNetworkRequest request, const QString& token, const StopToken& cancel, int saveTo,
                          Reply reply);
    EngineWorker* worker();
    // downloadFile's steps before its first request: the outcome when there
    // is nothing to fetch, else nothing and `fetch` filled in.
    std::optional<DownloadOutcome> startFetch(const QString& source, const QString& target, const QString& token,
                                              int maxAttempts, Expect expect, const StopToken& cancel, Fetch& fetch);
    // The attempts from `first` on. With a placer, a checked file is handed
    // to it instead of placed, and the answer is nothing (`handedAt` gets
    // the attempt).
    std::optional<DownloadOutcome> attempts(const Fetch& fetch, int first, SafeWrite::Placer* placer = nullptr,
                                            int* handedAt = nullptr);
    // The checks of attempt `a`, whose body came into `file`: answered (the
    // outcome in `answer`), handed to the placer, or to be tried again
    // (after the wait for it).
    enum class Checked { answered, handed, again };
    Checked check(const Fetch& fetch, int a, std::unique_ptr<SafeWrite::Temporary> file, const Reply& reply,
                  SafeWrite::Placer* placer, std::optional<DownloadOutcome>& answer);
    // After a failed attempt `a`: the answer when it is not retried (or the
    // download was stopped), else nothing once the wait before the next
    // attempt is over.
    std::optional<DownloadOutcome> afterFailure(const Fetch& fetch, int a, Failure kind, const QString& reason,
                                                int status = 0, const QByteArray& retryAfter = {});
    // The outcome of a file placed at attempt `a`, placement failures retried.
    DownloadOutcome placed(const Fetch& fetch, int a, const SafeWrite::Outcome& placement);
    std::optional<std::pair<QByteArray, int>> fetchPage(const QNetworkRequest& request, const QString& token, int page,
                                                        const StopToken& cancel, std::optional<Error>* error);
    // The steps of the listing after a page: read on, or the listing is over
    // (the library's end, an error kept in the listing, or an early end,
    // logged and noted in the listing's `complete`).
    enum class PageNext { page, over };
    QNetworkRequest pageRequest(const QString& apiBase, const QString& workspaceID, int page, const QString& token) const;
    // No answer for the page: a transport error after its retries, or a stop.
    PageNext takeMissingPage(const std::optional<Error>& error, int page, Listing& listing);
    // The page's final answer: its tracks, a refused session, or an early end.
    PageNext takePage(const QByteArray& body, int status, int page, Listing& listing, QSet<QString>& seen);
    // The tracks of a 200 page, each identifier once.
    PageNext takeClips(const QByteArray& body, int page, Listing& listing, QSet<QString>& seen);
    PageNext endEarly(const QString& reason, Listing& listing);
    // The pause between pages; false when the listing ends there (the page
    // limit, or a stop), which leaves it incomplete.
    bool pauseAfterPage(int page, const StopToken& cancel, Listing& listing);

    std::mutex m_threadLock;
    QThread* m_thread = nullptr;
    EngineWorker* m_worker = nullptr;
};

struct Engine::Reply {
    bool transportError = false;  // no usable answer (error, time-out, cancellation, reset)
    bool fileError = false;       // the body could not be written to disk
    bool cancelled = false;
    QString errorString;
    int status = 0;               // HTTP status; 0 when none
    QByteArray body;              // collected bodies only
    qint64 received = 0;          // body bytes received (saved or collected)
    qint64 announcedLength = -1;  // Content-Length, -1 when absent
    QByteArray retryAfter;
    QUrl redirect;                // Location of a 3xx answer, resolved
    QString refused;              // a 200 that is not what was asked for: why (the body was not kept)
    bool tooLarge = false;        // a body beyond the cap (announced or brought): cut off; of a saved body, only a 200's
    QByteArray head;              // the first bytes of a saved body
};
