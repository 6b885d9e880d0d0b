/*
 * Runs one export of a workspace's tracks into a local folder. exec() first checks that the folder
 * can be written, then asks the engine for the clip listing, then walks the tracks in order and
 * saves each ticked asset under a file stem chosen against the files already in the folder.
 * Messages and progress leave only through the optional onLog and onProgress callbacks. The run
 * ends early when the engine reports it is stopping or a download comes back stopped, and the
 * returned Result carries the track count, the problem count and which End was reached.
 */
#include "app/DownloadRun.h"

#include "platform/Endpoints.h"
#include "platform/L10n.h"
#include "service/ExistingFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

using L10n::Key;

namespace {

// Shorthand for turning a count into a text argument for L10n::tf.
QString number(qsizetype n) { return QString::number(n); }

} // namespace

DownloadRun::DownloadRun(Engine& engine, Config config)
    : m_engine(engine)
    , m_config(std::move(config))
{
}

QString DownloadRun::trackName(const Clip& clip, int position)
{
    // Engine::safeName gets the title together with a position-based name, e.g. "track_7" for the
    // seventh track; the position is 1-based.
    return Engine::safeName(clip.title, QStringLiteral("track_") + QString::number(position));
}

QString DownloadRun::audioSource(const Clip& clip)
{
    // A feed-given audio URL is used only when it is not blank after trimming, and it is returned
    // as given, untrimmed.
    if (clip.audioURL && !clip.audioURL->trimmed().isEmpty())
        return *clip.audioURL;
    // The identifier comes from the feed: encoded, it can only ever name one
    // file under the media base, never another path.
    return Endpoints::mediaBase() + QString::fromLatin1(QUrl::toPercentEncoding(clip.id)) + QStringLiteral(".mp3");
}

QString DownloadRun::artworkExtension(const QString& imageURL)
{
    // Chosen by substring, not by the URL's ending: ".png" anywhere in the URL, even in a query,
    // means PNG, and PNG is tested before WebP. Any other URL is saved as jpg.
    if (imageURL.contains(QStringLiteral(".png")))
        return QStringLiteral("png");
    if (imageURL.contains(QStringLiteral(".webp")))
        return QStringLiteral("webp");
    return QStringLiteral("jpg");
}

QString DownloadRun::lyricsText(const Clip& clip)
{
    // Two header lines, a blank line, then the lyrics, e.g. "Title: X\nTags: Y\n\n<lyrics>".
    return QStringLiteral("Title: ") + clip.title + QStringLiteral("\nTags: ") + clip.tags + QStringLiteral("\n\n") + clip.lyrics;
}

QString DownloadRun::counterLine(int position, int count, const QString& name)
{
    // E.g. position 3 of 12 named "Rain" gives "3 of 12 tracks — Rain".
    return QString::number(position) + QStringLiteral(" of ") + QString::number(count) + QStringLiteral(" tracks — ") + name;
}

void DownloadRun::log(const QString& message, const QString& level) const
{
    // Both callbacks are optional; without them the run stays silent.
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
    // The error_code overload reports failure through ec instead of throwing.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder.toStdString()), ec);
    if (ec)
        return QStringLiteral("Can't create the folder “%1”: %2").arg(folder, QString::fromLocal8Bit(ec.message()));
    // A path that exists but is not a directory is reported with the system's ENOTDIR text.
    if (!QFileInfo(folder).isDir())
        return QStringLiteral("Can't create the folder “%1”: %2").arg(folder, QString::fromLocal8Bit(std::strerror(ENOTDIR)));

    // A real write is the only proof of write permission; the directory check alone does not show
    // it.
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

    // A folder that can't be prepared ends the run before any network call, with only the log
    // line, and result.end keeps its default.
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
    // A partial listing still yields tracks; this flag picks the colour of the count line and
    // later keeps the run from ending as done.
    const bool complete = m_engine.lastFetchComplete();
    const QList<Clip>& tracks = listing.clips;
    result.tracks = int(tracks.size());
    log(L10n::tf(Key::log42, { number(tracks.size()) }), complete ? "success" : "error");

    // Checked after the listing, so the track count is logged even when nothing is ticked.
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

    // The folder's existing files are read once, before the loop, and handed to
    // ExistingFiles::base for each track's stem.
    ExistingFiles::Titles existing = ExistingFiles::byTitle(folder);
    const QDir dir(folder);
    const QString token = m_config.token;
    const int count = int(tracks.size());
    bool stopped = false;

    // n is 1-based for names and the counter, so the track is tracks[n - 1]. A stop is checked
    // before each track starts.
    for (int n = 1; n <= count && !stopped; ++n) {
        if (m_engine.isStopping()) {
            stopped = true;
            break;
        }
        const Clip& clip = tracks[n - 1];
        const QString name = trackName(clip, n);
        const QString stem = ExistingFiles::base(name, n - 1, existing);
        // Reports the fraction done before this track, e.g. track 3 of 12 sends 2/12 ≈ 0.167; the
        // bar reaches 1.0 only after the loop.
        progress(double(n - 1) / double(count), counterLine(n, count, name));

        if (assets.contains(Asset::audio)) {
            const DownloadOutcome outcome = m_engine.downloadFile(audioSource(clip), dir.filePath(stem + ".mp3"), token, 3);
            // A stopped download abandons the whole run. A failed one is counted and logged, and
            // the track's other assets are still tried.
            if (outcome.kind == DownloadOutcome::stopped) {
                stopped = true;
                break;
            }
            if (outcome.kind == DownloadOutcome::failed) {
                ++result.problems;
                log(L10n::tf(Key::log43, { name, outcome.reason }), "error");
            }
        }
        // A lyrics file is skipped for clips without lyrics, while the LRC below is written
        // regardless. writeIfAbsent answers an error text only on failure.
        if (assets.contains(Asset::lyrics) && !clip.lyrics.isEmpty()) {
            if (const auto error = Engine::writeIfAbsent(dir.filePath(stem + " lyrics.txt"), lyricsText(clip))) {
                ++result.problems;
                log(L10n::tf(Key::log44, { name, *error }), "error");
            }
        }
        if (assets.contains(Asset::lrc)) {
            const QString text = Engine::lrc(clip.title, artist, clip.lyrics, clip.durationSeconds);
            if (const auto error = Engine::writeIfAbsent(dir.filePath(stem + ".lrc"), text)) {
                ++result.problems;
                log(L10n::tf(Key::log45, { name, *error }), "error");
            }
        }
        if (assets.contains(Asset::artwork) && clip.imageURL && !clip.imageURL->isEmpty()) {
            const QString target = dir.filePath(stem + "." + artworkExtension(*clip.imageURL));
            const DownloadOutcome outcome = m_engine.downloadFile(*clip.imageURL, target, token, 3);
            if (outcome.kind == DownloadOutcome::stopped) {
                stopped = true;
                break;
            }
            if (outcome.kind == DownloadOutcome::failed) {
                ++result.problems;
                log(L10n::tf(Key::log46, { name, outcome.reason }), "error");
            }
        }
    }

    // A stopped run resets the bar to 0 and a finished one fills it. The empty counter leaves the
    // label's text as it is.
    progress(stopped ? 0.0 : 1.0, QString());
    // Precedence is stop, then incomplete listing, then problems, then done: a stopped run with 2
    // failed files ends as stopped, and a complete run with 0 problems of 12 tracks ends as done.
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
