// fake_service: the loopback fake of the studio API and media host as a
// stand-alone process, for trying the application against it by hand.
//
//   fake_service [--tracks N] [--page-size N] [--file-size BYTES] [--workspaces] [--playable]
//
// By default the media are placeholder bytes (fast, enough for the downloader);
// --playable serves real 30-second MP3s and JPEG covers instead, so that the
// player, mastering, the DJ pane and the pipeline's later stages have music.
//
// Prints the environment to point the application at it (its home page is a
// sign-in page that answers a session token), then serves until it is ended. Listens on 127.0.0.1 only, on a free port.
#include "fakes/FakeService.h"
#include "fakes/FakeSignIn.h"

#include "audio/AudioFile.h"

#include <QBuffer>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>

namespace {

// Thirty seconds of a simple groove: a kick on every beat at 118 + i BPM
// under a two-note pad whose root moves with the track number.
QByteArray playableSong(int i, const QString& scratch)
{
    const double rate = 44100, seconds = 30, bpm = 118 + i % 10;
    const auto frames = std::size_t(rate * seconds);
    Sound::Channels channels(2, Sound::Channel(frames));
    const double root = 110.0 * std::pow(2.0, (i * 5 % 12) / 12.0);
    const double beat = 60.0 / bpm;
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = double(n) / rate;
        const double sinceBeat = std::fmod(t, beat);
        const double kick = 0.6 * std::exp(-sinceBeat * 18) * std::sin(2 * M_PI * 55 * sinceBeat);
        const double pad = 0.12 * (std::sin(2 * M_PI * root * t) + std::sin(2 * M_PI * root * 1.5 * t));
        channels[0][n] = kick + pad;
        channels[1][n] = kick + 0.9 * pad;
    }
    const QString path = scratch + QString("/song%1.mp3").arg(i);
    Sound::write(channels, rate, Sound::Format(Sound::Format::mp3), path);
    QFile file(path);
    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    file.remove();
    return bytes;
}

// A 600 × 600 JPEG cover in the track's own colours.
QByteArray playableCover(int i)
{
    QImage image(600, 600, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 600, 600);
    gradient.setColorAt(0, QColor::fromHsv((i * 47) % 360, 200, 230));
    gradient.setColorAt(1, QColor::fromHsv((i * 47 + 60) % 360, 220, 90));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 90));
    painter.drawEllipse(QPointF(300, 300), 150, 150);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 88);
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Loopback fake of the studio API and media host.");
    parser.addHelpOption();
    parser.addOption({ "tracks", "Tracks in the library.", "n", "60" });
    parser.addOption({ "page-size", "Tracks per feed page.", "n", "20" });
    parser.addOption({ "file-size", "Bytes per audio file.", "bytes", "65536" });
    parser.addOption({ "workspaces", "Answer the workspace endpoints with two workspaces." });
    parser.addOption({ "playable", "Serve real 30-second MP3s and JPEG covers instead of placeholder bytes." });
    parser.process(app);

    FakeService fake;
    const int tracks = parser.value("tracks").toInt();
    const qint64 size = parser.value("file-size").toLongLong();
    const bool playable = parser.isSet("playable");
    QTemporaryDir scratch;
    QList<QJsonObject> clips;
    for (int i = 0; i < tracks; ++i) {
        const QString id = QString("%1-0000-4000-8000-%2").arg(i, 8, 10, QChar('0')).arg(i, 12, 10, QChar('0'));
        const QString audio = QString("/media/%1.mp3").arg(id);
        const QString image = QString("/media/%1.jpg").arg(id);
        if (playable) {
            fake.addFile(audio, playableSong(i, scratch.path()));
            fake.addFile(image, playableCover(i));
        } else {
            fake.addMediaFile(audio, size, quint32(i));
            fake.addMediaFile(image, 4096, quint32(i) + 100000);
        }
        clips << FakeService::clip(id, QString("Song %1").arg(i + 1), fake.url(audio), fake.url(image),
                                   QString("[Verse]\nLine one of song %1\nLine two").arg(i + 1), 90 + i);
    }
    fake.setClips(clips);
    fake.setPageSize(parser.value("page-size").toInt());
    if (parser.isSet("workspaces")) {
        QJsonArray list;
        list.append(QJsonObject { { "id", QString(32, 'a') }, { "name", "Demos" } });
        list.append(QJsonObject { { "id", QString(32, 'b') }, { "name", "Album" } });
        fake.setWorkspaceAnswer("/api/project/me", FakeService::Response::json(QJsonDocument(QJsonObject { { "projects", list } })));
    }

    // The service's home page: a sign-in page whose session answers a token.
    FakeSignIn signIn(fake);
    signIn.setToken("fake-session-token");

    std::printf("VELORAN_API_BASE=%s\nVELORAN_MEDIA_BASE=%s/media/\nVELORAN_SERVICE_DOMAIN=127.0.0.1\n"
                "VELORAN_MEDIA_DOMAIN=127.0.0.1\nVELORAN_SERVICE_HOME=%s/\n",
                qPrintable(fake.origin()), qPrintable(fake.origin()), qPrintable(fake.origin()));
    std::fflush(stdout);
    return app.exec();
}
