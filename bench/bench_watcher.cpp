// A library watcher check of a 5,000-clip library with all 5,000 identifiers
// already seen (nothing new), beside the listing alone (Engine::fetchAllClips
// of the same library from the same loopback fake), in the same run. Each is
// timed several times, alternately; the last line is the ratio of the
// medians (check ÷ listing).
//
//   bench_watcher                 5000 clips, 5 rounds
//   bench_watcher --clips 2000 --rounds 3
#include "BenchMachine.h"
#include "BenchFiles.h"
#include "automation/Watcher.h"
#include "fakes/FakeService.h"
#include "platform/Settings.h"
#include "service/Session.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// The integer after `name`, or `fallback` when the flag is absent or has nothing after it. A
// non-number gives 0, which the callers raise to 1.
int argument(const QStringList& args, const QString& name, int fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1].toInt() : fallback;
}

using Bench::median;

} // namespace

int main(int argc, char** argv)
{
    Bench::printMachine("bench_watcher");
    QTemporaryDir work;
    // Set before the application and any Settings use, so the seen identifiers and the token are
    // stored in the temporary folder.
    qputenv("XDG_CONFIG_HOME", work.filePath("config").toLocal8Bit());
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int count = std::max(1, argument(args, "--clips", 5000));
    const int rounds = std::max(1, argument(args, "--rounds", 5));

    FakeService fake;
    // Both variables are set before the Watcher and the Engine are built, so each of them talks to
    // the loopback fake.
    qputenv("VELORAN_API_BASE", fake.origin().toUtf8());
    qputenv("VELORAN_SERVICE_DOMAIN", "127.0.0.1");
    QList<QJsonObject> clips;
    QSet<QString> ids;
    for (int i = 0; i < count; ++i) {
        // The first group is i in eight hex digits, so every identifier is distinct. i = 1 gives
        // "00000001-4a6b-9c1d-000000001eef".
        const QString id = QString("%1-4a6b-9c1d-%2").arg(i, 8, 16, QChar('0')).arg(i * 7919, 12, 16, QChar('0'));
        clips << FakeService::clip(id, QString("Song %1").arg(i));
        ids.insert(id);
    }
    fake.setClips(clips);
    // With 20 clips a page, 5,000 clips take 250 pages on each listing.
    fake.setPageSize(20);
    Session::shared().setToken("tok");
    // Every clip is marked as seen and flushed before the watcher exists, so the check finds
    // nothing new.
    Watcher::setSeen(ids);
    Settings::sync();

    Watcher watcher;
    // Both sides drop the pause between pages, so only the fetching is timed.
    watcher.engine().pagePauseMs = 0;
    Engine engine;
    engine.pagePauseMs = 0;

    std::vector<double> checks;
    std::vector<double> listings;
    // The listing and the check alternate within each round, so the two share the machine's load
    // of the moment.
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        const Engine::Listing listing = engine.fetchAllClips({}, "tok", StopToken());
        listings.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // A short or failed listing would make the ratio meaningless, so the run stops.
        if (!listing.ok() || listing.clips.size() != count) {
            std::fprintf(stderr, "the listing read %lld clips\n", qlonglong(listing.clips.size()));
            return 1;
        }
        start = std::chrono::steady_clock::now();
        watcher.check({}, StopToken());
        checks.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Any other result means the check did something besides confirming that nothing is new.
        if (watcher.lastResult() != QStringLiteral("no new tracks")) {
            std::fprintf(stderr, "check: %s\n", qPrintable(watcher.lastResult()));
            return 1;
        }
    }
    std::printf("%d clips, %d seen, %d rounds\n", count, int(ids.size()), rounds);
    std::printf("check (median):   %.3f s\n", median(checks));
    std::printf("listing (median): %.3f s\n", median(listings));
    // The median check time ÷ the median listing time: 1.3 s against 1.0 s prints 1.300.
    std::printf("%.3f\n", median(checks) / median(listings));
    return 0;
}
