// Handing a track to a site page: the whole file read, turned into Base64 and
// sent in one page-function call that builds a File from it and puts it into
// the page's file input (what the tool pane and the visualizer bridge do),
// beside a plain QFile read of the same file, for a 10 MB MP3 and a 40 MB WAV.
// Prints per file the wall time of both, and the peak resident memory the
// hand-over added in this process and in the page's renderer process, also
// as a multiple of the file size; the last line is the wall-time ratio
// (ours ÷ QFile read) for the 40 MB file.
//
// Needs a display (xvfb-run -a) and the web-engine settings of the gui tests.
#include "platform/PageFunction.h"
#include "platform/WebProfile.h"
#include "video/VisualizerBridge.h"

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

} // namespace

int main(int argc, char** argv)
{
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
    const QString self = QStringLiteral("self");
    const QString body = VisualizerBridge::filePushFunction()
        + QStringLiteral("return push('vizAudioInput', audioB64, filename, 'audio/mpeg') && window.got;");

    double lastRatio = 0;
    for (const QString& path : { mp3, wav }) {
        const qint64 size = QFileInfo(path).size();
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

        const qint64 selfBefore = statusKiB(self, "VmRSS");
        const qint64 rendererBefore = statusKiB(renderer, "VmRSS");
        clock.restart();
        std::optional<PageResult> result;
        {
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                return 1;
            const QJsonObject args { { QStringLiteral("audioB64"), QString::fromLatin1(f.readAll().toBase64()) },
                                     { QStringLiteral("filename"), QFileInfo(path).fileName() } };
            PageFunction::call(&page, body, args, nullptr, [&](const PageResult& r) { result = r; },
                               std::chrono::milliseconds(120000));
        }
        waitFor([&] { return result.has_value(); }, 180000);
        const double oursSeconds = clock.nsecsElapsed() / 1e9;
        const qint64 selfPeak = statusKiB(self, "VmHWM") - selfBefore;
        const qint64 rendererPeak = statusKiB(renderer, "VmHWM") - rendererBefore;
        const bool ok = result && result->ok() && qint64(result->value.toDouble()) == size && peerBytes == size;
        const double mb = size / 1e6;
        std::printf("%s (%.0f MB): hand-over %.3f s, QFile read %.3f s, ratio %.1f; peak added: app %.0f MB (%.1fx), "
                    "renderer %.0f MB (%.1fx)%s\n",
                    qPrintable(QFileInfo(path).fileName()), mb, oursSeconds, peerSeconds, oursSeconds / peerSeconds,
                    selfPeak / 1024.0, selfPeak * 1024.0 / size, rendererPeak / 1024.0, rendererPeak * 1024.0 / size,
                    ok ? "" : " (the page did not receive the whole file)");
        lastRatio = oursSeconds / peerSeconds;
    }
    std::printf("%.1f\n", lastRatio);
    return 0;
}
