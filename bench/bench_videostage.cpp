// The pipeline's video stage with the app's own renderer ("Fast") over
// generated tracks, beside the same VideoEngine::render calls made directly
// in a loop, on the same files in the same run. Prints the stage's own time
// estimate beside both real times; the last line is the wall-time ratio
// (stage ÷ direct calls).
//
//   bench_videostage                      10 tracks of 180 s
//   bench_videostage --tracks 3 --seconds 30
#include "BenchMachine.h"
#include "automation/VideoStage.h"
#include "platform/Settings.h"

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

namespace {

// Wall time since `since`, in seconds, from the steady clock so that changes to the system clock
// cannot bend the figure.
double seconds(const std::chrono::steady_clock::time_point& since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The integer after `name` in the arguments, or `fallback` when the flag is absent or is the last
// word. For example, "--tracks 3" gives 3. A word that is not a number gives 0, which the callers
// raise to 1 with std::max.
int argument(const QStringList& args, const QString& name, int fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1].toInt() : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    Bench::printMachine("bench_videostage");
    // Set before the QGuiApplication exists, because the platform is chosen when it is built. A
    // value already in the environment is left as it is.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir work;
    // Set before the application is built, so configuration read or written under XDG_CONFIG_HOME
    // stays in the temporary folder and goes away with it.
    qputenv("XDG_CONFIG_HOME", work.filePath("config").toLocal8Bit());
    QGuiApplication app(argc, argv); // fonts for the frames
    const QStringList args = app.arguments();
    const int tracks = std::max(1, argument(args, "--tracks", 10));
    const int length = std::max(1, argument(args, "--seconds", 180));

    const QString root = work.filePath("Album");
    QDir().mkpath(root);
    QList<SavedTrack> saved;
    for (int i = 0; i < tracks; ++i) {
        // The track number is zero-padded to three digits, so the files sort in order: i = 0 gives
        // "001 - Track 1" and i = 11 gives "012 - Track 12".
        const QString stem = QString("%1 - Track %2").arg(i + 1, 3, 10, QChar('0')).arg(i + 1);
        const QString path = QDir(root).filePath(stem + ".mp3");
        // Each track is a stereo sine at 220 + 40·i Hz, so track 3 (i = 2) plays at 300 Hz. Any
        // exit code other than 0 counts as a failure, including QProcess's negative codes for a
        // start failure or a crash.
        const int code = QProcess::execute("ffmpeg", { "-v", "error", "-y", "-f", "lavfi", "-i",
                                                       QString("sine=frequency=%1:sample_rate=44100").arg(220 + 40 * i),
                                                       "-t", QString::number(length), "-ac", "2", "-c:a", "libmp3lame",
                                                       "-b:a", "192k", path });
        if (code != 0) {
            std::fprintf(stderr, "ffmpeg could not make the tracks\n");
            return 1;
        }
        Clip clip;
        clip.id = QString("c%1").arg(i);
        clip.title = QString("Track %1").arg(i + 1);
        clip.durationSeconds = length;
        clip.tags = "ambient, test";
        // The direct loop later rebuilds each MP3's path from `root` and this base name.
        saved << SavedTrack { clip, stem };
    }

    // The direct calls: the same files, look and titles.
    VideoEngine direct;
    const QString directFolder = work.filePath("direct");
    QDir().mkpath(directFolder);
    const auto directStart = std::chrono::steady_clock::now();
    // The direct renders run first, one after another, with empty art and the same subtitle helper
    // on the clip's tags.
    for (const SavedTrack& t : saved) {
        try {
            direct.render(QDir(root).filePath(t.base + ".mp3"), QString(), t.base, PipelineRun::subtitle(t.clip.tags),
                          VideoEngine::Look(), QDir(directFolder).filePath(t.base + ".mp4"), StopToken());
        } catch (const VideoEngine::Failure& f) {
            std::fprintf(stderr, "%s\n", f.what());
            return 1;
        }
    }
    const double directTime = seconds(directStart);

    VideoEngine engine;
    StopToken stop;
    // A second, fresh engine, so the stage does not reuse anything the direct loop's engine did.
    VideoStage stage(engine, stop, nullptr);
    QString estimate;
    QString note;
    // Keeps the last logged line that mentions "to render" as the stage's estimate. It stays empty
    // if no such line comes.
    stage.onLog = [&](const QString& line, LogLevel) {
        if (line.contains("to render"))
            estimate = line;
    };
    // Only the last note survives, and it is printed beside the estimate.
    stage.onStage = [&](const QString&, PipelineRun::State, const QString& n) { note = n; };
    const auto stageStart = std::chrono::steady_clock::now();
    stage.exec(saved, root);
    const double stageTime = seconds(stageStart);

    std::printf("%d tracks of %d s\n", tracks, length);
    std::printf("stage:  %s (%s)\n", qPrintable(note), qPrintable(estimate));
    std::printf("stage real time:  %.1f s (%s)\n", stageTime, qPrintable(PipelineRun::humanTime(stageTime)));
    std::printf("direct real time: %.1f s (%s)\n", directTime, qPrintable(PipelineRun::humanTime(directTime)));
    // Stage time ÷ direct time: 66 s against 60 s prints 1.100, and above 1 means the stage was
    // slower.
    std::printf("%.3f\n", stageTime / directTime);
    return 0;
}
