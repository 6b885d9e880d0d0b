/*
 * Records crash reports in the session's output folder, under "Veloran logs", and offers the last
 * one at the next launch. A fatal signal goes to a handler that writes only from buffers filled
 * beforehand and leaves a marker file in the config folder naming its report. An uncaught C++
 * exception goes to the terminate handler, which writes through write() and stores the path in
 * settings. install() runs the steps in order: it adopts a marker left by an earlier crash,
 * installs both handlers, and offers the stored report 2.5 s later. g_writing lets only the first
 * fatal path write anything.
 */
#include "app/CrashLog.h"

#include "ui/Alerts.h"
#include "platform/DesktopHook.h"
#include "platform/FileIdentity.h"
#include "platform/L10n.h"
#include "platform/ReadFile.h"
#include "platform/SafeWrite.h"
#include "platform/Settings.h"
#include "service/Session.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <typeinfo>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString appVersion()
{
    const QString v = QStringLiteral(VELORAN_VERSION);
    // An empty version gives "dev", "1.2" becomes "v1.2", and "v1.2" stays as it is.
    return v.isEmpty() ? QStringLiteral("dev") : (v.startsWith('v') ? v : "v" + v);
}

// Everything the signal handler needs is prepared here beforehand, as plain
// bytes: a handler may only call async-signal-safe functions.
char g_folder[4096];
char g_marker[4096];
char g_header[1024];
// The first handler to run sets this; a second fault during the write skips straight to the
// default action.
std::atomic<bool> g_writing { false };

void copyInto(char* buffer, size_t size, const QByteArray& bytes)
{
    // At most size - 1 bytes are copied so the terminator always fits: a 5000-byte path put into
    // g_folder keeps its first 4095 bytes.
    const size_t n = std::min(size - 1, size_t(bytes.size()));
    std::memcpy(buffer, bytes.constData(), n);
    buffer[n] = 0;
}

QString osLine() { return "Linux " + QSysInfo::prettyProductName() + " (kernel " + QSysInfo::kernelVersion() + ")"; }

QString markerPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/pending-crash";
}

void prepareSignalBuffers()
{
    copyInto(g_folder, sizeof g_folder, QFile::encodeName(CrashLog::folder().toLocalFile()));
    copyInto(g_marker, sizeof g_marker, QFile::encodeName(markerPath()));
    copyInto(g_header, sizeof g_header, ("Veloran " + appVersion() + "\n").toUtf8());
}

// --- async-signal-safe helpers -------------------------------------------
size_t length(const char* s) { return std::strlen(s); }
// The result of write() is dropped, so a short or failed write only loses part of the report.
void put(int fd, const char* s) { [[maybe_unused]] ssize_t n = ::write(fd, s, length(s)); }

void putNumber(char*& p, long value, int digits)
{
    // Fills the digits right to left, zero-padded: value 7 with digits 2 gives "07"; a value wider
    // than digits keeps only its low digits.
    for (int i = digits - 1; i >= 0; --i) {
        p[i] = char('0' + value % 10);
        value /= 10;
    }
    p += digits;
}

// ISO 8601 UTC time of now, computed by hand (gmtime is not signal-safe).
void stamp(char* out, bool forFileName)
{
    long t = long(::time(nullptr));
    // The seconds into the day give the time part below: 3725 gives 01:02:05.
    long days = t / 86400, secs = t % 86400;
    // civil-from-days (Howard Hinnant)
    long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    long d = doy - (153 * mp + 2) / 5 + 1, m = mp + (mp < 10 ? 3 : -9);
    // The month count starts in March, so January and February belong to the following year.
    y += m <= 2;
    // File names use '-' in place of ':', as write() does, so that both kinds match isOwnReport's
    // name pattern.
    const char sep = forFileName ? '-' : ':';
    char* p = out;
    putNumber(p, y, 4); *p++ = '-'; putNumber(p, m, 2); *p++ = '-'; putNumber(p, d, 2); *p++ = 'T';
    putNumber(p, secs / 3600, 2); *p++ = sep; putNumber(p, secs / 60 % 60, 2); *p++ = sep; putNumber(p, secs % 60, 2);
    *p++ = 'Z'; *p = 0;
}

const char* signalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    }
    return "signal";
}

void onFatalSignal(int sig)
{
    // Written or not, the report is followed by resetting the signal to its default and raising it
    // again, so the process still ends by the original signal.
    if (!g_writing.exchange(true)) {
        char when[32], whenFile[32], path[4300];
        stamp(when, false);
        stamp(whenFile, true);
        ::mkdir(g_folder, 0755);
        path[0] = 0;
        // g_folder holds at most 4095 bytes, and path leaves room after them for "/crash-", the
        // stamp and ".txt".
        std::strncat(path, g_folder, 4096);
        std::strcat(path, "/crash-");
        std::strcat(path, whenFile);
        std::strcat(path, ".txt");
        // A new file of its own: never through a link, never over another file.
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // When the open fails (for example a report from the same second already exists), nothing
        // is written and no marker is left.
        if (fd >= 0) {
            put(fd, g_header);
            put(fd, when);
            put(fd, "\nLinux\n\n");
            put(fd, signalName(sig));
            put(fd, "\n");
            put(fd, strsignal(sig)); // a static table lookup in glibc
            put(fd, "\n\n");
            void* frames[64];
            const int n = backtrace(frames, 64);
            // The symbols go straight to the descriptor, without building the strings in memory as
            // backtrace_symbols does.
            backtrace_symbols_fd(frames, n, fd);
            ::close(fd);
            // The report is masked and offered at the next launch.
            const int marker = ::open(g_marker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            // The marker holds the bare path with no newline; adoptPendingReport decodes its whole
            // content as one path.
            if (marker >= 0) {
                put(marker, path);
                ::close(marker);
            }
        }
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

QStringList currentStack()
{
    void* frames[64];
    const int n = backtrace(frames, 64);
    QStringList lines;
    // Used only outside the signal handler, since backtrace_symbols allocates; a null result gives
    // an empty stack.
    if (char** symbols = backtrace_symbols(frames, n)) {
        for (int i = 0; i < n; ++i)
            lines << QString::fromLocal8Bit(symbols[i]);
        free(symbols);
    }
    return lines;
}

void onTerminate()
{
    if (!g_writing.exchange(true)) {
        QString name = "std::terminate", reason;
        // When terminate is reached with no exception active, the name stays "std::terminate" and
        // the reason stays empty.
        if (std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                int status = 0;
                char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
                // When demangling fails, the mangled name is written.
                name = QString::fromUtf8(status == 0 && demangled ? demangled : typeid(e).name());
                free(demangled);
                reason = QString::fromUtf8(e.what());
            } catch (...) {
                name = "unknown exception";
            }
        }
        CrashLog::write(name, reason, currentStack());
    }
    ::signal(SIGABRT, SIG_DFL);
    // SIGABRT goes back to its default first, so abort() ends the process without entering
    // onFatalSignal.
    std::abort();
}

} // namespace

namespace CrashLog {

QUrl folder()
{
    // The folder follows the session's destination; installHandlers refills the signal buffers
    // whenever that changes.
    return QUrl::fromLocalFile(QDir(Session::shared().destination().toLocalFile()).filePath("Veloran logs"));
}

QString redact(const QString& text)
{
    static const char* patterns[] = {
        R"(eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,})",
        R"((?i)(bearer|authorization|token|session)[=:\s"']+[A-Za-z0-9._~+/=-]{20,})",
    };
    QString out = text;
    for (const char* p : patterns) {
        const QRegularExpression re(QString::fromLatin1(p));
        // A pattern that does not compile is skipped and replaces nothing.
        if (re.isValid())
            out.replace(re, "[removed: looked like a credential]");
    }
    return out;
}

QString write(const QString& name, const QString& reason, const QStringList& stack, QString* failure)
{
    const QString when = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    // The header, time, OS line, a blank line, name, reason and another blank line come first,
    // then one stack frame per line; redaction covers all of it.
    const QString text = redact(QStringList { "Veloran " + appVersion(), when, osLine(), "", name, reason, "" }.join('\n')
        + '\n' + stack.join('\n'));
    const QString dir = folder().toLocalFile();
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath("crash-" + QString(when).replace(':', '-') + ".txt");
    const SafeWrite::Outcome written = SafeWrite::write(path, text.toUtf8());
    // On failure the path is still returned, and lastCrashLog keeps its earlier value.
    if (!written.ok()) {
        // Nothing to offer on the next launch; the reason goes to the log.
        qWarning("Could not write the crash report %s: %s", qPrintable(path), qPrintable(written.error));
        if (failure)
            *failure = written.error;
        return path;
    }
    Settings::setValue("lastCrashLog", path);
    // Synced at once because the terminate handler aborts right after this returns.
    Settings::sync();
    return path;
}

namespace {

// The most a marker (one path) or a report is read up to.
constexpr qint64 maxMarkerBytes = 16 * 1024;
constexpr qint64 maxReportBytes = 4 * 1024 * 1024;

// Whether `path` names a report the signal handler writes: "crash-<time>.txt"
// in the crash log folder itself (the folders compared as files on disk, so
// a path through a link or ".." to it counts, and nothing else does).
bool isOwnReport(const QString& path)
{
    // Only digits, 'T', 'Z' and '-', the characters stamp() puts in a file name.
    static const QRegularExpression name(QStringLiteral("^crash-[0-9TZ-]+\\.txt$"));
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isAbsolute() || !name.match(info.fileName()).hasMatch())
        return false;
    const std::optional<FileIdentity> given = FileIdentity::followed(info.absolutePath());
    const std::optional<FileIdentity> logs = FileIdentity::followed(CrashLog::folder().toLocalFile());
    // The parent directories are compared as files on disk, not as strings.
    return given && logs && given->isSameFile(*logs) && QFileInfo(info.absolutePath()).isDir();
}

} // namespace

void adoptPendingReport()
{
    // The marker is read once and goes whatever it holds. It is only ever a
    // pointer to a report of the crash log folder: a marker naming any other
    // file (or a link, a pipe) is dropped, and that file left alone.
    const ReadFile::Result marker = ReadFile::regular(markerPath(), maxMarkerBytes);
    // Removed before any check, so a marker that is rejected or unreadable is not tried again at
    // later launches.
    QFile::remove(markerPath());
    if (!marker.ok())
        return;
    const QString path = QFile::decodeName(marker.bytes);
    if (!isOwnReport(path)) {
        qWarning("A pending crash report was not taken: %s is not a report of the crash log folder.", qPrintable(path));
        return;
    }
    const ReadFile::Result report = ReadFile::regular(path, maxReportBytes);
    if (!report.ok()) {
        qWarning("A pending crash report was not taken: %s: %s", qPrintable(path), qPrintable(report.error()));
        return;
    }
    const QString masked = redact(QString::fromUtf8(report.bytes));
    // A failure to mask is logged, and the report is still kept to be offered.
    if (const SafeWrite::Outcome written = SafeWrite::write(path, masked.toUtf8()); !written.ok())
        qWarning("Could not mask the crash report %s: %s", qPrintable(path), qPrintable(written.error));
    Settings::setValue("lastCrashLog", path);
}

void installHandlers()
{
    QDir().mkpath(QFileInfo(markerPath()).absolutePath());
    prepareSignalBuffers();
    // A new destination moves the log folder, so the bytes the signal handler uses are prepared
    // again.
    QObject::connect(&Session::shared(), &Session::destinationChanged, &Session::shared(), prepareSignalBuffers);
    std::set_terminate(onTerminate);
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND puts back the default action once the handler is entered, so a second fault of
    // the same kind ends the process at once.
    action.sa_flags = SA_RESETHAND;
    for (int sig : { SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL })
        sigaction(sig, &action, nullptr);
}

void install()
{
    adoptPendingReport();
    installHandlers();
    // offerLast runs 2500 ms after launch and reads the path that adoptPendingReport or write()
    // stored.
    QTimer::singleShot(2500, qApp, offerLast);
}

void offerLast()
{
    const QString path = Settings::string("lastCrashLog");
    // A stored path whose file no longer exists is not offered, and the setting is left in place.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    // Cleared before the alert runs, so each report is offered only once.
    Settings::remove("lastCrashLog");
    const int choice = Alerts::run({ L10n::t(L10n::Key::crashTitle), L10n::t(L10n::Key::crashBody),
        { L10n::t(L10n::Key::crashShow), L10n::t(L10n::Key::updateLater) } });
    if (choice == 0)
        DesktopHook::show(QUrl::fromLocalFile(path));
}

} // namespace CrashLog
