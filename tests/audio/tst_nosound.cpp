// The track player with no sound server at all (its address leads nowhere):
// a track plays on the clock, and the player bar wired to it as the panes
// wire theirs says at once that there is no sound, before the clock has
// moved, not at the owner's next half-second tick. And with a sound server
// that takes the connection and never answers: the track holds its place,
// playing, and neither the player nor the files pane moves on to the next
// track while nothing is heard.
#include "files/FileTree.h"
#include "support/TestMain.h"

#include "audio/TrackPlayer.h"
#include "files/BrowserTab.h"
#include "files/KeyedCollectionView.h"
#include "platform/L10n.h"
#include "platform/TrackRef.h"
#include "service/Session.h"
#include "ui/PlayerBar.h"

#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// A silent 16-bit stereo WAV of `seconds` at 44.1 kHz.
bool writeSilence(const QString& path, double seconds)
{
    const auto bytes = quint32(std::llround(seconds * 44100) * 4);
    auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
    const QByteArray out = "RIFF" + le32(36 + bytes) + "WAVEfmt " + le32(16) + le16(1) + le16(2) + le32(44100)
        + le32(44100 * 4) + le16(4) + le16(16) + "data" + le32(bytes) + QByteArray(int(bytes), '\0');
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(out) == out.size();
}

// A sound server that is there and never answers: a socket at `path` that
// takes connections into its queue and never reads them (a stopped or hung
// server looks so to its clients). Closed when dropped.
class MuteServer {
public:
    explicit MuteServer(const QString& path)
    {
        const QByteArray name = QFile::encodeName(path);
        sockaddr_un address{};
        if (std::size_t(name.size()) >= sizeof address.sun_path)
            return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0
            && (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
                || ::listen(m_fd, 64) != 0)) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~MuteServer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MuteServer(const MuteServer&) = delete;
    MuteServer& operator=(const MuteServer&) = delete;
    bool listens() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// PULSE_SERVER leads to `server` for as long as the guard lives, then back
// to where it led.
[[nodiscard]] auto soundServerAt(const QString& server)
{
    const QByteArray before = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", ("unix:" + server).toUtf8());
    return qScopeGuard([before] { qputenv("PULSE_SERVER", before); });
}
} // namespace

class TestNoSound : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Before anything reaches for a sound server: none answers here.
        qputenv("PULSE_SERVER", ("unix:" + m_dir.filePath("no server here")).toUtf8());
    }

    void barSaysSoAtOnce_data()
    {
        QTest::addColumn<TrackPlayer::Output>("output");
        QTest::newRow("own output, else Qt's") << TrackPlayer::Output::automatic;
        QTest::newRow("Qt's output") << TrackPlayer::Output::qt;
    }
    void barSaysSoAtOnce()
    {
        QFETCH(TrackPlayer::Output, output);
        const QString file = m_dir.filePath("quiet.wav");
        QVERIFY(writeSilence(file, 2));
        // The player's clock stands still until the test moves it.
        std::int64_t clockNs = 1'000'000'000;
        TrackPlayer player(output, [&] { return clockNs; });
        PlayerBar bar;
        int told = 0;
        player.onSoundChanged = [&] {
            ++told;
            bar.showSoundLost(player.isSoundLost());
            bar.showNoSound(player.hasNoSound());
        };
        int finished = 0;
        player.onFinish = [&] { ++finished; };

        player.play(QUrl::fromLocalFile(file));
        QVERIFY(player.isPlaying());
        bar.show("Quiet", QImage(), player.duration(), player.isPlaying());
        QCOMPARE(bar.detail()->text(), QString("Playing"));
        QTRY_COMPARE_WITH_TIMEOUT(bar.detail()->text(), L10n::t(L10n::Key::noSoundOutput), 30000);
        QCOMPARE(player.time(), 0.0);
        QCOMPARE(told, 1);
        QVERIFY(player.isSilent());
        QVERIFY(player.hasNoSound());
        QVERIFY(!player.isSoundLost());

        // It plays on on the clock to its end, trying for an output meanwhile
        // without telling again.
        clockNs += 1'500'000'000;
        QTRY_VERIFY_WITH_TIMEOUT(player.time() >= 1.5, 30000);
        QCOMPARE(told, 1);
        clockNs += 1'000'000'000;
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 30000);
        QVERIFY(!player.isPlaying());
        QVERIFY(!player.hasNoSound());
    }

    // A server that does not answer: the bar says so, and the track stays
    // where it was asked to start, playing, however far the clock runs; it
    // does not end, so nothing moves on to the next track.
    void serverThatDoesNotAnswerHoldsThePlace()
    {
        const MuteServer server(m_dir.filePath("mute"));
        QVERIFY(server.listens());
        const auto restore = soundServerAt(m_dir.filePath("mute"));
        const QString file = m_dir.filePath("short.wav");
        QVERIFY(writeSilence(file, 2));
        std::int64_t clockNs = 1'000'000'000;
        TrackPlayer player(TrackPlayer::Output::automatic, [&] { return clockNs; });
        PlayerBar bar;
        player.onSoundChanged = [&] {
            bar.showSoundLost(player.isSoundLost());
            bar.showNoSound(player.hasNoSound());
            bar.showNotAnswering(player.isServerNotAnswering());
        };
        int finished = 0;
        player.onFinish = [&] { ++finished; };

        player.play(QUrl::fromLocalFile(file));
        bar.show("Short", QImage(), player.duration(), player.isPlaying());
        // Five times the file's length on the player's clock, before and
        // after the server is known not to answer.
        clockNs += 5'000'000'000;
        QTRY_COMPARE_WITH_TIMEOUT(bar.detail()->text(), L10n::t(L10n::Key::serverNotAnswering), 30000);
        clockNs += 5'000'000'000;
        QVERIFY(!QTest::qWaitFor([&] { return finished > 0 || player.time() > 0; }, 1500));
        QCOMPARE(finished, 0);
        QCOMPARE(player.time(), 0.0);
        QVERIFY(player.isPlaying());
        QVERIFY(player.isServerNotAnswering());
        // A seek moves the place it holds, and it holds there.
        player.seekToFraction(0.5);
        clockNs += 5'000'000'000;
        QVERIFY(!QTest::qWaitFor([&] { return finished > 0 || player.time() != 1.0; }, 500));
        QCOMPARE(player.time(), 1.0);
        QCOMPARE(finished, 0);
    }

    // The files pane on such a server: the first track stays the one shown
    // in the bar and selected (and so the one the other panes work on), at
    // 0:00, past the time it would have played to its end.
    void filesPaneStaysOnItsTrack()
    {
        const MuteServer server(m_dir.filePath("mute-pane"));
        QVERIFY(server.listens());
        const auto restore = soundServerAt(m_dir.filePath("mute-pane"));
        const QString dest = m_dir.filePath("library");
        QVERIFY(FileTree::writeWav(dest + "/001 - A.wav", 0.3));
        QVERIFY(FileTree::writeWav(dest + "/002 - B.wav", 0.3));
        Session::shared().setDestination(QUrl::fromLocalFile(dest));
        BrowserTab pane;
        // Chosen in the grid as a click chooses it.
        pane.grid()->selectionModel()->select(pane.grid()->model()->index(0, 0), QItemSelectionModel::ClearAndSelect);
        const QUrl first = QUrl::fromLocalFile(dest + "/001 - A.wav");
        QCOMPARE(pane.player()->current(), first);
        QTRY_COMPARE_WITH_TIMEOUT(pane.playerBar()->detail()->text(), L10n::t(L10n::Key::serverNotAnswering), 30000);
        // Four times the track's length after the note came.
        QVERIFY(!QTest::qWaitFor([&] { return pane.player()->current() != first; }, 1200));
        QCOMPARE(pane.player()->current(), first);
        QCOMPARE(FileTree::names(pane.selection()), QStringList{"001 - A"});
        QVERIFY(Session::shared().selection());
        QCOMPARE(Session::shared().selection()->name, QString("001 - A"));
        QVERIFY(pane.player()->isPlaying());
        QCOMPARE(pane.player()->time(), 0.0);
        QCOMPARE(pane.playerBar()->elapsed()->text(), QString("0:00"));
    }
};

VELORAN_TEST_MAIN(TestNoSound)
#include "tst_nosound.moc"
