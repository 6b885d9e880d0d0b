// Handing a track to a site page: the file offered under a one-time address
// of the application's scheme, read by the page as a Blob and put into its
// file input as a File (what the tool pane and the visualizer bridge do,
// through FileHandover::push), beside a plain QFile read of the same file,
// for a 10 MB MP3 and a 40 MB WAV. For comparison it also times the earlier
// way: the whole file as Base64 text in one page-function call.
// Prints per file the wall time of each, and the peak resident memory each
// hand-over added in this process (which holds the browser side) and in the
// page's renderer process, also as a multiple of the file size; the last line
// is the wall-time ratio (ours ÷ QFile read) for the 40 MB file.
//
// Without a display it runs itself under xvfb-run, with the web-engine
// settings of the gui tests.
#include "BenchDisplay.h"
#include "BenchMachine.h"
#include "platform/FileHandover.h"
#include "platform/PageFunction.h"
#include "platform/WebProfile.h"
#include "support/TestMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>

#include <cstdio>
#include <optional>

namespace {

// A figure of /proc/<pid>/status in KiB ("VmHWM", "VmRSS").
qint64 statusKiB(const QString& pid, const char* field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

QString writeRandom(const QString& path, qint64 bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 done = 0; done < bytes; done += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        f.write(block.constData(), std::min<qint64>(block.size(), bytes - done));
    }
    return path;
}

bool waitFor(const std::function<bool()>& condition, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < ms) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return condition();
}

// Starts a fresh peak for a process: its high-water mark drops to what it
// holds now.
void resetPeak(const QString& pid)
{
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

struct Cost {
    double seconds = 0;
    qint64 selfKiB = 0;     // peak added in this process
    qint64 rendererKiB = 0; // peak added in the page's renderer
    bool whole = false;     // the page received a File of the whole size
};

// Runs one hand-over (`start` begins it and calls the callback it gets when
// the page answered) and measures it.
Cost measure(const QString& renderer, qint64 size, const std::function<void(PageFunction::Done)>& start)
{
    const QString self = QStringLiteral("self");
    // Memory given back by the previous run is not counted against this one.
    QEventLoop settle;
    QTimer::singleShot(500, &settle, &QEventLoop::quit);
    settle.exec();
    resetPeak(self);
    resetPeak(renderer);
    const qint64 selfBefore = statusKiB(self, "VmRSS");
    const qint64 rendererBefore = statusKiB(renderer, "VmRSS");
    QElapsedTimer clock;
    clock.start();
    std::optional<PageResult> result;
    start([&](const PageResult& r) { result = r; });
    waitFor([&] { return result.has_value(); }, 180000);
    Cost cost;
    cost.seconds = clock.nsecsElapsed() / 1e9;
    cost.selfKiB = statusKiB(self, "VmHWM") - selfBefore;
    cost.rendererKiB = statusKiB(renderer, "VmHWM") - rendererBefore;
    cost.whole = result && result->ok() && qint64(result->value.toDouble()) == size;
    return cost;
}

void print(const char* what, const Cost& c, double peerSeconds, qint64 size)
{
    std::printf("  %s: %.3f s (%.1f x the read); peak added: app %.0f MB (%.1fx), renderer %.0f MB (%.1fx)%s\n", what,
                c.seconds, c.seconds / peerSeconds, c.selfKiB / 1024.0, c.selfKiB * 1024.0 / size,
                c.rendererKiB / 1024.0, c.rendererKiB * 1024.0 / size,
                c.whole ? "" : " (the page did not receive the whole file)");
}

} // namespace

int main(int argc, char** argv)
{
    // The web engine wants a display: without one it runs itself under xvfb-run.
    if (const int failed = Bench::runOnDisplay(argc, argv); failed >= 0)
        return failed;
    Bench::printMachine("bench_handover");
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking", 1);
    // A home of its own, so the shared web profile's files go there.
    TestEnv::isolate();
    FileHandover::registerScheme();
    qputenv("VELORAN_SITE_ORIGIN", "http://127.0.0.1");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString mp3 = writeRandom(dir.filePath("track.mp3"), 10 * 1000 * 1000);
    const QString wav = writeRandom(dir.filePath("track.wav"), 40 * 1000 * 1000);

    QWebEnginePage page(WebProfile::shared());
    bool loaded = false;
    QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
    page.setHtml(QStringLiteral("<!doctype html><input type='file' id='vizAudioInput'><script>"
                                "document.getElementById('vizAudioInput').addEventListener('change', (e) => {"
                                " window.got = e.target.files[0].size; });</script>"),
                 QUrl(QStringLiteral("http://127.0.0.1/visualizer/")));
    if (!waitFor([&] { return loaded; }, 60000)) {
        std::printf("the page did not load\n");
        return 1;
    }
    const QString renderer = QString::number(page.renderProcessPid());
    const auto timeout = std::chrono::milliseconds(120000);
    // The earlier way: the Base64 text decoded in the page.
    const QString base64Body = QStringLiteral(R"JS(
const text = atob(audioB64);
const bytes = new Uint8Array(text.length);
for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
const transfer = new DataTransfer();
transfer.items.add(new File([bytes], filename, { type: 'audio/mpeg' }));
const input = document.getElementById('vizAudioInput');
input.files = transfer.files;
input.dispatchEvent(new Event('change', { bubbles: true }));
return window.got;
)JS");

    double lastRatio = 0;
    bool allWhole = true;
    for (const QString& path : { mp3, wav }) {
        const qint64 size = QFileInfo(path).size();
        const QString name = QFileInfo(path).fileName();
        // The peer: the file read whole.
        QElapsedTimer clock;
        clock.start();
        qint64 peerBytes = 0;
        {
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                peerBytes = f.readAll().size();
        }
        const double peerSeconds = clock.nsecsElapsed() / 1e9;

        const Cost ours = measure(renderer, size, [&](PageFunction::Done done) {
            const FileHandover::Offer offer = FileHandover::offer(path, page.url(), timeout);
            FileHandover::push(&page,
                               QStringLiteral("await push('vizAudioInput', audioUrl, filename, 'audio/mpeg');"
                                              "return window.got;"),
                               { { QStringLiteral("filename"), name } }, { { QStringLiteral("audioUrl"), offer } },
                               nullptr, done, timeout);
        });
        const Cost base64 = measure(renderer, size, [&](PageFunction::Done done) {
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                return done({});
            const QJsonObject args { { QStringLiteral("audioB64"), QString::fromLatin1(f.readAll().toBase64()) },
                                     { QStringLiteral("filename"), name } };
            PageFunction::call(&page, base64Body, args, nullptr, done, timeout);
        });
        std::printf("%s (%.0f MB), QFile read %.3f s%s\n", qPrintable(name), size / 1e6, peerSeconds,
                    peerBytes == size ? "" : " (short read)");
        print("hand-over through the scheme", ours, peerSeconds, size);
        print("Base64 in one script (earlier)", base64, peerSeconds, size);
        allWhole = allWhole && ours.whole && base64.whole;
        lastRatio = ours.seconds / peerSeconds;
    }
    std::printf("%.1f\n", lastRatio);
    return allWhole ? 0 : 1;
}
