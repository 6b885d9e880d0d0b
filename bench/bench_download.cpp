// Lists and downloads a 1,000-track library from the loopback fake with the
// service client (page pause 0) the way a download run does (one batch: a
// few transfers at once, each file synced and renamed beside the next ones),
// and fetches the same pages and files with one curl process, one file after
// another and with as many transfers at once as ours (--parallel). Prints the
// client's overhead per track, its peak memory growth (files stream to disk,
// so it stays flat), and as the last line the ratio of the wall times against
// curl alike in both ways that count: as many transfers in flight as ours,
// followed by the same durability (see below).
//
// Both sides run four rounds, alternately; each side's best round counts.
//
// Every file of ours is synced before it takes its name (a download never
// leaves a partial file, even after a crash), and the folder soon after; the
// run's time includes all of it. Plain curl syncs nothing; the curl runs that
// compare with ours are followed by `sync` of each file they wrote and of the
// folder (coreutils: one fsync each), the same durability.
#include "BenchMachine.h"
#include "fakes/FakeService.h"
#include "platform/SafeWrite.h"
#include "service/Engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

namespace {

constexpr int trackCount = 1000;
constexpr int pageSize = 20;
constexpr qint64 fileSize = 200 * 1024;
// Loopback transfers vary by a fifth from one round to the next.
constexpr int rounds = 4;

// A figure from /proc/self/status in KiB ("VmHWM", "VmRSS").
qint64 statusKiB(const char* field)
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

qint64 folderBytes(const QString& path)
{
    qint64 total = 0;
    for (const QFileInfo& info : QDir(path).entryInfoList(QDir::Files))
        total += info.size();
    return total;
}

double runOurs(FakeService& fake, const QString& folder, int& files)
{
    Engine engine;
    engine.pagePauseMs = 0; // test knob: no pause between pages
    QElapsedTimer timer;
    timer.start();
    const Engine::Listing listing = engine.fetchAllClips({}, "bench-token", fake.feedURL());
    int n = 0;
    files = 0;
    Engine::Batch batch(engine);
    for (const Clip& clip : listing.clips) {
        ++n;
        const QString name = Engine::safeName(clip.title, QString("track_%1").arg(n));
        const QString target = folder + QString("/%1 - %2.mp3").arg(n, 3, 10, QChar('0')).arg(name);
        batch.download(clip.audioURL.value_or(QString()), target, "bench-token", [&files](const DownloadOutcome& o) {
            if (o.isOnDisk())
                ++files;
        });
    }
    batch.finish();
    SafeWrite::syncFolders(); // the folder's last sync is part of the work
    return double(timer.nsecsElapsed()) / 1e6;
}

// curl's wall time; `synced` gets the time of the `sync` after it. With
// `parallel`, curl runs as many transfers at once as a batch of ours does.
double runCurl(FakeService& fake, const QString& folder, bool& ok, double& synced, bool parallel = false)
{
    QFile config(folder + "/curl.cfg");
    if (!config.open(QIODevice::WriteOnly))
        return -1;
    QTextStream out(&config);
    const int pages = trackCount / pageSize + 1;
    for (int p = 1; p <= pages; ++p)
        out << "url = \"" << fake.feedURL() << "?page=" << p << "\"\noutput = \"" << folder << "/page" << p << ".json\"\n";
    for (int i = 0; i < trackCount; ++i)
        out << "url = \"" << fake.url(QString("/media/%1.mp3").arg(i)) << "\"\noutput = \"" << folder
            << QString("/%1 - Song.mp3").arg(i + 1, 3, 10, QChar('0')) << "\"\n";
    config.close();
    QProcess curl;
    QElapsedTimer timer;
    timer.start();
    QStringList arguments { "--silent", "--show-error", "--fail", "-H", "Authorization: Bearer bench-token", "-H",
                            "Accept-Encoding: identity", "--config", config.fileName() };
    if (parallel)
        arguments << "--parallel" << "--parallel-max" << QString::number(Engine::Batch::inFlight);
    curl.start("curl", arguments);
    ok = curl.waitForFinished(600000) && curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (!ok)
        std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
    QFile::remove(config.fileName());
    if (!ok)
        return ms;

    QStringList written;
    for (int i = 0; i < trackCount; ++i)
        written << folder + QString("/%1 - Song.mp3").arg(i + 1, 3, 10, QChar('0'));
    written << folder;
    QProcess sync;
    timer.restart();
    sync.start("sync", written);
    ok = sync.waitForFinished(600000) && sync.exitStatus() == QProcess::NormalExit && sync.exitCode() == 0;
    synced = double(timer.nsecsElapsed()) / 1e6;
    if (!ok)
        std::fprintf(stderr, "sync failed: %s\n", sync.readAllStandardError().constData());
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    Bench::printMachine("bench_download");
    QCoreApplication app(argc, argv);
    FakeService fake;
    qputenv("VELORAN_API_BASE", fake.origin().toUtf8());
    qputenv("VELORAN_SERVICE_DOMAIN", "127.0.0.1");
    qputenv("VELORAN_MEDIA_DOMAIN", "media.invalid");

    QList<QJsonObject> clips;
    for (int i = 0; i < trackCount; ++i) {
        const QString path = QString("/media/%1.mp3").arg(i);
        fake.addGeneratedFile(path, fileSize, quint32(i));
        clips << FakeService::clip(QString("clip-%1").arg(i), QString("Song %1").arg(i), fake.url(path));
    }
    fake.setClips(clips);
    fake.setPageSize(pageSize);

    QTemporaryDir root;
    double ours = 1e300, peer = 1e300, plain = 1e300, side = 1e300, sideSynced = 1e300;
    qint64 rssBefore = 0, hwmAfter = 0;
    for (int round = 0; round < rounds; ++round) {
        const QString a = root.filePath(QString("ours%1").arg(round));
        const QString b = root.filePath(QString("curl%1").arg(round));
        QDir().mkpath(a);
        QDir().mkpath(b);

        if (round == 0)
            rssBefore = statusKiB("VmRSS");
        int files = 0;
        const double o = runOurs(fake, a, files);
        if (round == 0)
            hwmAfter = statusKiB("VmHWM");
        if (files != trackCount || folderBytes(a) != qint64(trackCount) * fileSize) {
            std::fprintf(stderr, "ours: %d files, %lld bytes\n", files, folderBytes(a));
            return 1;
        }
        bool ok = false;
        double synced = 0;
        const double c = runCurl(fake, b, ok, synced);
        if (!ok)
            return 1;
        QDir(b).removeRecursively();
        QDir().mkpath(b);
        double parallelSynced = 0;
        const double p = runCurl(fake, b, ok, parallelSynced, true);
        if (!ok)
            return 1;
        std::printf("round %d: ours %.0f ms, curl %.0f ms + sync %.0f ms, curl with %d at once %.0f ms + sync %.0f ms\n",
                    round + 1, o, c, synced, Engine::Batch::inFlight, p, parallelSynced);
        ours = std::min(ours, o);
        peer = std::min(peer, c + synced);
        plain = std::min(plain, c);
        side = std::min(side, p);
        sideSynced = std::min(sideSynced, p + parallelSynced);
        QDir(a).removeRecursively();
        QDir(b).removeRecursively();
    }

    std::printf("library: %d tracks of %lld KiB in %d pages\n", trackCount, fileSize / 1024, trackCount / pageSize + 1);
    std::printf("ours (list + download): %.0f ms; curl (same pages and files, one process) + sync: %.0f ms\n", ours, peer);
    std::printf("overhead per track: %.3f ms (ours %.3f ms, curl + sync %.3f ms)\n", (ours - peer) / trackCount,
                ours / trackCount, peer / trackCount);
    std::printf("plain curl, nothing synced: %.0f ms; with %d transfers at once as ours: %.0f ms (ours ÷ that: %.3f)\n",
                plain, Engine::Batch::inFlight, side, ours / side);
    std::printf("memory: resident %lld KiB before the first run, peak %lld KiB after it (growth %lld KiB for %lld MiB downloaded)\n",
                rssBefore, hwmAfter, hwmAfter - rssBefore, qint64(trackCount) * fileSize / (1024 * 1024));
    std::printf("ours ÷ plain curl, one at a time, nothing synced: %.3f\n", ours / plain);
    std::printf("ours ÷ (curl one at a time + sync): %.3f\n", ours / peer);
    std::printf("load average over the last minute at the end: %.2f\n", Bench::loadAverage());
    std::printf("ours ÷ (curl with %d at once + sync), goal <= 1.2:\n", Engine::Batch::inFlight);
    std::printf("%.3f\n", ours / sideSynced);
    return 0;
}
