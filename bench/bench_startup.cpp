// bench_startup [rounds]: how long the program takes from its start to a shown
// main window, against a bare web-view window (webview_window: one main window
// of the same size with a menu bar and a web view on a disk-backed profile)
// loading the same loopback page.
//
// Both run on an X display of their own (Xvfb), each with a private home that
// is kept from run to run (a later launch, as users mostly see it: the web
// profile and the settings exist; the first run of each is a warm-up and not
// counted), with the same web engine flags, in alternating order. The clock
// starts just before the process is started. Two moments are taken from the X
// server, with no help from either program:
//   mapped:  the program's main window (a top-level window of the process, not
//            transient for another one) is mapped;
//   answers: the program answers a _NET_WM_PING sent to that window at once
//            when it was mapped, so its event loop has come round after the
//            window was shown.
// A third from the loopback server: when the service page was asked for (the
// web engine is up and loading it), which is when the user starts to get
// what the window is for. "mapped" alone favours ours, whose window shows
// before its web view exists while the peer builds its view first. Then the
// window is closed as a window manager closes it (WM_DELETE_WINDOW) once the
// page was asked for, and the next run starts when the process has ended.
// The last line is the ratio of the medians of "page asked" (ours ÷ peer);
// the goal is 1.2.
#include "BenchDisplay.h"
#include "BenchMachine.h"
#include "fakes/FakeService.h"
#include "support/OwnDisplay.h"
#include "ui/Compositing.h"

#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Launch {
    double mappedMs = -1;
    double answersMs = -1;
    double pageMs = -1; // the loopback page was asked for (to the next 20 ms)
    bool ok = false;
    const char* why = "";
};

// The X server's view: every window mapped on the root, and the pings answered.
class XWatch {
public:
    XWatch()
    {
        int screenNumber = 0;
        m_c = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(m_c))
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_c));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&it);
        m_root = it.data->root;
        // Maps of top-level windows, and the ping answers (sent to the root for
        // whoever selects its structure events).
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &mask);
        m_pid = atom("_NET_WM_PID");
        m_protocols = atom("WM_PROTOCOLS");
        m_ping = atom("_NET_WM_PING");
        m_delete = atom("WM_DELETE_WINDOW");
        xcb_flush(m_c);
        m_ok = true;
    }
    ~XWatch()
    {
        if (m_c)
            xcb_disconnect(m_c);
    }

    bool ok() const { return m_ok; }

    // Starts `program` and waits (up to two minutes) until its main window is
    // mapped, it answered the ping and `pageAsked` is true; then closes the
    // window and waits for the process to end.
    Launch run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
               const std::function<bool()>& pageAsked)
    {
        drain();
        Launch launch;
        QProcess process;
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(qEnvironmentVariableIsSet("BENCH_STARTUP_LOG") ? qEnvironmentVariable("BENCH_STARTUP_LOG") : QProcess::nullDevice(), QIODevice::Append);
        const Clock::time_point t0 = Clock::now();
        process.start(program, args);
        if (!process.waitForStarted(30000))
            return launch;
        const qint64 pid = process.processId();
        xcb_window_t window = 0;
        const Clock::time_point deadline = t0 + std::chrono::minutes(2);
        while (Clock::now() < deadline && process.state() == QProcess::Running) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
                const uint8_t type = e->response_type & 0x7f;
                if (type == XCB_MAP_NOTIFY && !window) {
                    auto* map = reinterpret_cast<xcb_map_notify_event_t*>(e);
                    if (!map->override_redirect && isMainWindowOf(map->window, pid)) {
                        launch.mappedMs = msSince(t0);
                        window = map->window;
                        sendProtocol(window, m_ping);
                    }
                } else if (type == XCB_CLIENT_MESSAGE && window && launch.answersMs < 0) {
                    auto* message = reinterpret_cast<xcb_client_message_event_t*>(e);
                    if (message->type == m_protocols && message->data.data32[0] == m_ping
                        && message->data.data32[2] == window)
                        launch.answersMs = msSince(t0);
                }
                std::free(e);
            }
            if (launch.pageMs < 0 && pageAsked())
                launch.pageMs = msSince(t0);
            if (launch.answersMs >= 0 && launch.pageMs >= 0)
                break;
            pollfd fd { xcb_get_file_descriptor(m_c), POLLIN, 0 };
            ::poll(&fd, 1, 20);
        }
        launch.ok = launch.mappedMs >= 0 && launch.answersMs >= 0 && launch.pageMs >= 0;
        launch.why = launch.mappedMs < 0 ? "no window" : launch.answersMs < 0 ? "no answer" : !pageAsked() ? "page not asked" : "";
        if (window)
            sendProtocol(window, m_delete);
        if (!process.waitForFinished(30000)) {
            launch.ok = false;
            launch.why = "did not end when closed";
            process.terminate();
            if (!process.waitForFinished(30000)) {
                process.kill();
                process.waitForFinished(30000);
            }
        }
        return launch;
    }

private:
    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }

    void drain()
    {
        while (xcb_generic_event_t* e = xcb_poll_for_event(m_c))
            std::free(e);
    }

    // A top-level window of process `pid` that is not transient for another.
    bool isMainWindowOf(xcb_window_t window, qint64 pid)
    {
        auto pidCookie = xcb_get_property(m_c, 0, window, m_pid, XCB_ATOM_CARDINAL, 0, 1);
        auto transientCookie = xcb_get_property(m_c, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1);
        xcb_get_property_reply_t* pidReply = xcb_get_property_reply(m_c, pidCookie, nullptr);
        xcb_get_property_reply_t* transientReply = xcb_get_property_reply(m_c, transientCookie, nullptr);
        const bool ours = pidReply && xcb_get_property_value_length(pidReply) == 4
            && *static_cast<const uint32_t*>(xcb_get_property_value(pidReply)) == uint32_t(pid);
        const bool transient = transientReply && xcb_get_property_value_length(transientReply) > 0;
        std::free(pidReply);
        std::free(transientReply);
        return ours && !transient;
    }

    void sendProtocol(xcb_window_t window, xcb_atom_t protocol)
    {
        xcb_client_message_event_t message {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = m_protocols;
        message.data.data32[0] = protocol;
        message.data.data32[1] = XCB_CURRENT_TIME;
        message.data.data32[2] = window;
        xcb_send_event(m_c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        xcb_flush(m_c);
    }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_pid = 0, m_protocols = 0, m_ping = 0, m_delete = 0;
    bool m_ok = false;
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Always a display of our own: no window manager, nothing else drawing.
    if (qEnvironmentVariableIsEmpty("VELORAN_BENCH_UNDER_XVFB"))
        unsetenv("DISPLAY");
    if (const int code = Bench::runOnDisplay(argc, argv); code >= 0)
        return code;
    QGuiApplication app(argc, argv);
    Bench::printMachine("startup");
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

    XWatch x;
    if (!x.ok()) {
        std::printf("no X display\n");
        return 1;
    }

    FakeService fake;
    fake.routePrefix(QStringLiteral("/"), [](const FakeService::Request&) {
        return std::optional(FakeService::Response::html(
            "<!doctype html><html><head><title>home</title></head>"
            "<body style=\"background:#111;color:#ddd;font-family:sans-serif\"><h1>home</h1><p>page</p></body></html>"));
    });
    const QString page = fake.url(QStringLiteral("/home"));

    QTemporaryDir scratch;
    const OwnDisplay::Service service { page, fake.origin(), fake.origin() + "/media/" };
    const QString display = qEnvironmentVariable("DISPLAY");

    // Ours: a later launch with the update check on (it asks the loopback fake).
    const QString ourHome = scratch.filePath("ours");
    const QString ourConfig = OwnDisplay::prepareHome(ourHome, scratch.filePath("ours/save"));
    {
        QSettings ini(ourConfig + "/Veloran/Veloran.ini", QSettings::IniFormat);
        ini.setValue("updateCheckEnabled", true);
    }
    // xvfb-run's display asks for its authority file.
    const QString authority = qEnvironmentVariable("XAUTHORITY");
    auto environment = [&](const QString& home, const QString& config) {
        QProcessEnvironment env = OwnDisplay::environment(home, config, display, service);
        if (!authority.isEmpty())
            env.insert("XAUTHORITY", authority);
        return env;
    };
    const QProcessEnvironment ourEnv = environment(ourHome, ourConfig);

    // The peer: the same environment in a home of its own. It composes in
    // software where ours decides to (a software OpenGL, as on Xvfb).
    const QString peerHome = scratch.filePath("peer");
    const QString peerConfig = OwnDisplay::prepareHome(peerHome, scratch.filePath("peer/save"));
    QProcessEnvironment peerEnv = environment(peerHome, peerConfig);
    const bool software = Compositing::isSoftwareRenderer(Compositing::openGLRenderer());
    if (software && !peerEnv.contains("QT_QUICK_BACKEND"))
        peerEnv.insert("QT_QUICK_BACKEND", "software");
    std::printf("OpenGL: %s, so the peer composes %s\n", qPrintable(Compositing::openGLRenderer()),
                software ? "in software" : "with OpenGL");

    // BENCH_STARTUP_PROGRAM: another build of the program to measure in place of this tree's.
    const QString ours = qEnvironmentVariableIsSet("BENCH_STARTUP_PROGRAM") ? qEnvironmentVariable("BENCH_STARTUP_PROGRAM")
                                                                           : QStringLiteral(VELORAN_BINARY);
    const QString peer = QStringLiteral(WEBVIEW_WINDOW_BINARY);
    std::printf("program: %s\n", qPrintable(ours));
    auto runOnce = [&](bool ourSide) {
        const int before = fake.count(QStringLiteral("/home"));
        auto asked = [&fake, before] { return fake.count(QStringLiteral("/home")) > before; };
        return ourSide ? x.run(ours, {}, ourEnv, asked) : x.run(peer, { page }, peerEnv, asked);
    };

    // Warm-up: each side once, which makes its web profile and caches.
    const Launch warmOurs = runOnce(true), warmPeer = runOnce(false);
    std::printf("warm-up: veloran %s (mapped %.0f ms), peer %s (mapped %.0f ms)\n", warmOurs.ok ? "ok" : warmOurs.why,
                warmOurs.mappedMs, warmPeer.ok ? "ok" : warmPeer.why, warmPeer.mappedMs);
    if (!warmOurs.ok || !warmPeer.ok)
        return 1;

    std::vector<double> ourMapped, peerMapped, ourAnswers, peerAnswers, ourPage, peerPage;
    for (int round = 0; round < rounds; ++round) {
        // Alternate which side goes first.
        Launch a, b;
        if (round % 2 == 0) {
            a = runOnce(true);
            b = runOnce(false);
        } else {
            b = runOnce(false);
            a = runOnce(true);
        }
        std::printf("round %2d: veloran mapped %5.0f, answers %5.0f, page %5.0f ms | peer mapped %5.0f, answers %5.0f, page %5.0f ms%s\n",
                    round + 1, a.mappedMs, a.answersMs, a.pageMs, b.mappedMs, b.answersMs, b.pageMs,
                    a.ok && b.ok ? "" : "  (failed)");
        std::fflush(stdout);
        if (!a.ok || !b.ok)
            return 1;
        ourMapped.push_back(a.mappedMs);
        peerMapped.push_back(b.mappedMs);
        ourAnswers.push_back(a.answersMs);
        peerAnswers.push_back(b.answersMs);
        ourPage.push_back(a.pageMs);
        peerPage.push_back(b.pageMs);
    }

    const double mappedRatio = median(ourMapped) / median(peerMapped);
    const double answersRatio = median(ourAnswers) / median(peerAnswers);
    const double pageRatio = median(ourPage) / median(peerPage);
    std::printf("median mapped:  veloran %.0f ms, peer %.0f ms (ratio %.3f)\n", median(ourMapped), median(peerMapped),
                mappedRatio);
    std::printf("median answers: veloran %.0f ms, peer %.0f ms (ratio %.3f)\n", median(ourAnswers),
                median(peerAnswers), answersRatio);
    std::printf("median page asked: veloran %.0f ms, peer %.0f ms\n", median(ourPage), median(peerPage));
    const double goal = 1.2;
    std::printf("load average after: %.2f\n", Bench::loadAverage());
    std::printf("goal: page-asked ratio <= %.2f%s\n", goal, pageRatio <= goal ? "" : " -- goal missed");
    std::printf("the service page asked for, ours ÷ peer:\n");
    std::printf("%.3f\n", pageRatio);
    return pageRatio <= goal ? 0 : 3;
}
