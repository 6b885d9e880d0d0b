// The track player with no sound server at all (its address leads nowhere):
// a track plays on the clock, and the player bar wired to it as the panes
// wire theirs says at once that there is no sound, before the clock has
// moved, not at the owner's next half-second tick.
#include "support/TestMain.h"

#include "audio/TrackPlayer.h"
#include "platform/L10n.h"
#include "ui/PlayerBar.h"

#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdint>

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
};

VELORAN_TEST_MAIN(TestNoSound)
#include "tst_nosound.moc"
