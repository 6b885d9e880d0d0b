// The rule every run's output is held to: a write never replaces one of the
// run's inputs, compared by device and inode. An output folder that is a
// link or a bind mount back to the inputs' folder, an input that is a link
// to the output's name and a second hard link of an input are refused; a
// link at the output's own name (a write replaces the link, not what it
// leads to), a file of the same name elsewhere and a free name are not.
#include "support/BindMount.h"
#include "support/TestMain.h"

#include "platform/RunInputs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include <unistd.h>

namespace {

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestRunInputs : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void refusal_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("refusal"); // empty: the write may go ahead
        QTest::newRow("the output folder a link to the inputs' folder") << "folder link" << "it would replace Song.wav";
        QTest::newRow("the output folder bind-mounted on it") << "bind mount" << "it would replace Song.wav";
        QTest::newRow("an input a link to the output's name") << "input link" << "it would replace Song.wav";
        QTest::newRow("the output another name of an input") << "hard link" << "it would replace Song.wav";
        QTest::newRow("a link at the output's name leading to an input") << "output link" << "";
        QTest::newRow("a file of the same name elsewhere") << "elsewhere" << "";
        QTest::newRow("nothing at the output's name") << "free" << "";
    }
    void refusal()
    {
        QFETCH(QString, way);
        QFETCH(QString, refusal);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString in = dir.filePath("in"), out = dir.filePath("out");
        QVERIFY(QDir().mkpath(in));
        QString input = in + "/Song.wav";
        QVERIFY(writeBytes(input, "the user's own song"));
        std::unique_ptr<BindMount> bound;
        if (way == "folder link") {
            QVERIFY(QFile::link(in, out));
        } else if (way == "bind mount") {
            bound = std::make_unique<BindMount>(in, out);
            if (!bound->usable())
                QSKIP(qPrintable(bound->why()));
        } else if (way == "input link") {
            QVERIFY(QDir().mkpath(out));
            QVERIFY(writeBytes(out + "/Song.wav", "the file the input leads to"));
            QVERIFY(QFile::remove(input));
            QVERIFY(QFile::link(out + "/Song.wav", input));
        } else if (way == "hard link") {
            QVERIFY(QDir().mkpath(out));
            QVERIFY(::link(QFile::encodeName(input).constData(), QFile::encodeName(out + "/Song.wav").constData()) == 0);
        } else if (way == "output link") {
            QVERIFY(QDir().mkpath(out));
            QVERIFY(QFile::link(input, out + "/Song.wav"));
        } else if (way == "elsewhere") {
            QVERIFY(QDir().mkpath(out));
            QVERIFY(writeBytes(out + "/Song.wav", "another song"));
        } else {
            QVERIFY(QDir().mkpath(out));
        }
        const RunInputs inputs(QStringList { input });
        const std::optional<QString> answer = inputs.refusal(out + "/Song.wav");
        QCOMPARE(answer.value_or(QString()), refusal);
        QCOMPARE(inputs.holds(out + "/Song.wav"), !refusal.isEmpty());
    }
};

VELORAN_TEST_MAIN(TestRunInputs)
#include "tst_runinputs.moc"
