// The native renderer end to end: videos made from small fixtures that
// ffmpeg writes at test time, checked with ffprobe, decoded back with ffmpeg
// for their pictures and with libebur128 for their sound.
#include "support/LongWav.h"
#include "support/TestMain.h"
#include "platform/MediaDecoder.h"
#include "platform/MediaEncoder.h"
#include "platform/SafeWrite.h"
#include "platform/VideoWriter.h"
#include "video/VideoEngine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <ebur128.h>

extern "C" {
#include <libavutil/log.h>
}

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

using Look = VideoEngine::Look;
using Aspect = VideoEngine::Look::Aspect;
using Failure = VideoEngine::Failure;

namespace {

// Runs a tool and returns everything it wrote to standard output, even when it failed. ok is set
// only if the process finished within 90 s, exited normally and returned code 0. A crash, a
// non-zero exit or a timeout logs the program, its arguments and its standard error. Callers that
// pass ok must check it, because a failed run can still return partial output.
QByteArray runTool(const QString& program, const QStringList& args, bool* ok = nullptr)
{
    QProcess p;
    p.start(program, args);
    const bool finished = p.waitForFinished(90000);
    const QByteArray out = p.readAllStandardOutput();
    // All three conditions must hold. A tool that is still running after the wait has not
    // finished, so its exit code is never looked at.
    const bool good = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!good)
        qWarning() << program << args << p.readAllStandardError();
    if (ok)
        *ok = good;
    return out;
}

// An audio fixture from an lavfi source, as float WAV (exact length) unless
// the path says otherwise.
bool makeAudio(const QString& path, const QString& source, const QStringList& extra = {})
{
    // The fixture source is always read through lavfi. Options in extra come after the input, so a
    // caller can shape the output with extra, for example "-t 1" to cut an endless anullsrc or
    // "-ac 2" to set the channel count.
    bool ok = false;
    QStringList args{"-v", "error", "-y", "-f", "lavfi", "-i", source};
    args << extra;
    // The float PCM default applies only to .wav paths whose caller chose no codec. For example,
    // progressOfALongTrack passes "-c:a pcm_s16le" and keeps 16-bit samples, and the .flac and
    // .mp3 fixtures name their own codec.
    if (path.endsWith(".wav") && !extra.contains("-c:a"))
        args << "-c:a" << "pcm_f32le";
    args << path;
    runTool("ffmpeg", args, &ok);
    // Success needs both a clean exit and a file that is not empty.
    return ok && QFileInfo(path).size() > 0;
}

QString sine(double frequency, double seconds, int rate = 44100)
{
    // Builds a full-scale sine for aevalsrc. The frequency is printed with six decimals, so a
    // value such as 20 × 44100 / 1024 = 861.328125 Hz reaches ffmpeg exactly. That frequency makes
    // exactly 20 cycles in every 1024 samples.
    return QString("aevalsrc=sin(2*PI*%1*t):s=%2:d=%3").arg(frequency, 0, 'f', 6).arg(rate).arg(seconds);
}

QJsonObject probe(const QString& path)
{
    // -count_packets adds nb_read_packets to each stream, which the frame-count checks rely on. If
    // ffprobe fails or prints something other than JSON, the object comes back empty, and every
    // later lookup yields empty values, so the comparisons fail instead of crashing.
    const QByteArray out = runTool("ffprobe", {"-v", "error", "-count_packets", "-show_streams", "-show_format",
                                               "-of", "json", path});
    return QJsonDocument::fromJson(out).object();
}

QJsonObject stream(const QJsonObject& info, const QString& type)
{
    // Returns the first stream of the given codec_type. ffprobe's JSON gives some fields as
    // strings (sample_rate, bit_rate, nb_read_packets) and others as numbers (width, height,
    // channels), which is why the tests mix toString() and toInt().
    for (const QJsonValue& s : info.value("streams").toArray())
        if (s.toObject().value("codec_type").toString() == type)
            return s.toObject();
    return {};
}

// Frame `index` of a video, decoded by ffmpeg as the file's tags say.
QImage frameOf(const QString& path, int index, QSize size)
{
    bool ok = false;
    // select=eq(n\,index) keeps only the frame with that decoded index. The comma is escaped
    // because it sits inside a filter expression. The frame goes to stdout as packed rgb24, 3
    // bytes per pixel.
    const QByteArray raw = runTool("ffmpeg", {"-v", "error", "-i", path, "-vf", QString("select=eq(n\\,%1)").arg(index),
                                              "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                   &ok);
    // The byte count must match the expected size exactly. For 1080×1920 that is 6,220,800 bytes.
    // A wrong size, or an index past the last frame (which yields no bytes), gives a null image
    // that the callers check for.
    if (!ok || raw.size() != qsizetype(size.width()) * size.height() * 3)
        return {};
    // The QImage only wraps the buffer of raw. copy() gives it its own pixels, so the image
    // outlives the local array.
    return QImage(reinterpret_cast<const uchar*>(raw.constData()), size.width(), size.height(), size.width() * 3,
                  QImage::Format_RGB888)
        .copy();
}

// A point given y-up, as the renderer places things.
QColor pixelUp(const QImage& image, double x, double yUp)
{
    // Turns a y-up coordinate into Qt's top-down row, truncating to int. For example, yUp 576 in a
    // 1920-high frame is row 1344, and yUp 230.4 + 5 is row 1684.
    return image.pixelColor(int(x), int(image.height() - yUp));
}

bool near(const QColor& c, int r, int g, int b, int tolerance)
{
    // Each channel must lie within tolerance on its own, so one channel far off fails even when
    // the other two match.
    return std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance
        && std::abs(c.blue() - b) <= tolerance;
}

QString describe(const QColor& c) { return QString("(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue()); }

// Rough colour classes for frames after encoding. They are loose enough to survive compression and
// far enough apart that orange never passes for red (red needs green below 60, orange needs it
// above 50 with red over 180).
bool isOrange(const QColor& c) { return c.red() > 180 && c.green() > 50 && c.green() < 170 && c.blue() < 90; }
bool isRed(const QColor& c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; }

// QRect's right() and bottom() are inclusive, so the loops visit exactly width × height pixels. A
// rectangle with a width or height of 0 is visited zero times.
int countIn(const QImage& image, const QRect& area, bool (*test)(const QColor&))
{
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += test(image.pixelColor(x, y)) ? 1 : 0;
    return n;
}

// Integrated loudness in LUFS, the EBU R128 measure libebur128 computes in mode I. The whole file
// is decoded first. A decode that is not ok returns NaN, and any comparison with NaN is false, so
// a loudness check built on it fails.
double loudnessOf(const QString& path)
{
    Media::DecodedAudio audio;
    if (Media::decodeAudio(path, audio, 1ull << 30).status != Media::DecodeStatus::ok)
        return NAN;
    const unsigned channels = unsigned(audio.channels.size());
    ebur128_state* st = ebur128_init(channels, unsigned(audio.rate), EBUR128_MODE_I);
    const std::size_t n = audio.channels[0].size();
    // libebur128 takes interleaved frames, while the decoder returns one vector per channel.
    // Stereo samples L0 L1 and R0 R1 therefore become L0 R0 L1 R1. The frame count n is taken from
    // channel 0.
    std::vector<double> interleaved(n * channels);
    for (std::size_t i = 0; i < n; ++i)
        for (unsigned c = 0; c < channels; ++c)
            interleaved[i * channels + c] = audio.channels[c][i];
    ebur128_add_frames_double(st, interleaved.data(), n);
    double lufs = NAN;
    ebur128_loudness_global(st, &lufs);
    // Frees the state on the success path. The NaN return above exits before ebur128_init, so
    // nothing leaks there.
    ebur128_destroy(&st);
    return lufs;
}

// What failureOf() answers for a render that ended with Stopped.
const QString stoppedText = QStringLiteral("(stopped) Stopped.");

// Runs one render and reduces its outcome to text. A success gives an empty string, a Failure
// gives its description (and its kind through kind, when given), and a Stopped gives stoppedText.
// Any other exception passes through to the test. The title and artist are always "Title" and
// "Artist".
QString failureOf(VideoEngine& engine, const QString& audio, const QString& to, const Look& look = Look(),
                  const QString& artwork = {}, Failure::Kind* kind = nullptr, const StopToken& stop = StopToken())
{
    try {
        engine.render(audio, artwork, "Title", "Artist", look, to, stop);
    } catch (const Failure& f) {
        if (kind)
            *kind = f.kind();
        return f.description();
    } catch (const Stopped&) {
        // A stop is no failure: its own type, with the one text of a stop.
        return stoppedText;
    }
    return {};
}

// A tmpfs of a few hundred kilobytes, mounted for one test where the system allows it.
struct SmallTmpfs {
    // The mount point. It is created even when mounting fails, so the fallback path still names a
    // real directory.
    QString dir;
    bool mounted = false;
    // The directory must exist before mount can use it. Mounting usually needs privileges, so
    // mounted is often false, and fullDisk then skips its tmpfs row.
    explicit SmallTmpfs(const QString& at) : dir(at)
    {
        QDir().mkpath(dir);
        bool ok = false;
        // Caps the filesystem at 64 KiB, so a render into it runs out of space part way.
        runTool("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", dir}, &ok);
        mounted = ok;
    }
    ~SmallTmpfs()
    {
        // Only unmounts what was mounted. Anything written inside goes away with the tmpfs.
        if (mounted)
            runTool("umount", {dir});
    }
};

} // namespace

// QtTest runs the private slots in the order they are declared, after initTestCase. The fixtures
// made there (noise.wav, silence.wav, bin20.wav, bin1.wav, red.png) live in m_dir and are shared
// by the later tests. Many tests reuse output names such as count.mp4 or mid.wav and overwrite
// them.
class RenderTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Everything in the folder whose name starts with a dot: temporaries left behind.
    QStringList hiddenLeft(const QString& folder) const
    {
        // QDir::Files alone would skip dot files, so Hidden is needed. QStringList::filter matches
        // anywhere in a name, and the ^ anchor keeps only names that start with a dot. The tests
        // use this to catch a render's hidden temporary left beside its output.
        return QDir(folder).entryList(QDir::Hidden | QDir::Files | QDir::NoDotAndDotDot).filter(QRegularExpression("^\\."));
    }

private Q_SLOTS:
    // Runs once before every other test. If any fixture fails, the whole test case is aborted here
    // instead of failing later in confusing ways.
    void initTestCase()
    {
        av_log_set_level(AV_LOG_ERROR); // x264 reports every stream it writes
        QVERIFY(m_dir.isValid());
        // 2 s of seeded pink noise, mono at 48 kHz. A fixed seed makes every run produce the same
        // samples.
        QVERIFY(makeAudio(path("noise.wav"), "anoisesrc=c=pink:r=48000:a=0.25:d=2:seed=7", {"-ac", "1"}));
        QVERIFY(makeAudio(path("silence.wav"), "anullsrc=r=44100:cl=stereo", {"-t", "1"}));
        // 1 s at 20 cycles per 1024 samples (861.328125 Hz). bin1.wav below runs for 2 s at 1
        // cycle per 1024 samples (about 43.07 Hz).
        QVERIFY(makeAudio(path("bin20.wav"), sine(20 * 44100.0 / 1024, 1)));
        QVERIFY(makeAudio(path("bin1.wav"), sine(44100.0 / 1024, 2)));
        bool ok = false;
        // A single red 200×100 frame, wider than it is tall, used as artwork.
        runTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=200x100", "-frames:v", "1",
                           path("red.png")},
                &ok);
        QVERIFY(ok);
    }

    // ---- The file -------------------------------------------------------

    void streamsPerShape_data()
    {
        QTest::addColumn<int>("aspect");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // Portrait and landscape share a pixel count (1080 × 1920), and both expect 228. Square
        // expects 128.
        QTest::addColumn<int>("kbps"); // x264's bitrate setting
        QTest::newRow("portrait") << int(Aspect::portrait) << 1080 << 1920 << 228;
        QTest::newRow("square") << int(Aspect::square) << 1080 << 1080 << 128;
        QTest::newRow("landscape") << int(Aspect::landscape) << 1920 << 1080 << 228;
    }

    // Renders the 2 s noise fixture once per shape and checks container, codec, colour tags, size
    // and frame count. It also checks that the 48 kHz mono input comes out as 44.1 kHz stereo AAC.
    void streamsPerShape()
    {
        QFETCH(int, aspect);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, kbps);
        Look look;
        // The data table carries the aspect as an int. This rebuilds the enum value from it.
        look.aspect = Aspect(Aspect::Value(aspect));
        const QString out = path(QString("shape%1.mp4").arg(aspect));
        VideoEngine engine;
        engine.render(path("noise.wav"), {}, "Title", "Artist", look, out, StopToken());

        const QJsonObject info = probe(out);
        // ffprobe names the mov-family demuxer with its whole list of formats, so an mp4 reports
        // this full string.
        QCOMPARE(info.value("format").toObject().value("format_name").toString(),
                 QStringLiteral("mov,mp4,m4a,3gp,3g2,mj2"));
        const QJsonObject v = stream(info, "video");
        QCOMPARE(v.value("codec_name").toString(), QStringLiteral("h264"));
        QCOMPARE(v.value("profile").toString(), QStringLiteral("High"));
        QCOMPARE(v.value("pix_fmt").toString(), QStringLiteral("yuv420p"));
        QCOMPARE(v.value("color_space").toString(), QStringLiteral("bt709"));
        QCOMPARE(v.value("color_primaries").toString(), QStringLiteral("bt709"));
        QCOMPARE(v.value("color_transfer").toString(), QStringLiteral("bt709"));
        QCOMPARE(v.value("width").toInt(), width);
        QCOMPARE(v.value("height").toInt(), height);
        QCOMPARE(v.value("r_frame_rate").toString(), QStringLiteral("30/1"));
        // 2 s at 30 fps gives 60 packets, one per frame.
        QCOMPARE(v.value("nb_read_packets").toString(), QStringLiteral("60"));

        const QJsonObject a = stream(info, "audio");
        QCOMPARE(a.value("codec_name").toString(), QStringLiteral("aac"));
        QCOMPARE(a.value("sample_rate").toString(), QStringLiteral("44100"));
        QCOMPARE(a.value("channels").toInt(), 2);
        const double bitRate = a.value("bit_rate").toString().toDouble();
        // The AAC bit rate must lie within −15 % / +10 % of 192 kb/s, that is between 163,200 and
        // 211,200 b/s.
        QVERIFY2(bitRate > 192000 * 0.85 && bitRate < 192000 * 1.1, qPrintable(QString::number(bitRate)));

        // x264 records its settings in the stream.
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // x264 stores its options as readable text in the stream. The first 2000 bytes from the
        // marker take in the option list.
        const qsizetype at = bytes.indexOf("x264 - core");
        QVERIFY(at >= 0);
        const QByteArray settings = bytes.mid(at, 2000);
        // The surrounding spaces make each match a whole option, so values such as keyint=600 or
        // bitrate=2280 would not pass. keyint=60 means at most 2 s between keyframes at 30 fps.
        QVERIFY2(settings.contains(" keyint=60 "), settings.constData());
        QVERIFY2(settings.contains(" rc=abr "), settings.constData());
        QVERIFY2(settings.contains(QString(" bitrate=%1 ").arg(kbps).toLatin1()), settings.constData());
        // Every render must clean up its hidden temporary in the shared folder.
        QVERIFY(hiddenLeft(m_dir.path()).isEmpty());
    }

    void frameCounts_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<int>("frames");
        // The expected counts are floor(seconds × 30) with at least one frame. 0.02 s gives 0.6
        // and still one frame, 10 s gives 300, and 1.99 s gives 59.7, which becomes 59 and not 60.
        QTest::newRow("0.02 s") << "anullsrc=r=44100:cl=mono" << QStringList{"-t", "0.02"} << 1;
        QTest::newRow("10 s mono 48k") << "anullsrc=r=48000:cl=mono" << QStringList{"-t", "10"} << 300;
        QTest::newRow("1.99 s") << "anullsrc=r=44100:cl=stereo" << QStringList{"-t", "1.99"} << 59;
    }

    void frameCounts()
    {
        QFETCH(QString, source);
        QFETCH(QStringList, extra);
        QFETCH(int, frames);
        const QString in = path("count.wav");
        // count.wav and count.mp4 are overwritten by each row. makeAudio passes -y.
        QVERIFY(makeAudio(in, source, extra));
        Look look;
        look.aspect = Aspect::square;
        const QString out = path("count.mp4");
        VideoEngine engine;
        engine.render(in, {}, {}, {}, look, out, StopToken());
        const QJsonObject v = stream(probe(out), "video");
        QCOMPARE(v.value("nb_read_packets").toString().toInt(), frames);
        // Mono and stereo inputs alike come out with two channels.
        QCOMPARE(stream(probe(out), "audio").value("channels").toInt(), 2);
    }

    // The sound reaches the muxer a little ahead of the pictures; the file
    // alternates: no run of sound packets longer than about a second.
    void packetsInterleaved()
    {
        const QString in = path("ten.wav");
        // 10 s of stereo pink noise. With no seed, the samples differ from run to run, but the
        // checks depend only on counts.
        QVERIFY(makeAudio(in, "anoisesrc=c=pink:r=44100:a=0.2:d=10", {"-ac", "2"}));
        Look look;
        look.aspect = Aspect::square;
        const QString out = path("ten.mp4");
        VideoEngine engine;
        engine.render(in, {}, {}, {}, look, out, StopToken());
        bool ok = false;
        const QByteArray csv = runTool("ffprobe", {"-v", "error", "-show_entries", "packet=codec_type,pos", "-of",
                                                   "csv=p=0", out},
                                       &ok);
        QVERIFY(ok);
        // ffprobe lists packets in stream order. Sorting the pairs by file position gives the
        // order the packets actually lie in the file.
        std::vector<std::pair<qint64, bool>> packets; // file position, is sound
        for (const QByteArray& line : csv.split('\n')) {
            const QList<QByteArray> fields = line.trimmed().split(',');
            // A line that does not split into exactly two fields (such as the empty one after the
            // last newline) is skipped.
            if (fields.size() == 2)
                packets.emplace_back(fields[1].toLongLong(), fields[0] == "audio");
        }
        std::sort(packets.begin(), packets.end());
        int sound = 0, pictures = 0, run = 0, longest = 0;
        for (const auto& [pos, isSound] : packets) {
            // run counts consecutive sound packets and is reset by any picture packet, so longest
            // is the longest stretch of sound with no picture between.
            run = isSound ? run + 1 : 0;
            longest = std::max(longest, run);
            (isSound ? sound : pictures) += 1;
        }
        // 10 s × 30 fps.
        QCOMPARE(pictures, 300);
        QVERIFY2(sound > 420, qPrintable(QString::number(sound))); // 10 s of 1024-sample AAC frames
        // 50 AAC frames of 1024 samples at 44.1 kHz are about 1.16 s of sound.
        QVERIFY2(longest <= 50, qPrintable(QString::number(longest)));
    }

    // The decoder hands on, run by run, exactly what it decodes whole; a
    // taker that answers false stops it.
    void decodedInRuns_data()
    {
        // The three files differ in rate, channel count and content, so the comparison covers
        // mono, stereo, silence and a tone.
        QTest::addColumn<QString>("file");
        QTest::newRow("mono 48k") << "noise.wav";
        QTest::newRow("sine") << "bin20.wav";
        QTest::newRow("silence, stereo") << "silence.wav";
    }

    void decodedInRuns()
    {
        QFETCH(QString, file);
        Media::DecodedAudio whole;
        // The whole decode is the reference that the block-by-block decode must reproduce sample
        // for sample.
        QCOMPARE(int(Media::decodeAudio(path(file), whole, 1ull << 30).status), int(Media::DecodeStatus::ok));
        std::vector<std::vector<double>> joined(whole.channels.size());
        int runs = 0, rate = 0;
        std::uint64_t declared = 0;
        const Media::DecodeOutcome outcome = Media::decodeAudioBlocks(
            path(file), [&](int r, int channels, std::uint64_t d, const double* const* planes, std::size_t n) {
                ++runs;
                rate = r;
                declared = d;
                // A channel count that differs from the whole decode makes the taker return false.
                // The outcome is then not ok, and the QCOMPARE below fails.
                if (std::size_t(channels) != joined.size())
                    return false;
                for (int c = 0; c < channels; ++c)
                    joined[std::size_t(c)].insert(joined[std::size_t(c)].end(), planes[c], planes[c] + n);
                return true;
            });
        QCOMPARE(int(outcome.status), int(Media::DecodeStatus::ok));
        QCOMPARE(double(rate), whole.rate);
        // Even these one- and two-second files must arrive in more than one block, or the joining
        // would prove nothing.
        QVERIFY(runs > 1);
        QVERIFY(declared > 0);
        // The joined blocks must equal the whole decode in every channel, with the same lengths
        // and the same values.
        QVERIFY(joined == whole.channels);

        int calls = 0;
        const Media::DecodeOutcome stopped = Media::decodeAudioBlocks(
            path(file), [&](int, int, std::uint64_t, const double* const*, std::size_t) { return ++calls < 2; });
        QCOMPARE(int(stopped.status), int(Media::DecodeStatus::tooLarge));
        QCOMPARE(calls, 2);
    }

    // 100 s at 44.1 kHz: 3000 frames; progress 15/3000, 30/3000 … 1.0, then 1.0
    // once more, never on the main thread.
    void progressOfALongTrack()
    {
        const QString in = path("long.wav");
        // 100 s × 30 fps gives 3000 frames. The pcm_s16le option overrides makeAudio's float
        // default.
        QVERIFY(makeAudio(in, "anullsrc=r=44100:cl=mono", {"-t", "100", "-c:a", "pcm_s16le"}));
        Look look;
        look.aspect = Aspect::square;
        const QString out = path("long.mp4");
        VideoEngine engine;
        std::vector<double> values;
        // Written by the render's threads and read after join, so it is an atomic. values is only
        // read after join, which orders those writes before the reads.
        std::atomic<int> onMain = 0;
        QThread* main = QThread::currentThread();
        engine.onProgress = [&](double v) {
            values.push_back(v);
            if (QThread::currentThread() == main)
                ++onMain;
        };
        QString error;
        // The render runs on a thread of its own, so the main thread can be recognised and counted
        // in onMain.
        std::thread worker([&] {
            try {
                engine.render(in, {}, "Long", {}, look, out, StopToken());
            } catch (const Failure& f) {
                error = f.description();
            }
        });
        worker.join();
        QCOMPARE(error, QString());
        QCOMPARE(onMain.load(), 0);
        // One report every 15 frames gives 3000 / 15 = 200 reports, ending at exactly 1.0, and a
        // final 1.0 makes 201.
        QCOMPARE(int(values.size()), 201);
        for (int i = 0; i < 200; ++i)
            QCOMPARE(values[std::size_t(i)], double((i + 1) * 15) / 3000.0);
        QCOMPARE(values[200], 1.0);
        QCOMPARE(stream(probe(out), "video").value("nb_read_packets").toString(), QStringLiteral("3000"));
    }

    // A 20-minute track of which only the first tenth is on the disk yet (a
    // download still under way): progress comes while the rest is still to
    // be written, as the share of the frames the file declares (the sound is
    // decoded no more than a few seconds ahead of the pictures, so the end
    // of what is there is far off). Stopped there, the render leaves nothing.
    void progressBeforeTheTrackIsRead()
    {
        const QString source = path("twenty.flac");
        // 1200 s at 30 fps declares 36,000 frames, so the first report is expected at 15/36000.
        QVERIFY(makeAudio(source, "anullsrc=r=44100:cl=mono", {"-t", "1200", "-c:a", "flac"}));
        QFile sourceFile(source);
        QVERIFY(sourceFile.open(QIODevice::ReadOnly));
        const QByteArray bytes = sourceFile.readAll();
        const QString in = path("begun.flac");
        // Only the first tenth of the bytes is written, cutting the FLAC stream in the middle of
        // its data while its header still gives the full length.
        QVERIFY(SafeWrite::write(in, bytes.left(bytes.size() / 10)).ok());

        VideoEngine engine;
        StopToken stop;
        // Reports arrive on the render's threads while the main thread polls the count, so both
        // sides take this lock.
        std::mutex lock;
        std::vector<double> values;
        engine.onProgress = [&](double v) {
            const std::lock_guard locker(lock);
            values.push_back(v);
        };
        auto reports = [&] {
            const std::lock_guard locker(lock);
            return values.size();
        };
        Look look;
        look.aspect = Aspect::square;
        std::atomic<bool> ended = false;
        QString error;
        std::thread worker([&] {
            error = failureOf(engine, in, path("begun.mp4"), look, {}, nullptr, stop);
            ended = true;
        });
        // Runs on every way out, including a failed QVERIFY that returns early. It stops the
        // render and joins the worker. A std::thread destroyed while still joinable calls
        // std::terminate, and the lambda's references to locals would otherwise dangle.
        const auto joined = qScopeGuard([&] {
            stop.stop();
            worker.join();
        });
        // Waits for the first report or for the render to end. If it ended first, the next line
        // fails and shows its error text.
        QTRY_VERIFY_WITH_TIMEOUT(reports() > 0 || ended, 90000);
        QVERIFY2(reports() > 0, qPrintable(error));
        {
            const std::lock_guard locker(lock);
            // The first report is based on the 36,000 frames the header declares, not on the
            // roughly 3,600 frames actually present.
            QCOMPARE(values.front(), 15.0 / 36000);
        }
        stop.stop();
        QTRY_VERIFY_WITH_TIMEOUT(ended.load(), 90000);
        QCOMPARE(error, stoppedText);
        // A stopped render leaves no output file and no hidden temporary.
        QVERIFY(!QFile::exists(path("begun.mp4")));
        QVERIFY(hiddenLeft(m_dir.path()).isEmpty());
    }

    // An MP3 cut in half (its header still says 20 s, 10 s are there):
    // progress counts from the declared length until the end shows the true
    // one, never goes back, and ends at 1.0 with the frames there are.
    void progressOfATrackCutShort()
    {
        const QString whole = path("whole20.mp3");
        // 20 s of a 440 Hz tone, mono MP3 at 128 kb/s. Half of its bytes is about 10 s of sound
        // with the original header still in front.
        QVERIFY(makeAudio(whole, sine(440, 20), {"-ac", "1", "-c:a", "libmp3lame", "-b:a", "128k"}));
        QFile file(whole);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const QString in = path("cut10.mp3");
        QVERIFY(SafeWrite::write(in, bytes.left(bytes.size() / 2)).ok());
        // ffprobe reads the length from what the file declares, so it still reports about 20 s for
        // the cut file.
        const double declared = probe(in).value("format").toObject().value("duration").toString().toDouble();
        QVERIFY2(declared > 19.9, qPrintable(QString::number(declared)));
        Look look;
        look.aspect = Aspect::square;
        VideoEngine engine;
        std::vector<double> values;
        engine.onProgress = [&](double v) { values.push_back(v); };
        QCOMPARE(failureOf(engine, in, path("cut10.mp4"), look), QString());
        const int frames = stream(probe(path("cut10.mp4")), "video").value("nb_read_packets").toString().toInt();
        // About 10 s at 30 fps is 300 frames. The ±5 margin allows for where the cut falls inside
        // an MP3 frame.
        QVERIFY2(frames >= 295 && frames <= 305, qPrintable(QString::number(frames)));
        QVERIFY(values.size() >= 2);
        // The first report uses the declared length. For example, a declared 20.0 s gives
        // floor(600) = 600 frames and 15/600 = 0.025.
        QCOMPARE(values.front(), 15.0 / std::floor(declared * 30));
        QVERIFY(std::is_sorted(values.begin(), values.end()));
        // Sorted order means progress never goes back. The last report but one must be below 1.0,
        // so 1.0 appears only at the end.
        QVERIFY2(values[values.size() - 2] < 1.0, qPrintable(QString::number(values[values.size() - 2])));
        QCOMPARE(values.back(), 1.0);
    }

    void soundKeepsItsLoudness_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("extra");
        // Pink noise in the band music lives in: what lies above 18 kHz is not
        // kept by a 44.1 kHz AAC stream.
        QTest::newRow("mono 48k") << "anoisesrc=c=pink:r=48000:a=0.2:d=4:seed=3,lowpass=f=18000"
                                  << QStringList{"-ac", "1"};
        QTest::newRow("stereo 44.1k") << "anoisesrc=c=pink:r=44100:a=0.1:d=4:seed=5,lowpass=f=18000"
                                      << QStringList{"-ac", "2"};
        // At 32 kHz the noise cannot hold anything above 16 kHz, so this row needs no low-pass
        // filter. Its six channels also check that folding down to stereo keeps the loudness.
        QTest::newRow("5.1 32k") << "anoisesrc=c=pink:r=32000:a=0.2:d=4:seed=9" << QStringList{"-ac", "6"};
    }

    void soundKeepsItsLoudness()
    {
        QFETCH(QString, source);
        QFETCH(QStringList, extra);
        const QString in = path("loud.wav");
        QVERIFY(makeAudio(in, source, extra));
        Look look;
        look.aspect = Aspect::square;
        const QString out = path("loud.mp4");
        VideoEngine engine;
        engine.render(in, {}, {}, {}, look, out, StopToken());
        const double before = loudnessOf(in);
        const double after = loudnessOf(out);
        // Integrated loudness must stay within 0.2 LU between the input and the encoded output.
        QVERIFY2(std::abs(before - after) <= 0.2, qPrintable(QString("%1 LUFS in, %2 out").arg(before).arg(after)));
    }

    // ---- Pictures decoded back --------------------------------------------

    void silenceIsTheFaintestBackdropAndLeastBars()
    {
        // Default Look, which the frameOf size shows to be 1080×1920. Frame 29 is the last of the
        // 1 s silence at 30 fps.
        const QString out = path("quiet.mp4");
        VideoEngine engine;
        engine.render(path("silence.wav"), {}, {}, {}, Look(), out, StopToken());
        const QImage frame = frameOf(out, 29, {1080, 1920});
        QVERIFY(!frame.isNull());
        // The glow's centre: 0.1 of 242, 102, 34 over 8, 9, 14, which is 31, 18,
        // 16 (the next backdrop gives 41, 22, 17). Dark flat areas lose a few
        // levels at this bit rate.
        const QColor centre = pixelUp(frame, 540, 576);
        // Besides matching within 7 levels, red must stay below 36 so the centre cannot pass for
        // the next, brighter backdrop.
        QVERIFY2(near(centre, 31, 18, 16, 7) && centre.red() < 36, qPrintable(describe(centre)));
        // Every bar 0.035 of the area high (10.75 pixels from y 230.4).
        const double gap = 0.32 * (907.2 / 48), bar = (907.2 - gap * 47) / 48;
        for (int i : {0, 24, 47}) {
            const double x = 86.4 + i * (bar + gap) + bar / 2;
            // 5 px above the base lies inside even the lowest bar, and 20 px above lies beyond it.
            const QColor low = pixelUp(frame, x, 230.4 + 5);
            const QColor above = pixelUp(frame, x, 230.4 + 20);
            QVERIFY2(low.red() > 120 && low.green() < 60, qPrintable(describe(low)));
            QVERIFY2(above.red() < 60, qPrintable(describe(above)));
        }
    }

    void fullScaleSineFillsItsBar()
    {
        const QString out = path("sine.mp4");
        VideoEngine engine;
        engine.render(path("bin20.wav"), {}, {}, {}, Look(), out, StopToken());
        // Frame 0 of the 1 s tone at 20 cycles per 1024 samples.
        const QImage frame = frameOf(out, 0, {1080, 1920});
        QVERIFY(!frame.isNull());
        const double gap = 0.32 * (907.2 / 48), bar = (907.2 - gap * 47) / 48;
        // Samples each bar's centre at y-up 0.27 × 1920 = 518.4, high in the bar area, where only
        // a bar close to full height is still coloured.
        auto top = [&](int i) { return pixelUp(frame, 86.4 + i * (bar + gap) + bar / 2, 0.27 * 1920); };
        // The tone must raise bar 24 to that height while bars 5, 10, 17, 40 and 47 stay dark
        // there.
        QVERIFY2(isOrange(top(24)), qPrintable(describe(top(24))));
        for (int i : {5, 10, 17, 40, 47})
            QVERIFY2(top(i).red() < 100, qPrintable(QString::number(i) + describe(top(i))));
    }

    // The two shapes that are not square. A square frame is not tested here.
    void artworkStaysInItsSquare_data()
    {
        QTest::addColumn<int>("aspect");
        QTest::newRow("portrait") << int(Aspect::portrait);
        QTest::newRow("landscape") << int(Aspect::landscape);
    }

    void artworkStaysInItsSquare()
    {
        QFETCH(int, aspect);
        Look look;
        look.aspect = Aspect(Aspect::Value(aspect));
        // Nothing else of the accent's colours: squeezed at this bit rate, the
        // bars' dark end and the pill's dot can pass for the artwork's red.
        look.bars = 0;
        look.showWatermark = false;
        // The frame size comes from the aspect, so frameOf and the layout below use the same
        // dimensions.
        const QSize size = look.aspect.size().toSize();
        const QString out = path("art.mp4");
        VideoEngine engine;
        // red.png is 200×100. The layout still has to show it inside its square.
        engine.render(path("silence.wav"), path("red.png"), "Title", "Artist", look, out, StopToken());
        const QImage frame = frameOf(out, 10, size);
        QVERIFY(!frame.isNull());
        const double w = size.width(), h = size.height();
        // The square as laid out; whole inside the frame in every shape.
        const QImage probe(1, 1, QImage::Format_RGB32);
        const QRectF square = VideoEngine::frameLayout(look.aspect.size(), "Title", "Artist", look, &probe).artwork;
        QVERIFY(QRectF(0, 0, w, h).contains(square));
        QVERIFY(std::abs(square.center().x() - w / 2) < 0.5);
        const double side = square.width();
        // left, bottom and top are y-up distances. bottom is the height of the square's lower edge
        // above the frame's bottom, and top is the height of its upper edge.
        const double left = square.left(), bottom = h - square.bottom();
        const double top = h - square.top();
        // Inside, a margin away from the rounded edge: red.
        const QRect inside(int(left + 0.08 * side), int(h - top + 0.08 * side), int(0.84 * side),
                           int(top - bottom - 0.16 * side));
        const int red = countIn(frame, inside, isRed);
        QVERIFY2(red > inside.width() * inside.height() * 0.98, qPrintable(QString::number(red)));
        // Outside, three pixels beyond every edge: nothing red.
        QCOMPARE(countIn(frame, QRect(0, 0, int(left) - 3, size.height()), isRed), 0);
        QCOMPARE(countIn(frame, QRect(int(left + side) + 4, 0, size.width() - int(left + side) - 4, size.height()), isRed),
                 0);
        QCOMPARE(countIn(frame, QRect(0, int(h - bottom) + 4, size.width(), int(bottom) - 4), isRed), 0);
    }

    void artworkAndPillCanBeLeftOut_data()
    {
        QTest::addColumn<bool>("showArtwork");
        QTest::addColumn<bool>("showWatermark");
        // All four combinations of the two switches.
        QTest::newRow("both") << true << true;
        QTest::newRow("no artwork") << false << true;
        QTest::newRow("no pill") << true << false;
        QTest::newRow("neither") << false << false;
    }

    void artworkAndPillCanBeLeftOut()
    {
        QFETCH(bool, showArtwork);
        QFETCH(bool, showWatermark);
        Look look;
        look.showArtwork = showArtwork;
        look.showWatermark = showWatermark;
        const QString out = path("parts.mp4");
        VideoEngine engine;
        // Empty title and artist, so neither text adds colour to the areas counted.
        engine.render(path("silence.wav"), path("red.png"), {}, {}, look, out, StopToken());
        const QImage frame = frameOf(out, 10, {1080, 1920});
        QVERIFY(!frame.isNull());
        // The 480×480 area holds 230,400 pixels. With artwork shown, more than 200,000 of them
        // (about 87 %) must be red, and without it none may be.
        const int red = countIn(frame, QRect(300, 400, 480, 480), isRed);
        QCOMPARE(red > 200000, showArtwork);
        if (!showArtwork)
            QCOMPARE(red, 0);
        // The pill's band, 0.045 h to 0.075 h: its ring and web-address suffix are orange.
        const int orange = countIn(frame, QRect(0, 1920 - 144, 1080, 144 - 86), isOrange);
        // More than 40 orange pixels mean the pill is there. Without the pill the band must hold
        // no orange at all.
        QVERIFY2((orange > 40) == showWatermark, qPrintable(QString::number(orange)));
        if (!showWatermark)
            QCOMPARE(orange, 0);
    }

    // A single full bar shows the gradient: its colours come back within a few
    // levels (a BT.601 / BT.709 mix-up is off by ten and more).
    void accentKeepsItsColour_data()
    {
        // Heights as fractions of 1920. All three lie between 0.12 and 0.28, where the expected
        // colour is interpolated below.
        QTest::addColumn<double>("yUp"); // fraction of the height
        QTest::newRow("near the top") << 0.27;
        QTest::newRow("middle") << 0.20;
        QTest::newRow("near the bottom") << 0.14;
    }

    void accentKeepsItsColour()
    {
        QFETCH(double, yUp);
        Look look;
        // A single bar is centred at x 540, where the colour is sampled.
        look.bars = 1;
        const QString out = path("accent.mp4");
        VideoEngine engine;
        engine.render(path("bin1.wav"), {}, {}, {}, look, out, StopToken());
        // Frame 45 is 1.5 s into the 2 s tone.
        const QImage frame = frameOf(out, 45, {1080, 1920});
        QVERIFY(!frame.isNull());
        // The gradient is linear from (255, 122, 24) at y-up 0.28 h to (175, 0, 45) at 0.12 h. For
        // 0.20, t is about 0.5, which gives (215, 61, 35). For 0.27, t = 0.0625, which gives (250,
        // 114, 25).
        const double t = (0.28 - yUp) / 0.16;
        const int r = int(std::lround(255 + (175 - 255) * t));
        const int g = int(std::lround(122 + (0 - 122) * t));
        const int b = int(std::lround(24 + (45 - 24) * t));
        const QColor got = pixelUp(frame, 540, yUp * 1920);
        QVERIFY2(near(got, r, g, b, 4), qPrintable(describe(got) + " for " + describe(QColor(r, g, b))));
    }

    void missingArtworkIsNoArtwork()
    {
        const QString out = path("noart.mp4");
        VideoEngine engine;
        // A missing artwork file still renders instead of failing.
        engine.render(path("silence.wav"), path("nothere.png"), {}, {}, Look(), out, StopToken());
        const QImage frame = frameOf(out, 5, {1080, 1920});
        QVERIFY(!frame.isNull());
        // The placeholder 17, 20, 30 fills the square.
        const QColor c = pixelUp(frame, 540, 998.4 + 280);
        QVERIFY2(near(c, 17, 20, 30, 4), qPrintable(describe(c)));
    }

    // ---- Stopping and failing --------------------------------------------

    void stopBeforeRender()
    {
        const QString out = path("stopped.mp4");
        VideoEngine engine;
        StopToken stop;
        // The token is stopped before the render starts, so the render must end with Stopped
        // before making the file.
        stop.stop();
        QCOMPARE(failureOf(engine, path("silence.wav"), out, Look(), {}, nullptr, stop), stoppedText);
        QVERIFY(!QFile::exists(out));
        QVERIFY(hiddenLeft(m_dir.path()).isEmpty());
        // Still stopped until reset.
        QCOMPARE(failureOf(engine, path("silence.wav"), out, Look(), {}, nullptr, stop), stoppedText);
        stop.reset();
        // After reset, the same engine and token render normally.
        QCOMPARE(failureOf(engine, path("silence.wav"), out, Look(), {}, nullptr, stop), QString());
        QVERIFY(QFileInfo(out).size() > 0);
    }

    // A stop asked for while frame 15 is reported: the render ends before the
    // next frame, the old video stays as it was, nothing is left behind.
    void stopMidRender()
    {
        const QString in = path("mid.wav");
        // 20 s gives 600 frames. The first report comes at frame 15, so it is 15/600 = 0.025.
        QVERIFY(makeAudio(in, "anullsrc=r=44100:cl=mono", {"-t", "20"}));
        const QString out = path("mid.mp4");
        // An existing output that a stopped render must leave untouched.
        QVERIFY(SafeWrite::write(out, "the old video").ok());
        VideoEngine engine;
        StopToken stop;
        std::vector<double> values;
        engine.onProgress = [&](double v) {
            values.push_back(v);
            stop.stop();
        };
        QCOMPARE(failureOf(engine, in, out, Look(), {}, nullptr, stop), stoppedText);
        // Exactly one report. The stop raised inside it ends the render before the next one would
        // come at frame 30.
        QCOMPARE(int(values.size()), 1);
        QCOMPARE(values[0], 15.0 / 600);
        QFile old(out);
        QVERIFY(old.open(QIODevice::ReadOnly));
        // The old contents survive, so the render must write elsewhere and put its result in place
        // only on success.
        QCOMPARE(old.readAll(), QByteArray("the old video"));
        QVERIFY(hiddenLeft(m_dir.path()).isEmpty());

        stop.reset();
        engine.onProgress = nullptr;
        QCOMPARE(failureOf(engine, path("silence.wav"), out, Look(), {}, nullptr, stop), QString());
        // The same output path then takes a real render: 1 s of silence is 30 frames, replacing
        // the old text.
        QCOMPARE(stream(probe(out), "video").value("nb_read_packets").toString(), QStringLiteral("30"));
    }

    // A stop while the render's own threads wait on each other: the encoder
    // is held at its first progress report, so the sound and the drawing fill
    // the queue and wait for room. The stop, raised from here while they
    // wait, reaches them through the render's token; the render ends with
    // Stopped, the old video stays and nothing is left behind. The same
    // engine and token (reset) then render a track whole.
    void stopWhileTheQueueWaits_data()
    {
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("bars");
        QTest::addColumn<int>("aspect");
        // Each row must end with fps packets from the 1 s silence afterwards: 30, 1 and 60.
        QTest::newRow("30 fps, 48 bars") << 30 << 48 << int(Aspect::portrait);
        QTest::newRow("1 fps, no bars") << 1 << 0 << int(Aspect::square);
        QTest::newRow("60 fps, 120 bars") << 60 << 120 << int(Aspect::landscape);
    }
    void stopWhileTheQueueWaits()
    {
        QFETCH(int, fps);
        QFETCH(int, bars);
        QFETCH(int, aspect);
        const QString in = path("held.wav");
        // held.wav is made once and reused by the later rows.
        if (!QFile::exists(in))
            QVERIFY(makeAudio(in, sine(440, 40), {"-ac", "2"}));
        const QString out = path("held.mp4");
        QVERIFY(SafeWrite::write(out, "the old video").ok());
        Look look;
        look.fps = fps;
        look.bars = bars;
        look.aspect = Aspect(Aspect::Value(aspect));

        VideoEngine engine;
        StopToken stop;
        std::atomic<bool> held = false, release = false, ended = false;
        engine.onProgress = [&](double) {
            // exchange returns the value before the call, so only the very first report blocks.
            // Later reports, if any, return at once.
            if (held.exchange(true))
                return;
            // std::atomic::wait returns only once the value is no longer false after a notify, so
            // the encoder sits here until the main thread sets release.
            release.wait(false); // the encoder takes nothing more until released
        };
        QString error;
        std::thread worker([&] {
            error = failureOf(engine, in, out, look, {}, nullptr, stop);
            ended = true;
        });
        // Both the stop and the release are needed before join. A stop alone would leave the
        // worker blocked in wait, and join would never return.
        const auto joined = qScopeGuard([&] { // whatever the checks find
            stop.stop();
            release = true;
            release.notify_all();
            worker.join();
        });
        // Waits until the encoder is held or the render has ended. Ending without being held fails
        // the next check and shows the error.
        QTRY_VERIFY_WITH_TIMEOUT(held.load() || ended.load(), 90000);
        QVERIFY2(held.load(), qPrintable(error));
        QElapsedTimer sinceStop;
        sinceStop.start();
        // The stop is set before the release, so when the encoder resumes it already sees the
        // stop.
        stop.stop();
        release = true;
        release.notify_all();
        QTRY_VERIFY_WITH_TIMEOUT(ended.load(), 90000);
        qInfo("stop latency while the queue waits (%s): %lld ms", QTest::currentDataTag(), sinceStop.elapsed());
        QCOMPARE(error, stoppedText);
        QFile old(out);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("the old video"));
        QVERIFY(hiddenLeft(m_dir.path()).isEmpty());

        stop.reset();
        engine.onProgress = nullptr;
        QCOMPARE(failureOf(engine, path("silence.wav"), out, look, {}, nullptr, stop), QString());
        // 1 s of silence gives exactly fps frames for each row's frame rate.
        QCOMPARE(stream(probe(out), "video").value("nb_read_packets").toString(), QString::number(fps));
        // Removed so the next row starts from its own old-video text.
        QFile::remove(out);
    }

    // A stop from another thread while the render runs on its own.
    void stopFromAnotherThread()
    {
        const QString in = path("mid.wav");
        // Overwrites the 20 s mid.wav from stopMidRender with 60 s of silence, so the render is
        // still running when it is stopped.
        QVERIFY(makeAudio(in, "anullsrc=r=44100:cl=mono", {"-t", "60"}));
        const QString out = path("other.mp4");
        VideoEngine engine;
        StopToken stop;
        std::atomic<bool> started = false, ended = false;
        // Set at the first report, which proves that frames are being written before the stop is
        // raised.
        engine.onProgress = [&](double) { started = true; };
        QString error;
        std::thread worker([&] {
            error = failureOf(engine, in, out, Look(), {}, nullptr, stop);
            ended = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(started.load(), 90000);
        stop.stop();
        QTRY_VERIFY_WITH_TIMEOUT(ended.load(), 90000);
        worker.join();
        QCOMPARE(error, stoppedText);
        // No output existed before, and a stopped render must not create one.
        QVERIFY(!QFile::exists(out));
        QVERIFY(hiddenLeft(m_dir.path()).isEmpty());
    }

    // An hour-long track (a drum pattern): a stop set through the caller's
    // token, once the video is being written or at once, ends the render;
    // the old video stays, nothing is left behind.
    void stopOfAnHourLongTrack_data()
    {
        // In the "at once" row the stop is raised right after the worker starts, so it may land
        // before the render begins or just after.
        QTest::addColumn<bool>("whileWriting"); // else at once, as the render starts
        QTest::newRow("while writing") << true;
        QTest::newRow("at once") << false;
    }
    void stopOfAnHourLongTrack()
    {
        QFETCH(bool, whileWriting);
        const QString in = path("hour.wav");
        // hour.wav is made once and reused by the second row.
        if (!QFile::exists(in))
            QVERIFY(LongWav::write(in, 60.0));
        const QString out = path("hour.mp4");
        QVERIFY(SafeWrite::write(out, "the old video").ok());
        VideoEngine engine;
        StopToken stop;
        std::atomic<bool> ended = false;
        QString error;
        std::thread worker([&] {
            error = failureOf(engine, in, out, Look(), {}, nullptr, stop);
            ended = true;
        });
        const auto joined = qScopeGuard([&] { // whatever the checks find
            stop.stop();
            worker.join();
        });
        if (whileWriting) // the hidden file beside the old video is there once frames go out
            QTRY_VERIFY_WITH_TIMEOUT(ended.load() || !hiddenLeft(m_dir.path()).isEmpty(), 90000);
        QElapsedTimer sinceStop;
        sinceStop.start();
        stop.stop();
        QTRY_VERIFY_WITH_TIMEOUT(ended.load(), 90000);
        // Logs how long the stop took to end the render. The check itself is only that it ends
        // within the timeout.
        qInfo("video stop latency (%s): %lld ms", QTest::currentDataTag(), sinceStop.elapsed());
        QCOMPARE(error, stoppedText);
        QFile old(out);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("the old video"));
        QVERIFY(hiddenLeft(m_dir.path()).isEmpty());
        QFile::remove(out);
    }

    // ---- Pictures as the encoder takes them --------------------------------

    // The bars a render blends from their edges drawn once look as QPainter
    // draws them, over any picture, at every height.
    void barsAsPainterDrawsThem_data()
    {
        // Every aspect is paired with five level patterns at 48 bars, and two rows try 7 and 120
        // bars.
        QTest::addColumn<int>("aspect");
        QTest::addColumn<int>("bars");
        QTest::addColumn<QString>("pattern");
        for (const auto& aspect : VideoEngine::Look::Aspect::allCases())
            for (const char* pattern : {"silence", "kick", "sweep", "random", "full"})
                QTest::newRow(qPrintable(aspect.rawValue() + " " + pattern)) << int(aspect) << 48 << QString(pattern);
        QTest::newRow("9:16 7 bars") << int(VideoEngine::Look::Aspect::portrait) << 7 << QString("random");
        QTest::newRow("16:9 120 bars") << int(VideoEngine::Look::Aspect::landscape) << 120 << QString("sweep");
    }

    void barsAsPainterDrawsThem()
    {
        QFETCH(int, aspect);
        QFETCH(int, bars);
        QFETCH(QString, pattern);
        const QSizeF size = VideoEngine::Look::Aspect(VideoEngine::Look::Aspect::Value(aspect)).size();
        const double h = size.height();
        // The band starts 3 rows above 0.70 h and spans 0.20 h. For portrait (h = 1920) that is
        // from = 1341 and 384 rows.
        const int from = int(0.70 * h) - 3, rows = int(0.20 * h);
        QImage picture(int(size.width()), rows, QImage::Format_RGB32);
        // Seed 7 makes both the noise backdrop and the "random" levels the same on every run.
        QRandomGenerator random(7);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixel(x, y, random.generate() | 0xff000000u);
        // Draws into a band-sized image whose row 0 is frame row from, built once and reused for
        // all 40 frames.
        const VideoEngine::BarPainter painter(size, bars, from, rows);
        for (int frame = 0; frame < 40; ++frame) {
            std::vector<float> levels(static_cast<std::size_t>(bars));
            for (int i = 0; i < bars; ++i) {
                float& l = levels[std::size_t(i)];
                if (pattern == "silence")
                    l = 0;
                else if (pattern == "full")
                    l = 1;
                else if (pattern == "kick") // a decaying low thump, the highs quiet
                    l = std::max(0.0f, 1.0f - 0.03f * float(frame % 12) * 3 - 0.05f * float(i));
                else if (pattern == "sweep")
                    l = float(i + frame * 0.37) / float(bars) - std::floor(float(i + frame * 0.37) / float(bars));
                else
                    l = float(random.generateDouble());
            }
            QImage ours = picture.copy(), theirs = picture.copy();
            painter.paint(ours, levels);
            {
                QPainter p(&theirs);
                // Shifting by −from lets drawBars draw in whole-frame coordinates while landing in
                // the band image.
                p.translate(0, -from);
                VideoEngine::drawBars(p, size, levels);
            }
            int worst = 0, far = 0;
            for (int y = 0; y < rows; ++y) {
                const auto* a = reinterpret_cast<const QRgb*>(ours.constScanLine(y));
                const auto* b = reinterpret_cast<const QRgb*>(theirs.constScanLine(y));
                for (int x = 0; x < picture.width(); ++x) {
                    // The largest difference of the three channels at each pixel.
                    const int d = std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                                            std::abs(qBlue(a[x]) - qBlue(b[x]))});
                    worst = std::max(worst, d);
                    far += d > 2;
                }
            }
            // Edge pixels may round a level apart from QPainter's blending;
            // only where a bar's top meets QPainter's 1/64 pixel grid can
            // one differ by more, by a few levels.
            QVERIFY2(worst <= 8, qPrintable(QString("frame %1: off by %2").arg(frame).arg(worst)));
            // The allowance for pixels off by more than 2 scales with the bar count. For portrait
            // at 48 bars it is 48 × max(2, 907.2 / 63.36 / 2) ≈ 48 × 7.16 ≈ 344 pixels per frame.
            QVERIFY2(far <= bars * std::max(2.0, 0.84 * size.width() / (1.32 * bars) / 2), qPrintable(QString("frame %1: %2 pixels off by more than 2").arg(frame).arg(far)));
        }
    }

    // Our RGB to BT.709 conversion beside FFmpeg's (the scale filter, video
    // range, as the renderer's colours were made before): within one level in
    // every plane, on noise and on flat colours with sharp edges.
    void conversionMatchesFfmpeg_data()
    {
        QTest::addColumn<bool>("noise");
        QTest::newRow("noise") << true;
        QTest::newRow("shapes") << false;
    }

    void conversionMatchesFfmpeg()
    {
        QFETCH(bool, noise);
        // Even width and height, so the 4:2:0 chroma planes are exactly 48×32.
        const int w = 96, h = 64;
        QImage image(w, h, QImage::Format_RGB32);
        if (noise) {
            QRandomGenerator random(21);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    image.setPixel(x, y, random.generate() | 0xff000000u);
        } else {
            image.fill(QColor(8, 9, 14));
            QPainter p(&image);
            // Several edges fall inside a 2×2 chroma block. For example, this rectangle starts at
            // row 7, splitting the block of rows 6 and 7, so the chroma averaging across colours
            // is tested.
            p.fillRect(QRect(10, 7, 41, 31), QColor(255, 0, 0));
            p.fillRect(QRect(50, 20, 30, 40), QColor(175, 0, 45));
            p.fillRect(QRect(3, 40, 20, 21), QColor(255, 122, 24));
        }
        Media::Picture ours(w, h);
        Media::convertToPicture(image.constBits(), image.bytesPerLine(), w, h, ours.planes());

        const QString png = path("convert.png");
        QVERIFY(image.save(png));
        bool ok = false;
        // bt709 matrix, video (tv) range and yuv420p raw output, which is the reference ours must
        // match.
        const QByteArray theirs = runTool("ffmpeg", {"-v", "error", "-i", png, "-vf",
                                                      "format=bgra,scale=flags=bilinear:out_color_matrix=bt709:"
                                                      "out_range=tv,format=yuv420p",
                                                      "-f", "rawvideo", "-"},
                                          &ok);
        QVERIFY(ok);
        // Y takes w·h bytes and U and V take w/2 · h/2 each, so 6144 + 1536 + 1536 = 9216 bytes.
        QCOMPARE(int(theirs.size()), w * h * 3 / 2);
        const Media::PicturePlanes planes = ours.planes();
        const int widths[3] = {w, w / 2, w / 2}, heights[3] = {h, h / 2, h / 2};
        qsizetype at = 0;
        for (int p = 0; p < 3; ++p) {
            int worst = 0;
            for (int y = 0; y < heights[p]; ++y)
                for (int x = 0; x < widths[p]; ++x)
                    worst = std::max(worst, std::abs(int(planes.data[p][y * planes.stride[p] + x])
                                                     - int(std::uint8_t(theirs[at + y * widths[p] + x]))));
            // at moves to the start of the next plane in the packed buffer: 0, then 6144, then
            // 7680.
            at += qsizetype(widths[p]) * heights[p];
            QVERIFY2(worst <= 1, qPrintable(QString("plane %1 off by %2").arg(p).arg(worst)));
        }
    }

    // A band converted with a row of context on each side comes out as the
    // same rows of the whole picture, byte for byte, wherever it is cut.
    void bandsConvertAsTheWhole_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("until");
        QTest::newRow("top edge") << 0 << 10;
        QTest::newRow("middle") << 22 << 40;
        QTest::newRow("bottom edge") << 50 << 64;
        // Every from and until is even, so the band's chroma rows line up with the whole picture's
        // rows from / 2 to until / 2.
        QTest::newRow("two rows") << 30 << 32;
    }

    void bandsConvertAsTheWhole()
    {
        QFETCH(int, from);
        QFETCH(int, until);
        const int w = 40, h = 64;
        QImage image(w, h, QImage::Format_RGB32);
        QRandomGenerator random(5);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                image.setPixel(x, y, random.generate() | 0xff000000u);
        Media::Picture whole(w, h);
        Media::convertToPicture(image.constBits(), image.bytesPerLine(), w, h, whole.planes());
        // The band as the renderer draws it: its rows and up to two more each side.
        const int top = std::max(from - 2, 0), bottom = std::min(until + 2, h);
        const QImage drawn = image.copy(0, top, w, bottom - top);
        Media::Picture band(w, until - from);
        // The last two arguments mark which rows of the drawn strip are output. For the middle row
        // that is 2 up to 20 of its 22 rows, giving an 18-row band.
        Media::convertToPicture(drawn.constBits(), drawn.bytesPerLine(), w, drawn.height(), band.planes(), from - top,
                                until - top);
        const Media::PicturePlanes a = whole.planes(), b = band.planes();
        // Luma rows must match byte for byte, not just within a level.
        for (int y = from; y < until; ++y)
            QVERIFY(std::memcmp(a.data[0] + y * a.stride[0], b.data[0] + (y - from) * b.stride[0], std::size_t(w)) == 0);
        for (int p = 1; p < 3; ++p)
            for (int y = from / 2; y < until / 2; ++y)
                QVERIFY(std::memcmp(a.data[p] + y * a.stride[p], b.data[p] + (y - from / 2) * b.stride[p],
                                    std::size_t(w / 2))
                        == 0);
    }

    void badInput_data()
    {
        QTest::addColumn<QString>("name");
        // The "empty" row uses a single space so its content is not empty, which makes the file
        // get created. trimmed() then writes nothing, leaving a zero-byte file.
        QTest::addColumn<QByteArray>("content"); // empty: made by ffmpeg (a video with no sound) or absent
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("bars");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("kind");
        QTest::newRow("not audio") << "x.mp3" << QByteArray("this is no sound at all\n") << 30 << 48
                                   << "Could not read x.mp3." << int(Failure::unreadable);
        QTest::newRow("missing") << "nothere.wav" << QByteArray() << 30 << 48 << "Could not read nothere.wav."
                                 << int(Failure::unreadable);
        QTest::newRow("empty") << "empty.wav" << QByteArray(" ") << 30 << 48 << "Could not read empty.wav."
                               << int(Failure::unreadable);
        QTest::newRow("no audio track") << "picture.mp4" << QByteArray() << 30 << 48
                                        << "picture.mp4 has no audio track." << int(Failure::noAudioTrack);
        // fps 0 and bars −1 use the valid silence fixture, so the writer's own checks are what
        // fail.
        QTest::newRow("no frame rate") << "silence.wav" << QByteArray() << 0 << 48
                                       << "The video could not be written: the frame rate must be at least 1"
                                       << int(Failure::writerFailed);
        QTest::newRow("negative bars") << "silence.wav" << QByteArray() << 30 << -1
                                       << "The video could not be written: the number of bars must not be negative"
                                       << int(Failure::writerFailed);
    }

    void badInput()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(int, fps);
        QFETCH(int, bars);
        QFETCH(QString, message);
        QFETCH(int, kind);
        const QString in = path(name);
        if (!content.isEmpty()) {
            QFile f(in);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content.trimmed());
        } else if (name == "picture.mp4") {
            bool ok = false;
            runTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=64x64:d=1", "-c:v", "libx264",
                               in},
                    &ok);
            QVERIFY(ok);
        }
        const QString out = path("bad.mp4");
        // Every bad input must leave this old output untouched and no hidden temporary behind.
        QVERIFY(SafeWrite::write(out, "the old video").ok());
        Look look;
        look.fps = fps;
        look.bars = bars;
        VideoEngine engine;
        // Value-initialised, so the comparison below fails if no Failure set it.
        Failure::Kind got{};
        QCOMPARE(failureOf(engine, in, out, look, {}, &got), message);
        QCOMPARE(int(got), kind);
        QFile old(out);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("the old video"));
        QVERIFY(hiddenLeft(m_dir.path()).isEmpty());
    }

    // A disk that fills up part way: writerFailed with the system's words, the
    // old video byte for byte, no temporary.
    void fullDisk_data()
    {
        // Each row leads to a different system error text: ENOSPC for the tmpfs, EFBIG for the
        // file-size limit.
        QTest::addColumn<bool>("tmpfs"); // else a file-size limit on this process
        QTest::newRow("full tmpfs") << true;
        QTest::newRow("file size limit") << false;
    }

    void fullDisk()
    {
        QFETCH(bool, tmpfs);
        const QString in = path("noise.wav");
        QString folder = m_dir.path();
        std::unique_ptr<SmallTmpfs> mount;
        if (tmpfs) {
            mount = std::make_unique<SmallTmpfs>(path("small"));
            if (!mount->mounted)
                QSKIP("this system does not let the test mount a tmpfs");
            folder = mount->dir;
        }
        const QString out = QDir(folder).filePath("full.mp4");
        // 20,000 bytes, which fits in both the 64 KiB tmpfs and the 40,000-byte limit, so only the
        // render's extra writes run out of room.
        const QByteArray old(20000, 'v');
        QVERIFY(SafeWrite::write(out, old).ok());

        rlimit saved{};
        if (!tmpfs) {
            // Ignoring SIGXFSZ turns a write past the limit into a failed write with EFBIG instead
            // of a signal that ends the process.
            std::signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit small = saved;
            // Only the soft limit is lowered, so the saved value can be set back afterwards.
            small.rlim_cur = 40000;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        VideoEngine engine;
        Failure::Kind kind{};
        const QString message = failureOf(engine, in, out, Look(), {}, &kind);
        // The limit is restored before any check, so a failed comparison does not leave later
        // tests bound by it.
        if (!tmpfs)
            setrlimit(RLIMIT_FSIZE, &saved);
        QCOMPARE(kind, Failure::writerFailed);
        const QString reason = QString::fromLocal8Bit(std::strerror(tmpfs ? ENOSPC : EFBIG));
        // The message carries the system's own text for the error, read through strerror in the
        // local encoding.
        QCOMPARE(message, "The video could not be written: " + reason);
        QFile kept(out);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), old);
        QVERIFY(hiddenLeft(folder).isEmpty());
    }
};

// The .moc include after this line is needed because the Q_OBJECT class is declared in this source
// file.
VELORAN_TEST_MAIN(RenderTest)
#include "tst_render.moc"
