// fake_service: the loopback fake of the studio API and media host as a
// stand-alone process, for trying the application against it by hand.
//
//   fake_service [--tracks N] [--page-size N] [--file-size BYTES] [--workspaces]
//
// Prints the environment to point the application at it (its home page is a
// sign-in page that answers a session token), then serves until it is ended. Listens on 127.0.0.1 only, on a free port.
#include "fakes/FakeService.h"
#include "fakes/FakeSignIn.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>

#include <cstdio>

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
    parser.process(app);

    FakeService fake;
    const int tracks = parser.value("tracks").toInt();
    const qint64 size = parser.value("file-size").toLongLong();
    QList<QJsonObject> clips;
    for (int i = 0; i < tracks; ++i) {
        const QString id = QString("%1-0000-4000-8000-%2").arg(i, 8, 10, QChar('0')).arg(i, 12, 10, QChar('0'));
        const QString audio = QString("/media/%1.mp3").arg(id);
        const QString image = QString("/media/%1.jpg").arg(id);
        fake.addMediaFile(audio, size, quint32(i));
        fake.addMediaFile(image, 4096, quint32(i) + 100000);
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
