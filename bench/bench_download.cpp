// Lists and downloads a 1,000-track library from the loopback fake with the
// service client (page pause 0) the way a download run does (one batch: a
// few transfers at once, each file synced and renamed beside the next ones),
// and fetches the same pages and files with one curl process with as many
// transfers at once as ours (--parallel), followed by the same durability
// (see below). Prints the client's overhead per track, its peak memory
// growth (files stream to disk, so it stays flat), and the ratio of the wall
// times at several loads of the machine.
//
// A download run shares the machine with whatever else the user does, so the
// bench puts a known load on it while it measures: k child processes that
// spin, each in a session of its own as another program would be (by
// default k = 0, half the cores and all of them; `--load 0,4,8` picks
// others; `--ours-only` runs our side alone, for a profiler), started before
// a load's rounds and killed after. At each load both sides run their rounds
// alternately, so outside load falls on both; each side's best round counts. The last line is the ratio at the highest load up to the
// core count; above 1.2 it says "goal missed" and exits with 3.
//
// Every file of ours is synced before it takes its name (a download never
// leaves a partial file, even after a crash), and the folder soon after; the
// run's time includes all of it. Plain curl syncs nothing; the curl runs that
// compare with ours are followed by one `sync -f` of the folder (coreutils:
// syncfs, which writes every file of the folder's file system and the folder
// itself in one go), as a user who wants the downloads on disk would do: the
// same durability once both finish. At no load, curl one file after another
// is measured too, for reference.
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

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int trackCount = 1000;
constexpr int pageSize = 20;
constexpr qint64 fileSize = 200 * 1024;
// Loopback transfers vary by a fifth from one round to the next.
constexpr int rounds = 4;
// Rounds at each load but none (a loaded machine varies more, but every
// load's rounds alternate the sides).
constexpr int loadedRounds = 3;
constexpr double goal = 1.2;

// k processes that spin until the object goes (or the bench dies).
class BusyLoad {
public:
    explicit BusyLoad(int k)
    {
        for (int i = 0; i < k; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::setsid();
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                m_children.push_back(pid);
        }
    }
    ~BusyLoad()
    {
        for (const pid_t pid : m_children)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : m_children)
            ::waitpid(pid, nullptr, 0);
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;
    int size() const { return int(m_children.size()); }

private:
    std::vector<pid_t> m_children;
};

// The loads to measure at: `--load 0,4,8`, else none, half the cores and all.
std::vector<int> loadsFrom(const QStringList& arguments, int cores)
{
    std::vector<int> loads;
    const int at = int(arguments.indexOf("--load"));
    if (at >= 0 && at + 1 < arguments.size()) {
        for (const QString& part : arguments[at + 1].split(',', Qt::SkipEmptyParts)) {
            bool ok = false;
            const int k = part.trimmed().toInt(&ok);
            if (ok && k >= 0)
                loads.push_back(k);
        }
    }
    if (loads.empty())
        loads = { 0, cores / 2, cores };
    std::sort(loads.begin(), loads.end());
    loads.erase(std::unique(loads.begin(), loads.end()), loads.end());
    return loads;
}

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

// Where a run of ours spent its time: the listing, and the downloads up to
// the last file placed with its folder synced.
struct Stages {
    double listing = 0, downloads = 0;
};

double runOurs(FakeService& fake, const QString& folder, int& files, Stages& stages)
{
    Engine engine;
    engine.pagePauseMs = 0; // test knob: no pause between pages
    QElapsedTimer timer;
    timer.start();
    const Engine::Listing listing = engine.fetchAllClips({}, "bench-token", StopToken(), fake.feedURL());
    stages.listing = double(timer.nsecsElapsed()) / 1e6;
    int n = 0;
    files = 0;
    Engine::Batch batch(engine, StopToken());
    for (const Clip& clip : listing.clips) {
        ++n;
        const QString name = Engine::safeName(clip.title, QString("track_%1").arg(n));
        const QString target = folder + QString("/%1 - %2.mp3").arg(n, 3, 10, QChar('0')).arg(name);
        batch.download(clip.audioURL.value_or(QString()), target, "bench-token", [&files](const DownloadOutcome& o) {
            if (o.isOnDisk())
                ++files;
        });
    }
    batch.finish(); // the folder's sync is part of it
    stages.downloads = double(timer.nsecsElapsed()) / 1e6 - stages.listing;
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    return ms;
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

    QProcess sync;
    timer.restart();
    sync.start("sync", { "-f", folder });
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

    const int cores = int(sysconf(_SC_NPROCESSORS_ONLN));
    const std::vector<int> loads = loadsFrom(app.arguments(), cores);
    // For a profiler: our side alone, at the loads asked for.
    const bool oursOnly = app.arguments().contains("--ours-only");

    struct AtLoad {
        int k = 0;
        double ours = 1e300, peer = 1e300;
        double transfers = 1e300; // curl's alone, before the sync
        double loadAfter = 0;
    };
    std::vector<AtLoad> results;

    QTemporaryDir root;
    double plain = 1e300, oneAtATime = 1e300;
    qint64 rssBefore = 0, hwmAfter = 0;
    bool first = true;
    for (const int k : loads) {
        AtLoad at;
        at.k = k;
        const BusyLoad busy(k);
        const int n = k == 0 ? rounds : loadedRounds;
        for (int round = 0; round < n; ++round) {
            const QString a = root.filePath(QString("ours%1-%2").arg(k).arg(round));
            const QString b = root.filePath(QString("curl%1-%2").arg(k).arg(round));
            QDir().mkpath(a);
            QDir().mkpath(b);

            if (first)
                rssBefore = statusKiB("VmRSS");
            int files = 0;
            Stages stages;
            const double o = runOurs(fake, a, files, stages);
            if (first)
                hwmAfter = statusKiB("VmHWM");
            first = false;
            if (files != trackCount || folderBytes(a) != qint64(trackCount) * fileSize) {
                std::fprintf(stderr, "ours: %d files, %lld bytes\n", files, folderBytes(a));
                return 1;
            }
            if (oursOnly) {
                std::printf("load %d, round %d: ours %.0f ms (listing %.0f, downloads %.0f)\n", k,
                            round + 1, o, stages.listing, stages.downloads);
                std::fflush(stdout);
                QDir(a).removeRecursively();
                continue;
            }
            bool ok = false;
            double parallelSynced = 0;
            const double p = runCurl(fake, b, ok, parallelSynced, true);
            if (!ok)
                return 1;
            double c = 0, synced = 0;
            if (k == 0) {
                QDir(b).removeRecursively();
                QDir().mkpath(b);
                c = runCurl(fake, b, ok, synced);
                if (!ok)
                    return 1;
                plain = std::min(plain, c);
                oneAtATime = std::min(oneAtATime, c + synced);
                std::printf("load %d, round %d: ours %.0f ms (listing %.0f, downloads %.0f), curl with %d "
                            "at once %.0f ms + sync %.0f ms, curl one at a time %.0f ms + sync %.0f ms\n",
                            k, round + 1, o, stages.listing, stages.downloads, Engine::Batch::inFlight, p,
                            parallelSynced, c, synced);
            } else {
                std::printf("load %d, round %d: ours %.0f ms (listing %.0f, downloads %.0f), curl with %d "
                            "at once %.0f ms + sync %.0f ms\n",
                            k, round + 1, o, stages.listing, stages.downloads, Engine::Batch::inFlight, p,
                            parallelSynced);
            }
            std::fflush(stdout);
            at.ours = std::min(at.ours, o);
            at.peer = std::min(at.peer, p + parallelSynced);
            at.transfers = std::min(at.transfers, p);
            QDir(a).removeRecursively();
            QDir(b).removeRecursively();
        }
        at.loadAfter = Bench::loadAverage();
        results.push_back(at);
    }
    if (oursOnly)
        return 0;

    const AtLoad& none = results.front();
    std::printf("library: %d tracks of %lld KiB in %d pages\n", trackCount, fileSize / 1024, trackCount / pageSize + 1);
    std::printf("ours (list + download) at load %d: %.0f ms; curl with %d at once + sync: %.0f ms\n", none.k, none.ours,
                Engine::Batch::inFlight, none.peer);
    std::printf("overhead per track at load %d: %.3f ms (ours %.3f ms, curl + sync %.3f ms)\n", none.k,
                (none.ours - none.peer) / trackCount, none.ours / trackCount, none.peer / trackCount);
    if (loads.front() == 0) {
        std::printf("curl one at a time: %.0f ms plain, %.0f ms + sync; ours ÷ those: %.3f, %.3f\n", plain, oneAtATime,
                    none.ours / plain, none.ours / oneAtATime);
    }
    std::printf("memory: resident %lld KiB before the first run, peak %lld KiB after it (growth %lld KiB for %lld MiB downloaded)\n",
                rssBefore, hwmAfter, hwmAfter - rssBefore, qint64(trackCount) * fileSize / (1024 * 1024));
    // The worst load that counts: the highest up to the core count.
    const AtLoad* worst = &results.front();
    for (const AtLoad& r : results) {
        std::printf("load %d busy processes (%d cores; load average %.2f after): ours %.0f ms, curl with %d at once + "
                    "sync %.0f ms, ours ÷ curl %.3f (curl's transfers alone %.0f ms, ours ÷ those %.3f)\n",
                    r.k, cores, r.loadAfter, r.ours, Engine::Batch::inFlight, r.peer, r.ours / r.peer, r.transfers,
                    r.ours / r.transfers);
        if (r.k <= cores)
            worst = &r;
    }
    std::printf("load average over the last minute at the end: %.2f\n", Bench::loadAverage());
    const double ratio = worst->ours / worst->peer;
    if (ratio > goal)
        std::printf("goal missed (%.1f)\n", goal);
    std::printf("ours ÷ (curl with %d at once + sync) at load %d of %d cores, goal <= %.1f:\n", Engine::Batch::inFlight,
                worst->k, cores, goal);
    std::printf("%.3f\n", ratio);
    return ratio > goal ? 3 : 0;
}
