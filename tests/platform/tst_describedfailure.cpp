// The one way a thrown failure becomes the user's words: a described
// failure's own text, whatever its type says in what(); a stop; a lack of
// memory; another standard exception's words; anything else.
#include "support/TestMain.h"

#include "audio/AudioFile.h"
#include "dj/Records.h"
#include "platform/DescribedFailure.h"
#include "platform/StopToken.h"
#include "video/VideoEngine.h"

#include <new>
#include <stdexcept>

namespace {

// A described failure whose what() says something else: describe() must
// answer its description.
class Described : public DescribedFailure {
public:
    QString description() const override { return QStringLiteral("The tape ran out."); }
    const char* what() const noexcept override { return "tape: ENOSPC"; }
};

class Wordless : public std::exception {
public:
    const char* what() const noexcept override { return "  "; }
};

std::exception_ptr thrown(const QString& kind)
{
    try {
        if (kind == "described")
            throw Described();
        if (kind == "sound")
            throw Sound::Error::veloran(1, QStringLiteral("Could not read Song.mp3."));
        if (kind == "dj")
            throw DJ::Failure::unreadable(QStringLiteral("Kick.wav"));
        if (kind == "video")
            throw VideoEngine::Failure(VideoEngine::Failure::noAudioTrack, QStringLiteral("Clip.mp4"));
        if (kind == "stopped")
            throw Stopped();
        if (kind == "memory")
            throw std::bad_alloc();
        if (kind == "standard")
            throw std::runtime_error("the disk caught fire");
        if (kind == "wordless")
            throw Wordless();
        if (kind == "other")
            throw 42;
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

} // namespace

class TestDescribedFailure : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void words_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("words");
        QTest::newRow("a described failure") << "described" << "The tape ran out.";
        QTest::newRow("a sound error") << "sound" << "Could not read Song.mp3.";
        QTest::newRow("a DJ failure") << "dj" << "Kick.wav could not be read as audio.";
        QTest::newRow("a video failure") << "video" << "Clip.mp4 has no audio track.";
        QTest::newRow("a stop") << "stopped" << "Stopped.";
        QTest::newRow("no memory") << "memory" << "Not enough memory.";
        QTest::newRow("a standard exception") << "standard" << "the disk caught fire";
        QTest::newRow("one without words") << "wordless" << "Unknown error.";
        QTest::newRow("anything else") << "other" << "Unknown error.";
        QTest::newRow("nothing thrown") << "none" << "Unknown error.";
    }
    void words()
    {
        QFETCH(QString, kind);
        QFETCH(QString, words);
        QCOMPARE(describe(thrown(kind)), words);
    }
};

VELORAN_TEST_MAIN(TestDescribedFailure)
#include "tst_describedfailure.moc"
