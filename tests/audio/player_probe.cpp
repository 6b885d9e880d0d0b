// A program that plays a file with the track player and quits as the
// application does, for tests that time its end from outside:
//
//     player_probe <file> <automatic|qt>
//
// Commands, one a line on standard input: "play" plays the file, "quit" ends
// the event loop; the player then goes with what owned it, the application
// object after it, and the process ends as the program's main() returns.
// Every 50 ms, and at every change of the sound, standard output gets a line
//     <seconds played> <sound|silent|lost|none|unanswered>
// and "quitting" once the quit has been asked for.
#include "audio/TrackPlayer.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

namespace {
const char* soundOf(const TrackPlayer& player)
{
    if (player.isServerNotAnswering())
        return "unanswered";
    if (player.isSoundLost())
        return "lost";
    if (player.hasNoSound())
        return "none";
    return player.isSilent() ? "silent" : "sound";
}
} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: player_probe <file> <automatic|qt>\n");
        return 2;
    }
    const QUrl file = QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1]));
    const std::string kind = argv[2];
    auto player = std::make_unique<TrackPlayer>(kind == "qt" ? TrackPlayer::Output::qt : TrackPlayer::Output::automatic,
                                                TrackPlayer::Clock());
    auto report = [&player] {
        std::printf("%.3f %s\n", player->time(), soundOf(*player));
        std::fflush(stdout);
    };
    player->onSoundChanged = report;
    QTimer reports;
    QObject::connect(&reports, &QTimer::timeout, report);
    reports.start(50);

    std::string line;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got <= 0) {
            input.setEnabled(false);
            return;
        }
        if (c != '\n') {
            line += c;
            return;
        }
        if (line == "play") {
            player->play(file);
            report();
        } else if (line == "quit") {
            reports.stop();
            std::printf("quitting\n");
            std::fflush(stdout);
            app.quit();
        }
        line.clear();
    });

    const int code = app.exec();
    player.reset();
    return code;
}
