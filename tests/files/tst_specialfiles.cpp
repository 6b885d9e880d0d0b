// Every reader of a file in the user's folders takes a regular file only and
// never waits on what is not one: a pipe with no writer, a socket, a device,
// a folder and a link to a pipe, each named like the file the reader wants,
// fail at once ("not a regular file"; a folder in the system's words), while
// a regular file of that name is read. A pipe is watched while a reader
// works: a reader that opens it (and would wait there for a writer that
// never comes) is freed, and its row fails instead of hanging the suite.
// A media file is read as that one file: a playlist text under a track's
// name (a concat script, an HLS list, a plain M3U list) is refused by every
// reader, which never plays, measures, masters or renders the file, pipe or
// address it names.
#include "FileTree.h"
#include "audio/AudioFileCheck.h"
#include "support/DrumTracks.h"
#include "support/SpecialFiles.h"
#include "support/TestMain.h"

#include "audio/AudioFile.h"
#include "audio/TrackPlayer.h"
#include "dj/BoxRead.h"
#include "files/BrowserTab.h"
#include "files/FileOperations.h"
#include "files/Thumbnailer.h"
#include "files/TrackNamer.h"
#include "mastering/Master.h"
#include "platform/FileHandover.h"
#include "platform/L10n.h"
#include "platform/MediaReader.h"
#include "platform/PictureFile.h"
#include "service/Session.h"
#include "service/Tags.h"
#include "ui/ElidedLabel.h"
#include "ui/PlayerBar.h"
#include "video/VideoEngine.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using AudioCheck::errorOf;
using AudioCheck::run;
using AudioCheck::writeAll;
using FileTree::url;

// Watches the pipe `fifo` while a reader works: whenever something holds it
// open for reading (a reader that opened it waits there for a writer, for
// good), the pipe gets a writer that goes again at once, so that reader
// reads the end of it and comes back. freed() then says a reader opened the
// pipe. Nothing that takes regular files only ever opens it.
class PipeWatch {
public:
    explicit PipeWatch(const QString& fifo) : m_fifo(QFile::encodeName(fifo))
    {
        m_thread = std::thread([this] { watch(); });
    }
    ~PipeWatch() { finish(); }
    PipeWatch(const PipeWatch&) = delete;
    PipeWatch& operator=(const PipeWatch&) = delete;

    // The reader is done: the watch ends.
    void finish()
    {
        {
            std::lock_guard hold(m_lock);
            m_done = true;
        }
        m_back.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    bool freed() const { return m_freed.load(); }

private:
    void watch()
    {
        std::unique_lock hold(m_lock);
        for (;;) {
            // Opening the write end without waiting works only while a
            // reader has the pipe open (or waits in its open).
            const int writer = ::open(m_fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                ::close(writer);
                m_freed = true;
            }
            if (m_back.wait_for(hold, std::chrono::milliseconds(10), [this] { return m_done; }))
                return;
        }
    }

    QByteArray m_fifo;
    std::mutex m_lock;
    std::condition_variable m_back;
    bool m_done = false;
    std::atomic<bool> m_freed { false };
    std::thread m_thread; // last: it starts once everything above is made
};

// A TCP port on the loopback that takes connections and never answers:
// connected() says whether anything connected to it.
class Listener {
public:
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_fd, 8) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return m_port; }
    bool connected() const
    {
        const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            return false;
        ::close(peer);
        return true;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

const QString notRegular = QStringLiteral("not a regular file");
QString isFolder() { return QString::fromLocal8Bit(std::strerror(EISDIR)); }

} // namespace

class TestSpecialFiles : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_counter = 0;
    QString m_mp3, m_jpg, m_mp4; // regular files of each kind, copied where needed

    QString fresh()
    {
        const QString path = m_dir.filePath(QString("d%1").arg(++m_counter));
        return QDir().mkpath(path) ? path : QString();
    }

    // Puts `kind` at `path` ("regular": a copy of `regular`). Answers the
    // path a reader is handed (the device is /dev/null itself, unless
    // `inFolder` asks for a name in the folder: then a link to it), and in
    // `fifo` the pipe to watch, if any.
    static QString place(const QString& kind, const QString& path, const QString& regular, bool inFolder,
                         QString* fifo)
    {
        const QByteArray local = QFile::encodeName(path);
        fifo->clear();
        if (kind == "regular")
            return QFile::copy(regular, path) ? path : QString();
        if (kind == "fifo") {
            *fifo = path;
            return ::mkfifo(local.constData(), 0644) == 0 ? path : QString();
        }
        if (kind == "link to a fifo") {
            *fifo = QFileInfo(path).dir().filePath("pipe");
            return ::mkfifo(QFile::encodeName(*fifo).constData(), 0644) == 0 && QFile::link(*fifo, path) ? path
                                                                                                       : QString();
        }
        if (kind == "socket")
            return SpecialFiles::bindSocket(path) ? path : QString();
        if (kind == "device")
            return !inFolder ? QStringLiteral("/dev/null") : QFile::link("/dev/null", path) ? path : QString();
        if (kind == "folder")
            return QDir().mkdir(path) ? path : QString();
        return {};
    }

    // A picture made once by the ffmpeg tool, 96 pixels square: "private"
    // (the user's private picture, all magenta, a PNG), or all one green
    // in the raster kind named ("jpeg", "png", "webp", "gif").
    QString picture(const QString& kind)
    {
        const QString path = m_dir.filePath("picture-" + kind + "." + (kind == "private" ? QString("png") : kind));
        if (!QFileInfo::exists(path)
            && run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i",
                              kind == "private" ? "color=c=0xFF00FF:s=96x96" : "color=c=0x28A05A:s=96x96", "-frames:v", "1", path})
                       .exitCode
                   != 0)
            return {};
        return path;
    }

    // What one reader makes of the file at `path` (a track's audio, artwork
    // or video, or a lyrics sidecar, as `reader` wants it): "ok", or its
    // words for why not.
    QString attempt(const QString& reader, const QString& path, const QString& folder)
    {
        if (reader == "player") {
            TrackPlayer player(TrackPlayer::Output::silent, {});
            player.play(url(path));
            const QString out = player.current().isEmpty() ? player.failure() : QStringLiteral("ok");
            player.stop();
            return out;
        }
        if (reader == "duration") {
            Media::AudioReader audio;
            if (!audio.open(path))
                return audio.error();
            return audio.duration() > 5 ? QStringLiteral("ok") : QStringLiteral("no length");
        }
        if (reader == "thumbnail" || reader == "video thumbnail") {
            QString why;
            const QImage image = Thumbnailer::make(
                path, reader == "thumbnail" ? Thumbnailer::Kind::image : Thumbnailer::Kind::video, QSize(32, 32), &why);
            return image.isNull() ? why : QStringLiteral("ok");
        }
        if (reader == "player bar cover") {
            PlayerBar bar;
            return bar.cover(path).isNull() ? QStringLiteral("no picture") : QStringLiteral("ok");
        }
        if (reader == "video artwork")
            return VideoEngine::readArtwork(path, 64).isNull() ? QStringLiteral("no picture") : QStringLiteral("ok");
        if (reader == "master") {
            const std::optional<Sound::Error> e = errorOf(
                [&] { Master::master(path, QDir(folder).filePath("master.wav"), -14, -1, Sound::Format::wav); });
            return e ? e->description() : QStringLiteral("ok");
        }
        if (reader == "DJ box read") {
            const DJ::BoxRead read = DJ::readBox({url(path)}, StopToken());
            return read.failed.empty() ? QStringLiteral("ok") : read.failed.front().reason;
        }
        if (reader == "video render") {
            VideoEngine engine;
            VideoEngine::Look look;
            look.fps = 2;
            try {
                engine.render(path, QString(), "Night Drive", "Veloran", look, QDir(folder).filePath("video.mp4"),
                              StopToken());
            } catch (const VideoEngine::Failure& e) {
                return e.description();
            }
            return QStringLiteral("ok");
        }
        if (reader == "tags") {
            Tags::Metadata meta;
            meta.title = "Night Drive";
            const std::optional<Tags::Failure> failure = Tags::write(meta, path);
            return failure ? failure->message() : QStringLiteral("ok");
        }
        if (reader == "drop") {
            const QString into = fresh();
            const QStringList problems = FileOperations::copyInto({url(path)}, into);
            return problems.isEmpty() ? QStringLiteral("ok") : problems.join('\n');
        }
        if (reader == "web hand-over") {
            const FileHandover::Offer offer
                = FileHandover::offer(path, QUrl("https://veloran.app/"), std::chrono::milliseconds(1000));
            return offer.ok() ? QStringLiteral("ok") : offer.error;
        }
        if (reader == "namer") {
            const QList<TrackNamer::Rename> plan = TrackNamer::plan(folder, "clean");
            if (plan.size() != 1)
                return QString("%1 renames").arg(plan.size());
            // The sidecar's title when it could be read; the name without
            // its number otherwise.
            return plan.front().to == "Night Drive" ? QStringLiteral("ok") : "named " + plan.front().to;
        }
        return QStringLiteral("no such reader");
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Six seconds of a drum pattern in real stereo (the hats and chords
        // a little wider on the right), as an MP3.
        DrumTracks::Song song;
        song.seconds = 6;
        song.pattern = DrumTracks::Pattern::fourFloor;
        const DrumTracks::Track track = DrumTracks::make(song);
        Sound::Channels stereo(2, track.samples);
        for (std::size_t i = 12; i < stereo[1].size(); ++i)
            stereo[1][i] = 0.8 * track.samples[i] + 0.2 * track.samples[i - 12];
        m_mp3 = m_dir.filePath("drums.mp3");
        Sound::write(stereo, song.rate, Sound::Format::mp3, m_mp3);
        QImage cover(96, 96, QImage::Format_RGB32);
        for (int y = 0; y < cover.height(); ++y)
            for (int x = 0; x < cover.width(); ++x)
                cover.setPixel(x, y, qRgb(x * 2, y * 2, 128));
        m_jpg = m_dir.filePath("cover.jpg");
        QVERIFY(cover.save(m_jpg, "JPEG"));
        m_mp4 = m_dir.filePath("clip.mp4");
        QCOMPARE(run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=s=64x64:d=1", "-c:v", "mpeg4", m_mp4})
                     .exitCode,
                 0);
    }

    void eachReaderTakesRegularFilesOnly_data()
    {
        QTest::addColumn<QString>("reader");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected"); // "<name>" stands for the file's name
        const QStringList readers = {"player",  "duration",     "thumbnail", "video thumbnail", "player bar cover",
                                     "video artwork", "master", "DJ box read", "video render", "tags",
                                     "drop",    "web hand-over", "namer"};
        const QStringList kinds = {"regular", "fifo", "socket", "device", "folder", "link to a fifo"};
        for (const QString& reader : readers) {
            for (const QString& kind : kinds) {
                // A hand-over that works needs the web engine's profile.
                if (reader == "web hand-over" && kind == "regular")
                    continue;
                const bool special = kind != "regular" && kind != "folder";
                QString expected = "ok";
                if (reader == "player" || reader == "duration" || reader == "thumbnail" || reader == "video thumbnail"
                    || reader == "web hand-over") {
                    if (kind != "regular")
                        expected = special ? notRegular : isFolder();
                } else if (reader == "player bar cover" || reader == "video artwork") {
                    if (kind != "regular")
                        expected = "no picture";
                } else if (reader == "master" || reader == "DJ box read") {
                    if (kind != "regular")
                        expected = special ? "Could not read <name>: " + notRegular + "."
                                           : "Could not open <name>: " + isFolder() + ".";
                } else if (reader == "video render") {
                    if (kind != "regular")
                        expected = special ? "Could not read <name>: " + notRegular + "." : "Could not read <name>.";
                } else if (reader == "tags") {
                    if (kind != "regular")
                        expected = "<name>: " + (special ? notRegular : isFolder());
                } else if (reader == "drop") {
                    if (special)
                        expected = "<name>: " + notRegular; // a folder is copied with what it holds
                } else if (reader == "namer") {
                    if (kind != "regular")
                        expected = "named x";
                }
                QTest::addRow("%s, %s", qPrintable(reader), qPrintable(kind)) << reader << kind << expected;
            }
        }
    }

    // The reader runs on this thread, as the player does (the others run
    // on workers in the app, and may run anywhere).
    void eachReaderTakesRegularFilesOnly()
    {
        QFETCH(QString, reader);
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        const QString folder = fresh();
        QVERIFY(!folder.isEmpty());
        QString file = "002 - x.mp3", regular = m_mp3;
        if (reader == "thumbnail" || reader == "player bar cover" || reader == "video artwork") {
            file = "002 - x.jpg";
            regular = m_jpg;
        } else if (reader == "video thumbnail") {
            file = "002 - x.mp4";
            regular = m_mp4;
        } else if (reader == "namer") {
            // The track's audio is there; its lyrics sidecar is what is read.
            QVERIFY(QFile::copy(m_mp3, QDir(folder).filePath(file)));
            file = "002 - x lyrics.txt";
            regular = QDir(fresh()).filePath("lyrics.txt");
            QVERIFY(writeAll(regular, "Title: Night Drive\nTags: synthwave\n\nHeadlights on the water\n"));
        }
        QString fifo;
        const QString path = place(kind, QDir(folder).filePath(file), regular, reader == "namer", &fifo);
        QVERIFY(!path.isEmpty());
        QString outcome;
        if (fifo.isEmpty()) {
            outcome = attempt(reader, path, folder);
        } else {
            PipeWatch watch(fifo);
            outcome = attempt(reader, path, folder);
            watch.finish();
            QVERIFY2(!watch.freed(), "the reader opened the pipe, and waited there for a writer");
        }
        QCOMPARE(outcome, QString(expected).replace("<name>", QFileInfo(path).fileName()));
    }

    // A playlist text saved under a track's name, naming another track (a
    // relative or an absolute path), a pipe or an address: each reader refuses
    // it in its own words, and never reads what it names. Relative names
    // would be found from the working folder, which holds them all.
    void eachReaderReadsTheOneFile_data()
    {
        QTest::addColumn<QString>("reader");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("expected"); // "<name>" stands for the file's name
        const QStringList readers = {"player", "duration", "video thumbnail", "master", "DJ box read", "video render"};
        const QList<std::pair<QString, QString>> texts = {{"concat", "Virtual concatenation script"},
                                                          {"HLS", "Apple HTTP Live Streaming"},
                                                          {"M3U", QString()}};
        const QStringList entries = {"relative", "absolute", "pipe", "address"};
        for (const QString& reader : readers) {
            for (const auto& [text, kind] : texts) {
                // A format that is never read, told by name; a list FFmpeg
                // does not know as one is no media file at all.
                QString expected = "not a format that is read (" + kind + ")";
                if (reader == "master" || reader == "DJ box read")
                    expected = "<name> is not in a format this can master.";
                else if (reader == "video render")
                    expected = "Could not read <name>.";
                else if (kind.isEmpty())
                    expected = reader == "video thumbnail" ? "not a media file" : "no audio in the file";
                for (const QString& entry : entries)
                    QTest::addRow("%s, %s, %s", qPrintable(reader), qPrintable(text), qPrintable(entry))
                        << reader << text << entry << expected;
            }
        }
    }
    void eachReaderReadsTheOneFile()
    {
        QFETCH(QString, reader);
        QFETCH(QString, text);
        QFETCH(QString, entry);
        QFETCH(QString, expected);
        const QString folder = fresh();
        QVERIFY(!folder.isEmpty());
        QVERIFY(QFile::copy(m_mp3, QDir(folder).filePath("private.mp3")));
        const QString fifo = QDir(folder).filePath("pipe.mp3");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
        Listener listener;
        QVERIFY(listener.port() > 0);
        QString named = "private.mp3";
        if (entry == "absolute")
            named = QDir(folder).filePath("private.mp3");
        else if (entry == "pipe")
            named = "pipe.mp3";
        else if (entry == "address")
            named = QString("http://127.0.0.1:%1/private.mp3").arg(listener.port());
        QByteArray list;
        if (text == "concat")
            list = "ffconcat version 1.0\nfile " + named.toUtf8() + "\n";
        else if (text == "HLS")
            list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:6.0,\n"
                + named.toUtf8() + "\n#EXT-X-ENDLIST\n";
        else
            list = "#EXTM3U\n#EXTINF:6,Private\n" + named.toUtf8() + "\n";
        const QString file = reader == "video thumbnail" ? "Track.mp4" : "Track.mp3";
        const QString path = QDir(folder).filePath(file);
        QVERIFY(writeAll(path, list));

        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(folder));
        PipeWatch watch(fifo);
        const QString outcome = attempt(reader, path, folder);
        watch.finish();
        QVERIFY(QDir::setCurrent(before));
        QVERIFY2(!watch.freed(), "the reader opened the pipe the list names, and waited there for a writer");
        QVERIFY2(!listener.connected(), "the reader connected to the address the list names");
        QCOMPARE(outcome, QString(expected).replace("<name>", file));
        // Nothing was made of it.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name),
                 QStringList({file, "pipe.mp3", "private.mp3"}));
    }

    // A picture is read only as the raster kind its name gives (jpg and
    // jpeg, png, webp, gif), and only when it holds that kind. An SVG saved
    // under a picture's name, naming the user's private picture in its
    // <image xlink:href> (by its whole path, or from the working folder), is
    // refused by every reader of artwork, and not one pixel of the private
    // picture comes out; so is a picture of another kind under the name, and
    // an SVG under its own. Real JPEG, PNG, WebP and GIF pictures are read,
    // whatever the case of their extension.
    void picturesAreReadOnlyAsTheirKind_data()
    {
        QTest::addColumn<QString>("reader");
        QTest::addColumn<QString>("file");     // the name it is saved under
        QTest::addColumn<QString>("content");  // "svg, absolute", "svg, relative", or a raster kind
        QTest::addColumn<QString>("expected"); // "ok", or why not ("<kind>" stands for the name's kind's words)
        const QStringList readers = {"thumbnail", "player bar cover", "video artwork", "tag cover", "web hand-over"};
        const QList<std::array<QString, 3>> files = {
            {"Cover.jpg", "svg, absolute", "not a JPEG picture"},
            {"Cover.jpg", "svg, relative", "not a JPEG picture"},
            {"Cover.png", "svg, absolute", "not a PNG picture"},
            {"Cover.webp", "svg, absolute", "not a WebP picture"},
            {"Cover.gif", "svg, absolute", "not a GIF picture"},
            {"Cover.svg", "svg, absolute", "not a JPEG, PNG, WebP or GIF picture"},
            {"Cover.jpg", "png", "not a JPEG picture"},
            {"Cover.png", "jpeg", "not a PNG picture"},
            {"Cover.jpg", "jpeg", "ok"},
            {"Cover.JPEG", "jpeg", "ok"},
            {"Cover.png", "png", "ok"},
            {"Cover.webp", "webp", "ok"},
            {"Cover.gif", "gif", "ok"},
        };
        for (const QString& reader : readers) {
            for (const auto& [file, content, why] : files) {
                QString expected = why;
                if (why != "ok" && (reader == "player bar cover" || reader == "video artwork"))
                    expected = "no picture";
                else if (why != "ok" && reader == "tag cover")
                    expected = "left out";
                // A hand-over that works needs the web engine's profile.
                if (reader == "web hand-over" && why == "ok")
                    continue;
                // The tags take PNG and JPEG covers only.
                if (reader == "tag cover" && why == "ok" && (content == "webp" || content == "gif"))
                    continue;
                QTest::addRow("%s, %s as %s", qPrintable(reader), qPrintable(content), qPrintable(file))
                    << reader << file << content << expected;
            }
        }
    }
    void picturesAreReadOnlyAsTheirKind()
    {
        QFETCH(QString, reader);
        QFETCH(QString, file);
        QFETCH(QString, content);
        QFETCH(QString, expected);
        const QString folder = fresh();
        QVERIFY(!folder.isEmpty());
        const QString secret = QDir(folder).filePath("private.png");
        QVERIFY(QFile::copy(picture("private"), secret));
        const QString path = QDir(folder).filePath(file);
        if (content.startsWith("svg")) {
            const QString href = content.endsWith("absolute") ? secret : QStringLiteral("private.png");
            QVERIFY(writeAll(path, "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                                   "width=\"96\" height=\"96\"><image x=\"0\" y=\"0\" width=\"96\" height=\"96\" xlink:href=\""
                                       + href.toUtf8() + "\"/></svg>\n"));
        } else {
            QVERIFY(QFile::copy(picture(content), path));
        }
        const auto near = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 && std::abs(a.blue() - b.blue()) < 24;
        };
        // What came of it: "ok" for a picture of the real green, the
        // reader's words when it gave none.
        const auto judged = [&](const QImage& image, const QString& why) {
            if (image.isNull())
                return why;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (near(image.pixelColor(x, y), QColor(255, 0, 255)))
                        return QStringLiteral("the private picture's pixels");
            return near(image.pixelColor(image.width() / 2, image.height() / 2), QColor(40, 160, 90))
                ? QStringLiteral("ok")
                : QStringLiteral("another picture");
        };
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(folder));
        QString outcome;
        if (reader == "thumbnail") {
            QString why;
            const QImage image = Thumbnailer::make(path, Thumbnailer::Kind::image, QSize(48, 48), &why);
            outcome = judged(image, why);
        } else if (reader == "player bar cover") {
            PlayerBar bar;
            outcome = judged(bar.cover(path), QStringLiteral("no picture"));
        } else if (reader == "video artwork") {
            outcome = judged(VideoEngine::readArtwork(path, 64), QStringLiteral("no picture"));
        } else if (reader == "tag cover") {
            const QString mime = PictureFile::mimeType(path, AudioCheck::readAll(path));
            outcome = mime.isEmpty() ? QStringLiteral("left out")
                                     : mime == "image/" + QString(content) ? QStringLiteral("ok") : "as " + mime;
        } else if (reader == "web hand-over") {
            const FileHandover::Offer offer
                = FileHandover::offerPicture(path, QUrl("https://veloran.app/"), std::chrono::milliseconds(1000));
            outcome = offer.ok() ? QStringLiteral("offered") : offer.error;
            if (offer.ok())
                FileHandover::withdraw(offer.address);
        }
        QVERIFY(QDir::setCurrent(before));
        QCOMPARE(outcome, expected);
    }

    // The files pane plays a track on the main thread: a pipe named like its
    // audio is refused at once, the window goes on (its event loop turns),
    // and the player bar says why; a pipe named like its artwork leaves the
    // track playing with no picture, and its thumbnail is given up.
    void filesPaneGoesOnPastAPipe_data()
    {
        QTest::addColumn<QString>("pipe");
        QTest::newRow("the audio") << "002 - x.mp3";
        QTest::newRow("the artwork") << "002 - x.jpg";
    }
    void filesPaneGoesOnPastAPipe()
    {
        QFETCH(QString, pipe);
        const QString folder = fresh();
        QVERIFY(!folder.isEmpty());
        const QString fifo = QDir(folder).filePath(pipe);
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
        if (!pipe.endsWith(".mp3"))
            QVERIFY(QFile::copy(m_mp3, QDir(folder).filePath("002 - x.mp3")));
        QVERIFY(QFile::copy(m_mp3, QDir(folder).filePath("003 - y.mp3")));
        Session::shared().setDestination(url(folder));
        PipeWatch watch(fifo); // before the pane: its going waits for its thumbnails
        {
            BrowserTab pane;
            pane.resize(900, 700);
            pane.show();
            QCOMPARE(FileTree::names(pane.shown()), QStringList({"002 - x", "003 - y"}));
            int turns = 0;
            QTimer ticker;
            QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
            ticker.start(0);
            pane.selectRow(0);
            pane.togglePlay(); // the pane's play action, on this thread
            QTRY_VERIFY_WITH_TIMEOUT(turns >= 3, 30000);
            PlayerBar* bar = pane.playerBar();
            QCOMPARE(bar->title()->text(), L10n::isolated("002 - x"));
            if (pipe.endsWith(".mp3")) {
                QVERIFY(pane.player()->current().isEmpty());
                QCOMPARE(pane.player()->failed(), url(fifo));
                QCOMPARE(bar->detail()->text(), notRegular);
                QVERIFY(!bar->playPause()->isEnabled());
            } else {
                QCOMPARE(pane.player()->current(), url(QDir(folder).filePath("002 - x.mp3")));
                QVERIFY(pane.player()->isPlaying());
                QCOMPARE(bar->art(), PlayerBar::placeholder());
                // The grid's thumbnail of the pipe is given up, not waited on.
                QTRY_VERIFY_WITH_TIMEOUT(pane.thumbnailer()->asked() >= 1, 30000);
                QTRY_COMPARE_WITH_TIMEOUT(pane.thumbnailer()->outstanding(), 0, 60000);
                QVERIFY(pane.cachedThumbnail(url(fifo)).isNull());
            }
            // Another track plays as ever after it.
            pane.setMode(BrowserTab::Mode::list);
            pane.selectRow(1); // a click on a track plays it
            QCOMPARE(pane.player()->current(), url(QDir(folder).filePath("003 - y.mp3")));
            QVERIFY(pane.player()->isPlaying());
            QVERIFY(pane.player()->failed().isEmpty());
            QCOMPARE(bar->title()->text(), L10n::isolated("003 - y"));
            QVERIFY(bar->playPause()->isEnabled());
        }
        watch.finish();
        QVERIFY2(!watch.freed(), "the pane opened the pipe, and waited there for a writer");
    }
};

VELORAN_TEST_MAIN(TestSpecialFiles)
#include "tst_specialfiles.moc"
