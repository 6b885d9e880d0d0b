#include "app/DownloadRun.h"

#include "platform/L10n.h"
#include "service/ExistingFiles.h"
#include "service/TrackFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

using L10n::Key;

namespace {

QString number(qsizetype n) { return QString::number(n); }

} // namespace

DownloadRun::DownloadRun(Engine& engine, Config config)
    : m_engine(engine)
    , m_config(std::move(config))
{
}

QString DownloadRun::counterLine(int position, int count, const QString& name)
{
    return QString::number(position) + QStringLiteral(" of ") + QString::number(count) + QStringLiteral(" tracks — ") + name;
}

void DownloadRun::log(const QString& message, const QString& level) const
{
    if (onLog)
        onLog(message, level);
}

void DownloadRun::progress(double fraction, const QString& counter) const
{
    if (onProgress)
        onProgress(fraction, counter);
}

std::optional<QString> DownloadRun::prepareFolder(const QString& folder) const
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder.toStdString()), ec);
    if (ec)
        return QStringLiteral("Can't create the folder “%1”: %2").arg(folder, QString::fromLocal8Bit(ec.message()));
    if (!QFileInfo(folder).isDir())
        return QStringLiteral("Can't create the folder “%1”: %2").arg(folder, QString::fromLocal8Bit(std::strerror(ENOTDIR)));

    QFile test(QDir(folder).filePath(writeTestName));
    if (!test.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("Can't write into the folder “%1”: %2").arg(folder, test.errorString());
    test.close();
    test.remove(); // a test file that stays behind does no harm
    return std::nullopt;
}

DownloadRun::Result DownloadRun::exec()
{
    Result result;
    const QString folder = m_config.destination.toLocalFile();
    const QSet<Asset>& assets = m_config.assets;

    if (const auto failure = prepareFolder(folder)) {
        log(*failure, "error");
        return result;
    }

    const Engine::Listing listing = m_engine.fetchAllClips(m_config.workspace, m_config.token);
    if (!listing.ok()) {
        log(listing.error->description, "error");
        result.end = End::readFailed;
        return result;
    }
    const bool complete = m_engine.lastFetchComplete();
    const QList<Clip>& tracks = listing.clips;
    result.tracks = int(tracks.size());
    log(L10n::tf(Key::log42, { number(tracks.size()) }), complete ? "success" : "error");

    if (assets.isEmpty()) {
        log(L10n::t(Key::nothingTicked), "error");
        result.end = End::nothingTicked;
        return result;
    }
    if (tracks.isEmpty()) {
        log(complete ? QStringLiteral("That workspace has no tracks.") : L10n::t(Key::noTracksRead), "error");
        result.end = End::noTracks;
        return result;
    }

    ExistingFiles::Titles existing = ExistingFiles::byTitle(folder);
    const int count = int(tracks.size());
    bool stopped = false;

    for (int n = 1; n <= count && !stopped; ++n) {
        if (m_engine.isStopping()) {
            stopped = true;
            break;
        }
        const Clip& clip = tracks[n - 1];
        const QString name = TrackFiles::name(clip, n);
        const QString stem = ExistingFiles::base(name, n - 1, existing);
        progress(double(n - 1) / double(count), counterLine(n, count, name));
        const TrackFiles::Outcome outcome = TrackFiles::fetch(m_engine, clip, name, stem, folder, assets, m_config.token, onLog);
        result.problems += outcome.problems;
        if (outcome.stopped)
            stopped = true;
    }

    progress(stopped ? 0.0 : 1.0, QString());
    if (stopped) {
        result.end = End::stopped;
        log(L10n::t(Key::log47), "error");
    } else if (!complete) {
        result.end = End::incomplete;
        log(L10n::t(Key::log48), "error");
    } else if (result.problems > 0) {
        result.end = End::problems;
        log(L10n::tf(Key::log49, { number(result.problems) }), "error");
    } else {
        result.end = End::done;
        log(L10n::tf(Key::log50, { number(count) }), "success");
    }
    return result;
}
