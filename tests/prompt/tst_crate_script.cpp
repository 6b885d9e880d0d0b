// The build's crate generator refuses a crate file of the wrong shape: each
// row of the table breaks the real file in one way and expects the script to
// fail with a message naming the fault, and to leave no output behind.
#include "support/TestMain.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Reads the real crate file from the source tree. An unreadable file gives an empty string, which
// fails theRealFileIsAccepted at its isEmpty check. In wrongShapesAreRefused, replaced() then
// finds no match and returns the text unchanged, so the "did not match" check fails.
QString crateText()
{
    QFile file(QStringLiteral(VELORAN_SOURCE_DIR "/resources/prompt/crate.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Outcome of one script run. A default-built Run, with exitCode -1 and no output, is what generate
// returns when the source file can't be written or the script times out. Neither expected code 0
// nor 1 then passes.
struct Run {
    int exitCode = -1;
    QString errors;
    bool wroteOutput = false;
};

// Writes the text into a fresh temporary directory, then runs the generator script on it with
// python3. Returns the exit code, stderr and whether the output file exists. QFile::exists runs
// inside the return statement, before dir is destroyed and removes everything.
Run generate(const QString& text)
{
    QTemporaryDir dir;
    // The output goes into an "out" subdirectory that nothing here creates, so its presence
    // afterwards can only come from the script.
    const QString source = dir.filePath("crate.txt"), out = dir.filePath("out/PromptCrateData.cpp");
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(text.toUtf8());
    // Closing flushes the text to disk before the script opens the same path.
    file.close();
    QProcess python;
    python.start(QStringLiteral("python3"), { QStringLiteral(VELORAN_SOURCE_DIR "/scripts/gen_prompt_crate.py"),
                                              "--source", source, "--out", out });
    // A 90-second wait. On timeout the default Run comes back.
    if (!python.waitForFinished(90000))
        return {};
    // A crashed script counts as -1 rather than whatever exitCode() holds, so a crash never passes
    // as the expected refusal code 1.
    return { python.exitStatus() == QProcess::NormalExit ? python.exitCode() : -1,
             QString::fromUtf8(python.readAllStandardError()), QFile::exists(out) };
}

// Replaces the first match of `pattern` (multi-line) in `text`.
QString replaced(const QString& text, const QString& pattern, const QString& with)
{
    // MultilineOption lets ^ and $ anchor at each line, so a pattern can pick out one field line
    // in the middle of the file.
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return text;
    QString out = text;
    // Only the first match is replaced. For example, "\\| 118-125$" rewrites the range of one
    // scene and leaves any other scene with the same range alone.
    return out.replace(m.capturedStart(), m.capturedLength(), with);
}

} // namespace

class TestCrateScript : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Baseline: the untouched file must pass, so a refusal in the table comes from that row's
    // single edit.
    void theRealFileIsAccepted()
    {
        const QString text = crateText();
        QVERIFY(!text.isEmpty());
        const Run run = generate(text);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.wroteOutput);
    }

    // Each row holds a pattern to find, the text that takes its place, and a substring the
    // script's stderr must contain.
    void wrongShapesAreRefused_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("with");
        QTest::addColumn<QString>("message");
        // Deletes the whole paris-nowhere block: its header line, then every following line up to,
        // but not including, the next line starting with "scene ".
        QTest::newRow("a scene missing") << "^scene paris-nowhere[^\\n]*\\n(?:(?!scene )[^\\n]*\\n)*" << ""
                                         << "105 scenes";
        // Renames a scene to chicago-jack-track-86, an id the file already uses.
        QTest::newRow("an id twice") << "^scene detroit-upstairs-room-90" << "scene chicago-jack-track-86"
                                     << "given twice";
        QTest::newRow("an id with capitals") << "^scene paris-nowhere" << "scene Paris-Nowhere" << "lower-case words";
        QTest::newRow("an unknown family") << "\\| techno \\| 1990" << "| trance | 1990" << "unknown family";
        QTest::newRow("families out of order") << "^scene detroit-upstairs-room-90 \\| techno" << "scene detroit-upstairs-room-90 | hiphop"
                                               << "first occur";
        QTest::newRow("a year of two digits") << "\\| 1986 \\|" << "| 86 |" << "four digits";
        QTest::newRow("a range upside down") << "\\| 118-125$" << "| 125-118" << "low not above high";
        QTest::newRow("a range that is no range") << "\\| 118-125$" << "| fast" << "low not above high";
        QTest::newRow("a genre too many") << "^genres house \\| chicago house" << "genres house | deep fried | chicago house"
                                          << "5 genres, this row has 4";
        QTest::newRow("a key too few") << "^keys A minor \\| F minor$" << "keys A minor" << "1 keys, this row has 2";
        // The newline is matched too, so the line vanishes instead of leaving a blank one.
        QTest::newRow("a subject missing") << "^subject a name chanted until it stops being a name\\n" << ""
                                           << "3 subjects, this row has 4";
        QTest::newRow("an entry twice in a scene") << "^moods hypnotic \\| raw \\| insistent \\| sweaty"
                                                   << "moods hypnotic | raw | insistent | raw" << "given twice";
        QTest::newRow("an upper-case mood") << "^moods hypnotic \\| raw" << "moods Hypnotic | raw" << "lower case";
        QTest::newRow("an unknown voice kind") << "^voice male \\| a deep male voice" << "voice baritone | a deep male voice"
                                               << "kind one of";
        QTest::newRow("an empty entry") << "^genres house \\| chicago house" << "genres house |  | chicago house"
                                        << "empty entry";
        QTest::newRow("no place") << "^place placeholder\\n" << "" << "no place";
        QTest::newRow("an unknown field") << "^place placeholder" << "where placeholder" << "unknown field";
        QTest::newRow("a bar inside an entry") << "^detail a kick$" << "detail a kick | a snare" << "'|' inside";
    }
    void wrongShapesAreRefused()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, with);
        QFETCH(QString, message);
        const QString original = crateText();
        const QString broken = replaced(original, pattern, with);
        // Guards against a stale pattern. Without it, an unchanged file would reach the script and
        // the row would fail on the exit code for a misleading reason.
        QVERIFY2(broken != original, "the pattern did not match the crate file");
        const Run run = generate(broken);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.errors.contains(message), qPrintable(run.errors));
        // A refused crate must leave no generated file behind.
        QVERIFY(!run.wroteOutput);
    }
};

VELORAN_TEST_MAIN(TestCrateScript)
#include "tst_crate_script.moc"
